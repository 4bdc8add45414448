// The health machine's timelines as tables: each step feeds one event at a time (the injected
// clock of the machine) and names the actions it must answer, in order.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mrm/voice/speech/health.hpp"

namespace dg = mrm::voice::speech;
namespace he = dg::health_event;
using dg::EngineMode;
using dg::FailureKind;
using dg::HealthState;

namespace {

// One event and the exact answer it must get. The steps of a timeline run on one machine, so the
// answer depends on the steps before it as well as on this event.
struct Step {
    // Milliseconds on the machine's clock, passed with the event. Nothing sleeps, so a step at
    // 600000 costs no more than one at 0. The times in the ScheduleProbe texts are absolute
    // readings of this same clock.
    std::uint64_t at;
    dg::HealthEvent event;
    // The whole list is compared, so an unexpected extra action fails too. An empty string means
    // that the event must answer nothing.
    std::string actions;  // describe() of each action, joined by " | "
    // Checked after the event has been handled. Left unset, the state isn't checked at this step,
    // which suits steps where the actions already tell the story.
    std::optional<HealthState> state = std::nullopt;
};

// A named scenario. The preference matters from the first event: in these tables a first network
// failure answers WarmLocal under Auto but not under Deepgram, which has no on-device voice to
// fall back to.
struct Timeline {
    const char* name;
    EngineMode preference;
    std::vector<Step> steps;
};

// Turns an action list into one line, so that a mismatch prints as readable text. An empty list
// gives an empty string, and one action gives its text with no separator.
std::string joined(const std::vector<dg::HealthAction>& as) {
    std::string out;
    for (const auto& a : as) {
        if (!out.empty()) out += " | ";
        out += dg::describe(a);
    }
    return out;
}

// The two commonest failures, shared by the tables. They carry a kind but no time; the time comes
// from the step, so one constant can be used again at different moments.
const he::SttFailure net_stt{FailureKind::Network};
const he::TtsFailure server_tts{FailureKind::Server};
// The give-up under Auto when the banner is already up: first the switch, then the sentence to
// speak. It has no ScheduleProbe, because that time differs from step to step and is appended in
// the rows.
const std::string kFailAuto =
    "FailOver(Deepgram unreachable) | "
    "Announce(Deepgram isn't reachable — using on-device voice)";
// The same give-up when no banner has been shown yet, so Degraded(on) has to come first. It is
// built from kFailAuto during initialization and must stay below it.
const std::string kTripAuto = "Degraded(on) | " + kFailAuto;

// Plays one timeline. The expectations don't stop at a mismatch, so later steps still run; when
// several steps fail, start with the first, since the others may only follow from it.
void run(const Timeline& t) {
    SCOPED_TRACE(t.name);
    // A new machine for each timeline, with the default policy. No failure window, banner or probe
    // schedule carries over from one row to the next, so rows can be added or reordered freely.
    dg::DgHealth h(dg::FailoverPolicy{}, t.preference);
    for (std::size_t i = 0; i < t.steps.size(); ++i) {
        const auto& s = t.steps[i];
        // Steps are counted from 0, and the time is added so that a failure can be found in a long
        // row.
        SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(s.at));
        EXPECT_EQ(joined(h.on_event(s.event, s.at)), s.actions);
        // Without this guard, dereferencing an unset state would be undefined behaviour.
        if (s.state) {
            EXPECT_EQ(dg::health_state_name(h.state()), dg::health_state_name(*s.state));
        }
    }
}

}  // namespace

