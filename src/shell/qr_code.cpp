#include "shell/qr_code.h"

#include <memory>
#include <qrencode.h>

namespace vire {

namespace {

constexpr int quietZone = 4;

// One rectangle per run of dark modules in a row: a few hundred bytes for an address.
std::string darkModulesPath(const QRcode& code) {
    std::string path;
    const int width = code.width;
    for (int y = 0; y < width; ++y) {
        const unsigned char* row = code.data + size_t(y) * size_t(width);
        for (int x = 0; x < width;) {
            if (!(row[x] & 1)) {
                ++x;
                continue;
            }
            const int start = x;
            while (x < width && (row[x] & 1))
                ++x;
            path += "M" + std::to_string(start + quietZone) + " " + std::to_string(y + quietZone) +
                    "h" + std::to_string(x - start) + "v1h-" + std::to_string(x - start) + "z";
        }
    }
    return path;
}

} // namespace

std::string qrCodeSvg(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return "";
    const std::string terminated(text);
    // Medium error correction: still read from a screen at an angle, and small for an address.
    const std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
        QRcode_encodeString8bit(terminated.c_str(), 0, QR_ECLEVEL_M), QRcode_free);
    if (!code) return "";
    const std::string side = std::to_string(code->width + 2 * quietZone);
    return R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 )" + side + " " + side +
           R"(" shape-rendering="crispEdges"><rect width="100%" height="100%" fill="#fff"/>)" +
           R"(<path fill="#000" d=")" + darkModulesPath(*code) + R"("/></svg>)";
}

} // namespace vire
