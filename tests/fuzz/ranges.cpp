// "Range" headers of any text against any content size. The input is the size in decimal, a line
// feed, then the header.
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/expect.h"
#include "http/content.h"

using vire::fuzz::expect;
using vire::http::ByteRange;

namespace {

struct Input {
    uint64_t size = 0; // 0 when the first line is no number
    std::string_view header;
};

Input splitInput(std::string_view data) {
    const size_t lineEnd = data.find('\n');
    if (lineEnd == std::string_view::npos) return {};
    Input in;
    std::from_chars(data.data(), data.data() + lineEnd, in.size);
    in.header = data.substr(lineEnd + 1);
    return in;
}

// The header that asks for exactly these ranges.
std::string rangeHeader(const std::vector<ByteRange>& ranges) {
    std::string header = "bytes=";
    for (const ByteRange& r : ranges) {
        if (header.size() > 6) header += ',';
        header += std::to_string(r.start) + "-" + std::to_string(r.start + r.length - 1);
    }
    return header;
}

bool sameRanges(const std::vector<ByteRange>& a, const std::vector<ByteRange>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i].start != b[i].start || a[i].length != b[i].length) return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const Input in = splitInput({reinterpret_cast<const char*>(data), size});
    const auto ranges = vire::http::parseRanges(in.header, in.size);
    if (!ranges) return 0;
    expect(in.header.starts_with("bytes="), "only a bytes= header is understood");
    for (const ByteRange& r : *ranges) {
        expect(r.length > 0, "every range holds at least one byte");
        expect(r.start < in.size && r.length <= in.size - r.start,
               "every range lies within the content");
    }
    // Asking again for exactly what was answered gives the same answer.
    const auto again = vire::http::parseRanges(rangeHeader(*ranges), in.size);
    expect(again && sameRanges(*again, *ranges), "the answer asked again is the same");
    return 0;
}
