#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e/program_fixture.h"
#include "lan/webapp.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

// One socket of the namespace as /proc/net/{tcp,tcp6,udp,udp6} list it.
struct Socket {
    int port = 0;
    int state = 0;
    std::string line;
};
constexpr int kTCPListen = 0x0A;

std::vector<Socket> socketsIn(const std::string& table) {
    std::ifstream in("/proc/self/net/" + table);
    std::vector<Socket> out;
    std::string line;
    std::getline(in, line); // the column names
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        out.push_back({std::stoi(local.substr(local.find(':') + 1), nullptr, 16),
                       std::stoi(state, nullptr, 16), table + ": " + line});
    }
    return out;
}

// Whether a process of that name (as /proc shows it, cut to 15 characters) runs below root:
// its child, their child, and so on.
bool runsBelow(pid_t root, const std::string& name) {
    std::map<pid_t, pid_t> parentOf;
    std::vector<pid_t> named;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const pid_t pid = std::atoi(entry.path().filename().c_str());
        std::ifstream in(entry.path() / "stat");
        std::string stat;
        if (pid <= 0 || !std::getline(in, stat)) continue;
        // "pid (name) state ppid …"; the name may hold spaces and parentheses.
        const size_t open = stat.find('('), close = stat.rfind(')');
        if (close == std::string::npos) continue;
        parentOf[pid] = std::atoi(stat.c_str() + close + 4);
        if (stat.substr(open + 1, close - open - 1) == name) named.push_back(pid);
    }
    for (pid_t pid : named)
        for (pid_t up = pid; up > 1; up = parentOf[up])
            if (up == root) return true;
    return false;
}

// The real program with a paired phone, serving, with its window's page loaded: the desktop
// libraries have started everything they start.
struct ExposureTest : test::PairedProgramTest {
    void SetUp() override {
        PairedProgramTest::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(test::eventually(
            [&] {
                return runsBelow(program->pid, "WebKitWebProces") &&
                       runsBelow(program->pid, "WebKitNetworkPr");
            },
            20s));
    }

    std::optional<test::Reply> ask(std::string_view method, std::string_view target,
                                   std::optional<std::string> body, bool asPhone) {
        std::map<std::string, std::string> headers;
        if (asPhone) headers = {{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}};
        test::TLSClient c(7071);
        c.send(test::request(method, target, headers, std::move(body)));
        return c.read();
    }
};

TEST_F(ExposureTest, OnlyThePhonePortsListen) {
    std::vector<Socket> listening, bound;
    for (const char* table : {"tcp", "tcp6"})
        for (const Socket& s : socketsIn(table))
            if (s.state == kTCPListen) listening.push_back(s);
    for (const char* table : {"udp", "udp6"})
        for (const Socket& s : socketsIn(table))
            bound.push_back(s);

    EXPECT_FALSE(listening.empty());
    for (const Socket& s : listening)
        EXPECT_TRUE(s.port >= 7071 && s.port <= 7080) << "listens outside 7071-7080: " << s.line;
    EXPECT_FALSE(bound.empty());
    for (const Socket& s : bound)
        EXPECT_EQ(s.port, 7072) << "a UDP socket other than discovery's: " << s.line;
}

TEST_F(ExposureTest, ThePhonePortSpeaksOnlyTLS13) {
    EXPECT_TRUE(test::TLSClient(7071).connected());
    EXPECT_FALSE(test::TLSClient(7071, TLS1_2_VERSION).connected());
}

// Every request of the window's page, sent to the phone port as a stranger and as the paired
// phone, meets only the phone service: not found, or not allowed, and no effect; "/" there is the
// phone web app.
TEST_F(ExposureTest, TheWindowsRoutesAreNotServedToTheNetwork) {
    struct PageRequest {
        std::string_view method, target;
        std::optional<std::string> body;
    };
    const PageRequest pageRequests[] = {
        {"GET", "/notices.txt", {}},
        {"GET", "/palette.css", {}},
        {"GET", "/ui/qr?text=x", {}},
        {"GET", "/vire/runtime.js", {}},
        {"GET", "/ui/state", {}},
        {"POST", "/ui/send/pick", ""},
        {"POST", "/ui/target?id=phone1", ""},
        {"POST", "/ui/send/remove?id=1", ""},
        {"POST", "/ui/send/clear", ""},
        {"POST", "/ui/clips", R"({"text":"sent from the network"})"},
        {"POST", "/ui/clips/grab", ""},
        {"POST", "/ui/clips/copy?id=1", ""},
        {"POST", "/ui/clips/delete?id=1", ""},
        {"POST", "/ui/clips/clear", ""},
        {"POST", "/ui/pair-decision?id=1&allow=1", ""},
        {"POST", "/ui/unpair?id=phone1", ""},
        {"POST", "/ui/settings", R"({"enabled":false})"},
    };
    for (const PageRequest& r : pageRequests)
        for (const bool asPhone : {false, true}) {
            const auto reply = ask(r.method, r.target, r.body, asPhone);
            ASSERT_TRUE(reply) << r.method << " " << r.target << " got no reply";
            EXPECT_TRUE(reply->status == 404 || reply->status == 401)
                << r.method << " " << r.target << (asPhone ? " as the phone" : "") << ": "
                << reply->status << " " << reply->body;
        }

    for (const bool asPhone : {false, true})
        EXPECT_EQ(ask("GET", "/", {}, asPhone)->body, embedded::webAppHtml());

    // Neither the unpairing nor switching phone access off took effect, and no clip came in.
    EXPECT_EQ(call("GET", "/api/ping")->status, 200);
    EXPECT_EQ(call("GET", "/api/clips")->body.find("sent from the network"), std::string::npos);
}

} // namespace
} // namespace vire
