// The window's page over loopback HTTPS, for browser tests. The core is built as the program builds
// it, so phones are served on the LAN port as usual; the UI router answers on 127.0.0.1 at a free
// port, only under a random path secret. "POST /SECRET/harness/drop" with a JSON array of paths
// stands in for files dropped on the window. With "--memory-clipboard" the PC clipboard is a text
// in memory that the phone routes and the page's routes share, as the desktop's would be. Each
// "--adapter IP" stands in for a network adapter with that address, in place of the machine's.
//
// Prints "https://127.0.0.1:PORT/SECRET/" once serving; runs until SIGTERM or SIGINT.
#include <algorithm>
#include <arpa/inet.h>
#include <csignal>
#include <cstdio>
#include <limits>
#include <mutex>
#include <netinet/in.h>
#include <string_view>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include "config/config.h"
#include "lan/lan.h"
#include "platform/platform.h"
#include "shell/app.h"

namespace {

using namespace vire;

// A listener on 127.0.0.1 at a port the system picks; -1 on failure.
int listenLoopback(int& port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        listen(fd, SOMAXCONN) != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

std::string wholeBody(http::Request& r, std::error_code& ec) {
    return r.readBodyUpTo(std::numeric_limits<size_t>::max(), ec);
}

// Passes a request under prefix on to the UI router as the window would: the prefix taken off,
// the body read whole.
void forward(const http::Router& ui, const std::string& prefix, http::Response& w,
             http::Request& r) {
    if (!r.path().starts_with(prefix) || !r.target().starts_with(prefix))
        return http::writeError(w, 404, "404 page not found");
    std::error_code ec;
    std::string body = wholeBody(r, ec);
    if (ec) return http::writeError(w, 400, ec.message());
    http::Request local = http::Request::local(std::string(r.method()),
                                               std::string(r.target().substr(prefix.size() - 1)),
                                               r.headers(), std::move(body));
    http::Response reply;
    ui.serve(reply, local);
    w.setStatus(reply.status());
    for (const http::Header& h : reply.headers())
        w.setHeader(h.name, h.value);
    w.write(reply.localBody());
}

void drop(App& app, http::Response& w, http::Request& r) {
    std::error_code ec;
    const Json paths = Json::parse(wholeBody(r, ec), nullptr, false);
    if (ec || !paths.is_array() ||
        !std::ranges::all_of(paths, [](const Json& p) { return p.is_string(); }))
        return http::writeError(w, 400, "a JSON array of paths");
    http::writeJSON(w, Json{{"queued", app.filesDropped(paths.get<std::vector<std::string>>())}});
}

struct MemoryClipboard {
    std::mutex mu;
    std::string text;
};

pcClipboard clipboardIn(MemoryClipboard& memory) {
    return {[&memory] {
                std::lock_guard lock(memory.mu);
                return ClipboardText{memory.text, ""};
            },
            [&memory](const std::string& text) {
                std::lock_guard lock(memory.mu);
                memory.text = text;
                return std::string();
            }};
}

} // namespace

int main(int argc, char** argv) {
    returnFreedMemory();
    // Blocked before any thread starts, so every thread leaves them to sigwait below.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    const std::string dir = dataDir();
    auto store = loadStore(dir);
    hub activity;
    thumbCache thumbs;
    auto clips = loadClips(dir);
    outbox out;
    MemoryClipboard memory;
    API api{*store, activity, thumbs, nullptr, *clips, out};
    std::vector<NIC> adapters;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--memory-clipboard") api.clipboard = clipboardIn(memory);
        if (arg == "--adapter" && i + 1 < argc) adapters.push_back({"test0", "", argv[++i], ""});
    }
    auto lan = startLAN(api, dir);
    App app{*store, activity, api, lan.get()};
    if (!adapters.empty()) app.adapters = [adapters] { return adapters; };
    http::Router ui;
    uiRouter(app, ui);

    std::string error = lan->err;
    SSL_CTX* tls = lan->cert.cert
                       ? http::newServerContext(lan->cert.cert.get(), lan->cert.key.get(), error)
                       : nullptr;
    int port = 0;
    const int listener = tls ? listenLoopback(port) : -1;
    if (listener < 0) {
        std::fprintf(stderr, "vire_ui_harness: cannot serve: %s\n",
                     tls ? "no loopback port" : error.c_str());
        return 1;
    }

    const std::string secret = randHex(16);
    const std::string prefix = "/" + secret + "/";
    http::Router outer;
    outer.handle("POST", prefix + "harness/drop",
                 [&app](http::Response& w, http::Request& r) { drop(app, w, r); });
    outer.fallback([&](http::Response& w, http::Request& r) { forward(ui, prefix, w, r); });
    http::Server server(listener, tls, outer);
    SSL_CTX_free(tls);
    server.start();

    std::printf("https://127.0.0.1:%d%s\n", port, prefix.c_str());
    std::fflush(stdout);
    int sig = 0;
    sigwait(&stop, &sig);
    server.stop();
    return 0;
}
