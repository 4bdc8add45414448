#pragma once
// A synthesis engine against the fake speech service on loopback, and a reader of its events that
// keeps the audio per utterance and the other events as short lines ("Started 1", "Finished 1 9",
// "Interrupted 1 0 -", "Error 1 fatal: text", "Error 1 retry lost: text" for a line its lost socket took).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "mrm/rt/runtime.hpp"
#include "mrm/voice/speech/tts/engine.hpp"
#include "mrm/voice/testing/fake_speech_service.hpp"

namespace mrm::voice::speech::tts::testing {

namespace ft = mrm::voice::testing;
using namespace std::chrono_literals;

// Polls without waiting on the runtime; a hang guard, never a timing assertion.
template <class T>
std::optional<T> next_item(rt::Receiver<T>& rx, std::chrono::milliseconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto r = rx.try_recv();
        if (r) return std::move(*r);
        if (r.error() == rt::RecvError::closed || std::chrono::steady_clock::now() > until)
            return std::nullopt;
        std::this_thread::sleep_for(200us);
    }
}

inline std::string line_of(const TtsEvent& ev) {
    if (auto* s = std::get_if<tts_event::Started>(&ev)) return fmt::format("Started {}", s->utt);
    if (auto* a = std::get_if<tts_event::Audio>(&ev)) return fmt::format("Audio {}", a->utt);
    if (auto* f = std::get_if<tts_event::Finished>(&ev))
        return fmt::format("Finished {} {}", f->utt, f->chars);
    if (auto* i = std::get_if<tts_event::Interrupted>(&ev))
        return fmt::format("Interrupted {} {} {}", i->utt, i->played_ms, i->spoken_text.value_or("-"));
    const auto& e = std::get<tts_event::Error>(ev);
    return fmt::format("Error {} {}{}: {}", e.utt ? std::to_string(*e.utt) : "-", e.fatal ? "fatal" : "retry",
                       e.socket_lost ? " lost" : "", e.message);
}

struct EventLog {
    std::vector<std::string> lines;                  // every event but audio
    std::map<Utt, std::vector<std::int16_t>> audio;  // in arrival order
    std::vector<std::string> faults;                 // audio outside Started..end of its utterance
    std::map<Utt, int> open;                         // 1 after Started, 2 after its end
    bool ended = false;

    void add(TtsEvent ev) {
        if (auto* a = std::get_if<tts_event::Audio>(&ev)) {
            if (open[a->utt] != 1) faults.push_back(fmt::format("audio of {} outside its speech", a->utt));
            auto& v = audio[a->utt];
            v.insert(v.end(), a->samples.begin(), a->samples.end());
            return;
        }
        if (auto* s = std::get_if<tts_event::Started>(&ev)) open[s->utt] = 1;
        if (auto* f = std::get_if<tts_event::Finished>(&ev)) open[f->utt] = 2;
        if (auto* i = std::get_if<tts_event::Interrupted>(&ev)) open[i->utt] = 2;
        if (auto* e = std::get_if<tts_event::Error>(&ev); e && e->utt) open[*e->utt] = 2;
        lines.push_back(line_of(ev));
    }
    bool has(const std::string& line) const {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }
    bool has_prefix(const std::string& prefix) const {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with(prefix); });
    }
    std::size_t index(const std::string& line) const {
        return static_cast<std::size_t>(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }
};

// Polls `pred` until true or the hang guard runs out.
template <class P>
bool eventually(P pred) {
    const auto until = std::chrono::steady_clock::now() + 20s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200us);
    }
    return true;
}

template <class Config>
struct EngineHarness {
    rt::Runtime rt;
    ft::FakeSpeechService fake;
    std::shared_ptr<std::atomic<std::uint64_t>> played = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::unique_ptr<TtsEngine> engine;
    rt::Receiver<TtsEvent> events;
    rt::Receiver<ServiceNotice> notices;
    EventLog log;

