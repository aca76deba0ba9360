#include <gtest/gtest.h>

#include <csignal>

#include "config/config.h"
#include "support/netns.h"
#include "support/png_pixels.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/tls_client.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::TempDir;

// The program with HOME and the XDG folders inside a temporary folder, in a network namespace of
// the test's own.
struct ProgramTest : ::testing::Test {
    TempDir home;
    std::string dataDir = home / "config/Vire";

    void SetUp() override { test::enterPrivateNetwork(); }

    std::map<std::string, std::string> env() const {
        return {{"HOME", home.path},
                {"XDG_CONFIG_HOME", home / "config"},
                {"XDG_DATA_HOME", home / "data"},
                {"XDG_CACHE_HOME", home / "cache"},
                {"XDG_RUNTIME_DIR", home.path},
                {"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}};
    }
    std::unique_ptr<test::Process> start(std::vector<std::string> args) {
        args.insert(args.begin(), test::vireBin());
        return std::make_unique<test::Process>(args, env());
    }
};

TEST_F(ProgramTest, WriteIconWritesThePngAndTouchesNothingElse) {
    auto p = start({"--write-icon", home / "icon.png"});
    EXPECT_EQ(p->wait(20s), 0);
    const test::Pixels img = test::decodePNG(test::readFile(home / "icon.png"));
    EXPECT_EQ(img.width, 256);
    EXPECT_EQ(img.height, 256);
    EXPECT_EQ(test::modeOf(home / "icon.png"), 0644u);
    EXPECT_FALSE(exists(home / "config"));
}

TEST_F(ProgramTest, AFailedIconWriteStillEndsWell) {
    auto p = start({"--write-icon", home / "missing/folder/icon.png"});
    EXPECT_EQ(p->wait(20s), 0);
    EXPECT_FALSE(exists(home / "config"));
}

TEST_F(ProgramTest, OtherArgumentListsStartNormallyAndClearTheStaleFolder) {
    test::createDirs(dataDir + "/tailscale/state");
    test::writeFile(dataDir + "/tailscale/state/node.key", "x");
    test::writeFile(dataDir + "/keep.txt", "kept");

    auto p = start({"--write-icon", home / "icon.png", "--hidden"});
    ASSERT_TRUE(test::eventually([&] { return exists(dataDir + "/config.json"); }, 20s));
    EXPECT_FALSE(exists(dataDir + "/tailscale"));
    EXPECT_EQ(test::readFile(dataDir + "/keep.txt"), "kept");
    EXPECT_FALSE(exists(home / "icon.png"));

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20s), 0);
}

TEST_F(ProgramTest, APairedPhoneReachesTheRunningProgram) {
    test::createDirs(dataDir);
    const std::string token = loadStore(dataDir)->AddDevice("phone1", "Pixel", "wifi").token;

    auto p = start({});
    std::optional<test::Reply> reply;
    ASSERT_TRUE(test::eventually(
        [&] {
            test::TLSClient c(7071);
            c.send(
                test::request("GET", "/api/ping",
                              {{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}}));
            reply = c.read();
            return reply.has_value();
        },
        20s));
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"ok\":true}\n");

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20s), 0);
}

} // namespace
} // namespace vire
