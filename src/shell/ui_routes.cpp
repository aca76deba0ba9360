// The routes the window's page calls. They carry no authentication: only the page inside the
// program's own window reaches them.
#include <limits>

#include "lan/lan.h"
#include "shell/app.h"
#include "shell/qr_code.h"

namespace vire {

namespace {

// 1 << 20 is 1,048,576 bytes; a longer clip body is cut, which leaves unparsable JSON and so a
// clip without text.
constexpr size_t maxClipBody = 1 << 20;

// The body as JSON; an empty object when it is missing, malformed or cut off, so every key the
// page meant to send is simply absent.
Json jsonBody(http::Request& r, size_t limit) {
    // The read error is dropped: whatever bytes arrived are parsed, and a partial body simply
    // fails to parse.
    std::error_code ignored;
    // With exceptions off, a parse failure yields a discarded value instead of throwing, and
    // is_object rejects it.
    Json body = Json::parse(r.readBodyUpTo(limit, ignored), nullptr, false);
    return body.is_object() ? body : Json::object();
}

// Absent unless the key holds a real boolean: 1 or "true" leave the setting untouched.
std::optional<bool> flag(const Json& body, const char* key) {
    const auto it = body.find(key);
    if (it == body.end() || !it->is_boolean()) return std::nullopt;
    return it->get<bool>();
}

// A missing key and a non-string value both give the empty string.
std::string text(const Json& body, const char* key) {
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : "";
}

// {"ok": ok}, for actions whose outcome the page shows.
void writeOutcome(http::Response& w, bool ok) {
    http::writeJSON(w, Json{{"ok", ok}});
}

// A clip written on the PC, for the send target; false when the history refused it as blank.
bool addPcClip(App& app, std::string clip) {
    // A clip id of 0 marks the refusal; the send target is read at the moment of adding.
    return app.api.clips.Add(std::move(clip), "This PC", "", true, app.sendTarget()).clip.id != 0;
}

} // namespace

void App::uiRoutes(http::Router& router) {
    using Method = void (App::*)(http::Response&, http::Request&);
    // Each route calls the member function on this App, so the App must outlive the router.
    const auto on = [&](std::string_view method, std::string_view path, Method handler) {
        router.handle(method, path, [this, handler](http::Response& w, http::Request& r) {
            (this->*handler)(w, r);
        });
    };
    on("GET", "/ui/state", &App::handleState);
    on("GET", "/ui/qr", &App::handleQRCode);
    on("POST", "/ui/send/pick", &App::handleSendPick);
    on("POST", "/ui/target", &App::handleTarget);
    on("POST", "/ui/send/remove", &App::handleSendRemove);
    on("POST", "/ui/send/clear", &App::handleSendClear);
    on("POST", "/ui/clips", &App::handleClipAdd);
    on("POST", "/ui/clips/grab", &App::handleClipGrab);
    on("POST", "/ui/clips/copy", &App::handleClipCopy);
    on("POST", "/ui/clips/delete", &App::handleClipDelete);
    on("POST", "/ui/clips/clear", &App::handleClipClear);
    on("POST", "/ui/pair-decision", &App::handlePairDecision);
    on("POST", "/ui/unpair", &App::handleUnpair);
    on("POST", "/ui/settings", &App::handleSettings);
}

void App::handleState(http::Response& w, http::Request&) {
    http::writeJSON(w, stateRecord());
}

void App::handleQRCode(http::Response& w, http::Request& r) {
    const std::string svg = qrCodeSvg(r.query("text"));
    if (svg.empty()) return http::writeError(w, 400, "no text for a QR code");
    w.setHeader("Content-Type", "image/svg+xml");
    w.write(svg);
}

void App::handleSendPick(http::Response& w, http::Request&) {
    const ShellApp* shell = wapp.load();
    if (!shell) return http::writeError(w, 503, "not ready");
    // No lock is held while the dialog is open.
    const FileChoice choice = shell->chooseFiles();
    // A dialog closed without a choice comes back as an error, so a cancel answers 500 and queues
    // nothing.
    if (!choice.error.empty()) return http::writeError(w, 500, choice.error);
    http::writeJSON(w, Json{{"queued", api.out.Add(choice.paths, recipients())}});
}

void App::handleTarget(http::Response& w, http::Request& r) {
    {
        // The target is replaced under tmu, and the lock is released before the reply is written.
        std::lock_guard lock(tmu);
        target = r.query("id");
    }
    http::writeOK(w);
}

void App::handleSendRemove(http::Response& w, http::Request& r) {
    api.out.Remove(http::queryNumber(r.query("id")));
    http::writeOK(w);
}

void App::handleSendClear(http::Response& w, http::Request&) {
    api.out.ClearFinished();
    http::writeOK(w);
}

void App::handleClipAdd(http::Response& w, http::Request& r) {
    // A body without a string "text" adds an empty clip, which the history refuses, so the page
    // sees ok false.
    writeOutcome(w, addPcClip(*this, text(jsonBody(r, maxClipBody), "text")));
}

void App::handleClipGrab(http::Response& w, http::Request&) {
    ClipboardText clipboard = api.clipboard.clipboardGet();
    // A failed clipboard read answers 500 and adds nothing to the history.
    if (!clipboard.error.empty()) return http::writeError(w, 500, clipboard.error);
    writeOutcome(w, addPcClip(*this, std::move(clipboard.text)));
}

void App::handleClipCopy(http::Response& w, http::Request& r) {
    const std::optional<Clip> clip = api.clips.Get(http::queryNumber(r.query("id")));
    // An id no longer in the history answers 404 before the clipboard is touched.
    if (!clip) return http::writeError(w, 404, "gone");
    if (const std::string error = api.clipboard.clipboardSet(clip->text); !error.empty())
        return http::writeError(w, 500, error);
    http::writeOK(w);
}

void App::handleClipDelete(http::Response& w, http::Request& r) {
    api.clips.Delete(http::queryNumber(r.query("id")));
    http::writeOK(w);
}

void App::handleClipClear(http::Response& w, http::Request&) {
    api.clips.Clear();
    http::writeOK(w);
}

void App::handlePairDecision(http::Response& w, http::Request& r) {
    // Only allow=1 allows; any other value or none denies, and Decide's result becomes the page's
    // ok.
    writeOutcome(w, lan->Decide(r.query("id"), r.query("allow") == "1"));
}

void App::handleUnpair(http::Response& w, http::Request& r) {
    // No result is checked, so an unknown id still gets the log line and OK.
    store.Unpair(r.query("id"));
    hub.log("pair", "Unpaired a device");
    http::writeOK(w);
}

void App::handleSettings(http::Response& w, http::Request& r) {
    // Unlike clip bodies, the settings body is read without a size cap.
    const Json body = jsonBody(r, std::numeric_limits<size_t>::max());
    const std::optional<bool> enabled = flag(body, "enabled");
    const std::optional<bool> autoStartOn = flag(body, "autoStart");
    // The system change runs first, because its outcome decides whether the stored flag may
    // follow.
    const std::string error = autoStartOn ? autoStart(*autoStartOn) : "";
    // Saved even when nothing changed; a failed auto-start change keeps the old flag.
    store.Update([&](Config& cfg) {
        if (enabled) cfg.enabled = *enabled;
        // For {"enabled":false,"autoStart":true} with a failing auto-start, enabled becomes false,
        // autoStart keeps its old value, and the reply is 500.
        if (autoStartOn && error.empty()) cfg.autoStart = *autoStartOn;
    });
    // The error is returned only after saving, so the other flag in the same request still
    // persists.
    if (!error.empty()) return http::writeError(w, 500, error);
    http::writeOK(w);
}

} // namespace vire
