#include <gtest/gtest.h>

#include "http/strangers.h"

namespace vire {
namespace {

using http::Strangers;

TEST(Strangers, EachPeerGetsItsShareAndTheBusiestPeerMakesRoom) {
    Strangers s(4, 3);
    const struct {
        const char* peer;
        uint64_t id;
        bool admitted;
        std::optional<uint64_t> evicted;
    } steps[] = {
        {"a", 1, true, {}}, {"a", 2, true, {}},
        {"a", 3, true, {}}, {"a", 4, false, {}}, // a holds its share
        {"b", 5, true, {}},                      // the last place
        {"c", 6, true, 1},                       // a holds the most: its oldest goes
        {"a", 7, true, 2},                       // a may ask again, but pays with its own oldest
        {"b", 8, true, 3},
    };
    for (const auto& step : steps) {
        const auto a = s.admit(step.peer, step.id);
        EXPECT_EQ(a.admitted, step.admitted) << step.id;
        EXPECT_EQ(a.evict, step.evicted) << step.id;
        EXPECT_LE(s.count(), 4u);
    }
}

TEST(Strangers, ATrustedOrClosedConnectionFreesItsPlaceOnce) {
    Strangers s(10, 1);
    ASSERT_TRUE(s.admit("a", 1).admitted);
    EXPECT_FALSE(s.admit("a", 2).admitted);
    s.leave("a", 1);
    s.leave("a", 1); // closed after being trusted: nothing more to free
    EXPECT_EQ(s.count(), 0u);
    EXPECT_TRUE(s.admit("a", 3).admitted);
    s.leave("b", 3); // another peer's id frees nothing
    EXPECT_EQ(s.count(), 1u);
}

} // namespace
} // namespace vire
