// The synthesis failover task, its handle, the spoken-text estimate and the cloud provider.
#include "mrm/voice/speech/failover/tts.hpp"

#include <algorithm>
#include <unordered_map>

#include <boost/asio/strand.hpp>

#include <mrm/log/log.hpp>
#include <mrm/rt/oneshot.hpp>
#include <mrm/rt/select.hpp>
#include <mrm/voice/speech/messages.hpp>
#include "speech/tts/aura.hpp"

#include "speech/failover/task_common.hpp"

namespace mrm::voice::speech::failover {

namespace ha = health_action;
namespace he = health_event;
namespace en = engine_notice;
namespace te = tts::tts_event;
using audio::EngineError;

std::vector<std::string> estimate_spoken(std::span<const std::string> pieces, std::uint64_t audio_ms,
                                         float speed) {
    if (audio_ms == 0) return {pieces.begin(), pieces.end()};
    const double s = std::clamp(static_cast<double>(speed), 0.5, 1.5);
    const double budget = s * (static_cast<double>(audio_ms) / 1000.0) * 14.0;
    double sum = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        std::size_t chars = 0;
        for (unsigned char c : pieces[i])
            if ((c & 0xC0) != 0x80) ++chars;
        sum += static_cast<double>(chars) + 1.0;
        if (budget < sum) return {pieces.begin() + static_cast<std::ptrdiff_t>(i), pieces.end()};
    }
    return {};
}

namespace {

const log::Logger tts_failover_log("mrm_voice::failover::tts");

struct Record {
    std::string voice;
    std::vector<std::string> pieces;
    std::uint64_t audio_ms = 0;
    std::uint64_t seq = 0;                   // begin order: lines are spoken oldest first
    std::optional<rt::SteadyTime> ended_at;  // its text complete (again, after a move)
    float speed = 1.0f;
    bool ended = false;
    bool on_cloud = false;
    bool started = false;   // Started went to the supervisor
    bool sounding = false;  // its present engine has started it
    // When its present engine started it: audio is due within the grace from then.
    std::optional<rt::SteadyTime> started_at;
    // When the audio its present engine has sent would have played out, had each piece been
    // played as it came: an engine that stops sending mid-line is waited for from there.
    std::optional<rt::SteadyTime> heard_until;
    std::uint8_t attempts = 0;
    // Refused by the cloud before it sounded: asked again at this time, or ended with `refusal`.
    std::optional<rt::SteadyTime> retry_at;
    std::string refusal;
};

// A cancelled line whose engine has not yet sent its last event for it: what the engine still
// sends for it is dropped, so no late audio and no second Interrupted reach the supervisor.
struct Draining {
    tts::Utt utt = 0;
    bool on_cloud = false;
    rt::SteadyTime since{};
};

std::optional<tts::Utt> utt_of(const tts::TtsEvent& e) {
    return std::visit(
        [](const auto& x) -> std::optional<tts::Utt> {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, te::Error>)
                return x.utt;
            else
                return x.utt;
        },
        static_cast<const tts::TtsEvent::variant&>(e));
}
bool is_last_event(const tts::TtsEvent& e) {
    return std::holds_alternative<te::Finished>(e) || std::holds_alternative<te::Interrupted>(e) ||
           std::holds_alternative<te::Error>(e);
}

struct TtsTask {
    DgHealth health;
    rt::Clock* clock;
    rt::Executor ex;
    rt::SteadyTime created;
    std::optional<rt::SteadyTime> probe_deadline;
    std::unique_ptr<TtsProvider> provider;
    std::unordered_map<tts::Utt, Record> records;
    std::vector<Draining> draining;
    rt::Receiver<TtsCommand> commands;
    rt::WatchReceiver<bool> shutdown;
    rt::Sender<tts::TtsEvent> events;
    rt::Sender<EngineNotice> notices;
    BusyFlag busy;
    std::shared_ptr<UsageMeter> meter;
    std::unique_ptr<tts::TtsEngine> cloud;
    std::optional<rt::Receiver<tts::TtsEvent>> cloud_events;
    std::optional<rt::Receiver<ServiceNotice>> cloud_status;
    std::unique_ptr<tts::TtsEngine> local;
    std::optional<rt::Receiver<tts::TtsEvent>> local_events;
    std::optional<rt::OneshotReceiver<ProbeResult>> probe;
    bool cloud_stale = false;
    bool redialled = false;          // a lost cloud socket was connected again; the next line allows another
    bool restart_when_idle = false;  // a key change waits for the cloud's lines to end
    bool switch_when_free = false;   // another engine was chosen while the cloud held lines
    std::chrono::milliseconds line_grace;
    std::string last_trip;  // the reason of the last fail-over, for its announcement
    std::uint64_t next_seq = 0;
    std::optional<rt::SteadyTime> redial_at;  // a refused or lost cloud is connected again then
    std::uint32_t redial_step = 0;
    std::optional<tts::Utt> watched;  // the oldest line in flight, since `watched_since`
    rt::SteadyTime watched_since{};
    std::optional<HealthState> announced;
    rt::Doorbell bell;

