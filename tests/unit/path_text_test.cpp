#include <gtest/gtest.h>

#include "config/path_text.h"
#include "config/utf8.h"

namespace vire {
namespace {

TEST(PathText, BytesThatAreNoCharacterAndRealEscapesGoOutAsEscapes) {
    const struct {
        std::string bytes, text;
    } cases[] = {
        {"", ""},
        {"plain.txt", "plain.txt"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"caf\xe9.txt", "caf\uF7E9.txt"}, // Latin-1
        {"a\x80"
         "b",
         "a\uF780b"}, // a lone continuation byte
        {"\xff", "\uF7FF"},
        {"x\xe2\x82", "x\uF7E2\uF782"},                           // cut short at the end
        {"\xe2\x82x", "\uF7E2\uF782x"},                           // cut short before ASCII
        {"\xc0\xaf", "\uF7C0\uF7AF"},                             // an overlong "/"
        {"\xed\xa0\x80", "\uF7ED\uF7A0\uF780"},                   // a surrogate
        {"\xf4\x90\x80\x80", "\uF7F4\uF790\uF780\uF780"},         // past U+10FFFF
        {"\uF7E9", "\uF7EF\uF79F\uF7A9"},                         // a real escape character
        {"\uF780\uF7FF", "\uF7EF\uF79E\uF780\uF7EF\uF79F\uF7BF"}, // the block's two ends
        {"\uF77F\uF800", "\uF77F\uF800"},                         // its neighbours stay
    };
    for (const auto& c : cases) {
        EXPECT_EQ(pathText(c.bytes), c.text) << c.bytes;
        EXPECT_EQ(pathBytes(c.text), c.bytes) << c.bytes;
    }
}

TEST(PathText, EveryShortNameComesBackWhole) {
    for (unsigned a = 0; a < 256; ++a) {
        for (unsigned b = 0; b < 256; ++b) {
            const std::string bytes{char(a), char(b)};
            const std::string text = pathText(bytes);
            ASSERT_EQ(toValidUtf8(text), text) << a << " " << b;
            ASSERT_EQ(pathBytes(text), bytes) << a << " " << b;
        }
    }
}

TEST(PathBytes, TextNoListingGaveStillNamesBytes) {
    const struct {
        std::string text, bytes;
    } cases[] = {
        {"caf\xe9", "caf\xe9"},       // raw bytes a phone percent-encoded
        {"\uF7C3\uF7A9", "\xc3\xa9"}, // escapes of a whole character
        {"\uF7E9\xe9/\uF77F", "\xe9\xe9/\uF77F"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(pathBytes(c.text), c.bytes) << c.text;
}

} // namespace
} // namespace vire
