// The ordered event stream to each window: captions, toasts, banners, the
// session snapshot and the 21 event variants.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/json/writer.hpp>
#include <mrm/types/permission.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/ui/config.hpp>
#include <mrm/types/ui/state.hpp>
#include <mrm/types/ui/transcript.hpp>
#include <mrm/types/work.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace mrm::types::ui {

// Defines the messages that carry application state to each window, and the numbering that keeps
// one window's stream in order. A window that subscribes gets a SessionSnapshot holding the full
// state, and the records in `ev` then report single changes to it. UiEvent joins those records in
// one variant, which is stamped with a sequence number from next_seq and written as JSON with a
// "type" tag. Settings and snapshot state travel behind shared pointers to const, so copying an
// event for another window copies a pointer and not the tree.
inline constexpr std::string_view kEventModule = "mrm_types::ui::event";

// Shared, immutable settings tree: one copy serves every window and event.
using SettingsPtr = std::shared_ptr<settings::Settings const>;

// ---- captions, toasts, banners ---------------------------------------------

struct YouCaption {
    std::string text{};
    std::uint32_t stable_chars = 0;  // code points at the start of text that are settled
    bool is_final = false;
    friend bool operator==(YouCaption const&, YouCaption const&) = default;
};
// The listed members are what the record describes, so a field added to the struct has to be added
// here too. The explicit rename overrides the camel-case rule, which would turn `is_final` into
// `isFinal`.
MRM_RECORD(YouCaption, (text, stable_chars, is_final), .module = kEventModule,
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "stable_chars", .doc = " Interim words = `text.slice(stableChars)`."},
               {.member = "is_final", .rename = "final"},
           })

// Unicode code points in UTF-8 text, the unit of `stable_chars`.
std::uint32_t code_points(std::string_view text) noexcept;
// The final caption of a turn: all of its text settled. An empty text takes
// the user's caption away.
YouCaption final_caption(std::string text);

struct CaptionCut {
    // For "one two three four" a value of 2 means "one two" was spoken and "three" is the first
    // word that was not. A value of 0 means nothing was spoken, which differs from an absent cut.
    std::uint32_t at_word = 0;  // first unspoken word, counted from 0
    friend bool operator==(CaptionCut const&, CaptionCut const&) = default;
};
MRM_RECORD(CaptionCut, (at_word), .module = kEventModule, .rename = ::mrm::json::Rename::CamelCase)

struct WispCaption {
    // HotTts carries the same id, which lets progress frames from the lossy channel be matched to
    // this caption.
    std::string utterance_id{};  // "u<n>"
    std::string text{};
    std::optional<CaptionCut> cut{};
    friend bool operator==(WispCaption const&, WispCaption const&) = default;
};
MRM_RECORD(WispCaption, (utterance_id, text, cut), .module = kEventModule,
           .rename = ::mrm::json::Rename::CamelCase, .members = {{.member = "cut", .def = true}})

enum class ToastTone : std::uint8_t { Brand, Amber, Mint, Red };
MRM_ENUM(ToastTone, (Brand, Amber, Mint, Red), .module = kEventModule,
         .rename = ::mrm::json::Rename::Lowercase)

struct Toast {
    // Identity of the toast rather than of its wording: toasts about the same matter share an id,
    // as with kMicToastId, so that the newer takes the older one's place.
    std::string id{};
    ToastTone tone{};
    std::string icon{};
    std::string title{};
    std::string text{};
    std::optional<std::uint32_t> ttl_ms{};
    std::optional<std::string> key{};
    friend bool operator==(Toast const&, Toast const&) = default;
};
// The one toast on whether the microphone is heard (gone, back, held by another app, free again):
// a newer replaces the older, so "back" never stands beside "paused".
inline constexpr std::string_view kMicToastId = "audio-mic";
MRM_RECORD(Toast, (id, tone, icon, title, text, ttl_ms, key), .module = kEventModule,
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "ttl_ms", .def = true},
               {.member = "key",
                .def = true,
                .doc = " Optional translation key for a text composed by the application (not the UI),\n"
                       " e.g. \"toast.settingsReset\"."},
           })

struct BannerAction {
    std::string id{};
    std::string label{};
    friend bool operator==(BannerAction const&, BannerAction const&) = default;
};
MRM_RECORD(BannerAction, (id, label), .module = kEventModule, .rename = ::mrm::json::Rename::CamelCase)

