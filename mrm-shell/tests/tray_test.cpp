// The tray icon on a private session bus (scripts/services with xvfb dbus), seen from the
// panel's side: it waits while no watcher is on the bus, registers when one starts and again
// after a restart, its clicks, double click and menu entries reach the shell's callbacks, its
// pixels, tooltip and menu state read back over the bus, and a host's ContextMenu pops our menu up.
#include <mrm/shell/gtk_shell.hpp>
#include "tray/icon.hpp"

#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <status_watcher.hpp>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace mrm::shell {
namespace {
namespace tray_test {

using testing::BusClient;
using testing::FakeWatcher;
using testing::menu_layout;
using testing::pump_until;

constexpr char kItemIface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuIface[] = "com.canonical.dbusmenu";

// The one 32 × 32 pixmap of IconPixmap, as bytes.
std::optional<tray::Icon> pixmap(BusClient& bus, std::string const& dest) {
    GVariant* v = bus.property(dest, "/StatusNotifierItem", kItemIface, "IconPixmap");
    if (!v) return std::nullopt;
    std::optional<tray::Icon> out;
    if (g_variant_n_children(v) == 1) {
        std::int32_t w = 0, h = 0;
        GVariant* bytes = nullptr;
        g_variant_get_child(v, 0, "(ii@ay)", &w, &h, &bytes);
        gsize n = 0;
        auto const* data = static_cast<std::uint8_t const*>(g_variant_get_fixed_array(bytes, &n, 1));
        if (w == 32 && h == 32 && n == sizeof(tray::Icon)) {
            out.emplace();
            std::copy(data, data + n, out->begin());
        }
        g_variant_unref(bytes);
    }
    g_variant_unref(v);
    return out;
}

std::string tooltip(BusClient& bus, std::string const& dest) {
    GVariant* v = bus.property(dest, "/StatusNotifierItem", kItemIface, "ToolTip");
    if (!v) return "(none)";
    char const* title = nullptr;
    g_variant_get(v, "(&s@a(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
    std::string out = title;
    g_variant_unref(v);
    return out;
}

TEST(TrayOnTheSessionBus, RegistersClicksAndMenuReachTheShell) {
    if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
        GTEST_SKIP() << "no display or session bus: run under scripts/services with xvfb dbus";
    auto opened = GtkShell::open({});
    ASSERT_TRUE(opened) << opened.error();
    auto& shell = **opened;
    std::vector<std::string> clicks;  // "click", "double"
    std::vector<std::string> chosen;
    ShellEvents events;
    events.tray_click = [&] { clicks.emplace_back("click"); };
    events.tray_double_click = [&] { clicks.emplace_back("double"); };
    events.tray_menu = [&](std::string_view id) { chosen.emplace_back(id); };
    shell.set_events(std::move(events));

    std::vector<TrayItem> items(4);
    items[0] = {"hdr", "murmel \xc2\xb7 not connected", TrayItem::Kind::Item, false, false, ""};
    items[1].kind = TrayItem::Kind::Separator;
    items[2] = {"mute", "Mute microphone", TrayItem::Kind::Check, true, false, "Ctrl+Shift+M"};
    items[3] = {"ptt", "Push-to-talk (hold Right_Alt)", TrayItem::Kind::Check, true, true, ""};

    // No panel yet: the icon is built but absent (and says so in the log).
    FakeWatcher panel;
    ASSERT_NE(panel.connection(), nullptr);
    ASSERT_TRUE(shell.build_tray(items, 0, "murmel \xe2\x80\x94 not connected"));
    EXPECT_FALSE(shell.tray_registered());

    panel.own();
    ASSERT_TRUE(pump_until([&] { return shell.tray_registered(); })) << "the icon did not register";
    GError* err = nullptr;
    GDBusConnection* ours = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    ASSERT_NE(ours, nullptr);
    std::string me = g_dbus_connection_get_unique_name(ours);
    g_object_unref(ours);
    ASSERT_EQ(panel.items_from(me).size(), 1u);
    std::string item = panel.items_from(me)[0].service;
    EXPECT_TRUE(item.starts_with("org.kde.StatusNotifierItem-")) << item;

    // What the panel reads to draw it.
    BusClient bus(panel.connection());
    auto text = [&](char const* name) {
        GVariant* v = bus.property(item, "/StatusNotifierItem", kItemIface, name);
        std::string s = v && g_variant_is_of_type(v, G_VARIANT_TYPE_STRING) ? g_variant_get_string(v, nullptr)
                        : v && g_variant_is_of_type(v, G_VARIANT_TYPE_OBJECT_PATH)
                            ? g_variant_get_string(v, nullptr)
                        : v && g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)
                            ? (g_variant_get_boolean(v) ? "true" : "false")
                            : "?";
        if (v) g_variant_unref(v);
        return s;
    };
    EXPECT_EQ(text("Id"), "mrm");
    EXPECT_EQ(text("Status"), "Active");
    EXPECT_EQ(text("Category"), "ApplicationStatus");
    EXPECT_EQ(text("ItemIsMenu"), "false");  // a left click is Activate, not the menu
    EXPECT_EQ(text("Menu"), "/MenuBar");
    auto icon = pixmap(bus, item);
    ASSERT_TRUE(icon);
    EXPECT_EQ(*icon, tray::to_argb32(tray::paint_icon(0)));
    auto const* face = &(*icon)[(15 * 32 + 14) * 4];  // (14, 15): opaque grey, alpha first
    EXPECT_EQ((std::array<int, 4>{face[0], face[1], face[2], face[3]}),
              (std::array<int, 4>{255, 154, 156, 168}));
    EXPECT_EQ(tooltip(bus, item), "murmel \xe2\x80\x94 not connected");

    // Changes are announced, and read back.
    int announced = 0;
    guint sub = g_dbus_connection_signal_subscribe(
        panel.connection(), me.c_str(), kItemIface, nullptr, "/StatusNotifierItem", nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE,
        +[](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant*, gpointer n) {
            ++*static_cast<int*>(n);
        },
        &announced, nullptr);
    // A round trip on the same connection: the bus has the match rule before anything is sent.
    if (auto r = bus.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                          nullptr))
        g_variant_unref(*r);
    shell.tray_icon(1);
    shell.tray_tooltip("murmel \xe2\x80\x94 listening");
    ASSERT_TRUE(pump_until([&] { return announced >= 2; }));
    EXPECT_EQ(pixmap(bus, item), tray::to_argb32(tray::paint_icon(1)));
    EXPECT_EQ(tooltip(bus, item), "murmel \xe2\x80\x94 listening");
    g_dbus_connection_signal_unsubscribe(panel.connection(), sub);

