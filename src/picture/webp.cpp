// WebP through libwebp. Its decoder fills a whole picture and wants the whole file, so a large
// reduction is started by its own scaler, which averages the pixels each smaller one covers: the
// picture it fills is then about twice the thumbnail, whatever the file's size. Lossy pictures
// with alpha are the exception: the scaler averages their colours without weighting them by alpha,
// which would bleed hidden colours into the edges, so they are decoded whole.
#include <webp/decode.h>

#include <algorithm>
#include <memory>

#include "picture/decoders.h"

namespace vire::picture {

namespace {

constexpr int webpLossy = 1; // WebPBitstreamFeatures::format

// Enough for the headers that tell a picture's size and kind in any usual file.
constexpr size_t webpHeadSize = 64 * 1024;

std::vector<uint8_t> readFirst(const Source& source, uint64_t count) {
    std::vector<uint8_t> bytes(size_t(std::min(count, source.size)));
    bytes.resize(source.readAt(0, bytes));
    return bytes;
}

// The file's size and kind from its first bytes, or, where they do not tell, from all of it.
bool readFeatures(const Source& source, std::vector<uint8_t>& bytes,
                  WebPBitstreamFeatures& features) {
    bytes = readFirst(source, webpHeadSize);
    VP8StatusCode status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    if (status == VP8_STATUS_NOT_ENOUGH_DATA && bytes.size() < source.size) {
        bytes = readFirst(source, source.size);
        status = WebPGetFeatures(bytes.data(), bytes.size(), &features);
    }
    return status == VP8_STATUS_OK;
}

Size webpRows(const WebPBitstreamFeatures& features, Size full, int reduceFor) {
    const bool scalable = !(features.has_alpha && features.format == webpLossy);
    // fitLongSide rounds down, so twice the long side keeps both sides at least twice the target's.
    return reduceFor > 0 && scalable ? fitLongSide(full, 2 * reduceFor) : full;
}

// What decoding holds at once: the file, the rows filled, and the whole picture for a lossless
// file or an alpha plane.
size_t webpHeld(const WebPBitstreamFeatures& features, uint64_t fileSize, Size full, Size rows) {
    const size_t pixels = size_t(full.width) * size_t(full.height);
    size_t bytes = size_t(fileSize) + size_t(rows.width) * size_t(rows.height) * 4;
    if (features.format != webpLossy) bytes += pixels * 4;
    if (features.has_alpha) bytes += pixels;
    return bytes;
}

} // namespace

bool decodeWebP(const Source& source, int reduceFor, const PictureSink& sink) {
    std::vector<uint8_t> bytes;
    WebPDecoderConfig config;
    if (!WebPInitDecoderConfig(&config) || !readFeatures(source, bytes, config.input)) return false;
    const WebPBitstreamFeatures& features = config.input;
    if (!acceptableSize(features.width, features.height)) return false;
    const Size full{features.width, features.height};
    const Size rows = webpRows(features, full, reduceFor);
    const WholePictureShare share(webpHeld(features, source.size, full, rows));
    if (bytes.size() < source.size) bytes = readFirst(source, source.size);
    config.options.use_scaling = rows != full;
    config.options.scaled_width = rows.width;
    config.options.scaled_height = rows.height;
    config.output.colorspace = MODE_RGBA;
    const std::unique_ptr<WebPDecBuffer, decltype(&WebPFreeDecBuffer)> release(&config.output,
                                                                               WebPFreeDecBuffer);
    if (WebPDecode(bytes.data(), bytes.size(), &config) != VP8_STATUS_OK) return false;
    sink.start(full, rows);
    const WebPRGBABuffer& decoded = config.output.u.RGBA;
    for (int y = 0; y < rows.height; ++y) {
        uint8_t* row = decoded.rgba + size_t(y) * size_t(decoded.stride);
        if (features.has_alpha) premultiplyRow(row, size_t(rows.width));
        sink.putRow(row);
    }
    return true;
}

} // namespace vire::picture
