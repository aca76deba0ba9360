#include "shell/clipboard.h"

#include <gtk/gtk.h>

#include "config/utf8.h"
#include "shell/main_thread.h"

namespace vire::shell {

namespace {

// A program that owns the clipboard and never answers must not hold a phone's request: the call
// fails after this, as one that finds the clipboard taken does.
constexpr auto clipboardWait = std::chrono::seconds(5);
constexpr const char* clipboardSilent = "the clipboard did not answer in time";

GtkClipboard* desktopClipboard() {
    return gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
}

using TextPromise = std::promise<std::string>;
// GTK's callbacks get a reference of their own to the waiting side's promise, on the heap, and
// let go of it once they answer, however long after the wait ended.
using TextAnswer = std::shared_ptr<TextPromise>;

void answerText(gpointer data, std::string text) {
    const std::unique_ptr<TextAnswer> answer(static_cast<TextAnswer*>(data));
    (*answer)->set_value(std::move(text));
}

// Through the older text forms, which GTK converts (and in which it turns CR LF into LF).
void requestConvertedText(GtkClipboard* clipboard, TextAnswer* answer) {
    // GTK answers NULL when the clipboard holds no text (empty, or only a picture).
    gtk_clipboard_request_text(
        clipboard,
        [](GtkClipboard*, const gchar* text, gpointer data) { answerText(data, text ? text : ""); },
        answer);
}

GdkAtom utf8Text() {
    return gdk_atom_intern_static_string("UTF8_STRING");
}

// UTF-8 text is taken as its bytes, up to the first NUL: GTK's own text conversion would change
// line ends and escape control characters.
void requestText(TextAnswer answer) {
    gtk_clipboard_request_contents(
        desktopClipboard(), utf8Text(),
        [](GtkClipboard* clipboard, GtkSelectionData* selection, gpointer data) {
            const gint length = gtk_selection_data_get_length(selection);
            // Some owners answer every request with what they hold, a picture say.
            if (length < 0 || gtk_selection_data_get_data_type(selection) != utf8Text())
                return requestConvertedText(clipboard, static_cast<TextAnswer*>(data));
            const auto* bytes =
                reinterpret_cast<const char*>(gtk_selection_data_get_data(selection));
            const std::string_view text(length > 0 ? bytes : "", size_t(length));
            answerText(data, toValidUtf8(text.substr(0, text.find('\0'))));
        },
        new TextAnswer(std::move(answer)));
}

ClipboardText clipboardGet() {
    const std::optional<std::string> text =
        onMainThreadWithin<std::string>(clipboardWait, requestText);
    if (!text) return {"", clipboardSilent};
    return {*text, ""};
}

// Offers the text in every text form GTK knows; false when the desktop refused the ownership.
bool offerText(std::string text) {
    GtkTargetList* list = gtk_target_list_new(nullptr, 0);
    gtk_target_list_add_text_targets(list, 0);
    int count = 0;
    GtkTargetEntry* targets = gtk_target_table_new_from_list(list, &count);
    gtk_target_list_unref(list);
    auto* owned = new std::string(std::move(text));
    const bool taken = gtk_clipboard_set_with_data(
        desktopClipboard(), targets, guint(count),
        [](GtkClipboard*, GtkSelectionData* selection, guint, gpointer data) {
            const auto* offered = static_cast<std::string*>(data);
            gtk_selection_data_set_text(selection, offered->data(), gint(offered->size()));
        },
        [](GtkClipboard*, gpointer data) { delete static_cast<std::string*>(data); }, owned);
    gtk_target_table_free(targets, count);
    if (!taken) delete owned; // GTK keeps the callbacks only when it took the clipboard
    return taken;
}

std::string clipboardSet(const std::string& text) {
    if (text.find('\0') != std::string::npos) return "invalid argument";
    const std::optional<bool> taken = onMainThreadWithin<bool>(
        clipboardWait, [valid = toValidUtf8(text)](std::shared_ptr<std::promise<bool>> result) {
            result->set_value(offerText(valid));
        });
    if (!taken) return clipboardSilent;
    return *taken ? "" : "the desktop refused the clipboard";
}

} // namespace

pcClipboard gtkClipboard() {
    return {clipboardGet, clipboardSet};
}

} // namespace vire::shell
