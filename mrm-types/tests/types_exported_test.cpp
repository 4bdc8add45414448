// The exported type collection: which types, in which order, each once, and
// descriptions that carry the same names and attributes the writers use.
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/ui/exported.hpp>
#include <mrm/types/ui/state.hpp>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace d = mrm::json::desc;
using mrm::json::Rename;
using mrm::json::Tagging;

// Turns a missing path into an exception that names it, so a test never dereferences a null
// result. The reference points into the collection, so callers keep that collection in a named
// variable.
d::NamedType const& get(d::TypeCollection const& c, std::string_view path) {
    auto const* t = c.find(path);
    if (!t) throw std::runtime_error("missing " + std::string(path));
    return *t;
}

// Searches by the written name, such as ptt-idle, and not by the declared name PttIdle. Throws
// when nothing matches.
d::VariantDesc const& variant(d::NamedType const& t, std::string_view ser) {
    for (auto const& v : t.def.variants)
        if (v.ser == ser) return v;
    throw std::runtime_error("no variant " + std::string(ser));
}

// Takes the bare field list, so it works for the fields of a struct and for those of an enum
// variant alike.
d::FieldDesc const& field(std::vector<d::FieldDesc> const& fields, std::string_view ser) {
    for (auto const& f : fields)
        if (f.ser == ser) return f;
    throw std::runtime_error("no field " + std::string(ser));
}

// Walks a type reference depth first and appends the name of each Named node. A list of
// EngineChoice adds just EngineChoice, since the List node itself is not Named. The output is not
// cleared, so the caller passes a fresh vector for each type.
void collect_refs(d::TypeRef const& r, std::vector<std::string>& out) {
    if (r.kind == d::RefKind::Named) out.push_back(r.name);
    for (auto const& a : r.args) collect_refs(a, out);
}

TEST(TypeCollection, HoldsTheExportedTypesEachOnceAndEverythingTheyReach) {
    auto const c = mrm::types::type_collection();
    // The expected rows in table order. The first two and the last are also compared by position
    // below, so moving an entry here changes those checks.
    std::vector<std::string> const rows = {
        "mrm_types::ui::event::UiEvent",
        "mrm_types::ui::event::SessionSnapshot",
        "mrm_types::ui::transcript::TranscriptItem",
        "mrm_types::ui::transcript::TranscriptPatch",
        "mrm_types::work::WorkStep",
        "mrm_types::work::PlanEntry",
        "mrm_types::permission::PermissionRequest",
        "mrm_types::permission::PermChoice",
        "mrm_types::ui::hot::HotFrame",
        "mrm_types::ui::command::UiCommand",
        "mrm_types::ui::command::AnswerVia",
        "mrm_types::settings::Settings",
        "mrm_types::ui::state::WispEmotion",
        "mrm_types::ui::state::Tone",
        "mrm_types::ui::state::Screen",
        "mrm_types::agent::ConnectorKind",
        "mrm_types::agent::PromptKind",
    };
    for (auto const& r : rows) EXPECT_TRUE(c.contains(r)) << r;
    // No row of its own, reached through the events and the snapshot.
    EXPECT_TRUE(c.contains("mrm_types::ui::state::WidgetMode"));

    // Registration order: a type before what it reaches, rows in table order
    // where a row is not reached earlier.
    auto const& types = c.types();
    // Fatal, because the lines below index into the list and call back() on it.
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types[0].path(), rows[0]);
    EXPECT_EQ(types[1].path(), rows[1]);  // the first variant's box
    // A path that is not found yields the list size, which is past every real index. The contains
    // checks above are what report a missing row.
    auto pos = [&](std::string_view p) {
        for (std::size_t i = 0; i < types.size(); ++i)
            if (types[i].path() == p) return i;
        return types.size();
    };
    EXPECT_LT(pos("mrm_types::ui::hot::HotFrame"), pos("mrm_types::ui::command::UiCommand"));
    EXPECT_LT(pos("mrm_types::ui::command::UiCommand"), pos("mrm_types::ui::command::AnswerVia"));
    EXPECT_LT(pos("mrm_types::ui::state::WispEmotion"), pos("mrm_types::ui::state::Tone"));
    EXPECT_LT(pos("mrm_types::agent::ConnectorKind"), pos("mrm_types::agent::PromptKind"));
    // Holds as long as no earlier row reaches PromptKind and PromptKind itself brings in no
    // further type.
    EXPECT_EQ(types.back().path(), rows.back());

    // One description per identity; every reference resolves inside.
    std::set<std::string> paths;
    std::size_t settings_types = 0;
    for (auto const& t : types) {
        // insert returns false in second when the path was already there, so a type registered
        // twice fails here by name.
        EXPECT_TRUE(paths.insert(t.path()).second) << t.path();
        EXPECT_FALSE(t.name.empty());
        EXPECT_TRUE(t.module.starts_with("mrm_types")) << t.path();
        if (t.module == "mrm_types::settings") ++settings_types;
        std::vector<std::string> refs;
        // References sit in a struct's own fields or in the fields of an enum's variants, so both
        // places are gathered before they are looked up.
        for (auto const& f : t.def.fields) collect_refs(f.type, refs);
        for (auto const& v : t.def.variants)
            for (auto const& f : v.fields) collect_refs(f.type, refs);
        for (auto const& r : refs) EXPECT_TRUE(c.contains(r)) << t.path() << " -> " << r;
    }
    // Counts types whose module is exactly mrm_types::settings. Adding or removing a settings type
    // changes this number and the 46 in the SettingsRegistration test.
    EXPECT_EQ(settings_types, 45u);  // the whole settings tree

    // Fresh and independent per call.
    auto again = mrm::types::type_collection();
    EXPECT_EQ(again.types(), types);
    // Reserving a name in one result and then asking for a new collection shows that callers do
    // not share state.
    again.reserve("x::Y");
    EXPECT_FALSE(mrm::types::type_collection().contains("x::Y"));
}

