/*
 * Runs the program binary with different argument lists and checks what it leaves behind:
 * --write-icon on its own writes a 256×256 PNG and exits 0 without creating a config folder, even
 * when the write fails. Any other argument list starts the program as usual.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "e2e/program_fixture.h"
#include "support/png_pixels.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::TempDir;

using test::ProgramTest;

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

    // The extra --hidden makes this an ordinary start: no icon is written, the old tailscale
    // folder goes and other files in the data folder stay.
    auto p = start({"--write-icon", home / "icon.png", "--hidden"});
    ASSERT_TRUE(test::eventually([&] { return exists(dataDir + "/config.json"); }, 20s));
    EXPECT_FALSE(exists(dataDir + "/tailscale"));
    EXPECT_EQ(test::readFile(dataDir + "/keep.txt"), "kept");
    EXPECT_FALSE(exists(home / "icon.png"));

    // SIGTERM is an orderly stop, with exit status 0.
    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20s), 0);
}

TEST_F(ProgramTest, APairedPhoneReachesTheRunningProgram) {
    pairPhone();
    auto p = start({});
    ASSERT_TRUE(serving());
    const auto reply = call("GET", "/api/ping");
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "{\"ok\":true}\n");

    p->signal(SIGTERM);
    EXPECT_EQ(p->wait(20s), 0);
}

} // namespace
} // namespace vire
