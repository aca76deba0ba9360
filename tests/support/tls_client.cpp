#include "support/tls_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <utility>

namespace vire::test {

using SteadyClock = std::chrono::steady_clock;

namespace {

// Ten seconds per blocking socket call. It is set as both the receive and the send timeout, so
// SSL_connect and SSL_write return with an error instead of waiting without end on a silent
// server.
constexpr timeval ioLimit{10, 0};

} // namespace

// Each early return leaves ssl_ null, and the destructor closes the descriptor whatever step
// failed.
TLSClient::TLSClient(int port, int maxVersion, const char* from) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &ioLimit, sizeof ioLimit);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &ioLimit, sizeof ioLimit);
    if (from) {
        sockaddr_in own{};
        own.sin_family = AF_INET;
        inet_pton(AF_INET, from, &own.sin_addr);
        if (bind(fd_, reinterpret_cast<sockaddr*>(&own), sizeof own) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    // ctx_ is kept so the destructor can free it. maxVersion caps what the handshake may agree on;
    // for example, TLS1_2_VERSION keeps the connection from using TLS 1.3.
    ctx_ = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_max_proto_version(ctx_, maxVersion);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd_);
    if (SSL_connect(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    // Otherwise a read that gets only the server's session tickets waits for data on its own,
    // up to the socket's limit, whatever the caller's deadline.
    SSL_clear_mode(ssl, SSL_MODE_AUTO_RETRY);
    // Set only after a finished handshake, so a non-null ssl_ always means a usable connection.
    ssl_ = ssl;
}

TLSClient::~TLSClient() {
    if (ssl_) SSL_free(ssl_);
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) close(fd_);
}

std::string TLSClient::peerCertificateDER() const {
    // The get1 form returns a reference of our own, which is freed below. i2d_X509 allocates der
    // itself because der starts as null. A negative length gives an empty string.
    X509* cert = SSL_get1_peer_certificate(ssl_);
    unsigned char* der = nullptr;
    const int n = i2d_X509(cert, &der);
    std::string out(reinterpret_cast<char*>(der), size_t(n > 0 ? n : 0));
    OPENSSL_free(der);
    X509_free(cert);
    return out;
}

bool TLSClient::send(std::string_view bytes) {
    // A single SSL_write counts as success only when it takes every byte; a partial write or a
    // missing connection gives false.
    return ssl_ && SSL_write(ssl_, bytes.data(), int(bytes.size())) == int(bytes.size());
}

void TLSClient::holdBack(bool on) {
    const int flag = on ? 1 : 0;
    setsockopt(fd_, IPPROTO_TCP, TCP_CORK, &flag, sizeof flag);
}

// Adds the result of at most one SSL_read, up to 16384 bytes, to buf_. It gives false when the
// deadline passes, the peer closes or a read fails. poll runs only when OpenSSL holds no decrypted
// bytes, because bytes already in OpenSSL's buffer never show up as readable on the socket. Since
// auto-retry is off, a record that carries no data returns WANT_READ and the loop waits again
// under the same deadline.
bool TLSClient::fill(SteadyClock::time_point deadline) {
    if (!ssl_) return false;
    for (;;) {
        if (SSL_pending(ssl_) == 0) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - SteadyClock::now());
            pollfd p{fd_, POLLIN, 0};
            // The time left is cut down to whole milliseconds. With 0.4 ms left, for example, it
            // becomes 0 and the fill gives up without calling poll.
            if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return false;
        }
        char piece[16384];
        const int n = SSL_read(ssl_, piece, sizeof piece);
        if (n > 0) {
            buf_.append(piece, size_t(n));
            return true;
        }
        // A record without data, such as a session ticket: wait on.
        if (SSL_get_error(ssl_, n) != SSL_ERROR_WANT_READ) return false;
    }
}

