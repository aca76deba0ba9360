#include "shell/desktop.h"

#include <gtk/gtk.h>
#include <thread>

namespace vire::shell {

bool openDisplay() {
    return gtk_init_check(nullptr, nullptr);
}

void runMainLoopUntil(std::function<void()> waitForStop) {
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    std::thread([waitForStop = std::move(waitForStop), loop] {
        waitForStop();
        g_main_loop_quit(loop);
    }).detach();
    g_main_loop_run(loop);
}

} // namespace vire::shell
