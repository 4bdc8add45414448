/*
 * Words permission requests as short sentences to be shown or spoken. phrase_request reduces a
 * request and its optional work step to an action such as "edit the readme" plus a flag for paths
 * outside the workspace. ask_question then builds the full question around that phrase, adding a
 * reason, a risk warning and a closing, and shortens the action to fit the space left;
 * reminder_text builds a shorter one from the same phrase. The remaining helpers turn paths,
 * identifiers, tool titles and addresses into words that can be read aloud. Apart from constant
 * tables and regexes compiled once, nothing is kept between calls.
 */
#include "mrm/conv/perm/phrasing.hpp"

#include <fmt/format.h>
#include <algorithm>
#include <array>
#include <cctype>
#include <vector>

#include "mrm/conv/shell/phrase.hpp"
#include "mrm/types/unicode.hpp"
#include "risk/static_regex.hpp"

namespace mrm::conv::perm_phrasing {
namespace {

using namespace std::string_view_literals;

struct Named {
    std::string_view key, spoken;
};

// Keys are full file names in lower case. The size must equal the number of entries: describe_file
// doesn't skip empty keys here, so a spare slot would match a path with no name and return an
// empty text.
constexpr std::array<Named, 8> kKnownFiles{{{"readme.md", "the readme"},
                                            {"agents.md", "agents doc"},
                                            {"cargo.toml", "cargo toml"},
                                            {"cargo.lock", "the cargo lock"},
                                            {"package.json", "package JSON"},
                                            {"changelog.md", "the changelog"},
                                            {"tsconfig.json", "TS config"},
                                            {"package-lock.json", "the package lock"}}};

// Spoken after the stem, as in "deploy script" for "deploy.sh". A spare slot does no harm in this
// table, since describe_file passes over empty keys.
constexpr std::array<Named, 22> kFileKinds{{{"json", "JSON"},    {"toml", "toml"},
                                            {"yaml", "YAML"},    {"yml", "YAML"},
                                            {"md", "doc"},       {"lock", "lock file"},
                                            {"env", "env file"}, {"sql", "SQL file"},
                                            {"csv", "CSV"},      {"xml", "XML"},
                                            {"ini", "config"},   {"cfg", "config"},
                                            {"conf", "config"},  {"log", "log"},
                                            {"ps1", "script"},   {"sh", "script"},
                                            {"bat", "script"},   {"cmd", "script"},
                                            {"dll", "DLL"},      {"css", "styles"},
                                            {"html", "page"},    {"", ""}}};

// These extensions are left unspoken: "userService.ts" is read as "user service".
constexpr std::array kCodeExts{"ts"sv,   "js"sv,    "tsx"sv,   "jsx"sv,   "mjs"sv, "cjs"sv, "rs"sv,
                               "py"sv,   "go"sv,    "cs"sv,    "cc"sv,    "c"sv,   "h"sv,   "cpp"sv,
                               "hpp"sv,  "kt"sv,    "rb"sv,    "php"sv,   "vue"sv, "lua"sv, "java"sv,
                               "dart"sv, "swift"sv, "scala"sv, "svelte"sv};

// Stems that say too little alone. They keep their extension, so "index.ts" becomes "index dot
// ts".
constexpr std::array kGenericStems{"a"sv,   "i"sv,   "me"sv,  "do"sv,   "go"sv,   "it"sv,  "in"sv,
                                   "ui"sv,  "to"sv,  "on"sv,  "up"sv,   "is"sv,   "api"sv, "log"sv,
                                   "app"sv, "mod"sv, "lib"sv, "main"sv, "index"sv};

template <class C>
bool listed(const C& c, std::string_view v) {
    return std::find(c.begin(), c.end(), v) != c.end();
}

std::string_view trim_quotes(std::string_view s) {
    while (!s.empty() && (s.front() == '\'' || s.front() == '"')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return s;
}

std::string join_ws(const std::vector<std::string_view>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i) out += ' ';
        out += words[i];
    }
    return out;
}

// Names one or two files and only counts more than that, as in "3 files", to keep the question
// short. The fallback serves for no paths and also for a name that yields no words, such as "---".
std::string object_of(const std::vector<std::string>& paths, std::string_view fallback) {
    std::string obj;
    if (paths.size() == 1)
        obj = describe_file(paths[0]);
    else if (paths.size() == 2)
        obj = fmt::format("{} and {}", describe_file(paths[0]), describe_file(paths[1]));
    else if (paths.size() > 2)
        obj = fmt::format("{} files", paths.size());
    if (obj.empty()) obj = fallback;
    return obj;
}

}  // namespace

