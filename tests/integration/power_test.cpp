/*
 * Exercises /api/power against a fake logind that records each bus call as a method and a detail,
 * and that can be told to fail a method or offer a display session. Lock looks up this process's
 * session and locks it, falling back when there is none. Sleep answers first and suspends later,
 * and any other action is refused. The fake is made before the server starts and is destroyed only
 * after the base teardown.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include "integration/lan_fixture.h"
#include "support/fake_logind.h"
#include "support/process.h"
#include "support/scoped_env.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

struct PowerTest : test::LANTest {
    std::unique_ptr<test::FakeLogind> logind;

    void SetUp() override {
        LANTest::SetUp();
        logind = std::make_unique<test::FakeLogind>(dir.path);
        start();
    }
    void TearDown() override {
        LANTest::TearDown();
        // The fake is destroyed only after LANTest's teardown, so nothing the base still runs
        // loses the fake bus.
        logind.reset();
    }
    std::optional<test::Reply> power(const std::string& query) {
        return call("POST", "/api/power" + query, auth());
    }
    // logind's calls from the first'th on, each as "method detail".
    std::vector<std::string> callsFrom(size_t first) {
        std::vector<std::string> out;
        const auto calls = logind->calls();
        // Starting at first lets a loop see only the calls its own request made.
        for (size_t i = first; i < calls.size(); ++i)
            out.push_back(calls[i].method + " " + calls[i].detail);
        return out;
    }
};

TEST_F(PowerTest, LockLocksThisProgramsSession) {
    const auto r = power("?a=lock");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    const auto calls = logind->calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "GetSessionByPID");
    // The server runs in the test process, so the session is looked up by the test's own pid.
    EXPECT_EQ(calls[0].detail, std::to_string(getpid()));
    EXPECT_EQ(calls[1].method, "Lock");
    EXPECT_EQ(calls[1].detail, "/org/freedesktop/login1/session/_31");
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"power: Pixel locked the PC"});
}

TEST_F(PowerTest, AFailedLockReportsTheBusErrorAndStaysLogged) {
    logind->failWith("Lock", "org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    const auto r = power("?a=lock");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Permission denied\n");
    // The event is logged even though the lock failed, and the reply carries the bus error's
    // message.
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"power: Pixel locked the PC"});
}

// A program started in a systemd user scope belongs to no session: the lock then takes the session
// XDG_SESSION_ID names, else the user's display session, and when there is none either it reports
// why this process has no session.
TEST_F(PowerTest, OutsideAnySessionLockFallsBackToTheNamedThenTheDisplaySession) {
    const std::string noSession =
        "PID " + std::to_string(getpid()) + " does not belong to any known session";
    logind->failWith("GetSessionByPID", "org.freedesktop.login1.NoSessionForPID", noSession);
    const std::string byPID = "GetSessionByPID " + std::to_string(getpid());
    const std::string byUser = "GetUser " + std::to_string(getuid());
    const auto lock = [](const char* id) { return "Lock " + test::FakeLogind::sessionPath(id); };
    const std::string ok = "{\"ok\":true}\n";
    // Traced through the call lists: with XDG_SESSION_ID 2 that session is locked without asking
    // for the user. With 9, the named session is tried and not found, so the display session c3 is
    // locked. Unset and empty both go straight to the user. With no display session either, the
    // reply is the first error, from GetSessionByPID.
    const struct {
        const char* sessionId; // XDG_SESSION_ID; null: unset
        std::string display;   // the user's display session; "": none
        std::vector<std::string> calls;
        std::string body;
    } cases[] = {
        {"2", "c3", {byPID, "GetSession 2", lock("2")}, ok},
        {nullptr, "c3", {byPID, byUser, lock("c3")}, ok},
        {"", "c3", {byPID, byUser, lock("c3")}, ok},
        {"9", "c3", {byPID, "GetSession 9", byUser, lock("c3")}, ok},
        {"9", "", {byPID, "GetSession 9", byUser}, noSession + "\n"},
    };
    for (const auto& c : cases) {
        const test::ScopedEnv sessionId("XDG_SESSION_ID", c.sessionId);
        logind->setDisplaySession(c.display);
        // Counting the calls before each request keeps each case's calls apart in the shared fake.
        const size_t first = logind->calls().size();
        const auto r = power("?a=lock");
        ASSERT_TRUE(r);
        const std::string label =
            std::string(c.sessionId ? c.sessionId : "unset") + ", display \"" + c.display + '"';
        EXPECT_EQ(r->status, c.body == ok ? 200 : 500) << label;
        EXPECT_EQ(r->body, c.body) << label;
        EXPECT_EQ(callsFrom(first), c.calls) << label;
    }
}

TEST_F(PowerTest, SleepAnswersFirstAndSuspendsLater) {
    const auto r = power("?a=sleep");
    const auto answered = std::chrono::steady_clock::now();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_TRUE(logind->calls().empty()) << "nothing before the delay";
    ASSERT_TRUE(test::eventually([&] { return !logind->calls().empty(); }, 5s));
    const auto call = logind->calls().at(0);
    EXPECT_EQ(call.method, "Suspend");
    EXPECT_EQ(call.detail, "false");
    // Suspend must come at least 600 ms after the reply was received.
    EXPECT_GE(call.at - answered, 600ms);
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"power: Pixel put the PC to sleep"});
}

TEST_F(PowerTest, UnknownActionsDoNothing) {
    // Action names are matched exactly: Lock with a capital letter, no action and hibernate all
    // get 500.
    for (const char* query : {"?a=Lock", "", "?a=hibernate"}) {
        const auto r = power(query);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 500);
        EXPECT_EQ(r->body, "unknown action\n") << query;
    }
    EXPECT_TRUE(events.Read().events.empty());
    EXPECT_TRUE(logind->calls().empty());
}

} // namespace
} // namespace vire
