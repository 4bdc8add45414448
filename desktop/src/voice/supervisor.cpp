// The voice supervisor's task: the inbox and a tick, polled in a random order; commands run to
// their end before anything else. Every source (the inbox, the audio engine's queues, recognition,
// synthesis, the hook) rings one doorbell, and a ring drains the runtime's sources in a fixed order
// at once; the tick (33 ms) carries the level frames and the stall watch. With no voice runtime
// and no microphone test the tick stops and the loop waits for the inbox. The key is read off the
// loop (the keyring may hold a read for as long as its unlock prompt is up): the loop goes on and
// takes the answer when it comes.
#include <mrm/desktop/hub_state.hpp>
#include <mrm/desktop/voice/supervisor.hpp>
#include <mrm/log/log.hpp>
#include <mrm/rt/doorbell.hpp>
#include <mrm/rt/select.hpp>
#include <mrm/rt/timer.hpp>
#include <mrm/types/ids.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <deque>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace mrm::desktop::voice {
namespace {

namespace au = mrm::voice::audio;
namespace dg = mrm::voice::speech;
namespace eng = conv::engine;
namespace act = conv::engine::act;
using Clock = rt::Clock;

log::Logger const& supervisor_log() {
    static log::Logger const l("murmel_lib::voice");
    return l;
}

// At most this many frames (80 ms each) of a push-to-talk turn wait for the gate.
constexpr std::size_t kHeldFrames = 16;
// At most this many of the session's commands wait for a voice that waits for its key.
constexpr std::size_t kHeldCommands = 256;
// Level changes below this are not worth a frame at rest (half the smallest step a page draws).
constexpr float kHotLevelStep = 0.005F;

// Terms the recognizer should not miss.
std::vector<std::string> keyterms() {
    return {"Kiro", "OpenCode", "murmel"};
}

std::uint64_t whole_ms(rt::Duration d) {
    if (d.count() < 0) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

template <class T>
rt::Receiver<T> take_once(std::optional<rt::Receiver<T>>& held) {
    if (held) {
        rt::Receiver<T> r = std::move(*held);
        held.reset();
        return r;
    }
    auto [tx, rx] = rt::channel<T>(1);
    return std::move(rx);
}

// The engine's start options: the runtime's and the stand-alone ones of the microphone test and
// the preview differ only in pausing playback on any sound.
AudioConfig audio_config(Settings const& s, bool runtime) {
    AudioConfig c;
    c.input_device = s.mic.device;
    c.output_device = s.mic.output_device;
    c.dsp.speech_threshold = 0.5f;
    c.dsp.speech_start_ms = 100;
    c.dsp.speech_end_ms = 300;
    c.dsp.dsp_mode = 255;
    c.dsp.processing = true;
    // The user's processing choices, taken when an engine starts (not while it runs).
    c.dsp.processing_option = s.mic.noise_suppression ? 1 : 0;
    c.dsp.echo_cancellation = s.mic.echo_cancellation;
    c.dsp.barge_in_pause = runtime ? s.barge_in.min_words == 0 : true;
    c.speech_ring_seconds = 30;
    return c;
}

// "Release the mic between presses" in push-to-talk: capture runs only from a key press to the end
// of its turn, so the system's microphone indicator is off while the key rests.
bool releases_between_presses(Settings const& s) {
    return s.input.mode == types::settings::InputMode::Ptt && s.input.ptt_release_mic;
}

// What only a voice that starts again takes (Settings says "applies the next time voice starts").
bool needs_new_voice(Settings const& running, Settings const& now) {
    return running.engine.mode != now.engine.mode || running.engine.auto_switch != now.engine.auto_switch ||
           running.deepgram.region != now.deepgram.region ||
           running.deepgram.mip_opt_out != now.deepgram.mip_opt_out ||
           running.mic.noise_suppression != now.mic.noise_suppression ||
           running.mic.echo_cancellation != now.mic.echo_cancellation;
}

input::ptt::HookConfig hook_config(Settings const& s) {
    input::ptt::HookConfig c;
    c.key = input::ptt::keys::parse_ptt_setting(
        s.input.ptt_key ? std::optional<std::string_view>(*s.input.ptt_key) : std::nullopt);
    c.toggle = s.input.ptt_toggle;
    // The key machine's own timings: a 150 ms tap, 750 ms of missing repeats, a 10 s recording.
    return c;
}

TurnTuning tuning_of(act::ConfigureTurn const& c) {
    return TurnTuning{c.keyterms, c.eager_eot_threshold, c.eot_threshold, c.eot_timeout_ms, c.ptt};
}

// A tuning as the key-term switch has it: switched off, the tuning clears the terms in use, so that
// neither a later tuning nor a new connection of the recognizer brings them back.
TurnTuning keyterms_as_set(TurnTuning t, Settings const& s) {
    if (!s.deepgram.keyterms) {
        t.keyterms.clear();
        t.clear_keyterms = true;
    }
    return t;
}

struct VoiceRuntime {
    Settings settings;  // as it was when built: the engines it runs come from here
    std::unique_ptr<AudioEngine> audio;
    std::unique_ptr<Recognition> stt;
    std::unique_ptr<Synthesis> tts;
    std::unique_ptr<PttSource> hook;
    rt::Receiver<eng::SttEvent> stt_events;
    rt::Receiver<EngineNotice> stt_notices;
    rt::Receiver<SynthEvent> tts_events;
    rt::Receiver<EngineNotice> tts_notices;
    bool send_gate = false;
    bool playing = false;
    std::uint32_t current = 0;
    std::unordered_set<std::uint32_t> synth_begun;
    std::unordered_map<std::uint32_t, std::uint32_t> player_begun;
    // Utterances cut: audio of theirs still on its way from the synthesis is dropped, or the player
    // would begin a line whose end never comes and hold every later line behind it. The newest few.
    std::set<std::uint32_t> cut;
    // Lines synthesis gave up after the player began them: the player is told they end, and what it
    // reports of them afterwards is not a second end for the session. The newest few.
    std::set<std::uint32_t> given_up;
    std::uint64_t refused = 0;
    std::uint64_t gated = 0;
    // Frames of a push-to-talk turn that arrive before the session has opened the gate for it.
    bool ptt_pending = false;
    bool ptt_down = false;      // the hook's last word was a press
    bool mic_released = false;  // capture let go between push-to-talk presses
    std::deque<au::MicBlock> held;
    // The recognizer's turn on the service is open (as its events tell): a gate that closes or a
    // microphone that goes away mid-turn ends it there, or the service keeps it open with no audio
    // to end it.
    bool stt_turn_open = false;
    // That turn's end was asked for (forced, or a push-to-talk release): it is not asked twice.
    bool stt_end_asked = false;
    // The session let go of the microphone: capture is stopped and nothing is heard, while
    // synthesis and the player go on. Nothing has been said since `quiet_since`.
    bool released = false;
    rt::SteadyTime quiet_since{};
    bool hot_logged = false;
    // Where the audio engine's and the recognizer's millisecond times count from: the session
    // takes them on the steady clock.
    rt::SteadyTime audio_origin{};
    rt::SteadyTime stt_origin{};
};

class Supervisor : public std::enable_shared_from_this<Supervisor> {
    // What waits for the key read under way (none: `read` 0), and its answer's way back to the loop:
    // the read's answer, or none once the moment passed without one.
    struct KeyNews {
        std::uint64_t read = 0;
        std::optional<KeyRead> answer;
    };
    struct KeyWaiters {
        std::uint64_t read = 0;
        bool voice = false;   // the session asked for voice
        bool line = false;    // a line asked for a voice that only speaks
        bool change = false;  // the key changed: the running voice takes it
        bool late = false;    // the keyring has not answered for a moment
        bool told = false;    // the user was told that voice waits for the keyring
        std::vector<msg::Preview> previews;
        std::deque<VoiceCmd> held;  // the session's commands for the voice that waits
    };

  public:
    Supervisor(VoiceConfig cfg, rt::Receiver<VoiceMsg> inbox, rt::Sender<VoiceEvent> outbox)
        : cfg_(std::move(cfg)),
          clock_(cfg_.clock ? *cfg_.clock : cfg_.runtime->clock()),
          stats_(*cfg_.stats),
          inbox_(std::move(inbox)),
          out_(std::move(outbox)) {
        auto [tx, rx] = rt::channel<KeyNews>(rt::kUnbounded);
        key_tx_ = std::move(tx);
        key_rx_ = std::move(rx);
    }

    rt::Task<void> run() {
        ex_ = co_await boost::asio::this_coro::executor;
        rt::Doorbell& bell = bell_;
        inbox_.attach(bell);
        cfg_.settings.attach(bell);  // a saved change reaches a running voice at once
        key_rx_.attach(bell);
        rt::Interval tick(clock_, cfg_.timings.tick, rt::MissedTick::skip);
        last_tick_ = clock_.now();
        bool rang = false;  // a source rang since the last drain
        for (;;) {
            bool busy = false;
            if (cfg_.settings.has_changed()) {
                co_await on_settings();
                busy = true;
            }
            if (auto news = key_rx_.try_recv()) {
                co_await on_key_news(std::move(*news));
                busy = true;
            }
            for (auto source : rt::shuffled_order<2>()) {
                if (source == 0) {
                    auto m = inbox_.try_recv();
                    if (!m) {
                        if (m.error() == rt::RecvError::closed) {
                            co_await finish();
                            co_return;
                        }
                        continue;
                    }
                    if (std::holds_alternative<msg::Shutdown>(*m)) {
                        co_await finish();
                        co_return;
                    }
                    co_await on_message(std::move(*m));
                    busy = true;
                } else if (tick.poll(clock_.now())) {
                    rang = false;
                    co_await on_tick();
                    busy = true;
                } else if (std::exchange(rang, false) && (rt_ || mic_test_)) {
                    co_await drain_all();
                    busy = true;
                }
            }
            if (busy) continue;
            if (rt_ || mic_test_) {
                rang = co_await bell.wait(clock_, tick.deadline()) == rt::Wake::rang;
            } else {
                // Nothing to drain: sleep until a message, not a hundred wake-ups a second at rest.
                // The idle deadline only bounds the sleep; it is no tick and no stall.
                co_await bell.wait(clock_, clock_.now() + cfg_.timings.idle_wait);
                tick.reset();
                last_tick_ = clock_.now();
            }
        }
    }

  private:
    rt::Task<void> finish() {
        // The inbox refuses first: no send can be taken once the end is under way and then be lost.
        inbox_.close();
        std::size_t unhandled = 0;  // queued behind the end; a reply they carry sees "stopped"
        while (inbox_.try_recv()) ++unhandled;
        // What waited for the key goes with it; a preview's caller sees "stopped".
        key_timer_.cancel();
        wait_ = KeyWaiters{};
        stats_.key_waiting = false;
        stopping_ = true;
        previews_.clear();
        stop_runtime();
        stop_mic_test();
        stats_.ended = true;
        supervisor_log().info("voice supervisor stopped", log::kv("unhandled", unhandled));
        co_return;
    }

    // ---- the loop's two branches

    rt::Task<void> on_message(VoiceMsg m) {
        const auto started = clock_.now();
        // Starting or stopping an audio engine may take its time.
        const bool exempt = std::holds_alternative<msg::MicTest>(m) ||
                            std::holds_alternative<msg::KeyChanged>(m) ||
                            (std::holds_alternative<msg::Command>(m) &&
                             std::holds_alternative<act::SetMicActive>(std::get<msg::Command>(m).command));
        co_await handle(std::move(m));
        const auto now = clock_.now();
        const std::uint64_t took = whole_ms(now - started);
        if (!exempt && now - started >= cfg_.timings.stall) {
            ++stats_.blocked_commands;
            stats_.last_blocked_ms = took;
            supervisor_log().warn("voice command blocked the supervisor loop", log::kv("took_ms", took));
        }
        last_tick_ = now;
    }

    // The tick: the stall watch, whatever is queued, and the level frames.
    rt::Task<void> on_tick() {
        ++stats_.ticks;
        const auto now = clock_.now();
        if (now - last_tick_ >= cfg_.timings.stall) {
            const std::uint64_t late = whole_ms(now - last_tick_);
            ++stats_.stalls;
            stats_.last_stall_ms = late;
            supervisor_log().warn("voice supervisor loop stalled; audio to STT was paused",
                                  log::kv("late_ms", late));
        }
        co_await drain_all();
        if (rt_ && rt_->released) co_await wind_down_if_quiet(*rt_, now);
        if (rt_) send_hot(*rt_);
        if (mic_test_) {
            ++stats_.hot_frames;
            if (cfg_.hub)
                cfg_.hub->send_hot(types::ui::HotFrame{mic_test_->levels().mic, 0.0f, std::nullopt});
        }
    }

    // What the sources hold, as soon as one rings (and on each tick).
    rt::Task<void> drain_all() {
        if (rt_) {
            const auto drain_started = clock_.now();
            co_await drain(*rt_);
            const auto now = clock_.now();
            if (now - drain_started >= cfg_.timings.stall) {
                ++stats_.blocked_drains;
                supervisor_log().warn("voice event drain blocked; the session engine is not keeping up",
                                      log::kv("took_ms", whole_ms(now - drain_started)));
            }
        }
        if (mic_test_) {
            // The test's engine feeds no session: only what the user must be told is kept.
            while (mic_test_) {
                auto ev = mic_test_->try_next_event();
                if (!ev) break;
                if (auto* n = std::get_if<au::event::Notice>(&*ev))
                    supervisor_log().warn("mic test audio error", log::kv("fatal", n->fatal),
                                          log::kv("error", n->text));
                else if (auto* fb = std::get_if<au::event::DetectorFallback>(&*ev))
                    co_await on_detector_fallback(*fb);
            }
        }
        last_tick_ = clock_.now();
    }

    // ---- the drain

    rt::Task<void> emit(VoiceEvent e) {
        // The session waits for each line it began to end; what ends it here is off the list.
        if (auto const* t = std::get_if<eng::TtsEvent>(&e)) {
            std::optional<types::ids::UttId> utt;
            if (auto const* f = std::get_if<eng::tts::Finished>(t)) utt = f->utterance;
            if (auto const* i = std::get_if<eng::tts::Interrupted>(t)) utt = i->utterance;
            if (auto const* x = std::get_if<eng::tts::Error>(t)) utt = x->utterance;
            if (utt) awaited_.erase(utt->value);
        }
        (void)co_await out_.async_send(std::move(e));
    }

    // Every line the session still waits for ends now with `text` (the runtime that would have
    // spoken it is gone), so no line is left waiting and the queue moves on.
    rt::Task<void> end_awaited(std::string_view text, bool fatal) {
        std::vector<std::uint32_t> open(awaited_.begin(), awaited_.end());
        for (const std::uint32_t utt : open) {
            if (utt == kPreviewUtt) continue;
            VoiceEvent out_ev =
                VoiceEvent{eng::TtsEvent{eng::tts::Error{std::string(text), types::ids::UttId{utt}, fatal}}};
            co_await emit(std::move(out_ev));
        }
        awaited_.clear();
    }
    rt::Task<void> stop_voice(std::string_view text, bool fatal) {
        const bool had = rt_ != nullptr;
        stop_runtime();
        if (had) co_await end_awaited(text, fatal);
        co_await withdraw_mic_missing();
    }

    // The microphone the runtime could not open is not tried now: "listening comes back by
    // itself" no longer holds, and capture started later finds out again.
    rt::Task<void> withdraw_mic_missing() {
        if (std::exchange(mic_missing_told_, false)) {
            co_await show_toast(withdrawn_toast(std::string(types::ui::kMicToastId)));
            VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::MicMissing{false, true}}};
            co_await emit(std::move(out_ev));
        }
    }

