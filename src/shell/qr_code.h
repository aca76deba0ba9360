// QR codes for the window's page: the web app's address, for a phone's camera.
#pragma once

#include <string>
#include <string_view>

namespace vire {

// The QR code of text as an SVG picture, dark modules on white with the standard quiet zone of
// four modules; "" when text does not fit in a QR code or holds a NUL.
std::string qrCodeSvg(std::string_view text);

} // namespace vire
