// What the rest of Vire asks of the operating system: drives, hidden names, the home folder and
// the host name. Linux implementation in linux.cpp.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <vector>

#include "config/json.h"

namespace vire {

// A file system a phone may browse; path is its mount point.
struct Drive {
    std::string path;
    std::string label; // "" when it has none or it cannot be read
    uint64_t total = 0;
    uint64_t free = 0; // available to this user; both 0 when they cannot be read
};

// The record's JSON form, keys in field order; the path as phones see it (see pathText).
void to_json(OrderedJson& j, const Drive& drive);

// A JSON array of records (keys path, label, total, free), or null for an empty list.
OrderedJson drivesJson(const std::vector<Drive>& drives);

// A mount worth browsing, escapes decoded: where it is and the device or share behind it.
struct Mount {
    std::string point;
    std::string source;
};

// From the text of /proc/self/mountinfo: "/" first, then each other mount point once, in the
// file's order, when a real disk (not loop, RAM, zram or optical) or a network share is mounted
// there. The source is that of the last mount on the point, the one in sight.
std::vector<Mount> browsableMounts(std::string_view mountinfo);

// The name of the link in byLabelDir (as in /dev/disk/by-label) that leads to the same device as
// source, with its \xNN escapes decoded; "" when there is none.
std::string volumeLabel(const std::string& source, const std::string& byLabelDir);

// The browsable mounts of this machine with their labels and sizes, read afresh.
std::vector<Drive> listDrives();

// Hidden by the Unix convention: the name begins with ".".
bool isHidden(std::string_view name);

// $HOME, else the home folder of the user's passwd entry, else "".
std::string homeDir();

// "" when it cannot be read.
std::string hostName();

// A file opened for a phone to read.
struct ReadableFile {
    int fd = -1;       // the caller closes it; -1 when the open failed or the file was refused
    int openError = 0; // the errno of a failed open; 0 with fd -1: not a file
    struct stat info {};
};

// Opens path for reading what its size promises, never waiting for a writer (a FIFO would hold
// the thread until one came). Refused: anything but a regular file (folders, devices, FIFOs,
// sockets), and the files of /proc, /sys and their kind, whose sizes say nothing of their content.
ReadableFile openReadableFile(const std::string& path);

// Moves from to to, refusing to replace anything at to (errno EEXIST then). On file systems
// without an atomic no-replace move, a hard link or, failing that, a check just before the move
// stands in. 0 on success, else the errno.
int renameNoReplace(const std::string& from, const std::string& to);

// Moves a file or folder (with everything in it) to the desktop's trash; "" on success, else the
// reason.
std::string recycle(const std::string& path);

// Locks the caller's desktop session through logind; "" on success, else the D-Bus error text.
std::string lockSession();
// Asks logind to suspend the machine; the outcome is not reported.
void suspendMachine();

// Writes (on) or deletes (off) the desktop's autostart entry that starts this program hidden at
// sign-in; "" on success, else the reason. Deleting an absent entry succeeds.
std::string setAutoStart(bool on);
// The entry's text for an executable path.
std::string autostartEntry(const std::string& executable);

// Makes the allocator give large freed blocks back to the system at once, so that a burst (big
// pictures decoded, a long listing built) does not leave its peak resident all day. Call before
// any thread starts.
void returnFreedMemory();

// "<op> <path>: <the system's reason>", the text phones get for a failed file operation.
std::string systemError(std::string_view op, const std::string& path, int err);

} // namespace vire
