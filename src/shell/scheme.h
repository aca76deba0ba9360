// The page's only way to the program: the "vire" URI scheme of the window's web view. Every
// request the page makes to vire://app/ reaches the UI router; nothing of it listens on a socket.
#pragma once

#include <webkit2/webkit2.h>

#include "http/http.h"

namespace vire::shell {

// Routes run on threads of their own, so a slow one (a file dialog) never stalls the window;
// replies are finished on the main thread. The router must outlive the context.
void serveScheme(WebKitWebContext* context, const http::Router& router);

} // namespace vire::shell
