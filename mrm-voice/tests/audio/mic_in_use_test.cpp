#include <gtest/gtest.h>

#include "audio/mic_in_use.hpp"

namespace mrm::voice::audio {
namespace {

using Obs = std::optional<std::optional<std::string>>;
const Obs nobody = std::nullopt;
Obs someone(std::string n) {
    return Obs(std::optional<std::string>(std::move(n)));
}

struct Poll {
    std::uint64_t at_ms;
    Obs seen;
    std::optional<MicInUseReport> expect;
};

void run(const std::vector<Poll>& polls) {
    MicInUseTracker t;
    for (const auto& p : polls) {
        SCOPED_TRACE(p.at_ms);
        EXPECT_EQ(t.observe(p.at_ms, p.seen), p.expect);
    }
}

TEST(MicInUseTracker, ReportsAHolderAfterAnUnbrokenRunAndItsReleaseAfterTwoSeconds) {
    std::vector<Poll> polls;
    for (std::uint64_t t = 0; t < 1250; t += 250) polls.push_back({t, someone("rec"), std::nullopt});
    polls.push_back({1250, someone("rec"), MicInUseReport{"rec", true}});
    polls.push_back({1500, someone("other"), std::nullopt});  // another holder without a gap: no report
    for (std::uint64_t t = 1750; t < 3750; t += 250) polls.push_back({t, nobody, std::nullopt});
    polls.push_back({3750, nobody, MicInUseReport{"rec", false}});
    polls.push_back({4000, nobody, std::nullopt});
    run(polls);
}

TEST(MicInUseTracker, FlickersAreNeverReported) {
    run({
        // A recorder for one second only.
        {0, someone("rec"), std::nullopt},
        {1000, someone("rec"), std::nullopt},
        {1250, nobody, std::nullopt},
        // Back at 1500: the run starts again, so the report comes 1250 ms later.
        {1500, someone("rec"), std::nullopt},
        {2500, someone("rec"), std::nullopt},
        {2750, someone("rec"), MicInUseReport{"rec", true}},
        // A release interrupted within two seconds is not reported.
        {3000, nobody, std::nullopt},
        {4500, someone("rec"), std::nullopt},
        {4750, nobody, std::nullopt},
        {6500, nobody, std::nullopt},
        {6750, nobody, MicInUseReport{"rec", false}},
    });
}

// A watcher started afresh (the audio engine built again) tells its first settled state, "free"
// too: the session may still stand paused for a hold that ended while the last watcher debounced.
TEST(MicInUseTracker, AFreshWatcherTellsAFreeMicrophoneOnce) {
    run({
        {0, nobody, std::nullopt},
        {1750, nobody, std::nullopt},
        {2000, nobody, MicInUseReport{std::nullopt, false}},
        {2250, nobody, std::nullopt},
        {4500, nobody, std::nullopt},
        // After that, a release is told only after a hold.
        {4750, someone("rec"), std::nullopt},
        {6000, someone("rec"), MicInUseReport{"rec", true}},
        {6250, nobody, std::nullopt},
        {8250, nobody, MicInUseReport{"rec", false}},
        {10500, nobody, std::nullopt},
    });
}

// The microphone taken again by the same watcher (unmuted without a new audio engine): the
// session forgot the hold, so the state as it stands is told again.
TEST(MicInUseTracker, ARetellTellsTheStateAsItStands) {
    MicInUseTracker t;
    EXPECT_EQ(t.observe(0, someone("rec")), std::nullopt);
    EXPECT_EQ(t.observe(1250, someone("rec")), (MicInUseReport{"rec", true}));
    EXPECT_EQ(t.observe(1500, someone("rec")), std::nullopt);
    t.retell();
    EXPECT_EQ(t.observe(1750, someone("rec")), (MicInUseReport{"rec", true})) << "still held";
    EXPECT_EQ(t.observe(2000, nobody), std::nullopt);
    EXPECT_EQ(t.observe(4000, nobody), (MicInUseReport{"rec", false}));
    t.retell();
    EXPECT_EQ(t.observe(4250, nobody), (MicInUseReport{std::nullopt, false})) << "still free";
    EXPECT_EQ(t.observe(4500, nobody), std::nullopt);
}

TEST(MicInUseTracker, UnnamedHoldersAndAClockGoingBack) {
    run({
        {5000, Obs(std::optional<std::string>()), std::nullopt},
        {100, Obs(std::optional<std::string>()), std::nullopt},  // went back: no time passed
        {6250, Obs(std::optional<std::string>()), MicInUseReport{std::nullopt, true}},
    });
}

TEST(MicHolders, OnlyActiveRecordingsOfOtherProgramsFromMicrophonesCountOnce) {
    std::vector<RecordStream> s = {
        {.pid = 10, .binary = "self"},
        {.pid = 11, .binary = "meter", .peak_meter = true},
        {.pid = 12, .binary = "loopback", .from_monitor = true},
        {.pid = 13, .binary = "paused", .corked = true},
        {.pid = 0, .binary = "unknown"},
        {.pid = 14, .binary = std::nullopt, .app_name = "Call App"},
        {.pid = 15, .binary = "parec"},
        {.pid = 14, .binary = "second-mic-same-process"},
        {.pid = 20, .binary = "ignored"},
    };
    EXPECT_EQ(mic_holders(s, {10, 20}),
              (std::vector<MicHolder>{{std::string("Call App"), 14}, {std::string("parec"), 15}}));
}

}  // namespace
}  // namespace mrm::voice::audio
