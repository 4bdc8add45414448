/*
 * Pins down what the page of each window may call and load: the command table, the address scope
 * behind the opener command, the lookup of application commands and the text of the content
 * policy. A check takes a command and a window label and gives a grant or the refusal's text. A
 * grant can carry a scope number, which scope() turns into the rule that judges a URL. The tests
 * build what they need themselves and share no state, so they can run in any order.
 */
#include <mrm/shell/acl.hpp>
#include <mrm/shell/commands.hpp>
#include <mrm/shell/identity.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mrm::shell {
namespace {

TEST(CommandAuthority, TableHoldsEveryCommandWithGrantsPerWindow) {
    auto a = CommandAuthority::murmel();
    EXPECT_EQ(a.command_count(), 154u);  // 47 application commands, 107 of the shell
    std::size_t main = 0, widget = 0;
    // Any label but "main" counts as the widget here, so a grant for a third label would upset the
    // 11.
    for (auto const& [key, grants] : a.table())
        for (auto const& g : grants) (g.window == "main" ? main : widget)++;
    EXPECT_EQ(main, 154u);
    EXPECT_EQ(widget, 11u);
    for (auto const& c : app_commands()) EXPECT_TRUE(a.check(c.name, "main")) << c.name;
}

TEST(CommandAuthority, WidgetGetsOnlyItsCommands) {
    auto a = CommandAuthority::murmel();
    for (auto c : kWidgetCommands) EXPECT_TRUE(a.check(c, "widget")) << c;
    EXPECT_TRUE(a.check("plugin:log|log", "widget"));
    EXPECT_TRUE(a.check("plugin:window|start_dragging", "widget"));
    // Near neighbours of granted commands are among these: the widget may start dragging its
    // window but not show it.
    for (std::string c :
         {"settings_set", "send_text", "connect", "ui_ready", "plugin:window|show",
          "plugin:window|internal_toggle_maximize", "plugin:opener|open_url", "plugin:event|listen"}) {
        auto r = a.check(c, "widget");
        ASSERT_FALSE(r) << c;
        EXPECT_EQ(r.error(), "Command " + c + " not allowed by ACL");
    }
}

TEST(CommandAuthority, OtherLabelsAndUnknownKeysGetNothing) {
    auto a = CommandAuthority::murmel();
    for (std::string label : {"", "settings", "Main", "main "})
        for (std::string c : {"ui_subscribe", "plugin:log|log"})
            EXPECT_FALSE(a.check(c, label)) << label << c;
    EXPECT_EQ(a.check("no_such_command", "main").error(), "Command no_such_command not allowed by ACL");
    EXPECT_FALSE(a.check("plugin:process|exit", "main"));
    EXPECT_FALSE(a.check("plugin:dialog|save", "main"));
    EXPECT_TRUE(a.check("plugin:dialog|open", "main"));
}

TEST(CommandAuthority, OpenerScopeAllowsTheVendorsPagesOnly) {
    auto a = CommandAuthority::murmel();
    auto g = a.check("plugin:opener|open_url", "main");
    ASSERT_TRUE(g);
    ASSERT_EQ((*g)->scope, 1);
    auto const* s = a.scope(1);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->allows_url("https://console.deepgram.com/project/1"));
    EXPECT_TRUE(s->allows_url("https://developers.deepgram.com/docs"));
    EXPECT_TRUE(s->allows_url("https://deepgram.com/pricing"));
    // Two of these put the allowed name where it is not the host: at the front of a longer host
    // name, and as the user name before "@". Others differ in the scheme or hold a space.
    for (std::string u :
         {"mailto:a@b.c", "tel:123", "http://deepgram.com/", "https://deepgram.com.evil.test/",
          "https://example.com/", "https://deepgram.com@evil.test/", "https://deepgram.com/a b"})
        EXPECT_FALSE(s->allows_url(u)) << u;
    EXPECT_EQ(url_refusal("tel:1"), "Not allowed to open url tel:1");
}

TEST(AppCommands, NamesMatchExactly) {
    EXPECT_EQ(app_commands().size(), 47u);
    EXPECT_TRUE(find_app_command("attach"));
    EXPECT_TRUE(find_app_command("list_recent_sessions"));
    EXPECT_TRUE(find_app_command("voice_rule_uninstall"));
    for (std::string n : {"Attach", "ATTACH", "attach ", "", "ui", "list_recent_sessionsX"})
        EXPECT_FALSE(find_app_command(n)) << n;
}

TEST(PagePolicy, AddsDigestsNonceAndOurSocketOnly) {
    std::vector<std::string> d = {"'sha256-AAA='", "'sha256-BBB='"};
    auto p = page_policy("ws://127.0.0.1:9/ipc", d, "n0nce");
    // The digests follow 'self' in script-src in the order given, and connect-src names the socket
    // alone, without 'self'.
    EXPECT_EQ(
        p,
        "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB='; style-src 'self' 'unsafe-inline' "
        "'nonce-n0nce'; img-src 'self' data: blob:; font-src 'self'; connect-src ws://127.0.0.1:9/ipc; "
        "worker-src 'self' blob:; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors "
        "'none'");
    // The exact lengths make an edit of either constant fail here, unless it keeps the length.
    EXPECT_EQ(kProductionPolicy.size(), 260u);
    EXPECT_EQ(kDevelopmentPolicy.size(), 354u);
}

}  // namespace
}  // namespace mrm::shell
