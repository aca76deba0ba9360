// UTF-8 as the system reads it: well-formed sequences only (no overlong forms, no surrogates,
// nothing past U+10FFFF).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vire {

struct CodePoint {
    char32_t value = 0;
    size_t length = 0; // 0: no well-formed sequence
};

// The well-formed sequence at the start of a non-empty text.
CodePoint decodeUtf8(std::string_view text);

void appendUtf8(std::string& out, char32_t c);

// Every byte that does not belong to a well-formed sequence becomes U+FFFD.
std::string toValidUtf8(std::string_view text);

// Every U+0000 becomes U+FFFD, for text that passes through C strings, which would end there.
std::string markNuls(std::string_view text);

} // namespace vire
