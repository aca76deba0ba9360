#include <gtest/gtest.h>

#include "icon/icon.h"
#include "support/png_pixels.h"

namespace vire {
namespace {

using Rgba = std::array<int, 4>;

struct Probe {
    int size, x, y;
    Rgba want;
};

TEST(Icon, PixelsAtKnownPlaces) {
    const Rgba clear{0, 0, 0, 0};
    const Probe probes[] = {
        {64, 0, 0, clear},
        {64, 3, 3, clear},
        {64, 63, 63, clear},
        {64, 5, 5, {244, 244, 244, 255}},
        {64, 32, 0, {242, 242, 242, 255}},
        {64, 0, 32, {242, 242, 242, 255}},
        {64, 10, 40, {239, 239, 239, 255}},
        {64, 32, 32, {27, 27, 27, 255}},
        {256, 5, 5, clear},
        {256, 128, 0, {242, 242, 242, 255}},
        {256, 10, 40, {244, 244, 244, 255}},
        {256, 128, 128, {27, 27, 27, 255}},
    };
    for (int size : {64, 256}) {
        const test::Pixels img = test::decodePNG(trayIcon(size));
        ASSERT_EQ(img.width, size);
        ASSERT_EQ(img.height, size);
        for (const Probe& p : probes) {
            if (p.size != size) continue;
            EXPECT_EQ(img.at(p.x, p.y), p.want) << size << " " << p.x << "," << p.y;
        }
    }
}

TEST(Icon, CornerAlphaComesInSixteenthsAndCoverIsSymmetric) {
    const int size = 64;
    const test::Pixels img = test::decodePNG(trayIcon(size));
    bool sawPartial = false;
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            const int alpha = img.at(x, y)[3];
            EXPECT_EQ(alpha, img.at(y, x)[3]) << x << "," << y;
            const int samples = (alpha * 16 + 254) / 255; // invert truncation of n*255/16
            EXPECT_EQ(alpha, samples * 255 / 16) << x << "," << y;
            sawPartial = sawPartial || (alpha > 0 && alpha < 255);
        }
    }
    EXPECT_TRUE(sawPartial);
}

TEST(Icon, SameSizeSamePixels) {
    EXPECT_EQ(drawIcon(48), drawIcon(48));
    EXPECT_EQ(test::decodePNG(trayIcon(16)).rgba, drawIcon(16));
}

} // namespace
} // namespace vire
