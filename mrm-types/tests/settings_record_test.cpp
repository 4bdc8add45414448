// The settings record: defaults, comparison, diagnostic text, descriptions.
#include "settings_fixture.hpp"

#include <mrm/json/debug.hpp>
#include <mrm/types/settings/settings.hpp>

#include <gtest/gtest.h>

#include <limits>

namespace st = mrm::types::settings;
namespace js = mrm::json;

// A member missing from a stored file loads with its default, and the sparse save leaves out what
// equals the default. Changing a value here therefore also changes what existing settings files
// mean.
TEST(SettingsRecord, DefaultTree) {
    st::Settings s;
    EXPECT_EQ(s.schema_version, 1u);
    EXPECT_EQ(s.engine.order, (std::vector{st::EngineChoice::Deepgram, st::EngineChoice::LocalPack,
                                           st::EngineChoice::Windows}));
    EXPECT_TRUE(s.engine.auto_switch);
    EXPECT_EQ(s.tts.voice, "flux-kit-en");
    EXPECT_EQ(s.tts.speed, 1.0f);
    // These prices are compared with double literals. A float member would fail here, since 0.0065
    // rounded to float and widened again is a different number.
    EXPECT_EQ(s.cost.stt_per_min, 0.0065);
    EXPECT_EQ(s.cost.flux_tts_per_1k_chars, 0.045);
    EXPECT_EQ(s.cost.aura_tts_per_1k_chars, 0.03);
    EXPECT_EQ(s.speak.reply_length, st::ReplyLength::Normal);
    EXPECT_EQ(s.speak.floor_length, 2u);
    // The f suffix matters: patience is a float, and 0.7f widened to double does not equal 0.7.
    EXPECT_EQ(s.turn.patience, 0.7f);
    EXPECT_EQ(s.barge_in.min_words, 2);
    EXPECT_EQ(s.input.mode, st::InputMode::Handsfree);
    EXPECT_EQ(s.ui.theme, st::Theme::System);
    EXPECT_EQ(s.privacy.retention, st::Retention::Days90);
    // The braces fill the members by position, so this line pins their order as well as the three
    // texts. The next one shows that an empty initialiser gives the same record.
    EXPECT_EQ(s.shortcuts, (st::ShortcutSettings{"Ctrl+Alt+Space", "Ctrl+Shift+Space", "Ctrl+Shift+M"}));
    EXPECT_EQ(s.shortcuts, st::ShortcutSettings{});
    // Every optional text absent, every list empty but the engine order.
    EXPECT_FALSE(s.tts.offline_voice || s.input.ptt_key || s.mic.device || s.mic.output_device ||
                 s.agents.kiro.ide_chat || s.agents.kiro.agent || s.agents.kiro.model ||
                 s.agents.kiro.effort || s.agents.kiro.path || s.agents.opencode.model ||
                 s.agents.opencode.path);
    EXPECT_TRUE(s.speak.lexicon.empty());
    EXPECT_TRUE(s.commands.extra_stop_words.empty());
}

TEST(SettingsRecord, ComparesByValue) {
    EXPECT_EQ(st::Settings{}, st::Settings{});
    EXPECT_NE(settings_fixture::changed(), st::Settings{});

    // The two records differ only in one optional text inside a list entry, so comparison has to
    // go through the list and the entry down to the optional. An absent engine is not equal to a
    // present one.
    st::SpeakSettings a, b;
    a.lexicon = {{"SQL", "sequel", std::nullopt}};
    b.lexicon = {{"SQL", "sequel", "deepgram"}};
    EXPECT_NE(a, b);
    // Clearing that optional makes the records equal again, which shows that nothing else set them
    // apart.
    b.lexicon[0].engine.reset();
    EXPECT_EQ(a, b);

    // One NaN member makes the whole record unequal even to itself. A shortcut that compared
    // addresses or raw bytes would break this, and code that uses inequality to detect a change
    // will see one every time.
    st::TurnSettings nan;
    nan.patience = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(nan, nan);  // floats compare as numbers
}

