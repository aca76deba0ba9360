// Beast's parser does the header and chunked framing; the caps on a header's bytes and fields are
// ours, because Beast's header_limit only bounds what one put() is given and fields are consumed
// line by line.
#include "http/reader.h"

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/basic_parser.hpp>

#include <cstring>

namespace vire::http {

namespace bhttp = boost::beast::http;
using boost::beast::iequals;

// Header fields go into the request, chunked body pieces into the reader's destination.
class RequestParser : public bhttp::basic_parser<true> {
  public:
    // Setting body_limit to boost::none removes Beast's own body cap, so a body of any declared
    // length parses. How much of it is taken at a time is set by each takeBody call's cap.
    explicit RequestParser(Request& r) : req_(r) {
        header_limit(maxHeaderBytes);
        body_limit(boost::none);
    }
    // Each takeBody call points the parser at a new destination. got_ restarts at 0, so got()
    // counts only the bytes written during that call.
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

    // Keeps the version, for example 11 for HTTP/1.1, and the raw method. setTarget stores the
    // target and also derives the decoded path from it.
    void on_request_impl(bhttp::verb, sv method, sv target, int version, ec_t&) override {
        version_ = version;
        req_.method_.assign(method.data(), method.size());
        req_.setTarget(std::string_view(target.data(), target.size()));
    }
    void on_response_impl(int, sv, int, ec_t&) override {}
    void on_field_impl(bhttp::field name, sv nameText, sv value, ec_t& ec) override {
        // Trailer fields arrive after the header: handlers already hold views into it.
        if (headerDone_) return;
        // The check runs before each push, so at most maxHeaderFields fields are stored. One more
        // field fails the parse with header_limit, which readHead reports as tooLarge.
        if (req_.headers_.size() == maxHeaderFields) {
            ec = bhttp::error::header_limit;
            return;
        }
        if (name == bhttp::field::expect && iequals(value, "100-continue")) expectContinue_ = true;
        req_.headers_.push_back({std::string(nameText), std::string(value)});
    }
    void on_header_impl(ec_t&) override { headerDone_ = true; }
    void on_body_init_impl(const boost::optional<uint64_t>&, ec_t&) override {}
    size_t on_body_impl(sv body, ec_t& ec) override { return take(body, ec); }
    void on_chunk_header_impl(uint64_t, sv, ec_t&) override {}
    size_t on_chunk_body_impl(uint64_t, sv body, ec_t& ec) override { return take(body, ec); }
    void on_finish_impl(ec_t&) override {}

    // Copies as much of the piece as still fits. Returning fewer bytes than given leaves the rest
    // unconsumed in the reader's buffer. Example: cap 10, got 6, a piece of 8 gives n = 4, and got
    // becomes 10.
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

    Request& req_;
    char* dst_ = nullptr;
    size_t cap_ = 0;
    size_t got_ = 0;
    bool expectContinue_ = false;
    bool headerDone_ = false;
    int version_ = 11;
};

RequestReader::RequestReader(Request& req) : req_(req) {}
RequestReader::~RequestReader() = default;

void RequestReader::append(const char* data, size_t n) {
    // Drop what was used before growing, so a slow header never holds more than itself.
    if (begin_ > 0 && begin_ >= buf_.size() / 2) {
        // Example: begin_ 600 in a 1000-byte buffer meets 600 >= 500. The used 600 bytes are
        // erased before appending, and the unused 400 move to the front.
        buf_.erase(0, begin_);
        begin_ = 0;
    }
    buf_.append(data, n);
}

void RequestReader::consume(size_t n) {
    begin_ += n;
    // Once every buffered byte is used, the string is emptied but keeps its capacity.
    // releaseIfEmpty is what frees the memory.
    if (begin_ == buf_.size()) {
        buf_.clear();
        begin_ = 0;
    }
}

void RequestReader::releaseIfEmpty() {
    // clear() would keep the allocation; swapping with an empty string frees it.
    if (buffered() == 0) std::string().swap(buf_);
}

void RequestReader::beginRequest() {
    req_.headers_.clear();
    // A new parser per request also resets headerDone_, expectContinue_ and the version. Headers
    // are cleared first so the previous request's fields do not count toward maxHeaderFields.
    parser_ = std::make_unique<RequestParser>(req_);
    headBytes_ = 0;
    chunked_ = false;
    bodyLeft_ = 0;
}

RequestReader::Head RequestReader::readHead() {
    boost::beast::error_code ec;
    const size_t used = parser_->put(boost::asio::buffer(buf_.data() + begin_, buffered()), ec);
    consume(used);
    // headBytes_ adds up across calls, so the cap covers a header split over many reads.
    headBytes_ += used;
    if (ec == bhttp::error::header_limit) return Head::tooLarge;
    if (ec && ec != bhttp::error::need_more) return Head::malformed;
    if (!parser_->is_header_done())
        return headBytes_ + buffered() > maxHeaderBytes ? Head::tooLarge : Head::needMore;
    // A header that finishes within one put can still exceed the cap in total.
    if (headBytes_ > maxHeaderBytes) return Head::tooLarge;
    chunked_ = parser_->chunked();
    // A coding other than chunked last leaves the body's end unknown.
    if (!chunked_ && !req_.header("Transfer-Encoding").empty()) return Head::malformed;
    // A request neither chunked nor carrying a Content-Length gets an empty body, with bodyLeft_
    // at 0.
    bodyLeft_ = chunked_ ? 0 : parser_->content_length().value_or(0);
    return Head::complete;
}

std::optional<uint64_t> RequestReader::contentLength() const {
    if (chunked_) return std::nullopt;
    return parser_->content_length().value_or(0);
}

bool RequestReader::keepAlive() const {
    return parser_->keep_alive();
}

bool RequestReader::expectsContinue() const {
    return parser_->expectsContinue();
}

int RequestReader::version() const {
    return parser_->httpVersion();
}

bool RequestReader::bodyDone() const {
    return chunked_ ? parser_->is_done() : bodyLeft_ == 0;
}

RequestReader::Body RequestReader::takeBody(char* dst, size_t cap, size_t& n) {
    n = 0;
    if (bodyDone() || cap == 0) return Body::ok;
    if (!chunked_) {
        // Example: cap 4096, bodyLeft_ 10000 and 1500 buffered give n = 1500. When nothing is
        // buffered, n = 0 gives needMore.
        n = size_t(std::min<uint64_t>({cap, bodyLeft_, buffered()}));
        std::memcpy(dst, buf_.data() + begin_, n);
        consume(n);
        bodyLeft_ -= n;
        return n > 0 ? Body::ok : Body::needMore;
    }
    parser_->setSink(dst, cap);
    // Chunk headers alone deliver no data. The loop keeps feeding the parser until some bytes land
    // in dst, the message ends, or the buffer runs dry.
    while (parser_->got() == 0 && !parser_->is_done() && buffered() > 0) {
        boost::beast::error_code ec;
        const size_t used = parser_->put(boost::asio::buffer(buf_.data() + begin_, buffered()), ec);
        consume(used);
        // need_buffer means dst is full, need_more means a chunk is incomplete, and no error with
        // nothing used means no progress. Each case ends this call with what was gathered so far.
        if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more || (!ec && !used))
            break;
        if (ec) return Body::malformed;
    }
    n = parser_->got();
    // The last, empty chunk yields n = 0 but is_done(), which counts as ok rather than needMore.
    return n > 0 || parser_->is_done() ? Body::ok : Body::needMore;
}

} // namespace vire::http
