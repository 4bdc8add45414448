/*
 * Folds UI events into one session snapshot and derives the tray's status from it. initial_state
 * makes the snapshot, apply changes it in place for an event, and tray_status reads it and builds
 * the look, the menu header and the tooltip. Nothing here takes a lock or keeps state between
 * calls, so the caller must guard the snapshot; the hub does so with its mutex. An event has to be
 * applied before tray_status is asked, or the tray shows the state before it.
 */
#include <mrm/desktop/hub_state.hpp>

#include <utility>

namespace mrm::desktop {
namespace ev = types::ui::ev;
namespace item = types::ui::item;
using types::ui::Phase;

namespace {

// Joins the call operators of several lambdas so that std::visit picks one by the event's type.
// apply passes no catch-all lambda, so an event kind without a handler there fails to compile.
template <class... F>
struct Overload : F... {
    using F::operator()...;
};

// Updates almost always name one of the newest items: look from the end.
types::ui::TranscriptItem* find_item(SessionSnapshot& s, std::string_view id) {
    for (auto it = s.transcript.rbegin(); it != s.transcript.rend(); ++it)
        if (types::ui::item_id(*it) == id) return &*it;
    // Null means that no item has this id. A pointer found is into the transcript itself, so use
    // it before the transcript changes again.
    return nullptr;
}

// Null both for an unknown id and for an item of another kind; apply ignores the event in either
// case.
item::Work* find_work(SessionSnapshot& s, std::string_view id) {
    auto* it = find_item(s, id);
    return it ? std::get_if<item::Work>(it) : nullptr;
}

// Counts bytes, not characters. A revised text is kept beside the original, so both count.
std::size_t words_bytes(types::ui::ComposerWords const& w) {
    return w.text.size() + (w.revised ? w.revised->size() : 0);
}

// The newest words kept within the snapshot's bounds; the newest alone stays whatever its size.
void keep_composer(SessionSnapshot& s, ev::ComposerDraft const& e) {
    auto& kept = s.composer;
    // Words that carry no number are kept under 0; the hub numbers them before they get here.
    kept.push_back({.id = e.id.value_or(0), .text = e.text, .draft = e.draft, .revised = e.revised});
    std::size_t bytes = 0;
    for (auto const& w : kept) bytes += words_bytes(w);
    std::size_t drop = 0;
    // Counts how many of the oldest entries must go until both bounds hold. With a byte bound of
    // 100 and entries of 60, 30 and 50 bytes, the sum is 140; dropping the first leaves 80 and the
    // loop stops. The "> 1" test is what spares the newest entry.
    while (kept.size() - drop > 1 &&
           (kept.size() - drop > types::ui::kMaxComposerWords || bytes > types::ui::kMaxComposerBytes)) {
        bytes -= words_bytes(kept[drop]);
        ++drop;
    }
    kept.erase(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(drop));
}

// In UTF-8 a byte of the form 10xxxxxx continues a character. For 0xC2 0xB7 the first byte masks
// to 0xC0 and starts a character, the second masks to 0x80 and does not.
bool is_continuation(unsigned char c) {
    return (c & 0xC0) == 0x80;
}

}  // namespace

types::ui::EngineInfo cloud_engine_info(types::settings::TtsEngineChoice tts) {
    types::ui::EngineInfo e;
    e.kind = types::ui::EngineKind::Deepgram;
    e.stt = "Deepgram Flux";
    e.tts = tts == types::settings::TtsEngineChoice::Aura2 ? "Aura-2" : "Flux TTS";
    return e;
}

// An empty name or an unset value in the update means "not said" and leaves what is shown. Merging
// the result in once more changes nothing, which the hub relies on when it applies an engine event
// twice.
types::ui::EngineInfo merge_engine(types::ui::EngineInfo const& shown, types::ui::EngineInfo const& update) {
    types::ui::EngineInfo out = shown;
    if (!update.stt.empty()) out.stt = update.stt;
    if (!update.tts.empty()) out.tts = update.tts;
    // The kind follows a named side: an update with just a latency or a voice cannot switch it.
    if (!update.stt.empty() || !update.tts.empty()) out.kind = update.kind;
    if (update.latency_ms) out.latency_ms = update.latency_ms;
    if (update.voice) out.voice = update.voice;
    return out;
}

SessionSnapshot initial_state(types::ui::SettingsPtr settings) {
    SessionSnapshot s;
    // Must come before the move below, which leaves the pointer null. Without settings the engine
    // keeps its default values.
    if (settings) s.engine = cloud_engine_info(settings->tts.engine);
    s.settings = std::move(settings);
    return s;
}

// Sequence numbers are not stored here. Reactions, toasts and banners leave the snapshot as it is;
// the hub keeps banners and waiting toasts itself.
void apply(SessionSnapshot& s, UiEvent const& event) {
    std::visit(Overload{
                   [&](ev::Snapshot const& e) {
                       if (e.state) s = *e.state;
                   },
                   [&](ev::Phase const& e) {
                       s.phase = e.phase;
                       s.sub = e.sub;
                   },
                   [&](ev::Mic const& e) { s.mic = e.mic; },
                   [&](ev::Mode const& e) { s.mode = e.mode; },
                   [&](ev::Engine const& e) { s.engine = merge_engine(s.engine, e.engine); },
                   [&](ev::Conn const& e) { s.conn = e.conn; },
                   [&](ev::YouCaption const& e) {
                       s.you_caption = types::ui::YouCaption{e.text, e.stable_chars, e.is_final};
                   },
                   [&](ev::WispCaption const& e) {
                       s.wisp_caption = types::ui::WispCaption{e.utterance_id, e.text, e.cut};
                   },
                   [&](ev::TranscriptAppend const& e) { types::ui::append_item(s.transcript, e.item); },
                   [&](ev::TranscriptPatch const& e) {
                       if (auto* it = find_item(s, e.id)) types::ui::apply_patch(*it, e.patch);
                   },
                   [&](ev::WorkStep const& e) {
                       item::Work* w = find_work(s, e.work_id);
                       if (!w) return;
                       for (auto& step : w->steps)
                           if (step.id == e.step.id) {
                               // A known step is replaced where it stands, so the order of steps
                               // holds; an unknown one goes to the end.
                               step = e.step;
                               return;
                           }
                       w->steps.push_back(e.step);
                   },
                   [&](ev::WorkPlan const& e) {
                       if (item::Work* w = find_work(s, e.work_id)) w->plan = e.plan;
                   },
                   [&](ev::Permission const& e) { s.permission = e.request; },
                   [&](ev::Reaction const&) {},
                   [&](ev::Toast const&) {},
                   [&](ev::Banner const&) {},
                   [&](ev::Settings const& e) {
                       if (e.settings) s.settings = e.settings;
                   },
                   [&](ev::Navigate const& e) { s.screen = e.screen; },
                   [&](ev::WidgetMode const& e) { s.widget_mode = e.mode; },
                   [&](ev::TranscriptClear const&) {
                       // Captions and composer words go with the transcript they belong to, while
                       // phase, microphone, connection and a pending permission stay. The new
                       // conversation number tells the emptied transcript from the one before.
                       s.transcript.clear();
                       s.you_caption.reset();
                       s.wisp_caption.reset();
                       s.composer.clear();
                       s.conversation = types::ui::next_seq(s.conversation);
                   },
                   [&](ev::AgentConfig const& e) { s.agent_config = e.options; },
                   [&](ev::ComposerDraft const& e) { keep_composer(s, e); },
                   [&](ev::Connecting const& e) { s.connecting = e.target; },
               },
               static_cast<UiEvent::variant const&>(event));
}

// Trailing separators go first, so "/src/app/" gives "app" and not an empty name; "/" alone gives
// an empty one. The result points into the caller's path and must not outlive it.
std::string_view folder_name(std::string_view path) noexcept {
    while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
    auto cut = path.find_last_of("/\\");
    return cut == std::string_view::npos ? path : path.substr(cut + 1);
}

// Cuts to n code points, the ellipsis included, and does not split a UTF-8 sequence. With n = 4,
// "abcdef" sets keep to 3 at "d", passes the limit at "e" and becomes "abc" plus the ellipsis;
// "abcd" comes back whole.
std::string cut_to_chars(std::string_view text, std::size_t n) {
    std::size_t chars = 0;
    std::size_t keep = text.size();  // byte length of the first n-1 characters
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_continuation(static_cast<unsigned char>(text[i]))) continue;
        if (chars + 1 == n) keep = i;
        if (++chars > n) {
            std::string out(text.substr(0, n == 0 ? 0 : keep));
            if (n > 0) out += "\xe2\x80\xa6";
            return out;
        }
    }
    return std::string(text);
}

