/*
 * Tests the platform helpers: reading mountinfo text into browsable mounts, finding a volume's
 * label through a folder of links, writing drives as JSON, listing this machine's drives, hidden
 * names, the home directory and the host name. The mount tests feed text straight to
 * browsableMounts, and the label test builds a small device and link tree in a temporary
 * directory. The last tests read the running machine's own state. HomeGuard puts HOME back after
 * each change, so no test leaks an altered environment into the next.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <pwd.h>
#include <set>
#include <unistd.h>

#include "config/config.h"
#include "platform/platform.h"
#include "support/tempdir.h"

namespace vire {
namespace {

using test::createDirs;
using test::TempDir;
using test::writeFile;

// "point <- source" per mount, for readable comparisons.
std::vector<std::string> listed(std::string_view mountinfo) {
    std::vector<std::string> out;
    // The list keeps browsableMounts' order, so the comparisons below also check ordering.
    for (const Mount& m : browsableMounts(mountinfo))
        out.push_back(m.point + " <- " + m.source);
    return out;
}

// Prepended to every single-line case, so each expected list starts with root. The fields are: id,
// parent id, device, root inside the filesystem, mount point, options, optional tags ended by "-",
// filesystem type, source and superblock options.
const std::string rootLine = "28 1 259:2 / / rw,relatime shared:1 - ext4 /dev/nvme0n1p2 rw\n";

// Octal escapes in mount points are decoded (\040 space, \134 backslash, \011 tab). Disk
// filesystems and the nfs, nfs4, cifs, smb3 and fuse.sshfs types are kept. Kernel and memory
// filesystems, overlays, loop and optical images, zram, ram disks, gvfs, autofs, a non-mount line
// and a line cut before its source are all left out.
TEST(Mounts, KeepsDisksAndNetworkSharesOnly) {
    const struct {
        std::string line;
        std::string kept; // "" = left out
    } cases[] = {
        {"36 28 259:3 / /home rw,relatime shared:2 - ext4 /dev/nvme0n1p3 rw",
         "/home <- /dev/nvme0n1p3"},
        {"80 28 8:1 / /media/me/USB\\040STICK rw,nosuid shared:9 master:3 - vfat /dev/sda1 rw",
         "/media/me/USB STICK <- /dev/sda1"},
        {"81 28 253:1 / /srv/a\\134b\\011c rw - xfs /dev/mapper/vg-data rw",
         "/srv/a\\b\tc <- /dev/mapper/vg-data"},
        {"90 28 0:50 / /mnt/nas rw - nfs4 nas.local:/export/media rw",
         "/mnt/nas <- nas.local:/export/media"},
        {"91 28 0:51 / /mnt/old rw - nfs nas:/old rw", "/mnt/old <- nas:/old"},
        {"92 28 0:52 / /mnt/share rw - cifs //server/share rw", "/mnt/share <- //server/share"},
        {"93 28 0:53 / /mnt/smb rw - smb3 //server/other rw", "/mnt/smb <- //server/other"},
        {"94 28 0:54 / /home/me/remote rw - fuse.sshfs me@host:/ rw",
         "/home/me/remote <- me@host:/"},
        {"22 28 0:21 / /proc rw - proc proc rw", ""},
        {"23 28 0:22 / /sys rw - sysfs sysfs rw", ""},
        {"26 28 0:24 / /run rw - tmpfs tmpfs rw", ""},
        {"42 23 0:39 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw", ""},
        {"50 28 0:60 / /var/lib/docker/overlay2/x/merged rw - overlay overlay rw", ""},
        {"51 28 7:0 / /snap/core/1 ro - squashfs /dev/loop0 ro", ""},
        {"52 28 11:0 / /media/cdrom ro - iso9660 /dev/sr0 ro", ""},
        {"53 28 252:0 / /var/compressed rw - ext4 /dev/zram0 rw", ""},
        {"54 28 1:0 / /mnt/ramdisk rw - ext2 /dev/ram0 rw", ""},
        {"55 28 0:61 / /mnt/ram rw - ramfs none rw", ""},
        {"56 28 0:62 / /run/user/1000/gvfs rw - fuse.gvfsd-fuse gvfsd-fuse rw", ""},
        {"57 28 0:63 / /proc/sys/fs/binfmt_misc rw - autofs systemd-1 rw", ""},
        {"not a mount line", ""},
        {"58 28 8:2 / /mnt/cut rw - ext4", ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> expected = {"/ <- /dev/nvme0n1p2"};
        if (!c.kept.empty()) expected.push_back(c.kept);
        EXPECT_EQ(listed(rootLine + c.line + "\n"), expected) << c.line;
    }
}

// Root is listed first although it appears third in the file, and the earlier /proc is dropped.
// /home is mounted three times and listed once at its first place, with the source of its last
// mount, /dev/sdb1. The final line has no newline and is still read.
TEST(Mounts, RootComesFirstAndEachPointOnceInFileOrder) {
    const std::string mountinfo = "22 1 0:21 / /proc rw - proc proc rw\n"
                                  "30 1 259:1 / /boot/efi rw - vfat /dev/nvme0n1p1 rw\n"
                                  "31 1 0:40 / / rw - overlay overlay rw,lowerdir=/a\n"
                                  "32 31 259:2 / /home rw - ext4 /dev/nvme0n1p2 rw\n"
                                  "33 31 0:50 / /mnt/nas rw - nfs4 nas:/x rw\n"
                                  "34 31 259:2 /me/data /home rw - ext4 /dev/nvme0n1p2 rw\n"
                                  "35 31 8:17 / /home rw - ext4 /dev/sdb1 rw";
    EXPECT_EQ(listed(mountinfo),
              (std::vector<std::string>{"/ <- overlay", "/boot/efi <- /dev/nvme0n1p1",
                                        "/home <- /dev/sdb1", "/mnt/nas <- nas:/x"}));
    // Even empty input yields a root entry, with an empty source.
    EXPECT_EQ(listed(""), std::vector<std::string>{"/ <- "});
}

// Each link is relative, "../dev/sdN", so it resolves from the by-label folder to the device file.
// Link names encode bytes as "\x" plus two hex digits, which come out decoded. An escape cut short
// or with non-hex digits is kept as written.
TEST(Drives, LabelComesFromTheLinkToTheSameDevice) {
    TempDir dir;
    createDirs(dir / "dev/mapper");
    createDirs(dir / "by-label");
    const struct {
        std::string link, label;
    } cases[] = {
        {"USB\\x20STICK", "USB STICK"}, {"Backup", "Backup"},     {"50\\x25\\x2fall", "50%/all"},
        {"bad\\x2", "bad\\x2"},         {"odd\\xzz", "odd\\xzz"}, {"\\x41\\x42", "AB"},
    };
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string device = dir / ("dev/sd" + std::to_string(i));
        writeFile(device, "");
        std::filesystem::create_symlink("../dev/sd" + std::to_string(i),
                                        dir / ("by-label/" + cases[i].link));
    }
    for (size_t i = 0; i < std::size(cases); ++i)
        EXPECT_EQ(volumeLabel(dir / ("dev/sd" + std::to_string(i)), dir / "by-label"),
                  cases[i].label);

    // Sources reached through another link resolve to the same device.
    std::filesystem::create_symlink("../sd0", dir / "dev/mapper/stick");
    EXPECT_EQ(volumeLabel(dir / "dev/mapper/stick", dir / "by-label"), "USB STICK");

    // An unlabelled device, a missing device and a missing label folder all give an empty label
    // rather than failing.
    writeFile(dir / "dev/unlabelled", "");
    EXPECT_EQ(volumeLabel(dir / "dev/unlabelled", dir / "by-label"), "");
    EXPECT_EQ(volumeLabel(dir / "dev/missing", dir / "by-label"), "");
    EXPECT_EQ(volumeLabel(dir / "dev/sd0", dir / "no-such-folder"), "");
}

// The total is past 32 bits, so the JSON must carry 64-bit numbers exactly. The byte 0xE9, which
// is not UTF-8, becomes U+F7E9, the same escape pathText produces. An empty list gives null, not
// [].
TEST(Drives, JsonKeepsFieldOrderAndEmptyIsNull) {
    const std::vector<Drive> drives = {{"/", "Root", 4000787030016, 1234567890123},
                                       {"/media/me/USB STICK", "", 0, 0},
                                       {"/media/cl\xe9", "", 0, 0}};
    // A mount point that is not UTF-8 goes out as text a phone can send back.
    EXPECT_EQ(jsonText(drivesJson(drives)),
              R"([{"path":"/","label":"Root","total":4000787030016,"free":1234567890123},)"
              R"({"path":"/media/me/USB STICK","label":"","total":0,"free":0},)"
              "{\"path\":\"/media/cl\uF7E9\",\"label\":\"\",\"total\":0,\"free\":0}]");
    EXPECT_EQ(jsonText(drivesJson({})), "null");
}

// This checks the real machine: root comes first with a nonzero size, no drive has more free space
// than total, every path is a directory, and no path repeats.
TEST(Drives, ThisMachineListsRootFirstWithItsSize) {
    const std::vector<Drive> drives = listDrives();
    ASSERT_FALSE(drives.empty());
    EXPECT_EQ(drives[0].path, "/");
    EXPECT_GT(drives[0].total, 0u);
    std::set<std::string> paths;
    for (const Drive& d : drives) {
        EXPECT_LE(d.free, d.total) << d.path;
        EXPECT_TRUE(std::filesystem::is_directory(d.path)) << d.path;
        EXPECT_TRUE(paths.insert(d.path).second) << d.path << " twice";
    }
}

// Only a leading "." counts. So "." and ".." are hidden, a name starting with a space is not, and
// neither is the empty name.
TEST(Platform, HiddenNamesBeginWithADot) {
    const struct {
        std::string name;
        bool hidden;
    } cases[] = {{".bashrc", true}, {".", true},      {"..", true},   {".a.txt", true},
                 {"a.txt", false},  {"file.", false}, {" .x", false}, {"", false}};
    for (const auto& c : cases)
        EXPECT_EQ(isHidden(c.name), c.hidden) << '"' << c.name << '"';
}

// Sets or clears HOME for one test and puts the old value back.
struct HomeGuard {
    explicit HomeGuard(const char* home) {
        // Saved stays empty when HOME was unset, so the destructor can unset it again instead of
        // setting it to an empty value.
        if (const char* old = std::getenv("HOME")) saved = old;
        if (home)
            setenv("HOME", home, 1);
        else
            unsetenv("HOME");
    }
    ~HomeGuard() {
        if (saved)
            setenv("HOME", saved->c_str(), 1);
        else
            unsetenv("HOME");
    }
    std::optional<std::string> saved;
};

std::string passwdEntryHome() {
    const passwd* entry = getpwuid(getuid());
    return entry && entry->pw_dir ? entry->pw_dir : "";
}

// A set, non-empty HOME wins. Both an unset and an empty HOME fall back to the passwd entry for
// the current uid.
TEST(Platform, HomeIsHomeVariableElseThePasswdEntry) {
    {
        HomeGuard home("/home/someone else");
        EXPECT_EQ(homeDir(), "/home/someone else");
    }
    for (const char* home : {static_cast<const char*>(nullptr), ""}) {
        HomeGuard guard(home);
        EXPECT_EQ(homeDir(), passwdEntryHome());
    }
    // Without a passwd home, the fallback check above would only be comparing two empty strings.
    EXPECT_FALSE(passwdEntryHome().empty()) << "this machine's user has no passwd entry";
}

TEST(Platform, HostNameIsTheKernelsName) {
    std::string kernelName;
    ASSERT_TRUE(readWholeFile("/proc/sys/kernel/hostname", kernelName));
    // The kernel's file ends in a newline, which hostName leaves off.
    EXPECT_EQ(hostName() + "\n", kernelName);
}

} // namespace
} // namespace vire
