// The LAN link: the TLS identity, the HTTPS listener on the first free port of 7071-7080 (the API
// and the web app), the discovery responder on UDP 7072 and the authentication in front of every
// API route.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>

#include "http/http.h"
#include "lan/identity.h"
#include "lan/pairing.h"
#include "server/api.h"

namespace vire {

// How often discovery answers. Each source address may have `burst` answers at once and then
// `perSecond`, all of them together `totalBurst` and then `totalPerSecond`: a probe is a few bytes
// and its answer forty times more, so without limits anyone could aim floods of answers at a
// third party by sending probes in its name.
struct DiscoveryLimits {
    double burst = 6;
    double perSecond = 3;
    double totalBurst = 100;
    double totalPerSecond = 100;
    size_t maxSources = 1024; // source addresses remembered at once
};

// Decides which probes get an answer, within DiscoveryLimits. Only the discovery thread uses it.
class ProbeLimiter {
  public:
    using Clock = std::chrono::steady_clock;
    explicit ProbeLimiter(DiscoveryLimits limits = {});
    // Whether a probe from the source (its address bytes) may be answered now; counts the answer.
    bool allow(const std::string& source, Clock::time_point now);
    size_t remembered() const { return sources_.size(); }

  private:
    // A token bucket: each answer takes one token, tokens come back at a steady rate.
    struct Bucket {
        double tokens;
        Clock::time_point at;
        void refill(double burst, double perSecond, Clock::time_point now);
    };
    Bucket& bucketOf(const std::string& source, Clock::time_point now);
    void forgetIdle(Clock::time_point now);

    DiscoveryLimits limits_;
    Bucket total_;
    std::unordered_map<std::string, Bucket> sources_;
};

struct LANOptions {
    int firstPort = 7071;
    int lastPort = 7080;
    int discoveryPort = 7072;
    http::Limits limits{};
    // How long a pairing request waits for the user, and how long new ones are refused after a
    // denial (from everyone) or an unanswered request (from the address that asked).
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
    std::mutex mu; // guards pending, cooldown, addressCooldowns and onPair
    std::shared_ptr<PairRequest> pending;
    // After a denial nobody may ask until then; after a request that went unanswered, only the
    // address that asked.
    std::chrono::steady_clock::time_point cooldown;
    std::map<std::string, std::chrono::steady_clock::time_point> addressCooldowns;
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
    void startAddressCooldown(const std::string& ip);
    // The discovery answer's bytes, made again only when what goes into them changes.
    const std::string& discoveryAnswer(const std::string& pcId);
    std::optional<bool> awaitDecision(PairAnswer& answer, http::Request& r, bool& gone);

    // The discovery thread's own: which probes it answers, and its last answer with what went
    // into it.
    ProbeLimiter probes;
    struct {
        std::string pcId, host, text;
    } lastAnswer;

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
