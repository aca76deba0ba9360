// Connections: TLS straight over the socket (one SSL_write per small reply, no copies through
// memory BIOs), Beast's parser for headers and chunked bodies, and poll() for the time limits.
#include "http/content.h"
#include "http/http.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <ctime>
#include <list>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <set>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace vire::http {

namespace bhttp = boost::beast::http;
using SteadyClock = std::chrono::steady_clock;
using Deadline = std::optional<SteadyClock::time_point>; // none: wait as long as it takes

namespace {

constexpr size_t maxHeaderBytes = 64 * 1024;
constexpr size_t readPiece = 16 * 1024; // one TLS record
constexpr size_t gatherLimit = 64 * 1024;
// An unread body up to this size is skipped to keep the connection; a larger one closes it.
constexpr uint64_t maxBodyToSkip = 256 * 1024;

// Header names are ASCII: compared without a locale lookup per character.
using boost::beast::iequals;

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

// "Date" changes once a second; formatting it once per second per thread is enough.
const std::string& httpDate() {
    thread_local std::time_t cachedAt = 0;
    thread_local std::string text;
    const std::time_t now = std::time(nullptr);
    if (now != cachedAt) {
        text = formatHTTPDate(now);
        cachedAt = now;
    }
    return text;
}

std::string peerAddress(const sockaddr_storage& sa) {
    char ip[INET6_ADDRSTRLEN] = "";
    unsigned port = 0;
    if (sa.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(sa);
        inet_ntop(AF_INET, &v4.sin_addr, ip, sizeof ip);
        port = ntohs(v4.sin_port);
        return std::string(ip) + ":" + std::to_string(port);
    }
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(sa);
    port = ntohs(v6.sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
        inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], ip, sizeof ip);
        return std::string(ip) + ":" + std::to_string(port);
    }
    inet_ntop(AF_INET6, &v6.sin6_addr, ip, sizeof ip);
    return "[" + std::string(ip) + "]:" + std::to_string(port);
}

// CR and LF in a header value would end the header early; they become spaces.
std::string headerSafe(std::string_view value) {
    std::string out(value);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

bool bodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

} // namespace

// ---- Request ----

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

std::string_view Request::header(std::string_view name) const {
    for (const Header& h : headers_)
        if (iequals(h.name, name)) return h.value;
    return {};
}

Request Request::local(std::string method, std::string target, std::vector<Header> headers,
                       std::string body) {
    Request r;
    r.method_ = std::move(method);
    r.target_ = std::move(target);
    r.path_ = percentDecode(std::string_view(r.target_).substr(0, r.target_.find('?')), false);
    r.headers_ = std::move(headers);
    r.contentLength_ = body.size();
    r.localBody_ = std::move(body);
    return r;
}

std::string Request::remoteIP() const {
    const size_t colon = remoteAddr_.rfind(':');
    std::string ip = remoteAddr_.substr(0, colon);
    if (ip.size() >= 2 && ip.front() == '[') ip = ip.substr(1, ip.size() - 2);
    return ip;
}

// ---- The parser: header fields into the Request, chunked body pieces into the reader's buffer.

class RequestParser : public bhttp::basic_parser<true> {
  public:
    explicit RequestParser(Request& r) : req_(r) {
        header_limit(maxHeaderBytes);
        body_limit(boost::none);
    }
    void setSink(char* dst, size_t cap) {
        dst_ = dst;
        cap_ = cap;
        got_ = 0;
    }
    size_t got() const { return got_; }
    bool expectsContinue() const { return expectContinue_; }
    int httpVersion() const { return version_; }

  private:
    using ec_t = boost::beast::error_code;
    using sv = boost::beast::string_view;

    void on_request_impl(bhttp::verb, sv method, sv target, int version, ec_t&) override;
    void on_response_impl(int, sv, int, ec_t&) override {}
    void on_field_impl(bhttp::field name, sv nameText, sv value, ec_t&) override {
        if (name == bhttp::field::expect && iequals(value, "100-continue")) expectContinue_ = true;
        headers().push_back({std::string(nameText), std::string(value)});
    }
    void on_header_impl(ec_t&) override {}
    void on_body_init_impl(const boost::optional<uint64_t>&, ec_t&) override {}
    size_t on_body_impl(sv body, ec_t& ec) override { return take(body, ec); }
    void on_chunk_header_impl(uint64_t, sv, ec_t&) override {}
    size_t on_chunk_body_impl(uint64_t, sv body, ec_t& ec) override { return take(body, ec); }
    void on_finish_impl(ec_t&) override {}

