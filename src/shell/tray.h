// The tray item: the icon, its menu ("Open Vire", "Allow phone access", "Quit Vire") and a
// status text refreshed every three seconds.
#pragma once

#include <functional>
#include <string>

#include "shell/app.h"

namespace vire::shell {

struct TrayOptions {
    App* app;
    std::string iconPng; // 64 pixels
    std::function<void()> open;
    std::function<void()> quit;
};

// Creates the item and starts its status ticks; it lives as long as the program.
void createTray(const TrayOptions& options);

} // namespace vire::shell
