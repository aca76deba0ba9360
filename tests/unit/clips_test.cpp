/*
 * Exercises the clip history through its public calls. The fixture loads a board from a temporary
 * directory with a clock the test can move, adds entries as a phone or as the PC, and reads the
 * saved clips.json back. Tests cover the JSON record layout, blank and repeated text, the 50-entry
 * cap, cutting long text, how ids grow against the clock, per-device views, deletion, clearing,
 * tolerant reloading and ids too large to read exactly. Every board comes from reload(), so a
 * fresh board sees only what the previous one saved.
 */
#include <gtest/gtest.h>

#include "clips/clips.h"
#include "support/tempdir.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

// 2026-05-01T00:00:00.123Z plus some nanoseconds that must not be kept.
constexpr Time start = Time{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}} + 123ms + 456ns;
// Epoch milliseconds of start with the nanoseconds dropped; the first clip added at start gets
// this as its id.
constexpr int64_t startMillis = 1777593600123;

struct ClipsTest : ::testing::Test {
    test::TempDir dir;
    // Tests move this value; the lambda in reload reads it on every call, so a change applies to
    // the next Add.
    Time clock = start;
    // Members initialize in declaration order, so dir and clock already exist when reload runs
    // here.
    std::unique_ptr<clipBoard> board = reload();

    std::unique_ptr<clipBoard> reload() {
        return loadClips(dir.path, [this] { return clock; });
    }
    std::string file() { return test::readFile(dir / "clips.json"); }
    // Phone clips are not from the PC and carry no target; the sender id defaults to phone1 so
    // that repeats can fold.
    AddedClip fromPhone(const std::string& text, const std::string& id = "phone1") {
        return board->Add(text, "Pixel", id, false, "");
    }
    // PC clips have no sender id; an empty target makes the clip visible to every phone, as the
    // per-device test shows.
    AddedClip fromPC(const std::string& text, const std::string& to = "") {
        return board->Add(text, "This PC", "", true, to);
    }
};

TEST_F(ClipsTest, WritesRecordsInFieldOrderLeavingOutEmptyIds) {
    const Clip phone = fromPhone("hi <b>").clip;
    const Clip pc = fromPC("yo", "phone2").clip;
    EXPECT_EQ(jsonText(clipJson(phone)), R"({"id":1777593600123,"text":"hi \u003cb\u003e",)"
                                         R"("from":"Pixel","fromId":"phone1","fromPc":false,)"
                                         R"("at":"2026-05-01T00:00:00.123Z"})");
    // No fromId key appears because the PC's sender id is empty, and "to" is written after fromPc.
    EXPECT_EQ(jsonText(clipJson(pc)), R"({"id":1777593600124,"text":"yo","from":"This PC",)"
                                      R"("fromPc":true,"to":"phone2",)"
                                      R"("at":"2026-05-01T00:00:00.123Z"})");
    // The file lists records newest first, with no spaces between them.
    EXPECT_EQ(file(), "[" + jsonText(clipJson(pc)) + "," + jsonText(clipJson(phone)) + "]");
    // The saved file is owner read/write only, and the temporary file written during the save is
    // gone afterwards.
    EXPECT_EQ(test::modeOf(dir / "clips.json"), 0600u);
    EXPECT_FALSE(test::exists(dir / "clips.json.tmp"));
}

TEST_F(ClipsTest, BlankTextIsNeitherStoredNorSaved) {
    // ASCII white space plus Unicode spaces (no-break, em, ideographic and next-line) given as
    // UTF-8.
    for (const char* blank : {"", " ", "\t\r\n\v\f", "\u00A0\u2003\u3000\u0085"}) {
        const AddedClip r = fromPhone(blank);
        // A refused clip comes back with id 0 and added false, and nothing is written, so no file
        // appears.
        EXPECT_EQ(r.clip.id, 0) << blank;
        EXPECT_FALSE(r.added);
    }
    EXPECT_FALSE(test::exists(dir / "clips.json"));
    // A byte that is no character is not white space.
    EXPECT_TRUE(fromPhone(" \xff ").added);
}

