// The desktop root: what the window's page reads and does through the UI routes, and what the
// tray and the file drop share with it. No GTK here: the routes are plain handlers over the HTTP
// layer's request and response, so they also serve the loopback harness of the page tests.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/json.h"
#include "config/times.h"
#include "http/http.h"
#include "lan/nics.h"
#include "platform/platform.h"
#include "server/api.h"
#include "server/hub.h"

namespace vire {

struct LAN;

// A paired phone as the window shows it.
struct PeerView {
    std::string deviceId;
    std::string name;
    std::string via;
    bool online = false;
    std::string path; // "usb" or "wifi" while online, else ""
    Time lastSeen = zeroTime;
    Time pairedAt = zeroTime;
};

OrderedJson peerViewJson(const PeerView& peer);

// Files the user chose in a dialog, or why there are none (a cancel is an error too).
struct FileChoice {
    std::vector<std::string> paths;
    std::string error; // "" when the dialog was accepted
};

// What the desktop shell lends the routes once its window exists.
struct ShellApp {
    // Opens the "Send to phone" dialog owned by the main window and waits until it closes. Called
    // off the GTK main thread.
    std::function<FileChoice()> chooseFiles;
};

struct App {
    vire::store& store;
    vire::hub& hub;
    API& api;
    LAN* lan = nullptr;
    // Null until the window exists; set once, read by route threads.
    std::atomic<const ShellApp*> wapp{nullptr};
    Clock now = systemNow;

    std::mutex tmu{}; // guards target
    // The phone chosen as the send target; "" means every paired phone. Never saved.
    std::string target{};

    // One view per paired phone in the store's order; nothing when no phone is paired.
    std::optional<std::vector<PeerView>> status();
    // The target, cleared first when it no longer names a paired phone. Takes tmu, then the
    // store's lock.
    std::string sendTarget();
    // Who a file or clip queued on the PC is for: the target, else every paired phone.
    std::vector<std::string> recipients();
    // Queues dropped files for the recipients and logs when any was queued; the count queued.
    size_t filesDropped(const std::vector<std::string>& paths);

    // The record "GET /ui/state" answers.
    OrderedJson stateRecord();
    // Registers the fourteen "/ui/" routes.
    void uiRoutes(http::Router& router);

    void handleState(http::Response& w, http::Request& r);
    void handleQRCode(http::Response& w, http::Request& r);
    void handleSendPick(http::Response& w, http::Request& r);
    void handleTarget(http::Response& w, http::Request& r);
    void handleSendRemove(http::Response& w, http::Request& r);
    void handleSendClear(http::Response& w, http::Request& r);
    void handleClipAdd(http::Response& w, http::Request& r);
    void handleClipGrab(http::Response& w, http::Request& r);
    void handleClipCopy(http::Response& w, http::Request& r);
    void handleClipDelete(http::Response& w, http::Request& r);
    void handleClipClear(http::Response& w, http::Request& r);
    void handlePairDecision(http::Response& w, http::Request& r);
    void handleUnpair(http::Response& w, http::Request& r);
    void handleSettings(http::Response& w, http::Request& r);

    // The adapters whose addresses phones are shown; the page tests' harness names its own.
    std::function<std::vector<NIC>()> adapters = physicalNICs;
    // How the settings route changes auto-start; tests put a stand-in here.
    std::function<std::string(bool on)> autoStart = setAutoStart;
};

// The router the window's page talks to: the UI routes, the shell's runtime script at
// runtimePath and, for every other request, the compiled-in page files ("/" is "index.html";
// any path naming no file gets 404).
inline constexpr const char* runtimePath = "/vire/runtime.js";
void uiRouter(App& app, http::Router& router);

} // namespace vire