    TtsTask(std::unique_ptr<TtsProvider> p, TtsFailoverConfig cfg, FailoverSite site,
            rt::Receiver<TtsCommand> cmds, rt::WatchReceiver<bool> stop, rt::Sender<tts::TtsEvent> ev,
            rt::Sender<EngineNotice> nt)
        : health(cfg.policy, cfg.preference),
          clock(site.clock),
          ex(site.executor),
          created(site.clock->now()),
          provider(std::move(p)),
          commands(std::move(cmds)),
          shutdown(std::move(stop)),
          events(std::move(ev)),
          notices(std::move(nt)),
          busy(std::move(cfg.busy_flag)),
          meter(std::move(cfg.usage_meter)),
          line_grace(cfg.line_grace) {}

    std::uint64_t now_ms() const { return ms_since(created, clock->now()); }
    bool idle() const { return records.empty() && draining.empty(); }
    void update_busy() {
        if (busy) busy->store(!idle());
    }
    void notify(EngineNotice n) { (void)notices.try_send(std::move(n)); }
    rt::Task<void> emit(tts::TtsEvent e) {
        auto sent = co_await events.async_send(std::move(e));
        (void)sent;
    }
    tts::TtsEngine* owner(const Record& r) const { return r.on_cloud ? cloud.get() : local.get(); }
    bool cloud_in_use() const {
        return cloud && (health.state() == HealthState::Healthy || health.state() == HealthState::Degraded);
    }
    bool any_owned(bool by_cloud) const {
        return std::any_of(records.begin(), records.end(),
                           [&](const auto& kv) { return kv.second.on_cloud == by_cloud; });
    }

    bool start_cloud() {
        if (health.preference() == EngineMode::OnDevice) return false;
        auto engine = provider->start();
        if (!engine) return false;
        cloud_status = engine->take_notices();
        cloud_events = engine->take_events();
        cloud_status->attach(bell);
        cloud_events->attach(bell);
        if (auto old = std::exchange(cloud, std::move(engine))) old->close();
        std::erase_if(draining, [](const Draining& d) { return d.on_cloud; });
        cloud_stale = false;
        return true;
    }
    bool ensure_local() {
        if (!local) {
            local = provider->make_local();
            if (!local) return false;
            local_events = local->take_events();
            local_events->attach(bell);
        }
        return true;
    }
    // Nothing more comes from a stopped engine, so its cancelled lines stop waiting too.
    void stop_cloud() {
        if (auto e = std::move(cloud)) e->close();
        cloud_events.reset();
        cloud_status.reset();
        std::erase_if(draining, [](const Draining& d) { return d.on_cloud; });
        update_busy();
    }
    void stop_local() {
        if (auto e = std::move(local)) e->close();
        local_events.reset();
        std::erase_if(draining, [](const Draining& d) { return !d.on_cloud; });
        update_busy();
    }
};

rt::Task<void> health_event_(TtsTask& t, HealthEvent e);

// Nothing reopens a synthesis socket by itself, so a lost one (say at a stop) would leave the side in
// trouble until the next line: the banner up and, under Auto, the fail-over due 10 s later, the voice
// given up while the service is fine. Connecting again at once tells the health machine whether the
// service is there; once per line, so a service that drops every socket is not called in a loop.
bool redial_after_drop(TtsTask& t, FailureKind kind) {
    if (!is_retryable(kind) || t.redialled || !t.cloud_in_use()) return false;
    t.redialled = true;
    tts_failover_log.info("tts: the lost socket is connected again");
    (void)t.cloud->prewarm();
    return true;
}

// Nothing else calls a refused or lost cloud again before the next line: the banner would say
// "Still trying" while nothing tries, and under Auto one refusal would give the voice up 10 s later
// however well the service answers by then. It is connected again on a growing delay instead.
void schedule_redial(TtsTask& t, FailureKind kind) {
    if (!is_retryable(kind) || !t.cloud_in_use()) return;
    const auto delay = std::min<rt::Duration>(
        kRedialDelay * (1u << std::min<std::uint32_t>(t.redial_step, 8)), kRedialDelayMax);
    ++t.redial_step;
    t.redial_at = t.clock->now() + delay;
}

