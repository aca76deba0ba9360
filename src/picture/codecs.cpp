// The decoders and the JPEG encoder, each through its format's own library. Every decoder checks
// the declared size before allocating and treats the library's warnings about damaged data as
// failures.
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>

#include "picture/picture.h"

namespace vire::picture {

namespace {

using Bytes = std::span<const uint8_t>;
using TJHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

bool hasAt(Bytes bytes, size_t at, std::string_view magic) {
    return bytes.size() >= at + magic.size() &&
           std::memcmp(bytes.data() + at, magic.data(), magic.size()) == 0;
}

bool acceptableSize(int64_t width, int64_t height) {
    return width > 0 && height > 0 && width * height <= maxPixels;
}

Decoded whole(Image image) {
    const Size full = image.size();
    return {std::move(image), full};
}

void premultiply(Image& image) {
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        uint8_t* p = &image.rgba[i];
        const unsigned alpha = p[3];
        if (alpha == 255) continue;
        for (int c = 0; c < 3; ++c)
            p[c] = uint8_t((p[c] * alpha + 127) / 255);
    }
}

// The smallest of the library's DCT scalings that keeps both sides at least twice the target's;
// 1/1 when none below it does.
tjscalingfactor jpegScale(Size full, Size target) {
    int count = 0;
    const tjscalingfactor* factors = tjGetScalingFactors(&count);
    tjscalingfactor best{1, 1};
    for (int i = 0; factors && i < count; ++i) {
        const tjscalingfactor f = factors[i];
        const bool smaller = f.num * best.denom < best.num * f.denom;
        if (smaller && TJSCALED(full.width, f) >= 2 * target.width &&
            TJSCALED(full.height, f) >= 2 * target.height)
            best = f;
    }
    return best;
}

std::optional<Decoded> decodeJPEG(Bytes bytes, int reduceFor) {
    const TJHandle tj(tjInitDecompress(), tjDestroy);
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    if (!tj || tjDecompressHeader3(tj.get(), bytes.data(), bytes.size(), &width, &height,
                                   &subsampling, &colorspace) != 0)
        return std::nullopt;
    if (!acceptableSize(width, height)) return std::nullopt;
    const Size full{width, height};
    const tjscalingfactor scale =
        reduceFor > 0 ? jpegScale(full, fitLongSide(full, reduceFor)) : tjscalingfactor{1, 1};
    Image image = blankImage(TJSCALED(width, scale), TJSCALED(height, scale));
    // A truncated or corrupt file only draws warnings; they stop the decoding here. The scan limit
    // keeps a hostile progressive file from taking unbounded time.
    if (tjDecompress2(tj.get(), bytes.data(), bytes.size(), image.rgba.data(), image.width, 0,
                      image.height, TJPF_RGBA, TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0)
        return std::nullopt;
    return Decoded{std::move(image), full};
}

std::optional<Decoded> decodePNG(Bytes bytes) {
    png_image png{};
    png.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
    // Safe to call again after finish_read has freed it.
    const std::unique_ptr<png_image, decltype(&png_image_free)> release(&png, png_image_free);
    if (!acceptableSize(png.width, png.height)) return std::nullopt;
    Image image = blankImage(int(png.width), int(png.height));
    const bool hasAlpha = png.format & PNG_FORMAT_FLAG_ALPHA; // the file's own format until now
    png.format = PNG_FORMAT_RGBA;
    if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) return std::nullopt;
    if (hasAlpha) premultiply(image);
    return whole(std::move(image));
}

struct GifSource {
    Bytes bytes;
    size_t at = 0;
};

int readGif(GifFileType* gif, GifByteType* out, int wanted) {
    auto& source = *static_cast<GifSource*>(gif->UserData);
    const size_t n = std::min(size_t(wanted), source.bytes.size() - source.at);
    std::memcpy(out, source.bytes.data() + source.at, n);
    source.at += n;
    return int(n);
}

// Reads the records before the first frame and that frame's descriptor; transparent is set from
// a graphics control extension on the way. False when the file ends first or is damaged.
bool readToFirstFrame(GifFileType* gif, int& transparent) {
    for (;;) {
        GifRecordType type{};
        if (DGifGetRecordType(gif, &type) == GIF_ERROR) return false;
        if (type == IMAGE_DESC_RECORD_TYPE) return DGifGetImageDesc(gif) == GIF_OK;
        if (type != EXTENSION_RECORD_TYPE) return false;
        int code = 0;
        GifByteType* block = nullptr;
        if (DGifGetExtension(gif, &code, &block) == GIF_ERROR) return false;
        GraphicsControlBlock control{};
        if (code == GRAPHICS_EXT_FUNC_CODE && block &&
            DGifExtensionToGCB(block[0], block + 1, &control) == GIF_OK)
            transparent = control.TransparentColor;
        while (block)
            if (DGifGetExtensionNext(gif, &block) == GIF_ERROR) return false;
    }
}

// The order in which a frame's rows are stored: an interlaced frame keeps every eighth row from
// 0, every eighth from 4, every fourth from 2, then every second from 1.
std::vector<int> gifRowOrder(int height, bool interlaced) {
    std::vector<int> rows;
    rows.reserve(size_t(height));
    if (!interlaced) {
        rows.resize(size_t(height));
        std::iota(rows.begin(), rows.end(), 0);
        return rows;
    }
    constexpr int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
    for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < height; y += step[pass])
            rows.push_back(y);
    return rows;
}

