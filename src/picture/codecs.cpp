// The decoders and the JPEG encoder, each through its format's own library. Every decoder checks
// the declared size before allocating and treats the library's warnings about damaged data as
// failures.
#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/decode.h>

#include <algorithm>
#include <csetjmp>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstring>
#include <memory>
#include <numeric>
#include <string_view>

#include <jpeglib.h>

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

// A progressive file of more scans than this is taken as hostile: each scan is another pass.
constexpr int maxJpegScans = 500;

// libjpeg reports a failure by longjmp to failed: no frame between the jump and its landing (our
// callbacks, libjpeg's own, the steps run by jpegStep) holds an object that needs a destructor.
struct JpegReader {
    jpeg_decompress_struct info{};
    jpeg_error_mgr errors{};
    jpeg_progress_mgr progress{};
    std::jmp_buf failed{};
    bool created = false;

    JpegReader(const JpegReader&) = delete;
    JpegReader& operator=(const JpegReader&) = delete;
    JpegReader();
    ~JpegReader() {
        if (created) jpeg_destroy_decompress(&info);
    }
};

[[noreturn]] void stopJpeg(j_common_ptr reader) {
    std::longjmp(static_cast<JpegReader*>(reader->client_data)->failed, 1);
}

JpegReader::JpegReader() {
    info.err = jpeg_std_error(&errors);
    errors.error_exit = stopJpeg;
    // Damaged or truncated data only draws warnings: they stop the decoding too.
    errors.emit_message = [](j_common_ptr reader, int level) {
        if (level < 0) stopJpeg(reader);
    };
    progress.progress_monitor = [](j_common_ptr reader) {
        if (reinterpret_cast<j_decompress_ptr>(reader)->input_scan_number > maxJpegScans)
            stopJpeg(reader);
    };
    info.client_data = this;
}

// Runs one step of libjpeg's; false when it gave up on the data.
template <class Step> bool jpegStep(JpegReader& r, Step step) {
    if (setjmp(r.failed)) return false;
    return step();
}

bool readJpegRows(jpeg_decompress_struct& info, uint8_t* out) {
    const size_t stride = size_t(info.output_width) * 4;
    while (info.output_scanline < info.output_height) {
        JSAMPROW row = out + info.output_scanline * stride;
        if (jpeg_read_scanlines(&info, &row, 1) != 1) return false;
    }
    return jpeg_finish_decompress(&info);
}

// Files with Adobe's marker hold CMYK inverted (255 is no ink), as Photoshop writes them; others
// hold ink amounts. Without a colour profile, each ink takes its share of the light off white.
void cmykToRgb(Image& image, bool inverted) {
    for (size_t i = 0; i < image.rgba.size(); i += 4) {
        uint8_t* p = &image.rgba[i];
        const unsigned light = inverted ? p[3] : 255u - p[3];
        for (int c = 0; c < 3; ++c)
            p[c] = uint8_t(((inverted ? p[c] : 255u - p[c]) * light + 127) / 255);
        p[3] = 255;
    }
}

std::optional<Decoded> decodeJPEG(Bytes bytes, int reduceFor) {
    JpegReader r;
    jpeg_decompress_struct& info = r.info;
    const bool started = jpegStep(r, [&] {
        jpeg_create_decompress(&info);
        r.created = true;
        info.progress = &r.progress;
        jpeg_mem_src(&info, bytes.data(), bytes.size());
        return jpeg_read_header(&info, TRUE) == JPEG_HEADER_OK;
    });
    if (!started || !acceptableSize(info.image_width, info.image_height)) return std::nullopt;
    const Size full{int(info.image_width), int(info.image_height)};
    // The library turns YCCK into CMYK; only RGB is left to do here.
    const bool cmyk = info.jpeg_color_space == JCS_CMYK || info.jpeg_color_space == JCS_YCCK;
    info.out_color_space = cmyk ? JCS_CMYK : JCS_EXT_RGBA;
    const tjscalingfactor scale =
        reduceFor > 0 ? jpegScale(full, fitLongSide(full, reduceFor)) : tjscalingfactor{1, 1};
    info.scale_num = unsigned(scale.num);
    info.scale_denom = unsigned(scale.denom);
    if (!jpegStep(r, [&] { return jpeg_start_decompress(&info); })) return std::nullopt;
    Image image = blankImage(int(info.output_width), int(info.output_height));
    if (!jpegStep(r, [&] { return readJpegRows(info, image.rgba.data()); })) return std::nullopt;
    if (cmyk) cmykToRgb(image, info.saw_Adobe_marker);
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