// Two things lead to a give-up under Auto: the count in a window, or trouble that lasts 10 s.
// Three speech-to-text failures at 0, 3000 and 6000 lie within 30 s, so the third trips. Two
// synthesis failures are enough within 120 s: 0 and 100000 trip, 0 and 122000 don't. With too few
// failures the delays decide, counted from the first one: failures at 0 and 1500 still bring the
// banner at 2000 and the give-up at 10000. Under Deepgram the banner comes, but transient failures
// don't lead to a give-up.
TEST(DgHealth, TripWindowsAndDelays) {
    // ScheduleProbe is the next wake-up, not necessarily a probe. While degraded it names the
    // banner's time, then the give-up's: a failure at 0 asks for 2000, and once the banner is up,
    // for 10000. After a give-up it is the first probe, 30 s on: 6000 gives 36000 and 10000 gives
    // 40000. The delays are checked on failures as well as on Tick, which is why a failure at 3000
    // shows the banner with no Tick at 2000. The latest failure picks the wording, so a change
    // between Network and RateLimited sends the banner again.
    const Timeline rows[] = {
        {"three speech-to-text failures within 30 s trip at the third",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)", HealthState::Degraded},
          {3000, net_stt, "Degraded(on) | ScheduleProbe(10000)"},
          {6000, net_stt, kFailAuto + " | ScheduleProbe(36000)", HealthState::OnDevice}}},
        {"a service that only refused for too many requests is given up as limiting, not away",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::RateLimited}, "WarmLocal | ScheduleProbe(2000)"},
          {3000, he::SttFailure{FailureKind::RateLimited}, "Degraded(on, limited) | ScheduleProbe(10000)"},
          {6000, he::SttFailure{FailureKind::RateLimited},
           "FailOver(Deepgram is limiting this key) | "
           "Announce(Deepgram is limiting this key — using on-device voice) | ScheduleProbe(36000)",
           HealthState::OnDevice}}},
        {"a banner shown for rate limits is told again once the service is away too",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::RateLimited}, "WarmLocal | ScheduleProbe(2000)"},
          {2000, he::Tick{}, "Degraded(on, limited) | ScheduleProbe(10000)"},
          {2500, net_stt, "Degraded(on) | ScheduleProbe(10000)"}}},
        {"a rate limit reads as one whatever came before it",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::RateLimited}, "WarmLocal | ScheduleProbe(2000)"},
          {3000, net_stt, "Degraded(on) | ScheduleProbe(10000)"},
          {6000, he::SttFailure{FailureKind::RateLimited},
           "Degraded(on, limited) | FailOver(Deepgram is limiting this key) | "
           "Announce(Deepgram is limiting this key — using on-device voice) | ScheduleProbe(36000)"}}},
        {"429s after a lost socket are a limit, on the banner and in the give-up",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {2000, he::Tick{}, "Degraded(on) | ScheduleProbe(10000)"},
          {2500, he::SttFailure{FailureKind::RateLimited}, "Degraded(on, limited) | ScheduleProbe(10000)"},
          {10000, he::Tick{},
           "FailOver(Deepgram is limiting this key) | "
           "Announce(Deepgram is limiting this key — using on-device voice) | ScheduleProbe(40000)"}}},
        {"two failures then nothing: the banner at 2 s, the give-up at 10 s",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {1500, net_stt, "ScheduleProbe(2000)"},
          {2000, he::Tick{}, "Degraded(on) | ScheduleProbe(10000)"},
          {10000, he::Tick{},
           "FailOver(Deepgram unreachable) | "
           "Announce(Deepgram isn't reachable — using on-device voice) | ScheduleProbe(40000)",
           HealthState::OnDevice}}},
        {"Success empties the speech-to-text window",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {500, he::Success{}, "", HealthState::Healthy},
          {20000, net_stt, "ScheduleProbe(22000)"},
          {20500, he::Success{}, ""},
          {31000, net_stt, "ScheduleProbe(33000)", HealthState::Degraded}}},
        {"two synthesis failures within 120 s trip; Success leaves that window alone",
         EngineMode::Auto,
         {{0, server_tts, "WarmLocal | ScheduleProbe(2000)"},
          {1000, he::Success{}, ""},
          {100000, server_tts, kTripAuto + " | ScheduleProbe(130000)", HealthState::OnDevice}}},
        {"synthesis failures 121 s apart do not trip",
         EngineMode::Auto,
         {{0, server_tts, "WarmLocal | ScheduleProbe(2000)"},
          {1000, he::Success{}, ""},
          {122000, server_tts, "ScheduleProbe(124000)", HealthState::Degraded}}},
        {"under deepgram transient failures never give the cloud up",
         EngineMode::Deepgram,
         {{0, net_stt, "ScheduleProbe(2000)"},
          {100, net_stt, "ScheduleProbe(2000)"},
          {200, net_stt, "Degraded(on)"},  // the window's count is trouble to show at once
          {2000, he::Tick{}, ""},
          {60000, he::Tick{}, "", HealthState::Degraded},
          {61000, he::Success{}, "ScheduleProbe(66000)", HealthState::Degraded},
          {66000, he::Tick{}, "Degraded(off)", HealthState::Healthy}}},
    };
    // WarmLocal appears once in a row at most. A machine that recovers and degrades again, as at 0
    // and then 20000, doesn't ask for it a second time.
    for (const auto& t : rows) run(t);
}

