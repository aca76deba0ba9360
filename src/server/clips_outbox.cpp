// The phones' side of the clip history and of the send queue.
#include "config/path_text.h"
#include "server/api.h"

namespace vire {

namespace {

constexpr size_t maxClipBody = 1 << 20;

bool isReportedState(const std::string& state) {
    return state == "sending" || state == "done" || state == "failed";
}

// Phones fetch an entry's file by its path, so names and paths go out as phones see them. The
// window keeps the entries as they are.
std::vector<Outgoing> asPhonesSeeThem(std::vector<Outgoing> entries) {
    for (Outgoing& entry : entries) {
        entry.name = pathText(entry.name);
        entry.path = pathText(entry.path);
    }
    return entries;
}

} // namespace

void API::handleClips(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const int64_t after = http::queryNumber(r.query("after"));
    // Two separate looks: an entry added between them can make last newer than the list.
    const std::vector<Clip> visible = clips.forDevice(caller.deviceId, after);
    const int64_t last = clips.Last(caller.deviceId);
    http::writeJSON(w, OrderedJson{{"clips", clipsJson(visible)}, {"last", last}});
}

void API::handleClipAdd(http::Response& w, http::Request& r, const PairedDevice& caller) {
    std::error_code ec;
    std::string body = r.readBodyUpTo(maxClipBody, ec);
    if (ec) return http::writeError(w, 400, ec.message());
    const AddedClip result = clips.Add(std::move(body), caller.name, caller.deviceId, false, "");
    if (result.noIdLeft) return http::writeError(w, 500, "the clip history is full: clear it");
    if (result.clip.id == 0) return http::writeError(w, 400, "Nothing to send");
    // A repeat lands on the clipboard too; a clipboard failure changes neither history nor reply.
    clipboard.clipboardSet(result.clip.text);
    if (result.added) hub.log("clip", "%s sent text to the PC clipboard", caller.name);
    http::writeJSON(w, OrderedJson{{"clip", clipJson(result.clip)}, {"ok", true}});
}

void API::handleOutbox(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const int64_t after = http::queryNumber(r.query("after"));
    const std::vector<Outgoing> waiting = asPhonesSeeThem(out.After(caller.deviceId, after));
    http::writeJSON(w, OrderedJson{{"files", outgoingsJson(waiting)}});
}

void API::handleOutboxState(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const int64_t id = http::queryNumber(r.query("id"));
    const std::string state = r.query("s");
    // "waiting" belongs to the queue alone.
    if (!isReportedState(state)) return http::writeError(w, 400, "bad state");
    const std::optional<Outgoing> entry = out.SetState(caller.deviceId, id, state);
    if (!entry) return http::writeError(w, 404, "not in the outbox");
    if (state == "done") hub.log("download", "%s received %s", caller.name, entry->name);
    if (state == "failed") hub.log("download", "%s couldn't receive %s", caller.name, entry->name);
    http::writeOK(w);
}

} // namespace vire
