/*
 * Decides when speech runs in the cloud and when on the device, as a state machine that performs
 * nothing itself: each event goes in with a time in milliseconds and a list of actions comes out.
 * Failures lead from Healthy through Degraded to OnDevice, successful probes lead to CloudReady,
 * and SafeToReturn completes the way back to Healthy. on_event settles a connection that has
 * lasted, applies the event, runs the steps that depend on time, and ends with the next time at
 * which it needs to be called. No clock is read here, so the times passed in must come from one
 * clock.
 */
#include "mrm/voice/speech/health.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace mrm::voice::speech {

namespace ha = health_action;
namespace he = health_event;

namespace {

// A time earlier than the stored one counts as no time passed, where a plain unsigned subtraction
// would wrap to a huge age and trip every limit.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t then) noexcept {
    return now > then ? now - then : 0;
}
// Saturates instead of wrapping: a very large delay from the policy then means practically never,
// not a moment in the past that would be due at once.
std::uint64_t plus(std::uint64_t t, std::uint64_t d) noexcept {
    return t > UINT64_MAX - d ? UINT64_MAX : t + d;
}
// Waiting does not cure these kinds, so they are kept in fatal_, which blocks scheduled probes and
// the return to the cloud until the credentials change.
bool is_fatal_kind(FailureKind k) noexcept {
    return k == FailureKind::Auth || k == FailureKind::Payment;
}
std::string_view fatal_text(FailureKind k) noexcept {
    return k == FailureKind::Payment ? kTextCreditExhausted : kTextKeyInvalid;
}

}  // namespace

std::string_view health_state_name(HealthState s) noexcept {
    switch (s) {
        case HealthState::Healthy:
            return "healthy";
        case HealthState::Degraded:
            return "degraded";
        case HealthState::OnDevice:
            return "onDevice";
        case HealthState::Probing:
            return "probing";
        case HealthState::CloudReady:
            return "cloudReady";
    }
    return "unknown";
}

// The last branch takes whatever the others did not match and reads its text member, so a new
// action type needs a branch of its own above it.
std::string describe(const HealthAction& a) {
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, ha::Degraded>)
                return x.on ? (x.limited ? "Degraded(on, limited)" : "Degraded(on)") : "Degraded(off)";
            else if constexpr (std::is_same_v<T, ha::WarmLocal>)
                return "WarmLocal";
            else if constexpr (std::is_same_v<T, ha::FailOver>)
                return "FailOver(" + x.message + ")";
            else if constexpr (std::is_same_v<T, ha::GoOffline>)
                return "GoOffline(" + x.message + ")";
            else if constexpr (std::is_same_v<T, ha::FatalFailure>)
                return fmt::format("FatalFailure({})", conv::engine::failure_kind_name(x.kind));
            else if constexpr (std::is_same_v<T, ha::FatalCleared>)
                return "FatalCleared";
            else if constexpr (std::is_same_v<T, ha::StartProbe>)
                return "StartProbe";
            else if constexpr (std::is_same_v<T, ha::ReturnToCloud>)
                return "ReturnToCloud";
            else if constexpr (std::is_same_v<T, ha::RestartCloud>)
                return "RestartCloud";
            else if constexpr (std::is_same_v<T, ha::ScheduleProbe>)
                return fmt::format("ScheduleProbe({})", x.at_ms);
            else
                return "Announce(" + x.text + ")";
        },
        static_cast<const HealthAction::variant&>(a));
}

// Starting in on-device mode is not a failure: no failure time and no probe are set, and the cloud
// comes into play only when the preference changes.
DgHealth::DgHealth(FailoverPolicy policy, EngineMode preference)
    : policy_(std::move(policy)),
      preference_(preference),
      state_(preference == EngineMode::OnDevice ? HealthState::OnDevice : HealthState::Healthy) {}

// Steps past the end of the list reuse its last delay: with delays of 30000 and 60000, step 0
// gives 30000 and step 5 gives 60000. An empty list means five minutes each time.
std::uint64_t DgHealth::delay_at(std::uint64_t step) const noexcept {
    if (policy_.reprobe_ms.empty()) return 300'000;
    return policy_.reprobe_ms[std::min<std::uint64_t>(step, policy_.reprobe_ms.size() - 1)];
}

// A policy of zero still needs one success, otherwise the cloud would count as back without having
// been tried.
std::uint32_t DgHealth::probes_needed() const noexcept {
    return quick_return_ ? 1 : std::max<std::uint32_t>(policy_.probes_needed, 1);
}

