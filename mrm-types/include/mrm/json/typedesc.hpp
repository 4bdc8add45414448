// Type descriptions for the typed front-end bindings.
//
// A TypeCollection holds named descriptions (name, module path, doc, and a
// struct or enum definition with every serialization attribute), each built
// from the same declaration tables that drive the JSON forms, so names, keys
// and tags cannot drift from what the writers produce. Registering a type
// registers every named type it refers to, each identity once, in a fixed
// order: a type takes its place before the types its definition reaches.
#pragma once

#include <mrm/json/attrs.hpp>
#include <mrm/json/detail/traits.hpp>

#include <boost/describe.hpp>
#include <boost/mp11.hpp>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace mrm::json::desc {

// A value type as a field or variant sees it.
enum class RefKind : std::uint8_t {
    Primitive,  // `name`: "bool", "String", "u8".."u64", "i8".."i64", "f32", "f64"
    Named,      // `name`: full path of a registered type ("mrm_types::ui::event::UiEvent")
    Nullable,   // args[0] or null
    List,       // args[0] repeated
    Map,        // args[0] keys to args[1] values
    Box,        // an owning pointer: args[0], leaves no trace in JSON
    Channel,    // a channel argument of a command carrying args[0]
};

struct TypeRef {
    RefKind kind = RefKind::Primitive;
    std::string name{};
    std::vector<TypeRef> args{};
    friend bool operator==(TypeRef const&, TypeRef const&) = default;
};

struct FieldDesc {
    std::string name{};  // declared name; empty for an unnamed (tuple) member
    std::string ser{};   // key written
    std::string de{};    // key read
    std::string doc{};
    TypeRef type{};
    bool def = false;       // default marker, the container default included
    std::string ts_type{};  // type override for the bindings
    friend bool operator==(FieldDesc const&, FieldDesc const&) = default;
};

enum class Body : std::uint8_t { Unit, Named, Unnamed };

struct VariantDesc {
    std::string name{};  // declared name
    std::string ser{};
    std::string de{};
    std::string doc{};
    Body body = Body::Unit;
    Rename field_rule_ser = Rename::None;  // the alternative's own field rules
    Rename field_rule_de = Rename::None;
    std::vector<FieldDesc> fields{};
    friend bool operator==(VariantDesc const&, VariantDesc const&) = default;
};

enum class DefKind : std::uint8_t { Struct, Enum };

struct Definition {
    DefKind kind = DefKind::Struct;
    Shape shape = Shape::Named;        // structs: named members or a tuple (one member: newtype)
    Rename rename_ser = Rename::None;  // fields of a struct, variants of an enum
    Rename rename_de = Rename::None;
    Tagging tagging = Tagging::External;  // Transparent on a one-member struct
    std::string tag{};                    // internally tagged enums
    bool container_def = false;
    std::vector<FieldDesc> fields{};      // structs
    std::vector<VariantDesc> variants{};  // enums and unions
    friend bool operator==(Definition const&, Definition const&) = default;
};

struct NamedType {
    std::string name{};
    std::string module{};
    std::string doc{};
    Definition def{};
    std::string path() const { return module.empty() ? name : module + "::" + name; }
    friend bool operator==(NamedType const&, NamedType const&) = default;
};

// A map from identity (full path) to description, at most one per identity.
// Entries also keep the order in which they were first registered.
class TypeCollection {
  public:
    std::size_t size() const noexcept { return types_.size(); }
    bool contains(std::string_view path) const { return index_.find(path) != index_.end(); }
    NamedType const* find(std::string_view path) const {
        auto it = index_.find(path);
        return it == index_.end() ? nullptr : &types_[it->second];
    }
    // Every description in registration order.
    std::vector<NamedType> const& types() const noexcept { return types_; }

    // Reserves the identity's place; false when it is already present (its
    // description is then not built again).
    bool reserve(std::string path) {
        auto [it, fresh] = index_.emplace(std::move(path), types_.size());
        if (fresh) types_.emplace_back();
        return fresh;
    }
    void fill(std::string_view path, NamedType t) { types_[index_.find(path)->second] = std::move(t); }

    // Adds every description of `other` not yet present, in its order.
    void merge(TypeCollection const& other) {
        for (auto const& t : other.types_)
            if (reserve(t.path())) fill(t.path(), t);
    }

  private:
    std::vector<NamedType> types_;
    std::map<std::string, std::size_t, std::less<>> index_;
};

template <class T>
TypeRef register_type(TypeCollection& c);

namespace detail {

template <class T>
constexpr std::string_view primitive_name() {
    if constexpr (std::is_same_v<T, bool>)
        return "bool";
    else if constexpr (std::is_same_v<T, std::string>)
        return "String";
    else if constexpr (std::is_same_v<T, float>)
        return "f32";
    else if constexpr (std::is_same_v<T, double>)
        return "f64";
    else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        if constexpr (sizeof(T) == 1)
            return "u8";
        else if constexpr (sizeof(T) == 2)
            return "u16";
        else if constexpr (sizeof(T) == 4)
            return "u32";
        else
            return "u64";
    } else if constexpr (std::is_integral_v<T> && std::is_signed_v<T>) {
        if constexpr (sizeof(T) == 1)
            return "i8";
        else if constexpr (sizeof(T) == 2)
            return "i16";
        else if constexpr (sizeof(T) == 4)
            return "i32";
        else
            return "i64";
    } else
        return {};
}

