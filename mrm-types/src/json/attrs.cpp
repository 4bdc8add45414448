/*
 * Derives the JSON names of record fields and enum or union variants from their C++ names. Fields
 * are taken to be declared in snake_case and variants in PascalCase, which is why each has its own
 * conversion function for the same set of rules. The table builders at the end run every declared
 * name through one shared routine, which prefers a member's own name over the type's rule. Names
 * for writing and for reading are worked out separately and may differ.
 */
#include <mrm/json/attrs.hpp>
#include <mrm/json/writer.hpp>

#include <cctype>

namespace mrm::json {

std::string_view rename_rule_text(Rename r) noexcept {
    switch (r) {
        case Rename::None:
            return "";
        case Rename::Lowercase:
            return "lowercase";
        case Rename::Uppercase:
            return "UPPERCASE";
        case Rename::PascalCase:
            return "PascalCase";
        case Rename::CamelCase:
            return "camelCase";
        case Rename::SnakeCase:
            return "snake_case";
        case Rename::ScreamingSnakeCase:
            return "SCREAMING_SNAKE_CASE";
        case Rename::KebabCase:
            return "kebab-case";
        case Rename::ScreamingKebabCase:
            return "SCREAMING-KEBAB-CASE";
    }
    // Reached only by a value outside the enumerators, which the language allows an enum class to
    // hold.
    return "";
}

namespace {
char lower(char c) {
    // The cast to unsigned char is needed because std::tolower is undefined for negative values
    // other than EOF, and a plain char may be negative for non-ASCII bytes.
    return static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
}
char upper(char c) {
    return static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
}
bool is_upper(char c) {
    return c >= 'A' && c <= 'Z';
}

// Puts the separator before every capital but a leading one: `SwitchMode` with '_' gives
// `switch_mode`. Runs of capitals are split letter by letter, so `IOError` gives `i_o_error`.
std::string words_joined(std::string_view name, char sep, bool up) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        if (i > 0 && is_upper(c)) out += sep;
        out += up ? upper(c) : lower(c);
    }
    return out;
}
}  // namespace

std::string rename_variant(std::string_view name, Rename r) {
    std::string out(name);
    switch (r) {
        case Rename::None:
        // Variants are declared in PascalCase, so this rule has nothing to change.
        case Rename::PascalCase:
            break;
        case Rename::Lowercase:
            for (auto& c : out) c = lower(c);
            break;
        case Rename::Uppercase:
            for (auto& c : out) c = upper(c);
            break;
        case Rename::CamelCase:
            // Only the first letter changes, as the later capitals already mark the words:
            // `SayTag` gives `sayTag`. The test keeps an empty name from being indexed.
            if (!out.empty()) out[0] = lower(out[0]);
            break;
        case Rename::SnakeCase:
            out = words_joined(name, '_', false);
            break;
        case Rename::ScreamingSnakeCase:
            out = words_joined(name, '_', true);
            break;
        case Rename::KebabCase:
            out = words_joined(name, '-', false);
            break;
        case Rename::ScreamingKebabCase:
            out = words_joined(name, '-', true);
            break;
    }
    return out;
}

std::string rename_field(std::string_view name, Rename r) {
    std::string out;
    switch (r) {
        case Rename::None:
        // Fields are already lower case with underscores, so these rules return the name
        // untouched; Lowercase does not remove the underscores.
        case Rename::Lowercase:
        case Rename::SnakeCase:
            return std::string(name);
        case Rename::Uppercase:
        case Rename::ScreamingSnakeCase:
            for (char c : name) out += upper(c);
            return out;
        case Rename::PascalCase:
        case Rename::CamelCase: {
            // Set when the next letter must be raised; PascalCase starts with it set. `started_at`
            // becomes `startedAt` in camelCase and `StartedAt` in PascalCase. A leading underscore
            // also raises the letter after it, even in camelCase.
            bool cap = r == Rename::PascalCase;
            for (char c : name) {
                if (c == '_') {
                    cap = true;
                    continue;
                }
                out += cap ? upper(c) : c;
                cap = false;
            }
            return out;
        }
        case Rename::KebabCase:
            for (char c : name) out += c == '_' ? '-' : c;
            return out;
        case Rename::ScreamingKebabCase:
            for (char c : name) out += c == '_' ? '-' : upper(c);
            return out;
    }
    return std::string(name);
}

namespace {
// Fills parallel vectors in declaration order, so one index describes the same member in all of
// them; every pass must push to each vector.
NameTable make_table(TypeAttrs const& a, std::vector<std::string_view> const& declared, bool fields) {
    NameTable t;
    for (auto d : declared) {
        MemberOpts const* o = a.find(d);
        auto rule = [&](Rename r) { return fields ? rename_field(d, r) : rename_variant(d, r); };
        // The direction-specific name wins, then the common rename, then the type's rule. An empty
        // string counts as not set, so a member cannot be renamed to the empty name.
        std::string ser = o && !o->rename_ser.empty() ? std::string(o->rename_ser)
                          : o && !o->rename.empty()   ? std::string(o->rename)
                                                      : rule(a.ser_rule());
        std::string de = o && !o->rename_de.empty() ? std::string(o->rename_de)
                         : o && !o->rename.empty()  ? std::string(o->rename)
                                                    : rule(a.de_rule());
        // The escaped form is made once per table, while `ser` keeps the unescaped name.
        std::string key;
        append_escaped(key, ser);
        t.declared.emplace_back(d);
        t.ser.push_back(std::move(ser));
        t.de.push_back(std::move(de));
        t.ser_key.push_back(std::move(key));
        // A type-wide setting covers every member; a single member can switch it on for itself but
        // not off.
        t.def.push_back(a.def || (o && o->def));
    }
    return t;
}
}  // namespace

NameTable make_field_table(TypeAttrs const& a, std::vector<std::string_view> const& declared) {
    return make_table(a, declared, true);
}
NameTable make_variant_table(TypeAttrs const& a, std::vector<std::string_view> const& declared) {
    return make_table(a, declared, false);
}

}  // namespace mrm::json
