// PNG through libpng, row by row, with the conversions libpng's simplified reader makes for 8-bit
// RGBA: palettes and grey expanded, 16 bits scaled to 8 with 16-bit files taken as linear where
// they carry no gamma, and the result in sRGB.
//
// An interlaced picture stores seven passes one after the other, and each finished row needs
// pixels from up to four of them (every other row from the last pass alone). Rather than hold the
// earlier passes, one reader per pass reads the file side by side with the others, each starting
// where its pass starts: the passes before it are decoded and dropped, which about doubles the
// decoding work and keeps memory at a few rows per pass.
#include <png.h>

#include <array>
#include <csetjmp>
#include <cstring>
#include <memory>

#include "picture/decoders.h"

namespace vire::picture {

namespace {

constexpr int adam7Passes = 7;

// libpng reports a failure by longjmp to its own buffer: no frame between the jump and its landing
// (our callbacks, libpng's own, the steps run by pngStep) holds an object that needs a destructor.
struct PngReader {
    png_structp png = nullptr;
    png_infop info = nullptr;
    SourceReader input;

    explicit PngReader(const Source& source);
    ~PngReader() { png_destroy_read_struct(&png, &info, nullptr); }
    PngReader(const PngReader&) = delete;
    PngReader& operator=(const PngReader&) = delete;
};

PngReader::PngReader(const Source& source) : input(source) {
    png = png_create_read_struct(
        PNG_LIBPNG_VER_STRING, nullptr, [](png_structp p, png_const_charp) { png_longjmp(p, 1); },
        [](png_structp, png_const_charp) {});
    if (png) info = png_create_info_struct(png);
}

void readPng(png_structp png, png_bytep out, size_t size) {
    if (!static_cast<SourceReader*>(png_get_io_ptr(png))->read({out, size}))
        png_error(png, "the file ends early");
}

template <class Step> bool pngStep(PngReader& r, Step step) {
    if (!r.info) return false;
    if (setjmp(png_jmpbuf(r.png))) return false;
    return step();
}

// What a reader knows once it has read the header.
struct PngHeader {
    png_uint_32 width = 0, height = 0;
    int bitDepth = 0, colorType = 0, interlace = 0;
    bool transparency = false;

    bool operator==(const PngHeader&) const = default;
    Size size() const { return {int(width), int(height)}; }
    bool hasAlpha() const { return (colorType & PNG_COLOR_MASK_ALPHA) || transparency; }
};

bool readPngHeader(PngReader& r, PngHeader& h) {
    return pngStep(r, [&] {
        png_set_read_fn(r.png, &r.input, readPng);
        // Damage libpng can read past, such as a bad checksum in an ancillary chunk, is let pass.
        png_set_benign_errors(r.png, 1);
        png_read_info(r.png, r.info);
        png_get_IHDR(r.png, r.info, &h.width, &h.height, &h.bitDepth, &h.colorType, &h.interlace,
                     nullptr, nullptr);
        h.transparency = png_get_valid(r.png, r.info, PNG_INFO_tRNS);
        return true;
    });
}

// 8-bit RGBA rows (of the pass being read, for an interlaced file).
bool convertToRgba(PngReader& r, const PngHeader& h) {
    return pngStep(r, [&] {
        png_set_expand(r.png);
        if (!(h.colorType & PNG_COLOR_MASK_COLOR)) png_set_gray_to_rgb(r.png);
        // The file's gamma where it has none, then the output's.
        png_set_alpha_mode_fixed(r.png, PNG_ALPHA_PNG,
                                 h.bitDepth == 16 ? PNG_GAMMA_LINEAR : PNG_DEFAULT_sRGB);
        if (h.bitDepth == 16) png_set_scale_16(r.png);
        if (!h.hasAlpha()) png_set_add_alpha(r.png, 0xFF, PNG_FILLER_AFTER);
        png_set_alpha_mode_fixed(r.png, PNG_ALPHA_PNG, PNG_DEFAULT_sRGB);
        png_read_update_info(r.png, r.info);
        return png_get_rowbytes(r.png, r.info) == size_t(h.width) * 4;
    });
}

bool readPngRow(PngReader& r, uint8_t* out) {
    return pngStep(r, [&] {
        png_read_row(r.png, out, nullptr);
        return true;
    });
}

bool passIsEmpty(const PngHeader& h, int pass) {
    return PNG_PASS_COLS(h.width, pass) == 0 || PNG_PASS_ROWS(h.height, pass) == 0;
}

// A reader of the same file whose next row is the first of the given pass; nothing when the file
// reads differently this time or is damaged before that.
std::unique_ptr<PngReader> readerAtPass(const Source& source, const PngHeader& expected, int pass,
                                        std::vector<uint8_t>& scratch) {
    auto r = std::make_unique<PngReader>(source);
    PngHeader h;
    if (!readPngHeader(*r, h) || h != expected || !convertToRgba(*r, h)) return nullptr;
    for (int earlier = 0; earlier < pass; ++earlier) {
        if (passIsEmpty(h, earlier)) continue;
        for (png_uint_32 row = 0; row < PNG_PASS_ROWS(h.height, earlier); ++row)
            if (!readPngRow(*r, scratch.data())) return nullptr;
    }
    return r;
}

void sendPngRow(const PngHeader& h, std::vector<uint8_t>& row, const PictureSink& sink) {
    if (h.hasAlpha()) premultiplyRow(row.data(), h.width);
    sink.putRow(row.data());
}

bool readInterlaced(const Source& source, const PngHeader& h, const PictureSink& sink) {
    std::vector<uint8_t> row(size_t(h.width) * 4), passRow(row.size());
    std::array<std::unique_ptr<PngReader>, adam7Passes> passes;
    for (int pass = 0; pass < adam7Passes; ++pass)
        if (!passIsEmpty(h, pass) && !(passes[size_t(pass)] = readerAtPass(source, h, pass, row)))
            return false;
    sink.start(h.size(), h.size());
    for (png_uint_32 y = 0; y < h.height; ++y) {
        for (int pass = 0; pass < adam7Passes; ++pass) {
            PngReader* r = passes[size_t(pass)].get();
            if (!r || !PNG_ROW_IN_INTERLACE_PASS(y, pass)) continue;
            if (!readPngRow(*r, passRow.data())) return false;
            for (png_uint_32 i = 0; i < PNG_PASS_COLS(h.width, pass); ++i)
                std::memcpy(&row[size_t(PNG_COL_FROM_PASS_COL(i, pass)) * 4], &passRow[i * 4], 4);
        }
        sendPngRow(h, row, sink);
    }
    return true;
}

} // namespace

bool decodePNG(const Source& source, const PictureSink& sink) {
    PngReader r(source);
    PngHeader h;
    if (!readPngHeader(r, h) || !acceptableSize(h.width, h.height)) return false;
    if (h.interlace == PNG_INTERLACE_ADAM7) return readInterlaced(source, h, sink);
    if (!convertToRgba(r, h)) return false;
    std::vector<uint8_t> row(size_t(h.width) * 4);
    sink.start(h.size(), h.size());
    for (png_uint_32 y = 0; y < h.height; ++y) {
        if (!readPngRow(r, row.data())) return false;
        sendPngRow(h, row, sink);
    }
    return true;
}

} // namespace vire::picture
