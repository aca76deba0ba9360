// What the tray item says about the phones: GTK-free, so it is testable without a display.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "shell/app.h"

namespace vire {

// The text before the first status tick.
inline constexpr const char* trayStartText = "Vire";

// "Vire · ready", or the last online phone in the list: "Vire · NAME connected (Wi-Fi)" or
// "(USB cable)".
std::string trayStatusText(const std::optional<std::vector<PeerView>>& peers);

} // namespace vire