    size_t take(sv body, ec_t& ec) {
        const size_t n = std::min(body.size(), cap_ - got_);
        if (n == 0) {
            // No room left: stop here, the rest stays for the next read.
            ec = bhttp::error::need_buffer;
            return 0;
        }
        std::memcpy(dst_ + got_, body.data(), n);
        got_ += n;
        return n;
    }
    std::vector<Header>& headers();

    Request& req_;
    char* dst_ = nullptr;
    size_t cap_ = 0;
    size_t got_ = 0;
    bool expectContinue_ = false;
    int version_ = 11;
};

// ---- Connection ----

enum class ReadResult { ok, timeout, closed };

struct Connection {
    Connection(int fd, SSL* ssl, const Router& router, const Limits& limits, std::string remote)
        : fd(fd), ssl(ssl), router(router), limits(limits) {
        req.remoteAddr_ = std::move(remote);
        in.resize(maxHeaderBytes + readPiece);
        req.conn_ = this;
        res.conn_ = this;
    }

    int fd;
    SSL* ssl;
    const Router& router;
    const Limits& limits;

    std::vector<char> in; // received, not yet used: in[inBegin, inEnd)
    size_t inBegin = 0, inEnd = 0;
    std::string out; // gathered reply bytes not yet sent
    bool broken = false;

    Request req;
    Response res;
    std::optional<RequestParser> parser;
    bool isHead = false;
    bool keepAlive = true;
    bool continueSent = false;
    bool bodyEnded = false;
    bool chunkedBody = false;
    uint64_t bodyLeft = 0;
    // Reply framing once the header is out.
    enum class Framing { gather, length, chunked } framing = Framing::gather;
    std::optional<uint64_t> declaredLength;

    // Does what the connection has to do now: the handshake, then every request whose bytes
    // are there. True when it should wait for more; false when it is finished.
    bool step();
    bool handshaken = false;
    bool servedOne = false; // after the first request the idle limit applies, not the header one

    // Low-level TLS I/O.
    bool waitFor(short events, Deadline deadline);
    bool handshake(Deadline deadline);
    ReadResult readSome(char* dst, size_t cap, Deadline deadline, size_t& n);
    bool writeAll(const char* data, size_t n);
    bool flush();
    bool peerClosed();

    // One request.
    bool readHeader(Deadline deadline);
    void beginRequest();
    size_t readBody(char* dst, size_t cap, std::error_code& ec);
    size_t readChunked(char* dst, size_t cap, std::error_code& ec);
    bool sendContinueIfAsked();
    bool writeBody(const char* data, size_t n);
    void commitHeader(bool handlerDone);
    void finishResponse();
    bool skipUnreadBody();
    void reply(int status, std::string_view text);
};

void RequestParser::on_request_impl(bhttp::verb, sv method, sv target, int version, ec_t&) {
    version_ = version;
    req_.method_.assign(method.data(), method.size());
    req_.target_.assign(target.data(), target.size());
    const size_t q = req_.target_.find('?');
    req_.path_ = percentDecode(std::string_view(req_.target_).substr(0, q), false);
}

std::vector<Header>& RequestParser::headers() {
    return req_.headers_;
}

bool Connection::waitFor(short events, Deadline deadline) {
    for (;;) {
        int timeout = -1;
        if (deadline) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
            if (left.count() <= 0) return false;
            timeout = int(std::min<long long>(left.count(), 1 << 30));
        }
        pollfd p{fd, events, 0};
        const int r = poll(&p, 1, timeout);
        if (r > 0) return true;
        if (r == 0) return false;
        if (errno != EINTR) return false;
    }
}

bool Connection::handshake(Deadline deadline) {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_accept(ssl);
        if (r == 1) return true;
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ && waitFor(POLLIN, deadline)) continue;
        if (err == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, deadline)) continue;
        return false;
    }
}

