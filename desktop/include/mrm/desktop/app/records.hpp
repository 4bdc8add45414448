// The argument and result records of the pages' commands that are not shared with the events:
// what the audio, region, voice-pack, key-recorder, voice-rule, diagnostics and speech-key
// commands answer, and the voice preview's request. Every member is written, an absent optional
// as null; the pages read them by their camelCase names.
#pragma once

#include <mrm/json.hpp>
#include <mrm/types/settings/settings.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace mrm::desktop::app {

// These types are plain values that cross the boundary between the commands and the pages. Each
// struct or enum is followed by a registration listing its members, which gives the JSON layer and
// the binding catalogue a single description to share. The small records nest into the larger
// ones: devices into the two device lists, region samples into a probe result, packs into a pack
// status. Nothing here checks a value or ties one member to another, so the code that fills a
// record keeps its members consistent.
enum class AudioDirection : std::uint8_t { Input, Output };
MRM_ENUM(AudioDirection, (Input, Output), .module = "murmel_lib::commands::types",
         .rename = ::mrm::json::Rename::CamelCase)

// The `request` of voice_preview; its limits are the command's to check.
struct VoicePreviewRequest {
    types::settings::TtsEngineChoice engine{};
    std::string voice;
    // Absent means the page named no speed. The type sets no range, and a NaN here would make the
    // request compare unequal to itself.
    std::optional<float> speed;
    std::optional<std::string> text;
    friend bool operator==(VoicePreviewRequest const&, VoicePreviewRequest const&) = default;
};
// The list in parentheses is separate from the struct, so a new member has to be added in both
// places. Left out here, it would still count in the defaulted comparison but be missing from the
// registered record.
MRM_RECORD(VoicePreviewRequest, (engine, voice, speed, text), .module = "murmel_lib::commands::types",
           .doc = " `voice_preview` request (Settings → Voice).", .rename = ::mrm::json::Rename::CamelCase,
           .members = {
               {.member = "text", .doc = " Custom preview text (≤ 200 chars); default phrase otherwise."}})

struct AudioDevice {
    std::string id;
    std::string name;
    // Registered as is_default and read by the pages as isDefault, so renaming the C++ member also
    // changes the key the pages look up.
    bool is_default = false;
    bool bluetooth = false;
    friend bool operator==(AudioDevice const&, AudioDevice const&) = default;
};
MRM_RECORD(AudioDevice, (id, name, is_default, bluetooth), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "bluetooth", .doc = " Bluetooth endpoint (HFP/A2DP hints in the UI)."}})

struct AudioDevices {
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
    friend bool operator==(AudioDevices const&, AudioDevices const&) = default;
};
MRM_RECORD(AudioDevices, (inputs, outputs), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase)

struct RegionSample {
    types::settings::DeepgramRegion region{};
    // Absent and 0 differ: null says there is no connect time for this region, while 0 is a time
    // below one millisecond.
    std::optional<std::uint32_t> connect_ms;
    friend bool operator==(RegionSample const&, RegionSample const&) = default;
};
MRM_RECORD(RegionSample, (region, connect_ms), .module = "murmel_lib::commands::types",
           .doc = " Result of the Deepgram region probe (TLS connect time per host, no key).",
           .rename = ::mrm::json::Rename::CamelCase)

struct RegionProbeResult {
    // This is not optional, so a result always names a region, even when samples is empty. Until
    // it is set it holds the enumerator with value 0, which says nothing about a measurement.
    types::settings::DeepgramRegion best{};
    std::vector<RegionSample> samples;
    friend bool operator==(RegionProbeResult const&, RegionProbeResult const&) = default;
};
MRM_RECORD(RegionProbeResult, (best, samples), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase)

enum class PackState : std::uint8_t { NotInstalled, Downloading, Installed, Corrupt };
MRM_ENUM(PackState, (NotInstalled, Downloading, Installed, Corrupt), .module = "murmel_lib::commands::types",
         .rename = ::mrm::json::Rename::CamelCase)

