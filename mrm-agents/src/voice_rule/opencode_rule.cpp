/*
 * Adds, updates and removes one marked block inside an AGENTS.md that otherwise belongs to the
 * user. preview reads the file, builds the new text and a diff, and keeps the text it read;
 * install takes that preview and writes only if the file still has the same content. The block's
 * header records how many line endings were put before it, or that the file was created with it,
 * and uninstall uses this record to undo the insertion.
 */
#include <charconv>

#include <fmt/format.h>

#include "mrm/types/unicode.hpp"
#include "voice_rule.hpp"
#include "voice_rule/atomic_file.hpp"

namespace mrm::agents::voice_rule::opencode {

namespace {

// One CRLF anywhere is enough to make the whole block use CRLF.
std::string_view line_ending_of(std::string_view t) {
    return t.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
}

// Starts from 0, so a header without a usable word means that no line endings are removed later.
// The last usable word wins, and a number that is malformed or too large for size_t leaves the
// earlier value in place.
Lead read_lead(std::string_view header) {
    Lead lead = 0;
    for (auto word : types::unicode::split_white_space(header)) {
        if (word == "new") {
            lead = std::nullopt;
        } else if (word.starts_with("lead=")) {
            auto digits = word.substr(5);
            if (digits.starts_with('+')) digits.remove_prefix(1);
            if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) continue;
            std::size_t n = 0;
            auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
            if (ec == std::errc() && p == digits.data() + digits.size()) lead = n;
        }
    }
    return lead;
}

// Lines as the diff compares them: split at line feeds, one carriage return before each dropped.
std::vector<std::string_view> lines_of(std::string_view t) {
    std::vector<std::string_view> out;
    std::size_t pos = 0;
    // A final line feed doesn't produce an extra empty line, so "a" and "a\n" both give one line.
    while (pos < t.size()) {
        auto lf = t.find('\n', pos);
        auto end = lf == std::string_view::npos ? t.size() : lf;
        auto line = t.substr(pos, end - pos);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        out.push_back(line);
        if (lf == std::string_view::npos) break;
        pos = lf + 1;
    }
    return out;
}

}  // namespace

std::expected<std::optional<std::string>, std::string> read_agents_md(const fs::path& path) {
    auto bytes = read_file(path);
    if (!bytes) return std::unexpected(bytes.error());
    if (*bytes && !types::unicode::is_valid_utf8(**bytes))
        return std::unexpected("AGENTS.md is not UTF-8; not touching it");
    // An absent file passes through as an empty optional, which is a success and differs from an
    // existing empty file.
    return bytes;
}

std::string render_block(Lead lead, std::string_view eol) {
    std::string block = std::string(kBeginPrefix) + " v1 " +
                        (lead ? "lead=" + std::to_string(*lead) : "new") +
                        " \u2014 managed by murmel; edit outside these markers only -->\n";
    block += "## Voice replies (murmel)\n\n";
    block += rule_body();
    block += "\n";
    block += kEndMarker;
    block += "\n";
    if (eol != "\n") types::unicode::replace_all(block, "\n", eol);
    return block;
}

std::optional<Span> find_block(std::string_view t) {
    const auto begin = t.find(kBeginPrefix);
    if (begin == std::string_view::npos) return std::nullopt;
    const auto end_marker = t.find(kEndMarker, begin);
    if (end_marker == std::string_view::npos) return std::nullopt;
    // The span takes in one line ending after the end marker, matching what render_block writes,
    // so replacing the block neither adds nor loses a line.
    std::size_t end = end_marker + kEndMarker.size();
    if (t.substr(end).starts_with("\r\n"))
        end += 2;
    else if (t.substr(end).starts_with("\n"))
        end += 1;
    const auto header_start = begin + kBeginPrefix.size();
    auto header_end = t.find("-->", header_start);
    if (header_end == std::string_view::npos || header_end > end) header_end = end;
    return Span{begin, end, read_lead(t.substr(header_start, header_end - header_start))};
}