struct Banner {
    std::string title{};
    std::string text{};
    std::vector<BannerAction> actions{};
    std::optional<std::string> key{};
    friend bool operator==(Banner const&, Banner const&) = default;
};
MRM_RECORD(Banner, (title, text, actions, key), .module = kEventModule,
           .rename = ::mrm::json::Rename::CamelCase, .members = {{.member = "key", .def = true}})

// ---- session snapshot ------------------------------------------------------

// Words given to the composer, as a page that loads later still adds them.
struct ComposerWords {
    std::uint32_t id = 0;
    std::string text{};
    // Number of the spoken turn the words came from, present when the turn's late end may still
    // revise them. It is separate from `id`, which numbers this entry, so two entries can share a
    // draft.
    std::optional<std::uint32_t> draft{};
    std::optional<std::string> revised{};
    friend bool operator==(ComposerWords const&, ComposerWords const&) = default;
};
MRM_RECORD(ComposerWords, (id, text, draft, revised), .module = kEventModule,
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "id", .doc = " Counts up over the application's run: a page adds each once."},
               {.member = "draft", .def = true},
               {.member = "revised", .def = true},
           })

// The conversation's composer words a snapshot keeps, the newest: at most this many, and of at
// most this many bytes of text unless the newest alone is longer.
inline constexpr std::size_t kMaxComposerWords = 32;
// Both limits hold together and are counted from the newest entry back. With entries of 5000, 3000
// and 1000 bytes, oldest first, the last two make 4000 and stay, while the first would bring the
// total to 9000, over 8192, and is dropped. A newest entry of 10000 bytes is kept on its own. The
// vector in the snapshot enforces neither limit, so the code that fills it must.
inline constexpr std::size_t kMaxComposerBytes = 8 * 1024;

// Everything a window needs to draw itself without having seen earlier events. Most fields have a
// matching record in `ev` that reports later changes, so a new piece of state usually needs both a
// field here and an event. The defaults describe an application that has just started: splash
// phase and screen, microphone off, no connection. There is no equality operator, and a defaulted
// one would compare `settings` by address and not by content.
struct SessionSnapshot {
    Phase phase = Phase::Splash;
    std::optional<std::string> sub{};
    MicState mic = MicState::Off;
    InputMode mode = InputMode::Handsfree;
    EngineInfo engine{};
    std::optional<ConnInfo> conn{};
    std::optional<YouCaption> you_caption{};
    std::optional<WispCaption> wisp_caption{};
    std::vector<TranscriptItem> transcript{};
    std::optional<permission::PermissionRequest> permission{};
    SettingsPtr settings{};  // always set by the producer
    Screen screen = Screen::Splash;
    WidgetMode widget_mode = WidgetMode::Pill;
    std::vector<AgentConfigOption> agent_config{};
    std::optional<ConnectTarget> connecting{};
    // Lets a page that loads late catch up on words sent earlier as ComposerDraft events. The
    // order matters because the words are added one after another, and a revision refers to words
    // its turn gave before.
    std::vector<ComposerWords> composer{};
    // Moves on by the next_seq rule, so 4294967295 is followed by 1 and the count does not come
    // back to 0. A page compares it with the number it kept its composer text under to tell
    // whether that text still belongs to the current conversation.
    std::uint32_t conversation = 0;
};
// The order of this list is the order of the members in the record. The optional values and the
// later additions are marked `.def`, while the core members such as `phase`, `engine`,
// `transcript` and `settings` are not.
MRM_RECORD(SessionSnapshot,
           (phase, sub, mic, mode, engine, conn, you_caption, wisp_caption, transcript, permission, settings,
            screen, widget_mode, agent_config, connecting, composer, conversation),
           .module = kEventModule, .doc = " Full state for a (re)subscribing window.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "sub", .def = true},
               {.member = "conn", .def = true},
               {.member = "you_caption", .def = true},
               {.member = "wisp_caption", .def = true},
               {.member = "permission", .def = true},
               {.member = "screen", .def = true, .doc = " Screen the window should show."},
               {.member = "widget_mode",
                .def = true,
                .doc = " Current floating-widget mode (the application owns it, not the UI)."},
               {.member = "agent_config",
                .def = true,
                .doc = " Agent-advertised config options of the live session (model, effort, mode)."},
               {.member = "connecting",
                .def = true,
                .doc = " The connection asked for last, by whoever asked: what the connecting screen names\n"
                       " and retries."},
               {.member = "composer",
                .def = true,
                .doc = " The conversation's latest words given to the composer, oldest first."},
               {.member = "conversation",
                .def = true,
                .doc = " Counts the conversations over the application's run (each `transcriptClear` begins\n"
                       " the next, as `next_seq` counts): a page keeps its composer's text for one."},
           })

