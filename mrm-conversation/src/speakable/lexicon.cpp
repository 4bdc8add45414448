/*
 * Rewrites written terms and identifiers into words a speech engine can say. The lexicon part
 * builds a list of respellings, from defaults, rows for on-device engines and user entries, and
 * keeps it sorted longest term first; applying it runs the rows one after another over the same
 * text, so a later row sees what earlier ones put in. The ident part cuts camel case and separated
 * names into pieces and settles the letter case of each. Its Unicode and ASCII versions follow the
 * same rules and must be changed together.
 */
#include "mrm/conv/speakable/lexicon.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable {
namespace {

struct Row {
    std::string_view term, spoken;
};

// Order here does not matter, since insert sorts the rows; a term that also stands in kOnDevice is
// replaced by that row for on-device engines.
constexpr Row kDefaults[] = {
    {"Node.js", "Node JS"},
    {"Next.js", "Next JS"},
    {"Vue.js", "Vue JS"},
    {"Three.js", "Three JS"},
    {"Express.js", "Express JS"},
    {"ASP.NET", "A S P dot net"},
    {".NET", "dot net"},
    {"JWT", "J W T"},
    {"npm", "N P M"},
    {"pnpm", "P N P M"},
    {"npx", "N P X"},
    {"CLI", "C L I"},
    {"ACP", "A C P"},
    {"SQLite", "S Q Lite"},
    {"OAuth", "oh auth"},
    {"stdout", "standard out"},
    {"stderr", "standard error"},
    {"stdin", "standard in"},
    {"TODO", "to do"},
    {"WIP", "work in progress"},
};

// The sixth row is a desktop framework whose written name is misread.
constexpr Row kOnDevice[] = {
    {"SQLite", "sequel lite"}, {"JSON", "jason"},         {"YAML", "yamel"},
    {"TOML", "tommel"},        {"OpenCode", "open code"}, {"Qt", "cute"},
};

// Characters that tie a term into a longer name or path: beside one of them a term is not
// replaced, so "npm-run" and "bin/npm" stay as written.
bool is_joiner(char32_t c) {
    return c == '-' || c == '/' || c == '@' || c == '\\' || c == '_';
}

// Longer terms go first so that "ASP.NET" is replaced before ".NET" is tried. Equal lengths are
// ordered by their bytes, which makes the result independent of the order of insertion.
void sort_rows(Lexicon& lx) {
    std::stable_sort(lx.rows.begin(), lx.rows.end(), [](const Respelling& a, const Respelling& b) {
        if (a.term.size() != b.term.size()) return a.term.size() > b.term.size();
        return a.term < b.term;
    });
}

}  // namespace

namespace lexicon {

bool is_on_device(std::string_view engine) noexcept {
    // The answer rests on the position in kEngineNames: indexes 0 to 3 are not on-device, later
    // ones are. Reordering that list changes the result; a name not in it gives false.
    for (std::size_t i = 0; i < kEngineNames.size(); ++i)
        if (kEngineNames[i] == engine) return i > 3;
    return false;
}

void remove_term(Lexicon& lx, std::string_view term) {
    std::erase_if(lx.rows, [&](const Respelling& r) { return types::unicode::ascii_iequals(r.term, term); });
}

// Replaces a row whose term differs only in ASCII case, so a term has one spoken form and the last
// insert wins. Neither argument may view into lx.rows, because the removal runs before they are
// copied.
void insert(Lexicon& lx, std::string_view term, std::string_view spoken) {
    remove_term(lx, term);
    lx.rows.push_back({std::string(term), std::string(spoken)});
    sort_rows(lx);
}

// An entry that names an engine counts only for that engine, in any ASCII case; one without counts
// for all. Among entries for the same term the last wins. An empty spoken form is accepted and
// takes the term out of the text.
void add_user_entries(Lexicon& lx, std::span<const UserEntry> entries, std::string_view engine) {
    for (const auto& e : entries) {
        if (e.engine && !types::unicode::ascii_iequals(*e.engine, engine)) continue;
        const std::string_view written = types::unicode::trim(e.written);
        if (written.empty()) continue;
        insert(lx, written, types::unicode::trim(e.spoken));
    }
}

// Later sources override earlier ones: "SQLite" starts as "S Q Lite", becomes "sequel lite" for an
// on-device engine, and gives way to a user entry for the same term.
Lexicon build(std::string_view engine, std::span<const UserEntry> entries) {
    Lexicon lx;
    for (const auto& r : kDefaults) insert(lx, r.term, r.spoken);
    if (is_on_device(engine))
        for (const auto& r : kOnDevice) insert(lx, r.term, r.spoken);
    add_user_entries(lx, entries, engine);
    return lx;
}

namespace {

// The byte pairs a text holds, each byte by its class (letters by their
// letter in either case; '.', digits, spaces and '-' by their own; the rest
// alike): a term with a pair the text lacks is not in it, and most terms are
// ruled out without a search. A text that changed only where `add` was told
// keeps a superset of its pairs, which rules out no less safely.
class Present {
  public:
    explicit Present(std::string_view t) { note(t); }
    void note(std::string_view t) {
        seen_.fill(0);
        add(t);
    }
    void add(std::string_view t) {
        const auto* p = reinterpret_cast<const unsigned char*>(t.data());
        // Two classes of five bits make the index, hence 1024 places. "js" has classes 10 and 19,
        // so it sets 10 * 32 + 19 = 339, as "JS" does.
        for (std::size_t i = 1; i < t.size(); ++i) seen_[(kClass[p[i - 1]] << 5) | kClass[p[i]]] = 1;
    }
    // A term of one byte is always searched for.
    bool may_hold(std::string_view term) const {
        const auto* p = reinterpret_cast<const unsigned char*>(term.data());
        for (std::size_t i = 1; i < term.size(); ++i)
            if (!seen_[(kClass[p[i - 1]] << 5) | kClass[p[i]]]) return false;
        return true;
    }

