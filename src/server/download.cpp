// "GET /api/file": one file to the phone, to view in place or to keep, with byte ranges.
#include <charconv>
#include <cstring>
#include <sys/stat.h>

#include "config/guards.h"
#include "config/path_text.h"
#include "http/content.h"
#include "http/paths.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/download.h"

namespace vire {

namespace {

// Downloads up to this size are not worth a line in the window.
constexpr int64_t trackedAbove = 512 * 1024;
constexpr auto tickEvery = std::chrono::milliseconds(200);

// ASCII letters and digits whatever the locale: the desktop's locale may count other bytes too.
bool keptInFileName(char c) {
    static constexpr std::string_view kept = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                             "0123456789-_.~$&+:=@";
    return kept.find(c) != std::string_view::npos;
}

} // namespace

std::string encodeFileName(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : name) {
        if (keptInFileName(char(c))) {
            out += char(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

int64_t trackedStart(std::string_view range) {
    if (!range.starts_with("bytes=")) return 0;
    range.remove_prefix(6);
    if (range.ends_with('-')) range.remove_suffix(1);
    int64_t start = 0;
    const auto [end, ec] = std::from_chars(range.data(), range.data() + range.size(), start);
    return ec == std::errc() && end == range.data() + range.size() ? start : 0;
}

bool countingWriter::Write(const char* data, size_t size) {
    // Also of a write the phone broke off: the bytes that went before the break count.
    const uint64_t before = w.bodyBytes();
    const bool ok = w.write(data, size);
    n += int64_t(w.bodyBytes() - before);
    const auto now = std::chrono::steady_clock::now();
    if (now - last > tickEvery) {
        last = now;
        tick(n);
    }
    return ok;
}

void API::handleFile(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const http::CleanPath p = pathArgument(r, "p");
    if (!p.error.empty()) return http::writeError(w, 400, p.error);
    const ReadableFile file = openReadableFile(p.path);
    if (file.openError != 0)
        return http::writeError(w, 404, "open " + p.path + ": " + std::strerror(file.openError));
    if (file.fd < 0) return http::writeError(w, 400, "not a file");
    const FdCloser closer{file.fd};
    const int fd = file.fd;
    const struct stat& st = file.info;

    const std::string name = http::baseName(p.path);
    const bool keep = r.query("dl") == "1";
    w.setHeader("Content-Disposition", std::string(keep ? "attachment" : "inline") +
                                           "; filename*=UTF-8''" + encodeFileName(pathText(name)));
    // A page or picture opened from the web app shares its origin: it must not run script there.
    w.setHeader("Content-Security-Policy", "sandbox");
    const int64_t size = st.st_size;
    const Time modified = timeOf(st.st_mtim);
    if (!keep || size <= trackedAbove)
        return http::serveContent(w, r, name, modified, fd, uint64_t(size));

    const int64_t start = trackedStart(r.header("Range"));
    const auto transfer = hub.begin(name, "down", caller.deviceId, size, start);
    countingWriter counter{w, [&](int64_t n) { hub.progress(transfer, start + n); }};
    http::serveContent(w, r, name, modified, fd, uint64_t(size),
                       [&](const char* data, size_t n) { return counter.Write(data, n); });
    hub.progress(transfer, start + counter.n);
    const bool complete = start + counter.n == size;
    hub.end(transfer, complete);
    if (complete) hub.log("download", "%s downloaded %s", caller.name, name);
}

} // namespace vire