TEST_F(ClipsTest, OnlyARepeatOfTheNewestEntryBySameSenderAndTargetIsFolded) {
    const Clip first = fromPhone("same").clip;
    // Same text, sender id and target as the newest entry fold even with a new sender name; the
    // kept entry keeps its first name.
    const AddedClip repeat = board->Add("same", "Renamed", "phone1", false, "");
    EXPECT_FALSE(repeat.added);
    EXPECT_EQ(repeat.clip.id, first.id);
    EXPECT_EQ(repeat.clip.from, "Pixel");

    // A different sender id, a PC sender, or a PC target each make a new entry; the repeated
    // PC-to-phone1 clip then folds into the one just before it.
    EXPECT_TRUE(fromPhone("same", "phone2").added);
    EXPECT_TRUE(fromPC("same").added);
    EXPECT_TRUE(fromPC("same", "phone1").added);
    EXPECT_FALSE(fromPC("same", "phone1").added);
    EXPECT_TRUE(fromPhone("same").added); // another entry came in between
    // Five of the seven adds made entries; an empty device with after 0 lists them all.
    EXPECT_EQ(board->forDevice("", 0).size(), 5u);
}

TEST_F(ClipsTest, KeepsTheNewest50) {
    for (int i = 1; i <= 51; ++i)
        fromPhone("text " + std::to_string(i));
    // After 51 adds, "text 1" has fallen out, and the list runs newest first.
    const std::vector<Clip> all = board->forDevice("", 0);
    ASSERT_EQ(all.size(), 50u);
    EXPECT_EQ(all.front().text, "text 51");
    EXPECT_EQ(all.back().text, "text 2");
    EXPECT_EQ(Json::parse(file()).size(), 50u);
}

TEST_F(ClipsTest, LongTextIsCutOnACharacterBoundary) {
    // Appends whole units until at least the byte count is reached, so the input never ends inside
    // a character.
    const auto repeat = [](const std::string& unit, size_t bytes) {
        std::string s;
        while (s.size() < bytes)
            s += unit;
        return s;
    };
    // The cap is 65536 bytes. Three-byte characters cannot end exactly there, so 21845 of them
    // (65535 bytes) are kept; after a leading "a", four-byte characters end at 1 + 4·16383 =
    // 65533; two-byte characters end exactly at the cap. Past the cap, only the valid prefix
    // before a bad byte is kept, here 10 bytes.
    const struct {
        std::string text;
        size_t kept;
    } cases[] = {
        {repeat("a", 70000), 65536},
        {repeat("\u20ac", 70000), 65535},           // three-byte characters
        {"a" + repeat("\U0001F600", 70000), 65533}, // four-byte characters, off by one
        {repeat("\u00e9", 70000), 65536},
        {repeat("a", 10) + "\xff" + repeat("a", 70000), 10}, // no valid prefix past the bad byte
        {repeat("a", 100) + "\xff", 101},                    // under the cap: not looked at
    };
    for (const auto& c : cases) {
        // clipText is the same cut that Add applies, as the last check shows.
        const std::string cut = clipText(c.text);
        EXPECT_EQ(cut.size(), c.kept);
        EXPECT_EQ(cut, c.text.substr(0, c.kept));
    }
    EXPECT_EQ(fromPhone(cases[1].text).clip.text.size(), 65535u);
}

TEST_F(ClipsTest, IdsKeepGrowingWhenTheClockRepeatsOrStepsBack) {
    const Clip a = fromPhone("a").clip;
    const Clip b = fromPhone("b").clip;
    // After stepping back an hour, c still gets b's id plus one, so ids never fall, while its time
    // stamp follows the clock.
    clock -= 1h;
    const Clip c = fromPhone("c").clip;
    clock = start + 1h;
    const Clip d = fromPhone("d").clip;
    EXPECT_EQ(a.id, startMillis);
    EXPECT_EQ(b.id, a.id + 1);
    EXPECT_EQ(c.id, b.id + 1);
    // at holds the clock reading truncated to milliseconds, not a time worked out from the id.
    EXPECT_EQ(c.at, truncateToMillis(start - 1h));
    // Once the clock is ahead of the last id, ids follow the clock again: startMillis plus 3600000
    // ms for one hour.
    EXPECT_EQ(d.id, startMillis + 3600000);
}

