// A connection's incoming bytes as requests: each header within its caps, then the body by length
// or in chunks. It knows nothing of TLS or sockets, so tests and fuzzers drive it with plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "http/http.h"

namespace vire::http {

class RequestParser;

// One request's header in all, whatever the record boundaries, and its number of fields.
inline constexpr size_t maxHeaderBytes = 64 * 1024;
inline constexpr size_t maxHeaderFields = 100;

class RequestReader {
  public:
    explicit RequestReader(Request& req);
    ~RequestReader();
    RequestReader(const RequestReader&) = delete;
    RequestReader& operator=(const RequestReader&) = delete;

    // Bytes as they arrive.
    void append(const char* data, size_t n);
    size_t buffered() const { return buf_.size() - begin_; }
    // Frees the buffer once everything in it is used: an idle connection holds none.
    void releaseIfEmpty();

    enum class Head { complete, needMore, tooLarge, malformed };
    // Starts reading the next request's header into the request.
    void beginRequest();
    // Parses what is buffered.
    Head readHead();

    // Once the header is complete:
    bool chunked() const { return chunked_; }
    std::optional<uint64_t> contentLength() const; // none for a chunked body
    bool keepAlive() const;
    bool expectsContinue() const;
    int version() const; // 10 or 11

    enum class Body { ok, needMore, malformed };
    // Moves buffered body bytes into dst, at most cap; needMore with n = 0 when none are buffered.
    Body takeBody(char* dst, size_t cap, size_t& n);
    // A body by length may also be read past the buffer, straight from the wire: count it here.
    void tookDirectly(size_t n) { bodyLeft_ -= n; }
    // Bytes of a body by length still to come (after what is buffered is taken).
    uint64_t bodyLeft() const { return bodyLeft_; }
    bool bodyDone() const;

  private:
    void consume(size_t n);

    Request& req_;
    std::unique_ptr<RequestParser> parser_;
    std::string buf_; // received, not yet used: buf_[begin_, size)
    size_t begin_ = 0;
    size_t headBytes_ = 0; // of the current header, already parsed
    bool chunked_ = false;
    uint64_t bodyLeft_ = 0;
};

} // namespace vire::http
