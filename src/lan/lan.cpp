/*
 * Starts and runs the LAN link. startLAN loads or creates the TLS identity, builds a server TLS
 * context and binds the first free TCP port in the configured range. It then registers the
 * pairing, API and web app routes, starts the HTTPS server, binds the UDP discovery socket and
 * starts a thread that answers probes on it. Each failure stops the sequence and is recorded in
 * err, leaving running whatever already started. API routes pass through authed, and ProbeLimiter
 * caps discovery answers with one token bucket per source plus a shared one.
 */
#include "lan/lan.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <system_error>
#include <unistd.h>

#include <openssl/ssl.h>

#include "lan/nics.h"
#include "lan/session.h"
#include "lan/webapp.h"
#include "platform/platform.h"

namespace vire {

namespace {

// "listen tcp :7071: bind: Address already in use"
std::string socketError(const char* what, int port, const char* call) {
    return std::string("listen ") + what + " :" + std::to_string(port) + ": " + call + ": " +
           std::strerror(errno);
}

// A TCP listener on every local address, IPv6 and IPv4 alike where the system allows it.
int listenTCP(int port, std::string& error) {
    // IPv6 is tried first. An IPv4-only socket is the fallback when the system cannot create an
    // IPv6 one.
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool v6 = fd >= 0;
    if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = socketError("tcp", port, "socket");
        return -1;
    }
    const int one = 1, zero = 0;
    // SO_REUSEADDR lets a restarted program bind the port while old connections on it linger in
    // TIME_WAIT.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa{};
    socklen_t len;
    if (v6) {
        // Clearing IPV6_V6ONLY lets the one IPv6 socket also accept IPv4 peers as mapped
        // addresses; the call's result is not checked.
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
        auto& a = reinterpret_cast<sockaddr_in6&>(sa);
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(uint16_t(port));
        a.sin6_addr = in6addr_any;
        len = sizeof a;
    } else {
        auto& a = reinterpret_cast<sockaddr_in&>(sa);
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        len = sizeof a;
    }
    // listen is attempted only after bind succeeds, and failed names whichever call broke for the
    // error text.
    const char* failed = bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 ? "bind"
                         : listen(fd, SOMAXCONN) != 0                         ? "listen"
                                                                              : nullptr;
    if (failed) {
        error = socketError("tcp", port, failed);
        close(fd);
        return -1;
    }
    return fd;
}

int listenUDP4(int port, std::string& error) {
    const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = socketError("udp4", port, "socket");
        return -1;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = socketError("udp4", port, "bind");
        close(fd);
        return -1;
    }
    return fd;
}

bool isProbe(const char* data, ssize_t n) {
    // Only the five-byte prefix is compared; any bytes after it are ignored.
    return n >= 5 && std::memcmp(data, "VIRE?", 5) == 0;
}

// Answers go only to neighbours, and only as often as the limits allow: a probe's source address
// is easily forged, and the answer is far larger than the probe.
bool mayAnswer(ProbeLimiter& probes, const sockaddr_storage& from) {
    // The discovery socket is IPv4, so this yields four address bytes, which also serve as the
    // limiter's key for the source.
    const std::vector<uint8_t> address = addressBytes(reinterpret_cast<const sockaddr*>(&from));
    return isLocalNetworkAddress(address) &&
           probes.allow(std::string(address.begin(), address.end()),
                        std::chrono::steady_clock::now());
}

} // namespace

http::Handler LAN::authed(APIHandler handler) {
    return [this, handler = std::move(handler)](http::Response& w, http::Request& r) {
        const auto [token, device] = credentialsOf(r);
        // A request without a device id is refused before the store is consulted.
        if (device.empty()) return http::writeError(w, 401, "missing device id");
        const auto caller = api->store.Authorize(token, device, r.header("X-Vire-Path"));
        if (!caller)
            return http::writeError(w, 401, "not paired (or phone access is turned off on the PC)");
        // The request is marked trusted and the handler runs only after the store returns a
        // caller.
        r.trust();
        handler(w, r, *caller);
    };
}

