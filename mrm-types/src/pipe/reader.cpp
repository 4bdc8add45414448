// The pipe messages' readers. The line is scanned whole into a buffer that keeps every member
// (repeats included), the tag is found, and the variant's members are then filled from the buffer:
// scan errors (syntax, depth, the tag) carry a position, member errors do not.
#include <array>

#include <mrm/types/pipe/messages.hpp>

namespace mrm::types::pipe {

namespace json = ::mrm::json;
using json::Error;
using json::Peek;
using json::Result;

namespace {

// Content and Member contain each other. The declaration is enough because std::vector accepts an
// incomplete element type as long as it is completed before the vector's members are used.
struct Member;

// One scanned value; objects keep their members in order, repeats included.
struct Content {
    // Tells which of the fields below holds the value; the others keep their defaults.
    Peek kind = Peek::Null;
    bool b = false;
    json::Number n{};
    std::string s;
    std::vector<Content> items;
    std::vector<Member> members;
};

struct Member {
    std::string key;
    Content value;
};

// Copies the next value out of the reader, calling itself for array elements and object members.
// On success the value is fully consumed, so the caller can go straight on with next_key or
// next_element. The first error ends the whole scan and is passed up unchanged. Nesting is not
// counted here, so a depth error has to come from the reader.
Result<Content> scan(json::TextReader& r) {
    Content c;
    auto p = r.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    c.kind = *p;
    switch (*p) {
        case Peek::Null:
            if (auto e = r.read_null(); !e) return std::unexpected(std::move(e.error()));
            break;
        case Peek::Bool: {
            auto b = r.read_bool();
            if (!b) return std::unexpected(std::move(b.error()));
            c.b = *b;
            break;
        }
        case Peek::Number: {
            auto n = r.read_number();
            if (!n) return std::unexpected(std::move(n.error()));
            c.n = *n;
            break;
        }
        case Peek::String: {
            auto s = r.read_string();
            if (!s) return std::unexpected(std::move(s.error()));
            // Content owns its text, so the string stays usable however far the reader moves on.
            c.s.assign(s->data(), s->size());
            break;
        }
        case Peek::Array: {
            if (auto e = r.begin_array(); !e) return std::unexpected(std::move(e.error()));
            for (;;) {
                auto more = r.next_element();
                if (!more) return std::unexpected(std::move(more.error()));
                if (!*more) break;
                auto item = scan(r);
                if (!item) return item;
                c.items.push_back(std::move(*item));
            }
            break;
        }
        case Peek::Object: {
            if (auto e = r.begin_object(); !e) return std::unexpected(std::move(e.error()));
            for (;;) {
                auto k = r.next_key();
                if (!k) return std::unexpected(std::move(k.error()));
                if (!*k) break;
                std::string key(**k);  // the view dies with the next read
                auto v = scan(r);
                if (!v) return v;
                c.members.push_back(Member{std::move(key), std::move(*v)});
            }
            break;
        }
    }
    return c;
}

// Builds the same tree from an already parsed value, so that both kinds of source share the
// filling code below.
Content from_value(json::Value const& v) {
    Content c;
    if (v.is_null())
        c.kind = Peek::Null;
    else if (v.is_boolean()) {
        c.kind = Peek::Bool;
        c.b = v.get<bool>();
    } else if (v.is_number()) {
        c.kind = Peek::Number;
        // The unsigned test has to come first: is_number_integer() is also true for unsigned
        // numbers, and those above the int64 maximum would not survive the signed conversion.
        if (v.is_number_unsigned())
            c.n = {json::Number::U64, v.get<std::uint64_t>(), 0, 0};
        else if (v.is_number_integer())
            c.n = {json::Number::I64, 0, v.get<std::int64_t>(), 0};
        else
            c.n = {json::Number::F64, 0, 0, v.get<double>()};
    } else if (v.is_string()) {
        c.kind = Peek::String;
        c.s = v.get<std::string>();
    } else if (v.is_array()) {
        c.kind = Peek::Array;
        for (auto const& e : v) c.items.push_back(from_value(e));
    } else {
        c.kind = Peek::Object;
        for (auto it = v.begin(); it != v.end(); ++it)
            c.members.push_back(Member{it.key(), from_value(it.value())});
    }
    return c;
}

// Words for the value that was found, used in type errors. They follow JSON structure, not C++
// types: an array is a "sequence" and an object is a "map".
std::string kind_word(Content const& c) {
    switch (c.kind) {
        case Peek::Null:
            return "null";
        case Peek::Bool:
            return c.b ? "boolean `true`" : "boolean `false`";
        case Peek::Number:
            return json::kind_word(c.n);
        case Peek::String:
            return json::kind_word_string(c.s);
        case Peek::Array:
            return "sequence";
        case Peek::Object:
            return "map";
    }
    return {};
}

// Only 1 takes the singular, so an empty expectation reads "0 elements in sequence".
std::string elements_in_sequence(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element in sequence" : " elements in sequence");
}

// A compile-time constant, because it sizes arrays and decides if constexpr branches.
template <class T>
constexpr std::size_t count_of() {
    return boost::mp11::mp_size<json::members_of<T>>::value;
}

// ---- values ------------------------------------------------------------------

template <class T>
Result<void> read_value(Content const& c, T& out);

// murmel reads a turn's state and a refusal's reason also by their index in declaration order;
// the companion's own enumeration (the key) is read by name only.
template <class E>
constexpr bool kByIndex = std::is_same_v<E, TurnState> || std::is_same_v<E, AckReason>;

// Accepts a name as a string, or an object with exactly one member whose key is the name and whose
// value is null or {}. Types in kByIndex also accept a number. So "x" and {"x": null} read the
// same.
template <class E>
Result<void> read_enum(Content const& c, E& out) {
    auto const& names = json::names_of<E>();
    std::string_view name;
    Content const* unit = nullptr;
    if constexpr (kByIndex<E>) {
        // Only a U64 number counts as an index. A negative or fractional one falls through to the
        // "string or map" type error below.
        if (c.kind == Peek::Number && c.n.kind == json::Number::U64) {
            constexpr std::size_t count =
                boost::mp11::mp_size<boost::describe::describe_enumerators<E>>::value;
            // Compared before the cast, so enum_at gets only positions that exist: with four
            // enumerators, 3 is the last one accepted.
            if (c.n.u < count) {
                out = json::enum_at<E>(static_cast<std::size_t>(c.n.u));
                return {};
            }
            // A reason newer than this build (4 and up) is "other", as an unknown name is.
            if constexpr (std::is_same_v<E, AckReason>) {
                out = AckReason::Other;
                return {};
            }
            return std::unexpected(
                Error::invalid_value(kind_word(c), "variant index 0 <= i < " + std::to_string(count)));
        }
    }
    if (c.kind == Peek::String) {
        name = c.s;
    } else if (c.kind == Peek::Object) {
        if (c.members.size() != 1)
            return std::unexpected(Error::invalid_value("map", "map with a single key"));
        name = c.members[0].key;
        unit = &c.members[0].value;
    } else {
        return std::unexpected(Error::invalid_type(kind_word(c), "string or map"));
    }
    int idx = names.find_de(name);
    if (idx < 0) {
        // murmel reads a refusal reason it does not know as "other": newer companions may add some.
        if constexpr (std::is_same_v<E, AckReason>) {
            // Only the name is forgiven. The check on the attached value still follows, so an
            // unknown reason in the form {"x": 5} is refused.
            idx = static_cast<int>(json::enum_index(AckReason::Other));
        } else {
            auto e = json::detail::lookup_variant(names, name);
            return std::unexpected(std::move(e.error()));
        }
    }
    // unit is set only for the object form. Its value may be null or an empty object, since an
    // enumerator carries no data.
    if (unit != nullptr && unit->kind != Peek::Null && !(unit->kind == Peek::Object && unit->members.empty()))
        return std::unexpected(Error::invalid_type(kind_word(*unit), "unit"));
    out = json::enum_at<E>(static_cast<std::size_t>(idx));
    return {};
}

// Turns a run-time index into a typed member access. The members have different types, so the loop
// visits each descriptor and reads only where the counter matches. An index past the end would
// read nothing and still report success, so callers must keep it below count_of<A>().
template <class A>
Result<void> read_member(Content const& c, A& out, std::size_t index) {
    Result<void> r;
    std::size_t i = 0;
    boost::mp11::mp_for_each<json::members_of<A>>([&](auto d) {
        if (i++ == index) r = read_value(c, out.*d.pointer);
    });
    return r;
}

// Marks the members whose type is optional, in description order, so that the index matches the
// one used by seen and the name tables.
template <class A>
constexpr std::array<bool, count_of<A>()> optional_members() {
    std::array<bool, count_of<A>()> a{};
    std::size_t i = 0;
    boost::mp11::mp_for_each<json::members_of<A>>([&](auto d) {
        using M = std::remove_cvref_t<decltype(std::declval<A&>().*d.pointer)>;
        a[i++] = json::detail::is_optional<M>::value;
    });
    return a;
}

// Members by name: unknown names skipped, a repeat refused, then the first absent required member.
template <class A>
Result<void> fill_fields(std::vector<Member> const& members, A& out) {
    auto const& names = json::names_of<A>();
    constexpr std::size_t N = count_of<A>();
    std::array<bool, N> seen{};
    for (auto const& [key, value] : members) {
        int idx = names.find_de(key);
        // Unknown keys are skipped before the repeat check, so an unknown key may occur several
        // times without an error.
        if (idx < 0) continue;
        auto i = static_cast<std::size_t>(idx);
        // Tracked by member index, not by key text, so two keys that find_de maps to one member
        // also count as a repeat.
        if (seen[i]) return std::unexpected(Error::duplicate_field(key));
        seen[i] = true;
        // Reads straight into out, so an error can leave it half filled. That does no harm as long
        // as the caller builds into a temporary and discards it on failure, as fill does.
        if (auto r = read_member(value, out, i); !r) return r;
    }
    // Runs after all present members were read, so a bad value or a repeat is reported ahead of a
    // missing member. An absent member passes if def is set for it or its type is optional, and it
    // then keeps the value that out was created with.
    constexpr auto optional = optional_members<A>();
    for (std::size_t i = 0; i < N; ++i)
        if (!seen[i] && !names.def[i] && !optional[i])
            return std::unexpected(Error::missing_field(names.de[i]));
    return {};
}

// Members by position: left-off trailing members take their defaults while they have one.
template <class A>
Result<void> fill_elements(std::vector<Content> const& items, A& out, std::string const& expectation) {
    auto const& names = json::names_of<A>();
    constexpr std::size_t N = count_of<A>();
    for (std::size_t i = 0; i < N; ++i) {
        if (i >= items.size()) {
            // Stricter than the by-name form: an optional type is not enough here, def must be
            // set. With three members and one item, the loop reaches i = 1, and if that member has
            // no default the error reports length 1.
            if (!names.def[i]) return std::unexpected(Error::invalid_length(i, expectation));
            continue;
        }
        if (auto r = read_member(items[i], out, i); !r) return r;
    }
    // Checked last, so a wrong type among the first N items is reported before the surplus length.
    if (items.size() > N)
        return std::unexpected(Error::invalid_length(items.size(), elements_in_sequence(N)));
    return {};
}

// A record may arrive as an object, matched by name, or as an array, matched by position in
// description order. Any other kind is a type error.
template <class T>
Result<void> read_record(Content const& c, T& out) {
    std::string name(json::attrs_of<T>().name);
    if (c.kind == Peek::Object) return fill_fields(c.members, out);
    if (c.kind == Peek::Array) {
        constexpr std::size_t N = count_of<T>();
        return fill_elements(
            c.items, out,
            "struct " + name + " with " + std::to_string(N) + (N == 1 ? " element" : " elements"));
    }
    return std::unexpected(Error::invalid_type(kind_word(c), "struct " + name));
}

// Tells two failures apart: a value that is not an integer is an invalid type, and an integer
// outside T's range is an invalid value. A number held as F64 is refused even when it is whole,
// such as 2.0.
template <class T>
Result<void> read_integer(Content const& c, T& out) {
    constexpr std::string_view want = json::detail::int_name<T>();
    if (c.kind != Peek::Number || c.n.kind == json::Number::F64)
        return std::unexpected(Error::invalid_type(kind_word(c), want));
    bool fits = false;
    if (c.n.kind == json::Number::U64) {
        // Compared in 64 bits before narrowing: for an 8-bit unsigned T, 255 is stored and 256 is
        // refused instead of wrapping to 0. The maximum of a signed T is positive, so this cast
        // keeps its value.
        fits = c.n.u <= static_cast<std::uint64_t>(std::numeric_limits<T>::max());
        if (fits) out = static_cast<T>(c.n.u);
    } else if constexpr (std::is_signed_v<T>) {
        fits = c.n.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min());
        if (fits) out = static_cast<T>(c.n.i);
    }
    if (!fits) return std::unexpected(Error::invalid_value(kind_word(c), want));
    return {};
}

// Chooses the reader from the target's type at compile time. Optionals, vectors and records come
// back here for their contents, which is why the function is declared ahead of its helpers. bool
// has its own branch ahead of the integers because std::is_integral_v is true for it too.
template <class T>
Result<void> read_value(Content const& c, T& out) {
    if constexpr (std::is_same_v<T, bool>) {
        if (c.kind != Peek::Bool) return std::unexpected(Error::invalid_type(kind_word(c), "a boolean"));
        out = c.b;
        return {};
    } else if constexpr (std::is_integral_v<T>) {
        return read_integer(c, out);
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (c.kind != Peek::String) return std::unexpected(Error::invalid_type(kind_word(c), "a string"));
        out = c.s;
        return {};
    } else if constexpr (json::detail::is_optional<T>::value) {
        if (c.kind == Peek::Null) {
            out.reset();
            return {};
        }
        // Read into a temporary first, so a failed inner read leaves the optional as it was.
        typename T::value_type v{};
        if (auto r = read_value(c, v); !r) return r;
        out = std::move(v);
        return {};
    } else if constexpr (json::detail::is_vector<T>::value) {
        if (c.kind != Peek::Array) return std::unexpected(Error::invalid_type(kind_word(c), "a sequence"));
        // The list replaces earlier contents, such as a default, instead of adding to them.
        out.clear();
        for (auto const& item : c.items) {
            typename T::value_type v{};
            if (auto r = read_value(item, v); !r) return r;
            out.push_back(std::move(v));
        }
        return {};
    } else if constexpr (json::DescribedEnum<T>) {
        return read_enum(c, out);
    } else {
        // Makes a member of an unsupported type a compile error, not a failure at run time.
        static_assert(json::DescribedRecord<T>);
        return read_record(c, out);
    }
}

// ---- the tagged message --------------------------------------------------------

struct Tagged {
    // index is the variant alternative named by the tag. array_form tells whether items or members
    // holds the rest of the message; the tag itself is stored in neither.
    std::size_t index = 0;
    bool array_form = false;
    std::vector<Member> members;
    std::vector<Content> items;
};

// Turns the run-time index into a compile-time one, so each alternative gets code for its own
// type. index must be below the number of alternatives, which holds when the name table and the
// variant list them in the same order. The alternative is built aside and moved in only on
// success, so out keeps its earlier value on an error.
template <class U>
Result<void> fill(Tagged const& t, U& out) {
    using V = json::variant_base_t<U>;
    std::string const union_name(json::attrs_of<U>().name);
    Result<void> r;
    boost::mp11::mp_with_index<std::variant_size_v<V>>(t.index, [&](auto I) {
        using A = std::variant_alternative_t<I, V>;
        A alt{};
        constexpr std::size_t N = count_of<A>();
        if (!t.array_form) {
            // An alternative without members ignores any further keys in object form, while the
            // array form below refuses any element after the tag.
            if constexpr (N > 0) r = fill_fields(t.members, alt);
        } else if constexpr (N == 0) {
            if (!t.items.empty())
                r = std::unexpected(Error::invalid_length(t.items.size(), elements_in_sequence(0)));
        } else {
            r = fill_elements(t.items, alt,
                              "struct variant " + union_name + "::" + std::string(json::attrs_of<A>().name) +
                                  " with " + std::to_string(N) + (N == 1 ? " element" : " elements"));
        }
        if (r) json::detail::variant_base(out).template emplace<I>(std::move(alt));
    });
    return r;
}

template <class U>
Result<std::size_t> variant_index(std::string_view name) {
    return json::detail::lookup_variant(json::names_of<U>(), name);
}

// The reader must stand on the tag's value. The name lookup knows nothing of the input, so
// positioned_error adds the place to its error.
template <class U>
Result<std::size_t> scan_tag(json::TextReader& r) {
    auto p = r.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p != Peek::String) return std::unexpected(r.invalid_type("variant identifier"));
    auto s = r.read_string();
    if (!s) return std::unexpected(std::move(s.error()));
    auto idx = variant_index<U>(*s);
    if (!idx) return std::unexpected(r.positioned_error(std::move(idx.error())));
    return *idx;
}

