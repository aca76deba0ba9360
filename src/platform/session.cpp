// Lock and sleep through logind on the system bus, and the autostart entry.
#include <gio/gio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include "config/config.h"
#include "platform/platform.h"

namespace vire {

namespace {

constexpr const char* login1 = "org.freedesktop.login1";
constexpr const char* managerPath = "/org/freedesktop/login1";
constexpr const char* managerInterface = "org.freedesktop.login1.Manager";
constexpr int callTimeoutMs = 10000;

// The error's own text, without GDBus's "GDBus.Error:name: " in front.
std::string takeError(GError*& error) {
    if (!error) return "unknown error";
    g_dbus_error_strip_remote_error(error);
    std::string text = error->message;
    g_clear_error(&error);
    return text;
}

// Calls a method and hands back its reply (null on error, with error set).
GVariant* callLogin(GDBusConnection* bus, const char* path, const char* interface,
                    const char* method, GVariant* args, const GVariantType* replyType,
                    GError** error) {
    return g_dbus_connection_call_sync(bus, login1, path, interface, method, args, replyType,
                                       G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, error);
}

// The desktop entry spec quotes arguments in double quotes, escaping " ` $ \ inside; the file's
// own string escaping then doubles every backslash.
std::string quoteExecArgument(const std::string& arg) {
    std::string quoted = "\"";
    for (char c : arg) {
        if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
        quoted += c;
    }
    quoted += '"';
    std::string out;
    for (char c : quoted) {
        if (c == '\\') out += '\\';
        if (c == '%') out += '%';
        out += c;
    }
    return out;
}

std::string autostartDir() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    if (xdg && xdg[0] == '/') return std::string(xdg) + "/autostart";
    return homeDir() + "/.config/autostart";
}

std::string runningExecutable() {
    char path[4096];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    return n > 0 ? std::string(path, size_t(n)) : "";
}

} // namespace

std::string lockSession() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return takeError(error);
    GVariant* session =
        callLogin(bus, managerPath, managerInterface, "GetSessionByPID",
                  g_variant_new("(u)", guint32(getpid())), G_VARIANT_TYPE("(o)"), &error);
    std::string result;
    if (!session) {
        result = takeError(error);
    } else {
        const gchar* path = nullptr;
        g_variant_get(session, "(&o)", &path);
        GVariant* locked = callLogin(bus, path, "org.freedesktop.login1.Session", "Lock", nullptr,
                                     nullptr, &error);
        if (locked)
            g_variant_unref(locked);
        else
            result = takeError(error);
        g_variant_unref(session);
    }
    g_object_unref(bus);
    return result;
}

void suspendMachine() {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    if (!bus) return g_clear_error(&error);
    GVariant* reply = callLogin(bus, managerPath, managerInterface, "Suspend",
                                g_variant_new("(b)", FALSE), nullptr, &error);
    if (reply) g_variant_unref(reply);
    g_clear_error(&error);
    g_object_unref(bus);
}

std::string autostartEntry(const std::string& executable) {
    return "[Desktop Entry]\nType=Application\nName=Vire\nExec=" + quoteExecArgument(executable) +
           " --hidden\n";
}

std::string setAutoStart(bool on) {
    const std::string dir = autostartDir();
    const std::string file = dir + "/vire.desktop";
    if (!on) {
        if (unlink(file.c_str()) != 0 && errno != ENOENT) return systemError("remove", file, errno);
        return "";
    }
    const std::string executable = runningExecutable();
    if (executable.empty()) return "cannot find the running program's path";
    makeDirs(dir, 0700);
    return replaceFile0600(file, autostartEntry(executable));
}

} // namespace vire
