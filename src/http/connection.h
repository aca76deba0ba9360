// One TLS connection. The handshake, each request's header and the skipping of a body the handler
// left unread go on without blocking, so a slow or silent peer holds no thread; only a request
// whose header is complete runs its handler, which may block on its body and reply for as long as
// bytes keep moving.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <system_error>

#include <openssl/types.h>

#include "http/http.h"
#include "http/reader.h"

namespace vire::http {

using SteadyClock = std::chrono::steady_clock;

struct Connection {
    // The socket is non-blocking; the connection neither owns it nor the TLS object.
    Connection(int fd, SSL* ssl, const Router& router, const Limits& limits, std::string remote);

    enum class Wait { read, write, done };
    // Goes as far as it can without waiting for the peer. done: close it.
    Wait advance();
    // When the current wait for the peer runs out.
    SteadyClock::time_point deadline() const { return deadline_; }
    // Runs the first time a handler trusts the connection.
    std::function<void()> onTrust;

    // For Request and Response.
    size_t readBody(char* dst, size_t cap, std::error_code& ec, bool wait);
    bool writeBody(const char* data, size_t n);
    bool peerClosed();
    void trust();
    bool broken = false; // the peer is gone: nothing more goes out

  private:
    enum class IO { ok, wantRead, wantWrite, closed, malformed };
    enum class Phase { handshake, head, skip, drain };
    enum class Framing { gather, length, chunked, untilClose };

    // Non-blocking TLS, and waiting on the socket.
    IO tlsRead(char* dst, size_t cap, size_t& n);
    // What an SSL call that returned result waits for; closed when it failed.
    IO ioAfter(int result) const;
    static Wait waitOn(IO io);
    bool waitFor(IO want, SteadyClock::time_point deadline);
    // The bytes TLS took: all n unless the connection broke.
    size_t writeAll(const char* data, size_t n);
    bool flush();

    // The phases; each returns what to wait for, or nothing once it has moved to another.
    std::optional<Wait> handshake();
    std::optional<Wait> readHeads();
    std::optional<Wait> skipBody();
    std::optional<Wait> drain();
    std::optional<Wait> startDrain();
    void awaitRequest(std::chrono::milliseconds limit);

    // One request.
    std::optional<Wait> serveRequest();
    void beginResponse();
    IO bodyPiece(char* dst, size_t cap, bool wait, size_t& n);
    bool sendContinueIfAsked();
    void commitHeader(bool handlerDone);
    void finishResponse();
    bool bodySkippable() const;
    void reply(int status, std::string_view text);

    int fd_;
    SSL* ssl_;
    const Router& router_;
    const Limits& limits_;
    Request req_;
    Response res_;
    RequestReader reader_{req_};
    std::string out_; // gathered reply bytes not yet sent

    Phase phase_ = Phase::handshake;
    SteadyClock::time_point deadline_;
    bool headStarted_ = false; // a byte of the next header has arrived
    bool trusted_ = false;
    uint64_t skipped_ = 0;

    bool isHead_ = false;
    bool keepAlive_ = true;
    bool continueSent_ = false;
    bool bodyFailed_ = false;
    Framing framing_ = Framing::gather;
    std::optional<uint64_t> declaredLength_;
};

} // namespace vire::http
