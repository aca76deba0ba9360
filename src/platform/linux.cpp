#include "platform/platform.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <linux/magic.h>
#include <malloc.h>
#include <optional>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "config/config.h"
#include "config/path_text.h"

namespace vire {

namespace {

namespace fs = std::filesystem;

// The byte that an escape at the start of text stands for, when text starts with a whole one.
std::optional<char> escapedByte(std::string_view text, std::string_view marker, size_t digits,
                                int base) {
    if (!text.starts_with(marker) || text.size() < marker.size() + digits) return std::nullopt;
    const char* first = text.data() + marker.size();
    const char* last = first + digits;
    unsigned value = 0;
    const auto [stop, error] = std::from_chars(first, last, value, base);
    if (error != std::errc() || stop != last || value > 255) return std::nullopt;
    return char(value);
}

// Replaces each escape (the marker, then `digits` digits in `base`) by its byte; anything else,
// including an incomplete escape, stays as it is.
std::string unescape(std::string_view text, std::string_view marker, size_t digits, int base) {
    std::string out;
    for (size_t i = 0; i < text.size();) {
        if (const std::optional<char> byte = escapedByte(text.substr(i), marker, digits, base)) {
            out += *byte;
            i += marker.size() + digits;
        } else {
            out += text[i++];
        }
    }
    return out;
}

// mountinfo writes space, tab, newline and backslash as "\" and three octal digits.
std::string unescapeMountinfo(std::string_view field) {
    return unescape(field, "\\", 3, 8);
}

// udev writes unsafe characters of link names as "\x" and two hex digits.
std::string unescapeLinkName(std::string_view name) {
    return unescape(name, "\\x", 2, 16);
}

std::vector<std::string_view> words(std::string_view line) {
    std::vector<std::string_view> out;
    for (size_t start = 0; start <= line.size();) {
        const size_t space = std::min(line.find(' ', start), line.size());
        out.push_back(line.substr(start, space - start));
        start = space + 1;
    }
    return out;
}

struct MountLine {
    std::string point;
    std::string_view fsType;
    std::string source;
};

// "ID PARENT MAJ:MIN ROOT POINT OPTIONS [OPTIONAL...] - FSTYPE SOURCE SUPEROPTIONS"
std::optional<MountLine> parseMountLine(std::string_view line) {
    const std::vector<std::string_view> fields = words(line);
    if (fields.size() < 7) return std::nullopt;
    const auto separator = std::find(fields.begin() + 6, fields.end(), "-");
    if (fields.end() - separator < 3) return std::nullopt;
    return MountLine{unescapeMountinfo(fields[4]), separator[1], unescapeMountinfo(separator[2])};
}

// Loop images, RAM disks, compressed swap and optical discs hold nothing a phone should browse.
bool isDiskDevice(std::string_view source) {
    static constexpr std::string_view skipped[] = {"loop", "ram", "zram", "sr"};
    if (!source.starts_with("/dev/")) return false;
    const std::string_view device = source.substr(5);
    return std::none_of(std::begin(skipped), std::end(skipped),
                        [&](std::string_view kind) { return device.starts_with(kind); });
}

bool isNetworkFileSystem(std::string_view fsType) {
    static constexpr std::string_view network[] = {"nfs", "nfs4", "cifs", "smb3", "fuse.sshfs"};
    return std::find(std::begin(network), std::end(network), fsType) != std::end(network);
}

Mount* findMount(std::vector<Mount>& mounts, const std::string& point) {
    const auto found = std::find_if(mounts.begin(), mounts.end(),
                                    [&](const Mount& m) { return m.point == point; });
    return found == mounts.end() ? nullptr : &*found;
}

void readSizes(Drive& drive) {
    struct statvfs stats;
    if (statvfs(drive.path.c_str(), &stats) != 0) return;
    drive.total = uint64_t(stats.f_blocks) * stats.f_frsize;
    drive.free = uint64_t(stats.f_bavail) * stats.f_frsize;
}

std::string passwdHome() {
    // Grows the buffer while the entry does not fit.
    for (size_t size = 1024; size <= (1u << 20); size *= 2) {
        std::vector<char> buffer(size);
        passwd entry;
        passwd* found = nullptr;
        const int error = getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found);
        if (error != ERANGE) return error == 0 && found && found->pw_dir ? found->pw_dir : "";
    }
    return "";
}

} // namespace

void to_json(OrderedJson& j, const Drive& drive) {
    j = {{"path", pathText(drive.path)},
         {"label", drive.label},
         {"total", drive.total},
         {"free", drive.free}};
}

