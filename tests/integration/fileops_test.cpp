/*
 * Tests the mkdir, delete and rename routes over the LAN fixture. It checks their answers, their
 * effect on disk and the hub events each success logs. Failures, including root paths, bad names
 * and a NUL in the path, must leave the files as they were and log nothing.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "integration/lan_fixture.h"
#include "server/download.h"

namespace vire {
namespace {

struct FileOpsTest : test::LANTest {
    std::string trash;

    void SetUp() override {
        LANTest::SetUp();
        // The trash lives under the data home, on the same disk as the test's files.
        trash = dir / "data/Trash";
        // Set before the server starts, pointing the trash at the test's folder.
        setenv("XDG_DATA_HOME", (dir / "data").c_str(), 1);
        start();
    }
    std::optional<test::Reply> post(const std::string& route, const std::string& path,
                                    const std::string& extra = "") {
        return call("POST", route + "?p=" + encodeFileName(path) + extra, auth());
    }
    std::string lastEvent() {
        const auto v = events.Read();
        // The newest event as "kind: text", or "" when there are none.
        return v.events.empty() ? "" : v.events.front().kind + ": " + v.events.front().text;
    }
};

TEST_F(FileOpsTest, MakesOneFolderAtATime) {
    const auto made = post("/api/mkdir", dir / "new");
    EXPECT_EQ(made->body, "{\"ok\":true}\n");
    EXPECT_TRUE(test::exists(dir / "new"));
    EXPECT_EQ(lastEvent(), "info: Pixel created folder " + dir / "new");

    const auto again = post("/api/mkdir", dir / "new");
    EXPECT_EQ(again->status, 400);
    // The error is the failing call and the system's message for the path.
    EXPECT_EQ(again->body, "mkdir " + dir / "new" + ": File exists\n");
    // Parent folders are not created, so a missing parent fails and nothing is made.
    const auto deep = post("/api/mkdir", dir / "missing/child");
    EXPECT_EQ(deep->status, 400);
    EXPECT_FALSE(test::exists(dir / "missing"));
    // Only the successful mkdir logged an event.
    EXPECT_EQ(events.Read().events.size(), 1u);
}

TEST_F(FileOpsTest, DeletesIntoTheTrashButNeverTheRoot) {
    test::createDirs(dir / "docs/inner");
    test::writeFile(dir / "docs/inner/a.txt", "keep me");
    // Deleting moves the folder with its contents under files/ in the trash. It also writes an
    // info/<name>.trashinfo holding the original path.
    const auto r = post("/api/delete", dir / "docs");
    EXPECT_EQ(r->body, "{\"ok\":true}\n");
    EXPECT_FALSE(test::exists(dir / "docs"));
    EXPECT_EQ(test::readFile(trash + "/files/docs/inner/a.txt"), "keep me");
    EXPECT_NE(test::readFile(trash + "/info/docs.trashinfo").find("Path=" + dir / "docs"),
              std::string::npos);
    EXPECT_EQ(lastEvent(), "delete: Pixel moved docs to the Recycle Bin");

    // Each of these spellings resolves to "/", including "/tmp/..", and each is refused.
    for (const char* root : {"/", "/.", "//", "/tmp/.."}) {
        const auto refused = post("/api/delete", root);
        EXPECT_EQ(refused->status, 400);
        EXPECT_EQ(refused->body, "refusing to delete a drive root\n") << root;
    }
    const auto missing = post("/api/delete", dir / "nothing");
    EXPECT_EQ(missing->status, 400);
    // Neither the refusals nor the missing path logged anything.
    EXPECT_EQ(events.Read().events.size(), 1u);
}

TEST_F(FileOpsTest, RenamesWithinTheFolderNeverOverAnything) {
    test::writeFile(dir / "a.txt", "a");
    test::writeFile(dir / "b.txt", "b");
    // An encoded slash or backslash, a colon, "." or ".." and the empty name are all refused.
    for (const char* bad : {"x%2Fy", "..", ".", "x:y", "a%5Cb", ""}) {
        const auto r = post("/api/rename", dir / "a.txt", std::string("&to=") + bad);
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "bad name\n") << bad;
    }
    // Renaming onto an existing name is refused, and the existing file keeps its content.
    const auto clash = post("/api/rename", dir / "a.txt", "&to=b.txt");
    EXPECT_EQ(clash->body, "a file with that name already exists\n");
    EXPECT_EQ(test::readFile(dir / "b.txt"), "b");

    const auto missing = post("/api/rename", dir / "zzz.txt", "&to=y.txt");
    EXPECT_EQ(missing->body, "rename " + dir / "zzz.txt" + ": No such file or directory\n");

    EXPECT_EQ(post("/api/rename", dir / "a.txt", "&to=c.txt")->status, 200);
    EXPECT_EQ(test::readFile(dir / "c.txt"), "a");
    // The event names the old and the new name, joined by an arrow.
    EXPECT_EQ(lastEvent(), "info: Pixel renamed a.txt \u2192 c.txt");
}

TEST_F(FileOpsTest, ANulNeverReachesTheFileSystem) {
    test::writeFile(dir / "a", "a");
    for (const char* route : {"/api/delete", "/api/mkdir", "/api/rename"}) {
        // The %00 decodes to a NUL inside p; every route refuses it before touching the file,
        // which stays unchanged.
        const auto r = call(
            "POST", std::string(route) + "?p=" + encodeFileName(dir / "a") + "%00x&to=b", auth());
        EXPECT_EQ(r->status, 400);
        EXPECT_EQ(r->body, "invalid argument\n") << route;
    }
    EXPECT_EQ(test::readFile(dir / "a"), "a");
}

} // namespace
} // namespace vire
