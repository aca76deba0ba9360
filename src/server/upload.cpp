// Resumable uploads: "PUT /api/upload" streams the body into a partial file next to its
// destination and moves it to a free name once complete; "have" and "cancel" serve the resume.
#include "server/upload.h"

#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "config/guards.h"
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

std::optional<int64_t> parseSigned(std::string_view s) {
    int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

// The partial file's size; nothing when there is none.
std::optional<int64_t> partialSize(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return std::nullopt;
    return st.st_size;
}

// Opens the partial file for a PUT at offset off. On failure, the reply has been given.
int openPartial(http::Response& w, const std::string& partial, int64_t off) {
    if (off == 0) {
        const int fd = open(partial.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) http::writeError(w, 500, systemError("open", partial, errno));
        return fd;
    }
    const auto have = partialSize(partial);
    if (!have || *have != off) {
        writeHave(w, 409, have.value_or(0));
        return -1;
    }
    const int fd = open(partial.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) {
        http::writeError(w, 500, systemError("open", partial, errno));
    } else if (lseek(fd, off, SEEK_SET) < 0) {
        http::writeError(w, 500, systemError("seek", partial, errno));
        close(fd);
        return -1;
    }
    return fd;
}

UploadPaths refused(std::string error) {
    UploadPaths out;
    out.error = std::move(error);
    return out;
}

} // namespace

UploadPaths uploadPaths(const http::Request& r) {
    UploadPaths out;
    const http::CleanPath dir = http::cleanAbs(r.query("dir"));
    if (!dir.error.empty()) return refused(dir.error);
    out.folder = dir.path;
    out.name = http::lastNameElement(r.query("name"));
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
        if (err == 0) return {candidate, ""};
        if (err != EEXIST) return {"", systemError("rename", from, err)};
    }
    return {"", "no free name for " + http::baseName(target) + " after " +
                    std::to_string(freeNameTries) + " tries"};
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
    int64_t off = parseSigned(r.query("off")).value_or(0);
    const auto length = r.contentLength();
    const int64_t total =
        parseSigned(r.query("total")).value_or(length ? off + int64_t(*length) : int64_t(-1));

    if (!claimUpload(up.uid)) return http::writeError(w, 409, "this upload is already in progress");
    const ScopeExit release([&] { releaseUpload(up.uid); });
    FdCloser file{openPartial(w, up.partial, off)};
    if (file.fd < 0) return;

    const auto transfer = hub.begin(up.name, "up", caller.deviceId, total, off);
    const std::unique_ptr<char[]> buf(new char[bufferSize]);
    std::string failure;
    auto lastReport = std::chrono::steady_clock::now();
    for (;;) {
        std::error_code ec;
        const size_t n = r.readBody(buf.get(), bufferSize, ec);
        if (n > 0) {
            if (!writeAll(file.fd, std::string_view(buf.get(), n))) {
                failure = systemError("write", up.partial, errno);
                break;
            }
            off += int64_t(n);
            if (const auto now = std::chrono::steady_clock::now(); now - lastReport > reportEvery) {
                hub.progress(transfer, off);
                lastReport = now;
            }
        }
        if (ec) failure = ec.message();
        if (ec || n == 0) break;
    }
    hub.progress(transfer, off);
    const int closed = close(file.fd);
    file.fd = -1;
    if (failure.empty() && closed != 0) failure = systemError("close", up.partial, errno);
    if (failure.empty() && total >= 0 && off != total) failure = "connection ended early";

    MoveResult moved;
    if (failure.empty()) moved = moveToFreeName(up.partial, http::joinPath(up.folder, up.name));
    hub.end(transfer, failure.empty() && moved.error.empty());
    if (!failure.empty()) return writeHave(w, 400, off);
    if (!moved.error.empty()) return http::writeError(w, 400, moved.error);
    hub.log("upload", "%s sent %s \u2192 %s", caller.name, http::baseName(moved.path), up.folder);
    http::writeJSON(w, Json{{"ok", true}, {"path", moved.path}});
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
