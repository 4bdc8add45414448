// The argument and result records of the pages' commands that are not shared with the events:
// what the audio, region, voice-pack, key-recorder, voice-rule, diagnostics and speech-key
// commands answer, and the voice preview's request. Every member is written, an absent optional
// as null; the pages read them by their camelCase names.
#pragma once

#include <mrm/json.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/ui/state.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mrm::desktop::app {

// With the camelCase rename the pages see input and output, so renaming an enumerator changes what
// they exchange with the program.
enum class AudioDirection : std::uint8_t { Input, Output };
MRM_ENUM(AudioDirection, (Input, Output), .module = "murmel_lib::commands::types",
         .rename = ::mrm::json::Rename::CamelCase)

// The `request` of voice_preview; its limits are the command's to check.
struct VoicePreviewRequest {
    // The braces give the enum its zero value, so a default-made request holds no indeterminate
    // engine.
    types::settings::TtsEngineChoice engine{};
    std::string voice;
    // None means that the page named no speed. The type sets no range, so a value read here is
    // still unchecked.
    std::optional<float> speed;
    std::optional<std::string> text;
    // The defaulted comparison goes member by member, so a member added later takes part without a
    // change here.
    friend bool operator==(VoicePreviewRequest const&, VoicePreviewRequest const&) = default;
};
// The member list has to follow the struct by hand: a new field needs a place here too. The rename
// makes names such as is_default into isDefault on the page side.
MRM_RECORD(VoicePreviewRequest, (engine, voice, speed, text), .module = "murmel_lib::commands::types",
           .doc = " `voice_preview` request (Settings → Voice).", .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "text", .doc = " Custom preview text (≤ 200 chars); default phrase otherwise."}})

struct AudioDevice {
    std::string id;
    std::string name;
    // Nothing in the type makes the default unique, so a list may hold no default device at all.
    bool is_default = false;
    // A Bluetooth headset usually leaves A2DP for the lower-quality HFP profile while its
    // microphone is in use, so choosing it as input can change how it plays.
    bool bluetooth = false;
    friend bool operator==(AudioDevice const&, AudioDevice const&) = default;
};
MRM_RECORD(AudioDevice, (id, name, is_default, bluetooth), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "bluetooth", .doc = " Bluetooth endpoint (HFP/A2DP hints in the UI)."}})

struct AudioDevices {
    // The two directions are separate lists, so a headset with both a microphone and speakers can
    // have an entry in each. A direction without devices is an empty list, not null.
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
    friend bool operator==(AudioDevices const&, AudioDevices const&) = default;
};
MRM_RECORD(AudioDevices, (inputs, outputs), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase)

struct RegionSample {
    types::settings::DeepgramRegion region{};
    // None means that no connect time was measured for this host. It must not be turned into 0,
    // which would make an unmeasured host look like the fastest one.
    std::optional<std::uint32_t> connect_ms;
    friend bool operator==(RegionSample const&, RegionSample const&) = default;
};
MRM_RECORD(RegionSample, (region, connect_ms), .module = "murmel_lib::commands::types",
           .doc = " Result of the Deepgram region probe (TLS connect time per host, no key).",
           .rename = ::mrm::json::Rename::CamelCase)

struct RegionProbeResult {
    // This is not optional, so it names a region even when no sample has a time. Whether the
    // choice rests on a measurement shows only in samples.
    types::settings::DeepgramRegion best{};
    std::vector<RegionSample> samples;
    friend bool operator==(RegionProbeResult const&, RegionProbeResult const&) = default;
};
MRM_RECORD(RegionProbeResult, (best, samples), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase)

enum class PackState : std::uint8_t { NotInstalled, Downloading, Installed, Corrupt };
// The enumerators are repeated here by hand, so a new state has to be added in both lists.
// NotInstalled becomes notInstalled for the pages.
MRM_ENUM(PackState, (NotInstalled, Downloading, Installed, Corrupt), .module = "murmel_lib::commands::types",
         .rename = ::mrm::json::Rename::CamelCase)