// ---- events ----------------------------------------------------------------

// Alternatives of UiEvent; `seq` first in each, stamped per window by the hub.
namespace ev {
// The member list is in parentheses so that its commas pass as one macro argument. `__VA_OPT__`
// adds the separating comma only when further options are given: `MRM_EV_(Mic, (seq, mic))` ends
// after the rename option, while YouCaption's `.members` follows it after a comma.
#define MRM_EV_(T, MEMBERS, ...) \
    MRM_RECORD(T, MEMBERS, .rename = ::mrm::json::Rename::CamelCase __VA_OPT__(, ) __VA_ARGS__)

// Holds the state by shared pointer, so one built snapshot can go to several windows with only
// `seq` differing. This record and Settings have no equality operator, and since comparing
// variants needs one on each alternative, two UiEvents cannot be compared with `==`.
struct Snapshot {
    std::uint32_t seq = 0;
    std::shared_ptr<SessionSnapshot const> state{};
};
// `seq` is listed first so that it comes straight after the "type" tag in the JSON text, as
// serialize promises. The other records in this namespace keep the same order.
MRM_EV_(Snapshot, (seq, state))

struct Phase {
    std::uint32_t seq = 0;
    // The `ui::` is required: inside `ev` the plain name `Phase` means this very struct, which is
    // still incomplete here. The same holds for the patch, toast, banner and widget mode below.
    ui::Phase phase{};
    std::optional<std::string> sub{};
    friend bool operator==(Phase const&, Phase const&) = default;
};
MRM_EV_(Phase, (seq, phase, sub))

struct Mic {
    std::uint32_t seq = 0;
    MicState mic{};
    friend bool operator==(Mic const&, Mic const&) = default;
};
MRM_EV_(Mic, (seq, mic))

struct Mode {
    std::uint32_t seq = 0;
    InputMode mode{};
    friend bool operator==(Mode const&, Mode const&) = default;
};
MRM_EV_(Mode, (seq, mode))

struct Engine {
    std::uint32_t seq = 0;
    EngineInfo engine{};
    std::optional<std::string> reason{};
    friend bool operator==(Engine const&, Engine const&) = default;
};
MRM_EV_(Engine, (seq, engine, reason))

struct Conn {
    std::uint32_t seq = 0;
    // Optional so that one event reports both a new or changed connection and the loss of it, the
    // latter as an empty value.
    std::optional<ConnInfo> conn{};
    friend bool operator==(Conn const&, Conn const&) = default;
};
MRM_EV_(Conn, (seq, conn))

struct YouCaption {
    std::uint32_t seq = 0;
    // The caption's fields are repeated flat beside `seq` instead of nested. The record therefore
    // has no optional caption as the snapshot does, and an empty text is what takes the caption
    // away.
    std::string text{};
    std::uint32_t stable_chars = 0;
    bool is_final = false;
    friend bool operator==(YouCaption const&, YouCaption const&) = default;
};
// The rename has to be repeated, because this is a record of its own and takes nothing from
// ui::YouCaption's description. Both must give `final`, or a page would read the caption
// differently from a snapshot and from an event.
MRM_EV_(YouCaption, (seq, text, stable_chars, is_final),
        .members = {{.member = "is_final", .rename = "final"}})

struct WispCaption {
    std::uint32_t seq = 0;
    std::string utterance_id{};
    std::string text{};
    std::optional<CaptionCut> cut{};
    friend bool operator==(WispCaption const&, WispCaption const&) = default;
};
MRM_EV_(WispCaption, (seq, utterance_id, text, cut))

struct TranscriptAppend {
    std::uint32_t seq = 0;
    TranscriptItem item{};
    friend bool operator==(TranscriptAppend const&, TranscriptAppend const&) = default;
};
MRM_EV_(TranscriptAppend, (seq, item))

struct TranscriptPatch {
    std::uint32_t seq = 0;
    std::string id{};
    ui::TranscriptPatch patch{};
    friend bool operator==(TranscriptPatch const&, TranscriptPatch const&) = default;
};
MRM_EV_(TranscriptPatch, (seq, id, patch))

struct WorkStep {
    std::uint32_t seq = 0;
    // Names the piece of work the step belongs to. The step's own id then decides, within that
    // work, whether it is updated or added.
    std::string work_id{};
    work::WorkStep step{};
    friend bool operator==(WorkStep const&, WorkStep const&) = default;
};
MRM_EV_(WorkStep, (seq, work_id, step))

struct WorkPlan {
    std::uint32_t seq = 0;
    std::string work_id{};
    // The whole plan each time, so an entry left out is gone and an empty list clears the plan.
    std::vector<work::PlanEntry> plan{};
    friend bool operator==(WorkPlan const&, WorkPlan const&) = default;
};
MRM_EV_(WorkPlan, (seq, work_id, plan))

struct Permission {
    std::uint32_t seq = 0;
    std::optional<permission::PermissionRequest> request{};
    friend bool operator==(Permission const&, Permission const&) = default;
};
MRM_EV_(Permission, (seq, request))

struct Reaction {
    std::uint32_t seq = 0;
    ReactionEmotion emotion{};
    // Always present, unlike the optional `ttl_ms` of a toast, as a reaction is only a passing
    // layer over the projected state.
    std::uint32_t ttl_ms = 0;
    friend bool operator==(Reaction const&, Reaction const&) = default;
};
MRM_EV_(Reaction, (seq, emotion, ttl_ms))

struct Toast {
    std::uint32_t seq = 0;
    ui::Toast toast{};
    friend bool operator==(Toast const&, Toast const&) = default;
};
MRM_EV_(Toast, (seq, toast))

struct Banner {
    std::uint32_t seq = 0;
    std::optional<ui::Banner> banner{};
    friend bool operator==(Banner const&, Banner const&) = default;
};
MRM_EV_(Banner, (seq, banner))

struct Settings {
    std::uint32_t seq = 0;
    // Points to the shared tree and not to a copy. The tree is const, so a changed setting means a
    // new tree and a new pointer, and events already queued keep the old one alive.
    SettingsPtr settings{};
};
MRM_EV_(Settings, (seq, settings))

struct Navigate {
    std::uint32_t seq = 0;
    ui::Screen screen{};
    friend bool operator==(Navigate const&, Navigate const&) = default;
};
MRM_EV_(Navigate, (seq, screen))

struct WidgetMode {
    std::uint32_t seq = 0;
    ui::WidgetMode mode{};
    friend bool operator==(WidgetMode const&, WidgetMode const&) = default;
};
MRM_EV_(WidgetMode, (seq, mode))

struct TranscriptClear {
    // Carries no conversation number. A page that follows the stream has to advance its own count
    // once per event, starting from the snapshot's `conversation`.
    std::uint32_t seq = 0;
    friend bool operator==(TranscriptClear const&, TranscriptClear const&) = default;
};
MRM_EV_(TranscriptClear, (seq))

struct AgentConfig {
    std::uint32_t seq = 0;
    // The full set of options, so an empty list removes them all.
    std::vector<AgentConfigOption> options{};
    friend bool operator==(AgentConfig const&, AgentConfig const&) = default;
};
MRM_EV_(AgentConfig, (seq, options))

struct ComposerDraft {
    std::uint32_t seq = 0;
    // If a turn first gave "open the" and is now heard as "open the door", `text` holds "door" and
    // `revised` holds "open the door". A page whose user has not edited the earlier words swaps
    // them for `revised`; otherwise it adds `text`, which avoids repeating "open the".
    std::string text{};
    std::optional<std::uint32_t> draft{};
    std::optional<std::string> revised{};
    // Equals ComposerWords::id for the same words. A page that took entry 7 from a snapshot and
    // then receives an event with id 7 must skip it, or the words would appear twice.
    std::optional<std::uint32_t> id{};
    friend bool operator==(ComposerDraft const&, ComposerDraft const&) = default;
};
MRM_EV_(
    ComposerDraft, (seq, text, draft, revised, id),
    .members = {
        {.member = "text",
         .doc =
             " The words to add after what is typed (of a revision: those the turn's earlier words lack)."},
        {.member = "draft",
         .def = true,
         .doc = " The spoken turn the words are from, when its late end may revise them."},
        {.member = "revised",
         .def = true,
         .doc = " The whole of that turn's words as now heard: they take the place of the words it\n"
                " gave before while the user has not edited them; otherwise `text` is added."},
        {.member = "id",
         .def = true,
         .doc = " The words' number in the snapshot's `composer`: a page that has added them there\n"
                " adds them no more."},
    })

struct Connecting {
    std::uint32_t seq = 0;
    std::optional<ConnectTarget> target{};
    friend bool operator==(Connecting const&, Connecting const&) = default;
};
MRM_EV_(Connecting, (seq, target))

#undef MRM_EV_
}  // namespace ev

