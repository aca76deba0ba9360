// The main window: one web view showing the page at vire://app/. Closing it only hides it.
#pragma once

#include <gtk/gtk.h>

#include <functional>
#include <string>
#include <vector>

#include "http/http.h"
#include "shell/app.h"

namespace vire::shell {

struct WindowOptions {
    GtkApplication* application;
    const http::Router* router; // the UI router; lives as long as the window
    std::string iconPng;        // the application icon
    bool hidden = false;
    // Gets the full paths of files dropped on a drop target of the page.
    std::function<void(std::vector<std::string>)> onDrop;
};

// Creates the window (shown unless hidden) and makes it the one showWindow brings up.
void createWindow(const WindowOptions& options);

// Shows the window, restores it and gives it the focus; nothing before it exists. Any thread.
void showWindow();

// The "Send to phone" dialog, owned by the window. Waits for the user; call it off the main
// thread.
FileChoice chooseFiles();

} // namespace vire::shell
