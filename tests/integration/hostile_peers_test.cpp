// Peers that break the rules: oversized headers, silence in the middle of a body or a reply,
// crowds of connections, odd framing, bodies nobody reads. Every wait is bounded, so a server
// that hangs fails the test instead of holding it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "integration/server_fixture.h"
#include "support/netns.h"
#include "support/process.h"
#include "support/tls_client.h"

namespace vire {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::request;
using test::TLSClient;
using SteadyClock = std::chrono::steady_clock;

// Milliseconds elapsed on the steady clock since t, so the durations measured below are not
// disturbed by changes to the wall clock.
std::chrono::milliseconds since(SteadyClock::time_point t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t);
}

// A request's header: `fields` fields (Host among them), `bytes` from the request line to the
// blank line, one line per element.
std::vector<std::string> headerLines(size_t fields, size_t bytes) {
    // Worked through for 100 fields in 65,280 bytes: the request line is 22 bytes and Host 9, and
    // 2 more are kept back for the blank line appended at the end. That leaves 65,247 bytes for 99
    // fill fields. The first gets 65,247 / 99 = 659, each later one an even share of what is still
    // left, and the last takes the remainder, so the total comes out exact. Callers keep bytes
    // well above 33 plus 15 per fill field, since each fill line needs its 13-byte name and its
    // CRLF.
    std::vector<std::string> lines{"PUT /fields HTTP/1.1\r\n", "Host: x\r\n"};
    size_t left = bytes - lines[0].size() - lines[1].size() - 2;
    for (size_t i = 1; i < fields; ++i) {
        // Adding 1000 keeps every index four digits wide, so each name with its ": " is 13 bytes
        // and the value sizes computed below stay predictable.
        const std::string name = "X-Fill-" + std::to_string(1000 + i) + ": ";
        const size_t size = i + 1 < fields ? left / (fields - i) : left;
        lines.push_back(name + std::string(size - name.size() - 2, 'v') + "\r\n");
        left -= size;
    }
    // The blank line that ends the header is joined to the last field's line, so sending the lines
    // one at a time still completes the header with the final send.
    lines.back() += "\r\n";
    return lines;
}

// Extends the server fixture with a single report from a handler on how its blocking call ended,
// routes the tests share, and clients bound to chosen source addresses.
struct HostilePeerTest : test::ServerTest {
    // How a handler's wait ended.
    struct Ending {
        // Whether the handler's read or write reported an error.
        bool failed;
        // How long the blocking call took, measured inside the handler.
        std::chrono::milliseconds after;
    };
    // The handler sets it and awaitHandler reads it; a promise takes one value and hands out one
    // future, so each test has one handler report and one awaitHandler call.
    std::promise<Ending> handlerEnded;

    // The clients come from several loopback addresses.
    void SetUp() override { test::enterPrivateNetwork(); }

