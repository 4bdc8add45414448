#include "speakable/paths.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <tuple>
#include <vector>

#include "mrm/conv/regex.hpp"
#include "mrm/conv/speakable/lexicon.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable::paths {
namespace {

using regex::LazyRegex;
using regex::Match;

// Where a path starts: a file address, a drive, a share, home (after which one name is a path), the
// current or the parent folder, the root.
#define MRM_NAMED_ROOT \
    R"((?:\b[Ff][Ii][Ll][Ee]://(?:/[A-Za-z]:[\\/]|/)?|\b[A-Za-z]:[\\/]|\\\\[\w.$-]+[\\/]|~[\\/]))"
#define MRM_PATH_ROOT "(?:" MRM_NAMED_ROOT R"(|\.{1,2}[\\/]|[\\/]))"
// What may follow a file's name: a line (":12", ":12:5", ":12-20", "(12,5)", "#L12-L20"), or an
// address's query or fragment.
#define MRM_LINE_TAIL R"(:[0-9]+(?:[:-][0-9]+)?\b|\([0-9]+,[0-9]+\))"
#define MRM_PATH_TAIL "(?:" MRM_LINE_TAIL R"(|#L[0-9]+(?:-L?[0-9]+)?\b|[?#][\w.@$%&=+/~?#-]*[\w@$%&=+/~#-])?)"
// Folders, then the last name: one that does not end in a dot (a sentence's full stop stays
// outside), or only dots ("src/." is the folder itself); or nothing, after a trailing separator.
// After a named root one name is enough, or ".." ("~/..") or an ellipsis ("~/..."). Names hold
// percent escapes, glob stars and route segments in brackets ("[id]", "[...slug]", "[[...slug]]").
// The word "files" after a path is taken along: a glob says its files itself ("src/*.ts files").
#define MRM_ROUTE R"(\[\[?(?:\.\.\.)?[\w-]+\]\]?)"
#define MRM_NAME_BYTE R"((?:[\w.@$%*-]|)" MRM_ROUTE ")"
#define MRM_NAME_END R"((?:[\w@$%*-]|)" MRM_ROUTE ")"
constinit const LazyRegex PATH{"(?:" MRM_PATH_ROOT "?(?:" MRM_NAME_BYTE R"(+[\\/])+(?:)" MRM_NAME_BYTE
                               "*" MRM_NAME_END R"(|\.+)?)" MRM_PATH_TAIL "|" MRM_NAMED_ROOT
                               "(?:" MRM_NAME_BYTE "*" MRM_NAME_END R"(|\.{2,}))" MRM_PATH_TAIL
                               R"()(?: files\b)?)"};
#undef MRM_NAME_END
#undef MRM_NAME_BYTE
#undef MRM_ROUTE
#undef MRM_PATH_TAIL
// A quoted path, where names may hold single spaces ("My Projects/notes.md"): the quotes bound it.
#define MRM_SPACED_PATH MRM_PATH_ROOT R"(?(?:[\w.@$-]+(?: [\w.@$-]+)*[\\/])+(?:[\w.@$-]+(?: [\w.@$-]+)*)?)"
constinit const LazyRegex QUOTED_PATH{R"(")" MRM_SPACED_PATH R"("|')" MRM_SPACED_PATH R"('|`)" MRM_SPACED_PATH
                                      R"(`)"};
#undef MRM_SPACED_PATH
#undef MRM_PATH_ROOT
#undef MRM_NAMED_ROOT
constinit const LazyRegex BARE_FILE{
    R"(\b([A-Za-z0-9_][\w-]*(?:\.[\w-]+)*)\.([A-Za-z][A-Za-z0-9]{1,9})\b(?:)" MRM_LINE_TAIL ")?"};
#undef MRM_LINE_TAIL
// Both file patterns need a '.' followed by an ASCII letter.
bool letter_after_dot(std::string_view t) {
    for (auto i = t.find('.'); i != std::string_view::npos; i = t.find('.', i + 1))
        if (i + 1 < t.size() && (t[i + 1] | 0x20) >= 'a' && (t[i + 1] | 0x20) <= 'z') return true;
    return false;
}
constinit const LazyRegex DOTFILE{R"((^|[\s(\["'])\.([A-Za-z][\w-]*(?:\.[\w-]+)*)\b)"};

struct Known {
    std::string_view name, spoken;
};
constexpr Known kKnownFiles[] = {
    {"package.json", "package JSON"}, {"package-lock.json", "the package lock"},
    {"cargo.toml", "cargo toml"},     {"cargo.lock", "the cargo lock"},
    {"tsconfig.json", "TS config"},   {"readme.md", "the readme"},
    {"agents.md", "agents doc"},      {"changelog.md", "the changelog"},
};

struct Kind {
    std::string_view word;
    std::initializer_list<std::string_view> exts;
};
const Kind kKinds[] = {
    {"script", {"sh", "ps1", "zsh", "bat", "cmd", "psm1", "bash"}},
    {"config", {"ini", "cfg", "conf"}},
    {"doc", {"md", "mdx", "markdown"}},
    {"YAML", {"yml", "yaml"}},
    {"JSON", {"json", "jsonc", "jsonl"}},
    {"toml", {"toml"}},
    {"XML", {"xml"}},
    {"CSV", {"csv"}},
    {"SQL file", {"sql"}},
    {"env file", {"env"}},
    {"lock file", {"lock"}},
    {"log", {"log"}},
    {"DLL", {"dll"}},
    {"styles", {"css", "scss", "sass", "less"}},
    {"page", {"htm", "html"}},
};

constexpr std::string_view kCodeExts[] = {
    "ts",  "tsx",   "js",  "jsx",   "mjs",     "cjs",    "mts",   "cts",   "rs",   "py",  "pyi",
    "go",  "java",  "cs",  "cpp",   "cc",      "cxx",    "c",     "h",     "hpp",  "hh",  "kt",
    "kts", "swift", "rb",  "php",   "vue",     "svelte", "astro", "scala", "dart", "lua", "zig",
    "ex",  "exs",   "fs",  "fsx",   "m",       "mm",     "r",     "jl",    "hs",   "ml",  "clj",
    "erl", "elm",   "sol", "proto", "graphql", "gql",    "wasm"};
constexpr std::string_view kAssetExts[] = {"txt", "png",  "jpg",  "gif",  "svg", "ico", "pdf",
                                           "exe", "msi",  "zip",  "tgz",  "wav", "mp3", "mp4",
                                           "bin", "jpeg", "webp", "onnx", "gz"};
constexpr std::string_view kAmbiguousStems[] = {
    "me",  "do",  "go",  "is",  "it",  "in",  "on",  "of",   "at",    "an",  "or",  "as",
    "if",  "no",  "so",  "to",  "by",  "my",  "we",  "he",   "us",    "up",  "am",  "ok",
    "id",  "ui",  "io",  "ip",  "and", "the", "but", "for",  "any",   "all", "you", "she",
    "her", "him", "his", "out", "now", "way", "new", "old",  "yes",   "may", "can", "did",
    "let", "got", "see", "say", "use", "run", "log", "main", "index", "app", "mod", "lib"};
// Names starting with a dot that are, most often, folders ("~/.config", ".github").
constexpr std::string_view kDotFolders[] = {
    "cache", "cargo", "circleci", "config", "devcontainer", "docker", "git",    "github", "gitlab", "gnupg",
    "husky", "idea",  "kube",     "local",  "npm",          "nvm",    "rustup", "ssh",    "venv",   "vscode"};
constexpr std::string_view kProjectFolders[] = {
    "src",   "lib",   "app",    "bin",    "test",    "docs",     "dist",       "tests",
    "build", "pages", "crates", "public", "scripts", "packages", "components", "node_modules"};

template <class Arr>
bool contains(const Arr& arr, std::string_view s) {
    return std::find(std::begin(arr), std::end(arr), s) != std::end(arr);
}

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

// The windows the file patterns search: maximal runs of the bytes their
// matches are made of (any byte outside ASCII may belong to a word
// character), with what each pattern needs inside.
using Window = std::pair<std::size_t, std::size_t>;
constexpr Window kNoWindow{std::string_view::npos, std::string_view::npos};

// Bit 1: a byte of paths (names, [\w.-], and their roots, escapes, stars, route brackets, lines and
// queries);
// bit 2: of file names ([\w.-]) and their lines (":12:5"). One lookup a byte either way.
constexpr auto kNameBytes = [] {
    std::array<std::uint8_t, 256> k{};
    for (int c = 0; c < 256; ++c)
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
            c == '.' || c == '-' || c >= 0x80)
            k[static_cast<std::size_t>(c)] = 3;
    for (const unsigned char c : std::string_view("@$~\\/%*?#&=+[]")) k[c] = 1;
    k[':'] = 3;
    return k;
}();
bool in_path(char c) {
    return (kNameBytes[static_cast<unsigned char>(c)] & 1) != 0;
}
bool in_file_name(char c) {
    return (kNameBytes[static_cast<unsigned char>(c)] & 2) != 0;
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
// A window that ends where a line in parentheses ("(12,5)") follows ends after it.
Window with_paren_line(std::string_view t, Window w) {
    std::size_t i = w.second;
    if (w.first == std::string_view::npos || i >= t.size() || t[i] != '(') return w;
    auto digits = [&] {
        const std::size_t from = ++i;
        while (i < t.size() && is_digit(t[i])) ++i;
        return i > from;
    };
    if (digits() && i < t.size() && t[i] == ',' && digits() && i < t.size() && t[i] == ')') w.second = i + 1;
    return w;
}
bool ascii_letter(char c) {
    return (c | 0x20) >= 'a' && (c | 0x20) <= 'z';
}

// The first run of `in` bytes from pos on that `wanted(run, its start)`
// accepts; pos is 0 or the end of the last window, never inside a run.
template <class In, class Wanted>
Window next_run(std::string_view t, std::size_t pos, In in, Wanted wanted) {
    std::size_t i = pos;
    while (i < t.size()) {
        while (i < t.size() && !in(t[i])) ++i;
        const std::size_t b = i;
        while (i < t.size() && in(t[i])) ++i;
        if (i > b && wanted(t.substr(b, i - b), b)) return {b, i};
    }
    return kNoWindow;
}

bool has_dot_letter(std::string_view run) {
    for (std::size_t i = run.find('.'); i != std::string_view::npos; i = run.find('.', i + 1))
        if (i + 1 < run.size() && ascii_letter(run[i + 1])) return true;
    return false;
}

bool starts_with_drive(std::string_view s) {
    // first character single-byte, second ':'
    return s.size() >= 2 && static_cast<unsigned char>(s[0]) < 0x80 && s[1] == ':';
}

}  // namespace

std::optional<std::string_view> file_kind(std::string_view ext) {
    for (const auto& k : kKinds)
        for (auto e : k.exts)
            if (e == ext) return k.word;
    return std::nullopt;
}

std::pair<std::string_view, std::optional<std::string_view>> split_extension(std::string_view name) {
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0 || dot + 1 >= name.size()) return {name, std::nullopt};
    const char c = name[dot + 1];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

std::string speak_stem_and_extension(std::string_view stem, std::string_view ext) {
    std::string whole = types::unicode::to_lower(stem);
    whole += '.';
    whole += types::unicode::to_lower(ext);
    for (const auto& k : kKnownFiles)
        if (k.name == whole) return std::string(k.spoken);
    const std::string lower_ext = types::unicode::to_lower(ext);
    if (auto kind = file_kind(lower_ext)) {
        std::string words = ident::speak_identifier(stem);
        if (words.empty()) return std::string(*kind);
        words += ' ';
        words += *kind;
        return words;
    }
    if (contains(kAmbiguousStems, types::unicode::to_lower(stem))) {
        std::string out(stem);
        out += " dot ";
        out.append(ext);
        return out;
    }
    return ident::speak_identifier(stem);
}

namespace {
// A name after its leading dot: "the bashrc file", "the config folder".
std::string speak_dot_name(std::string_view rest, bool folder) {
    std::string out = "the ";
    out += ident::speak_identifier(rest);
    auto same = [rest](std::string_view known) {  // ASCII case folded: ".Config" too
        return known.size() == rest.size() &&
               std::equal(known.begin(), known.end(), rest.begin(), [](char k, char c) {
                   return k == (ascii_letter(c) ? static_cast<char>(c | 0x20) : c);
               });
    };
    out += folder || std::any_of(std::begin(kDotFolders), std::end(kDotFolders), same) ? " folder" : " file";
    return out;
}
bool is_dot_name(std::string_view name) {
    return name.size() >= 2 && name[0] == '.' && name[1] != '.';
}
// A name the path shows to be a folder (a separator or ".." after it, a glob in it).
std::string speak_folder_name(std::string_view name) {
    return is_dot_name(name) ? speak_dot_name(name.substr(1), true) : speak_file_name(name);
}
}  // namespace

std::string speak_file_name(std::string_view name) {
    if (is_dot_name(name)) return speak_dot_name(name.substr(1), false);
    const auto [stem, ext] = split_extension(name);
    if (ext) return speak_stem_and_extension(stem, *ext);
    return ident::speak_identifier(name);
}

namespace {

// Escapes that make no printable character are kept as written, or, where a name is said, left
// unsaid like a lone '%': a word break in their place.
void append_unescaped(std::string_view s, std::string& out, bool said) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') return (c | 0x20) - 'a' + 10;
        return -1;
    };
    auto escape_at = [&](std::size_t i) {
        return i + 2 < s.size() && s[i] == '%' && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0;
    };
    for (std::size_t i = 0; i < s.size();) {
        if (!escape_at(i)) {
            out += said && s[i] == '%' ? ' ' : s[i];
            ++i;
            continue;
        }
        // A run of escapes is decoded character by character: the bytes of one character may
        // come in several escapes.
        std::string bytes;
        std::size_t j = i;
        for (; escape_at(j); j += 3) bytes += static_cast<char>(hex(s[j + 1]) * 16 + hex(s[j + 2]));
        for (std::size_t k = 0; k < bytes.size();) {
            const auto d = types::unicode::decode_at(bytes, k);
            // Control characters, bidirectional ones included, would reach the voice and the
            // captions; private-use ones stand for protected texts in the working text.
            const char32_t c = d.cp;
            const bool kept = !(c == 0xFFFD && d.len == 1) && c >= 0x20 && !(c >= 0x7F && c < 0xA0) &&
                              c != 0x061C && c != 0x200E && c != 0x200F && !(c >= 0x202A && c <= 0x202E) &&
                              !(c >= 0x2066 && c <= 0x2069) && !(c >= 0xE000 && c <= 0xF8FF);
            if (kept)
                out.append(bytes, k, d.len);
            else if (said)
                out += ' ';
            else
                out.append(s.substr(i + 3 * k, 3 * d.len));
            k += d.len;
        }
        i = j;
    }
}

}  // namespace

