#include "shell/desktop.h"

#include <glib-unix.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace vire::shell {

namespace {

constexpr const char* instanceId = "app.vire.desktop";

// The running copy's application, whose bus connection quit() flushes.
GApplication* runningApp = nullptr;

gboolean quitOnSignal(gpointer) {
    quit();
}

} // namespace

bool openDisplay() {
    // Under Wayland only the focused window may use the clipboard, while phones use it with the
    // window hidden: XWayland's X clipboard has no such rule.
    gdk_set_allowed_backends("x11,wayland");
    g_set_prgname("vire");
    gdk_set_program_class("Vire");
    g_set_application_name("Vire");
    return gtk_init_check(nullptr, nullptr);
}

GtkApplication* claimInstance(std::function<void()> onSecondLaunch) {
    GtkApplication* app = gtk_application_new(instanceId, G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(G_APPLICATION(app), nullptr, &error)) {
        std::fprintf(stderr, "vire: %s\n", error->message);
        std::exit(1);
    }
    if (g_application_get_is_remote(G_APPLICATION(app))) {
        g_application_activate(G_APPLICATION(app));
        if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(app)))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(app);
        return nullptr;
    }
    runningApp = G_APPLICATION(app);
    auto* callback = new std::function<void()>(std::move(onSecondLaunch)); // kept for good
    g_signal_connect(app, "activate", G_CALLBACK(+[](GApplication*, gpointer f) {
                         (*static_cast<std::function<void()>*>(f))();
                     }),
                     callback);
    return app;
}

void quitOnStopSignals() {
    g_unix_signal_add(SIGINT, quitOnSignal, nullptr);
    g_unix_signal_add(SIGTERM, quitOnSignal, nullptr);
}

void runUntilQuit() {
    // Nothing stops this loop: quit() ends the process from inside it.
    for (;;)
        g_main_context_iteration(nullptr, TRUE);
}

void quit() {
    if (GDBusConnection* bus = runningApp ? g_application_get_dbus_connection(runningApp) : nullptr)
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    std::fflush(nullptr);
    _exit(0);
}

} // namespace vire::shell