    // Voice runs (or the microphone test does): why it could not start is no longer true.
    rt::Task<void> withdraw_start_failure() {
        if (std::exchange(start_failure_told_, false)) co_await show_toast(withdrawn_toast("voice-key"));
    }

    void send_audio_cmd(VoiceRuntime& r, AudioCommand c) { (void)r.audio->send(std::move(c)); }
    void release_mic(VoiceRuntime& r, bool released) {
        if (r.mic_released == released) return;
        r.mic_released = released;
        // A muted microphone stays let go whatever push-to-talk would do; unmuting applies it.
        if (!r.released) send_audio_cmd(r, au::cmd::SetMicReleased{released});
    }

    rt::Task<void> drain(VoiceRuntime& r) {
        while (auto ev = r.audio->try_next_event()) co_await on_audio(r, std::move(*ev));
        if (r.hook) {
            while (auto p = r.hook->events().try_recv()) {
                const types::PttEvent e = *p;
                {
                    VoiceEvent out_ev = VoiceEvent{e};
                    co_await emit(std::move(out_ev));
                }
                r.ptt_down = e == types::PttEvent::Down;
                if (e == types::PttEvent::Down) {
                    r.ptt_pending = !r.send_gate;
                    send_audio_cmd(r, au::cmd::BeginTurn{});
                    // The turn is open first (playback stops at once); its audio starts as the
                    // microphone opens.
                    release_mic(r, false);
                } else {
                    r.ptt_pending = false;  // what is held waits for the session's gate
                    r.stt_end_asked = true;
                    send_audio_cmd(r, au::cmd::EndTurn{});
                }
            }
        }
        while (auto e = r.stt_events.try_recv()) {
            // A fatal recognition failure comes with the switch to no engine, which the standing
            // banner shows in the same words: the engine need not toast it too.
            if (auto* err = std::get_if<eng::stt::Error>(&*e); err && err->fatal) err->shown = true;
            r.stt_turn_open = std::holds_alternative<eng::stt::StartOfTurn>(*e) ||
                              std::holds_alternative<eng::stt::Interim>(*e) ||
                              std::holds_alternative<eng::stt::EagerEndOfTurn>(*e) ||
                              std::holds_alternative<eng::stt::TurnResumed>(*e);
            if (!r.stt_turn_open || std::holds_alternative<eng::stt::StartOfTurn>(*e))
                r.stt_end_asked = false;
            if (auto* start = std::get_if<eng::stt::StartOfTurn>(&*e)) {
                start->at_ms = session::steady_ms(r.stt_origin + std::chrono::milliseconds(start->at_ms));
                // A turn the service opens while no audio goes to it (the gate shut, no press on
                // its way) would end only with the next press's audio, joined to it: it ends now.
                if (r.released || (!r.send_gate && !r.ptt_pending)) {
                    start->gate_shut = true;
                    end_open_turn(r);
                }
            }
            VoiceEvent out_ev = VoiceEvent{std::move(*e)};
            co_await emit(std::move(out_ev));
        }
        while (auto e = r.tts_events.try_recv()) co_await on_synth(r, std::move(*e));
        while (auto n = r.stt_notices.try_recv()) co_await notice_to_ui(*n);
        while (auto n = r.tts_notices.try_recv()) co_await notice_to_ui(*n);
        // A line that ended before a sound is told once the notices are read: the failover posts a
        // switch to no voice before the lines it ends, and its banner says that already.
        if (std::exchange(unspoken_pending_, false) && !trouble_.offline[1] && !line_cut_told_) {
            line_cut_told_ = true;
            co_await show_toast(line_unspoken_toast());
        }
    }

