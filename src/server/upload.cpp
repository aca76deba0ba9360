// Resumable uploads: "PUT /api/upload" streams the body into a partial file next to its
// destination and moves it to a free name once complete; "have" and "cancel" serve the resume.
#include "server/upload.h"

#include <cerrno>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config.h"
#include "config/guards.h"
#include "config/path_text.h"
#include "http/paths.h"
#include "platform/platform.h"
#include "server/api.h"

namespace vire {

namespace {

constexpr size_t bufferSize = 512 * 1024;
constexpr auto reportEvery = std::chrono::milliseconds(200);
constexpr int freeNameTries = 10000;

bool validUploadId(std::string_view uid) {
    if (uid.empty() || uid.size() > 40) return false;
    for (char c : uid)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
    return true;
}

// Write-behind: the kernel starts writing every few MiB as they arrive, so that the flush
// before the final move only waits for the tail.
constexpr int64_t writeBehindEvery = 8 << 20;

// The partial file's size; nothing when there is none or it is not a regular file (a link or a
// pipe planted under the partial file's name is never followed).
std::optional<int64_t> partialSize(const std::string& path) {
    struct stat st;
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return st.st_size;
}

// Opens a regular file without following a link or waiting on a pipe; -1 with errno set.
int openRegular(const std::string& path, int flags) {
    const int fd = open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
    if (fd < 0) return -1;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

// Opens the partial file for a PUT at offset off (nothing: an "off" that could not be read).
// On failure, the reply has been given.
int openPartial(http::Response& w, const std::string& partial, std::optional<int64_t> off) {
    if (off == 0) {
        const int fd = openRegular(partial, O_RDWR | O_CREAT | O_TRUNC);
        if (fd < 0) http::writeError(w, 500, systemError("open", partial, errno));
        return fd;
    }
    const auto have = partialSize(partial);
    if (!have || have != off) {
        writeHave(w, 409, have.value_or(0));
        return -1;
    }
    const int fd = openRegular(partial, O_WRONLY);
    if (fd < 0) {
        http::writeError(w, 500, systemError("open", partial, errno));
    } else if (lseek(fd, *off, SEEK_SET) < 0) {
        http::writeError(w, 500, systemError("seek", partial, errno));
        close(fd);
        return -1;
    }
    return fd;
}

// Waits for the next piece of the body, then takes what else has arrived, up to a full buffer:
// a fast upload writes its file once per buffer rather than once per TLS record, and a slow one
// never holds back what arrived.
size_t readArrived(http::Request& r, char* buf, size_t cap, std::error_code& ec) {
    size_t got = r.readBody(buf, cap, ec);
    while (got > 0 && got < cap && !ec) {
        const size_t n = r.readBody(buf + got, cap - got, ec, false);
        if (n == 0) break;
        got += n;
    }
    return got;
}

// Starts writing out what arrived since the last call, once there are writeBehindEvery bytes.
void writeBehind(int fd, int64_t off, int64_t& started) {
    if (off - started < writeBehindEvery) return;
    sync_file_range(fd, started, off - started, SYNC_FILE_RANGE_WRITE);
    started = off;
}

// Makes a finished upload's new name survive a power loss too.
void flushFolder(const std::string& folder) {
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    close(fd);
}

UploadPaths refused(std::string error) {
    UploadPaths out;
    out.error = std::move(error);
    return out;
}

} // namespace

UploadPaths uploadPaths(const http::Request& r) {
    UploadPaths out;
    const http::CleanPath dir = pathArgument(r, "dir");
    if (!dir.error.empty()) return refused(dir.error);
    out.folder = dir.path;
    out.name = http::lastNameElement(pathBytes(r.query("name")));
    if (!http::isPortableName(out.name)) return refused("bad file name");
    const std::string uid = r.query("uid");
    if (!validUploadId(uid)) return refused("bad upload id");
    out.partial = http::joinPath(out.folder, out.name + "." + uid + ".virepart");
    out.uid = uid;
    return out;
}

void writeHave(http::Response& w, int status, int64_t n) {
    w.setHeader("Content-Type", "application/json");
    w.setStatus(status);
    w.write("{\"have\":" + std::to_string(n) + "}");
}

std::string candidateName(const std::string& path, int n) {
    if (n == 0) return path;
    const size_t slash = path.rfind('/');
    const size_t dot = path.rfind('.');
    const bool hasExtension =
        dot != std::string::npos && (slash == std::string::npos || dot > slash);
    const std::string stem = hasExtension ? path.substr(0, dot) : path;
    const std::string extension = hasExtension ? path.substr(dot) : "";
    return stem + " (" + std::to_string(n) + ")" + extension;
}

MoveResult moveToFreeName(const std::string& from, const std::string& target) {
    for (int n = 0; n <= freeNameTries; ++n) {
        const std::string candidate = candidateName(target, n);
        struct stat st;
        if (lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) continue;
        // Something may appear there between the look and the move: never replace it.
        const int err = renameNoReplace(from, candidate);
        if (err == 0) return {candidate, "", false};
        if (err != EEXIST) return {"", systemError("rename", from, err), false};
    }
    return {"",
            "no free name for " + http::baseName(target) + " after " +
                std::to_string(freeNameTries) + " tries",
            true};
}

bool API::claimUpload(const std::string& uid) {
    std::lock_guard lock(upMu);
    return uploading.emplace(uid, true).second;
}

void API::releaseUpload(const std::string& uid) {
    std::lock_guard lock(upMu);
    uploading.erase(uid);
}

void API::handleUpload(http::Response& w, http::Request& r, const PairedDevice& caller) {
    const UploadPaths up = uploadPaths(r);
    if (!up.error.empty()) return http::writeError(w, 400, up.error);
    // Absent means 0; present but unreadable never empties a partial file (see openPartial).
    const std::string offText = r.query("off");
    const std::optional<int64_t> start = offText.empty() ? 0 : http::signedDecimal(offText);
    const auto length = r.contentLength();
    int64_t total = -1;
    if (const auto given = http::signedDecimal(r.query("total"))) {
        total = *given;
    } else if (length && (*length > uint64_t(INT64_MAX) ||
                          __builtin_add_overflow(start.value_or(0), int64_t(*length), &total))) {
        return http::writeError(w, 400, "the upload is too large");
    }

    if (!claimUpload(up.uid)) return http::writeError(w, 409, "this upload is already in progress");
    const ScopeExit release([&] { releaseUpload(up.uid); });
    FdCloser file{openPartial(w, up.partial, start)};
    if (file.fd < 0) return;

    int64_t off = *start;
    const auto transfer = hub.begin(up.name, "up", caller.deviceId, total, off);
    const std::unique_ptr<char[]> buf(new char[bufferSize]);
    std::string failure;
    auto lastReport = std::chrono::steady_clock::now();
    int64_t writtenBehind = off;
    for (;;) {
        std::error_code ec;
        const size_t n = readArrived(r, buf.get(), bufferSize, ec);
        if (n > 0) {
            // off counts the bytes before a write that fails part way too (a full disk, a
            // file-size limit), so that the resume starts where the file ends.
            if (!writeAll(file.fd, std::string_view(buf.get(), n), &off)) {
                failure = systemError("write", up.partial, errno);
                break;
            }
            writeBehind(file.fd, off, writtenBehind);
            if (const auto now = std::chrono::steady_clock::now(); now - lastReport > reportEvery) {
                hub.progress(transfer, off);
                lastReport = now;
            }
        }
        if (ec) failure = ec.message();
        if (ec || n == 0) break;
    }
    hub.progress(transfer, off);
    if (failure.empty() && total >= 0 && off != total) failure = "connection ended early";
    // A complete file is on disk before it gets its name.
    if (failure.empty() && fdatasync(file.fd) != 0)
        failure = systemError("flush", up.partial, errno);
    const int closed = close(file.fd);
    file.fd = -1;
    if (failure.empty() && closed != 0) failure = systemError("close", up.partial, errno);

    MoveResult moved;
    if (failure.empty()) moved = moveToFreeName(up.partial, http::joinPath(up.folder, up.name));
    const bool complete = failure.empty() && moved.error.empty();
    hub.end(transfer, complete);
    if (moved.noFreeName) return http::writeError(w, 400, moved.error);
    if (!complete) return writeHave(w, 400, off);
    flushFolder(up.folder);
    hub.log("upload", "%s sent %s \u2192 %s", caller.name, http::baseName(moved.path), up.folder);
    http::writeJSON(w, Json{{"ok", true}, {"path", pathText(moved.path)}});
}

void API::handleUploadHave(http::Response& w, http::Request& r, const PairedDevice&) {
    const UploadPaths up = uploadPaths(r);
    if (!up.error.empty()) return http::writeError(w, 400, up.error);
    writeHave(w, 200, partialSize(up.partial).value_or(0));
}

void API::handleUploadCancel(http::Response& w, http::Request& r, const PairedDevice&) {
    const UploadPaths up = uploadPaths(r);
    if (!up.error.empty()) return http::writeError(w, 400, up.error);
    unlink(up.partial.c_str());
    http::writeOK(w);
}

} // namespace vire
