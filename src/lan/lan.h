// The LAN link: the TLS identity, the HTTPS listener on the first free port of 7071-7080, the
// discovery responder on UDP 7072 and the authentication in front of every API route.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "http/http.h"
#include "lan/identity.h"
#include "server/api.h"

namespace vire {

struct LANOptions {
    int firstPort = 7071;
    int lastPort = 7080;
    int discoveryPort = 7072;
    http::Limits limits;
};

struct LAN {
    API* api = nullptr;
    TLSCredential cert;
    std::string fp;
    int port = 0;
    // "" when the link is fully up; otherwise what the page shows.
    std::string err;
    std::mutex mu;

    // The wrapper every API route goes through.
    http::Handler authed(APIHandler handler);
    // Answers probes on the socket until it is shut down.
    void answerDiscovery(int sock);

    ~LAN();

    // What runs; nothing closes it while the program runs, the destructor does for tests.
    http::Router router;
    std::unique_ptr<http::Server> server;
    int udp = -1;
    std::thread discovery;
    std::atomic<bool> closing{false};
};

// Never fails: whatever goes wrong ends up in err.
std::unique_ptr<LAN> startLAN(API& api, const std::string& dataDir, LANOptions options = {});

} // namespace vire
