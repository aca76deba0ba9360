// Test pictures made in memory with the same libraries the program decodes with.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "support/png_pixels.h"

namespace vire::test {

// Every pixel the same straight RGBA colour.
Pixels filled(int width, int height, std::array<uint8_t, 4> rgba);
// Opaque, with what makes photos hard to shrink well: gradients, sharp edges and fine grain; the
// same for the same size.
Pixels photoLike(int width, int height);

std::string jpegOf(const Pixels& pixels, int quality = 90);

// How a four-channel JPEG holds its inks: inverted (255 is no ink) under Adobe's marker, as
// Photoshop writes CMYK or YCCK, or as plain amounts without the marker.
enum class InkJpeg { adobeCmyk, adobeYcck, plainCmyk };
// Every pixel the same ink amounts (C, M, Y, K; 0 is none, 255 full).
std::string inkJpegOf(int width, int height, std::array<uint8_t, 4> ink, InkJpeg form);
std::string pngOf(const Pixels& pixels);
// A PNG of the given colour type (PNG_COLOR_TYPE_…) and bit depth, interlaced or not, whose samples
// follow a fixed pattern over the whole range of the depth; a palette one has a few entries
// partly or fully transparent.
std::string patternPng(int width, int height, int colorType, int bitDepth, bool interlaced);
std::string webpOf(const Pixels& pixels, bool lossless);

struct GifFrame {
    int left = 0, top = 0, width = 0, height = 0;
    std::vector<std::array<uint8_t, 3>> palette; // local; a power of two long, or empty
    int transparent = -1;                        // palette index, -1 for none
    std::vector<uint8_t> indexes;                // row by row
    bool interlaced = false;
};
// A GIF89a with the given global palette (may be empty) and frames.
std::string gifOf(int width, int height, const std::vector<std::array<uint8_t, 3>>& palette,
                  const std::vector<GifFrame>& frames);

// Decodes a JPEG to opaque RGBA; throws when the bytes are not one.
Pixels decodeJPEG(const std::string& bytes);

} // namespace vire::test
