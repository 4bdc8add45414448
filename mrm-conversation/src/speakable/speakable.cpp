#include "mrm/conv/speakable/speakable.hpp"

#include <vector>

#include "mrm/conv/regex.hpp"
#include "mrm/types/unicode.hpp"
#include "speakable/paths.hpp"
#include "speakable/rules.hpp"

namespace mrm::conv::speakable {
namespace {

using regex::LazyRegex;
using regex::Match;

constinit const LazyRegex OUR_TAGS{R"((?i)<\s*/?\s*say\s*>|\[\s*voice\s*\])"};
constinit const LazyRegex LINE_PREFIX{
    R"((?m)^[ \t]*(?:(?:#{1,6}[ \t]+)|(?:[-*+][ \t]+)|(?:\d{1,3}[.)][ \t]+)|(?:>[ \t]*))+(?:\[[ xX]\][ \t]*)?)"};
constinit const LazyRegex IMAGE{R"(!\[[^\]]*\]\([^)]*\))"};
constinit const LazyRegex LINK{R"(\[([^\]]+)\]\([^)]*\))"};
constinit const LazyRegex REF_LINK{R"(\[([^\]]+)\]\[[^\]]*\])"};
constinit const LazyRegex AUTOLINK{R"(<((?:https?://|www\.)[^>\s]+)>)"};
constinit const LazyRegex URL{R"((?i)\b(?:https?://|www\.)[^\s<>"'`]+)"};
constinit const LazyRegex BARE_LOCALHOST{R"((?i)\blocalhost:(\d{2,5})\b)"};
constinit const LazyRegex HTML_TAG{R"(</?[A-Za-z][A-Za-z0-9-]*(?:\s[^<>]*)?/?>)"};
constinit const LazyRegex BOLD_STAR{R"(\*\*([^*]+)\*\*)"};
constinit const LazyRegex BOLD_UNDER{R"((^|[^\w])__([^_]+)__($|[^\w]))"};
constinit const LazyRegex STRIKE{R"(~~([^~]+)~~)"};
constinit const LazyRegex ITALIC_STAR{R"(\*([^*\s](?:[^*]*[^*\s])?)\*)"};
constinit const LazyRegex ITALIC_UNDER{R"((^|[^\w])_([^_\s](?:[^_]*[^_\s])?)_($|[^\w]))"};

// Protected texts stand in the working text as U+E000, the entry number
// written in base 0x1800 with the private-use digits U+E100..U+F8FF, and
// U+E001. Entries below 0x1800 take the three-character form; larger
// numbers take more digits instead of leaving the private-use area, where a
// later step could rewrite them.
constexpr char32_t kOpen = 0xE000, kClose = 0xE001, kDigit0 = 0xE100, kBase = 0x1800;

class Protected {
  public:
    void add(std::string spoken, std::string& out) {
        std::size_t i = texts_.size();
        texts_.push_back(std::move(spoken));
        char32_t digits[8];
        int n = 0;
        do {
            digits[n++] = kDigit0 + static_cast<char32_t>(i % kBase);
            i /= kBase;
        } while (i > 0);
        types::unicode::append_utf8(out, kOpen);
        while (n > 0) types::unicode::append_utf8(out, digits[--n]);
        types::unicode::append_utf8(out, kClose);
    }
    bool empty() const { return texts_.empty(); }

    // Every placeholder replaced by its text, in one left-to-right pass.
    std::string restore(std::string_view t) const {
        std::string out;
        out.reserve(t.size());
        for (std::size_t i = 0; i < t.size();) {
            const auto d = types::unicode::decode_at(t, i);
            if (d.cp == kOpen) {
                std::size_t j = i + d.len;
                std::size_t index = 0;
                bool digits = false;
                bool overflow = false;
                while (j < t.size()) {
                    const auto c = types::unicode::decode_at(t, j);
                    if (c.cp < kDigit0 || c.cp >= kDigit0 + kBase) break;
                    if (index > texts_.size()) overflow = true;
                    index = index * kBase + (c.cp - kDigit0);
                    digits = true;
                    j += c.len;
                }
                if (digits && !overflow && j < t.size() && types::unicode::decode_at(t, j).cp == kClose &&
                    index < texts_.size()) {
                    out += texts_[index];
                    i = j + types::unicode::decode_at(t, j).len;
                    continue;
                }
            }
            out.append(t.substr(i, d.len));
            i += d.len;
        }
        return out;
    }

  private:
    std::vector<std::string> texts_;
};

// Valid UTF-8 without the two placeholder brackets, so that only our own
// placeholders are ever restored.
std::string prepare(std::string_view in) {
    bool clean = types::unicode::is_valid_utf8(in);
    if (clean && in.find("\xEE\x80\x80") == std::string_view::npos &&
        in.find("\xEE\x80\x81") == std::string_view::npos)
        return std::string(in);
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        const auto d = types::unicode::decode_at(in, i);
        if (d.cp == kOpen || d.cp == kClose) {
            // dropped: private-use characters have nothing to say
        } else if (d.cp == 0xFFFD && d.len == 1) {
            types::unicode::append_utf8(out, 0xFFFD);
        } else {
            out.append(in.substr(i, d.len));
        }
        i += d.len;
    }
    return out;
}

// A pattern that needs a character the text lacks cannot match: skip it.
bool has(std::string_view t, char c) {
    return t.find(c) != std::string_view::npos;
}

// Whether the text holds `word` (lower-case ASCII letters and marks) in any
// case. Under Unicode folding only 'k' and 's' have other forms outside
// ASCII, so words to look for hold neither.
bool has_word(std::string_view t, std::string_view word) {
    if (t.size() < word.size()) return false;
    for (std::size_t i = 0; i + word.size() <= t.size(); ++i) {
        std::size_t k = 0;
        while (k < word.size() && (t[i + k] == word[k] || (t[i + k] | 0x20) == word[k])) ++k;
        if (k == word.size()) return true;
    }
    return false;
}

bool is_tidy_edge(char c) {
    return c == ',' || c == ';' || c == ':';
}

}  // namespace

std::string speak_url(std::string_view url) {
    std::string u = types::unicode::to_lower(url);
    std::string_view s(u);
    if (const auto scheme = s.find("://"); scheme != std::string_view::npos) s.remove_prefix(scheme + 3);
    std::string_view host = s.substr(0, s.find_first_of("/?#"));
    if (const auto at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
    std::string_view port;
    if (const auto colon = host.rfind(':'); colon != std::string_view::npos) {
        const std::string_view after = host.substr(colon + 1);
        if (!after.empty() && after.find_first_not_of("0123456789") == std::string_view::npos) {
            port = after;
            host = host.substr(0, colon);
        }
    }
    if (host.size() >= 4 && host.starts_with("www.")) host.remove_prefix(4);
    if (host.empty()) return "a link";
    if (host == "localhost" || host == "127.0.0.1" || host == "0.0.0.0" || host == "[::1]") {
        if (port.empty()) return "localhost";
        std::string out = "localhost port ";
        out.append(port);
        return out;
    }
    if (host.size() >= 25) return "a link";
    return std::string(host);
}

// Only ASCII spaces and the three marks can remain at the ends once the white-space
// pass has turned every Unicode space into U+0020.
static std::string trim_tidy_edges(std::string t) {
    std::size_t b = 0, e = t.size();
    while (b < e && (t[b] == ' ' || is_tidy_edge(t[b]))) ++b;
    while (e > b && (t[e - 1] == ' ' || is_tidy_edge(t[e - 1]))) --e;
    t.resize(e);
    t.erase(0, b);
    return t;
}

bool is_stop_mark(char c) {
    return c == ',' || c == '.' || c == ';' || c == ':' || c == '!' || c == '?';
}
bool is_ascii_word(char c) {
    return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '_';
}
bool is_the(std::string_view t, std::size_t i) {
    return i + 3 <= t.size() && (t[i] | 0x20) == 't' && (t[i + 1] | 0x20) == 'h' && (t[i + 2] | 0x20) == 'e';
}

// Without regular expressions, step by step what these replacements did:
// \s+ -> " "; \s+([,.;:!?]) -> $1; ,(\s*,)+ -> ","; ,\s*([.!?;:]) -> $1;
// ([;:])\s*, -> $1; (?i)\b(the)\s+the\b -> $1; \s+ -> " "; then the edges.
// Once the first pass has made every white-space run one space and dropped
// it before a mark, no mark follows white space, so the later steps need
// only look at neighbouring bytes, in place.
std::string tidy(std::string_view in) {
    std::string t;
    t.reserve(in.size());
    for (std::size_t i = 0; i < in.size();) {
        // A run of ASCII bytes that are not white space goes over at once.
        std::size_t run = i;
        while (run < in.size()) {
            const auto c = static_cast<unsigned char>(in[run]);
            if (c >= 0x80 || c == ' ' || (c >= 0x09 && c <= 0x0D)) break;
            ++run;
        }
        if (run > i) {
            t.append(in.data() + i, run - i);
            i = run;
            continue;
        }
        const auto b = static_cast<unsigned char>(in[i]);
        const auto d = b < 0x80 ? types::unicode::Decoded{b, 1} : types::unicode::decode_at(in, i);
        if (!types::unicode::is_white_space(d.cp)) {
            t.append(in.data() + i, d.len);
            i += d.len;
            continue;
        }
        std::size_t j = i + d.len;
        while (j < in.size()) {
            const auto c = types::unicode::decode_at(in, j);
            if (!types::unicode::is_white_space(c.cp)) break;
            j += c.len;
        }
        if (j == in.size() || !is_stop_mark(in[j])) t += ' ';
        i = j;
    }
    // One step over t in place: step(r, w) reads from r, writes what stays at
    // w and returns the bytes it read.
    auto rewrite = [&t](auto step) {
        std::size_t w = 0;
        for (std::size_t r = 0; r < t.size();) r += step(r, w);
        t.resize(w);
    };
    if (t.find(',') != std::string::npos) {
        rewrite([&t](std::size_t r, std::size_t& w) -> std::size_t {  // ,,+ -> ,
            std::size_t j = r + 1;
            if (t[r] == ',')
                while (j < t.size() && t[j] == ',') ++j;
            t[w++] = t[r];
            return j - r;
        });
        rewrite([&t](std::size_t r, std::size_t& w) -> std::size_t {  // ,[.!?;:] -> the mark
            const char n = r + 1 < t.size() ? t[r + 1] : '\0';
            if (t[r] == ',' && (n == '.' || n == '!' || n == '?' || n == ';' || n == ':')) {
                t[w++] = n;
                return 2;
            }
            t[w++] = t[r];
            return 1;
        });
        rewrite([&t](std::size_t r, std::size_t& w) -> std::size_t {  // [;:], -> the mark
            if ((t[r] == ';' || t[r] == ':') && r + 1 < t.size() && t[r + 1] == ',') {
                t[w++] = t[r];
                return 2;
            }
            t[w++] = t[r];
            return 1;
        });
    }
    rewrite([&t](std::size_t r, std::size_t& w) -> std::size_t {  // "the the" -> the first
        if (is_the(t, r) && (r == 0 || !is_ascii_word(t[r - 1])) && r + 3 < t.size() && t[r + 3] == ' ') {
            std::size_t j = r + 4;
            while (j < t.size() && t[j] == ' ') ++j;
            if (is_the(t, j) && (j + 3 == t.size() || !is_ascii_word(t[j + 3]))) {
                for (std::size_t k = 0; k < 3; ++k) t[w++] = t[r + k];
                return j + 3 - r;
            }
        }
        t[w++] = t[r];
        return 1;
    });
    rewrite([&t](std::size_t r, std::size_t& w) -> std::size_t {  // runs of spaces -> one
        if (t[r] == ' ' && w > 0 && t[w - 1] == ' ') return 1;
        t[w++] = t[r];
        return 1;
    });
    return trim_tidy_edges(std::move(t));
}

const Lexicon& default_lexicon() {
    static const Lexicon* lx = new Lexicon(lexicon::build("", {}));  // shared read-only until exit
    return *lx;
}

std::string to_speakable_default(std::string_view text) {
    return to_speakable(text, default_lexicon());
}

std::string to_speakable(std::string_view input, const Lexicon& lx) {
    std::string t = prepare(input);
    Protected prot;

    // Markup and links.
    types::unicode::replace_all(t, "&lt;", "<");
    types::unicode::replace_all(t, "&gt;", ">");
    types::unicode::replace_all(t, "&quot;", "\"");
    types::unicode::replace_all(t, "&#39;", "'");
    types::unicode::replace_all(t, "&nbsp;", " ");
    types::unicode::replace_all(t, "&amp;", "&");
    if (has(t, '<') || has(t, '[')) t = OUR_TAGS->replace_all(t, " ");
    t = LINE_PREFIX->replace_all(t, "");
    if (has(t, ']')) {
        t = IMAGE->replace_all(t, " ");
        t = LINK->replace_all(t, "$1");
        t = REF_LINK->replace_all(t, "$1");
    }
    if (has(t, '<')) t = AUTOLINK->replace_all(t, "$1");
    if (has_word(t, "http") || has_word(t, "www."))
        t = URL->replace_all_with(t, [&prot](const Match& m, std::string& out) {
            std::string_view url = m.whole();
            auto is_trail = [](char c) {
                return c == '.' || c == ',' || c == ';' || c == ':' || c == '!' || c == '?';
            };
            while (!url.empty() && is_trail(url.back())) url.remove_suffix(1);
            if (url.ends_with(')') && url.find('(') == std::string_view::npos)
                while (url.ends_with(')')) url.remove_suffix(1);
            prot.add(speak_url(url), out);
            out.append(m.whole().substr(url.size()));
        });
    if (has_word(t, "localho"))
        t = BARE_LOCALHOST->replace_all_with(t, [&prot](const Match& m, std::string& out) {
            std::string spoken = "localhost port ";
            spoken.append(m.group(1));
            prot.add(std::move(spoken), out);
        });
    if (has(t, '<')) t = HTML_TAG->replace_all(t, " ");
    if (has(t, '*')) t = BOLD_STAR->replace_all(t, "$1");
    if (has(t, '_')) t = BOLD_UNDER->replace_all(t, "$1$2$3");
    if (has(t, '~')) t = STRIKE->replace_all(t, "$1");
    if (has(t, '*')) t = ITALIC_STAR->replace_all(t, "$1");
    if (has(t, '_')) t = ITALIC_UNDER->replace_all(t, "$1$2$3");
    std::erase(t, '`');

    // Numbers, names, paths and symbols.
    t = rules::diff_stat(t);
    t = rules::pkg_version(t);
    t = rules::v_version(t);
    t = lexicon::apply(lx, t);
    t = paths::speak_paths(t);
    t = paths::speak_bare_files(t);
    t = paths::speak_dotfiles(t);
    t = rules::hex_ids(t);
    t = rules::literals(t);
    t = rules::symbol_words(t);
    t = rules::tilde_num(t);
    t = rules::times(t);
    t = rules::http_status(t);
    t = rules::units(t);
    t = rules::snake(t);
    t = rules::camel_words(t);
    t = rules::markup_chars(t);
    t = lexicon::apply(lx, t);

    t = tidy(t);
    // A restored span may itself end in a mark ("https:"), so the ends are tidied once more.
    return prot.empty() ? t : trim_tidy_edges(prot.restore(t));
}

}  // namespace mrm::conv::speakable