struct PackInfo {
    std::string id;
    std::string name;
    std::uint32_t size_mb = 0;
    // Starting at NotInstalled means that a record left unfilled does not claim a usable pack.
    PackState state = PackState::NotInstalled;
    // A fraction and not a percentage: 0.25 is a quarter done. Outside a download there is nothing
    // to report and it stays none.
    std::optional<float> progress;
    std::optional<std::string> license;
    friend bool operator==(PackInfo const&, PackInfo const&) = default;
};
MRM_RECORD(PackInfo, (id, name, size_mb, state, progress, license), .module = "murmel_lib::commands::types",
           .doc = " One local voice pack / model.", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "progress", .doc = " 0..1 while downloading."}})

struct PackStatus {
    std::vector<PackInfo> packs;
    // Uses the same unit as size_mb, so the two compare directly: a pack of 300 does not fit in
    // 250. None means that the space is not known, which differs from 0, a full disk.
    std::optional<std::uint32_t> free_mb;
    friend bool operator==(PackStatus const&, PackStatus const&) = default;
};
MRM_RECORD(PackStatus, (packs, free_mb), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "free_mb", .doc = " Free disk space in MB at the pack location."}})

struct VoiceRuleResult {
    std::string path;
    // Starts false, so the command has to set it to report a change.
    bool changed = false;
    // The diff can be shown before the file is written, so its presence does not mean that changed
    // is true.
    std::optional<std::string> diff;
    friend bool operator==(VoiceRuleResult const&, VoiceRuleResult const&) = default;
};
MRM_RECORD(VoiceRuleResult, (path, changed, diff), .module = "murmel_lib::commands::types",
           .doc = " Outcome of installing / uninstalling the voice rule.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "diff", .doc = " Unified diff shown before writing (OpenCode AGENTS.md)."}})

struct RecordedKey {
    // This is the form that the settings use, so it is the one to save; label is a separate text
    // and must not be stored in its place.
    std::string name;
    std::string label;
    std::uint32_t vk = 0;
    std::uint32_t scan_code = 0;
    // Needed beside scan_code because some keys share one code: in the PC scheme both Alt keys are
    // 0x38, and the right one differs only by its extended prefix.
    bool extended = false;
    friend bool operator==(RecordedKey const&, RecordedKey const&) = default;
};
MRM_RECORD(RecordedKey, (name, label, vk, scan_code, extended), .module = "murmel_lib::commands::types",
           .doc = " A key captured by the PTT key recorder.", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "name", .doc = " Settings name, e.g. `\"RightAlt\"`."}})

struct DiagnosticsExport {
    // Names the folder and not a single file; the files themselves are listed in the next member.
    std::string path;
    std::vector<std::string> files;
    friend bool operator==(DiagnosticsExport const&, DiagnosticsExport const&) = default;
};
MRM_RECORD(DiagnosticsExport, (path, files), .module = "murmel_lib::commands::types",
           .doc = " Result of `export_diagnostics`.", .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "path",
                .doc = " Folder containing logs, settings (non-defaults) and about.json. No secrets."}})

// The masked key: the key itself never reaches a page.
struct KeyStatus {
    bool present = false;
    // Holds only the tail of the key, so a page can show which key is set without receiving it.
    // Putting more of the key here would break that rule.
    std::optional<std::string> last4;
    friend bool operator==(KeyStatus const&, KeyStatus const&) = default;
};
MRM_RECORD(KeyStatus, (present, last4), .module = "murmel_lib::commands::types",
           .doc = " Masked Deepgram key state; the key itself never reaches the webview.",
           .rename = ::mrm::json::Rename::CamelCase)

enum class KeyTestOutcome : std::uint8_t {
    // As the first enumerator this has the value 0, so an outcome made with empty braces would
    // read as a success. KeyTestResult therefore names its default.
    Ok,
    Invalid,
    Forbidden,
    Payment,
    RateLimited,
    Server,
    BadRequest,
    // Without an HTTP answer there is no status code, so this outcome goes with an absent status.
    Network,
    NoKey,
};
MRM_ENUM(KeyTestOutcome, (Ok, Invalid, Forbidden, Payment, RateLimited, Server, BadRequest, Network, NoKey),
         .module = "murmel_lib::commands::types", .doc = " Outcome classes of `GET /v1/projects`.",
         .rename = ::mrm::json::Rename::CamelCase)

