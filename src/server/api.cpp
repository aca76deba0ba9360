#include "server/api.h"

namespace vire {

void API::routes(http::Router& router, const AuthWrap& wrap) {
    using namespace std::placeholders;
    const auto bind = [&](auto method) { return wrap(std::bind(method, this, _1, _2, _3)); };
    router.handle("GET", "/api/ping", bind(&API::handlePing));
}

void API::handlePing(http::Response& w, http::Request&, const PairedDevice&) {
    http::writeJSON(w, Json{{"ok", true}});
}

} // namespace vire
