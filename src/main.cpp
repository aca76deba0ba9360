// Vire: start-up order and the command line.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "icon/icon.h"
#include "lan/lan.h"
#include "platform/platform.h"
#include "server/api.h"
#include "shell/app.h"
#include "shell/clipboard.h"
#include "shell/desktop.h"
#include "shell/tray.h"
#include "shell/window.h"

namespace {

// The app icon size serves both the window and the file written by --write-icon; the tray takes
// the smaller one.
constexpr int appIconSize = 256;
constexpr int trayIconSize = 64;

// An old release kept a folder there that nothing reads any more.
void removeStaleFolder(const std::string& dir) {
    // Errors land here and are dropped, so a folder that cannot be removed never stops start-up.
    std::error_code ignored;
    std::filesystem::remove_all(dir + "/tailscale", ignored);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    // Only the program name, the flag and one path match; any other count starts the program
    // normally.
    if (args.size() == 3 && args[1] == "--write-icon") {
        // A failed write still ends well.
        vire::writeIconFile(args[2], appIconSize);
        return 0;
    }
    vire::returnFreedMemory();
    if (!vire::shell::openDisplay()) {
        std::fputs("vire: no display to show the window on; Vire is a desktop program\n", stderr);
        return 1;
    }
    // Before anything is read, written or bound: a second launch only shows the first's window.
    GtkApplication* shellApp = vire::shell::claimInstance(vire::shell::showWindow);
    // Null means another instance holds the launch: end with success before any data is touched.
    if (!shellApp) return 0;
    vire::shell::quitOnStopSignals();

    const std::string dir = vire::dataDir();
    removeStaleFolder(dir);
    auto store = vire::loadStore(dir);
    vire::hub hub;
    vire::thumbCache thumbs;
    auto clips = vire::loadClips(dir);
    vire::outbox out;
    vire::API api{*store, hub, thumbs, nullptr, *clips, out};
    api.clipboard = vire::shell::gtkClipboard();
    auto lan = vire::startLAN(api, dir);
    vire::App app{*store, hub, api, lan.get()};

    vire::http::Router ui;
    vire::uiRouter(app, ui);
    {
        // claimPairingSlot copies onPair under this same lock, so it is set under it too; a
        // request arriving earlier finds it empty and only waits.
        std::lock_guard lock(lan->mu);
        lan->onPair = vire::shell::showWindow;
    }
    const bool hidden = std::ranges::count(args, "--hidden") > 0;
    vire::shell::createWindow(
        {shellApp, &ui, vire::trayIcon(appIconSize), hidden,
         [&app](std::vector<std::string> paths) {
             // The drop handler returns at once; the thread holds app by reference, which lives
             // until main returns.
             std::thread([&app, paths = std::move(paths)] { app.filesDropped(paths); }).detach();
         }});
    const vire::ShellApp lent{vire::shell::chooseFiles};
    // app keeps only the address of lent, a local that stays alive until main returns.
    app.wapp = &lent;
    vire::shell::createTray(
        {&app, vire::trayIcon(trayIconSize), vire::shell::showWindow, vire::shell::quit});

    // Blocks in the shell's loop until quit; main then falls off its end, which returns 0.
    vire::shell::runUntilQuit();
}