    template <class Spawn>
    EngineHarness(ft::Script script, Config cfg, Spawn spawn) : fake(std::move(script)) {
        cfg.ws_base = fake.ws_base();
        cfg.http_base = fake.http_base();
        cfg.api_key = net::SecretString{"test-key"};
        cfg.playback_clock.played_ms = [p = played] { return p->load(); };
        engine = spawn(rt, std::move(cfg));
        events = engine->take_events();
        notices = engine->take_notices();
    }

    // Reads events until `line` arrives (true) or the stream ends or the guard runs out (false).
    bool until(const std::string& line) {
        while (!log.has(line)) {
            auto ev = next_item(events);
            if (!ev) {
                ended = true;
                return false;
            }
            log.add(std::move(*ev));
        }
        return true;
    }
    bool until_prefix(const std::string& prefix) {
        while (!log.has_prefix(prefix)) {
            auto ev = next_item(events);
            if (!ev) return false;
            log.add(std::move(*ev));
        }
        return true;
    }
    // Reads events until the first audio of `utt`.
    bool until_audio(Utt utt) {
        while (!log.audio.contains(utt)) {
            auto ev = next_item(events);
            if (!ev) return false;
            log.add(std::move(*ev));
        }
        return true;
    }
    // Every notice so far, as lines ("Connected", "ConnectFailed Auth", "Dropped Server mid: text",
    // "Closed close"); waits until `count` have come.
    std::vector<std::string> notices_until(std::size_t count) {
        while (notice_lines.size() < count) {
            auto n = next_item(notices);
            if (!n) break;
            if (std::holds_alternative<notice::Connected>(*n))
                notice_lines.push_back("Connected");
            else if (auto* f = std::get_if<notice::ConnectFailed>(&*n))
                notice_lines.push_back(fmt::format("ConnectFailed {}", static_cast<int>(f->kind)));
            else if (auto* d = std::get_if<notice::Dropped>(&*n))
                notice_lines.push_back(fmt::format("Dropped {} {}: {}", static_cast<int>(d->kind),
                                                   d->mid_turn ? "mid" : "idle", d->message));
            else
                notice_lines.push_back("Closed " + std::get<notice::Closed>(*n).reason);
        }
        return notice_lines;
    }
    // Closes the engine and reads the rest of its events; true when the stream ended.
    bool close_and_drain() {
        engine->close();
        for (;;) {
            auto r = next_item(events);
            if (!r) return events.is_closed();
            log.add(std::move(*r));
        }
    }
    // Text frames the client sent on its n-th socket.
    std::vector<std::string> texts(std::size_t n) {
        std::vector<std::string> out;
        auto rec = fake.received();
        if (n >= rec.size()) return out;
        for (const auto& f : rec[n].frames)
            if (!f.binary) out.push_back(f.data);
        return out;
    }

    std::vector<std::string> notice_lines;
    bool ended = false;
};

// A synthesizer that swallows the first flushed text: no start, no audio, no end.
inline ft::Synth swallows_first() {
    ft::Synth s;
    s.ignore_flushes = 1;
    return s;
}

// Cuts line 1 once the service has taken (and swallowed) its text and Flush, then says `next` as
// lines 2, 3, ...: each must be heard whole, once, in order, and nothing of line 1.
template <class Harness>
void expect_lines_after_a_swallowed_one(Harness& h, const std::vector<std::string>& next) {
    h.say(1, "alpha");
    ASSERT_TRUE(eventually([&] { return h.texts(0).size() == 2; }));  // Speak, Flush
    ASSERT_TRUE(h.engine->cancel(1));
    std::vector<std::string> want{"Interrupted 1 0 -"};
    for (Utt utt = 2; const auto& text : next) {
        h.say(utt, text);
        want.push_back(fmt::format("Started {}", utt));
        want.push_back(fmt::format("Finished {} {}", utt, text.size()));
        ++utt;
    }
    ASSERT_TRUE(h.until(want.back())) << ::testing::PrintToString(h.log.lines);
    EXPECT_EQ(h.log.lines, want);
    for (Utt utt = 2; const auto& text : next) EXPECT_EQ(h.log.audio[utt++], ft::synth_samples(text, {}));
    EXPECT_FALSE(h.log.audio.contains(1));
    EXPECT_TRUE(h.log.faults.empty());
}

}  // namespace mrm::voice::speech::tts::testing
