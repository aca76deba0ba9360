/*
 * Tests the folder-listing helpers. lowerCased lowers one code point at a time and passes
 * malformed UTF-8 through. sortEntries puts folders before files, orders by lower-cased bytes and
 * breaks case-only ties on the raw bytes. folderReplyText must give the same text as jsonText
 * applied to an OrderedJson of entries, parent and path.
 */
#include <gtest/gtest.h>

#include "config/path_text.h"
#include "server/browse.h"

namespace vire {
namespace {

// The cases cover one- to four-byte sequences and ill-formed input. A byte that does not start a
// valid character is copied as it is, and the letters around it are still lowered.
TEST(LowerCased, MapsEachCodePointSimplyAndKeepsInvalidBytes) {
    const struct {
        std::string in, out;
    } cases[] = {
        {"Report.PDF", "report.pdf"},
        {"\xc3\x89mile", "\xc3\xa9mile"},                         // É → é
        {"\xce\x91\xce\x92\xce\xa3", "\xce\xb1\xce\xb2\xcf\x83"}, // ΑΒΣ → αβσ
        {"\xc4\xb0", "i"},                                        // İ → i, one code point
        {"\xe2\x84\xaa", "k"},                                    // Kelvin sign → k
        {"\xe1\xba\x9e", "\xc3\x9f"},                             // ẞ → ß
        {"\xc3\x9f", "\xc3\x9f"},                                 // ß has no simple upper pair
        {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},                 // Deseret, beyond the BMP
        {"A\xff"
         "B",
         "a\xff"
         "b"},
        {"\xc1\x81", "\xc1\x81"},           // an overlong "A" is no letter
        {"\xed\xa0\x80Z", "\xed\xa0\x80z"}, // a surrogate
        {"Z\xc3", "z\xc3"},                 // cut short
    };
    for (const auto& c : cases)
        EXPECT_EQ(lowerCased(c.in), c.out) << c.in;
}

// Keeps only the names, so a failed ordering prints as a readable list.
std::vector<std::string> names(const std::vector<Entry>& entries) {
    std::vector<std::string> out;
    for (const Entry& e : entries)
        out.push_back(e.name);
    return out;
}

// The second field of Entry marks a folder. Folders come first: "apps" before "zoo". Then files
// follow in lower-cased byte order: apple.txt, bob, emma, zed, and then the name starting with
// 0xC3.
TEST(SortEntries, FoldersFirstThenLowerCasedNamesByteByByte) {
    std::vector<Entry> entries;
    for (const char* file : {"Zed", "\xc3\x89mile", "emma", "apple.txt", "Bob"})
        entries.push_back({file, false, 0, 0, false});
    for (const char* folder : {"zoo", "Apps"})
        entries.push_back({folder, true, 0, 0, false});
    sortEntries(entries);
    // "émile" begins with the byte 0xC3, which comes after every ASCII letter.
    EXPECT_EQ(names(entries), (std::vector<std::string>{"Apps", "zoo", "apple.txt", "Bob", "emma",
                                                        "Zed", "\xc3\x89mile"}));
}

// "a" is a prefix of "ab", so it comes first. "ABCDEFGH" and "abcdefgh" lower to the same text,
// and 0x41 'A' before 0x61 'a' decides the tie. Character 8 puts "photo-0002" ('0') first, then
// character 9 puts "photo-001.jpg" ('.', 0x2E) before "photo-0010.jpg" ('0', 0x30).
TEST(SortEntries, LongSharedBeginningsPrefixesAndCaseOnlyTies) {
    std::vector<Entry> entries;
    for (const char* file : {"photo-0010.jpg", "abcdefghi", "abcdefgh", "Photo-0002.jpg", "ab",
                             "photo-001.jpg", "ABCDEFGH", "a"})
        entries.push_back({file, false, 0, 0, false});
    sortEntries(entries);
    // Names equal but for case keep one order: their own bytes.
    EXPECT_EQ(names(entries),
              (std::vector<std::string>{"a", "ab", "ABCDEFGH", "abcdefgh", "abcdefghi",
                                        "Photo-0002.jpg", "photo-001.jpg", "photo-0010.jpg"}));
}

// The entries cover markup, quotes, control characters, characters outside the BMP, invalid bytes,
// an empty name and the extreme int64 values. The expected text comes from the JSON writer through
// pathText, not a fixed string, so both sides must agree for every case. The root folder's parent
// is "".
TEST(FolderReplyText, IsWhatJsonTextWrites) {
    const std::vector<Entry> tricky = {
        {"plain.txt", false, 12, 1700000000, false},
        {".hidden", true, 4096, -86400, true},
        {"<b>&amp;</b>", false, INT64_MAX, INT64_MIN, false},
        {"quote\" back\\slash /", false, 0, 0, false},
        {"tab\tnew\nline\r\x01\x1f\x7f", false, 1, 1, true},
        {"caf\xc3\xa9 \xf0\x9f\x98\x80 \xe2\x80\xa8", false, 2, 2, false},
        {"bad\xff mid\xc3(\xe0\x80\xaf\xed\xa0\x80 end\xf0\x9f\x98", false, 3, 3, false},
        {"escape \uF7E9", false, 4, 4, false},
        {"", false, 0, 0, false},
    };
    const struct {
        std::vector<Entry> entries;
        std::string path, parent;
    } cases[] = {
        {tricky, "/home/me", "/home"},
        {{}, "/", ""},
        {{tricky[0]}, "/tmp", "/"},
        {tricky, "/a/<b>\xff/caf\xc3\xa9\"", "/a/<b>\xff"},
    };
    for (const auto& c : cases) {
        const OrderedJson expected = {
            {"entries", c.entries}, {"parent", pathText(c.parent)}, {"path", pathText(c.path)}};
        EXPECT_EQ(folderReplyText(c.entries, c.path), jsonText(expected)) << c.path;
    }
}

} // namespace
} // namespace vire