std::string percent_decoded(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_unescaped(s, out, false);
    return out;
}

namespace {

// A file address's name as it is said.
std::string said_unescaped(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    append_unescaped(s, out, true);
    return out;
}

bool starts_with_file_scheme(std::string_view p) {
    constexpr std::string_view kScheme = "file://";
    if (p.size() < kScheme.size()) return false;
    for (std::size_t i = 0; i < kScheme.size(); ++i)
        if ((ascii_letter(p[i]) ? p[i] | 0x20 : p[i]) != kScheme[i]) return false;
    return true;
}

// The line a file's name is followed by (":12", ":12:5", "(12,5)", "#L12", ":12-20", "#L12-L20"):
// its column is left unsaid.
void append_lines(std::string_view tail, std::string& out) {
    tail.remove_prefix(tail[0] == '#' ? 2 : 1);
    const std::size_t a = std::min(tail.find_first_not_of("0123456789"), tail.size());
    const std::string_view first = tail.substr(0, a);
    std::string_view last;
    if (a < tail.size() && tail[a] == '-') {
        last = tail.substr(a + 1);
        if (!last.empty() && last[0] == 'L') last.remove_prefix(1);
    }
    out += last.empty() || last == first ? " line " : " lines ";
    out.append(first);
    if (!last.empty() && last != first) {
        out += " to ";
        out.append(last);
    }
}

bool is_line_tail(std::string_view tail) {
    return tail.size() > 2 && tail[0] == '#' && tail[1] == 'L' && tail[2] >= '0' && tail[2] <= '9';
}

constexpr std::string_view kCounts[] = {"one", "two",   "three", "four", "five",
                                        "six", "seven", "eight", "nine"};

// A glob's last name says what the files it matches share: "*.ts" "ts files", "test_*.py" "test py
// files", "*" "all files".
std::string speak_glob(std::string_view name) {
    std::string bare;
    for (const char c : name)
        if (c != '*') bare += c;
    std::string_view stem = bare;
    if (stem.size() > 1 && stem.back() == '.') stem.remove_suffix(1);  // "config.*": any extension
    std::optional<std::string_view> ext;
    if (!stem.empty() && stem[0] == '.') {  // "*.test.ts": the extensions the names end in
        const std::string_view chain = stem.substr(1);
        const std::size_t dot = chain.rfind('.');
        stem = dot == std::string_view::npos ? std::string_view{} : chain.substr(0, dot);
        ext = dot == std::string_view::npos ? chain : chain.substr(dot + 1);
    } else {
        std::tie(stem, ext) = split_extension(stem);
    }
    std::string out = ident::speak_identifier(stem);
    if (ext && !ext->empty()) {
        const std::string lower = types::unicode::ascii_lower(*ext);
        std::string_view kind = lower;
        if (const auto k = file_kind(lower)) kind = k->ends_with(" file") ? k->substr(0, k->size() - 5) : *k;
        if (!out.empty()) out += ' ';
        out.append(kind);
    }
    out += out.empty() ? "all files" : " files";
    return out;
}

bool is_name_char(char c) {
    return is_digit(c) || ascii_letter(c) || c == '_' || c == '-';
}

// A route segment is said by its name: "[id]" is "id", "[...slug].tsx" "slug.tsx".
std::string without_route_brackets(std::string_view n) {
    std::string out;
    for (std::size_t i = 0; i < n.size(); ++i) {
        if (n[i] == '[' && n.substr(i + 1).starts_with("..."))
            i += 3;
        else if (n[i] != '[' && n[i] != ']')
            out += n[i];
    }
    return out;
}

// A path as it is said: by its last name when it is surely a path, else as written. A file address
// is read as the path it names, its escapes decoded and its query or fragment left unsaid; a
// trailing separator, or "/." (the folder itself), names the folder before it; ".." is resolved to
// the folder it names, or said as the climb ("up two folders"); a line after the name is said.
// True when a glob was said ("ts files in src").
bool speak_path_into(std::string_view w, std::string& out) {
    constexpr auto npos = std::string_view::npos;
    std::string_view p = w;
    const bool address = starts_with_file_scheme(p);
    if (address) p.remove_prefix(7);
    // A shell prompt's sign after a path ("~/src$") has nothing to say; a share's own "c$" is a
    // name, and shares are written with backslashes.
    if (p.size() >= 2 && p.back() == '$' && is_name_char(p[p.size() - 2]) && p.find('\\') == npos)
        p.remove_suffix(1);
    // What follows the name: a line in parentheses, a query or fragment (names hold none of '(',
    // '?' and '#'), or a line, the first colon and digit in the last name.
    std::size_t cut = !p.empty() && p.back() == ')' ? p.rfind('(') : std::min(p.find('?'), p.find('#'));
    if (cut == npos)
        for (std::size_t i = p.size(); i > 0 && !is_sep(p[i - 1]); --i)
            if (p[i - 1] == ':' && i < p.size() && p[i] >= '0' && p[i] <= '9') cut = i - 1;
    std::string_view tail;
    if (cut != npos) {
        tail = p.substr(cut);
        p = p.substr(0, cut);
    }
    const bool lines = !tail.empty() && (tail[0] == ':' || tail[0] == '(' || is_line_tail(tail));
    // An ellipsis after the path's separator ("see src/...", "~/...") is the sentence's, not a name;
    // the path goes on there, as if a name followed.
    std::string_view ellipsis;
    if (tail.empty() && p.ends_with("...")) {
        const std::size_t dots = p.find_last_not_of('.');
        if (dots != npos && is_sep(p[dots])) {
            ellipsis = p.substr(dots + 1);
            p = p.substr(0, dots + 1);
        }
    }
    bool folder_itself = false;
    if (p.size() >= 2 && p.back() == '.' && is_sep(p[p.size() - 2])) {
        p.remove_suffix(2);
        folder_itself = true;
    }
    const bool trailing_sep = folder_itself || (!p.empty() && is_sep(p.back()));
    while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
    const bool rooted =
        address || (!p.empty() && (p[0] == '.' || is_sep(p[0]) || p[0] == '~')) || starts_with_drive(p);
    std::string_view first, last;
    bool climbs = false;
    std::size_t separators = ellipsis.empty() ? 0 : 1;
    for (std::size_t i = 0; i < p.size();) {
        std::size_t j = i;
        while (j < p.size() && !is_sep(p[j])) ++j;
        if (j > i) {
            if (first.empty()) first = p.substr(i, j - i);
            last = p.substr(i, j - i);
            climbs = climbs || last == "..";
        }
        separators += j < p.size();
        i = j + 1;
    }
    std::string_view name = last;
    const bool globbed = name.find('*') != std::string_view::npos;
    // Where the path starts, which ".." cannot climb above: the root, a drive, home, a share (on a
    // host: "\\srv\x", "file://srv/x") or a host alone. Only a climb, a glob or an ellipsis looks
    // past the last name.
    enum class Root : std::uint8_t { None, Slash, Drive, Home, Share, Other };
    Root root_kind = Root::None;
    std::size_t root = 0;
    std::string_view share;
    if (climbs || globbed || !ellipsis.empty()) {
        auto sep_from = [&p](std::size_t i) {
            while (i < p.size() && !is_sep(p[i])) ++i;
            return i;
        };
        const bool on_host =
            (p.size() >= 2 && is_sep(p[0]) && is_sep(p[1])) || (address && !p.empty() && !is_sep(p[0]));
        if (starts_with_drive(p)) {
            root_kind = Root::Drive;
            root = 2;
        } else if (on_host) {
            const std::size_t host = address ? 0 : 2, host_end = sep_from(host);
            const std::string_view host_name = p.substr(host, host_end - host);
            const std::size_t share_end = host_end < p.size() ? sep_from(host_end + 1) : host_end;
            if (address && types::unicode::ascii_lower(host_name) == "localhost") {
                root_kind = Root::Slash;  // this machine: the path is rooted after the host
                root = std::min(host_end + 1, p.size());
            } else if (share_end > host_end + 1 &&
                       p.substr(host_end + 1, share_end - host_end - 1).find_first_not_of('.') != npos) {
                root_kind = Root::Share;
                root = share_end;
                share = p.substr(host_end + 1, share_end - host_end - 1);
            } else {
                root_kind = Root::Other;
                root = host_end;
            }
        } else if (!p.empty() && is_sep(p[0])) {
            root_kind = Root::Slash;
            root = 1;
        } else if (!p.empty() && p[0] == '~' && (p.size() == 1 || is_sep(p[1]))) {
            root_kind = Root::Home;
            root = 1;
        }
    }
    // The name the path comes to, from its end: each ".." passes over the name before it.
    std::size_t ups = 0;
    auto name_before = [&](std::size_t end) -> std::string_view {
        while (end > root) {
            std::size_t b = end;
            while (b > root && !is_sep(p[b - 1])) --b;
            const std::string_view seg = p.substr(b, end - b);
            end = b > root ? b - 1 : root;
            if (seg.empty() || seg == ".") continue;
            if (seg == "..")
                ++ups;
            else if (ups > 0)
                --ups;
            else
                return seg;
        }
        return {};
    };
    if (climbs)
        name = name_before(p.size());
    else if (root_kind != Root::None && name.data() + name.size() <= p.data() + root)
        name = {};  // the root itself ("~/...", "C:\...")
    std::optional<std::string> glob;
    if (name.find('*') != std::string_view::npos) glob = speak_glob(name);
    const bool only_dots = last.find_first_not_of('.') == std::string_view::npos;
    // One name before a trailing separator ("example.com/") is a path only as a project folder; a
    // route segment ("routes/[id]") or any extension ("logs/1.*") makes any a path.
    const bool spoken =
        climbs || (!only_dots && (folder_itself || separators >= 2 || rooted ||
                                  contains(kProjectFolders, types::unicode::to_lower(first)) ||
                                  (separators == 1 && (split_extension(last).second.has_value() ||
                                                       last[0] == '.' || last.ends_with(".*"))) ||
                                  p.find('[') != npos));
    if (!spoken) {
        out.append(w);
        return false;
    }
    // A name said in words; one of which nothing is left to say (an address's name of undecodable
    // escapes) is still a file or a folder.
    auto say_name = [&](std::string_view n, bool folder) {
        const std::size_t at = out.size();
        std::string unbracketed;
        if (n.find('[') != npos) {
            unbracketed = without_route_brackets(n);
            n = unbracketed;
        }
        if (address) {
            const std::string readable = said_unescaped(n);
            out += folder ? speak_folder_name(readable) : speak_file_name(readable);
        } else {
            out += folder ? speak_folder_name(n) : speak_file_name(n);
        }
        if (out.size() == at) out += folder ? "a folder" : "a file";
    };
    if (glob) {
        out += *glob;
        // The folder the glob looks in: the nearest name before it that is not a glob itself.
        ups = 0;
        std::string_view folder = name_before(static_cast<std::size_t>(name.data() - p.data()));
        while (folder.find('*') != std::string_view::npos)
            folder = name_before(static_cast<std::size_t>(folder.data() - p.data()));
        if (folder.empty()) folder = share;
        if (!folder.empty()) {
            out += " in ";
            say_name(folder, true);
        }
    } else if (!name.empty()) {
        say_name(name, trailing_sep || last == "..");
    } else if (root_kind == Root::None) {
        // Nothing left to name: the climb itself, or the folder it started in ("src/..").
        if (ups == 0) {
            out += "this folder";
        } else {
            out += "up ";
            if (ups <= std::size(kCounts))
                out += kCounts[ups - 1];
            else
                out += std::to_string(ups);
            out += ups == 1 ? " folder" : " folders";
        }
    } else if (root_kind == Root::Slash) {
        out += "the root folder";  // ".." above it stays there
    } else if (root_kind == Root::Drive) {
        out += "drive ";
        out += ascii_letter(p[0]) ? static_cast<char>(p[0] & ~0x20) : p[0];
    } else if (root_kind == Root::Home) {
        if (ups == 0) {
            out += "home";
        } else {
            // ".." stops at the other roots; above home there are folders ("/home").
            if (ups == 1)
                out += "the folder";
            else if (ups <= std::size(kCounts))
                out += kCounts[ups - 1];
            else
                out += std::to_string(ups);
            out += ups == 1 ? " above home" : " folders above home";
        }
    } else if (root_kind == Root::Share) {
        say_name(share, true);  // ".." stops at the share, as at a drive
    } else {
        out.append(w);  // a host alone: no name to say
        return false;
    }
    if (lines)
        append_lines(tail, out);
    else if (!address)
        out.append(tail);
    if (folder_itself) out += '.';  // "in tests/." most often ends a sentence: the stop stays
    if (!ellipsis.empty()) out.append(ellipsis);
    return glob.has_value();
}

// A route segment's name ("user-id", "...slug", "[...all"): words of two or more bytes between
// dashes, where a class's ranges ("a-z", "A-Za-z0-9") have single bytes.
bool is_route_name(std::string_view set) {
    if (set.starts_with('[')) set.remove_prefix(1);
    if (set.starts_with("...")) set.remove_prefix(3);
    std::size_t word = 0;
    for (const char c : set) {
        if (c != '-' && !is_name_char(c)) return false;
        if (c != '-') {
            ++word;
        } else if (word < 2) {
            return false;
        } else {
            word = 0;
        }
    }
    return word >= 2;
}

// A regular expression written like a path ("^src/.*\.ts$", "BM_x/.*/0$", "[a-z]+/x.ts"): the
// signs no path or glob holds so. ".*" ending a word is a glob's dot-files ("~/.*"), "[id]" a
// folder's name ("app/[id]/page.tsx").
bool looks_like_regex(std::string_view w) {
    auto trims = [](std::string_view set, char c) { return set.find(c) != std::string_view::npos; };
    while (!w.empty() && trims("\"'`", w.front())) w.remove_prefix(1);
    while (!w.empty() && trims("\"'`.,;:!", w.back())) w.remove_suffix(1);
    const std::size_t n = w.size();
    auto at = [&](std::size_t i) { return i < n ? w[i] : '\0'; };
    auto alnum = [](char c) { return is_digit(c) || ascii_letter(c); };
    for (std::size_t i = 0; i < n; ++i) {
        switch (w[i]) {
            case '^':
                return true;
            case '$':  // the end of the text, not a share's "c$", a variable's sign nor a prompt's
                if (i + 1 == n && i > 0 && !is_sep(w[i - 1]) && !(is_sep(w[0]) && is_sep(at(1))) &&
                    (w.find_first_of("()|+?*[]{}") < i || w.find("\\.") < i))
                    return true;
                if (at(i + 1) == ')' || at(i + 1) == '|') return true;
                break;
            case '.':
                if (at(i + 1) == '+' || (at(i + 1) == '*' && i + 2 < n)) return true;
                break;
            case '*':
            case '+':
                if (at(i + 1) == '?') return true;
                break;
            case '(':
                if (at(i + 1) == '?') return true;
                break;
            case '\\':  // a class ("\d+"), not a folder named "d"
                if (std::string_view("dDwWsS").find(at(i + 1)) != std::string_view::npos &&
                    std::string_view("+*?{)]|$").find(at(i + 2)) != std::string_view::npos)
                    return true;
                break;
            case '[': {  // a class: negated, with a range or an escape
                const std::size_t close = w.find(']', i + 1);
                if (close == std::string_view::npos) break;
                const std::string_view set = w.substr(i + 1, close - i - 1);
                if (set.starts_with('^') || set.find('\\') != std::string_view::npos) return true;
                if (is_route_name(set)) break;
                for (std::size_t k = 1; k + 1 < set.size(); ++k)
                    if (set[k] == '-' && alnum(set[k - 1]) && alnum(set[k + 1])) return true;
                break;
            }
            default:
                break;
        }
    }
    return false;
}

bool is_space(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// Whether a word of the text may be a regular expression: each of their signs needs one of these.
bool may_hold_regex(std::string_view t) {
    for (const char c : std::string_view(")]*?+[{|$^"))  // the likelier first
        if (t.find(c) != std::string_view::npos) return true;
    return false;
}

// Whether the word (up to white space) that holds the byte at pos is a regular expression.
bool in_regex_word(std::string_view t, std::size_t pos) {
    std::size_t b = pos, e = pos;
    while (b > 0 && !is_space(t[b - 1])) --b;
    while (e < t.size() && !is_space(t[e])) ++e;
    return looks_like_regex(t.substr(b, e - b));
}

}  // namespace

// What each pass makes of one match of its pattern.
static void speak_path_text(std::string_view w, std::string& out) {
    constexpr std::string_view kFiles = " files";
    const bool then_files = w.ends_with(kFiles);  // a path holds no space
    if (then_files) w.remove_suffix(kFiles.size());
    if (!speak_path_into(w, out) && then_files) out += kFiles;
}
static void speak_path_match(const Match& m, std::string& out) {
    speak_path_text(m.whole(), out);
}

// A quoted path with a space in a name is said inside its quotes; one without is left to the path
// pass, which reads it the same way.
static void speak_quoted_path_match(const Match& m, std::string& out) {
    const std::string_view w = m.whole();
    const std::string_view inner = w.substr(1, w.size() - 2);
    if (inner.find(' ') == std::string_view::npos) {
        out.append(w);
        return;
    }
    out += w.front();
    speak_path_into(inner, out);
    out += w.back();
}

static void speak_bare_file_match(const Match& m, std::string& out) {
    // Stem, extension (it holds no dot) and the line after them, if any.
    const std::string_view w = m.whole();
    std::string_view name = w;
    if (name.back() == ')') {
        name = name.substr(0, name.rfind('('));
    } else if (is_digit(name.back())) {
        std::size_t i = name.size();
        while (i > 0 && (is_digit(name[i - 1]) || name[i - 1] == ':' || name[i - 1] == '-')) --i;
        name = name.substr(0, std::min(name.find(':', i), name.size()));
    }
    const std::size_t dot = name.rfind('.');
    const std::string_view stem = name.substr(0, dot), extension = name.substr(dot + 1);
    const std::string ext = types::unicode::ascii_lower(extension);
    if (file_kind(ext) || contains(kCodeExts, ext) || contains(kAssetExts, ext)) {
        out += speak_stem_and_extension(stem, extension);
        if (name.size() < w.size()) append_lines(w.substr(name.size()), out);
    } else {
        out.append(w);
    }
}

static void speak_dotfile_match(const Match& m, std::string& out) {
    // What stood before the dot (nothing at the start of the text, else one
    // character, never a dot), and the name after it.
    const std::string_view w = m.whole();
    const std::size_t dot = w[0] == '.' ? 0 : types::unicode::decode_at(w, 0).len;
    out.append(w.substr(0, dot));
    out += speak_dot_name(w.substr(dot + 1), false);
}

// A match in a word written as a regular expression is no path nor file name: it stays, to be read
// as the rest of the code is. Only a text with signs (may_hold_regex) has such words.
template <void (*Say)(const Match&, std::string&)>
static void unless_in_regex(bool signs, std::string_view text, const Match& m, std::string& out) {
    const std::size_t at = out.size();
    Say(m, out);
    // Most matches that are said as written are no file names ("line.split"): only a match said
    // otherwise is looked at.
    if (signs && std::string_view(out).substr(at) != m.whole() && in_regex_word(text, m.start())) {
        out.resize(at);
        out.append(m.whole());
    }
}
template <void (*Say)(const Match&, std::string&)>
static void unless_in_regex(std::string_view text, const Match& m, std::string& out) {
    unless_in_regex<Say>(true, text, m, out);
}

// The same for a pass over one text, which is looked at for signs once, at its first match.
template <void (*Say)(const Match&, std::string&)>
struct SaidUnlessRegex {
    std::string_view text;
    int signs = -1;
    void operator()(const Match& m, std::string& out) {
        if (signs < 0) signs = may_hold_regex(text) ? 1 : 0;
        unless_in_regex<Say>(signs == 1, text, m, out);
    }
};

static bool host_byte(char c) {
    return is_name_char(c) || c == '.';
}

// Where the user of a "user@" that ends at `at` (its '@' at at - 1) starts, or npos.
static std::size_t user_start(std::string_view text, std::size_t at) {
    std::size_t u = at - 1;
    while (u > 0 && host_byte(text[u - 1])) --u;
    if (u + 1 == at || (u > 0 && in_path(text[u - 1]))) return std::string_view::npos;
    return u;
}

// The "user@host:" right before a path that starts at `at`: its length and its host's, or zeros.
struct UserHost {
    std::size_t size = 0;
    std::size_t host = 0;
};
static UserHost user_host_before(std::string_view text, std::size_t at) {
    if (at < 4 || text[at - 1] != ':') return {};
    std::size_t b = at - 1;
    while (b > 0 && host_byte(text[b - 1])) --b;
    if (b + 1 == at || b < 2 || text[b - 1] != '@') return {};
    const std::size_t u = user_start(text, b);
    if (u == std::string_view::npos) return {};
    return {at - u, at - 1 - b};
}

// A shell prompt ("user@host:~/src$", "root@box:/etc# ls") is read by its folder: its user and
// host go unsaid.
static bool prompt_sign(std::string_view text, const Match& m) {
    const std::string_view w = m.whole();
    return (w.size() >= 2 && w.back() == '$' && is_name_char(w[w.size() - 2]) &&
            w.find('\\') == std::string_view::npos) ||
           (m.end() < text.size() && text[m.end()] == '#' &&
            (m.end() + 1 == text.size() || is_space(text[m.end() + 1])));
}

// After a path was said from out[at] on, the user and host before it are taken back: a prompt's
// go unsaid, a copy's target ("to user@host:/srv/a.md") says its host after the path ("a doc on
// host"). A one-letter host before ":/" ("u@h:/srv/a.md") was no drive: the path is said from its
// colon on.
static void unsay_user_host(std::string_view text, const Match& m, std::size_t at, std::string& out) {
    const std::size_t start = m.start();
    if (start > 0 && text[start - 1] == '@' && starts_with_drive(m.whole())) {
        const std::size_t u = user_start(text, start);
        const std::size_t n = start - u;
        out.resize(at);
        if (u == std::string_view::npos || n > at ||
            std::string_view(out).substr(at - n) != text.substr(u, n)) {
            out.append(m.whole().substr(0, 2));
            speak_path_text(m.whole().substr(2), out);
            return;
        }
        out.resize(at - n);
        speak_path_text(m.whole().substr(2), out);
        if (!prompt_sign(text, m)) {
            out += " on ";
            out += m.whole().front();
        }
        return;
    }
    if (start < 4 || text[start - 1] != ':') return;            // most paths: no "user@host:" before them
    if (std::string_view(out).substr(at) == m.whole()) return;  // read as written
    const UserHost uh = user_host_before(text, start);
    const std::size_t n = uh.size;
    if (n == 0 || n > at || std::string_view(out).substr(at - n, n) != text.substr(start - n, n)) return;
    out.erase(at - n, n);
    if (prompt_sign(text, m)) return;
    out += " on ";
    out.append(text.substr(start - 1 - uh.host, uh.host));
}

Pass path_pass() {
    return {PATH->pattern(), [](std::string_view text, const Match& m, std::string& out) {
                const std::size_t at = out.size();
                unless_in_regex<speak_path_match>(text, m, out);
                unsay_user_host(text, m, at, out);
            }};
}
Pass bare_file_pass() {
    return {BARE_FILE->pattern(), unless_in_regex<speak_bare_file_match>};
}
Pass quoted_path_pass() {
    return {QUOTED_PATH->pattern(),
            [](std::string_view, const Match& m, std::string& out) { speak_quoted_path_match(m, out); }};
}
Pass dotfile_pass() {
    return {DOTFILE->pattern(), unless_in_regex<speak_dotfile_match>};
}

namespace in_place {

void speak_paths(std::string& t) {
    if (std::none_of(t.begin(), t.end(), is_sep)) return;  // a path has a separator
    // A path is a run of its bytes with a separator in it.
    const std::string_view text = t;
    auto window = [text](std::size_t pos) {
        Window w = with_paren_line(text, next_run(text, pos, in_path, [](std::string_view run, std::size_t) {
                                       return std::any_of(run.begin(), run.end(), is_sep);
                                   }));
        // The pattern takes the word "files" after a path along: the window takes in the run that
        // word starts, where a path may lie when none ends before it ("x: files/a.md").
        while (w.first != std::string_view::npos && text.substr(w.second).starts_with(" files")) {
            std::size_t end = w.second + 1;
            while (end < text.size() && in_path(text[end])) ++end;
            w = with_paren_line(text, {w.first, end});
        }
        return w;
    };
    SaidUnlessRegex<speak_path_match> said{text};
    auto spoken = PATH->replace_in_windows(text, window, [&said, text](const Match& m, std::string& out) {
        const std::size_t at = out.size();
        said(m, out);
        unsay_user_host(text, m, at, out);
    });
    if (spoken) t = std::move(*spoken);
}

void speak_quoted_paths(std::string& t) {
    const std::string_view text = t;
    constexpr auto npos = std::string_view::npos;
    // The next of a byte at or after pos, each byte's occurrences looked for once over the text
    // (memchr: a set of bytes costs several instructions a byte).
    struct Next {
        char c;
        std::size_t at;
        std::size_t from(std::string_view s, std::size_t pos) {
            if (at != npos && at < pos) at = s.find(c, pos);
            return at;
        }
    };
    Next slash{'/', text.find('/')}, backslash{'\\', text.find('\\')};
    if (slash.at == npos && backslash.at == npos) return;
    // A match opens with its quote and holds a separator before that quote comes again: only
    // those places are tried.
    std::array<Next, 3> quotes{Next{'"', text.find('"')}, Next{'\'', text.find('\'')},
                               Next{'`', text.find('`')}};
    auto start = [&](std::size_t pos) {
        for (;;) {
            Next* open = nullptr;
            for (auto& q : quotes)
                if (q.from(text, pos) != npos && (!open || q.at < open->at)) open = &q;
            if (!open) return npos;
            const std::size_t at = open->at;
            const std::size_t close = open->from(text, at + 1);
            if (close == npos) {
                pos = at + 1;
                continue;
            }
            const std::size_t sep = std::min(slash.from(text, at + 1), backslash.from(text, at + 1));
            if (sep < close) return at;
            pos = at + 1;
        }
    };
    auto spoken = QUOTED_PATH->replace_at_starts(text, start, speak_quoted_path_match);
    if (spoken) t = std::move(*spoken);
}

void speak_globs(std::string& t) {
    // A glob's star stands next to a separator, before a dot and a name ("src/*.ts", "**/x",
    // "*.md") or after a name and a dot at the end of a word ("config.*", "logs/1.*"; a version's
    // "v1.*" is no file's); emphasis stars seldom do.
    auto ends_word = [](std::string_view s, std::size_t i) {
        while (i < s.size() && std::string_view(".,;:!?").find(s[i]) != std::string_view::npos) ++i;
        return i == s.size() || !in_path(s[i]);
    };
    auto glob_star = [ends_word](std::string_view s, std::size_t i) {
        return (i > 0 && is_sep(s[i - 1])) || (i + 1 < s.size() && is_sep(s[i + 1])) ||
               (i + 2 < s.size() && s[i + 1] == '.' && (ascii_letter(s[i + 2]) || is_digit(s[i + 2]))) ||
               (i >= 2 && s[i - 1] == '.' && (ascii_letter(s[i - 2]) || is_digit(s[i - 2])) &&
                ends_word(s, i + 1));
    };
    constexpr auto npos = std::string_view::npos;
    const std::string_view text = t;
    auto next_glob_star = [&](std::size_t from) {
        for (auto i = text.find('*', from); i != npos; i = text.find('*', i + 1))
            if (glob_star(text, i)) return i;
        return npos;
    };
    std::string out;
    std::size_t copied = 0;
    for (std::size_t star = next_glob_star(0); star != npos;) {
        // The run of path bytes the star is in, without the emphasis stars around it
        std::size_t b = star, e = star;
        while (b > 0 && in_path(text[b - 1])) --b;
        while (e < text.size() && in_path(text[e])) ++e;
        const std::size_t word_end = e;
        star = next_glob_star(word_end);
        // ("**src/*.ts**", "**.env**"): stars that open before a name or close after one, and those
        // that open as many as close.
        auto name_byte = [](char c) { return !is_sep(c) && c != '.' && c != '*'; };
        std::size_t opening = b;
        while (opening < e && text[opening] == '*') ++opening;
        std::size_t marks = e;
        while (marks > opening && std::string_view(".,;:!?").find(text[marks - 1]) != npos) --marks;
        std::size_t closing = marks;
        while (closing > opening && text[closing - 1] == '*') --closing;
        const bool closes = closing < marks && closing > opening && name_byte(text[closing - 1]);
        if (opening > b && opening < e &&
            (name_byte(text[opening]) || (closes && opening - b == marks - closing)))
            b = opening;
        if (closes) e = closing;
        const std::string_view word = text.substr(b, e - b);
        bool any = false;
        for (std::size_t i = word.find('*'); i != npos && !any; i = word.find('*', i + 1))
            any = glob_star(word, i);
        if (!any || in_regex_word(text, b)) continue;
        std::optional<std::string> spoken;
        if (std::any_of(word.begin(), word.end(), is_sep)) {
            spoken.emplace(word);
            speak_paths(*spoken);
            if (*spoken == word) spoken.reset();
        } else if (const std::size_t last = word.rfind('*');
                   std::all_of(word.begin(), word.end(),
                               [](char c) { return c == '*' || (c != ':' && in_file_name(c)); })) {
            // A glob alone: "*.ts", "test_*.py", "config.*" (a full stop after it is the sentence's).
            if (last + 2 < word.size() && word[last + 1] == '.' && ascii_letter(word[last + 2])) {
                spoken = speak_glob(word);
            } else if (last >= 2 && word[last - 1] == '.' && ascii_letter(word[last - 2]) &&
                       word.substr(last + 1).find_first_not_of(".,;:!?") == npos) {
                spoken = speak_glob(word.substr(0, last + 1));
                e = b + last + 1;
            }
        }
        if (!spoken) continue;
        out.append(t, copied, b - copied);
        out += *spoken;
        copied = e;
        // "src/*.ts files", "`*.ts` files": the glob has said its files.
        constexpr std::string_view kFiles = " files";
        const bool code = e < text.size() && text[e] == '`';
        const std::string_view after = text.substr(e + (code ? 1 : 0));
        const bool says_files = spoken->ends_with(kFiles) || spoken->find(" files in ") != std::string::npos;
        if (e == word_end && says_files && after.starts_with(kFiles) && ends_word(after, kFiles.size())) {
            if (code) out += '`';
            copied = e + (code ? 1 : 0) + kFiles.size();
        }
    }
    if (copied == 0) return;
    out.append(t, copied);
    t.swap(out);
}

void speak_lone_parents(std::string& t) {
    auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    std::string out;
    std::size_t copied = 0;
    for (auto i = t.find(".."); i != std::string::npos; i = t.find("..", i + 2)) {
        const bool lone = (i == 0 || space(t[i - 1])) &&
                          (i + 2 == t.size() || space(t[i + 2]) ||
                           std::string_view(",;:!?)").find(t[i + 2]) != std::string_view::npos);
        if (!lone) {
            while (i + 2 < t.size() && t[i + 2] == '.') ++i;  // an ellipsis is no folder
            continue;
        }
        out.append(t, copied, i - copied);
        out += "up one folder";
        copied = i + 2;
    }
    if (copied == 0) return;
    out.append(t, copied);
    t.swap(out);
}

void speak_prompt_folders(std::string& t) {
    constexpr auto npos = std::string::npos;
    std::size_t dollar = t.find('$'), hash = t.find('#');
    if (dollar == npos && hash == npos) return;
    auto host_byte = [](char c) { return is_name_char(c) || c == '.'; };
    std::string out;
    std::size_t copied = 0;
    for (;;) {
        const std::size_t sign = std::min(dollar, hash);
        if (sign == npos) break;
        (sign == dollar ? dollar : hash) = t.find(t[sign], sign + 1);
        if (sign + 1 < t.size() && !is_space(t[sign + 1])) continue;
        // The folder before the sign: home, the root or one name under it.
        std::size_t f = sign;
        while (f > copied && (is_name_char(t[f - 1]) || t[f - 1] == '.')) --f;
        if (f > copied && (t[f - 1] == '~' || t[f - 1] == '/')) --f;
        const std::string_view folder(t.data() + f, sign - f);
        if (folder.empty() || (folder != "~" && folder[0] != '/')) continue;
        // The user and host before it, which a lone "~$" goes without.
        std::size_t from = f;
        if (f >= 4 && t[f - 1] == ':') {
            std::size_t b = f - 1;
            while (b > copied && host_byte(t[b - 1])) --b;
            if (b + 1 == f || b < 2 || t[b - 1] != '@') continue;
            std::size_t u = b - 1;
            while (u > copied && host_byte(t[u - 1])) --u;
            if (u + 1 == b || (u > 0 && in_path(t[u - 1]))) continue;
            from = u;
        } else if (folder != "~" || (f > 0 && in_path(t[f - 1]))) {
            continue;
        }
        out.append(t, copied, from - copied);
        if (folder == "~")
            out += "home";
        else if (folder == "/")
            out += "the root folder";
        else
            out += speak_folder_name(folder.substr(1));
        copied = sign + 1;
    }
    if (copied == 0) return;
    out.append(t, copied);
    t.swap(out);
}

void speak_route_files(std::string& t) {
    constexpr auto npos = std::string::npos;
    std::string out;
    std::size_t copied = 0;
    for (auto i = t.find('['); i != npos; i = t.find('[', i + 1)) {
        if (i > 0 && in_path(t[i - 1])) continue;  // in a path, the path pass's
        std::size_t e = i;
        while (e < t.size() && in_path(t[e])) ++e;
        while (e > i && std::string_view(".,;:!?").find(t[e - 1]) != npos) --e;
        const std::string_view word = std::string_view(t).substr(i, e - i);
        // "[" or "[[", "..." perhaps, a name, the closing brackets, ".", an extension.
        const bool twice = word.starts_with("[[");
        std::size_t j = twice ? 2 : 1;
        if (word.substr(j).starts_with("...")) j += 3;
        const std::size_t from = j;
        while (j < word.size() && is_name_char(word[j])) ++j;
        const std::string_view name = word.substr(from, j - from), closing = twice ? "]]." : "].";
        if (name.empty() || !word.substr(j).starts_with(closing)) continue;
        const std::string_view ext = word.substr(j + closing.size());
        if (ext.empty() || !ascii_letter(ext[0]) || !std::all_of(ext.begin(), ext.end(), is_name_char) ||
            looks_like_regex(word))
            continue;
        const std::string lower = types::unicode::ascii_lower(ext);
        if (!file_kind(lower) && !contains(kCodeExts, lower) && !contains(kAssetExts, lower)) continue;
        out.append(t, copied, i - copied);
        out += speak_stem_and_extension(name, ext);
        copied = e;
    }
    if (copied == 0) return;
    out.append(t, copied);
    t.swap(out);
}

void speak_bare_files(std::string& t) {
    if (!letter_after_dot(t)) return;
    // A file name is a run of name bytes with a dot and a letter in it, and its line.
    const std::string_view text = t;
    auto window = [text](std::size_t pos) {
        return with_paren_line(text, next_run(text, pos, in_file_name, [](std::string_view run, std::size_t) {
                                   return has_dot_letter(run);
                               }));
    };
    auto spoken = BARE_FILE->replace_in_windows(text, window, SaidUnlessRegex<speak_bare_file_match>{text});
    if (spoken) t = std::move(*spoken);
}

void speak_dotfiles(std::string& t) {
    if (!letter_after_dot(t)) return;
    // A match opens with the text's start or one character of white space,
    // '(', '[', '"' or '\'', then ".X" (X a letter): only those places are tried.
    const std::string_view text = t;
    auto start = [text](std::size_t pos) {
        for (std::size_t d = text.find('.', pos); d != std::string_view::npos; d = text.find('.', d + 1)) {
            if (d + 1 >= text.size() || !ascii_letter(text[d + 1])) continue;
            if (d == 0) return d;
            const std::size_t c = types::unicode::prev_boundary(text, d);
            if (c < pos) continue;
            const auto b = static_cast<unsigned char>(text[c]);
            if (b >= 0x80 || b == ' ' || (b >= 0x09 && b <= 0x0D) || b == '(' || b == '[' || b == '"' ||
                b == '\'')
                return c;
        }
        return std::string_view::npos;
    };
    auto spoken = DOTFILE->replace_at_starts(text, start, SaidUnlessRegex<speak_dotfile_match>{text});
    if (spoken) t = std::move(*spoken);
}

}  // namespace in_place

std::string speak_paths(std::string_view t) {
    std::string s(t);
    in_place::speak_paths(s);
    return s;
}

std::string speak_quoted_paths(std::string_view t) {
    std::string s(t);
    in_place::speak_quoted_paths(s);
    return s;
}

std::string speak_bare_files(std::string_view t) {
    std::string s(t);
    in_place::speak_bare_files(s);
    return s;
}

std::string speak_dotfiles(std::string_view t) {
    std::string s(t);
    in_place::speak_dotfiles(s);
    return s;
}

std::string speak_path(std::string_view path) {
    std::string_view p = types::unicode::trim(path);
    const bool address = starts_with_file_scheme(p);
    if (address) p.remove_prefix(7);
    bool folder = false;
    if (p.size() >= 2 && p.back() == '.' && is_sep(p[p.size() - 2])) {  // the folder itself
        p.remove_suffix(2);
        folder = true;
    }
    folder = folder || (!p.empty() && is_sep(p.back()));
    while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
    const auto cut = p.find_last_of("/\\");
    if (cut != std::string_view::npos) p = p.substr(cut + 1);
    if (p.empty()) return {};
    const std::string name = address ? said_unescaped(p) : std::string(p);
    return folder ? speak_folder_name(name) : speak_file_name(name);
}

std::string normalize_for_compare(std::string_view path) {
    std::string p(types::unicode::trim(path));
    std::replace(p.begin(), p.end(), '\\', '/');
    while (!p.empty() && p.back() == '/') p.pop_back();
    return types::unicode::to_lower(p);
}

namespace {

// Resolves "." and ".." segments lexically, so that "src/../../etc" is seen
// to leave the folder; ".." never climbs above a root ("/", "c:", "~").
std::string resolve_dots(std::string_view p) {
    std::string root;
    if (!p.empty() && p[0] == '/') {
        root = "/";
        p.remove_prefix(1);
    } else if (starts_with_drive(p) || (!p.empty() && p[0] == '~')) {
        const auto slash = p.find('/');
        root = std::string(p.substr(0, slash));
        p = slash == std::string_view::npos ? std::string_view{} : p.substr(slash + 1);
    }
    std::vector<std::string_view> segs;
    std::size_t i = 0;
    while (i <= p.size()) {
        std::size_t j = p.find('/', i);
        if (j == std::string_view::npos) j = p.size();
        const std::string_view seg = p.substr(i, j - i);
        i = j + 1;
        if (seg.empty() || seg == ".") continue;
        if (seg == "..") {
            if (!segs.empty() && segs.back() != "..")
                segs.pop_back();
            else if (root.empty())
                segs.push_back(seg);
            continue;
        }
        segs.push_back(seg);
    }
    std::string out = root;
    for (auto seg : segs) {
        if (!out.empty() && out.back() != '/') out += '/';
        out.append(seg);
    }
    return out;
}

}  // namespace

bool is_outside_workspace(std::string_view path, std::string_view workspace) {
    const std::string p = resolve_dots(normalize_for_compare(path));
    if (p.empty()) return false;
    const bool absolute = p[0] == '/' || p[0] == '~' || starts_with_drive(p);
    if (absolute) {
        const std::string w = resolve_dots(normalize_for_compare(workspace));
        if (w.empty()) return true;
        if (p == w) return false;
        const bool under =
            p.size() > w.size() && p.compare(0, w.size(), w) == 0 && (p[w.size()] == '/' || w.back() == '/');
        return !under;
    }
    return p == ".." || p.starts_with("../");
}

}  // namespace mrm::conv::speakable::paths
