#pragma once
// Small pieces both failover tasks use.
#include <chrono>
#include <cstdint>
#include <optional>

#include <string>
#include <string_view>

#include <fmt/format.h>

#include <mrm/rt/clock.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/voice/speech/failover/notice.hpp>
#include <mrm/voice/speech/health.hpp>
#include <mrm/voice/speech/probe.hpp>

namespace mrm::voice::speech::failover {

// What a given-up cloud means where no on-device engine takes over (none exists in this system):
// said as it is, typing only or replies shown without a voice, and how the voice comes back.
inline std::string without_voice_text(SpeechSide side, std::string_view reason) {
    const std::string_view what = side == SpeechSide::Stt ? "typing only" : "replies are shown, not spoken,";
    if (reason == kTextKeyInvalid)
        return fmt::format("{} — {} until a working key is saved in Settings", reason, what);
    if (reason == kTextCreditExhausted)
        return fmt::format("{} — {} until the account has credit and its key is saved again", reason, what);
    if (reason == kTextOnDeviceMode) {
        // The phrase's closing comma leads into a clause; before the colon it would read ",:".
        std::string_view bare = what;
        if (bare.ends_with(',')) bare.remove_suffix(1);
        return fmt::format("{} — {}: this build has no on-device voice (choose Auto in Settings)", reason,
                           bare);
    }
    if (reason == kTextRateLimited)
        return fmt::format("{} — {} for now; voice comes back by itself once Deepgram takes it again", reason,
                           what);
    const std::string_view head =
        reason == kTextUnreachable ? std::string_view("Deepgram isn't answering") : reason;
    return fmt::format("{} — {} for now; voice comes back by itself once Deepgram answers", head, what);
}

// The failure kind a give-up's reason stands for (a refused key or credit is the fatal kind itself).
inline FailureKind trip_kind(std::string_view reason) {
    if (reason == kTextRateLimited) return FailureKind::RateLimited;
    if (reason == kTextRejected) return FailureKind::BadRequest;
    return FailureKind::Network;
}

// Whole milliseconds from `from` to `now`, 0 when the clock reads earlier.
inline std::uint64_t ms_since(rt::SteadyTime from, rt::SteadyTime now) {
    if (now <= from) return 0;
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(now - from).count());
}

// The earlier of two optional deadlines (a braced list inside a coroutine trips g++ 12).
inline std::optional<rt::SteadyTime> earlier(std::optional<rt::SteadyTime> a,
                                             std::optional<rt::SteadyTime> b) {
    if (!a) return b;
    if (!b) return a;
    return *a < *b ? a : b;
}

// A probe counts as good once its socket has lasted as long as a cloud connection must to count
// as a recovery, on the failover's clock.
inline ProbeHold probe_hold(rt::Clock* clock, const DgHealth& health) {
    return ProbeHold{clock, std::chrono::milliseconds(health.policy().stable_after_ms)};
}

// A probe as a task of its own: its answer goes to the failover through the one-shot; a probe
// that never answers leaves the one-shot closed, which the task reads as a network failure.
inline rt::Task<void> run_probe(ProbeTask probe, rt::OneshotSender<ProbeResult> answer) {
    ProbeResult r = co_await std::move(probe);
    (void)answer.send(std::move(r));
}

}  // namespace mrm::voice::speech::failover
