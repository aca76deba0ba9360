// Lock and sleep through logind on the system bus, and the autostart entry.
#include <gio/gio.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>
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

// A way to find the session to lock: its object path, or "" with error set.
using SessionFinder = std::string (*)(GDBusConnection*, GError**);

// The object path in an "(o)" reply, which it releases; "" for no reply.
std::string takeObjectPath(GVariant* reply) {
    if (!reply) return "";
    const gchar* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    std::string out = path;
    g_variant_unref(reply);
    return out;
}

std::string sessionOfThisProcess(GDBusConnection* bus, GError** error) {
    return takeObjectPath(callLogin(bus, managerPath, managerInterface, "GetSessionByPID",
                                    g_variant_new("(u)", guint32(getpid())), G_VARIANT_TYPE("(o)"),
                                    error));
}

// Programs started in a systemd user scope belong to no session, but may have inherited its id.
std::string sessionNamedByEnvironment(GDBusConnection* bus, GError** error) {
    const char* id = std::getenv("XDG_SESSION_ID");
    if (!id || !*id) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "XDG_SESSION_ID is not set");
        return "";
    }
    return takeObjectPath(callLogin(bus, managerPath, managerInterface, "GetSession",
                                    g_variant_new("(s)", id), G_VARIANT_TYPE("(o)"), error));
}

// The session logind counts as the user's graphical one; its Display is ("", "/") when none.
std::string displaySessionOfUser(GDBusConnection* bus, GError** error) {
    const std::string user = takeObjectPath(callLogin(bus, managerPath, managerInterface, "GetUser",
                                                      g_variant_new("(u)", guint32(getuid())),
                                                      G_VARIANT_TYPE("(o)"), error));
    if (user.empty()) return "";
    GVariant* reply = callLogin(bus, user.c_str(), "org.freedesktop.DBus.Properties", "Get",
                                g_variant_new("(ss)", "org.freedesktop.login1.User", "Display"),
                                G_VARIANT_TYPE("(v)"), error);
    if (!reply) return "";
    GVariant* display = nullptr;
    g_variant_get(reply, "(v)", &display);
    std::string path;
    if (g_variant_is_of_type(display, G_VARIANT_TYPE("(so)"))) {
        const gchar* id = nullptr;
        const gchar* object = nullptr;
        g_variant_get(display, "(&s&o)", &id, &object);
        if (*id && std::string_view(object) != "/") path = object;
    }
    g_variant_unref(display);
    g_variant_unref(reply);
    if (path.empty())
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_FOUND,
                            "the user has no display session");
    return path;
}

// "" once locked, else the D-Bus error text.
std::string lockSessionAt(GDBusConnection* bus, const std::string& session) {
    GError* error = nullptr;
    GVariant* locked = callLogin(bus, session.c_str(), "org.freedesktop.login1.Session", "Lock",
                                 nullptr, nullptr, &error);
    if (!locked) return takeError(error);
    g_variant_unref(locked);
    return "";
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
    std::string session, firstFailure;
    for (const SessionFinder find :
         {sessionOfThisProcess, sessionNamedByEnvironment, displaySessionOfUser}) {
        session = find(bus, &error);
        if (!session.empty()) break;
        const std::string failure = takeError(error);
        if (firstFailure.empty()) firstFailure = failure;
    }
    const std::string result = session.empty() ? firstFailure : lockSessionAt(bus, session);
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