ReadResult Connection::readSome(char* dst, size_t cap, Deadline deadline, size_t& n) {
    for (;;) {
        ERR_clear_error();
        const int r = SSL_read(ssl, dst, int(std::min<size_t>(cap, 1 << 30)));
        if (r > 0) {
            n = size_t(r);
            return ReadResult::ok;
        }
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
            if (!waitFor(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT, deadline))
                return deadline && SteadyClock::now() >= *deadline ? ReadResult::timeout
                                                                   : ReadResult::closed;
            continue;
        }
        return ReadResult::closed;
    }
}

bool Connection::writeAll(const char* data, size_t n) {
    while (n > 0 && !broken) {
        ERR_clear_error();
        const int r = SSL_write(ssl, data, int(std::min<size_t>(n, 1 << 30)));
        if (r > 0) {
            data += r;
            n -= size_t(r);
            continue;
        }
        const int err = SSL_get_error(ssl, r);
        if (err == SSL_ERROR_WANT_WRITE && waitFor(POLLOUT, std::nullopt)) continue;
        if (err == SSL_ERROR_WANT_READ && waitFor(POLLIN, std::nullopt)) continue;
        broken = true;
    }
    return !broken;
}

bool Connection::flush() {
    const bool ok = writeAll(out.data(), out.size());
    out.clear();
    return ok;
}

