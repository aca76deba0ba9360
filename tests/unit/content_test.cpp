/*
 * Tests the HTTP content helpers and two download helpers: writing and reading HTTP dates, parsing
 * Range headers against a content length, serving whole, ranged and multi-part replies from a file
 * descriptor, picking a content type by name or by the first bytes, and encoding file names and
 * the start offset a download records. Replies are built from local requests and read back from
 * their headers and body, so no network is involved.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include "http/content.h"
#include "server/download.h"

namespace vire {
namespace {

using http::ByteRange;

TEST(HttpDate, WritesEnglishAndReadsAllThreeForms) {
    // The argument is seconds since the epoch; output uses English day and month names in GMT.
    EXPECT_EQ(http::formatHTTPDate(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
    for (const char* text : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                             "Sun Nov  6 08:49:37 1994"})
        EXPECT_EQ(http::parseHTTPDate(text), 784111777) << text;
    // A missing zone, an unknown month, a day out of range and the ISO form are all refused.
    for (const char* bad : {"", "Sun, 06 Nov 1994 08:49:37", "Sun, 06 Foo 1994 08:49:37 GMT",
                            "Sun, 36 Nov 1994 08:49:37 GMT", "1994-11-06T08:49:37Z"})
        EXPECT_FALSE(http::parseHTTPDate(bad)) << bad;
}

TEST(Ranges, ParsesWhatClientsSend) {
    using Ranges = std::vector<ByteRange>;
    // Two results match when both are absent, or both hold the same start and length pairs in the
    // same order.
    const auto eq = [](const std::optional<Ranges>& got, const std::optional<Ranges>& want) {
        if (got.has_value() != want.has_value()) return false;
        if (!got) return true;
        if (got->size() != want->size()) return false;
        for (size_t i = 0; i < got->size(); ++i)
            if ((*got)[i].start != (*want)[i].start || (*got)[i].length != (*want)[i].length)
                return false;
        return true;
    };
    // With a length of 1000: a suffix -N takes the last N bytes, capped at the whole; an end past
    // the last byte is cut to 999; spaces and a trailing comma are allowed; ranges starting at or
    // past 1000 are dropped, which can leave an empty list rather than a failure. Reversed or
    // non-numeric ranges and other units give nullopt.
    const struct {
        std::string header;
        std::optional<Ranges> want;
    } cases[] = {
        {"bytes=0-99", Ranges{{0, 100}}},
        {"bytes=900-", Ranges{{900, 100}}},
        {"bytes=-10", Ranges{{990, 10}}},
        {"bytes=-5000", Ranges{{0, 1000}}},
        {"bytes=990-5000", Ranges{{990, 10}}},
        {"bytes=0-0, 10-19 ,", Ranges{{0, 1}, {10, 10}}},
        {"bytes=1000-", Ranges{}},
        {"bytes=2000-3000,0-9", Ranges{{0, 10}}},
        {"bytes=-0", Ranges{}},
        {"bytes=5-4", std::nullopt},
        {"bytes=abc", std::nullopt},
        {"bytes=1-x", std::nullopt},
        {"items=0-9", std::nullopt},
        {"bytes=--5", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_TRUE(eq(http::parseRanges(c.header, 1000), c.want)) << c.header;
}

// "first-last" of each part a reply carries, in the order sent; none for a whole-content reply.
std::vector<std::string> partsOf(http::Response& w) {
    // A single-part reply sends "bytes first-last/total"; skipping the six characters of "bytes "
    // and stopping at the slash leaves first-last.
    const std::string_view range = w.header("Content-Range");
    if (!range.empty()) return {std::string(range.substr(6, range.find('/') - 6))};
    std::vector<std::string> parts;
    // A multi-part reply has no such header, so each part header in the body is found in turn.
    const std::string& body = w.localBody();
    const std::string_view label = "Content-Range: bytes ";
    for (size_t at = body.find(label); at != std::string::npos; at = body.find(label, at + 1)) {
        const size_t start = at + label.size();
        parts.push_back(body.substr(start, body.find('/', start) - start));
    }
    return parts;
}

// n single bytes, every step-th from 0, as "first-last".
std::vector<std::string> singleBytes(int n, int step) {
    std::vector<std::string> ranges;
    for (int i = 0; i < n; ++i)
        ranges.push_back(std::to_string(step * i) + "-" + std::to_string(step * i));
    return ranges;
}

std::string rangeHeader(const std::vector<std::string>& ranges) {
    // Comparing addresses finds the first element, so commas go only between ranges.
    std::string header = "bytes=";
    for (const std::string& r : ranges)
        header += (&r == &ranges.front() ? "" : ",") + r;
    return header;
}

TEST(Ranges, OverlapsMergeAndTooManyPartsGetTheWholeContent) {
    const std::string content(1000, 'c');
    // The content is served from an in-memory file, so nothing is written to disk.
    const int fd = memfd_create("content", MFD_CLOEXEC);
    ASSERT_EQ(write(fd, content.data(), content.size()), ssize_t(content.size()));
    // Touching or overlapping ranges merge, and parts keep the order asked. 151 adjacent single
    // bytes merge into 0-150 and 100 separate bytes give 100 parts, but 101 parts, or parts adding
    // up to more bytes than the content, get the whole content with status 200.
    const struct {
        std::string range;
        int status;
        std::vector<std::string> parts;
    } cases[] = {
        {"bytes=0-99,50-149", 206, {"0-149"}},
        {"bytes=0-9,10-19", 206, {"0-19"}},
        {"bytes=500-599,0-49,40-59", 206, {"500-599", "0-59"}}, // in the order asked
        {"bytes=0-9,20-29", 206, {"0-9", "20-29"}},
        {"bytes=900-,-50", 206, {"900-999"}},
        {rangeHeader(singleBytes(151, 1)), 206, {"0-150"}},
        {rangeHeader(singleBytes(100, 2)), 206, singleBytes(100, 2)},
        {rangeHeader(singleBytes(101, 2)), 200, {}},
        {"bytes=0-,0-", 200, {}}, // more bytes than the content holds
    };
    for (const auto& c : cases) {
        http::Request r = http::Request::local("GET", "/f", {{"Range", c.range}}, "");
        http::Response w;
        http::serveContent(w, r, "f.bin", zeroTime, fd, content.size());
        EXPECT_EQ(w.status(), c.status) << c.range;
        EXPECT_EQ(partsOf(w), c.parts) << c.range;
        // A 200 reply carries the entire content in its body.
        if (c.status == 200) {
            EXPECT_EQ(w.localBody(), content) << c.range;
        }
    }
    close(fd);
}

TEST(ContentType, ByNameThenByFirstBytes) {
    // Name matching ignores case and uses the last extension; no extension or an unknown one gives
    // an empty type.
    const struct {
        std::string name, type;
    } byName[] = {{"a.JPG", "image/jpeg"},
                  {"clip.mp4", "video/mp4"},
                  {"x.tar.gz", "application/gzip"},
                  {"notes.txt", "text/plain; charset=utf-8"},
                  {"doc.PDF", "application/pdf"},
                  {"song.mp3", "audio/mpeg"},
                  {"README", ""},
                  {"weird.zzz", ""}};
    for (const auto& c : byName)
        EXPECT_EQ(http::contentTypeByName(c.name), c.type) << c.name;

    // Leading white space before markup is skipped, empty input counts as text, and a NUL byte
    // makes the content binary.
    const struct {
        std::string head, type;
    } bySniff[] = {
        {"%PDF-1.7\n", "application/pdf"},
        {"\x89PNG\r\n\x1A\n", "image/png"},
        {"\xFF\xD8\xFF\xE0", "image/jpeg"},
        {"GIF89a..", "image/gif"},
        {std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), "image/webp"},
        {std::string("\0\0\0\x18"
                     "ftypisom",
                     12),
         "video/mp4"},
        {"PK\x03\x04rest", "application/zip"},
        {"  \n<!DOCTYPE html><html>", "text/html; charset=utf-8"},
        {"<p>hi</p>", "text/html; charset=utf-8"},
        {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"plain words\n", "text/plain; charset=utf-8"},
        {"", "text/plain; charset=utf-8"},
        {std::string("bin\0ary", 7), "application/octet-stream"},
    };
    for (const auto& c : bySniff)
        EXPECT_EQ(http::sniffContentType(c.head), c.type) << c.head;
}

TEST(Download, FileNameEncodingAndTrackedStart) {
    // UTF-8 bytes, spaces and parentheses become uppercase %XX escapes; slash, backslash and
    // percent are escaped, while the other punctuation shown is kept.
    EXPECT_EQ(encodeFileName("Relev\xc3\xa9 (final).pdf"), "Relev%C3%A9%20%28final%29.pdf");
    EXPECT_EQ(encodeFileName("a-b_c.~$&+:=@/\\%"), "a-b_c.~$&+:=@%2F%5C%25");
    // Whatever the locale: a Latin-1 one counts \xe9 as a letter, and NUL is in no set.
    for (int b = 0x80; b <= 0xFF; ++b)
        EXPECT_EQ(encodeFileName(std::string(1, char(b))).size(), 3u) << b;
    EXPECT_EQ(encodeFileName(std::string("a\0b", 3)), "a%00b");
    // The first number of a single bytes= range is taken even without a dash; several ranges, no
    // header or another unit give 0.
    const struct {
        std::string range;
        int64_t start;
    } cases[] = {{"bytes=1048576-", 1048576},
                 {"bytes=0-99", 0},
                 {"bytes=5-,9-", 0},
                 {"", 0},
                 {"bytes=77", 77},
                 {"items=5-", 0}};
    for (const auto& c : cases)
        EXPECT_EQ(trackedStart(c.range), c.start) << c.range;
}

} // namespace
} // namespace vire