// The tag may stand anywhere in an object, and until it is known the other members have no type,
// so they are kept as Content. Filling starts only after the closing bracket, so a syntax error
// late in the line is reported ahead of a wrong member type near its start. In array form the tag
// must be the first element.
template <class U>
Result<void> read_tagged(json::TextReader& r, U& out) {
    std::string const tag(json::attrs_of<U>().tag);
    Tagged t;
    auto p = r.peek();
    if (!p) return std::unexpected(std::move(p.error()));
    if (*p == Peek::Object) {
        if (auto e = r.begin_object(); !e) return e;
        bool have_tag = false;
        for (;;) {
            auto k = r.next_key();
            if (!k) return std::unexpected(std::move(k.error()));
            if (!*k) break;
            std::string key(**k);
            if (key == tag) {
                // Refused before the second tag's value is read, even if both tags are equal.
                if (have_tag) return std::unexpected(r.positioned_error(Error::duplicate_field(tag)));
                auto idx = scan_tag<U>(r);
                if (!idx) return std::unexpected(std::move(idx.error()));
                t.index = *idx;
                have_tag = true;
                // Keeps the tag out of members, since fill_fields should see only the variant's
                // own keys.
                continue;
            }
            auto v = scan(r);
            if (!v) return std::unexpected(std::move(v.error()));
            t.members.push_back(Member{std::move(key), std::move(*v)});
        }
        if (!have_tag) return std::unexpected(r.positioned_error(Error::missing_field(tag)));
    } else if (*p == Peek::Array) {
        if (auto e = r.begin_array(); !e) return e;
        auto first = r.next_element();
        if (!first) return std::unexpected(std::move(first.error()));
        if (!*first) return std::unexpected(r.positioned_error(Error::missing_field(tag)));
        auto idx = scan_tag<U>(r);
        if (!idx) return std::unexpected(std::move(idx.error()));
        t.index = *idx;
        t.array_form = true;
        for (;;) {
            auto more = r.next_element();
            if (!more) return std::unexpected(std::move(more.error()));
            if (!*more) break;
            auto v = scan(r);
            if (!v) return std::unexpected(std::move(v.error()));
            t.items.push_back(std::move(*v));
        }
    } else {
        return std::unexpected(
            r.invalid_type("internally tagged enum " + std::string(json::attrs_of<U>().name)));
    }
    return fill(t, out);
}

