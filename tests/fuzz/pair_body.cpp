// The body of "POST /lan/pair" as any phone might send it: whatever parsePairBody accepts is
// cleaned by the pairing rules.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/utf8.h"
#include "fuzz/expect.h"
#include "lan/pairing.h"

using vire::fuzz::expect;

namespace {

// Unicode's White_Space property.
bool isWhiteSpace(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
           c == 0x205f || c == 0x3000;
}

// The code points of well-formed UTF-8; nothing when the text is not.
std::optional<std::vector<char32_t>> codePoints(std::string_view text) {
    std::vector<char32_t> out;
    while (!text.empty()) {
        const vire::CodePoint cp = vire::decodeUtf8(text);
        if (cp.length == 0) return std::nullopt;
        out.push_back(cp.value);
        text.remove_prefix(cp.length);
    }
    return out;
}

bool isDeviceIdChar(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

void expectCleanName(const std::string& name) {
    expect(!name.empty() && name.size() <= 60, "the name has 1 to 60 bytes");
    const auto chars = codePoints(name);
    expect(chars.has_value(), "the name is well-formed UTF-8");
    expect(!isWhiteSpace(chars->front()) && !isWhiteSpace(chars->back()),
           "the name is trimmed at both ends");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);
    const auto b = vire::parsePairBody(body);
    if (!b) return 0;
    expect(!b->deviceId.empty() && b->deviceId.size() <= 40, "the device id has 1 to 40 bytes");
    for (char c : b->deviceId)
        expect(isDeviceIdChar(c), "the device id holds only a-z and 0-9");
    expectCleanName(b->name);
    expect(b->code.size() <= 8, "the code has at most 8 bytes");
    // What was cleaned stays as it is when sent again.
    const vire::Json again{{"deviceId", b->deviceId}, {"name", b->name}};
    const auto reparsed = vire::parsePairBody(again.dump());
    expect(reparsed && reparsed->deviceId == b->deviceId && reparsed->name == b->name,
           "a cleaned body is its own cleaning");
    return 0;
}