bool Connection::peerClosed() {
    pollfd p{fd, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte;
    return (p.revents & POLLIN) && recv(fd, &byte, 1, MSG_PEEK) == 0;
}

// Reads until the parser has the whole header. False: nothing more to do on this connection.
bool Connection::readHeader(Deadline deadline) {
    parser.emplace(req);
    for (;;) {
        if (inEnd > inBegin) {
            boost::beast::error_code ec;
            const size_t used =
                parser->put(boost::asio::buffer(in.data() + inBegin, inEnd - inBegin), ec);
            inBegin += used;
            if (!ec && parser->is_header_done()) return true;
            if (ec && ec != bhttp::error::need_more) {
                reply(ec == bhttp::error::header_limit ? 431 : 400, ec == bhttp::error::header_limit
                                                                        ? "request header too large"
                                                                        : "malformed request");
                return false;
            }
        }
        if (inBegin > 0) { // keep the unparsed header at the front
            std::memmove(in.data(), in.data() + inBegin, inEnd - inBegin);
            inEnd -= inBegin;
            inBegin = 0;
        }
        size_t n = 0;
        if (inEnd == in.size()) {
            reply(431, "request header too large");
            return false;
        }
        if (readSome(in.data() + inEnd, in.size() - inEnd, deadline, n) != ReadResult::ok)
            return false;
        inEnd += n;
    }
}

void Connection::beginRequest() {
    isHead = req.method_ == "HEAD";
    keepAlive = parser->keep_alive();
    continueSent = false;
    chunkedBody = parser->chunked();
    const auto length = parser->content_length();
    req.contentLength_ = chunkedBody ? std::nullopt : std::optional<uint64_t>(length.value_or(0));
    bodyLeft = length.value_or(0);
    bodyEnded = !chunkedBody && bodyLeft == 0;
    res.status_ = 200;
    res.headers_.clear();
    res.headerSent_ = false;
    res.bodyBytes_ = 0;
    framing = Framing::gather;
    declaredLength.reset();
    out.clear();
}

bool Connection::sendContinueIfAsked() {
    if (continueSent || !parser->expectsContinue() || res.headerSent_) return true;
    continueSent = true;
    static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
    return writeAll(text.data(), text.size());
}

size_t Connection::readBody(char* dst, size_t cap, std::error_code& ec) {
    if (bodyEnded || cap == 0) return 0;
    if (!sendContinueIfAsked()) {
        ec = std::make_error_code(std::errc::connection_reset);
        return 0;
    }
    if (chunkedBody) return readChunked(dst, cap, ec);
    // Bytes that came with the header first, then straight from TLS into the caller's buffer.
    size_t n = 0;
    const size_t want = size_t(std::min<uint64_t>(cap, bodyLeft));
    if (inEnd > inBegin) {
        n = std::min(want, inEnd - inBegin);
        std::memcpy(dst, in.data() + inBegin, n);
        inBegin += n;
    } else if (readSome(dst, want, std::nullopt, n) != ReadResult::ok) {
        keepAlive = false;
        bodyEnded = true;
        ec = std::make_error_code(std::errc::connection_reset);
        return 0;
    }
    bodyLeft -= n;
    bodyEnded = bodyLeft == 0;
    return n;
}

size_t Connection::readChunked(char* dst, size_t cap, std::error_code& ec) {
    parser->setSink(dst, cap);
    while (parser->got() == 0 && !parser->is_done()) {
        if (inEnd > inBegin) {
            boost::beast::error_code pec;
            const size_t used =
                parser->put(boost::asio::buffer(in.data() + inBegin, inEnd - inBegin), pec);
            inBegin += used;
            if (pec == bhttp::error::need_buffer) break;
            if (pec && pec != bhttp::error::need_more) {
                keepAlive = false;
                bodyEnded = true;
                ec = std::make_error_code(std::errc::bad_message);
                return 0;
            }
            if (!pec && used > 0) continue;
        }
        if (parser->got() > 0 || parser->is_done()) break;
        if (inBegin > 0) {
            std::memmove(in.data(), in.data() + inBegin, inEnd - inBegin);
            inEnd -= inBegin;
            inBegin = 0;
        }
        size_t n = 0;
        if (inEnd == in.size() ||
            readSome(in.data() + inEnd, in.size() - inEnd, std::nullopt, n) != ReadResult::ok) {
            keepAlive = false;
            bodyEnded = true;
            ec = std::make_error_code(std::errc::connection_reset);
            return 0;
        }
        inEnd += n;
    }
    bodyEnded = parser->is_done();
    return parser->got();
}

void Connection::commitHeader(bool handlerDone) {
    res.headerSent_ = true;
    const int status = res.status_;
    std::string_view length = res.header("Content-Length");
    if (!bodyAllowed(status)) {
        framing = Framing::length;
        declaredLength = 0;
    } else if (!length.empty()) {
        framing = Framing::length;
        declaredLength = std::strtoull(std::string(length).c_str(), nullptr, 10);
    } else if (handlerDone) {
        framing = Framing::length;
        declaredLength = res.bodyBytes_;
    } else if (isHead) {
        framing = Framing::length; // nothing goes out anyway
    } else {
        framing = Framing::chunked;
        keepAlive = keepAlive && parser->httpVersion() >= 11;
    }
    const std::string body = std::move(out);
    out.clear();
    out += "HTTP/1.1 ";
    out += std::to_string(status);
    out += ' ';
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
    out.append(reason.data(), reason.size());
    out += "\r\n";
    bool hasDate = false;
    for (const Header& h : res.headers_) {
        if (!bodyAllowed(status) && iequals(h.name, "Content-Length")) continue;
        hasDate = hasDate || iequals(h.name, "Date");
        out += h.name;
        out += ": ";
        out += h.value;
        out += "\r\n";
    }
    if (!hasDate) {
        out += "Date: ";
        out += httpDate();
        out += "\r\n";
    }
    if (bodyAllowed(status) && length.empty() && declaredLength) {
        out += "Content-Length: ";
        out += std::to_string(*declaredLength);
        out += "\r\n";
    }
    if (framing == Framing::chunked) out += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive) out += "Connection: close\r\n";
    out += "\r\n";
    if (!isHead) out += body;
}

bool Connection::writeBody(const char* data, size_t n) {
    if (broken) return false;
    if (!res.headerSent_) {
        if (res.header("Content-Length").empty() && (isHead || out.size() + n <= gatherLimit)) {
            res.bodyBytes_ += n;
            if (!isHead) out.append(data, n);
            return true;
        }
        commitHeader(false);
    }
    if (framing == Framing::length && declaredLength && res.bodyBytes_ + n > *declaredLength)
        return false;
    res.bodyBytes_ += n;
    if (isHead || n == 0) return true;
    if (framing == Framing::chunked) {
        char size[24];
        out.append(size, size_t(std::snprintf(size, sizeof size, "%zx\r\n", n)));
    }
    // Small pieces ride along with what is gathered; large ones go out directly.
    if (out.size() + n <= gatherLimit) {
        out.append(data, n);
    } else if (!flush() || !writeAll(data, n)) {
        return false;
    }
    if (framing == Framing::chunked) out += "\r\n";
    if (out.size() >= gatherLimit / 2) return flush();
    return true;
}

