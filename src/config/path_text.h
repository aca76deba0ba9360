// File names and paths between the file system and phones. Linux names are any bytes but the
// phone API speaks UTF-8 (JSON replies, URL-encoded arguments), so a name that is not UTF-8 must
// still go out as text a phone can send back and come in as the very same bytes.
//
// The rule: each well-formed UTF-8 sequence stands for itself, except one whose code point lies
// in U+F780..U+F7FF. Every other byte b, one that begins no well-formed sequence or one of such an
// excepted sequence, goes out as the code point U+F700 + b; as b is 0x80 or above, the escapes
// fill exactly that private-use block, to which no real name gives a meaning. Valid UTF-8 outside
// the block is unchanged, and pathBytes(pathText(x)) == x for every x, so no two names share a
// text. Lone surrogates would not do: JSON encoders and browsers refuse them.
#pragma once

#include <string>
#include <string_view>

namespace vire {

// A name or path from the file system as phones see it: always valid UTF-8.
std::string pathText(std::string_view bytes);

// A name or path from a phone as the file system knows it: each code point of the escape block
// becomes its byte; everything else, bytes that are not UTF-8 included, stays as it is.
std::string pathBytes(std::string_view text);

} // namespace vire
