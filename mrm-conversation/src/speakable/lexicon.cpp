#include "mrm/conv/speakable/lexicon.hpp"

#include <algorithm>
#include <array>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable {
namespace {

struct Row {
    std::string_view term, spoken;
};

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

bool is_joiner(char32_t c) {
    return c == '-' || c == '/' || c == '@' || c == '\\' || c == '_';
}

void sort_rows(Lexicon& lx) {
    std::stable_sort(lx.rows.begin(), lx.rows.end(), [](const Respelling& a, const Respelling& b) {
        if (a.term.size() != b.term.size()) return a.term.size() > b.term.size();
        return a.term < b.term;
    });
}

}  // namespace

namespace lexicon {

bool is_on_device(std::string_view engine) noexcept {
    for (std::size_t i = 0; i < kEngineNames.size(); ++i)
        if (kEngineNames[i] == engine) return i > 3;
    return false;
}

void remove_term(Lexicon& lx, std::string_view term) {
    std::erase_if(lx.rows, [&](const Respelling& r) { return types::unicode::ascii_iequals(r.term, term); });
}

void insert(Lexicon& lx, std::string_view term, std::string_view spoken) {
    remove_term(lx, term);
    lx.rows.push_back({std::string(term), std::string(spoken)});
    sort_rows(lx);
}

void add_user_entries(Lexicon& lx, std::span<const UserEntry> entries, std::string_view engine) {
    for (const auto& e : entries) {
        if (e.engine && !types::unicode::ascii_iequals(*e.engine, engine)) continue;
        const std::string_view written = types::unicode::trim(e.written);
        if (written.empty()) continue;
        insert(lx, written, types::unicode::trim(e.spoken));
    }
}

Lexicon build(std::string_view engine, std::span<const UserEntry> entries) {
    Lexicon lx;
    for (const auto& r : kDefaults) insert(lx, r.term, r.spoken);
    if (is_on_device(engine))
        for (const auto& r : kOnDevice) insert(lx, r.term, r.spoken);
    add_user_entries(lx, entries, engine);
    return lx;
}

std::string apply(const Lexicon& lx, std::string_view input) {
    std::string cur(input);
    std::string folded = types::unicode::ascii_lower(cur);
    // The bytes of the folded text: a term whose first byte is missing is skipped.
    std::array<bool, 256> present{};
    auto note_bytes = [&] {
        present.fill(false);
        for (const char c : folded) present[static_cast<unsigned char>(c)] = true;
    };
    note_bytes();
    std::string next;
    for (const auto& row : lx.rows) {
        const std::string_view term = row.term;
        if (term.empty() || term.size() > cur.size()) continue;
        const char first = term[0] >= 'A' && term[0] <= 'Z' ? static_cast<char>(term[0] + 32) : term[0];
        if (!present[static_cast<unsigned char>(first)]) continue;
        const std::string fterm = types::unicode::ascii_lower(term);
        const bool starts_word = types::unicode::is_alphanumeric(types::unicode::decode_at(term, 0).cp);
        const std::string_view t(cur);
        next.clear();
        std::size_t copied = 0;
        bool changed = false;
        for (std::size_t pos = folded.find(fterm); pos != std::string::npos; pos = folded.find(fterm, pos)) {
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
                if (c == '.')
                    right = end + 1 == t.size() ||
                            !types::unicode::is_alphanumeric(types::unicode::decode_at(t, end + 1).cp);
                else if (types::unicode::is_alphanumeric(c) || is_joiner(c))
                    right = false;
            }
            if (left && right) {
                next.append(t.substr(copied, pos - copied));
                next.append(row.spoken);
                copied = end;
                changed = true;
            }
            pos = end;
        }
        if (changed) {
            next.append(t.substr(copied));
            cur.swap(next);
            folded = types::unicode::ascii_lower(cur);
            note_bytes();
        }
    }
    return cur;
}

}  // namespace lexicon

namespace ident {
namespace {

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

std::vector<std::string_view> split_camel_case(std::string_view word) {
    std::vector<std::string_view> pieces;
    if (word.empty()) return pieces;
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
                pieces.push_back(word.substr(start, i - start));
                start = i;
            }
        }
        prev = d.cp;
        i = next;
    }
    pieces.push_back(word.substr(start));
    return pieces;
}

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
        const auto parts = split_camel_case(piece);
        if (parts.size() == 1) {
            add(piece);
            continue;
        }
        for (auto p : parts) add(word_form(p));
    }
    return out;
}

std::optional<std::string> speak_camel_case(std::string_view word) {
    if (word.empty() || is_brand_word(word) || !has_lowercase(word)) return std::nullopt;
    const auto parts = split_camel_case(word);
    const bool lower_first = types::unicode::is_lowercase(types::unicode::decode_at(word, 0).cp);
    if (parts.size() < (lower_first ? 2u : 3u)) return std::nullopt;
    std::string out;
    for (auto p : parts) {
        if (!out.empty()) out += ' ';
        out += word_form(p);
    }
    return out;
}

}  // namespace ident
}  // namespace mrm::conv::speakable