TEST_F(ClipsTest, EachPhoneSeesItsOwnAndThePCsEntriesForIt) {
    const int64_t mine = fromPhone("mine").clip.id;
    const int64_t forAll = fromPC("all").clip.id;
    const int64_t forOther = fromPC("other", "phone2").clip.id;
    const int64_t others = fromPhone("theirs", "phone2").clip.id;
    const int64_t forMe = fromPC("me", "phone1").clip.id;

    // Ids of the clips newer than after, in the order forDevice returns them, newest first.
    const auto ids = [&](const std::string& device, int64_t after) {
        std::vector<int64_t> out;
        for (const Clip& c : board->forDevice(device, after))
            out.push_back(c.id);
        return out;
    };
    // phone1 sees its own clip, untargeted PC clips and PC clips sent to it, but neither phone2's
    // clip nor PC clips for phone2.
    EXPECT_EQ(ids("phone1", 0), (std::vector{forMe, forAll, mine}));
    EXPECT_EQ(ids("phone2", 0), (std::vector{others, forOther, forAll}));
    // An empty device name sees every entry.
    EXPECT_EQ(ids("", 0), (std::vector{forMe, others, forOther, forAll, mine}));
    // after is exclusive: only ids greater than it are returned.
    EXPECT_EQ(ids("phone1", mine), (std::vector{forMe, forAll}));
    EXPECT_EQ(ids("phone1", forMe), std::vector<int64_t>{});
    EXPECT_EQ(board->Last("phone1"), forMe);
    EXPECT_EQ(board->Last("phone2"), others);
    // Last gives the newest id the device may see; an unknown phone sees only untargeted PC clips.
    EXPECT_EQ(board->Last("phone3"), forAll);

    fromPhone("only", "phone9");
    board->Delete(forAll);
    // With the untargeted PC clip gone, phone3 sees nothing and Last gives 0; phone9's own clip is
    // not visible to phone3.
    EXPECT_EQ(board->Last("phone3"), 0);
    EXPECT_TRUE(board->forDevice("phone3", 0).empty());
}

TEST_F(ClipsTest, GetAndDeleteFindByIdAndEveryChangeIsSaved) {
    const Clip a = fromPhone("a").clip;
    const Clip b = fromPhone("b").clip;
    EXPECT_EQ(board->Get(a.id)->text, "a");
    EXPECT_FALSE(board->Get(12345));

    // The file is overwritten with junk; Delete of an unknown id still rewrites it from memory, so
    // it parses back to two entries.
    test::writeFile(dir / "clips.json", "stale");
    board->Delete(12345);
    EXPECT_EQ(Json::parse(file()).size(), 2u);
    board->Delete(b.id);
    board->Delete(a.id);
    // An emptied history is saved as an empty array.
    EXPECT_EQ(file(), "[]");
    EXPECT_TRUE(reload()->forDevice("", 0).empty());
}

TEST_F(ClipsTest, ClearWritesNullAndLaterIdsStayAboveEveryEarlierOne) {
    fromPhone("a");
    const int64_t old = fromPhone("b").clip.id;
    board->Clear();
    // Clear saves null rather than an empty array; a reload reads that as an empty history.
    EXPECT_EQ(file(), "null");
    board = reload();
    EXPECT_TRUE(board->forDevice("", 0).empty());
    // The reloaded file holds none of the old ids, so the new id stays above them only because the
    // clock moved on.
    clock += 1s;
    EXPECT_GT(fromPhone("c").clip.id, old);
}

