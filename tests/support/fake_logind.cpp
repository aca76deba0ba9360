/*
 * Runs a logind look-alike on a private bus that this process then uses as its system bus: the
 * constructor starts the bus daemon, exports the manager, each known session and the user object
 * through BusService, claims the logind name and starts it. Each method call goes through onCall,
 * which records it and then answers either with an error the test set through failWith or with a
 * canned reply; property reads go through onGetProperty. The handlers and the test's own methods
 * share State, so every access to calls, failures and displaySession happens under its one mutex.
 */
#include "support/fake_logind.h"

#include <gio/gio.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <stdexcept>
#include <unistd.h>

#include "support/bus_service.h"
#include "support/desktop.h"

namespace vire::test {

namespace {

// The constructor picks these interfaces by parse order, index 0, 1 and 2 for the manager, session
// and user objects, so reordering them here changes which object serves what.
constexpr const char* introspection = R"xml(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetSession"><arg type="s" direction="in"/><arg type="o" direction="out"/></method>
    <method name="GetUser"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Suspend"><arg type="b" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <method name="Lock"/>
  </interface>
  <interface name="org.freedesktop.login1.User">
    <property name="Display" type="(so)" access="read"/>
  </interface>
</node>)xml";

// logind escapes a leading digit of an id as "_3" and the digit.
const std::map<std::string, std::string> sessions{
    {"1", "/org/freedesktop/login1/session/_31"},
    {"2", "/org/freedesktop/login1/session/_32"},
    {"c3", "/org/freedesktop/login1/session/c3"},
};
// Escaped as logind does for a leading digit, so uid 1000 gives ".../user/_31000"; getuid is read
// once, when the statics are set up.
const std::string userPath = "/org/freedesktop/login1/user/_3" + std::to_string(getuid());

// What a call is about: its argument as text, or the object path for a call without one.
std::string detailOf(const gchar* path, GVariant* args) {
    // Calls without arguments, such as Lock, are described by the object they were made on, which
    // is how Lock's detail becomes the session path.
    if (g_variant_n_children(args) == 0) return path;
    GVariant* arg = g_variant_get_child_value(args, 0);
    // Strings are taken without quotes; any other type is printed as GVariant text, so
    // Suspend(true) gives "true".
    gchar* text = g_variant_is_of_type(arg, G_VARIANT_TYPE_STRING)
                      ? g_variant_dup_string(arg, nullptr)
                      : g_variant_print(arg, FALSE);
    std::string detail = text;
    g_free(text);
    // g_variant_get_child_value hands back a new reference, released once its text is copied.
    g_variant_unref(arg);
    return detail;
}

// Replies to a call whose single out-argument is an object path, packed as the tuple "(o)".
void returnPath(GDBusMethodInvocation* invocation, const std::string& path) {
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", path.c_str()));
}

} // namespace

// Owned through FakeLogind's unique pointer, so its address stays fixed while handed to every
// handler as user data.
struct FakeLogind::State {
    // A D-Bus error name and message to reply with.
    struct Failure {
        std::string name, message;
    };

    // daemon is declared before service, so its address exists when service is built on it.
    explicit State(const std::string& folder)
        : daemon(folder, "system_bus"), service(daemon.address) {}

    // Its socket is named "system_bus" in the test folder; its address becomes
    // DBUS_SYSTEM_BUS_ADDRESS.
    PrivateBus daemon;
    // Guards calls, failures and displaySession.
    std::mutex mu;
    std::vector<Call> calls;
    // A later failWith for the same method replaces the earlier error; nothing here removes an
    // entry.
    std::map<std::string, Failure> failures; // by method
    // Empty until setDisplaySession; empty means the user has no display session.
    std::string displaySession;
    // The parsed introspection, released with g_dbus_node_info_unref when State goes.
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node{
        g_dbus_node_info_new_for_xml(introspection, nullptr), g_dbus_node_info_unref};
    BusService service; // last: it stops answering before what the handlers use goes away

    // Takes mu itself, and std::mutex is not recursive, so callers must not hold it; onCall
    // records before it locks.
    void record(const std::string& method, const std::string& detail) {
        std::lock_guard lock(mu);
        calls.push_back({method, detail, std::chrono::steady_clock::now()});
    }

