/*
 * Drives the server of the ServerTest fixture over real TLS connections, one behaviour per test:
 * routing by method and exact path, several requests in one write, query and header decoding, the
 * three ways a request body arrives, streamed replies, malformed input, the TLS version, the
 * header and idle limits, and a handler learning that its client left. Each test registers
 * handlers on the router before start(), then talks to the port as a client would and checks the
 * raw replies.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

#include "integration/server_fixture.h"
#include "support/process.h"
#include "support/tls_client.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::request;
using test::ServerTest;
using test::TLSClient;

TEST_F(ServerTest, RoutesByMethodAndExactPath) {
    router.handle("GET", "/a", [](http::Response& w, http::Request&) {
        http::writeJSON(w, Json{{"b", "<&>"}, {"a", 1}});
    });
    router.handle("POST", "/a", [](http::Response& w, http::Request&) { w.write("posted"); });
    start();
    TLSClient c(port);
    ASSERT_TRUE(c.connected());

    c.send(request("GET", "/a"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "{\"a\":1,\"b\":\"\\u003c\\u0026\\u003e\"}\n");
    EXPECT_EQ(r->header("content-type"), "application/json");
    EXPECT_EQ(r->header("cache-control"), "no-store");

    c.send(request("HEAD", "/a"));
    // read(true) expects a head without body. 33 is the GET body's length: 32 characters of JSON
    // plus the newline, so HEAD reports what GET would send.
    r = c.read(true);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->header("content-length"), "33");

    c.send(request("DELETE", "/a"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 405);
    // HEAD is listed though only GET and POST were registered, so a GET route also answers HEAD.
    EXPECT_EQ(r->header("allow"), "GET, HEAD, POST");

    // A trailing slash or a different case finds no route: paths compare exactly.
    for (const char* path : {"/nothing", "/a/", "/A"}) {
        c.send(request("GET", path));
        r = c.read();
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 404) << path;
        EXPECT_EQ(r->header("content-type"), "text/plain; charset=utf-8");
        EXPECT_EQ(r->header("x-content-type-options"), "nosniff");
    }
}

TEST_F(ServerTest, RequestsSentTogetherAreEachAnswered) {
    router.handle("GET", "/n", [](http::Response& w, http::Request& r) { w.write(r.query("n")); });
    start();
    TLSClient c(port);
    // Two requests in one TLS record, then two records arriving in one segment.
    c.send(request("GET", "/n?n=1") + request("GET", "/n?n=2"));
    c.holdBack(true);
    c.send(request("GET", "/n?n=3"));
    c.send(request("GET", "/n?n=4"));
    c.holdBack(false);
    for (const char* n : {"1", "2", "3", "4"}) {
        const auto r = c.read();
        ASSERT_TRUE(r) << n;
        EXPECT_EQ(r->body, n);
    }
}

TEST_F(ServerTest, QueryArgumentsAndHeaders) {
    router.handle("GET", "/q", [](http::Response& w, http::Request& r) {
        w.write(r.query("p") + "|" + r.query("missing") + "|" + r.query("x y") + "|" +
                std::string(r.header("x-CUSTOM")) + "|" + r.remoteIP());
    });
    start();
    TLSClient c(port);
    // The first p, C%3A%5Ca%20b+c, decodes %3A, %5C and %20 and turns + into a space, giving C:\a
    // b c; the second p is ignored. The key x+y becomes "x y", and its value's three escaped bytes
    // come out raw. The header lookup ignores case and returns the first of two X-Custom fields.
    c.send(request("GET", "/q?p=C%3A%5Ca%20b+c&p=second&x+y=%E2%82%AC",
                   {{"X-Custom", "first"}, {"x-custom", "second"}}));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "C:\\a b c||\xe2\x82\xac|first|127.0.0.1");
}

TEST_F(ServerTest, RequestBodiesByLengthChunkedAndAfterContinue) {
    addEchoRoute();
    start();
    TLSClient c(port);
    // As the expected bodies show, the echo route answers with the body's length, a space and the
    // body.
    c.send(request("PUT", "/echo", {}, std::string("hello")));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5 hello");

    // Two chunks of 3 and 4 bytes are rejoined into one 7-byte body.
    c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n4\r\ndefg\r\n0\r\n\r\n");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "7 abcdefg");

    // The body follows only once the server asks for it.
    c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(c.readHead(), "HTTP/1.1 100 Continue");
    c.send("xyz");
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "3 xyz");
}

TEST_F(ServerTest, RepliesStreamWithAndWithoutDeclaredLength) {
    const std::string piece(100'000, 'x');
    router.handle("GET", "/stream", [&](http::Response& w, http::Request& r) {
        // Only with len=1 is the total declared up front; otherwise the server frames the reply in
        // chunks.
        if (r.query("len") == "1") w.setHeader("Content-Length", std::to_string(10 * piece.size()));
        for (int i = 0; i < 10; ++i)
            w.write(piece);
    });
    router.handle("GET", "/short", [](http::Response& w, http::Request&) {
        w.setHeader("Content-Length", "10");
        // 5 of 10 declared bytes fit. Another 6 would make 11, past the declared length, so that
        // write is refused.
        EXPECT_TRUE(w.write("12345"));
        EXPECT_FALSE(w.write("123456")) << "more than declared";
    });
    start();
    TLSClient c(port);
    c.send(request("GET", "/stream"));
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("transfer-encoding"), "chunked");
    EXPECT_EQ(r->body.size(), 10 * piece.size());

    c.send(request("GET", "/stream?len=1"));
    r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("content-length"), std::to_string(10 * piece.size()));
    EXPECT_EQ(r->body, std::string(10 * piece.size(), 'x'));

    // A reply cut short cannot be followed by another on the same connection.
    c.send(request("GET", "/short"));
    // Only 5 of the 10 promised bytes came, so no complete reply can be read, and the server
    // closes instead of letting the gap run into the next reply.
    EXPECT_FALSE(c.read(false, 5s));
    EXPECT_TRUE(c.closedWithin(5s));
}

TEST_F(ServerTest, MalformedRequestsGet400AndTheConnectionEnds) {
    start();
    TLSClient c(port);
    c.send("NOT A REQUEST\r\n\r\n");
    auto r = c.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 400);
    EXPECT_TRUE(c.closedWithin(5s));
}

TEST_F(ServerTest, OnlyTls13IsSpoken) {
    start();
    EXPECT_FALSE(TLSClient(port, TLS1_2_VERSION).connected());
    EXPECT_TRUE(TLSClient(port, TLS1_3_VERSION).connected());
}

TEST_F(ServerTest, HeaderAndIdleLimitsCloseTheConnectionButBodiesMayBeSlow) {
    addEchoRoute();
    start({.header = 700ms, .idle = 1500ms});

    TLSClient halfHeader(port);
    halfHeader.send("GET /echo HTTP/1.1\r\nHost: x\r\n");
    // The header never finishes, so the 700 ms header limit ends the connection.
    EXPECT_TRUE(halfHeader.closedWithin(5s));

    // Idle longer than the header limit but shorter than the idle limit: still served.
    TLSClient idle(port);
    idle.send(request("PUT", "/echo", {}, std::string("a")));
    ASSERT_TRUE(idle.read());
    // 1000 ms lies between the 700 ms header limit and the 1500 ms idle limit.
    std::this_thread::sleep_for(1000ms);
    idle.send(request("PUT", "/echo", {}, std::string("b")));
    ASSERT_TRUE(idle.read());
    // With no further request after the second reply, the idle limit closes the connection.
    EXPECT_TRUE(idle.closedWithin(5s));

    TLSClient slow(port);
    // Five body bytes 400 ms apart take 2 s in all, longer than either limit, yet the reply must
    // come: these limits cover the header and the wait between requests, not a body in progress.
    slow.send("PUT /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n");
    for (char c : std::string("12345")) {
        std::this_thread::sleep_for(400ms);
        ASSERT_TRUE(slow.send(std::string(1, c)));
    }
    auto r = slow.read();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "5 12345");
}

TEST_F(ServerTest, AWaitingHandlerLearnsThatTheClientLeft) {
    // Shared: the handler may still be looking while the test ends, until TearDown stops it.
    const auto noticed = std::make_shared<std::atomic<bool>>(false);
    router.handle("GET", "/wait", [noticed](http::Response&, http::Request& r) {
        // Up to 100 checks 50 ms apart, about five seconds, stopping at the first that reports the
        // client gone.
        for (int i = 0; i < 100 && !*noticed; ++i) {
            *noticed = r.clientGone();
            std::this_thread::sleep_for(50ms);
        }
    });
    start();
    {
        TLSClient c(port);
        c.send(request("GET", "/wait"));
        std::this_thread::sleep_for(200ms);
        // 200 ms in, with the client still connected, clientGone must not yet have reported true.
        EXPECT_FALSE(*noticed);
    }
    // Leaving the block destroys c and closes the connection; the handler must notice within four
    // seconds.
    EXPECT_TRUE(test::eventually([&] { return noticed->load(); }, 4s));
}

} // namespace
} // namespace vire
