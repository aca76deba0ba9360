// A connection's bytes as any peer might send them, in pieces of any size: the reader keeps its
// caps on each header and hands out exactly the body that was framed.
#include <algorithm>
#include <cstdint>
#include <string_view>

#include "fuzz/expect.h"
#include "http/reader.h"

using vire::fuzz::expect;
using vire::http::RequestReader;

namespace {

// The input's first byte sets the size of the pieces the rest arrives in, the second how much
// body a handler asks for at a time.
struct Wire {
    std::string_view rest;
    size_t piece;

    bool deliver(RequestReader& reader) {
        if (rest.empty()) return false;
        const size_t n = std::min(piece, rest.size());
        reader.append(rest.data(), n);
        rest.remove_prefix(n);
        return true;
    }
};

// False when the wire ran dry or the request was refused: nothing more to read.
bool readHead(RequestReader& reader, Wire& wire, const vire::http::Request& req) {
    for (;;) {
        switch (reader.readHead()) {
        case RequestReader::Head::complete:
            expect(req.headers().size() <= vire::http::maxHeaderFields, "fields within the cap");
            return true;
        case RequestReader::Head::needMore:
            if (!wire.deliver(reader)) return false;
            break;
        default:
            return false;
        }
    }
}

bool readBody(RequestReader& reader, Wire& wire, size_t ask) {
    const auto length = reader.contentLength();
    expect(length.has_value() != reader.chunked(), "a body is framed by length or by chunks");
    uint64_t total = 0;
    char buf[256];
    while (!reader.bodyDone()) {
        size_t n = 0;
        const auto got = reader.takeBody(buf, ask, n);
        expect(n <= ask, "no more than asked");
        total += n;
        if (got == RequestReader::Body::malformed) return false;
        if (got == RequestReader::Body::needMore && !wire.deliver(reader)) return false;
    }
    expect(!length || total == *length, "a body by length is exactly that long");
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    const size_t ask = 1 + data[1] % 255;
    Wire wire{{reinterpret_cast<const char*>(data) + 2, size - 2}, size_t(1 + data[0] % 64)};
    vire::http::Request req;
    RequestReader reader(req);
    for (int requests = 0; requests < 16; ++requests) {
        reader.beginRequest();
        if (!readHead(reader, wire, req) || !readBody(reader, wire, ask)) break;
    }
    reader.releaseIfEmpty();
    return 0;
}
