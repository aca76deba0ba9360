#include <gtest/gtest.h>

#include <csignal>

#include "e2e/program_fixture.h"
#include "icon/icon.h"
#include "support/desktop.h"
#include "support/x11_window.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

// The program on a virtual display of its own, with the X clipboard checked through xclip.
struct ClipboardTest : test::PairedProgramTest {
    std::map<std::string, std::string> xclipEnv() const {
        auto all = desktop->env();
        all["PATH"] = "/usr/bin:/bin";
        return all;
    }
    std::string xclipOutput() {
        return test::outputOf({"xclip", "-selection", "clipboard", "-o"}, xclipEnv());
    }
    // xclip stays in the background and owns the clipboard until someone else takes it.
    void xclipInput(const std::string& text, const std::string& type = "UTF8_STRING") {
        ASSERT_EQ(test::runWithInput({"xclip", "-selection", "clipboard", "-t", type, "-i"},
                                     xclipEnv(), text),
                  0);
    }
    std::optional<test::Reply> paste(const std::string& text) {
        return call("POST", "/api/clip", text);
    }
    std::string copied() {
        const auto r = call("GET", "/api/clip");
        EXPECT_EQ(r->status, 200);
        return r->body;
    }
};

TEST_F(ClipboardTest, TextRoundTripsExactlyBothWays) {
    // Line ends as they came, and characters outside the Basic Multilingual Plane.
    const std::string text = "first\r\nsecond\nthird \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E\r\n";
    const auto r = paste(text);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_EQ(xclipOutput(), text);
    EXPECT_EQ(copied(),
              "{\"text\":\"" +
                  std::string("first\\r\\nsecond\\nthird \xF0\x9F\x98\x80 \xF0\x9D\x84\x9E\\r\\n") +
                  "\"}\n");

    xclipInput("from the PC\r\n\xE2\x82\xAC\xF0\x9F\x98\x80");
    EXPECT_EQ(copied(), "{\"text\":\"from the PC\\r\\n\xE2\x82\xAC\xF0\x9F\x98\x80\"}\n");
}

TEST_F(ClipboardTest, AnEmptyPasteLeavesAnEmptyText) {
    xclipInput("old");
    EXPECT_EQ(paste("")->status, 200);
    EXPECT_EQ(xclipOutput(), "");
    EXPECT_EQ(copied(), "{\"text\":\"\"}\n");
}

TEST_F(ClipboardTest, ANulIsRefusedAndTheOldTextStays) {
    xclipInput("old");
    const auto r = paste(std::string("new\0text", 8));
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "invalid argument\n");
    EXPECT_EQ(xclipOutput(), "old");
}

TEST_F(ClipboardTest, OnlyTheFirstMebibyteArrivesAndACutCharacterBecomesAReplacement) {
    // A three-byte character across the limit: its two bytes inside become two U+FFFD.
    std::string body((1 << 20) - 2, 'x');
    body += "\xE2\x82\xAC tail";
    EXPECT_EQ(paste(body)->status, 200);
    EXPECT_EQ(xclipOutput(), std::string((1 << 20) - 2, 'x') + "\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ClipboardTest, InvalidUtf8ArrivesAsReplacements) {
    EXPECT_EQ(paste("a\xFF"
                    "b\xC0\xAF")
                  ->status,
              200);
    EXPECT_EQ(xclipOutput(), "a\xEF\xBF\xBD"
                             "b\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST_F(ClipboardTest, AClipboardWithOnlyAPictureCopiesAsEmptyText) {
    xclipInput(trayIcon(16), "image/png");
    EXPECT_EQ(copied(), "{\"text\":\"\"}\n");
}

// The phone's request ends within the client's ten seconds, and the clipboard serves again once
// Vire takes it over.
TEST_F(ClipboardTest, AnOwnerThatNeverAnswersFailsTheCopySoonAndServingGoesOn) {
    test::XClient hung(desktop->display);
    hung.holdClipboardSilently();
    const auto r = call("GET", "/api/clip");
    ASSERT_TRUE(r) << "the copy held the request";
    EXPECT_EQ(r->status, 500);
    EXPECT_EQ(r->body, "the clipboard did not answer in time\n");
    EXPECT_EQ(paste("after")->status, 200);
    EXPECT_EQ(copied(), "{\"text\":\"after\"}\n");
}

TEST_F(ClipboardTest, ASharedClipLandsOnThePcClipboardAndInTheHistory) {
    const auto r = call("POST", "/api/clips", "shared\r\ntext");
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(xclipOutput(), "shared\r\ntext");
    EXPECT_NE(test::readFile(dataDir + "/clips.json").find("\"text\":\"shared\\r\\ntext\""),
              std::string::npos);
}

} // namespace
} // namespace vire
