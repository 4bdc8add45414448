// The per-user settings tree: a schema version and 24 sections.
//
// Each record and enum is declared once; its member list, JSON names
// (camelCase), defaults (the member initialisers), documentation texts and
// container-default marker drive the writers, the readers, ==, the debug text
// and the type description alike. A value-initialised record is its default:
// `Settings{}` is the default tree and `ShortcutSettings{}` the default
// shortcuts. The records check no ranges or lengths; the settings store does
// when a change is applied.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/types/ui/state.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mrm::types::settings {

// Defines the settings data as plain aggregates held by value: enums first, then one struct per
// section, then a root struct that nests the sections. Next to each type, a macro call lists its
// enumerators or members, and that list is what the JSON code works from. Two local macros fill in
// the module, the camelCase names and, for records, the container default; both are undefined
// again before the header ends. Order matters, because a type must be declared before a record
// that holds it. Copying the root copies each string and list in it, so two trees share nothing.
inline constexpr std::string_view kModule = "mrm_types::settings";
// The initial value of `Settings::schema_version`. The loader declared in stored.hpp forces the
// version to 1, so raising this constant alone would make a fresh tree and a loaded one differ in
// that member and compare unequal.
inline constexpr std::uint32_t kSchemaVersion = 1;

using ui::InputMode;

// ---- enumerations -------------------------------------------------------------

#define MRM_SETTINGS_ENUM_(E, ENUMERATORS, ...)                         \
    MRM_ENUM(E, ENUMERATORS, .module = ::mrm::types::settings::kModule, \
             .rename = ::mrm::json::Rename::CamelCase __VA_OPT__(, ) __VA_ARGS__)

enum class EngineMode : std::uint8_t { Auto, Deepgram, OnDevice };
// With no arguments after the enumerators, `__VA_OPT__` drops the comma too, so the attribute list
// stays well formed. The rename gives `OnDevice` the JSON name "onDevice"; renaming an enumerator
// therefore changes what stored files must contain.
MRM_SETTINGS_ENUM_(EngineMode, (Auto, Deepgram, OnDevice))

enum class EngineChoice : std::uint8_t { Deepgram, LocalPack, Windows };
MRM_SETTINGS_ENUM_(EngineChoice, (Deepgram, LocalPack, Windows))

enum class DeepgramRegion : std::uint8_t { Auto, Us, Eu, In, Au };
MRM_SETTINGS_ENUM_(DeepgramRegion, (Auto, Us, Eu, In, Au))

enum class TtsEngineChoice : std::uint8_t { Flux, Aura2 };
// Documentation texts are data for the type description. The leading space belongs to the text, so
// trimming it changes the description.
MRM_SETTINGS_ENUM_(TtsEngineChoice, (Flux, Aura2),
                   .members = {{.member = "Flux", .doc = " Flux TTS `/v2/speak` (U1 default)."}})

enum class OfflineTtsEngine : std::uint8_t { Supertonic, Kokoro, Windows };
MRM_SETTINGS_ENUM_(OfflineTtsEngine, (Supertonic, Kokoro, Windows),
                   .members = {{.member = "Supertonic",
                                .doc = " Supertonic 3 (espeak-free; U2 default under Apache-2.0)."}})

enum class ReplyLength : std::uint8_t { Short, Normal, Long };
// The sentence and character limits stand here as documentation text, not as values. Editing them
// changes the description and leaves the limits applied elsewhere as they were. The default,
// Normal, is chosen in `SpeakSettings`; a bare `ReplyLength{}` is Short.
MRM_SETTINGS_ENUM_(ReplyLength, (Short, Normal, Long),
                   .members = {{.member = "Short", .doc = " 2 sentences / 200 chars."},
                               {.member = "Normal", .doc = " 3 sentences / 320 chars."},
                               {.member = "Long", .doc = " 5 sentences / 600 chars."}})

enum class SayStart : std::uint8_t { Eager, WholeLine, TurnEnd };
MRM_SETTINGS_ENUM_(SayStart, (Eager, WholeLine, TurnEnd),
                   .members = {{.member = "Eager",
                                .doc = " Speak each complete `<say>` sentence immediately (A-5)."}})

enum class TurnDetection : std::uint8_t { Smart, Manual };
MRM_SETTINGS_ENUM_(TurnDetection, (Smart, Manual))

