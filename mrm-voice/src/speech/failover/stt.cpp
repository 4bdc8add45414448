// The speech-to-text failover task, its recognizer slots, its handle and the Flux provider.
#include "mrm/voice/speech/failover/stt.hpp"

#include <boost/asio/strand.hpp>

#include <mrm/log/log.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/rt/select.hpp>
#include <mrm/rt/timer.hpp>
#include <mrm/voice/speech/messages.hpp>

#include "speech/failover/stt_slots.hpp"
#include "speech/failover/task_common.hpp"

namespace mrm::voice::speech::failover {

namespace ha = health_action;
namespace he = health_event;
namespace en = engine_notice;
namespace stt = conv::engine::stt;
using audio::EngineError;

namespace {
const log::Logger lg("mrm_voice::failover::stt");
}

// ---- slots ----

void SttSlots::stop_cloud() {
    // The engine is moved out first, so the slot is already empty when close() runs. Dropping the
    // receivers afterwards discards events and notices still waiting, so nothing from the old
    // recognizer is forwarded later.
    if (auto e = std::move(cloud)) e->close();
    cloud_events.reset();
    cloud_notices.reset();
}

void SttSlots::stop_local() {
    if (auto e = std::move(local)) e->close();
    local_events.reset();
}

// Returns false in on-device mode or when the provider cannot start an engine, and leaves the
// current recognizer in place in both cases.
bool SttSlots::start_cloud() {
    if (mode == EngineMode::OnDevice) return false;
    auto engine = provider->start();
    if (!engine) return false;
    (void)engine->configure(tuning);
    cloud_notices = engine->take_notices();
    cloud_events = engine->take_events();
    // Both queues must ring the task's bell, or it would sleep through their items until the next
    // timer.
    cloud_notices->attach(bell);
    cloud_events->attach(bell);
    // The new recognizer is installed before the old one is closed, so the slot does not pass
    // through an empty state.
    if (auto old = std::exchange(cloud, std::move(engine))) old->close();
    // The recognizer was started from the provider's current key, so a pending key change is
    // covered.
    cloud_stale = false;
    return true;
}

// Calling this with a local engine already running changes nothing and returns its id. An empty
// result means there is no on-device engine to listen.
std::optional<EngineId> SttSlots::start_local() {
    if (local) return local->id();
    auto engine = provider->make_local();
    if (!engine) return std::nullopt;
    (void)engine->configure(tuning);
    const EngineId id = engine->id();
    local_events = engine->take_events();
    local_events->attach(bell);
    if (auto old = std::exchange(local, std::move(engine))) old->close();
    return id;
}

// Notices are sent without waiting, and one that finds the queue full or closed is dropped. The
// events in SttTask::emit wait for room instead.
void SttSlots::notify(EngineNotice n) {
    (void)to_supervisor.try_send(std::move(n));
}

// ---- the task ----

namespace {

// The state of one failover coroutine. spawn() runs it on a strand, so these fields need no lock,
// although a command, an event and a timer may all change them.
struct SttTask {
    SttSlots s;
    DgHealth health;
    rt::Clock* clock;
    rt::Executor ex;
    rt::SteadyTime created;
    std::optional<rt::SteadyTime> probe_deadline;
    rt::Receiver<SttCommand> commands;
    rt::WatchReceiver<bool> shutdown;
    rt::Sender<SttEvent> events;
    BusyFlag busy;
    std::shared_ptr<UsageMeter> meter;
    // Holds a value while a probe is running, and start_probe refuses a second one until it is
    // cleared.
    std::optional<rt::OneshotReceiver<ProbeResult>> probe;
    // Set at a start of turn and cleared when the turn ends or is given up. While it is true the
    // task does not move back to the cloud.
    bool turn_open = false;
    // The cloud recognizer's socket is up; audio sent while it is not waits in its queue, and
    // speech among it that the service never gets is a turn lost all the same.
    bool connected = false;
    bool unheard_voice = false;
    // The recognizer lost its socket holding speech or a turn the service had not answered; the
    // next socket gets it (or the recognizer says it is lost), so only a give-up before then loses it.
    bool unanswered_speech = false;
    std::string last_trip;  // the reason of the last fail-over, for its announcement
    // The last state told to the supervisor, kept so that an unchanged state is not reported
    // again.
    std::optional<HealthState> announced;

