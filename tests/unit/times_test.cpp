/*
 * Checks the time helpers against fixed instants: UTC and local formatting with trailing zeros
 * trimmed from the fraction, offsets on both sides of UTC, truncation to milliseconds, and parsing
 * that reads back both formats. Tests that depend on the local zone pin TZ with ZoneGuard so
 * results do not follow the machine's zone.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#include "config/times.h"

namespace vire {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the old value back.
struct ZoneGuard {
    explicit ZoneGuard(const char* tz) {
        if (const char* old = std::getenv("TZ")) saved = old;
        setenv("TZ", tz, 1);
        // tzset makes the C library reread TZ; without it local conversions could keep using the
        // previous zone.
        tzset();
    }
    ~ZoneGuard() {
        if (saved.empty())
            unsetenv("TZ");
        else
            setenv("TZ", saved.c_str(), 1);
        tzset();
    }
    std::string saved;
};

// Builds a UTC instant from civil fields plus nanoseconds, so expected values need no string
// parsing.
Time at(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
    return Time{sys_days{year{y} / mo / d} + hours{h} + minutes{mi} + seconds{s}} + nanoseconds{ns};
}

TEST(Times, FormatsUtcAndLocalWithTrimmedFractions) {
    // In POSIX notation CET-1 is one hour east of UTC, so 09:05:07Z reads 10:05:07+01:00. zeroTime
    // is printed unshifted with Z in both forms.
    ZoneGuard zone("CET-1");
    const struct {
        Time t;
        std::string utc, local;
    } cases[] = {
        {zeroTime, "0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
        {at(2026, 12, 16, 9, 5, 7), "2026-12-16T09:05:07Z", "2026-12-16T10:05:07+01:00"},
        {at(2026, 1, 2, 3, 4, 5, 120'000'000), "2026-01-02T03:04:05.12Z",
         "2026-01-02T04:04:05.12+01:00"},
        {at(2026, 1, 2, 3, 4, 5, 1), "2026-01-02T03:04:05.000000001Z",
         "2026-01-02T04:04:05.000000001+01:00"},
        {at(1960, 6, 1, 0, 0, 0, 500'000'000), "1960-06-01T00:00:00.5Z",
         "1960-06-01T01:00:00.5+01:00"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(formatUTC(c.t), c.utc);
        EXPECT_EQ(formatLocal(c.t), c.local);
    }
}

TEST(Times, NegativeOffsetsAndZeroOffsetAsZ) {
    {
        // XST+3:30 lies 3 h 30 min west of UTC, so 12:00 UTC becomes 08:30 with a -03:30 suffix.
        ZoneGuard zone("XST+3:30");
        EXPECT_EQ(formatLocal(at(2026, 3, 1, 12, 0, 0)), "2026-03-01T08:30:00-03:30");
    }
    ZoneGuard zone("UTC0");
    // A zero offset is written as Z, not +00:00.
    EXPECT_EQ(formatLocal(at(2026, 3, 1, 12, 0, 0)), "2026-03-01T12:00:00Z");
}

TEST(Times, TruncatesToMilliseconds) {
    EXPECT_EQ(truncateToMillis(at(2026, 1, 1, 0, 0, 0, 123'456'789)),
              at(2026, 1, 1, 0, 0, 0, 123'000'000));
    EXPECT_EQ(truncateToMillis(zeroTime), zeroTime);
}

TEST(Times, ParsesWhatItWritesAndRejectsMalformedText) {
    ZoneGuard zone("CET-1");
    for (Time t : {at(2026, 12, 16, 9, 5, 7, 123'456'789), at(1999, 2, 28, 23, 59, 59),
                   at(1965, 4, 1, 0, 0, 0, 10)}) {
        EXPECT_EQ(parseTime(formatLocal(t)), t);
        EXPECT_EQ(parseTime(formatUTC(t)), t);
    }
    EXPECT_EQ(parseTime("0001-01-01T00:00:00Z"), zeroTime);
    // The offset is subtracted to reach UTC: 03:04:05 at -02:00 is 05:04:05 UTC.
    EXPECT_EQ(parseTime("2026-01-02T03:04:05-02:00"), at(2026, 1, 2, 5, 4, 5));
    // Rejected in turn: no time, no zone, month 13, 30 February, an empty fraction, text after the
    // zone and hour 24.
    for (const char* bad :
         {"", "2026-01-02", "2026-01-02T03:04:05", "2026-13-02T03:04:05Z", "2026-02-30T03:04:05Z",
          "2026-01-02T03:04:05.Z", "2026-01-02T03:04:05Zjunk", "2026-01-02T24:00:00Z"})
        EXPECT_FALSE(parseTime(bad).has_value()) << bad;
}

} // namespace
} // namespace vire
