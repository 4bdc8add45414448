// The error every user-interface command answers with: a kind the pages
// switch on and a message they show.
#pragma once

#include <mrm/json.hpp>

#include <cstdint>
#include <string>
#include <string_view>

namespace mrm::desktop {

enum class CmdErrorKind : std::uint8_t {
    NotWired,
    Invalid,
    Forbidden,
    Keyring,
    NotConnected,
    Busy,
    Timeout,
    Io,
    Window,
    Internal,
};
MRM_ENUM(CmdErrorKind,
         (NotWired, Invalid, Forbidden, Keyring, NotConnected, Busy, Timeout, Io, Window, Internal),
         .module = "murmel_lib::commands", .rename = ::mrm::json::Rename::CamelCase)

struct CmdError {
    CmdErrorKind kind = CmdErrorKind::Internal;
    std::string message;

    static CmdError invalid(std::string m) { return {CmdErrorKind::Invalid, std::move(m)}; }
    static CmdError busy(std::string m) { return {CmdErrorKind::Busy, std::move(m)}; }
    static CmdError io(std::string m) { return {CmdErrorKind::Io, std::move(m)}; }
    static CmdError internal(std::string m) { return {CmdErrorKind::Internal, std::move(m)}; }

    // The kind's prefix and the message: "invalid input: folder must be …".
    [[nodiscard]] std::string display() const;
    friend bool operator==(CmdError const&, CmdError const&) = default;
};
MRM_RECORD(CmdError, (kind, message), .module = "murmel_lib::commands")

// The prefix of a kind's display text ("not wired yet: ", "invalid input: ", …).
std::string_view cmd_error_prefix(CmdErrorKind kind) noexcept;

}  // namespace mrm::desktop
