#pragma once
// Log targets the default filter keeps at "warn" (chatty infrastructure). Components in these
// roles log under exactly these names.
#include <array>
#include <string_view>

namespace mrm::log::targets {

inline constexpr std::string_view kWindowing = "mrm_shell::gtk";
inline constexpr std::string_view kWebView = "mrm_shell::webview";
inline constexpr std::string_view kWebSocketClient = "mrm_net::websocket";
inline constexpr std::string_view kWebSocketServer = "mrm_shell::ipc";
inline constexpr std::string_view kTls = "mrm_net::tls";
inline constexpr std::string_view kHttp = "mrm_net::http";
inline constexpr std::string_view kHttpClient = "mrm_net::http_client";
inline constexpr std::string_view kCredentialStore = "mrm_platform::keyring";

inline constexpr std::array<std::string_view, 8> kQuiet = {
    kWindowing, kWebView, kWebSocketClient, kWebSocketServer, kTls, kHttp, kHttpClient, kCredentialStore};

// The panic hook's target.
inline constexpr std::string_view kPanic = "murmel::panic";

}  // namespace mrm::log::targets
