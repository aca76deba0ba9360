// The phones' side of the clip history and of the send queue.
#include <charconv>
#include <limits>

#include "server/api.h"

namespace vire {

namespace {

// A decimal cursor or id from the query: 0 when missing or not a number, the nearest limit when
// beyond the 64-bit range.
int64_t parseCursor(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    uint64_t magnitude = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, magnitude);
    if (ec == std::errc::invalid_argument || end != last) return 0;
    if (ec == std::errc::result_out_of_range) magnitude = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t maxMagnitude = std::numeric_limits<int64_t>::max();
    if (!negative) return int64_t(std::min(magnitude, maxMagnitude));
    return magnitude > maxMagnitude ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

constexpr size_t maxClipBody = 1 << 20;

bool isReportedState(const std::string& state) {
    return state == "sending" || state == "done" || state == "failed";
}

} // namespace

void API::handleClips(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const int64_t after = parseCursor(r.query("after"));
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
    if (result.clip.id == 0) return http::writeError(w, 400, "Nothing to send");
    // A repeat lands on the clipboard too; a clipboard failure changes neither history nor reply.
    clipboard.clipboardSet(result.clip.text);
    if (result.added) hub.log("clip", "%s sent text to the PC clipboard", caller.name);
    http::writeJSON(w, OrderedJson{{"clip", clipJson(result.clip)}, {"ok", true}});
}

void API::handleOutbox(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const int64_t after = parseCursor(r.query("after"));
    http::writeJSON(w, OrderedJson{{"files", outgoingsJson(out.After(caller.deviceId, after))}});
}

void API::handleOutboxState(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const int64_t id = parseCursor(r.query("id"));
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
