#include <gtest/gtest.h>

#include <unistd.h>

#include "integration/lan_fixture.h"
#include "support/fake_logind.h"
#include "support/process.h"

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
        logind.reset();
    }
    std::optional<test::Reply> power(const std::string& query) {
        return call("POST", "/api/power" + query, auth());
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
    EXPECT_EQ(calls[0].detail, std::to_string(getpid()));
    EXPECT_EQ(calls[1].method, "Lock");
    EXPECT_EQ(calls[1].detail, "/org/freedesktop/login1/session/_31");
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"power: Pixel locked the PC"});
}

TEST_F(PowerTest, AFailedLockReportsTheBusErrorAndStaysLogged) {
    logind->failLockWith("org.freedesktop.DBus.Error.AccessDenied", "Permission denied");
    const auto r = power("?a=lock");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "Permission denied\n");
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"power: Pixel locked the PC"});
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
    EXPECT_GE(call.at - answered, 600ms);
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"power: Pixel put the PC to sleep"});
}

TEST_F(PowerTest, UnknownActionsDoNothing) {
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
