// JSON forms of the settings tree: compact text, value, strict reader, patch.
#include "settings_fixture.hpp"

#include <mrm/json/writer.hpp>
#include <mrm/types/settings/json.hpp>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mrm/testing/paths.hpp>
#include <sstream>

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace settings_json_test {

namespace st = mrm::types::settings;
namespace js = mrm::json;
using settings_fixture::changed;
using settings_fixture::json;

namespace {

// Binary mode keeps line ends from being translated, since the text is compared byte for byte, up
// to a line feed at the end of the file. A file that cannot be opened gives an empty string and
// shows up as a failed comparison.
std::string fixture_text(char const* name) {
    std::ifstream in(std::string(MRM_TESTDATA_DIR) + "/settings/" + name, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A Value holds a 32-bit float widened to double, so this prints the widened digits, where
// st::to_text prints the short form of the float itself.
std::string compact(js::Value const& v) {
    std::string out;
    js::Writer w(out);
    w.value(v);
    return out;
}

// Reads by way of a parsed Value and not from the text directly, so errors carry no position. Text
// that is not valid JSON is already reported by json; the Result speaks of the settings rules.
js::Result<st::Settings> read(std::string_view text) {
    return st::from_value<st::Settings>(json(text));
}

}  // namespace

// ---- writers --------------------------------------------------------------------

TEST(SettingsWrite, DefaultTreeAsCompactText) {
    EXPECT_EQ(st::to_text(st::Settings{}), fixture_text("default.json"));
    std::string via_writer;
    js::Writer w(via_writer);
    st::serialize(w, st::Settings{});
    EXPECT_EQ(via_writer, fixture_text("default.json"));
}

TEST(SettingsWrite, ValueHoldsTheWidenedFloats) {
    js::Value v = st::to_value(st::Settings{});
    ASSERT_TRUE(v.is_object());
    // schemaVersion and 24 sections. A new section changes this count, and default.json with it.
    ASSERT_EQ(v.size(), 25u);
    // Members keep the order in which they were added; sorted by name, a11y would come first.
    EXPECT_EQ(v.begin().key(), "schemaVersion");
    EXPECT_TRUE(v["schemaVersion"].is_number_unsigned());
    // 0.7 has no exact binary form: the nearest float, widened, is about 0.699999988079071 and
    // differs from the double 0.7, so a comparison with the plain literal would fail.
    EXPECT_EQ(v["turn"]["patience"].get<double>(), static_cast<double>(0.7f));
    EXPECT_EQ(v["tts"]["speed"].get<double>(), 1.0);
    // Printed, the value differs from the text writer only at the 32-bit floats.
    std::string expected = fixture_text("default.json");
    // The 14 characters are "patience":0.7, ten for the quoted name, one for the colon and three
    // for the number. The speed needs no such change because 1.0 widens to itself.
    expected.replace(expected.find("\"patience\":0.7"), 14, "\"patience\":0.699999988079071");
    EXPECT_EQ(compact(v), expected);
}

TEST(SettingsWrite, MemberForms) {
    st::Settings s;
    // Quote, backslash, tab and the control byte 1 must be escaped, é and the slash must not. The
    // space after \x01 ends the hex escape in the source.
    s.tts.voice = "a\"b\\c\td\x01 é/x";
    s.tts.speed = 1;
    // These two values sit on either side of a change of notation: 0.00001 is written out in
    // decimals, 0.000001 as 1e-6.
    s.cost.stt_per_min = 0.00001;
    s.cost.flux_tts_per_1k_chars = 0.000001;
    // JSON has no infinity, so null is written. The reader refuses null for a number, as
    // RefusedWithTheirTexts shows, so such a tree does not read back.
    s.cost.aura_tts_per_1k_chars = std::numeric_limits<double>::infinity();
    s.engine.order = {st::EngineChoice::Windows, st::EngineChoice::Windows};
    s.speak.lexicon = {{"SQL", "sequel", std::nullopt}};
    // The largest u8, and below it the largest u32 for completed_rev, must come out whole.
    s.barge_in.min_words = 255;
    s.widget.position = st::WidgetPosition::Mini;
    s.agents.kiro.engine = st::KiroEngine::V3;
    s.onboarding.completed_rev = 4294967295u;
    std::string text = st::to_text(s);
    // Where a number stands at the end of a piece, the comma or brace after it is included, so a
    // longer number with the same first digits would not match.
    for (std::string_view part :
         {R"("voice":"a\"b\\c\td\u0001 é/x","speed":1.0,)",
          R"("sttPerMin":0.00001,"fluxTtsPer1kChars":1e-6,)", R"("auraTtsPer1kChars":null})",
          R"("order":["windows","windows"])",
          R"("lexicon":[{"written":"SQL","spoken":"sequel","engine":null}])", R"("minWords":255})",
          R"("position":"mini")", R"("engine":"v3")", R"("completedRev":4294967295})"})
        EXPECT_NE(text.find(part), std::string::npos) << part << " in " << text;

    js::Value v = st::to_value(s);
    EXPECT_TRUE(v["cost"]["auraTtsPer1kChars"].is_null());
    EXPECT_EQ(v["tts"]["voice"].get<std::string>(), s.tts.voice);
    EXPECT_TRUE(v["speak"]["lexicon"][0]["engine"].is_null());

    s.tts.speed = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(st::to_text(s).find(R"("speed":null)"), std::string::npos);
    EXPECT_TRUE(st::to_value(s)["tts"]["speed"].is_null());

    // A value outside the declared enumerators (a defect elsewhere) is written,
    // not thrown, the same way in both forms; reading it back refuses it.
    st::Settings odd;
    // 9 names no theme, so the bare number is written. The settings reader takes enumerations by
    // name and refuses numbers, so it cannot come back as some other theme.
    odd.ui.theme = static_cast<st::Theme>(9);
    EXPECT_NE(st::to_text(odd).find(R"("theme":9,)"), std::string::npos);
    auto back = st::from_value<st::Settings>(st::to_value(odd));
    ASSERT_FALSE(back);
    EXPECT_EQ(back.error().message(), "invalid type: integer `9`, expected string or map");
}

TEST(SettingsWrite, RoundTrips) {
    // Of the three trees, this one changes the sections and the next one the schema version, which
    // changed() leaves at its default.
    auto every = changed();
    auto seven = st::Settings{};
    seven.schema_version = 7;
    for (auto const& s : {st::Settings{}, every, seven}) {
        // There are two ways back: through a Value, where floats are widened and narrowed again,
        // and below through text. Both must give an equal tree, so the digits written for a float
        // have to be enough to restore it.
        auto back = st::from_value<st::Settings>(st::to_value(s));
        ASSERT_TRUE(back) << back.error().message();
        EXPECT_EQ(*back, s);
        auto from_text = js::from_str<st::Settings>(st::to_text(s));
        ASSERT_TRUE(from_text) << from_text.error().message();
        EXPECT_EQ(*from_text, s);
    }
    // The fixture really changes every member.
    js::Value d = st::to_value(st::Settings{}), c = st::to_value(every);
    for (auto const& [section, members] : d.items()) {
        // schemaVersion is the one entry that is not an object; it is passed over, since changed()
        // keeps the default there.
        if (!members.is_object()) continue;
        for (auto const& [key, value] : members.items())
            EXPECT_FALSE(st::json_equal(value, c[section][key])) << section << "." << key;
    }
    // Every enumeration value is written as its name and read back.
    auto each = [](auto e) {
        using E = decltype(e);
        // Runs over the enumerators described to Boost.Describe, so a new one is covered as soon
        // as it is described. The wanted name comes from the names_of table, looked up by
        // enum_index; the tables of the reader tests spell out names by hand.
        boost::mp11::mp_for_each<boost::describe::describe_enumerators<E>>([](auto d) {
            js::Value v = st::to_value(d.value);
            EXPECT_EQ(v.get<std::string>(),
                      js::names_of<E>().ser[static_cast<std::size_t>(js::enum_index(d.value))]);
            auto back = st::from_value<E>(v);
            // A fatal check leaves only this inner lambda, so the remaining enumerators are still
            // tried.
            ASSERT_TRUE(back);
            EXPECT_EQ(*back, d.value);
        });
    };
    // Only the type of the argument counts, not its value. The enumerations are listed by hand, so
    // a new one has to be added here to be covered.
    each(st::EngineMode{}), each(st::EngineChoice{}), each(st::DeepgramRegion{}), each(st::TtsEngineChoice{});
    each(st::OfflineTtsEngine{}), each(st::ReplyLength{}), each(st::SayStart{}), each(st::TurnDetection{});
    each(st::Verbosity{}), each(st::WhileBusy{}), each(st::KiroEngine{}), each(st::Theme{}),
        each(st::UiStyle{});
    each(st::WidgetPosition{}), each(st::WispMotion{}), each(st::Retention{}), each(st::LogLevel{});
    each(st::InputMode{});
}

// ---- strict reader --------------------------------------------------------------

TEST(SettingsRead, AcceptedForms) {
    using Check = std::function<void(st::Settings&)>;
    // A row starts from the default tree and states only what its text changes, so an empty
    // function claims that the text changes nothing.
    struct Case {
        std::string_view text;
        Check expect;  // turns the default tree into the expected one
    };
    // An absent member takes its default. Names match exactly, so MinWords or Theme is an unknown
    // member and is ignored without an error. Floats accept whole numbers, and 1e300, too large
    // for 32 bits, becomes infinity. Strings are taken as they are: " Stop " keeps its spaces and
    // its duplicate, and an empty string is a value, not an absent one. null leaves an optional
    // member such as mic.device unset.
    Case const cases[] = {
        {"{}", [](st::Settings&) {}},
        {R"({"tts":{}})", [](st::Settings&) {}},
        {R"({"tts":{"engine":"aura2"}})", [](st::Settings& s) { s.tts.engine = st::TtsEngineChoice::Aura2; }},
        {R"({"tts":{"speed":1}})", [](st::Settings&) {}},
        {R"({"tts":{"speed":2}})", [](st::Settings& s) { s.tts.speed = 2.0f; }},
        {R"({"turn":{"patience":0.7}})", [](st::Settings&) {}},
        {R"({"turn":{"patience":1}})", [](st::Settings& s) { s.turn.patience = 1.0f; }},
        {R"({"turn":{"patience":1e300}})", [](st::Settings& s) { s.turn.patience = INFINITY; }},
        {R"({"bargeIn":{"minWords":0}})", [](st::Settings& s) { s.barge_in.min_words = 0; }},
        {R"({"bargeIn":{"minWords":255}})", [](st::Settings& s) { s.barge_in.min_words = 255; }},
        {R"({"bargeIn":{"MinWords":3}})", [](st::Settings&) {}},
        {R"({"bargeIn":{"enabled":true,"extra":[1,{"a":null}]}})", [](st::Settings&) {}},
        {R"({"speak":{"floorLength":4294967295}})",
         [](st::Settings& s) { s.speak.floor_length = 4294967295u; }},
        {R"({"cost":{"sttPerMin":-1}})", [](st::Settings& s) { s.cost.stt_per_min = -1.0; }},
        {R"({"engine":{"order":[]}})", [](st::Settings& s) { s.engine.order.clear(); }},
        {R"({"engine":{"order":["windows","windows"]}})",
         [](st::Settings& s) {
             s.engine.order = {st::EngineChoice::Windows, st::EngineChoice::Windows};
         }},
        {R"({"mic":{"device":"usb"}})", [](st::Settings& s) { s.mic.device = "usb"; }},
        {R"({"mic":{"device":null}})", [](st::Settings&) {}},
        {R"({"mic":{"Device":"usb"}})", [](st::Settings&) {}},
        {R"({"input":{"pttKey":""}})", [](st::Settings& s) { s.input.ptt_key = ""; }},
        {R"({"input":{"mode":{"ptt":null}}})", [](st::Settings& s) { s.input.mode = st::InputMode::Ptt; }},
        {R"({"ui":{"Theme":"dark"},"colour":3,"Wisp":{"motion":"off"}})", [](st::Settings&) {}},
        {R"({"ui":{"theme":{"dark":null}}})", [](st::Settings& s) { s.ui.theme = st::Theme::Dark; }},
        {R"({"ui":{"style":"soft"}})", [](st::Settings& s) { s.ui.style = st::UiStyle::Soft; }},
        {R"({"startup":{"launch_at_sign_in":true}})", [](st::Settings&) {}},
        {R"({"schemaVersion":7})", [](st::Settings& s) { s.schema_version = 7; }},
        {R"({"privacy":{"retention":"days90","extra":1}})", [](st::Settings&) {}},
        {R"({"privacy":{"diagAudio":true}})", [](st::Settings& s) { s.privacy.diag_audio = true; }},
        {R"({"onboarding":{"completedRev":4294967295}})",
         [](st::Settings& s) { s.onboarding.completed_rev = 4294967295u; }},
        {R"({"shortcuts":{"muteMic":"Ctrl+Alt+M"}})",
         [](st::Settings& s) { s.shortcuts.mute_mic = "Ctrl+Alt+M"; }},
        {R"({"shortcuts":{"muteMic":""}})", [](st::Settings& s) { s.shortcuts.mute_mic = ""; }},
        {R"({"agents":{"kiro":{"path":"   ","agent":""}}})",
         [](st::Settings& s) { s.agents.kiro.path = "   ", s.agents.kiro.agent = ""; }},
        {R"({"agents":{"opencode":{}}})", [](st::Settings&) {}},
        {R"({"commands":{"extraStopWords":[" Stop "," Stop "]}})",
         [](st::Settings& s) {
             s.commands.extra_stop_words = {" Stop ", " Stop "};
         }},
        {R"({"speak":{"lexicon":[["SQL","sequel"],{"written":"GUI"}]}})",
         [](st::Settings& s) {
             // The first entry is an array that ends after two values, the second an object
             // without spoken; what is missing becomes an empty string or an unset engine.
             s.speak.lexicon = {{"SQL", "sequel", std::nullopt}, {"GUI", "", std::nullopt}};
         }},
        {R"({"speak":{"lexicon":[{}]}})", [](st::Settings& s) { s.speak.lexicon = {st::LexiconEntry{}}; }},
        // Array forms, mixed with objects at any depth.
        {R"({"wisp":["reduced"]})", [](st::Settings& s) { s.wisp.motion = st::WispMotion::Reduced; }},
        {R"({"mic":[null]})", [](st::Settings&) {}},
        {R"({"turn":["manual",1]})",
         [](st::Settings& s) { s.turn = {.detection = st::TurnDetection::Manual, .patience = 1.0f}; }},
        {R"({"tts":["aura2"]})", [](st::Settings& s) { s.tts.engine = st::TtsEngineChoice::Aura2; }},
        {R"({"shortcuts":["F1"]})", [](st::Settings& s) { s.shortcuts.toggle_widget = "F1"; }},
        {R"({"engine":["auto",[],true]})", [](st::Settings& s) { s.engine.order.clear(); }},
        {R"({"bargeIn":[true,255]})", [](st::Settings& s) { s.barge_in.min_words = 255; }},
        {R"({"sound":[]})", [](st::Settings&) {}},
        {R"({"agents":[{"ideVoice":true},[false]]})",
         [](st::Settings& s) { s.agents.kiro.ide_voice = true, s.agents.opencode.native = false; }},
        {R"({"speak":[true,true,2,"normal","eager",false,[["a","b"],{"written":"c"}]]})",
         [](st::Settings& s) {
             // A section given as an array takes its members in order, so lexicon is reached only
             // by filling the six places before it, here with the defaults. Entries of the list
             // may again be arrays or objects.
             s.speak.lexicon = {{"a", "b", std::nullopt}, {"c", "", std::nullopt}};
         }},
    };
    for (auto const& c : cases) {
        st::Settings expected;
        c.expect(expected);
        auto got = read(c.text);
        ASSERT_TRUE(got) << c.text << ": " << got.error().message();
        EXPECT_EQ(*got, expected) << c.text;
    }
}

// A section may be left out but not set to null. In the object form of an enumeration only null is
// accepted as the value: {"dark":{}} is refused, although a turn state on the pipe takes
// {"started":{}}.
TEST(SettingsRead, RefusedWithTheirTexts) {
    struct Case {
        std::string_view text, error;
    };
    // "invalid type" means the wrong kind of JSON value, "invalid value" a number outside the
    // range: 256 for a u8 is the second, 2.0 the first, even though it is whole. 1e1 counts as
    // floating point too and is shown as 10.0. In an enumeration given as an object the name is
    // checked before its value, so {"nope":5} complains of the name. In an array the members are
    // read before the length is checked: [true,300,1] reports 300, not the third element.
    Case const cases[] = {
        {R"({"tts":null})", "invalid type: null, expected struct TtsSettings"},
        {R"({"tts":5})", "invalid type: integer `5`, expected struct TtsSettings"},
        {R"({"ui":"dark"})", R"(invalid type: string "dark", expected struct UiSettings)"},
        {R"({"engine":true})", "invalid type: boolean `true`, expected struct EngineSettings"},
        {R"({"agents":{"kiro":3}})", "invalid type: integer `3`, expected struct KiroSettings"},
        {R"({"speak":{"lexicon":["SQL"]}})", R"(invalid type: string "SQL", expected struct LexiconEntry)"},
        {R"({"speak":{"floorLength":2.0}})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"speak":{"floorLength":2.5}})", "invalid type: floating point `2.5`, expected u32"},
        {R"({"speak":{"floorLength":-1}})", "invalid value: integer `-1`, expected u32"},
        {R"({"speak":{"floorLength":4294967296}})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"schemaVersion":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"onboarding":{"completedRev":1.0}})", "invalid type: floating point `1.0`, expected u32"},
        {R"({"bargeIn":{"minWords":256}})", "invalid value: integer `256`, expected u8"},
        {R"({"bargeIn":{"minWords":-1}})", "invalid value: integer `-1`, expected u8"},
        {R"({"bargeIn":{"minWords":2.0}})", "invalid type: floating point `2.0`, expected u8"},
        {R"({"bargeIn":{"minWords":1e1}})", "invalid type: floating point `10.0`, expected u8"},
        {R"({"bargeIn":{"minWords":"2"}})", R"(invalid type: string "2", expected u8)"},
        {R"({"tts":{"speed":"1.0"}})", R"(invalid type: string "1.0", expected f32)"},
        {R"({"cost":{"sttPerMin":null}})", "invalid type: null, expected f64"},
        {R"({"cost":{"meter":1}})", "invalid type: integer `1`, expected a boolean"},
        {R"({"widget":{"alwaysOnTop":"true"}})", R"(invalid type: string "true", expected a boolean)"},
        {R"({"mic":{"headphones":null}})", "invalid type: null, expected a boolean"},
        {R"({"mic":{"device":3}})", "invalid type: integer `3`, expected a string"},
        {R"({"tts":{"voice":null}})", "invalid type: null, expected a string"},
        {R"({"shortcuts":{"toggleMode":null}})", "invalid type: null, expected a string"},
        {R"({"agents":{"kiro":{"model":5}}})", "invalid type: integer `5`, expected a string"},
        {R"({"agents":{"kiro":{"ideChat":[]}}})", "invalid type: sequence, expected a string"},
        {R"({"commands":{"extraStopWords":"stop"}})", R"(invalid type: string "stop", expected a sequence)"},
        {R"({"commands":{"extraStopWords":["stop",1]}})", "invalid type: integer `1`, expected a string"},
        {R"({"engine":{"order":null}})", "invalid type: null, expected a sequence"},
        {R"({"speak":{"lexicon":{}}})", "invalid type: map, expected a sequence"},
        // Enumerations.
        {R"({"input":{"mode":"PTT"}})", "unknown variant `PTT`, expected `handsfree` or `ptt`"},
        {R"({"advanced":{"logLevel":"Debug"}})", "unknown variant `Debug`, expected `info` or `debug`"},
        {R"({"engine":{"mode":"ptt"}})",
         "unknown variant `ptt`, expected one of `auto`, `deepgram`, `onDevice`"},
        {R"({"engine":{"order":["Windows"]}})",
         "unknown variant `Windows`, expected one of `deepgram`, `localPack`, `windows`"},
        {R"({"tts":{"engine":"Aura2"}})", "unknown variant `Aura2`, expected `flux` or `aura2`"},
        {R"({"speak":{"sayStart":"WholeLine"}})",
         "unknown variant `WholeLine`, expected one of `eager`, `wholeLine`, `turnEnd`"},
        {R"({"wisp":{"motion":" full"}})",
         "unknown variant ` full`, expected one of `full`, `reduced`, `off`"},
        {R"({"privacy":{"retention":"days60"}})",
         "unknown variant `days60`, expected one of `forever`, `days90`, `days30`, `dontKeep`"},
        {R"({"agents":{"kiro":{"engine":"V3"}}})",
         "unknown variant `V3`, expected one of `auto`, `v3`, `v2`"},
        {R"({"widget":{"position":"BottomRight"}})",
         "unknown variant `BottomRight`, expected one of `bottomRight`, `bottomLeft`, `topRight`, `topLeft`, "
         "`mini`"},
        {R"({"ui":{"theme":{"dark":{}}}})", "invalid type: map, expected unit"},
        {R"({"ui":{"theme":{"dark":true}}})", "invalid type: boolean `true`, expected unit"},
        {R"({"ui":{"theme":{}}})", "invalid value: map, expected map with a single key"},
        {R"({"ui":{"theme":{"dark":null,"light":null}}})",
         "invalid value: map, expected map with a single key"},
        {R"({"ui":{"theme":{"nope":5}}})",
         "unknown variant `nope`, expected one of `light`, `dark`, `system`"},
        {R"({"ui":{"theme":1}})", "invalid type: integer `1`, expected string or map"},
        {R"({"ui":{"theme":1.5}})", "invalid type: floating point `1.5`, expected string or map"},
        {R"({"ui":{"theme":null}})", "invalid type: null, expected string or map"},
        {R"({"ui":{"theme":["dark"]}})", "invalid type: sequence, expected string or map"},
        // Array forms.
        {R"({"wisp":["reduced",false,1]})", "invalid length 3, expected fewer elements in array"},
        {R"({"sound":[true,false]})", "invalid length 2, expected fewer elements in array"},
        {R"({"engine":["auto",[],true,{"x":[]}]})", "invalid length 4, expected fewer elements in array"},
        {R"({"bargeIn":[true,300,1]})", "invalid value: integer `300`, expected u8"},
        {R"({"bargeIn":[true,2.5]})", "invalid type: floating point `2.5`, expected u8"},
        {R"({"bargeIn":[null]})", "invalid type: null, expected a boolean"},
        {R"({"mic":[null,null,null]})", "invalid type: null, expected a boolean"},
        {R"({"engine":["auto",null]})", "invalid type: null, expected a sequence"},
        {R"({"speak":{"lexicon":[["a","b",null,"x"]]}})",
         "invalid length 4, expected fewer elements in array"},
        // The first bad member in stored order decides.
        {R"({"bargeIn":{"enabled":"no","minWords":300}})",
         R"(invalid type: string "no", expected a boolean)"},
        {R"({"bargeIn":{"minWords":300,"enabled":"no"}})", "invalid value: integer `300`, expected u8"},
        {R"({"tts":{"speed":"x"},"mic":{"headphones":null}})", R"(invalid type: string "x", expected f32)"},
        {R"({"mic":{"headphones":null},"tts":{"speed":"x"}})", "invalid type: null, expected a boolean"},
    };
    for (auto const& c : cases) {
        auto got = read(c.text);
        ASSERT_FALSE(got) << c.text;
        EXPECT_EQ(got.error().message(), c.error) << c.text;
        EXPECT_FALSE(got.error().has_position());
    }
}

TEST(SettingsRead, SectionReadersStandAlone) {
    // The reader also works for a single section, a list entry or an enumeration, under the same
    // rules. An empty array gives no members, so the section equals its defaults.
    auto wisp = st::from_value<st::WispSettings>(json("[]"));
    ASSERT_TRUE(wisp);
    EXPECT_EQ(*wisp, st::WispSettings{});
    auto kiro = st::from_value<st::KiroSettings>(json(R"({"ideVoice":true})"));
    ASSERT_TRUE(kiro);
    EXPECT_TRUE(kiro->ide_voice);
    EXPECT_TRUE(kiro->native);
    // A bad entry inside the whole tree gives the same form of message, so the text names the type
    // but not the place where the value stood.
    auto bad = st::from_value<st::LexiconEntry>(json("true"));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid type: boolean `true`, expected struct LexiconEntry");
    auto theme = st::from_value<st::Theme>(json(R"("system")"));
    ASSERT_TRUE(theme);
    EXPECT_EQ(*theme, st::Theme::System);
}

// ---- patch ----------------------------------------------------------------------

TEST(SettingsPatch, MergesAndReadsBack) {
    // The patches are laid over a tree whose sections differ from the defaults, so a member that
    // is kept can be told from one that was set back to its default.
    auto current = changed();
    struct Case {
        std::string_view patch;
        std::function<void(st::Settings&)> expect;  // applied to the current tree
    };
    // A patch changes only what it names: the other members of ui stay when theme is set. null
    // clears an optional member such as model. A schemaVersion in the patch does not change the
    // version of the result, and an unknown section leaves no trace in it.
    Case const cases[] = {
        {"{}", [](st::Settings&) {}},
        {R"({"ui":{"theme":"light"}})", [](st::Settings& s) { s.ui.theme = st::Theme::Light; }},
        {R"({"agents":{"kiro":{"model":null}}})", [](st::Settings& s) { s.agents.kiro.model.reset(); }},
        {R"({"schemaVersion":7})", [](st::Settings&) {}},
        {R"({"newSection":{"x":1}})", [](st::Settings&) {}},
        // Lists and arrays replace whole; a section given as an array takes
        // the defaults for what it leaves out, not the current values.
        {R"({"commands":{"extraStopWords":["halt"]}})",
         [](st::Settings& s) { s.commands.extra_stop_words = {"halt"}; }},
        {R"({"speak":{"lexicon":[{"written":"SQL"}]}})",
         [](st::Settings& s) {
             // spoken is left out of the new entry and becomes empty; nothing is taken over from
             // the SQL entry that the list held before.
             s.speak.lexicon = {{"SQL", "", std::nullopt}};
         }},
        {R"({"bargeIn":[true]})", [](st::Settings& s) { s.barge_in = {.enabled = true, .min_words = 2}; }},
    };
    for (auto const& c : cases) {
        st::Settings expected = current;
        c.expect(expected);
        auto got = st::read_patched(current, json(c.patch));
        ASSERT_TRUE(got) << c.patch << ": " << got.error().message();
        EXPECT_EQ(*got, expected) << c.patch;
    }
    struct Bad {
        std::string_view patch, error;
    };
    // The patch itself must be an object, so null is refused as well and does not mean "no
    // change". The other errors have the reader's own texts, because the merged tree goes through
    // the strict reader: a null for tts first replaces the whole section and is then refused
    // there.
    Bad const bad[] = {
        {"[]", "settings patch must be an object"},
        {"null", "settings patch must be an object"},
        {R"({"tts":null})", "invalid type: null, expected struct TtsSettings"},
        {R"({"speak":{"floorLength":2.0}})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"mic":{"headphones":null}})", "invalid type: null, expected a boolean"},
        {R"({"input":{"mode":"PTT"}})", "unknown variant `PTT`, expected `handsfree` or `ptt`"},
        {R"({"wisp":["reduced",false,1]})", "invalid length 3, expected fewer elements in array"},
    };
    for (auto const& b : bad) {
        auto got = st::read_patched(current, json(b.patch));
        ASSERT_FALSE(got) << b.patch;
        EXPECT_EQ(got.error().message(), b.error) << b.patch;
    }
}

TEST(SettingsPatch, MergeRule) {
    js::Value target = json(R"({"a":{"x":1,"y":[1,2]},"b":2})");
    // Objects are merged member by member and everything else replaces: x stays because the patch
    // does not name it, y becomes [3] and is not joined with [1,2], and b turns from a number into
    // an object. null is stored as a value and does not delete the member, unlike in the JSON
    // Merge Patch standard, which is how a null for a section can reach the reader and be refused.
    st::merge_patch(target, json(R"({"a":{"y":[3],"z":null},"b":{"n":1},"c":true})"));
    // Members new to the target, z and c, go to the end of their object, after those already
    // there.
    EXPECT_EQ(compact(target), R"({"a":{"x":1,"y":[3],"z":null},"b":{"n":1},"c":true})");
}

}  // namespace settings_json_test
}  // namespace
