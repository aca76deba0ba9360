/*
 * Drives the desktop page's HTTP routes through an in-process router, checking the JSON state
 * record, peer presence, the send target, clips, the send queue, pairing decisions, settings,
 * dropped files, QR codes and the static page files. The fixture wires a store, activity hub, clip
 * board and outbox on a temporary directory into an API and an App, then registers the routes once
 * in SetUp. Every clock reads the fixture's clock field, so tests move time by adding to it
 * instead of sleeping. Platform hooks such as autostart, the clipboard, the file picker and the
 * adapter list are replaced by lambdas, and call returns only the status, body and two headers the
 * tests compare.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "lan/lan.h"
#include "lan/nics.h"
#include "shell/app.h"
#include "support/tempdir.h"

namespace vire {
namespace {

using namespace std::chrono_literals;

// A fixed start instant, so stored times and their formatted forms are the same on every run.
constexpr Time start = Time{std::chrono::sys_days{std::chrono::year{2026} / 5 / 1}};

// Only the parts of a response that the tests compare.
struct Reply {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string cacheControl;
};

// The page's routes over a core that starts nothing: the LAN link is never started and every
// clock is the test's own.
struct UiRoutesTest : ::testing::Test {
    // Members are built in declaration order and later ones take references to earlier ones, so
    // dir, clock and now must come before the store, and the store, hub, cache, clips and outbox
    // before the API and App.
    test::TempDir dir;
    Time clock = start;
    // Reads clock through this on each call, so adding to clock moves every component's time at
    // once.
    Clock now = [this] { return clock; };
    std::unique_ptr<store> st = loadStore(dir.path, now);
    hub activity{now};
    thumbCache thumbs;
    std::unique_ptr<clipBoard> clips = loadClips(dir.path, now);
    outbox out{now};
    API api{*st, activity, thumbs, nullptr, *clips, out};
    LAN lan;
    App app{*st, activity, api, &lan};
    http::Router router;
    std::vector<bool> autoStartCalls;
    std::string autoStartError;

    void SetUp() override {
        lan.api = &api;
        app.now = now;
        // Replaces the autostart hook with a recorder; the text it returns is the hook's error,
        // empty for success, which the settings tests set to force a 500.
        app.autoStart = [this](bool on) {
            autoStartCalls.push_back(on);
            return autoStartError;
        };
        // Routes are registered only after the hooks above are in place, on the router that call
        // serves.
        uiRouter(app, router);
    }

    Reply call(const std::string& method, const std::string& target, std::string body = "") {
        // A local request; the response is read right after serve returns.
        http::Request r = http::Request::local(method, target, {}, std::move(body));
        http::Response w;
        router.serve(w, r);
        return {w.status(), w.localBody(), std::string(w.header("Content-Type")),
                std::string(w.header("Cache-Control"))};
    }
    // Parsed as OrderedJson so the order of keys in the record can be compared.
    OrderedJson state() { return OrderedJson::parse(call("GET", "/ui/state").body); }
    std::string pair(const std::string& id) {
        // Pairs a device named after its id over wifi and returns the token that Authorize takes.
        return st->AddDevice(id, "Phone " + id, "wifi").token;
    }
    // The activity, newest first, each as "kind: text".
    std::vector<std::string> eventTexts() {
        std::vector<std::string> texts;
        for (const Event& e : activity.Read().events)
            texts.push_back(e.kind + ": " + e.text);
        return texts;
    }
    std::vector<std::string> recipientsOfQueue() {
        std::vector<std::string> to;
        // Follows the order of out.All(), which the drop test shows lists the newest entry first.
        for (const Outgoing& e : out.All())
            to.push_back(e.to);
        return to;
    }
    std::string file(const std::string& name) {
        // The file's content is its own name, so it is never empty.
        test::writeFile(dir / name, name);
        return dir / name;
    }
};

// Bodies of the JSON endpoints, each ending in a newline.
const std::string okTrue = "{\"ok\":true}\n";
const std::string okFalse = "{\"ok\":false}\n";

template <class J> std::vector<std::string> keysOf(const J& object) {
    std::vector<std::string> keys;
    // items() yields keys in stored order, which for OrderedJson is insertion order.
    for (const auto& [key, value] : object.items())
        keys.push_back(key);
    return keys;
}

TEST_F(UiRoutesTest, StateRecordHoldsItsKeysInOrder) {
    // An error with no port set stands for a listener that did not start.
    lan.err = "no free port for Wi-Fi access";
    const Reply r = call("GET", "/ui/state");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.contentType, "application/json");
    const OrderedJson s = OrderedJson::parse(r.body);
    EXPECT_EQ(keysOf(s),
              (std::vector<std::string>{"pc", "version", "peers", "events", "transfers", "stats",
                                        "enabled", "autoStart", "nics", "lan", "pending", "clips",
                                        "outbox", "target", "webApp"}));
    EXPECT_EQ(s["pc"], hostName());
    EXPECT_EQ(s["version"], "1.3.1");
    EXPECT_EQ(s["stats"].dump(), R"({"down":0,"filesDown":0,"filesUp":0,"up":0})");
    EXPECT_EQ(keysOf(s["lan"]), (std::vector<std::string>{"err", "ips", "ok", "port"}));
    EXPECT_EQ(s["lan"]["ok"], false);
    EXPECT_EQ(s["lan"]["err"], "no free port for Wi-Fi access");
    // Port stays 0 and ok false while no listener runs.
    EXPECT_EQ(s["lan"]["port"], 0);
    // Starts as null and becomes an array on the first push_back, so with no adapters lan.ips must
    // also be null.
    OrderedJson ips = nullptr;
    for (const auto& nic : s["nics"])
        ips.push_back(nic["ip"]);
    EXPECT_EQ(s["lan"]["ips"], ips);
    EXPECT_EQ(s["enabled"], true);
    EXPECT_EQ(s["autoStart"], false);
    EXPECT_TRUE(s["pending"].is_null());
    EXPECT_EQ(s["clips"], OrderedJson::array());
    EXPECT_EQ(s["outbox"], OrderedJson::array());
    EXPECT_TRUE(s["webApp"].is_null()) << "no address to show while phones cannot connect";
}

TEST_F(UiRoutesTest, TheWebAppsAddressesAreTheAdaptersOnTheListenersPort) {
    // A nonzero port makes webApp appear: one https address per adapter on that port, in adapter
    // order, with the fingerprint passed through unchanged.
    lan.port = 7073;
    lan.fp = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    app.adapters = [] {
        return std::vector<NIC>{{"eth0", "", "192.168.1.20", ""}, {"wlan0", "", "10.0.0.7", ""}};
    };
    EXPECT_EQ(
        state()["webApp"].dump(),
        R"({"addresses":["https://192.168.1.20:7073/","https://10.0.0.7:7073/"],)"
        R"("fingerprint":"9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08"})");
}

TEST_F(UiRoutesTest, UnfilledListsAreNullUntilSomethingHappens) {
    // Lists with nothing in them are null rather than empty arrays, and no target reads as an
    // empty string.
    OrderedJson s = state();
    EXPECT_TRUE(s["peers"].is_null());
    EXPECT_TRUE(s["events"].is_null());
    EXPECT_TRUE(s["transfers"].is_null());
    EXPECT_EQ(s["target"], "");

    pair("phone1");
    activity.log("info", "%s happened", std::string("Something"));
    const auto t = activity.begin("a.bin", "down", "phone1", 10, 0);
    s = state();
    ASSERT_EQ(s["peers"].size(), 1u);
    ASSERT_EQ(s["events"].size(), 1u);
    EXPECT_EQ(s["events"][0]["text"], "Something happened");
    ASSERT_EQ(s["transfers"].size(), 1u);
    EXPECT_EQ(s["transfers"][0]["name"], "a.bin");
    // Ends the transfer so none is left running in the hub.
    activity.end(t, true);
}

TEST_F(UiRoutesTest, PeerViewsFollowTheStoreAndTheLatestRequest) {
    const std::string token = pair("phone1");
    clock += 40s;
    pair("phone2");
    st->Authorize(token, "phone1", "usb"); // stored as last seen: over 30 s since pairing
    clock += 5s;
    st->Authorize(token, "phone1", "usb"); // this run's presence only
    // Timeline: phone1 paired at start, phone2 at +40 s, phone1 asks at +40 s and +45 s, now +56
    // s. phone1 was seen 11 s ago, so it is online over usb with lastSeen +45 s; phone2 has been
    // quiet 16 s since pairing.
    clock += 11s;

    // Here phone1, paired first, is listed first.
    const OrderedJson peers = state()["peers"];
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(keysOf(peers[0]), (std::vector<std::string>{"deviceId", "name", "via", "online",
                                                          "path", "lastSeen", "pairedAt"}));
    EXPECT_EQ(peers[0]["deviceId"], "phone1");
    EXPECT_EQ(peers[0]["name"], "Phone phone1");
    EXPECT_EQ(peers[0]["via"], "wifi");
    EXPECT_EQ(peers[0]["online"], true);
    EXPECT_EQ(peers[0]["path"], "usb");
    EXPECT_EQ(peers[0]["lastSeen"], formatLocal(start + 45s));
    EXPECT_EQ(peers[0]["pairedAt"], formatLocal(start));
    // Pairing counts as being seen, over no path yet.
    EXPECT_EQ(peers[1]["online"], false);
    EXPECT_EQ(peers[1]["path"], "");
    EXPECT_EQ(peers[1]["lastSeen"], formatLocal(start + 40s));
}

TEST_F(UiRoutesTest, OnlineForTwelveSecondsOrWhileATransferMoves) {
    struct Case {
        std::chrono::seconds quiet;
        std::optional<std::chrono::seconds> transferMoved; // this long ago
        bool online;
        std::string path;
    };
    // Eleven quiet seconds after a request is still online and thirteen is not, unless a transfer
    // began 7 s ago; one begun 9 s ago no longer keeps it online.
    const Case cases[] = {{11s, std::nullopt, true, "usb"},
                          {13s, std::nullopt, false, ""},
                          {13s, 7s, true, "usb"},
                          {13s, 9s, false, ""}};
    const std::string token = pair("phone1");
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.quiet.count() << " s quiet");
        // A fresh minute per case so the previous case's request and transfer are long past.
        clock += 1min;
        st->Authorize(token, "phone1", "usb");
        const Time seen = clock;
        std::shared_ptr<Transfer> t;
        if (c.transferMoved) {
            // Backdates the transfer's start to transferMoved before the checked instant.
            clock = seen + c.quiet - *c.transferMoved;
            t = activity.begin("a.bin", "down", "phone1", 10, 0);
        }
        clock = seen + c.quiet;
        const std::vector<PeerView> peers = app.status().value();
        EXPECT_EQ(peers.at(0).online, c.online);
        EXPECT_EQ(peers.at(0).path, c.path);
        // Ends the transfer so it cannot keep the phone online in later cases.
        if (t) activity.end(t, true);
    }
}

TEST_F(UiRoutesTest, TargetReadsEmptyOnceItsPhoneIsNoLongerPaired) {
    pair("phone1");
    pair("phone2");
    EXPECT_EQ(call("POST", "/ui/target?id=phone2").body, okTrue);
    EXPECT_EQ(state()["target"], "phone2");
    // With a target set, recipients are that phone alone.
    EXPECT_EQ(app.recipients(), std::vector<std::string>{"phone2"});

    EXPECT_EQ(call("POST", "/ui/unpair?id=phone2").body, okTrue);
    // Unpairing the target clears it, and recipients fall back to every paired phone.
    EXPECT_EQ(state()["target"], "");
    EXPECT_EQ(app.recipients(), std::vector<std::string>{"phone1"});

    // An unknown id is accepted but leaves no target.
    EXPECT_EQ(call("POST", "/ui/target?id=ghost").body, okTrue);
    EXPECT_EQ(app.sendTarget(), "");
    call("POST", "/ui/target?id=phone1");
    // A request without an id clears the target.
    call("POST", "/ui/target");
    EXPECT_EQ(app.sendTarget(), "");
    EXPECT_EQ(app.recipients(), std::vector<std::string>{"phone1"});
}

TEST_F(UiRoutesTest, UnpairLogsEvenWhenNoPhoneHadTheId) {
    pair("phone1");
    // An unknown id removes nothing yet still logs, which gives two identical events below.
    call("POST", "/ui/unpair?id=nobody");
    EXPECT_EQ(st->Snapshot().devices->size(), 1u);
    call("POST", "/ui/unpair?id=phone1");
    EXPECT_TRUE(st->Snapshot().devices->empty());
    // With the last phone gone, peers is null again.
    EXPECT_TRUE(state()["peers"].is_null());
    EXPECT_EQ(eventTexts(),
              (std::vector<std::string>{"pair: Unpaired a device", "pair: Unpaired a device"}));
}

TEST_F(UiRoutesTest, ClipsFromThePageNeedText) {
    struct Case {
        std::string body;
        bool added;
    };
    // Only a JSON object whose text is a string with non-whitespace content is added; every
    // failure still answers 200 with ok false.
    const Case cases[] = {
        {"", false},
        {"not json", false},
        {R"(["hello"])", false},
        {R"({"text":5})", false},
        {R"({"text":" \n "})", false},
        // Cut off by the limit, so no longer JSON.
        {R"({"text":")" + std::string(1 << 20, 'x') + R"("})", false},
        {R"({"text":"hello"})", true},
    };
    pair("phone1");
    call("POST", "/ui/target?id=phone1");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.substr(0, 20));
        const Reply r = call("POST", "/ui/clips", c.body);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.body, c.added ? okTrue : okFalse);
    }
    // The one clip from the page is labelled as from this PC, has no sender id and is addressed to
    // the current target.
    const std::vector<Clip> all = clips->forDevice("", 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text, "hello");
    EXPECT_EQ(all[0].from, "This PC");
    EXPECT_EQ(all[0].fromId, "");
    EXPECT_TRUE(all[0].fromPc);
    EXPECT_EQ(all[0].to, "phone1");
    EXPECT_EQ(state()["clips"][0]["text"], "hello");
}

TEST_F(UiRoutesTest, GrabAddsWhatThePcClipboardHolds) {
    struct Case {
        ClipboardText clipboard;
        int status;
        std::string body;
    };
    // Clipboard text is added; empty text with no error is 200 with ok false; a clipboard error
    // becomes a 500 carrying its message.
    const Case cases[] = {{{"from the PC", ""}, 200, okTrue},
                          {{"", ""}, 200, okFalse},
                          {{"", "no display"}, 500, "no display\n"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body);
        // Each case swaps in its own clipboard reader.
        api.clipboard.clipboardGet = [&] { return c.clipboard; };
        const Reply r = call("POST", "/ui/clips/grab");
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
    }
    const std::vector<Clip> all = clips->forDevice("", 0);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].text, "from the PC");
    // No target was set, so the clip is addressed to nobody.
    EXPECT_EQ(all[0].to, "");
}

TEST_F(UiRoutesTest, CopyDeleteAndClearTheHistory) {
    call("POST", "/ui/clips", R"({"text":"one"})");
    // A second later, so two is the newest and comes first from forDevice.
    clock += 1s;
    call("POST", "/ui/clips", R"({"text":"two"})");
    const int64_t two = clips->forDevice("", 0).at(0).id;
    std::vector<std::string> copied;
    std::string copyError;
    api.clipboard.clipboardSet = [&](const std::string& text) {
        copied.push_back(text);
        return copyError;
    };

    // A non-numeric id finds nothing and answers 404 gone.
    const Reply gone = call("POST", "/ui/clips/copy?id=two");
    EXPECT_EQ(gone.status, 404);
    EXPECT_EQ(gone.body, "gone\n");
    EXPECT_EQ(call("POST", "/ui/clips/copy?id=" + std::to_string(two)).body, okTrue);
    copyError = "clipboard unavailable";
    const Reply failed = call("POST", "/ui/clips/copy?id=" + std::to_string(two));
    EXPECT_EQ(failed.status, 500);
    EXPECT_EQ(failed.body, "clipboard unavailable\n");
    // The hook ran on the failing copy too, so both attempts were recorded.
    EXPECT_EQ(copied, (std::vector<std::string>{"two", "two"}));

    EXPECT_EQ(call("POST", "/ui/clips/delete?id=" + std::to_string(two)).body, okTrue);
    ASSERT_EQ(clips->forDevice("", 0).size(), 1u);
    EXPECT_EQ(clips->forDevice("", 0)[0].text, "one");
    EXPECT_EQ(call("POST", "/ui/clips/clear").body, okTrue);
    EXPECT_TRUE(clips->forDevice("", 0).empty());
}

TEST_F(UiRoutesTest, PickQueuesTheChosenFilesForTheTarget) {
    const Reply early = call("POST", "/ui/send/pick");
    // Before a shell app is attached the picker cannot open, so the route answers 503.
    EXPECT_EQ(early.status, 503);
    EXPECT_EQ(early.body, "not ready\n");

    FileChoice choice{{}, "the dialog was cancelled"};
    const ShellApp shell{[&] { return choice; }};
    app.wapp = &shell;
    const Reply cancelled = call("POST", "/ui/send/pick");
    // The dialog's error comes back as a 500 and nothing is queued.
    EXPECT_EQ(cancelled.status, 500);
    EXPECT_EQ(cancelled.body, "the dialog was cancelled\n");
    EXPECT_TRUE(out.All().empty());

    pair("phone1");
    pair("phone2");
    call("POST", "/ui/target?id=phone2");
    choice = {{file("a.txt"), file("b.txt")}, ""};
    const Reply picked = call("POST", "/ui/send/pick");
    EXPECT_EQ(picked.status, 200);
    // Each chosen file is queued once for the target, and picking logs no event, unlike a drop.
    EXPECT_EQ(picked.body, "{\"queued\":2}\n");
    EXPECT_EQ(recipientsOfQueue(), (std::vector<std::string>{"phone2", "phone2"}));
    EXPECT_TRUE(activity.Read().events.empty());
}

TEST_F(UiRoutesTest, RemoveAndClearTheSendQueue) {
    out.Add({file("a.txt"), file("b.txt")}, {"phone1"});
    const std::vector<Outgoing> queued = out.All();
    // Marks the second entry done so clear has a finished entry to remove.
    out.SetState("phone1", queued[1].id, "done");

    EXPECT_EQ(call("POST", "/ui/send/clear").body, okTrue);
    // Clear dropped only the done entry; a non-numeric remove id changes nothing; removing the
    // first id empties the queue.
    ASSERT_EQ(out.All().size(), 1u);
    EXPECT_EQ(call("POST", "/ui/send/remove?id=x").body, okTrue);
    EXPECT_EQ(out.All().size(), 1u);
    EXPECT_EQ(call("POST", "/ui/send/remove?id=" + std::to_string(queued[0].id)).body, okTrue);
    EXPECT_TRUE(out.All().empty());
}

TEST_F(UiRoutesTest, PairDecisionReachesOnlyThePendingRequest) {
    struct Case {
        std::string query;
        bool delivered;
        std::optional<bool> allow;
    };
    // Only the pending request's id gets an answer. allow is true only for the text 1, the first
    // of repeated allow values wins, and a missing allow denies; a wrong id answers ok false and
    // leaves the answer unset.
    const Case cases[] = {{"id=other&allow=1", false, std::nullopt},
                          {"id=req1&allow=1", true, true},
                          {"id=req1&allow=1&allow=0", true, true},
                          {"id=req1&allow=yes", true, false},
                          {"id=req1", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.query);
        // A fresh request per case, so an answer from one case cannot carry into the next.
        auto request = std::make_shared<PairRequest>();
        request->id = "req1";
        request->name = "Pixel 9";
        request->answer = std::make_shared<PairAnswer>();
        lan.pending = request;
        EXPECT_EQ(state()["pending"]["name"], "Pixel 9");
        EXPECT_EQ(call("POST", "/ui/pair-decision?" + c.query).body,
                  c.delivered ? okTrue : okFalse);
        EXPECT_EQ(request->answer->allow, c.allow);
    }
}

TEST_F(UiRoutesTest, SettingsWithAnEmptyBodyRewriteTheConfiguration) {
    const std::string config = dir / "config.json";
    const std::string before = test::readFile(config);
    ASSERT_FALSE(before.empty());
    // With the file removed, an empty body must write it again byte for byte and leave autostart
    // alone.
    std::remove(config.c_str());
    EXPECT_EQ(call("POST", "/ui/settings").body, okTrue);
    EXPECT_EQ(test::readFile(config), before);
    EXPECT_TRUE(autoStartCalls.empty());
}

TEST_F(UiRoutesTest, SettingsChangeEachFlagGiven) {
    EXPECT_EQ(call("POST", "/ui/settings", R"({"enabled":false,"autoStart":true})").body, okTrue);
    EXPECT_FALSE(st->Snapshot().enabled);
    EXPECT_TRUE(st->Snapshot().autoStart);
    // Only boolean values apply: a string and a null change nothing, so the hook was called once,
    // for the first true.
    EXPECT_EQ(call("POST", "/ui/settings", R"({"enabled":"yes","autoStart":null})").body, okTrue);
    EXPECT_FALSE(st->Snapshot().enabled);
    EXPECT_EQ(autoStartCalls, std::vector<bool>{true});
    EXPECT_EQ(state()["autoStart"], true);
}

TEST_F(UiRoutesTest, AFailedAutoStartChangeStillAppliesEnabled) {
    autoStartError = "cannot write the autostart entry";
    const Reply r = call("POST", "/ui/settings", R"({"enabled":false,"autoStart":true})");
    // The hook's error becomes a 500, yet enabled is still stored and written to config.json while
    // autoStart keeps its old value.
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, "cannot write the autostart entry\n");
    EXPECT_EQ(autoStartCalls, std::vector<bool>{true});
    EXPECT_FALSE(st->Snapshot().enabled);
    EXPECT_FALSE(st->Snapshot().autoStart);
    EXPECT_NE(test::readFile(dir / "config.json").find("\"enabled\": false"), std::string::npos);
}

TEST_F(UiRoutesTest, FilesDroppedAreQueuedAndLoggedOnce) {
    struct Case {
        std::vector<std::string> paired;
        std::string target;
        std::vector<std::string> recipients; // newest entry first
    };
    // A target gets the file alone; with no target every paired phone gets it; with none paired
    // one entry has an empty recipient.
    const Case cases[] = {{{"phone1", "phone2"}, "phone2", {"phone2"}},
                          {{"phone1", "phone2"}, "", {"phone2", "phone1"}},
                          {{}, "", {""}}};
    // The missing path is skipped, so each drop queues one file.
    const std::vector<std::string> paths = {file("a.txt"), dir / "missing.txt"};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.target);
        for (const std::string& id : c.paired)
            pair(id);
        // An empty id clears any target left from the previous case.
        call("POST", "/ui/target?id=" + c.target);
        const size_t logged = eventTexts().size();
        EXPECT_EQ(app.filesDropped(paths), 1u);
        EXPECT_EQ(recipientsOfQueue(), c.recipients);
        EXPECT_EQ(eventTexts().size(), logged + 1);
        EXPECT_EQ(eventTexts().front(), "info: Queued 1 file(s) for your phone");
        // Unpairs and empties the queue so the next case starts with no phones and no entries.
        for (const std::string& id : c.paired)
            st->Unpair(id);
        for (const Outgoing& e : out.All())
            out.Remove(e.id);
    }
}

TEST_F(UiRoutesTest, ADropWithNothingToQueueLogsNothing) {
    // Nothing existed to queue, so the count is 0 and no event is logged.
    EXPECT_EQ(app.filesDropped({dir / "missing.txt"}), 0u);
    EXPECT_TRUE(out.All().empty());
    EXPECT_TRUE(activity.Read().events.empty());
}

TEST_F(UiRoutesTest, QRCodesAreDrawnForTextThatFits) {
    // The text arrives percent-encoded and is decoded before drawing.
    const Reply drawn = call("GET", "/ui/qr?text=https%3A%2F%2F192.168.1.20%3A7071%2F");
    EXPECT_EQ(drawn.status, 200);
    EXPECT_EQ(drawn.contentType, "image/svg+xml");
    EXPECT_TRUE(drawn.body.starts_with("<svg ")) << drawn.body;
    EXPECT_NE(drawn.body.find("<path fill=\"#000\" d=\"M4 4h7v1h-7z"), std::string::npos)
        << "the top-left finder pattern, inside the quiet zone";
    for (const std::string& text :
         {std::string(""), std::string(4000, 'x'), std::string("a%00b")}) {
        const Reply refused = call("GET", "/ui/qr?text=" + text);
        EXPECT_EQ(refused.status, 400) << text.size();
        EXPECT_EQ(refused.body, "no text for a QR code\n");
    }
}

TEST_F(UiRoutesTest, PageFilesAndTheRuntimeScript) {
    struct Case {
        std::string method, path;
        int status;
        std::string contentType;
        std::string file; // the file the body must equal, "" for a 404
    };
    // VIRE_SOURCE_DIR and VIRE_NOTICES_TXT come from the build, so expected bodies are the files
    // on disk.
    const std::string sources = VIRE_SOURCE_DIR;
    const Case cases[] = {
        {"GET", "/", 200, "text/html; charset=utf-8", sources + "/src/ui/index.html"},
        {"GET", "/notices.txt", 200, "text/plain; charset=utf-8", VIRE_NOTICES_TXT},
        {"GET", "/palette.css", 200, "text/css; charset=utf-8", sources + "/src/ui/palette.css"},
        {"GET", runtimePath, 200, "text/javascript; charset=utf-8",
         sources + "/src/shell/runtime.js"},
        {"GET", "/x", 404, "text/plain; charset=utf-8", ""},
        {"GET", "/ui/", 404, "text/plain; charset=utf-8", ""},
        {"POST", "/nothing", 404, "text/plain; charset=utf-8", ""},
        {"POST", "/ui/state", 404, "text/plain; charset=utf-8", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path);
        const Reply r = call(c.method, c.path);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.contentType, c.contentType);
        // Unknown paths, and methods a route does not take, all get the plain-text 404 body.
        if (c.file.empty()) {
            EXPECT_EQ(r.body, "404 page not found\n");
            continue;
        }
        const std::string expected = test::readFile(c.file);
        EXPECT_FALSE(expected.empty());
        EXPECT_EQ(r.body, expected);
        // Served page files carry no-store, so the page is never cached.
        EXPECT_EQ(r.cacheControl, "no-store");
    }
}

} // namespace
} // namespace vire
