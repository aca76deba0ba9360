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
#include "lan/pairing.h"
#include "server/api.h"

namespace vire {

struct LANOptions {
    int firstPort = 7071;
    int lastPort = 7080;
    int discoveryPort = 7072;
    http::Limits limits{};
    // How long a pairing request waits for the user, and how long after a denial new ones are
    // refused.
    std::chrono::milliseconds pairWait = std::chrono::seconds(90);
    std::chrono::milliseconds pairCooldown = std::chrono::seconds(5);
};

struct LAN {
    API* api = nullptr;
    TLSCredential cert;
    std::string fp;
    int port = 0;
    // "" when the link is fully up; otherwise what the page shows.
    std::string err;
    std::mutex mu; // guards pending, cooldown and onPair
    std::shared_ptr<PairRequest> pending;
    std::chrono::steady_clock::time_point cooldown;
    // Runs when a pairing request starts waiting (brings the window up).
    std::function<void()> onPair;
    LANOptions options;

    // "POST /lan/pair": waits for the user's decision.
    void handlePair(http::Response& w, http::Request& r);
    std::optional<PairRequest> Pending();
    // Hands the decision to the waiting request with that id; false when there is none.
    bool Decide(const std::string& id, bool allow);

    // The wrapper every API route goes through.
    http::Handler authed(APIHandler handler);
    // Answers probes on the socket until it is shut down.
    void answerDiscovery(int sock);

    ~LAN();

  private:
    std::string claimPairingSlot(const std::shared_ptr<PairRequest>& request,
                                 std::function<void()>& callback);
    void releasePairingSlot(const std::shared_ptr<PairRequest>& request);
    void startCooldown();
    std::optional<bool> awaitDecision(PairAnswer& answer, http::Request& r, bool& gone);

  public:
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
