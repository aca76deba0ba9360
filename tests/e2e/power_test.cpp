#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

#include "e2e/program_fixture.h"
#include "support/fake_logind.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

using test::ProgramTest;

// The running program finds logind on the system bus named by its environment: here a stand-in.
TEST_F(ProgramTest, LockReachesLogindForTheProgramsOwnSession) {
    test::FakeLogind logind(home.path);
    pairPhone();
    auto p = start({}, {{"DBUS_SYSTEM_BUS_ADDRESS", std::getenv("DBUS_SYSTEM_BUS_ADDRESS")}});
    ASSERT_TRUE(serving());

    const auto r = call("POST", "/api/power?a=lock");
    EXPECT_EQ(r->status, 200);
    const auto calls = logind.calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "GetSessionByPID");
    EXPECT_EQ(calls[0].detail, std::to_string(p->pid));
    EXPECT_EQ(calls[1].method, "Lock");

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20s), 0);
}

} // namespace
} // namespace vire
