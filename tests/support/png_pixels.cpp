/*
 * Decodes PNG bytes into straight 8-bit RGBA with libpng's simplified API, converting whatever
 * colour type, depth or interlacing the file has; each failure throws with libpng's message.
 */
#include "support/png_pixels.h"

#include <png.h>
#include <stdexcept>

namespace vire::test {

Pixels decodePNG(const std::string& bytes) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
        throw std::runtime_error(std::string("not a PNG: ") + image.message);
    image.format = PNG_FORMAT_RGBA;
    Pixels out;
    out.width = int(image.width);
    out.height = int(image.height);
    // Sized after format is set, because PNG_IMAGE_SIZE depends on it.
    out.rgba.resize(PNG_IMAGE_SIZE(image));
    if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr))
        throw std::runtime_error(std::string("bad PNG: ") + image.message);
    return out;
}

} // namespace vire::test
