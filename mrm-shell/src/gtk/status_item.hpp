// Our tray icon on the session bus: a StatusNotifierItem (org.kde.StatusNotifierItem) whose
// menu is exported as com.canonical.dbusmenu. Our own rather than an indicator library's, since
// those hand on menu clicks only and the icon's own clicks matter here. Main thread only.
#pragma once

#include <mrm/shell/gtk_shell.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::shell::sni {

struct Handlers {
    std::function<void()> click;                     // a left click (the host's Activate)
    std::function<void()> double_click;              // the second of two clicks within the double-click time
    std::function<void(int x, int y)> context_menu;  // a host that shows no menu of its own asks
    std::function<void(std::string_view id)> menu;   // an enabled entry was chosen
};

class StatusItem {
  public:
    // Exports the item and its menu and registers with the StatusNotifierWatcher whenever one is
    // on the bus. "no session bus: …" without one.
    static std::expected<std::unique_ptr<StatusItem>, std::string> start(std::vector<TrayItem> const& items,
                                                                         std::uint8_t look,
                                                                         std::string tooltip,
                                                                         Handlers handlers);
    ~StatusItem();
    StatusItem(StatusItem const&) = delete;
    StatusItem& operator=(StatusItem const&) = delete;

    void set_icon(std::uint8_t look);
    void set_tooltip(std::string text);
    void set_label(std::string const& id, std::string const& text);
    void set_shortcut(std::string const& id, std::string_view accel);  // none when it does not parse
    void set_checked(std::string const& id, bool checked);
    void set_enabled(std::string const& id, bool enabled);

    // A watcher took the item: some panel can show it.
    [[nodiscard]] bool registered() const;

    struct Impl;

  private:
    explicit StatusItem(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace mrm::shell::sni
