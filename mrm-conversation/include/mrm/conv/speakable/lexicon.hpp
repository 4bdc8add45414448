#pragma once
// The pronunciation lexicon: ordered respellings applied to every text just
// before it is spoken. Longer terms are always tried before shorter ones.
#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::conv::speakable {

struct Respelling {
    std::string term;    // the written form to find
    std::string spoken;  // what is said instead; empty removes the term
    bool operator==(const Respelling&) const = default;
};

// Rows unique under ASCII case folding, sorted by term length in bytes
// (longest first), then byte-wise ascending.
struct Lexicon {
    std::vector<Respelling> rows;
    bool operator==(const Lexicon&) const = default;
};

// One user pronunciation as the settings hold it.
struct UserEntry {
    std::string_view written;
    std::string_view spoken;
    std::optional<std::string_view> engine;  // restricts the entry to one speech engine
};

namespace lexicon {

// Speech engine names in their fixed order; those after "auraRest" run on
// the device and get the on-device respellings.
inline constexpr std::array<std::string_view, 11> kEngineNames = {
    "fluxStt",      "fluxTts", "aura2Ws",    "auraRest", "moonshine", "parakeet110m",
    "parakeet600m", "kokoro",  "supertonic", "oneCore",  "fake"};
bool is_on_device(std::string_view engine) noexcept;

void insert(Lexicon& lx, std::string_view term, std::string_view spoken);
void remove_term(Lexicon& lx, std::string_view term);
void add_user_entries(Lexicon& lx, std::span<const UserEntry> entries, std::string_view engine);
Lexicon build(std::string_view engine, std::span<const UserEntry> entries);

// Any record list with `written`, `spoken` and an optional `engine` text,
// such as the settings' own entries.
template <class Entries>
requires requires(const Entries& es) {
    es.begin()->written;
    es.begin()->spoken;
    es.begin()->engine.has_value();
}
std::vector<UserEntry> user_entries(const Entries& es) {
    std::vector<UserEntry> out;
    for (const auto& e : es) {
        UserEntry u{e.written, e.spoken, std::nullopt};
        if (e.engine) u.engine = std::string_view(*e.engine);
        out.push_back(u);
    }
    return out;
}

// Every written term replaced by its spoken form where it stands as a word.
std::string apply(const Lexicon& lx, std::string_view text);
// The same on `text` itself, which is not copied when no term is in it.
void apply_to(const Lexicon& lx, std::string& text);

}  // namespace lexicon

namespace ident {

// The word cut at camel-case boundaries; pieces are slices of the word.
std::vector<std::string_view> split_camel_case(std::string_view word);
// An acronym (two or more letters, none lower-case) as is, else lower-cased.
std::string word_form(std::string_view piece);
// Identifiers, dotted and dashed names as space-separated words.
std::string speak_identifier(std::string_view text);
// One camel-case word of ASCII letters and digits as words, or nullopt when
// it stays as written (brands, acronyms, "UserId"-like two-piece names).
std::optional<std::string> speak_camel_case(std::string_view word);
// The same for a word of ASCII letters and digits, appended to `out`; false
// (and nothing appended) when it stays as written.
bool append_camel_ascii(std::string_view word, std::string& out);
bool is_brand_word(std::string_view word) noexcept;

}  // namespace ident
}  // namespace mrm::conv::speakable