    rt::Task<void> on_audio(VoiceRuntime& r, AudioEvent ev) {
        if (auto* f = std::get_if<au::event::MicFrame>(&ev)) {
            if (!f->block) co_return;
            if (r.send_gate) {
                send_frame(r, *f->block);
            } else if (r.ptt_pending) {
                // The key is down and the session's gate is on its way: keep the start of the turn.
                r.held.push_back(std::move(f->block));
                if (r.held.size() > kHeldFrames) r.held.pop_front();
            } else {
                ++r.gated;
                ++stats_.gated_frames;
                if (r.gated % 13 == 0)
                    supervisor_log().debug(
                        "capture running but audio delivery is gated off (send_audio=false)",
                        log::kv("frames", r.gated));
            }
            co_return;  // the frame's block goes back to its pool here
        }
        if (auto* s = std::get_if<au::event::SpeechStarted>(&ev)) {
            // The onset as the voice side sees it (the processing thread marks the moment itself).
            supervisor_log().debug("mic speech started", log::kv("at_ms", s->at_ms),
                                   log::kv("playing", r.playing));
            {
                const auto at = session::steady_ms(r.audio_origin + std::chrono::milliseconds(s->at_ms));
                VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::VoiceActivity{at, s->peak}}};
                co_await emit(std::move(out_ev));
            }
        } else if (std::holds_alternative<au::event::SpeechEnded>(ev)) {
            {
                VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::VoiceEnded{}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* st = std::get_if<au::event::UtteranceStarted>(&ev)) {
            supervisor_log().info("voice TTS utterance started", log::kv("utterance", st->utt.value));
            r.playing = true;
            r.current = st->utt.value;
            {
                VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{eng::tts::Started{st->utt}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* fi = std::get_if<au::event::UtteranceFinished>(&ev)) {
            supervisor_log().info("voice TTS utterance finished", log::kv("utterance", fi->utt.value));
            if (r.playing && r.current == fi->utt.value) r.playing = false;
            if (r.given_up.erase(fi->utt.value) > 0) co_return;
            // A line played to its end; one finished with no speaker to play it was never heard.
            if (fi->utt.value != kPreviewUtt && !fi->unheard) line_cut_told_ = false;
            {
                VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{eng::tts::Finished{fi->utt}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* cut = std::get_if<au::event::UtteranceCut>(&ev)) {
            if (r.playing && r.current == cut->utt.value) r.playing = false;
            if (r.given_up.erase(cut->utt.value) > 0) co_return;
            {
                VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{eng::tts::Interrupted{std::nullopt, cut->utt}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* ds = std::get_if<au::event::DspStatus>(&ev)) {
            {
                VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::AudioClass{ds->mode}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* d = std::get_if<au::event::Device>(&ev)) {
            if (auto* u = std::get_if<au::device_event::MicInUse>(&d->event)) {
                VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::MicInUse{u->holder, u->in_use}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* n = std::get_if<au::event::Notice>(&ev)) {
            // A warning about no device (a watcher that could not start) stops no sound: the line
            // playing goes on, so the session must not take it for ended.
            if (!n->device && !n->fatal) {
                supervisor_log().warn("audio warning", log::kv("text", n->text));
                co_await show_toast(audio_notice_toast(n->text));
                co_return;
            }
            // The speaker's toast tells of the line it cut: one toast, not a second one for the line.
            const bool cut =
                n->device == au::AudioDirection::Output && r.playing && awaited_.contains(r.current);
            if (cut) line_cut_told_ = true;
            if (n->device) co_await show_toast(device_trouble_toast(*n->device, n->text, cut));
            if (n->device == au::AudioDirection::Input) mic_missing_told_ = true;
            // A microphone that fails says nothing about the line being played: the session only
            // learns that nothing can be heard until it works again.
            if (n->device == au::AudioDirection::Input) {
                // The service's last words of the open turn still arrive; its turn ends there too.
                end_open_turn(r);
                VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::MicMissing{true}}};
                co_await emit(std::move(out_ev));
                co_return;
            }
            std::optional<types::ids::UttId> utt;
            if (r.playing) utt = types::ids::UttId{r.current};
            {
                VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{eng::tts::Error{n->text, utt, n->fatal}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* back = std::get_if<au::event::DeviceBack>(&ev)) {
            supervisor_log().info(
                "audio device works again",
                log::kv("side", back->direction == au::AudioDirection::Input ? "microphone" : "speaker"));
            // The session says what a microphone back means now (listening, muted, push-to-talk).
            if (back->direction == au::AudioDirection::Input) {
                mic_missing_told_ = false;
                VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::MicMissing{false}}};
                co_await emit(std::move(out_ev));
            } else {
                co_await show_toast(speaker_back_toast());
            }
        } else if (std::holds_alternative<au::event::EndOfTurn>(ev)) {
            r.stt_end_asked = true;
            (void)r.stt->force_end_turn();
            // The turn's last audio has gone: the microphone rests until the next press.
            if (releases_between_presses(r.settings) && !r.ptt_down) release_mic(r, true);
        } else if (auto* fb = std::get_if<au::event::DetectorFallback>(&ev)) {
            co_await on_detector_fallback(*fb);
        }
    }

    // Turn ends and barge-in now decide on another detector's answers: said once a run, not at
    // every engine the settings restart or the microphone test builds.
    rt::Task<void> on_detector_fallback(au::event::DetectorFallback const& fb) {
        supervisor_log().warn("voice-activity model not loaded; a simpler detector decides speech",
                              log::kv("detector", fb.detector), log::kv("model", fb.model),
                              log::kv("reason", fb.reason));
        if (detector_fallback_told_) co_return;
        detector_fallback_told_ = true;
        co_await show_toast(detector_fallback_toast(fb.missing));
    }

    rt::Task<void> on_synth(VoiceRuntime& r, SynthEvent ev) {
        if (auto* a = std::get_if<dg::tts::tts_event::Audio>(&ev)) {
            if (r.cut.contains(a->utt)) co_return;
            auto it = r.player_begun.find(a->utt);
            if (it == r.player_begun.end())
                supervisor_log().info("voice TTS audio received", log::kv("utterance", a->utt));
            else if (it->second != a->sample_rate)
                send_audio_cmd(r, au::cmd::EndUtterance{types::ids::UttId{a->utt}});
            if (it == r.player_begun.end() || it->second != a->sample_rate) {
                r.player_begun[a->utt] = a->sample_rate;
                send_audio_cmd(r, au::cmd::BeginUtterance{types::ids::UttId{a->utt}, a->sample_rate});
            }
            send_audio_cmd(r, au::cmd::PushPcm{types::ids::UttId{a->utt}, std::move(a->samples)});
            co_return;
        }
        if (auto* f = std::get_if<dg::tts::tts_event::Finished>(&ev)) {
            supervisor_log().info("voice TTS synthesis finished", log::kv("utterance", f->utt));
            send_audio_cmd(r, au::cmd::EndUtterance{types::ids::UttId{f->utt}});
            const bool played = r.player_begun.erase(f->utt) > 0;
            r.synth_begun.erase(f->utt);
            r.cut.erase(f->utt);
            // Audio given to the player ends with the player's own event; without audio the
            // session must still see the utterance end.
            if (!played) {
                VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{eng::tts::Finished{types::ids::UttId{f->utt}}}};
                co_await emit(std::move(out_ev));
            }
            co_return;
        }
        if (auto* s = std::get_if<dg::tts::tts_event::Started>(&ev)) {
            {
                VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{eng::tts::Started{types::ids::UttId{s->utt}}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* i = std::get_if<dg::tts::tts_event::Interrupted>(&ev)) {
            r.synth_begun.erase(i->utt);  // no more of it is synthesised
            {
                VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{
                    eng::tts::Interrupted{std::move(i->spoken_text), types::ids::UttId{i->utt}}}};
                co_await emit(std::move(out_ev));
            }
        } else if (auto* e = std::get_if<dg::tts::tts_event::Error>(&ev)) {
            std::optional<types::ids::UttId> utt;
            if (e->utt) utt = types::ids::UttId{*e->utt};
            // A line the session waits for, given up by synthesis after some of it played: its rest
            // is never heard. A fatal error has its own notice (the engine's failure or voice going
            // off) to tell it; a line given up before any audio was not cut but not spoken, told
            // after the notices (unless the banner says spoken replies are off).
            const bool lost =
                utt && !e->fatal && awaited_.contains(utt->value) && !r.cut.contains(utt->value);
            const bool cut = lost && r.player_begun.contains(utt->value);
            if (lost && !cut) unspoken_pending_ = true;
            // No more of it comes: the player plays what it holds and ends the line, or it would
            // wait for the rest and hold every later line behind it.
            if (utt && r.player_begun.erase(utt->value) > 0) {
                send_audio_cmd(r, au::cmd::EndUtterance{*utt});
                r.given_up.insert(utt->value);
                if (r.given_up.size() > 64) r.given_up.erase(r.given_up.begin());
            }
            if (utt) r.synth_begun.erase(utt->value);
            {
                VoiceEvent out_ev =
                    VoiceEvent{eng::TtsEvent{eng::tts::Error{std::move(e->message), utt, e->fatal}}};
                co_await emit(std::move(out_ev));
            }
            if (cut && !line_cut_told_) {
                line_cut_told_ = true;
                co_await show_toast(line_cut_toast());
            }
        }
    }

    void send_hot(VoiceRuntime& r) {
        const AudioLevels l = r.audio->levels();
        types::ui::HotFrame f{l.mic, tts_level(l.tts), std::nullopt};
        if (r.playing)
            f.tts = types::ui::HotTts{types::ids::utt_text(types::ids::UttId{r.current}),
                                      l.utterance_played_ms, std::nullopt};
        if (!r.hot_logged) {
            r.hot_logged = true;
            supervisor_log().info("voice hot frames flowing");
        }
        // A page that is sent the frame it shows already still wakes up and draws: at rest (nothing
        // playing, the levels where they were) a frame goes out only often enough that the pages do
        // not take the levels for stale.
        const auto now = clock_.now();
        // Half a tick of slack: a frame due between two ticks goes with the earlier one.
        if (!f.tts && !last_hot_frame_.tts &&
            now - last_hot_sent_ + cfg_.timings.tick / 2 < cfg_.timings.hot_rest_every &&
            std::abs(f.mic_level - last_hot_frame_.mic_level) < kHotLevelStep &&
            std::abs(f.tts_level - last_hot_frame_.tts_level) < kHotLevelStep)
            return;
        last_hot_frame_ = f;
        last_hot_sent_ = now;
        ++stats_.hot_frames;
        if (cfg_.hub) cfg_.hub->send_hot(f);
    }

    rt::Task<void> notice_to_ui(EngineNotice const& n) {
        SpeechTrouble before = trouble_;
        trouble_.apply(n);
        if (trouble_ != before) show_trouble();
        // The key saved after a refused one is refused in its turn: said of that key, not as the
        // old refusal again, which would read as nothing having happened.
        std::optional<eng::UiUpdate> u;
        if (auto* f = std::get_if<notice::EngineFailed>(&n);
            f && before.trying_key[static_cast<std::size_t>(f->side)])
            u = eng::upd::Toast{new_key_refused_toast(f->kind, f->side, handed_last4_)};
        else
            u = notice_update(n, trouble_);
        if (u) {
            if (auto* t = std::get_if<eng::upd::Toast>(&*u); t && t->toast.id == kVoiceFailureToastId)
                failure_toast_up_ = true;
            UiEvent event = u->into_ui_event(0);
            (void)co_await cfg_.ui.send(std::move(event));
        }
        // The new key works: "Trying the new Deepgram key." is no longer what happens.
        if (auto* s = std::get_if<notice::EngineSwitched>(&n);
            s && s->engine != 255 && before.trying_key[static_cast<std::size_t>(s->side)]) {
            eng::UiUpdate u = eng::upd::Toast{key_accepted_toast()};
            UiEvent event = u.into_ui_event(0);
            (void)co_await cfg_.ui.send(std::move(event));
        }
    }

    void show_trouble() {
        auto banner = trouble_banner(trouble_);
        supervisor_log().info("speech service trouble",
                              log::kv("banner", banner ? banner->title : std::string("none")),
                              log::kv("stt", trouble_.degraded[0]), log::kv("tts", trouble_.degraded[1]));
        if (cfg_.hub) cfg_.hub->set_standing_banner(std::move(banner));
    }

    rt::Task<void> failure_toast(std::string text) {
        start_failure_told_ = true;
        co_await show_toast(start_failure_toast(std::move(text)));
    }

    rt::Task<void> show_toast(types::ui::Toast toast) {
        if (cfg_.hub) cfg_.hub->queue_toast(toast);
        eng::UiUpdate u = eng::upd::Toast{std::move(toast)};
        UiEvent event = u.into_ui_event(0);
        (void)co_await cfg_.ui.send(std::move(event));
    }

    // ---- the command handler

    Settings settings_now() const {
        auto s = cfg_.settings.borrow();
        return s ? *s : Settings{};
    }

    // ---- the key, read off the loop

    using UsableKey = std::expected<std::optional<net::SecretString>, std::string>;
    // The usable key of a read: none when no key is stored, or the user's text of why it could not
    // be read.
    static UsableKey usable(KeyRead const& read) {
        if (!read) return std::unexpected(key_unreadable_text(read.error()));
        return usable_key(*read);
    }

    // Starts a read unless one is under way (`fresh`: the key changed since that one began, so a
    // new read answers for everything that waits). The keyring may hold it for as long as its
    // unlock prompt is up; the loop goes on meanwhile.
    rt::Task<void> want_key(bool fresh = false) {
        if (wait_.read == 0 || fresh) {
            const std::uint64_t read = ++key_reads_;
            wait_.read = read;
            stats_.key_waiting = true;
            key_timer_.cancel();
            if (!cfg_.key) {
                (void)key_tx_.try_send(KeyNews{read, KeyRead{std::nullopt}});
            } else {
                rt::spawn(ex_, [key = cfg_.key, tx = key_tx_, read]() -> rt::Task<void> {
                    KeyRead answer = co_await key();
                    (void)tx.try_send(KeyNews{read, std::move(answer)});
                });
                if (!wait_.late)
                    key_timer_ =
                        clock_.schedule(clock_.now() + cfg_.timings.key_wait_notice, [tx = key_tx_, read] {
                            (void)tx.try_send(KeyNews{read, {}});
                        });
            }
        }
        if (wait_.late && !wait_.told && (wait_.voice || wait_.line)) co_await tell_keyring_wait();
    }

    // A voice (or a line) waits for the key to start: the session's commands wait with it.
    bool key_for_voice() const {
        return !rt_ && (wait_.voice || wait_.line || (wait_.change && wanted_ && !mic_test_));
    }

    rt::Task<void> on_key_news(KeyNews news) {
        if (news.read != wait_.read) co_return;  // a newer read answers for everything
        if (!news.answer) {
            co_await keyring_late();
            co_return;
        }
        KeyWaiters w = std::exchange(wait_, KeyWaiters{});
        key_timer_.cancel();
        KeyRead const& read = *news.answer;
        if (w.told) {
            supervisor_log().info("the keyring answered", log::kv("ok", read.has_value()));
            co_await show_toast(withdrawn_toast(std::string(kKeyToastId)));
        }
        const bool line_waits = std::ranges::any_of(
            w.held, [](VoiceCmd const& c) { return std::holds_alternative<act::Speak>(c); });
        if (w.voice && !rt_ && wanted_ && !mic_test_) {
            auto key = usable(read);
            if (!key)
                co_await voice_down(std::move(key.error()));
            else
                co_await build_runtime(std::move(*key));
        } else if (w.line && line_waits && !rt_ && speak_released_ && !mic_test_) {
            // A failure is the line's, which ends unspoken: nothing listens to be told so.
            if (auto key = usable(read); key && *key) co_await build_runtime(std::move(*key), false);
        } else if (w.change) {
            co_await take_changed_key(usable(read));
        }
        co_await replay(std::move(w.held));
        for (auto& p : w.previews) co_await start_preview(std::move(p), &read);
        stats_.key_waiting = wait_.read != 0;
        last_tick_ = clock_.now();
    }

    // The keyring has not answered for a moment (its unlock prompt may wait for the user for
    // good): the user is told what voice waits for, the session stops saying it listens, and the
    // lines and previews that waited end rather than hold every later one.
    rt::Task<void> keyring_late() {
        if (wait_.late) co_return;
        wait_.late = true;
        supervisor_log().warn("the keyring has not answered; voice waits for it",
                              log::kv("waited_ms", cfg_.timings.key_wait_notice.count()));
        for (auto& p : std::exchange(wait_.previews, {}))
            (void)p.reply.send(std::unexpected(std::string(kKeyringWaits)));
        if (wait_.voice || wait_.line) co_await tell_keyring_wait();
        std::deque<VoiceCmd> kept;
        for (auto& c : std::exchange(wait_.held, {})) {
            if (auto* sp = std::get_if<act::Speak>(&c))
                co_await end_unspoken(sp->utterance, kKeyringWaits);
            else
                kept.push_back(std::move(c));
        }
        wait_.held = std::move(kept);
    }

    rt::Task<void> tell_keyring_wait() {
        wait_.told = true;
        co_await show_toast(keyring_wait_toast());
        if (!wait_.voice) co_return;
        VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{std::string(kKeyringWaits)}}};
        co_await emit(std::move(out_ev));
    }

    // The commands held for the key, in their order, now that it answered: a line the answer
    // started no voice for ends at once instead of asking the keyring again.
    rt::Task<void> replay(std::deque<VoiceCmd> held) {
        replaying_ = true;
        for (auto& c : held) co_await on_command(std::move(c));
        replaying_ = false;
    }

    // A line nothing can speak ends at once (once: a line comes in several parts), rather than
    // hold every later one.
    rt::Task<void> end_unspoken(types::ids::UttId utt, std::string_view why) {
        if (!unspoken_.insert(utt.value).second) co_return;
        if (unspoken_.size() > 64) unspoken_.erase(unspoken_.begin());
        supervisor_log().debug("a line to speak while voice is not running", log::kv("utterance", utt.value),
                               log::kv("why", why));
        VoiceEvent out_ev = VoiceEvent{eng::TtsEvent{eng::tts::Error{std::string(why), utt, false}}};
        co_await emit(std::move(out_ev));
    }

    std::expected<dg::DeepgramEndpoint, std::string> endpoint(Settings const& s, net::SecretString key) {
        if (cfg_.parts.endpoint) return cfg_.parts.endpoint(s, std::move(key));
        return dg::DeepgramEndpoint::for_region(s, std::move(key), std::nullopt);
    }

    std::expected<std::unique_ptr<AudioEngine>, EngineError> start_audio(AudioConfig c) {
        if (!cfg_.parts.audio) return std::unexpected(EngineError::other("no audio engine in this build"));
        return cfg_.parts.audio(std::move(c));
    }

    rt::Task<void> handle(VoiceMsg m) {
        if (auto* c = std::get_if<msg::Command>(&m)) {
            co_await on_command(std::move(c->command));
        } else if (auto* d = std::get_if<msg::SelectDevice>(&m)) {
            auto command = [&]() -> AudioCommand {
                if (d->direction == au::AudioDirection::Input) return au::cmd::SelectInput{d->id};
                return au::cmd::SelectOutput{d->id};
            };
            if (rt_) {
                auto& chosen = d->direction == au::AudioDirection::Input ? rt_->settings.mic.device
                                                                         : rt_->settings.mic.output_device;
                // The saved choice may have reached the running engine already (it follows the settings).
                if (chosen != d->id) (void)rt_->audio->send(command());
                chosen = d->id;
            }
            if (mic_test_) (void)mic_test_->send(command());
        } else if (auto* t = std::get_if<msg::MicTest>(&m)) {
            co_await on_mic_test(t->on);
        } else if (auto* p = std::get_if<msg::Preview>(&m)) {
            if (!rt_ && wait_.late) {
                (void)p->reply.send(std::unexpected(std::string(kKeyringWaits)));
            } else if (!rt_) {
                // A preview of its own needs the key: it plays once the keyring answers.
                wait_.previews.push_back(std::move(*p));
                co_await want_key();
            } else {
                co_await start_preview(std::move(*p), nullptr);
            }
        } else if (auto* k = std::get_if<msg::RecordPttKey>(&m)) {
            start_recording(std::move(k->reply));
        } else if (std::holds_alternative<msg::KeyChanged>(m)) {
            co_await on_key_changed();
        }
    }

    rt::Task<void> on_command(VoiceCmd c) {
        if (auto* run = std::get_if<act::SetMicActive>(&c)) {
            // Muting (or the session's end) stops capture alone: a reply is still spoken, and the
            // microphone comes back without a new runtime.
            if (rt_ && !run->on) {
                wanted_ = false;
                if (!rt_->released) co_await release_capture(*rt_);
                co_return;
            }
            if (rt_ && rt_->released) {
                wanted_ = true;
                // A voice kept while its microphone was let go (muted, or the last session ended)
                // starts again for a setting saved for the next start, unless a line still plays.
                if (!quiet(*rt_) || !needs_new_voice(rt_->settings, settings_now())) {
                    resume_capture(*rt_);
                    co_return;
                }
                supervisor_log().info("a setting for the next voice start changed: voice starts again");
            }
            co_await stop_voice(kVoiceOff, false);
            stop_mic_test();
            const bool was_waiting = wait_.voice;
            wanted_ = run->on;
            speak_released_ = false;
            wait_.voice = run->on;
            if (run->on) {
                co_await want_key();
            } else if (was_waiting) {
                // Muted before the voice it asked for started: its replies are still spoken.
                speak_released_ = true;
                wait_.line = true;
            }
            co_return;
        }
        // The standing state survives every rebuild.
        if (auto* ct = std::get_if<act::ConfigureTurn>(&c)) standing_tuning_ = tuning_of(*ct);
        if (auto* g = std::get_if<act::SetListening>(&c)) standing_gate_ = g->on;
        auto* sp = std::get_if<act::Speak>(&c);
        if (key_for_voice() && !(sp && wait_.late) && wait_.held.size() < kHeldCommands) {
            // The voice waits for its key: what the session says to it waits too, in order.
            wait_.held.push_back(std::move(c));
            co_return;
        }
        if (!rt_ && speak_released_ && !mic_test_ && sp && !replaying_ && !wait_.late) {
            // The runtime of a released microphone ended for the quiet: the line brings synthesis
            // back, the microphone staying let go, once the key is read.
            wait_.line = true;
            wait_.held.push_back(std::move(c));
            co_await want_key();
            co_return;
        }
        if (!rt_) {
            // Nothing can speak the line: it ends at once rather than hold every later one.
            const bool keyring = wait_.late && (key_for_voice() || speak_released_);
            if (sp) co_await end_unspoken(sp->utterance, keyring ? kKeyringWaits : kVoiceOff);
            co_return;
        }
        VoiceRuntime& r = *rt_;
        if (auto* sp = std::get_if<act::Speak>(&c); sp && !r.synth_begun.contains(sp->utterance.value))
            co_await follow_engine(r, settings_now().tts.engine);
        std::visit(
            [&](auto& a) {
                using A = std::decay_t<decltype(a)>;
                if constexpr (std::is_same_v<A, act::Speak>) {
                    const std::uint32_t utt = a.utterance.value;
                    r.quiet_since = clock_.now();
                    if (!r.cut.contains(utt)) awaited_.insert(utt);
                    if (r.synth_begun.insert(utt).second) {
                        // The voice and speed saved last speak the line, in the engine that speaks it
                        // (the one chosen last, unless a line was still under way on the other).
                        Settings now = settings_now();
                        now.tts.engine = r.settings.tts.engine;
                        (void)r.tts->begin_utterance(utt, dg::tts_voice_for_engine(now), now.tts.speed);
                    }
                    (void)r.tts->push_text(utt, a.text);
                    if (a.last) {
                        supervisor_log().info("voice TTS end of text sent", log::kv("utterance", utt));
                        (void)r.tts->end_utterance(utt);
                    }
                } else if constexpr (std::is_same_v<A, act::CutSpeech>) {
                    // The player stops first, so no audio of the utterance is queued after the cut.
                    send_audio_cmd(r, au::cmd::CancelUtterance{a.utterance});
                    (void)r.tts->cancel(a.utterance.value);
                    r.cut.insert(a.utterance.value);
                    if (r.cut.size() > 64) r.cut.erase(r.cut.begin());
                } else if constexpr (std::is_same_v<A, act::PauseSpeech>) {
                    send_audio_cmd(r, au::cmd::PausePlayback{});
                } else if constexpr (std::is_same_v<A, act::ResumeSpeech>) {
                    send_audio_cmd(r, au::cmd::ResumePlayback{});
                } else if constexpr (std::is_same_v<A, act::Earcon>) {
                    send_audio_cmd(r, au::cmd::PlayEarcon{a.cue});
                } else if constexpr (std::is_same_v<A, act::ConfigureTurn>) {
                    (void)r.stt->configure(keyterms_as_set(tuning_of(a), r.settings));
                } else if constexpr (std::is_same_v<A, act::FinishPttTurn>) {
                    // The key's release ended the audio turn as the hook told of it: a second end
                    // would cut that turn's last audio short, or end the next press's turn.
                    if (a.key_released) return;
                    r.stt_end_asked = true;
                    send_audio_cmd(r, au::cmd::EndTurn{});
                } else if constexpr (std::is_same_v<A, act::SetListening>) {
                    // A gate closed mid-turn (muted, typing, another app's hold) sends no more
                    // audio: the turn ends on the service, which sends its last words.
                    const bool closing = r.send_gate && !a.on;
                    set_send_gate(r, a.on);
                    if (closing) end_open_turn(r);
                }
            },
            static_cast<VoiceCmd::variant&>(c));
    }

    // The synthesis engine chosen in the settings takes the next line once no line is being
    // synthesised: a line under way ends on the engine speaking it, and recognition runs on. The
    // title bar names the new one from then on. False while a line holds the other engine.
    rt::Task<bool> follow_engine(VoiceRuntime& r, types::settings::TtsEngineChoice want) {
        if (want == r.settings.tts.engine) co_return true;
        if (!r.synth_begun.empty()) co_return false;
        if (auto sent = r.tts->set_engine(want); !sent) {
            supervisor_log().warn("the chosen synthesis engine did not reach synthesis",
                                  log::kv("error", sent.error().display()));
            co_return false;
        }
        r.settings.tts.engine = want;
        supervisor_log().info(
            "synthesis engine changed in the settings",
            log::kv("engine", want == types::settings::TtsEngineChoice::Aura2 ? "aura2" : "flux"));
        if (r.settings.engine.mode != types::settings::EngineMode::OnDevice) {
            types::ui::EngineInfo info = cloud_engine_info(want);
            info.stt.clear();  // recognition is not what changed
            eng::UiUpdate u =
                eng::upd::Engine{std::move(info), "spoken replies: the engine chosen in Settings"};
            UiEvent event = u.into_ui_event(0);
            (void)co_await cfg_.ui.send(std::move(event));
        }
        co_return true;
    }

    void send_frame(VoiceRuntime& r, std::vector<std::int16_t> const& samples) {
        auto sent = r.stt->send_audio(std::span<const std::int16_t>(samples));
        if (sent) {
            ++stats_.frames_sent;
            return;
        }
        ++r.refused;
        ++stats_.refused_frames;
        if (r.refused == 1 || r.refused % 13 == 0)
            supervisor_log().warn("STT refused audio frames", log::kv("error", sent.error().display()),
                                  log::kv("frames", r.refused));
    }

    void set_send_gate(VoiceRuntime& r, bool on) {
        r.send_gate = on;
        // A push-to-talk turn's first frames go first once the gate opens; a closed gate drops them.
        if (on)
            for (auto& b : r.held) send_frame(r, *b);
        stats_.gated_frames += on ? 0 : r.held.size();
        r.held.clear();
        r.ptt_pending = false;
        if (auto sent = r.audio->send(au::cmd::SetSendGate{on}); !sent)
            supervisor_log().warn("could not set the audio send gate",
                                  log::kv("error", sent.error().display()), log::kv("on", on));
    }

    // The recognizer's open turn ends on the service now, once: no more audio will end it.
    void end_open_turn(VoiceRuntime& r) {
        if (!r.stt_turn_open || std::exchange(r.stt_end_asked, true)) return;
        (void)r.stt->force_end_turn();
    }

    rt::Task<void> release_capture(VoiceRuntime& r) {
        end_open_turn(r);
        // Nothing is heard while released: the key's hook goes, and comes back with the microphone.
        r.hook.reset();
        r.ptt_down = false;
        r.ptt_pending = false;
        r.held.clear();
        (void)r.audio->send(au::cmd::SetMicReleased{true});
        r.released = true;
        r.quiet_since = clock_.now();
        speak_released_ = true;
        supervisor_log().info("microphone released; spoken replies go on");
        co_await withdraw_mic_missing();
    }

    void resume_capture(VoiceRuntime& r) {
        r.released = false;
        // Push-to-talk that lets go between presses takes the microphone at the next press.
        r.mic_released = releases_between_presses(r.settings);
        (void)r.audio->send(au::cmd::SetMicReleased{r.mic_released});
        if (!r.hook && cfg_.parts.hook) r.hook = cfg_.parts.hook(hook_config(r.settings));
        if (r.hook) r.hook->events().attach(bell_);
        supervisor_log().info("microphone taken again by the running voice");
    }

    // Nothing awaited, synthesised or playing.
    bool quiet(VoiceRuntime const& r) const {
        return !r.playing && r.synth_begun.empty() && awaited_.empty();
    }

    // A released runtime with nothing said for a while ends: no speech socket or audio engine is
    // kept for a session that has ended or a microphone muted for long.
    rt::Task<void> wind_down_if_quiet(VoiceRuntime& r, rt::SteadyTime now) {
        if (!quiet(r)) {
            r.quiet_since = now;
            co_return;
        }
        if (now - r.quiet_since < cfg_.timings.released_linger) co_return;
        supervisor_log().info("released voice quiet; it stops until a line is spoken");
        co_await stop_voice(kVoiceOff, false);
    }

    // A saved change a running voice can take without starting again: the microphone and the
    // speaker (the engine moves its streams), the push-to-talk key and its toggle (a new hook), the
    // key terms (a Configure) and the release of the microphone between presses.
    // The synthesis engine follows at the next line (`follow_engine`); what only a new runtime can
    // take (the region, the recognizer's other options, the echo and noise processing) waits for
    // it, as Settings says; the microphone test alone restarts for the processing.
    rt::Task<void> on_settings() {
        auto seen = cfg_.settings.borrow_and_update();
        if (!seen) co_return;
        Settings const& s = *seen;
        // The microphone test hears what the processing choices make of the voice: changed while it
        // runs, its engine starts again with them (it has no other way to take them).
        if (mic_test_ && (s.mic.noise_suppression != mic_test_settings_.mic.noise_suppression ||
                          s.mic.echo_cancellation != mic_test_settings_.mic.echo_cancellation)) {
            stop_mic_test();
            co_await start_mic_test(s);
        }
        if (!rt_) co_return;
        VoiceRuntime& r = *rt_;
        if (s.mic.device != r.settings.mic.device) {
            r.settings.mic.device = s.mic.device;
            send_audio_cmd(r, au::cmd::SelectInput{s.mic.device});
        }
        if (s.mic.output_device != r.settings.mic.output_device) {
            r.settings.mic.output_device = s.mic.output_device;
            send_audio_cmd(r, au::cmd::SelectOutput{s.mic.output_device});
        }
        if (s.input.ptt_key != r.settings.input.ptt_key ||
            s.input.ptt_toggle != r.settings.input.ptt_toggle) {
            r.settings.input.ptt_key = s.input.ptt_key;
            r.settings.input.ptt_toggle = s.input.ptt_toggle;
            if (!r.released) co_await restart_hook(r);  // a released one's comes back with the microphone
        }
        if (s.deepgram.keyterms != r.settings.deepgram.keyterms) {
            // The recognizer takes the switch mid-stream: on, the terms; off, none.
            r.settings.deepgram.keyterms = s.deepgram.keyterms;
            TurnTuning t = standing_tuning_.value_or(dg::turn_tuning_from_settings(r.settings, {}));
            t.keyterms = s.deepgram.keyterms ? keyterms() : std::vector<std::string>{};
            (void)r.stt->configure(keyterms_as_set(std::move(t), r.settings));
        }
        r.settings.input.mode = s.input.mode;
        r.settings.input.ptt_release_mic = s.input.ptt_release_mic;
        if (!releases_between_presses(r.settings))
            release_mic(r, false);
        else if (!r.ptt_down && !r.stt_turn_open)
            release_mic(r, true);  // a turn under way lets go at its end
    }

    rt::Task<void> restart_hook(VoiceRuntime& r) {
        r.hook.reset();  // stops and joins the old key's thread
        if (std::exchange(r.ptt_down, false)) {
            // A turn held with the old key would wait for a release that never comes.
            VoiceEvent out_ev = VoiceEvent{types::PttEvent::Cancelled};
            co_await emit(std::move(out_ev));
            r.ptt_pending = false;
            r.stt_end_asked = true;
            send_audio_cmd(r, au::cmd::EndTurn{});
        }
        if (cfg_.parts.hook) r.hook = cfg_.parts.hook(hook_config(r.settings));
        if (r.hook) r.hook->events().attach(bell_);
        supervisor_log().info("push-to-talk key changed in the settings; the hook follows it",
                              log::kv("hook", r.hook != nullptr));
    }

    // A new key reaches both speech tasks; voice that waited for a key starts. The read that
    // answers is a new one: one under way may give the key as it was.
    rt::Task<void> on_key_changed() {
        wait_.change = true;
        co_await want_key(true);
    }

    rt::Task<void> take_changed_key(UsableKey read) {
        if (!read) {
            // The running voice keeps the key it has; voice that waited says why it still waits.
            if (!rt_ && wanted_ && !mic_test_) co_await voice_down(std::move(read.error()));
            co_return;
        }
        auto key = std::move(*read);
        if (!rt_) {
            if (wanted_ && !mic_test_ && key) co_await build_runtime(std::move(key));
            co_return;
        }
        if (!key) {
            // The removed key is used no longer: the sessions close and their copies are zeroed.
            // The lines being synthesised or played end here, so the session waits for none of them.
            supervisor_log().info("the Deepgram key was removed; voice stops");
            co_await stop_voice(kNoKey, true);
            // What the failed engine said was of the removed key: it does not stand beside "Add a key".
            if (std::exchange(failure_toast_up_, false))
                co_await show_toast(withdrawn_toast(std::string(kVoiceFailureToastId)));
            speak_released_ = false;
            if (wanted_) co_await voice_down(std::string(kNoKey));
            co_return;
        }
        // A runtime built for on-device mode never reaches the cloud: with the mode left, a new
        // one starts with the key.
        if (rt_->settings.engine.mode == types::settings::EngineMode::OnDevice &&
            settings_now().engine.mode != types::settings::EngineMode::OnDevice) {
            co_await stop_voice(kVoiceOff, false);
            if (wanted_ && !mic_test_) co_await build_runtime(std::move(key));
            co_return;
        }
        handed_last4_ = platform::secrets::last4_of(key->expose());
        const auto stt = rt_->stt->set_api_key(*key);
        const auto tts = rt_->tts->set_api_key(std::move(*key));
        if (!stt || !tts)
            supervisor_log().warn("the new Deepgram key did not reach the speech side",
                                  log::kv("error", (!stt ? stt : tts).error().display()));
        else
            supervisor_log().info("the new Deepgram key was handed to the speech side");
    }

    // The voice could not start: the user is told, and the session learns that nothing listens.
    rt::Task<void> voice_down(std::string text) {
        co_await failure_toast(text);
        VoiceEvent out_ev = VoiceEvent{eng::MicEvent{eng::mic::VoiceUnavailable{std::move(text)}}};
        co_await emit(std::move(out_ev));
    }

    // `listen` false: a runtime that only speaks, its microphone let go from the start. Its
    // failure is the line's, which ends unspoken: nothing listens to be told so.
    rt::Task<void> build_runtime(std::optional<net::SecretString> key, bool listen = true) {
        Settings s = settings_now();
        auto down = [&](std::string text) -> rt::Task<void> {
            if (listen) {
                co_await voice_down(std::move(text));
            } else {
                supervisor_log().warn("voice for a line could not start", log::kv("error", text));
            }
        };
        if (!key) {
            co_await down(std::string(kNoKey));
            co_return;
        }
        AudioConfig ac = audio_config(s, true);
        // A runtime that only speaks, and push-to-talk that lets go between presses, start released.
        ac.mic_released_at_start = !listen || releases_between_presses(s);
        const rt::SteadyTime audio_origin = clock_.now();  // the engine's own start is a moment later
        auto audio = start_audio(std::move(ac));
        if (!audio) {
            key->wipe();
            co_await down(audio.error().display());
            co_return;
        }
        auto ep = endpoint(s, std::move(*key));
        if (!ep) {
            co_await down(ep.error());
            co_return;
        }
        SpeechSetup setup{std::move(*ep),
                          s,
                          keyterms(),
                          std::max((*audio)->output_rate(), dg::kMinOutputRate),
                          (*audio)->playback_clock(),
                          clock_.now()};
        auto r = std::make_unique<VoiceRuntime>();
        r->settings = s;
        r->audio_origin = audio_origin;
        r->stt_origin = setup.origin;
        r->mic_released = releases_between_presses(s);
        r->audio = std::move(*audio);
        r->stt = cfg_.parts.speech.recognition(setup);
        r->tts = cfg_.parts.speech.synthesis(setup);
        r->stt_events = r->stt->take_events();
        r->stt_notices = r->stt->take_notices();
        r->tts_events = r->tts->take_events();
        r->tts_notices = r->tts->take_notices();
        if (cfg_.parts.hook && listen) r->hook = cfg_.parts.hook(hook_config(s));
        r->released = !listen;
        r->quiet_since = clock_.now();
        // Every source wakes the loop as soon as it has something.
        r->audio->attach(bell_);
        r->stt_events.attach(bell_);
        r->stt_notices.attach(bell_);
        r->tts_events.attach(bell_);
        r->tts_notices.attach(bell_);
        if (r->hook) r->hook->events().attach(bell_);
        (void)r->stt->configure(dg::turn_tuning_from_settings(s, setup.keyterms));
        rt_ = std::move(r);
        ++stats_.runtime_builds;
        // The engines this runtime starts with, named on both sides; a failover later renames one.
        if (s.engine.mode != types::settings::EngineMode::OnDevice) {
            eng::UiUpdate u = eng::upd::Engine{cloud_engine_info(s.tts.engine), "voice started"};
            UiEvent event = u.into_ui_event(0);
            (void)co_await cfg_.ui.send(std::move(event));
        }
        stats_.running = true;
        co_await withdraw_start_failure();
        set_send_gate(*rt_, standing_gate_);
        if (standing_tuning_) (void)rt_->stt->configure(keyterms_as_set(*standing_tuning_, s));
        supervisor_log().info("voice runtime rebuilt; reapplied standing audio state",
                              log::kv("send_audio", standing_gate_),
                              log::kv("stt_configured", standing_tuning_.has_value()));
    }

    void stop_runtime() {
        if (!rt_) return;
        auto r = std::move(rt_);
        stats_.running = false;
        // The trouble was the stopped speech tasks'; new ones report their own.
        if (std::exchange(trouble_, SpeechTrouble{}) != SpeechTrouble{}) show_trouble();
        r->stt->stop();
        r->tts->stop();
        r->hook.reset();  // stops and joins the hook thread
        (void)r->audio->send(au::cmd::SetMicReleased{true});
        // The engine itself lives on until the synthesis task lets go of its playback clock.
    }

    void stop_mic_test() {
        if (!mic_test_) return;
        (void)mic_test_->send(au::cmd::SetMicReleased{true});
        mic_test_.reset();
        stats_.mic_test = false;
    }

    rt::Task<void> on_mic_test(bool on) {
        if (!on) {
            stop_mic_test();
            co_return;
        }
        co_await stop_voice(kVoiceOff, false);
        wanted_ = false;  // voice comes back only when the session asks again
        speak_released_ = false;
        if (!wait_.held.empty()) {
            // The voice that waited for its key is replaced: the lines it held end now.
            wait_.voice = false;
            wait_.line = false;
            co_await replay(std::exchange(wait_.held, {}));
        }
        if (mic_test_) co_return;
        co_await start_mic_test(settings_now());
    }

    rt::Task<void> start_mic_test(Settings const& s) {
        auto audio = start_audio(audio_config(s, false));
        if (!audio) {
            std::string text = audio.error().display();
            co_await failure_toast(std::move(text));
            co_return;
        }
        mic_test_ = std::move(*audio);
        mic_test_settings_ = s;
        mic_test_->attach(bell_);
        stats_.mic_test = true;
        co_await withdraw_start_failure();
    }

    // Through the running voice at once; otherwise a pipeline of its own, played off the loop: a
    // preview lasts seconds, and the session's commands must not wait for it.
    rt::Task<void> start_preview(msg::Preview p, KeyRead const* read) {
        if (rt_) {
            auto reply = std::move(p.reply);
            auto result = co_await preview_through(*rt_, std::move(p));
            (void)reply.send(std::move(result));
            co_return;
        }
        if (previews_.size() >= kPreviewsWaiting) {
            (void)p.reply.send(std::unexpected(std::string(kPreviewsFull)));
            co_return;
        }
        previews_.push_back(WaitingPreview{
            std::move(p), read ? usable(*read) : UsableKey(std::unexpected(std::string(kNoKey)))});
        if (previewing_) co_return;
        previewing_ = true;
        rt::spawn(ex_, [self = shared_from_this()]() -> rt::Task<void> { co_await self->play_previews(); });
    }

    // One after another, in the order asked for; a voice started meanwhile plays the next.
    rt::Task<void> play_previews() {
        while (!previews_.empty() && !stopping_) {
            WaitingPreview w = std::move(previews_.front());
            previews_.pop_front();
            auto reply = std::move(w.preview.reply);
            std::expected<void, std::string> result;
            if (rt_)
                result = co_await preview_through(*rt_, std::move(w.preview));
            else
                result = co_await preview_alone(std::move(w.preview), std::move(w.key));
            (void)reply.send(std::move(result));
        }
        previewing_ = false;
    }

    rt::Task<std::expected<void, std::string>> preview_through(VoiceRuntime& r, msg::Preview p) {
        // The voice previewed is one of the preview's engine: the running voice takes that engine
        // when nothing else is being synthesised, as it would for the next line.
        if (!co_await follow_engine(r, p.engine)) co_return std::unexpected(std::string(kPreviewBusy));
        r.synth_begun.insert(kPreviewUtt);
        auto& tts = *r.tts;
        if (auto e = tts.begin_utterance(kPreviewUtt, p.voice, p.speed); !e)
            co_return std::unexpected(e.error().display());
        if (auto e = tts.push_text(kPreviewUtt, p.text); !e) co_return std::unexpected(e.error().display());
        if (auto e = tts.end_utterance(kPreviewUtt); !e) co_return std::unexpected(e.error().display());
        co_return std::expected<void, std::string>{};
    }

    rt::Task<std::expected<void, std::string>> preview_alone(msg::Preview p, UsableKey key) {
        if (!key) co_return std::unexpected(std::move(key.error()));
        if (!*key) co_return std::unexpected(std::string(kNoKey));

        Settings s = settings_now();
        s.tts.engine = p.engine;
        s.tts.voice = p.voice;
        auto audio = start_audio(audio_config(s, false));
        if (!audio) co_return std::unexpected(audio.error().display());
        auto ep = endpoint(s, std::move(**key));
        if (!ep) co_return std::unexpected(ep.error());
        SpeechSetup setup{std::move(*ep),
                          s,
                          {},
                          std::max((*audio)->output_rate(), dg::kMinOutputRate),
                          (*audio)->playback_clock()};
        std::unique_ptr<AudioEngine> player = std::move(*audio);
        std::unique_ptr<Synthesis> synth = cfg_.parts.speech.synthesis(setup);
        auto events = synth->take_events();
        std::string voice = dg::tts_voice_for_engine(s);
        auto result = co_await run_preview(*player, *synth, events, std::move(voice), p);
        synth->stop();
        synth.reset();
        player.reset();  // released without stopping capture: it ends once synthesis let go of its clock
        co_return result;
    }

    rt::Task<std::expected<void, std::string>> run_preview(AudioEngine& player, Synthesis& synth,
                                                           rt::Receiver<SynthEvent>& events,
                                                           std::string voice, msg::Preview const& p) {
        using R = std::expected<void, std::string>;
        if (auto r = synth.begin_utterance(kPreviewUtt, voice, p.speed); !r)
            co_return std::unexpected(r.error().display());
        if (auto r = synth.push_text(kPreviewUtt, p.text); !r) co_return std::unexpected(r.error().display());
        if (auto r = synth.end_utterance(kPreviewUtt); !r) co_return std::unexpected(r.error().display());
        const types::ids::UttId utt{kPreviewUtt};
        const auto deadline = clock_.now() + cfg_.timings.preview_deadline;
        std::optional<std::uint32_t> begun_rate;
        bool heard = false;
        while (clock_.now() < deadline) {
            if (stopping_) co_return std::unexpected(std::string(kStopped));
            while (auto ev = player.try_next_event()) {
                if (auto* f = std::get_if<au::event::UtteranceFinished>(&*ev); f && f->utt == utt) {
                    if (f->unheard) co_return std::unexpected(std::string(kPreviewNoSpeaker));
                    co_return R{};
                }
                if (auto* fb = std::get_if<au::event::DetectorFallback>(&*ev))
                    co_await on_detector_fallback(*fb);
            }
            if (auto e = events.try_recv()) {
                if (auto* a = std::get_if<dg::tts::tts_event::Audio>(&*e)) {
                    if (begun_rate != a->sample_rate) {
                        if (begun_rate) (void)player.send(au::cmd::EndUtterance{utt});
                        (void)player.send(au::cmd::BeginUtterance{utt, a->sample_rate});
                        begun_rate = a->sample_rate;
                    }
                    heard = heard || !a->samples.empty();
                    (void)player.send(au::cmd::PushPcm{utt, std::move(a->samples)});
                } else if (std::holds_alternative<dg::tts::tts_event::Finished>(*e)) {
                    (void)player.send(au::cmd::EndUtterance{utt});
                    if (!heard) co_return std::unexpected(std::string(kPreviewNoAudio));
                } else if (auto* err = std::get_if<dg::tts::tts_event::Error>(&*e)) {
                    // A failed synthesis is answered at once, not after the deadline.
                    co_return std::unexpected(err->message);
                }
            } else if (e.error() == rt::RecvError::closed && !heard) {
                co_return std::unexpected(std::string(kPreviewNoAudio));
            }
            co_await rt::sleep_for(clock_, cfg_.timings.preview_poll);
        }
        if (!heard) co_return std::unexpected(std::string(kPreviewTimedOut));
        co_return R{};
    }

    // The recording waits for the user's key (up to the hook's own limit): it is answered off the
    // loop, so the running voice goes on being heard and fed meanwhile.
    void start_recording(rt::OneshotSender<std::expected<RecordedKey, std::string>> reply) {
        PttSource* hook = rt_ && rt_->hook ? rt_->hook.get() : nullptr;
        std::unique_ptr<PttSource> temporary;
        if (!hook && cfg_.parts.hook) {
            temporary = cfg_.parts.hook(hook_config(settings_now()));
            hook = temporary.get();
        }
        if (!hook) {
            (void)reply.send(record_result(input::ptt::KeyRecordOutcome::unavailable()));
            return;
        }
        // A running voice's hook may stop meanwhile: its recording then ends as unavailable.
        rt::spawn(ex_,
                  [rx = hook->record_key(), temporary = std::move(temporary),
                   reply = std::move(reply)]() mutable -> rt::Task<void> {
                      auto outcome = co_await rx.async_recv();
                      temporary.reset();
                      (void)reply.send(
                          record_result(outcome ? *outcome : input::ptt::KeyRecordOutcome::unavailable()));
                  });
    }

    VoiceConfig cfg_;
    Clock& clock_;
    VoiceStats& stats_;
    rt::Receiver<VoiceMsg> inbox_;
    rt::Sender<VoiceEvent> out_;
    std::unique_ptr<VoiceRuntime> rt_;
    std::unique_ptr<AudioEngine> mic_test_;
    Settings mic_test_settings_;  // what the microphone test's engine started with
    std::optional<TurnTuning> standing_tuning_;
    bool standing_gate_ = false;
    // The session's last SetMicActive: voice is wanted, whether or not its runtime could start.
    bool wanted_ = false;
    // The session released the microphone of a running voice: its replies are still spoken, by a
    // runtime built again for a line once the released one ended for the quiet.
    bool speak_released_ = false;
    SpeechTrouble trouble_;
    std::optional<std::string> handed_last4_;  // of the key last handed to a running voice
    bool failure_toast_up_ = false;            // a toast of the engines' failure may be on screen
    bool detector_fallback_told_ = false;
    // A cut line was told and no line has played to its end since.
    bool line_cut_told_ = false;
    // Voice could not start, and was told so ("voice-key") since it last ran.
    bool start_failure_told_ = false;
    // The running voice told of a microphone it could not open, and not of its return.
    bool mic_missing_told_ = false;
    bool unspoken_pending_ = false;  // a line ended before a sound in this drain
    // Lines the session began and has not yet been told the end of.
    std::set<std::uint32_t> awaited_;
    // Lines ended at once because no runtime ran (a line comes in several parts), the newest few.
    std::set<std::uint32_t> unspoken_;
    KeyWaiters wait_;
    // Previews with no voice running, played one after another off the loop.
    struct WaitingPreview {
        msg::Preview preview;
        UsableKey key;
    };
    std::deque<WaitingPreview> previews_;
    bool previewing_ = false;
    bool stopping_ = false;  // the supervisor is ending: a preview playing stops
    std::uint64_t key_reads_ = 0;
    rt::TimerHandle key_timer_;
    rt::Sender<KeyNews> key_tx_;
    rt::Receiver<KeyNews> key_rx_;
    bool replaying_ = false;  // the held commands are being carried out
    rt::Executor ex_;
    // Rung by the inbox and every source of the running voice and the microphone test.
    rt::Doorbell bell_;
    rt::SteadyTime last_tick_{};
    rt::SteadyTime last_hot_sent_{};
    types::ui::HotFrame last_hot_frame_{};
};

class Port final : public session::VoicePort {
  public:
    Port(rt::Sender<VoiceMsg> tx, rt::Receiver<VoiceEvent> rx) : tx_(std::move(tx)), rx_(std::move(rx)) {}
    // The session has gone: the supervisor ends with it (when there is room to say so).
    ~Port() override { (void)tx_.try_send(VoiceMsg{msg::Shutdown{}}); }
    rt::Task<void> send(VoiceCmd command) override {
        VoiceMsg m = msg::Command{std::move(command)};
        (void)co_await tx_.async_send(std::move(m));
    }
    rt::Receiver<VoiceEvent> take_events() override { return take_once(rx_); }

  private:
    rt::Sender<VoiceMsg> tx_;
    std::optional<rt::Receiver<VoiceEvent>> rx_;
};

}  // namespace

rt::Task<std::expected<void, VoiceMsg>> VoiceHandle::send(VoiceMsg m) const {
    auto r = co_await tx_.async_send(std::move(m));
    if (!r) co_return std::unexpected(std::move(r.error().value));
    co_return std::expected<void, VoiceMsg>{};
}

std::expected<void, std::string> VoiceHandle::try_send(VoiceMsg m) const {
    auto r = tx_.try_send(std::move(m));
    if (r) return {};
    if (r.error().kind == rt::SendErrorKind::full) return std::unexpected(std::string(kQueueFull));
    return std::unexpected(std::string(kStopped));
}

KeySource key_source(std::optional<platform::secrets::SecretsHandle> secrets) {
    if (!secrets)
        return []() -> rt::Task<KeyRead> {
            co_return std::unexpected(std::string(platform::secrets::kKeyringUnavailable));
        };
    return [h = std::move(*secrets)]() -> rt::Task<KeyRead> {
        auto r = co_await h.get_key();
        if (!r) {
            supervisor_log().warn("the Deepgram key could not be read", log::kv("error", r.error().text()));
            co_return std::unexpected(r.error().text());
        }
        co_return std::move(*r);
    };
}

std::string key_unreadable_text(std::string_view error) {
    return fmt::format("Couldn't read the Deepgram key \u2014 {}", error);
}

Started start(VoiceConfig config) {
    auto [in_tx, in_rx] = rt::channel<VoiceMsg>(kInboxCapacity);
    auto [out_tx, out_rx] = rt::channel<VoiceEvent>(kOutboxCapacity);
    if (!config.stats) config.stats = std::make_shared<VoiceStats>();
    Started s{VoiceHandle(in_tx), std::make_shared<Port>(in_tx, std::move(out_rx)), config.stats};
    auto strand = config.runtime->make_strand();
    auto sup = std::make_shared<Supervisor>(std::move(config), std::move(in_rx), std::move(out_tx));
    rt::spawn(std::move(strand), [sup]() -> rt::Task<void> { co_await sup->run(); });
    return s;
}

}  // namespace mrm::desktop::voice
