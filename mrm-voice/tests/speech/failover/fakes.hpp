/*
 * Lets a test play the service side of the failover without any network. A provider's start()
 * builds an engine, copies its senders and shared records into a View, and hands the engine itself
 * to the caller; the test then speaks through the View to the receivers that were taken from the
 * engine. The records sit behind shared pointers, so they can still be read after the engine is
 * gone. Mutexes and atomics guard them, as the test and the failover may run on different threads.
 * The test waits for effects with the polling helpers and compares what happened as lines of text.
 */
#pragma once
// Engines and providers a test drives by hand: each engine records what the failover asked of it
// and lets the test send its events and connection reports; each provider hands out such engines
// and answers probes as the test says. Plus polling helpers (hang guards, never timings).
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mrm/voice/speech/failover/stt.hpp"
#include "mrm/voice/speech/failover/tts.hpp"

namespace mrm::voice::speech::failover::testing {

using namespace std::chrono_literals;

// Tries the channel before looking at the clock, so an item already waiting is returned whatever
// the guard. A closed channel and an expired guard both give nullopt, and the caller cannot tell
// which it was. The wait sleeps the calling thread, so whatever is to fill the channel meanwhile
// must run on another one.
template <class T>
std::optional<T> poll_next(rt::Receiver<T>& rx, std::chrono::milliseconds guard = 10s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
        auto r = rx.try_recv();
        if (r) return std::move(*r);
        if (r.error() == rt::RecvError::closed || std::chrono::steady_clock::now() > until)
            return std::nullopt;
        std::this_thread::sleep_for(200us);
    }
}

// The condition is tested before the clock and therefore at least once, even with a guard of zero.
// It runs again about every 200 microseconds, so it should have no side effects and must read
// shared state in a thread-safe way.
template <class P>
bool within(P pred, std::chrono::milliseconds guard = 10s) {
    const auto until = std::chrono::steady_clock::now() + guard;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

// Tests compare these lines as whole strings, so a change of wording here breaks them. A switch
// that leaves no engine reads like "tts switched none: " followed by the message.
inline std::string notice_line(const EngineNotice& n) {
    namespace en = engine_notice;
    auto side = [](SpeechSide s) { return s == SpeechSide::Stt ? "stt" : "tts"; };
    if (auto* h = std::get_if<en::HealthStateChanged>(&n))
        return fmt::format("{} state {}", side(h->side), health_state_name(h->state));
    if (auto* s = std::get_if<en::Switched>(&n))
        return fmt::format("{} switched {}: {}", side(s->side),
                           s->engine ? std::string(conv::engine::engine_id_name(*s->engine)) : "none",
                           s->message);
    if (auto* d = std::get_if<en::Degraded>(&n)) return fmt::format("{} degraded {}", side(d->side), d->on);
    if (auto* f = std::get_if<en::FatalFailure>(&n))
        return fmt::format("{} fatal {}", side(f->side), conv::engine::failure_kind_name(f->kind));
    if (auto* c = std::get_if<en::FatalCleared>(&n)) return fmt::format("{} fatal cleared", side(c->side));
    // The last alternative is taken without a test. If the variant gains a member with no branch
    // above, std::get throws here instead of printing a wrong line.
    const auto& a = std::get<en::Announce>(n);
    return fmt::format("{} announce {}", side(a.side), a.text);
}

// Reads notices as lines until `line` has come (true) or the guard runs out.
struct NoticeLog {
    rt::Receiver<EngineNotice> rx;
    std::vector<std::string> lines;
    // Lines read earlier count too, so waiting twice for the same text returns at once the second
    // time; clear lines to wait for a fresh one. The guard starts over with each notice that
    // arrives, so it limits the silence between notices, not the whole wait.
    bool until(const std::string& line) {
        while (std::find(lines.begin(), lines.end(), line) == lines.end()) {
            auto n = poll_next(rx);
            if (!n) return false;
            lines.push_back(notice_line(*n));
        }
        return true;
    }
    // Takes only what is queued at this moment and does not wait. To check that something was not
    // reported, first wait for a later event, then drain.
    void drain() {
        while (auto n = rx.try_recv()) lines.push_back(notice_line(*n));
    }
    // Searches the lines read so far and takes nothing from the channel, so call until() or
    // drain() first.
    bool has_text(std::string_view part) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.find(part) != l.npos; });
    }
};

