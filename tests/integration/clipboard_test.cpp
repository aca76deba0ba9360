/*
 * Tests the "/api/clip" routes against a clipboard made of two lambdas over the fixture's fields.
 * GET returns held, including its error text, and POST records the text in pasted and returns
 * setError as the failure text. The checks cover the event log, the one-mebibyte cap on pasting,
 * how failures become 500 replies, and the reply when no clipboard is set.
 */
#include <gtest/gtest.h>

#include "integration/lan_fixture.h"

namespace vire {
namespace {

// The routes over a stand-in clipboard; the real X clipboard is the end-to-end tests' part.
struct ClipboardRoutesTest : test::LANTest {
    // The first field is the text and the second the error text that the copy route reports.
    ClipboardText held{"on the PC", ""};
    std::string setError;
    std::vector<std::string> pasted;

    void SetUp() override {
        LANTest::SetUp();
        // An empty setError means the paste succeeded.
        api->clipboard = {[this] { return held; },
                          [this](const std::string& text) {
                              pasted.push_back(text);
                              return setError;
                          }};
        start();
    }
};

TEST_F(ClipboardRoutesTest, CopyingAnswersTheTextAndLogsEvenWhenEmpty) {
    EXPECT_EQ(get("/api/clip", auth())->body, "{\"text\":\"on the PC\"}\n");
    held.text = "";
    EXPECT_EQ(get("/api/clip", auth())->body, "{\"text\":\"\"}\n");
    // An empty clipboard text still logs an event, so two reads give two identical events.
    EXPECT_EQ(eventTexts(), std::vector<std::string>(2, "clip: Pixel copied the PC clipboard"));
}

TEST_F(ClipboardRoutesTest, PastingHandsOverTheFirstMebibyteOnly) {
    // The body is 1<<20 bytes of 'a' plus "bc". Only the first 1<<20 bytes are handed over, and
    // the reply is still 200.
    std::string body(1 << 20, 'a');
    body += "bc";
    const auto r = call("POST", "/api/clip", auth(), body);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    ASSERT_EQ(pasted.size(), 1u);
    EXPECT_EQ(pasted[0], std::string(1 << 20, 'a'));
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"clip: Pixel pasted to the PC clipboard"});
    // The clips store stays empty for the device.
    EXPECT_TRUE(clips->forDevice("", 0).empty()); // pasting is not sharing
}

TEST_F(ClipboardRoutesTest, ClipboardFailuresAre500WithTheirTextAndNoEvent) {
    held.error = "the clipboard is busy";
    setError = "invalid argument";
    const auto copied = get("/api/clip", auth());
    EXPECT_EQ(copied->status, 500);
    EXPECT_EQ(copied->body, "the clipboard is busy\n");
    // The body holds a NUL byte. Both directions turn the clipboard's error text plus a newline
    // into a 500 reply, and neither logs an event.
    const auto pastedReply = call("POST", "/api/clip", auth(), std::string("a\0b", 3));
    EXPECT_EQ(pastedReply->status, 500);
    EXPECT_EQ(pastedReply->body, "invalid argument\n");
    EXPECT_TRUE(eventTexts().empty());
}

TEST_F(ClipboardRoutesTest, WithoutADesktopTheClipboardIsUnavailable) {
    // A default pcClipboard has no functions, so both GET and POST answer 500 "clipboard
    // unavailable".
    api->clipboard = pcClipboard{};
    for (const auto& [method, body] : {std::pair{"GET", ""}, std::pair{"POST", "x"}}) {
        const auto r = call(method, "/api/clip", auth(), body);
        EXPECT_EQ(r->status, 500) << method;
        EXPECT_EQ(r->body, "clipboard unavailable\n") << method;
    }
}

} // namespace
} // namespace vire
