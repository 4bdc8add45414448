// TypeScript text of small declared types: one case per form the bindings use.
#include <mrm/bindgen/ts.hpp>

#include <mrm/json/attrs.hpp>

#include <gtest/gtest.h>

#include <functional>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace bt {

using ::mrm::json::Rename;
using ::mrm::json::Tagging;

// The two-word enumerator is there to show where the kebab rule splits: VeryHigh becomes
// "very-high", while Low only changes case.
enum class Level : std::uint8_t { Low, VeryHigh };
MRM_ENUM(Level, (Low, VeryHigh), .module = "bt", .doc = " How loud.\n Two lines.",
         .rename = Rename::KebabCase, .members = {{.member = "VeryHigh", .doc = " Too loud."}})

struct Key {
    std::string text{};
};
// Transparent tagging drops the wrapper, so Key is expected as an alias of its one field, "export
// type Key = string;", and not as an object with a text member.
MRM_RECORD(Key, (text), .module = "bt", .tagging = Tagging::Transparent, .shape = ::mrm::json::Shape::Tuple)

struct Row {
    Key key{};
    // Nullable and defaulted (.def below), so it gets both marks: "level?: Level | null". The next
    // field is nullable without a default and must stay required: "note: string | null".
    std::optional<Level> level{};
    std::optional<std::string> note{};
    // The nullable element needs parentheses, "(number | null)[]", because in TypeScript the array
    // suffix binds tighter than the union.
    std::vector<std::optional<std::uint32_t>> counts{};
    std::uint64_t at = 0;
    // Neither the pointer nor the const shows in the output; the field reads as plain Level.
    std::shared_ptr<Level const> boxed{};
};
// Three overrides are exercised here. The doc holds a comment terminator that must come out as
// "*\/", or it would end the generated comment early. The type override lets a 64-bit field render
// as number. The explicit name wins over the camel-case rule and, not being an identifier, has to
// be quoted as a key.
MRM_RECORD(Row, (key, level, note, counts, at, boxed), .module = "bt", .rename = Rename::CamelCase,
           .members = {
               {.member = "level", .def = true, .doc = " */ closes nothing."},
               {.member = "at", .ts_type = "number"},
               {.member = "boxed", .rename = "box-ed"},
           })

struct Bare {
    // The same field as in Row but with no type override, which is what makes rendering refuse
    // this record.
    std::uint64_t at = 0;
};
MRM_RECORD(Bare, (at), .module = "bt")

namespace ev {
struct Ping {};
MRM_RECORD(Ping, ())
struct Said {
    std::string text{};
    bool is_final = false;
};
// Field names follow this record's own rename rule, not that of the union holding it: is_final
// becomes isFinal, and its default makes it optional.
MRM_RECORD(Said, (text, is_final), .rename = Rename::CamelCase,
           .members = {{.member = "is_final", .def = true}})
struct Wrapped {
    Row value{};
};
MRM_RECORD(Wrapped, (value), .shape = ::mrm::json::Shape::Tuple)
}  // namespace ev

struct Event : std::variant<ev::Ping, ev::Said, ev::Wrapped> {
    using variant::variant;
};
// The tag sits beside the data, so Said's fields join the object that holds kind. Wrapped has no
// field names of its own to merge and is intersected instead: "({ kind: "wrapped"; } & Row)".
MRM_UNION(Event, .module = "bt", .rename = Rename::CamelCase, .tagging = Tagging::Internal, .tag = "kind",
          .members = {{.member = "Said", .doc = " Words."}})

struct Answer : std::variant<ev::Ping, ev::Said, ev::Wrapped> {
    using variant::variant;
};
// The same alternatives as Event with no tagging given, so the two expected texts differ by
// tagging form alone.
MRM_UNION(Answer, .module = "bt", .rename = Rename::SnakeCase)

namespace other {
// Shares its bare name with bt::Level. The modules differ, but the exported TypeScript name would
// be the same.
enum class Level : std::uint8_t { Only };
MRM_ENUM(Level, (Only), .module = "bt::other")
}  // namespace other

}  // namespace bt