    // Returns nullopt when the handler has not reported within limit, which the tests turn into a
    // failure instead of a hang.
    std::optional<Ending> awaitHandler(std::chrono::milliseconds limit) {
        auto ending = handlerEnded.get_future();
        if (ending.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return ending.get();
    }

    // Answers with the body, the header names and the value of X-Trailer.
    void addFieldsRoute() {
        router.handle("PUT", "/fields", [](http::Response& w, http::Request& r) {
            std::error_code ec;
            // The body is read up to 1024 bytes and its error ignored. A comma follows every
            // header name, so counting commas gives the number of fields received. X-Trailer's
            // value shows only if it arrived as a header field.
            std::string text = r.readBodyUpTo(1024, ec) + "|";
            for (const http::Header& h : r.headers())
                text += h.name + ",";
            w.write(text + "|" + std::string(r.header("X-Trailer")));
        });
    }
    // "/hello" answers a stranger; "/trust" marks its connection as a known device's.
    void addGreetingRoutes() {
        router.handle("GET", "/hello", [](http::Response& w, http::Request&) { w.write("hello"); });
        router.handle("GET", "/trust", [](http::Response& w, http::Request& r) {
            // The connection's standing changes before the reply, so the stranger tests see it
            // counted differently from then on.
            r.trust();
            w.write("trusted");
        });
    }
    std::unique_ptr<TLSClient> connectFrom(const char* address) {
        // Every client speaks TLS 1.3 from the given loopback source, so strangers can appear to
        // come from different peers.
        return std::make_unique<TLSClient>(port, TLS1_3_VERSION, address);
    }
};

bool served(TLSClient& c, std::string_view path = "/hello") {
    // True only if the request went out and a complete reply arrived within five seconds; the
    // status is not checked.
    return c.send(request("GET", path)) && c.read(false, 5s).has_value();
}

TEST_F(HostilePeerTest, HeadersAreLimitedInBytesAndFieldsWhateverTheRecords) {
    addFieldsRoute();
    start();
    // The cases bracket limits of 100 fields and 64 KiB. 100 fields fit and 101 do not; 256 bytes
    // under 64 KiB fit and 256 over do not. Each size is sent both at once and one line per send,
    // so the result must not depend on how the header is split into TLS records.
    const struct {
        const char* what;
        size_t fields, bytes;
        bool linePerRecord;
        int status;
    } cases[] = {
        {"just under both limits", 100, 64 * 1024 - 256, false, 200},
        {"just under both limits, a line per record", 100, 64 * 1024 - 256, true, 200},
        {"over 64 KiB", 90, 64 * 1024 + 256, false, 431},
        {"over 64 KiB, a line per record", 90, 64 * 1024 + 256, true, 431},
        {"101 fields", 101, 4096, false, 431},
    };
    for (const auto& c : cases) {
        const auto lines = headerLines(c.fields, c.bytes);
        // A fresh connection for each case, since a 431 reply ends its connection.
        TLSClient client(port);
        if (c.linePerRecord) {
            for (const std::string& line : lines)
                client.send(line);
        } else {
            std::string all;
            for (const std::string& line : lines)
                all += line;
            client.send(all);
        }
        const auto r = client.read(false, 5s);
        ASSERT_TRUE(r) << c.what << ": no reply";
        EXPECT_EQ(r->status, c.status) << c.what;
        if (c.status == 200) {
            // The fields route answers with one comma per received field, so all fields, Host
            // included, must have arrived.
            EXPECT_EQ(size_t(std::count(r->body.begin(), r->body.end(), ',')), c.fields) << c.what;
        } else {
            EXPECT_EQ(r->body, "request header too large\n") << c.what;
            EXPECT_TRUE(client.closedWithin(5s)) << c.what;
        }
    }
}

TEST_F(HostilePeerTest, AnUnreadBodyThatNeverComesIsWaitedForOnlyTheHeaderLimit) {
    // The handler never reads the declared one-byte body, and the client never sends it.
    router.handle("PUT", "/ignore", [](http::Response& w, http::Request&) { w.write("ignored"); });
    start({.header = 700ms});
    TLSClient c(port);
    c.send("PUT /ignore HTTP/1.1\r\nHost: x\r\nContent-Length: 1\r\n\r\n");
    const auto r = c.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "ignored");
    // To reuse the connection the server would need that missing byte. A close within five
    // seconds, far past the 700 ms header limit, shows that the wait for it is bounded.
    EXPECT_TRUE(c.closedWithin(5s));
}

TEST_F(HostilePeerTest, ABodyThatStopsHalfwayFailsTheReadAfterTheSilenceLimit) {
    router.handle("PUT", "/read", [this](http::Response& w, http::Request& r) {
        const auto began = SteadyClock::now();
        std::error_code ec;
        const std::string body = r.readBodyUpTo(100, ec);
        handlerEnded.set_value({bool(ec), since(began)});
        w.write(body);
    });
    start({.silence = 1s});
    TLSClient c(port);
    // Ten bytes are declared and five sent, so the handler's read of up to 100 bytes blocks on the
    // other five.
    c.send("PUT /read HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n12345");
    const auto ending = awaitHandler(6s);
    ASSERT_TRUE(ending) << "the read still waits";
    EXPECT_TRUE(ending->failed);
    // The lower bound shows the read was not failed early; 900 ms instead of 1 s allows for timer
    // and scheduling slack.
    EXPECT_GE(ending->after, 900ms) << "a pause shorter than the silence limit is allowed";
    EXPECT_TRUE(c.closedWithin(5s));
}

TEST_F(HostilePeerTest, AReplyToAClientThatNeverReadsFailsAfterTheSilenceLimit) {
    router.handle("GET", "/flood", [this](http::Response& w, http::Request&) {
        const auto began = SteadyClock::now();
        const std::string piece(64 * 1024, 'x');
        bool written = true;
        // The loop stops at the first failed write, so written is false exactly when the server
        // gave up on the client.
        for (int i = 0; i < 1024 && written; ++i) // 64 MB: far more than the socket buffers hold
            written = w.write(piece);
        handlerEnded.set_value({!written, since(began)});
    });
    start({.silence = 1s});
    // The client sends the request and never reads, so the socket buffers fill and the handler's
    // write blocks.
    TLSClient c(port);
    c.send(request("GET", "/flood"));
    const auto ending = awaitHandler(10s);
    ASSERT_TRUE(ending) << "the write still waits";
    EXPECT_TRUE(ending->failed);
    EXPECT_GE(ending->after, 900ms);
}

