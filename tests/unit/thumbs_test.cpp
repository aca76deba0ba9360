/*
 * Checks the thumbnail cache's eviction order, the text of its keys and how a requested width is
 * read. Digits with at most a leading plus sign, giving 1 to 1600, are taken; empty, zero,
 * negative, too large, non-numeric, space-led or overflowing text falls back to 320.
 */
#include <gtest/gtest.h>

#include "server/thumbs.h"

namespace vire {
namespace {

TEST(ThumbCache, FirstInFirstOutByInsertion) {
    thumbCache cache;
    for (size_t i = 0; i < thumbsKept; ++i)
        cache.insert("k" + std::to_string(i), "jpeg" + std::to_string(i));
    EXPECT_EQ(cache.find("k0"), "jpeg0"); // being read does not make it younger
    // The cache is full, so this insertion evicts k0, the oldest inserted, and the map and key
    // queue stay at thumbsKept together.
    cache.insert("k400", "jpeg400");
    EXPECT_EQ(cache.find("k0"), std::nullopt);
    EXPECT_EQ(cache.find("k1"), "jpeg1");
    EXPECT_EQ(cache.find("k400"), "jpeg400");
    EXPECT_EQ(cache.m.size(), thumbsKept);
    EXPECT_EQ(cache.keys.size(), thumbsKept);
}

TEST(ThumbCache, KeyCarriesPathNanosecondsAndWidth) {
    EXPECT_EQ(thumbKey("/home/a/p.jpg", 1700000000123456789, 320),
              "/home/a/p.jpg|1700000000123456789|320");
}

TEST(ThumbCache, WidthArgument) {
    const std::pair<std::string, int> cases[] = {
        {"1", 1},
        {"400", 400},
        {"+400", 400},
        {"1600", 1600},
        {"", 320},
        {"0", 320},
        {"-5", 320},
        {"1601", 320},
        {"abc", 320},
        {"+", 320},
        {"12abc", 320},
        {" 12", 320},
        {"99999999999999999999", 320},
    };
    for (const auto& [w, want] : cases)
        EXPECT_EQ(thumbWidth(w), want) << w;
}

} // namespace
} // namespace vire