PermPhrase phrase_request(const PermissionRequest& request, const WorkStep* step) {
    PermPhrase ph;
    ph.kind = risk::effective_tool_kind(request, step);
    const auto paths = risk::touched_paths(request, step);
    std::optional<std::string> command = request.command;
    // The command in the request wins; the one in the step only fills a gap.
    if (!command && step && step->command) command = step->command;
    bool creating = false;
    // The check for an empty list matters, because none_of is true for no elements and would make
    // a step without diffs look like a new file. One diff with old text is enough to rule out
    // creation on this ground.
    if (step && !step->diffs.empty())
        creating = std::none_of(step->diffs.begin(), step->diffs.end(),
                                [](const StepDiff& d) { return d.old_text.has_value(); });
    if (!creating) creating = types::unicode::to_lower(request.title).starts_with("create");
    auto any_outside = [&] {
        return std::any_of(paths.begin(), paths.end(),
                           [&](const std::string& p) { return risk::is_outside_workspace(p, request.cwd); });
    };
    switch (ph.kind) {
        case StepKind::Read:
            ph.text = "read " + object_of(paths, "a file");
            ph.outside = any_outside();
            break;
        case StepKind::Edit:
            ph.text =
                creating ? "create " + object_of(paths, "a new file") : "edit " + object_of(paths, "a file");
            ph.outside = any_outside();
            break;
        case StepKind::Delete:
            ph.text = "delete " + object_of(paths, "a file");
            ph.outside = any_outside();
            break;
        case StepKind::Move:
            ph.text = "move " + object_of(paths, "some files");
            ph.outside = any_outside();
            break;
        case StepKind::Search:
            ph.text = "run a search";
            break;
        case StepKind::Execute:
            if (command) {
                ph.text = shell::phrase_command(*command);
                // For commands the flag covers deletions only, unlike the file kinds above, where
                // one touched path outside the workspace sets it.
                ph.outside = risk::deletes_outside_workspace(*command, request.cwd);
            } else {
                ph.text = shell::phrase_command(request.title);
            }
            break;
        case StepKind::Fetch: {
            auto host = extract_host(request.title);
            // The title is tried first, and the query only if the title names no host.
            if (!host && step && step->query) host = extract_host(*step->query);
            ph.text = host ? "access " + *host : "access the web";
            break;
        }
        default:
            ph.text = command ? shell::phrase_command(*command) : "use " + tool_words(request.title);
            break;
    }
    return ph;
}

