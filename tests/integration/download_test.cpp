/*
 * Tests the /api/file route, plus /api/thumb for refusals. It covers which downloads the hub
 * counts and how many bytes, byte ranges, conditional headers, content types, encoded names,
 * errors, refusing anything but a regular file, and counting part of a download when the phone
 * hangs up. DownloadTest uses the LAN fixture with one 600 KiB file. BrokenDownloadTest wires the
 * API by hand on a bare server with a small send buffer.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/guards.h"
#include "http/content.h"
#include "integration/lan_fixture.h"
#include "integration/server_fixture.h"
#include "server/download.h"
#include "support/process.h"

namespace vire {
namespace {

using test::request;
using test::TLSClient;

// 600 KiB is above 512 KiB. A kept download of exactly 512 KiB is not counted, as the cases below
// show.
constexpr int64_t tracked = 600 * 1024;

// n one-byte ranges with gaps between them, so none merge.
std::string separateRanges(int n) {
    // For example, n = 3 gives "bytes=0-0,2-2,4-4".
    std::string header = "bytes=0-0";
    for (int i = 1; i < n; ++i)
        header += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
    return header;
}

struct DownloadTest : test::LANTest {
    std::string big = dir / "big file.bin";
    std::string content;

    void SetUp() override {
        LANTest::SetUp();
        // The bytes repeat only every 251 offsets, so a wrong offset in a range shows up as a
        // different body.
        content.resize(size_t(tracked));
        for (size_t i = 0; i < content.size(); ++i)
            content[i] = char(i * 7 % 251);
        test::writeFile(big, content);
        start();
    }
    std::optional<test::Reply> fetch(const std::string& path, const std::string& query = "",
                                     std::map<std::string, std::string> headers = {},
                                     std::string_view method = "GET") {
        auto h = auth();
        h.insert(headers.begin(), headers.end());
        // The path is encoded for the query and the extra query is appended after it, so it must
        // start with '&'.
        return call(method, "/api/file?p=" + encodeFileName(path) + query, h);
    }
    // The client can have the last byte before the handler has ended its transfer: the hub once
    // no transfer runs.
    HubView hubNow() {
        // Waits up to five seconds for no transfer to be running, then reads the hub once more.
        test::eventually([&] { return events.Read().transfers.empty(); }, std::chrono::seconds(5));
        return events.Read();
    }
};

TEST_F(DownloadTest, AKeptDownloadIsTrackedToItsEnd) {
    const auto r = fetch(big, "&dl=1");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, content);
    // dl=1 asks for an attachment; the name is percent-encoded, so the space becomes %20.
    EXPECT_EQ(r->header("content-disposition"), "attachment; filename*=UTF-8''big%20file.bin");
    EXPECT_EQ(r->header("accept-ranges"), "bytes");
    EXPECT_FALSE(r->header("last-modified").empty());
    const HubView v = hubNow();
    // A whole kept download counts every byte, one file and one "download" event.
    EXPECT_EQ(v.bytesDown, tracked);
    EXPECT_EQ(v.filesDown, 1);
    EXPECT_TRUE(v.transfers.empty());
    ASSERT_EQ(v.events.size(), 1u);
    EXPECT_EQ(v.events[0].kind, "download");
    EXPECT_EQ(v.events[0].text, "Pixel downloaded big file.bin");
}

TEST_F(DownloadTest, WhatIsTrackedAndHowMuchCounts) {
    test::writeFile(dir / "half.bin", std::string(512 * 1024, 'h'));
    const struct {
        std::string path, query, range, method;
        int status;
        size_t bodySize;
        int64_t bytesCounted;
        int filesCounted;
    } cases[] = {
        {big, "", "", "GET", 200, size_t(tracked), 0, 0},              // viewed in place
        {dir / "half.bin", "&dl=1", "", "GET", 200, 512 * 1024, 0, 0}, // exactly 512 KiB
        {big, "&dl=1", "bytes=100000-", "GET", 206, size_t(tracked) - 100000, tracked - 100000, 1},
        {big, "&dl=1", "bytes=0-99", "GET", 206, 100, 100, 0},
        {big, "&dl=1", separateRanges(101), "GET", 200, size_t(tracked), tracked, 1}, // too many
        {big, "&dl=1", "", "HEAD", 200, 0, 0, 0},
    };
    int64_t bytes = 0;
    int files = 0;
    // Totals add up case by case. A file viewed in place, a file of 512 KiB and a HEAD request
    // count nothing. A range running to the end counts the bytes sent and the file. A range
    // stopping short counts only its bytes. With 101 ranges the whole file is sent with 200 and
    // counts as a full download.
    for (const auto& c : cases) {
        std::map<std::string, std::string> headers;
        if (!c.range.empty()) headers["Range"] = c.range;
        const auto r = fetch(c.path, c.query, headers, c.method);
        ASSERT_TRUE(r) << c.path << c.range;
        EXPECT_EQ(r->status, c.status) << c.range;
        EXPECT_EQ(r->body.size(), c.bodySize) << c.range;
        bytes += c.bytesCounted;
        files += c.filesCounted;
        EXPECT_EQ(hubNow().bytesDown, bytes) << c.range << c.method;
        EXPECT_EQ(hubNow().filesDown, files) << c.range << c.method;
    }
    // Resuming from byte 100000 sends the rest, and Content-Range ends at size - 1 over the full
    // size.
    const auto resumed = fetch(big, "&dl=1", {{"Range", "bytes=100000-"}});
    EXPECT_EQ(resumed->body, content.substr(100000));
    EXPECT_EQ(resumed->header("content-range"),
              "bytes 100000-" + std::to_string(tracked - 1) + "/" + std::to_string(tracked));
    // Without dl=1 the disposition is inline.
    EXPECT_EQ(fetch(big)->header("content-disposition"), "inline; filename*=UTF-8''big%20file.bin");
}

TEST_F(DownloadTest, RangesConditionsAndTypes) {
    const std::string size = std::to_string(tracked);
    const auto multi = fetch(big, "", {{"Range", "bytes=0-9,20-29"}});
    ASSERT_TRUE(multi);
    EXPECT_EQ(multi->status, 206);
    const std::string type = multi->header("content-type");
    // Two ranges come as multipart/byteranges. Each part carries its own Content-Range and type,
    // and the closing boundary ends with "--".
    ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
    // The boundary is whatever follows the first '=' in the content type.
    const std::string boundary = type.substr(type.find('=') + 1);
    EXPECT_EQ(multi->body, "--" + boundary + "\r\nContent-Range: bytes 0-9/" + size +
                               "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                               content.substr(0, 10) + "\r\n--" + boundary +
                               "\r\nContent-Range: bytes 20-29/" + size +
                               "\r\nContent-Type: application/octet-stream\r\n\r\n" +
                               content.substr(20, 10) + "\r\n--" + boundary + "--\r\n");

    const auto outside = fetch(big, "", {{"Range", "bytes=" + size + "-"}});
    EXPECT_EQ(outside->status, 416);
    EXPECT_EQ(outside->header("content-range"), "bytes */" + size);

    const std::string lastModified = fetch(big)->header("last-modified");
    // The file's own Last-Modified gives 304; an older date gives the file. If-Unmodified-Since
    // with an older date gives 412.
    EXPECT_EQ(fetch(big, "", {{"If-Modified-Since", lastModified}})->status, 304);
    EXPECT_EQ(fetch(big, "", {{"If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}})->status,
              200);
    EXPECT_EQ(fetch(big, "", {{"If-Unmodified-Since", "Sat, 01 Jan 2000 00:00:00 GMT"}})->status,
              412);
    // A range for an older version of the file is ignored: the whole file comes.
    EXPECT_EQ(
        fetch(big, "", {{"Range", "bytes=0-9"}, {"If-Range", "Sat, 01 Jan 2000 00:00:00 GMT"}})
            ->status,
        200);

    // The type comes from the extension regardless of case, or from the content when there is no
    // extension, as with the "%PDF" text.
    test::writeFile(dir / "photo.PNG", "not really a png");
    test::writeFile(dir / "report", "%PDF-1.4\nbody");
    EXPECT_EQ(fetch(dir / "photo.PNG")->header("content-type"), "image/png");
    EXPECT_EQ(fetch(dir / "report")->header("content-type"), "application/pdf");

    test::writeFile(dir / "page.html", "<script>fetch('/api/unpair')</script>");
    const auto page = fetch(dir / "page.html");
    EXPECT_EQ(page->header("content-type"), "text/html; charset=utf-8");
    // The sandbox policy keeps the shared page's script from running as part of the server's own
    // origin.
    EXPECT_EQ(page->header("content-security-policy"), "sandbox");
}

TEST_F(DownloadTest, NamesAndFailures) {
    // The accented letter is sent as its UTF-8 bytes, and the parentheses are percent-encoded too.
    const std::string odd = dir / "Relev\xc3\xa9 (final).pdf";
    test::writeFile(odd, "x");
    EXPECT_EQ(fetch(odd)->header("content-disposition"),
              "inline; filename*=UTF-8''Relev%C3%A9%20%28final%29.pdf");

    const auto folder = fetch(dir.path);
    EXPECT_EQ(folder->status, 400);
    EXPECT_EQ(folder->body, "not a file\n");
    const auto missing = fetch(dir / "missing.txt");
    EXPECT_EQ(missing->status, 404);
    // The 404 body names the missing path.
    EXPECT_NE(missing->body.find(dir / "missing.txt"), std::string::npos) << missing->body;
    EXPECT_EQ(call("GET", "/api/file?p=relative/x", auth())->body, "path must be absolute\n");
    EXPECT_EQ(call("GET", "/api/file", auth())->body, "missing path\n");
    // None of the failures log an event.
    EXPECT_TRUE(hubNow().events.empty());
}

// None of these may hold a request: a FIFO without a writer, endless or made-up content, a folder.
TEST_F(DownloadTest, AnythingButARegularFileIsRefusedAtOnce) {
    const std::string fifo = dir / "pipe";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    // A handler stuck opening the FIFO gets a writer at the end, so a failure cannot hang the test.
    const ScopeExit unblock([&] { close(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)); });
    // "status body", or word that no answer came in time.
    const auto answer = [&](const std::string& route, const std::string& path) -> std::string {
        test::TLSClient c(lan->port);
        c.send(request("GET", route + "?p=" + encodeFileName(path), auth()));
        // Reads with a five-second limit, so a handler stuck on the FIFO shows up as "no answer in
        // time" instead of hanging the test.
        const auto r = c.read(false, std::chrono::seconds(5));
        return r ? std::to_string(r->status) + " " + r->body : "no answer in time";
    };
    for (const std::string& path :
         {fifo, std::string("/dev/zero"), std::string("/proc/self/status"), dir.path}) {
        // A FIFO, endless or generated content and a folder are each refused as "not a file", and
        // no thumbnail is offered for them.
        EXPECT_EQ(answer("/api/file", path), "400 not a file\n") << path;
        EXPECT_EQ(answer("/api/thumb", path), "404 no thumbnail\n") << path;
    }
}

// The phone hangs up before the file has gone. With little room in the kernel between the two
// ends, the break comes while the handler is still writing the first piece of the file.
struct BrokenDownloadTest : test::ServerTest {
    // Builds its own store, hub, thumbnail cache, clip board and outbox instead of the LAN
    // fixture, and registers only the file route.
    std::unique_ptr<store> st = loadStore(dir.path);
    hub events;
    thumbCache thumbs;
    std::unique_ptr<clipBoard> clips = loadClips(dir.path);
    outbox out;
    API api{*st, events, thumbs, nullptr, *clips, out};
    // The paired phone is passed straight to handleFile, so the request below carries no
    // credentials.
    const PairedDevice phone = st->AddDevice("phone1", "Pixel", "wifi");
};

TEST_F(BrokenDownloadTest, TheBytesThatWentBeforeTheBreakAreCounted) {
    // 4 MiB made by truncate, far more than the 16 KiB send buffer.
    constexpr int64_t size = 4 << 20;
    const std::string path = dir / "big.bin";
    test::writeFile(path, "");
    ASSERT_EQ(truncate(path.c_str(), size), 0);
    router.handle("GET", "/api/file",
                  [this](http::Response& w, http::Request& r) { api.handleFile(w, r, phone); });
    sendBuffer = 16 * 1024;
    start();
    {
        TLSClient c(port);
        c.send(request("GET", "/api/file?dl=1&p=" + encodeFileName(path)));
        // Only the head is read; the client then goes out of scope with the body unread.
        ASSERT_FALSE(c.readHead().empty());
    } // gone with the body unread
    ASSERT_TRUE(test::eventually([&] { return events.Read().transfers.empty(); },
                                 std::chrono::seconds(10)));
    const HubView v = events.Read();
    // Some bytes but not all are counted, with no finished file and no event.
    EXPECT_GT(v.bytesDown, 0);
    EXPECT_LT(v.bytesDown, size);
    EXPECT_EQ(v.filesDown, 0);
    EXPECT_TRUE(v.events.empty());
}

} // namespace
} // namespace vire