TEST_F(ClipsTest, ReloadKeepsFileOrderAndContinuesAfterTheLargestId) {
    // Entries load in file order. Missing fields stay empty, an entry with wrong-typed fields
    // loads with id 0 and empty text, and the bare number also yields an entry, giving four in
    // all.
    test::writeFile(
        dir / "clips.json",
        R"([{"id":7,"text":"x","from":"Pixel","fromId":"phone1","fromPc":false,)"
        R"("at":"2026-05-01T00:00:00.5Z"},{"id":90000000000000,"text":"y","fromPc":true},)"
        R"({"id":"bad","text":5},3])");
    board = reload();
    // after is -1 so entries loaded with id 0 are listed too.
    const std::vector<Clip> all = board->forDevice("", -1);
    ASSERT_EQ(all.size(), 4u);
    EXPECT_EQ(all[0].text, "x");
    // The file's .5 seconds equal start's .123 seconds plus 377 ms.
    EXPECT_EQ(all[0].at, truncateToMillis(start) + 377ms);
    EXPECT_EQ(all[1].id, 90000000000000);
    EXPECT_EQ(all[2].id, 0);
    EXPECT_EQ(all[2].text, "");
    // The largest loaded id is past the clock's milliseconds, so the next id is one above it.
    EXPECT_EQ(fromPhone("z").clip.id, 90000000000001);
}

TEST_F(ClipsTest, IdsTooLargeToReadExactlyAreUnreadableAndNoneIsMadePastThem) {
    // 2^53 − 1, the largest integer a double holds exactly. Ids above it load as 0 and are not
    // followed; an id of exactly this value leaves no room, so Add makes nothing and sets
    // noIdLeft.
    constexpr int64_t largest = (int64_t(1) << 53) - 1;
    const struct {
        int64_t inFile, loaded, nextAdded;
    } cases[] = {
        {INT64_MAX, 0, startMillis},
        {largest + 1, 0, startMillis},
        {largest - 1, largest - 1, largest},
        {largest, largest, 0},
    };
    for (const auto& c : cases) {
        test::writeFile(dir / "clips.json", R"([{"id":)" + std::to_string(c.inFile) +
                                                R"(,"text":"old","fromPc":true}])");
        board = reload();
        EXPECT_EQ(board->forDevice("", -1).at(0).id, c.loaded) << c.inFile;
        const AddedClip added = fromPhone("new");
        EXPECT_EQ(added.clip.id, c.nextAdded) << c.inFile;
        EXPECT_EQ(added.noIdLeft, c.nextAdded == 0) << c.inFile;
        // The newest entry after a reload is the new clip if one was made, otherwise the loaded
        // one, so a refused clip is not saved.
        EXPECT_EQ(reload()->forDevice("", -1).at(0).id, c.nextAdded ? c.nextAdded : c.loaded)
            << "what was made reads back";
    }
}

TEST_F(ClipsTest, DamagedOrMissingFilesGiveAnEmptyHistory) {
    // Empty, cut-off, an object, null, a string and an unclosed array all load as an empty
    // history, and the next id comes from the clock.
    for (const char* text : {"", "[{", "{}", "null", "\"x\"", "[1,2"}) {
        test::writeFile(dir / "clips.json", text);
        board = reload();
        EXPECT_TRUE(board->forDevice("", 0).empty()) << text;
        EXPECT_EQ(fromPhone("a").clip.id, startMillis) << text;
    }
}

TEST_F(ClipsTest, InvalidUtf8IsKeptInMemoryAndWrittenAsReplacementCharacters) {
    const Clip c = fromPhone("a\xff\xfe"
                             "b")
                       .clip;
    EXPECT_EQ(board->Get(c.id)->text, "a\xff\xfe"
                                      "b");
    // Each invalid byte becomes one U+FFFD in the file, while memory keeps the raw bytes until a
    // reload reads the file.
    EXPECT_NE(file().find("\"a\uFFFD\uFFFDb\""), std::string::npos);
    EXPECT_EQ(reload()->Get(c.id)->text, "a\uFFFD\uFFFDb");
}

} // namespace
} // namespace vire
