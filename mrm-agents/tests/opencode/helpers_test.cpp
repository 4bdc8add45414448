// Clipping tool output, the text of content parts and the tabs of the companion's route event.
#include <gtest/gtest.h>

#include <string>

#include "opencode/attach_state.hpp"
#include "opencode/helpers.hpp"

namespace mrm::agents::opencode {
namespace {

// The limit is 2000 characters, counted in code points and not in bytes, and the cut is made at
// the front so that the newest output survives. Text at or under the limit comes back unchanged.
TEST(OcHelpers, ClipOutputKeepsTheLastCharacters) {
    using session_state::clip_output;
    // With two é in front this makes 2001 characters in 2003 bytes. One whole é must go; a cut to
    // the last 2000 bytes would leave half of the other one and break the UTF-8.
    const std::string tail(1999, 'x');
    struct Case {
        std::string in, want;
    } cases[] = {
        {"", ""},
        {"short", "short"},
        {std::string(2000, 'a'), std::string(2000, 'a')},
        {"A" + std::string(2000, 'b'), std::string(2000, 'b')},  // 2001: only the first goes
        {"\u00e9\u00e9" + tail, "\u00e9" + tail},                // a two-byte character counts once
        {"\U0001F600" + std::string(2000, 'c'), std::string(2000, 'c')},
        {"\u4e2d" + std::string(1999, 'd'),
         "\u4e2d" + std::string(1999, 'd')},  // 2000 characters, 2002 bytes
    };
    // The failure message prints the input's size in bytes, as the inputs themselves are too long
    // to read.
    for (const auto& c : cases) EXPECT_EQ(clip_output(c.in), c.want) << c.in.size();
}

// The result tells "no text part" (nullopt) from "a text part that is empty" (""). The newline
// goes between matching parts even when they are empty, so two empty texts give "\n". Elements
// that are not objects, or whose type is not exactly "text", are skipped.
TEST(OcHelpers, TextPartsJoinsTheTextElements) {
    struct Case {
        const char* json;
        std::optional<std::string> want;
    } cases[] = {
        {R"([{"type":"text","text":"a"},{"type":"tool","text":"x"},{"type":"text","text":"b"}])", "a\nb"},
        {R"([{"type":"text","text":""}])", ""},
        {R"([{"type":"text","text":""},{"type":"text","text":""}])", "\n"},
        {R"(["a",null,7,{"type":"Text","text":"no"},{"text":"no"},{"type":"text","text":"yes"}])", "yes"},
        {R"([{"type":"text","text":5}])", std::nullopt},
        {R"([])", std::nullopt},
        {R"({"type":"text","text":"a"})", std::nullopt},
        {R"("text")", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(session_state::text_parts(*json::parse(c.json)), c.want) << c.json;
}

// A string id is the one thing required, and it may be empty. The flags count as true just for a
// JSON true: "true" and 1 both read as false, as does a missing flag.
TEST(OcHelpers, RouteTabOf) {
    struct Case {
        const char* json;
        std::optional<RouteTab> want;
    } cases[] = {
        {R"({"id":"t1","busy":true})", RouteTab{"t1", false, true}},
        {R"({"id":"t2","active":true,"busy":false,"title":"x"})", RouteTab{"t2", true, false}},
        {R"({"id":"t3","active":"true","busy":1})", RouteTab{"t3", false, false}},
        {R"({"id":""})", RouteTab{"", false, false}},
        {R"({"id":7,"active":true})", std::nullopt},
        {R"({"id":null})", std::nullopt},
        {R"({"active":true})", std::nullopt},
        {R"("t1")", std::nullopt},
        {R"(["t1"])", std::nullopt},
        {R"(null)", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(route_tab_of(*json::parse(c.json)), c.want) << c.json;
}

}  // namespace
}  // namespace mrm::agents::opencode