namespace {

// Phases in which the session's agent cannot take a prompt, whatever its dot says.
bool agent_away(Phase p) {
    return p == Phase::Connecting || p == Phase::Restarting || p == Phase::Offline || p == Phase::Ended;
}

// What a session whose agent cannot take a prompt is doing, in the main window's words.
std::string_view away_word(SessionSnapshot const& s) {
    // The phase is asked before the connection's dot. In the phases not listed the dot decides, so
    // s.conn must be set there; tray_status calls this just when it is.
    switch (s.phase) {
        case Phase::Offline:
            return "agent offline";
        case Phase::Restarting:
            return "restarting";
        case Phase::Connecting:
            return "connecting";
        case Phase::Ended:
            return "disconnected";
        default:
            break;
    }
    // A server out of reach mid-session: its connector is trying again.
    if (s.conn->dot == types::ui::ConnDot::Connecting) return "lost contact, trying again";
    return "disconnected";
}

}  // namespace

TrayStatus tray_status(SessionSnapshot const& s) {
    TrayStatus t;
    // A session whose dot is not Ok counts as in session but not as connected.
    t.connected = s.conn && s.conn->dot == types::ui::ConnDot::Ok;
    t.in_session = s.conn.has_value();
    // The session screen's own Disconnect is offered in every phase that screen shows.
    t.can_disconnect = s.conn && s.phase != Phase::Splash && s.phase != Phase::Onboarding &&
                       s.phase != Phase::Home && s.phase != Phase::Connecting && s.phase != Phase::Ended;
    t.muted = s.mic == types::ui::MicState::Muted;
    t.mode = s.mode;
    const bool needs = s.permission.has_value() || s.phase == Phase::Asking;
    const bool voice_off = t.connected && s.mic == types::ui::MicState::Off;
    std::string_view word;
    // The first match wins, so the order is the priority: a muted session with a pending
    // permission shows "needs you", and a muted one that is working shows "muted".
    if (needs) {
        word = "needs you";
        t.look = TrayLook::NeedsYou;
    } else if (t.muted) {
        word = "muted";
        t.look = TrayLook::Quiet;
    } else if (s.phase == Phase::Offline) {
        word = "offline";
        t.look = TrayLook::Quiet;
    } else if (t.connected && (s.phase == Phase::Sent || s.phase == Phase::Thinking ||
                               s.phase == Phase::Working || s.phase == Phase::Restarting)) {
        word = "working";
        t.look = TrayLook::Working;
    } else if (t.connected && s.phase == Phase::Speaking) {
        word = "speaking";
        t.look = TrayLook::Speaking;
    } else if (voice_off) {
        // Nothing listens (no key, the speech service given up, no microphone): not "listening".
        word = "typing only";
        t.look = TrayLook::Quiet;
    } else if (t.connected && s.mic == types::ui::MicState::Paused) {
        // Paused while the user types or while another app holds the microphone: nothing listens.
        word = "paused";
        t.look = TrayLook::Quiet;
    } else if (t.connected) {
        word = "listening";
        t.look = TrayLook::Listening;
    } else {
        word = "not connected";
        t.look = TrayLook::NotConnected;
    }
    // In a session the agent of which is offline, restarting or out of reach: the tray says that,
    // not that nothing is connected, nor that it is connected.
    const bool away = s.conn && (!t.connected || agent_away(s.phase));
    // Replaces the word but not the look: a connected session that is restarting reads
    // "restarting" and keeps the Working look. A wait for the user and a mute keep their own word.
    if (away && !needs && !t.muted) word = away_word(s);
    constexpr std::string_view dot = " \xc2\xb7 ";
    constexpr std::string_view dash = " \xe2\x80\x94 ";
    std::string header;
    std::string tooltip = "murmel";
    tooltip += dash;
    // For agent "A" in "/src/app" while offline, the header names "A", "app" and "agent offline".
    // The header gives the away word even when the tooltip says "muted" or "needs you".
    if (away) {
        header = s.conn->agent_label;
        header += dot;
        header += folder_name(s.conn->folder);
        header += dot;
        header += away_word(s);
        tooltip += s.conn->agent_label;
        tooltip += dot;
    } else if (t.connected) {
        header = "Connected to ";
        header += s.conn->agent_label;
        header += dot;
        header += folder_name(s.conn->folder);
        header += dot;
        if (voice_off)
            header += "voice off";
        else
            header += s.engine.stt;
        tooltip += s.conn->agent_label;
        tooltip += dot;
    } else {
        header = "murmel";
        header += dot;
        header += "not connected";
    }
    tooltip += word;
    // Cut last, from the end, so that the joined text with its separators fits; the dot and the
    // dash count as one character each.
    t.header = cut_to_chars(header, kTrayHeaderChars);
    t.tooltip = cut_to_chars(tooltip, kTrayTooltipChars);
    return t;
}

}  // namespace mrm::desktop