  private:
    // Classes must stay below 32 to fit the index. Sharing one class among several bytes can only
    // cause a needless search, never rule out a term that is there.
    static constexpr std::array<std::uint8_t, 256> kClass = [] {
        std::array<std::uint8_t, 256> k{};
        k.fill(31);
        for (int c = 'a'; c <= 'z'; ++c)
            k[static_cast<std::size_t>(c)] = k[static_cast<std::size_t>(c - 32)] =
                static_cast<std::uint8_t>(c - 'a' + 1);
        k['.'] = 27;
        for (int c = '0'; c <= '9'; ++c) k[static_cast<std::size_t>(c)] = 28;
        k[' '] = 29;
        k['-'] = 30;
        return k;
    }();
    std::array<std::uint8_t, 1024> seen_{};
};

// Where `fterm` (ASCII lower case) stands in `t` from pos on, ASCII letters
// of `t` in either case, as a search of the folded text finds it.
std::size_t find_folded(std::string_view t, std::string_view fterm, std::size_t pos) {
    constexpr auto npos = std::string_view::npos;
    const char lo = fterm[0];
    const bool letter = lo >= 'a' && lo <= 'z';
    auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    auto at = [&](std::size_t i) {
        for (std::size_t k = 1; k < fterm.size(); ++k)
            if (fold(t[i + k]) != fterm[k]) return false;
        return true;
    };
    // a and b are the next places of the first letter in lower and upper case. The nearer one is
    // tried, and only that one moves on, so neither case is searched again over the same stretch.
    std::size_t a = t.find(lo, pos), b = letter ? t.find(static_cast<char>(lo - 32), pos) : npos;
    while (a != npos || b != npos) {
        const std::size_t i = std::min(a, b);
        // Candidates come in rising order, so once one has too little text after it, the later
        // ones do too. This also keeps the comparison within t.
        if (i + fterm.size() > t.size()) return npos;
        if (at(i)) return i;
        if (i == a)
            a = t.find(lo, i + 1);
        else
            b = t.find(static_cast<char>(lo - 32), i + 1);
    }
    return npos;
}

}  // namespace

std::string apply(const Lexicon& lx, std::string_view input) {
    std::string cur(input);
    apply_to(lx, cur);
    return cur;
}

// Each row scans the current text and copies it with its replacements into next, which then
// becomes the text for the following row. A row that replaces nothing leaves cur as it is.
void apply_to(const Lexicon& lx, std::string& cur) {
    Present present(cur);
    std::string next;
    std::vector<std::size_t> spoken_at;  // where each replacement was put in `next`
    for (const auto& row : lx.rows) {
        const std::string_view term = row.term;
        if (term.empty() || term.size() > cur.size() || !present.may_hold(term)) continue;
        const std::string fterm = types::unicode::ascii_lower(term);
        const bool starts_word = types::unicode::is_alphanumeric(types::unicode::decode_at(term, 0).cp);
        const std::string_view t(cur);
        next.clear();
        std::size_t copied = 0;
        bool changed = false;
        spoken_at.clear();
        for (std::size_t pos = find_folded(t, fterm, 0); pos != std::string::npos;
             pos = find_folded(t, fterm, pos)) {
            const std::size_t end = pos + term.size();
            bool left = true;
            if (pos > 0) {
                const char32_t c = types::unicode::decode_at(t, types::unicode::prev_boundary(t, pos)).cp;
                if (types::unicode::is_alphanumeric(c) || is_joiner(c))
                    left = false;
                else if (c == '.')
                    left = !starts_word;
            }
            bool right = true;
            if (left && end < t.size()) {
                const char32_t c = types::unicode::decode_at(t, end).cp;
                // A dot after the term may end a sentence or belong to a name: "npm." and "npm.
                // Then" are replaced, "npm.config" is not.
                if (c == '.')
                    right = end + 1 == t.size() ||
                            !types::unicode::is_alphanumeric(types::unicode::decode_at(t, end + 1).cp);
                else if (types::unicode::is_alphanumeric(c) || is_joiner(c))
                    right = false;
            }
            if (left && right) {
                next.append(t.substr(copied, pos - copied));
                spoken_at.push_back(next.size());
                next.append(row.spoken);
                copied = end;
                changed = true;
            }
            // The search goes on behind the whole candidate, whether it was replaced or refused.
            pos = end;
        }
        if (changed) {
            next.append(t.substr(copied));
            // From here on t no longer views the current text and must not be used. The offsets in
            // spoken_at were taken in next, so they now hold for cur.
            cur.swap(next);
            // New pairs only in and around what was put in.
            for (const std::size_t at : spoken_at) {
                // One byte on either side is included for the pairs at the seams. In "use N P M
                // now" the replacement is at 4 with 5 bytes, so 7 bytes from 3 are added. With an
                // empty spoken form this covers the pair that was joined.
                const std::size_t from = at == 0 ? 0 : at - 1;
                present.add(std::string_view(cur).substr(from, at + row.spoken.size() + 1 - from));
            }
        }
    }
}

}  // namespace lexicon

