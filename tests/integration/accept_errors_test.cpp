// Errors that accept(2) passes on from the network must not end the listener. The test binary's
// own accept4 stands in for libc's and fails on request; otherwise it hands the call on.
#include <gtest/gtest.h>

#include <cerrno>
#include <deque>
#include <dlfcn.h>
#include <mutex>
#include <sys/socket.h>

#include "integration/server_fixture.h"
#include "support/tls_client.h"

namespace {

std::mutex injectedMu;
std::deque<int> injected; // errors the next calls report, in turn

} // namespace

extern "C" int accept4(int fd, sockaddr* addr, socklen_t* len, int flags) {
    {
        std::lock_guard lock(injectedMu);
        if (!injected.empty()) {
            errno = injected.front();
            injected.pop_front();
            return -1;
        }
    }
    using Accept4 = int (*)(int, sockaddr*, socklen_t*, int);
    static const auto real = reinterpret_cast<Accept4>(dlsym(RTLD_NEXT, "accept4"));
    return real(fd, addr, len, flags);
}

namespace vire {
namespace {

using namespace std::chrono_literals;
using test::request;
using test::TLSClient;

struct AcceptErrorsTest : test::ServerTest {};

TEST_F(AcceptErrorsTest, PassingNetworkErrorsLeaveTheListenerServing) {
    router.handle("GET", "/hi", [](http::Response& w, http::Request&) { w.write("hi"); });
    start();
    const auto served = [&] {
        TLSClient c(port);
        c.send(request("GET", "/hi"));
        const auto r = c.read(false, 10s);
        return r && r->body == "hi";
    };
    // The acceptor waits inside accept4 already: these errors answer its next calls.
    {
        std::lock_guard lock(injectedMu);
        injected = {ENETDOWN,    EPROTO, ENOPROTOOPT,  EHOSTDOWN, ENONET, EHOSTUNREACH, EOPNOTSUPP,
                    ENETUNREACH, EPERM,  ECONNABORTED, EINTR,     EMFILE, ENOBUFS};
    }
    EXPECT_TRUE(served());
    EXPECT_TRUE(served()) << "the listener ended on an error of the network";
    std::lock_guard lock(injectedMu);
    EXPECT_TRUE(injected.empty());
}

} // namespace
} // namespace vire
