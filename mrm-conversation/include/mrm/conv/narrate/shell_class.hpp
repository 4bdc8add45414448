#pragma once
// Shell command lines as a short spoken sentence and a noun phrase, by class.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::templates {

struct ShellPhrase {
    std::string sentence;               // "Running the tests."
    std::string slot;                   // "the tests"
    std::string program;                // normalized program of the chosen command; empty when none
    std::vector<std::string> packages;  // installs only
    std::optional<std::string> target;  // copy, move, remove only
    bool machine_wide = false;
    std::uint8_t weight = 0;       // 0 minor, 1 normal, 2 major
    std::uint8_t class_index = 0;  // 0..22, see class_key
    friend bool operator==(const ShellPhrase&, const ShellPhrase&) = default;
};

struct CommandSegment {
    std::string text;    // trimmed, never empty
    bool piped = false;  // receives the previous segment's output through a single '|'
    friend bool operator==(const CommandSegment&, const CommandSegment&) = default;
};

inline constexpr std::uint8_t kShellClassCount = 23;
inline constexpr std::uint8_t kInstallClass = 5;
// "bash_test" .. "bash_generic"; "bash_generic" for an index out of range.
std::string_view class_key(std::uint8_t class_index) noexcept;
std::uint8_t class_weight(std::uint8_t class_index) noexcept;

ShellPhrase classify_shell_command(std::string_view command);
std::vector<CommandSegment> split_command_chain(std::string_view command);
std::vector<std::string> split_words(std::string_view segment);
std::string normalize_program(std::string_view word);
std::optional<std::string> path_argument(const std::vector<std::string>& words);

// The install step of the classification: W lower-cased words (first one the
// normalized program), O the same words as written. Nothing when no install.
std::optional<ShellPhrase> install_phrase(const std::vector<std::string>& lower,
                                          const std::vector<std::string>& original, std::string_view program);

}  // namespace mrm::conv::templates
