#include "support/fake_logind.h"

#include <gio/gio.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "support/desktop.h"

namespace vire::test {

namespace {

constexpr const char* introspection = R"(<node>
  <interface name="org.freedesktop.login1.Manager">
    <method name="GetSessionByPID"><arg type="u" direction="in"/><arg type="o" direction="out"/></method>
    <method name="Suspend"><arg type="b" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.login1.Session">
    <method name="Lock"/>
  </interface>
</node>)";

constexpr const char* sessionPath = "/org/freedesktop/login1/session/_31";

} // namespace

struct FakeLogind::State {
    std::unique_ptr<PrivateBus> daemon;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* node = nullptr;
    std::thread thread;
    std::mutex mu;
    std::vector<Call> calls;
    std::string lockErrorName, lockErrorMessage;

    void record(const std::string& method, const std::string& detail) {
        std::lock_guard lock(mu);
        calls.push_back({method, detail, std::chrono::steady_clock::now()});
    }

    static void onCall(GDBusConnection*, const gchar*, const gchar* path, const gchar*,
                       const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* s = static_cast<State*>(data);
        const std::string name = method;
        if (name == "GetSessionByPID") {
            guint32 pid = 0;
            g_variant_get(args, "(u)", &pid);
            s->record(name, std::to_string(pid));
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", sessionPath));
        } else if (name == "Lock") {
            s->record(name, path);
            std::lock_guard lock(s->mu);
            if (s->lockErrorName.empty())
                g_dbus_method_invocation_return_value(invocation, nullptr);
            else
                g_dbus_method_invocation_return_dbus_error(invocation, s->lockErrorName.c_str(),
                                                           s->lockErrorMessage.c_str());
        } else {
            gboolean interactive = FALSE;
            g_variant_get(args, "(b)", &interactive);
            s->record(name, interactive ? "true" : "false");
            g_dbus_method_invocation_return_value(invocation, nullptr);
        }
    }
};

FakeLogind::FakeLogind(const std::string& folder) : state_(std::make_unique<State>()) {
    state_->daemon = std::make_unique<PrivateBus>(folder, "system_bus");
    const std::string& address = state_->daemon->address;
    setenv("DBUS_SYSTEM_BUS_ADDRESS", address.c_str(), 1);

    GError* error = nullptr;
    state_->bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!state_->bus) throw std::runtime_error(error->message);
    GVariant* owned = g_dbus_connection_call_sync(
        state_->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", "org.freedesktop.login1", 0u), nullptr,
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!owned) throw std::runtime_error(error->message);
    g_variant_unref(owned);

    // Method calls are dispatched on the context that was current at registration.
    state_->context = g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    g_main_context_push_thread_default(state_->context);
    state_->node = g_dbus_node_info_new_for_xml(introspection, nullptr);
    static const GDBusInterfaceVTable vtable{State::onCall, nullptr, nullptr, {}};
    g_dbus_connection_register_object(state_->bus, "/org/freedesktop/login1",
                                      state_->node->interfaces[0], &vtable, state_.get(), nullptr,
                                      nullptr);
    g_dbus_connection_register_object(state_->bus, sessionPath, state_->node->interfaces[1],
                                      &vtable, state_.get(), nullptr, nullptr);
    g_main_context_pop_thread_default(state_->context);
    state_->thread = std::thread([s = state_.get()] {
        g_main_context_push_thread_default(s->context);
        g_main_loop_run(s->loop);
        g_main_context_pop_thread_default(s->context);
    });
}

FakeLogind::~FakeLogind() {
    g_main_loop_quit(state_->loop);
    state_->thread.join();
    g_object_unref(state_->bus);
    g_dbus_node_info_unref(state_->node);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
}

void FakeLogind::failLockWith(const std::string& name, const std::string& message) {
    std::lock_guard lock(state_->mu);
    state_->lockErrorName = name;
    state_->lockErrorMessage = message;
}

std::vector<FakeLogind::Call> FakeLogind::calls() {
    std::lock_guard lock(state_->mu);
    return state_->calls;
}

} // namespace vire::test