namespace {

// A word without its inflection, so that both forms read the same: "files" and "file",
// "listing" and "list", "running" and "run", "creates" and "creating", "copies" and "copy".
std::string stem(std::string w) {
    // Cuts the ending only if at least min_left characters remain, which protects short words:
    // "using" keeps its "ing" because just two would be left.
    auto cut = [&](std::string_view end, std::size_t min_left) {
        if (w.size() < end.size() + min_left || !w.ends_with(end)) return false;
        w.resize(w.size() - end.size());
        return true;
    };
    // "copies" becomes "cop" and then "copy". The branches exclude each other, so a word loses one
    // ending at most.
    if (cut("ies", 2)) {
        w += 'y';
    } else if (cut("ing", 3) || cut("ed", 3)) {
        // running, stopped: one of the doubled consonant goes
        const std::size_t n = w.size();
        // "running" leaves "runn" and then "run". Doubled l, s and z stay because base words end
        // that way ("install", "pass"), and doubled vowels stay for words like "see".
        if (n >= 2 && w[n - 1] == w[n - 2] &&
            std::string_view("lsz").find(w[n - 1]) == std::string_view::npos &&
            std::string_view("aeiou").find(w[n - 1]) == std::string_view::npos)
            w.pop_back();
    } else if (w.ends_with("sses") || w.ends_with("xes") || w.ends_with("ches") || w.ends_with("shes")) {
        w.resize(w.size() - 2);
    } else if (!w.ends_with("ss")) {
        cut("s", 3);
    }
    // Brings "create" and "creates" down to the "creat" that "creating" leaves. The result need
    // not be a real word, as it is only compared with other stems.
    if (w.size() > 3 && w.back() == 'e') w.pop_back();
    return w;
}

// The words that carry the meaning, in lower case and without inflection, one space apart:
// "List the files." and "list files" read the same. Articles and the like are left out.
std::string comparable(std::string_view text) {
    static constexpr std::array<std::string_view, 12> kFiller{"the",   "a",  "an",   "some", "all",  "this",
                                                              "these", "my", "your", "our",  "that", "those"};
    std::string out;
    std::string word;
    auto flush = [&] {
        if (word.empty()) return;
        // Tested before stemming, which would turn "this" into "thi" and let it slip past the
        // list.
        if (std::find(kFiller.begin(), kFiller.end(), word) == kFiller.end()) {
            if (!out.empty()) out += ' ';
            out += stem(std::move(word));
        }
        // The string may have been moved from, so it is cleared before it collects the next word.
        word.clear();
    };
    for (char c : types::unicode::to_lower(text)) {
        // Bytes from 0x80 up belong to multi-byte UTF-8 characters and count as letters, so such
        // words aren't torn apart. The cast is needed because isalnum is undefined for negative
        // values.
        if (static_cast<unsigned char>(c) >= 0x80 || std::isalnum(static_cast<unsigned char>(c)))
            word += c;
        else
            flush();
    }
    flush();
    return out;
}

// A reason that only repeats what the question already says ("ls (List files)", "List the files"
// for "list files").
bool repeats(std::string_view reason, std::string_view title, std::string_view action) {
    const std::string r = comparable(reason);
    // A reason made up of punctuation and filler words tells the user nothing, so it is dropped
    // like a repeat.
    if (r.empty()) return true;
    if (r == comparable(title) || r == comparable(action)) return true;
    const std::string t = comparable(title);
    // For the title "ls (List files)" the forms are "ls list fil" and "list fil": the reason is
    // the tail, with a space before it. The size test comes first and keeps the index from going
    // below zero; the space makes the tail start at a whole word.
    return t.size() > r.size() && t.ends_with(r) && t[t.size() - r.size() - 1] == ' ' &&
           std::string_view(title).find('(') != std::string_view::npos;
}

}  // namespace

// Lists only the answers the options can take, always in the order yes, no, always. With none of
// them on offer there is no hint, and with all three the fixed kHint is used.
std::optional<std::string> hint_for(const std::vector<types::permission::PermOption>& options) {
    using K = types::permission::PermOptionKind;
    auto offered = [&](std::initializer_list<K> kinds) {
        return std::any_of(options.begin(), options.end(), [&](const auto& o) {
            return std::find(kinds.begin(), kinds.end(), o.kind) != kinds.end();
        });
    };
    std::vector<std::string_view> words;
    if (offered({K::AllowOnce})) words.push_back("yes");
    if (offered({K::RejectOnce, K::RejectAlways})) words.push_back("no");
    if (offered({K::AllowAlways})) words.push_back("always");
    if (words.empty()) return std::nullopt;
    if (words.size() == 3) return std::string(kHint);
    if (words.size() == 2) return fmt::format("You can say {} or {}.", words[0], words[1]);
    return fmt::format("You can say {}.", words[0]);
}

// Aims at 200 characters at most. The closing, reason and suffix are built first, and the action
// phrase gets whatever room they leave.
std::string ask_question(const PermPhrase& phrase, const QuestionContext& ctx) {
    const bool risky = ctx.risk.has_value();
    std::string suffix;
    // When the risk warning already says that files outside the workspace are deleted, the suffix
    // would say it twice.
    if (phrase.outside && !(risky && ctx.risk->reason == risk::kDeleteOutsideWorkspace.reason))
        suffix = kOutsideSuffix;
    std::string reason;
    if (ctx.why)
        if (auto c = clean_why(*ctx.why); c && !c->empty() && !repeats(*c, ctx.title, phrase.text))
            reason = fmt::format(" It says: {}.", *c);
    std::string closing;
    // Risk is looked at before voice and hint, so a risky request gets its warning and no list of
    // possible answers.
    if (risky && ctx.needs_click)
        closing = fmt::format(" Heads up, it {}. Click Allow on the card if that's okay.", ctx.risk->reason);
    else if (risky && ctx.voice)
        closing = fmt::format(" Heads up, it {}. Should I allow it?", ctx.risk->reason);
    else if (risky)
        closing = fmt::format(" Heads up, it {}. Click Allow on the card if that's okay.", ctx.risk->reason);
    else if (!ctx.voice)
        closing = " Click Allow on the card if that's okay.";
    else if (ctx.hint)
        closing = fmt::format(" Is that okay? {}", ctx.hint_text ? std::string_view(*ctx.hint_text) : kHint);
    else
        closing = " Is that okay?";
    // The 11 stands for " wants to " with its ten characters plus the full stop after the action.
    // With a five-letter agent name, no suffix or reason and the closing " Is that okay?" of 14,
    // used is 30 and leaves 170 for the action.
    const std::size_t used =
        closing.size() + types::unicode::count_chars(ctx.agent_name) + suffix.size() + reason.size() + 11;
    // The action keeps a limit of 12 even if the rest takes more than 188, in which case the
    // question may pass 200. The test also keeps the unsigned subtraction from wrapping around.
    const std::size_t limit = used > 188 ? 12 : 200 - used;
    return fmt::format("{} wants to {}{}.{}{}", ctx.agent_name, truncate_words(phrase.text, limit), suffix,
                       reason, closing);
}

