#include "lan/session.h"

namespace vire {

namespace {

constexpr std::string_view cookieName = "vire";
// Browsers keep a cookie 400 days at most; each pairing from the app sets it anew.
constexpr std::string_view cookieLife = "34560000";

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && s.front() == ' ')
        s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ')
        s.remove_suffix(1);
    return s;
}

// The value of the session cookie among the request's cookies; "" when it has none.
std::string_view sessionValue(std::string_view cookies) {
    while (!cookies.empty()) {
        const size_t end = cookies.find(';');
        const std::string_view pair = trimmed(cookies.substr(0, end));
        if (const size_t eq = pair.find('=');
            eq != std::string_view::npos && trimmed(pair.substr(0, eq)) == cookieName)
            return trimmed(pair.substr(eq + 1));
        if (end == std::string_view::npos) break;
        cookies.remove_prefix(end + 1);
    }
    return {};
}

bool mayUseSession(const http::Request& r) {
    return r.method() == "GET" || r.method() == "HEAD" || fromWebApp(r);
}

std::string cookieWith(std::string_view value, std::string_view maxAge) {
    return std::string(cookieName) + "=" + std::string(value) +
           "; Path=/api/; Max-Age=" + std::string(maxAge) + "; Secure; HttpOnly; SameSite=Strict";
}

} // namespace

bool fromWebApp(const http::Request& r) {
    return r.header(webAppHeader) == "1";
}

std::string sessionCookie(const PairedDevice& device) {
    // Device ids are letters and digits, tokens hex: the dot between them is unambiguous.
    return cookieWith(device.deviceId + "." + device.token, cookieLife);
}

std::string endedSessionCookie() {
    return cookieWith("", "0");
}

Credentials credentialsOf(const http::Request& r) {
    std::string_view token = r.header("Authorization");
    if (token.starts_with("Bearer ")) token.remove_prefix(7);
    const std::string_view device = r.header("X-Vire-Device");
    if (!device.empty() || !mayUseSession(r)) return {token, device};
    const std::string_view session = sessionValue(r.header("Cookie"));
    const size_t dot = session.find('.');
    if (dot == std::string_view::npos) return {token, device};
    return {session.substr(dot + 1), session.substr(0, dot)};
}

} // namespace vire
