// The program's life on the desktop: the display, the one running copy and the main loop.
#pragma once

#include <gtk/gtk.h>

#include <functional>

namespace vire::shell {

// Connects GTK to the display, on X11 wherever an X display is reachable; false when there is
// none to reach.
bool openDisplay();

// Takes the single-instance id. Null when another copy holds it: that copy was asked to show
// its window, and this one should end.
GtkApplication* claimInstance(std::function<void()> onSecondLaunch);

// From now on SIGINT and SIGTERM end the process as quit() does, also when they come before the
// main loop runs.
void quitOnStopSignals();
// Runs the main loop; the process ends in quit().
[[noreturn]] void runUntilQuit();
// Ends the process with status 0, on the main thread, also from inside a modal dialog's own loop.
// Every change was saved when it was made, so nothing is torn down: transfers and requests that
// wait for the main loop cannot hold the exit up. What the application owes its bus (the tray
// host's answer to "Quit Vire") is delivered first.
[[noreturn]] void quit();

} // namespace vire::shell
