/*
 * Puts an icon with a menu into the desktop's tray by exporting a StatusNotifierItem object and a
 * dbusmenu server on the session bus. start exports both first, then asks for a bus name and
 * watches for the tray's watcher; the answers come later as callbacks, and try_register announces
 * the item once name and watcher are both there. The panel then reads properties and sends clicks,
 * which on_property and on_method answer from Impl's state. Setters change that state and emit a
 * signal, or change a menu entry. The callbacks hold a plain pointer to Impl, whose destructor
 * detaches them.
 */
#include "gtk/status_item.hpp"

#include "tray/clicks.hpp"

#include <mrm/log/log.hpp>
#include <mrm/shell/shortcut.hpp>
#include "tray/icon.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/menuitem.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <fmt/format.h>

#include <map>

namespace mrm::shell::sni {
namespace {

log::Logger const& lg() {
    static log::Logger const l("murmel_lib::tray");
    return l;
}

constexpr char kItemPath[] = "/StatusNotifierItem";
// Used twice, for the dbusmenu server and for the item's Menu property; the panel finds the menu
// only while the two agree.
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";

// GDBus checks calls against this text before they reach on_method or on_property, so a new
// property needs an entry here and a branch there, with the same type.
constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// An empty array has no element to take its type from, so the type is spelled out.
GVariant* no_pixmaps() {
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

GVariant* pixmaps_of(tray::Icon const& argb) {
    // The bytes are copied into the variant, so the caller may pass a temporary icon.
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    GVariant* one = g_variant_new("(ii@ay)", tray::kIconSize, tray::kIconSize, bytes);
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), &one, 1);
}

// Menu labels read "_" as a mnemonic mark.
std::string menu_label(std::string_view text) {
    std::string out;
    for (char c : text) {
        // A doubled mark shows as one plain underscore: "save_as" goes out as "save__as".
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

// The dbusmenu form of a shortcut text: [["Control", "Shift", "M"]].
GVariant* shortcut_of(std::string_view accel) {
    auto s = parse_accelerator(accel);
    // Null for text that does not parse and for a key without a modifier; build_menu then sets no
    // shortcut and set_shortcut removes the old one.
    if (!s || !s->mods) return nullptr;
    GVariantBuilder keys;
    g_variant_builder_init(&keys, G_VARIANT_TYPE("as"));
    // For "Ctrl+Alt+Space" mods is 2 | 4 = 6, so "Control" and "Alt" are added and the key's name
    // follows as the last element.
    if (s->mods & kControl) g_variant_builder_add(&keys, "s", "Control");
    if (s->mods & kAlt) g_variant_builder_add(&keys, "s", "Alt");
    if (s->mods & kShift) g_variant_builder_add(&keys, "s", "Shift");
    if (s->mods & kSuper) g_variant_builder_add(&keys, "s", "Super");
    // GDK owns this name and has none for some symbols; the shortcut's own key name stands in
    // then.
    char const* name = gdk_keyval_name(s->keysym);
    g_variant_builder_add(&keys, "s", name ? name : s->key.c_str());
    GVariant* one = g_variant_builder_end(&keys);
    return g_variant_new_array(G_VARIANT_TYPE("as"), &one, 1);
}

}  // namespace

// GDBus and the menu signals keep this object's address, so it must stay in one place: only the
// unique_ptr to it moves.
struct StatusItem::Impl {
    Handlers handlers;
    GDBusConnection* conn = nullptr;
    GDBusNodeInfo* node = nullptr;
    guint object_id = 0;
    guint own_id = 0;
    guint watch_id = 0;
    GCancellable* cancel = g_cancellable_new();
    // What the watcher is told: the name asked for, or the connection's unique name when that one
    // is taken.
    std::string bus_name;
    bool name_ready = false;
    std::string watcher;  // the watcher's unique name while one is on the bus
    // True only between the watcher's acceptance and its departure, replacement or refusal.
    bool registered = false;
    // Keeps the absence warning to one per absence; it is cleared when the icon registers or when
    // there is something new to tell.
    bool told_absent = false;

    std::uint8_t look = 0;
    std::string tooltip;
    tray::ClickCounter clicks;

    DbusmenuServer* menu = nullptr;
    DbusmenuMenuitem* root = nullptr;
    // Borrowed pointers, kept alive by root's references to its children. Separators are not
    // listed.
    std::map<std::string, DbusmenuMenuitem*, std::less<>> entries;

    ~Impl() {
        // Comes first: a registration call still under way then ends as cancelled, and its
        // callback returns without touching this object. The checks below let a start that failed
        // half way clean up what it had got, and conn goes after everything that still uses it.
        g_cancellable_cancel(cancel);
        if (watch_id) g_bus_unwatch_name(watch_id);
        if (own_id) g_bus_unown_name(own_id);
        if (object_id) g_dbus_connection_unregister_object(conn, object_id);
        if (menu) g_object_unref(menu);
        if (root) g_object_unref(root);
        if (node) g_dbus_node_info_unref(node);
        if (conn) g_object_unref(conn);
        g_object_unref(cancel);
    }

    // Without a destination the signal goes to every listener on the bus. A failure is only
    // logged, since the state is already stored and the next property read shows it.
    void emit(char const* signal, GVariant* args = nullptr) {
        GError* err = nullptr;
        if (!g_dbus_connection_emit_signal(conn, nullptr, kItemPath, kItemIface, signal, args, &err)) {
            lg().debug("tray signal not sent", log::kv("signal", signal), log::kv("error", err->message));
            g_clear_error(&err);
        }
    }

    // ---- the item's methods and properties

    static void on_method(GDBusConnection*, char const*, char const*, char const*, char const* method,
                          GVariant* params, GDBusMethodInvocation* call, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view m = method;
        // Answered before any handler runs, so the panel does not wait for what a click sets off.
        // None of the declared methods returns a value, hence the null.
        g_dbus_method_invocation_return_value(call, nullptr);
        if (m == "Activate") {
            // Stands when there are no GTK settings to ask, as without a display.
            int window_ms = 400;
            if (GtkSettings* s = gtk_settings_get_default())
                g_object_get(s, "gtk-double-click-time", &window_ms, nullptr);
            // A double click is a click, the double click, and its second click, in that order.
            bool twice =
                self->clicks.click(tray::ClickCounter::Clock::now(), std::chrono::milliseconds(window_ms));
            if (twice && self->handlers.double_click) self->handlers.double_click();
            if (self->handlers.click) self->handlers.click();
        } else if (m == "ContextMenu") {
            int x = 0, y = 0;
            g_variant_get(params, "(ii)", &x, &y);
            if (self->handlers.context_menu) self->handlers.context_menu(x, y);
        } else {
            // SecondaryActivate and Scroll end here: they are declared, so a panel that sends them
            // gets a normal reply.
            lg().debug("tray icon event ignored", log::kv("method", method));
        }
    }

    static GVariant* on_property(GDBusConnection*, char const*, char const*, char const*, char const* name,
                                 GError** error, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        std::string_view p = name;
        if (p == "Category") return g_variant_new_string("ApplicationStatus");
        if (p == "Id") return g_variant_new_string("mrm");
        if (p == "Title") return g_variant_new_string("murmel");
        if (p == "Status") return g_variant_new_string("Active");
        if (p == "WindowId") return g_variant_new_int32(0);
        // Built from look at each read, which is why set_icon stores the new look before it emits
        // NewIcon.
        if (p == "IconPixmap") return pixmaps_of(tray::to_argb32(tray::cached_icon(self->look)));
        if (p == "OverlayIconPixmap" || p == "AttentionIconPixmap") return no_pixmaps();
        if (p == "IconThemePath" || p == "IconName" || p == "OverlayIconName" || p == "AttentionIconName" ||
            p == "AttentionMovieName")
            return g_variant_new_string("");
        // The text travels in the third field, the tooltip's title; the icon and the description
        // stay empty.
        if (p == "ToolTip")
            return g_variant_new("(s@a(iiay)ss)", "", no_pixmaps(), self->tooltip.c_str(), "");
        if (p == "ItemIsMenu")
            return g_variant_new_boolean(FALSE);  // a click is ours, the menu is a right click's
        if (p == "Menu") return g_variant_new_object_path(kMenuPath);
        // Every property in kIntrospection has a branch above, so this answers only when the two
        // lists have drifted apart. A null result must come with the error set.
        g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return nullptr;
    }

    // ---- registration with the watcher

    void tell_absent(std::string_view why) {
        registered = false;
        if (told_absent) return;
        told_absent = true;
        lg().warn(fmt::format("tray absent: {}; the icon appears when a panel with a tray starts", why));
    }

    void try_register() {
        // Name and watcher arrive in either order; the first callback to come stops here and the
        // second one sends the call.
        if (!name_ready || watcher.empty()) return;
        g_dbus_connection_call(
            conn, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
            g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, cancel,
            +[](GObject* src, GAsyncResult* res, gpointer data) {
                GError* err = nullptr;
                GVariant* out = g_dbus_connection_call_finish(G_DBUS_CONNECTION(src), res, &err);
                // Must be checked before data is used: cancellation comes from the destructor, so
                // the Impl behind the pointer may be gone.
                if (g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
                    g_error_free(err);
                    return;
                }
                auto* self = static_cast<Impl*>(data);
                if (!out) {
                    // A refusal is news even after an earlier absence warning, so it is always
                    // logged.
                    self->told_absent = false;
                    self->tell_absent(
                        fmt::format("the StatusNotifierWatcher refused the icon ({})", err->message));
                    g_error_free(err);
                    return;
                }
                g_variant_unref(out);
                // on_no_watcher may have run between call and reply; setting registered now would
                // claim a tray that is no longer there.
                if (self->watcher.empty()) return;  // it left meanwhile
                self->registered = true;
                self->told_absent = false;
                lg().info("tray icon registered", log::kv("watcher", self->watcher),
                          log::kv("item", self->bus_name));
            },
            this);
    }

    static void on_name_acquired(GDBusConnection*, char const* name, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->bus_name = name;
        self->name_ready = true;
        self->try_register();
    }

    static void on_name_lost(GDBusConnection* c, char const* name, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // GIO also reports a missing or closed connection as a lost name; there is no bus left to
        // register on, so no other name is tried.
        if (!c || g_dbus_connection_is_closed(c)) {
            self->tell_absent("the session bus connection closed");
            return;
        }
        // With a name already settled, its loss changes neither bus_name nor the registration.
        if (self->name_ready) return;
        // The item is still reachable by the connection's own name.
        lg().warn("tray: the bus name is taken; the icon goes by the connection's name",
                  log::kv("name", name));
        self->bus_name = g_dbus_connection_get_unique_name(c);
        self->name_ready = true;
        self->try_register();
    }

    // Runs for a watcher already on the bus at the start and for each later one. A new owner knows
    // nothing of our item, so it is registered again.
    static void on_watcher(GDBusConnection*, char const*, char const* owner, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher = owner;
        self->registered = false;
        self->try_register();
    }

    // Also runs at the start when no watcher is there, which gives the first warning. If one then
    // comes, accepts the icon and leaves, registered is true here and a second warning follows;
    // without an accepted registration in between it stays silent.
    static void on_no_watcher(GDBusConnection*, char const*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->watcher.clear();
        if (self->registered) self->told_absent = false;  // it was there: say it is gone
        self->tell_absent("no StatusNotifierWatcher on the session bus");
    }

    // ---- the menu

    static void on_entry(DbusmenuMenuitem* mi, guint, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A click can cross with set_enabled(false) on its way here, so the state is checked again
        // at arrival.
        if (!dbusmenu_menuitem_property_get_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED)) return;
        auto* id = static_cast<char const*>(g_object_get_data(G_OBJECT(mi), "mrm-id"));
        if (id && self->handlers.menu) self->handlers.menu(id);
    }

    // Called once, before the bus name is asked for, so that a panel that learns of the item finds
    // its menu complete. The order of items is the order shown.
    void build_menu(std::vector<TrayItem> const& items) {
        menu = dbusmenu_server_new(kMenuPath);
        root = dbusmenu_menuitem_new();
        for (auto const& it : items) {
            DbusmenuMenuitem* mi = dbusmenu_menuitem_new();
            if (it.kind == TrayItem::Kind::Separator) {
                // A separator gets no id, handler or map entry, so it never reports a click and
                // the setters cannot reach it.
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TYPE,
                                               DBUSMENU_CLIENT_TYPES_SEPARATOR);
            } else {
                dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL,
                                               menu_label(it.label).c_str());
                dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, it.enabled);
                if (it.kind == TrayItem::Kind::Check) {
                    dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_TYPE,
                                                   DBUSMENU_MENUITEM_TOGGLE_CHECK);
                    dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE,
                                                       it.checked ? 1 : 0);
                }
                if (GVariant* keys = shortcut_of(it.accel))
                    dbusmenu_menuitem_property_set_variant(mi, DBUSMENU_MENUITEM_PROP_SHORTCUT, keys);
                // The entry owns a copy of its id, as items belongs to the caller and a click
                // comes long after this returns; g_free releases the copy with the entry.
                g_object_set_data_full(G_OBJECT(mi), "mrm-id", g_strdup(it.id.c_str()), g_free);
                g_signal_connect(mi, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&Impl::on_entry),
                                 this);
                // When two items share an id, the setters reach only the later one, while clicks
                // on both report that id.
                entries[it.id] = mi;
            }
            dbusmenu_menuitem_child_append(root, mi);
            g_object_unref(mi);  // the root holds it
        }
        dbusmenu_server_set_root(menu, root);
    }

    // Null for an unknown id, which turns the setters below into no-ops.
    DbusmenuMenuitem* entry(std::string const& id) {
        auto it = entries.find(id);
        return it == entries.end() ? nullptr : it->second;
    }
};

