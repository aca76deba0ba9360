// Pictures for thumbnails: decoding JPEG, PNG, GIF and WebP, Catmull-Rom resampling and JPEG
// encoding, all over premultiplied RGBA.
#pragma once

#include <cstdint>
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

struct Decoded {
    Image image;
    Size full; // the picture's own size; image may be smaller (see decodePicture)
};

// Decodes a JPEG, PNG, GIF (its first frame) or WebP picture, recognised by its content.
// Orientation tags are not applied. When reduceFor is above 0 the decoder may deliver the picture
// already reduced, as long as both sides stay at least twice fitLongSide(full, reduceFor), so
// that resampling still makes the final reduction. Nothing for anything else or damaged data.
std::optional<Decoded> decodePicture(std::span<const uint8_t> bytes, int reduceFor = 0);

// Resamples the whole picture to the given size with the Catmull-Rom cubic (B = 0, C = 0.5),
// separably; when shrinking, the kernel is widened by the reduction factor.
Image resizeCatmullRom(const Image& source, Size to);

// A baseline JPEG without alpha: premultiplied colours are the picture over black. Empty on
// failure.
std::string encodeJPEG(const Image& image, int quality);

} // namespace vire::picture
