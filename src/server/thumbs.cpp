// "GET /api/thumb" and the thumbnail cache behind it.
#include "server/thumbs.h"

#include <algorithm>
#include <cerrno>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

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

// The picture read in place through its descriptor, a buffer at a time, so that only WebP's
// decoder, which wants them all, holds the file's bytes at once. The file is taken at the size it
// had when it was checked: one that grows meanwhile is read no further, one that shrinks is decoded
// as far as it goes.
picture::Source fileSource(int fd, uint64_t size) {
    return {size, [fd, size](uint64_t offset, std::span<uint8_t> out) {
                if (offset >= size) return size_t(0);
                out = out.first(size_t(std::min<uint64_t>(out.size(), size - offset)));
                size_t done = 0;
                while (done < out.size()) {
                    const ssize_t n =
                        pread(fd, out.data() + done, out.size() - done, off_t(offset + done));
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    done += size_t(n);
                }
                return done;
            }};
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
        const ReadableFile file = openReadableFile(path);
        const FdCloser closer{file.fd};
        if (file.fd < 0 || file.info.st_size > maxThumbSource) return std::nullopt;
        std::string jpeg = picture::thumbnailJPEG(fileSource(file.fd, uint64_t(file.info.st_size)),
                                                  width, thumbQuality);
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