struct KeyTestResult {
    // The default is deliberately not the zero value: a result that was never filled in says that
    // there was no key, not that the test passed.
    KeyTestOutcome outcome = KeyTestOutcome::NoKey;
    std::optional<std::uint16_t> status;
    std::optional<std::uint32_t> latency_ms;
    std::optional<std::string> message;
    // Belongs to the key that was tested, so the page can tell which key the outcome speaks about.
    std::optional<std::string> last4;
    friend bool operator==(KeyTestResult const&, KeyTestResult const&) = default;
};
MRM_RECORD(KeyTestResult, (outcome, status, latency_ms, message, last4),
           .module = "murmel_lib::commands::types", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "status", .doc = " HTTP status when a response arrived."},
                       {.member = "latency_ms", .doc = " Round-trip time of the test request."},
                       {.member = "message", .doc = " Short human-readable reason (never contains the key)."},
                       {.member = "last4", .doc = " Last 4 characters of the tested key."}})

// ---- the session listings: the Home screen, the session rail, the attach picker, the preview ----

struct RecentSession {
    // The members match RecentEntry in recents.hpp by name, order and type, so a field added to
    // the stored entry reaches the pages only if it is added here as well.
    types::ui::AgentBrand agent{};
    std::string folder;
    std::string session_id;
    std::optional<std::string> title;
    std::uint64_t last_used_ms = 0;
    std::optional<std::string> agent_label{};
    // Has a meaning only when agent is Other. Resuming connects as this agent, because the brand
    // alone does not say which program to start.
    std::optional<types::ui::AgentBrand> started_as{};
    friend bool operator==(RecentSession const&, RecentSession const&) = default;
};
// The time is 64 bits wide here but a plain number for the pages. JavaScript numbers are exact up
// to 2^53, about 9.0e15, while present times in milliseconds are near 1.8e12, so nothing is lost.
MRM_RECORD(RecentSession, (agent, folder, session_id, title, last_used_ms, agent_label, started_as),
           .module = "murmel_lib::commands::types",
           .doc = " A session murmel drove itself and can resume (`list_recent_sessions`, rail and Home).",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "last_used_ms", .doc = " Last use, ms since epoch.", .ts_type = "number"},
               {.member = "agent_label",
                .doc = " An agent of no brand (`other`): the name it gives for itself."},
               {.member = "started_as",
                .doc = " An agent of no brand: the agent whose program path started it; connect as that "
                       "one to resume."}})

struct KiroChatRow {
    std::string session_id;
    // Unlike the title of RecentSession this is not optional, so a chat without a title reaches
    // the page as some string and never as null.
    std::string title;
    std::string folder;
    std::optional<std::uint64_t> last_active_ms;
    // Independent of owned_by_cli: a chat can be idle and still belong to a running terminal. Both
    // have to be false before it is continued here, and each asks something different of the user.
    bool busy = false;
    bool owned_by_cli = false;
    std::optional<std::string> model;
    friend bool operator==(KiroChatRow const&, KiroChatRow const&) = default;
};
MRM_RECORD(
    KiroChatRow, (session_id, title, folder, last_active_ms, busy, owned_by_cli, model),
    .module = "murmel_lib::commands::types",
    .doc =
        " One of the user's Kiro chats (Kiro IDE or Kiro CLI) that murmel can continue\n"
        " (`list_kiro_chats`, Home \"Your Kiro chats\").",
    .rename = ::mrm::json::Rename::CamelCase,
    .members = {
        {.member = "last_active_ms", .doc = " Last activity, ms since epoch.", .ts_type = "number | null"},
        {.member = "busy",
         .doc = " Kiro is mid-turn in this chat: wait for it to finish before continuing it here."},
        {.member = "owned_by_cli", .doc = " A running Kiro CLI owns it: close that terminal session first."}})

