/*
 * Tests the LAN upload routes. PUT /api/upload writes the body into a partial file named
 * name.uid.virepart in the target folder and moves it to a free final name once the upload is
 * complete. GET /api/upload/have reports how many bytes the partial file holds, and POST
 * /api/upload/cancel removes it. UploadTest starts the server from options in SetUp and builds
 * queries with target. putHead lets a test send a head and then body bytes by hand, so a PUT can
 * be held open. The cases cover name and id checks, resumes after broken or silent connections,
 * one running PUT per id, length and offset rules, partial writes, and planted links or pipes.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration/lan_fixture.h"
#include "server/download.h"
#include "server/upload.h"
#include "support/process.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::request;
using test::TLSClient;

// A number n inserts " (n)" before the last extension of the final path component, and 0 leaves
// the path as it is. A dot in a folder name is ignored, and a leading dot starts the extension, so
// ".profile" becomes " (1).profile".
TEST(UploadNames, FreeNameCandidates) {
    const struct {
        std::string path;
        int n;
        std::string candidate;
    } cases[] = {{"/d/report.pdf", 0, "/d/report.pdf"},
                 {"/d/report.pdf", 2, "/d/report (2).pdf"},
                 {"/d/archive.tar.gz", 1, "/d/archive.tar (1).gz"},
                 {"/d/README", 1, "/d/README (1)"},
                 {"/d/.profile", 1, "/d/ (1).profile"},
                 {"/d.x/README", 1, "/d.x/README (1)"}};
    for (const auto& c : cases)
        EXPECT_EQ(candidateName(c.path, c.n), c.candidate);
}

// n bytes of the alphabet over and over.
std::string letters(size_t n) {
    // For example, letters(28) is the alphabet followed by "ab"; the repeating pattern makes a
    // lost or doubled piece show in a comparison.
    std::string text(n, '\0');
    for (size_t i = 0; i < n; ++i)
        text[i] = char('a' + i % 26);
    return text;
}

struct UploadTest : test::LANTest {
    std::string folder;
    // SetUp passes these to start, so a subclass must set them in its constructor, which runs
    // before SetUp.
    LANOptions options;

    void SetUp() override {
        LANTest::SetUp();
        folder = dir / "in";
        test::createDirs(folder);
        start(options);
    }
    std::string target(const std::string& name, const std::string& uid,
                       const std::string& extra = "") {
        // Folder and name are percent-encoded, but the uid goes in as given so tests can send bad
        // ids verbatim; extra appends off or total.
        return "?dir=" + encodeFileName(folder) + "&name=" + encodeFileName(name) + "&uid=" + uid +
               extra;
    }
    // A PUT's head announcing length bytes, for a body the test sends piece by piece.
    std::string putHead(const std::string& query, const std::string& length) {
        // A head written by hand lets the body follow in pieces over the same connection, which
        // keeps the PUT running in between.
        return request("PUT", "/api/upload" + query,
                       {{"Authorization", "Bearer " + token},
                        {"X-Vire-Device", "phone1"},
                        {"Content-Length", length}});
    }
    std::optional<test::Reply> put(const std::string& query, const std::string& body) {
        return call("PUT", "/api/upload" + query, auth(), body);
    }
    std::string have(const std::string& query) {
        // Returns only the reply body, such as {"have":4096}.
        return call("GET", "/api/upload/have" + query, auth())->body;
    }
    std::vector<std::string> uploadEvents() {
        std::vector<std::string> out;
        for (const Event& e : events.Read().events)
            if (e.kind == "upload") out.push_back(e.text);
        return out;
    }
};

TEST_F(UploadTest, ArgumentsAreCheckedAndNamesStripped) {
    // Forty characters is the longest id accepted; the case with one more is refused.
    const std::string uid40(40, 'u');
    const struct {
        std::string name, uid;
        std::string reply;
    } cases[] = {
        {"../../x.txt", "a1", R"({"have":0})"},
        {"a\\b.txt", "a1", R"({"have":0})"},
        {"ok.txt", uid40, R"({"have":0})"},
        {"x:y.txt", "a1", "bad file name\n"},
        {"what?.txt", "a1", "bad file name\n"},
        {"say\"hi\"", "a1", "bad file name\n"},
        {"", "a1", "bad file name\n"},
        {"/./..", "a1", "bad file name\n"},
        {"ok.txt", uid40 + "u", "bad upload id\n"},
        {"ok.txt", "Abc", "bad upload id\n"},
        {"ok.txt", "", "bad upload id\n"},
    };
    // Names with folder parts are answered normally (the PUT below shows they are reduced to their
    // last part). An empty name, one with ':', '?' or '"', and one with nothing left are refused.
    // Ids that are too long, uppercase or empty are refused too.
    for (const auto& c : cases)
        EXPECT_EQ(have(target(c.name, c.uid)), c.reply) << c.name << c.uid;
    // A folder that is not an absolute path is refused.
    EXPECT_EQ(call("GET", "/api/upload/have?dir=rel&name=a&uid=a", auth())->body,
              "path must be absolute\n");

    // The name "../../x.txt" lands as folder/x.txt, and exactly one upload event names the sender
    // and the folder.
    const auto r = put(target("../../x.txt", "a1"), "hello");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true,"path":")" + folder + "/x.txt\"}\n");
    EXPECT_EQ(test::readFile(folder + "/x.txt"), "hello");
    EXPECT_EQ(uploadEvents(), std::vector<std::string>{"Pixel sent x.txt \u2192 " + folder});
}

TEST_F(UploadTest, ABrokenUploadResumesFromWhatArrived) {
    const std::string content = letters(10000);
    {
        TLSClient phone(lan->port);
        // The head announces 10000 bytes but only 4096 follow; the poll waits until those are on
        // disk.
        phone.send(putHead(target("big.bin", "r1", "&off=0&total=10000"), "10000") +
                   content.substr(0, 4096));
        ASSERT_TRUE(test::eventually(
            [&] { return have(target("big.bin", "r1")) == R"({"have":4096})"; }, 5s));
    } // the connection breaks
    // The broken PUT ends, and with it the claim on the id.
    EXPECT_TRUE(test::eventually(
        [&] { return put(target("big.bin", "r1", "&off=4000"), "")->status == 409; }, 5s));
    // An offset that does not match the bytes on disk is refused with 409, and the reply gives the
    // true count so the phone can resume from 4096.
    EXPECT_EQ(put(target("big.bin", "r1", "&off=4000"), "")->body, R"({"have":4096})");
    // A fresh id with nothing on disk answers 0, whatever offset it claims.
    EXPECT_EQ(put(target("other.bin", "r2", "&off=100"), "x")->body, R"({"have":0})");
    EXPECT_TRUE(uploadEvents().empty());

    // Resuming at exactly 4096 completes the file and removes the partial one. The counters then
    // hold the whole 10000 bytes and one file, although this PUT carried only 5904.
    const auto done = put(target("big.bin", "r1", "&off=4096&total=10000"), content.substr(4096));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(test::readFile(folder + "/big.bin"), content);
    EXPECT_FALSE(test::exists(folder + "/big.bin.r1.virepart"));
    EXPECT_EQ(uploadEvents().size(), 1u);
    EXPECT_EQ(events.Read().bytesUp, 10000);
    EXPECT_EQ(events.Read().filesUp, 1);
}

struct SilentPhoneUploadTest : UploadTest {
    // Set in the constructor so the server SetUp starts already uses the 1-second silence limit.
    SilentPhoneUploadTest() { options.limits.silence = 1s; }
};

// The phone went out of range without closing its connection.
TEST_F(SilentPhoneUploadTest, ASilentUploadFreesItsIdAndKeepsWhatArrived) {
    const std::string content = letters(10000);
    auto headers = auth();
    headers["Content-Length"] = "10000";
    TLSClient phone(lan->port);
    phone.send(
        request("PUT", "/api/upload" + target("big.bin", "s1", "&off=0&total=10000"), headers) +
        content.substr(0, 4096));
    // The connection stays open but sends nothing more after these 4096 bytes.
    ASSERT_TRUE(
        test::eventually([&] { return have(target("big.bin", "s1")) == R"({"have":4096})"; }, 5s));
    // Past the silence limit the resume is answered, not refused as running.
    EXPECT_TRUE(test::eventually(
        [&] {
            const auto r = put(target("big.bin", "s1", "&off=4000"), "");
            return r && r->body == R"({"have":4096})";
        },
        6s));

    // Once the id is free, the same resume as after a broken connection completes the file.
    const auto done = put(target("big.bin", "s1", "&off=4096&total=10000"), content.substr(4096));
    ASSERT_TRUE(done);
    ASSERT_EQ(done->status, 200);
    EXPECT_EQ(test::readFile(folder + "/big.bin"), content);
}

TEST_F(UploadTest, OneRunningPutPerUploadIdButHaveAndCancelDoNotWait) {
    TLSClient running(lan->port);
    // The head announces 8 bytes and only "1234" follows, so id "same" stays claimed by a running
    // PUT.
    running.send(putHead(target("a.bin", "same", "&total=8"), "8") + "1234");
    ASSERT_TRUE(
        test::eventually([&] { return have(target("a.bin", "same")) == R"({"have":4})"; }, 5s));
    // A different file name does not help: the claim is on the upload id.
    const auto second = put(target("b.bin", "same"), "x");
    EXPECT_EQ(second->status, 409);
    EXPECT_EQ(second->body, "this upload is already in progress\n");

    // The rest of the body completes the first PUT, which still owns its file.
    running.send("5678");
    const auto first = running.read();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);
    EXPECT_EQ(test::readFile(folder + "/a.bin"), "12345678");
}

TEST_F(UploadTest, LengthsDecideCompleteness) {
    // Longer than announced: every byte is kept for a resume, and the upload fails.
    const auto longer = put(target("long.bin", "l1", "&total=5"), "1234567");
    EXPECT_EQ(longer->status, 400);
    EXPECT_EQ(longer->body, R"({"have":7})");
    // All seven bytes stay in the partial file for a resume.
    EXPECT_EQ(test::readFile(folder + "/long.bin.l1.virepart"), "1234567");

    TLSClient chunked(lan->port);
    // With no Content-Length and no total, the final zero-size chunk marks the end: chunks of 3
    // and 2 bytes give "abcde".
    chunked.send("PUT /api/upload" + target("chunked.txt", "c1") +
                 " HTTP/1.1\r\nHost: x\r\nAuthorization: " + token +
                 "\r\nX-Vire-Device: phone1\r\nTransfer-Encoding: chunked\r\n\r\n"
                 "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
    EXPECT_EQ(chunked.read()->status, 200);
    EXPECT_EQ(test::readFile(folder + "/chunked.txt"), "abcde");

    // An announced total of 0 with an empty body still creates an empty final file. That makes two
    // upload events (chunked and empty), since the overlong upload failed.
    const auto empty = put(target("empty.txt", "e1", "&off=0&total=0"), "");
    EXPECT_EQ(empty->status, 200);
    EXPECT_TRUE(test::exists(folder + "/empty.txt"));
    EXPECT_EQ(uploadEvents().size(), 2u);
}

TEST_F(UploadTest, FinishedFilesTakeAFreeNameAndCancelRemovesThePartialFile) {
    // With report.pdf and report (1).pdf taken, the new file gets n = 2 and the old ones are left
    // unchanged.
    test::writeFile(folder + "/report.pdf", "old");
    test::writeFile(folder + "/report (1).pdf", "older");
    const auto r = put(target("report.pdf", "p1"), "new");
    EXPECT_EQ(Json::parse(r->body)["path"], folder + "/report (2).pdf");
    EXPECT_EQ(test::readFile(folder + "/report.pdf"), "old");
    EXPECT_EQ(test::readFile(folder + "/report (2).pdf"), "new");

    // Only 2 of 100 bytes arrive, so the partial file stays until cancel removes it; a second
    // cancel with nothing left still answers 200.
    put(target("gone.bin", "g1", "&total=100"), "12");
    EXPECT_EQ(have(target("gone.bin", "g1")), R"({"have":2})");
    EXPECT_EQ(call("POST", "/api/upload/cancel" + target("gone.bin", "g1"), auth())->body,
              "{\"ok\":true}\n");
    EXPECT_EQ(have(target("gone.bin", "g1")), R"({"have":0})");
    EXPECT_EQ(call("POST", "/api/upload/cancel" + target("gone.bin", "g1"), auth())->status, 200);
}

TEST_F(UploadTest, OffsetsAreReadAsSignedDecimalsAndAnUnreadableOneEmptiesNothing) {
    const std::string content = letters(8192);
    const std::string partial = folder + "/o.bin.o1.virepart";
    test::writeFile(partial, content.substr(0, 4096));
    // "+" in a query is a space; "%2B" is the sign.
    for (const char* bad : {"abc", "4096x", "%2B", "--4096", "%204096", "+4096"}) {
        const auto r = put(target("o.bin", "o1", std::string("&off=") + bad), content.substr(4096));
        EXPECT_EQ(r->status, 409) << bad;
        EXPECT_EQ(r->body, R"({"have":4096})") << bad;
        EXPECT_EQ(test::readFile(partial), content.substr(0, 4096)) << bad;
    }

    // "%2B4096" decodes to "+4096", which is read as the signed decimal 4096.
    const auto done =
        put(target("o.bin", "o1", "&off=%2B4096&total=%2B8192"), content.substr(4096));
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(test::readFile(folder + "/o.bin"), content);
}

TEST_F(UploadTest, ALengthPastTheLargestOffsetIsRefusedBeforeAnyWrite) {
    test::writeFile(folder + "/h.bin.h1.virepart", "1234");
    // These are the largest signed and unsigned 64-bit values. Added to the offset of 4, either
    // one passes the largest offset, so the PUT is refused before "56" is written.
    for (const char* length : {"9223372036854775807", "18446744073709551615"}) {
        TLSClient phone(lan->port);
        phone.send(putHead(target("h.bin", "h1", "&off=4"), length) + "56");
        const auto r = phone.read(false, 10s);
        ASSERT_TRUE(r) << length;
        EXPECT_EQ(r->status, 400) << length;
        EXPECT_EQ(r->body, "the upload is too large\n") << length;
    }
    EXPECT_EQ(test::readFile(folder + "/h.bin.h1.virepart"), "1234");
}

TEST_F(UploadTest, AFailedFinalMoveAnswersWhatArrivedForAResume) {
    TLSClient phone(lan->port);
    phone.send(putHead(target("m.bin", "m1", "&total=8"), "8") + "1234");
    ASSERT_TRUE(
        test::eventually([&] { return have(target("m.bin", "m1")) == R"({"have":4})"; }, 5s));
    // Cancelling removes the partial file while the PUT still runs, so the move fails once the
    // last bytes arrive. The reply still counts all 8 bytes, and no final file appears.
    call("POST", "/api/upload/cancel" + target("m.bin", "m1"), auth());
    phone.send("5678");
    const auto r = phone.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_EQ(r->body, R"({"have":8})");
    EXPECT_FALSE(test::exists(folder + "/m.bin"));
}

// A write that stops part way (here at a file-size limit, as on a full disk) counts what reached
// the file, and the resume from there completes it byte for byte.
TEST_F(UploadTest, AWriteThatFailsPartWayReportsEveryByteOnDisk) {
    const std::string content = letters(2 << 20);
    // 1 MiB plus 1000 bytes is 1049576, well short of the 2 MiB (2097152) body, so the write stops
    // part way.
    const rlim_t limit = (1 << 20) + 1000;
    rlimit old;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
    // With SIGXFSZ ignored, a write past the size limit fails with an error instead of ending the
    // process.
    const auto oldHandler = signal(SIGXFSZ, SIG_IGN);
    rlimit small = old;
    small.rlim_cur = limit;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    const auto failed = put(target("f.bin", "f1", "&total=2097152"), content);
    // Both are restored before any assertion, so a failing ASSERT cannot leave the small limit in
    // place for later code.
    setrlimit(RLIMIT_FSIZE, &old);
    signal(SIGXFSZ, oldHandler);

    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 400);
    // The count reported equals the limit exactly: every byte that reached the file.
    EXPECT_EQ(failed->body, "{\"have\":" + std::to_string(limit) + "}");
    EXPECT_EQ(test::readFile(folder + "/f.bin.f1.virepart").size(), limit);

    // The resume sends the remaining 2097152 - 1049576 bytes from the reported offset.
    const auto done = put(target("f.bin", "f1", "&off=" + std::to_string(limit) + "&total=2097152"),
                          content.substr(limit));
    ASSERT_TRUE(done);
    EXPECT_EQ(done->status, 200);
    EXPECT_EQ(test::readFile(folder + "/f.bin"), content);
}

// Someone else's link or pipe planted under a partial file's name is never written through.
TEST_F(UploadTest, APlantedLinkOrPipeIsNotAPartialFile) {
    const std::string victim = dir / "victim.txt";
    test::writeFile(victim, "keep");
    // A symlink to a file outside the folder and a FIFO sit where the partial files of l1 and p1
    // would be.
    ASSERT_EQ(symlink(victim.c_str(), (folder + "/l.bin.l1.virepart").c_str()), 0);
    ASSERT_EQ(mkfifo((folder + "/p.bin.p1.virepart").c_str(), 0600), 0);
    for (const std::string name : {"l.bin", "p.bin"}) {
        const std::string uid = name.substr(0, 1) + "1";
        // Neither counts as a partial file: have and an append at offset 4 both answer 0, a fresh
        // upload fails with 500, and the victim keeps its content.
        EXPECT_EQ(have(target(name, uid)), R"({"have":0})") << name;
        const auto appended = put(target(name, uid, "&off=4"), "more");
        EXPECT_EQ(appended->body, R"({"have":0})") << name;
        EXPECT_EQ(put(target(name, uid), "new")->status, 500) << name;
    }
    EXPECT_EQ(test::readFile(victim), "keep");
}

} // namespace
} // namespace vire