    // The clock is kept as a plain pointer and must outlive the task.
    SttTask(std::unique_ptr<SttProvider> provider, SttFailoverConfig cfg, FailoverSite site,
            rt::Receiver<SttCommand> cmds, rt::WatchReceiver<bool> stop, rt::Sender<SttEvent> ev,
            rt::Sender<EngineNotice> notices)
        : health(cfg.policy, cfg.preference),
          clock(site.clock),
          ex(site.executor),
          created(site.clock->now()),
          commands(std::move(cmds)),
          shutdown(std::move(stop)),
          events(std::move(ev)),
          busy(std::move(cfg.busy_flag)),
          meter(std::move(cfg.usage_meter)) {
        s.provider = std::move(provider);
        s.mode = cfg.preference;
        s.tuning = std::move(cfg.turn);
        s.to_supervisor = std::move(notices);
    }

    // The health logic counts time in milliseconds from the creation of the task. ScheduleProbe
    // hands back times on the same scale.
    std::uint64_t now_ms() const { return ms_since(created, clock->now()); }
    // Going back to the cloud needs a ready cloud, no open turn and a busy flag that is off. A
    // missing flag counts as not busy.
    bool may_return() const {
        return health.state() == HealthState::CloudReady && !turn_open && !(busy && busy->load());
    }
    std::optional<FailureKind> fatal() const { return health.fatal(); }

