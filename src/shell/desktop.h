// The program's life on the desktop, when there is one.
#pragma once

#include <functional>

namespace vire::shell {

// Connects GTK to the display named by the environment; false when there is none to reach.
bool openDisplay();

// Runs the GTK main loop on the calling thread until waitForStop, called on a thread of its own,
// returns.
void runMainLoopUntil(std::function<void()> waitForStop);

} // namespace vire::shell