std::string reminder_text(const PermPhrase& phrase, bool needs_click) {
    const auto action = truncate_words(phrase.text, 120);
    return needs_click ? fmt::format("Still need your OK to {}. It needs a click on the card.", action)
                       : fmt::format("Still need your OK to {}. Yes or no?", action);
}

// Makes a stated reason fit for a sentence: markup is blanked, white space is reduced to single
// spaces and closing punctuation comes off, since ask_question adds its own full stop. Gives
// nullopt if no text remains, and otherwise at most 80 characters.
std::optional<std::string> clean_why(std::string_view text) {
    const std::string blanked = blank_markup_chars(text);
    std::string s = join_ws(types::unicode::split_white_space(blanked));
    while (!s.empty() && std::string_view(" !,.:;?").find(s.back()) != std::string_view::npos) s.pop_back();
    if (s.empty()) return std::nullopt;
    if (types::unicode::count_chars(s) <= 80) return s;
    std::string out;
    std::size_t chars = 0;
    std::string_view rest = s;
    bool first = true;
    while (!rest.empty()) {
        const auto sp = rest.find(' ');
        const std::string_view word = rest.substr(0, sp);
        const std::size_t n = types::unicode::count_chars(word);
        if (first) {
            // A first word over 80 characters can't be dropped without losing the whole reason, so
            // it is cut by characters, not bytes.
            if (n > 80) {
                out = std::string(types::unicode::prefix_chars(s, 80));
                break;
            }
            out = word;
            chars = n;
            first = false;
        } else {
            // The 1 is the space before the word: after 75 characters a word of 4 just fits at 80,
            // and one of 5 ends the loop.
            if (chars + 1 + n > 80) break;
            out += ' ';
            out += word;
            chars += 1 + n;
        }
        if (sp == std::string_view::npos) break;
        rest.remove_prefix(sp + 1);
    }
    while (!out.empty() && (out.back() == ',' || out.back() == ':' || out.back() == ';')) out.pop_back();
    return out;
}

// Reads a path as its last component, so "src/package-lock.json" is "the package lock". Full names
// are tried first, then generic stems, file kinds and code extensions; an unknown extension is
// spoken as it stands, as in "data parquet" for "data.parquet".
std::string describe_file(std::string_view path) {
    std::string_view p = trim_quotes(types::unicode::trim(path));
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    // Both separators count, so Windows paths work too.
    if (const auto pos = p.find_last_of("/\\"); pos != std::string_view::npos) p.remove_prefix(pos + 1);
    const std::string lower_name = types::unicode::to_lower(p);
    for (const auto& k : kKnownFiles)
        if (lower_name == k.key) return std::string(k.spoken);
    while (!p.empty() && p.front() == '.') p.remove_prefix(1);
    // Reached by paths such as "/" or "..", which have no name left.
    if (p.empty()) return "a file";
    std::string_view stem = p;
    std::string ext;
    // A dot at the end doesn't start an extension. Leading dots are gone already, so ".env" has no
    // extension here and is read as "env".
    if (const auto dot = p.rfind('.'); dot != std::string_view::npos && dot != 0 && dot != p.size() - 1) {
        stem = p.substr(0, dot);
        ext = types::unicode::to_lower(p.substr(dot + 1));
    }
    const std::string words = identifier_words(stem);
    if (ext.empty()) return words;
    // Must come before the file kinds, or "app.json" would become "app JSON" and not "app dot
    // json".
    if (listed(kGenericStems, types::unicode::to_lower(stem))) return fmt::format("{} dot {}", words, ext);
    for (const auto& k : kFileKinds)
        if (!k.key.empty() && ext == k.key) return fmt::format("{} {}", words, k.spoken);
    if (listed(kCodeExts, ext)) return words;
    return fmt::format("{} {}", words, ext);
}

