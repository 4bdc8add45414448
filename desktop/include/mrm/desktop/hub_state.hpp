// The hub's mirror of everything the windows display, what each event does to
// it, and the tray status derived from it.
#pragma once

#include <mrm/types/ui/event.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace mrm::desktop {

using types::ui::SessionSnapshot;
using types::ui::UiEvent;

// Which tray icon to draw.
enum class TrayLook : std::uint8_t { NotConnected, Listening, Speaking, Working, NeedsYou, Quiet };

struct TrayStatus {
    std::string header = "murmel \xc2\xb7 not connected";       // at most 120 characters
    std::string tooltip = "murmel \xe2\x80\x94 not connected";  // at most 127 characters
    types::ui::InputMode mode = types::ui::InputMode::Handsfree;
    bool muted = false;
    bool connected = false;   // a connection whose dot is ok
    bool in_session = false;  // a connection at all: also while its agent is offline or restarting
    // A session the user can end: also while its agent is offline, restarting or out of reach.
    bool can_disconnect = false;
    TrayLook look = TrayLook::NotConnected;
    friend bool operator==(TrayStatus const&, TrayStatus const&) = default;
};

inline constexpr std::size_t kTrayHeaderChars = 120;
inline constexpr std::size_t kTrayTooltipChars = 127;

// The state before any event: splash, mic off, hands-free, nothing connected,
// the given settings.
SessionSnapshot initial_state(types::ui::SettingsPtr settings);

// The cloud engines' names as the windows show them: Flux for recognition and the chosen
// synthesis engine ("Flux TTS" or "Aura-2").
types::ui::EngineInfo cloud_engine_info(types::settings::TtsEngineChoice tts);

// An engine event names the side it is about (the other side's name is empty): the shown
// record keeps the other side's name, and takes the kind, latency and voice the event carries.
types::ui::EngineInfo merge_engine(types::ui::EngineInfo const& shown, types::ui::EngineInfo const& update);

// Changes the state as the event says. Patches, steps and plans for an item
// that is missing or of another kind change nothing; a snapshot without a
// state is ignored.
void apply(SessionSnapshot& state, UiEvent const& event);

// A pure function of the state.
TrayStatus tray_status(SessionSnapshot const& state);

// The text cut to `n` Unicode scalar values: its first n-1 followed by "…"
// when it is longer, otherwise unchanged.
std::string cut_to_chars(std::string_view text, std::size_t n);

// The last part of a folder path, trailing '/' and '\' ignored.
std::string_view folder_name(std::string_view path) noexcept;

}  // namespace mrm::desktop
