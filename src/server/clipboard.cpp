// The phones' side of the PC clipboard.
#include "server/api.h"

namespace vire {

namespace {

constexpr size_t maxPastedText = 1 << 20;

} // namespace

void API::handleClipGet(http::Response& w, http::Request&, const PairedDevice& caller) {
    const ClipboardText got = clipboard.clipboardGet();
    if (!got.error.empty()) return http::writeError(w, 500, got.error);
    hub.log("clip", "%s copied the PC clipboard", caller.name);
    http::writeJSON(w, Json{{"text", got.text}});
}

void API::handleClipSet(http::Response& w, http::Request& r, const PairedDevice& caller) {
    std::error_code ec;
    // Cut at the limit whatever the character: a cut sequence becomes U+FFFD on the clipboard.
    const std::string text = r.readBodyUpTo(maxPastedText, ec);
    if (ec) return http::writeError(w, 500, ec.message());
    if (const std::string error = clipboard.clipboardSet(text); !error.empty())
        return http::writeError(w, 500, error);
    hub.log("clip", "%s pasted to the PC clipboard", caller.name);
    http::writeOK(w);
}

} // namespace vire