// Inherits the variant's constructors, so an `ev` record converts straight to an event. A
// default-made UiEvent holds the first alternative, a Snapshot with `seq` 0 and a null state, and
// needs a real value before it is sent. A new alternative needs a `seq` member, or the two methods
// below do not compile.
struct UiEvent
    : std::variant<ev::Snapshot, ev::Phase, ev::Mic, ev::Mode, ev::Engine, ev::Conn, ev::YouCaption,
                   ev::WispCaption, ev::TranscriptAppend, ev::TranscriptPatch, ev::WorkStep, ev::WorkPlan,
                   ev::Permission, ev::Reaction, ev::Toast, ev::Banner, ev::Settings, ev::Navigate,
                   ev::WidgetMode, ev::TranscriptClear, ev::AgentConfig, ev::ComposerDraft, ev::Connecting> {
    using variant::variant;

    // The cast hands std::visit the variant base itself, so the call does not depend on the
    // library accepting types derived from std::variant. The event must hold an alternative: on a
    // valueless variant std::visit throws, and leaving a noexcept function that way ends the
    // program.
    std::uint32_t seq() const noexcept {
        return std::visit([](auto const& e) { return e.seq; }, static_cast<variant const&>(*this));
    }
    // Changes the number in place and leaves the payload alone. Numbers belong to a window's
    // stream, so the same event may go out as 12 to one window and as 3 to another, and each needs
    // its own copy or a fresh stamp before it is serialized.
    void set_seq(std::uint32_t s) noexcept {
        std::visit([s](auto& e) { e.seq = s; }, static_cast<variant&>(*this));
    }
};
// Internal tagging puts the tag among the record's own members: a TranscriptClear with `seq` 5
// becomes `{"type":"transcriptClear","seq":5}`. For that reason no alternative may have a member
// called `type`. The tag comes from the record's name, so renaming a struct in `ev` changes what
// the pages receive.
MRM_UNION(
    UiEvent, .module = kEventModule, .rename = ::mrm::json::Rename::CamelCase,
    .tagging = ::mrm::json::Tagging::Internal, .tag = "type",
    .members = {
        {.member = "WorkStep", .doc = " Upsert by `step.id`."},
        {.member = "WorkPlan", .doc = " Full replace (ACP semantics)."},
        {.member = "Permission", .doc = " `None` = resolved/cleared."},
        {.member = "WidgetMode",
         .doc = " The floating widget changed its mode; when it grows, the native window has already been\n"
                " resized before this event is sent."},
        {.member = "TranscriptClear",
         .doc = " Clear the entire transcript (new connection or session boundary)."},
        {.member = "AgentConfig", .doc = " Full replace of the projected agent config options."},
        {.member = "ComposerDraft",
         .doc = " Words for the main window's composer (heard in a turn cut short or lost, or a prompt\n"
                " not sent); added after what the user has typed there, never in its place."},
        {.member = "Connecting",
         .doc = " A connection was asked for (by a page or anything else): what it connects."},
    })

// The number after `prev` on one window's stream: +1, skipping 0 on wrap.
constexpr std::uint32_t next_seq(std::uint32_t prev) noexcept {
    // A `prev` of 0 gives 1, so a stream that starts from the default 0 sends 1 first, and
    // 4294967295 also gives 1. As 0 is never returned, it can stand for an event not yet stamped.
    // A check for lost events has to apply this same step, since a plain `prev + 1` would expect 0
    // after the wrap.
    return prev == UINT32_MAX ? 1 : prev + 1;
}

// The event's compact JSON text: "type" first, "seq" second.
std::string serialize(UiEvent const& event);
// Appends the snapshot's JSON object to `out`.
void serialize_into(std::string& out, SessionSnapshot const& snapshot);

}  // namespace mrm::types::ui

namespace mrm::types::settings {
// The settings member of the snapshot, the "settings" event and the
// settings-changed command: the tree's own object, by the settings writer.
void mrm_json_write(::mrm::json::Writer& w, ::mrm::types::ui::SettingsPtr const& s);
}  // namespace mrm::types::settings