// Enough successes alone do not suffice: the minimum time offline must have passed too, unless
// this is a quick return. With a minimum of 60000 and a failure at 10000, a success at 40000 is
// not enough yet, and follow_up lets the return through at 70000.
bool DgHealth::return_ready(std::uint64_t now) const noexcept {
    if (fatal_ || probe_successes_ < probes_needed()) return false;
    if (failed_since_ && !quick_return_ && elapsed(now, *failed_since_) < policy_.min_offline_ms)
        return false;
    return true;
}

// Drops failures older than their window, then checks whether either service has reached its
// count. Pruning from the front works because failures are appended in time order; one exactly as
// old as the window still counts.
bool DgHealth::window_tripped(std::uint64_t now) {
    auto prune = [now](std::deque<std::uint64_t>& q, std::uint64_t window) {
        while (!q.empty() && elapsed(now, q.front()) > window) q.pop_front();
    };
    prune(stt_failures_, policy_.stt_window_ms);
    prune(tts_failures_, policy_.tts_window_ms);
    return stt_failures_.size() >= policy_.stt_trip_count || tts_failures_.size() >= policy_.tts_trip_count;
}

// Shows the banner, or tells it again when what it says changed (a rate limit, then the service away).
void DgHealth::banner_on(Out& out) {
    const bool limited = limited_only_ && !fatal_;
    if (banner_ && banner_limited_ == limited) return;
    banner_ = true;
    banner_limited_ = limited;
    out.emplace_back(ha::Degraded{true, limited});
}

void DgHealth::banner_off(Out& out) {
    // The off action goes out only after a shown banner, so on and off stay paired for whoever
    // displays them.
    if (!banner_) return;
    banner_ = false;
    out.emplace_back(ha::Degraded{false});
}

// Only marks the cloud as usable. The switch itself waits for SafeToReturn, so that it does not
// happen at a bad moment, and until then the failure time and the success count are kept.
void DgHealth::to_cloud_ready() {
    state_ = HealthState::CloudReady;
    probe_in_flight_ = false;
    next_probe_.reset();
}

// Gives the cloud up and starts the probe bookkeeping afresh. A first probe is scheduled only in
// Auto mode and without a fatal failure. Deepgram mode has no on-device fallback, so it goes
// offline instead of failing over.
void DgHealth::trip(std::string_view text, std::uint64_t now, Out& out) {
    state_ = HealthState::OnDevice;
    failed_since_ = now;
    degraded_since_.reset();
    up_since_.reset();
    probe_successes_ = 0;
    probe_step_ = 0;
    probe_in_flight_ = false;
    quick_return_ = false;
    if (preference_ == EngineMode::Auto && !fatal_)
        next_probe_ = plus(now, delay_at(0));
    else
        next_probe_.reset();
    banner_on(out);
    if (preference_ == EngineMode::Deepgram) {
        out.emplace_back(ha::GoOffline{std::string(text)});
        return;
    }
    out.emplace_back(ha::FailOver{std::string(text)});
    if (preference_ == EngineMode::Auto) {
        // Only an unreachable service is announced as such; a refused key, credit or request says so.
        std::string said = text == kTextUnreachable
                               ? std::string(kTextUsingOnDevice)
                               : std::string(text) + std::string(kTextUsingOnDeviceSuffix);
        out.emplace_back(ha::Announce{std::move(said)});
    }
}

void DgHealth::failure(FailureKind kind, bool stt, std::uint64_t now, Out& out) {
    // Once the cloud is given up, late failures from the old connection are ignored; they would
    // otherwise restart the offline time and repeat the announcement.
    if (state_ != HealthState::Healthy && state_ != HealthState::Degraded) return;
    // Any failure ends the current run of good connection, so the next Success starts the stable
    // time again from zero.
    up_since_.reset();
    if (is_fatal_kind(kind)) {
        fatal_ = kind;
        out.emplace_back(ha::FatalFailure{kind});
        trip(fatal_text(kind), now, out);
        return;
    }
    // A rejected request trips on the first occurrence, without counting. It is not stored as
    // fatal, so Auto mode keeps probing.
    if (kind == FailureKind::BadRequest) {
        trip(kTextRejected, now, out);
        return;
    }
    (stt ? stt_failures_ : tts_failures_).push_back(now);
    // Follows the latest failure alone: a network failure after a rate limit clears it, and with
    // it the wording of the banner and of the trip.
    limited_only_ = kind == FailureKind::RateLimited;
    // The time is set on entry only, so further failures while degraded do not push back the
    // banner or the failover.
    if (state_ == HealthState::Healthy) {
        state_ = HealthState::Degraded;
        degraded_since_ = now;
    }
    if (banner_) banner_on(out);
    if (preference_ != EngineMode::Auto) {
        // Nothing gives the cloud up here, but the drops that would have are trouble to show: a
        // service whose every connection drops within a second never stays away long enough for
        // the banner's delay, each reconnect ending that blip.
        if (window_tripped(now)) banner_on(out);
        return;
    }
    // Asked for once per outage, at the first counted failure, so the local engine has time to get
    // ready before a FailOver. Only SafeToReturn arms it again.
    if (!warned_) {
        warned_ = true;
        out.emplace_back(ha::WarmLocal{});
    }
    if (window_tripped(now)) trip(limited_only_ ? kTextRateLimited : kTextUnreachable, now, out);
}

