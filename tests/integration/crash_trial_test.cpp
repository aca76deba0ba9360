// kill -9 at random moments while the program rewrites "config.json" and "clips.json" (pairings,
// unpairings, last-seen refreshes, clips added): after every kill both files hold a state that
// existed, nothing else gathers in the data folder, and the program starts again.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "clips/clips.h"
#include "config/config.h"
#include "config/json.h"
#include "config/times.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/tls_client.h"
#include "support/ui_harness.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::exchange;

constexpr int rounds = 30;
constexpr int phonesPerRound = 3;
// A round's clips stay below the history's cap, so all of them stay in the file.
constexpr int clipsPerPhone = 15;
constexpr int pagePhones = 4; // the ids the page pairs and unpairs over and over
constexpr auto longestWait = 300ms;
const Time longAgo{std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}};

struct Phone {
    std::string id, name, token;
};

std::map<std::string, std::string> credentials(const Phone& p) {
    return {{"Authorization", "Bearer " + p.token}, {"X-Vire-Device", p.id}};
}

// A phone posting clips one after the other. The program saves before it answers, so every
// answered clip must be stored; the one on its way when the program died may be.
struct ClipSender {
    Phone phone;
    std::vector<std::string> texts; // as sent, in order
    std::vector<int64_t> ids;       // the answered ones', in order
    int refusal = 0;                // the status of an answer other than 200

    void run(int round, const std::atomic<bool>& killed) {
        for (int k = 0; k < clipsPerPhone && !killed; ++k) {
            // Long texts make each rewrite take a while.
            texts.push_back("round " + std::to_string(round) + " " + phone.id + " clip " +
                            std::to_string(k) + " " + std::string(1500, char('a' + k)));
            const auto r = exchange(7071, "POST", "/api/clips", credentials(phone), texts.back());
            if (!r) return;
            if (r->status != 200) {
                refusal = r->status;
                return;
            }
            ids.push_back(Json::parse(r->body)["clip"]["id"].get<int64_t>());
        }
    }
};

using DeviceList = std::vector<std::pair<std::string, std::string>>; // id, token digest

// A pairing or an unpairing through the page; answered once the program replied.
struct PageStep {
    bool pair = true;
    std::string id;
    std::string token;
    bool answered = false;

    // A pairing that was not answered leaves its token unknown: "" stands for any digest.
    void applyTo(DeviceList& list) const {
        std::erase_if(list, [&](const auto& d) { return d.first == id; });
        if (pair) list.emplace_back(id, answered ? sha256Hex(token) : "");
    }
};

// The page pairing and unpairing phones in turn, as the user would click.
struct PageUser {
    const test::UiHarness& harness;
    std::vector<PageStep> steps;

    Json pending(const std::atomic<bool>& killed) {
        Json found;
        test::eventually(
            [&] {
                const auto r = exchange(harness.port, "GET", harness.prefix + "ui/state");
                if (r && r->status == 200) found = Json::parse(r->body)["pending"];
                return killed || !found.is_null();
            },
            5s);
        return found;
    }
    bool pair(const std::string& id, std::string& token, const std::atomic<bool>& killed) {
        test::TLSClient phone(7071);
        const Json body{{"deviceId", id}, {"name", "Page " + id}, {"code", "1"}};
        if (!phone.send(test::request("POST", "/lan/pair", {}, body.dump()))) return false;
        const Json asking = pending(killed);
        if (asking.is_null() || !exchange(harness.port, "POST",
                                          harness.prefix + "ui/pair-decision?id=" +
                                              asking.value("id", "") + "&allow=1"))
            return false;
        const auto reply = phone.read();
        if (!reply || reply->status != 200) return false;
        token = Json::parse(reply->body)["token"];
        return true;
    }
    bool unpair(const std::string& id) {
        const auto r = exchange(harness.port, "POST", harness.prefix + "ui/unpair?id=" + id);
        return r && r->status == 200;
    }
    void run(int round, const std::atomic<bool>& killed) {
        for (int k = 0; !killed; ++k) {
            PageStep& step = steps.emplace_back(
                PageStep{k % 3 != 2, "page" + std::to_string((round + k) % pagePhones), "", false});
            if (!(step.pair ? pair(step.id, step.token, killed) : unpair(step.id))) return;
            step.answered = true;
        }
    }
};

