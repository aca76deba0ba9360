// Thumbnails for "GET /api/thumb": small JPEG previews made on demand, at most four at a time,
// the last 400 made kept in memory.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vire {

// Larger files are not read at all.
inline constexpr int64_t maxThumbSource = 80 * 1024 * 1024;
inline constexpr size_t thumbsKept = 400;

struct thumbCache {
    std::mutex mu{};                                  // guards m and keys
    std::unordered_map<std::string, std::string> m{}; // cache key → JPEG bytes
    std::deque<std::string> keys{};                   // m's keys as inserted, oldest first
    std::counting_semaphore<4> sem{4};                // one slot per thumbnail being made

    std::optional<std::string> find(const std::string& key);
    // First in, first out by insertion: being found does not make an entry younger.
    void insert(const std::string& key, std::string jpeg);
    // makeThumb once one of the slots is free.
    std::optional<std::string> make(const std::string& path, int width);
};

// "path|modification time in nanoseconds since 1970|width": a changed file gets a new key.
std::string thumbKey(const std::string& path, int64_t modifiedNs, int width);

// The wanted longer side from the "w" argument: a decimal integer from 1 to 1600, else 320.
int thumbWidth(std::string_view w);

// The picture at path as a JPEG whose longer side is width (never enlarged); nothing for a file
// that is no picture, too large, damaged or unreadable.
std::optional<std::string> makeThumb(const std::string& path, int width);

} // namespace vire
