// Pictures for thumbnails: decoding JPEG, PNG, GIF and WebP, Catmull-Rom resampling and JPEG
// encoding, all over premultiplied RGBA. Pictures pass through row by row, so that a thumbnail
// holds a few rows of its picture at a time, never the whole of it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vire::picture {

struct Size {
    int width = 0;
    int height = 0;

    bool operator==(const Size&) const = default;
};

// 8 bits per channel, premultiplied alpha, row by row without padding.
struct Image {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    Size size() const { return {width, height}; }
};

// Fully transparent.
inline Image blankImage(int width, int height) {
    return {width, height, std::vector<uint8_t>(size_t(width) * size_t(height) * 4)};
}

// Larger pictures are refused before anything is allocated for them: a small hostile file can
// declare any size. A fuzzing build takes a smaller bound: its instrumented resampler is many
// times slower, and every size check is still reached.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr int64_t maxPixels = int64_t(1) << 22;
#else
inline constexpr int64_t maxPixels = int64_t(1) << 27;
#endif

// The picture scaled so that its longer side is longSide, never enlarged; each side is rounded
// down and kept at least 1.
Size fitLongSide(Size full, int longSide);

// A picture's bytes, read at any offset: several decoders can read one file side by side (the
// passes of an interlaced picture), and nothing needs the whole file in memory.
struct Source {
    uint64_t size = 0;
    // Fills out from offset; fewer bytes only where the data ends or cannot be read.
    std::function<size_t(uint64_t offset, std::span<uint8_t> out)> readAt;
};

// Bytes in memory, which must outlive the source.
Source memorySource(std::span<const uint8_t> bytes);

// Takes a picture's rows top to bottom, each width × 4 bytes of premultiplied RGBA that stay valid
// only during the call.
using RowSink = std::function<void(const uint8_t* rgba)>;

// Where a decoder delivers a picture: its own size and the size of the rows to come (smaller when
// the decoder reduced the picture, see decodePicture) once they are known, then its rows.
struct PictureSink {
    std::function<void(Size full, Size rows)> start;
    RowSink putRow;
};

// Decodes a JPEG, PNG, GIF (its first frame) or WebP picture, recognised by its content, into the
// sink. Orientation tags are not applied. When reduceFor is above 0 the decoder may deliver the
// picture already reduced, as long as both sides stay at least twice fitLongSide(full,
// reduceFor), so that resampling still makes the final reduction. False for anything else or
// damaged data, which the sink may have seen a part of by then.
bool decodePicture(const Source& source, int reduceFor, const PictureSink& sink);

struct Decoded {
    Image image;
    Size full; // the picture's own size; image may be smaller (see decodePicture)
};

// The same into memory; nothing for anything but a readable picture.
std::optional<Decoded> decodePicture(std::span<const uint8_t> bytes, int reduceFor = 0);

// A sink that resamples a picture of size from, arriving row by row, to size to with the
// Catmull-Rom cubic (B = 0, C = 0.5), separably; when shrinking, the kernel is widened by the
// reduction factor. Each output row goes to out as soon as the last row it needs has arrived.
RowSink catmullRomRows(Size from, Size to, RowSink out);

// The whole picture resampled in memory, as catmullRomRows does it.
Image resizeCatmullRom(const Image& source, Size to);

// A baseline JPEG made row by row. It has no alpha: premultiplied colours are the picture over
// black.
class JpegWriter {
  public:
    JpegWriter(Size size, int quality);
    ~JpegWriter();
    JpegWriter(const JpegWriter&) = delete;
    JpegWriter& operator=(const JpegWriter&) = delete;

    void putRow(const uint8_t* rgba);
    // The JPEG after the last row; empty when encoding failed or rows are missing.
    std::string finish();

  private:
    struct Compressor;
    std::unique_ptr<Compressor> compressor;
};

// The whole image as a JPEG, as JpegWriter makes it; empty on failure.
std::string encodeJPEG(const Image& image, int quality);

// The picture as a JPEG whose longer side is longSide (never enlarged), decoded, resampled and
// encoded as its rows arrive. Empty when the source is no picture decodePicture reads, or
// encoding failed.
std::string thumbnailJPEG(const Source& source, int longSide, int quality);

} // namespace vire::picture
