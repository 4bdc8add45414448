// The push-to-talk key's events, as the hook emits them and the engine takes them.
#pragma once

#include <cstdint>
#include <string_view>

namespace mrm::types {

// Every Down is followed by exactly one Up or Cancelled.
enum class PttEvent : std::uint8_t { Down, Up, Cancelled };

constexpr std::string_view to_text(PttEvent e) noexcept {
    switch (e) {
        case PttEvent::Down:
            return "Down";
        case PttEvent::Up:
            return "Up";
        case PttEvent::Cancelled:
            return "Cancelled";
    }
    return "?";
}

}  // namespace mrm::types
