// murmel's rule for turn-marker file names.
#include <mrm/types/turn_marker.hpp>

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string_view>
#include <utility>

namespace mrm::types {
namespace {

TEST(TurnMarkerName, ReadsPidDashTimeDotJsonOnly) {
    // The first dash after the digits ends the pid, and the rest up to .json is a signed time:
    // "+123--5.json" gives 123 and -5. The number rows sit on the limits: 4294967295 and the two
    // 64-bit extremes are read, while 4294967296 and 9223372036854775808 are one too large and
    // refused. Spaces, a negative pid and an upper-case suffix are refused too.
    const std::pair<std::string_view, std::optional<TurnMarkerName>> names[] = {
        {"123-1700000000000.json", TurnMarkerName{123, 1700000000000}},
        {"+123--5.json", TurnMarkerName{123, -5}},
        {"4294967295-9223372036854775807.json",
         TurnMarkerName{4294967295u, std::numeric_limits<std::int64_t>::max()}},
        {"1--9223372036854775808.json", TurnMarkerName{1, std::numeric_limits<std::int64_t>::min()}},
        {"abc.json", std::nullopt},
        {"123.json", std::nullopt},
        {"-123-5.json", std::nullopt},
        {"123-.json", std::nullopt},
        {"123-5.JSON", std::nullopt},
        {"123-5.json.tmp", std::nullopt},
        {".json", std::nullopt},
        {"4294967296-1.json", std::nullopt},
        {"1-9223372036854775808.json", std::nullopt},
        {"1-+.json", std::nullopt},
        {"1-x.json", std::nullopt},
        {" 1-1.json", std::nullopt},
    };
    for (const auto& [name, want] : names) EXPECT_EQ(parse_turn_marker_name(name), want) << name;
}

}  // namespace
}  // namespace mrm::types
