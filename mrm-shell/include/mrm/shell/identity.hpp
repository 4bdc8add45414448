// Who the application is and how its pages may behave: fixed when the program is built.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace mrm::shell {

inline constexpr std::string_view kProductName = "murmel";
inline constexpr std::string_view kVersion = "0.1.7";
// Names the per-user folders; never changes between releases.
inline constexpr std::string_view kAppId = "io.murmel.Murmel";
inline constexpr std::string_view kDescription =
    "murmel desktop: the desktop shell and the only part that runs the web views";

// The policies as written; the server replaces the command endpoint of connect-src by its own
// WebSocket address and adds the script digests and the style nonce per page (page_policy).
inline constexpr std::string_view kProductionPolicy =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "font-src 'self'; connect-src ipc: http://ipc.localhost; worker-src 'self' blob:; object-src 'none'; "
    "base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kDevelopmentPolicy =
    "default-src 'self'; script-src 'self' 'unsafe-inline' 'unsafe-eval' http://localhost:1420; style-src "
    "'self' "
    "'unsafe-inline'; img-src 'self' data: blob:; font-src 'self'; connect-src ipc: http://ipc.localhost "
    "http://localhost:1420 ws://localhost:1420; worker-src 'self' blob:; object-src 'none'; base-uri 'none'; "
    "form-action 'none'; frame-ancestors 'none'";
inline constexpr std::string_view kDevelopmentServer = "http://localhost:1420/";

// The placeholder each page's inline style element carries as its nonce.
inline constexpr std::string_view kStyleNoncePlaceholder = "__MRM_STYLE_NONCE__";

// Where a page's policy travels: its response's header, or a <meta> element opening its document,
// which cannot carry frame-ancestors (the browser ignores it there and says so).
enum class PolicyCarrier { header, meta };

// The production policy for one page response: script-src gains `digests`, style-src the nonce,
// and connect-src names only `ipc_url` (our WebSocket, "ws://127.0.0.1:<port>/ipc").
std::string page_policy(std::string_view ipc_url, std::span<std::string const> digests,
                        std::string_view style_nonce, PolicyCarrier carrier = PolicyCarrier::header);

}  // namespace mrm::shell
