#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace vire::test {

// A decoded PNG as straight RGBA.
struct Pixels {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgba;

    std::array<int, 4> at(int x, int y) const {
        const uint8_t* p = &rgba[(size_t(y) * width + x) * 4];
        return {p[0], p[1], p[2], p[3]};
    }
};

// Throws when the bytes are not a PNG.
Pixels decodePNG(const std::string& bytes);

} // namespace vire::test
