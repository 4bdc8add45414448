/*
 * Turns a command error into one line of text: the kind picks a fixed prefix that ends in a colon
 * and a space, and the message follows it unchanged.
 */
#include <mrm/desktop/cmd_error.hpp>

namespace mrm::desktop {

std::string_view cmd_error_prefix(CmdErrorKind kind) noexcept {
    switch (kind) {
        case CmdErrorKind::NotWired:
            return "not wired yet: ";
        case CmdErrorKind::Invalid:
            return "invalid input: ";
        case CmdErrorKind::Forbidden:
            return "forbidden: ";
        case CmdErrorKind::Keyring:
            return "credential store: ";
        case CmdErrorKind::NotConnected:
            return "not connected: ";
        case CmdErrorKind::Busy:
            return "busy: ";
        case CmdErrorKind::Timeout:
            return "timeout: ";
        case CmdErrorKind::Io:
            return "i/o: ";
        case CmdErrorKind::Window:
            return "window: ";
        case CmdErrorKind::Internal:
            return "internal: ";
    }
    // Reached only by a value outside the kinds above; display() then gives the bare message.
    return "";
}

std::string CmdError::display() const {
    std::string out(cmd_error_prefix(kind));
    out += message;
    return out;
}

}  // namespace mrm::desktop