StatusItem::StatusItem(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StatusItem::~StatusItem() = default;

// An error return destroys impl, which releases whatever was set up by then. Success means only
// that the item is exported: registration follows through callbacks, so registered() is still
// false on return.
std::expected<std::unique_ptr<StatusItem>, std::string> StatusItem::start(std::vector<TrayItem> const& items,
                                                                          std::uint8_t look,
                                                                          std::string tooltip,
                                                                          Handlers handlers) {
    auto impl = std::make_unique<Impl>();
    impl->handlers = std::move(handlers);
    impl->look = look;
    impl->tooltip = std::move(tooltip);
    GError* err = nullptr;
    impl->conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!impl->conn) {
        std::string msg = fmt::format("no session bus: {}", err ? err->message : "unknown error");
        g_clear_error(&err);
        return std::unexpected(msg);
    }
    impl->node = g_dbus_node_info_new_for_xml(kIntrospection, &err);
    if (!impl->node) {
        std::string msg = fmt::format("tray interface: {}", err ? err->message : "unknown error");
        g_clear_error(&err);
        return std::unexpected(msg);
    }
    // No setter is given, as all the declared properties are read-only.
    static GDBusInterfaceVTable const vtable{&Impl::on_method, &Impl::on_property, nullptr, {}};
    impl->object_id = g_dbus_connection_register_object(impl->conn, kItemPath, impl->node->interfaces[0],
                                                        &vtable, impl.get(), nullptr, &err);
    if (!impl->object_id) {
        std::string msg =
            fmt::format("cannot export the tray icon: {}", err ? err->message : "unknown error");
        g_clear_error(&err);
        return std::unexpected(msg);
    }
    impl->build_menu(items);
    // Keeps the names of several items in one process apart: process 4711 asks for
    // "org.kde.StatusNotifierItem-4711-1", then for "org.kde.StatusNotifierItem-4711-2".
    static int serial = 0;
    impl->bus_name = fmt::format("org.kde.StatusNotifierItem-{}-{}", ::getpid(), ++serial);
    impl->own_id =
        g_bus_own_name_on_connection(impl->conn, impl->bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
                                     &Impl::on_name_acquired, &Impl::on_name_lost, impl.get(), nullptr);
    impl->watch_id =
        g_bus_watch_name_on_connection(impl->conn, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       &Impl::on_watcher, &Impl::on_no_watcher, impl.get(), nullptr);
    return std::unique_ptr<StatusItem>(new StatusItem(std::move(impl)));
}

