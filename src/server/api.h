// The phone API: one object holding the services the handlers need, and its route table.
#pragma once

#include <functional>

#include "config/config.h"
#include "http/http.h"
#include "server/hub.h"

namespace vire {

struct LAN;

// Every API handler runs after authentication and gets a copy of the caller's record.
using APIHandler = std::function<void(http::Response&, http::Request&, const PairedDevice&)>;
// Turns an API handler into a plain one that authenticates first.
using AuthWrap = std::function<http::Handler(APIHandler)>;

struct API {
    vire::store& store;
    vire::hub& hub;
    LAN* lan = nullptr; // set once by startLAN

    // Registers every phone route, each through wrap.
    void routes(http::Router& router, const AuthWrap& wrap);

    // The reply to an allowed pairing: the only message that carries the token.
    Json pairReply(const PairedDevice& device);

    void handlePing(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleInfo(http::Response& w, http::Request& r, const PairedDevice& caller);
    void handleUnpair(http::Response& w, http::Request& r, const PairedDevice& caller);
};

} // namespace vire
