// What the decoders share, and the decoders themselves (one file each). Each checks the declared
// size before allocating, treats its library's warnings about damaged data as failures, and hands
// rows to the sink as they are decoded.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "picture/picture.h"

namespace vire::picture {

bool acceptableSize(int64_t width, int64_t height);

// Straight alpha to premultiplied, in place.
void premultiplyRow(uint8_t* rgba, size_t width);

// Reads a source from its start in order, a buffer at a time.
class SourceReader {
  public:
    explicit SourceReader(const Source& source);

    // What is left of the last buffer, or the next one; empty at the end of the data.
    std::span<const uint8_t> nextChunk();
    // Copies the next out.size() bytes; false when the data ends first.
    bool read(std::span<uint8_t> out);
    void skip(uint64_t count);

  private:
    const Source& source;
    std::vector<uint8_t> buffer;
    std::span<const uint8_t> pending; // read from the source, not yet handed out
    uint64_t offset = 0;              // of the source's next unread byte
};

// A share of the memory set aside for pictures that a library holds whole (a progressive JPEG's
// coefficients, a WebP picture and its file), one budget for all the thumbnails under way: taking
// it waits until the bytes fit beside the other shares, or, for more than the whole budget, until
// no other share is held. Shares are handed out in the order they were asked for.
class WholePictureShare {
  public:
    explicit WholePictureShare(size_t bytes);
    ~WholePictureShare();
    WholePictureShare(const WholePictureShare&) = delete;
    WholePictureShare& operator=(const WholePictureShare&) = delete;

  private:
    size_t taken;
};

bool decodeJPEG(const Source& source, int reduceFor, const PictureSink& sink);
bool decodePNG(const Source& source, const PictureSink& sink);
bool decodeGIF(const Source& source, const PictureSink& sink);
bool decodeWebP(const Source& source, int reduceFor, const PictureSink& sink);

} // namespace vire::picture