TEST_F(HostilePeerTest, StrangersFromOneAddressAreCappedUntilOneIsTrusted) {
    addGreetingRoutes();
    // The 60 s header limit keeps idle connections from being closed for slowness during the test,
    // leaving only the caps of four strangers overall and three per address.
    start({.header = 60s, .maxStrangers = 4, .maxStrangersPerPeer = 3});
    auto a1 = connectFrom("127.0.0.1"), a2 = connectFrom("127.0.0.1"),
         a3 = connectFrom("127.0.0.1");
    auto a4 = connectFrom("127.0.0.1");
    EXPECT_TRUE(!a4->connected() || a4->closedWithin(3s)) << "a fourth stranger from one address";
    // With a4 gone, b is the fourth stranger, exactly the overall cap, and is still served.
    auto b = connectFrom("127.0.0.2");
    EXPECT_TRUE(served(*b)) << "another address meanwhile";
    for (auto* a : {a1.get(), a2.get(), a3.get()})
        EXPECT_TRUE(served(*a)) << "the first three stay";

    ASSERT_TRUE(served(*a1, "/trust"));
    auto a5 = connectFrom("127.0.0.1");
    EXPECT_TRUE(served(*a5)) << "a trusted connection no longer counts";
}

TEST_F(HostilePeerTest, WhenStrangersFillTheServerTheBusiestAddressGivesWay) {
    addGreetingRoutes();
    start({.header = 60s, .maxStrangers = 4, .maxStrangersPerPeer = 3});
    auto known = connectFrom("127.0.0.1");
    ASSERT_TRUE(served(*known, "/trust"));
    auto a1 = connectFrom("127.0.0.1"), a2 = connectFrom("127.0.0.1"),
         a3 = connectFrom("127.0.0.1"), b = connectFrom("127.0.0.2");
    ASSERT_TRUE(served(*b));

    auto c = connectFrom("127.0.0.3");
    EXPECT_TRUE(served(*c)) << "a new address is served";
    EXPECT_TRUE(a1->closedWithin(3s)) << "the oldest stranger of the address holding the most";
    for (auto* other : {known.get(), a2.get(), a3.get(), b.get()})
        EXPECT_TRUE(served(*other));
}

// Runs in a child process and ends it: 0 when the server lived through a time in which no thread
// could start, and served again afterwards.
[[noreturn]] void serveWhileThreadsCannotStart(HostilePeerTest& t) {
    // The handler captures these locals by reference; they remain in place because the function
    // ends the process with _exit and never returns.
    std::mutex mu;
    std::condition_variable changed;
    int waiting = 0;
    bool release = false;
    // Each /wait request counts itself and blocks until release, so the count tells how many
    // requests have reached a handler.
    t.router.handle("GET", "/wait", [&](http::Response& w, http::Request&) {
        std::unique_lock lock(mu);
        ++waiting;
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        w.write("released");
    });
    // Waits up to 10 s for exactly n blocked handlers; false on timeout.
    const auto handlersWaiting = [&](int n) {
        std::unique_lock lock(mu);
        return changed.wait_for(lock, 10s, [&] { return waiting == n; });
    };
    // _exit ends the child without running destructors or test teardown, and the code 1 makes
    // EXPECT_EXIT fail.
    const auto fail = [](const char* why) {
        fprintf(stderr, "%s\n", why);
        _exit(1);
    };
    t.start();
    // All connected beforehand: a handshake needs a server thread, and would stall the test while
    // none can start.
    std::vector<std::unique_ptr<TLSClient>> first, second;
    // Sixteen connections, eight per group, complete their handshakes while threads can still
    // start.
    for (int i = 0; i < 8; ++i) {
        first.push_back(t.connectFrom("127.0.0.1"));
        second.push_back(t.connectFrom("127.0.0.1"));
    }
    for (auto& c : first)
        c->send(request("GET", "/wait"));
    // The eight blocked handlers hold their threads until release, so the second group cannot be
    // served by them.
    if (!handlersWaiting(8)) fail("the first handlers did not start");

    // A stack larger than the address space: no thread can start, whoever runs the test.
    pthread_attr_t normal, huge;
    // The current default is saved for restoring. pthread_setattr_default_np sets the attributes
    // every later pthread_create in the process uses when given none.
    pthread_getattr_default_np(&normal);
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t(1) << 60);
    pthread_setattr_default_np(&huge);
    for (auto& c : second)
        c->send(request("GET", "/wait"));
    std::this_thread::sleep_for(500ms); // the server tries to start workers for them meanwhile
    pthread_setattr_default_np(&normal);
    pthread_attr_destroy(&huge);
    pthread_attr_destroy(&normal);

    // All sixteen must reach a handler once threads can start again, so the failed starts must
    // neither end the process nor lose the second group's requests.
    if (!handlersWaiting(16)) fail("not served once threads could start again");
    {
        std::lock_guard lock(mu);
        release = true;
    }
    // Released handlers each write their reply, and every client must read one within five
    // seconds.
    changed.notify_all();
    for (auto* group : {&first, &second})
        for (auto& c : *group)
            if (!c->read(false, 5s)) fail("a reply did not come");
    _exit(0);
}

