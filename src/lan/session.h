// The web app's session: a browser cannot put the bearer token on a link, a picture or a video,
// so a pairing from the web app also sets a cookie that holds the phone's id and token, out of
// reach of the page's scripts. The listener takes it in place of the "Authorization" and
// "X-Vire-Device" headers; for anything but reading, only together with the app's own header,
// which a form or a page of another site cannot send.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"
#include "http/http.h"

namespace vire {

// Sent by the web app with every request it makes by script, its pairing request included.
inline constexpr std::string_view webAppHeader = "X-Vire-App";

bool fromWebApp(const http::Request& r);

// The "Set-Cookie" values that start and end a phone's session.
std::string sessionCookie(const PairedDevice& device);
std::string endedSessionCookie();

// The token and the phone's id a request authenticates with: from the headers as the phones'
// apps send them, else from the session cookie where the request may use it; empty where neither
// gives them.
struct Credentials {
    std::string_view token;
    std::string_view device;
};
Credentials credentialsOf(const http::Request& r);

} // namespace vire
