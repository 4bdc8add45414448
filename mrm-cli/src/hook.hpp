// `mrm hook`: Kiro's stop hook. Asks murmel over the hook socket whether a spoken prompt waits; when
// one does, prints the decision that keeps the agent going with it as the reason. It never fails
// towards Kiro: exit code 0, nothing on standard error, bounded waits, every decision in its log.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <mrm/json.hpp>
#include <mrm/types/pipe/messages.hpp>

#include "mrm/cli/kiro.hpp"

namespace mrm::cli::hook {

// Kiro's payload on standard input.
struct HookInput {
    std::string session_id;
    std::string hook_event_name;
    std::string cwd;
    friend bool operator==(const HookInput&, const HookInput&) = default;
};
MRM_RECORD(HookInput, (session_id, hook_event_name, cwd), .module = "mrm_cli::hook", .def = true)

// Every U+FEFF at the start, then white space at both ends, removed; then exactly one value.
std::optional<HookInput> read_input(std::string_view text);

// {"decision":"block","reason":"…"}, compact, no line feed.
std::string decision_json(std::string_view text);
// The decision for a non-blank inject; none for a release, a blank inject or no answer.
std::optional<std::string> answer_text(const std::optional<::mrm::types::pipe::AppToHook>& answer);
// The first line that reads as an answer; none when the socket ends or fails first.
std::optional<::mrm::types::pipe::AppToHook> read_reply(int fd);

// What a run uses of the world; the defaults are the real ones.
struct HookEnv {
    int stdin_fd = 0;
    int stdout_fd = 1;
    EnvLookup env = env_lookup;
    std::optional<std::filesystem::path> socket;    // default: hook-v1.sock in our runtime folder
    std::optional<std::filesystem::path> expected;  // default: murmel beside our executable
    std::optional<std::filesystem::path> log_file;  // default: hook.log in our runtime folder
    std::chrono::milliseconds stdin_wait{5000};
    std::chrono::milliseconds busy_wait{2000};
    // murmel runs but its socket is missing (its runtime folder was removed; it makes it again
    // within 5 s): the hook waits this long for it rather than lose the stop.
    std::chrono::milliseconds absent_wait{6000};
    // Whether murmel (the expected program) runs for this user; default: looked up in /proc.
    std::function<bool(const std::filesystem::path& expected)> app_running;
    std::chrono::milliseconds answer_wait{110'000};
};

inline constexpr std::uintmax_t kMaxLogBytes = 524'288;
// Kiro's payload is a few hundred bytes; what it names travels in one message of at most 1 MiB.
inline constexpr std::size_t kMaxPayloadBytes = 8u << 20;

int run(const HookEnv& io = {});

}  // namespace mrm::cli::hook
