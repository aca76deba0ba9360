// What a handler reads of a request and sets on its response, apart from the connection.
#include "http/http.h"

#include <boost/beast/core/string.hpp>

namespace vire::http {

// Header names are ASCII: compared without a locale lookup per character.
using boost::beast::iequals;

namespace {

// Returning -1 for a non-hex digit lets percentDecode keep a malformed escape as it stands.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Percent-decoding; in a query "+" is a space. Malformed escapes stay as they are.
std::string percentDecode(std::string_view s, bool plusIsSpace) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        // An escape needs two characters after '%': "%41" becomes 'A', while "%4" at the end stays
        // as written.
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += char(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += (plusIsSpace && s[i] == '+') ? ' ' : s[i];
    }
    return out;
}

// CR and LF in a header value would end the header early; they become spaces.
std::string headerSafe(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

} // namespace

// Pairs split at '&', and each decoded key is compared exactly. The first match wins, and a key
// without '=' gives "". Example: "/f?a=1&b=x+y" with key "b" gives "x y".
std::string Request::query(std::string_view key) const {
    const size_t q = target_.find('?');
    if (q == std::string::npos) return "";
    std::string_view rest = std::string_view(target_).substr(q + 1);
    while (!rest.empty()) {
        const size_t amp = rest.find('&');
        const std::string_view pair = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        const size_t eq = pair.find('=');
        if (percentDecode(pair.substr(0, eq), true) != key) continue;
        return eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1), true);
    }
    return "";
}

// A repeated header yields its first value. An absent one gives an empty view.
std::string_view Request::header(std::string_view name) const {
    for (const Header& h : headers_)
        if (iequals(h.name, name)) return h.value;
    return {};
}

void Request::setTarget(std::string_view target) {
    target_.assign(target);
    // The path is the part before '?', decoded with '+' kept as '+'.
    path_ = percentDecode(target.substr(0, target.find('?')), false);
}

Request Request::local(std::string method, std::string target, std::vector<Header> headers,
                       std::string body) {
    Request r;
    r.method_ = std::move(method);
    r.setTarget(target);
    r.headers_ = std::move(headers);
    // A locally built request's length comes from its body, so there is no connection to read
    // from.
    r.contentLength_ = body.size();
    r.localBody_ = std::move(body);
    return r;
}

std::string Request::remoteIP() const {
    // Cuts at the last colon, then strips IPv6 brackets: "[::1]:443" gives "::1". With no colon,
    // rfind gives npos and the whole string is kept.
    const size_t colon = remoteAddr_.rfind(':');
    std::string ip = remoteAddr_.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    return ip;
}

void Response::setHeader(std::string_view name, std::string_view value) {
    // Replaces the first field matching case-insensitively, otherwise appends one. Both name and
    // value pass through headerSafe.
    for (Header& h : headers_)
        if (iequals(h.name, name)) {
            h.value = headerSafe(value);
            return;
        }
    headers_.push_back({headerSafe(name), headerSafe(value)});
}

std::string_view Response::header(std::string_view name) const {
    for (const Header& h : headers_)
        if (iequals(h.name, name)) return h.value;
    return {};
}

} // namespace vire::http
