// The phone API: one object holding the services the handlers need, and its route table.
#pragma once

#include <functional>
#include <map>
#include <mutex>

#include "clips/clips.h"
#include "config/config.h"
#include "http/http.h"
#include "http/paths.h"
#include "outbox/outbox.h"
#include "server/clipboard.h"
#include "server/hub.h"
#include "server/thumbs.h"

namespace vire {

struct LAN;

// A phone's path argument, mapped back to the file system's bytes (see pathText), then cleaned.
http::CleanPath pathArgument(const http::Request& r, std::string_view key);

// Every API handler runs after authentication and gets a copy of the caller's record.
using APIHandler = std::function<void(http::Response&, http::Request&, const PairedDevice&)>;
// Turns an API handler into a plain one that authenticates first.
using AuthWrap = std::function<http::Handler(APIHandler)>;

struct API {
    vire::store& store;
    vire::hub& hub;
    vire::thumbCache& thumb;
    LAN* lan = nullptr; // set once by startLAN
    vire::clipBoard& clips;
    vire::outbox& out;
    // Until the desktop installs the real one, the clipboard is unavailable.
    pcClipboard clipboard{};
    std::mutex upMu{}; // guards uploading
    // Upload ids with a PUT running.
    std::map<std::string, bool> uploading{};

    // Registers every phone route, each through wrap.
    void routes(http::Router& router, const AuthWrap& wrap);

    // The reply to an allowed pairing: the only message that carries the token.
    OrderedJson pairReply(const PairedDevice& device);

    void handlePing(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleInfo(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleList(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleFile(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleThumb(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleUpload(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleUploadHave(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleUploadCancel(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleMkdir(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleDelete(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleRename(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleClipGet(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleClipSet(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleClips(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleClipAdd(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleOutbox(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleOutboxState(http::Response& w, http::Request& r, const PairedDevice& caller);

    // Marks an upload id as running; false when it already is.
    bool claimUpload(const std::string& uid);
    void releaseUpload(const std::string& uid);
    void handlePower(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleUnpair(http::Response& w, http::Request& r, const PairedDevice& caller);
};

} // namespace vire
