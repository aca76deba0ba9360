/*
 * Wraps one Xlib connection to a test's display. Windows are found by walking the whole tree from
 * the root and comparing each window's WM_NAME. A process-wide error handler that ignores errors
 * lets a request about a window that is already gone simply fail. The other methods are single
 * requests: a map-state check, a WM_DELETE_WINDOW client message, a pixel read converted to RGBA,
 * and taking ownership of CLIPBOARD.
 */
#include "support/x11_window.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>

#include <stdexcept>

namespace vire::test {

namespace {

std::string titleOf(Display* display, Window w) {
    char* name = nullptr;
    // XFetchName gives 0, or no name, for a window without WM_NAME; both count as an empty title.
    if (!XFetchName(display, w, &name) || !name) return "";
    std::string title = name;
    XFree(name);
    return title;
}

// Every window below root, depth first: GTK puts its top-levels straight under the root, but a
// reparenting frame would not hurt either.
void collect(Display* display, Window w, std::vector<Window>& out) {
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    // A window that is gone makes XQueryTree fail, and its subtree is skipped.
    if (!XQueryTree(display, w, &root, &parent, &children, &count)) return;
    for (unsigned i = 0; i < count; ++i) {
        out.push_back(children[i]);
        collect(display, children[i], out);
    }
    if (children) XFree(children);
}

} // namespace

XClient::XClient(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
    if (!display_) throw std::runtime_error("cannot open display " + display);
    // Windows come and go between a listing and a look at them (menus, dialogs): a request about
    // one that is gone fails on its own, instead of Xlib's default of ending the process.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
}

XClient::~XClient() {
    XCloseDisplay(display_);
}

std::vector<Window> XClient::windowsTitled(const std::string& title) {
    std::vector<Window> all, titled;
    // Every descendant is checked, not just the root's direct children.
    collect(display_, DefaultRootWindow(display_), all);
    for (Window w : all)
        if (titleOf(display_, w) == title) titled.push_back(w);
    return titled;
}

bool XClient::isShown(Window w) {
    XWindowAttributes attributes{};
    // IsViewable needs the window and all of its ancestors to be mapped. If attributes cannot be
    // read, for example because the window is gone, the result is false.
    return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
}

std::optional<Window> XClient::shownWindow(const std::string& title) {
    for (Window w : windowsTitled(title))
        if (isShown(w)) return w;
    return std::nullopt;
}

void XClient::askToClose(Window w) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = w;
    // This is the standard WM_PROTOCOLS layout: format 32, the protocol atom in l[0] and a
    // timestamp in l[1]. With an empty event mask, XSendEvent delivers the event to the client
    // that created the window.
    event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = long(XInternAtom(display_, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, w, False, NoEventMask, &event);
    XFlush(display_);
}

// width and height are set before XGetImage, so they hold the window's size even if the read then
// throws. Channels are taken with shifts of 16, 8 and 0: a pixel 0x336699 with the masks 0xff0000,
// 0xff00 and 0xff gives 0x33, 0x66, 0x99 and 255. Rows run top to bottom, and alpha is always 255.
std::vector<uint8_t> XClient::capture(Window w, int& width, int& height) {
    XWindowAttributes attributes{};
    XGetWindowAttributes(display_, w, &attributes);
    width = attributes.width;
    height = attributes.height;
    XImage* image =
        XGetImage(display_, w, 0, 0, unsigned(width), unsigned(height), AllPlanes, ZPixmap);
    if (!image) throw std::runtime_error("cannot read the window's pixels");
    std::vector<uint8_t> rgba;
    rgba.reserve(size_t(width) * size_t(height) * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const unsigned long pixel = XGetPixel(image, x, y);
            rgba.insert(rgba.end(), {uint8_t((pixel & image->red_mask) >> 16),
                                     uint8_t((pixel & image->green_mask) >> 8),
                                     uint8_t(pixel & image->blue_mask), 255});
        }
    XDestroyImage(image);
    return rgba;
}

// The 1x1 window is never mapped, and this client never reads its events, so SelectionRequest
// messages pile up unanswered. XSync makes the server take the ownership before the call returns.
void XClient::holdClipboardSilently() {
    const Window owner =
        XCreateSimpleWindow(display_, DefaultRootWindow(display_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(display_, XInternAtom(display_, "CLIPBOARD", False), owner, CurrentTime);
    XSync(display_, False);
}

} // namespace vire::test