// What the files held after the last kill, read back and checked.
struct Stored {
    std::string pcId;
    DeviceList devices;
    std::map<std::string, std::string> lastSeen; // as written
    Json clips;                                  // newest first
};

Json readJson(const std::string& path) {
    return Json::parse(test::readFile(path), nullptr, false);
}

int64_t idOf(const Json& clip) {
    return clip.at("id").get<int64_t>();
}

Stored readStored(const std::string& dir) {
    Stored s;
    const Json config = readJson(dir + "/config.json");
    s.pcId = config.value("pcId", "");
    for (const Json& d : config.value("devices", Json::array())) {
        const std::string id = d.value("deviceId", "");
        s.devices.emplace_back(id, d.value("tokenSha256", ""));
        s.lastSeen[id] = d.value("lastSeen", "");
    }
    s.clips = readJson(dir + "/clips.json");
    return s;
}

bool sameDevices(const DeviceList& stored, const DeviceList& expected) {
    return std::ranges::equal(stored, expected, [](const auto& s, const auto& e) {
        return s.first == e.first && (e.second.empty() || s.second == e.second);
    });
}

// One round: what was stored before, and what the phones and the page did until the kill.
struct Round {
    const Stored& before;
    const std::vector<ClipSender>& senders;
    const std::vector<PageStep>& steps;
    Time started;

    void checkConfig(const Json& config) const {
        ASSERT_TRUE(config.is_object()) << "config.json is no JSON object";
        EXPECT_EQ(config.value("pcId", ""), before.pcId);
        EXPECT_EQ(config.value("enabled", false), true);
        ASSERT_TRUE(config.contains("devices") && config["devices"].is_array());
        DeviceList stored, answered = before.devices;
        for (const Json& d : config["devices"])
            stored.emplace_back(d.value("deviceId", ""), d.value("tokenSha256", ""));
        for (const PageStep& step : steps)
            if (step.answered) step.applyTo(answered);
        DeviceList withPending = answered;
        if (!steps.empty() && !steps.back().answered) steps.back().applyTo(withPending);
        EXPECT_TRUE(sameDevices(stored, answered) || sameDevices(stored, withPending))
            << "the paired phones are neither those answered nor those with the pending step";
        checkLastSeen(config["devices"]);
    }

    // Each phone's last-seen time is the one stored before or one from this round, and it is
    // from this round for a phone that was answered.
    void checkLastSeen(const Json& devices) const {
        std::set<std::string> answered;
        for (const ClipSender& s : senders)
            if (!s.ids.empty()) answered.insert(s.phone.id);
        for (const Json& d : devices) {
            const std::string id = d.value("deviceId", ""), text = d.value("lastSeen", "");
            const auto at = parseTime(text);
            ASSERT_TRUE(at) << id << ": " << text;
            const bool fresh = *at >= started && *at <= systemNow();
            const auto old = before.lastSeen.find(id);
            EXPECT_TRUE(fresh || (!answered.contains(id) && old != before.lastSeen.end() &&
                                  old->second == text))
                << id << " last seen " << text;
        }
    }

    // The clips are the ones stored before with this round's in front, newest first; each phone's
    // are the first of those it sent, every answered one among them.
    void checkClips(const Json& clips) const {
        ASSERT_TRUE(clips.is_array()) << "clips.json is no JSON array";
        std::set<int64_t> old;
        for (const Json& c : before.clips)
            old.insert(idOf(c));
        std::vector<Json> added;
        for (const Json& c : clips)
            if (!old.contains(idOf(c))) added.push_back(c);
        std::ranges::sort(added, std::greater<>(), idOf);
        std::vector<Json> expected = added;
        expected.insert(expected.end(), before.clips.begin(), before.clips.end());
        expected.resize(std::min(expected.size(), clipsKept));
        EXPECT_EQ(clips, Json(expected)) << "not this round's clips in front of those before";
        for (const ClipSender& s : senders)
            checkSent(s, added);
    }

    static void checkSent(const ClipSender& s, const std::vector<Json>& added) {
        std::vector<Json> own;
        for (const Json& c : added)
            if (c.value("fromId", "") == s.phone.id) own.insert(own.begin(), c); // oldest first
        EXPECT_GE(own.size(), s.ids.size()) << s.phone.id << ": an answered clip is missing";
        EXPECT_LE(own.size(), s.texts.size()) << s.phone.id;
        for (size_t i = 0; i < std::min(own.size(), s.texts.size()); ++i) {
            EXPECT_EQ(own[i]["text"], s.texts[i]) << s.phone.id << " clip " << i;
            EXPECT_EQ(own[i]["from"], s.phone.name);
            if (i < s.ids.size()) {
                EXPECT_EQ(idOf(own[i]), s.ids[i]) << s.phone.id;
            }
        }
    }
};