// Diagnostic text uses the declared names, not the JSON ones: min_words rather than minWords, and
// Aura2 rather than aura2. A present optional prints as Some(...) and an absent one as None.
TEST(SettingsRecord, DiagnosticText) {
    EXPECT_EQ(js::debug_string(st::BargeInSettings{}), "BargeInSettings { enabled: true, min_words: 2 }");
    EXPECT_EQ(js::debug_string(st::TtsEngineChoice::Aura2), "Aura2");
    EXPECT_EQ(js::debug_string(st::LexiconEntry{"SQL", "sequel", "deepgram"}),
              R"(LexiconEntry { written: "SQL", spoken: "sequel", engine: Some("deepgram") })");
    // The root text is checked only at its start, its end and two places between, so a new member
    // in most other sections does not disturb this test.
    auto root = js::debug_string(st::Settings{});
    EXPECT_TRUE(
        root.starts_with("Settings { schema_version: 1, engine: EngineSettings { mode: Auto, order: "
                         "[Deepgram, LocalPack, Windows], auto_switch: true }, deepgram: "))
        << root;
    EXPECT_NE(root.find("barge_in: BargeInSettings { enabled: true, min_words: 2 }"), std::string::npos);
    EXPECT_NE(root.find("input: InputSettings { mode: Handsfree, ptt_key: None,"), std::string::npos);
    // The two closing braces end the onboarding record and then the root, so this also fixes
    // onboarding as the last member.
    EXPECT_TRUE(root.ends_with("onboarding: OnboardingSettings { completed_rev: 0 } }")) << root;
}

TEST(SettingsRecord, Descriptions) {
    auto const& root = js::attrs_of<st::Settings>();
    EXPECT_EQ(root.name, "Settings");
    EXPECT_EQ(root.module, "mrm_types::settings");
    EXPECT_EQ(root.doc, " The whole settings tree (`settings.json`).");
    // The 43 characters include the leading space, which is kept as part of the text, and no
    // terminating null.
    EXPECT_EQ(root.doc.size(), 43u);
    EXPECT_EQ(root.rename, js::Rename::CamelCase);
    EXPECT_TRUE(root.def);

    // Only the root carries a type documentation; records are container-default.
    auto const& kiro = js::attrs_of<st::KiroSettings>();
    EXPECT_EQ(kiro.module, "mrm_types::settings");
    EXPECT_TRUE(kiro.doc.empty());
    EXPECT_TRUE(kiro.def);
    // A failed lookup returns null, so this must stop the test before the next statement
    // dereferences the result. Lookup takes the declared name, ide_voice, not the JSON name
    // ideVoice.
    ASSERT_NE(kiro.find("ide_voice"), nullptr);
    EXPECT_EQ(kiro.find("ide_voice")->doc,
              " Kiro IDE voice: murmel writes `~/.kiro/hooks/murmel.json` (a `Stop` hook running\n"
              " `mrm hook`) while this is on, and removes it when it is turned off. Off by default: it is\n"
              " the one file murmel writes under `~/.kiro` (KIRO-IDE-PLAN K-5).");
    // The member does exist, as the name list further down shows. Null from find can therefore
    // mean a member without documentation, and callers have to check for it.
    EXPECT_EQ(kiro.find("native"), nullptr);  // no text for it

    EXPECT_EQ(js::attrs_of<st::DeepgramSettings>().find("keyterms")->doc,
              R"( "Improve recognition of project names" (Flux keyterms).)");
    EXPECT_EQ(js::attrs_of<st::Verbosity>().find("Silent")->doc,
              R"( "Silent until done" — permissions and fatal errors are still spoken.)");
    auto const& level = js::attrs_of<st::LogLevel>();
    EXPECT_FALSE(level.def);
    EXPECT_EQ(level.rename, js::Rename::CamelCase);

    // JSON names come from the declared names.
    EXPECT_EQ(js::names_of<st::CostSettings>().ser[2], "fluxTtsPer1kChars");
    // Positions count from zero: schemaVersion is 0 and bargeIn is 8. Inserting a member before
    // barge_in moves this index.
    EXPECT_EQ(js::names_of<st::Settings>().ser[8], "bargeIn");
    // Enumerators follow the same camel case rule as members: DontKeep becomes dontKeep, and
    // Days90 only loses its capital. These strings are what settings files hold, so renaming an
    // enumerator changes the file format.
    EXPECT_EQ(js::names_of<st::Retention>().ser,
              (std::vector<std::string>{"forever", "days90", "days30", "dontKeep"}));
    EXPECT_EQ(js::names_of<st::KiroEngine>().ser, (std::vector<std::string>{"auto", "v3", "v2"}));
    EXPECT_EQ(js::names_of<st::EngineMode>().ser[2], "onDevice");

    // Member names in position order: the object keys and the array form's order.
    using Names = std::vector<std::string>;
    // Order is part of the contract here. A member inserted anywhere but at the end shifts the
    // position of all later ones in the array form.
    EXPECT_EQ(js::names_of<st::Settings>().de,
              (Names{"schemaVersion", "engine",  "deepgram", "tts",       "speak",     "cost",  "input",
                     "turn",          "bargeIn", "commands", "mic",       "narration", "sound", "followups",
                     "permissions",   "agents",  "ui",       "widget",    "wisp",      "a11y",  "shortcuts",
                     "privacy",       "startup", "advanced", "onboarding"}));
    EXPECT_EQ(js::names_of<st::KiroSettings>().de,
              (Names{"native", "engine", "wrapper", "clickToType", "ideVoice", "ideChat", "voiceRule",
                     "editWithoutAsking", "agent", "model", "effort", "path"}));
    EXPECT_EQ(js::names_of<st::SpeakSettings>().de,
              (Names{"sayOnly", "permissions", "floorLength", "replyLength", "sayStart", "typedWantsSay",
                     "lexicon"}));
    // Names for writing and for reading must agree, or a saved member would come back as an
    // unknown key.
    EXPECT_EQ(js::names_of<st::Settings>().ser, js::names_of<st::Settings>().de);
}