TEST(TypeCollection, DescriptionsCarryTheWritersNamesAndAttributes) {
    auto const c = mrm::types::type_collection();

    auto const& event = get(c, "mrm_types::ui::event::UiEvent");
    EXPECT_EQ(event.def.kind, d::DefKind::Enum);
    EXPECT_EQ(event.def.tagging, Tagging::Internal);
    EXPECT_EQ(event.def.tag, "type");
    EXPECT_EQ(event.def.rename_ser, Rename::CamelCase);
    // Fatal, so front() and back() below are valid. The bindings fixture holds one event for each
    // of these 23 variants.
    ASSERT_EQ(event.def.variants.size(), 23u);
    EXPECT_EQ(event.def.variants.front().ser, "snapshot");
    EXPECT_EQ(event.def.variants.back().ser, "connecting");
    for (auto const& v : event.def.variants) {
        // Stops before fields[0] is read from an empty list.
        ASSERT_FALSE(v.fields.empty()) << v.name;
        EXPECT_EQ(v.fields[0].ser, "seq") << v.name;  // seq right after the tag
        // The parentheses around the braced value are needed, because the preprocessor would
        // otherwise split the macro arguments at its commas.
        EXPECT_EQ(v.fields[0].type, (d::TypeRef{d::RefKind::Primitive, "u32", {}}));
    }
    auto const& snap = variant(event, "snapshot");
    EXPECT_EQ(field(snap.fields, "state").type.kind, d::RefKind::Box);
    // A Box carries what it holds as its first argument. at() throws if that argument is absent,
    // where plain indexing would be undefined.
    EXPECT_EQ(field(snap.fields, "state").type.args.at(0).name, "mrm_types::ui::event::SessionSnapshot");
    EXPECT_EQ(field(variant(event, "youCaption").fields, "final").name, "is_final");  // single rename
    EXPECT_EQ(variant(event, "workStep").doc, " Upsert by `step.id`.");

    auto const& snapshot = get(c, "mrm_types::ui::event::SessionSnapshot");
    EXPECT_EQ(snapshot.doc, " Full state for a (re)subscribing window.");
    // The flag is set on the nullable conn and not on phase, so the pair shows that it is recorded
    // per field.
    EXPECT_TRUE(field(snapshot.def.fields, "conn").def);
    EXPECT_EQ(field(snapshot.def.fields, "conn").type.kind, d::RefKind::Nullable);
    EXPECT_FALSE(field(snapshot.def.fields, "phase").def);
    EXPECT_EQ(field(snapshot.def.fields, "transcript").type.kind, d::RefKind::List);

    // u64 times carry their override; patch members the container default.
    auto const& item = get(c, "mrm_types::ui::transcript::TranscriptItem");
    // Transcript items are tagged with t, while events use type.
    EXPECT_EQ(item.def.tag, "t");
    auto const& at = field(variant(item, "sys").fields, "at");
    EXPECT_EQ(at.type.name, "u64");
    EXPECT_EQ(at.ts_type, "number");
    // Looping over the result of get is valid because the reference leads into c, which outlives
    // the loop.
    for (auto const& v : get(c, "mrm_types::ui::transcript::TranscriptPatch").def.variants)
        for (auto const& f : v.fields) EXPECT_TRUE(f.def) << v.name << "." << f.name;

    // External tagging with newtype variants; a transparent newtype.
    auto const& choice = get(c, "mrm_types::permission::PermChoice");
    EXPECT_EQ(choice.def.tagging, Tagging::External);
    // An unnamed body has no field name to look up, so the payload is reached by position. In JSON
    // this is an object such as {"optionId":"x"}.
    EXPECT_EQ(variant(choice, "optionId").body, d::Body::Unnamed);
    EXPECT_EQ(variant(choice, "kind").fields.at(0).type.name, "mrm_types::permission::PermOptionKind");
    auto const& key = get(c, "mrm_types::ids::PermKey");
    // Transparent means the wrapper leaves no trace in the JSON: the key abc is written as the
    // bare string "abc".
    EXPECT_EQ(key.def.tagging, Tagging::Transparent);
    EXPECT_EQ(key.def.fields.at(0).type.name, "String");

    auto const& mic = get(c, "mrm_types::ui::state::MicState");
    EXPECT_EQ(mic.def.rename_ser, Rename::KebabCase);
    EXPECT_EQ(variant(mic, "ptt-idle").name, "PttIdle");
}

