/*
 * Converts between the nanosecond Time, timespecs, Unix milliseconds and RFC 3339 text. format
 * writes a time in UTC or with the local offset, trimming trailing zeros from the fraction.
 * parseTime reads that shape back with small digit readers that advance a shared position, and
 * gives zeroTime for valid dates the 64-bit nanosecond count cannot hold. zeroTime stands for no
 * time and is written as a fixed year-one text.
 */
#include "config/times.h"

#include <cstdio>
#include <ctime>

namespace vire {

using namespace std::chrono;

Time systemNow() {
    return time_point_cast<nanoseconds>(system_clock::now());
}

Time truncateToMillis(Time t) {
    // zeroTime passes through unchanged so it stays equal to the marker.
    if (t == zeroTime) return t;
    return floor<milliseconds>(t);
}

Time timeOf(const struct timespec& ts) {
    return Time{seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)};
}

int64_t unixMillis(Time t) {
    // floor rounds toward earlier times, so a time 1 ns before the epoch gives -1 rather than 0.
    return floor<milliseconds>(t).time_since_epoch().count();
}

static std::string format(Time t, bool utc) {
    if (t == zeroTime) return "0001-01-01T00:00:00Z";
    const auto secs = floor<seconds>(t);
    const long long nanos = (t - secs).count();
    const std::time_t tt = secs.time_since_epoch().count();
    std::tm tm{};
    long offset = 0;
    if (utc) {
        gmtime_r(&tt, &tm);
    } else {
        localtime_r(&tt, &tm);
        offset = tm.tm_gmtoff;
    }
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                          tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string out(buf, n);
    if (nanos != 0) {
        std::snprintf(buf, sizeof buf, ".%09lld", nanos);
        std::string frac(buf);
        // Trailing zeros are cut: 120000000 ns gives ".120000000" and then ".12".
        frac.erase(frac.find_last_not_of('0') + 1);
        out += frac;
    }
    if (offset == 0) return out + "Z";
    const char sign = offset < 0 ? '-' : '+';
    // An offset of -18000 s gives 300 minutes, written as "-05:00"; UTC and a zero local offset
    // end in Z instead.
    const long mins = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, mins / 60, mins % 60);
    return out + buf;
}

std::string formatLocal(Time t) {
    return format(t, false);
}
std::string formatUTC(Time t) {
    return format(t, true);
}

namespace {

// Reads exactly `width` decimal digits at `pos`, advancing it.
bool readDigits(std::string_view s, size_t& pos, size_t width, int& out) {
    // Fewer than width characters left fails without reading past the end.
    if (pos + width > s.size()) return false;
    out = 0;
    for (size_t i = 0; i < width; ++i) {
        const char c = s[pos + i];
        if (c < '0' || c > '9') return false;
        out = out * 10 + (c - '0');
    }
    pos += width;
    return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
    if (pos >= s.size() || s[pos] != c) return false;
    ++pos;
    return true;
}

} // namespace

std::optional<Time> parseTime(std::string_view s) {
    size_t pos = 0;
    int y, mo, d, h, mi, sec;
    if (!(readDigits(s, pos, 4, y) && expect(s, pos, '-') && readDigits(s, pos, 2, mo) &&
          expect(s, pos, '-') && readDigits(s, pos, 2, d) &&
          (expect(s, pos, 'T') || expect(s, pos, 't')) && readDigits(s, pos, 2, h) &&
          expect(s, pos, ':') && readDigits(s, pos, 2, mi) && expect(s, pos, ':') &&
          readDigits(s, pos, 2, sec)))
        return std::nullopt;
    long long nanos = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        int digits = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            // Digits past the ninth are read but dropped, truncating below a nanosecond.
            if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
            ++digits;
            ++pos;
        }
        if (digits == 0) return std::nullopt;
        // Fewer digits are scaled up: ".5" gives 5 and then 500000000 ns.
        for (int i = digits; i < 9; ++i)
            nanos *= 10;
    }
    long offsetSecs = 0;
    if (expect(s, pos, 'Z') || expect(s, pos, 'z')) {
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        const int sign = s[pos++] == '-' ? -1 : 1;
        int oh, om;
        if (!(readDigits(s, pos, 2, oh) && expect(s, pos, ':') && readDigits(s, pos, 2, om)))
            return std::nullopt;
        // For example, "+02:00" gives 7200, which is subtracted below to reach UTC.
        offsetSecs = sign * (oh * 3600L + om * 60L);
    } else {
        return std::nullopt;
    }
    // Trailing text is refused, as is a second of 60.
    if (pos != s.size() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
    const year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
    // ok() rejects days a month lacks, such as February 30.
    if (!ymd.ok()) return std::nullopt;
    // Time counts nanoseconds in 64 bits: about 1678 to 2261.
    if (y < 1678 || y > 2261) return zeroTime;
    const auto secs = sys_days{ymd} + hours{h} + minutes{mi} + seconds{sec} - seconds{offsetSecs};
    return Time{secs} + nanoseconds{nanos};
}

} // namespace vire