TEST_F(HostilePeerTest, AThreadThatCannotStartDoesNotEndTheProgram) {
    // The threadsafe style runs the death test in a newly started copy of the test binary instead
    // of a fork of this multithreaded process. The server and clients therefore start fresh in the
    // child, and the default-attribute change never reaches the parent.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(serveWhileThreadsCannotStart(*this), ::testing::ExitedWithCode(0), "");
}

TEST_F(HostilePeerTest, ABodyWhoseLastCodingIsNotChunkedIsRefused) {
    addEchoRoute();
    start();
    // Both lists end in gzip. With chunked not last, the framing does not say where the body ends,
    // so the server must answer 400 and close instead of guessing where the next request begins.
    for (const char* codings : {"gzip", "chunked, gzip"}) {
        TLSClient c(port);
        c.send("PUT /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "s + codings +
               "\r\n\r\n3\r\nabc\r\n0\r\n\r\n");
        const auto r = c.read(false, 5s);
        ASSERT_TRUE(r) << codings;
        EXPECT_EQ(r->status, 400) << codings;
        EXPECT_TRUE(c.closedWithin(5s)) << codings;
    }
}

TEST_F(HostilePeerTest, TrailerFieldsAreNotHeaderFields) {
    addFieldsRoute();
    start();
    TLSClient c(port);
    // After the zero-size chunk come X-Trailer and a second Host. The expected reply shows the
    // header list holds only the two original fields and header("X-Trailer") is empty.
    c.send("PUT /fields HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
           "3\r\nabc\r\n0\r\nX-Trailer: late\r\nHost: y\r\n\r\n");
    const auto r = c.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->body, "abc|Host,Transfer-Encoding,|");
}

TEST_F(HostilePeerTest, AnHttp10ClientGetsAStreamedReplyAsItIsUntilTheClose) {
    // Ten writes of 100,000 bytes, 1,000,000 in all, with no Content-Length.
    const std::string piece(100'000, 'x');
    router.handle("GET", "/stream", [piece](http::Response& w, http::Request&) {
        for (int i = 0; i < 10; ++i)
            w.write(piece);
    });
    start();
    TLSClient c(port);
    // HTTP/1.0 has no chunked coding, so the reply must carry no chunking and its end is marked by
    // the close; all 1,000,000 bytes must still arrive.
    c.send("GET /stream HTTP/1.0\r\nHost: x\r\n\r\n");
    const auto r = c.read(false, 5s);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->header("transfer-encoding"), "");
    EXPECT_EQ(r->body, std::string(10 * piece.size(), 'x'));
}

TEST_F(HostilePeerTest, ARefusalOfABodyStillReachesAClientThatKeepsSending) {
    const struct {
        const char* path;
        int status;
        const char* type;
        const char* body;
    } cases[] = {
        {"/denied", 401, "text/plain; charset=utf-8", "not paired\n"},
        {"/busy", 409, "text/plain; charset=utf-8", "this upload is already in progress\n"},
        {"/behind", 400, "application/json", R"({"have":4096})"},
    };
    for (const auto& c : cases)
        router.handle("PUT", c.path, [c](http::Response& w, http::Request&) {
            w.setStatus(c.status);
            w.setHeader("Content-Type", c.type);
            w.write(c.body);
        });
    start();
    // Socket buffers on loopback take up to a few MiB: a smaller body could be gone before the
    // close and hide the reset.
    const std::string body(4 * 1024 * 1024, 'x');
    for (const auto& c : cases) {
        TLSClient phone(port);
        // All at once, as a phone does before it looks for the reply.
        EXPECT_TRUE(phone.send("PUT "s + c.path +
                               " HTTP/1.1\r\nHost: x\r\nContent-Length: 100000000\r\n\r\n" + body))
            << c.path << ": the connection was reset under the body";
        // The reply must still be readable after the whole 4 MiB went out, with the rest of the
        // declared length never sent.
        const auto r = phone.read(false, 5s);
        ASSERT_TRUE(r) << c.path << ": the reply was lost";
        EXPECT_EQ(r->status, c.status) << c.path;
        EXPECT_EQ(r->body, c.body) << c.path;
    }
}

} // namespace
} // namespace vire
