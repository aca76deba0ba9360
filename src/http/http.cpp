/*
 * Implements the helpers declared in http.h: reading a capped body, parsing signed query numbers,
 * routing, and the reply conventions. The router tries routes in the order they were added and
 * treats HEAD as GET. writeJSON and writeOK both go through writeJSONText. writeError sets its
 * status before writing, because the status counts only before the body starts.
 */
#include "http/http.h"

#include <charconv>
#include <limits>

namespace vire::http {

std::string Request::readBodyUpTo(size_t max, std::error_code& ec) {
    std::string body;
    char piece[16 * 1024];
    while (body.size() < max) {
        // Each read asks for no more than is left, so the result never passes max. With max 20000,
        // it reads 16384 bytes, then at most 3616.
        const size_t n = readBody(piece, std::min(sizeof piece, max - body.size()), ec);
        if (n == 0 || ec) break;
        body.append(piece, n);
    }
    return body;
}

std::optional<int64_t> signedDecimal(std::string_view text) {
    const bool negative = text.starts_with('-');
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    uint64_t magnitude = 0;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(text.data(), last, magnitude);
    // from_chars refuses empty text, so "", "+" and "-" give nothing. So does any character after
    // the digits.
    if (ec == std::errc::invalid_argument || end != last) return std::nullopt;
    if (ec == std::errc::result_out_of_range) magnitude = std::numeric_limits<uint64_t>::max();
    constexpr uint64_t maxMagnitude = std::numeric_limits<int64_t>::max();
    if (!negative) return int64_t(std::min(magnitude, maxMagnitude));
    // Magnitude 2^63 with "-" gives the minimum. Smaller magnitudes fit before negation, so the
    // minus cannot overflow.
    return magnitude > maxMagnitude ? std::numeric_limits<int64_t>::min() : -int64_t(magnitude);
}

int64_t queryNumber(std::string_view text) {
    return signedDecimal(text).value_or(0);
}

void Router::handle(std::string_view method, std::string_view path, Handler handler) {
    routes_.push_back({std::string(method), std::string(path), std::move(handler)});
}

void Router::serve(Response& w, Request& r) const {
    const std::string_view method = r.method() == "HEAD" ? "GET" : r.method();
    std::string allow;
    for (const Route& route : routes_) {
        if (route.path != r.path()) continue;
        if (route.method == method) {
            route.handler(w, r);
            return;
        }
        // Methods of the routes whose path matched but whose method did not, collected for Allow.
        allow += allow.empty() ? "" : ", ";
        allow += route.method == "GET" ? "GET, HEAD" : route.method;
    }
    // A fallback also takes requests that would otherwise get 405.
    if (fallback_) return fallback_(w, r);
    if (allow.empty()) return writeError(w, 404, "404 page not found");
    w.setHeader("Allow", allow);
    writeError(w, 405, "method not allowed");
}

void writeJSONText(Response& w, std::string text) {
    // No setStatus, so a reply that has not set one goes out as 200.
    w.setHeader("Content-Type", "application/json");
    w.setHeader("Cache-Control", "no-store");
    text += '\n';
    w.write(text);
}

void writeOK(Response& w) {
    writeJSONText(w, "{\"ok\":true}");
}

void writeJSON(Response& w, const Json& value) {
    writeJSONText(w, jsonText(value));
}
void writeJSON(Response& w, const OrderedJson& value) {
    writeJSONText(w, jsonText(value));
}

void writeError(Response& w, int status, std::string_view message) {
    w.setHeader("Content-Type", "text/plain; charset=utf-8");
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setStatus(status);
    std::string body(message);
    body += '\n';
    w.write(body);
}

} // namespace vire::http