void Connection::finishResponse() {
    if (!res.headerSent_) commitHeader(true);
    if (framing == Framing::chunked && !isHead) out += "0\r\n\r\n";
    // A reply shorter than it declared cannot be followed by another on this connection.
    if (framing == Framing::length && declaredLength && !isHead &&
        res.bodyBytes_ < *declaredLength && bodyAllowed(res.status_))
        keepAlive = false;
    flush();
}

bool Connection::skipUnreadBody() {
    if (bodyEnded) return true;
    // The client waits for "100 Continue" before it sends the body: it never came.
    if (parser->expectsContinue() && !continueSent) return false;
    if (!chunkedBody && bodyLeft > maxBodyToSkip) return false;
    char scratch[readPiece];
    uint64_t skipped = 0;
    std::error_code ec;
    while (!bodyEnded && skipped <= maxBodyToSkip) {
        const size_t n = readBody(scratch, sizeof scratch, ec);
        if (ec) return false;
        skipped += n;
    }
    return bodyEnded;
}

void Connection::reply(int status, std::string_view text) {
    keepAlive = false;
    res.status_ = status;
    res.headers_.clear();
    res.setHeader("Content-Type", "text/plain; charset=utf-8");
    std::string body(text);
    body += '\n';
    out.clear();
    isHead = false;
    res.headerSent_ = false;
    res.bodyBytes_ = body.size();
    out = body;
    commitHeader(true);
    flush();
}

bool Connection::step() {
    if (!handshaken) {
        if (!handshake(SteadyClock::now() + limits.header)) return false;
        handshaken = true;
        if (!SSL_has_pending(ssl) && !waitFor(POLLIN, SteadyClock::now())) return true;
    }
    for (;;) {
        req.headers_.clear();
        if (!readHeader(SteadyClock::now() + limits.header)) return false;
        beginRequest();
        router.serve(res, req);
        finishResponse();
        if (broken || !keepAlive || !skipUnreadBody()) return false;
        servedOne = true;
        // A pipelined request may already be here; otherwise wait for the next one.
        if (inEnd == inBegin && !SSL_has_pending(ssl)) return true;
    }
}

// ---- Response ----

void Response::setHeader(std::string_view name, std::string_view value) {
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

void Response::abandon() {
    if (conn_) conn_->broken = true;
}

bool Response::write(const void* data, size_t n) {
    if (conn_) return conn_->writeBody(static_cast<const char*>(data), n);
    headerSent_ = true;
    bodyBytes_ += n;
    localBody_.append(static_cast<const char*>(data), n);
    return true;
}

size_t Request::readBody(void* buf, size_t cap, std::error_code& ec) {
    ec.clear();
    if (conn_) return conn_->readBody(static_cast<char*>(buf), cap, ec);
    const size_t n = std::min(cap, localBody_.size() - localRead_);
    std::memcpy(buf, localBody_.data() + localRead_, n);
    localRead_ += n;
    return n;
}

bool Request::clientGone() {
    return conn_ && conn_->peerClosed();
}

// ---- Server ----

SSL_CTX* newServerContext(X509* cert, EVP_PKEY* key, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
        SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
        SSL_CTX_check_private_key(ctx) == 1) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        // One read takes whatever has arrived instead of a record header, then its body.
        SSL_CTX_set_read_ahead(ctx, 1);
        return ctx;
    }
    char text[256];
    ERR_error_string_n(ERR_get_error(), text, sizeof text);
    error = text;
    SSL_CTX_free(ctx);
    return nullptr;
}

// Connections wait in one epoll set while idle; a small pool of workers serves whichever is
// ready, so a busy server needs no thread switch per request. Handlers may block (pairing waits
// for the user, transfers take minutes): a watchdog adds a worker whenever fewer than
// minWorkers are free, and workers beyond that retire after a quiet second.
struct Server::State {
    enum : int { idle, taken, closing }; // of a connection

