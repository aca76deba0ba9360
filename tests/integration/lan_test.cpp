/*
 * Starts the LAN link in the private network LANTest sets up and checks it from outside, as a
 * phone would. The tests cover which TCP port it serves on, the UDP discovery answer and its rate
 * limit, and how the answer follows the configuration and the host name. They also cover what
 * happens when ports or the data directory cannot be used, whether the certificate survives a
 * restart, and how API requests are authenticated. PortHolder sockets occupy ports before start(),
 * and replies come through probe and TLSClient.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include "config/json.h"
#include "integration/lan_fixture.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::request;
using test::TLSClient;

// A socket holding a port, as another program would.
struct PortHolder {
    // Binds on every address. bound records whether the bind and, for a stream socket, the listen
    // succeeded; listening makes a TCP port appear in use, as a running server's would.
    PortHolder(int type, int port) {
        fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(port));
        a.sin_addr.s_addr = htonl(INADDR_ANY);
        bound = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                (type != SOCK_STREAM || listen(fd, 4) == 0);
    }
    ~PortHolder() { close(fd); }
    int fd;
    bool bound;
};

std::string hostName() {
    char name[256] = "";
    // The last byte is left untouched, so the name keeps its terminating NUL even if a long host
    // name is cut short.
    gethostname(name, sizeof name - 1);
    return name;
}

using test::LANTest;
using test::probe;
using test::Prober;

TEST_F(LANTest, ServesOnTheFirstFreePortAndAnswersProbesWithIt) {
    // TCP 7071 and 7072 are taken, so the link must settle on 7073; UDP 7072 stays free for
    // discovery.
    PortHolder a(SOCK_STREAM, 7071), b(SOCK_STREAM, 7072);
    ASSERT_TRUE(a.bound && b.bound);
    start();
    EXPECT_EQ(lan->err, "");
    EXPECT_EQ(lan->port, 7073);

    // The expected answer lists its keys in sorted order, with the certificate fingerprint, the
    // store's PC id, the host name and the port actually in use.
    const std::string expected = R"({"app":"vire","fp":")" + lan->fp + R"(","id":")" +
                                 st->Snapshot().pcId + R"(","name":")" + hostName() +
                                 R"(","port":7073,"v":1})";
    EXPECT_EQ(probe("VIRE?"), expected);
    // Any datagram beginning with VIRE? is answered. The prefix must come first, match case and be
    // complete, or nothing comes back.
    EXPECT_EQ(probe("VIRE?xyz"), expected);
    for (const char* ignored : {"VIRE", "vire?", "xVIRE?"})
        EXPECT_EQ(probe(ignored, 300ms), "");

    // Disabling the link silences discovery, yet the TCP listener stays open.
    st->Update([](Config& c) { c.enabled = false; });
    EXPECT_EQ(probe("VIRE?", 300ms), "");
    EXPECT_TRUE(TLSClient(7073).connected()) << "the listener stays open";
}

TEST_F(LANTest, AFloodOfProbesFromOneSourceGetsOnlyItsRate) {
    start();
    const DiscoveryLimits limits;
    const auto began = std::chrono::steady_clock::now();
    // One socket, so one source address, sends 200 probes without waiting for answers.
    const Prober flood;
    for (int i = 0; i < 200; ++i)
        flood.send("VIRE?");
    int answered = 0;
    // Answers are counted until 300 ms pass without one.
    while (!flood.answer(300ms).empty())
        ++answered;
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_GE(answered, limits.burst) << "a phone searching gets its answers";
    // The bound is what a burst plus a steady rate allows over the elapsed time, with one to spare
    // for rounding. With a burst of 10 and 5 per second over 1.2 s, for instance, at most 10 + 6 +
    // 1 = 17.
    EXPECT_LE(answered, limits.burst + limits.perSecond * seconds + 1);
    EXPECT_NE(probe("VIRE?", 1500ms, "127.0.0.2"), "") << "another source is still answered";
}

TEST_F(LANTest, TheAnswerFollowsTheConfigurationAndTheHostName) {
    // A host name of the test's own, which the discovery thread started below shares.
    ASSERT_EQ(unshare(CLONE_NEWUTS), 0) << std::strerror(errno);
    start();
    const auto field = [](const std::string& key) {
        const std::string answer = probe("VIRE?");
        // No answer gives an empty Json, which compares unequal to the expected strings, so a
        // missing answer fails the check instead of breaking the parse.
        return answer.empty() ? Json() : Json::parse(answer)[key];
    };
    EXPECT_EQ(field("id"), st->Snapshot().pcId);
    // A changed PC id appears in the next answer without restarting the link.
    st->Update([](Config& c) { c.pcId = "0123456789abcdef"; });
    EXPECT_EQ(field("id"), "0123456789abcdef");
    const std::string name = hostName();
    // 10 is the length of "renamed-pc"; the old name is put back afterwards.
    ASSERT_EQ(sethostname("renamed-pc", 10), 0) << std::strerror(errno);
    EXPECT_EQ(field("name"), "renamed-pc");
    sethostname(name.data(), name.size());
}

TEST_F(LANTest, NoFreePortLeavesTheLinkDownWithTheReason) {
    std::vector<std::unique_ptr<PortHolder>> held;
    // Every port from 7071 through 7080 is held.
    for (int p = 7071; p <= 7080; ++p)
        held.push_back(std::make_unique<PortHolder>(SOCK_STREAM, p));
    start();
    EXPECT_EQ(lan->port, 0);
    EXPECT_TRUE(lan->err.starts_with("no free port for Wi-Fi access: ")) << lan->err;
    // The reason names 7080, the last port tried.
    EXPECT_NE(lan->err.find("7080"), std::string::npos) << "the last failure is reported";
    EXPECT_EQ(probe("VIRE?", 300ms), "");
}

TEST_F(LANTest, BusyDiscoveryPortStillServesHttps) {
    // Only the UDP discovery port is taken.
    PortHolder udp(SOCK_DGRAM, 7072);
    ASSERT_TRUE(udp.bound);
    start();
    EXPECT_TRUE(lan->err.starts_with("Wi-Fi discovery is off (port 7072 busy): ")) << lan->err;
    // HTTPS still gets the first port, 7071.
    EXPECT_EQ(lan->port, 7071);
    auto r = get("/api/ping", {{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
}

TEST_F(LANTest, IdentityIsKeptAcrossStartsAndIsWhatTheHandshakeShows) {
    start();
    const std::string fp = lan->fp;
    // fp is the SHA-256, in hex, of the certificate the handshake presents. Starting again from
    // the same directory must give the same value.
    EXPECT_EQ(fp, sha256Hex(TLSClient(lan->port).peerCertificateDER()));
    lan.reset();
    start();
    EXPECT_EQ(lan->fp, fp);
}

TEST_F(LANTest, AnUnusableDataDirectoryMeansNoLink) {
    // A regular file sits where a directory is needed, so "file/sub" cannot be created and
    // certificate setup fails.
    test::writeFile(dir / "file", "x");
    lan = startLAN(*api, dir / "file/sub");
    EXPECT_TRUE(lan->err.starts_with("certificate: ")) << lan->err;
    EXPECT_EQ(lan->port, 0);
    EXPECT_FALSE(TLSClient(7071).connected());
}

TEST_F(LANTest, EveryApiRouteIsAuthenticated) {
    start();
    const std::string notPaired = "not paired (or phone access is turned off on the PC)\n";
    // The cases show the order of checks: a missing or empty device id is reported first, whatever
    // the token. The token is accepted with or without "Bearer ", but not with "bearer ". Header
    // names match in any case, and phone1's token does not work for phone2.
    const struct {
        std::map<std::string, std::string> headers;
        int status;
        std::string body;
    } cases[] = {
        {{}, 401, "missing device id\n"},
        {{{"Authorization", "Bearer " + token}}, 401, "missing device id\n"},
        {{{"Authorization", "Bearer " + token}, {"X-Vire-Device", ""}}, 401, "missing device id\n"},
        {{{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}},
         200,
         "{\"ok\":true}\n"},
        {{{"Authorization", token}, {"X-Vire-Device", "phone1"}}, 200, "{\"ok\":true}\n"},
        {{{"authorization", "Bearer " + token}, {"x-vire-device", "phone1"}},
         200,
         "{\"ok\":true}\n"},
        {{{"Authorization", "bearer " + token}, {"X-Vire-Device", "phone1"}}, 401, notPaired},
        {{{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone2"}}, 401, notPaired},
        {{{"Authorization", "Bearer nothing"}, {"X-Vire-Device", "phone1"}}, 401, notPaired},
        {{{"X-Vire-Device", "phone1"}}, 401, notPaired},
    };
    for (const auto& c : cases) {
        auto r = get("/api/ping", c.headers);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, c.status) << c.body;
        EXPECT_EQ(r->body, c.body);
    }

    const std::map<std::string, std::string> good{
        {"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}, {"X-Vire-Path", "usb"}};
    // Even a HEAD request records X-Vire-Path as the device's latest route.
    auto head = get("/api/ping", good, "HEAD");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_EQ(st->Seen("phone1").via, "usb");

    // Disabling makes good credentials fail as not paired; enabling again restores access.
    st->Update([](Config& c) { c.enabled = false; });
    EXPECT_EQ(get("/api/ping", good)->body, notPaired);
    st->Update([](Config& c) { c.enabled = true; });
    EXPECT_EQ(get("/api/ping", good)->status, 200);
}

TEST_F(LANTest, UnknownPathsAndWrongMethodsAreAnsweredBeforeAuthentication) {
    start();
    // Route and method are checked before credentials, so 404 and 405 come with no headers at all.
    auto r = get("/api/nothing", {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 404);
    r = get("/api/ping", {}, "POST");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    EXPECT_EQ(r->header("allow"), "GET, HEAD");
}

} // namespace
} // namespace vire
