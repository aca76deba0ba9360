/*
 * Tests the settings store and the helpers it relies on. The fixture loads the store from a
 * temporary directory with a movable clock and reads config.json back as text, as parsed JSON or
 * by inode, the last showing whether a save replaced the file. Cases cover random hex, SHA-256
 * output, where the data directory goes, the default file, lenient loading, pairing and tokens,
 * authorization and its refusals, how often last-seen times are saved, and what a failed save
 * leaves on disk and in memory.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <sys/stat.h>

#include "config/config.h"
#include "config/json.h"
#include "support/tempdir.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::exists;
using test::modeOf;
using test::readFile;
using test::TempDir;
using test::writeFile;

// A 64-character token, the length of real ones, that no device was ever given.
const std::string tokenA(64, 'a');

struct StoreTest : ::testing::Test {
    TempDir dir;
    Time clock = Time{std::chrono::sys_days{std::chrono::year{2026} / 3 / 1}};
    // dir is declared first, so its path is set when this initializer runs.
    std::string file = dir / "config.json";

    std::unique_ptr<store> load() {
        return loadStore(dir.path, [this] { return clock; });
    }
    Json onDisk() { return Json::parse(readFile(file)); }
    // A different inode after a call means the file was replaced by a new one rather than left as
    // it was.
    ino_t inode() {
        // stat's result is not checked; a missing file leaves st_ino at 0.
        struct stat st {};
        stat(file.c_str(), &st);
        return st.st_ino;
    }
};

TEST(RandHex, GivesTwoLowercaseHexCharactersPerByte) {
    const std::regex hex("[0-9a-f]*");
    // n counts bytes and the output has two characters per byte, so 0 gives an empty string.
    for (size_t n : {0, 4, 8, 32}) {
        const std::string s = randHex(n);
        EXPECT_EQ(s.size(), 2 * n);
        EXPECT_TRUE(std::regex_match(s, hex)) << s;
    }
    // Two 32-byte draws that matched would mean the bytes are not random.
    EXPECT_NE(randHex(32), randHex(32));
}

TEST(Sha256Hex, MatchesTheStandardTestVectors) {
    // Well-known SHA-256 digests of empty input and of "abc".
    EXPECT_EQ(sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(DataDir, FollowsXdgThenHomeAndIsPrivate) {
    TempDir home;
    // Both variables are saved so the environment can be put back at the end; an unset HOME is
    // restored as empty.
    const std::string oldHome = std::getenv("HOME") ? std::getenv("HOME") : "";
    const char* oldXdg = std::getenv("XDG_CONFIG_HOME");
    const std::string savedXdg = oldXdg ? oldXdg : "";
    setenv("HOME", home.path.c_str(), 1);

    // The missing parents of a nested absolute path are created, and both the Vire folder and the
    // cfg parent get mode 0700.
    setenv("XDG_CONFIG_HOME", (home / "cfg/deeper").c_str(), 1);
    EXPECT_EQ(dataDir(), home / "cfg/deeper/Vire");
    EXPECT_EQ(modeOf(home / "cfg/deeper/Vire"), 0700u);
    EXPECT_EQ(modeOf(home / "cfg"), 0700u);

    // A relative XDG path is ignored like an unset one, and the folder falls back to .config under
    // HOME.
    setenv("XDG_CONFIG_HOME", "relative/path", 1);
    EXPECT_EQ(dataDir(), home / ".config/Vire");
    unsetenv("XDG_CONFIG_HOME");
    EXPECT_EQ(dataDir(), home / ".config/Vire");

    setenv("HOME", oldHome.c_str(), 1);
    // XDG_CONFIG_HOME stays unset if it was unset before the test.
    if (oldXdg) setenv("XDG_CONFIG_HOME", savedXdg.c_str(), 1);
}

TEST_F(StoreTest, FirstStartWritesDefaultsAsIndentedPrivateFile) {
    auto s = load();
    const std::string text = readFile(file);
    const Json j = Json::parse(text);
    // pcId is 16 lowercase hex characters, the output of randHex for 8 bytes.
    EXPECT_TRUE(std::regex_match(j["pcId"].get<std::string>(), std::regex("[0-9a-f]{16}")));
    // Two-space indent, keys in this order, no trailing newline; with no devices the list is
    // written as null.
    EXPECT_EQ(text,
              "{\n  \"pcId\": \"" + j["pcId"].get<std::string>() +
                  "\",\n  \"enabled\": true,\n  \"autoStart\": false,\n  \"devices\": null\n}");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(exists(file + ".tmp"));
}

TEST_F(StoreTest, LoadingTakesWhatFitsAndRewritesOnlyWhenNeeded) {
    const std::string dev =
        R"({"deviceId":"p1","name":"Pixel","tokenSha256":"00","via":"wifi",)"
        R"("pairedAt":"2026-01-02T03:04:05.5Z","lastSeen":"2026-01-02T03:04:05Z"})";
    // Unknown keys and missing ones are kept as they are; a wrong-typed field, dropped device
    // entries (null, non-object, empty id) or text that is not a usable object make the loader
    // rewrite the file. A broken file still gets a fresh 16-character pcId.
    const struct {
        std::string text;
        bool enabled;
        size_t devices;
        bool rewritten;
    } cases[] = {
        {R"({"pcId":"0123456789abcdef"})", true, 0, false},
        {R"({"pcId":"0123456789abcdef","enabled":false,"extra":[1,2]})", false, 0, false},
        {R"({"pcId":"0123456789abcdef","devices":[)" + dev + "]}", true, 1, false},
        {R"({"pcId":"0123456789abcdef","devices":[null,{"deviceId":""},)" + dev + "]}", true, 1,
         true},
        {R"({"pcId":"0123456789abcdef","enabled":"no","devices":[7,)" + dev + "]}", true, 1, true},
        {R"({"pcId":)", true, 0, true},
        {"[]", true, 0, true},
    };
    for (const auto& c : cases) {
        writeFile(file, c.text);
        auto s = load();
        const Config cfg = s->Snapshot();
        EXPECT_EQ(cfg.enabled, c.enabled) << c.text;
        EXPECT_EQ(cfg.devices ? cfg.devices->size() : 0, c.devices) << c.text;
        EXPECT_EQ(readFile(file) != c.text, c.rewritten) << c.text;
        EXPECT_EQ(cfg.pcId.size(), 16u);
    }
}

TEST_F(StoreTest, DeviceTimesSurviveAReload) {
    auto s = load();
    // Odd nanoseconds: equality after a reload shows device times keep full precision through the
    // file.
    clock += 1234567ns;
    s->AddDevice("p1", "Pixel", "usb");
    const Config cfg = load()->Snapshot();
    ASSERT_EQ(cfg.devices->size(), 1u);
    const PairedDevice& d = cfg.devices->front();
    EXPECT_EQ(d.pairedAt, clock);
    EXPECT_EQ(d.lastSeen, clock);
    EXPECT_EQ(d.name, "Pixel");
    EXPECT_EQ(d.via, "usb");
}

TEST_F(StoreTest, PairingAgainMovesTheDeviceToTheEndWithANewToken) {
    auto s = load();
    const std::string first = s->AddDevice("p1", "One", "wifi").token;
    // Pairing also marks the device seen now; the path stays empty until an authorized request
    // names one.
    EXPECT_EQ(s->Seen("p1").at, clock);
    EXPECT_EQ(s->Seen("p1").via, "") << "the path is known only from a request";
    s->AddDevice("p2", "Two", "wifi");
    // Pairing a known id replaces its name and token and moves it after the other devices.
    const PairedDevice again = s->AddDevice("p1", "One again", "usb");

    EXPECT_EQ(again.token.size(), 64u);
    EXPECT_NE(again.token, first);
    // The old token stops working at once.
    EXPECT_FALSE(s->Authorize(first, "p1", ""));
    EXPECT_TRUE(s->Authorize(again.token, "p1", ""));
    const auto devices = *s->Snapshot().devices;
    ASSERT_EQ(devices.size(), 2u);
    EXPECT_EQ(devices[0].deviceId, "p2");
    EXPECT_EQ(devices[1].deviceId, "p1");
    EXPECT_EQ(devices[1].name, "One again");
}

TEST_F(StoreTest, AuthorizeRefusals) {
    auto s = load();
    const std::string t1 = s->AddDevice("p1", "One", "wifi").token;
    s->AddDevice("p2", "Two", "wifi");
    // Refused: empty token, no device, the right token for another device, one character added, a
    // token never issued, and the first character dropped.
    const struct {
        std::string token, device;
    } refused[] = {{"", "p1"},       {t1, ""},       {t1, "p2"},
                   {t1 + "0", "p1"}, {tokenA, "p1"}, {t1.substr(1), "p1"}};
    for (const auto& r : refused)
        EXPECT_FALSE(s->Authorize(r.token, r.device, "")) << r.device;

    const auto ok = s->Authorize(t1, "p1", "");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->deviceId, "p1");
    EXPECT_EQ(ok->token, t1);

    // Once the store is disabled, even a valid token is refused.
    s->Update([](Config& c) { c.enabled = false; });
    EXPECT_FALSE(s->Authorize(t1, "p1", ""));
}

TEST_F(StoreTest, OnlyExactlyUsbCountsAsUsb) {
    auto s = load();
    const std::string t = s->AddDevice("p1", "One", "wifi").token;
    // The request's path becomes via: only the exact lowercase "usb" counts, and anything else,
    // empty included, records wifi.
    for (const auto& [path, via] : std::vector<std::pair<std::string, std::string>>{
             {"usb", "usb"}, {"USB", "wifi"}, {"", "wifi"}, {"wifi", "wifi"}, {"usb ", "wifi"}}) {
        ASSERT_TRUE(s->Authorize(t, "p1", path));
        EXPECT_EQ(s->Seen("p1").via, via) << path;
    }
}

TEST_F(StoreTest, LastSeenIsWrittenAtMostOncePer30Seconds) {
    auto s = load();
    const std::string t = s->AddDevice("p1", "One", "wifi").token;
    const Time paired = clock;

    // 40 s after pairing, the first authorization is past the 30 s window and saves; the second,
    // 10 s later, only updates memory.
    clock += 40s;
    const ino_t before = inode();
    ASSERT_TRUE(s->Authorize(t, "p1", "usb"));
    const ino_t afterFirst = inode();
    clock += 10s;
    ASSERT_TRUE(s->Authorize(t, "p1", "usb"));

    EXPECT_NE(before, afterFirst) << "the first authorization rewrites the file";
    EXPECT_EQ(afterFirst, inode()) << "the second, 10 s later, does not";
    // Seen reports the in-memory time, while the file keeps the time from the last save.
    EXPECT_EQ(s->Seen("p1").at, clock);
    EXPECT_EQ(parseTime(onDisk()["devices"][0]["lastSeen"].get<std::string>()), paired + 40s);
}

TEST_F(StoreTest, TokensNeverLeaveTheStoreAndCopiesAreIndependent) {
    auto s = load();
    const PairedDevice added = s->AddDevice("p1", "One", "wifi");
    // Snapshot blanks both the token and its hash, and it is a separate copy, as is the device
    // Authorize returns; changing either leaves the store as it was.
    Config snap = s->Snapshot();
    EXPECT_EQ(snap.devices->front().token, "");
    EXPECT_EQ(snap.devices->front().tokenSha256, "");

    const std::string text = readFile(file);
    // Only the SHA-256 of the token is saved; the token itself never appears in the file.
    EXPECT_EQ(text.find(added.token), std::string::npos);
    EXPECT_EQ(onDisk()["devices"][0]["tokenSha256"], sha256Hex(added.token));
    EXPECT_FALSE(onDisk()["devices"][0].contains("token"));

    snap.devices->front().name = "changed";
    snap.devices->clear();
    auto copy = s->Authorize(added.token, "p1", "");
    copy->name = "changed too";
    EXPECT_EQ(s->Snapshot().devices->front().name, "One");
}

TEST_F(StoreTest, PlainTokenFromAnOlderFileIsHashedAndStillWorks) {
    // A plain "token" field is converted on load: its hash is written, the plain value removed,
    // and the token still authorizes, also after another load.
    writeFile(file, R"({"pcId":"0123456789abcdef","enabled":true,"autoStart":false,"devices":[)"
                    R"({"deviceId":"p1","name":"One","token":")" +
                        tokenA + R"(","via":"wifi"}]})");
    auto s = load();
    EXPECT_EQ(readFile(file).find(tokenA), std::string::npos);
    EXPECT_EQ(onDisk()["devices"][0]["tokenSha256"], sha256Hex(tokenA));
    EXPECT_TRUE(s->Authorize(tokenA, "p1", ""));
    EXPECT_TRUE(load()->Authorize(tokenA, "p1", ""));
}

TEST_F(StoreTest, UnpairRemovesTheDeviceAndAlwaysSaves) {
    auto s = load();
    const std::string t = s->AddDevice("p1", "One", "wifi").token;
    ASSERT_TRUE(s->Authorize(t, "p1", "usb"));
    // Unpair also forgets the seen time and path, leaving zeroTime and an empty string.
    s->Unpair("p1");
    EXPECT_FALSE(s->Authorize(t, "p1", ""));
    EXPECT_EQ(s->Seen("p1").at, zeroTime);
    EXPECT_EQ(s->Seen("p1").via, "");
    // Removing the last device saves an empty array, not null.
    EXPECT_TRUE(onDisk()["devices"].is_array());
    EXPECT_TRUE(onDisk()["devices"].empty());

    const std::string before = readFile(file);
    const ino_t inodeBefore = inode();
    // Unpairing an unknown id still saves: same content, but a new file.
    s->Unpair("nobody");
    EXPECT_EQ(readFile(file), before);
    EXPECT_NE(inode(), inodeBefore);
}

TEST_F(StoreTest, AFailedWriteLeavesTheOldFileWholeAndKeepsTheChangeInMemory) {
    auto s = load();
    const std::string before = readFile(file);
    // A directory at the temporary path makes the save fail before the real file is touched.
    mkdir((file + ".tmp").c_str(), 0700); // the temporary file cannot be written
    // The failed save keeps the change in memory, and the next successful save writes it together
    // with the newer change.
    s->Update([](Config& c) { c.autoStart = true; });
    EXPECT_EQ(readFile(file), before);
    EXPECT_TRUE(s->Snapshot().autoStart);

    rmdir((file + ".tmp").c_str());
    s->Update([](Config& c) { c.enabled = false; });
    EXPECT_EQ(onDisk()["autoStart"], true);
    EXPECT_EQ(onDisk()["enabled"], false);
}

} // namespace
} // namespace vire