struct AttachableSession {
    // The page hands this back unchanged to attach and should not take it apart or build one
    // itself.
    std::string id;
    types::ui::AgentBrand agent{};
    // Always holds some value, even for a row that cannot be driven, so reach has to be read
    // before this one.
    types::ui::ConnHow how{};
    // Starts as Dormant, so a row whose reach was never worked out does not offer itself as ready
    // to attach.
    types::ui::Reach reach{types::ui::reach::Dormant{}};
    std::string folder;
    std::optional<std::string> title;
    // Separate from reach: a session may be running and still offer no way to drive it.
    bool live = false;
    bool busy = false;
    std::optional<std::uint64_t> last_active_ms;
    std::optional<std::string> preview;
    friend bool operator==(AttachableSession const&, AttachableSession const&) = default;
};
MRM_RECORD(
    AttachableSession, (id, agent, how, reach, folder, title, live, busy, last_active_ms, preview),
    .module = "murmel_lib::commands::types",
    .doc = " A running session that can be attached to (attach picker).",
    .rename = ::mrm::json::Rename::CamelCase,
    .members = {
        {.member = "id", .doc = " Opaque id to pass to `attach`."},
        {.member = "how",
         .doc = " The channel this row *would* use. Only meaningful when `reach` is [`Reach::Ready`] —\n"
                " it is the attach routing key, never a claim that a channel exists (plan K-9)."},
        {.member = "reach",
         .doc = " Whether murmel can actually drive this session right now, and what to do if not."},
        {.member = "busy", .doc = " Busy right now (turn marker / session state)."},
        {.member = "last_active_ms", .doc = " Last activity, ms since epoch.", .ts_type = "number | null"},
        {.member = "preview", .doc = " Short preview of the last exchange."}})

struct PreviewTurn {
    // A free string and not an enum, so the type does not limit which roles can appear; a reader
    // needs a case for one it does not know.
    std::string role;
    std::string text;
    // None when the time of the turn is not known. The order of the turns comes from the list, so
    // it does not depend on this value.
    std::optional<std::uint64_t> timestamp_ms;
    friend bool operator==(PreviewTurn const&, PreviewTurn const&) = default;
};
MRM_RECORD(PreviewTurn, (role, text, timestamp_ms), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "timestamp_ms", .ts_type = "number | null"}})

struct SessionPreview {
    std::string session_id;
    types::ui::AgentBrand agent{};
    std::string folder;
    std::optional<std::string> title;
    // Empty is a valid answer. With a note, the page shows the note in place of the turns; without
    // one, there is simply nothing to show.
    std::vector<PreviewTurn> turns;
    // Why no turns can be shown when that is no failure (a session whose agent keeps its history
    // to itself); shown in their place.
    std::optional<std::string> note{};
    friend bool operator==(SessionPreview const&, SessionPreview const&) = default;
};
// The default on note lets a record written without that member still be read, while the other
// members have no such mark here.
MRM_RECORD(SessionPreview, (session_id, agent, folder, title, turns, note),
           .module = "murmel_lib::commands::types",
           .doc = " Read-only preview of a past or running session without starting audio/engine execution.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "note",
                .def = true,
                .doc = " Why no turns can be shown, when that is not a failure; shown in their place."}})

// What path_register made, and whether a terminal finds it.
struct PathLink {
    std::string link;
    // The link can have been made and this still be false: the folder is then missing from PATH,
    // and typing the bare name would not find the program.
    bool on_path = false;
    // Goes with on_path being false; when the folder is already on PATH there is nothing to tell
    // the user.
    std::optional<std::string> hint;
    friend bool operator==(PathLink const&, PathLink const&) = default;
};
MRM_RECORD(PathLink, (link, on_path, hint), .module = "murmel_lib::commands::system",
           .doc = " The link `path_register` made to the console companion, and whether a terminal finds it.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "link", .doc = " The link, `~/.local/bin/mrm` as a full path."},
                       {.member = "on_path",
                        .doc = " Whether the link's folder is on the user's `PATH`, so `mrm` can be typed."},
                       {.member = "hint",
                        .doc = " When it is not: what to tell the user, with the line to add to the shell's\n"
                               " profile."}})

enum class PathLinkState : std::uint8_t { None, Ours, Other, Broken };
// None and Broken have to stay apart. A check that follows links reports a link with a missing
// target as not existing, so telling the two apart means looking at the link itself.
MRM_ENUM(PathLinkState, (None, Ours, Other, Broken), .module = "murmel_lib::commands::system",
         .rename = ::mrm::json::Rename::CamelCase)

