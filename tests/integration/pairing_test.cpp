/*
 * Drives the /lan/pair handshake end to end. A phone posts its request on a TLS connection of its
 * own, and that request sits in lan->Pending() until lan->Decide answers it, pairWait runs out or
 * the phone hangs up. Tests then read that connection's reply and check the granted token, the web
 * app's cookie, the single waiting slot, per-address cool-downs, early refusals, /api/info against
 * discovery, and unpair. eventTexts() lists events newest first.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "integration/lan_fixture.h"
#include "support/process.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::request;
using test::TLSClient;

struct PairingTest : test::LANTest {
    // A phone asking to pair on a connection of its own; the reply is read later.
    std::unique_ptr<TLSClient> ask(const std::string& deviceId, const std::string& name = "Pixel 9",
                                   const std::map<std::string, std::string>& headers = {},
                                   const char* from = nullptr) {
        // When from is given, it is the local address the connection comes from, and the server
        // reports it as the request's ip. The body is built by plain concatenation, so deviceId
        // and name must need no JSON escaping.
        auto c = std::make_unique<TLSClient>(lan->port, TLS1_3_VERSION, from);
        c->send(request("POST", "/lan/pair", headers,
                        R"({"deviceId":")" + deviceId + R"(","name":")" + name +
                            R"(","code":"4711"})"));
        return c;
    }
    std::optional<PairRequest> waiting() {
        std::optional<PairRequest> p;
        // Polls for up to five seconds and returns the last Pending() it saw, so an empty result
        // means no request showed up in time.
        test::eventually([&] { return (p = lan->Pending()).has_value(); }, 5s);
        return p;
    }
};

TEST_F(PairingTest, AnAllowedPhoneGetsItsTokenAndCanCallTheApi) {
    std::atomic<int> shown = 0; // counted on the request's thread
    start();
    lan->onPair = [&] { ++shown; };
    // The X-Vire-Path header of usb marks the request as coming over USB, and the device later
    // records usb as its via.
    auto phone = ask("newphone", "Pixel 9", {{"X-Vire-Path", "usb"}});
    const auto p = waiting();
    ASSERT_TRUE(p);
    EXPECT_EQ(p->name, "Pixel 9");
    EXPECT_EQ(p->code, "4711");
    EXPECT_EQ(p->ip, "127.0.0.1");
    EXPECT_TRUE(p->usb);
    EXPECT_EQ(p->id.size(), 12u);
    // onPair is called just after the request shows as pending, so it may trail by a moment.
    EXPECT_TRUE(test::eventually([&] { return shown == 1; }, 5s));
    // An id the server never issued is refused, while the pending request's own 12-character id is
    // accepted.
    EXPECT_FALSE(lan->Decide("000000000000", true));
    EXPECT_TRUE(lan->Decide(p->id, true));

    const auto r = phone->read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const Json reply = Json::parse(r->body);
    // The reply has exactly six keys: fp, lanPort, pcId, nics, pcName and token.
    EXPECT_EQ(reply.size(), 6u);
    EXPECT_EQ(reply["fp"], lan->fp);
    EXPECT_EQ(reply["lanPort"], lan->port);
    EXPECT_EQ(reply["pcId"], st->Snapshot().pcId);
    EXPECT_TRUE(reply.contains("nics") && reply.contains("pcName"));
    const std::string newToken = reply["token"];
    EXPECT_EQ(newToken.size(), 64u);
    EXPECT_EQ(r->header("set-cookie"), "") << "only the web app's pairing sets a cookie";

    // The new token works in Authorization together with the device id it was issued for.
    auto ping = get("/api/ping", {{"Authorization", newToken}, {"X-Vire-Device", "newphone"}});
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->status, 200);
    EXPECT_EQ(st->Snapshot().devices->back().via, "usb");
    // Events come newest first, so the approval is listed before the request that led to it.
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"pair: Paired with Pixel 9 over Wi-Fi",
                                                      "pair: Pixel 9 is asking to connect"}));
    EXPECT_FALSE(lan->Pending());
}

// The web app's pairing sets a cookie that stands in for the headers: for reading alone, or with
// the app's header, which another site's form or page cannot send.
TEST_F(PairingTest, TheWebAppsSessionCookieStandsInForTheHeaders) {
    start();
    auto phone = ask("webphone", "Browser", {{"X-Vire-App", "1"}});
    const auto p = waiting();
    ASSERT_TRUE(p);
    ASSERT_TRUE(lan->Decide(p->id, true));
    const auto r = phone->read();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200);
    const std::string newToken = Json::parse(r->body)["token"];
    // The cookie value is the device id and the token joined by a dot. A Max-Age of 34560000
    // seconds is 400 days.
    const std::string session = "vire=webphone." + newToken;
    EXPECT_EQ(r->header("set-cookie"),
              session + "; Path=/api/; Max-Age=34560000; Secure; HttpOnly; SameSite=Strict");

    const std::string notPaired = "not paired (or phone access is turned off on the PC)\n";
    // The cookie alone serves GET and HEAD, also among other cookies. A wrong token or a value
    // without the device-id part is refused. Once X-Vire-Device is sent the cookie is ignored, so
    // that header without a token is not paired.
    const struct {
        std::string method;
        std::map<std::string, std::string> headers;
        int status;
        std::string body;
    } cases[] = {
        {"GET", {{"Cookie", session}}, 200, "{\"ok\":true}\n"},
        {"HEAD", {{"Cookie", "theme=dark; " + session + "; lang=en"}}, 200, ""},
        {"GET", {{"Cookie", "vire=webphone." + std::string(64, '0')}}, 401, notPaired},
        {"GET", {{"Cookie", "vire=" + newToken}}, 401, "missing device id\n"},
        // The headers, when sent, are what counts.
        {"GET", {{"Cookie", session}, {"X-Vire-Device", "webphone"}}, 401, notPaired},
    };
    for (const auto& c : cases) {
        const auto reply = call(c.method, "/api/ping", c.headers);
        ASSERT_TRUE(reply);
        EXPECT_EQ(reply->status, c.status) << c.method << " " << c.headers.begin()->second;
        EXPECT_EQ(reply->body, c.body) << c.method << " " << c.headers.begin()->second;
    }

    // Unpairing with the cookie alone is refused, and only succeeds once X-Vire-App comes with it.
    // The reply then clears the cookie with Max-Age=0, and the old session stops working.
    const auto withoutAppHeader = call("POST", "/api/unpair", {{"Cookie", session}});
    EXPECT_EQ(withoutAppHeader->status, 401);
    EXPECT_EQ(withoutAppHeader->body, "missing device id\n");
    const auto bye = call("POST", "/api/unpair", {{"Cookie", session}, {"X-Vire-App", "1"}});
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->status, 200);
    EXPECT_EQ(bye->header("set-cookie"),
              "vire=; Path=/api/; Max-Age=0; Secure; HttpOnly; SameSite=Strict");
    EXPECT_EQ(get("/api/ping", {{"Cookie", session}})->status, 401);
}

TEST_F(PairingTest, OnePhoneWaitsAtATimeAndADenialCoolsDown) {
    start({.pairCooldown = 1500ms});
    auto first = ask("first");
    const auto p = waiting();
    ASSERT_TRUE(p);
    // A second phone that asks while the first is waiting is turned away at once with 429.
    auto second = ask("second")->read();
    ASSERT_TRUE(second);
    EXPECT_EQ(second->status, 429);
    EXPECT_EQ(second->body,
              "Another phone is waiting for approval on the PC. Try again in a minute.\n");

    ASSERT_TRUE(lan->Decide(p->id, false));
    const auto denied = first->read();
    ASSERT_TRUE(denied);
    EXPECT_EQ(denied->status, 403);
    EXPECT_EQ(denied->body, "Declined on the PC.\n");
    EXPECT_EQ(eventTexts().front(), "pair: Declined Pixel 9");

    // After the denial the same address is refused during the cool-down, even under a different
    // device id.
    const auto cooling = ask("second")->read();
    ASSERT_TRUE(cooling);
    EXPECT_EQ(cooling->status, 429);
    EXPECT_EQ(cooling->body, "Declined on the PC. Wait a few seconds before asking again.\n");

    std::this_thread::sleep_for(1600ms);
    auto later = ask("second");
    const auto again = waiting();
    ASSERT_TRUE(again);
    EXPECT_NE(again->id, p->id);
    lan->Decide(again->id, true);
    EXPECT_EQ(later->read()->status, 200);
}

TEST_F(PairingTest, NobodyAnsweringEndsTheWait) {
    // With a pairWait of 600 ms the server answers 408 on its own. A late Decide then finds
    // nothing, and the fixture's two devices stay two.
    start({.pairWait = 600ms});
    auto phone = ask("slow");
    const auto p = waiting();
    ASSERT_TRUE(p);
    const auto r = phone->read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 408);
    EXPECT_EQ(r->body, "Nobody answered on the PC. Try again and click Allow there.\n");
    EXPECT_FALSE(lan->Decide(p->id, true));
    EXPECT_EQ(st->Snapshot().devices->size(), 2u);
}

// Otherwise one host asking again at every time-out, or just before it, would hold the slot.
TEST_F(PairingTest, AnAddressWhoseRequestWentUnansweredCoolsDownAlone) {
    start({.pairWait = 600ms, .pairCooldown = 1500ms});
    const struct {
        const char* name;
        std::function<void(std::unique_ptr<TLSClient>&)> endWait;
    } endings[] = {
        {"time-out", [](auto& phone) { ASSERT_EQ(phone->read()->status, 408); }},
        {"phone gone",
         [&](auto& phone) {
             phone.reset();
             // The server notices the closed connection by itself, so the test waits for the
             // pending request to vanish before asking again.
             ASSERT_TRUE(test::eventually([&] { return !lan->Pending(); }, 5s));
         }},
    };
    for (const auto& ending : endings) {
        SCOPED_TRACE(ending.name);
        auto phone = ask("slow");
        ASSERT_TRUE(waiting());
        ending.endWait(phone);
        const auto again = ask("slow")->read();
        ASSERT_TRUE(again);
        EXPECT_EQ(again->status, 429);
        EXPECT_EQ(again->body, "Declined on the PC. Wait a few seconds before asking again.\n");

        auto other = ask("other", "Pixel 9", {}, "127.0.0.2");
        const auto p = waiting();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->ip, "127.0.0.2");
        ASSERT_TRUE(lan->Decide(p->id, true));
        EXPECT_EQ(other->read()->status, 200);
        std::this_thread::sleep_for(1600ms);
    }
    auto later = ask("slow");
    const auto p = waiting();
    ASSERT_TRUE(p) << "the cool-down ends";
    EXPECT_EQ(p->ip, "127.0.0.1");
    lan->Decide(p->id, true);
    EXPECT_EQ(later->read()->status, 200);
}

TEST_F(PairingTest, APhoneThatLeavesWhileWaitingLeavesNoTrace) {
    start();
    auto phone = ask("leaver");
    ASSERT_TRUE(waiting());
    // Hanging up withdraws the request, adds no device and logs no decline.
    phone.reset();
    EXPECT_TRUE(test::eventually([&] { return !lan->Pending(); }, 5s));
    EXPECT_EQ(st->Snapshot().devices->size(), 2u);
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"pair: Pixel 9 is asking to connect"});
}

TEST_F(PairingTest, RefusalsBeforeWaiting) {
    start();
    // Refused with 400 before anything waits on the PC.
    const auto bad = call("POST", "/lan/pair", {}, R"({"deviceId":"UPPER"})");
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->status, 400);
    EXPECT_EQ(bad->body, "bad pairing request\n");

    // A value that does not end within the first 4096 bytes.
    const auto cut = call("POST", "/lan/pair", {},
                          R"({"deviceId":"abc","name":")" + std::string(5000, 'x') + R"("})");
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->status, 400);

    EXPECT_EQ(get("/lan/pair", {})->status, 405);

    // With phone access turned off the request gets 403. None of these refusals logs an event.
    st->Update([](Config& c) { c.enabled = false; });
    const auto off = call("POST", "/lan/pair", {}, R"({"deviceId":"abc"})");
    ASSERT_TRUE(off);
    EXPECT_EQ(off->status, 403);
    EXPECT_EQ(off->body,
              "Phone access is turned off on the PC (tray menu \u2192 Allow phone access).\n");
    EXPECT_TRUE(events.Read().events.empty());
}

TEST_F(PairingTest, InfoMatchesDiscoveryAndUnpairEndsAccess) {
    start();
    const auto info = get("/api/info", auth());
    ASSERT_TRUE(info);
    ASSERT_EQ(info->status, 200);
    const Json j = Json::parse(info->body);
    // /api/info must agree with what the discovery probe answers for id, fingerprint and port.
    const Json discovered = Json::parse(test::probe("VIRE?"));
    EXPECT_EQ(j["pcId"], discovered["id"]);
    EXPECT_EQ(j["fp"], discovered["fp"]);
    EXPECT_EQ(j["lanPort"], discovered["port"]);
    EXPECT_EQ(j["drives"][0]["path"], "/");
    // Top-level keys come out sorted, as the key list below checks, while each drive record keeps
    // path before label.
    EXPECT_NE(info->body.find(R"("drives":[{"path":"/","label":)"), std::string::npos)
        << "records keep their own key order";
    // home mirrors the test process's HOME, or is the empty string when HOME is unset.
    EXPECT_EQ(j["home"], std::getenv("HOME") ? std::getenv("HOME") : "");
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items())
        keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"drives", "fp", "home", "lanPort", "name", "nics",
                                              "pcId"}));

    // Unpairing with the fixture's own credentials ends them: the next ping gets 401 and one of
    // the two devices is gone.
    const auto bye = call("POST", "/api/unpair", auth());
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->body, "{\"ok\":true}\n");
    EXPECT_EQ(get("/api/ping", auth())->status, 401);
    EXPECT_EQ(eventTexts(), std::vector<std::string>{"pair: Pixel unlinked itself"});
    EXPECT_EQ(st->Snapshot().devices->size(), 1u);
}

} // namespace
} // namespace vire