// The first frame on its logical screen (widened when the frame reaches past it); the rest of the
// screen stays transparent, as do the frame's transparent index and indexes past its palette.
std::optional<Decoded> decodeGIF(Bytes bytes) {
    GifSource source{bytes};
    int error = 0;
    const auto close = [](GifFileType* gif) { DGifCloseFile(gif, nullptr); };
    const std::unique_ptr<GifFileType, decltype(close)> gif(DGifOpen(&source, readGif, &error),
                                                            close);
    int transparent = NO_TRANSPARENT_COLOR;
    if (!gif || !readToFirstFrame(gif.get(), transparent)) return std::nullopt;
    const GifImageDesc frame = gif->Image;
    const ColorMapObject* palette = frame.ColorMap ? frame.ColorMap : gif->SColorMap;
    const int64_t width = std::max<int64_t>(gif->SWidth, int64_t(frame.Left) + frame.Width);
    const int64_t height = std::max<int64_t>(gif->SHeight, int64_t(frame.Top) + frame.Height);
    if (!palette || frame.Width <= 0 || frame.Height <= 0 || !acceptableSize(width, height))
        return std::nullopt;
    Image image = blankImage(int(width), int(height));
    std::vector<GifPixelType> line(size_t(frame.Width));
    for (const int y : gifRowOrder(frame.Height, frame.Interlace)) {
        if (DGifGetLine(gif.get(), line.data(), frame.Width) == GIF_ERROR) return std::nullopt;
        uint8_t* out = &image.rgba[(size_t(frame.Top + y) * size_t(width) + frame.Left) * 4];
        for (const GifPixelType index : line) {
            if (index != transparent && index < palette->ColorCount) {
                const GifColorType c = palette->Colors[index];
                out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
            }
            out += 4;
        }
    }
    return whole(std::move(image));
}

std::optional<Decoded> decodeWebP(Bytes bytes) {
    WebPBitstreamFeatures features{};
    if (WebPGetFeatures(bytes.data(), bytes.size(), &features) != VP8_STATUS_OK ||
        !acceptableSize(features.width, features.height))
        return std::nullopt;
    Image image = blankImage(features.width, features.height);
    if (!WebPDecodeRGBAInto(bytes.data(), bytes.size(), image.rgba.data(), image.rgba.size(),
                            image.width * 4))
        return std::nullopt;
    if (features.has_alpha) premultiply(image);
    return whole(std::move(image));
}

} // namespace

std::optional<Decoded> decodePicture(std::span<const uint8_t> bytes, int reduceFor) {
    if (hasAt(bytes, 0, "\xFF\xD8\xFF")) return decodeJPEG(bytes, reduceFor);
    if (hasAt(bytes, 0, "\x89PNG\r\n\x1A\n")) return decodePNG(bytes);
    if (hasAt(bytes, 0, "GIF87a") || hasAt(bytes, 0, "GIF89a")) return decodeGIF(bytes);
    if (hasAt(bytes, 0, "RIFF") && hasAt(bytes, 8, "WEBP")) return decodeWebP(bytes);
    return std::nullopt;
}

std::string encodeJPEG(const Image& image, int quality) {
    const TJHandle tj(tjInitCompress(), tjDestroy);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    const bool ok = tj && tjCompress2(tj.get(), image.rgba.data(), image.width, 0, image.height,
                                      TJPF_RGBX, &out, &size, TJSAMP_420, quality, 0) == 0;
    std::string jpeg = ok ? std::string(reinterpret_cast<const char*>(out), size) : "";
    tjFree(out);
    return jpeg;
}

} // namespace vire::picture
