// A failed start's notification on a private session bus (scripts/services with dbus), seen from
// the notification server's side.
#include <mrm/shell/start_notice.hpp>

#include <gtest/gtest.h>

#include <status_watcher.hpp>

#include <future>
#include <string>

#include <unistd.h>

namespace mrm::shell {
namespace {
namespace start_notice_test {

using testing::open_session_connection;
using testing::pump_until;

// Filled in by the method handler and read by the test body after the call has finished. The
// urgency starts at -1, which no byte can hold, so a hint that never came cannot pass for a real
// level.
struct Notified {
    std::string app, icon, title, body;
    int urgency = -1;
    bool got = false;
};

// GDBus checks incoming calls against this signature before the handler runs, so the unpacking
// format there has to list the same eight input arguments in the same order.
constexpr char kXml[] = R"xml(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
</node>)xml";

TEST(StartNotice, TheFailureReachesTheNotificationServerOrSaysWhyNot) {
    GDBusConnection* conn = open_session_connection();
    if (!conn) GTEST_SKIP() << "no session bus (run under scripts/services with dbus)";
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
    // The unary plus turns a captureless lambda into the plain function pointer the table needs,
    // so the result travels through the user data pointer instead.
    static GDBusInterfaceVTable const vtable{
        +[](GDBusConnection*, char const*, char const*, char const*, char const*, GVariant* params,
            GDBusMethodInvocation* call, gpointer data) {
            auto* n = static_cast<Notified*>(data);
            char const *app = nullptr, *icon = nullptr, *title = nullptr, *body = nullptr;
            guint32 replaces = 0;
            GVariant* hints = nullptr;
            gint32 timeout = 0;
            // The "&s" strings are borrowed from the parameters and must be copied before the
            // handler returns. The null skips the actions array, while "@a{sv}" hands over a
            // reference that is released below.
            g_variant_get(params, "(&su&s&s&s^a&s@a{sv}i)", &app, &replaces, &icon, &title, &body, nullptr,
                          &hints, &timeout);
            n->app = app, n->icon = icon, n->title = title, n->body = body;
            guchar urgency = 0;
            // The lookup succeeds only for a byte, so an urgency sent with another type leaves -1
            // in place.
            if (g_variant_lookup(hints, "urgency", "y", &urgency)) n->urgency = urgency;
            g_variant_unref(hints);
            n->got = true;
            g_dbus_method_invocation_return_value(call, g_variant_new("(u)", 7u));
        },
        nullptr,
        nullptr,
        {}};
    Notified seen;
    g_dbus_connection_register_object(conn, "/org/freedesktop/Notifications", node->interfaces[0], &vtable,
                                      &seen, nullptr, nullptr);
    // A name of this test's own: the bus is shared with other tests' programs.
    const std::string name = "io.murmel.test.Notifications.p" + std::to_string(::getpid());
    bool owned = false;
    // Ownership arrives asynchronously, hence the wait on the flag. The object is registered
    // first, so whoever finds the name also finds the object behind it.
    guint own = g_bus_own_name_on_connection(
        conn, name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE,
        +[](GDBusConnection*, char const*, gpointer d) { *static_cast<bool*>(d) = true; }, nullptr, &owned,
        nullptr);
    ASSERT_TRUE(pump_until([&] { return owned; }));

    // The call runs on its own thread because this one has to dispatch the handler that answers
    // it.
    auto told = std::async(std::launch::async, [&] {
        return notify_start_failure("murmel cannot start", "/run/user/1000/murmel is a link", name);
    });
    // A zero wait only polls. Calling get() here straight away would block the thread that must
    // send the reply.
    ASSERT_TRUE(
        pump_until([&] { return told.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }));
    auto result = told.get();
    EXPECT_TRUE(result) << result.error();
    EXPECT_TRUE(seen.got);
    EXPECT_EQ(seen.app, "murmel");
    EXPECT_EQ(seen.title, "murmel cannot start");
    EXPECT_EQ(seen.body, "/run/user/1000/murmel is a link");
    EXPECT_EQ(seen.urgency, 2) << "kept until the user dismisses it";

    // Nobody to show it: an error, never a silent success.
    auto none = notify_start_failure("murmel cannot start", "x", name + ".absent");
    // No one owns the suffixed name, so no reply from this thread is needed and the call can be
    // made directly.
    ASSERT_FALSE(none);
    EXPECT_TRUE(none.error().starts_with("no notification shown: ")) << none.error();

    g_bus_unown_name(own);
    g_dbus_connection_close_sync(conn, nullptr, nullptr);
    g_object_unref(conn);
    g_dbus_node_info_unref(node);
}

}  // namespace start_notice_test
}  // namespace
}  // namespace mrm::shell