    // Recording comes first, so a call answered with a set failure still shows in calls().
    static void onCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                       const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* s = static_cast<State*>(data);
        const std::string name = method;
        s->record(name, detailOf(path, args));
        std::lock_guard lock(s->mu);
        // A failure set for the method wins over every canned answer, including GetSession's own
        // unknown-id check.
        if (const auto f = s->failures.find(name); f != s->failures.end())
            return g_dbus_method_invocation_return_dbus_error(invocation, f->second.name.c_str(),
                                                              f->second.message.c_str());
        // The pid is ignored: every process is said to be in session "1".
        if (name == "GetSessionByPID") return returnPath(invocation, sessions.at("1"));
        if (name == "GetUser") return returnPath(invocation, userPath);
        // GetSession("c3") answers ".../session/c3"; GetSession("7") gets NoSuchSession with "No
        // session '7' known".
        if (name == "GetSession") {
            const std::string id = detailOf(path, args);
            if (const auto known = sessions.find(id); known != sessions.end())
                return returnPath(invocation, known->second);
            return g_dbus_method_invocation_return_dbus_error(
                invocation, "org.freedesktop.login1.NoSuchSession",
                ("No session '" + id + "' known").c_str());
        }
        // Methods without out-arguments get an empty reply.
        g_dbus_method_invocation_return_value(invocation, nullptr); // Lock, Suspend
    }

    // The user's Display: the session's id and path, or ("", "/") for none.
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar*, GError**, gpointer data) {
        // setDisplaySession must be given "", "1", "2" or "c3", because sessions.at throws for any
        // other id.
        auto* s = static_cast<State*>(data);
        std::lock_guard lock(s->mu);
        const std::string& id = s->displaySession;
        // Session "2" gives ("2", ".../session/_32"); no session gives ("", "/").
        return g_variant_new("(so)", id.c_str(), id.empty() ? "/" : sessions.at(id).c_str());
    }
};

FakeLogind::FakeLogind(const std::string& folder) : state_(std::make_unique<State>(folder)) {
    // Points system-bus clients in this process at the private daemon; a client that connected
    // before this line keeps its old bus.
    setenv("DBUS_SYSTEM_BUS_ADDRESS", state_->daemon.address.c_str(), 1);
    // Static, so the pointer handed to serve stays valid after the constructor; one handler pair
    // serves all three interfaces, and properties cannot be written.
    static const GDBusInterfaceVTable vtable{State::onCall, State::onGetProperty, nullptr, {}};
    BusService& service = state_->service;
    GDBusInterfaceInfo** interfaces = state_->node->interfaces;
    // Interface 0 on the root path, 1 on each session path, 2 on the user path.
    service.serve("/org/freedesktop/login1", interfaces[0], &vtable, state_.get());
    for (const auto& [id, path] : sessions)
        service.serve(path, interfaces[1], &vtable, state_.get());
    service.serve(userPath, interfaces[2], &vtable, state_.get());
    // own fails when the name is already taken on this bus.
    if (!service.own("org.freedesktop.login1"))
        throw std::runtime_error("another logind owns its name");
    // Comes after every object is served and the name owned.
    service.start();
}

// Defined here, where State is complete, as unique_ptr's deleter needs.
FakeLogind::~FakeLogind() = default;

// Static because the paths never change; an unknown id makes at throw std::out_of_range.
std::string FakeLogind::sessionPath(const std::string& id) {
    return sessions.at(id);
}

// Affects calls arriving after this one.
void FakeLogind::failWith(const std::string& method, const std::string& name,
                          const std::string& message) {
    std::lock_guard lock(state_->mu);
    state_->failures[method] = {name, message};
}

void FakeLogind::setDisplaySession(const std::string& id) {
    std::lock_guard lock(state_->mu);
    state_->displaySession = id;
}

// A copy taken under the lock, so the test can read it while calls keep arriving.
std::vector<FakeLogind::Call> FakeLogind::calls() {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

} // namespace vire::test
