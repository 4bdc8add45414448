// Declaration tables for records, enums and unions.
//
// One declaration per type drives its JSON writer, its reader, its debug text
// and its type description. Members and enumerators come from Boost.Describe;
// everything else (rename rules, single renames, tags, default markers, docs,
// module path) lives in a small TypeAttrs table returned by an ADL-found
// function that the MRM_RECORD / MRM_ENUM / MRM_UNION macros define.
// See docs/json-core.md for the how-to.
#pragma once

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

namespace mrm::json {

// How declared names become JSON names. Applied to field names (declared in
// snake_case) of a record and to variant names (declared in CamelCase) of an
// enum or union.
enum class Rename : std::uint8_t {
    None,                // the declared name unchanged
    Lowercase,           // "lowercase"
    Uppercase,           // "UPPERCASE"
    PascalCase,          // "PascalCase"
    CamelCase,           // "camelCase"
    SnakeCase,           // "snake_case"
    ScreamingSnakeCase,  // "SCREAMING_SNAKE_CASE"
    KebabCase,           // "kebab-case"
    ScreamingKebabCase,  // "SCREAMING-KEBAB-CASE"
};

// The rule's own spelling ("camelCase", "kebab-case", ...); empty for None.
std::string_view rename_rule_text(Rename r) noexcept;
// Applies a rule to a variant name (CamelCase) or a field name (snake_case).
std::string rename_variant(std::string_view name, Rename r);
std::string rename_field(std::string_view name, Rename r);

// How a union (or a one-field record) carries its variant.
enum class Tagging : std::uint8_t {
    External,     // {"variant": data}; a unit variant as the bare string
    Internal,     // {"<tag>": "variant", ...fields}; the tag first
    Transparent,  // a record with one field, written and read as that field
};

// Named: a record with named members, Name { a: 1 } in debug text.
// Tuple: unnamed members, Name(1, 2); with exactly one member it is a newtype,
//        written and read as that member's value.
enum class Shape : std::uint8_t { Named, Tuple };

// Per-member (field, enumerator or union alternative) attributes. `member` is
// the declared name; list only members that need something.
struct MemberOpts {
    std::string_view member;
    std::string_view rename{};      // single rename, both directions
    std::string_view rename_ser{};  // single rename for writing only (wins over rename)
    std::string_view rename_de{};   // single rename for reading only (wins over rename)
    bool def = false;               // default marker: a missing key keeps the member's default
    std::string_view doc{};         // documentation text
    std::string_view ts_type{};     // type override for the TypeScript bindings
};

struct TypeAttrs {
    std::string_view name;               // declared name, set by the macro
    std::string_view module{};           // module path, e.g. "mrm_types::ui::state"
    std::string_view doc{};              // documentation text (lines joined by '\n')
    Rename rename = Rename::None;        // rule for both directions...
    std::optional<Rename> rename_ser{};  // ...unless overridden per direction
    std::optional<Rename> rename_de{};
    Tagging tagging = Tagging::External;
    std::string_view tag{};  // tag key of an internally tagged union
    Shape shape = Shape::Named;
    bool def = false;  // container default: every missing key keeps its default
    std::vector<MemberOpts> members{};

    Rename ser_rule() const noexcept { return rename_ser.value_or(rename); }
    Rename de_rule() const noexcept { return rename_de.value_or(rename); }
    MemberOpts const* find(std::string_view member) const noexcept {
        for (auto const& m : members)
            if (m.member == member) return &m;
        return nullptr;
    }
};

namespace detail {
// The declared name without namespace qualifiers ("reach::Ready" -> "Ready").
constexpr std::string_view last_component(std::string_view s) noexcept {
    auto p = s.rfind(':');
    return p == std::string_view::npos ? s : s.substr(p + 1);
}
}  // namespace detail

// ---- what kind of declared type T is ---------------------------------------

template <class T>
concept HasAttrs = requires(T const* p) {
    { mrm_json_attrs(p) } -> std::same_as<TypeAttrs const&>;
};

template <class T>
TypeAttrs const& attrs_of() {
    return mrm_json_attrs(static_cast<T const*>(nullptr));
}

template <class T>
concept DescribedRecord = HasAttrs<T> && boost::describe::has_describe_members<T>::value;

template <class T>
concept DescribedEnum =
    HasAttrs<T> && std::is_enum_v<T> && boost::describe::has_describe_enumerators<T>::value;

namespace detail {
template <class... A>
std::variant<A...> const& variant_base(std::variant<A...> const& v) {
    return v;
}
template <class... A>
std::variant<A...>& variant_base(std::variant<A...>& v) {
    return v;
}
}  // namespace detail

// A union is a struct deriving from std::variant<Alternatives...>, each
// alternative a described record whose declared name is the variant name.
template <class T>
concept DescribedUnion = HasAttrs<T> && requires(T const& t) {
    detail::variant_base(t);
};

template <class T>
using variant_base_t = std::remove_cvref_t<decltype(detail::variant_base(std::declval<T const&>()))>;

// Declared members of a record as an mp11 list of Boost.Describe descriptors.
template <class T>
using members_of = boost::describe::describe_members<T, boost::describe::mod_public>;

// Position of an enumerator in declaration order; -1 for an undeclared value.
template <DescribedEnum E>
int enum_index(E v) noexcept {
    int i = 0, found = -1;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (found < 0 && d.value == v) found = i;
        ++i;
    });
    return found;
}

