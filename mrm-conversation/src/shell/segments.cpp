#include "shell/segments.hpp"

#include <algorithm>
#include <array>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::shell {

std::vector<std::string> split_segments(std::string_view line) {
    std::vector<std::string> out;
    std::string cur;
    auto finish = [&] {
        auto t = types::unicode::trim(cur);
        if (!t.empty()) out.emplace_back(t);
        cur.clear();
    };
    char quote = 0;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (quote) {
            cur += c;
            if (c == quote) quote = 0;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            cur += c;
        } else if (c == ';' || c == '\n' || c == '\r') {
            finish();
        } else if (c == '|') {
            if (i + 1 < line.size() && line[i + 1] == '|') ++i;
            finish();
        } else if (c == '&' && i + 1 < line.size() && line[i + 1] == '&') {
            ++i;
            finish();
        } else {
            cur += c;
        }
    }
    finish();
    return out;
}

Words tokenize_command(std::string_view command) {
    Words out;
    std::string cur;
    bool had_quotes = false;
    char32_t quote = 0;
    for (const auto& c : types::unicode::decode(command)) {
        if (quote) {
            if (c.cp == quote)
                quote = 0;
            else
                cur.append(command, c.begin, c.end - c.begin);
            continue;
        }
        if (c.cp == U'"' || c.cp == U'\'') {
            quote = c.cp;
            had_quotes = true;
        } else if (types::unicode::is_white_space(c.cp)) {
            if (!cur.empty() || had_quotes) out.push_back(std::move(cur));
            cur.clear();
            had_quotes = false;
        } else {
            cur.append(command, c.begin, c.end - c.begin);
        }
    }
    if (!cur.empty() || had_quotes) out.push_back(std::move(cur));
    return out;
}

std::string program_name(std::string_view word) {
    while (!word.empty() && word.front() == '&') word.remove_prefix(1);
    word = types::unicode::trim(word);
    if (const auto pos = word.find_last_of("/\\"); pos != std::string_view::npos) word.remove_prefix(pos + 1);
    std::string p = types::unicode::ascii_lower(word);
    if (p.ends_with(".exe")) p.resize(p.size() - 4);
    if (p.ends_with(".cmd")) p.resize(p.size() - 4);
    return p;
}

bool is_env_assignment(std::string_view word) {
    if (types::unicode::starts_with_ci_ascii(word, "$env:")) return true;
    const auto eq = word.find('=');
    if (eq == std::string_view::npos || word.starts_with('-') || eq == 0) return false;
    for (const auto& c : types::unicode::decode(word.substr(0, eq)))
        if (!(c.cp == U'_' || types::unicode::is_alphabetic(c.cp) || types::unicode::is_numeric(c.cp)))
            return false;
    return true;
}

std::vector<Words> segment_words(const std::vector<std::string>& segments) {
    static constexpr std::array<std::string_view, 5> kWrappers{"env", "sudo", "call", "time", "gsudo"};
    std::vector<Words> out;
    for (const auto& seg : segments) {
        Words w = tokenize_command(seg);
        std::size_t skip = 0;
        while (skip < w.size()) {
            const auto& first = w[skip];
            if (first == "&" || is_env_assignment(first)) {
                ++skip;
                continue;
            }
            const auto prog = program_name(first);
            if (std::find(kWrappers.begin(), kWrappers.end(), prog) != kWrappers.end()) {
                ++skip;
                continue;
            }
            if ((prog == "cmd" || prog == "cmd.exe") && skip + 1 < w.size() && w[skip + 1].size() == 2 &&
                w[skip + 1][0] == '/' && (w[skip + 1][1] == 'c' || w[skip + 1][1] == 'C')) {
                skip += 2;
                continue;
            }
            break;
        }
        if (skip >= w.size()) continue;
        w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(skip));
        out.push_back(std::move(w));
    }
    return out;
}

void drop_setup_segments(std::vector<Words>& segments) {
    static constexpr std::array<std::string_view, 8> kSetup{"cd",    "sl",    "set",    "popd",
                                                            "chdir", "pushd", "export", "set-location"};
    std::erase_if(segments, [](const Words& w) {
        if (w.empty()) return false;
        const auto p = program_name(w.front());
        return std::find(kSetup.begin(), kSetup.end(), p) != kSetup.end();
    });
}

bool has_global_flag(const Words& words) {
    return std::find(words.begin(), words.end(), "-g") != words.end();
}

ShellPhraseEntry phrase_entry(std::string_view class_key, std::string_view phrase) {
    return {std::string(phrase), class_key};
}

}  // namespace mrm::conv::shell
