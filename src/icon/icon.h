// The application icon, drawn in code: a light rounded tile with a dark lightning bolt.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vire {

// Straight (not premultiplied) RGBA, row by row.
std::vector<uint8_t> drawIcon(int size);

// The icon as the bytes of a size×size PNG file.
std::string trayIcon(int size);

// Writes the icon at size as a PNG file with mode 0644; false when it cannot.
bool writeIconFile(const std::string& path, int size);

// Encodes straight RGBA pixels as a truecolour-with-alpha PNG.
std::string encodePNG(const std::vector<uint8_t>& rgba, int width, int height);

} // namespace vire