namespace {

// Every named type a description walk reaches from T, once each, depth first
// in member order, as the bindings registry enters them.
template <class T>
void reach(std::vector<std::pair<std::string, std::string>>& seen) {
    // Numbers, booleans and strings are neither described enums nor described records, so the walk
    // ends at them without an entry.
    if constexpr (js::DescribedEnum<T> || js::DescribedRecord<T>) {
        auto const& a = js::attrs_of<T>();
        std::pair<std::string, std::string> key{std::string(a.module), std::string(a.name)};
        for (auto const& s : seen)
            if (s == key) return;
        // The type is entered before its members are visited. That puts parents ahead of children
        // and lets a type met again further down stop at the check above.
        seen.push_back(key);
        if constexpr (js::DescribedRecord<T>)
            boost::mp11::mp_for_each<js::members_of<T>>([&](auto d) {
                using M = std::remove_cvref_t<decltype(std::declval<T&>().*d.pointer)>;
                // Lists and optionals both expose value_type, so this one branch unwraps either.
                // std::string exposes it too and is excluded, so it goes to the other branch and
                // ends there.
                if constexpr (requires { typename M::value_type; } && !std::is_same_v<M, std::string>)
                    reach<typename M::value_type>(seen);
                else
                    reach<M>(seen);
            });
    }
}

}  // namespace

TEST(SettingsRecord, DescriptionWalkReachesEveryType) {
    std::vector<std::pair<std::string, std::string>> seen;
    reach<st::Settings>(seen);
    // This has to be fatal, because the checks below index into the list.
    ASSERT_EQ(seen.size(), 46u);  // 45 settings types and the input mode of the UI state
    std::size_t settings_types = 0;
    for (auto const& [module, name] : seen) {
        if (name == "InputMode") {
            EXPECT_EQ(module, "mrm_types::ui::state");
        } else {
            EXPECT_EQ(module, "mrm_types::settings") << name;
            ++settings_types;
        }
    }
    EXPECT_EQ(settings_types, 45u);
    // The order follows the declarations: schema_version is a plain number and adds nothing, then
    // engine gives EngineSettings, its mode gives EngineMode, and its order list is unwrapped to
    // EngineChoice.
    EXPECT_EQ(seen[0].second, "Settings");
    EXPECT_EQ(seen[1].second, "EngineSettings");
    EXPECT_EQ(seen[2].second, "EngineMode");
    EXPECT_EQ(seen[3].second, "EngineChoice");

    // A fresh list is needed, since a type already in the list is skipped along with everything
    // below it.
    std::vector<std::pair<std::string, std::string>> engine;
    reach<st::EngineSettings>(engine);
    ASSERT_EQ(engine.size(), 3u);
    EXPECT_EQ(engine[2].second, "EngineChoice");
}