// A connection is a recovery only once it has stayed up 5 s: a service that accepts every
// connection and drops it again keeps the banner up and its failures in the window.
TEST(DgHealth, AConnectionRecoversOnceItStaysUp) {
    // What Success does depends on the banner. With none up, the state is Healthy at once, without
    // an action, but the failures stay counted: drops at 0, 1300 and 2600 trip although each
    // reconnected in between. With the banner up, Success only asks for a wake-up 5 s later, 4000
    // giving 9000, and the state stays Degraded until then. A drop before that cancels the
    // recovery: after Success at 9000 and a drop at 10000, the Tick at 14000 answers nothing, and
    // the 5 s start again with the Success at 15000.
    const Timeline rows[] = {
        {"one blip, reconnected within 2 s: no banner at all",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {1500, he::Success{}, "", HealthState::Healthy},
          {2000, he::Tick{}, ""},
          {60000, he::Tick{}, "", HealthState::Healthy}}},
        {"a real recovery: the banner goes once the new connection has lasted 5 s",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {2000, he::Tick{}, "Degraded(on) | ScheduleProbe(10000)"},
          {4000, he::Success{}, "ScheduleProbe(9000)", HealthState::Degraded},
          // Up past the degraded delay: the service answers, it is not given up.
          {9000, he::Tick{}, "Degraded(off)", HealthState::Healthy},
          // The trouble is over: a later drop starts afresh, its window empty.
          {20000, net_stt, "ScheduleProbe(22000)", HealthState::Degraded},
          {20500, he::Success{}, "", HealthState::Healthy}}},
        {"a service that accepts and drops within a second: the banner stays, the window trips",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {2000, he::Tick{}, "Degraded(on) | ScheduleProbe(10000)"},
          {4000, he::Success{}, "ScheduleProbe(9000)"},
          {5000, net_stt, "ScheduleProbe(10000)", HealthState::Degraded},
          {9000, he::Success{}, "ScheduleProbe(14000)"},
          {10000, net_stt, kFailAuto + " | ScheduleProbe(40000)", HealthState::OnDevice}}},
        {"short connections reconnected at once still trip the window",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {300, he::Success{}, "", HealthState::Healthy},
          {1300, net_stt, "ScheduleProbe(3300)"},
          {1600, he::Success{}, ""},
          {2600, net_stt, kTripAuto + " | ScheduleProbe(32600)", HealthState::OnDevice}}},
        {"under deepgram, connections that drop within a second show the banner at the window's count",
         EngineMode::Deepgram,
         {{0, net_stt, "ScheduleProbe(2000)"},
          {300, he::Success{}, "", HealthState::Healthy},
          {1300, net_stt, "ScheduleProbe(3300)"},
          {1600, he::Success{}, ""},
          {2600, net_stt, "Degraded(on)", HealthState::Degraded},
          {3000, he::Success{}, "ScheduleProbe(8000)"},
          {4000, net_stt, ""},
          {4300, he::Success{}, "ScheduleProbe(9300)", HealthState::Degraded},
          {9300, he::Tick{}, "Degraded(off)", HealthState::Healthy}}},
        {"flapping under deepgram: never given up, the banner never blinks",
         EngineMode::Deepgram,
         {{0, net_stt, "ScheduleProbe(2000)"},
          {2000, he::Tick{}, "Degraded(on)"},
          {4000, he::Success{}, "ScheduleProbe(9000)"},
          {5000, net_stt, "", HealthState::Degraded},
          {9000, he::Success{}, "ScheduleProbe(14000)"},
          {10000, net_stt, ""},
          {14000, he::Tick{}, "", HealthState::Degraded},
          {15000, he::Success{}, "ScheduleProbe(20000)"},
          {20000, he::Tick{}, "Degraded(off)", HealthState::Healthy}}},
    };
    // A drop during those 5 s doesn't restart the give-up delay either: after failures at 0 and
    // 5000 the wake-up is 10000, still counted from the first. After a return to Healthy the
    // banner delay does start anew, so a failure at 1300 asks for 3300.
    for (const auto& t : rows) run(t);
}

