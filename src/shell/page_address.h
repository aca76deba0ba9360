// The page's own addresses: the window shows nothing else, and its requests become router
// targets. GTK-free, so the rules are testable without a display.
#pragma once

#include <string>
#include <string_view>

namespace vire {

inline constexpr std::string_view pageOrigin = "vire://app";

// vire://app and everything below it; no other host, scheme or look-alike.
bool isPageAddress(std::string_view uri);

// "vire://app/ui/state?x" → "/ui/state?x" ("/" for the bare origin); "" for any other address.
std::string routerTarget(std::string_view uri);

} // namespace vire