// The engine chosen last takes over once the running one holds no line: what it is speaking ends
// on it, and lines it was told to drop (still draining) need it no longer.
void switch_engine_if_free(TtsTask& t) {
    if (!t.switch_when_free || t.any_owned(true)) return;
    t.switch_when_free = false;
    if (!t.cloud) return;  // given up: the next start (a probe's return) uses the chosen engine
    t.stop_cloud();
    if (t.start_cloud())
        tts_failover_log.info("tts: the chosen engine takes over",
                              log::kv("engine", static_cast<int>(t.cloud->id())));
}

rt::Task<void> return_check(TtsTask& t) {
    switch_engine_if_free(t);
    if (!t.idle()) co_return;
    if (t.restart_when_idle) {
        t.restart_when_idle = false;
        if (t.cloud) {
            t.stop_cloud();
            t.start_cloud();
        }
    }
    if (t.health.state() == HealthState::CloudReady) co_await health_event_(t, he::SafeToReturn{});
}

// Hands the rest of the line to an engine; false when none can take it (the record is then gone).
bool resynthesize(TtsTask& t, tts::Utt utt) {
    auto node = t.records.extract(utt);
    if (node.empty()) return false;
    Record rec = std::move(node.mapped());
    std::vector<std::string> rest = estimate_spoken(rec.pieces, rec.audio_ms, rec.speed);
    bool use_local = false;
    if (t.health.preference() != EngineMode::Deepgram && t.ensure_local()) use_local = true;
    if (!use_local && !t.cloud && !t.start_cloud()) {
        t.update_busy();
        return false;
    }
    rec.attempts = static_cast<std::uint8_t>(rec.attempts + 1);
    rec.on_cloud = !use_local;
    rec.pieces = rest;
    rec.audio_ms = 0;
    rec.sounding = false;
    rec.started_at.reset();
    rec.heard_until.reset();
    rec.retry_at.reset();
    if (rec.ended) rec.ended_at = t.clock->now();  // the new engine's turn starts now
    const std::string voice = use_local ? t.provider->local_voice() : rec.voice;
    const bool ended = rec.ended;
    const float speed = rec.speed;
    t.records.insert_or_assign(utt, std::move(rec));
    tts_failover_log.info("tts: re-synthesizing the rest of the line", log::kv("utt", utt),
                          log::kv("pieces", rest.size()), log::kv("local", use_local));
    tts::TtsEngine& e = use_local ? *t.local : *t.cloud;
    (void)e.begin(utt, voice, speed);
    for (const auto& piece : rest) (void)e.push_text(utt, piece);
    if (ended) (void)e.end(utt);
    return true;
}

