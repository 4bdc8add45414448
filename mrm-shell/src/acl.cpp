/*
 * Builds the table of which window may call which command and answers lookups in it.
 * CommandAuthority::murmel fills table_ from the application's commands, the plugin lists below
 * and the widget's own list, each key holding one grant per window. check finds a window's grant;
 * its scope number leads through scope to a CommandScope, whose allows_url judges an address.
 * Whatever has no entry is refused, so a new command stays unreachable until it is granted here.
 */
#include <mrm/net/url.hpp>
#include <mrm/shell/acl.hpp>
#include <mrm/shell/commands.hpp>

#include <initializer_list>
#include <string>
#include <utility>

namespace mrm::shell {
namespace {

// One plugin and its bare command names; murmel joins them into keys, so "log" with "log" becomes
// "plugin:log|log".
struct Plugin {
    std::string_view name;
    std::initializer_list<std::string_view> commands;
};

// The shell commands the main window's capability grants, by plugin.
std::initializer_list<Plugin> const kMainShell = {
    {"app",
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "shell_version",
      "supports_multiple_windows", "version"}},
    {"dialog", {"message", "open"}},
    {"event", {"emit", "emit_to", "listen", "unlisten"}},
    {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"log", {"log"}},
    {"menu",
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"opener", {"open_url", "reveal_item_in_dir"}},
    {"path",
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
    {"resources", {"close"}},
    {"tray",
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
      "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip",
      "set_visible"}},
    {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     {"activity_name",
      "available_monitors",
      "close",
      "current_monitor",
      "cursor_position",
      "get_all_windows",
      "hide",
      "inner_position",
      "inner_size",
      "internal_toggle_maximize",
      "is_always_on_top",
      "is_closable",
      "is_decorated",
      "is_enabled",
      "is_focused",
      "is_fullscreen",
      "is_maximizable",
      "is_maximized",
      "is_minimizable",
      "is_minimized",
      "is_resizable",
      "is_visible",
      "maximize",
      "minimize",
      "monitor_from_point",
      "outer_position",
      "outer_size",
      "primary_monitor",
      "scale_factor",
      "scene_identifier",
      "set_focus",
      "show",
      "start_dragging",
      "theme",
      "title",
      "toggle_maximize",
      "unmaximize",
      "unminimize"}},
};

// The speech service vendor's console, main site and developer documentation.
std::initializer_list<std::string_view> const kOpenerUrls = {
    "https://console.deepgram.com/*", "https://deepgram.com/*", "https://developers.deepgram.com/*"};

}  // namespace

// One matching pattern is enough. A pattern that does not parse is skipped, so it permits nothing,
// and an empty list refuses every address.
bool CommandScope::allows_url(std::string_view url) const {
    // Parsed, not compared as text: a prefix test would pass what a browser reads otherwise.
    for (auto const& p : allow)
        if (auto pat = net::UrlPattern::parse(p); pat && pat->matches(url)) return true;
    return false;
}

CommandAuthority CommandAuthority::murmel() {
    CommandAuthority a;
    // Scopes are numbered from 1 in the order they are pushed, so this one is scope 1, the number
    // the open_url grant below carries. Putting another scope before it would make that grant
    // point at the wrong list.
    a.scopes_.push_back(CommandScope{{kOpenerUrls.begin(), kOpenerUrls.end()}});
    // Appends rather than replaces, so a key granted to both windows keeps two entries. Scope 0
    // means the grant has no scope.
    auto grant = [&a](std::string key, std::string_view window, int scope = 0) {
        a.table_[std::move(key)].push_back(Grant{std::string(window), scope});
    };
    for (auto const& c : app_commands()) grant(std::string(c.name), kMainLabel);
    for (auto const& p : kMainShell)
        for (auto c : p.commands) {
            std::string key = "plugin:" + std::string(p.name) + "|" + std::string(c);
            // The key is copied, not moved, because the same call also compares it to choose the
            // scope, and the order in which arguments are evaluated is not fixed.
            grant(key, kMainLabel, key == "plugin:opener|open_url" ? 1 : 0);
        }
    for (auto c : kWidgetCommands) grant(std::string(c), kWidgetLabel);
    grant("plugin:log|log", kWidgetLabel);
    grant("plugin:window|start_dragging", kWidgetLabel);
    return a;
}

// A key missing from the table and a key granted only to another window get the same refusal text.
// The returned pointer refers into table_, so it must not outlive this authority.
std::expected<Grant const*, std::string> CommandAuthority::check(std::string_view key,
                                                                 std::string_view window) const {
    auto it = table_.find(key);
    if (it != table_.end())
        for (auto const& g : it->second)
            if (g.window == window) return &g;
    return std::unexpected(acl_refusal(key));
}

// Turns the 1-based number into an index: 1 gives scopes_[0], while 0, negative numbers and those
// past the end give null. The sign is tested before the cast, which would turn a negative number
// into a huge one.
CommandScope const* CommandAuthority::scope(int number) const {
    if (number < 1 || static_cast<std::size_t>(number) > scopes_.size()) return nullptr;
    return &scopes_[static_cast<std::size_t>(number) - 1];
}

// Counts pairs of command and window, not keys: "plugin:log|log", granted to both windows, adds 2.
std::size_t CommandAuthority::grant_count() const {
    std::size_t n = 0;
    for (auto const& [k, v] : table_) n += v.size();
    return n;
}

std::string acl_refusal(std::string_view key) {
    return "Command " + std::string(key) + " not allowed by ACL";
}
std::string url_refusal(std::string_view url) {
    return "Not allowed to open url " + std::string(url);
}

}  // namespace mrm::shell