struct PackInfo {
    std::string id;
    std::string name;
    std::uint32_t size_mb = 0;
    PackState state = PackState::NotInstalled;
    // A fraction, not a percentage: half done is 0.5. It is independent of state, so whoever
    // changes the state also has to set or reset it.
    std::optional<float> progress;
    std::optional<std::string> license;
    friend bool operator==(PackInfo const&, PackInfo const&) = default;
};
MRM_RECORD(PackInfo, (id, name, size_mb, state, progress, license), .module = "murmel_lib::commands::types",
           .doc = " One local voice pack / model.", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "progress", .doc = " 0..1 while downloading."}})

struct PackStatus {
    std::vector<PackInfo> packs;
    // Null means the free space is not known, which a page can tell apart from 0, a full disk.
    std::optional<std::uint32_t> free_mb;
    friend bool operator==(PackStatus const&, PackStatus const&) = default;
};
// The member notes use the C++ spelling, free_mb, although the pages see freeMb.
MRM_RECORD(PackStatus, (packs, free_mb), .module = "murmel_lib::commands::types",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "free_mb", .doc = " Free disk space in MB at the pack location."}})

struct VoiceRuleResult {
    std::string path;
    bool changed = false;
    // Separate from changed: neither member implies the other in this type.
    std::optional<std::string> diff;
    friend bool operator==(VoiceRuleResult const&, VoiceRuleResult const&) = default;
};
MRM_RECORD(VoiceRuleResult, (path, changed, diff), .module = "murmel_lib::commands::types",
           .doc = " Outcome of installing / uninstalling the voice rule.",
           .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "diff", .doc = " Unified diff shown before writing (OpenCode AGENTS.md)."}})

struct RecordedKey {
    std::string name;
    std::string label;
    std::uint32_t vk = 0;
    std::uint32_t scan_code = 0;
    // Part of the key's identity on Windows: left and right Alt share scan code 0x38 and differ
    // only in this flag.
    bool extended = false;
    friend bool operator==(RecordedKey const&, RecordedKey const&) = default;
};
MRM_RECORD(RecordedKey, (name, label, vk, scan_code, extended), .module = "murmel_lib::commands::types",
           .doc = " A key captured by the PTT key recorder.", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "name", .doc = " Settings name, e.g. `\"RightAlt\"`."}})

struct DiagnosticsExport {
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
    // Optional independently of present, so a key can be reported as present without its ending.
    // The type does not enforce the length of four.
    std::optional<std::string> last4;
    friend bool operator==(KeyStatus const&, KeyStatus const&) = default;
};
MRM_RECORD(KeyStatus, (present, last4), .module = "murmel_lib::commands::types",
           .doc = " Masked Deepgram key state; the key itself never reaches the webview.",
           .rename = ::mrm::json::Rename::CamelCase)

enum class KeyTestOutcome : std::uint8_t {
    Ok,
    Invalid,
    Forbidden,
    Payment,
    RateLimited,
    Server,
    BadRequest,
    Network,
    NoKey,
};
MRM_ENUM(KeyTestOutcome, (Ok, Invalid, Forbidden, Payment, RateLimited, Server, BadRequest, Network, NoKey),
         .module = "murmel_lib::commands::types", .doc = " Outcome classes of `GET /v1/projects`.",
         .rename = ::mrm::json::Rename::CamelCase)

struct KeyTestResult {
    // Starts at NoKey so that a result nobody filled in cannot pass for a successful test.
    // Untouched, it is written with outcome "noKey" and null for status, latencyMs, message and
    // last4.
    KeyTestOutcome outcome = KeyTestOutcome::NoKey;
    std::optional<std::uint16_t> status;
    std::optional<std::uint32_t> latency_ms;
    std::optional<std::string> message;
    std::optional<std::string> last4;
    friend bool operator==(KeyTestResult const&, KeyTestResult const&) = default;
};
MRM_RECORD(KeyTestResult, (outcome, status, latency_ms, message, last4),
           .module = "murmel_lib::commands::types", .rename = ::mrm::json::Rename::CamelCase,
           .members = {{.member = "status", .doc = " HTTP status when a response arrived."},
                       {.member = "latency_ms", .doc = " Round-trip time of the test request."},
                       {.member = "message", .doc = " Short human-readable reason (never contains the key)."},
                       {.member = "last4", .doc = " Last 4 characters of the tested key."}})

}  // namespace mrm::desktop::app