// What a hand-driven engine was asked, as lines ("begin 1", "text 1 hello", "cancel 1", "close").
struct Calls {
    std::mutex mu;
    std::vector<std::string> lines;
    void add(std::string l) {
        std::lock_guard lk(mu);
        lines.push_back(std::move(l));
    }
    // Returns a copy, so the test can look through the lines without the lock while the engine
    // goes on adding to them.
    std::vector<std::string> get() {
        std::lock_guard lk(mu);
        return lines;
    }
};

// Requests are recorded and answered at once with a default result. None of them causes an event,
// so a test that wants audio or an end of speech has to send it through events_tx.
struct FakeTts final : tts::TtsEngine {
    EngineId kind;
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    rt::Sender<tts::TtsEvent> events_tx;
    rt::Sender<ServiceNotice> status_tx;
    // The receiving ends stay here only until the failover takes them; the sending ends remain
    // usable by the test through the View.
    std::optional<rt::Receiver<tts::TtsEvent>> events_rx;
    std::optional<rt::Receiver<ServiceNotice>> status_rx;
    std::shared_ptr<std::atomic<bool>> closed = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<int>> prewarms = std::make_shared<std::atomic<int>>(0);

    explicit FakeTts(EngineId id = EngineId::FluxTts) : kind(id) {
        auto [etx, erx] = rt::channel<tts::TtsEvent>(4096);
        auto [stx, srx] = rt::channel<ServiceNotice>(64);
        events_tx = std::move(etx);
        status_tx = std::move(stx);
        events_rx = std::move(erx);
        status_rx = std::move(srx);
    }
    EngineId id() const override { return kind; }
    // The last argument is left out of the record, so a test cannot check it here.
    EngineResult begin(tts::Utt utt, std::string_view voice, float) override {
        calls->add(fmt::format("begin {} {}", utt, voice));
        return {};
    }
    EngineResult push_text(tts::Utt utt, std::string_view text) override {
        calls->add(fmt::format("text {} {}", utt, text));
        return {};
    }
    EngineResult end(tts::Utt utt) override {
        calls->add(fmt::format("end {}", utt));
        return {};
    }
    EngineResult cancel(tts::Utt utt) override {
        calls->add(fmt::format("cancel {}", utt));
        return {};
    }
    void close() override {
        // The line is added before the flag is set, so a test that waits for the flag will also
        // find "close" among the calls.
        calls->add("close");
        closed->store(true);
    }
    rt::Receiver<tts::TtsEvent> take_events() override { return take_once(events_rx); }
    rt::Receiver<ServiceNotice> take_notices() override { return take_once(status_rx); }
    EngineResult prewarm() override {
        // Counted apart from the lines, so that prewarming does not disturb tests that compare the
        // exact list of calls.
        ++*prewarms;
        return {};
    }
    EngineResult stop_all() override {
        calls->add("stop_all");
        return {};
    }
};

// Hands out FakeTts engines; the test keeps a view of each (its senders and calls).
struct FakeTtsProvider final : TtsProvider {
    struct View {
        rt::Sender<tts::TtsEvent> events;
        rt::Sender<ServiceNotice> status;
        std::shared_ptr<Calls> calls;
        std::shared_ptr<std::atomic<bool>> closed;
        std::shared_ptr<std::atomic<int>> prewarms;
        EngineId kind = EngineId::FluxTts;
    };
    // Held through a shared pointer that the test copies before it gives the provider away;
    // afterwards this is its only way to the engines and settings. Lock mu for everything except
    // probes, which is atomic.
    struct Shared {
        std::mutex mu;
        std::vector<View> engines;
        TtsEngineChoice selected = TtsEngineChoice::Flux;
        std::atomic<int> probes{0};
        bool offer_local = false;
        std::vector<View> locals;
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();