// For example, with buf_ holding "HTTP/1.1 200 OK\r\nX", this returns "HTTP/1.1 200 OK" and leaves
// "X" in buf_.
std::optional<std::string> TLSClient::line(SteadyClock::time_point deadline) {
    size_t end;
    while ((end = buf_.find("\r\n")) == std::string::npos)
        if (!fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(0, end);
    buf_.erase(0, end + 2);
    return out;
}

std::optional<std::string> TLSClient::take(size_t n, SteadyClock::time_point deadline) {
    while (buf_.size() < n)
        if (!fill(deadline)) return std::nullopt;
    std::string out = buf_.substr(0, n);
    buf_.erase(0, n);
    return out;
}

std::optional<Reply> TLSClient::read(bool head, std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    Reply reply;
    do { // interim 1xx replies come before the real one
        auto status = line(deadline);
        // In "HTTP/1.1 204 No Content" the status digits are characters 9 to 11, so a line shorter
        // than 12 characters cannot hold a code.
        if (!status || status->size() < 12) return std::nullopt;
        reply.status = std::stoi(status->substr(9, 3));
        reply.headers.clear();
        // Reads header lines up to the blank line. "Content-Length:  12" becomes the name
        // "content-length" with the value "12". emplace keeps the first value of a repeated name.
        for (auto h = line(deadline); h && !h->empty(); h = line(deadline)) {
            const size_t colon = h->find(':');
            std::string name = h->substr(0, colon);
            for (char& c : name)
                c = char(std::tolower(static_cast<unsigned char>(c)));
            const size_t start = h->find_first_not_of(' ', colon + 1);
            reply.headers.emplace(name, start == std::string::npos ? "" : h->substr(start));
        }
    } while (reply.status < 200);
    // A HEAD reply, a 204 and a 304 carry no body, so nothing more is read.
    if (head || reply.status == 204 || reply.status == 304) return reply;
    if (reply.header("transfer-encoding") == "chunked") {
        for (;;) {
            auto size = line(deadline);
            if (!size) return std::nullopt;
            // The size line is hex, and n + 2 also takes the CRLF after the data. For
            // "5\r\nhello\r\n0\r\n\r\n" this adds "hello", then the size 0 takes the final CRLF
            // and the reply is done.
            const size_t n = std::stoul(*size, nullptr, 16);
            auto data = take(n + 2, deadline);
            if (!data) return std::nullopt;
            if (n == 0) return reply;
            reply.body += data->substr(0, n);
        }
    }
    // With no length header, the body is whatever comes until the peer closes. buf_ is moved out,
    // which leaves it empty.
    if (reply.header("content-length").empty()) {
        if (!readToEnd(deadline)) return std::nullopt;
        reply.body = std::exchange(buf_, {});
        return reply;
    }
    auto body = take(std::stoul(reply.header("content-length")), deadline);
    if (!body) return std::nullopt;
    reply.body = *body;
    return reply;
}

// Stops at the blank line or when a line does not arrive in time. A head that is cut off by the
// deadline is returned as far as it got.
std::string TLSClient::readHead(std::chrono::milliseconds limit) {
    const auto deadline = SteadyClock::now() + limit;
    std::string head;
    for (auto l = line(deadline); l && !l->empty(); l = line(deadline))
        head += (head.empty() ? "" : "\r\n") + *l;
    return head;
}

// Fills until fill fails. The result is true when that happened before the deadline, which means
// the connection ended or failed rather than timing out.
bool TLSClient::readToEnd(SteadyClock::time_point deadline) {
    while (fill(deadline)) {
    }
    return SteadyClock::now() < deadline;
}

bool TLSClient::closedWithin(std::chrono::milliseconds limit) {
    return readToEnd(SteadyClock::now() + limit);
}

std::string request(std::string_view method, std::string_view target,
                    const std::map<std::string, std::string>& headers,
                    std::optional<std::string> body) {
    std::string out = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
    out += "Host: 127.0.0.1\r\n";
    for (const auto& [k, v] : headers)
        out += k + ": " + v + "\r\n";
    if (body) out += "Content-Length: " + std::to_string(body->size()) + "\r\n";
    out += "\r\n";
    if (body) out += *body;
    return out;
}

} // namespace vire::test
