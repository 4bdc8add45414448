#pragma once
// Understanding a spoken answer to a permission question: whole-word phrase
// tables over the normalised utterance, then a decision against the options
// the agent offered.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mrm/conv/perm/records.hpp"

namespace mrm::conv::perm_grammar {

// The first four line up with PermOptionKind.
enum class PermAnswerClass : std::uint8_t { Yes, Always, No, Never, Stop, Pivot, Unclear };

struct PermAnswer {
    std::string text;                 // the normalised utterance
    std::optional<std::string> rest;  // the new instruction, for Pivot only
    PermAnswerClass answer_class = PermAnswerClass::Unclear;
    bool operator==(const PermAnswer&) const = default;
};

struct ConfirmAnswer {
    enum class Kind : std::uint8_t { Confirmed, Answer, Unclear };
    Kind kind = Kind::Unclear;
    PermAnswer answer;  // meaningful for Answer
};

inline constexpr std::string_view kOnlyOnceNote = "I can only allow it once.";

namespace decision {
struct Resolve {
    PermChoice choice;
    std::optional<std::string_view> note;
    bool operator==(const Resolve&) const = default;
};
struct Confirm {
    bool once = false;
    bool operator==(const Confirm&) const = default;
};
struct NeedsClick {
    bool operator==(const NeedsClick&) const = default;
};
struct Stop {
    bool operator==(const Stop&) const = default;
};
struct Pivot {
    std::string rest;
    std::string reply;
    std::optional<PermChoice> choice;
    bool operator==(const Pivot&) const = default;
};
struct Unclear {
    bool operator==(const Unclear&) const = default;
};
struct UnclearAgain {
    bool operator==(const UnclearAgain&) const = default;
};
struct NoSuchOption {
    bool operator==(const NoSuchOption&) const = default;
};
}  // namespace decision

using PermDecision =
    std::variant<decision::Resolve, decision::Confirm, decision::NeedsClick, decision::Stop, decision::Pivot,
                 decision::Unclear, decision::UnclearAgain, decision::NoSuchOption>;

PermAnswer parse_answer(std::string_view text, float confidence);
// Only while a risky request waits for "confirm": a plain yes is Unclear.
ConfirmAnswer parse_confirmation(std::string_view text, float confidence);
PermDecision decide(const PermAnswer& answer, std::span<const PermOption> options, std::uint8_t unclear_count,
                    bool risky, bool risky_needs_click, std::string_view agent_name);

// Removes whole-word phrases, longest first.
std::string strip_phrases(std::string_view text, std::span<const std::string_view> phrases);
// The instruction in the raw utterance after leading answer words and lead-ins.
std::string pivot_rest(std::string_view raw);

struct Clause {
    std::size_t start = 0;
    std::string text;
};
std::vector<std::string> normalize_phrases(std::span<const Clause> clauses);
std::vector<std::vector<std::string>> phrase_words(
    std::initializer_list<std::span<const std::string_view>> lists);

}  // namespace mrm::conv::perm_grammar