void StatusItem::set_icon(std::uint8_t look) {
    // An unchanged look sends no signal, so callers may set it as often as they like without
    // making the panel fetch the pixmap again.
    if (impl_->look == look) return;
    impl_->look = look;
    impl_->emit("NewIcon");
}

void StatusItem::set_tooltip(std::string text) {
    if (impl_->tooltip == text) return;
    // Stored before the signal, because NewToolTip carries no text and the panel reads the
    // property in answer to it.
    impl_->tooltip = std::move(text);
    impl_->emit("NewToolTip");
}

// Takes plain text and escapes it as build_menu does. The dbusmenu server passes the change on to
// the panel, so no signal of ours is needed; this holds for the other entry setters too.
void StatusItem::set_label(std::string const& id, std::string const& text) {
    if (auto* mi = impl_->entry(id))
        dbusmenu_menuitem_property_set(mi, DBUSMENU_MENUITEM_PROP_LABEL, menu_label(text).c_str());
}

// Text that yields no shortcut removes the one shown, so a cleared setting leaves no stale keys in
// the menu.
void StatusItem::set_shortcut(std::string const& id, std::string_view accel) {
    auto* mi = impl_->entry(id);
    if (!mi) return;
    if (GVariant* keys = shortcut_of(accel))
        dbusmenu_menuitem_property_set_variant(mi, DBUSMENU_MENUITEM_PROP_SHORTCUT, keys);
    else
        dbusmenu_menuitem_property_remove(mi, DBUSMENU_MENUITEM_PROP_SHORTCUT);
}

// Changes the state only: the check mark itself comes from the toggle type, which build_menu gives
// to Check items alone.
void StatusItem::set_checked(std::string const& id, bool checked) {
    if (auto* mi = impl_->entry(id))
        dbusmenu_menuitem_property_set_int(mi, DBUSMENU_MENUITEM_PROP_TOGGLE_STATE, checked ? 1 : 0);
}

// Sets the same property on_entry reads, so a disabled entry is greyed out and its clicks are
// dropped as well.
void StatusItem::set_enabled(std::string const& id, bool enabled) {
    if (auto* mi = impl_->entry(id))
        dbusmenu_menuitem_property_set_bool(mi, DBUSMENU_MENUITEM_PROP_ENABLED, enabled);
}

bool StatusItem::registered() const {
    return impl_->registered;
}

}  // namespace mrm::shell::sni
