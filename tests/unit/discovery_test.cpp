/*
 * Tests the LAN discovery rules: which peer addresses count as local, and the probe limiter that
 * answers each source within its own burst and rate and all sources within a shared cap, while
 * bounding how many sources it remembers. Time is passed in as steady-clock points, so the tests
 * step it without waiting.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include "lan/lan.h"
#include "lan/nics.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// An address in either textual form, as its 4 or 16 bytes.
std::vector<uint8_t> bytes(const std::string& text) {
    // Big enough for an IPv6 address; an IPv4 result uses only the first 4 bytes.
    uint8_t buffer[16];
    if (inet_pton(AF_INET, text.c_str(), buffer) == 1) return {buffer, buffer + 4};
    if (inet_pton(AF_INET6, text.c_str(), buffer) == 1) return {buffer, buffer + 16};
    ADD_FAILURE() << "not an address: " << text;
    return {};
}

TEST(Discovery, AnswersOnlyAddressesOfTheLocalNetworks) {
    // Private, link-local and loopback ranges of both families count as local, including IPv4 ones
    // written in IPv4-mapped form; public, shared, unspecified, broadcast, multicast,
    // documentation and site-local addresses do not, nor does the ::ffff:0: translated form.
    const struct {
        const char* address;
        bool local;
    } cases[] = {
        {"10.1.2.3", true},
        {"172.16.0.1", true},
        {"172.31.255.254", true},
        {"192.168.1.20", true},
        {"169.254.10.1", true},
        {"127.0.0.1", true},
        {"127.255.0.9", true},
        {"::1", true},
        {"fe80::1", true},
        {"febf::1", true},
        {"fc00::1", true},
        {"fd12:3456::1", true},
        {"::ffff:192.168.1.20", true},
        {"::ffff:127.0.0.2", true},
        {"::ffff:169.254.0.1", true},
        {"8.8.8.8", false},
        {"172.15.255.255", false},
        {"172.32.0.1", false},
        {"192.169.0.1", false},
        {"169.253.0.1", false},
        {"100.64.0.1", false},
        {"0.0.0.0", false},
        {"255.255.255.255", false},
        {"224.0.0.251", false},
        {"2001:db8::1", false},
        {"2a00:1450::1", false},
        {"fec0::1", false},
        {"ff02::1", false},
        {"::", false},
        {"::ffff:8.8.8.8", false},
        {"::ffff:0:10.0.0.1", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(isLocalNetworkAddress(bytes(c.address)), c.local) << c.address;
    // An empty or 3-byte value is neither IPv4 nor IPv6 and is refused.
    EXPECT_FALSE(isLocalNetworkAddress({}));
    EXPECT_FALSE(isLocalNetworkAddress({10, 0, 0}));
}

TEST(Discovery, EachSourceHasItsBurstThenItsRate) {
    // Three answers at once, then refilled at 2 per second, one every 500 ms, so 400 ms is too
    // soon.
    ProbeLimiter limiter({.burst = 3, .perSecond = 2});
    const Clock::time_point t0;
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("a", t0)) << i;
    EXPECT_FALSE(limiter.allow("a", t0));
    EXPECT_TRUE(limiter.allow("b", t0)) << "other sources are not held back";
    EXPECT_FALSE(limiter.allow("a", t0 + 400ms));
    EXPECT_TRUE(limiter.allow("a", t0 + 500ms));
    EXPECT_FALSE(limiter.allow("a", t0 + 500ms));
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(limiter.allow("a", t0 + 1h)) << "a full burst again after a pause";
}

TEST(Discovery, AllSourcesTogetherHaveACap) {
    // The first 10 sources use up the shared burst; at 10 per second one more answer is allowed
    // 100 ms later, not 50 ms.
    ProbeLimiter limiter({.burst = 3, .perSecond = 2, .totalBurst = 10, .totalPerSecond = 10});
    const Clock::time_point t0;
    int answered = 0;
    for (int i = 0; i < 50; ++i)
        answered += limiter.allow("source" + std::to_string(i), t0);
    EXPECT_EQ(answered, 10);
    EXPECT_FALSE(limiter.allow("new", t0));
    EXPECT_FALSE(limiter.allow("new", t0 + 50ms));
    EXPECT_TRUE(limiter.allow("new", t0 + 100ms));
}

TEST(Discovery, TheSourceTableStaysBounded) {
    // The shared burst is huge, so only each source's limit and the table size matter; one new
    // source arrives per millisecond.
    ProbeLimiter limiter({.burst = 1, .perSecond = 1, .totalBurst = 1e9, .maxSources = 64});
    const Clock::time_point t0;
    for (int i = 0; i < 1000; ++i) {
        limiter.allow("source" + std::to_string(i), t0 + i * 1ms);
        ASSERT_LE(limiter.remembered(), 64u) << i;
    }
    // A source still within its limit keeps it while the table turns over.
    EXPECT_FALSE(limiter.allow("source999", t0 + 999ms));
}

} // namespace
} // namespace vire
