/*
 * Escapes the three markup characters in encoded JSON, returning text without them untouched and
 * sizing the output once otherwise.
 */
#include "config/json.h"

namespace vire {

std::string escapeMarkup(std::string encoded) {
    size_t extra = 0;
    for (char c : encoded)
        extra += (c == '<' || c == '>' || c == '&') ? 5 : 0;
    if (extra == 0) return encoded;
    std::string out;
    out.reserve(encoded.size() + extra);
    for (char c : encoded) {
        switch (c) {
        case '<':
            out += "\\u003c";
            break;
        case '>':
            out += "\\u003e";
            break;
        case '&':
            out += "\\u0026";
            break;
        default:
            out += c;
        }
    }
    return out;
}

} // namespace vire
