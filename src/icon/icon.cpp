/*
 * Draws the icon as straight RGBA pixels, encodes them as PNG with libpng's simplified writer, and
 * writes the PNG to disk. drawIcon takes 16 samples per pixel. Each sample is tested against a
 * rounded-square tile and then against a six-point bolt polygon. Tile coverage sets alpha, and the
 * bolt's share of the covered samples blends a diagonal grey gradient toward dark grey. trayIcon
 * chains drawIcon into encodePNG, and writeIconFile writes those bytes to an opened file.
 */
#include "icon/icon.h"

#include <fcntl.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <stdexcept>

#include "config/config.h"

namespace vire {

namespace {

struct Point {
    double across, down;
};

// The bolt on a 24-unit design grid, scaled to 0.82 of the canvas about its centre.
std::array<Point, 6> boltPolygon(double s) {
    constexpr std::array<Point, 6> grid{{{13, 2}, {4, 14}, {11, 14}, {10, 22}, {19, 10}, {12, 10}}};
    std::array<Point, 6> out{};
    for (size_t i = 0; i < grid.size(); ++i) {
        // Worked example with s = 24: grid point (13, 2) becomes across 12 + 1·0.82 = 12.82 and
        // down 12 − 10·0.82 = 3.8.
        out[i].across = ((grid[i].across - 12) * 0.82) * s / 24 + 0.5 * s;
        out[i].down = ((grid[i].down - 12) * 0.82) * s / 24 + 0.5 * s;
    }
    return out;
}

bool onTile(double across, double down, double s, double r) {
    // Each axis gives the distance to the inner square [r, s−r], and the point is on the tile
    // within radius r of it. With s = 100 and r = 24, corner (0, 0) has dx = dy = 24, so 1152 >
    // 576 and it is off the tile; (10, 50) gives 196 ≤ 576 and is on it.
    const double dx = std::max({r - across, across - (s - r), 0.0});
    const double dy = std::max({r - down, down - (s - r), 0.0});
    return r * r >= dx * dx + dy * dy;
}

// Even-odd crossing rule.
bool insideBolt(const std::array<Point, 6>& bolt, double across, double down) {
    bool inside = false;
    // j trails i, so the last pair closes the polygon from the final vertex back to the first.
    for (size_t i = 0, j = bolt.size() - 1; i < bolt.size(); j = i++) {
        const Point& a = bolt[i];
        const Point& b = bolt[j];
        // The strict comparison counts a vertex lying on the scan line for only one of its edges.
        // It also ensures b.down ≠ a.down, so the division below never divides by zero.
        if ((a.down > down) != (b.down > down)) {
            const double c = (down - a.down) * (b.across - a.across) / (b.down - a.down) + a.across;
            if (across < c) inside = !inside;
        }
    }
    return inside;
}

} // namespace

std::vector<uint8_t> drawIcon(int size) {
    const double s = size;
    const double r = 0.24 * s;
    const auto bolt = boltPolygon(s);
    std::vector<uint8_t> rgba(size_t(size) * size * 4, 0);
    for (int y = 0; y < size; ++y) {
        for (int x = 0; x < size; ++x) {
            int covered = 0, inBolt = 0;
            for (int k = 0; k < 4; ++k) {
                for (int l = 0; l < 4; ++l) {
                    // Sample centres fall at 0.125, 0.375, 0.625 and 0.875 within the pixel.
                    const double across = x + (l + 0.5) * 0.25;
                    const double down = y + (k + 0.5) * 0.25;
                    if (!onTile(across, down, s, r)) continue;
                    ++covered;
                    if (insideBolt(bolt, across, down)) ++inBolt;
                }
            }
            // A pixel with no sample on the tile keeps its all-zero, fully transparent bytes.
            if (covered == 0) continue;
            const double t = (x + y) / (s * 2);
            const double g = t * 230 + (1 - t) * 246;
            // Worked example: g = 238 with 8 of 16 samples in the bolt gives 238 − 211·0.5 =
            // 132.5, stored as 132.
            const double v = g + (27 - g) * (double(inBolt) / covered);
            uint8_t* px = &rgba[(size_t(y) * size + x) * 4];
            px[0] = px[1] = px[2] = uint8_t(v);
            // 16 covered samples give 255; 8 give 127.5, stored as 127.
            px[3] = uint8_t(covered * 255 * 0.0625);
        }
    }
    return rgba;
}

std::string encodePNG(const std::vector<uint8_t>& rgba, int width, int height) {
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    image.width = png_uint_32(width);
    image.height = png_uint_32(height);
    image.format = PNG_FORMAT_RGBA;
    png_alloc_size_t bytes = 0;
    // The first call passes no buffer and only measures the encoded size into bytes.
    if (!png_image_write_to_memory(&image, nullptr, &bytes, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error(std::string("png: ") + image.message);
    std::string out(bytes, '\0');
    if (!png_image_write_to_memory(&image, out.data(), &bytes, 0, rgba.data(), 0, nullptr))
        throw std::runtime_error(std::string("png: ") + image.message);
    // The second call reports the size it actually wrote.
    out.resize(bytes);
    return out;
}

std::string trayIcon(int size) {
    return encodePNG(drawIcon(size), size, size);
}

bool writeIconFile(const std::string& path, int size) {
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return false;
    // An existing file keeps its bits on open: 0644 all the same.
    const bool written = fchmod(fd, 0644) == 0 && writeAll(fd, trayIcon(size));
    // close always runs, even after a failed write, and either failure yields false.
    return close(fd) == 0 && written;
}

} // namespace vire