rt::Task<void> apply(TtsTask& t, const HealthAction& action) {
    if (auto* d = std::get_if<ha::Degraded>(&action)) {
        t.notify(en::Degraded{SpeechSide::Tts, d->on, d->limited});
    } else if (std::holds_alternative<ha::WarmLocal>(action)) {
        t.provider->warm_local();
    } else if (auto* f = std::get_if<ha::FailOver>(&action)) {
        const bool local = t.ensure_local();
        // The lines losing their engine: the cloud's, and any whose engine is already gone.
        std::vector<tts::Utt> moving;
        for (const auto& [utt, rec] : t.records)
            if (rec.on_cloud || !t.owner(rec)) moving.push_back(utt);
        std::sort(moving.begin(), moving.end());
        t.stop_cloud();
        // The switch is posted before the lines it ends, so whoever reads a line's end has the
        // switch to read too (a line ended for it is told by its banner, not as a reply lost).
        std::optional<EngineId> id;
        if (t.local) id = t.local->id();
        t.last_trip = f->message;
        t.notify(en::Switched{id, SpeechSide::Tts,
                              id ? f->message : without_voice_text(SpeechSide::Tts, f->message)});
        // A line ended here says what the switch says (a preview shows it): of this side, in words.
        const std::string ended = local ? f->message : without_voice_text(SpeechSide::Tts, f->message);
        for (tts::Utt utt : moving) {
            if (local && resynthesize(t, utt)) continue;
            t.records.erase(utt);
            t.update_busy();
            tts::TtsEvent err = te::Error{ended, utt, false};
            co_await t.emit(std::move(err));
        }
        t.update_busy();
    } else if (auto* g = std::get_if<ha::GoOffline>(&action)) {
        t.stop_cloud();
        // No engine will ever finish the cloud's lines now: end each, so none is left waiting.
        std::vector<tts::Utt> orphaned;
        for (const auto& [utt, rec] : t.records)
            if (rec.on_cloud) orphaned.push_back(utt);
        std::sort(orphaned.begin(), orphaned.end());
        const std::string ended = without_voice_text(SpeechSide::Tts, g->message);
        t.notify(en::Switched{std::nullopt, SpeechSide::Tts, ended});
        for (tts::Utt utt : orphaned) {
            t.records.erase(utt);
            t.update_busy();
            tts::TtsEvent err = te::Error{ended, utt, true};
            co_await t.emit(std::move(err));
        }
    } else if (auto* ff = std::get_if<ha::FatalFailure>(&action)) {
        t.notify(en::FatalFailure{ff->kind, SpeechSide::Tts});
    } else if (std::holds_alternative<ha::FatalCleared>(action)) {
        t.notify(en::FatalCleared{SpeechSide::Tts});
    } else if (std::holds_alternative<ha::StartProbe>(action)) {
        if (t.health.preference() != EngineMode::OnDevice && !t.probe) {
            auto [tx, rx] = rt::oneshot<ProbeResult>();
            rx.attach(t.bell);
            t.probe = std::move(rx);
            rt::spawn(t.ex, run_probe(t.provider->probe(probe_hold(t.clock, t.health)), std::move(tx)));
        }
    } else if (std::holds_alternative<ha::ReturnToCloud>(action)) {
        if (!t.cloud && t.start_cloud())
            t.notify(en::Switched{t.cloud->id(), SpeechSide::Tts, std::string(kTextBack)});
        if (!t.any_owned(false)) t.stop_local();
    } else if (std::holds_alternative<ha::RestartCloud>(action)) {
        if (t.cloud && !t.cloud_stale) co_return;
        if (t.any_owned(true)) {
            t.restart_when_idle = true;  // the key changed: the new one is used once the lines end
        } else {
            t.stop_cloud();
            t.start_cloud();
        }
    } else if (auto* sp = std::get_if<ha::ScheduleProbe>(&action)) {
        t.probe_deadline = t.created + std::chrono::milliseconds(sp->at_ms);
    } else if (auto* an = std::get_if<ha::Announce>(&action)) {
        // Without an on-device engine a fail-over means no voice, whatever the machine's text says.
        const HealthState st = t.health.state();
        const bool given_up =
            st != HealthState::Healthy && st != HealthState::Degraded && st != HealthState::CloudReady;
        t.notify(en::Announce{SpeechSide::Tts, given_up && !t.local
                                                   ? without_voice_text(SpeechSide::Tts, t.last_trip)
                                                   : an->text});
    }
}

rt::Task<void> health_event_(TtsTask& t, HealthEvent e) {
    const auto actions = t.health.on_event(e, t.now_ms());
    for (const auto& a : actions) co_await apply(t, a);
    if (t.announced != t.health.state()) {
        t.announced = t.health.state();
        t.notify(en::HealthStateChanged{t.health.state(), SpeechSide::Tts});
    }
    if (t.health.state() == HealthState::CloudReady && t.idle() &&
        !std::holds_alternative<he::SafeToReturn>(e))
        co_await health_event_(t, he::SafeToReturn{});
}