    struct Conn {
        int fd;
        SSL* ssl;
        Connection io;
        std::atomic<int> state{taken};    // idle only once armed
        std::atomic<int64_t> deadline{0}; // steady-clock ns; an idle connection is closed then
        Conn(int fd, SSL* ssl, const Router& router, const Limits& limits, std::string remote)
            : fd(fd), ssl(ssl), io(fd, ssl, router, limits, std::move(remote)) {}
    };
    struct Worker {
        std::atomic<int64_t> busySince{0}; // steady-clock ns; 0 while waiting for work
    };

    State(int listenFd, SSL_CTX* tls, const Router& router, Limits limits)
        : listenFd(listenFd), tls(tls), router(router), limits(limits) {}

    int listenFd;
    SSL_CTX* tls;
    const Router& router;
    Limits limits;
    int epfd = -1;
    int wake = -1; // an eventfd that ends every wait once the server stops
    size_t minWorkers = 2;
    std::thread acceptor, watchdog;
    std::mutex mu;
    std::condition_variable changed;
    std::set<Conn*> conns;
    std::list<Worker> workers;
    bool stopping = false;

    void acceptLoop();
    void workerLoop(Worker& self);
    void watchdogLoop();
    void spawnWorkerLocked();
    void arm(Conn* c);
    void finish(Conn* c);
    void serve(Conn* c);
    void closeExpiredIdle(int64_t now);
    size_t freeWorkersLocked(int64_t now) const;
};

namespace {

constexpr auto stuckAfter = std::chrono::milliseconds(50);
constexpr auto watchEvery = std::chrono::milliseconds(20);
constexpr int retireAfterMs = 1000;
constexpr size_t maxWorkers = 4096;

bool hasInput(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, 0) == 1;
}

int64_t steadyNanos(SteadyClock::time_point t = SteadyClock::now()) {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

} // namespace

void Server::State::arm(Conn* c) {
    const auto limit = c->io.servedOne ? limits.idle : limits.header;
    c->deadline = steadyNanos(SteadyClock::now() + limit);
    c->state = idle;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
    ev.data.ptr = c;
    if (epoll_ctl(epfd, EPOLL_CTL_MOD, c->fd, &ev) != 0 &&
        epoll_ctl(epfd, EPOLL_CTL_ADD, c->fd, &ev) != 0)
        finish(c);
}

