#pragma once
// Regular expressions for the speech and permission texts, on RE2.
//
// Patterns are written in the common Perl-like syntax and translated once at
// compile time: \d, \s and \w (and \D, \S, \W outside classes) get their
// Unicode meaning (decimal digits; White_Space; alphabetic, marks, decimal
// digits, connector punctuation and the join controls), and \u{XXXX} is
// accepted for \x{XXXX}. "(?i)" folds case by Unicode simple folding, "(?m)"
// makes ^ and $ match at line feeds. Alternation is leftmost-first,
// repetition greedy, and matching runs in linear time (no backtracking: the
// texts come from agents and can be long).
//
// Known limitation: RE2 has no Unicode word boundary, so \b and \B judge
// word characters by ASCII only ([0-9A-Za-z_]). A letter such as "é" next to
// a match therefore counts as a boundary.
#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace mrm::conv::regex {

// The spans of one match; group 0 is the whole match.
class Match {
  public:
    std::string_view group(std::size_t i) const noexcept {
        return i < groups_.size() ? groups_[i] : std::string_view{};
    }
    // Whether group i took part in the match.
    bool matched(std::size_t i) const noexcept { return i < groups_.size() && groups_[i].data() != nullptr; }
    std::string_view whole() const noexcept { return groups_.empty() ? std::string_view{} : groups_[0]; }
    std::size_t start() const noexcept { return start_; }
    std::size_t end() const noexcept { return start_ + whole().size(); }
    std::size_t size() const noexcept { return groups_.size(); }

  private:
    friend class Regex;
    std::vector<std::string_view> groups_;
    std::size_t start_ = 0;
};

class Regex {
  public:
    // A pattern that is part of the program: failing to compile is a defect,
    // reported on stderr before the process aborts.
    static Regex builtin(std::string_view pattern);
    // A pattern from outside: nullopt and the reason when it does not compile.
    static std::optional<Regex> try_compile(std::string_view pattern, std::string* error = nullptr);

    // First match starting at or after byte pos; the whole text is the context
    // for ^, $ and \b.
    bool find(std::string_view text, std::size_t pos, Match& m) const { return find(text, pos, m, groups()); }
    // The same, filling only groups 0..ngroups (cheaper when groups are unused).
    bool find(std::string_view text, std::size_t pos, Match& m, std::size_t ngroups) const;
    // First match within text[pos, end), the whole text still the context.
    bool find_in(std::string_view text, std::size_t pos, std::size_t end, Match& m,
                 std::size_t ngroups = 0) const;
    // A match that starts exactly at byte pos, groups 0..ngroups filled.
    bool match_at(std::string_view text, std::size_t pos, Match& m, std::size_t ngroups = 0) const;
    bool is_match(std::string_view text) const;
    // Replace every non-overlapping match, left to right, by the template:
    // "$1".."$9".. name capture groups (empty when the group did not take
    // part), "$$" is a dollar sign; all other text is literal.
    std::string replace_all(std::string_view text, std::string_view tmpl) const;
    // Replace every match by what fn appends: fn(const Match&, std::string& out).
    // Text between matches is copied unchanged.
    template <class Fn>
    std::string replace_all_with(std::string_view text, Fn&& fn) const {
        return replace_groups(text, groups(), fn);
    }
    // The same with only the whole match filled: fn reads what it needs off
    // m.whole(). Capture groups cost a second pass, and memory, per match.
    template <class Fn>
    std::string replace_whole_with(std::string_view text, Fn&& fn) const {
        return replace_groups(text, 0, fn);
    }
    // replace_whole_with for a pattern that matches no empty text and whose
    // every match starts at a place the caller can point to: start(pos)
    // gives the first such place at or after pos, or npos. Each is tried
    // anchored; nullopt when nothing matched.
    template <class Starts, class Fn>
    std::optional<std::string> replace_at_starts(std::string_view text, Starts&& start, Fn&& fn) const {
        std::string out;
        Match m;
        std::size_t copied = 0;
        bool any = false;
        for (std::size_t p = start(0); p != std::string_view::npos;) {
            if (!match_at(text, p, m)) {
                p = start(next_char(text, p));
                continue;
            }
            if (!any) out.reserve(text.size());
            any = true;
            out.append(text.substr(copied, m.start() - copied));
            fn(static_cast<const Match&>(m), out);
            copied = m.end();
            p = start(m.end());
        }
        if (!any) return std::nullopt;
        if (copied < text.size()) out.append(text.substr(copied));
        return out;
    }
    // replace_whole_with for a pattern that matches no empty text and whose
    // every match lies inside a window the caller knows: window(pos) gives
    // the first [begin, end) with end > pos, or begin == npos for none. Only
    // the windows are searched, so text that cannot hold a match costs
    // nothing; nullopt when nothing matched.
    template <class Windows, class Fn>
    std::optional<std::string> replace_in_windows(std::string_view text, Windows&& window, Fn&& fn) const {
        std::string out;
        Match m;
        std::size_t copied = 0, pos = 0;
        bool any = false;
        for (;;) {
            const auto [begin, end] = window(pos);
            if (begin == std::string_view::npos) break;
            std::size_t at = std::max(begin, pos);
            // A window's match most often starts where the window does: one
            // anchored search then finds it.
            auto next = [&] {
                return at < end && (match_at(text, at, m) || (next_char(text, at) < end &&
                                                              find_in(text, next_char(text, at), end, m)));
            };
            while (next()) {
                if (!any) out.reserve(text.size());
                any = true;
                out.append(text.substr(copied, m.start() - copied));
                fn(static_cast<const Match&>(m), out);
                copied = m.end();
                at = m.end() > m.start() ? m.end() : next_char(text, m.end());
            }
            pos = std::max(end, at);
        }
        if (!any) return std::nullopt;
        if (copied < text.size()) out.append(text.substr(copied));
        return out;
    }
    std::size_t groups() const noexcept;  // capture groups, without group 0
    const std::string& pattern() const noexcept { return source_; }
    // The RE2 source the pattern was translated to (for tests and logs).
    const std::string& translated() const noexcept { return translated_; }

