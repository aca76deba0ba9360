#include <gtest/gtest.h>

#include <endian.h>
#include <png.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "picture/decoders.h"
#include "picture/picture.h"
#include "support/pictures.h"

namespace vire {
namespace {

using picture::Image;
using picture::Size;
using Rgba = std::array<int, 4>;

std::span<const uint8_t> bytesOf(const std::string& s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::optional<picture::Decoded> decode(const std::string& bytes, int reduceFor = 0) {
    return picture::decodePicture(bytesOf(bytes), reduceFor);
}

Rgba pixelAt(const Image& image, int x, int y) {
    const uint8_t* p = &image.rgba[(size_t(y) * size_t(image.width) + size_t(x)) * 4];
    return {p[0], p[1], p[2], p[3]};
}

// Straight RGBA, 16×8: an opaque left half, a half-transparent white top right and a fully
// transparent (but green underneath) bottom right.
test::Pixels threeRegions() {
    test::Pixels p = test::filled(16, 8, {200, 40, 20, 255});
    for (int y = 0; y < 8; ++y)
        for (int x = 8; x < 16; ++x) {
            const std::array<uint8_t, 4> c = y < 4 ? std::array<uint8_t, 4>{255, 255, 255, 128}
                                                   : std::array<uint8_t, 4>{0, 255, 0, 0};
            std::memcpy(&p.rgba[(size_t(y) * 16 + size_t(x)) * 4], c.data(), 4);
        }
    return p;
}

TEST(Picture, EachFormatDecodesToPremultipliedPixels) {
    const test::Pixels regions = threeRegions();
    const Rgba opaque{200, 40, 20, 255}, halfWhite{128, 128, 128, 128}, clear{0, 0, 0, 0};
    // This one uses the screen's palette.
    test::GifFrame gif{0, 0, 16, 8, {}, 1, std::vector<uint8_t>(16 * 8, 0)};
    for (int y = 0; y < 8; ++y)
        for (int x = 8; x < 16; ++x)
            gif.indexes[size_t(y * 16 + x)] = 1;
    const struct {
        std::string name, bytes;
        Rgba left, topRight, bottomRight;
        int tolerance;
    } cases[] = {
        {"png", test::pngOf(regions), opaque, halfWhite, clear, 0},
        {"webp lossless", test::webpOf(regions, true), opaque, halfWhite, clear, 0},
        {"webp lossy", test::webpOf(regions, false), opaque, halfWhite, clear, 16},
        {"gif", test::gifOf(16, 8, {{200, 40, 20}, {0, 255, 0}}, {gif}), opaque, clear, clear, 0},
        {"jpeg", test::jpegOf(test::filled(16, 8, {200, 40, 20, 255})), opaque, opaque, opaque, 6},
    };
    for (const auto& c : cases) {
        const auto decoded = decode(c.bytes);
        ASSERT_TRUE(decoded) << c.name;
        EXPECT_EQ(decoded->full, (Size{16, 8})) << c.name;
        EXPECT_EQ(decoded->image.size(), (Size{16, 8})) << c.name;
        const std::pair<Rgba, Rgba> probes[] = {{pixelAt(decoded->image, 2, 2), c.left},
                                                {pixelAt(decoded->image, 13, 1), c.topRight},
                                                {pixelAt(decoded->image, 13, 6), c.bottomRight}};
        for (const auto& [got, want] : probes)
            for (size_t ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(got[ch], want[ch], c.tolerance) << c.name << " channel " << ch;
    }
}

// Scanners and print work write CMYK. Each ink takes its share of the light off white: C 0, M 128,
// Y 255 and K 64 leave red at 191, green at 191 × 127 / 255 and no blue.
TEST(Picture, CmykAndYcckJpegsDecodeToRgbAlsoWhenReduced) {
    const Rgba orange{191, 95, 0, 255};
    for (const test::InkJpeg form :
         {test::InkJpeg::adobeCmyk, test::InkJpeg::adobeYcck, test::InkJpeg::plainCmyk}) {
        const std::string jpeg = test::inkJpegOf(64, 32, {0, 128, 255, 64}, form);
        const auto decoded = decode(jpeg), reduced = decode(jpeg, 8);
        ASSERT_TRUE(decoded && reduced) << int(form);
        EXPECT_EQ(decoded->image.size(), (Size{64, 32}));
        EXPECT_EQ(reduced->full, (Size{64, 32}));
        EXPECT_EQ(reduced->image.size(), (Size{16, 8})) << int(form); // a quarter, by the DCT
        for (const Image* image : {&decoded->image, &reduced->image}) {
            const Rgba got = pixelAt(*image, 5, 5);
            for (size_t ch = 0; ch < 4; ++ch)
                EXPECT_NEAR(got[ch], orange[ch], 4) << int(form) << " channel " << ch;
        }
    }
}

// A frame smaller than the screen, with its own palette and a transparent index, and a second
// frame that must not show.
TEST(Picture, GifFirstFrameWithLocalPaletteAndTransparency) {
    const std::vector<std::array<uint8_t, 3>> local{
        {255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {9, 9, 9}};
    for (const bool interlaced : {false, true}) {
        test::GifFrame first{1, 1, 3, 8, local, 3, {}, interlaced};
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 3; ++x)
                first.indexes.push_back(uint8_t((x + y) % 4));
        // Its own palette too: giflib leaks the previous frame's when a frame comes without one.
        const test::GifFrame second{
            0, 0, 5, 10, {{0, 0, 0}, {255, 255, 255}}, -1, std::vector<uint8_t>(50, 1)};
        const auto decoded =
            decode(test::gifOf(5, 10, {{0, 0, 0}, {255, 255, 255}}, {first, second}));
        ASSERT_TRUE(decoded) << interlaced;
        ASSERT_EQ(decoded->image.size(), (Size{5, 10}));
        for (int y = 0; y < 10; ++y) {
            for (int x = 0; x < 5; ++x) {
                Rgba want{0, 0, 0, 0};
                const bool inFrame = x >= 1 && x < 4 && y >= 1 && y < 9;
                const int index = (x - 1 + y - 1) % 4;
                if (inFrame && index != 3) {
                    const auto& c = local[size_t(index)];
                    want = {c[0], c[1], c[2], 255};
                }
                EXPECT_EQ(pixelAt(decoded->image, x, y), want)
                    << interlaced << " " << x << "," << y;
            }
        }
    }
}

// Declares width × height in a format's header, fixing the checksum where there is one.
std::string pngDeclaring(uint32_t width, uint32_t height) {
    std::string png = test::pngOf(test::filled(4, 4, {1, 2, 3, 255}));
    const uint32_t be[] = {htobe32(width), htobe32(height)};
    std::memcpy(&png[16], be, 8);
    const uint32_t crc = htobe32(uint32_t(crc32(0, reinterpret_cast<const Bytef*>(&png[12]), 17)));
    std::memcpy(&png[29], &crc, 4);
    return png;
}

std::string jpegDeclaring(uint16_t width, uint16_t height) {
    std::string jpeg = test::jpegOf(test::filled(8, 8, {1, 2, 3, 255}));
    const size_t sof = jpeg.find("\xFF\xC0");
    const uint16_t be[] = {htobe16(height), htobe16(width)};
    std::memcpy(&jpeg[sof + 5], be, 4);
    return jpeg;
}

// A lossless WebP's header holds width − 1 and height − 1 in 14 bits each.
std::string webpDeclaring(uint32_t width, uint32_t height) {
    std::string webp = test::webpOf(test::filled(4, 4, {1, 2, 3, 255}), true);
    const uint32_t bits = htole32((width - 1) | (height - 1) << 14);
    std::memcpy(&webp[21], &bits, 4);
    return webp;
}

// The encoder insists on a palette: the screen's two-colour one (six bytes after the 13-byte
// header) is taken out afterwards.
std::string gifWithoutPalette(test::GifFrame frame) {
    frame.palette.clear();
    std::string gif = test::gifOf(2, 2, {{0, 0, 0}, {255, 255, 255}}, {frame});
    gif[10] = char(gif[10] & 0x7F);
    return gif.erase(13, 6);
}

TEST(Picture, DamagedOrHostileDataIsRefused) {
    const test::Pixels photo = test::photoLike(64, 48);
    const test::GifFrame frame{0, 0, 2, 2, {{0, 0, 0}, {255, 255, 255}}, -1, {0, 1, 1, 0}};
    test::GifFrame noisy{0, 0, 64, 48, {{0, 0, 0}, {255, 255, 255}}, -1, {}};
    for (int i = 0; i < 64 * 48; ++i)
        noisy.indexes.push_back(uint8_t(i * 7919 % 13 % 2));
    test::GifFrame interlaced = noisy;
    interlaced.interlaced = true;
    const std::pair<std::string, std::string> whole[] = {
        {"jpeg", test::jpegOf(photo)},
        {"png", test::pngOf(photo)},
        {"interlaced png", test::patternPng(64, 48, PNG_COLOR_TYPE_RGB, 8, true)},
        {"webp lossless", test::webpOf(photo, true)},
        {"webp lossy", test::webpOf(photo, false)},
        {"gif", test::gifOf(64, 48, {}, {noisy})},
        {"interlaced gif", test::gifOf(64, 48, {}, {interlaced})},
    };
    std::vector<std::pair<std::string, std::string>> cases = {
        {"empty", ""},
        {"text", "just some words\n"},
        {"bmp", "BM" + std::string(60, '\0')},
        {"png of 100000 × 100000", pngDeclaring(100000, 100000)},
        {"jpeg of 65535 × 65535", jpegDeclaring(65535, 65535)},
        {"webp of 16384 × 16384", webpDeclaring(16384, 16384)},
        {"gif on a 65535 × 65535 screen", test::gifOf(65535, 65535, {}, {frame})},
        {"gif without any palette", gifWithoutPalette(frame)},
    };
    // The last cut takes the end of the picture data itself, past any closing chunk or marker.
    for (const auto& [format, bytes] : whole)
        for (const size_t keep : {size_t(8), bytes.size() / 2, bytes.size() - 16})
            cases.emplace_back(format + " cut to " + std::to_string(keep), bytes.substr(0, keep));
    for (const auto& [name, bytes] : cases)
        EXPECT_FALSE(decode(bytes)) << name;
    for (const auto& [format, bytes] : whole)
        EXPECT_TRUE(decode(bytes)) << format;
}

// Row by row, and pass by pass for an interlaced file, the decoder converts as libpng's own
// whole-picture reader does the same samples stored plainly: palettes, grey, transparency, 16 bits
// (linear without a gamma chunk). That reader is no reference for interlaced files: it gets those
// of 16 bits wrong.
TEST(Picture, PngRowsMatchLibpngsWholePictureReader) {
    const struct {
        int colorType, bitDepth;
    } layouts[] = {
        {PNG_COLOR_TYPE_RGB_ALPHA, 8}, {PNG_COLOR_TYPE_RGB_ALPHA, 16},  {PNG_COLOR_TYPE_RGB, 16},
        {PNG_COLOR_TYPE_GRAY, 1},      {PNG_COLOR_TYPE_GRAY_ALPHA, 16}, {PNG_COLOR_TYPE_PALETTE, 4},
    };
    // Sizes where some of the seven passes are empty, and one where none is.
    const Size sizes[] = {{1, 1}, {3, 2}, {5, 9}, {37, 21}};
    for (const auto& layout : layouts)
        for (const Size size : sizes) {
            const auto png = [&](bool interlaced) {
                return test::patternPng(size.width, size.height, layout.colorType, layout.bitDepth,
                                        interlaced);
            };
            test::Pixels want = test::decodePNG(png(false));
            for (size_t i = 0; i < want.rgba.size(); i += 4)
                for (size_t c = 0; c < 3; ++c)
                    want.rgba[i + c] = uint8_t((want.rgba[i + c] * want.rgba[i + 3] + 127) / 255);
            for (const bool interlaced : {false, true}) {
                const auto got = decode(png(interlaced));
                ASSERT_TRUE(got) << layout.colorType << "/" << layout.bitDepth << " " << interlaced;
                EXPECT_EQ(got->image.rgba, want.rgba)
                    << layout.colorType << "/" << layout.bitDepth << " " << interlaced << " "
                    << size.width << "x" << size.height;
            }
        }
}

struct MeanDifference {
    std::array<double, 4> perChannel{};
};

MeanDifference meanDifference(const Image& a, const Image& b) {
    MeanDifference d;
    for (size_t i = 0; i < a.rgba.size(); ++i)
        d.perChannel[i % 4] += std::abs(int(a.rgba[i]) - int(b.rgba[i]));
    for (double& v : d.perChannel)
        v /= double(a.rgba.size() / 4);
    return d;
}

TEST(Picture, ReducedJpegDecodingStaysWithinOnePercentOfFullResolution) {
    // The smallest scalings that keep twice the target: 1/2 (3/8 would give 600 < 640), then 1/8
    // and 1/4, each just meeting it.
    const struct {
        int width, height, longSide, reducedWidth;
    } cases[] = {{1600, 1200, 320, 800}, {1600, 1200, 100, 200}, {1200, 1600, 200, 300}};
    for (const auto& c : cases) {
        const std::string jpeg = test::jpegOf(test::photoLike(c.width, c.height));
        const auto reduced = decode(jpeg, c.longSide), full = decode(jpeg);
        ASSERT_TRUE(reduced && full);
        const Size target = picture::fitLongSide(full->full, c.longSide);
        EXPECT_EQ(reduced->full, full->full);
        EXPECT_EQ(reduced->image.width, c.reducedWidth);
        EXPECT_GE(reduced->image.width, 2 * target.width);
        EXPECT_GE(reduced->image.height, 2 * target.height);
        const Image a = picture::resizeCatmullRom(reduced->image, target);
        const Image b = picture::resizeCatmullRom(full->image, target);
        ASSERT_EQ(a.size(), b.size());
        const MeanDifference d = meanDifference(a, b);
        for (size_t ch = 0; ch < 4; ++ch)
            EXPECT_LE(d.perChannel[ch], 2.55) << c.width << "x" << c.height << " channel " << ch;
    }
}

// Lossy and lossless alike, the decoder's own scaler takes the picture down to twice the target's
// long side (320 × 240 for 160); lossy pictures with alpha are not scaled there.
TEST(Picture, ReducedWebPDecodingStaysWithinOnePercentOfFullResolution) {
    const test::Pixels photo = test::photoLike(800, 600);
    test::Pixels clear = photo;
    clear.rgba[3] = 0;
    const struct {
        std::string name, bytes;
        Size reduced;
    } cases[] = {
        {"lossy", test::webpOf(photo, false), {320, 240}},
        {"lossless", test::webpOf(photo, true), {320, 240}},
        {"lossy with alpha", test::webpOf(clear, false), {800, 600}},
    };
    for (const auto& c : cases) {
        const auto reduced = decode(c.bytes, 160), full = decode(c.bytes);
        ASSERT_TRUE(reduced && full) << c.name;
        EXPECT_EQ(reduced->full, (Size{800, 600})) << c.name;
        EXPECT_EQ(reduced->image.size(), c.reduced) << c.name;
        const Image a = picture::resizeCatmullRom(reduced->image, {160, 120});
        const Image b = picture::resizeCatmullRom(full->image, {160, 120});
        const MeanDifference d = meanDifference(a, b);
        for (size_t ch = 0; ch < 4; ++ch)
            EXPECT_LE(d.perChannel[ch], 2.55) << c.name << " channel " << ch;
    }
}

TEST(Picture, EncodedJpegIsBaselineWithAlphaDroppedOverBlack) {
    // Premultiplied: clear, half-transparent white, opaque red, in bands of 16.
    Image image{48, 16, {}};
    for (int y = 0; y < 16; ++y)
        for (int x = 0; x < 48; ++x) {
            const Rgba c = x < 16   ? Rgba{0, 0, 0, 0}
                           : x < 32 ? Rgba{128, 128, 128, 128}
                                    : Rgba{220, 0, 0, 255};
            image.rgba.insert(image.rgba.end(), c.begin(), c.end());
        }
    const std::string jpeg = picture::encodeJPEG(image, 78);
    EXPECT_NE(jpeg.find("\xFF\xC0"), std::string::npos); // baseline frame
    EXPECT_EQ(jpeg.find("\xFF\xC2"), std::string::npos); // no progressive frame
    const test::Pixels back = test::decodeJPEG(jpeg);
    ASSERT_EQ(back.width, 48);
    const std::pair<Rgba, Rgba> probes[] = {{back.at(8, 8), {0, 0, 0, 255}},
                                            {back.at(24, 8), {128, 128, 128, 255}},
                                            {back.at(40, 8), {220, 0, 0, 255}}};
    for (const auto& [got, want] : probes)
        for (size_t ch = 0; ch < 4; ++ch)
            EXPECT_NEAR(got[ch], want[ch], 6) << ch;
}

Image row(const std::vector<Rgba>& pixels) {
    Image image{int(pixels.size()), 1, {}};
    for (const Rgba& p : pixels)
        image.rgba.insert(image.rgba.end(), p.begin(), p.end());
    return image;
}

// Halving four pixels: the kernel widened by 2 puts the sources at distances 0.25 and 0.75 (and
// 1.25 beyond) from each output, weights 111/128, 111/128, 29/128 and −9/128, which sum to
// 242/128. So the first output is (111·p0 + 111·p1 + 29·p2 − 9·p3) / 242.
TEST(Resample, HalvingFourPixelsByHand) {
    const struct {
        std::vector<Rgba> in, out;
    } cases[] = {
        // 14605/242 = 60.35 and 53405/242 = 220.68
        {{{0, 0, 0, 255}, {100, 100, 100, 255}, {200, 200, 200, 255}, {255, 255, 255, 255}},
         {{60, 60, 60, 255}, {221, 221, 221, 255}}},
        // 28305/242 = 116.96 and −2295/242 = −9.48, which stops at 0
        {{{255, 255, 255, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}, {0, 0, 0, 255}},
         {{117, 117, 117, 255}, {0, 0, 0, 255}}},
        // Alpha 5100/242 = 21.07 under colour 7395/242 = 30.56: colour is held to alpha. Then
        // alpha 56610/242 = 233.93, colour 28305/242 = 116.96.
        {{{0, 0, 0, 0}, {0, 0, 0, 0}, {255, 255, 255, 255}, {0, 0, 0, 255}},
         {{21, 21, 21, 21}, {117, 117, 117, 234}}},
    };
    for (const auto& c : cases) {
        const Image out = picture::resizeCatmullRom(row(c.in), {2, 1});
        EXPECT_EQ(out.rgba, row(c.out).rgba);
    }
}

TEST(Resample, WeightsAreNormalisedAndEverySourcePixelCounts) {
    const Image uniform{1000, 30, std::vector<uint8_t>(1000 * 30 * 4, 77)};
    const Image shrunk = picture::resizeCatmullRom(uniform, {7, 3});
    EXPECT_EQ(shrunk.rgba, std::vector<uint8_t>(7 * 3 * 4, 77));

    for (int lit = 0; lit < 64; ++lit) {
        std::vector<Rgba> pixels(64, Rgba{0, 0, 0, 255});
        pixels[size_t(lit)] = {255, 255, 255, 255};
        const Image out = picture::resizeCatmullRom(row(pixels), {4, 1});
        int brightest = 0;
        for (size_t i = 0; i < out.rgba.size(); i += 4)
            brightest = std::max<int>(brightest, out.rgba[i]);
        EXPECT_GT(brightest, 0) << lit;
    }
}

// The separable sums written out directly, in double: every output pixel from every source pixel
// under the kernel, each axis's weights normalised, colours then held within 0..alpha.
double catmullRomAt(double x) {
    x = std::abs(x);
    return x < 1 ? (1.5 * x - 2.5) * x * x + 1 : x < 2 ? ((-0.5 * x + 2.5) * x - 4) * x + 2 : 0;
}

std::vector<double> weightsFor(int from, int to, int o) {
    const double scale = double(from) / to, widen = std::max(scale, 1.0);
    const double centre = (o + 0.5) * scale - 0.5;
    auto w = std::vector<double>(size_t(from));
    double sum = 0;
    for (int i = 0; i < from; ++i)
        sum += w[size_t(i)] = catmullRomAt((i - centre) / widen);
    for (double& v : w)
        v /= sum;
    return w;
}

Image referenceResize(const Image& source, Size to) {
    Image out = picture::blankImage(to.width, to.height);
    for (int oy = 0; oy < to.height; ++oy) {
        const std::vector<double> wy = weightsFor(source.height, to.height, oy);
        for (int ox = 0; ox < to.width; ++ox) {
            const std::vector<double> wx = weightsFor(source.width, to.width, ox);
            std::array<double, 4> sum{};
            for (int y = 0; y < source.height; ++y)
                for (int x = 0; x < source.width; ++x)
                    for (size_t c = 0; c < 4; ++c)
                        sum[c] += wy[size_t(y)] * wx[size_t(x)] * pixelAt(source, x, y)[c];
            uint8_t* p = &out.rgba[(size_t(oy) * size_t(to.width) + size_t(ox)) * 4];
            p[3] = uint8_t(std::clamp(std::lround(sum[3]), 0L, 255L));
            for (size_t c = 0; c < 3; ++c)
                p[c] = uint8_t(std::clamp(std::lround(sum[c]), 0L, long(p[3])));
        }
    }
    return out;
}

// Rows stream through: shrinking and enlarging, each axis alone and both, a picture with holes of
// transparency, against the sums written out.
TEST(Resample, RowByRowMatchesTheWholeSum) {
    test::Pixels straight = test::photoLike(57, 43);
    for (size_t i = 3; i < straight.rgba.size(); i += 4 * 7)
        straight.rgba[i] = uint8_t(i * 31 % 256);
    Image source{57, 43, straight.rgba};
    for (size_t i = 0; i < source.rgba.size(); i += 4)
        for (size_t c = 0; c < 3; ++c)
            source.rgba[i + c] = uint8_t(source.rgba[i + c] * source.rgba[i + 3] / 255);
    for (const Size to : {Size{13, 9}, Size{57, 5}, Size{6, 43}, Size{3, 1}, Size{80, 20}}) {
        const Image got = picture::resizeCatmullRom(source, to), want = referenceResize(source, to);
        ASSERT_EQ(got.size(), to);
        for (size_t i = 0; i < got.rgba.size(); ++i)
            ASSERT_NEAR(got.rgba[i], want.rgba[i], 1)
                << to.width << "x" << to.height << " at " << i;
    }
}

// The bytes as a source that notes how far into them the decoder has read.
picture::Source watched(const std::string& bytes, uint64_t& furthest) {
    const picture::Source inner = picture::memorySource(bytesOf(bytes));
    return {inner.size, [inner, &furthest](uint64_t offset, std::span<uint8_t> out) {
                const size_t n = inner.readAt(offset, out);
                furthest = std::max(furthest, offset + n);
                return n;
            }};
}

uint32_t noise(uint32_t i) {
    i = (i ^ (i >> 16)) * 0x45D9F3Bu;
    i = (i ^ (i >> 16)) * 0x45D9F3Bu;
    return i ^ (i >> 16);
}

// A tall picture's first thumbnail row needs only its first few rows: it comes out while most of
// the file is still unread, unless something holds the whole file or the whole picture. (An
// interlaced file's last pass is read from early on, so it has no place here.)
TEST(Picture, ThumbnailRowsComeOutBeforeTheFileIsHalfRead) {
    const test::Pixels tall = test::photoLike(256, 2048);
    test::GifFrame noisy{0, 0, 256, 2048, std::vector<std::array<uint8_t, 3>>(256), -1, {}};
    for (int i = 0; i < 256 * 2048; ++i)
        noisy.indexes.push_back(uint8_t(noise(uint32_t(i))));
    const std::pair<std::string, std::string> cases[] = {
        {"jpeg", test::jpegOf(tall, 98)},
        {"png", test::pngOf(tall)},
        {"gif", test::gifOf(256, 2048, {}, {noisy})},
    };
    for (const auto& [name, bytes] : cases) {
        uint64_t furthest = 0;
        std::optional<uint64_t> readBeforeFirstRow;
        picture::RowSink resampler;
        const picture::PictureSink rows{[&](Size full, Size rows) {
                                            resampler = picture::catmullRomRows(
                                                rows, picture::fitLongSide(full, 64),
                                                [&](const uint8_t*) {
                                                    if (!readBeforeFirstRow)
                                                        readBeforeFirstRow = furthest;
                                                });
                                        },
                                        [&](const uint8_t* rgba) { resampler(rgba); }};
        ASSERT_TRUE(picture::decodePicture(watched(bytes, furthest), 64, rows)) << name;
        ASSERT_TRUE(readBeforeFirstRow) << name;
        EXPECT_LT(*readBeforeFirstRow, bytes.size() / 2) << name << " of " << bytes.size();
    }
}

// Shares of the whole-picture budget: small ones are held side by side, one larger than the
// whole budget only once no other is held.
TEST(Picture, AShareLargerThanTheBudgetWaitsUntilItIsAlone) {
    constexpr size_t MiB = 1 << 20;
    auto first = std::make_optional<picture::WholePictureShare>(10 * MiB);
    { const picture::WholePictureShare beside(10 * MiB); } // would hang if it waited for first
    std::atomic<bool> taken{false};
    std::jthread large([&] {
        const picture::WholePictureShare share(1024 * MiB);
        taken = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(taken) << "taken while another share was held";
    first.reset();
    large.join();
    EXPECT_TRUE(taken);
}

} // namespace
} // namespace vire