rt::Task<void> command(TtsTask& t, TtsCommand c) {
    if (auto* b = std::get_if<tts_cmd::Begin>(&c)) {
        Record rec;
        rec.voice = b->voice;
        rec.speed = b->speed;
        rec.seq = t.next_seq++;
        rec.on_cloud = t.cloud_in_use();
        t.records.insert_or_assign(b->utt, rec);
        t.update_busy();
        if (rec.on_cloud) {
            t.redialled = false;
            (void)t.cloud->begin(b->utt, b->voice, b->speed);
        } else if (t.ensure_local()) {
            (void)t.local->begin(b->utt, t.provider->local_voice(), b->speed);
        } else {
            t.records.erase(b->utt);
            t.update_busy();
            tts::TtsEvent err = te::Error{std::string(kNoVoiceEngine), b->utt, true};
            co_await t.emit(std::move(err));
        }
    } else if (auto* x = std::get_if<tts_cmd::Text>(&c)) {
        auto it = t.records.find(x->utt);
        if (it == t.records.end()) co_return;
        it->second.pieces.push_back(x->text);
        if (tts::TtsEngine* e = t.owner(it->second)) (void)e->push_text(x->utt, x->text);
    } else if (auto* en_ = std::get_if<tts_cmd::End>(&c)) {
        auto it = t.records.find(en_->utt);
        if (it == t.records.end()) co_return;
        it->second.ended = true;
        it->second.ended_at = t.clock->now();
        if (tts::TtsEngine* e = t.owner(it->second)) (void)e->end(en_->utt);
    } else if (auto* k = std::get_if<tts_cmd::Cancel>(&c)) {
        auto it = t.records.find(k->utt);
        if (it == t.records.end()) co_return;
        tts::TtsEngine* e = t.owner(it->second);
        // The engine still sends its last event for the line; that and any audio before it are dropped.
        if (e && e->cancel(k->utt)) t.draining.push_back({k->utt, it->second.on_cloud, t.clock->now()});
        t.records.erase(it);
        t.update_busy();
        tts::TtsEvent ev = te::Interrupted{k->utt, 0, std::nullopt};
        co_await t.emit(std::move(ev));
        co_await return_check(t);
    } else if (std::holds_alternative<tts_cmd::StopAll>(c)) {
        if (t.cloud) (void)t.cloud->stop_all();
    } else if (auto* p = std::get_if<tts_cmd::SetPreference>(&c)) {
        co_await health_event_(t, he::PreferenceChanged{p->mode});
    } else if (auto* key = std::get_if<tts_cmd::SetApiKey>(&c)) {
        t.provider->set_api_key(std::move(key->key));
        t.cloud_stale = true;
        co_await health_event_(t, he::CredentialsChanged{});
    } else if (auto* ep = std::get_if<tts_cmd::SetEndpoint>(&c)) {
        t.provider->set_endpoint(ep->endpoint);
    } else if (std::holds_alternative<tts_cmd::RetryNow>(c)) {
        co_await health_event_(t, he::RetryNow{});
    } else if (auto* se = std::get_if<tts_cmd::SetEngine>(&c)) {
        if (t.provider->set_engine(se->engine)) t.switch_when_free = true;
        switch_engine_if_free(t);
    }
}

rt::Task<void> engine_event(TtsTask& t, tts::TtsEvent ev, bool from_cloud) {
    const std::optional<tts::Utt> utt = utt_of(ev);
    if (utt) {
        auto d = std::find_if(t.draining.begin(), t.draining.end(),
                              [&](const Draining& x) { return x.utt == *utt && x.on_cloud == from_cloud; });
        if (d != t.draining.end()) {
            if (is_last_event(ev)) {
                t.draining.erase(d);
                t.update_busy();
                co_await return_check(t);
            }
            co_return;
        }
    }
    Record* rec = nullptr;
    if (utt)
        if (auto it = t.records.find(*utt); it != t.records.end()) rec = &it->second;
    if (utt && !rec) {
        // An engine speaks only lines it was given: a line without a record has ended here
        // already (given up, or never begun), and a late start or audio must not sound again.
        tts_failover_log.debug("tts: an event for a line no longer in flight is dropped",
                               log::kv("utt", *utt));
        co_return;
    }
    const bool from_owner = rec && rec->on_cloud == from_cloud;
    if (auto* a = std::get_if<te::Audio>(&ev)) {
        if (rec && !from_owner) co_return;
        if (rec) {
            const std::uint64_t ms = a->samples.size() * 1000 / std::max<std::uint32_t>(a->sample_rate, 1);
            rec->audio_ms += ms;
            rec->sounding = true;
            const auto now = t.clock->now();
            rec->heard_until = std::max(rec->heard_until.value_or(now), now) + std::chrono::milliseconds(ms);
        }
    } else if (std::holds_alternative<te::Started>(ev)) {
        if (rec) {
            if (!from_owner) co_return;
            rec->sounding = true;
            if (!rec->started_at) rec->started_at = t.clock->now();
            if (rec->started) co_return;
            rec->started = true;
        }
    } else if (auto* f = std::get_if<te::Finished>(&ev)) {
        if (rec && !from_owner) co_return;
        if (from_cloud && t.meter && t.cloud) t.meter->tts_chars += f->chars;
        if (rec) t.records.erase(*utt);
        t.update_busy();
    } else if (std::holds_alternative<te::Interrupted>(ev)) {
        if (rec && !from_owner) co_return;
        if (rec) t.records.erase(*utt);
        t.update_busy();
    } else if (auto* er = std::get_if<te::Error>(&ev)) {
        // A late error of an engine that no longer owns the line must not end it.
        if (rec && !from_owner) co_return;
        // Refused by the cloud before a sound, and going to the cloud again: asked again later, so
        // a refusal is not asked back to back. A line that only went with a lost socket goes now.
        if (rec && rec->attempts < kMaxResyntheses && from_cloud && !er->socket_lost && !rec->sounding &&
            rec->audio_ms == 0 && !(t.health.preference() != EngineMode::Deepgram && t.ensure_local())) {
            rec->retry_at = t.clock->now() + kCloudRetryDelay * (1u << rec->attempts);
            rec->refusal = er->message;
            co_return;
        }
        if (rec && rec->attempts < kMaxResyntheses && resynthesize(t, *utt)) co_return;
        if (utt) t.records.erase(*utt);
        t.update_busy();
    }
    co_await t.emit(std::move(ev));
    co_await return_check(t);
}

