// TLS straight over the socket (one SSL_write per small reply, no copies through memory BIOs),
// with poll() bounding each wait of a handler by the silence limit.
#include "http/connection.h"

#include "http/content.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/status.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

namespace vire::http {

namespace bhttp = boost::beast::http;
using boost::beast::iequals;

namespace {

constexpr size_t readPiece = 16 * 1024; // one TLS record
constexpr size_t gatherLimit = 64 * 1024;
// An unread body up to this size is skipped to keep the connection; a larger one closes it.
constexpr uint64_t maxBodyToSkip = 256 * 1024;
// After the last reply, what the peer still sends is read and dropped for this long, so its stack
// does not answer our close with a reset that would wipe the reply.
constexpr auto drainFor = std::chrono::seconds(2);

// Where TLS records land before the reader takes them; one per thread, not one per connection.
char* scratch() {
    thread_local char piece[readPiece];
    return piece;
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

bool bodyAllowed(int status) {
    return status >= 200 && status != 204 && status != 304;
}

// A peer that vanishes without a word (Wi-Fi gone) is noticed within about the silence limit:
// keep-alive probes while idle, a limit on unacknowledged data while sending.
void watchForVanishing(int fd, std::chrono::milliseconds silence) {
    const int one = 1;
    const int seconds = int(
        std::max<long long>(3, std::chrono::duration_cast<std::chrono::seconds>(silence).count()));
    const int idle = seconds / 3, interval = std::max(1, seconds / 9), probes = 6;
    const unsigned userTimeout = unsigned(silence.count());
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
}

} // namespace

Connection::Connection(int fd, SSL* ssl, const Router& router, const Limits& limits,
                       std::string remote)
    : fd_(fd), ssl_(ssl), router_(router), limits_(limits),
      deadline_(SteadyClock::now() + limits.header) {
    req_.remoteAddr_ = std::move(remote);
    req_.conn_ = this;
    res_.conn_ = this;
    watchForVanishing(fd, limits.silence);
}

// ---- TLS and the socket ----

Connection::IO Connection::tlsRead(char* dst, size_t cap, size_t& n) {
    ERR_clear_error();
    const int r = SSL_read(ssl_, dst, int(std::min<size_t>(cap, 1 << 30)));
    if (r > 0) {
        n = size_t(r);
        return IO::ok;
    }
    n = 0;
    return ioAfter(r);
}

Connection::IO Connection::ioAfter(int result) const {
    switch (SSL_get_error(ssl_, result)) {
    case SSL_ERROR_WANT_READ:
        return IO::wantRead;
    case SSL_ERROR_WANT_WRITE:
        return IO::wantWrite;
    default:
        return IO::closed;
    }
}

Connection::Wait Connection::waitOn(IO io) {
    return io == IO::wantRead ? Wait::read : io == IO::wantWrite ? Wait::write : Wait::done;
}

bool Connection::waitFor(IO want, SteadyClock::time_point deadline) {
    for (;;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
        if (left.count() <= 0) return false;
        pollfd p{fd_, short(want == IO::wantWrite ? POLLOUT : POLLIN), 0};
        const int r = poll(&p, 1, int(std::min<long long>(left.count(), 1 << 30)));
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

size_t Connection::writeAll(const char* data, size_t n) {
    size_t sent = 0;
    while (sent < n && !broken) {
        ERR_clear_error();
        const int r = SSL_write(ssl_, data + sent, int(std::min<size_t>(n - sent, 1 << 30)));
        if (r > 0) {
            sent += size_t(r);
            continue;
        }
        const IO want = ioAfter(r);
        if (want == IO::closed || !waitFor(want, SteadyClock::now() + limits_.silence))
            broken = true;
    }
    return sent;
}

bool Connection::flush() {
    const bool ok = !broken && writeAll(out_.data(), out_.size()) == out_.size();
    out_.clear();
    return ok;
}

bool Connection::peerClosed() {
    pollfd p{fd_, POLLIN | POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) return true;
    char byte;
    return (p.revents & POLLIN) && recv(fd_, &byte, 1, MSG_PEEK) == 0;
}

void Connection::trust() {
    if (trusted_) return;
    trusted_ = true;
    if (onTrust) onTrust();
}

// ---- The phases ----

Connection::Wait Connection::advance() {
    for (;;) {
        std::optional<Wait> wait;
        switch (phase_) {
        case Phase::handshake:
            wait = handshake();
            break;
        case Phase::head:
            wait = readHeads();
            break;
        case Phase::skip:
            wait = skipBody();
            break;
        case Phase::drain:
            wait = drain();
            break;
        }
        if (wait) return *wait;
    }
}

std::optional<Connection::Wait> Connection::handshake() {
    ERR_clear_error();
    const int r = SSL_accept(ssl_);
    if (r == 1) {
        awaitRequest(limits_.header);
        return std::nullopt;
    }
    return waitOn(ioAfter(r));
}

void Connection::awaitRequest(std::chrono::milliseconds limit) {
    phase_ = Phase::head;
    reader_.beginRequest();
    headStarted_ = reader_.buffered() > 0;
    deadline_ = SteadyClock::now() + (headStarted_ ? limits_.header : limit);
}

std::optional<Connection::Wait> Connection::readHeads() {
    for (;;) {
        switch (reader_.readHead()) {
        case RequestReader::Head::complete:
            return serveRequest();
        case RequestReader::Head::tooLarge:
            reply(431, "request header too large");
            return startDrain();
        case RequestReader::Head::malformed:
            reply(400, "malformed request");
            return startDrain();
        case RequestReader::Head::needMore:
            break;
        }
        // A header trickling in byte by byte still has to be whole within the limit.
        if (headStarted_ && SteadyClock::now() > deadline_) return Wait::done;
        size_t n = 0;
        const IO io = tlsRead(scratch(), readPiece, n);
        if (io == IO::ok) {
            reader_.append(scratch(), n);
            if (!headStarted_) deadline_ = SteadyClock::now() + limits_.header;
            headStarted_ = true;
            continue;
        }
        reader_.releaseIfEmpty();
        return waitOn(io);
    }
}

std::optional<Connection::Wait> Connection::skipBody() {
    while (!reader_.bodyDone()) {
        if (skipped_ > maxBodyToSkip || SteadyClock::now() > deadline_) return startDrain();
        size_t n = 0;
        const IO io = bodyPiece(scratch(), readPiece, false, n);
        skipped_ += n;
        if (io != IO::ok) return waitOn(io);
    }
    awaitRequest(limits_.idle);
    return std::nullopt;
}

std::optional<Connection::Wait> Connection::startDrain() {
    ERR_clear_error();
    SSL_shutdown(ssl_); // close_notify
    shutdown(fd_, SHUT_WR);
    phase_ = Phase::drain;
    deadline_ = SteadyClock::now() + drainFor;
    return std::nullopt;
}

std::optional<Connection::Wait> Connection::drain() {
    // Below TLS: nothing of it is used any more.
    while (SteadyClock::now() <= deadline_) {
        const ssize_t n = recv(fd_, scratch(), readPiece, 0);
        if (n > 0) continue;
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) return Wait::read;
        break;
    }
    return Wait::done;
}

// ---- One request ----

std::optional<Connection::Wait> Connection::serveRequest() {
    beginResponse();
    router_.serve(res_, req_);
    finishResponse();
    if (broken) return Wait::done;
    if (!keepAlive_) return startDrain();
    if (reader_.bodyDone()) {
        awaitRequest(limits_.idle);
        // Unless the client sent its next request along, it comes later: no read to try now.
        if (reader_.buffered() > 0 || SSL_has_pending(ssl_)) return std::nullopt;
        reader_.releaseIfEmpty();
        return Wait::read;
    }
    if (!bodySkippable()) return startDrain();
    phase_ = Phase::skip;
    skipped_ = 0;
    deadline_ = SteadyClock::now() + limits_.header;
    return std::nullopt;
}

void Connection::beginResponse() {
    isHead_ = req_.method_ == "HEAD";
    keepAlive_ = reader_.keepAlive();
    continueSent_ = false;
    bodyFailed_ = false;
    req_.contentLength_ = reader_.contentLength();
    res_.status_ = 200;
    res_.headers_.clear();
    res_.headerSent_ = false;
    res_.bodyBytes_ = 0;
    framing_ = Framing::gather;
    declaredLength_.reset();
    out_.clear();
}

bool Connection::bodySkippable() const {
    // The client waits for "100 Continue" before it sends the body: it never came.
    if (reader_.expectsContinue() && !continueSent_) return false;
    return reader_.chunked() || reader_.bodyLeft() <= maxBodyToSkip;
}

bool Connection::sendContinueIfAsked() {
    if (continueSent_ || !reader_.expectsContinue() || res_.headerSent_) return true;
    continueSent_ = true;
    static constexpr std::string_view text = "HTTP/1.1 100 Continue\r\n\r\n";
    return !broken && writeAll(text.data(), text.size()) == text.size();
}

// Buffered bytes first; a body by length is then read straight into dst, a chunked one through
// the reader. With wait, waits up to the silence limit for each piece.
Connection::IO Connection::bodyPiece(char* dst, size_t cap, bool wait, size_t& n) {
    for (;;) {
        const auto taken = reader_.takeBody(dst, cap, n);
        if (taken == RequestReader::Body::malformed) return IO::malformed;
        if (taken == RequestReader::Body::ok) return IO::ok;
        IO io;
        if (reader_.chunked()) {
            size_t got = 0;
            io = tlsRead(scratch(), readPiece, got);
            if (io == IO::ok) {
                reader_.append(scratch(), got);
                continue;
            }
        } else {
            io = tlsRead(dst, size_t(std::min<uint64_t>(cap, reader_.bodyLeft())), n);
            if (io == IO::ok) {
                reader_.tookDirectly(n);
                return IO::ok;
            }
        }
        if (io == IO::closed || !wait) return io;
        if (!waitFor(io, SteadyClock::now() + limits_.silence)) return IO::closed;
    }
}

size_t Connection::readBody(char* dst, size_t cap, std::error_code& ec, bool wait) {
    if (reader_.bodyDone() || bodyFailed_ || cap == 0) return 0;
    size_t n = 0;
    const IO io = sendContinueIfAsked() ? bodyPiece(dst, cap, wait, n) : IO::closed;
    if (io == IO::ok) return n;
    if (io == IO::wantRead || io == IO::wantWrite) return 0; // only without wait
    keepAlive_ = false;
    bodyFailed_ = true;
    ec = std::make_error_code(io == IO::malformed ? std::errc::bad_message
                                                  : std::errc::connection_reset);
    return 0;
}

void Connection::commitHeader(bool handlerDone) {
    res_.headerSent_ = true;
    const int status = res_.status_;
    std::string_view length = res_.header("Content-Length");
    if (!bodyAllowed(status)) {
        framing_ = Framing::length;
        declaredLength_ = 0;
    } else if (!length.empty()) {
        framing_ = Framing::length;
        declaredLength_ = std::strtoull(std::string(length).c_str(), nullptr, 10);
    } else if (handlerDone || isHead_) {
        framing_ = Framing::length; // a HEAD reply sends nothing anyway
        if (handlerDone) declaredLength_ = res_.bodyBytes_;
    } else if (reader_.version() >= 11) {
        framing_ = Framing::chunked;
    } else {
        // HTTP/1.0 knows no chunks: the body ends where the connection does.
        framing_ = Framing::untilClose;
        keepAlive_ = false;
    }
    const std::string body = std::move(out_);
    out_.clear();
    out_ += "HTTP/1.1 ";
    out_ += std::to_string(status);
    out_ += ' ';
    const auto reason = bhttp::obsolete_reason(bhttp::int_to_status(unsigned(status)));
    out_.append(reason.data(), reason.size());
    out_ += "\r\n";
    bool hasDate = false;
    for (const Header& h : res_.headers_) {
        if (!bodyAllowed(status) && iequals(h.name, "Content-Length")) continue;
        hasDate = hasDate || iequals(h.name, "Date");
        out_ += h.name;
        out_ += ": ";
        out_ += h.value;
        out_ += "\r\n";
    }
    if (!hasDate) {
        out_ += "Date: ";
        out_ += httpDate();
        out_ += "\r\n";
    }
    if (bodyAllowed(status) && length.empty() && declaredLength_) {
        out_ += "Content-Length: ";
        out_ += std::to_string(*declaredLength_);
        out_ += "\r\n";
    }
    if (framing_ == Framing::chunked) out_ += "Transfer-Encoding: chunked\r\n";
    if (!keepAlive_) out_ += "Connection: close\r\n";
    out_ += "\r\n";
    if (!isHead_) out_ += body;
}

bool Connection::writeBody(const char* data, size_t n) {
    if (broken) return false;
    if (!res_.headerSent_) {
        if (res_.header("Content-Length").empty() && (isHead_ || out_.size() + n <= gatherLimit)) {
            res_.bodyBytes_ += n;
            if (!isHead_) out_.append(data, n);
            return true;
        }
        commitHeader(false);
    }
    if (framing_ == Framing::length && declaredLength_ && res_.bodyBytes_ + n > *declaredLength_)
        return false;
    res_.bodyBytes_ += n;
    if (isHead_ || n == 0) return true;
    if (framing_ == Framing::chunked) {
        char size[24];
        out_.append(size, size_t(std::snprintf(size, sizeof size, "%zx\r\n", n)));
    }
    // Small pieces ride along with what is gathered; large ones go out directly.
    if (out_.size() + n <= gatherLimit) {
        out_.append(data, n);
    } else {
        // When the connection breaks midway, only what TLS took counts as written.
        const size_t sent = flush() ? writeAll(data, n) : 0;
        res_.bodyBytes_ -= n - sent;
        if (sent < n) return false;
    }
    if (framing_ == Framing::chunked) out_ += "\r\n";
    if (out_.size() >= gatherLimit / 2) return flush();
    return true;
}

void Connection::finishResponse() {
    if (!res_.headerSent_) commitHeader(true);
    if (framing_ == Framing::chunked && !isHead_) out_ += "0\r\n\r\n";
    // A reply shorter than it declared cannot be followed by another on this connection.
    if (framing_ == Framing::length && declaredLength_ && !isHead_ &&
        res_.bodyBytes_ < *declaredLength_ && bodyAllowed(res_.status_))
        keepAlive_ = false;
    flush();
}

void Connection::reply(int status, std::string_view text) {
    keepAlive_ = false;
    res_.status_ = status;
    res_.headers_.clear();
    res_.setHeader("Content-Type", "text/plain; charset=utf-8");
    std::string body(text);
    body += '\n';
    isHead_ = false;
    res_.headerSent_ = false;
    res_.bodyBytes_ = body.size();
    out_ = std::move(body);
    commitHeader(true);
    flush();
}

SSL_CTX* newServerContext(X509* cert, EVP_PKEY* key, std::string& error) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (ctx && SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION) == 1 &&
        SSL_CTX_use_certificate(ctx, cert) == 1 && SSL_CTX_use_PrivateKey(ctx, key) == 1 &&
        SSL_CTX_check_private_key(ctx) == 1) {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
        // Buffers go back between records, so a waiting connection holds only its state.
        SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                  SSL_MODE_RELEASE_BUFFERS);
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

// ---- What handlers see of the connection ----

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

size_t Request::readBody(void* buf, size_t cap, std::error_code& ec, bool wait) {
    ec.clear();
    if (conn_) return conn_->readBody(static_cast<char*>(buf), cap, ec, wait);
    const size_t n = std::min(cap, localBody_.size() - localRead_);
    std::memcpy(buf, localBody_.data() + localRead_, n);
    localRead_ += n;
    return n;
}

bool Request::clientGone() {
    return conn_ && conn_->peerClosed();
}

void Request::trust() {
    if (conn_) conn_->trust();
}

} // namespace vire::http
