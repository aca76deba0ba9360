/*
 * Tests /api/thumb, which turns a picture file into a baseline JPEG no larger on its longer side
 * than the requested w. Each request opens its own TLS connection, and thumbPixels decodes a good
 * reply or records a failure. Replies are cached in thumbs.m under a key of path, modification
 * time in nanoseconds and width, which the tests steer through setModified. A cache hit is served
 * without a permit of thumbs.sem.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "integration/lan_fixture.h"
#include "server/download.h"
#include "support/pictures.h"

namespace vire {
namespace {

using Rgb = std::array<int, 3>;

struct ThumbTest : test::LANTest {
    void SetUp() override {
        LANTest::SetUp();
        start();
    }
    std::optional<test::Reply> thumb(const std::string& path, const std::string& query = "") {
        test::TLSClient c(lan->port);
        c.send(test::request("GET", "/api/thumb?p=" + encodeFileName(path) + query, auth()));
        // A 1600-pixel thumbnail of a large photo takes seconds in the unoptimised sanitizer build.
        return c.read(false, std::chrono::seconds(60));
    }
    // The thumbnail's pixels, after checking that it is one.
    test::Pixels thumbPixels(const std::string& path, const std::string& query = "") {
        // An empty Pixels after ADD_FAILURE lets the caller's own checks fail without crashing.
        const auto r = thumb(path, query);
        if (!r || r->status != 200) {
            ADD_FAILURE() << path << query << ": " << (r ? r->body : "no reply");
            return {};
        }
        EXPECT_EQ(r->header("content-type"), "image/jpeg");
        return test::decodeJPEG(r->body);
    }
};

void setModified(const std::string& path, time_t seconds, long nanoseconds) {
    // Access and modification times are both set to the same instant, to the nanosecond.
    const timespec times[] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

int64_t modifiedNs(const std::string& path) {
    struct stat st;
    stat(path.c_str(), &st);
    // For example, 1700000000 s and 123456789 ns give 1700000000123456789, the value the cache key
    // uses.
    return int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

TEST_F(ThumbTest, TheLongerSideFollowsWNeverEnlarged) {
    test::writeFile(dir / "wide.jpg", test::jpegOf(test::filled(4000, 3000, {90, 90, 90, 255})));
    test::writeFile(dir / "tall.jpg", test::jpegOf(test::filled(3000, 4000, {90, 90, 90, 255})));
    test::writeFile(dir / "small.png", test::pngOf(test::filled(100, 50, {90, 90, 90, 255})));
    test::writeFile(dir / "strip.jpg", test::jpegOf(test::filled(10000, 10, {90, 90, 90, 255})));
    // w defaults to 320 and may go up to 1600; 0, negative values, 1601 and non-numbers fall back
    // to 320. Traced: 4000×3000 gives 320×240, 3000×4000 at w=400 gives 300×400, the 10000×10
    // strip scales to 320×0.32 and keeps 1 row, and 100×50 is never enlarged.
    const struct {
        std::string file, query;
        int width, height;
    } cases[] = {
        {"wide.jpg", "", 320, 240},        {"wide.jpg", "&w=1600", 1600, 1200},
        {"tall.jpg", "&w=400", 300, 400},  {"small.png", "", 100, 50},
        {"small.png", "&w=320", 100, 50},  {"strip.jpg", "", 320, 1},
        {"wide.jpg", "&w=0", 320, 240},    {"wide.jpg", "&w=-5", 320, 240},
        {"wide.jpg", "&w=1601", 320, 240}, {"wide.jpg", "&w=abc", 320, 240},
    };
    for (const auto& c : cases) {
        const test::Pixels p = thumbPixels(dir / c.file, c.query);
        EXPECT_EQ(p.width, c.width) << c.file << c.query;
        EXPECT_EQ(p.height, c.height) << c.file << c.query;
    }
}

// The luminance table of quality 78 is the standard one scaled by 44 %: its last entry, 99,
// becomes 44 (quality 77 gives 46, 79 gives 42).
TEST_F(ThumbTest, ReplyIsABaselineJpegAtQuality78KeptForADay) {
    test::writeFile(dir / "p.png", test::pngOf(test::photoLike(64, 48)));
    const auto r = thumb(dir / "p.png");
    ASSERT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-type"), "image/jpeg");
    EXPECT_EQ(r->header("cache-control"), "private, max-age=86400");
    // The marker FF C0 starts a baseline frame. FF DB starts a quantization table: after the
    // two-byte marker and two-byte length comes a byte for precision and table id, then 64
    // entries, the last at offset 5 + 63.
    EXPECT_NE(r->body.find("\xFF\xC0"), std::string::npos);
    const size_t table = r->body.find("\xFF\xDB");
    ASSERT_NE(table, std::string::npos);
    EXPECT_EQ(uint8_t(r->body[table + 4]), 0); // 8-bit table 0
    EXPECT_EQ(uint8_t(r->body[table + 5 + 63]), 44);
}

// Three bands of straight RGBA: clear white, half-transparent white, opaque red.
test::Pixels bands(bool withHalf) {
    // The picture is 60×20 and starts as fully transparent white. Columns 20–39 become white at
    // alpha 128 when withHalf is set, and columns 40–59 become opaque red.
    test::Pixels p = test::filled(60, 20, {255, 255, 255, 0});
    for (int y = 0; y < 20; ++y)
        for (int x = 20; x < 60; ++x) {
            uint8_t* px = &p.rgba[(size_t(y) * 60 + size_t(x)) * 4];
            if (x < 40 && withHalf) px[3] = 128;
            if (x >= 40) px[0] = 200, px[1] = 40, px[2] = 20, px[3] = 255;
        }
    return p;
}

TEST_F(ThumbTest, FormatsByContentWithTransparencyOverBlack) {
    // Columns 0–39 use index 0 and the rest use index 1, red. With no half-transparent band, the
    // GIF's middle probe expects black like its left one.
    test::GifFrame frame{
        0, 0, 60, 20, {{255, 255, 255}, {200, 40, 20}}, 0, std::vector<uint8_t>(60 * 20, 0)};
    for (int y = 0; y < 20; ++y)
        for (int x = 40; x < 60; ++x)
            frame.indexes[size_t(y * 60 + x)] = 1;
    const Rgb black{0, 0, 0}, gray{128, 128, 128}, red{200, 40, 20};
    const struct {
        std::string file, bytes;
        Rgb middle;
    } cases[] = {
        {"clear.jpg", test::pngOf(bands(true)), gray}, // a PNG whatever its name says
        {"lossless.webp", test::webpOf(bands(true), true), gray},
        {"lossy.webp", test::webpOf(bands(true), false), gray},
        {"first.gif", test::gifOf(60, 20, {}, {frame}), black},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / c.file, c.bytes);
        const test::Pixels p = thumbPixels(dir / c.file, "&w=60");
        ASSERT_EQ(p.width, 60) << c.file;
        // Over black, clear pixels become black and half-transparent white becomes about 128 gray.
        // A tolerance of 12 levels covers lossy coding.
        const std::pair<int, Rgb> probes[] = {{10, black}, {30, c.middle}, {50, red}};
        for (const auto& [x, want] : probes)
            for (size_t ch = 0; ch < 3; ++ch)
                EXPECT_NEAR(p.at(x, 10)[ch], want[ch], 12) << c.file << " x=" << x;
    }
}

TEST_F(ThumbTest, AnythingButAReadablePictureIsNoThumbnail) {
    const std::string jpeg = test::jpegOf(test::photoLike(64, 48));
    test::writeFile(dir / "note.txt", "not a picture\n");
    test::createDirs(dir / "folder.jpg");
    test::writeFile(dir / "old.bmp", "BM" + std::string(100, '\0'));
    test::writeFile(dir / "cut.jpg", jpeg.substr(0, jpeg.size() / 2));
    // Zeros after the end of a JPEG are ignored, so only the size decides these two.
    test::writeFile(dir / "limit.jpg", jpeg);
    // 80 << 20 is 83886080 bytes. A file of exactly that size is still thumbnailed, and one byte
    // more is refused.
    ASSERT_EQ(truncate((dir / "limit.jpg").c_str(), 80 << 20), 0);
    test::writeFile(dir / "over.jpg", jpeg);
    ASSERT_EQ(truncate((dir / "over.jpg").c_str(), (80 << 20) + 1), 0);
    const struct {
        std::string path;
        int status;
        std::string body;
    } cases[] = {
        {dir / "note.txt", 404, "no thumbnail\n"},
        {dir / "folder.jpg", 404, "no thumbnail\n"},
        {dir / "old.bmp", 404, "no thumbnail\n"},
        {dir / "cut.jpg", 404, "no thumbnail\n"},
        {dir / "missing.jpg", 404, "no thumbnail\n"},
        {dir / "over.jpg", 404, "no thumbnail\n"},
        {dir / "limit.jpg", 200, ""},
        {"", 400, "missing path\n"},
        {"pictures/a.jpg", 400, "path must be absolute\n"},
    };
    for (const auto& c : cases) {
        const auto r = thumb(c.path);
        ASSERT_TRUE(r) << c.path;
        EXPECT_EQ(r->status, c.status) << c.path;
        if (c.status != 200) {
            EXPECT_EQ(r->body, c.body) << c.path;
        }
    }
    // Of all these cases only limit.jpg leaves a cache entry.
    EXPECT_EQ(thumbs.m.size(), 1u);
}

TEST_F(ThumbTest, FailuresAreTriedAgain) {
    const std::string path = dir / "later.jpg";
    const std::string jpeg = test::jpegOf(test::photoLike(64, 48));
    test::writeFile(path, jpeg.substr(0, 100));
    setModified(path, 1700000000, 5);
    EXPECT_EQ(thumb(path)->status, 404);
    test::writeFile(path, jpeg);
    // The broken file's 404 was not cached, so the same key yields a thumbnail once the content is
    // whole.
    setModified(path, 1700000000, 5); // the same key as the failed request
    EXPECT_EQ(thumb(path)->status, 200);
}

TEST_F(ThumbTest, AChangedFileGetsAFreshThumbnail) {
    const std::string path = dir / "p.jpg";
    test::writeFile(path, test::jpegOf(test::filled(200, 100, {250, 0, 0, 255})));
    setModified(path, 1700000000, 123456789);
    EXPECT_EQ(thumbPixels(path).width, 200);
    EXPECT_TRUE(thumbs.m.contains(thumbKey(path, 1700000000123456789, 320)));

    // New content under the old modification time is not looked at: the key is the same.
    test::writeFile(path, test::jpegOf(test::filled(100, 200, {0, 0, 250, 255})));
    setModified(path, 1700000000, 123456789);
    EXPECT_EQ(thumbPixels(path).width, 200);

    // One nanosecond later changes the key, so the new 100×200 blue picture is read.
    setModified(path, 1700000000, 123456790);
    const test::Pixels fresh = thumbPixels(path);
    EXPECT_EQ(fresh.width, 100);
    EXPECT_EQ(fresh.height, 200);
    EXPECT_NEAR(fresh.at(50, 100)[2], 250, 8);
    EXPECT_TRUE(thumbs.m.contains(thumbKey(path, modifiedNs(path), 320)));
}

TEST_F(ThumbTest, AHitNeedsNoSlot) {
    const std::string path = dir / "p.png";
    test::writeFile(path, test::pngOf(test::photoLike(64, 48)));
    ASSERT_EQ(thumb(path)->status, 200);
    // With four permits of thumbs.sem held, a second request for an already cached path still gets
    // its reply. The permits are released before the checks, so a failed assertion leaves none
    // held.
    for (int i = 0; i < 4; ++i)
        thumbs.sem.acquire();
    const auto hit = thumb(path);
    for (int i = 0; i < 4; ++i)
        thumbs.sem.release();
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->status, 200);
}

} // namespace
} // namespace vire