void LAN::answerDiscovery(int sock) {
    char buf[512];
    for (;;) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        const ssize_t n =
            recvfrom(sock, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
        // closing is checked before n, because the destructor's shutdown wakes recvfrom with an
        // error or zero bytes, and the loop must end rather than retry.
        if (closing) return;
        if (n < 0 || !isProbe(buf, n) || !mayAnswer(probes, from)) continue;
        const auto pcId = api->store.DiscoverableId();
        // When the store gives no id, the probe goes unanswered.
        if (!pcId) continue;
        const std::string& text = discoveryAnswer(*pcId);
        // The answer goes back to the probe's source address and port; the send result is not
        // checked.
        sendto(sock, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

const std::string& LAN::discoveryAnswer(const std::string& pcId) {
    std::string host = hostName();
    // The host name is read on every probe so that a rename rebuilds the answer. Empty text marks
    // the first call.
    if (lastAnswer.text.empty() || pcId != lastAnswer.pcId || host != lastAnswer.host) {
        lastAnswer.text = jsonText(Json{
            {"app", "vire"}, {"fp", fp}, {"id", pcId}, {"name", host}, {"port", port}, {"v", 1}});
        lastAnswer.pcId = pcId;
        lastAnswer.host = std::move(host);
    }
    return lastAnswer.text;
}

ProbeLimiter::ProbeLimiter(DiscoveryLimits limits)
    : limits_(limits), total_{limits.totalBurst, {}} {}

void ProbeLimiter::Bucket::refill(double burst, double perSecond, Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - at).count();
    // Worked example: with burst 6 and 3 per second, an empty bucket one second later holds min(6,
    // 3) = 3 tokens.
    tokens = std::min(burst, tokens + perSecond * seconds);
    at = now;
}

bool ProbeLimiter::allow(const std::string& source, Clock::time_point now) {
    Bucket& own = bucketOf(source, now);
    own.refill(limits_.burst, limits_.perSecond, now);
    total_.refill(limits_.totalBurst, limits_.totalPerSecond, now);
    // Both buckets are refilled before the check. A refused probe takes no token from either, so
    // with the defaults the seventh rapid probe from one source waits about a third of a second.
    if (own.tokens < 1 || total_.tokens < 1) return false;
    own.tokens -= 1;
    total_.tokens -= 1;
    return true;
}

ProbeLimiter::Bucket& ProbeLimiter::bucketOf(const std::string& source, Clock::time_point now) {
    if (const auto known = sources_.find(source); known != sources_.end()) return known->second;
    // A sweep happens only when a new source arrives while the map is full; known sources never
    // trigger one.
    if (sources_.size() >= limits_.maxSources) forgetIdle(now);
    // A new source starts with its full burst.
    return sources_.emplace(source, Bucket{limits_.burst, now}).first->second;
}

// A source quiet long enough to have its whole burst back is as good as a new one. When that frees
// little (probes from very many addresses), everything goes, so the next sweep is far off; the
// total limit still holds meanwhile.
void ProbeLimiter::forgetIdle(Clock::time_point now) {
    // With the defaults this is 6 / 3 = 2 seconds of quiet.
    const std::chrono::duration<double> refilled(limits_.burst / limits_.perSecond);
    std::erase_if(sources_, [&](const auto& s) { return now - s.second.at >= refilled; });
    // With maxSources 1024, the integer threshold is 768.
    if (sources_.size() >= limits_.maxSources * 3 / 4) sources_.clear();
}

LAN::~LAN() {
    // The server stops first. closing is set before the shutdown so the discovery thread sees it
    // when recvfrom returns. The join comes before close so the descriptor is not closed while the
    // thread may still be reading it.
    if (server) server->stop();
    closing = true;
    if (udp >= 0) shutdown(udp, SHUT_RDWR);
    if (discovery.joinable()) discovery.join();
    if (udp >= 0) close(udp);
}

std::unique_ptr<LAN> startLAN(API& api, const std::string& dataDir, LANOptions options) {
    auto lan = std::make_unique<LAN>();
    lan->api = &api;
    lan->options = options;
    // api.lan is set before any step can fail, so the API sees this object even when err ends up
    // set.
    api.lan = lan.get();

    CertResult loaded = loadOrCreateCert(dataDir);
    if (!loaded.error.empty()) {
        lan->err = "certificate: " + loaded.error;
        return lan;
    }
    lan->cert = std::move(loaded.cred);
    lan->fp = fingerprint(lan->cert);

    std::string error;
    SSL_CTX* tls = http::newServerContext(lan->cert.cert.get(), lan->cert.key.get(), error);
    if (!tls) {
        lan->err = "certificate: " + error;
        return lan;
    }
    int listener = -1;
    // The loop stops at the first port that listens. When none does, error holds the last port's
    // failure.
    for (int p = options.firstPort; p <= options.lastPort && listener < 0; ++p) {
        listener = listenTCP(p, error);
        if (listener >= 0) lan->port = p;
    }
    if (listener < 0) {
        SSL_CTX_free(tls);
        lan->err = "no free port for Wi-Fi access: " + error;
        return lan;
    }

    // The handlers capture a reference to the LAN object; the destructor stops the server before
    // that object goes away.
    lan->router.handle("POST", "/lan/pair", [&link = *lan](http::Response& w, http::Request& r) {
        link.handlePair(w, r);
    });
    api.routes(lan->router, [&link = *lan](APIHandler h) { return link.authed(std::move(h)); });
    webAppRoutes(lan->router);
    lan->server = std::make_unique<http::Server>(listener, tls, lan->router, lan->options.limits);
    SSL_CTX_free(tls);
    if (!lan->server->start()) {
        lan->err = "Wi-Fi access could not start: the system has no threads to spare";
        return lan;
    }

    // Discovery is bound only after the HTTPS server runs. A failure here leaves the server up
    // with err set.
    lan->udp = listenUDP4(options.discoveryPort, error);
    if (lan->udp < 0) {
        lan->err = "Wi-Fi discovery is off (port 7072 busy): " + error;
        return lan;
    }
    try {
        // The std::thread constructor throws std::system_error when no thread can be started.
        lan->discovery = std::thread(&LAN::answerDiscovery, lan.get(), lan->udp);
    } catch (const std::system_error& e) {
        lan->err = std::string("Wi-Fi discovery is off: ") + e.what();
    }
    return lan;
}

} // namespace vire
