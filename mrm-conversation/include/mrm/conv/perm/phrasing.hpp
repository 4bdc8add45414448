#pragma once
// A permission request as the words the user hears: what the agent wants to
// do, the spoken question, the reminder and the reason shown on the card.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/conv/perm/records.hpp"
#include "mrm/conv/risk/risk.hpp"

namespace mrm::conv::perm_phrasing {

inline constexpr std::string_view kHint = "You can say yes, no, or always.";
inline constexpr std::string_view kOutsideSuffix = ", outside this project";

struct PermPhrase {
    std::string text;  // completes "wants to", e.g. "edit the readme"
    bool outside = false;
    StepKind kind = StepKind::Other;
    bool operator==(const PermPhrase&) const = default;
};

struct QuestionContext {
    std::optional<risk::RiskFinding> risk;
    std::optional<std::string> why;  // already cleaned
    std::string_view agent_name;
    bool needs_click = false;
    bool hint = false;
    std::optional<std::string> hint_text;  // the hint for the offered options; none: kHint
    std::string_view title;                // the request's title: a reason repeating it is not read
    bool voice = true;  // a spoken answer can be heard; without, every question asks for a click
};

// "You can say …" naming only the answers the options allow; none when they allow none.
std::optional<std::string> hint_for(const std::vector<types::permission::PermOption>& options);

PermPhrase phrase_request(const PermissionRequest& request, const WorkStep* step);
std::string ask_question(const PermPhrase& phrase, const QuestionContext& ctx);
std::string reminder_text(const PermPhrase& phrase, bool needs_click);
std::optional<std::string> clean_why(std::string_view text);
std::string describe_file(std::string_view path);
std::string identifier_words(std::string_view text);
std::string truncate_words(std::string_view text, std::size_t limit);
std::optional<std::string> extract_host(std::string_view text);
std::string tool_words(std::string_view title);
// The six markup characters " # * < > ` become spaces; length is kept.
std::string blank_markup_chars(std::string_view text);

}  // namespace mrm::conv::perm_phrasing