    // The View is stored before the engine is returned, so whoever has the engine can rely on its
    // entry being there. Entries follow the order of the starts: engines[1] belongs to the second
    // one.
    std::unique_ptr<tts::TtsEngine> start() override {
        std::lock_guard lk(shared->mu);
        auto e = std::make_unique<FakeTts>(shared->selected == TtsEngineChoice::Aura2 ? EngineId::Aura2Ws
                                                                                      : EngineId::FluxTts);
        shared->engines.push_back({e->events_tx, e->status_tx, e->calls, e->closed, e->prewarms, e->kind});
        return e;
    }
    bool set_engine(TtsEngineChoice engine) override {
        std::lock_guard lk(shared->mu);
        // exchange gives back the old choice, so the result is true only for a real change: Flux
        // to Aura2 is true, Aura2 again is false. Engines already started keep their kind; the
        // choice takes effect at the next start().
        return std::exchange(shared->selected, engine) != engine;
    }
    // Gives null until the test sets offer_local, as if no local engine were available. Local
    // engines go into a list of their own, so they do not shift the positions in engines.
    std::unique_ptr<tts::TtsEngine> make_local() override {
        std::lock_guard lk(shared->mu);
        if (!shared->offer_local) return nullptr;
        auto e = std::make_unique<FakeTts>(EngineId::Kokoro);
        shared->locals.push_back({e->events_tx, e->status_tx, e->calls, e->closed, e->prewarms, e->kind});
        return e;
    }
    std::string local_voice() const override { return "local-voice"; }
    ProbeTask probe(ProbeHold) override {
        // Counted when the probe is asked for, whether or not the task is ever awaited. The lambda
        // captures nothing, so the task does not depend on the closure, which is gone by the time
        // it runs.
        ++shared->probes;
        return []() -> ProbeTask { co_return ProbeResult{}; }();
    }
    void set_api_key(net::SecretString) override {}
    void set_endpoint(const DeepgramEndpoint&) override {}
};

// Works like FakeTts but has no closed flag; a test sees the closing by the "close" line.
struct FakeStt final : SttEngine {
    std::shared_ptr<Calls> calls = std::make_shared<Calls>();
    rt::Sender<SttEvent> events_tx;
    rt::Sender<ServiceNotice> status_tx;
    std::optional<rt::Receiver<SttEvent>> events_rx;
    std::optional<rt::Receiver<ServiceNotice>> status_rx;
    FakeStt() {
        auto [etx, erx] = rt::channel<SttEvent>(256);
        auto [stx, srx] = rt::channel<ServiceNotice>(64);
        events_tx = std::move(etx);
        status_tx = std::move(stx);
        events_rx = std::move(erx);
        status_rx = std::move(srx);
    }
    EngineId id() const override { return EngineId::FluxStt; }
    EngineResult send_audio(std::span<const std::int16_t> s) override {
        // Only the number of samples is noted, not their content: 320 samples give "audio 320".
        calls->add(fmt::format("audio {}", s.size()));
        return {};
    }
    EngineResult force_end_turn() override {
        calls->add("force_end_turn");
        return {};
    }
    EngineResult configure(TurnTuning) override {
        // The tuning values are not kept, only the fact that a change was asked for.
        calls->add("configure");
        return {};
    }
    void close() override { calls->add("close"); }
    rt::Receiver<SttEvent> take_events() override { return take_once(events_rx); }
    rt::Receiver<ServiceNotice> take_notices() override { return take_once(status_rx); }
    EngineResult reconnect() override {
        calls->add("reconnect");
        return {};
    }
};

// Has neither an engine choice nor a local fallback, so each start() gives the same kind of
// engine, and engines lists them in the order they were started.
struct FakeSttProvider final : SttProvider {
    struct View {
        rt::Sender<SttEvent> events;
        rt::Sender<ServiceNotice> status;
        std::shared_ptr<Calls> calls;
    };
    struct Shared {
        std::mutex mu;
        std::vector<View> engines;
        std::atomic<int> probes{0};
    };
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::unique_ptr<SttEngine> start() override {
        std::lock_guard lk(shared->mu);
        auto e = std::make_unique<FakeStt>();
        shared->engines.push_back({e->events_tx, e->status_tx, e->calls});
        return e;
    }
    ProbeTask probe(ProbeHold) override {
        ++shared->probes;
        return []() -> ProbeTask { co_return ProbeResult{}; }();
    }
    void set_api_key(net::SecretString) override {}
    void set_endpoint(const DeepgramEndpoint&) override {}
};

}  // namespace mrm::voice::speech::failover::testing
