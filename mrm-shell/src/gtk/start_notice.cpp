/*
 * Sends one critical message to the desktop's notification server over the session bus and waits
 * for the answer, so the returned error text tells the caller when nobody took it.
 */
#include <mrm/shell/start_notice.hpp>

#include <gio/gio.h>

namespace mrm::shell {

std::expected<void, std::string> notify_start_failure(std::string_view title, std::string_view body,
                                                      std::string_view service,
                                                      std::chrono::milliseconds wait) {
    GError* err = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    // Reads err at the moment it is called, so it serves both the bus and the call; without a
    // GError the text ends in "no answer".
    auto failed = [&](std::string_view what) {
        std::string text = std::string(what) + ": " + (err ? err->message : "no answer");
        g_clear_error(&err);
        return std::unexpected(std::move(text));
    };
    if (!bus) return failed("no session bus");
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    // Critical: the server keeps it until the user dismisses it.
    g_variant_builder_add(&hints, "{sv}", "urgency", g_variant_new_byte(2));
    // The C calls need terminated strings, which a string_view does not promise.
    const std::string title_text(title), body_text(body), dest(service);
    // The id 0 asks for a new notification instead of replacing one; g_variant_new uses up both
    // builders.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, dest.c_str(), "/org/freedesktop/Notifications", "org.freedesktop.Notifications", "Notify",
        g_variant_new("(susssasa{sv}i)", "murmel", 0u, "dialog-error", title_text.c_str(), body_text.c_str(),
                      &actions, &hints, -1),
        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, static_cast<int>(wait.count()), nullptr, &err);
    g_object_unref(bus);
    if (!reply) return failed("no notification shown");
    g_variant_unref(reply);
    return {};
}

}  // namespace mrm::shell