// A result without a probe in flight is stale and ignored. A failure sets the success count back
// to zero, so the successes needed must come in a row.
void DgHealth::probe_failed(FailureKind kind, std::uint64_t now, Out& out) {
    if (!probe_in_flight_) return;
    probe_in_flight_ = false;
    probe_successes_ = 0;
    if (!is_fatal_kind(kind)) {
        // Moves one step along the delays and stops at the last: with 30000 and 60000, the first
        // failed probe is followed by a wait of 60000, and so are the later ones.
        if (!policy_.reprobe_ms.empty())
            probe_step_ = std::min<std::uint64_t>(probe_step_ + 1, policy_.reprobe_ms.size() - 1);
        next_probe_ = plus(now, delay_at(probe_step_));
        return;
    }
    fatal_ = kind;
    out.emplace_back(ha::FatalFailure{kind});
    if (state_ == HealthState::OnDevice || state_ == HealthState::Probing) {
        next_probe_.reset();
        state_ = HealthState::OnDevice;
        // The cloud was given up as unreachable (or the key just changed): say now that the key
        // or the credit is the problem, so the user is not left reading "unreachable".
        const std::string text(fatal_text(kind));
        if (preference_ == EngineMode::Deepgram)
            out.emplace_back(ha::GoOffline{text});
        else
            out.emplace_back(ha::FailOver{text});
        return;
    }
    // A probe can still be out after follow_up has moved on to CloudReady, because that path
    // leaves probe_in_flight_ set. A fatal answer then needs the full trip, not just a new
    // message.
    trip(fatal_text(kind), now, out);
}

// Applies the new mode first, then handles each pair of old and new mode. The fatal failure
// survives a change of mode, since the key or the credit is no better for it.
void DgHealth::preference_changed(EngineMode mode, std::uint64_t now, Out& out) {
    if (mode == preference_) return;
    const EngineMode old = preference_;
    preference_ = mode;
    const bool given_up = state_ == HealthState::OnDevice || state_ == HealthState::Probing ||
                          state_ == HealthState::CloudReady;
    if (mode == EngineMode::OnDevice) {
        probe_in_flight_ = false;
        next_probe_.reset();
        // Already on the device, the engine needs no second FailOver, and the time of the earlier
        // failure is kept.
        if (state_ != HealthState::OnDevice) {
            state_ = HealthState::OnDevice;
            failed_since_ = now;
            degraded_since_.reset();
            up_since_.reset();
            out.emplace_back(ha::FailOver{std::string(kTextOnDeviceMode)});
        }
        banner_off(out);
        return;
    }
    // Leaving on-device mode asks for no probe; the return waits only for SafeToReturn. With a
    // fatal failure still standing the state stays as it is, and the banner that on-device mode
    // took down comes back.
    if (old == EngineMode::OnDevice) {
        if (!fatal_) {
            if (given_up) to_cloud_ready();
        } else {
            banner_on(out);
        }
        return;
    }
    if (old == EngineMode::Auto && mode == EngineMode::Deepgram) {
        // Deepgram mode has no scheduled probes to wait for, so a cloud given up for a passing
        // reason is offered again right away.
        if (!fatal_ && given_up) to_cloud_ready();
        return;
    }
    // deepgram -> auto
    if (state_ == HealthState::OnDevice && !fatal_) {
        // Deepgram mode went offline without a fallback and without a probe time, so both the
        // switch to the local engine and the next probe have to be made up for here.
        out.emplace_back(ha::FailOver{std::string(kTextUnreachable)});
        next_probe_ = plus(now, delay_at(probe_step_));
    }
}

