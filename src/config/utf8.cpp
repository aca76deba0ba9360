/*
 * Checks and rewrites UTF-8 by byte rules alone. decodeUtf8 reads one sequence and rejects it when
 * the lead byte, the second byte or any continuation byte is out of range. toValidUtf8 walks a
 * text with decodeUtf8, copying each well-formed sequence whole and writing U+FFFD in place of
 * each byte that starts none. appendUtf8 encodes one code point in one to four bytes, and markNuls
 * replaces zero bytes only.
 */
#include "config/utf8.h"

namespace vire {

namespace {

// Of a sequence that begins with a byte of 0x80 or more.
size_t sequenceLength(unsigned char lead) {
    // 0xC0 and 0xC1 could only start a two-byte form of a value below 0x80.
    if (lead < 0xC2) return 0; // a continuation byte or an overlong lead
    if (lead < 0xE0) return 2;
    if (lead < 0xF0) return 3;
    // A lead of 0xF5 or above would start a value past U+10FFFF.
    return lead < 0xF5 ? 4 : 0;
}

// The second byte is where overlong forms, surrogates and code points past U+10FFFF show.
bool isValidSecondByte(unsigned char lead, unsigned char second) {
    switch (lead) {
    case 0xE0:
        return second >= 0xA0 && second <= 0xBF;
    case 0xED:
        return second >= 0x80 && second <= 0x9F;
    case 0xF0:
        return second >= 0x90 && second <= 0xBF;
    case 0xF4:
        return second >= 0x80 && second <= 0x8F;
    default:
        return second >= 0x80 && second <= 0xBF;
    }
}

} // namespace

CodePoint decodeUtf8(std::string_view text) {
    const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
    // The text must be non-empty, because text[0] is read without a check.
    if (byte(0) < 0x80) return {byte(0), 1};
    const size_t length = sequenceLength(byte(0));
    // A sequence cut off by the end of the text also gives length 0.
    if (length == 0 || length > text.size()) return {};
    if (!isValidSecondByte(byte(0), byte(1))) return {};
    // Keeps the lead's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three and 0x07 for
    // four.
    char32_t value = byte(0) & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return {};
        value = (value << 6) | (byte(i) & 0x3F);
    }
    return {value, length};
}

void appendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += char(c);
    } else if (c < 0x800) {
        out += {char(0xC0 | (c >> 6)), char(0x80 | (c & 0x3F))};
    } else if (c < 0x10000) {
        out += {char(0xE0 | (c >> 12)), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    } else {
        out += {char(0xF0 | (c >> 18)), char(0x80 | ((c >> 12) & 0x3F)),
                char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
    }
}

std::string toValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const size_t n = decodeUtf8(text.substr(i)).length;
        if (n == 0) {
            out += "\uFFFD";
            // Moves one byte only, so the next byte gets its own try. For example, "\xE2\x82" at
            // the end of a text becomes two U+FFFD.
            ++i;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string markNuls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text)
        if (c == '\0') {
            out += "\uFFFD";
        } else {
            out += c;
        }
    return out;
}

} // namespace vire
