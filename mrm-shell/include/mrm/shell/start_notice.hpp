// A start that fails before any window exists tells its user on the desktop: started from a menu,
// nobody reads its standard error.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace mrm::shell {

inline constexpr std::string_view kNotificationService = "org.freedesktop.Notifications";

// A desktop notification that stays until dismissed, sent on the session bus to `service` (the
// desktop's notification server). The error's text when there is no bus or nobody took it.
std::expected<void, std::string> notify_start_failure(
    std::string_view title, std::string_view body, std::string_view service = kNotificationService,
    std::chrono::milliseconds wait = std::chrono::seconds(3));

}  // namespace mrm::shell