std::vector<HealthAction> DgHealth::on_event(const HealthEvent& event, std::uint64_t now) {
    Out out;
    // A connection that stayed up to now ended the trouble before whatever this event says.
    settle(now, out);
    // A return inside this visitor ends only the handling of the event; the follow-up and the next
    // wake-up below still run.
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, he::Success>) {
                if (state_ != HealthState::Healthy && state_ != HealthState::Degraded) return;
                // Only the first success of a run sets the time. Later ones must not move it, or a
                // busy connection would never count as stable.
                if (!up_since_) up_since_ = now;
                // A blip the banner never showed ends here; a shown banner stays up until the new
                // connection has lasted (settle), so a service that accepts and drops at once
                // keeps it up instead of blinking it, and its failures stay in the window.
                if (state_ == HealthState::Degraded && !banner_) {
                    state_ = HealthState::Healthy;
                    degraded_since_.reset();
                }
            } else if constexpr (std::is_same_v<T, he::SttFailure>) {
                failure(e.kind, true, now, out);
            } else if constexpr (std::is_same_v<T, he::TtsFailure>) {
                failure(e.kind, false, now, out);
            } else if constexpr (std::is_same_v<T, he::ProbeSucceeded>) {
                // Only the answer to a probe still awaited counts, and only while the cloud is
                // given up.
                if (!probe_in_flight_ || (state_ != HealthState::OnDevice && state_ != HealthState::Probing))
                    return;
                probe_in_flight_ = false;
                ++probe_successes_;
                // The next probe is set even when this success may suffice, for the case that more
                // are needed; to_cloud_ready clears it again. The step stays where it was, so a
                // success does not shorten the delay.
                next_probe_ = plus(now, delay_at(probe_step_));
                if (return_ready(now)) to_cloud_ready();
            } else if constexpr (std::is_same_v<T, he::ProbeFailed>) {
                probe_failed(e.kind, now, out);
            } else if constexpr (std::is_same_v<T, he::SafeToReturn>) {
                // The one place where the cloud takes over again. The old failures are cleared
                // with the rest, so that they cannot count against the new connection.
                if (state_ != HealthState::CloudReady) return;
                state_ = HealthState::Healthy;
                failed_since_.reset();
                up_since_.reset();  // the cloud engine starts again: its connection is still to come
                next_probe_.reset();
                probe_successes_ = 0;
                quick_return_ = false;
                warned_ = false;
                stt_failures_.clear();
                tts_failures_.clear();
                out.emplace_back(ha::ReturnToCloud{});
                banner_off(out);
                if (preference_ == EngineMode::Auto) out.emplace_back(ha::Announce{std::string(kTextBack)});
            } else if constexpr (std::is_same_v<T, he::PreferenceChanged>) {
                preference_changed(e.mode, now, out);
            } else if constexpr (std::is_same_v<T, he::CredentialsChanged>) {
                // The exchange clears the fatal failure and reports it in one step, so
                // FatalCleared goes out only if there was one.
                if (std::exchange(fatal_, std::nullopt)) out.emplace_back(ha::FatalCleared{});
                if (preference_ == EngineMode::OnDevice) return;
                if (state_ == HealthState::Healthy || state_ == HealthState::Degraded) {
                    out.emplace_back(ha::RestartCloud{});
                    return;
                }
                // New credentials are tried at once, past any schedule, and one success is enough
                // without the minimum time offline. If this probe fails for a passing reason,
                // quick_return_ stays set, so a later scheduled probe also needs just one success.
                state_ = HealthState::Probing;
                probe_successes_ = 0;
                probe_step_ = 0;
                probe_in_flight_ = true;
                quick_return_ = true;
                next_probe_.reset();
                out.emplace_back(ha::StartProbe{});
            } else if constexpr (std::is_same_v<T, he::RetryNow>) {
                if (preference_ == EngineMode::OnDevice) return;
                if (state_ == HealthState::Healthy || state_ == HealthState::Degraded) {
                    out.emplace_back(ha::RestartCloud{});
                    return;
                }
                if ((state_ == HealthState::OnDevice || state_ == HealthState::Probing) &&
                    preference_ == EngineMode::Auto && !fatal_ && !probe_in_flight_) {
                    // Makes the probe due now, and follow_up starts it within this same call. The
                    // delays begin again from the first step.
                    probe_step_ = 0;
                    next_probe_ = now;
                }
            }
            // Tick: only the follow-up.
        },
        static_cast<const HealthEvent::variant&>(event));
    follow_up(now, out);
    // Carries whichever time comes next, be it for a probe, the banner, the failover or the stable
    // time. Nothing is added when no step depends on time, so callers must not expect it in each
    // result.
    if (auto at = next_wakeup()) out.emplace_back(ha::ScheduleProbe{*at});
    return out;
}

