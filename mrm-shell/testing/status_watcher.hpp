// A panel's side of the tray, for tests: a StatusNotifierWatcher and a plain bus client, each on
// its own connection to the session bus (the private bus of scripts/services), answering while
// the caller pumps the default main context.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace mrm::shell::testing {

// Looks at `done` before the clock, so a condition that already holds returns true without
// pumping. The limit is checked once per round, so a callback that blocks can overrun it.
inline bool pump_until(std::function<bool()> const& done,
                       std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE keeps an iteration from blocking when nothing is ready. With TRUE a silent bus
        // would hold the loop here and the limit would go unchecked.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// A connection of its own, as another program on the bus has.
inline GDBusConnection* open_session_connection() {
    // Null on failure; otherwise the caller owns the reference. g_bus_get_sync would hand out the
    // connection shared by the process, so its users would all go by one unique name.
    GError* err = nullptr;
    char* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!address) {
        g_clear_error(&err);
        return nullptr;
    }
    GDBusConnection* c = g_dbus_connection_new_for_address_sync(
        address,
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    g_free(address);
    g_clear_error(&err);
    return c;
}

// Borrows the connection, which has to outlive the client. Both methods pump the default main
// context while they wait, so other callbacks due there, such as those of a FakeWatcher, run
// inside them.
class BusClient {
  public:
    explicit BusClient(GDBusConnection* conn) : conn_(conn) {}

    // The reply (owned by the caller) or the error's text; `args` is consumed.
    std::expected<GVariant*, std::string> call(std::string const& dest, char const* path, char const* iface,
                                               char const* method, GVariant* args) {
        // The callback writes into this stack frame, so it has to run before the return. The
        // call's own timeout of 10000 ms ends it well before the 20 s of pump_until; keep the
        // first below the second.
        struct Out {
            bool done = false;
            GVariant* reply = nullptr;
            std::string error;
        } out;
        // Asynchronous, since the object called may be served from this same thread: a blocking
        // call would stop the loop that has to produce the answer.
        g_dbus_connection_call(
            conn_, dest.c_str(), path, iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                auto* o = static_cast<Out*>(data);
                GError* err = nullptr;
                o->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                if (err) o->error = err->message;
                g_clear_error(&err);
                o->done = true;
            },
            &out);
        if (!pump_until([&] { return out.done; })) return std::unexpected("no answer");
        if (!out.reply) return std::unexpected(out.error);
        return out.reply;
    }

    // A property's value (owned by the caller), or null.
    GVariant* property(std::string const& dest, char const* path, char const* iface, char const* name) {
        auto r =
            call(dest, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, name));
        if (!r) return nullptr;
        GVariant* v = nullptr;
        // "v" unpacks to a new reference, so the reply can be released while the value lives on
        // with the caller.
        g_variant_get(*r, "(v)", &v);
        g_variant_unref(*r);
        return v;
    }

  private:
    GDBusConnection* conn_;
};

// Exports its object at construction but takes the bus name in own(), so a test can let a panel
// come, go and come back. GDBus holds `this` as callback data, hence no copying. The callbacks run
// while the caller pumps, so the plain fields have no lock. Items stay listed after release().
class FakeWatcher {
  public:
    struct Item {
        std::string service;
        std::string sender;
    };

    FakeWatcher() : conn_(open_session_connection()) {
        // Without a bus the watcher stays empty: own() does nothing and owned() stays false.
        if (!conn_) return;
        node_ = g_dbus_node_info_new_for_xml(kXml, nullptr);
        static GDBusInterfaceVTable const vtable{
            &FakeWatcher::on_method, &FakeWatcher::on_property, nullptr, {}};
        g_dbus_connection_register_object(conn_, "/StatusNotifierWatcher", node_->interfaces[0], &vtable,
                                          this, nullptr, nullptr);
    }
    ~FakeWatcher() {
        release();
        if (conn_) {
            g_dbus_connection_close_sync(conn_, nullptr, nullptr);
            g_object_unref(conn_);
        }
        if (node_) g_dbus_node_info_unref(node_);
    }
    FakeWatcher(FakeWatcher const&) = delete;
    FakeWatcher& operator=(FakeWatcher const&) = delete;

    [[nodiscard]] GDBusConnection* connection() const { return conn_; }
    [[nodiscard]] bool owned() const { return owned_; }
    [[nodiscard]] std::vector<Item> const& items() const { return items_; }
    // The bus is shared with other tests' programs, whose icons register here too.
    [[nodiscard]] std::vector<Item> items_from(std::string_view sender) const {
        std::vector<Item> out;
        for (auto const& i : items_)
            if (i.sender == sender) out.push_back(i);
        return out;
    }