    // Clicks: each Activate is a click; the second within the double-click time is also a double
    // click, between the two; the one after starts afresh. Other buttons and the wheel do nothing.
    g_object_set(gtk_settings_get_default(), "gtk-double-click-time", 600000, nullptr);
    auto act = [&](char const* method, GVariant* args) {
        auto r = bus.call(item, "/StatusNotifierItem", kItemIface, method, args);
        ASSERT_TRUE(r) << method << ": " << r.error();
        g_variant_unref(*r);
    };
    act("Activate", g_variant_new("(ii)", 10, 10));
    EXPECT_EQ(clicks, (std::vector<std::string>{"click"}));
    act("Activate", g_variant_new("(ii)", 10, 10));
    EXPECT_EQ(clicks, (std::vector<std::string>{"click", "double", "click"}));
    act("SecondaryActivate", g_variant_new("(ii)", 10, 10));
    act("Scroll", g_variant_new("(is)", 120, "vertical"));
    act("Activate", g_variant_new("(ii)", 10, 10));
    EXPECT_EQ(clicks, (std::vector<std::string>{"click", "double", "click", "click"}));
    EXPECT_TRUE(chosen.empty());

    // The menu as a panel shows it.
    auto menu = menu_layout(bus, item);
    ASSERT_EQ(menu.size(), 4u);
    EXPECT_EQ(menu[0].label, "murmel \xc2\xb7 not connected");
    EXPECT_FALSE(menu[0].enabled);
    EXPECT_EQ(menu[1].type, "separator");
    EXPECT_EQ(menu[2].label, "Mute microphone");
    EXPECT_TRUE(menu[2].enabled);
    EXPECT_EQ(menu[2].toggle, "checkmark");
    EXPECT_NE(menu[2].state, 1);
    EXPECT_EQ(menu[2].shortcut, "Control+Shift+m");              // key names as GDK spells them
    EXPECT_EQ(menu[3].label, "Push-to-talk (hold Right__Alt)");  // "_" is not a mnemonic here
    EXPECT_EQ(menu[3].state, 1);

    // A chosen entry reaches the shell by its id; the disabled header does nothing.
    auto choose = [&](std::int32_t id) {
        auto r = bus.call(item, "/MenuBar", kMenuIface, "Event",
                          g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
        ASSERT_TRUE(r) << r.error();
        g_variant_unref(*r);
    };
    choose(menu[0].id);
    choose(menu[2].id);
    ASSERT_TRUE(pump_until([&] { return !chosen.empty(); }));
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(chosen, (std::vector<std::string>{"mute"}));

    // The shell's setters change what the panel shows.
    shell.tray_check("mute", true);
    shell.tray_check("ptt", false);
    shell.tray_label("hdr", "murmel \xc2\xb7 listening");
    shell.tray_enable("mute", false);
    ASSERT_TRUE(pump_until([&] {
        auto now = menu_layout(bus, item);
        return now.size() == 4 && now[2].state == 1 && now[3].state != 1 && !now[2].enabled &&
               now[0].label == "murmel \xc2\xb7 listening";
    }));
    // A shortcut changed in the settings: the entry names the new one, or none once it is cleared.
    shell.tray_accel("mute", "Ctrl+Alt+K");
    ASSERT_TRUE(pump_until([&] {
        auto now = menu_layout(bus, item);
        return now.size() == 4 && now[2].shortcut == "Control+Alt+k";
    })) << "the entry kept the old shortcut";
    shell.tray_accel("mute", "");
    ASSERT_TRUE(pump_until([&] {
        auto now = menu_layout(bus, item);
        return now.size() == 4 && now[2].shortcut.empty();
    }));
    choose(menu[2].id);  // disabled now
    pump_until([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(chosen.size(), 1u);

    // The panel restarts: the icon is absent meanwhile, then registers with the new one.
    panel.release();
    ASSERT_TRUE(pump_until([&] { return !shell.tray_registered(); }));
    panel.own();
    ASSERT_TRUE(pump_until([&] { return shell.tray_registered(); }));
    EXPECT_EQ(panel.items_from(me).size(), 2u);

    // A host that draws no menu of its own asks for ours at the pointer.
    act("ContextMenu", g_variant_new("(ii)", 200, 150));
    EXPECT_TRUE(pump_until([] {
        bool shown = false;
        GList* tops = gtk_window_list_toplevels();
        for (GList* it = tops; it; it = it->next) {
            GtkWidget* child = gtk_bin_get_child(GTK_BIN(it->data));
            shown |= child && GTK_IS_MENU(child) && gtk_widget_get_mapped(GTK_WIDGET(it->data));
        }
        g_list_free(tops);
        return shown;
    })) << "the menu did not pop up";
    EXPECT_EQ(clicks.size(), 4u);
}

}  // namespace tray_test
}  // namespace
}  // namespace mrm::shell