// A line the cloud refused is asked again now; with no cloud to ask, it ends with the refusal.
rt::Task<void> retry_refused(TtsTask& t, tts::Utt utt) {
    auto it = t.records.find(utt);
    if (it == t.records.end()) co_return;
    std::string refusal = std::move(it->second.refusal);
    it->second.retry_at.reset();
    if (resynthesize(t, utt)) co_return;
    t.records.erase(utt);
    t.update_busy();
    tts::TtsEvent err = te::Error{std::move(refusal), utt, false};
    co_await t.emit(std::move(err));
    co_await return_check(t);
}

// When the oldest line in flight must have started, or ended, by; none while its text is still
// coming. Lines behind it wait their turn, so only the oldest is watched.
std::optional<rt::SteadyTime> line_deadline(TtsTask& t, rt::SteadyTime now) {
    const Record* head = nullptr;
    tts::Utt utt = 0;
    for (const auto& [u, r] : t.records)
        if (!head || r.seq < head->seq) {
            head = &r;
            utt = u;
        }
    if (!head) {
        t.watched.reset();
        return std::nullopt;
    }
    if (t.watched != utt) {
        t.watched = utt;
        t.watched_since = now;
    }
    if (!head->ended_at) return std::nullopt;
    const rt::SteadyTime from = std::max(t.watched_since, *head->ended_at);
    // Once audio comes, the wait runs from the end of what came, not from the whole text's length:
    // a line whose audio stopped mid-way ends a grace after its last words, and one whose audio
    // still flows is never cut for being longer than expected.
    if (head->heard_until) return std::max(from, *head->heard_until) + t.line_grace;
    // Started with no audio yet (the service took the text and said it began): its first audio is
    // due within the grace of that start, not after the time the whole text would take to say.
    if (head->started_at) return std::max(from, *head->started_at) + t.line_grace;
    return from + t.line_grace;
}

// The watched line got no start or no end in time: its engine's socket has stalled, and its
// pairing of audio to lines is in doubt. As for a lost socket, the rest of that line and the lines
// after it go to a fresh engine; the line ends only once its moves are spent (or nothing takes it).
rt::Task<void> end_unanswered(TtsTask& t, tts::Utt utt, rt::SteadyTime now) {
    auto it = t.records.find(utt);
    t.watched.reset();
    if (it == t.records.end()) co_return;
    tts_failover_log.warn("tts: the engine neither started nor ended a line in time; it is moved",
                          log::kv("utt", utt), log::kv("sounding", it->second.sounding),
                          log::kv("waited_ms", ms_since(t.watched_since, now)));
    std::vector<std::pair<std::uint64_t, tts::Utt>> moving{{it->second.seq, utt}};
    // Only a fresh cloud engine may say it again; the on-device engine stays as it is.
    const bool fresh = it->second.on_cloud && t.cloud;
    if (fresh) {
        for (const auto& [u, r] : t.records)
            if (r.on_cloud && u != utt) moving.emplace_back(r.seq, u);
        std::sort(moving.begin(), moving.end());
        t.stop_cloud();
        // Connecting at once tells the health machine whether the service is there at all.
        if (t.start_cloud()) (void)t.cloud->prewarm();
    }
    for (const auto& [seq, u] : moving) {
        auto r = t.records.find(u);
        if (r == t.records.end()) continue;
        if ((u != utt || (fresh && r->second.attempts < kMaxResyntheses)) && resynthesize(t, u)) continue;
        t.records.erase(u);
        t.update_busy();
        tts::TtsEvent err = te::Error{std::string(kLineUnanswered), u, false};
        co_await t.emit(std::move(err));
    }
    co_await health_event_(t, he::TtsFailure{FailureKind::Stalled});
    co_await return_check(t);
}

