#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

namespace vire::test {

struct Reply {
    int status = 0;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;

    std::string header(const std::string& lowerName) const {
        auto it = headers.find(lowerName);
        return it == headers.end() ? "" : it->second;
    }
};

// A raw HTTPS client to 127.0.0.1 that sends exactly the bytes it is given, from 127.0.0.1 or
// another loopback address (all of 127/8 is on lo). The handshake and a send give up after ten
// seconds without progress, so a server that stops reading cannot hold a test.
class TLSClient {
  public:
    explicit TLSClient(int port, int maxVersion = TLS1_3_VERSION, const char* from = nullptr);
    ~TLSClient();
    TLSClient(const TLSClient&) = delete;
    TLSClient& operator=(const TLSClient&) = delete;

    bool connected() const { return ssl_ != nullptr; }
    std::string peerCertificateDER() const;
    bool send(std::string_view bytes);
    // While on, what is sent waits, so several TLS records leave in one segment.
    void holdBack(bool on);
    // One reply; nothing when the connection ends first or the limit passes. A body with neither
    // a length nor chunks runs to the end of the connection.
    std::optional<Reply> read(bool head = false,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The next reply's status line and header lines as text, CRLF-separated, without the blank
    // line; "" when none came in time.
    std::string readHead(std::chrono::milliseconds limit = std::chrono::seconds(10));
    // True when the server ends the connection within the limit.
    bool closedWithin(std::chrono::milliseconds limit);

  private:
    bool fill(std::chrono::steady_clock::time_point deadline);
    // True when the connection ended before the deadline; what came is in buf_.
    bool readToEnd(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> line(std::chrono::steady_clock::time_point deadline);
    std::optional<std::string> take(size_t n, std::chrono::steady_clock::time_point deadline);

    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    std::string buf_;
};

// A request's bytes: method, target, headers and an optional body with its Content-Length.
std::string request(std::string_view method, std::string_view target,
                    const std::map<std::string, std::string>& headers = {},
                    std::optional<std::string> body = std::nullopt);

} // namespace vire::test
