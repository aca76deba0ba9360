/*
 * Checks the web app that the LAN server gives to browsers without pairing. Each embedded file
 * must come back at its path with its content type, its exact embedded bytes, and the guard
 * headers that expectGuarded compares. appFile fetches without credentials and turns a missing
 * reply into an empty Reply, so later checks fail on status instead of crashing. One test collects
 * every absolute path the page and manifest reference and fetches each one. Another checks that
 * unknown paths are 404 and that a POST to the page is 405.
 */
#include <gtest/gtest.h>

#include <regex>

#include "integration/lan_fixture.h"
#include "lan/webapp.h"

namespace vire {
namespace {

struct WebAppTest : test::LANTest {
    void SetUp() override {
        LANTest::SetUp();
        start();
    }
    // A file of the app as a browser that is not paired gets it.
    test::Reply appFile(const std::string& path, std::string_view method = "GET") {
        const auto reply = get(path, {}, method);
        EXPECT_TRUE(reply) << path;
        // The empty Reply has no status or headers, so every check made on it fails visibly.
        return reply.value_or(test::Reply{});
    }
};

void expectGuarded(const test::Reply& reply, const std::string& path) {
    EXPECT_EQ(reply.header("content-security-policy"), webAppPolicy) << path;
    EXPECT_EQ(reply.header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(reply.header("referrer-policy"), "no-referrer") << path;
}

TEST_F(WebAppTest, ThePageAndItsFilesNeedNoPairingAndComeGuarded) {
    const struct {
        std::string path;
        std::string contentType;
        std::string_view body;
    } files[] = {
        {"/", "text/html; charset=utf-8", embedded::webAppHtml()},
        {"/app/app.js", "text/javascript; charset=utf-8", embedded::webAppJs()},
        {"/app/app.css", "text/css; charset=utf-8", embedded::webAppCss()},
        {"/app/palette.css", "text/css; charset=utf-8", embedded::paletteCss()},
        {"/app/manifest.webmanifest", "application/manifest+json", embedded::webAppManifest()},
    };
    for (const auto& f : files) {
        const test::Reply reply = appFile(f.path);
        EXPECT_EQ(reply.status, 200) << f.path;
        EXPECT_EQ(reply.header("content-type"), f.contentType) << f.path;
        EXPECT_EQ(reply.body, f.body) << f.path;
        expectGuarded(reply, f.path);
    }
    const test::Reply icon = appFile("/app/icon.png");
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.header("content-type"), "image/png");
    // The body must begin with the PNG file signature.
    EXPECT_TRUE(icon.body.starts_with("\x89PNG\r\n\x1a\n"));
    expectGuarded(icon, "/app/icon.png");

    // A HEAD of the page must carry the same guard headers as a GET.
    const test::Reply head = appFile("/", "HEAD");
    EXPECT_EQ(head.status, 200);
    expectGuarded(head, "/ (HEAD)");
}

// Whatever the page and the manifest point at is there: a renamed file would leave the app bare.
TEST_F(WebAppTest, EveryFileThePageAndManifestNameIsServed) {
    // Captures absolute paths from src="…" or href="…" attributes (stopping at a '#') and from
    // "src": "…" entries in the manifest JSON.
    const std::regex reference(R"re((?:src|href)="(/[^"#]*)"|"src": "(/[^"]*)")re");
    std::vector<std::string> named;
    for (std::string_view text : {embedded::webAppHtml(), embedded::webAppManifest()}) {
        const std::string s(text);
        for (std::sregex_iterator it(s.begin(), s.end(), reference), end; it != end; ++it)
            named.push_back((*it)[1].matched ? (*it)[1].str() : (*it)[2].str());
    }
    // At least four references must be found, so a pattern that stops matching cannot pass with
    // nothing checked.
    EXPECT_GE(named.size(), 4u);
    for (const std::string& path : named)
        EXPECT_EQ(appFile(path).status, 200) << path;
}

TEST_F(WebAppTest, UnknownAppFilesAreMissingAndThePageIsReadOnly) {
    EXPECT_EQ(appFile("/app/x").status, 404);
    // Only exact known names are served: a bare folder or a guessed index file is 404.
    EXPECT_EQ(appFile("/app/").status, 404);
    EXPECT_EQ(appFile("/index.html").status, 404);
    const auto posted = call("POST", "/", {}, "x");
    ASSERT_TRUE(posted);
    EXPECT_EQ(posted->status, 405);
}

} // namespace
} // namespace vire