rt::Task<void> run_tts_failover(TtsTask t) {
    t.commands.attach(t.bell);
    t.shutdown.attach(t.bell);
    if (t.health.preference() != EngineMode::OnDevice) t.start_cloud();
    t.announced = t.health.state();
    t.notify(en::HealthStateChanged{t.health.state(), SpeechSide::Tts});

    for (;;) {
        if (*t.shutdown.borrow() || !t.shutdown.sender_alive()) break;
        if (auto c = t.commands.try_recv()) {
            co_await command(t, std::move(*c));
            continue;
        } else if (c.error() == rt::RecvError::closed) {
            break;
        }
        if (t.cloud_status) {
            if (auto n = t.cloud_status->try_recv()) {
                // Every connection report of a synthesis engine is about synthesis.
                if (std::holds_alternative<notice::Connected>(*n)) {
                    t.redial_at.reset();
                    t.redial_step = 0;
                    co_await health_event_(t, he::Success{});
                } else if (auto* f = std::get_if<notice::ConnectFailed>(&*n)) {
                    co_await health_event_(t, he::TtsFailure{f->kind});
                    schedule_redial(t, f->kind);
                } else if (auto* d = std::get_if<notice::Dropped>(&*n)) {
                    co_await health_event_(t, he::TtsFailure{d->kind});
                    if (!redial_after_drop(t, d->kind)) schedule_redial(t, d->kind);
                }
                continue;
            } else if (n.error() == rt::RecvError::closed) {
                t.cloud_status.reset();
            }
        }
        if (t.cloud_events) {
            if (auto e = t.cloud_events->try_recv()) {
                co_await engine_event(t, std::move(*e), true);
                continue;
            } else if (e.error() == rt::RecvError::closed) {
                t.cloud_events.reset();
                std::erase_if(t.draining, [](const Draining& d) { return d.on_cloud; });
                t.update_busy();
            }
        }
        if (t.local_events) {
            if (auto e = t.local_events->try_recv()) {
                co_await engine_event(t, std::move(*e), false);
                continue;
            } else if (e.error() == rt::RecvError::closed) {
                t.local_events.reset();
                std::erase_if(t.draining, [](const Draining& d) { return !d.on_cloud; });
                t.update_busy();
            }
        }
        if (t.probe) {
            auto r = t.probe->try_recv();
            if (r || r.error() == rt::RecvError::closed) {
                t.probe.reset();
                HealthEvent ev = he::ProbeSucceeded{};
                if (!r) {
                    ev = he::ProbeFailed{FailureKind::Network};
                } else if (!*r) {
                    tts_failover_log.info("tts probe failed", log::kv("reason", r->error().message));
                    ev = he::ProbeFailed{r->error().kind};
                }
                co_await health_event_(t, std::move(ev));
                continue;
            }
        }
        const auto now = t.clock->now();
        if (t.probe_deadline && now >= *t.probe_deadline) {
            t.probe_deadline.reset();
            co_await health_event_(t, he::Tick{});
            continue;
        }
        std::optional<rt::SteadyTime> drain_due;
        if (!t.draining.empty()) {
            const std::size_t before = t.draining.size();
            std::erase_if(t.draining, [&](const Draining& d) { return now - d.since >= kCancelDrainMax; });
            if (t.draining.size() != before) {
                tts_failover_log.warn("tts: a cancelled line got no last event from its engine");
                t.update_busy();
                co_await return_check(t);
                continue;
            }
            for (const auto& d : t.draining)
                if (!drain_due || d.since + kCancelDrainMax < *drain_due)
                    drain_due = d.since + kCancelDrainMax;
        }
        std::optional<rt::SteadyTime> retry_due;
        std::optional<tts::Utt> retry_utt;
        for (const auto& [u, r] : t.records)
            if (r.retry_at && (!retry_due || *r.retry_at < *retry_due)) {
                retry_due = r.retry_at;
                retry_utt = u;
            }
        if (retry_due && now >= *retry_due) {
            co_await retry_refused(t, *retry_utt);
            continue;
        }
        if (t.redial_at && now >= *t.redial_at) {
            t.redial_at.reset();
            if (t.cloud_in_use() && t.health.state() == HealthState::Degraded) {
                tts_failover_log.info("tts: the refused or lost cloud is connected again");
                (void)t.cloud->prewarm();
            }
            continue;
        }
        const auto line_due = line_deadline(t, now);
        if (line_due && now >= *line_due) {
            co_await end_unanswered(t, *t.watched, now);
            continue;
        }
        const auto wake =
            earlier(earlier(earlier(t.probe_deadline, drain_due), line_due), earlier(retry_due, t.redial_at));
        co_await t.bell.wait(*t.clock, wake);
    }
    t.stop_cloud();
    t.stop_local();
    t.probe.reset();
}

}  // namespace

// ---- the handle ----