OrderedJson drivesJson(const std::vector<Drive>& drives) {
    return drives.empty() ? OrderedJson() : OrderedJson(drives);
}

std::vector<Mount> browsableMounts(std::string_view mountinfo) {
    std::vector<Mount> mounts{{"/", ""}};
    for (size_t start = 0; start < mountinfo.size();) {
        const size_t end = std::min(mountinfo.find('\n', start), mountinfo.size());
        const std::optional<MountLine> line = parseMountLine(mountinfo.substr(start, end - start));
        start = end + 1;
        if (!line) continue;
        if (Mount* known = findMount(mounts, line->point))
            known->source = line->source; // a later mount on the same point hides the earlier
        else if (isDiskDevice(line->source) || isNetworkFileSystem(line->fsType))
            mounts.push_back({line->point, line->source});
    }
    return mounts;
}

std::string volumeLabel(const std::string& source, const std::string& byLabelDir) {
    std::error_code error;
    const fs::path device = fs::canonical(source, error);
    if (error) return "";
    for (fs::directory_iterator link(byLabelDir, error); !error && link != fs::directory_iterator();
         link.increment(error)) {
        std::error_code unresolved;
        if (fs::canonical(link->path(), unresolved) == device && !unresolved)
            return unescapeLinkName(link->path().filename().string());
    }
    return "";
}

std::vector<Drive> listDrives() {
    std::string mountinfo;
    readWholeFile("/proc/self/mountinfo", mountinfo);
    std::vector<Drive> drives;
    for (const Mount& mount : browsableMounts(mountinfo)) {
        // Containers bind single files (such as /etc/hosts) from the host's disk.
        std::error_code unreadable;
        if (!fs::is_directory(mount.point, unreadable)) continue;
        Drive& drive = drives.emplace_back(
            Drive{mount.point, volumeLabel(mount.source, "/dev/disk/by-label"), 0, 0});
        readSizes(drive);
    }
    return drives;
}

bool isHidden(std::string_view name) {
    return name.starts_with(".");
}

std::string homeDir() {
    const char* home = std::getenv("HOME");
    return home && home[0] != '\0' ? home : passwdHome();
}

void returnFreedMemory() {
    // glibc raises its mmap threshold each time a large mapped block is freed, up to 32 MiB, after
    // which blocks that size come from the heaps and stay resident when freed. Fixed thresholds
    // keep large blocks mapped (returned on free) and trim heap tops past 128 KiB.
    constexpr int largeBlock = 128 * 1024;
    mallopt(M_MMAP_THRESHOLD, largeBlock);
    mallopt(M_TRIM_THRESHOLD, largeBlock);
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "";
    return name;
}

int renameNoReplace(const std::string& from, const std::string& to) {
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // link() refuses an existing target just as atomically.
    if (link(from.c_str(), to.c_str()) == 0) return unlink(from.c_str()) == 0 ? 0 : errno;
    if (errno == EEXIST) return EEXIST;
    struct stat st;
    if (lstat(to.c_str(), &st) == 0) return EEXIST;
    return rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

namespace {

// The files of these show the kernel's state, made up as they are read.
bool showsKernelState(int fd) {
    struct statfs fs;
    if (fstatfs(fd, &fs) != 0) return true;
    switch (fs.f_type) {
    case PROC_SUPER_MAGIC:
    case SYSFS_MAGIC:
    case DEBUGFS_MAGIC:
    case TRACEFS_MAGIC:
    case SECURITYFS_MAGIC:
    case CGROUP_SUPER_MAGIC:
    case CGROUP2_SUPER_MAGIC:
        return true;
    default:
        return false;
    }
}

} // namespace

ReadableFile openReadableFile(const std::string& path) {
    ReadableFile file;
    // Devices are refused unopened: opening some of them acts (a watchdog starts, a tape rewinds).
    if (stat(path.c_str(), &file.info) == 0 && !S_ISREG(file.info.st_mode)) return file;
    // Checked again on what was opened: the path may have changed in between.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        file.openError = errno;
        return file;
    }
    if (fstat(fd, &file.info) != 0 || !S_ISREG(file.info.st_mode) || showsKernelState(fd)) {
        close(fd);
        return file;
    }
    file.fd = fd;
    return file;
}

std::string systemError(std::string_view op, const std::string& path, int err) {
    return std::string(op) + " " + path + ": " + std::strerror(err);
}

} // namespace vire
