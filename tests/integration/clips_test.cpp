/*
 * Tests the clip and outbox routes of the LAN server through the LANTest fixture, with the
 * clipboard hook swapped for one that records what it is asked to paste. Each test calls the
 * routes over HTTP with the paired phone's credentials from auth(), then checks the answers
 * against the clip board, the outbox and the hub's event texts, all read directly in the test
 * process.
 */
#include <gtest/gtest.h>

#include "integration/lan_fixture.h"

namespace vire {
namespace {

struct ClipsRoutesTest : test::LANTest {
    std::vector<std::string> pasted;

    void SetUp() override {
        LANTest::SetUp();
        // The hook keeps every text in pasted and returns "no display"; the clip posts below still
        // answer 200, so this returned text does not turn a post into a refusal.
        api->clipboard.clipboardSet = [this](const std::string& text) {
            pasted.push_back(text);
            return std::string("no display");
        };
        // The server is started only once the hook has been replaced.
        start();
    }
};

TEST_F(ClipsRoutesTest, APhonesTextIsStoredPastedAndLoggedOnce) {
    const auto first = call("POST", "/api/clips", auth(), "hello\r\n");
    ASSERT_EQ(first->status, 200);
    // An empty device id with cursor 0 is how these tests read back every stored clip.
    const std::vector<Clip> stored = clips->forDevice("", 0);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].text, "hello\r\n");
    // The sender's name and id come from the fixture's paired phone that auth() speaks for.
    EXPECT_EQ(stored[0].from, "Pixel");
    EXPECT_EQ(stored[0].fromId, "phone1");
    // The answer is the stored clip's JSON next to "ok": true, followed by a newline.
    EXPECT_EQ(first->body,
              jsonText(OrderedJson{{"clip", clipJson(stored[0])}, {"ok", true}}) + "\n");

    // A repeat answers the stored entry and is pasted again, but logs nothing new.
    const auto again = call("POST", "/api/clips", auth(), "hello\r\n");
    EXPECT_EQ(again->body, first->body);
    // Both posts reach the clipboard hook, the repeat included.
    EXPECT_EQ(pasted, (std::vector<std::string>{"hello\r\n", "hello\r\n"}));
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"clip: Pixel sent text to the PC clipboard"});
}

TEST_F(ClipsRoutesTest, BlankTextIsRefusedAndTouchesNothing) {
    // Both the empty text and whitespace only count as blank.
    for (const char* blank : {"", "  \n\t"}) {
        const auto r = call("POST", "/api/clips", auth(), blank);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "Nothing to send\n");
    }
    EXPECT_TRUE(clips->forDevice("", 0).empty());
    EXPECT_TRUE(pasted.empty());
    EXPECT_TRUE(eventTexts().empty());
}

TEST_F(ClipsRoutesTest, APhonePollsWhatItMaySeeAfterItsCursor) {
    // Four clips: one from another phone, one from this PC for everyone, one from this PC for
    // phone2 only, and one from this phone. Only its own clip and the one for everyone are visible
    // to phone1.
    const int64_t other = clips->Add("theirs", "Other", "phone2", false, "").clip.id;
    const int64_t forAll = clips->Add("all", "This PC", "", true, "").clip.id;
    clips->Add("for 2", "This PC", "", true, "phone2");
    const int64_t mine = clips->Add("mine", "Pixel", "phone1", false, "").clip.id;
    // Ids grow in the order the clips were added, which the cursor cases rely on.
    ASSERT_LT(other, forAll);

    const auto body = [&](std::vector<int64_t> ids) {
        OrderedJson list = OrderedJson::array();
        for (int64_t id : ids)
            list.push_back(clipJson(*clips->Get(id)));
        // "last" is always the newest id phone1 may see, here mine, even when the list after the
        // cursor is empty.
        return jsonText(OrderedJson{{"clips", list}, {"last", mine}}) + "\n";
    };
    const struct {
        std::string query;
        std::vector<int64_t> ids;
    } cases[] = {
        {"", {mine, forAll}},
        {"?after=abc", {mine, forAll}},
        {"?after=-7", {mine, forAll}},
        {"?after=" + std::to_string(forAll), {mine}},
        {"?after=" + std::to_string(mine), {}},
        {"?after=99999999999999999999", {}},
        {"?after=-99999999999999999999", {mine, forAll}},
        {"?after=1x", {mine, forAll}},
    };
    // A cursor that does not parse, is negative, overflows downwards or has trailing junk answers
    // as if there were no cursor. One that overflows upwards is past everything, so it answers
    // nothing.
    for (const auto& c : cases) {
        const auto r = get("/api/clips" + c.query, auth());
        EXPECT_EQ(r->body, body(c.ids)) << c.query;
    }
}

// Two files go out for any phone and one for phone2 only. out.All() lists newest first, so
// queued[2] is a.txt, queued[1] is b.txt and queued[0] is the one for phone2.
TEST_F(ClipsRoutesTest, OutboxOffersWaitingFilesAndTakesReports) {
    test::writeFile(dir / "a.txt", "aaa");
    test::writeFile(dir / "b.txt", "b");
    out.Add({dir / "a.txt", dir / "b.txt"}, {});
    out.Add({dir / "a.txt"}, {"phone2"});
    const std::vector<Outgoing> queued = out.All();
    const int64_t a = queued[2].id, b = queued[1].id, forOther = queued[0].id;

    const auto list = get("/api/outbox", auth());
    // phone1 is offered oldest first, and the entry for phone2 is left out.
    EXPECT_EQ(list->body,
              jsonText(OrderedJson{{"files", outgoingsJson({queued[2], queued[1]})}}) + "\n");
    EXPECT_EQ(get("/api/outbox?after=" + std::to_string(a), auth())->body,
              jsonText(OrderedJson{{"files", outgoingsJson({queued[1]})}}) + "\n");

    const auto report = [&](int64_t id, const std::string& s) {
        return call("POST", "/api/outbox/state?id=" + std::to_string(id) + "&s=" + s, auth());
    };
    const struct {
        int64_t id;
        std::string state;
        int status;
        std::string body;
    } cases[] = {
        {a, "waiting", 400, "bad state\n"},
        {a, "Done", 400, "bad state\n"},
        {a, "", 400, "bad state\n"},
        {forOther, "done", 404, "not in the outbox\n"},
        {12345, "done", 404, "not in the outbox\n"},
        {a, "sending", 200, "{\"ok\":true}\n"},
        {a, "done", 200, "{\"ok\":true}\n"},
        {a, "done", 200, "{\"ok\":true}\n"},
        {b, "failed", 200, "{\"ok\":true}\n"},
    };
    // Only the lowercase states sending, done and failed are accepted. Another phone's entry
    // answers like an unknown id. A repeated "done" is accepted again and logs again.
    for (const auto& c : cases) {
        const auto r = report(c.id, c.state);
        EXPECT_EQ(r->status, c.status) << c.id << " " << c.state;
        EXPECT_EQ(r->body, c.body) << c.id << " " << c.state;
    }
    // Events come newest first: one per done or failed report, none for "sending".
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"download: Pixel couldn't receive b.txt",
                                                      "download: Pixel received a.txt",
                                                      "download: Pixel received a.txt"}));
    // Once reported done or failed, an entry is no longer offered.
    EXPECT_EQ(get("/api/outbox", auth())->body, "{\"files\":[]}\n");
    // b.txt was queued for every phone; after the report it names the phone that reported it.
    EXPECT_EQ(out.All()[1].to, "phone1");
}

} // namespace
} // namespace vire
