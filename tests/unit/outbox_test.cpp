#include <gtest/gtest.h>

#include <filesystem>

#include "outbox/outbox.h"
#include "support/tempdir.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

constexpr Time start = Time{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}} + 5ms + 7ns;
constexpr int64_t startMillis = 1777593600005;

struct OutboxTest : ::testing::Test {
    test::TempDir dir;
    Time clock = start;
    outbox box{[this] { return clock; }};

    // Files named in order under dir, each holding its own name.
    std::vector<std::string> files(std::initializer_list<std::string> names) {
        std::vector<std::string> paths;
        for (const std::string& name : names) {
            test::createDirs(std::filesystem::path(dir / name).parent_path());
            test::writeFile(dir / name, name);
            paths.push_back(dir / name);
        }
        return paths;
    }
    static std::vector<std::string> paths(const std::vector<Outgoing>& entries) {
        std::vector<std::string> out;
        for (const Outgoing& e : entries)
            out.push_back(e.path);
        return out;
    }
};

TEST_F(OutboxTest, QueuesEveryFileForEachRecipientInTurn) {
    const auto queued = files({"a.txt", "bb.txt", "c.txt"});
    EXPECT_EQ(box.Add(queued, {"phone1", "phone2"}), 3u);
    const std::vector<Outgoing> all = box.All();
    ASSERT_EQ(all.size(), 6u);
    for (size_t i = 0; i < 6; ++i) {
        const Outgoing& e = all[5 - i]; // All is newest first
        EXPECT_EQ(e.id, startMillis + int64_t(i));
        EXPECT_EQ(e.to, i < 3 ? "phone1" : "phone2");
        EXPECT_EQ(e.path, queued[i % 3]);
        EXPECT_EQ(e.at, truncateToMillis(start));
        EXPECT_EQ(e.state, "waiting");
    }
    EXPECT_EQ(all[4].name, "bb.txt");
    EXPECT_EQ(all[4].size, 6);
    EXPECT_EQ(paths(box.After("phone2", 0)), queued);
    EXPECT_EQ(paths(box.After("phone2", all[1].id)), std::vector{queued[2]});
    EXPECT_TRUE(box.After("phone3", 0).empty());
    EXPECT_EQ(jsonText(outgoingJson(all[5])),
              R"({"id":1777593600005,"name":"a.txt","path":")" + queued[0] +
                  R"(","size":5,"at":"2026-05-01T00:00:00.005Z","state":"waiting","to":"phone1"})");
}

TEST_F(OutboxTest, FoldersAreWalkedInNameOrderWithoutLinksOrFolders) {
    files({"dir/b.txt", "dir/B.txt", "dir/a.txt", "dir/b/x.txt", "dir/b/sub/y.txt", "target.bin"});
    std::filesystem::create_symlink(dir / "target.bin", dir / "dir/link.bin");
    std::filesystem::create_symlink(dir / "dir/b", dir / "dir/linkdir");
    std::filesystem::create_symlink(dir / "target.bin", dir / "file-link");
    test::createDirs(dir / "dir/empty");

    EXPECT_EQ(box.Add({dir / "missing", dir / "dir", dir / "file-link"}, {}), 6u);
    EXPECT_EQ(paths(box.After("anyone", 0)),
              (std::vector{dir / "dir/B.txt", dir / "dir/a.txt", dir / "dir/b/sub/y.txt",
                           dir / "dir/b/x.txt", dir / "dir/b.txt", dir / "file-link"}));
    const Outgoing link = box.All().front();
    EXPECT_EQ(link.name, "file-link");
    EXPECT_EQ(link.size, 10); // the target's
    EXPECT_EQ(link.to, "");
}

TEST_F(OutboxTest, GathersAt200FilesFromFoldersAndKeepsTheNewest200Entries) {
    for (int i = 0; i < 250; ++i)
        files({"many/" + std::to_string(i % 5) + "/" + std::to_string(1000 + i)});
    EXPECT_EQ(box.Add({dir / "many"}, {"phone1", "phone2"}), 200u);
    const std::vector<Outgoing> all = box.All();
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.front().path, dir / "many/3/1248");
    EXPECT_EQ(all.back().path, dir / "many/0/1000");
    EXPECT_TRUE(std::all_of(all.begin(), all.end(), [](auto& e) { return e.to == "phone2"; }));

    // Plain files are not held to the folder limit.
    const auto plain = files({"plain.txt"});
    EXPECT_EQ(box.Add({dir / "many", plain[0]}, {}), 201u);
    EXPECT_EQ(box.All().front().path, plain[0]);
}

TEST_F(OutboxTest, TheCapDropsTheOldestWhateverTheirState) {
    const auto one = files({"one"});
    for (int i = 0; i < 195; ++i)
        box.Add(one, {"phone1"});
    box.SetState("phone1", startMillis, "sending");
    const std::vector<std::string> ten(10, one[0]);
    EXPECT_EQ(box.Add(ten, {"phone1"}), 10u);
    const std::vector<Outgoing> all = box.All();
    ASSERT_EQ(all.size(), 200u);
    EXPECT_EQ(all.back().id, startMillis + 5);
    EXPECT_EQ(all.front().id, startMillis + 204);
}

TEST_F(OutboxTest, TheFirstPhoneToReportClaimsAnEntryForAnyPhone) {
    box.Add(files({"a"}), {});
    const int64_t id = box.All().front().id;
    EXPECT_EQ(box.After("phone2", 0).size(), 1u);
    const auto claimed = box.SetState("phone1", id, "sending");
    ASSERT_TRUE(claimed);
    EXPECT_EQ(claimed->to, "phone1");
    EXPECT_FALSE(box.SetState("phone2", id, "done"));
    EXPECT_FALSE(box.SetState("phone1", id + 1, "done"));
    EXPECT_TRUE(box.After("phone1", 0).empty());
    EXPECT_TRUE(box.After("phone2", 0).empty());
    // Any order, any number of times; never offered again.
    EXPECT_EQ(box.SetState("phone1", id, "failed")->state, "failed");
    EXPECT_EQ(box.SetState("phone1", id, "sending")->state, "sending");
    EXPECT_TRUE(box.After("phone1", 0).empty());
}

TEST_F(OutboxTest, ClearFinishedKeepsWaitingAndSendingAndRemoveTakesAnyOne) {
    box.Add(files({"w", "s", "d", "f", "x"}), {"phone1"});
    const std::vector<Outgoing> queued = box.All();
    box.SetState("phone1", queued[3].id, "sending");
    box.SetState("phone1", queued[2].id, "done");
    box.SetState("phone1", queued[1].id, "failed");
    box.Remove(queued[0].id);
    box.Remove(424242);
    box.ClearFinished();
    EXPECT_EQ(paths(box.All()), (std::vector{dir / "s", dir / "w"}));
}

} // namespace
} // namespace vire
