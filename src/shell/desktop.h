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

// From now on SIGINT and SIGTERM end runUntilQuit, also when they come before it runs.
void quitOnStopSignals();
// Runs the main loop until quit() or a stop signal, then delivers what the application still
// owes its bus (the tray host's answer to "Quit Vire", say).
void runUntilQuit(GtkApplication* app);
// Ends runUntilQuit; from any thread.
void quit();

} // namespace vire::shell