namespace ident {
namespace {

// Compared exactly, case included, and kept whole. Without its row "iPhone" would be cut into "i
// phone".
constexpr std::string_view kBrands[] = {
    "iOS",   "iPad",  "iPod",   "tvOS",   "iMac",   "eBay",   "gRPC",    "eSIM",    "mRNA",     "macOS",
    "npmjs", "dBase", "iPhone", "iPadOS", "iCloud", "jQuery", "watchOS", "pgAdmin", "visionOS", "phpMyAdmin"};

bool has_lowercase(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto d = types::unicode::decode_at(s, i);
        if (types::unicode::is_lowercase(d.cp)) return true;
        i += d.len;
    }
    return false;
}

}  // namespace

bool is_brand_word(std::string_view word) noexcept {
    return std::find(std::begin(kBrands), std::end(kBrands), word) != std::end(kBrands);
}

namespace {

// The pieces of split_camel_case, handed to fn in order.
template <class Fn>
void each_camel_piece(std::string_view word, Fn&& fn) {
    if (word.empty()) return;
    // One pass with a window of three characters; words can be very long.
    std::size_t start = 0;
    const auto first = types::unicode::decode_at(word, 0);
    char32_t prev = first.cp;
    for (std::size_t i = first.len; i < word.size();) {
        const auto d = types::unicode::decode_at(word, i);
        const std::size_t next = i + d.len;
        if (types::unicode::is_uppercase(d.cp)) {
            const bool cut = types::unicode::is_lowercase(prev) || (prev >= '0' && prev <= '9') ||
                             (types::unicode::is_uppercase(prev) && next < word.size() &&
                              types::unicode::is_lowercase(types::unicode::decode_at(word, next).cp));
            if (cut) {
                fn(word.substr(start, i - start));
                start = i;
            }
        }
        prev = d.cp;
        i = next;
    }
    fn(word.substr(start));
}

}  // namespace

// The pieces are views into word, which must outlive them.
std::vector<std::string_view> split_camel_case(std::string_view word) {
    std::vector<std::string_view> pieces;
    each_camel_piece(word, [&](std::string_view p) { pieces.push_back(p); });
    return pieces;
}

