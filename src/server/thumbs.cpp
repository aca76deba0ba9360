// "GET /api/thumb" and the thumbnail cache behind it.
#include "server/thumbs.h"

#include <cerrno>
#include <new>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/guards.h"
#include "http/http.h"
#include "http/paths.h"
#include "picture/picture.h"
#include "platform/platform.h"
#include "server/api.h"

namespace vire {

namespace {

constexpr int defaultThumbWidth = 320;
constexpr int largestThumbWidth = 1600;
constexpr int thumbQuality = 78;

// Up to size bytes; fewer only where the file ends or cannot be read further.
size_t readUpTo(int fd, uint8_t* out, size_t size) {
    size_t done = 0;
    while (done < size) {
        const ssize_t n = read(fd, out + done, size - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += size_t(n);
    }
    return done;
}

// The whole file, read once; nothing for anything but a regular file within the size limit.
std::optional<std::vector<uint8_t>> readPictureFile(const std::string& path) {
    const ReadableFile file = openReadableFile(path);
    const FdCloser closer{file.fd};
    if (file.fd < 0 || file.info.st_size > maxThumbSource) return std::nullopt;
    std::vector<uint8_t> bytes(size_t(file.info.st_size));
    // A file that shrank meanwhile is decoded as far as it goes.
    bytes.resize(readUpTo(file.fd, bytes.data(), bytes.size()));
    return bytes;
}

// The file's bytes are let go as soon as the picture is decoded.
std::optional<picture::Decoded> decodeFile(const std::string& path, int width) {
    const auto bytes = readPictureFile(path);
    return bytes ? picture::decodePicture(*bytes, width) : std::nullopt;
}

} // namespace

std::optional<std::string> thumbCache::find(const std::string& key) {
    const std::lock_guard lock(mu);
    const auto it = m.find(key);
    if (it == m.end()) return std::nullopt;
    return it->second;
}

// Two requests that missed on the same key both insert it: the key list then holds it twice, and
// its first removal takes the entry.
void thumbCache::insert(const std::string& key, std::string jpeg) {
    const std::lock_guard lock(mu);
    m[key] = std::move(jpeg);
    keys.push_back(key);
    if (keys.size() > thumbsKept) {
        m.erase(keys.front());
        keys.pop_front();
    }
}

std::optional<std::string> thumbCache::make(const std::string& path, int width) {
    sem.acquire();
    const ScopeExit release([this] { sem.release(); });
    return makeThumb(path, width);
}

std::string thumbKey(const std::string& path, int64_t modifiedNs, int width) {
    return path + "|" + std::to_string(modifiedNs) + "|" + std::to_string(width);
}

int thumbWidth(std::string_view w) {
    const int64_t n = http::queryNumber(w);
    return n >= 1 && n <= largestThumbWidth ? int(n) : defaultThumbWidth;
}

std::optional<std::string> makeThumb(const std::string& path, int width) {
    try {
        const auto decoded = decodeFile(path, width);
        if (!decoded) return std::nullopt;
        const picture::Size size = picture::fitLongSide(decoded->full, width);
        std::string jpeg =
            picture::encodeJPEG(picture::resizeCatmullRom(decoded->image, size), thumbQuality);
        if (jpeg.empty()) return std::nullopt;
        return jpeg;
    } catch (const std::bad_alloc&) {
        // A picture within the limits can still meet a machine short of memory.
        return std::nullopt;
    }
}

void API::handleThumb(http::Response& w, http::Request& r, const PairedDevice&) {
    const http::CleanPath p = pathArgument(r, "p");
    if (!p.error.empty()) return http::writeError(w, 400, p.error);
    const int width = thumbWidth(r.query("w"));
    struct stat st;
    if (stat(p.path.c_str(), &st) != 0 || st.st_size > maxThumbSource)
        return http::writeError(w, 404, "no thumbnail");
    const std::string key = thumbKey(p.path, timeOf(st.st_mtim).time_since_epoch().count(), width);
    std::optional<std::string> jpeg = thumb.find(key);
    if (!jpeg) {
        // Failures are not kept: the next request tries again.
        jpeg = thumb.make(p.path, width);
        if (!jpeg) return http::writeError(w, 404, "no thumbnail");
        thumb.insert(key, *jpeg);
    }
    w.setHeader("Content-Type", "image/jpeg");
    w.setHeader("Cache-Control", "private, max-age=86400");
    w.write(*jpeg);
}

} // namespace vire
