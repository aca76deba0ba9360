// Vire: start-up order and the command line.
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "config/config.h"
#include "icon/icon.h"
#include "lan/lan.h"
#include "server/api.h"
#include "shell/clipboard.h"
#include "shell/desktop.h"

namespace {

// "--write-icon FILE": the 256-pixel icon as a PNG, mode 0644. A failed write still ends well.
void writeIcon(const std::string& path) {
    const std::string png = vire::trayIcon(256);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    fchmod(fd, 0644);
    vire::writeAll(fd, png);
    close(fd);
}

// An old release kept a folder there that nothing reads any more.
void removeStaleFolder(const std::string& dir) {
    std::error_code ignored;
    std::filesystem::remove_all(dir + "/tailscale", ignored);
}

// Blocked before any thread starts, so every thread leaves these signals to sigwait.
sigset_t blockStopSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    return set;
}

void waitForStopSignal(const sigset_t& set) {
    int sig = 0;
    sigwait(&set, &sig);
}

} // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 3 && args[1] == "--write-icon") {
        writeIcon(args[2]);
        return 0;
    }
    const sigset_t stopSignals = blockStopSignals();

    const std::string dir = vire::dataDir();
    removeStaleFolder(dir);
    auto store = vire::loadStore(dir);
    vire::hub hub;
    vire::thumbCache thumbs;
    auto clips = vire::loadClips(dir);
    vire::outbox out;
    vire::API api{*store, hub, thumbs, nullptr, *clips, out};
    // Without a display the phones still get everything but the clipboard.
    const bool desktop = vire::shell::openDisplay();
    if (desktop) api.clipboard = vire::shell::gtkClipboard();
    auto lan = vire::startLAN(api, dir);

    if (desktop)
        vire::shell::runMainLoopUntil([&] { waitForStopSignal(stopSignals); });
    else
        waitForStopSignal(stopSignals);
    return 0;
}
