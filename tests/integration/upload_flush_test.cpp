// A finished upload must be on disk before it gets its name, and the name must be on disk too:
// otherwise a power loss can leave a short file under the final name. The test binary's own
// fdatasync, fsync and renameat2 note each call while recording, then hand it on.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <fcntl.h>
#include <mutex>
#include <unistd.h>

#include "integration/lan_fixture.h"
#include "server/download.h"

namespace {

std::mutex callsMu;
bool recording = false;
std::vector<std::string> calls; // "flush PATH" or "rename PATH"

std::string pathOf(int fd) {
    char target[4096];
    const ssize_t n =
        readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target);
    return n < 0 ? "" : std::string(target, size_t(n));
}

void note(std::string call) {
    std::lock_guard lock(callsMu);
    if (recording) calls.push_back(std::move(call));
}

template <class F> F real(const char* name) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

} // namespace

extern "C" int fdatasync(int fd) {
    note("flush " + pathOf(fd));
    static const auto next = real<int (*)(int)>("fdatasync");
    return next(fd);
}

extern "C" int fsync(int fd) {
    note("flush " + pathOf(fd));
    static const auto next = real<int (*)(int)>("fsync");
    return next(fd);
}

extern "C" int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
    note(std::string("rename ") + from);
    static const auto next =
        real<int (*)(int, const char*, int, const char*, unsigned)>("renameat2");
    return next(fromDir, from, toDir, to, flags);
}

namespace vire {
namespace {

struct UploadFlushTest : test::LANTest {};

TEST_F(UploadFlushTest, TheFileIsFlushedBeforeItsMoveAndTheFolderAfter) {
    start({});
    const std::string folder = dir / "in";
    test::createDirs(folder);
    {
        std::lock_guard lock(callsMu);
        recording = true;
    }
    const auto r = call("PUT", "/api/upload?dir=" + encodeFileName(folder) + "&name=a.bin&uid=u1",
                        auth(), std::string(3 << 20, 'x'));
    std::lock_guard lock(callsMu);
    recording = false;
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const std::string partial = folder + "/a.bin.u1.virepart";
    std::vector<std::string> upload; // leaving out the store's own writes
    for (const std::string& c : calls)
        if (c.find(folder) != std::string::npos) upload.push_back(c);
    const std::vector<std::string> want{"flush " + partial, "rename " + partial, "flush " + folder};
    EXPECT_EQ(upload, want);
}

} // namespace
} // namespace vire
