/*
 * Runs the page harness as a child process with the real core behind it, and drives it over HTTP.
 * startHarness launches it with HOME and XDG_CONFIG_HOME inside a temporary directory, then keeps
 * the port and secret path prefix it printed. page sends one request to that port, and state
 * fetches and parses ui/state. The tests pair a phone over the LAN port, queue a dropped file for
 * a paired device, and check that only paths under the secret prefix are served. SetUp enters the
 * private network before any harness starts.
 */
#include <gtest/gtest.h>

#include <csignal>

#include "config/config.h"
#include "config/json.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/tempdir.h"
#include "support/tls_client.h"
#include "support/ui_harness.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::exchange;
using test::Reply;
using test::request;
using test::TLSClient;

// The page harness with the real core behind it, its data in a temporary HOME, in a network
// namespace of the test's own.
struct UiHarnessTest : ::testing::Test {
    test::TempDir home;
    // Where the core's store lives under the temporary HOME; the drop test seeds a device here
    // before the harness starts.
    std::string dataDir = home / "config/Vire";
    std::unique_ptr<test::Process> harness;
    int port = 0;
    // One slash, 32 hex characters and a closing slash make 34 characters, which startHarness
    // asserts.
    std::string prefix; // "/SECRET/"

    void SetUp() override { test::enterPrivateNetwork(); }

    void startHarness() {
        auto started = test::startUiHarness(
            VIRE_UI_HARNESS, {{"HOME", home.path}, {"XDG_CONFIG_HOME", home / "config"}});
        // A fatal assertion here returns only from this helper, so every caller wraps it in
        // ASSERT_NO_FATAL_FAILURE to stop the test as well.
        ASSERT_TRUE(started) << "the harness printed no address";
        harness = std::move(started->process);
        port = started->port;
        prefix = started->prefix;
        ASSERT_EQ(prefix.size(), 34u) << "a secret of 32 hex characters";
    }
    void TearDown() override {
        if (!harness) return;
        // The test fails unless the harness exits with status 0 after SIGTERM within 10 seconds.
        harness->signal(SIGTERM);
        EXPECT_EQ(harness->wait(10s), 0);
    }

    std::optional<Reply> page(std::string_view method, const std::string& path,
                              std::optional<std::string> body = std::nullopt) {
        return exchange(port, method, path, {}, std::move(body));
    }
    Json state() {
        const auto r = page("GET", prefix + "ui/state");
        // A failed or non-200 reply yields a null Json, so a poll inside eventually simply tries
        // again.
        return r && r->status == 200 ? Json::parse(r->body) : Json();
    }
};

TEST_F(UiHarnessTest, APhoneIsAllowedThroughThePageRoutes) {
    ASSERT_NO_FATAL_FAILURE(startHarness());
    TLSClient phone(7071);
    phone.send(request("POST", "/lan/pair", {},
                       R"({"deviceId":"phone1","name":"Pixel 9","code":"4711"})"));
    Json pending;
    // The phone's pairing request stays unanswered while the page decides, so this polls the
    // page's state until the request shows up as pending.
    ASSERT_TRUE(test::eventually([&] { return !(pending = state()["pending"]).is_null(); }, 10s));
    EXPECT_EQ(pending["name"], "Pixel 9");
    EXPECT_EQ(pending["code"], "4711");

    // allow=1 approves the request; only then does the phone's waiting reply arrive, carrying its
    // token.
    const auto decided = page(
        "POST", prefix + "ui/pair-decision?id=" + pending["id"].get<std::string>() + "&allow=1");
    ASSERT_TRUE(decided);
    EXPECT_EQ(decided->body, "{\"ok\":true}\n");
    const auto paired = phone.read();
    ASSERT_TRUE(paired);
    ASSERT_EQ(paired->status, 200);
    const std::string token = Json::parse(paired->body)["token"];

    // The token and device id must open an API route, and afterwards the page lists the phone as
    // online over wifi with nothing pending.
    const auto ping = exchange(7071, "GET", "/api/ping",
                               {{"Authorization", "Bearer " + token}, {"X-Vire-Device", "phone1"}});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    const Json s = state();
    ASSERT_EQ(s["peers"].size(), 1u);
    EXPECT_EQ(s["peers"][0]["name"], "Pixel 9");
    EXPECT_EQ(s["peers"][0]["online"], true);
    EXPECT_EQ(s["peers"][0]["path"], "wifi");
    EXPECT_TRUE(s["pending"].is_null());
    EXPECT_EQ(s["lan"]["port"], 7071);
}

TEST_F(UiHarnessTest, ADropReachesTheQueueOfThePairedPhone) {
    test::createDirs(dataDir);
    // The device is stored before the harness starts, so the drop has a paired phone to queue for.
    loadStore(dataDir)->AddDevice("phone1", "Pixel", "wifi");
    ASSERT_NO_FATAL_FAILURE(startHarness());
    test::writeFile(home / "a.txt", "hello");
    // The body is a JSON array of absolute paths; one file gives {"queued":1}.
    const auto dropped =
        page("POST", prefix + "harness/drop", Json::array({home / "a.txt"}).dump());
    ASSERT_TRUE(dropped);
    EXPECT_EQ(dropped->body, "{\"queued\":1}\n");
    const Json s = state();
    ASSERT_EQ(s["outbox"].size(), 1u);
    EXPECT_EQ(s["outbox"][0]["name"], "a.txt");
    EXPECT_EQ(s["outbox"][0]["to"], "phone1");
    EXPECT_EQ(s["events"][0]["text"], "Queued 1 file(s) for your phone");
}

TEST_F(UiHarnessTest, OnlyPathsUnderTheSecretReachThePage) {
    ASSERT_NO_FATAL_FAILURE(startHarness());
    const auto index = page("GET", prefix);
    ASSERT_TRUE(index);
    EXPECT_EQ(index->status, 200);
    EXPECT_EQ(index->header("content-type"), "text/html; charset=utf-8");
    EXPECT_NE(index->body.find("data-file-drop-target"), std::string::npos);
    EXPECT_EQ(page("GET", prefix + "vire/runtime.js")->status, 200);

    // These must all 404: ui/state without the secret, the bare root, a different 32-character
    // secret, and the prefix without its final slash.
    const std::string elsewhere[] = {"/ui/state", "/", "/" + std::string(32, '0') + "/ui/state",
                                     prefix.substr(0, prefix.size() - 1)};
    for (const std::string& path : elsewhere) {
        SCOPED_TRACE(path);
        const auto r = page("GET", path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404);
    }
}

} // namespace
} // namespace vire
