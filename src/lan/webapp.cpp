/*
 * Serves the web app's files from a fixed table that pairs each path with its content type and a
 * function giving its bytes. webAppRoutes registers one GET handler per entry, and each handler
 * passes its entry to serveAppFile, which sets no caching, the app's content policy, nosniff and
 * no referrer before writing the bytes.
 */
#include "lan/webapp.h"

#include <string>

#include "icon/icon.h"

namespace vire {

namespace {

std::string_view homeScreenIcon() {
    // Drawn once, on the first request for it; being static, the string outlives every view this
    // returns.
    static const std::string png = trayIcon(192);
    return png;
}

struct AppFile {
    std::string_view path;
    std::string_view contentType;
    std::string_view (*bytes)();
};

constexpr AppFile appFiles[] = {
    {"/", "text/html; charset=utf-8", embedded::webAppHtml},
    {"/app/app.js", "text/javascript; charset=utf-8", embedded::webAppJs},
    {"/app/app.css", "text/css; charset=utf-8", embedded::webAppCss},
    {"/app/palette.css", "text/css; charset=utf-8", embedded::paletteCss},
    {"/app/manifest.webmanifest", "application/manifest+json", embedded::webAppManifest},
    {"/app/icon.png", "image/png", homeScreenIcon},
};

// The app is part of the program: a new build must never meet an old copy in a cache.
void serveAppFile(http::Response& w, const AppFile& file) {
    w.setHeader("Content-Type", file.contentType);
    w.setHeader("Cache-Control", "no-store");
    w.setHeader("Content-Security-Policy", webAppPolicy);
    w.setHeader("X-Content-Type-Options", "nosniff");
    w.setHeader("Referrer-Policy", "no-referrer");
    w.write(file.bytes());
}

} // namespace

void webAppRoutes(http::Router& router) {
    // Capturing file by reference holds because appFiles is a static table that lives as long as
    // the program.
    for (const AppFile& file : appFiles)
        router.handle("GET", file.path,
                      [&file](http::Response& w, http::Request&) { serveAppFile(w, file); });
}

} // namespace vire