// An in-memory value (no positions; repeats were merged when it was parsed).
template <class U>
Result<void> read_tagged(json::ValueReader& r, U& out) {
    std::string const tag(json::attrs_of<U>().tag);
    // c is a tree of its own, so the moves out of it below leave the reader's value untouched.
    Content c = from_value(r.current());
    Tagged t;
    // Does the work of scan_tag for a value already in memory, with plain errors.
    auto tag_of = [&](Content const& v) -> Result<std::size_t> {
        if (v.kind != Peek::String)
            return std::unexpected(Error::invalid_type(kind_word(v), "variant identifier"));
        return variant_index<U>(v.s);
    };
    if (c.kind == Peek::Object) {
        bool have_tag = false;
        for (auto& [key, value] : c.members) {
            if (key == tag) {
                auto idx = tag_of(value);
                if (!idx) return std::unexpected(std::move(idx.error()));
                t.index = *idx;
                have_tag = true;
            } else {
                t.members.push_back(Member{key, std::move(value)});
            }
        }
        if (!have_tag) return std::unexpected(Error::missing_field(tag));
    } else if (c.kind == Peek::Array) {
        if (c.items.empty()) return std::unexpected(Error::missing_field(tag));
        auto idx = tag_of(c.items.front());
        if (!idx) return std::unexpected(std::move(idx.error()));
        t.index = *idx;
        t.array_form = true;
        // begin() + 1 is valid because an empty array was refused above. The tag stays behind, so
        // the first item lines up with the alternative's first member.
        t.items.assign(std::make_move_iterator(c.items.begin() + 1), std::make_move_iterator(c.items.end()));
    } else {
        return std::unexpected(Error::invalid_type(
            kind_word(c), "internally tagged enum " + std::string(json::attrs_of<U>().name)));
    }
    return fill(t, out);
}

}  // namespace