std::pair<std::string, Outcome> with_block(const std::optional<std::string>& current) {
    if (!current) return {render_block(std::nullopt, "\n"), Outcome::Created};
    const std::string& t = *current;
    const auto eol = line_ending_of(t);
    auto span = find_block(t);
    if (!span) {
        if (t.empty()) return {render_block(0, eol), Outcome::Appended};
        // The block should follow a blank line. After "x\n" one ending is enough; after "x" the
        // first ends the line and the second makes the blank one. The same k goes into the header
        // so that removal can take back exactly these endings.
        const std::size_t k = t.back() == '\n' ? 1 : 2;
        std::string out = t;
        for (std::size_t i = 0; i < k; ++i) out += eol;
        out += render_block(k, eol);
        return {std::move(out), Outcome::Appended};
    }
    // The recorded lead is carried over, because an update doesn't change what was inserted before
    // the block originally.
    std::string out = t.substr(0, span->start) + render_block(span->lead, eol) + t.substr(span->end);
    const auto outcome = out == t ? Outcome::Unchanged : Outcome::Replaced;
    return {std::move(out), outcome};
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, std::string_view label) {
    std::string out = fmt::format("--- {}\n+++ {} (with the murmel voice rule)\n", label, label);
    const auto a = lines_of(old_text), b = lines_of(new_text);
    // Lines are compared without their endings, so texts that differ only in CRLF against LF end
    // up here too.
    if (a == b) return out + "(no changes)\n";
    const std::size_t c = a.size(), n = b.size();
    std::size_t p = 0;
    while (p < c && p < n && a[p] == b[p]) ++p;
    // The suffix may use only lines that the prefix left over. Going from "a a" to "a a a", the
    // prefix takes 2, the suffix 0, and one added line remains.
    std::size_t s = 0;
    while (s < c - p && s < n - p && a[c - 1 - s] == b[n - 1 - s]) ++s;
    // Everything between the first and last difference forms a single hunk with up to three lines
    // of context on each side. Appending 2 lines to 5 gives p = 5, s = 0 and f = 2, hence "@@ -3,3
    // +3,5 @@".
    const std::size_t f = p >= 3 ? p - 3 : 0;
    const std::size_t old_end = std::min(c, c - s + 3), new_end = std::min(n, n - s + 3);
    out += fmt::format("@@ -{},{} +{},{} @@\n", f + 1, old_end - f, f + 1, new_end - f);
    for (std::size_t i = f; i < p; ++i) out += fmt::format(" {}\n", a[i]);
    for (std::size_t i = p; i < c - s; ++i) out += fmt::format("-{}\n", a[i]);
    for (std::size_t i = p; i < n - s; ++i) out += fmt::format("+{}\n", b[i]);
    for (std::size_t i = c - s; i < old_end; ++i) out += fmt::format(" {}\n", a[i]);
    return out;
}

std::expected<Preview, std::string> preview(const fs::path& path) {
    auto read = read_agents_md(path);
    if (!read) return std::unexpected(read.error());
    auto [new_text, outcome] = with_block(*read);
    Preview p;
    p.path = path;
    p.diff = unified_diff(read->value_or(""), new_text, path.string());
    // The moves come last because the diff above still needs both texts.
    p.new_text = std::move(new_text);
    p.read_text = std::move(*read);
    p.outcome = outcome;
    return p;
}

std::expected<Outcome, std::string> install(const Preview& pv) {
    auto read = read_agents_md(pv.path);
    if (!read) return std::unexpected(read.error());
    // The optionals are compared whole, so a file created or deleted since the preview is refused
    // as well as an edited one.
    if (*read != pv.read_text)
        return std::unexpected("AGENTS.md changed since the preview; show the diff again");
    if (pv.outcome == Outcome::Unchanged) return Outcome::Unchanged;
    if (auto w = write_atomic(pv.path, pv.new_text); !w) return std::unexpected(w.error());
    return pv.outcome;
}

std::optional<Without> without_block(std::string_view t) {
    auto span = find_block(t);
    if (!span) return std::nullopt;
    std::size_t start = span->start;
    if (span->lead && *span->lead > 0) {
        // The ending is taken from the block itself, since the rest of the file may mix styles.
        const std::string_view own =
            t.substr(span->start, span->end - span->start).find("\r\n") != std::string_view::npos ? "\r\n"
                                                                                                  : "\n";
        // Each round removes at most one ending and stops at the start of the text. With lead=2,
        // "x\n\n" before the block goes back to "x". If the user has since removed some of those
        // endings, other characters are left in place.
        for (std::size_t i = 0; i < *span->lead && start > 0; ++i) {
            if (start >= own.size() && t.substr(start - own.size(), own.size()) == own)
                start -= own.size();
            else if (t[start - 1] == '\n')
                start -= 1;
        }
    }
    return Without{std::string(t.substr(0, start)) + std::string(t.substr(span->end)),
                   !span->lead.has_value()};
}

std::expected<Outcome, std::string> uninstall(const fs::path& path) {
    auto read = read_agents_md(path);
    if (!read) return std::unexpected(read.error());
    if (!*read) return Outcome::NotPresent;
    auto rest = without_block(**read);
    if (!rest) return Outcome::NotPresent;
    // A link the user made to the file keeps it: only the block goes.
    if (rest->was_new && types::unicode::trim(rest->text).empty() && !is_link(path)) {
        auto removed = remove_file(path);
        if (!removed) return std::unexpected(removed.error());
        return Outcome::FileDeleted;
    }
    // An empty rest is written too when the header says lead=0, so a file that was empty before
    // the block was added stays as an empty file.
    if (auto w = write_atomic(path, rest->text); !w) return std::unexpected(w.error());
    return Outcome::BlockRemoved;
}

}  // namespace mrm::agents::voice_rule::opencode
