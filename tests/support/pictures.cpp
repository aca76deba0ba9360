/*
 * Builds test images in memory: filled and photoLike make RGBA Pixels, and the encoders turn
 * Pixels or fixed patterns into JPEG, CMYK JPEG, PNG, WebP and GIF bytes, with decodeJPEG going
 * back. Each encoder collects its output in a std::string, either through a write callback or by
 * copying a buffer the library allocated and then freeing it. Errors the libraries report become
 * std::runtime_error through check. The generators depend only on their sizes, so the same size
 * gives the same pixels.
 */
#include "support/pictures.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>
#include <webp/encode.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio> // before jpeglib.h, which uses FILE
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include <jpeglib.h>

#include "icon/icon.h"

namespace vire::test {

namespace {

using TJHandle = std::unique_ptr<void, decltype(&tjDestroy)>;

// Rounds to nearest and clamps, so 127.6 gives 128, 300.4 gives 255 and -3 gives 0.
uint8_t clampByte(double v) {
    return uint8_t(std::clamp(std::lround(v), 0L, 255L));
}

// Mixes both coordinates with unsigned wraparound; the result depends only on x and y, so the
// grain repeats exactly between calls.
uint32_t grainHash(uint32_t x, uint32_t y) {
    uint32_t h = x * 374761393u + y * 668265263u;
    h = (h ^ (h >> 13)) * 1274126177u;
    return h ^ (h >> 16);
}

// Smooth waves of a different period per channel, along one axis.
std::vector<std::array<double, 3>> waves(int n, double phase) {
    // Channel c has amplitude 45 and advances (3 + 2c) / n radians a step, so across n samples red
    // spans 3 radians, green 5 and blue 7; phase is scaled by c, leaving red unshifted.
    std::vector<std::array<double, 3>> out(size_t(n), std::array<double, 3>{});
    for (int i = 0; i < n; ++i)
        for (int c = 0; c < 3; ++c)
            out[size_t(i)][size_t(c)] = 45 * std::sin((3 + 2 * c) * double(i) / n + phase * c);
    return out;
}

// giflib's output callback: appends to the std::string given to EGifOpen and reports all n bytes
// as written.
int writeGif(GifFileType* gif, const GifByteType* data, int n) {
    static_cast<std::string*>(gif->UserData)
        ->append(reinterpret_cast<const char*>(data), size_t(n));
    return n;
}

// Owned by the caller; null for an empty palette.
ColorMapObject* colorMap(const std::vector<std::array<uint8_t, 3>>& palette) {
    // Null makes giflib write no colour table.
    if (palette.empty()) return nullptr;
    std::vector<GifColorType> colors;
    for (const auto& c : palette)
        colors.push_back({c[0], c[1], c[2]});
    return GifMakeMapObject(int(colors.size()), colors.data());
}

// Turns a false result into a runtime_error carrying what.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

// Rows in the order a GIF stores them.
std::vector<int> storedRows(int height, bool interlaced) {
    // Height 10 interlaced gives 0, 8, then 4, then 2, 6, then 1, 3, 5, 7, 9; not interlaced,
    // simply 0 to 9.
    std::vector<int> rows;
    const int starts[] = {0, 4, 2, 1}, steps[] = {8, 8, 4, 2};
    for (int pass = 0; pass < (interlaced ? 4 : 1); ++pass)
        for (int y = interlaced ? starts[pass] : 0; y < height; y += interlaced ? steps[pass] : 1)
            rows.push_back(y);
    return rows;
}

void putFrame(GifFileType* gif, const GifFrame& f) {
    // The graphics control extension must precede the image it applies to, and is written only
    // when the frame has a transparent index.
    if (f.transparent >= 0) {
        GraphicsControlBlock control{};
        control.TransparentColor = f.transparent;
        GifByteType extension[4];
        const size_t n = EGifGCBToExtension(&control, extension);
        check(EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(n), extension) == GIF_OK,
              "gif extension");
    }
    // The local map is needed only by EGifPutImageDesc and is freed before check can throw.
    ColorMapObject* local = colorMap(f.palette);
    const bool described =
        EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, f.interlaced, local) == GIF_OK;
    GifFreeMapObject(local);
    check(described, "gif frame");
    // indexes hold rows in display order and must have width times height entries; each row is
    // copied out in storage order.
    for (const int y : storedRows(f.height, f.interlaced)) {
        std::vector<GifPixelType> line(f.indexes.begin() + y * f.width,
                                       f.indexes.begin() + (y + 1) * f.width);
        check(EGifPutLine(gif, line.data(), f.width) == GIF_OK, "gif line");
    }
}

// libpng's write callback, appending to the string set with png_set_write_fn.
void appendPng(png_structp png, png_bytep data, size_t size) {
    static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<char*>(data), size);
}

