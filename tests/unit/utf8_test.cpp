#include <gtest/gtest.h>

#include "config/utf8.h"

namespace vire {
namespace {

TEST(Utf8Test, EveryByteOutsideAWellFormedSequenceBecomesAReplacement) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
         "plain \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
        {"a\x80"
         "b",
         "a" + r + "b"},                     // a lone continuation byte
        {"\xE2\x82", r + r},                 // a sequence cut at the end
        {"\xC0\xAF", r + r},                 // an overlong form
        {"\xED\xA0\x80", r + r + r},         // a surrogate
        {"\xF4\x90\x80\x80", r + r + r + r}, // past U+10FFFF
        {"\xF5x", r + "x"},
        {std::string("a\0b", 3), std::string("a\0b", 3)}, // NUL is a character like any other
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(toValidUtf8(in), out) << in;
}

} // namespace
} // namespace vire
