// What the window's page loads besides the UI routes: the page files compiled into the program and
// the window's runtime script.
#include "lan/webapp.h"
#include "shell/app.h"
#include "shell/embedded.h"

namespace vire {

namespace {

struct PageFile {
    std::string_view path;
    std::string_view contentType;
    std::string_view (*bytes)();
};

constexpr PageFile pageFiles[] = {
    {"/", "text/html; charset=utf-8", embedded::indexHtml},
    {"/notices.txt", "text/plain; charset=utf-8", embedded::noticesTxt},
    {"/palette.css", "text/css; charset=utf-8", embedded::paletteCss},
};

// The page is part of the program: a new build must never meet an old copy in a cache.
void writeFile(http::Response& w, std::string_view contentType, std::string_view bytes) {
    w.setHeader("Content-Type", contentType);
    w.setHeader("Cache-Control", "no-store");
    w.write(bytes);
}

void servePageFile(http::Response& w, http::Request& r) {
    for (const PageFile& file : pageFiles)
        if (r.path() == file.path) return writeFile(w, file.contentType, file.bytes());
    http::writeError(w, 404, "404 page not found");
}

} // namespace

void uiRouter(App& app, http::Router& router) {
    app.uiRoutes(router);
    router.handle("GET", runtimePath, [](http::Response& w, http::Request&) {
        writeFile(w, "text/javascript; charset=utf-8", embedded::runtimeJs());
    });
    router.fallback(servePageFile);
}

} // namespace vire
