/*
 * Checks that file names which are not valid UTF-8 survive the trip to a phone and back. The
 * fixture makes a folder named with the byte 0xE9 that holds three files. Each test asks the
 * listing, file, mkdir, rename, delete, upload, thumbnail, outbox or info route in the text form,
 * where that byte reads U+F7E9, and then checks the result on disk under the raw byte names.
 */
#include <gtest/gtest.h>

#include "config/json.h"
#include "integration/lan_fixture.h"
#include "server/download.h"
#include "support/pictures.h"
#include "support/scoped_env.h"

namespace vire {
namespace {

// File names as the file system holds them and as phones see them: bytes that are no UTF-8
// become U+F780..U+F7FF, and a real character of that block goes out as the escapes of its bytes.
const std::string latinName = "caf\xe9.txt";
const std::string latinText = "caf\uF7E9.txt";
const std::string escapeName = "\uF7E9.txt";
// escapeName holds the real character U+F7E9, whose UTF-8 bytes EF 9F A9 each go out as U+F7EF,
// U+F79F and U+F7A9, so this text cannot be confused with the byte 0xE9.
const std::string escapeText = "\uF7EF\uF79F\uF7A9.txt";

struct NamesTest : test::LANTest {
    // The same directory is spelled twice: folder as the bytes on disk and folderText as the
    // server shows it. Tests write through folder and ask the server through folderText.
    std::string folder = dir / "dossier \xe9";
    std::string folderText = dir / "dossier \uF7E9";
    // The trash lives under the data home, on the same disk as the test's files.
    test::ScopedEnv dataHome{"XDG_DATA_HOME", (dir / "data").c_str()};

    void SetUp() override {
        LANTest::SetUp();
        test::createDirs(folder);
        test::writeFile(folder + "/" + latinName, "latin");
        test::writeFile(folder + "/" + escapeName, "escape");
        test::writeFile(folder + "/plain.txt", "plain");
        start();
    }
    std::optional<test::Reply> ask(std::string_view method, const std::string& route,
                                   const std::string& path, const std::string& extra = "") {
        // extra is appended as it stands after the encoded p parameter, so it must begin with '&'.
        return call(method, route + "?p=" + encodeFileName(path) + extra, auth());
    }
    Json json(const std::string& target) {
        const auto r = get(target, auth());
        // A missing or non-200 reply is recorded as a failure and yields an empty Json, so the
        // test goes on to report its own mismatches.
        if (!r || r->status != 200) {
            ADD_FAILURE() << target << ": " << (r ? r->body : "no reply");
            return Json();
        }
        return Json::parse(r->body);
    }
};

TEST_F(NamesTest, TheListingGivesTextThatNamesTheFilesBack) {
    Json listing = json("/api/ls?p=" + encodeFileName(folderText));
    std::vector<std::string> names;
    for (const Json& entry : listing["entries"])
        names.push_back(entry["n"]);
    EXPECT_EQ(names, (std::vector<std::string>{latinText, "plain.txt", escapeText}));
    EXPECT_EQ(listing["path"], folderText);
    EXPECT_EQ(listing["parent"], dir.path);

    const struct {
        std::string text, content, disposition;
    } cases[] = {
        {latinText, "latin", "attachment; filename*=UTF-8''caf%EF%9F%A9.txt"},
        {escapeText, "escape", "attachment; filename*=UTF-8''%EF%9F%AF%EF%9E%9F%EF%9E%A9.txt"},
    };
    // Downloading by each listed name must reach the right file. The attachment header carries the
    // percent-encoded UTF-8 of the text form, so U+F7E9 is sent as %EF%9F%A9 rather than as the
    // disk byte.
    for (const auto& c : cases) {
        const auto file = ask("GET", "/api/file", folderText + "/" + c.text, "&dl=1");
        ASSERT_TRUE(file);
        EXPECT_EQ(file->status, 200) << c.content;
        EXPECT_EQ(file->body, c.content);
        EXPECT_EQ(file->header("content-disposition"), c.disposition);
    }
}

TEST_F(NamesTest, FileOperationsReachTheListedNames) {
    // The new folder is named in text form and must land on disk with the raw byte 0xE9.
    const auto made = ask("POST", "/api/mkdir", folderText + "/new \uF7E9");
    EXPECT_EQ(made->status, 200) << made->body;
    EXPECT_TRUE(test::exists(folder + "/new \xe9"));

    const auto renamed = ask("POST", "/api/rename", folderText + "/" + latinText,
                             "&to=" + encodeFileName("th\uF7E9"));
    EXPECT_EQ(renamed->status, 200) << renamed->body;
    EXPECT_EQ(test::readFile(folder + "/th\xe9"), "latin");
    EXPECT_FALSE(test::exists(folder + "/" + latinName));

    // escapeText must lead back to escapeName, the file that holds the real U+F7E9 character,
    // which then leaves the folder.
    const auto trashed = ask("POST", "/api/delete", folderText + "/" + escapeText);
    EXPECT_EQ(trashed->status, 200) << trashed->body;
    EXPECT_FALSE(test::exists(folder + "/" + escapeName));
}

TEST_F(NamesTest, AnUploadLandsInAFolderWhoseNameIsNotUtf8) {
    // The folder and the file name both arrive in text form. The reply's path is in text form too,
    // while the bytes land under the raw name.
    const std::string query = "?dir=" + encodeFileName(folderText) +
                              "&name=" + encodeFileName("r\uF7E9sum\uF7E9.txt") + "&uid=a1";
    const auto r = call("PUT", "/api/upload" + query, auth(), "hello");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(Json::parse(r->body)["path"], folderText + "/r\uF7E9sum\uF7E9.txt");
    EXPECT_EQ(test::readFile(folder + "/r\xe9sum\xe9.txt"), "hello");
}

TEST_F(NamesTest, AThumbnailByTheListedName) {
    // The byte 0xF4 maps to U+F7F4 in the same way.
    test::writeFile(folder + "/ph\xf4to.png", test::pngOf(test::filled(8, 4, {0, 0, 255, 255})));
    const auto r = ask("GET", "/api/thumb", folderText + "/ph\uF7F4to.png");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    EXPECT_EQ(test::decodeJPEG(r->body).width, 8);
}

TEST_F(NamesTest, QueuedFilesAndTheHomeFolderComeAsTextPhonesSendBack) {
    // The file is queued by its raw path. The outbox reports it in text form, and feeding that
    // path back must reach the same bytes.
    out.Add({folder + "/" + latinName}, {});
    const Json queued = json("/api/outbox")["files"][0];
    EXPECT_EQ(queued["name"], latinText);
    EXPECT_EQ(queued["path"], folderText + "/" + latinText);
    EXPECT_EQ(ask("GET", "/api/file", queued["path"])->body, "latin");

    // HOME points at the non-UTF-8 folder only for this scope.
    const test::ScopedEnv home("HOME", folder.c_str());
    EXPECT_EQ(json("/api/info")["home"], folderText);
}

} // namespace
} // namespace vire