// Only the program's own files, and at most one temporary file for each that is replaced.
void checkFolder(const std::string& dir) {
    const std::set<std::string> own{"config.json", "clips.json",      "lan-cert.pem",
                                    "lan-key.pem", "config.json.tmp", "clips.json.tmp"};
    for (const auto& entry : std::filesystem::directory_iterator(dir))
        EXPECT_TRUE(own.contains(entry.path().filename().string())) << entry.path();
}

struct CrashTrialTest : ::testing::Test {
    test::TempDir home;
    std::string dataDir = home / "config/Vire";
    std::vector<Phone> phones;
    std::mt19937 random{std::random_device{}()};

    void SetUp() override {
        // A request to the program just killed must fail, not end the test.
        signal(SIGPIPE, SIG_IGN);
        test::enterPrivateNetwork();
        test::createDirs(dataDir);
        // Last seen long ago: each phone's first request of the trial refreshes the file.
        const auto store = loadStore(dataDir, [] { return longAgo; });
        for (int i = 0; i < rounds * phonesPerRound; ++i) {
            const std::string id = "phone" + std::to_string(i), name = "Phone " + std::to_string(i);
            phones.push_back({id, name, store->AddDevice(id, name, "wifi").token});
        }
        loadClips(dataDir)->Add("from before the trial", "This PC", "", true, "");
    }

    std::optional<test::UiHarness> start() {
        return test::startUiHarness(VIRE_UI_HARNESS,
                                    {{"HOME", home.path}, {"XDG_CONFIG_HOME", home / "config"}});
    }

    // Runs the round's phones and the page until a kill at a random moment; how many milliseconds
    // after the start it came.
    int killWhileBusy(test::UiHarness& harness, std::vector<ClipSender>& senders, PageUser& page,
                      int round) {
        std::atomic<bool> killed = false;
        std::vector<std::thread> threads;
        for (ClipSender& s : senders)
            threads.emplace_back(&ClipSender::run, &s, round, std::cref(killed));
        threads.emplace_back(&PageUser::run, &page, round, std::cref(killed));
        const int wait = std::uniform_int_distribution<int>(0, int(longestWait.count()))(random);
        std::this_thread::sleep_for(wait * 1ms);
        harness.process->signal(SIGKILL);
        harness.process->wait(10s);
        killed = true;
        for (std::thread& t : threads)
            t.join();
        return wait;
    }
};

TEST_F(CrashTrialTest, EveryKillLeavesAStateThatExisted) {
    Stored stored = readStored(dataDir);
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Time started = systemNow();
        auto harness = start();
        ASSERT_TRUE(harness) << "the program did not start";
        std::vector<ClipSender> senders;
        for (int i = 0; i < phonesPerRound; ++i)
            senders.push_back({phones[size_t(round * phonesPerRound + i)], {}, {}, 0});
        PageUser page{*harness, {}};
        const int killedAfter = killWhileBusy(*harness, senders, page, round);
        SCOPED_TRACE("killed " + std::to_string(killedAfter) + " ms after the start");

        for (const ClipSender& s : senders)
            EXPECT_EQ(s.refusal, 0) << s.phone.id << " was refused";
        const Round checked{stored, senders, page.steps, started};
        ASSERT_NO_FATAL_FAILURE(checked.checkConfig(readJson(dataDir + "/config.json")));
        ASSERT_NO_FATAL_FAILURE(checked.checkClips(readJson(dataDir + "/clips.json")));
        checkFolder(dataDir);
        if (HasFailure()) return;
        stored = readStored(dataDir);
    }
    // After the last kill the program starts on what was stored and shows it.
    auto harness = start();
    ASSERT_TRUE(harness) << "the program did not start";
    const auto state = exchange(harness->port, "GET", harness->prefix + "ui/state");
    ASSERT_TRUE(state);
    EXPECT_EQ(Json::parse(state->body)["clips"], stored.clips);
    harness->process->signal(SIGTERM);
    EXPECT_EQ(harness->process->wait(10s), 0);
}

} // namespace
} // namespace vire
