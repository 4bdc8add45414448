/*
 * Turns key combinations written as text into a modifier mask and an X11 keysym, and writes them
 * back in one canonical form. The strict parser cuts the text at '+', reads the last part as the
 * key and the parts before it as modifiers, and gives nullopt as soon as one is unknown. The
 * lenient parser tidies its input first and then hands it to the strict one. Nothing here keeps
 * state between calls.
 */
#include <mrm/shell/shortcut.hpp>

#include <X11/keysym.h>

#include <array>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace mrm::shell {
namespace {

// The cast to unsigned char matters: std::tolower is undefined for negative values, which UTF-8
// bytes can be where char is signed.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Length of a white-space character at the start of s (ASCII and the common Unicode spaces).
std::size_t space_at(std::string_view s) noexcept {
    if (s.empty()) return 0;
    auto c = static_cast<unsigned char>(s[0]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    // Entries are two or three bytes long; space_before relies on three as the upper limit.
    static constexpr std::string_view kWide[] = {
        "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
        "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
        "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
        "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
    for (auto w : kWide)
        if (s.starts_with(w)) return w.size();
    return 0;
}

// Tries the last one, two and three bytes. The match must fill the whole suffix, so for " a" the
// two-byte try finds a space of length 1 and is refused.
std::size_t space_before(std::string_view s) noexcept {
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (space_at(s.substr(s.size() - n)) == n) return n;
    return 0;
}

std::string_view trim(std::string_view s) noexcept {
    while (auto n = space_at(s)) s.remove_prefix(n);
    while (auto n = space_before(s)) s.remove_suffix(n);
    return s;
}

// Expects a trimmed part and ignores case. "cmdorctrl" means Control here, while plain "cmd" means
// Super.
std::optional<std::uint8_t> modifier(std::string_view part) {
    auto p = lower(part);
    if (p == "control" || p == "ctrl" || p == "commandorcontrol" || p == "cmdorctrl" || p == "cmdorcontrol")
        return kControl;
    if (p == "shift") return kShift;
    if (p == "alt" || p == "option") return kAlt;
    if (p == "super" || p == "meta" || p == "win" || p == "cmd" || p == "command") return kSuper;
    return std::nullopt;
}

struct NamedKey {
    std::string_view name;  // canonical
    std::uint32_t keysym;
    std::string_view alias1 = {};
    std::string_view alias2 = {};
};

// Aliases are compared as they stand with lowered input, so a new one must be in lower case; names
// may have capitals. '+' cannot be a name, since split cuts there.
constexpr NamedKey kKeys[] = {
    {"Space", XK_space},
    {"Enter", XK_Return, "return"},
    {"Tab", XK_Tab},
    {"Escape", XK_Escape, "esc"},
    {"Backspace", XK_BackSpace},
    {"Delete", XK_Delete, "del"},
    {"Insert", XK_Insert},
    {"Home", XK_Home},
    {"End", XK_End},
    {"PageUp", XK_Page_Up},
    {"PageDown", XK_Page_Down},
    {"Up", XK_Up, "arrowup"},
    {"Down", XK_Down, "arrowdown"},
    {"Left", XK_Left, "arrowleft"},
    {"Right", XK_Right, "arrowright"},
    {"PrintScreen", XK_Print, "print"},
    {"Pause", XK_Pause},
    {",", XK_comma, "comma"},
    {".", XK_period, "period"},
    {"-", XK_minus, "minus"},
    {"=", XK_equal, "equal"},
    {"/", XK_slash, "slash"},
    {";", XK_semicolon, "semicolon"},
    {"'", XK_apostrophe, "quote"},
    {"[", XK_bracketleft, "bracketleft"},
    {"]", XK_bracketright, "bracketright"},
    {"\\", XK_backslash, "backslash"},
    {"`", XK_grave, "backquote"},
};

// Returns the canonical name with its keysym. Letters pair an upper-case name with the lower-case
// keysym: "KeyC" becomes "c", then "C" with XK_a + 2.
std::optional<std::pair<std::string, std::uint32_t>> key_of(std::string_view part) {
    auto p = lower(part);
    // Letters and digits, also as KeyA and Digit1.
    if (p.size() == 4 && p.starts_with("key")) p = p.substr(3);
    if (p.size() == 6 && p.starts_with("digit")) p = p.substr(5);
    if (p.size() == 1 && std::isalpha(static_cast<unsigned char>(p[0])))
        return std::pair{std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])))),
                         static_cast<std::uint32_t>(XK_a + (p[0] - 'a'))};
    if (p.size() == 1 && std::isdigit(static_cast<unsigned char>(p[0])))
        return std::pair{p, static_cast<std::uint32_t>(XK_0 + (p[0] - '0'))};
    // A lone "f" was already taken as a letter. "f12" gives n = 12 and XK_F1 + 11; "f0" and "f25"
    // are refused.
    if (p.size() >= 2 && p.size() <= 3 && p[0] == 'f') {
        int n = 0;
        for (std::size_t i = 1; i < p.size(); ++i) {
            if (!std::isdigit(static_cast<unsigned char>(p[i]))) return std::nullopt;
            n = n * 10 + (p[i] - '0');
        }
        if (n >= 1 && n <= 24)
            return std::pair{std::string("F").append(std::to_string(n)),
                             static_cast<std::uint32_t>(XK_F1 + n - 1)};
        return std::nullopt;
    }
    for (auto const& k : kKeys)
        if (p == lower(k.name) || (!k.alias1.empty() && p == k.alias1) ||
            (!k.alias2.empty() && p == k.alias2))
            return std::pair{std::string(k.name), k.keysym};
    return std::nullopt;
}

