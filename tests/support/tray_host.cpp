/*
 * Plays the status notifier watcher on a test's session bus and then acts as the panel toward the
 * items that register. State holds the registered items, guarded by a mutex with a condition
 * variable, together with the BusService that sends watcher method calls and property reads to
 * onCall and onGetProperty. The constructor exports the object, takes the well-known name and
 * starts the service, in that order. A registration stores the item, wakes waitForItem and sends
 * the registered signal. The panel side calls the item: property uses the standard Properties.Get,
 * while menu and click first read the item's Menu property to find the dbusmenu object, then call
 * GetLayout or Event there.
 */
#include "support/tray_host.h"

#include <gio/gio.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/bus_service.h"

namespace vire::test {

namespace {

// node->interfaces[0] below relies on this being the only interface. RegisterStatusNotifierHost is
// declared so a call to it is accepted, and onCall answers it with nothing.
constexpr const char* introspection = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)";

constexpr const char* watcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* watcherPath = "/StatusNotifierWatcher";
// Limit for each blocking call this host makes to an item.
constexpr auto callTimeoutMs = 10'000;

using Variant = std::unique_ptr<GVariant, decltype(&g_variant_unref)>;

// The item named by the argument of RegisterStatusNotifierItem: an object path on the caller's
// connection, or a bus name whose item sits at the conventional path.
TrayItem itemFrom(const std::string& sender, const std::string& service) {
    // The item always belongs to the caller's unique name. For example, sender ":1.42" with
    // "/Tray" gives {":1.42", "/Tray"}. If the argument is a bus name, that name is not used; only
    // the default path is.
    if (service.starts_with("/")) return {sender, service};
    return {sender, "/StatusNotifierItem"};
}

// Turns one dbusmenu layout node (id, properties, children) into a MenuEntry, calling itself for
// each child. A property the item leaves out keeps the field's default. The "@" formats return new
// references, which are released at the end. g_variant_iter_loop manages each child's reference by
// itself.
MenuEntry entryFrom(GVariant* node) {
    MenuEntry entry;
    gint32 id = 0;
    GVariant* props = nullptr;
    GVariant* children = nullptr;
    g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
    entry.id = id;
    const char* text = nullptr;
    if (g_variant_lookup(props, "label", "&s", &text)) entry.label = text;
    if (g_variant_lookup(props, "type", "&s", &text)) entry.type = text;
    if (g_variant_lookup(props, "toggle-type", "&s", &text)) entry.toggleType = text;
    gint32 state = 0;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) entry.toggleState = state;
    gboolean flag = FALSE;
    if (g_variant_lookup(props, "enabled", "b", &flag)) entry.enabled = flag;
    if (g_variant_lookup(props, "visible", "b", &flag)) entry.visible = flag;
    GVariantIter iter;
    g_variant_iter_init(&iter, children);
    GVariant* child = nullptr;
    while (g_variant_iter_loop(&iter, "v", &child))
        entry.children.push_back(entryFrom(child));
    g_variant_unref(props);
    g_variant_unref(children);
    return entry;
}

} // namespace

// Compares only the root's descendants, never the root itself, and returns the first match in
// pre-order.
std::optional<MenuEntry> findEntry(const MenuEntry& root, const std::string& label) {
    for (const MenuEntry& child : root.children) {
        if (child.label == label) return child;
        if (auto found = findEntry(child, label)) return found;
    }
    return std::nullopt;
}

struct FakeTrayHost::State {
    explicit State(const std::string& busAddress) : service(busAddress) {}

    // Guards items. Bus handlers write to it, and waitForItem reads it from the test's side.
    std::mutex mu;
    std::condition_variable registered;
    std::vector<TrayItem> items;
    std::unique_ptr<GDBusNodeInfo, decltype(&g_dbus_node_info_unref)> node{
        g_dbus_node_info_new_for_xml(introspection, nullptr), g_dbus_node_info_unref};
    BusService service; // last: it stops answering before what the handlers use goes away

    // Adds the item once (an item registers again when the watcher comes back); gives its
    // "busname/path" form.
    std::string record(const TrayItem& item) {
        // A repeat of the same bus name and path is not stored again, but it still wakes the
        // waiters and, in onCall, still sends the signal. {":1.42", "/StatusNotifierItem"} gives
        // ":1.42/StatusNotifierItem".
        std::lock_guard lock(mu);
        if (std::ranges::find(items, item) == items.end()) items.push_back(item);
        registered.notify_all();
        return item.busName + item.path;
    }

    // Builds the item list under the lock, in the same joined form record returns, as a floating
    // "as" value for GDBus to take.
    GVariant* itemNames() {
        std::lock_guard lock(mu);
        GVariantBuilder names;
        g_variant_builder_init(&names, G_VARIANT_TYPE("as"));
        for (const TrayItem& i : items)
            g_variant_builder_add(&names, "s", (i.busName + i.path).c_str());
        return g_variant_builder_end(&names);
    }