enum class Verbosity : std::uint8_t { Quiet, Milestones, Silent, Chatty };
// The enumerators are not sorted by how much is spoken: Silent (2) stands between Milestones (1)
// and Chatty (3), and Quiet is 0. Compare them by name, not with `<`. Raw strings are used for the
// texts that contain quotation marks.
MRM_SETTINGS_ENUM_(Verbosity, (Quiet, Milestones, Silent, Chatty),
                   .members = {
                       {.member = "Quiet", .doc = R"( "Show progress, stay quiet" (default).)"},
                       {.member = "Silent",
                        .doc = R"( "Silent until done" — permissions and fatal errors are still spoken.)"}})

enum class WhileBusy : std::uint8_t { Hold, Steer };
MRM_SETTINGS_ENUM_(WhileBusy, (Hold, Steer))

enum class KiroEngine : std::uint8_t { Auto, V3, V2 };
MRM_SETTINGS_ENUM_(KiroEngine, (Auto, V3, V2),
                   .members = {{.member = "Auto", .doc = " v3, fall back to v2."}})

enum class Theme : std::uint8_t { Light, Dark, System };
// A bare `Theme{}` is Light, while `UiSettings` starts at System, so take the default from the
// record and not from the enum.
MRM_SETTINGS_ENUM_(Theme, (Light, Dark, System))

enum class UiStyle : std::uint8_t { Ink, Soft };
MRM_SETTINGS_ENUM_(UiStyle, (Ink, Soft))

enum class WidgetPosition : std::uint8_t { BottomRight, BottomLeft, TopRight, TopLeft, Mini };
// Mini is not a corner, so code that derives a screen corner from this value needs a separate case
// for it.
MRM_SETTINGS_ENUM_(WidgetPosition, (BottomRight, BottomLeft, TopRight, TopLeft, Mini))

enum class WispMotion : std::uint8_t { Full, Reduced, Off };
// The stored value stays Full even when motion ends up reduced at run time, so reading the setting
// alone does not tell which motion is shown.
MRM_SETTINGS_ENUM_(WispMotion, (Full, Reduced, Off),
                   .members = {
                       {.member = "Full",
                        .doc = " Full, or Reduced when Windows animations are off (resolved at runtime)."}})

enum class Retention : std::uint8_t { Forever, Days90, Days30, DontKeep };
// Forever comes first, so a bare `Retention{}` keeps everything; the 90-day default exists through
// the initialiser in `PrivacySettings`.
MRM_SETTINGS_ENUM_(Retention, (Forever, Days90, Days30, DontKeep),
                   .members = {{.member = "Days90", .doc = " U8 default."}})

enum class LogLevel : std::uint8_t { Info, Debug };
MRM_SETTINGS_ENUM_(LogLevel, (Info, Debug))

#undef MRM_SETTINGS_ENUM_

// ---- records ------------------------------------------------------------------
// Every record: camelCase keys both ways, container default (a missing key
// keeps its default), compared member by member.

#define MRM_SETTINGS_RECORD_(T, MEMBERS, ...)                         \
    MRM_RECORD(T, MEMBERS, .module = ::mrm::types::settings::kModule, \
               .rename = ::mrm::json::Rename::CamelCase, .def = true __VA_OPT__(, ) __VA_ARGS__)

struct EngineSettings {
    EngineMode mode = EngineMode::Auto;
    // The order of preference, first entry first. The type allows an empty list, a partial one or
    // repeated engines, so a reader must cope with these. Equality is by position: the same three
    // engines in another order count as a change from the default.
    std::vector<EngineChoice> order{EngineChoice::Deepgram, EngineChoice::LocalPack, EngineChoice::Windows};
    bool auto_switch = true;
    // Compares every member in declaration order, including one added later. The macro list below
    // does not grow by itself: a new member must be named there too, or the JSON code does not
    // know it.
    bool operator==(EngineSettings const&) const = default;
};
// An example of the sparse save: with just `auto_switch` turned off, the stored object is
// {"engine":{"autoSwitch":false},"schemaVersion":1}, and loading it takes `mode` and `order` from
// the initialisers. Changing an initialiser therefore also changes the setting for everyone whose
// value equalled the old default, since it was not stored.
MRM_SETTINGS_RECORD_(EngineSettings, (mode, order, auto_switch))