// Empty pieces are kept, so "a++b" gives three parts and empty text gives one. The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        auto at = text.find('+', start);
        parts.push_back(
            text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) break;
        start = at + 1;
    }
    return parts;
}

}  // namespace

// The order is fixed whatever was typed, so "shift+ctrl+k" once parsed reads "Control+Shift+K".
// parse_accelerator accepts these names again.
std::string Shortcut::text() const {
    std::string out;
    for (auto [bit, name] : std::array<std::pair<std::uint8_t, char const*>, 4>{
             {{kControl, "Control"}, {kAlt, "Alt"}, {kShift, "Shift"}, {kSuper, "Super"}}})
        if (mods & bit) {
            out += name;
            out += '+';
        }
    out += key;
    return out;
}

// A key alone, such as "F5", is accepted. An empty part fails, because neither modifier nor key_of
// matches an empty string. Repeated modifiers merge in the mask.
std::optional<Shortcut> parse_accelerator(std::string_view text) {
    auto parts = split(text);
    if (parts.empty()) return std::nullopt;
    Shortcut s;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        auto m = modifier(trim(parts[i]));
        if (!m) return std::nullopt;
        s.mods |= *m;
    }
    auto k = key_of(trim(parts.back()));
    if (!k) return std::nullopt;
    s.key = std::move(k->first);
    s.keysym = k->second;
    return s;
}

// Drops empty parts before the strict parse, so " Ctrl + + k " is passed on as "Control+k".
std::optional<Shortcut> parse_shortcut(std::string_view text) {
    std::vector<std::string> parts;
    for (auto raw : split(text)) {
        auto p = trim(raw);
        if (p.empty()) continue;
        auto l = lower(p);
        if (l == "win" || l == "meta" || l == "super")
            parts.emplace_back("Super");
        else if (l == "ctrl" || l == "control")
            parts.emplace_back("Control");
        else
            parts.emplace_back(p);
    }
    // Counted after empty parts are gone, so "+k" fails here. "ctrl+shift" passes this test but
    // fails later, as "shift" is no key.
    if (parts.size() < 2) return std::nullopt;
    std::string joined;
    for (auto const& p : parts) {
        if (!joined.empty()) joined += '+';
        joined += p;
    }
    return parse_accelerator(joined);
}

}  // namespace mrm::shell