// Sixteen colours, the last four partly or fully transparent.
void setPngPalette(png_structp png, png_infop info) {
    // Entry 2, for one, is (34, 229, 202).
    std::array<png_color, 16> colors{};
    for (size_t i = 0; i < colors.size(); ++i)
        colors[i] = {uint8_t(i * 17), uint8_t(255 - i * 13), uint8_t(i * 101 % 256)};
    png_set_PLTE(png, info, colors.data(), int(colors.size()));
    std::array<png_byte, 16> alpha{};
    alpha.fill(255);
    // Entries 12 to 15 get alpha 0, 60, 128 and 200; all others stay opaque.
    alpha[12] = 0, alpha[13] = 60, alpha[14] = 128, alpha[15] = 200;
    png_set_tRNS(png, info, alpha.data(), int(alpha.size()), nullptr);
}

} // namespace

// width times height times 4 bytes, each pixel a copy of rgba; a zero size gives no bytes.
Pixels filled(int width, int height, std::array<uint8_t, 4> rgba) {
    Pixels p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    for (size_t i = 0; i < p.rgba.size(); i += 4)
        std::memcpy(&p.rgba[i], rgba.data(), 4);
    return p;
}

Pixels photoLike(int width, int height) {
    const auto across = waves(width, 0.7), down = waves(height, 1.9);
    Pixels p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            // x*7/width cuts the width into 7 bands and y*5/height the height into 5; a pixel is
            // lit when the two band numbers sum to a multiple of 3, so the top-left block is lit.
            const bool lit = (x * 7 / width + y * 5 / height) % 3 == 0; // hard-edged blocks
            // Grain lies in -8..8.
            const int grain = int(grainHash(uint32_t(x), uint32_t(y)) % 17) - 8;
            uint8_t* out = &p.rgba[(size_t(y) * size_t(width) + size_t(x)) * 4];
            for (size_t c = 0; c < 3; ++c)
                out[c] = clampByte(110 + across[size_t(x)][c] + down[size_t(y)][c] +
                                   (lit ? 50 : 0) + grain);
            out[3] = 255;
        }
    }
    return p;
}

std::string jpegOf(const Pixels& pixels, int quality) {
    // The handle is destroyed with tjDestroy on every path, throws included.
    const TJHandle tj(tjInitCompress(), tjDestroy);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    // Pitch 0 means rows of width times 4 bytes; chroma is subsampled 4:2:0. A null handle stops
    // before compressing.
    check(tj && tjCompress2(tj.get(), pixels.rgba.data(), pixels.width, 0, pixels.height, TJPF_RGBA,
                            &out, &size, TJSAMP_420, quality, 0) == 0,
          "jpeg encoding");
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    // The buffer was allocated by TurboJPEG, so it goes back through tjFree.
    tjFree(out);
    return jpeg;
}

// libjpeg's own compressor: the TurboJPEG API writes neither plain CMYK nor a file without the
// marker.
std::string inkJpegOf(int width, int height, std::array<uint8_t, 4> ink, InkJpeg form) {
    // libjpeg needs input_components and in_color_space set before jpeg_set_defaults, which reads
    // them; jpeg_set_colorspace then picks how the data is stored.
    jpeg_compress_struct info{};
    jpeg_error_mgr errors{};
    info.err = jpeg_std_error(&errors);
    jpeg_create_compress(&info);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&info, &out, &size);
    info.image_width = JDIMENSION(width);
    info.image_height = JDIMENSION(height);
    info.input_components = 4;
    info.in_color_space = JCS_CMYK;
    jpeg_set_defaults(&info);
    jpeg_set_colorspace(&info, form == InkJpeg::adobeYcck ? JCS_YCCK : JCS_CMYK);
    const bool adobe = form != InkJpeg::plainCmyk;
    // jpeg_set_colorspace turns the Adobe marker on for CMYK and YCCK; setting it afterwards is
    // what removes it for plainCmyk.
    info.write_Adobe_marker = adobe;
    jpeg_set_quality(&info, 95, TRUE);
    jpeg_start_compress(&info, TRUE);
    // One row serves every scanline, since every pixel is alike; under the marker inks are
    // inverted, so (0, 128, 255, 10) is stored as (255, 127, 0, 245).
    std::vector<uint8_t> row(size_t(width) * 4);
    for (size_t i = 0; i < row.size(); ++i)
        row[i] = adobe ? uint8_t(255 - ink[i % 4]) : ink[i % 4];
    JSAMPROW rows[] = {row.data()};
    // Writes the same row once per scanline until every one is done.
    while (info.next_scanline < info.image_height)
        jpeg_write_scanlines(&info, rows, 1);
    jpeg_finish_compress(&info);
    jpeg_destroy_compress(&info);
    std::string jpeg(reinterpret_cast<const char*>(out), size);
    // jpeg_mem_dest's buffer is released with free, as libjpeg requires.
    std::free(out);
    return jpeg;
}