    // Only RegisterStatusNotifierItem does anything. Any other method gets an empty reply. The
    // caller gets its reply before StatusNotifierItemRegistered is sent, and that signal has no
    // destination, so every listener on the bus can receive it.
    static void onCall(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* args, GDBusMethodInvocation* invocation,
                       gpointer data) {
        auto* s = static_cast<State*>(data);
        if (std::string(method) != "RegisterStatusNotifierItem") {
            g_dbus_method_invocation_return_value(invocation, nullptr);
            return;
        }
        const char* service = nullptr;
        g_variant_get(args, "(&s)", &service);
        const std::string name = s->record(itemFrom(sender, service));
        g_dbus_method_invocation_return_value(invocation, nullptr);
        g_dbus_connection_emit_signal(bus, nullptr, watcherPath, watcherName,
                                      "StatusNotifierItemRegistered",
                                      g_variant_new("(s)", name.c_str()), nullptr);
    }

    // Never sets an error. Every name that is neither of the first two is answered as
    // ProtocolVersion.
    static GVariant* onGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                   const gchar* property, GError**, gpointer data) {
        const std::string name = property;
        if (name == "RegisteredStatusNotifierItems") return static_cast<State*>(data)->itemNames();
        if (name == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        return g_variant_new_int32(0); // ProtocolVersion
    }

    // One call to an item's side; throws with the bus's message when it fails.
    Variant call(const TrayItem& item, const std::string& path, const char* interface,
                 const char* method, GVariant* args, const char* replyType) {
        // Blocking call over the service's own connection, with the reply type checked by GDBus.
        // On failure, the GError's message becomes a runtime_error and the error is freed first.
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(
            service.connection(), item.busName.c_str(), path.c_str(), interface, method, args,
            G_VARIANT_TYPE(replyType), G_DBUS_CALL_FLAGS_NONE, callTimeoutMs, nullptr, &error);
        if (!reply) {
            const std::string message = error->message;
            g_error_free(error);
            throw std::runtime_error(message);
        }
        return {reply, g_variant_unref};
    }
};

// The vtable is static because GDBus keeps the pointer for as long as the object is registered,
// which outlasts this call. If own fails, the throw destroys state_ along with everything that was
// set up.
FakeTrayHost::FakeTrayHost(const std::string& busAddress)
    : state_(std::make_unique<State>(busAddress)) {
    // The object is in place before the name is taken: an item registers as soon as it sees the
    // name.
    static const GDBusInterfaceVTable vtable{State::onCall, State::onGetProperty, nullptr, {}};
    state_->service.serve(watcherPath, state_->node->interfaces[0], &vtable, state_.get());
    if (!state_->service.own(watcherName))
        throw std::runtime_error("another tray host owns the watcher name");
    state_->service.start();
}

FakeTrayHost::~FakeTrayHost() = default;

// The predicate also covers an item that registered before this call and any spurious wakeup. When
// several items registered, the earliest one is returned.
std::optional<TrayItem> FakeTrayHost::waitForItem(std::chrono::milliseconds limit) {
    std::unique_lock lock(state_->mu);
    if (!state_->registered.wait_for(lock, limit, [&] { return !state_->items.empty(); }))
        return std::nullopt;
    return state_->items.front();
}

// Reads through Properties.Get on the item's interface and unwraps the "v". A string such as
// Title, or the object path in Menu, comes back as its text. Any other value is printed without
// type marks, so an int32 3 gives "3".
std::string FakeTrayHost::property(const TrayItem& item, const std::string& name) {
    const Variant reply =
        state_->call(item, item.path, "org.freedesktop.DBus.Properties", "Get",
                     g_variant_new("(ss)", "org.kde.StatusNotifierItem", name.c_str()), "(v)");
    GVariant* value = nullptr;
    g_variant_get(reply.get(), "(v)", &value);
    const Variant owned{value, g_variant_unref};
    if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) ||
        g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH))
        return g_variant_get_string(value, nullptr);
    gchar* text = g_variant_print(value, FALSE);
    std::string printed = text;
    g_free(text);
    return printed;
}

// Parent 0 with depth -1 asks for the whole tree, and the empty property list asks for every
// property. The reply is (revision, layout), so child 1 is the layout.
MenuEntry FakeTrayHost::menu(const TrayItem& item) {
    const Variant reply = state_->call(
        item, property(item, "Menu"), "com.canonical.dbusmenu", "GetLayout",
        g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), "(u(ia{sv}av))");
    GVariant* layout = g_variant_get_child_value(reply.get(), 1);
    const Variant owned{layout, g_variant_unref};
    return entryFrom(layout);
}

// Sends Event(id, "clicked", int32 0, timestamp 0) to the menu object that the item's Menu
// property names.
void FakeTrayHost::click(const TrayItem& item, int id) {
    state_->call(item, property(item, "Menu"), "com.canonical.dbusmenu", "Event",
                 g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), "()");
}

} // namespace vire::test
