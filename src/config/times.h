// Date-times as the system writes them: RFC 3339 text with up to nine fractional digits.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vire {

using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// The unset date-time; written as "0001-01-01T00:00:00Z".
inline constexpr Time zeroTime = Time::min();

// Where services read "now" from, so tests can move time by hand.
using Clock = std::function<Time()>;
Time systemNow();

// Local time with the PC's offset ("Z" when the offset is zero).
std::string formatLocal(Time t);
// UTC time, always ending in "Z".
std::string formatUTC(Time t);
// Clip history and outbox times are kept in whole milliseconds.
Time truncateToMillis(Time t);
// A file system time stamp (such as stat's st_mtim), to the nanosecond.
Time timeOf(const struct timespec& ts);
// Milliseconds since 1970, rounded towards the past: the floor of clip and outbox ids.
int64_t unixMillis(Time t);

// Reads what formatLocal and formatUTC write (any offset). Year 1 and other dates outside the
// range that Time holds read as zeroTime; malformed text gives nothing.
std::optional<Time> parseTime(std::string_view text);

} // namespace vire
