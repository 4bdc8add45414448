// Which window's page may invoke which command.
//
// The table maps a command key (an application command's name, or "plugin:<plugin>|<command>"
// for the shell's own) to its grants, one per window label. A page reaches the table only
// through the label its connection's token chose; a label without grants ("main" and "widget"
// are the only ones) may invoke nothing.
#pragma once

#include <cstddef>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::shell {

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kWidgetLabel = "widget";

// Allowed values of a command that takes an address (the link opener): "https://host/*"
// patterns, matched by their part before the final '*'.
struct CommandScope {
    std::vector<std::string> allow;
    [[nodiscard]] bool allows_url(std::string_view url) const;
};

struct Grant {
    std::string window;
    int scope = 0;  // 0: none
};

class CommandAuthority {
  public:
    // The two capabilities of the application: everything for "main", the widget's nine
    // commands, the logger and dragging for "widget".
    static CommandAuthority murmel();

    // The grant that lets `window` invoke `key`, or the refusal text
    // "Command {key} not allowed by ACL".
    [[nodiscard]] std::expected<Grant const*, std::string> check(std::string_view key,
                                                                 std::string_view window) const;
    [[nodiscard]] CommandScope const* scope(int number) const;

    [[nodiscard]] std::size_t command_count() const { return table_.size(); }
    [[nodiscard]] std::size_t grant_count() const;
    [[nodiscard]] std::map<std::string, std::vector<Grant>, std::less<>> const& table() const {
        return table_;
    }

  private:
    std::map<std::string, std::vector<Grant>, std::less<>> table_;  // byte order of the keys
    std::vector<CommandScope> scopes_;                              // number n at n - 1
};

// "Command {key} not allowed by ACL".
std::string acl_refusal(std::string_view key);
// "Not allowed to open url {url}".
std::string url_refusal(std::string_view url);

}  // namespace mrm::shell