namespace {

namespace d = mrm::json::desc;
using mrm::bindgen::Bindings;
using mrm::bindgen::render_typescript;

// The text after the generated header.
std::string body_of(Bindings const& b) {
    auto text = render_typescript(b);
    // A non-fatal check, since the fatal ASSERT macros cannot be used in a function that returns a
    // value. On failure the caller gets an empty string.
    EXPECT_TRUE(text.has_value()) << (text ? "" : text.error().text);
    if (!text) return {};
    auto p = text->find("\n\nexport type");
    auto doc = text->find("\n\n/**");
    // The first declaration may or may not carry a doc comment, so the earlier match wins. A
    // search that finds nothing yields npos, the largest value, and loses to the other. Adding 2
    // steps over the two newlines.
    return text->substr(std::min(p, doc) + 2);
}

TEST(TypeScript, FormsOfEachKindOfType) {
    struct Case {
        std::string name;
        std::function<void(d::TypeCollection&)> add;
        std::string expected;
    };
    std::vector<Case> const cases = {
        {"plain enum: a string-literal union with docs", [](auto& c) { d::register_type<bt::Level>(c); },
         "/**\n * How loud.\n * Two lines.\n */\nexport type Level =\n\t| \"low\"\n\t/**\n\t * Too loud.\n\t "
         "*/\n"
         "\t| \"very-high\";\n"},
        {"record: defaults optional, nullables required, override, box and newtype",
         [](auto& c) { d::register_type<bt::Row>(c); },
         "export type Row = {\n\tkey: Key;\n\t/**\n\t * *\\/ closes nothing.\n\t */\n\tlevel?: Level | "
         "null;\n"
         "\tnote: string | null;\n\tcounts: (number | null)[];\n\tat: number;\n\t\"box-ed\": Level;\n};\n\n"
         "export type Key = string;\n\n"
         "/**\n * How loud.\n * Two lines.\n */\nexport type Level =\n\t| \"low\"\n\t/**\n\t * Too loud.\n\t "
         "*/\n"
         "\t| \"very-high\";\n"},
        {"internal tag: the tag first, a wrapped record joined",
         [](auto& c) { d::register_type<bt::Event>(c); },
         "export type Event =\n\t| { kind: \"ping\"; }\n\t/**\n\t * Words.\n\t */\n\t| { kind: \"said\";\n"
         "\t\ttext: string;\n\t\tisFinal?: boolean;\n\t}\n\t| ({ kind: \"wrapped\"; } & Row);\n"},
        {"external tag: a unit as its name, data under the name",
         [](auto& c) { d::register_type<bt::Answer>(c); },
         "export type Answer =\n\t| \"ping\"\n\t| { said: { text: string; isFinal?: boolean } }\n\t| { "
         "wrapped: Row };\n"},
    };
    for (auto const& tc : cases) {
        Bindings b;
        tc.add(b.types);
        std::string body = body_of(b);
        // Only the start of the body is compared, so declarations that follow the expected text,
        // such as those of types the case refers to, are not checked here.
        EXPECT_EQ(body.substr(0, tc.expected.size()), tc.expected) << tc.name << "\n" << body;
    }
}

TEST(TypeScript, RefusesWhatTheBindingsCannotExpress) {
    Bindings wide;
    d::register_type<bt::Bare>(wide.types);
    auto r = render_typescript(wide);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "bt::Bare: u64 needs a type override");

    Bindings twins;
    d::register_type<bt::Level>(twins.types);
    d::register_type<bt::other::Level>(twins.types);
    r = render_typescript(twins);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "two exported types are named Level");

    // Filled in by hand because registering a type also brings in the types it refers to, as the
    // Row case shows with Key and Level. Here the field names bt::Gone, which is never added.
    Bindings dangling;
    dangling.types.reserve("bt::Lone");
    d::NamedType lone;
    lone.name = "Lone";
    lone.module = "bt";
    d::FieldDesc f;
    f.ser = "x";
    f.type = d::TypeRef{d::RefKind::Named, "bt::Gone", {}};
    lone.def.fields.push_back(f);
    dangling.types.fill("bt::Lone", lone);
    r = render_typescript(dangling);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, "bt::Lone: refers to bt::Gone, which is not in the collection");
}

TEST(TypeScript, CommandsWithParametersResultsAndChannels) {
    Bindings b;
    mrm::bindgen::CommandSig sig;
    sig.name = "ui_subscribe";
    sig.doc = " Starts the streams.";
    sig.params.emplace_back("events", d::channel_of<bt::Event>(b.types));
    sig.params.emplace_back("level", d::register_type<std::optional<bt::Level>>(b.types));
    sig.result = d::register_type<std::vector<bt::Key>>(b.types);
    b.commands.push_back(sig);
    // With no parameters and no error set, the expected args are "Record<string, never>" and the
    // error is "never".
    mrm::bindgen::CommandSig ping;
    ping.name = "ping";
    ping.result = d::register_type<bool>(b.types);
    b.commands.push_back(ping);
    auto text = render_typescript(b);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_NE(
        text->find(
            "export type Commands = {\n\t/**\n\t * Starts the streams.\n\t */\n"
            "\tui_subscribe: { args: { events: Channel<Event>; level: Level | null }; result: Key[]; "
            "error: never };\n\tping: { args: Record<string, never>; result: boolean; error: never };\n};\n"),
        std::string::npos)
        << *text;
    EXPECT_NE(text->find("export type Channel<T> ="), std::string::npos);
}

TEST(TypeScript, ApplicationBindingsRenderAndHoldTheWidgetMode) {
    auto b = mrm::bindgen::application_bindings();
    EXPECT_TRUE(b.types.contains("mrm_types::ui::state::WidgetMode"));
    auto text = render_typescript(b);
    ASSERT_TRUE(text.has_value()) << text.error().text;
    EXPECT_NE(text->find("export type WidgetMode ="), std::string::npos);
    // The bindings are built anew for the second rendering, so an order that varies while
    // collecting types would show up as well as one that varies while writing them.
    EXPECT_EQ(*text, *render_typescript(mrm::bindgen::application_bindings()));  // deterministic
}

}  // namespace
