#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "lan/lan.h"
#include "support/netns.h"
#include "support/tempdir.h"
#include "support/tls_client.h"

namespace vire::test {

using namespace std::chrono_literals;

// A phone's discovery socket on a loopback address of the test's choosing (all of 127/8 is on lo).
struct Prober {
    explicit Prober(const char* from = "127.0.0.1") {
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, from, &a.sin_addr);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            ADD_FAILURE() << "cannot bind to " << from;
    }
    ~Prober() { close(fd); }
    Prober(const Prober&) = delete;
    Prober& operator=(const Prober&) = delete;

    void send(std::string_view bytes) const {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(7072);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    }
    // The next answer, or "" when none comes within the wait.
    std::string answer(std::chrono::milliseconds wait = 1500ms) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(wait.count())) != 1) return "";
        char buf[1024];
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        return n > 0 ? std::string(buf, size_t(n)) : "";
    }

    int fd;
};

// Sends one datagram to the discovery port; the answer, or "" when none came.
inline std::string probe(std::string_view bytes, std::chrono::milliseconds wait = 1500ms,
                         const char* from = "127.0.0.1") {
    const Prober prober(from);
    prober.send(bytes);
    return prober.answer(wait);
}

// The real LAN link in a network namespace of the test's own, with two paired phones.
struct LANTest : ::testing::Test {
    TempDir dir;
    std::unique_ptr<store> st;
    hub events;
    thumbCache thumbs;
    std::unique_ptr<clipBoard> clips;
    outbox out;
    std::unique_ptr<API> api;
    std::unique_ptr<LAN> lan;
    std::string token;

    void SetUp() override {
        enterPrivateNetwork();
        st = loadStore(dir.path);
        token = st->AddDevice("phone1", "Pixel", "wifi").token;
        st->AddDevice("phone2", "Other", "wifi");
        clips = loadClips(dir.path);
        api = std::make_unique<API>(*st, events, thumbs, nullptr, *clips, out);
    }
    void start(LANOptions options = {}) { lan = startLAN(*api, dir.path, options); }
    void TearDown() override { lan.reset(); }

    std::map<std::string, std::string> auth() const {
        return {{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}};
    }
    std::optional<Reply> call(std::string_view method, const std::string& target,
                              const std::map<std::string, std::string>& headers,
                              std::optional<std::string> body = std::nullopt) {
        TLSClient c(lan->port);
        c.send(request(method, target, headers, std::move(body)));
        return c.read(method == "HEAD");
    }
    std::optional<Reply> get(const std::string& target,
                             const std::map<std::string, std::string>& headers,
                             std::string_view method = "GET") {
        return call(method, target, headers);
    }
    // The activity so far, oldest first, each as "kind: text".
    std::vector<std::string> eventTexts() {
        std::vector<std::string> out;
        for (const Event& e : events.Read().events)
            out.push_back(e.kind + ": " + e.text);
        return out;
    }
};

} // namespace vire::test
