#include "speakable/paths.hpp"

#include <algorithm>
#include <vector>

#include "mrm/conv/regex.hpp"
#include "mrm/conv/speakable/lexicon.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::speakable::paths {
namespace {

using regex::LazyRegex;
using regex::Match;

constinit const LazyRegex PATH{
    R"((?:[A-Za-z]:[\\/]|\\\\[\w.$-]+[\\/]|~[\\/]|\.{1,2}[\\/]|[\\/])?(?:[\w.@$-]+[\\/])+[\w.@$-]*[\w@$-])"};
constinit const LazyRegex BARE_FILE{R"(\b([A-Za-z0-9_][\w-]*(?:\.[\w-]+)*)\.([A-Za-z][A-Za-z0-9]{1,9})\b)"};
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

std::string speak_file_name(std::string_view name) {
    if (name.size() >= 2 && name[0] == '.' && name[1] != '.') {
        std::string out = "the ";
        out += ident::speak_identifier(name.substr(1));
        out += " file";
        return out;
    }
    const auto [stem, ext] = split_extension(name);
    if (ext) return speak_stem_and_extension(stem, *ext);
    return ident::speak_identifier(name);
}

std::string speak_paths(std::string_view t) {
    if (t.find_first_of("/\\") == std::string_view::npos) return std::string(t);  // a path has a separator
    return PATH->replace_all_with(t, [](const Match& m, std::string& out) {
        const std::string_view w = m.whole();
        const auto separators = static_cast<std::size_t>(std::count_if(w.begin(), w.end(), is_sep));
        const bool rooted = w[0] == '.' || w[0] == '/' || w[0] == '\\' || w[0] == '~' || starts_with_drive(w);
        std::string_view first, last;
        for (std::size_t i = 0; i < w.size();) {
            std::size_t j = i;
            while (j < w.size() && !is_sep(w[j])) ++j;
            if (j > i) {
                if (first.empty()) first = w.substr(i, j - i);
                last = w.substr(i, j - i);
            }
            i = j + 1;
        }
        const bool spoken = separators >= 2 || rooted ||
                            contains(kProjectFolders, types::unicode::to_lower(first)) ||
                            split_extension(last).second.has_value() || (!last.empty() && last[0] == '.');
        if (spoken)
            out += speak_file_name(last);
        else
            out.append(w);
    });
}

std::string speak_bare_files(std::string_view t) {
    if (!letter_after_dot(t)) return std::string(t);
    return BARE_FILE->replace_all_with(t, [](const Match& m, std::string& out) {
        const std::string ext = types::unicode::ascii_lower(m.group(2));
        if (file_kind(ext) || contains(kCodeExts, ext) || contains(kAssetExts, ext))
            out += speak_stem_and_extension(m.group(1), m.group(2));
        else
            out.append(m.whole());
    });
}

std::string speak_dotfiles(std::string_view t) {
    if (!letter_after_dot(t)) return std::string(t);
    return DOTFILE->replace_all_with(t, [](const Match& m, std::string& out) {
        out.append(m.group(1));
        out += "the ";
        out += ident::speak_identifier(m.group(2));
        out += " file";
    });
}

std::string speak_path(std::string_view path) {
    std::string_view p = types::unicode::trim(path);
    while (!p.empty() && is_sep(p.back())) p.remove_suffix(1);
    const auto cut = p.find_last_of("/\\");
    if (cut != std::string_view::npos) p = p.substr(cut + 1);
    if (p.empty()) return {};
    return speak_file_name(p);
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