    // Takes the watcher's name (a panel starting), or gives it up (the panel ending).
    void own() {
        // Does nothing while the name is held or asked for. The id is there at once, but owned_
        // turns true later, in the callback, so pump until owned().
        if (own_id_ || !conn_) return;
        own_id_ = g_bus_own_name_on_connection(
            conn_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
            +[](GDBusConnection*, char const*, gpointer d) { static_cast<FakeWatcher*>(d)->owned_ = true; },
            +[](GDBusConnection*, char const*, gpointer d) { static_cast<FakeWatcher*>(d)->owned_ = false; },
            this, nullptr);
    }
    void release() {
        if (!own_id_) return;
        g_bus_unown_name(own_id_);
        own_id_ = 0;
        // Set by hand so that owned() is right at once, without pumping.
        owned_ = false;
    }

  private:
    static constexpr char kXml[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
  </interface>
</node>)xml";

    static void on_method(GDBusConnection* c, char const* sender, char const*, char const*,
                          char const* method, GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        if (std::string_view(method) == "RegisterStatusNotifierItem") {
            char const* service = nullptr;
            // "&s" points into `params`, so the item keeps a copy. A service that registers twice
            // is listed twice.
            g_variant_get(params, "(&s)", &service);
            self->items_.push_back({service, sender});
            g_dbus_connection_emit_signal(c, nullptr, "/StatusNotifierWatcher",
                                          "org.kde.StatusNotifierWatcher", "StatusNotifierItemRegistered",
                                          g_variant_new("(s)", service), nullptr);
        }
        // Reached for both methods: a host's registration gets the same empty reply but is not
        // recorded.
        g_dbus_method_invocation_return_value(call, nullptr);
    }

    static GVariant* on_property(GDBusConnection*, char const*, char const*, char const*, char const* name,
                                 GError**, gpointer data) {
        auto* self = static_cast<FakeWatcher*>(data);
        std::string_view p = name;
        if (p == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
        if (p == "ProtocolVersion") return g_variant_new_int32(0);
        // Every other property name lands here, so a new one in kXml needs its own branch above.
        GVariantBuilder b;
        g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
        // Joined without a separator: sender ":1.7" and service "/Item" give ":1.7/Item".
        for (auto const& it : self->items_) g_variant_builder_add(&b, "s", (it.sender + it.service).c_str());
        return g_variant_builder_end(&b);
    }

    GDBusConnection* conn_ = nullptr;
    GDBusNodeInfo* node_ = nullptr;
    guint own_id_ = 0;
    bool owned_ = false;
    std::vector<Item> items_;
};

// The defaults stand for properties an entry leaves out: without "enabled" it reads as enabled,
// without "type" as "standard".
struct MenuEntry {
    std::int32_t id = 0;
    std::string type = "standard";
    std::string label;
    bool enabled = true;
    std::string toggle;
    std::int32_t state = 0;
    std::string shortcut;  // "Control+Shift+M"
};

// The top level of a tray item's exported menu, in order, as a panel reads it.
inline std::vector<MenuEntry> menu_layout(BusClient& bus, std::string const& dest) {
    std::vector<MenuEntry> out;
    // Parent 0 is the root, depth -1 asks for all levels and the empty name list for all
    // properties. A failed call gives an empty list, just like a menu without entries.
    auto r = bus.call(dest, "/MenuBar", "com.canonical.dbusmenu", "GetLayout",
                      g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
    if (!r) return out;
    // The reply holds a revision and the root node; a node holds its id, properties and children,
    // so index 2 below is the children.
    GVariant* root = g_variant_get_child_value(*r, 1);
    GVariant* children = g_variant_get_child_value(root, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* child = g_variant_get_variant(boxed);
        MenuEntry e;
        GVariant* props = nullptr;
        g_variant_get(child, "(i@a{sv}@av)", &e.id, &props, nullptr);
        char const* s = nullptr;
        if (g_variant_lookup(props, "type", "&s", &s)) e.type = s;
        if (g_variant_lookup(props, "label", "&s", &s)) e.label = s;
        if (g_variant_lookup(props, "toggle-type", "&s", &s)) e.toggle = s;
        // "b" writes a gboolean, which is an int, so it cannot go straight into the bool field.
        gboolean b = TRUE;
        if (g_variant_lookup(props, "enabled", "b", &b)) e.enabled = b;
        g_variant_lookup(props, "toggle-state", "i", &e.state);
        if (GVariant* keys = g_variant_lookup_value(props, "shortcut", G_VARIANT_TYPE("aas"))) {
            // Takes the first key combination: Control, Shift and M become "Control+Shift+M". The
            // strings belong to `first` and just the array is ours to free, so `first` is released
            // after the loop.
            GVariant* first = g_variant_get_child_value(keys, 0);
            gsize n = 0;
            char const** parts = g_variant_get_strv(first, &n);
            for (gsize k = 0; k < n; ++k) e.shortcut += (k ? "+" : "") + std::string(parts[k]);
            g_free(parts);
            g_variant_unref(first);
            g_variant_unref(keys);
        }
        g_variant_unref(props);
        out.push_back(e);
        g_variant_unref(child);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(root);
    g_variant_unref(*r);
    return out;
}

}  // namespace mrm::shell::testing
