#pragma once

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <memory>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>

#include <openssl/ssl.h>

#include "http/http.h"
#include "lan/identity.h"
#include "support/tempdir.h"

namespace vire::test {

// A server on an ephemeral loopback port with routes of the test's own.
struct ServerTest : ::testing::Test {
    TempDir dir;
    http::Router router;
    std::unique_ptr<http::Server> server;
    int port = 0;
    // When set before start, the send buffer of every connection (they inherit the listener's), so
    // that the kernel holds little of a reply a client does not read.
    int sendBuffer = 0;

    void start(http::Limits limits = {}) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (sendBuffer > 0) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), len), 0);
        ASSERT_EQ(listen(fd, 16), 0);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
        const CertResult id = loadOrCreateCert(dir.path);
        ASSERT_EQ(id.error, "");
        std::string error;
        SSL_CTX* tls = http::newServerContext(id.cred.cert.get(), id.cred.key.get(), error);
        ASSERT_NE(tls, nullptr) << error;
        server = std::make_unique<http::Server>(fd, tls, router, limits);
        SSL_CTX_free(tls);
        server->start();
    }
    // Handlers still running end here, while what a derived fixture gave them is still alive.
    void TearDown() override {
        if (server) server->stop();
    }

    // Answers with the number of body bytes it read and what the query said.
    void addEchoRoute() {
        router.handle("PUT", "/echo", [](http::Response& w, http::Request& r) {
            std::error_code ec;
            const std::string body = r.readBodyUpTo(size_t(1) << 30, ec);
            w.write(std::to_string(body.size()) + " " + (ec ? "error" : body.substr(0, 32)));
        });
    }
};

} // namespace vire::test
