// The phone web app: a page and its few files, compiled into the program and served by the phone
// listener without authentication, so that any phone browser can load it before it is paired.
// The app reaches the phone API from the same origin with the session cookie (lan/session.h).
#pragma once

#include <string_view>

#include "http/http.h"

namespace vire {

// The policy every file of the app is served with: its own scripts and styles only, nothing from
// other origins, no framing.
inline constexpr std::string_view webAppPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
    "media-src 'self'; connect-src 'self'; manifest-src 'self'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";

// Registers "GET /" (the page) and the app's files under "/app/".
void webAppRoutes(http::Router& router);

} // namespace vire

// The app's files as built from src/webapp/.
namespace vire::embedded {

std::string_view webAppHtml();
std::string_view webAppJs();
std::string_view webAppCss();
std::string_view webAppManifest();
std::string_view paletteCss(); // src/ui/palette.css, which the window's page loads too

} // namespace vire::embedded
