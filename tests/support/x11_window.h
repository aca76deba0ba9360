#pragma once

#include <optional>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace vire::test {

// A connection to a test's own X display, for what a window manager or a user would do.
class XClient {
  public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    // The top-level windows whose title is exactly title (mapped or not).
    std::vector<Window> windowsTitled(const std::string& title);
    // The first window so titled that is on screen now.
    std::optional<Window> shownWindow(const std::string& title);
    bool isShown(Window w);
    // What a window manager sends when the user clicks the close button: WM_DELETE_WINDOW.
    void askToClose(Window w);
    // The window's pixels as straight RGBA rows.
    std::vector<uint8_t> capture(Window w, int& width, int& height);
    // Takes the CLIPBOARD for a window of its own and, like a hung program, never answers a
    // request for it; the clipboard is free again once this client is gone.
    void holdClipboardSilently();

  private:
    Display* display_;
};

} // namespace vire::test