// Some kinds need no window: one failure gives the cloud up. Auth and Payment are fatal:
// FatalFailure comes first and no wake-up is asked for, as waiting can't mend a key or a credit,
// so later Tick and RetryNow events answer nothing. BadRequest also gives up at once but isn't
// fatal, and its first probe comes 30 s later. Under Auto the give-up is FailOver with an
// announcement; under Deepgram it is GoOffline without one.
TEST(DgHealth, FatalKindsAndRejectedRequests) {
    // After a give-up, live failures only repeat the pending wake-up: Auth at 10 still answers
    // 30000, not 30010, and isn't treated as fatal. A probe's result does count: Auth from a probe
    // replaces the reason through a second FailOver, with no new announcement, and stops the
    // probing. CredentialsChanged is what gets out of that state here. It starts a probe at once,
    // and one success then makes the cloud ready, without the two successes and 120 s that an
    // ordinary return takes.
    const Timeline rows[] = {
        {"a rejected key while degraded: the key text, announced as a key problem, no probe",
         EngineMode::Auto,
         {{0, net_stt, "WarmLocal | ScheduleProbe(2000)"},
          {500, he::SttFailure{FailureKind::Auth},
           "FatalFailure(Auth) | Degraded(on) | FailOver(Deepgram key invalid) | "
           "Announce(Deepgram key invalid — using on-device voice)",
           HealthState::OnDevice},
          {40000, he::Tick{}, ""},
          {40001, he::RetryNow{}, ""}}},
        {"the same under deepgram goes offline without an announcement",
         EngineMode::Deepgram,
         {{0, he::SttFailure{FailureKind::Auth},
           "FatalFailure(Auth) | Degraded(on) | GoOffline(Deepgram key invalid)", HealthState::OnDevice},
          {1000, he::RetryNow{}, ""}}},
        {"an exhausted credit",
         EngineMode::Auto,
         {{0, he::TtsFailure{FailureKind::Payment},
           "FatalFailure(Payment) | Degraded(on) | FailOver(Deepgram credit exhausted) | "
           "Announce(Deepgram credit exhausted — using on-device voice)"}}},
        {"a rejected request gives up but keeps probing",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::BadRequest},
           "Degraded(on) | FailOver(Deepgram rejected the request) | "
           "Announce(Deepgram rejected the request — using on-device voice) | ScheduleProbe(30000)"},
          {30000, he::Tick{}, "StartProbe", HealthState::Probing}}},
        {"failures once given up change nothing",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::BadRequest},
           "Degraded(on) | FailOver(Deepgram rejected the request) | "
           "Announce(Deepgram rejected the request — using on-device voice) | ScheduleProbe(30000)"},
          {10, he::SttFailure{FailureKind::Auth}, "ScheduleProbe(30000)"},
          {20, server_tts, "ScheduleProbe(30000)", HealthState::OnDevice}}},
        {"a probe that finds the key rejected after an unreachable give-up says so",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::BadRequest},
           "Degraded(on) | FailOver(Deepgram rejected the request) | "
           "Announce(Deepgram rejected the request — using on-device voice) | ScheduleProbe(30000)"},
          {30000, he::Tick{}, "StartProbe"},
          {31000, he::ProbeFailed{FailureKind::Auth}, "FatalFailure(Auth) | FailOver(Deepgram key invalid)",
           HealthState::OnDevice},
          {500000, he::Tick{}, ""},
          // A new key: the fatal kind is cleared and one good probe returns at once.
          {600000, he::CredentialsChanged{}, "FatalCleared | StartProbe", HealthState::Probing},
          {601000, he::ProbeSucceeded{}, "", HealthState::CloudReady},
          {601001, he::SafeToReturn{}, "ReturnToCloud | Degraded(off) | Announce(Deepgram is back)",
           HealthState::Healthy}}},
    };
    for (const auto& t : rows) run(t);
}