std::string pngOf(const Pixels& pixels) {
    // Goes through encodePNG from icon/icon.h rather than libpng directly.
    return encodePNG(pixels.rgba, pixels.width, pixels.height);
}

std::string patternPng(int width, int height, int colorType, int bitDepth, bool interlaced) {
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    std::string out;
    png_set_write_fn(png, &out, appendPng, nullptr);
    png_set_IHDR(png, info, png_uint_32(width), png_uint_32(height), bitDepth, colorType,
                 interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    // The palette and transparency must be set before png_write_info writes the header chunks.
    if (colorType == PNG_COLOR_TYPE_PALETTE) setPngPalette(png, info);
    png_write_info(png, info);
    png_set_packing(png); // depths below 8 take a byte a sample here
    // One channel for grey or palette, up to four for RGBA.
    const int channels = png_get_channels(png, info);
    const int bytes = bitDepth == 16 ? 2 : 1;
    // The largest sample of the depth, for example 15 at depth 4.
    const unsigned top = (1u << bitDepth) - 1;
    auto rows = std::vector<std::vector<png_byte>>(size_t(height));
    std::vector<png_bytep> pointers;
    for (int y = 0; y < height; ++y) {
        auto& row = rows[size_t(y)];
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < channels; ++c) {
                // At depth 4, x = 1, y = 0, c = 0 gives 44 * 263 = 11572, and 11572 % 16 = 4.
                const unsigned v =
                    unsigned(x * 37 + y * 91 + c * 53 + (x ^ y) * 7) * 263 % (top + 1);
                // At depth 16 the high byte comes first, as PNG stores samples.
                if (bytes == 2) row.push_back(png_byte(v >> 8));
                row.push_back(png_byte(v));
            }
        pointers.push_back(row.data());
    }
    // rows outlives this call, so every pointer stays valid while libpng reads it.
    png_write_image(png, pointers.data());
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    return out;
}

std::string webpOf(const Pixels& pixels, bool lossless) {
    uint8_t* out = nullptr;
    const int stride = pixels.width * 4;
    // Lossy encoding uses quality 90; a size of 0 means encoding failed.
    const size_t size =
        lossless
            ? WebPEncodeLosslessRGBA(pixels.rgba.data(), pixels.width, pixels.height, stride, &out)
            : WebPEncodeRGBA(pixels.rgba.data(), pixels.width, pixels.height, stride, 90, &out);
    check(size > 0, "webp encoding");
    std::string webp(reinterpret_cast<const char*>(out), size);
    // The buffer comes from libwebp and goes back through WebPFree.
    WebPFree(out);
    return webp;
}

std::string gifOf(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                  const std::vector<GifFrame>& frames) {
    std::string out;
    int error = 0;
    // &out becomes the user data writeGif appends to.
    GifFileType* gif = EGifOpen(&out, writeGif, &error);
    check(gif != nullptr, "gif open");
    // true selects the GIF89a header.
    EGifSetGifVersion(gif, true);
    ColorMapObject* global = colorMap(palette);
    // Colour resolution 8, background index 0; the global map is freed before check can throw.
    const bool screen = EGifPutScreenDesc(gif, width, height, 8, 0, global) == GIF_OK;
    GifFreeMapObject(global);
    // On any failure the file is closed before rethrowing, so the handle is released.
    try {
        check(screen, "gif screen");
        for (const GifFrame& f : frames)
            putFrame(gif, f);
    } catch (...) {
        EGifCloseFile(gif, &error);
        throw;
    }
    // Closing writes the trailer; the handle is released even when this throws.
    check(EGifCloseFile(gif, &error) == GIF_OK, "gif close");
    return out;
}

Pixels decodeJPEG(const std::string& bytes) {
    const TJHandle tj(tjInitDecompress(), tjDestroy);
    const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
    int width = 0, height = 0, subsampling = 0, colorspace = 0;
    // The header read gives the size the buffer needs before decoding.
    check(tj && tjDecompressHeader3(tj.get(), data, bytes.size(), &width, &height, &subsampling,
                                    &colorspace) == 0,
          "not a JPEG");
    Pixels p{width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
    // Pitch 0 means tightly packed rows of width times 4 bytes.
    check(tjDecompress2(tj.get(), data, bytes.size(), p.rgba.data(), width, 0, height, TJPF_RGBA,
                        0) == 0,
          "bad JPEG");
    return p;
}

} // namespace vire::test
