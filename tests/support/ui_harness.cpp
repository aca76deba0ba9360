/*
 * Starts the page harness program with its standard output on a pipe. It takes the first line the
 * program prints as its address and splits that into a port and a route prefix. exchange opens a
 * new TLSClient for each request and reads exactly one reply.
 */
#include "support/ui_harness.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace vire::test {

namespace {

// The first line the descriptor gives within the limit, without its line feed.
std::string firstLine(int fd, std::chrono::milliseconds limit) {
    // Gives "" on timeout, end of file or a failed read. Bytes after the first line feed are
    // dropped.
    std::string text;
    const auto end = std::chrono::steady_clock::now() + limit;
    while (text.find('\n') == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            end - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        char buf[256];
        if (left.count() <= 0 || poll(&p, 1, int(left.count())) <= 0) return "";
        const ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) return "";
        text.append(buf, size_t(n));
    }
    return text.substr(0, text.find('\n'));
}

} // namespace

std::optional<UiHarness> startUiHarness(const std::string& program,
                                        const std::map<std::string, std::string>& env) {
    int out[2];
    // The parent's copy of the write end is closed just after the child is made, so only the child
    // still holds it.
    if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    UiHarness h;
    h.process =
        std::make_unique<Process>(std::vector<std::string>{program}, env, Redirect{-1, out[1]});
    close(out[1]);
    const std::string url = firstLine(out[0], std::chrono::seconds(20));
    close(out[0]);
    const std::string origin = "https://127.0.0.1:";
    const size_t slash = url.find('/', origin.size());
    if (!url.starts_with(origin) || !url.ends_with('/') || slash == std::string::npos)
        return std::nullopt;
    h.port = std::stoi(url.substr(origin.size(), slash - origin.size()));
    h.prefix = url.substr(slash);
    return h;
}

std::optional<Reply> exchange(int port, std::string_view method, const std::string& target,
                              const std::map<std::string, std::string>& headers,
                              std::optional<std::string> body) {
    // If the connection fails, send gives false and read gives nothing, so the caller only sees an
    // empty optional.
    TLSClient c(port);
    c.send(request(method, target, headers, std::move(body)));
    return c.read();
}

} // namespace vire::test