template <DescribedEnum E>
E enum_at(std::size_t index) noexcept {
    E out{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([&](auto d) {
        if (i++ == index) out = d.value;
    });
    return out;
}

// ---- per-type name tables computed once -------------------------------------

// Member (field) or variant names of a declared type after rename rules and
// single renames, in declaration order; built once on first use.
struct NameTable {
    std::vector<std::string> declared;  // declared names
    std::vector<std::string> ser;       // names written
    std::vector<std::string> de;        // names read
    std::vector<std::string> ser_key;   // `"name":` pre-escaped, for the compact writer
    std::vector<bool> def;              // default markers (container default included)
    int find_de(std::string_view name) const noexcept {
        for (std::size_t i = 0; i < de.size(); ++i)
            if (de[i] == name) return static_cast<int>(i);
        return -1;
    }
};

NameTable make_field_table(TypeAttrs const& a, std::vector<std::string_view> const& declared);
NameTable make_variant_table(TypeAttrs const& a, std::vector<std::string_view> const& declared);

template <class T>
NameTable const& names_of() {
    static const NameTable table = [] {
        namespace mp = boost::mp11;
        std::vector<std::string_view> decl;
        if constexpr (DescribedEnum<T>) {
            mp::mp_for_each<boost::describe::describe_enumerators<T>>(
                [&](auto d) { decl.push_back(d.name); });
            return make_variant_table(attrs_of<T>(), decl);
        } else if constexpr (DescribedUnion<T>) {
            using alts = mp::mp_transform<mp::mp_identity, mp::mp_rename<variant_base_t<T>, mp::mp_list>>;
            mp::mp_for_each<alts>(
                [&](auto id) { decl.push_back(attrs_of<typename decltype(id)::type>().name); });
            return make_variant_table(attrs_of<T>(), decl);
        } else {
            mp::mp_for_each<members_of<T>>([&](auto d) { decl.push_back(d.name); });
            return make_field_table(attrs_of<T>(), decl);
        }
    }();
    return table;
}

}  // namespace mrm::json

// ---- declaration macros -----------------------------------------------------
// Each goes at namespace scope, in the namespace of the type, right after it.
// The optional trailing arguments are designated initializers of TypeAttrs in
// its declaration order: .module, .doc, .rename, .rename_ser, .rename_de,
// .tagging, .tag, .shape, .def, .members.

#define MRM_JSON_UNPAREN_(...) __VA_ARGS__

#define MRM_JSON_ATTRS(T, ...)                                                                    \
    [[maybe_unused]] inline ::mrm::json::TypeAttrs const& mrm_json_attrs(T const*) {              \
        static const ::mrm::json::TypeAttrs attrs{.name = ::mrm::json::detail::last_component(#T) \
                                                      __VA_OPT__(, ) __VA_ARGS__};                \
        return attrs;                                                                             \
    }

// A record: MRM_RECORD(EngineInfo, (kind, stt, tts, latency_ms, voice), .rename = ...)
#define MRM_RECORD(T, MEMBERS, ...)       \
    BOOST_DESCRIBE_STRUCT(T, (), MEMBERS) \
    MRM_JSON_ATTRS(T __VA_OPT__(, ) __VA_ARGS__)

// An enum without data: MRM_ENUM(ConnHow, (NativeAcp, MrmWrapper), .rename = ...)
#define MRM_ENUM_DESCRIBE_(E, ...) BOOST_DESCRIBE_ENUM(E, __VA_ARGS__)
#define MRM_ENUM(E, ENUMERATORS, ...)                    \
    MRM_ENUM_DESCRIBE_(E, MRM_JSON_UNPAREN_ ENUMERATORS) \
    MRM_JSON_ATTRS(E __VA_OPT__(, ) __VA_ARGS__)

// A union of records: struct Reach : std::variant<reach::Attached, ...> {...};
// MRM_UNION(Reach, .rename = ..., .tagging = Internal, .tag = "kind")
#define MRM_UNION(U, ...) MRM_JSON_ATTRS(U __VA_OPT__(, ) __VA_ARGS__)
