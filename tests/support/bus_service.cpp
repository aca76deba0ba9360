/*
 * Implements BusService. The constructor opens a client connection to the given bus address and
 * makes a private main context and loop. serve registers objects while that context is the thread
 * default, so their calls are dispatched there; own requests a well-known name; start runs the
 * loop on a thread. The destructor quits the loop from inside it and joins the thread, then
 * unregisters the objects and releases the connection, loop and context.
 */
#include "support/bus_service.h"

#include <stdexcept>

namespace vire::test {

namespace {

// The message string belongs to the GError, so it is copied before the error is freed.
[[noreturn]] void fail(GError* error) {
    const std::string message = error->message;
    g_error_free(error);
    throw std::runtime_error(message);
}

} // namespace

BusService::BusService(const std::string& address) {
    GError* error = nullptr;
    // These flags make the connection authenticate as a client and register with the bus daemon,
    // which gives it a unique name and lets it own well-known names.
    bus_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (!bus_) fail(error);
    context_ = g_main_context_new();
    loop_ = g_main_loop_new(context_, FALSE);
}

BusService::~BusService() {
    if (thread_.joinable()) {
        // Quit from inside the loop: a quit sent before the thread reached g_main_loop_run is
        // lost, and the join would hang.
        g_main_context_invoke(
            context_,
            [](gpointer loop) {
                g_main_loop_quit(static_cast<GMainLoop*>(loop));
                return G_SOURCE_REMOVE;
            },
            loop_);
        thread_.join();
    }
    // No call may reach the owner's data once the owner is going.
    for (const guint id : objects_)
        g_dbus_connection_unregister_object(bus_, id);
    g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void BusService::serve(const std::string& path, GDBusInterfaceInfo* interface,
                       const GDBusInterfaceVTable* vtable, void* data) {
    // Calls are dispatched on the context that is the thread default at registration.
    g_main_context_push_thread_default(context_);
    GError* error = nullptr;
    const guint id = g_dbus_connection_register_object(bus_, path.c_str(), interface, vtable, data,
                                                       nullptr, &error);
    g_main_context_pop_thread_default(context_);
    if (id == 0) fail(error);
    objects_.push_back(id);
}

bool BusService::own(const std::string& name) {
    // These are the bus's RequestName flag for not queueing and its reply for becoming primary
    // owner; any other reply gives false.
    constexpr guint32 doNotQueue = 4, primaryOwner = 1;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name.c_str(), doNotQueue), G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (!reply) fail(error);
    guint32 outcome = 0;
    g_variant_get(reply, "(u)", &outcome);
    g_variant_unref(reply);
    // Only the reply for primary ownership counts as success.
    return outcome == primaryOwner;
}

void BusService::start() {
    // The loop thread makes the context its default before running, matching the context the
    // objects were registered with in serve.
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

} // namespace vire::test
