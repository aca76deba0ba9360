#include "shell/window.h"

#include <atomic>
#include <gdk/gdkx.h>
#include <webkit2/webkit2.h>

#include "shell/main_thread.h"
#include "shell/page_address.h"
#include "shell/pixbuf.h"
#include "shell/scheme.h"

namespace vire::shell {

namespace {

constexpr int defaultWidth = 1180, defaultHeight = 760;
constexpr int minWidth = 760, minHeight = 540;
constexpr GdkRGBA background{0x13 / 255.0, 0x13 / 255.0, 0x13 / 255.0, 1.0};
constexpr const char* dropHandler = "vireDrop";

// Read by showWindow from any thread; null until the window exists.
std::atomic<GtkWindow*> mainWindow{nullptr};

// What the desktop offered during the current drag: the page is told of a drop only after GTK
// has already said the drag left, so the paths are kept from the drag's data.
struct DropState {
    std::function<void(std::vector<std::string>)> onDrop;
    std::vector<std::string> dragged;
};

// The dark grey shows until the page paints.
void paintBackground(GtkWidget* window) {
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background-color: #131313; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
}

void shapeWindow(GtkWindow* window, const std::string& iconPng) {
    gtk_window_set_title(window, "Vire");
    gtk_window_set_default_size(window, defaultWidth, defaultHeight);
    GdkGeometry least{};
    least.min_width = minWidth;
    least.min_height = minHeight;
    gtk_window_set_geometry_hints(window, nullptr, &least, GDK_HINT_MIN_SIZE);
    gtk_window_set_position(window, GTK_WIN_POS_CENTER);
    if (GdkPixbuf* icon = pixbufOf(iconPng)) {
        gtk_window_set_default_icon(icon); // the file dialog's too
        gtk_window_set_icon(window, icon);
        g_object_unref(icon);
    }
    // A dark frame whatever the desktop's own preference.
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);
    paintBackground(GTK_WIDGET(window));
}

// The close button, the window menu and Alt+F4 all end here: hide, never destroy.
gboolean hideInsteadOfClosing(GtkWidget* window, GdkEvent*, gpointer) {
    gtk_widget_hide(window);
    return TRUE;
}

// The view shows the page and nothing else: other addresses and new windows are refused.
gboolean keepToPage(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                    gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (uri && isPageAddress(uri)) return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void keepDraggedPaths(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint,
                      gpointer state) {
    gchar** uris = gtk_selection_data_get_uris(data);
    if (!uris) return;
    auto& dragged = static_cast<DropState*>(state)->dragged;
    dragged.clear();
    for (gchar** uri = uris; *uri; ++uri)
        if (gchar* path = g_filename_from_uri(*uri, nullptr, nullptr)) {
            dragged.push_back(path);
            g_free(path);
        }
    g_strfreev(uris);
}

// The runtime script says the files were dropped on a drop target.
void takeDroppedPaths(WebKitUserContentManager*, WebKitJavascriptResult*, gpointer state) {
    auto* drop = static_cast<DropState*>(state);
    std::vector<std::string> paths = std::move(drop->dragged);
    drop->dragged.clear();
    if (!paths.empty()) drop->onDrop(std::move(paths));
}

WebKitUserContentManager* dropMessages(DropState* state) {
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    g_signal_connect(manager, "script-message-received::vireDrop", G_CALLBACK(takeDroppedPaths),
                     state);
    webkit_user_content_manager_register_script_message_handler(manager, dropHandler);
    return manager;
}

// One local page that draws little: composited layers and caches for browsing cost the web
// process about a hundred MB for nothing it needs.
WebKitSettings* lightSettings() {
    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    webkit_settings_set_enable_page_cache(settings, FALSE);
    return settings;
}

GtkWidget* createWebView(const WindowOptions& options) {
    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    serveScheme(context, *options.router);
    auto* drop = new DropState{options.onDrop, {}}; // lives as long as the window
    WebKitUserContentManager* messages = dropMessages(drop);
    WebKitSettings* settings = lightSettings();
    GtkWidget* view =
        GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "settings", settings,
                                "user-content-manager", messages, nullptr));
    g_object_unref(settings);
    g_object_unref(messages);
    g_object_unref(context);
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view), &background);
    g_signal_connect(view, "decide-policy", G_CALLBACK(keepToPage), nullptr);
    g_signal_connect(view, "drag-data-received", G_CALLBACK(keepDraggedPaths), drop);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), (std::string(pageOrigin) + "/").c_str());
    return view;
}

// A fresh X timestamp tells the window manager that the request is current, so the window gets
// the focus and not just an attention hint.
guint32 presentTime(GtkWindow* window) {
    GdkWindow* shown = gtk_widget_get_window(GTK_WIDGET(window));
    return shown && GDK_IS_X11_WINDOW(shown) ? gdk_x11_get_server_time(shown) : GDK_CURRENT_TIME;
}

void present(GtkWindow* window) {
    gtk_window_deiconify(window);
    gtk_window_present_with_time(window, presentTime(window));
}

// A dialog closed without a choice answers as a cancelled operation does in GIO.
constexpr const char* dialogCancelled = "Operation was cancelled";

std::vector<std::string> chosenPaths(GtkFileChooser* chooser) {
    std::vector<std::string> paths;
    GSList* files = gtk_file_chooser_get_filenames(chooser);
    for (GSList* f = files; f; f = f->next)
        paths.push_back(static_cast<const char*>(f->data));
    g_slist_free_full(files, g_free);
    return paths;
}

void openFileDialog(std::promise<FileChoice>& result) {
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        "Send to phone", mainWindow.load(), GTK_FILE_CHOOSER_ACTION_OPEN, nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), TRUE);
    // One dialog at a time: the window takes no clicks while it is open.
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
    g_signal_connect(dialog, "response",
                     G_CALLBACK(+[](GtkNativeDialog* dialog, gint response, gpointer data) {
                         auto* result = static_cast<std::promise<FileChoice>*>(data);
                         // Escape answers "delete event": anything but accept is a cancel.
                         if (response == GTK_RESPONSE_ACCEPT)
                             result->set_value({chosenPaths(GTK_FILE_CHOOSER(dialog)), ""});
                         else
                             result->set_value({{}, dialogCancelled});
                         g_object_unref(dialog);
                     }),
                     &result);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

} // namespace

void createWindow(const WindowOptions& options) {
    GtkWidget* window = gtk_application_window_new(options.application);
    shapeWindow(GTK_WINDOW(window), options.iconPng);
    g_signal_connect(window, "delete-event", G_CALLBACK(hideInsteadOfClosing), nullptr);
    GtkWidget* view = createWebView(options);
    gtk_container_add(GTK_CONTAINER(window), view);
    gtk_widget_show(view);
    if (!options.hidden) gtk_widget_show(window);
    mainWindow = GTK_WINDOW(window);
}

void showWindow() {
    g_main_context_invoke(
        nullptr,
        [](gpointer) -> gboolean {
            if (GtkWindow* window = mainWindow.load()) present(window);
            return G_SOURCE_REMOVE;
        },
        nullptr);
}

FileChoice chooseFiles() {
    return onMainThreadAndWait<FileChoice>(openFileDialog);
}

} // namespace vire::shell