// Starts from a collection that already holds a type of its own, as a host with its own commands
// would, and merges the exported types in behind it.
TEST(TypeCollection, MergeKeepsTheFirstDescriptionOfEachIdentity) {
    d::TypeCollection bindings;
    // reserve takes the place in the order and fill then supplies the description, so the probe
    // must still be first after the merge.
    bindings.reserve("cmd::Probe");
    bindings.fill("cmd::Probe", d::NamedType{.name = "Probe", .module = "cmd", .doc = {}, .def = {}});
    bindings.merge(mrm::types::type_collection());
    auto const size = bindings.size();
    EXPECT_EQ(bindings.types().front().name, "Probe");
    // Registering a type that the merge brought in returns the reference to it and leaves the size
    // alone.
    EXPECT_EQ(d::register_type<mrm::types::ui::WidgetMode>(bindings).name,
              "mrm_types::ui::state::WidgetMode");
    EXPECT_EQ(bindings.size(), size);  // already present
}

TEST(SettingsRegistration, TheTreeEntersWholeOnceWithOnlyTheRootDocumented) {
    namespace st = mrm::types::settings;
    d::TypeCollection c;
    d::register_type<st::Settings>(c);
    // Fatal, since the next line reads the first entry. The extra type is InputMode, which the
    // settings reach although it belongs to the UI state module, so the loop below treats it
    // apart.
    ASSERT_EQ(c.size(), 46u);  // 45 settings types and the input mode of the UI state
    EXPECT_EQ(c.types()[0].path(), "mrm_types::settings::Settings");
    for (auto const& t : c.types()) {
        if (t.name == "InputMode") {
            EXPECT_EQ(t.module, "mrm_types::ui::state");
            continue;
        }
        EXPECT_EQ(t.module, "mrm_types::settings") << t.name;
        // The root must carry exactly this text and every other settings type an empty one, so
        // documenting a nested type fails here.
        EXPECT_EQ(t.doc, t.name == "Settings" ? " The whole settings tree (`settings.json`)." : "") << t.name;
    }
    auto const& engine = get(c, "mrm_types::settings::EngineSettings");
    EXPECT_EQ(
        field(engine.def.fields, "order").type,
        (d::TypeRef{d::RefKind::List, {}, {{d::RefKind::Named, "mrm_types::settings::EngineChoice", {}}}}));
    EXPECT_EQ(field(get(c, "mrm_types::settings::SpeakSettings").def.fields, "lexicon").type.args.at(0).name,
              "mrm_types::settings::LexiconEntry");
    EXPECT_EQ(field(get(c, "mrm_types::settings::CommandSettings").def.fields, "extraStopWords").type,
              (d::TypeRef{d::RefKind::List, {}, {{d::RefKind::Primitive, "String", {}}}}));

    d::TypeCollection alone;
    d::register_type<st::EngineSettings>(alone);
    // The type itself and the two it reaches, in the order they are reached. The fatal check
    // guards the indexes below.
    ASSERT_EQ(alone.size(), 3u);
    EXPECT_EQ(alone.types()[1].name, "EngineMode");
    EXPECT_EQ(alone.types()[2].name, "EngineChoice");

    // Reached first from elsewhere, then from the tree: one entry, the same description.
    d::TypeCollection early;
    // Registers a nested type before its root. The total stays 46, so the later walk finds the
    // entry and does not add a second one.
    d::register_type<st::DeepgramRegion>(early);
    d::register_type<st::Settings>(early);
    EXPECT_EQ(early.size(), 46u);
    // Compares the whole descriptions and not the names alone, so the order of registration must
    // leave no trace in them.
    EXPECT_EQ(*early.find("mrm_types::settings::DeepgramRegion"),
              *c.find("mrm_types::settings::DeepgramRegion"));
}

}  // namespace