// What is at the companion's link now, read without changing anything.
struct PathStatus {
    // Optional here but not in PathLink, because a status can be asked for where no home folder is
    // known, whereas PathLink describes a link that was made.
    std::optional<std::string> link;
    // Starts at None, which also fits the case without a link path: nothing can be there.
    PathLinkState state = PathLinkState::None;
    bool on_path = false;
    std::optional<std::string> note;
    friend bool operator==(PathStatus const&, PathStatus const&) = default;
};
MRM_RECORD(PathStatus, (link, state, on_path, note), .module = "murmel_lib::commands::system",
           .doc = " What is at the console companion's link now, and whether a terminal finds it.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "link", .doc = " `~/.local/bin/mrm` as a full path; none without a home."},
                       {.member = "state",
                        .doc = " Nothing there, a link to this murmel's `mrm`, something else, or a link\n"
                               " whose target is gone."},
                       {.member = "on_path", .doc = " Whether the link's folder is on the user's `PATH`."},
                       {.member = "note",
                        .doc = " What the settings row tells the user, when the link is not what the saved\n"
                               " switch says or a terminal would not find it."}})

// Where one agent's program is, looked up the way connect finds it, without running it.
struct AgentProgramState {
    // Filled whether or not the program was found, so the page can name what was looked for.
    std::string program;
    bool configured = false;
    // Read together with configured: when that is true and this is none, the path set by the user
    // leads to no program; when both are absent, the search on PATH found nothing.
    std::optional<std::string> path;
    friend bool operator==(AgentProgramState const&, AgentProgramState const&) = default;
};
MRM_RECORD(AgentProgramState, (program, configured, path), .module = "murmel_lib::commands::system",
           .doc = " Where an agent's program is, found as connect finds it (it is not run to tell).",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "program",
                .doc = " What is looked for: the path set in Settings → Agents, or the name searched on\n"
                       " `PATH`."},
               {.member = "configured", .doc = " Whether Settings → Agents names the program."},
               {.member = "path", .doc = " Where it was found; none when it was not."}})

struct AgentPrograms {
    // One fixed member for each agent instead of a list. These are the same two agents that
    // resumable in recents.cpp accepts, so support for another one touches both places.
    AgentProgramState kiro;
    AgentProgramState opencode;
    friend bool operator==(AgentPrograms const&, AgentPrograms const&) = default;
};
MRM_RECORD(AgentPrograms, (kiro, opencode), .module = "murmel_lib::commands::system",
           .doc = " The programs of the agents murmel starts itself: Kiro CLI and OpenCode.",
           .rename = ::mrm::json::Rename::CamelCase)

// Which build is running; the values are stamped in when it is built.
struct AppInfo {
    std::string version;
    std::string commit;
    // Text and not a number. Year first with fixed widths means that two values also sort
    // correctly as strings.
    std::string built_at;
    std::string profile;
    // Tells apart two copies of the very same build, whose other four values are equal.
    std::string exe;
    friend bool operator==(AppInfo const&, AppInfo const&) = default;
};
MRM_RECORD(AppInfo, (version, commit, built_at, profile, exe), .module = "murmel_lib::commands::system",
           .doc =
               " Which build is running: shown in the title bar so two installs of the same version can be\n"
               " told apart. The build values are stamped into the program when it is built.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "commit",
                        .doc = " Short git commit, `-dirty` when built with uncommitted changes."},
                       {.member = "built_at", .doc = " UTC build time, `YYYY-MM-DD HH:MM`."},
                       {.member = "profile", .doc = " `release` or `debug`."},
                       {.member = "exe", .doc = " Full path of the running murmel executable."}})

// The `patch` of settings_set: any part of the settings tree, merged into the current settings.
struct SettingsPatch {
    // The whole tree serves as the patch, which works because its fields may be left out; a field
    // that is absent leaves the current setting alone.
    types::settings::Settings patch;
};
// Transparent means that the JSON is the settings tree itself, with no outer patch member. Merging
// {"a":{"x":2}} into {"a":{"x":1,"y":3}} gives x 2 and keeps y 3, but a list of one item replaces
// a list of three, so a page must send lists whole.
MRM_RECORD(
    SettingsPatch, (patch), .module = "murmel_lib::commands::types",
    .doc =
        " A settings patch: any subset of the `Settings` tree (TS type = `Settings`, whose fields are\n"
        " all optional). Deep-merged into the current settings by `settings_set`; arrays and scalars\n"
        " replace, objects merge.",
    .tagging = ::mrm::json::Tagging::Transparent, .shape = ::mrm::json::Shape::Tuple)

}  // namespace mrm::desktop::app