// Waits are counted from the moment a probe fails, not from its start: failing at 31000, 92000,
// 213000 and 514000 gives 91000, 212000, 513000 and 814000, which is 60, 120, 300 and again 300 s
// later. A good probe is followed by another 30 s on, so 30500 gives 60500. No wake-up is asked
// for while a probe is in flight, unless the 120 s mark is still to come and falls before other
// work, as at 91000.
TEST(DgHealth, ProbeScheduleAndReturn) {
    // CloudReady doesn't switch anything by itself: ReturnToCloud waits for SafeToReturn, so the
    // voice isn't changed at a bad moment. The 120 s run from the give-up at 0, hence the Tick at
    // 120000. RetryNow puts the schedule back to its start: the next failure, at 41000, waits 60 s
    // and not 120. On-device mode chosen by preference shows no banner and isn't probed, so going
    // back to Auto is ready at once, and the return has no Degraded(off).
    const Timeline rows[] = {
        {"probes at 30, 60, 120 and 300 s after each bad one, then 300 s for ever",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::BadRequest},
           "Degraded(on) | FailOver(Deepgram rejected the request) | "
           "Announce(Deepgram rejected the request — using on-device voice) | ScheduleProbe(30000)"},
          {30000, he::Tick{}, "StartProbe"},
          {31000, he::ProbeFailed{FailureKind::Network}, "ScheduleProbe(91000)"},
          {91000, he::Tick{}, "StartProbe"},
          {92000, he::ProbeFailed{FailureKind::Server}, "ScheduleProbe(212000)"},
          {212000, he::Tick{}, "StartProbe"},
          {213000, he::ProbeFailed{FailureKind::RateLimited}, "ScheduleProbe(513000)"},
          {513000, he::Tick{}, "StartProbe"},
          {514000, he::ProbeFailed{FailureKind::Network}, "ScheduleProbe(814000)", HealthState::Probing}}},
        {"two good probes and 120 s off the cloud: ready, then back when it is safe",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::BadRequest},
           "Degraded(on) | FailOver(Deepgram rejected the request) | "
           "Announce(Deepgram rejected the request — using on-device voice) | ScheduleProbe(30000)"},
          {30000, he::Tick{}, "StartProbe"},
          {30500, he::ProbeSucceeded{}, "ScheduleProbe(60500)"},
          {60500, he::Tick{}, "StartProbe"},
          // Two good probes within 120 s: still probing; a Tick is asked for at 120 s.
          {61000, he::ProbeSucceeded{}, "ScheduleProbe(91000)", HealthState::Probing},
          {91000, he::Tick{}, "StartProbe | ScheduleProbe(120000)"},
          {91500, he::ProbeSucceeded{}, "ScheduleProbe(120000)"},
          {120000, he::Tick{}, "", HealthState::CloudReady},
          {120001, he::SafeToReturn{}, "ReturnToCloud | Degraded(off) | Announce(Deepgram is back)",
           HealthState::Healthy}}},
        {"RetryNow while probing starts a probe at once and resets the schedule",
         EngineMode::Auto,
         {{0, he::SttFailure{FailureKind::BadRequest},
           "Degraded(on) | FailOver(Deepgram rejected the request) | "
           "Announce(Deepgram rejected the request — using on-device voice) | ScheduleProbe(30000)"},
          {30000, he::Tick{}, "StartProbe"},
          {31000, he::ProbeFailed{FailureKind::Network}, "ScheduleProbe(91000)"},
          {31500, he::ProbeSucceeded{}, "ScheduleProbe(91000)"},  // none in flight: ignored
          {40000, he::RetryNow{}, "StartProbe"},
          {41000, he::ProbeFailed{FailureKind::Network}, "ScheduleProbe(101000)"}}},
        {"preference changes: on-device mode and back to the cloud",
         EngineMode::Auto,
         {{0, he::PreferenceChanged{EngineMode::OnDevice}, "FailOver(On-device mode)", HealthState::OnDevice},
          {100, he::CredentialsChanged{}, ""},
          {1000, he::PreferenceChanged{EngineMode::Auto}, "", HealthState::CloudReady},
          {1001, he::SafeToReturn{}, "ReturnToCloud | Announce(Deepgram is back)", HealthState::Healthy},
          {2000, he::RetryNow{}, "RestartCloud"},
          {3000, he::CredentialsChanged{}, "RestartCloud", HealthState::Healthy}}},
    };
    // While Healthy, RetryNow and CredentialsChanged have nothing to probe, so they answer
    // RestartCloud and leave the state as it is.
    for (const auto& t : rows) run(t);
}

// With no delays listed, the machine must neither read past the end of the list nor stop probing.
// It falls back to 300 s both for the first probe and after a failed one.
TEST(DgHealth, AnEmptyScheduleWaitsFiveMinutes) {
    dg::FailoverPolicy p;
    // Cleared before the machine is built, since the policy is handed over in its constructor.
    p.reprobe_ms.clear();
    dg::DgHealth h(p, EngineMode::Auto);
    // The failure comes at 1000 rather than 0, which shows that the wait is added to the event's
    // time: 1000 + 300000 = 301000.
    EXPECT_EQ(joined(h.on_event(he::SttFailure{FailureKind::BadRequest}, 1000)),
              "Degraded(on) | FailOver(Deepgram rejected the request) | "
              "Announce(Deepgram rejected the request — using on-device voice) | ScheduleProbe(301000)");
    // A wake-up is due at its exact time, not one millisecond later.
    EXPECT_EQ(joined(h.on_event(he::Tick{}, 301000)), "StartProbe");
    // Again 300 s from the failure: 302000 + 300000 = 602000.
    EXPECT_EQ(joined(h.on_event(he::ProbeFailed{FailureKind::Network}, 302000)), "ScheduleProbe(602000)");
    // A clock reading earlier than a stored time counts as no time elapsed.
    EXPECT_EQ(joined(h.on_event(he::Tick{}, 5)), "ScheduleProbe(602000)");
}