// Two or more letters with none in lower case are taken as an acronym and kept, like "HTTP"; the
// rest is lower-cased, so "Response" becomes "response" and a lone "A" becomes "a".
std::string word_form(std::string_view piece) {
    std::size_t letters = 0;
    for (std::size_t i = 0; i < piece.size();) {
        const auto d = types::unicode::decode_at(piece, i);
        if (types::unicode::is_alphabetic(d.cp)) ++letters;
        i += d.len;
    }
    if (letters > 1 && !has_lowercase(piece)) return std::string(piece);
    return types::unicode::to_lower(piece);
}

// Separators become single spaces, even when several stand together: "my__userName-API" gives "my
// user name API". Text made only of separators gives an empty string.
std::string speak_identifier(std::string_view t) {
    std::string out;
    auto add = [&out](std::string_view w) {
        if (!out.empty()) out += ' ';
        out.append(w);
    };
    std::size_t i = 0;
    while (i < t.size()) {
        const std::size_t j = t.find_first_of(" -._", i);
        const std::string_view piece =
            t.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
        i = j == std::string_view::npos ? t.size() : j + 1;
        if (piece.empty()) continue;
        if (is_brand_word(piece) || !has_lowercase(piece)) {
            add(piece);
            continue;
        }
        // The pieces are counted first because a word that is not cut keeps its capitals:
        // "Makefile" stays so, where word_form would lower-case it.
        std::size_t parts = 0;
        each_camel_piece(piece, [&](std::string_view) { ++parts; });
        if (parts == 1) {
            add(piece);
            continue;
        }
        each_camel_piece(piece, [&](std::string_view p) { add(word_form(p)); });
    }
    return out;
}

std::optional<std::string> speak_camel_case(std::string_view word) {
    if (word.empty() || is_brand_word(word) || !has_lowercase(word)) return std::nullopt;
    const auto parts = split_camel_case(word);
    const bool lower_first = types::unicode::is_lowercase(types::unicode::decode_at(word, 0).cp);
    // A word that starts with a capital needs three pieces, so names like "GitHub" are left alone
    // while "getName" becomes "get name" and "MyHttpClient" becomes "my http client".
    if (parts.size() < (lower_first ? 2u : 3u)) return std::nullopt;
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += ' ';
        out += word_form(p);
    }
    return out;
}

namespace {

bool ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool ascii_lower_letter(char c) {
    return c >= 'a' && c <= 'z';
}

// split_camel_case for a word of ASCII letters and digits: fn(piece) for
// each piece, in order.
template <class Fn>
void each_ascii_piece(std::string_view word, Fn&& fn) {
    std::size_t start = 0;
    for (std::size_t i = 1; i < word.size(); ++i) {
        const char prev = word[i - 1];
        if (ascii_upper(word[i]) &&
            (ascii_lower_letter(prev) || (prev >= '0' && prev <= '9') ||
             (ascii_upper(prev) && i + 1 < word.size() && ascii_lower_letter(word[i + 1])))) {
            fn(word.substr(start, i - start));
            start = i;
        }
    }
    fn(word.substr(start));
}

}  // namespace

// Does what speak_camel_case does, but appends to out. word must hold only ASCII letters and
// digits and must not view into out, which may reallocate. When it returns false, out is
// untouched; no space is put before the first piece.
bool append_camel_ascii(std::string_view word, std::string& out) {
    if (word.empty() || is_brand_word(word) || std::none_of(word.begin(), word.end(), ascii_lower_letter))
        return false;
    std::size_t pieces = 0;
    each_ascii_piece(word, [&](std::string_view) { ++pieces; });
    if (pieces < (ascii_lower_letter(word[0]) ? 2u : 3u)) return false;
    bool first = true;
    each_ascii_piece(word, [&](std::string_view p) {
        if (!first) out += ' ';
        first = false;
        const auto letters =
            std::count_if(p.begin(), p.end(), [](char c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; });
        // The acronym rule of word_form: "HTTP" keeps its capitals, while a single capital is
        // lower-cased.
        const bool acronym = letters > 1 && std::none_of(p.begin(), p.end(), ascii_lower_letter);
        for (const char c : p) out += acronym || !ascii_upper(c) ? c : static_cast<char>(c + 32);
    });
    return true;
}

}  // namespace ident
}  // namespace mrm::conv::speakable
