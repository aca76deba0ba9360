#include "lan/lan.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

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
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool v6 = fd >= 0;
    if (!v6) fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = socketError("tcp", port, "socket");
        return -1;
    }
    const int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_storage sa{};
    socklen_t len;
    if (v6) {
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
    return n >= 5 && std::memcmp(data, "VIRE?", 5) == 0;
}

} // namespace

http::Handler LAN::authed(APIHandler handler) {
    return [this, handler = std::move(handler)](http::Response& w, http::Request& r) {
        std::string_view token = r.header("Authorization");
        if (token.starts_with("Bearer ")) token.remove_prefix(7);
        const std::string_view device = r.header("X-Vire-Device");
        if (device.empty()) return http::writeError(w, 401, "missing device id");
        const auto caller = api->store.Authorize(token, device, r.header("X-Vire-Path"));
        if (!caller)
            return http::writeError(w, 401, "not paired (or phone access is turned off on the PC)");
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
        if (closing) return;
        if (n < 0) continue;
        const Config cfg = api->store.Snapshot();
        if (!isProbe(buf, n) || !cfg.enabled) continue;
        const Json answer{{"app", "vire"},      {"fp", fp},     {"id", cfg.pcId},
                          {"name", hostName()}, {"port", port}, {"v", 1}};
        const std::string text = jsonText(answer);
        sendto(sock, text.data(), text.size(), 0, reinterpret_cast<sockaddr*>(&from), fromLen);
    }
}

LAN::~LAN() {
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
    for (int p = options.firstPort; p <= options.lastPort && listener < 0; ++p) {
        listener = listenTCP(p, error);
        if (listener >= 0) lan->port = p;
    }
    if (listener < 0) {
        SSL_CTX_free(tls);
        lan->err = "no free port for Wi-Fi access: " + error;
        return lan;
    }

    lan->router.handle("POST", "/lan/pair", [&link = *lan](http::Response& w, http::Request& r) {
        link.handlePair(w, r);
    });
    api.routes(lan->router, [&link = *lan](APIHandler h) { return link.authed(std::move(h)); });
    lan->server = std::make_unique<http::Server>(listener, tls, lan->router, lan->options.limits);
    SSL_CTX_free(tls);
    lan->server->start();

    lan->udp = listenUDP4(options.discoveryPort, error);
    if (lan->udp < 0) {
        lan->err = "Wi-Fi discovery is off (port 7072 busy): " + error;
        return lan;
    }
    lan->discovery = std::thread(&LAN::answerDiscovery, lan.get(), lan->udp);
    return lan;
}

} // namespace vire
