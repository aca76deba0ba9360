// Serving a file's content: byte ranges, conditional requests on the modification time, the
// content type by name or by the first bytes. The file streams in large reads; nothing is held
// whole in memory.
#pragma once

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "config/times.h"
#include "http/http.h"

namespace vire::http {

// "Sun, 06 Nov 1994 08:49:37 GMT", always in English whatever the locale.
std::string formatHTTPDate(std::time_t t);
// Reads that form and the two obsolete ones HTTP still allows.
std::optional<std::time_t> parseHTTPDate(std::string_view text);

// The type for a file name's extension; "" when the extension is unknown.
std::string contentTypeByName(std::string_view name);
// The type the first bytes (up to 512) of a content suggest.
std::string sniffContentType(std::string_view head);

struct ByteRange {
    uint64_t start = 0;
    uint64_t length = 0;
};

// The ranges a "Range" header asks of a content of the given size. Nothing when the header is
// malformed; an empty list when it asks for nothing that exists.
std::optional<std::vector<ByteRange>> parseRanges(std::string_view header, uint64_t size);

// Sends body bytes; false once the client is gone.
using BodyWriter = std::function<bool(const char* data, size_t n)>;

// Answers the request with the content of an open file: 200, 206 (one range or
// multipart/byteranges), 304, 412 or 416, with Last-Modified, Accept-Ranges, Content-Type (unless
// set already) and Content-Length. Body bytes go through write when it is given.
void serveContent(Response& w, Request& r, std::string_view name, Time modified, int fd,
                  uint64_t size, const BodyWriter& write = {});

} // namespace vire::http