  private:
    template <class Fn>
    std::string replace_groups(std::string_view text, std::size_t ngroups, Fn& fn) const {
        std::string out;
        out.reserve(text.size());
        Match m;
        std::size_t pos = 0;
        std::size_t copied = 0;
        while (pos <= text.size() && find(text, pos, m, ngroups)) {
            out.append(text.substr(copied, m.start() - copied));
            fn(static_cast<const Match&>(m), out);
            copied = m.end();
            pos = m.end() > m.start() ? m.end() : next_char(text, m.end());
        }
        if (copied < text.size()) out.append(text.substr(copied));
        return out;
    }
    Regex() = default;
    bool search(std::string_view text, std::size_t pos, std::size_t end, bool anchored, Match& m,
                std::size_t ngroups) const;
    static std::size_t next_char(std::string_view text, std::size_t pos) noexcept;
    std::shared_ptr<const re2::RE2> re_;
    std::string source_;
    std::string translated_;
};

// Translation of the pattern syntax above to RE2 syntax; nullopt and a reason
// for an escape that has no translation (such as \W inside a class).
std::optional<std::string> translate(std::string_view pattern, std::string* error = nullptr);

// A process-wide built-in pattern, compiled on first use by a thread-safe
// one-time initialisation and then shared read-only:
//   constinit const LazyRegex kWords{R"(\w+)"};  ...  kWords->find(...)
class LazyRegex {
  public:
    explicit constexpr LazyRegex(const char* pattern) noexcept : pattern_(pattern) {}
    LazyRegex(const LazyRegex&) = delete;
    LazyRegex& operator=(const LazyRegex&) = delete;
    const Regex& get() const {
        std::call_once(once_, [this] { re_ = new Regex(Regex::builtin(pattern_)); });  // lives until exit
        return *re_;
    }
    const Regex& operator*() const { return get(); }
    const Regex* operator->() const { return &get(); }

  private:
    const char* pattern_;
    mutable std::once_flag once_;
    mutable const Regex* re_ = nullptr;
};

}  // namespace mrm::conv::regex