template <class T>
using member_type_t = std::remove_cvref_t<T>;

// The fields of a described record after its rename rules and options.
template <class R>
std::vector<FieldDesc> fields_of(TypeCollection& c) {
    auto const& a = attrs_of<R>();
    auto const& names = names_of<R>();
    bool const tuple = a.shape == Shape::Tuple;
    std::vector<FieldDesc> out;
    std::size_t i = 0;
    boost::mp11::mp_for_each<members_of<R>>([&](auto d) {
        using M = member_type_t<decltype(std::declval<R&>().*d.pointer)>;
        FieldDesc f;
        if (!tuple) {
            f.name = names.declared[i];
            f.ser = names.ser[i];
            f.de = names.de[i];
        }
        f.def = names.def[i];
        if (auto const* o = a.find(d.name)) {
            f.doc = std::string(o->doc);
            f.ts_type = std::string(o->ts_type);
        }
        f.type = register_type<M>(c);
        out.push_back(std::move(f));
        ++i;
    });
    return out;
}

template <class Alt>
VariantDesc variant_of(TypeCollection& c) {
    auto const& a = attrs_of<Alt>();
    VariantDesc v;
    v.field_rule_ser = a.ser_rule();
    v.field_rule_de = a.de_rule();
    v.fields = fields_of<Alt>(c);
    if (v.fields.empty())
        v.body = Body::Unit;
    else
        v.body = a.shape == Shape::Tuple ? Body::Unnamed : Body::Named;
    return v;
}

template <class T>
Definition definition_of(TypeCollection& c) {
    auto const& a = attrs_of<T>();
    Definition def;
    def.rename_ser = a.ser_rule();
    def.rename_de = a.de_rule();
    def.tagging = a.tagging;
    def.tag = std::string(a.tag);
    def.shape = a.shape;
    def.container_def = a.def;
    if constexpr (DescribedEnum<T>) {
        def.kind = DefKind::Enum;
        auto const& names = names_of<T>();
        for (std::size_t i = 0; i < names.declared.size(); ++i) {
            VariantDesc v;
            v.name = names.declared[i];
            v.ser = names.ser[i];
            v.de = names.de[i];
            if (auto const* o = a.find(v.name)) v.doc = std::string(o->doc);
            def.variants.push_back(std::move(v));
        }
    } else if constexpr (DescribedUnion<T>) {
        def.kind = DefKind::Enum;
        auto const& names = names_of<T>();
        using alts =
            boost::mp11::mp_transform<boost::mp11::mp_identity,
                                      boost::mp11::mp_rename<variant_base_t<T>, boost::mp11::mp_list>>;
        std::size_t i = 0;
        boost::mp11::mp_for_each<alts>([&](auto id) {
            VariantDesc v = variant_of<typename decltype(id)::type>(c);
            v.name = names.declared[i];
            v.ser = names.ser[i];
            v.de = names.de[i];
            if (auto const* o = a.find(v.name)) v.doc = std::string(o->doc);
            def.variants.push_back(std::move(v));
            ++i;
        });
    } else {
        def.kind = DefKind::Struct;
        def.fields = fields_of<T>(c);
    }
    return def;
}

}  // namespace detail

// Registers T (and what it refers to) when it is a declared type and returns
// the reference a field of type T holds.
template <class T>
TypeRef register_type(TypeCollection& c) {
    using U = std::remove_cvref_t<T>;
    if constexpr (json::detail::is_optional<U>::value) {
        return TypeRef{RefKind::Nullable, {}, {register_type<typename U::value_type>(c)}};
    } else if constexpr (json::detail::is_vector<U>::value) {
        return TypeRef{RefKind::List, {}, {register_type<typename U::value_type>(c)}};
    } else if constexpr (json::detail::is_string_map<U>::value) {
        return TypeRef{
            RefKind::Map, {}, {register_type<std::string>(c), register_type<typename U::mapped_type>(c)}};
    } else if constexpr (json::detail::is_box<U>::value) {
        return TypeRef{RefKind::Box, {}, {register_type<typename U::element_type>(c)}};
    } else if constexpr (requires { typename U::described_as; }) {
        return register_type<typename U::described_as>(c);  // a type that stands for another in the bindings
    } else if constexpr (!detail::primitive_name<U>().empty()) {
        return TypeRef{RefKind::Primitive, std::string(detail::primitive_name<U>()), {}};
    } else {
        static_assert(DescribedRecord<U> || DescribedEnum<U> || DescribedUnion<U>,
                      "a described type needs MRM_RECORD, MRM_ENUM or MRM_UNION");
        auto const& a = attrs_of<U>();
        NamedType t;
        t.name = std::string(a.name);
        t.module = std::string(a.module);
        std::string path = t.path();
        if (c.reserve(path)) {
            t.doc = std::string(a.doc);
            t.def = detail::definition_of<U>(c);
            c.fill(path, std::move(t));
        }
        return TypeRef{RefKind::Named, std::move(path), {}};
    }
}

// The reference of a command's channel argument carrying T.
template <class T>
TypeRef channel_of(TypeCollection& c) {
    return TypeRef{RefKind::Channel, {}, {register_type<T>(c)}};
}

}  // namespace mrm::json::desc
