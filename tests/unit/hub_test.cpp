#include <gtest/gtest.h>

#include "server/hub.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

struct HubTest : ::testing::Test {
    Time clock = Time{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}};
    hub h{[this] { return clock; }};
};

TEST_F(HubTest, KeepsTheNewest60EventsNewestFirst) {
    for (int i = 1; i <= 61; ++i) {
        clock += 1s;
        h.log("info", "%s event %d", std::string("Pixel"), i);
    }
    const HubView v = h.Read();
    ASSERT_EQ(v.events.size(), 60u);
    EXPECT_EQ(v.events.front().text, "Pixel event 61");
    EXPECT_EQ(v.events.front().at, clock);
    EXPECT_EQ(v.events.back().text, "Pixel event 2");
    EXPECT_EQ(v.events.back().kind, "info");
}

TEST_F(HubTest, FormatsArgumentsAsTextNotAsFormats) {
    h.log("pair", "%s is asking to connect", std::string("100% %s %n"));
    EXPECT_EQ(h.Read().events.front().text, "100% %s %n is asking to connect");
    EXPECT_EQ(jsonText(eventJson(h.Read().events.front())),
              R"({"at":")" + formatLocal(clock) +
                  R"(","kind":"pair","text":"100% %s %n is asking to connect"})");
}

TEST_F(HubTest, ANulInANameIsMarkedAndTheRestOfTheTextKept) {
    h.log("pair", "%s is asking to connect", std::string("Pi\0xel", 6));
    EXPECT_EQ(h.Read().events.front().text, "Pi\uFFFDxel is asking to connect");
}

TEST_F(HubTest, SpeedAndCountersCountOnlyTheBytesThisTransferMoved) {
    auto down = h.begin("a.bin", "down", "p1", 1000, 100);
    EXPECT_EQ(h.Read().transfers.at(0).speed, 0.0);
    clock += 2s;
    h.progress(down, 300);
    const Transfer seen = h.Read().transfers.at(0);
    EXPECT_DOUBLE_EQ(seen.speed, 100.0);
    EXPECT_EQ(seen.done, 300);
    EXPECT_EQ(seen.id.size(), 8u);
    h.end(down, false);

    auto up = h.begin("b.bin", "up", "p1", -1, 0);
    h.progress(up, 50);
    h.end(up, true);

    const HubView v = h.Read();
    EXPECT_TRUE(v.transfers.empty());
    EXPECT_EQ(v.bytesDown, 200);
    EXPECT_EQ(v.filesDown, 0);
    EXPECT_EQ(v.bytesUp, 50);
    EXPECT_EQ(v.filesUp, 1);
}

TEST_F(HubTest, BusyWhileTheTransferMovedWithinEightSeconds) {
    EXPECT_FALSE(h.busy("p1"));
    auto t = h.begin("a.bin", "down", "p1", 1000, 0);
    clock += 1s;
    h.progress(t, 10);
    clock += 7900ms;
    EXPECT_TRUE(h.busy("p1"));
    EXPECT_FALSE(h.busy("p2"));
    h.progress(t, 10); // no movement: the clock of the last movement stays
    clock += 100ms;
    EXPECT_FALSE(h.busy("p1"));
    EXPECT_EQ(h.Read().transfers.size(), 1u) << "a stalled transfer stays listed";
}

} // namespace
} // namespace vire
