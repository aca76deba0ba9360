/*
 * Tests the listing route "/api/ls" through the LAN fixture. Each test builds files and folders in
 * a folder of its own under the fixture's dir, then lists it with an authorized GET whose p
 * argument is percent-encoded. The checks cover the order of entries (folders first, then names),
 * the JSON rows and their key order, the hidden flag, how modification times are rounded, links,
 * large folders, how the parent is worked out, the drive view when no path is given, and the error
 * replies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/json.h"
#include "integration/lan_fixture.h"

namespace vire {
namespace {

using test::createDirs;
using test::writeFile;

// Every byte but the unreserved ones as %XX, so any path survives the query string.
std::string urlEncoded(std::string_view text) {
    // Each escaped byte becomes '%' followed by its high and low nibble, so '/' (0x2F) becomes
    // "%2F" and a space becomes "%20".
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
            out += char(c);
        } else {
            out += {'%', hex[c >> 4], hex[c & 15]};
        }
    }
    return out;
}

// times[0] is the access time, which UTIME_OMIT leaves alone, so only the modification time
// changes. A flag of 0 follows links.
void setModified(const std::string& path, time_t seconds, long nanoseconds) {
    const timespec times[2] = {{0, UTIME_OMIT}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A reply without "entries" gives an empty list instead of failing.
std::vector<std::string> names(const Json& reply) {
    std::vector<std::string> out;
    for (const Json& entry : reply.value("entries", Json::array()))
        out.push_back(entry["n"]);
    return out;
}

struct BrowseTest : test::LANTest {
    std::string folder; // an empty folder of the test's own

    // The fixture's own setup runs before the folder is made, and the server starts only once the
    // folder exists.
    void SetUp() override {
        LANTest::SetUp();
        folder = dir / "folder";
        createDirs(folder);
        start();
    }

    std::optional<test::Reply> list(std::string_view p) {
        return get("/api/ls?p=" + urlEncoded(p), auth());
    }
    // The reply to a listing that must succeed.
    Json listed(std::string_view p) {
        const auto reply = list(p);
        // A failed listing records the failure and returns a null Json, so the test goes on and
        // fails on its later checks rather than stopping.
        if (!reply || reply->status != 200) {
            ADD_FAILURE() << p << ": " << (reply ? reply->body : "no reply");
            return Json();
        }
        return Json::parse(reply->body);
    }
};

// Files ending in ".virepart" are left out, including one named only ".virepart". "Apps" comes
// first because it is a folder. apple.txt's time of ...999999999 ns is listed as whole seconds.
// The parent is dir.path because folder is dir/"folder".
TEST_F(BrowseTest, FoldersFirstThenFilesByNameAndNoPartialUploads) {
    createDirs(folder + "/Apps");
    for (const char* file : {"report.pdf", "apple.txt", "x.virepart", ".virepart"})
        writeFile(folder + "/" + file, "12345");
    setModified(folder + "/apple.txt", 1700000000, 999999999);

    Json reply = listed(folder);
    EXPECT_EQ(names(reply), (std::vector<std::string>{"Apps", "apple.txt", "report.pdf"}));
    EXPECT_EQ(reply["entries"][0]["d"], true);
    EXPECT_EQ(reply["entries"][1].dump(), R"({"d":false,"m":1700000000,"n":"apple.txt","s":5})");
    EXPECT_EQ(reply["path"], folder);
    EXPECT_EQ(reply["parent"], dir.path);
}

TEST_F(BrowseTest, RowsKeepTheirKeyOrderAndOnlyHiddenOnesCarryH) {
    createDirs(folder + "/.config");
    for (const char* file : {".profile", "notes"}) {
        writeFile(folder + "/" + file, "");
        setModified(folder + "/" + file, 0, 0);
    }

    const auto reply = list(folder);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->header("content-type"), "application/json");
    EXPECT_EQ(reply->header("cache-control"), "no-store");
    // The raw body is searched because parsing would lose the key order n,d,s,m,h. ".config" is
    // listed first, so ".profile" is followed by a comma, and the "]" shows that "notes" is the
    // last row.
    const std::string rows = R"({"n":".profile","d":false,"s":0,"m":0,"h":true},)"
                             R"({"n":"notes","d":false,"s":0,"m":0}])";
    EXPECT_NE(reply->body.find(rows), std::string::npos) << reply->body;
    const Json listing = Json::parse(reply->body);
    for (const Json& entry : listing["entries"]) {
        const bool dotName = entry["n"].get<std::string>().starts_with(".");
        // "h" appears only on dot names, and where it appears it is true.
        EXPECT_EQ(entry.value("h", false), dotName) << entry;
        EXPECT_EQ(entry.contains("h"), dotName) << entry;
    }
}

// The rounding is a floor: -1 s plus 0.5 s is -0.5 s, and that is listed as -1, not 0.
TEST_F(BrowseTest, ModificationTimesAreRoundedTowardsThePast) {
    const struct {
        time_t seconds;
        long nanoseconds;
        int64_t m;
    } cases[] = {
        {1700000000, 500000000, 1700000000},
        {-1, 500000000, -1}, // half a second before 1970
        {-86400 * 365, 0, -86400 * 365},
    };
    for (const auto& c : cases) {
        // The same file is rewritten for each case and is the folder's only entry, so it is always
        // entries[0].
        const std::string file = folder + "/file";
        writeFile(file, "");
        setModified(file, c.seconds, c.nanoseconds);
        EXPECT_EQ(listed(folder)["entries"][0]["m"], c.m) << c.seconds << "." << c.nanoseconds;
    }
}

TEST_F(BrowseTest, LinksShowWhatTheyLeadToAndDanglingOnesAreLeftOut) {
    createDirs(folder + "/real");
    ASSERT_EQ(symlink("real", (folder + "/link").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", (folder + "/dangling").c_str()), 0);
    Json reply = listed(folder);
    // The link to a folder is listed under its own name, with d true taken from its target. The
    // dangling link is absent.
    EXPECT_EQ(names(reply), (std::vector<std::string>{"link", "real"}));
    EXPECT_EQ(reply["entries"][0]["d"], true);
}

// Large folders are read on several threads: every entry is listed once, in order.
TEST_F(BrowseTest, ALargeFolderListsEachEntryOnceWithItsOwnDetails) {
    // This makes 9000 files with sizes i%7, plus folders d0, d1500 … d7500 and six dangling "gone"
    // links, which must not appear. Names sort as bytes (f0, f1, f10, …), with the folders in
    // front.
    constexpr int files = 9000;
    for (int i = 0; i < files; ++i)
        writeFile(folder + "/f" + std::to_string(i), std::string(size_t(i % 7), 'x'));
    for (int i = 0; i < files; i += 1500) {
        createDirs(folder + "/d" + std::to_string(i));
        ASSERT_EQ(symlink("nowhere", (folder + "/gone" + std::to_string(i)).c_str()), 0);
    }
    std::vector<std::string> folders, expected;
    for (int i = 0; i < files; i += 1500)
        folders.push_back("d" + std::to_string(i));
    for (int i = 0; i < files; ++i)
        expected.push_back("f" + std::to_string(i));
    std::ranges::sort(folders);
    std::ranges::sort(expected);
    expected.insert(expected.begin(), folders.begin(), folders.end());

    const Json reply = listed(folder);
    ASSERT_EQ(names(reply), expected);
    for (const Json& entry : reply["entries"]) {
        const std::string name = entry["n"];
        // Only the folders' names start with 'd', and the "gone" links are absent, so the first
        // letter tells the kinds apart.
        EXPECT_EQ(entry["d"], name[0] == 'd') << name;
        if (name[0] == 'f') {
            EXPECT_EQ(entry["s"], std::stoi(name.substr(1)) % 7) << name;
        }
    }
}

// "Zed" lower-cases to "zed" and so follows "emma".
TEST_F(BrowseTest, NamesSortByTheirLowerCasedUtf8Bytes) {
    for (const char* file : {"Zed", "emma", "\xc3\x89mile", "apple"})
        writeFile(folder + "/" + file, "");
    // "émile" begins with the byte 0xC3, above every ASCII letter.
    EXPECT_EQ(names(listed(folder)),
              (std::vector<std::string>{"apple", "emma", "Zed", "\xc3\x89mile"}));
}

TEST_F(BrowseTest, ParentIsTheCleanedPathWithoutItsLastElement) {
    createDirs(folder + "/a/b");
    const struct {
        std::string p, path, parent;
    } cases[] = {
        {folder + "/a/./b/..//", folder + "/a", folder},
        {folder + "/a/b", folder + "/a/b", folder + "/a"},
        {"/tmp", "/tmp", "/"},
        {"/..", "/", ""},
    };
    for (const auto& c : cases) {
        Json reply = listed(c.p);
        EXPECT_EQ(reply["path"], c.path) << c.p;
        EXPECT_EQ(reply["parent"], c.parent) << c.p;
    }
}

TEST_F(BrowseTest, EmptyFolderGivesAnEmptyList) {
    const auto reply = list(folder);
    ASSERT_TRUE(reply);
    // The whole body is compared, which fixes the key order entries, parent, path and the trailing
    // newline.
    EXPECT_EQ(reply->body,
              R"({"entries":[],"parent":")" + dir.path + R"(","path":")" + folder + "\"}\n");
}

TEST_F(BrowseTest, RootListsItsOwnEntries) {
    Json reply = listed("/");
    const std::vector<std::string> rootNames = names(reply);
    const auto tmp = std::find(rootNames.begin(), rootNames.end(), "tmp");
    ASSERT_NE(tmp, rootNames.end()) << reply;
    // This relies on /tmp existing as a folder at the root.
    EXPECT_EQ(reply["entries"][tmp - rootNames.begin()]["d"], true);
}

TEST_F(BrowseTest, NoPathGivesTheDriveView) {
    // A missing p and an empty p both give the drive view. Its parent is null, its path is "", and
    // each entry mirrors the drive at the same index: n is the drive's path, s its total, m 0, and
    // d true.
    for (const std::string target : {"/api/ls", "/api/ls?p="}) {
        const auto reply = get(target, auth());
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->status, 200) << target;
        EXPECT_TRUE(reply->body.starts_with(R"({"drives":[{"path":"/","label":)")) << reply->body;
        EXPECT_NE(reply->body.find(R"("entries":[{"n":"/","d":true,"s":)"), std::string::npos);
        Json view = Json::parse(reply->body);
        std::vector<std::string> keys;
        for (const auto& item : view.items())
            keys.push_back(item.key());
        // items() here gives the keys of the parsed reply in the order the Json type iterates
        // them.
        EXPECT_EQ(keys, (std::vector<std::string>{"drives", "entries", "parent", "path"}));
        EXPECT_EQ(view["parent"], nullptr);
        EXPECT_EQ(view["path"], "");
        ASSERT_EQ(view["entries"].size(), view["drives"].size());
        for (size_t i = 0; i < view["drives"].size(); ++i) {
            const Json& drive = view["drives"][i];
            EXPECT_EQ(view["entries"][i],
                      (Json{{"n", drive["path"]}, {"d", true}, {"s", drive["total"]}, {"m", 0}}));
        }
    }
}

TEST_F(BrowseTest, UnreadablePathsAreRefusedWithTheReason) {
    writeFile(folder + "/file.txt", "");
    const struct {
        std::string p;
        int status;
        std::string body;
    } cases[] = {
        {"tmp/x", 400, "path must be absolute\n"},
        {folder + "/missing", 404, "open " + folder + "/missing: No such file or directory\n"},
        {folder + "/file.txt", 404, "open " + folder + "/file.txt: Not a directory\n"},
    };
    for (const auto& c : cases) {
        const auto reply = list(c.p);
        ASSERT_TRUE(reply) << c.p;
        EXPECT_EQ(reply->status, c.status) << c.p;
        EXPECT_EQ(reply->body, c.body);
        EXPECT_EQ(reply->header("content-type"), "text/plain; charset=utf-8");
    }
}

} // namespace
} // namespace vire