void Server::State::finish(Conn* c) {
    // Waiting for the client's close_notify could hang: take it as received.
    SSL_set_shutdown(c->ssl, SSL_RECEIVED_SHUTDOWN);
    SSL_shutdown(c->ssl);
    SSL_free(c->ssl);
    std::lock_guard lock(mu);
    close(c->fd); // under the lock, so no one shuts down a reused descriptor
    conns.erase(c);
    delete c;
    if (stopping && conns.empty()) {
        const uint64_t one = 1;
        [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    }
    changed.notify_all();
}

void Server::State::serve(Conn* c) {
    int expected = idle;
    if (!c->state.compare_exchange_strong(expected, taken) || !c->io.step()) return finish(c);
    arm(c);
}

void Server::State::workerLoop(Worker& self) {
    for (;;) {
        epoll_event ev{};
        const int n = epoll_wait(epfd, &ev, 1, retireAfterMs);
        if (n == 1 && ev.data.ptr) {
            self.busySince = steadyNanos();
            serve(static_cast<Conn*>(ev.data.ptr));
            self.busySince = 0;
            continue;
        }
        std::lock_guard lock(mu);
        const bool done = stopping && conns.empty();
        const bool quiet = n == 0 && workers.size() > minWorkers;
        if (done || quiet) {
            workers.remove_if([&](const Worker& w) { return &w == &self; });
            changed.notify_all();
            return;
        }
    }
}

void Server::State::spawnWorkerLocked() {
    Worker& w = workers.emplace_back();
    std::thread(&State::workerLoop, this, std::ref(w)).detach();
}

size_t Server::State::freeWorkersLocked(int64_t now) const {
    const int64_t stuck = std::chrono::nanoseconds(stuckAfter).count();
    size_t free = 0;
    for (const Worker& w : workers) {
        const int64_t since = w.busySince;
        free += since == 0 || now - since < stuck ? 1 : 0;
    }
    return free;
}

void Server::State::closeExpiredIdle(int64_t now) {
    // Bytes that arrived in time wait for a worker, however busy the machine is. Marked
    // connections wake their worker through the shutdown, which then closes them.
    for (Conn* c : conns) {
        if (c->deadline >= now || hasInput(c->fd)) continue;
        int expected = idle;
        if (c->state.compare_exchange_strong(expected, closing)) shutdown(c->fd, SHUT_RDWR);
    }
}

void Server::State::watchdogLoop() {
    std::unique_lock lock(mu);
    while (!stopping) {
        const int64_t now = steadyNanos();
        if (freeWorkersLocked(now) < minWorkers && workers.size() < maxWorkers) spawnWorkerLocked();
        closeExpiredIdle(now);
        changed.wait_for(lock, watchEvery);
    }
}

void Server::State::acceptLoop() {
    for (;;) {
        sockaddr_storage sa{};
        socklen_t len = sizeof sa;
        const int fd =
            accept4(listenFd, reinterpret_cast<sockaddr*>(&sa), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE ||
                errno == ENOBUFS || errno == ENOMEM) {
                if (errno != EINTR && errno != ECONNABORTED) usleep(50'000);
                std::lock_guard lock(mu);
                if (!stopping) continue;
            }
            return;
        }
        const int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        SSL* ssl = SSL_new(tls);
        if (!ssl || SSL_set_fd(ssl, fd) != 1) {
            SSL_free(ssl);
            close(fd);
            continue;
        }
        auto* c = new Conn(fd, ssl, router, limits, peerAddress(sa));
        {
            std::lock_guard lock(mu);
            if (stopping) {
                SSL_free(ssl);
                close(fd);
                delete c;
                return;
            }
            conns.insert(c);
        }
        arm(c);
    }
}

Server::Server(int listenFd, SSL_CTX* tls, const Router& router, Limits limits)
    : state_(new State(listenFd, tls, router, limits)) {
    // A phone that goes away mid-reply must end a write with an error, not end the program.
    signal(SIGPIPE, SIG_IGN);
    SSL_CTX_up_ref(tls);
    state_->epfd = epoll_create1(EPOLL_CLOEXEC);
    state_->wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    epoll_event ev{};
    ev.events = EPOLLIN; // level-triggered: once written, it wakes every worker
    ev.data.ptr = nullptr;
    epoll_ctl(state_->epfd, EPOLL_CTL_ADD, state_->wake, &ev);
    state_->minWorkers = std::max<size_t>(2, std::thread::hardware_concurrency());
}

Server::~Server() {
    stop();
    SSL_CTX_free(state_->tls);
    close(state_->listenFd);
    close(state_->epfd);
    close(state_->wake);
}

void Server::start() {
    {
        std::lock_guard lock(state_->mu);
        for (size_t i = 0; i < state_->minWorkers; ++i)
            state_->spawnWorkerLocked();
    }
    state_->acceptor = std::thread(&State::acceptLoop, state_.get());
    state_->watchdog = std::thread(&State::watchdogLoop, state_.get());
}

void Server::stop() {
    State& s = *state_;
    {
        std::lock_guard lock(s.mu);
        if (s.stopping) return;
        s.stopping = true;
        shutdown(s.listenFd, SHUT_RDWR);
        for (State::Conn* c : s.conns)
            shutdown(c->fd, SHUT_RDWR);
        if (s.conns.empty()) {
            const uint64_t one = 1;
            [[maybe_unused]] ssize_t n = write(s.wake, &one, sizeof one);
        }
        s.changed.notify_all();
    }
    if (s.acceptor.joinable()) s.acceptor.join();
    if (s.watchdog.joinable()) s.watchdog.join();
    std::unique_lock lock(s.mu);
    s.changed.wait(lock, [&] { return s.conns.empty() && s.workers.empty(); });
}

} // namespace vire::http
