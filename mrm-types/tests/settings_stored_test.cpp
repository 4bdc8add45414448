// The stored body of settings.json: lenient load, sparse save, json_diff.
#include "settings_fixture.hpp"

#include <mrm/json/writer.hpp>
#include <mrm/types/settings/stored.hpp>

#include <gtest/gtest.h>

#include <functional>

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace settings_stored_test {

namespace st = mrm::types::settings;
namespace js = mrm::json;
using settings_fixture::changed;
using settings_fixture::json;

namespace {

// Tests compare this text directly, so the order of members in the value is part of what they
// check.
std::string compact(js::Value const& v) {
    std::string out;
    js::Writer w(out);
    w.value(v);
    return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(SettingsStored, LenientLoad) {
    using Check = std::function<void(st::Settings&)>;
    // The expect function edits a default tree, so each case states only what the text should
    // change. The dropped list names the top-level members that were given up, in the order of the
    // text: widget comes before ui below, although ui is declared first.
    struct Case {
        std::string_view text;
        Check expect;
        Strings dropped;
    };
    auto none = [](st::Settings&) {};
    // Does the same as none. It marks cases where one bad value inside agents returns the whole
    // section to its defaults, including valid neighbours such as opencode.attach.
    auto agents_default = [](st::Settings&) {};
    // Unknown keys such as foo are ignored and not reported, while a known section set to null is
    // dropped, so null does not count as absent. A repeated key takes its last value. Numbers are
    // not coerced: 1.0 is refused for an integer member, and so is 4294967296, one more than 32
    // unsigned bits can hold. Enum names are case sensitive, so V3 costs the whole agents section.
    Case const cases[] = {
        {"", none, {}},
        {"  \r\n\t ", none, {}},
        {"\xe3\x80\x80{}\xc2\x85", none, {}},  // Unicode white space around the object
        {"{}", none, {}},
        {R"({"schemaVersion":7})", none, {}},
        {R"({"schemaVersion":-3})", none, {}},
        {R"({"schemaVersion":"1"})", none, {}},
        {R"({"ui":{"theme":"dark"},"widget":5})",
         [](st::Settings& s) { s.ui.theme = st::Theme::Dark; },
         {"widget"}},
        {R"({"widget":5,"foo":1,"ui":null})", none, {"widget", "ui"}},
        {R"({"agents":{"kiro":{"ideVoice":"yes"},"opencode":{"attach":false}}})", agents_default, {"agents"}},
        {R"({"agents":{"kiro":{"engine":"V3"}}})", agents_default, {"agents"}},
        {R"({"agents":{"kiro":{"engine":"v4"}},"ui":{"style":"soft"}})",
         [](st::Settings& s) { s.ui.style = st::UiStyle::Soft; },
         {"agents"}},
        {R"({"agents":{"kiro":{"ideVoice":true}}})",
         [](st::Settings& s) { s.agents.kiro.ide_voice = true; },
         {}},
        {R"({"ui":{"theme":"dark"},"ui":{"theme":"light"}})",
         [](st::Settings& s) { s.ui.theme = st::Theme::Light; },
         {}},
        {R"({"shortcuts":{"muteMic":"Ctrl+Alt+M"}})",
         [](st::Settings& s) { s.shortcuts.mute_mic = "Ctrl+Alt+M"; },
         {}},
        {R"({"shortcuts":{"muteMic":null,"toggleMode":"X"}})", none, {"shortcuts"}},
        {R"({"onboarding":{"completedRev":-1}})", none, {"onboarding"}},
        {R"({"onboarding":{"completedRev":1.0}})", none, {"onboarding"}},
        {R"({"onboarding":{"completedRev":4294967296}})", none, {"onboarding"}},
        {R"({"widget":{"position":"BottomRight"}})", none, {"widget"}},
        {R"({"privacy":{"retention":"days90","extra":1}})", none, {}},
        {R"({"speak":{"floorLength":2.5},"tts":{"engine":"aura2"},"bargeIn":{"minWords":256}})",
         [](st::Settings& s) { s.tts.engine = st::TtsEngineChoice::Aura2; },
         {"speak", "bargeIn"}},
        // Integers beyond 64 bits are floating point, refused by an integer member.
        {R"({"speak":{"floorLength":18446744073709551616},"ui":{"theme":"dark"}})",
         [](st::Settings& s) { s.ui.theme = st::Theme::Dark; },
         {"speak"}},
        {R"({"bargeIn":{"minWords":-9223372036854775809}})", none, {"bargeIn"}},
        // Unknown members never fail, however deep or odd.
        {R"({"future":{"a":[1,{"b":null}]},"mic":{"device":"usb","later":[[]]}})",
         [](st::Settings& s) { s.mic.device = "usb"; },
         {}},
    };
    for (auto const& c : cases) {
        st::Settings expected;
        c.expect(expected);
        auto got = st::parse_stored(c.text);
        // Bad sections never make the load itself fail; they only show up in dropped_keys.
        ASSERT_TRUE(got) << c.text;
        EXPECT_EQ(got->settings, expected) << c.text;
        // The stored version is not taken over: 7, -3 and the string "1" all load as 1, and none
        // of them is reported as dropped.
        EXPECT_EQ(got->settings.schema_version, 1u);
        EXPECT_EQ(got->dropped_keys, c.dropped) << c.text;
    }
}

TEST(SettingsStored, RefusedTexts) {
    // This text would be refused for its array root alone. The next one has an object as root and
    // balanced brackets, so only its depth can refuse it.
    std::string deep(200, '[');
    deep += std::string(200, ']');
    std::string deep_object = R"({"ui":)" + std::string(150, '[') + std::string(150, ']') + "}";
    // Unlike an empty text, which gives the defaults, the text null is refused, as is any other
    // root that is not an object. A byte order mark is refused too, although Unicode white space
    // around the object is accepted.
    for (std::string_view text :
         {"null", "[]", "\"x\"", "5", "{}}", "{} {}", "{", "{\"ui\":", "nul", "\xef\xbb\xbf{}", "{\"a\":1,}"})
        EXPECT_FALSE(st::parse_stored(text)) << text;
    EXPECT_FALSE(st::parse_stored(deep));
    EXPECT_FALSE(st::parse_stored(deep_object));
    // The same rule on the root holds for a value that is already parsed: an array and a
    // default-built value are both refused.
    EXPECT_FALSE(st::from_stored_value(json("[1]")));
    EXPECT_FALSE(st::from_stored_value(js::Value()));
}

TEST(SettingsStored, DeepButReadableNestingDropsOnlyItsSection) {
    // 120 levels inside a known section: within the text limit, unreadable as a
    // section, so only that member goes.
    std::string text = R"({"ui":{"theme":"dark"},"wisp":)" + std::string(120, '[') + std::string(120, ']') +
                       R"(,"future":)" + std::string(120, '[') + std::string(120, ']') + "}";
    auto got = st::parse_stored(text);
    ASSERT_TRUE(got);
    // The future member is nested just as deeply but is unknown, so it is passed over without a
    // report. With the root object the text is 121 levels deep and still parses, while the 151
    // levels in the test above do not.
    EXPECT_EQ(got->dropped_keys, Strings{"wisp"});
    EXPECT_EQ(got->settings.ui.theme, st::Theme::Dark);
}

TEST(SettingsStored, TruncatedTextNeverLoadsPartly) {
    // The text is a single object, so a cut before its final brace leaves that object open. The
    // loader must refuse such a text rather than return the sections read so far.
    std::string full = compact(st::to_stored_value(changed()));
    // The whole text has to load first; otherwise the refusals below could have a cause other than
    // the cut.
    ASSERT_TRUE(st::parse_stored(full));
    for (std::size_t n = 0; n + 1 < full.size(); ++n) {
        auto got = st::parse_stored(std::string_view(full).substr(0, n));
        if (n == 0)
            EXPECT_TRUE(got);  // empty text: the defaults
        else
            EXPECT_FALSE(got) << n;
    }
}

// A value of the wrong kind anywhere in the tree gives up exactly the
// top-level member that holds it; every other member of the file survives.
TEST(SettingsStored, WrongTypeAtAnyDepthDropsOnlyItsSection) {
    // to_value writes the full tree, unlike the sparse stored form, so the walk also reaches
    // members that still have their default, and defaults has an entry for every section.
    js::Value const good = st::to_value(changed());
    js::Value const defaults = st::to_value(st::Settings{});
    // Picks a replacement of a kind the member cannot accept. Numbers become the string "5", which
    // must not be coerced. Records also have an array form, so an object is replaced by a number
    // rather than an array. The final case covers null, the value of an absent optional.
    auto wrong_for = [](js::Value const& v) -> js::Value {
        if (v.is_boolean()) return "yes";
        if (v.is_string()) return 5;
        if (v.is_number()) return "5";
        if (v.is_array()) return {{"x", 1}};
        if (v.is_object()) return 7;
        return true;
    };
    std::size_t tried = 0;
    using Ptr = js::Value::json_pointer;
    // The lambda calls itself, so it needs a named std::function captured by reference. The
    // section stays the same through the recursion while the pointer grows: for /ui/theme the
    // section is still ui.
    std::function<void(std::string const&, Ptr const&, js::Value const&)> walk =
        [&](std::string const& section, Ptr const& ptr, js::Value const& v) {
            // Starting each step from a fresh copy keeps exactly one wrong value in the tree.
            // Reusing the copy would let earlier damage add further dropped keys.
            js::Value bad = good;
            bad[ptr] = wrong_for(v);
            auto got = st::from_stored_value(bad);
            ASSERT_TRUE(got) << ptr.to_string();
            EXPECT_EQ(got->dropped_keys, Strings{section}) << ptr.to_string();
            // The expected tree is the changed one with this whole section put back to its
            // defaults, so both a partly kept section and damage to another section would fail the
            // comparison.
            js::Value expected = good;
            expected[section] = defaults[section];
            EXPECT_EQ(got->settings, *st::from_value<st::Settings>(expected)) << ptr.to_string();
            ++tried;
            if (v.is_object())
                for (auto const& [k, e] : v.items()) walk(section, ptr / k, e);
            else if (v.is_array())
                for (std::size_t i = 0; i < v.size(); ++i) walk(section, ptr / i, v[i]);
        };
    // schemaVersion is left out because a wrong value there is ignored, not dropped, so the
    // expectation in the walk would not hold for it.
    for (auto const& [section, v] : good.items())
        if (section != "schemaVersion") walk(section, Ptr() / section, v);
    // Guards against a walk that finds little or nothing and so passes without testing anything.
    EXPECT_GT(tried, 100u);
}

TEST(SettingsStored, SparseSave) {
    // The version is written even when it equals the default, so the stored object is never empty.
    EXPECT_EQ(compact(st::to_stored_value(st::Settings{})), R"({"schemaVersion":1})");

    st::Settings s;
    s.ui.theme = st::Theme::Dark;
    s.agents.kiro.ide_voice = true;
    // Sections keep their declared order. A version equal to the default is no difference and is
    // added at the end; a changed one, as in the last cases below, is part of the difference and
    // comes first.
    EXPECT_EQ(compact(st::to_stored_value(s)),
              R"({"agents":{"kiro":{"ideVoice":true}},"ui":{"theme":"dark"},"schemaVersion":1})");

    struct Case {
        std::function<void(st::Settings&)> change;
        std::string_view stored;
    };
    // A list is stored whole as soon as it differs, even if only two entries were swapped. An
    // emptied list is stored as [], because leaving it out would bring the default order back on
    // load. Floats are widened to double before writing: 0.5 is exact, but 1.2f shows as
    // 1.2000000476837158.
    Case const cases[] = {
        {[](st::Settings& s) { std::swap(s.engine.order[0], s.engine.order[1]); },
         R"({"engine":{"order":["localPack","deepgram","windows"]},"schemaVersion":1})"},
        {[](st::Settings& s) { s.engine.order = {}; }, R"({"engine":{"order":[]},"schemaVersion":1})"},
        {[](st::Settings& s) { s.engine.order.push_back(st::EngineChoice::Windows); },
         R"({"engine":{"order":["deepgram","localPack","windows","windows"]},"schemaVersion":1})"},
        {[](st::Settings& s) { s.turn.patience = 0.5f; }, R"({"turn":{"patience":0.5},"schemaVersion":1})"},
        {[](st::Settings& s) { s.tts.speed = 1.2f; },
         R"({"tts":{"speed":1.2000000476837158},"schemaVersion":1})"},
        {[](st::Settings& s) { s.mic.device = "usb"; }, R"({"mic":{"device":"usb"},"schemaVersion":1})"},
        {[](st::Settings& s) {
             // Sparseness stops at a list: its records are written in full, so the absent engine
             // appears as null instead of being left out.
             s.speak.lexicon = {{"a", "b", std::nullopt}};
         },
         R"({"speak":{"lexicon":[{"written":"a","spoken":"b","engine":null}]},"schemaVersion":1})"},
        {[](st::Settings& s) { s.schema_version = 7; }, R"({"schemaVersion":7})"},
        {[](st::Settings& s) { s.schema_version = 7, s.sound.turn_chime = true; },
         R"({"schemaVersion":7,"sound":{"turnChime":true}})"},
    };
    for (auto const& c : cases) {
        st::Settings t;
        c.change(t);
        EXPECT_EQ(compact(st::to_stored_value(t)), c.stored);
    }
}

TEST(SettingsStored, SavedReloadsToTheSameTree) {
    st::Settings one;
    // The longer decimal text of 1.2f must narrow back to exactly the same float, and the tiny
    // price below must keep its full double value.
    one.tts.speed = 1.2f;
    one.cost.stt_per_min = 1e-7;
    // Each tree goes through three routes: the value itself, compact text and pretty text. Since
    // loading resets the version to 1, changed() has to leave schema_version at 1 for these
    // comparisons to hold.
    for (auto const& s : {st::Settings{}, changed(), one}) {
        auto value = st::from_stored_value(st::to_stored_value(s));
        ASSERT_TRUE(value);
        EXPECT_EQ(value->settings, s);
        EXPECT_TRUE(value->dropped_keys.empty());
        auto text = st::parse_stored(compact(st::to_stored_value(s)));
        ASSERT_TRUE(text);
        EXPECT_EQ(text->settings, s);
        std::string pretty;
        js::Writer w(pretty, js::Layout::Pretty);
        w.value(st::to_stored_value(s));
        auto from_pretty = st::parse_stored(pretty);
        ASSERT_TRUE(from_pretty);
        EXPECT_EQ(from_pretty->settings, s);
    }
}

TEST(SettingsStored, JsonDiff) {
    struct Case {
        std::string_view current, base;
        std::optional<std::string_view> diff;
    };
    // Objects are compared member by member and arrays as a whole. Integer 1 and floating 1.0
    // count as different, even inside an array. Member order does not matter for equality, but the
    // result follows the order of the current value. A member found only in the base is not
    // reported, so a difference cannot express a removal: {} against {"a":1} gives nothing.
    Case const cases[] = {
        {"1", "1", std::nullopt},
        {"1", "1.0", "1"},
        {"1.0", "1", "1.0"},
        {"-1", "-1", std::nullopt},
        {"-1", "1", "-1"},
        {"null", "null", std::nullopt},
        {"null", "false", "null"},
        {R"("a")", R"("a")", std::nullopt},
        {R"("a")", R"("A")", R"("a")"},
        {"[1,2]", "[1,2]", std::nullopt},
        {"[1,2]", "[1,3]", "[1,2]"},
        {"[1]", "[1,1]", "[1]"},
        {R"([{"a":1,"b":2}])", R"([{"b":2,"a":1}])", std::nullopt},
        {R"([{"a":1}])", R"([{"a":1.0}])", R"([{"a":1}])"},
        {R"({"a":1,"b":2})", R"({"a":1})", R"({"b":2})"},
        {R"({"a":1})", R"({"a":1,"b":2})", std::nullopt},
        {R"({"a":{"x":1,"y":2}})", R"({"a":{"x":1,"y":3}})", R"({"a":{"y":2}})"},
        {R"({"a":{"x":1}})", R"({"a":5})", R"({"a":{"x":1}})"},
        {R"({"b":1,"a":2})", R"({"a":1,"b":2})", R"({"b":1,"a":2})"},
        {"{}", R"({"a":1})", std::nullopt},
        {"{}", "[]", "{}"},
    };
    for (auto const& c : cases) {
        auto d = st::json_diff(json(c.current), json(c.base));
        // No difference and a difference whose value is null are separate outcomes: null against
        // null gives an empty optional, null against false gives one that holds null.
        if (!c.diff) {
            EXPECT_FALSE(d) << c.current << " vs " << c.base << ": " << (d ? compact(*d) : "");
        } else {
            ASSERT_TRUE(d) << c.current << " vs " << c.base;
            EXPECT_EQ(compact(*d), *c.diff) << c.current << " vs " << c.base;
        }
    }
    // A non-negative integer is unsigned however it was built.
    EXPECT_FALSE(st::json_diff(js::Value(std::int64_t{3}), js::Value(std::uint64_t{3})));
}

}  // namespace settings_stored_test
}  // namespace