// Ends the trouble once the connection has held: with a stable time of 10000 and a success at
// 5000, an event at 15000 settles it. Only the speech-to-text failures are cleared; those of
// text-to-speech age out through their window.
void DgHealth::settle(std::uint64_t now, Out& out) {
    if (!up_since_ || elapsed(now, *up_since_) < policy_.stable_after_ms) return;
    stt_failures_.clear();
    if (state_ != HealthState::Degraded) return;
    state_ = HealthState::Healthy;
    degraded_since_.reset();
    banner_off(out);
}

// Makes the transitions that only the passing of time brings about. Its conditions and those of
// next_wakeup must change together, or a due step gets no wake-up or a wake-up finds nothing to
// do.
void DgHealth::follow_up(std::uint64_t now, Out& out) {
    settle(now, out);
    // Connected again, not yet for long: neither the banner nor the give-up is due while it holds.
    if (state_ == HealthState::Degraded && up_since_) return;
    if (state_ == HealthState::Degraded && degraded_since_) {
        const std::uint64_t e = elapsed(now, *degraded_since_);
        // When both delays have passed at once, the banner goes out here and the trip does not
        // repeat it. Outside Auto mode the state stays Degraded for as long as the trouble lasts.
        if (e >= policy_.banner_delay_ms) banner_on(out);
        if (e >= policy_.degraded_failover_ms && preference_ == EngineMode::Auto)
            trip(limited_only_ ? kTextRateLimited : kTextUnreachable, now, out);
        return;
    }
    if (state_ == HealthState::OnDevice || state_ == HealthState::Probing) {
        // Checked before starting a probe: when only the minimum time offline was missing, the
        // earlier successes suffice and another probe would be needless.
        if (return_ready(now)) {
            state_ = HealthState::CloudReady;
            next_probe_.reset();
            return;
        }
        if (preference_ != EngineMode::OnDevice && !fatal_ && !probe_in_flight_ && next_probe_ &&
            now >= *next_probe_) {
            state_ = HealthState::Probing;
            probe_in_flight_ = true;
            next_probe_.reset();
            out.emplace_back(ha::StartProbe{});
        }
    }
}

// With a banner delay of 3000, a failover delay of 20000 and trouble since 1000, this gives 4000
// first. Once the banner is up it gives 21000 in Auto mode and nothing in the other modes, where
// no further step is due.
std::optional<std::uint64_t> DgHealth::next_wakeup() const {
    // While the connection holds, the banner and the failover are suspended, so the end of the
    // stable time is all there is to wait for.
    if (state_ == HealthState::Degraded && up_since_) return plus(*up_since_, policy_.stable_after_ms);
    if (state_ == HealthState::Degraded && degraded_since_) {
        if (banner_)
            return preference_ == EngineMode::Auto
                       ? std::optional(plus(*degraded_since_, policy_.degraded_failover_ms))
                       : std::nullopt;
        std::uint64_t at = plus(*degraded_since_, policy_.banner_delay_ms);
        if (preference_ == EngineMode::Auto)
            at = std::min(at, plus(*degraded_since_, policy_.degraded_failover_ms));
        return at;
    }
    if (state_ != HealthState::OnDevice && state_ != HealthState::Probing) return std::nullopt;
    std::optional<std::uint64_t> best;
    auto offer = [&best](std::uint64_t t) {
        if (!best || t < *best) best = t;
    };
    // Only times at which the follow-up can act, so a due time never asks for Ticks in a loop.
    if (next_probe_ && !probe_in_flight_ && !fatal_ && preference_ != EngineMode::OnDevice)
        offer(*next_probe_);
    // With enough successes in, what remains is the minimum time offline. This can fall before the
    // next probe, and the earlier of the two wins.
    if (!fatal_ && probe_successes_ >= probes_needed() && failed_since_)
        offer(quick_return_ ? *failed_since_ : plus(*failed_since_, policy_.min_offline_ms));
    return best;
}

}  // namespace mrm::voice::speech