struct DeepgramSettings {
    DeepgramRegion region = DeepgramRegion::Auto;
    bool keyterms = true;
    bool mip_opt_out = false;
    bool operator==(DeepgramSettings const&) const = default;
};
// `.member` refers to a member by its C++ spelling, here "mip_opt_out", while the JSON key is
// "mipOptOut".
MRM_SETTINGS_RECORD_(
    DeepgramSettings, (region, keyterms, mip_opt_out),
    .members = {{.member = "keyterms", .doc = R"( "Improve recognition of project names" (Flux keyterms).)"},
                {.member = "mip_opt_out", .doc = " Deepgram Model Improvement Program opt-out."}})

struct TtsSettings {
    TtsEngineChoice engine = TtsEngineChoice::Flux;
    // This default belongs to the default engine, so the two initialisers must change together.
    // Nothing in the record ties them: setting `engine` to Aura2 leaves a Flux voice here until
    // `voice` is set as well.
    std::string voice = "flux-kit-en";
    // The valid range depends on `engine`: 0.6 fits the Flux range but lies below the Aura one, so
    // a change of engine can put an unchanged speed out of range. The default 1.0 fits both.
    float speed = 1.0f;
    OfflineTtsEngine offline_engine = OfflineTtsEngine::Supertonic;
    // None and an empty string are different values and compare unequal; use none to ask for the
    // default voice.
    std::optional<std::string> offline_voice{};
    bool operator==(TtsSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(TtsSettings, (engine, voice, speed, offline_engine, offline_voice),
                     .members = {
                         {.member = "voice",
                          .doc = " Flux: `flux-kit-en` (U1 default); Aura-2: e.g. `aura-2-thalia-en`."},
                         {.member = "speed", .doc = " 0.5–1.5 (Flux) / 0.7–1.5 (Aura)."},
                         {.member = "offline_voice",
                          .doc = " Voice of the offline engine; `None` = the engine's default voice."}})

// One user pronunciation, an element of `speak.lexicon`.
struct LexiconEntry {
    // A missing key does not make an entry unreadable: {"written":"kubectl"} reads with `spoken`
    // empty. Code that applies entries must be ready for empty texts, and for the same `written`
    // appearing twice, as the list enforces no uniqueness.
    std::string written{};
    std::string spoken{};
    // Held as text and not as an enum, so a misspelled engine name is read without an error at
    // this level.
    std::optional<std::string> engine{};
    bool operator==(LexiconEntry const&) const = default;
};
MRM_SETTINGS_RECORD_(
    LexiconEntry, (written, spoken, engine),
    .members = {{.member = "engine",
                 .doc = " Restrict to one engine (`EngineId` camelCase name); `None` = all engines."}})

struct SpeakSettings {
    bool say_only = true;
    bool permissions = true;
    // Counts sentences, unlike `reply_length`, which picks a named limit. Being unsigned it cannot
    // go negative, but 0 is representable.
    std::uint32_t floor_length = 2;
    ReplyLength reply_length = ReplyLength::Normal;
    SayStart say_start = SayStart::Eager;
    bool typed_wants_say = false;
    // Empty means that the user has added no entries; the seed list is kept apart and does not
    // appear here.
    std::vector<LexiconEntry> lexicon{};
    bool operator==(SpeakSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(
    SpeakSettings, (say_only, permissions, floor_length, reply_length, say_start, typed_wants_say, lexicon),
    .members = {{.member = "say_only",
                 .doc = " Visible guarantee: only the `<say>` line is spoken (always on in v1)."},
                {.member = "permissions", .doc = " Read permission requests aloud (off → earcon + card)."},
                {.member = "floor_length", .doc = " Max spoken floor sentences when `<say>` is missing."},
                {.member = "typed_wants_say", .doc = " Ask for a spoken line on typed prompts."},
                {.member = "lexicon",
                 .doc = " User pronunciations (seed list ships in `mrm_conversation::speakable`)."}})

struct CostSettings {
    bool meter = true;
    // The rates use two units: this one is per minute, the next two are per 1,000 characters. Ten
    // minutes of speech input cost 10 × 0.0065 = 0.065 USD; 2,000 spoken characters cost 2 × 0.045
    // = 0.09 USD with Flux and 2 × 0.03 = 0.06 USD with Aura-2. Divide the character count by
    // 1,000 before multiplying.
    double stt_per_min = 0.0065;
    double flux_tts_per_1k_chars = 0.045;
    double aura_tts_per_1k_chars = 0.03;
    bool operator==(CostSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(CostSettings, (meter, stt_per_min, flux_tts_per_1k_chars, aura_tts_per_1k_chars),
                     .members = {
                         {.member = "meter", .doc = " Show the cost meter."},
                         {.member = "stt_per_min",
                          .doc = " USD per streamed minute of Flux STT (PAYG promo, Sept 2026)."},
                         {.member = "flux_tts_per_1k_chars", .doc = " USD per 1 000 chars of Flux TTS."},
                         {.member = "aura_tts_per_1k_chars", .doc = " USD per 1 000 chars of Aura-2."}})

struct InputSettings {
    // `InputMode` comes from the ui namespace, so its JSON names are set with its own declaration
    // and not by the enum macro of this header.
    InputMode mode = InputMode::Handsfree;
    // None is kept as none, not replaced by the key it resolves to, so the automatic choice can
    // still differ with the keyboard layout. The three push-to-talk members do not depend on
    // `mode` and keep their values while it is Handsfree.
    std::optional<std::string> ptt_key{};
    bool ptt_toggle = false;
    bool ptt_release_mic = false;
    bool operator==(InputSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(InputSettings, (mode, ptt_key, ptt_toggle, ptt_release_mic),
                     .members = {
                         {.member = "ptt_key",
                          .doc = " PTT key name as recorded by the key recorder; `None` = auto (Right Alt, "
                                 "or Right Ctrl on\n AltGr layouts)."}})

struct TurnSettings {
    TurnDetection detection = TurnDetection::Smart;
    // 0.7f is about 0.69999999, not the double 0.7, so `patience == 0.7` is false; compare with a
    // float literal. The defaulted `==` is exact as well: the slightest difference counts as a
    // change from the default.
    float patience = 0.7f;
    bool operator==(TurnSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(TurnSettings, (detection, patience),
                     .members = {{.member = "patience", .doc = " Flux `eot_threshold` 0.6–0.9."}})

struct BargeInSettings {
    bool enabled = true;
    // 0 selects a different way of interrupting, so it must not be used to mean "off"; `enabled`
    // does that. The type holds 0 to 255, and a stream prints a `std::uint8_t` as a character, so
    // widen it before logging.
    std::uint8_t min_words = 2;
    bool operator==(BargeInSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(
    BargeInSettings, (enabled, min_words),
    .members = {
        {.member = "min_words",
         .doc = " Real words needed to interrupt Wisp by talking. Sound alone (fans, keyboard, a cough) "
                "never\n pauses it; a single stop word (\"stop\", \"wait\", …) always does. `0` = legacy: "
                "pause on any\n sound, then confirm with a word."}})

struct CommandSettings {
    bool stop_words = true;
    // Independent of `stop_words`: switching that off leaves the list in place, so the user's
    // words are still there when it is switched on again.
    std::vector<std::string> extra_stop_words{};
    bool operator==(CommandSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(CommandSettings, (stop_words, extra_stop_words),
                     .members = {{.member = "stop_words", .doc = R"( "Say 'stop' to cancel the agent".)"}})

struct MicSettings {
    // Storing the id of the current default device instead of none would pin that device, and
    // later changes of the Windows default would not be followed. An id can also name a device
    // that is no longer present; the record cannot tell.
    std::optional<std::string> device{};
    std::optional<std::string> output_device{};
    bool noise_suppression = true;
    bool echo_cancellation = true;
    bool headphones = false;
    bool auto_pause_on_call = true;
    bool operator==(MicSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(
    MicSettings,
    (device, output_device, noise_suppression, echo_cancellation, headphones, auto_pause_on_call),
    .members = {
        {.member = "device", .doc = " Capture device id; `None` = Windows default (follows changes)."},
        {.member = "output_device", .doc = " Output device id; `None` = Windows default."}})

struct NarrationSettings {
    Verbosity verbosity = Verbosity::Quiet;
    bool operator==(NarrationSettings const&) const = default;
};
// A section with one member is still a JSON object. Members can be added later without changing
// the stored shape, because older files lack the new key and take its initialiser.
MRM_SETTINGS_RECORD_(NarrationSettings, (verbosity))

struct SoundSettings {
    bool turn_chime = false;
    bool operator==(SoundSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(SoundSettings, (turn_chime))

struct FollowupSettings {
    WhileBusy while_busy = WhileBusy::Hold;
    bool operator==(FollowupSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(FollowupSettings, (while_busy))

struct PermissionSettings {
    // On by default, and the sparse save leaves a default out of the file. Changing this
    // initialiser would therefore drop the click for everyone who had left it on.
    bool risky_needs_click = true;
    bool operator==(PermissionSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(PermissionSettings, (risky_needs_click),
                     .members = {{.member = "risky_needs_click",
                                  .doc = R"( "Risky commands need a click" (U7: on, no auto-deny).)"}})

struct KiroSettings {
    bool native = true;
    KiroEngine engine = KiroEngine::Auto;
    bool wrapper = true;
    bool click_to_type = true;
    // Works together with `ide_chat`: turning this on is not enough to hear a chat, as a session
    // id must be set as well. Neither member resets the other.
    bool ide_voice = false;
    std::optional<std::string> ide_chat{};
    bool voice_rule = true;
    // Must start false to stay opt-in. A user who never turned it on has no stored value, so a
    // default of true would grant edits without asking on the next load.
    bool edit_without_asking = false;
    // These names are free text, not enums, so any string is read; whether the agent knows it
    // shows when it is used. None differs from an empty string.
    std::optional<std::string> agent{};
    std::optional<std::string> model{};
    std::optional<std::string> effort{};
    std::optional<std::string> path{};
    bool operator==(KiroSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(
    KiroSettings,
    (native, engine, wrapper, click_to_type, ide_voice, ide_chat, voice_rule, edit_without_asking, agent,
     model, effort, path),
    .members = {
        {.member = "click_to_type", .doc = " Experimental."},
        {.member = "ide_voice",
         .doc = " Kiro IDE voice: murmel writes `~/.kiro/hooks/murmel.json` (a `Stop` hook running\n "
                "`mrm hook`) while this is on, and removes it when it is turned off. Off by default: it is\n "
                "the one file murmel writes under `~/.kiro` (KIRO-IDE-PLAN K-5)."},
        {.member = "ide_chat",
         .doc = " The one Kiro IDE chat (session id) that Kiro IDE voice follows. Every other chat's Stop\n "
                "hook is released untouched; `None` = no chat picked yet, so voice follows none."},
        {.member = "edit_without_asking",
         .doc = R"( `policyPreset:["edit-workspace"]` — explicit opt-in only.)"},
        {.member = "path", .doc = " Binary override; `None` = auto-discover."}})

struct OpenCodeSettings {
    // Some names match those in `KiroSettings`, but the records share nothing: `voice_rule`,
    // `model` and `path` are set separately for each agent, and a member added to one does not
    // appear in the other.
    bool native = true;
    bool attach = true;
    bool voice_rule = true;
    bool companion_plugin = false;
    std::optional<std::string> model{};
    std::optional<std::string> path{};
    bool operator==(OpenCodeSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(OpenCodeSettings, (native, attach, voice_rule, companion_plugin, model, path))

struct AgentsSettings {
    // The one section that nests further sections, as in `agents.kiro.voiceRule`. Recovery on load
    // works on top-level members, so one unreadable value under `kiro` gives up the whole "agents"
    // object and the `opencode` choices go back to their defaults too.
    KiroSettings kiro{};
    OpenCodeSettings opencode{};
    bool operator==(AgentsSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(AgentsSettings, (kiro, opencode))

struct UiSettings {
    Theme theme = Theme::System;
    UiStyle style = UiStyle::Ink;
    bool scanlines = true;
    bool activity_feed = true;
    bool keycap_hint = true;
    bool operator==(UiSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(UiSettings, (theme, style, scanlines, activity_feed, keycap_hint))

struct WidgetSettings {
    WidgetPosition position = WidgetPosition::BottomRight;
    bool always_on_top = true;
    bool auto_expand = true;
    bool show_on_connect = true;
    bool progress = true;
    bool operator==(WidgetSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(WidgetSettings, (position, always_on_top, auto_expand, show_on_connect, progress),
                     .members = {{.member = "progress", .doc = " Current step + elapsed in the widget."}})

struct WispSettings {
    WispMotion motion = WispMotion::Full;
    bool in_transcript = true;
    bool operator==(WispSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(WispSettings, (motion, in_transcript))

struct A11ySettings {
    bool screen_reader_speaks = false;
    bool operator==(A11ySettings const&) const = default;
};
MRM_SETTINGS_RECORD_(A11ySettings, (screen_reader_speaks))

struct ShortcutSettings {
    // Combinations are plain text at this level: nothing here parses them or keeps two actions
    // from holding the same one.
    std::string toggle_widget = "Ctrl+Alt+Space";
    std::string toggle_mode = "Ctrl+Shift+Space";
    std::string mute_mic = "Ctrl+Shift+M";
    bool operator==(ShortcutSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(ShortcutSettings, (toggle_widget, toggle_mode, mute_mic),
                     .members = {{.member = "toggle_widget", .doc = " Show / hide widget (global)."},
                                 {.member = "toggle_mode", .doc = " Toggle hands-free / PTT (global)."},
                                 {.member = "mute_mic", .doc = " Mute microphone (global)."}})

struct PrivacySettings {
    Retention retention = Retention::Days90;
    bool diag_audio = false;
    bool operator==(PrivacySettings const&) const = default;
};
MRM_SETTINGS_RECORD_(PrivacySettings, (retention, diag_audio),
                     .members = {{.member = "diag_audio",
                                  .doc = " Keep the last 30 s of mic audio for bug reports."}})

struct StartupSettings {
    // All four start false, so a file without a "startup" object means that none of these is
    // wanted.
    bool launch_at_sign_in = false;
    bool minimized = false;
    bool warm_agent = false;
    bool mrm_on_path = false;
    bool operator==(StartupSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(StartupSettings, (launch_at_sign_in, minimized, warm_agent, mrm_on_path),
                     .members = {
                         {.member = "mrm_on_path",
                          .doc = R"( "Make mrm available in terminals" (user PATH registration, opt-in).)"}})

struct AdvancedSettings {
    LogLevel log_level = LogLevel::Info;
    bool operator==(AdvancedSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(AdvancedSettings, (log_level))

struct OnboardingSettings {
    // A revision and not a flag, so a user who finished revision 1 can be told from one who
    // finished revision 2.
    std::uint32_t completed_rev = 0;
    bool operator==(OnboardingSettings const&) const = default;
};
MRM_SETTINGS_RECORD_(OnboardingSettings, (completed_rev),
                     .members = {{.member = "completed_rev",
                                  .doc = " Revision of the onboarding flow the user completed (0 = never)."}})

// The whole tree; `Settings{}` is the default record (schema version 1).
struct Settings {
    // Takes part in `==` like the sections do: trees with equal sections but different versions
    // are unequal. The stored object carries it even when it equals the default.
    std::uint32_t schema_version = kSchemaVersion;
    // From here on each member name, in camelCase, is a top-level key of the file: `barge_in` is
    // "bargeIn". Renaming a member changes its key, and a section stored under the old key is no
    // longer found, so it falls back to its defaults.
    EngineSettings engine{};
    DeepgramSettings deepgram{};
    TtsSettings tts{};
    SpeakSettings speak{};
    CostSettings cost{};
    InputSettings input{};
    TurnSettings turn{};
    BargeInSettings barge_in{};
    CommandSettings commands{};
    MicSettings mic{};
    NarrationSettings narration{};
    SoundSettings sound{};
    FollowupSettings followups{};
    PermissionSettings permissions{};
    AgentsSettings agents{};
    UiSettings ui{};
    WidgetSettings widget{};
    WispSettings wisp{};
    A11ySettings a11y{};
    ShortcutSettings shortcuts{};
    PrivacySettings privacy{};
    StartupSettings startup{};
    AdvancedSettings advanced{};
    OnboardingSettings onboarding{};
    bool operator==(Settings const&) const = default;
};
// Calls `MRM_RECORD` directly because of `.doc`. Designated initialisers must follow declaration
// order, and `.doc` comes before `.rename`, while the section macro appends its extra arguments
// after `.def`.
MRM_RECORD(Settings,
           (schema_version, engine, deepgram, tts, speak, cost, input, turn, barge_in, commands, mic,
            narration, sound, followups, permissions, agents, ui, widget, wisp, a11y, shortcuts, privacy,
            startup, advanced, onboarding),
           .module = kModule, .doc = " The whole settings tree (`settings.json`).",
           .rename = ::mrm::json::Rename::CamelCase, .def = true)

#undef MRM_SETTINGS_RECORD_

}  // namespace mrm::types::settings
