#include "config/path_text.h"

#include <algorithm>

#include "config/utf8.h"

namespace vire {

namespace {

constexpr char32_t escapeBase = 0xF700;

bool isEscape(const CodePoint& c) {
    return c.length != 0 && c.value >= escapeBase + 0x80 && c.value <= escapeBase + 0xFF;
}

// The sequence at the start of text, or its first byte when it begins none.
size_t stepOf(const CodePoint& c) {
    return std::max<size_t>(c.length, 1);
}

} // namespace

std::string pathText(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (size_t i = 0; i < bytes.size();) {
        const CodePoint c = decodeUtf8(bytes.substr(i));
        const std::string_view step = bytes.substr(i, stepOf(c));
        i += step.size();
        if (c.length != 0 && !isEscape(c)) {
            out.append(step);
            continue;
        }
        // A real escape character goes out byte by byte, like a byte that begins no character.
        for (const unsigned char b : step)
            appendUtf8(out, escapeBase + b);
    }
    return out;
}

std::string pathBytes(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const CodePoint c = decodeUtf8(text.substr(i));
        const std::string_view step = text.substr(i, stepOf(c));
        i += step.size();
        if (isEscape(c))
            out += char(c.value - escapeBase);
        else
            out.append(step);
    }
    return out;
}

} // namespace vire