// One overload per message union. The type of src decides whether the text or the in-memory
// read_tagged runs.
template <json::Source S>
Result<void> mrm_json_read(S& src, MrmToApp& out) {
    return read_tagged(src, out);
}
template <json::Source S>
Result<void> mrm_json_read(S& src, AppToMrm& out) {
    return read_tagged(src, out);
}
template <json::Source S>
Result<void> mrm_json_read(S& src, HookToApp& out) {
    return read_tagged(src, out);
}
template <json::Source S>
Result<void> mrm_json_read(S& src, AppToHook& out) {
    return read_tagged(src, out);
}

// The bodies are visible only in this source file, so each pair of reader and message needs a line
// here: two readers times four messages. Without its line, a use elsewhere fails to link.
template Result<void> mrm_json_read(json::TextReader&, MrmToApp&);
template Result<void> mrm_json_read(json::ValueReader&, MrmToApp&);
template Result<void> mrm_json_read(json::TextReader&, AppToMrm&);
template Result<void> mrm_json_read(json::ValueReader&, AppToMrm&);
template Result<void> mrm_json_read(json::TextReader&, HookToApp&);
template Result<void> mrm_json_read(json::ValueReader&, HookToApp&);
template Result<void> mrm_json_read(json::TextReader&, AppToHook&);
template Result<void> mrm_json_read(json::ValueReader&, AppToHook&);

}  // namespace mrm::types::pipe
