/*
 * Turns the runtime's error values into short phrases for messages. Each view points at a string
 * literal, so it stays valid for the whole run and nobody frees it.
 */
#include "mrm/rt/error.hpp"

namespace mrm::rt {

std::string_view to_text(RtError e) noexcept {
    switch (e) {
        case RtError::already_installed:
            return "a runtime is already installed";
        case RtError::not_installed:
            return "no runtime is installed";
        case RtError::thread_start:
            return "could not start a thread";
        case RtError::not_supported:
            return "not supported here";
    }
    // Reached by a value that has no case above.
    return "runtime error";
}

std::string_view to_text(SendErrorKind k) noexcept {
    return k == SendErrorKind::full ? "channel is full" : "channel is closed";
}

std::string_view to_text(RecvError e) noexcept {
    return e == RecvError::empty ? "channel is empty" : "channel is closed";
}

}  // namespace mrm::rt
