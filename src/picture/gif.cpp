// The first frame of a GIF through giflib, row by row, on its logical screen (widened when the
// frame reaches past it); the rest of the screen stays transparent, as do the frame's transparent
// index and indexes past its palette.
//
// An interlaced frame stores every eighth row from 0, every eighth from 4, every fourth from 2,
// then every second from 1. One reader per pass reads the file side by side with the others, each
// starting where its pass starts, so that rows go out in order without holding the frame.
#include <gif_lib.h>

#include <algorithm>
#include <array>
#include <memory>
#include <utility>

#include "picture/decoders.h"

namespace vire::picture {

namespace {

struct GifPass {
    int start = 0, step = 1;

    int rows(int height) const { return height > start ? (height - start + step - 1) / step : 0; }
    bool holds(int row) const { return row >= start && (row - start) % step == 0; }
};

constexpr GifPass wholeFrame{0, 1};
constexpr std::array<GifPass, 4> interlacePasses{{{0, 8}, {4, 8}, {2, 4}, {1, 2}}};

struct GifReader {
    SourceReader input;
    GifFileType* gif = nullptr;
    int transparent = NO_TRANSPARENT_COLOR;

    explicit GifReader(const Source& source) : input(source) {}
    ~GifReader() { DGifCloseFile(gif, nullptr); }
    GifReader(const GifReader&) = delete;
    GifReader& operator=(const GifReader&) = delete;
};

int readGif(GifFileType* gif, GifByteType* out, int wanted) {
    auto& input = *static_cast<SourceReader*>(gif->UserData);
    return input.read({out, size_t(wanted)}) ? wanted : 0;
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

bool openGif(GifReader& r) {
    int error = 0;
    r.gif = DGifOpen(&r.input, readGif, &error);
    return r.gif && readToFirstFrame(r.gif, r.transparent);
}

bool sameFrame(const GifImageDesc& a, const GifImageDesc& b) {
    return a.Left == b.Left && a.Top == b.Top && a.Width == b.Width && a.Height == b.Height &&
           a.Interlace == b.Interlace;
}

// A reader of the same file whose next line is the first of the given pass; nothing when the file
// reads differently this time or is damaged before that.
std::unique_ptr<GifReader> readerAtPass(const Source& source, const GifImageDesc& frame,
                                        size_t pass, std::vector<GifPixelType>& scratch) {
    auto r = std::make_unique<GifReader>(source);
    if (!openGif(*r) || !sameFrame(r->gif->Image, frame)) return nullptr;
    for (size_t earlier = 0; earlier < pass; ++earlier)
        for (int i = interlacePasses[earlier].rows(frame.Height); i > 0; --i)
            if (DGifGetLine(r->gif, scratch.data(), frame.Width) == GIF_ERROR) return nullptr;
    return r;
}

// The frame's line at its place on a screen row that starts transparent.
void paintLine(const std::vector<GifPixelType>& line, const ColorMapObject& palette,
               int transparent, uint8_t* out) {
    for (const GifPixelType index : line) {
        if (index != transparent && index < palette.ColorCount) {
            const GifColorType c = palette.Colors[index];
            out[0] = c.Red, out[1] = c.Green, out[2] = c.Blue, out[3] = 255;
        }
        out += 4;
    }
}

// Where each pass's lines come from: the first reader is at the first pass already, and an
// interlaced frame takes a reader for each other pass, kept in more. False when one is not had.
bool passReaders(const Source& source, GifReader& first,
                 std::vector<std::unique_ptr<GifReader>>& more,
                 std::vector<std::pair<GifPass, GifFileType*>>& passes) {
    const GifImageDesc& frame = first.gif->Image;
    passes = {{frame.Interlace ? interlacePasses[0] : wholeFrame, first.gif}};
    std::vector<GifPixelType> scratch(size_t(frame.Width));
    for (size_t pass = 1; frame.Interlace && pass < interlacePasses.size(); ++pass) {
        if (interlacePasses[pass].rows(frame.Height) == 0) continue;
        more.push_back(readerAtPass(source, frame, pass, scratch));
        if (!more.back()) return false;
        passes.emplace_back(interlacePasses[pass], more.back()->gif);
    }
    return true;
}

} // namespace

bool decodeGIF(const Source& source, const PictureSink& sink) {
    GifReader first(source);
    if (!openGif(first)) return false;
    const GifImageDesc frame = first.gif->Image;
    const ColorMapObject* palette = frame.ColorMap ? frame.ColorMap : first.gif->SColorMap;
    const int64_t width = std::max<int64_t>(first.gif->SWidth, int64_t(frame.Left) + frame.Width);
    const int64_t height = std::max<int64_t>(first.gif->SHeight, int64_t(frame.Top) + frame.Height);
    std::vector<std::unique_ptr<GifReader>> more;
    std::vector<std::pair<GifPass, GifFileType*>> passes;
    if (!palette || frame.Width <= 0 || frame.Height <= 0 || !acceptableSize(width, height) ||
        !passReaders(source, first, more, passes))
        return false;

    std::vector<GifPixelType> line(size_t(frame.Width));
    std::vector<uint8_t> row(size_t(width) * 4);
    sink.start({int(width), int(height)}, {int(width), int(height)});
    for (int y = 0; y < height; ++y) {
        std::fill(row.begin(), row.end(), 0);
        const int frameRow = y - frame.Top;
        const bool inFrame = frameRow >= 0 && frameRow < frame.Height;
        for (const auto& [pass, gif] : passes) {
            if (!inFrame || !pass.holds(frameRow)) continue;
            if (DGifGetLine(gif, line.data(), frame.Width) == GIF_ERROR) return false;
            paintLine(line, *palette, first.transparent, &row[size_t(frame.Left) * 4]);
        }
        sink.putRow(row.data());
    }
    return true;
}

} // namespace vire::picture
