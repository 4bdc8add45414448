#pragma once
// The Markdown steps of the speakable transform whose replacements are read
// off the whole match instead of capture groups: each pattern's groups are
// the match less its fixed marks, and finding groups costs a second pass and
// memory per match. Each step gives what a replace-all of its pattern with
// its template gives.
#include <cstdint>
#include <string>
#include <string_view>

namespace mrm::conv::speakable::markup {

enum class Step : std::uint8_t {
    Image,
    Link,
    RefLink,
    Autolink,
    BoldStar,
    BoldUnder,
    Strike,
    ItalicStar,
    ItalicUnder
};
inline constexpr Step kSteps[] = {Step::Image,    Step::Link,       Step::RefLink,
                                  Step::Autolink, Step::BoldStar,   Step::BoldUnder,
                                  Step::Strike,   Step::ItalicStar, Step::ItalicUnder};

struct StepPattern {
    std::string_view pattern;  // in the syntax of mrm::conv::regex
    std::string_view tmpl;     // its replacement template
};
StepPattern pattern_of(Step s);

// Rewrites `t`, which is left as it is (no copy) when nothing matches.
void apply(Step s, std::string& t);

// A star right between two operands ("a*b", "2*3.5") multiplies and two ("x**2") raise to a
// power: they neither open nor close emphasis. hide_operand_stars says a power ("x to the power of
// 2"), drops a version's glob ("v1.*" is "v1"), gives a single such star a stand-in the emphasis
// steps pass over (true when it changed `t`), and show_operand_stars puts the stars back.
bool hide_operand_stars(std::string& t);
void show_operand_stars(std::string& t);

// Replaces the say tags and the spoken-prompt marker by a space.
void remove_our_tags(std::string& t);
std::string_view our_tags_pattern();  // the pattern it follows, for tests

// Removes the heading marks, bullets, list numbers, quote marks and task box
// at the start of every line, as the line-prefix pattern does.
void strip_line_prefixes(std::string& t);
std::string_view line_prefix_pattern();  // the pattern it follows, for tests

}  // namespace mrm::conv::speakable::markup