    // Waits for a free slot, so a slow reader holds the whole task back instead of losing text.
    rt::Task<void> emit(SttEvent e) {
        auto sent = co_await events.async_send(std::move(e));
        (void)sent;  // a supervisor that let go of its receiver gets nothing more
    }
};

rt::Task<void> apply(SttTask& t, const HealthAction& action);

// The recognizer is given up: a turn it had open, or speech sent while it had no socket, will
// never be heard, and the user is told so: to say it again when another engine listens, else to
// type it (nothing would hear it said again).
rt::Task<void> lose_open_turn(SttTask& t, bool heard_again) {
    // The flags are cleared whether or not something was lost, and before the message goes out, so
    // a second give-up does not report the same turn twice.
    const bool lost = t.turn_open || t.unheard_voice || t.unanswered_speech;
    t.turn_open = false;
    t.unheard_voice = false;
    t.unanswered_speech = false;
    if (!lost) co_return;
    SttEvent e =
        stt::Error{std::string(heard_again ? kLostTurnLine : kLostTurnTypeLine), false, FailureKind::Network};
    co_await t.emit(std::move(e));
}

// Feeds one event to the health logic and carries out the actions it returns. If the cloud is then
// ready and nothing is in the way, a second round sends SafeToReturn at once instead of waiting
// for the ticker. Two rounds are the limit, so the function cannot loop on its own results.
rt::Task<void> health_event_(SttTask& t, HealthEvent e) {
    for (int round = 0; round < 2; ++round) {
        const auto actions = t.health.on_event(e, t.now_ms());
        // The mode is refreshed before the actions run, because start_cloud reads it to decide
        // whether it may start.
        t.s.mode = t.health.preference();
        for (const auto& a : actions) co_await apply(t, a);
        if (t.announced != t.health.state()) {
            t.announced = t.health.state();
            t.s.notify(en::HealthStateChanged{t.health.state(), SpeechSide::Stt});
        }
        if (round != 0 || !t.may_return()) break;
        e = he::SafeToReturn{};
    }
}

void start_probe(SttTask& t) {
    if (t.health.preference() == EngineMode::OnDevice || t.probe) return;
    auto [tx, rx] = rt::oneshot<ProbeResult>();
    rx.attach(t.s.bell);
    t.probe = std::move(rx);
    // The probe runs as a task of its own and answers through the one-shot channel. If it ends
    // without an answer the channel closes, and the main loop counts that as a network failure.
    rt::spawn(t.ex, run_probe(t.s.provider->probe(probe_hold(t.clock, t.health)), std::move(tx)));
}

// Carries out one decision of the health logic. Engines are changed before the user and the
// supervisor are told, so what they hear describes what is already running.
rt::Task<void> apply(SttTask& t, const HealthAction& action) {
    if (auto* d = std::get_if<ha::Degraded>(&action)) {
        t.s.notify(en::Degraded{SpeechSide::Stt, d->on, d->limited});
    } else if (std::holds_alternative<ha::WarmLocal>(action)) {
        t.s.provider->warm_local();
    } else if (auto* f = std::get_if<ha::FailOver>(&action)) {
        t.last_trip = f->message;
        // The cloud stops first, then the local engine is tried, and the lost turn is reported
        // last, because its wording depends on whether something can listen again. The reader thus
        // sees the lost turn before the switch.
        t.s.stop_cloud();
        const auto id = t.s.start_local();
        co_await lose_open_turn(t, id.has_value());
        if (id) {
            SttEvent sw = stt::EngineSwitched{*id, f->message};
            co_await t.emit(std::move(sw));
            t.s.notify(en::Switched{*id, SpeechSide::Stt, f->message});
        } else {
            std::string text = without_voice_text(SpeechSide::Stt, f->message);
            lg.warn("stt: typing only", log::kv("reason", f->message));
            // A refused key or credit, a limit or a refused request keeps its own kind, so it never
            // reads as a network fault.
            SttEvent err = stt::Error{text, true, t.fatal().value_or(trip_kind(f->message))};
            co_await t.emit(std::move(err));
            t.s.notify(en::Switched{std::nullopt, SpeechSide::Stt, std::move(text)});
        }
    } else if (auto* g = std::get_if<ha::GoOffline>(&action)) {
        // No engine takes over here, so the user is asked to type the lost turn.
        co_await lose_open_turn(t, false);
        t.s.stop_cloud();
        std::string text = without_voice_text(SpeechSide::Stt, g->message);
        SttEvent err = stt::Error{text, true, t.fatal().value_or(trip_kind(g->message))};
        co_await t.emit(std::move(err));
        t.s.notify(en::Switched{std::nullopt, SpeechSide::Stt, std::move(text)});
    } else if (auto* ff = std::get_if<ha::FatalFailure>(&action)) {
        t.s.notify(en::FatalFailure{ff->kind, SpeechSide::Stt});
    } else if (std::holds_alternative<ha::FatalCleared>(action)) {
        t.s.notify(en::FatalCleared{SpeechSide::Stt});
    } else if (std::holds_alternative<ha::StartProbe>(action)) {
        start_probe(t);
    } else if (std::holds_alternative<ha::ReturnToCloud>(action)) {
        t.s.stop_local();
        // The connection flag is reset only when a new recognizer is about to be started. One that
        // is still present keeps its socket state, and no switch is announced for it.
        if (!t.s.cloud) t.connected = false;
        if (!t.s.cloud && t.s.start_cloud()) {
            const EngineId id = t.s.cloud->id();
            SttEvent sw = stt::EngineSwitched{id, std::string(kTextBack)};
            co_await t.emit(std::move(sw));
            t.s.notify(en::Switched{id, SpeechSide::Stt, std::string(kTextBack)});
        }
    } else if (std::holds_alternative<ha::RestartCloud>(action)) {
        t.connected = false;
        // After a key change, or with no recognizer at all, a new one is started so that it picks
        // up the provider's current key. Otherwise the existing one is told to reconnect.
        if (t.s.cloud_stale || !t.s.cloud) {
            t.s.stop_cloud();
            t.s.start_cloud();
        } else {
            (void)t.s.cloud->reconnect();
        }
    } else if (auto* sp = std::get_if<ha::ScheduleProbe>(&action)) {
        // at_ms counts from the creation of the task, so 30000 means 30 seconds after created, not
        // after now.
        t.probe_deadline = t.created + std::chrono::milliseconds(sp->at_ms);
    } else if (auto* an = std::get_if<ha::Announce>(&action)) {
        // Without an on-device engine a fail-over is typing only, whatever the machine's text says.
        const bool given_up = t.health.state() != HealthState::Healthy &&
                              t.health.state() != HealthState::Degraded &&
                              t.health.state() != HealthState::CloudReady;
        std::string text =
            given_up && !t.s.local ? without_voice_text(SpeechSide::Stt, t.last_trip) : an->text;
        t.s.notify(en::Announce{SpeechSide::Stt, std::move(text)});
    }
}

// Follows the turn state while passing the event on. The event is sent before the return check, so
// the end of a turn reaches the reader ahead of an engine switch that it makes possible.
rt::Task<void> forward(SttTask& t, SttEvent e) {
    if (std::holds_alternative<stt::StartOfTurn>(e)) {
        t.turn_open = true;
    } else if (std::holds_alternative<stt::EndOfTurn>(e) || std::holds_alternative<stt::EndOfTurnEmpty>(e)) {
        t.turn_open = false;
    } else if (auto* err = std::get_if<stt::Error>(&e); err && !err->fatal && err->message == kLostTurnLine) {
        // The recognizer itself has reported the lost turn, so clearing both flags keeps
        // lose_open_turn from reporting it again. The match is on the message text, so the
        // recognizer must send exactly kLostTurnLine.
        t.turn_open = false;
        t.unanswered_speech = false;
    }
    co_await t.emit(std::move(e));
    if (t.may_return()) co_await health_event_(t, he::SafeToReturn{});
}

// Handles one queued command. Those that can change which engine runs go through health_event_, so
// the health logic stays the one place that decides on a switch.
rt::Task<void> command(SttTask& t, SttCommand c) {
    if (auto* a = std::get_if<stt_cmd::Audio>(&c)) {
        // Looks for speech only while the cloud socket is down and none has been found yet. One
        // sample at or beyond the peak in either direction is enough, while quiet blocks leave the
        // flag off, so silence is not reported as a lost turn.
        if (t.s.cloud && !t.connected && !t.unheard_voice)
            t.unheard_voice = std::any_of(a->samples.begin(), a->samples.end(), [](std::int16_t v) {
                return v >= kUnheardVoicePeak || v <= -kUnheardVoicePeak;
            });
        if (t.s.cloud) {
            // The meter counts milliseconds at 16 samples each, so a block of 320 samples adds 20.
            // Audio the recognizer did not accept is not counted, and neither is audio for the
            // local engine.
            if (t.s.cloud->send_audio(a->samples) && t.meter) t.meter->stt_ms += a->samples.size() / 16;
        } else if (t.s.local) {
            (void)t.s.local->send_audio(a->samples);
        }
    } else if (std::holds_alternative<stt_cmd::ForceEndTurn>(c)) {
        SttEngine* e = t.s.cloud ? t.s.cloud.get() : t.s.local.get();
        // With no engine, or one that declines, an empty end of turn is sent so that the requester
        // still gets an answer. It does not go through forward(), so a pending return to the cloud
        // waits for the ticker.
        if (!e || !e->force_end_turn()) {
            t.turn_open = false;
            SttEvent empty = stt::EndOfTurnEmpty{};
            co_await t.emit(std::move(empty));
        }
    } else if (auto* cf = std::get_if<stt_cmd::Configure>(&c)) {
        // The tuning is stored as well as passed on, because engines started later are configured
        // from this copy.
        t.s.tuning = cf->tuning;
        if (t.s.cloud) (void)t.s.cloud->configure(t.s.tuning);
        if (t.s.local) (void)t.s.local->configure(t.s.tuning);
    } else if (auto* p = std::get_if<stt_cmd::SetPreference>(&c)) {
        co_await health_event_(t, he::PreferenceChanged{p->mode});
    } else if (auto* k = std::get_if<stt_cmd::SetApiKey>(&c)) {
        t.s.provider->set_api_key(std::move(k->key));
        // The flag must be set before the event, since a resulting RestartCloud reads it to choose
        // between a new recognizer and a plain reconnect.
        t.s.cloud_stale = true;
        co_await health_event_(t, he::CredentialsChanged{});
    } else if (auto* ep = std::get_if<stt_cmd::SetEndpoint>(&c)) {
        // This changes the provider alone; the running recognizer is not touched here.
        t.s.provider->set_endpoint(ep->endpoint);
    } else if (std::holds_alternative<stt_cmd::RetryNow>(c)) {
        co_await health_event_(t, he::RetryNow{});
    }
}

// The task's main loop. It owns its state by value, starts the first engine, then serves commands,
// notices, events, probes and timers until shutdown, and closes both engines on the way out.
rt::Task<void> run_stt_failover(SttTask t) {
    t.commands.attach(t.s.bell);
    t.shutdown.attach(t.s.bell);
    if (t.health.preference() == EngineMode::OnDevice) {
        // On-device mode starts its engine directly, without a health action, so the switch or the
        // typing-only state has to be announced here.
        if (auto id = t.s.start_local()) {
            SttEvent sw = stt::EngineSwitched{*id, std::string(kTextOnDeviceMode)};
            co_await t.emit(std::move(sw));
        } else {
            std::string text = without_voice_text(SpeechSide::Stt, kTextOnDeviceMode);
            SttEvent err = stt::Error{text, true, FailureKind::Network};
            co_await t.emit(std::move(err));
            t.s.notify(en::Switched{std::nullopt, SpeechSide::Stt, std::move(text)});
        }
    } else {
        t.s.start_cloud();
    }
    t.announced = t.health.state();
    t.s.notify(en::HealthStateChanged{t.health.state(), SpeechSide::Stt});
    rt::Interval ticker(*t.clock, kSttReturnTicker, t.clock->now() + kSttReturnTicker, rt::MissedTick::skip);

    for (;;) {
        // Each pass handles at most one item and starts over, so shutdown is checked first, then
        // commands, then the recognizer's notices ahead of its events. The task sleeps only after
        // a pass that found nothing to do. A vanished handle counts as shutdown.
        if (*t.shutdown.borrow() || !t.shutdown.sender_alive()) break;
        if (auto c = t.commands.try_recv()) {
            co_await command(t, std::move(*c));
            continue;
        } else if (c.error() == rt::RecvError::closed) {
            break;
        }
        if (t.s.cloud_notices) {
            if (auto n = t.s.cloud_notices->try_recv()) {
                // Every connection report of the recognizer is about speech-to-text.
                if (std::holds_alternative<notice::Connected>(*n)) {
                    // What waited in the recognizer's queue goes out now; its turns are followed.
                    t.connected = true;
                    t.unheard_voice = false;
                    t.unanswered_speech = false;
                    co_await health_event_(t, he::Success{});
                } else if (auto* f = std::get_if<notice::ConnectFailed>(&*n)) {
                    t.connected = false;
                    co_await health_event_(t, he::SttFailure{f->kind});
                } else if (auto* d = std::get_if<notice::Dropped>(&*n)) {
                    t.connected = false;
                    // An earlier loss is kept, so a second drop outside a turn does not erase it
                    // while the speech is still unanswered.
                    t.unanswered_speech = t.unanswered_speech || d->mid_turn;
                    co_await health_event_(t, he::SttFailure{d->kind});
                } else {
                    t.connected = false;  // closed while idle: the next audio connects again
                }
                continue;
            } else if (n.error() == rt::RecvError::closed) {
                // A closed queue would report closed on each pass, so it is dropped and no longer
                // polled.
                t.s.cloud_notices.reset();
            }
        }
        if (t.s.cloud_events) {
            if (auto e = t.s.cloud_events->try_recv()) {
                co_await forward(t, std::move(*e));
                continue;
            } else if (e.error() == rt::RecvError::closed) {
                t.s.cloud_events.reset();
            }
        }
        if (t.s.local_events) {
            if (auto e = t.s.local_events->try_recv()) {
                co_await forward(t, std::move(*e));
                continue;
            } else if (e.error() == rt::RecvError::closed) {
                t.s.local_events.reset();
            }
        }
        if (t.probe) {
            auto r = t.probe->try_recv();
            // A result and a closed channel both end the probe. An error of another kind means it
            // is still running.
            if (r || r.error() == rt::RecvError::closed) {
                // Cleared before the health event, because the resulting actions may ask for a new
                // probe and start_probe refuses while this one is held.
                t.probe.reset();
                HealthEvent ev = he::ProbeSucceeded{};
                if (!r) {
                    lg.warn("stt probe task ended without an answer");
                    ev = he::ProbeFailed{FailureKind::Network};
                } else if (!*r) {
                    lg.info("stt probe failed", log::kv("reason", r->error().message));
                    ev = he::ProbeFailed{r->error().kind};
                }
                co_await health_event_(t, std::move(ev));
                continue;
            }
        }
        const auto now = t.clock->now();
        if (t.probe_deadline && now >= *t.probe_deadline) {
            // Cleared before the tick is handled, since the tick may schedule the next probe and
            // clearing afterwards would erase that new deadline.
            t.probe_deadline.reset();
            co_await health_event_(t, he::Tick{});
            continue;
        }
        if (ticker.poll(now)) {
            // The busy flag is not attached to the bell, so this regular check is what notices
            // that it went off.
            if (t.may_return()) co_await health_event_(t, he::SafeToReturn{});
            continue;
        }
        // Sleeps until the bell rings or the nearer of the two timers is due.
        const auto wake = earlier(t.probe_deadline, ticker.deadline());
        co_await t.s.bell.wait(*t.clock, wake);
    }
    t.s.stop_cloud();
    t.s.stop_local();
    t.probe.reset();
}

}  // namespace

// ---- the handle ----

std::unique_ptr<SttHandle> SttFailover::spawn(std::unique_ptr<SttProvider> provider, SttFailoverConfig config,
                                              FailoverSite site) {
    // Makes four channels and keeps the outer ends in the handle: commands and shutdown going in,
    // events and notices coming out. The inner ends move into the task.
    auto [ctx, crx] = rt::channel<SttCommand>(kSttCommandSlots);
    auto [etx, erx] = rt::channel<SttEvent>(kSttFailoverEventSlots);
    auto [ntx, nrx] = rt::channel<EngineNotice>(kEngineNoticeSlots);
    auto [stx, srx] = rt::watch<bool>(false);
    std::unique_ptr<SttHandle> h(new SttHandle());
    h->commands_ = std::move(ctx);
    h->shutdown_ = std::move(stx);
    h->events_ = std::move(erx);
    h->notices_ = std::move(nrx);
    // The strand replaces the executor before the task is built, because the task copies it and
    // starts its probes there too. They therefore do not run at the same time as the main loop.
    site.executor = boost::asio::make_strand(site.executor);
    SttTask task(std::move(provider), std::move(config), site, std::move(crx), std::move(srx), std::move(etx),
                 std::move(ntx));
    rt::spawn(site.executor,
              [t = std::move(task)]() mutable -> rt::Task<void> { co_await run_stt_failover(std::move(t)); });
    return h;
}

SttHandle::~SttHandle() {
    close();
}

// Only signals the task and does not wait for it to finish. Repeated calls do nothing, which lets
// the destructor call it after an explicit close.
void SttHandle::close() {
    if (closed_) return;
    closed_ = true;
    shutdown_.send(true);
}

// Queues without waiting. A command that does not fit comes back as queue_full, which may be
// retried, while closed is final.
EngineResult SttHandle::queue(SttCommand c) {
    if (closed_) return std::unexpected(EngineError::closed());
    auto sent = commands_.try_send(std::move(c));
    if (sent) return {};
    return std::unexpected(sent.error().kind == rt::SendErrorKind::closed ? EngineError::closed()
                                                                          : EngineError::queue_full());
}

EngineResult SttHandle::send_audio(std::span<const std::int16_t> samples) {
    if (closed_ || commands_.is_closed()) return std::unexpected(EngineError::closed());
    // Audio leaves the last slots free for commands. If the reserve were 4, audio would be refused
    // once 4 slots remain, while a key change or a forced end of turn would still fit.
    if (commands_.free() <= kSttAudioReserve) return std::unexpected(EngineError::queue_full());
    // The samples are copied because the caller's buffer may be reused before the task reads them.
    return queue(stt_cmd::Audio{std::vector<std::int16_t>(samples.begin(), samples.end())});
}
EngineResult SttHandle::force_end_turn() {
    return queue(stt_cmd::ForceEndTurn{});
}
EngineResult SttHandle::configure(TurnTuning tuning) {
    return queue(stt_cmd::Configure{std::move(tuning)});
}
EngineResult SttHandle::set_preference(EngineMode mode) {
    return queue(stt_cmd::SetPreference{mode});
}
EngineResult SttHandle::set_api_key(net::SecretString key) {
    return queue(stt_cmd::SetApiKey{std::move(key)});
}
EngineResult SttHandle::set_endpoint(DeepgramEndpoint endpoint) {
    return queue(stt_cmd::SetEndpoint{std::move(endpoint)});
}
EngineResult SttHandle::retry_now() {
    return queue(stt_cmd::RetryNow{});
}
rt::Receiver<SttEvent> SttHandle::take_events() {
    return take_once(events_);
}
rt::Receiver<EngineNotice> SttHandle::take_notices() {
    return take_once(notices_);
}

// ---- the Flux provider ----

std::unique_ptr<SttEngine> FluxSttProvider::start() {
    return FluxStt::spawn(config_, deps_);
}

// The probe is built from the same configuration that start() uses, so it tests the current
// address, tuning and key.
ProbeTask FluxSttProvider::probe(ProbeHold hold) {
    return probe_ws(flux_stt::listen_url(config_.ws_base, config_.tuning(), config_.mip_opt_out),
                    config_.api_key, config_.timings.io_timeout, deps_.connect, hold);
}

void FluxSttProvider::set_api_key(net::SecretString key) {
    // The old key is erased before it is replaced. The new one applies to later starts and probes
    // made from this configuration.
    config_.api_key.wipe();
    config_.api_key = std::move(key);
}

// Both bases change together so that they name the same host. The key stored inside the endpoint
// is not taken over; it changes through set_api_key.
void FluxSttProvider::set_endpoint(const DeepgramEndpoint& endpoint) {
    config_.ws_base = endpoint.ws_base();
    config_.http_base = endpoint.http_base();
}

}  // namespace mrm::voice::speech::failover
