// The HTTPS server every phone request passes through: requests, responses, the router and the
// reply conventions. No Beast in this header: it is included everywhere and Beast is slow to
// compile.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <openssl/types.h>

#include "config/json.h"

namespace vire::http {

struct Connection; // the TLS connection a request arrived on (connection.h)
class RequestParser;

struct Header {
    std::string name;
    std::string value;
};

class Request {
  public:
    // A request that came by no connection (the window's own page): the body is there whole.
    static Request local(std::string method, std::string target, std::vector<Header> headers,
                         std::string body);

    std::string_view method() const { return method_; }
    // The percent-decoded path, without the query.
    std::string_view path() const { return path_; }
    // The target as sent: the path still encoded, with the query.
    std::string_view target() const { return target_; }
    // The first value of a query argument, percent-decoded; "" when it is missing.
    std::string query(std::string_view key) const;
    // The first value of a header (names without regard to case); "" when it is missing.
    std::string_view header(std::string_view name) const;
    const std::vector<Header>& headers() const { return headers_; }
    // The client's address as "ip:port", and the ip alone.
    const std::string& remoteAddr() const { return remoteAddr_; }
    std::string remoteIP() const;
    // The declared body length; none for a chunked body.
    std::optional<uint64_t> contentLength() const { return contentLength_; }

    // Reads the next piece of the body into buf: 0 at its end. A broken connection or a malformed
    // body sets ec. Without wait, also 0 when nothing more has arrived yet.
    size_t readBody(void* buf, size_t cap, std::error_code& ec, bool wait = true);
    // Reads at most max bytes of the body; the rest stays unread.
    std::string readBodyUpTo(size_t max, std::error_code& ec);
    // True once the client has closed its side of the connection; never blocks, so a handler
    // that waits can ask it every now and then.
    bool clientGone();
    // Marks the connection as a known device's: the caps on strangers no longer count it.
    void trust();

  private:
    friend struct Connection;
    friend class RequestParser;
    friend class RequestReader;
    // Keeps the target as sent and its decoded path.
    void setTarget(std::string_view target);

    Connection* conn_ = nullptr;
    std::string method_;
    std::string target_; // as sent, with the query
    std::string path_;
    std::vector<Header> headers_;
    std::string remoteAddr_;
    std::optional<uint64_t> contentLength_;
    std::string localBody_; // a local request's body, and how much of it was read
    size_t localRead_ = 0;
};

// The one reader of signed decimals in queries: an optional "+" or "-", then digits. Nothing when
// the text is empty or not such a number; the nearest limit when beyond the 64-bit range.
std::optional<int64_t> signedDecimal(std::string_view text);
// The same, 0 when missing or not a number.
int64_t queryNumber(std::string_view text);

class Response {
  public:
    // Both only take effect before the first byte of the body is written.
    void setStatus(int status) { status_ = status; }
    // Replaces any header of the same name (without regard to case).
    void setHeader(std::string_view name, std::string_view value);

    // Sends body bytes: small replies are gathered and sent with a Content-Length, larger ones
    // stream (chunked unless a Content-Length was set). False once the client is gone or more
    // than the declared length was written. HEAD requests send no body.
    bool write(const void* data, size_t n);
    bool write(std::string_view text) { return write(text.data(), text.size()); }

    // Ends the connection without any reply, for a client that has already gone.
    void abandon();

    int status() const { return status_; }
    std::string_view header(std::string_view name) const;
    bool headerSent() const { return headerSent_; }
    // Body bytes accepted by write so far; of a write the client broke off, those that went.
    uint64_t bodyBytes() const { return bodyBytes_; }
    const std::vector<Header>& headers() const { return headers_; }
    // The body written to a response of a local request.
    std::string& localBody() { return localBody_; }

  private:
    friend struct Connection;
    Connection* conn_ = nullptr; // null: a local request's response, kept in localBody_
    int status_ = 200;
    std::vector<Header> headers_;
    bool headerSent_ = false;
    uint64_t bodyBytes_ = 0;
    std::string localBody_;
};

using Handler = std::function<void(Response&, Request&)>;

// Routes by method and exact path. A GET route also answers HEAD; a known path with another
// method gets 405 with "Allow", any other path 404, unless a fallback takes every request that
// no route matches.
class Router {
  public:
    void handle(std::string_view method, std::string_view path, Handler handler);
    void fallback(Handler handler) { fallback_ = std::move(handler); }
    void serve(Response& w, Request& r) const;

  private:
    struct Route {
        std::string method;
        std::string path;
        Handler handler;
    };
    std::vector<Route> routes_;
    Handler fallback_;
};

// The success reply: 200, JSON, one line feed after it, never cached.
void writeJSON(Response& w, const Json& value);
void writeJSON(Response& w, const OrderedJson& value);
// The same reply for JSON text already made (see jsonText).
void writeJSONText(Response& w, std::string text);
// The reply of an action that only confirms: {"ok":true}.
void writeOK(Response& w);
// The failure reply: plain text, the message and one line feed.
void writeError(Response& w, int status, std::string_view message);

// A TLS 1.3-only server context with one certificate, asking no client certificates. Null with
// error set on failure.
SSL_CTX* newServerContext(X509* cert, EVP_PKEY* key, std::string& error);

struct Limits {
    // For the TLS handshake and each request's header, from its first byte, and for skipping a
    // body the handler left unread.
    std::chrono::milliseconds header = std::chrono::seconds(15);
    // A kept-alive connection waiting for its next request.
    std::chrono::milliseconds idle = std::chrono::seconds(90);
    // No byte either way while a body is read or a reply written: the peer has gone.
    std::chrono::milliseconds silence = std::chrono::seconds(90);
    // Connections that have not yet sent a request from a known device (see Request::trust), in
    // all and from one address. Past the second a new connection from that address is closed at
    // once; past the first the oldest of the address holding the most makes room.
    size_t maxStrangers = 1024;
    size_t maxStrangersPerPeer = 256;
};

// A TLS 1.3 server over one listening socket. Connections wait without holding a thread until a
// request's header is complete; its handler then runs on a worker of a pool that grows while
// handlers block.
class Server {
  public:
    // Takes over the listening socket; takes a reference of its own on the TLS context.
    Server(int listenFd, SSL_CTX* tls, const Router& router, Limits limits = {});
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Accepts on a thread of its own until stop(). False when the system could not start the
    // threads it needs.
    bool start();
    // Closes the listener and every connection, and waits for their threads.
    void stop();

  private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace vire::http