std::unique_ptr<TtsHandle> TtsFailover::spawn(std::unique_ptr<TtsProvider> provider, TtsFailoverConfig config,
                                              FailoverSite site) {
    auto [ctx, crx] = rt::unbounded_channel<TtsCommand>();
    auto [etx, erx] = rt::channel<tts::TtsEvent>(kTtsFailoverEventSlots);
    auto [ntx, nrx] = rt::channel<EngineNotice>(kEngineNoticeSlots);
    auto [stx, srx] = rt::watch<bool>(false);
    std::unique_ptr<TtsHandle> h(new TtsHandle());
    h->commands_ = std::move(ctx);
    h->shutdown_ = std::move(stx);
    h->events_ = std::move(erx);
    h->notices_ = std::move(nrx);
    site.executor = boost::asio::make_strand(site.executor);
    TtsTask task(std::move(provider), std::move(config), site, std::move(crx), std::move(srx), std::move(etx),
                 std::move(ntx));
    rt::spawn(site.executor,
              [t = std::move(task)]() mutable -> rt::Task<void> { co_await run_tts_failover(std::move(t)); });
    return h;
}

TtsHandle::~TtsHandle() {
    close();
}
void TtsHandle::close() {
    if (closed_) return;
    closed_ = true;
    shutdown_.send(true);
}
EngineResult TtsHandle::queue(TtsCommand c) {
    if (closed_) return std::unexpected(EngineError::closed());
    if (!commands_.try_send(std::move(c))) return std::unexpected(EngineError::closed());
    return {};
}
EngineResult TtsHandle::begin_utterance(tts::Utt utt, std::string_view voice, float speed) {
    return queue(tts_cmd::Begin{std::string(voice), utt, speed});
}
EngineResult TtsHandle::push_text(tts::Utt utt, std::string_view text) {
    return queue(tts_cmd::Text{std::string(text), utt});
}
EngineResult TtsHandle::end_utterance(tts::Utt utt) {
    return queue(tts_cmd::End{utt});
}
EngineResult TtsHandle::cancel(tts::Utt utt) {
    return queue(tts_cmd::Cancel{utt});
}
EngineResult TtsHandle::stop_all() {
    return queue(tts_cmd::StopAll{});
}
EngineResult TtsHandle::set_preference(EngineMode mode) {
    return queue(tts_cmd::SetPreference{mode});
}
EngineResult TtsHandle::set_api_key(net::SecretString key) {
    return queue(tts_cmd::SetApiKey{std::move(key)});
}
EngineResult TtsHandle::set_endpoint(DeepgramEndpoint endpoint) {
    return queue(tts_cmd::SetEndpoint{std::move(endpoint)});
}
EngineResult TtsHandle::retry_now() {
    return queue(tts_cmd::RetryNow{});
}
EngineResult TtsHandle::set_engine(TtsEngineChoice engine) {
    return queue(tts_cmd::SetEngine{engine});
}
rt::Receiver<tts::TtsEvent> TtsHandle::take_events() {
    return take_once(events_);
}
rt::Receiver<EngineNotice> TtsHandle::take_notices() {
    return take_once(notices_);
}

// ---- the cloud provider ----

std::unique_ptr<tts::TtsEngine> CloudTtsProvider::start() {
    if (configs_.selected == TtsEngineChoice::Aura2) return tts::AuraTts::spawn(site_, configs_.aura);
    return tts::FluxTts::spawn(site_, configs_.flux);
}

ProbeTask CloudTtsProvider::probe(ProbeHold hold) {
    if (configs_.selected == TtsEngineChoice::Aura2)
        return probe_ws(aura::ws_url(configs_.aura.ws_base, configs_.aura.params()), configs_.aura.api_key,
                        configs_.aura.timings.connect, site_.connect, hold);
    return probe_ws(flux_tts::speak_url(configs_.flux.ws_base, configs_.flux.params()), configs_.flux.api_key,
                    configs_.flux.timings.connect, site_.connect, hold);
}

void CloudTtsProvider::set_api_key(net::SecretString key) {
    // Both engines' configurations hold the key; both copies are zeroed and replaced.
    configs_.flux.api_key.wipe();
    configs_.aura.api_key.wipe();
    configs_.flux.api_key = key;
    configs_.aura.api_key = std::move(key);
}

bool CloudTtsProvider::set_engine(TtsEngineChoice engine) {
    if (configs_.selected == engine) return false;
    configs_.selected = engine;
    return true;
}

void CloudTtsProvider::set_endpoint(const DeepgramEndpoint& endpoint) {
    configs_.flux.ws_base = configs_.aura.ws_base = endpoint.ws_base();
    configs_.flux.http_base = configs_.aura.http_base = endpoint.http_base();
}

}  // namespace mrm::voice::speech::failover