// Splits an identifier into lower-case words at separators and at changes of case:
// "parseHTTPResponse" becomes "parse http response".
std::string identifier_words(std::string_view text) {
    const auto cps = types::unicode::decode(text);
    std::string out;
    // Counts the empty start as a space, so leading or repeated separators add nothing.
    auto last_is_space = [&] { return out.empty() || out.back() == ' '; };
    for (std::size_t i = 0; i < cps.size(); ++i) {
        const char32_t c = cps[i].cp;
        if (c == U' ' || c == U'-' || c == U'.' || c == U'_') {
            if (!last_is_space()) out += ' ';
            continue;
        }
        if (types::unicode::is_uppercase(c) && i > 0 && !last_is_space()) {
            const char32_t prev = cps[i - 1].cp;
            const bool next_lower = i + 1 < cps.size() && types::unicode::is_lowercase(cps[i + 1].cp);
            // A capital starts a word after a lower-case letter or a digit. After another capital
            // it does so only if a lower-case letter follows: in "HTTPResponse" the R opens a
            // word, while the letters of "HTTP" stay together.
            if (types::unicode::is_lowercase(prev) || types::unicode::is_numeric(prev) ||
                (types::unicode::is_uppercase(prev) && next_lower))
                out += ' ';
        }
        out += types::unicode::to_lower(text.substr(cps[i].begin, cps[i].end - cps[i].begin));
    }
    return std::string(types::unicode::trim(out));
}

// Shortens at word borders and adds no ellipsis. With limit 12, "read the package lock" stops at
// "read the", since "package" would bring it to 16.
std::string truncate_words(std::string_view text, std::size_t limit) {
    if (types::unicode::count_chars(text) <= limit) return std::string(text);
    std::string out;
    std::size_t chars = 0;
    for (auto w : types::unicode::split_white_space(text)) {
        const std::size_t n = types::unicode::count_chars(w);
        // The extra 1 is counted for the first word too, so in a text that needs cutting that word
        // must be shorter than the limit to be kept.
        if (chars + 1 + n > limit) break;
        if (!out.empty()) {
            out += ' ';
            ++chars;
        }
        out += w;
        chars += n;
    }
    return out;
}

std::optional<std::string> extract_host(std::string_view text) {
    static const auto url =
        risk::detail::compile_static(R"re((?i)\bhttps?://(?:[^@/\s]+@)?([^/\s:?#]+))re", "static regex");
    // Only for names written without a scheme. The fixed list of endings keeps a file name such as
    // "notes.txt" from being taken for a host.
    static const auto domain = risk::detail::compile_static(
        R"re((?i)\b((?:[a-z0-9-]+\.)+(?:com|org|net|io|dev|ai|app|co|gov|edu|rs|sh|so|xyz|info|me|in|uk|de))\b)re",
        "static regex");
    regex::Match m;
    // The second search runs only if the first fails, so m holds the match that succeeded. Both
    // patterns must keep the host in group 1.
    if (!url.find(text, 0, m) && !domain.find(text, 0, m)) return std::nullopt;
    std::string_view h = m.group(1);
    while (h.starts_with("www.")) h.remove_prefix(4);
    return types::unicode::to_lower(h);
}

// Makes a tool title speakable: "files__read_text" becomes "files read text". Case is kept, and
// camel case isn't split as identifier_words would do.
std::string tool_words(std::string_view title) {
    std::string s;
    for (std::size_t i = 0; i < title.size(); ++i) {
        if (title[i] == '_' && i + 1 < title.size() && title[i + 1] == '_') {
            s += ' ';
            ++i;
            continue;
        }
        const char c = title[i];
        s += (c == '<' || c == '>' || c == '"' || c == '_' || c == '`') ? ' ' : c;
    }
    const auto words = types::unicode::split_white_space(s);
    // A title of more than six words is too long to follow "use", so the general wording replaces
    // it.
    if (words.empty() || words.size() > 6) return "a tool";
    return join_ws(words);
}

std::string blank_markup_chars(std::string_view text) {
    std::string out(text);
    for (auto& c : out)
        if (c == '"' || c == '#' || c == '*' || c == '<' || c == '>' || c == '`') c = ' ';
    return out;
}

}  // namespace mrm::conv::perm_phrasing
