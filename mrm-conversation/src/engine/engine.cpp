#include "mrm/conv/engine/engine.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "engine/caption.hpp"
#include "mrm/conv/perm/agent.hpp"
#include "mrm/conv/speakable/speakable.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::conv::engine {

namespace ui = types::ui;

namespace {

// The speech engine whose respellings the session lexicon carries.
constexpr std::string_view kLexiconEngine = "fluxTts";

float clamp_patience(float p) {
    if (!(p >= 0.6f)) return 0.6f;  // also catches NaN
    return std::min(p, 0.9f);
}

}  // namespace

speakable::Lexicon session_lexicon(const Settings& s) {
    const auto entries = speakable::lexicon::user_entries(s.speak.lexicon);
    return speakable::lexicon::build(kLexiconEngine, entries);
}

bool is_connected(EnginePhase p) noexcept {
    return p >= EnginePhase::Idle && p <= EnginePhase::Stopping;
}

bool turn_under_way(EnginePhase p) noexcept {
    return p >= EnginePhase::Sent && p <= EnginePhase::Stopping;
}

bool agent_at_work(EnginePhase p) noexcept {
    return p == EnginePhase::Sent || p == EnginePhase::Thinking || p == EnginePhase::Working;
}

bool is_live(ListenState s) noexcept {
    switch (s) {
        case ListenState::Listening:
        case ListenState::Hearing:
        case ListenState::Finishing:
        case ListenState::PttIdle:
        case ListenState::PttHeld:
            return true;
        default:
            return false;
    }
}

std::string_view phase_name(EnginePhase p) noexcept {
    switch (p) {
        case EnginePhase::None:
            return "None";
        case EnginePhase::Connecting:
            return "Connecting";
        case EnginePhase::Restarting:
            return "Restarting";
        case EnginePhase::Idle:
            return "Idle";
        case EnginePhase::Sent:
            return "Sent";
        case EnginePhase::Thinking:
            return "Thinking";
        case EnginePhase::Working:
            return "Working";
        case EnginePhase::AwaitingClick:
            return "AwaitingClick";
        case EnginePhase::AwaitingAnswer:
            return "AwaitingAnswer";
        case EnginePhase::Stopping:
            return "Stopping";
        case EnginePhase::Offline:
            return "Offline";
    }
    return "?";
}

Engine::Engine(Settings settings, EngineTimings timings)
    : timings_(timings), s_(std::move(settings), timings_) {}

// ---- one step --------------------------------------------------------------------

EngineActions Engine::handle(EngineInput input, TimeMs now) {
    // The desk words its questions for what can answer them.
    s_.desk.set_voice(!s_.listen.deaf());
    std::visit(
        [&](const auto& in) {
            using T = std::decay_t<decltype(in)>;
            if constexpr (std::is_same_v<T, AgentEvent>)
                on_agent(in, now);
            else if constexpr (std::is_same_v<T, SttEvent>)
                on_stt(in, now);
            else if constexpr (std::is_same_v<T, TtsEvent>)
                on_tts(in, now);
            else if constexpr (std::is_same_v<T, MicEvent>)
                on_mic(in, now);
            else if constexpr (std::is_same_v<T, UiCommand>)
                on_ui(in, now);
            else if constexpr (std::is_same_v<T, PttEvent>)
                on_ptt(in, now);
            else
                on_tick(now);
        },
        static_cast<const EngineInput::variant&>(input));
    after_step(now);
    EngineActions out;
    out.swap(outbox_);
    return out;
}

void Engine::update_speaker_state() {
    const auto* cur = s_.queue.current();
    s_.out.speaker_follows(cur ? std::optional<UttKind>(cur->kind) : std::nullopt, s_.queue.muted());
}

void Engine::after_step(TimeMs now) {
    update_speaker_state();
    if (!queued_toasts_.empty()) withdraw_stale_queued_toasts();
    arm_timer(TimerKind::SpeechQueue, s_.queue.next_deadline());
    arm_timer(TimerKind::Permission, s_.desk.next_deadline());
    arm_barge_in_deadlines(s_.barge.deadlines(), now);
    publish_display_state();
    if (s_.link.take_config_change())
        push_ui(upd::AgentConfig{agent_config_options(stored_config_options(), stored_mode_state())});
}

std::vector<ConfigOption> Engine::stored_config_options() const {
    std::vector<ConfigOption> options;
    for (const auto& o : s_.link.config_options()) {
        ConfigOption c{o.id, o.name, o.category, o.current, {}};
        for (const auto& v : o.values) c.values.push_back({v.value, v.name});
        options.push_back(std::move(c));
    }
    return options;
}

std::optional<ModeState> Engine::stored_mode_state() const {
    std::optional<ModeState> modes;
    if (s_.link.mode_info()) {
        modes.emplace();
        modes->current_mode_id = s_.link.mode_info()->current;
        for (const auto& m : s_.link.mode_info()->available) modes->available_modes.push_back({m.id, m.name});
    }
    return modes;
}

void Engine::arm_barge_in_deadlines(std::span<const std::pair<TimerKind, TimeMs>> deadlines, TimeMs now) {
    for (TimerKind kind : {TimerKind::BargePauseCheck, TimerKind::BargeGiveUp, TimerKind::BargeQuietTail}) {
        std::optional<TimeMs> due;
        for (const auto& [k, at] : deadlines) {
            if (k == kind && at > now) {
                due = at;
                break;
            }
        }
        arm_timer(kind, due);
    }
}

// ---- services --------------------------------------------------------------------

void Engine::emit(EngineAction action) {
    // The audio engine that reported another program's hold stops here; the next one (if any)
    // reports the hold afresh.
    if (std::holds_alternative<act::SetMicActive>(action)) s_.listen.held_elsewhere(false, std::nullopt);
    if (std::holds_alternative<act::FinishPttTurn>(action)) s_.listen.ask_end();
    outbox_.push_back(std::move(action));
}

void Engine::push_ui(UiUpdate update) {
    emit(act::Ui{std::move(update)});
}

void Engine::arm_timer(TimerKind kind, std::optional<TimeMs> due) {
    switch (s_.out.set_timer(kind, due)) {
        case Output::TimerChange::Armed:
            emit(act::ArmTimer{kind, *due});
            break;
        case Output::TimerChange::Cancelled:
            emit(act::CancelTimer{kind});
            break;
        case Output::TimerChange::None:
            break;
    }
}

void Engine::log(std::string text, std::uint8_t level) {
    emit(act::Log{std::move(text), level});
}

void Engine::push_toast(ui::ToastTone tone, std::string icon, std::string title, std::string text,
                        std::optional<std::string> id) {
    ui::Toast t;
    t.id = id ? std::move(*id) : s_.out.next_item_id('t');
    t.tone = tone;
    t.icon = std::move(icon);
    t.title = std::move(title);
    t.text = std::move(text);
    t.ttl_ms = timings_.toast_ttl_ms;
    push_ui(upd::Toast{std::move(t)});
}

void Engine::withdraw_toast(std::string id) {
    ui::Toast t;
    t.id = std::move(id);
    t.icon = "mic";
    t.ttl_ms = 0;  // stays no time: the page takes the toast of this id down
    push_ui(upd::Toast{std::move(t)});
}

void Engine::queued_toast(std::string_view text) {
    std::string id = s_.out.next_item_id('t');
    queued_toasts_.emplace_back(id, text);
    push_toast(ui::ToastTone::Brand, "clock", "Queued", std::string(text), std::move(id));
}

// A "Queued" notice would outlive its prompt: it goes once the prompt went out or was dropped
// (each waiting text keeps one notice, the oldest, when the same text waits twice).
void Engine::withdraw_stale_queued_toasts() {
    std::vector<std::string_view> waiting(s_.track.followups().texts().begin(),
                                          s_.track.followups().texts().end());
    std::erase_if(queued_toasts_, [&](auto& toast) {
        if (auto at = std::ranges::find(waiting, toast.second); at != waiting.end()) {
            waiting.erase(at);
            return false;
        }
        withdraw_toast(std::move(toast.first));
        return true;
    });
}

std::string Engine::push_sys_line(ui::SysIcon icon, std::string text, TimeMs now) {
    ui::item::Sys line;
    line.id = s_.out.next_item_id('s');
    line.icon = icon;
    line.text = std::move(text);
    line.at = now;
    std::string id = line.id;
    push_ui(upd::TranscriptAppend{ui::TranscriptItem{std::move(line)}});
    return id;
}

std::optional<UttId> Engine::speak(UttKind kind, std::string_view text, SpeechOptions options, TimeMs now) {
    if (s_.link.replaying() || (s_.track.turn() && s_.track.turn()->replayed)) return std::nullopt;
    const std::string shaped = speakable::to_speakable(text, s_.lexicon);
    if (types::unicode::trim(shaped).empty()) return std::nullopt;
    if (kind != UttKind::Progress) dedup::note_spoken(s_.gate, shaped, now);
    auto admitted = s_.queue.say(kind, shaped, std::move(options), now);
    s_.out.caption_opened(admitted.id, kind);
    apply_queue_effects(std::move(admitted.effects), now);
    return admitted.id;
}

void Engine::apply_queue_effects(QueueEffects effects, TimeMs now) {
    for (auto& e : effects) {
        if (auto* sp = std::get_if<speech_queue::effect::Speak>(&e)) {
            const std::string_view trimmed = types::unicode::trim(sp->text);
            if (trimmed.empty()) {
                emit(act::Speak{std::move(sp->text), sp->id, sp->last, sp->kind});
                continue;
            }
            const std::string& caption = s_.out.caption_spoken(sp->id, sp->kind, trimmed);
            const UttId id = sp->id;
            s_.echo.record_text(id, sp->text);
            emit(act::Speak{std::move(sp->text), id, sp->last, sp->kind});
            push_ui(upd::WispCaption{caption, std::nullopt, id});
        } else if (auto* cut = std::get_if<speech_queue::effect::Cut>(&e)) {
            s_.echo.mark_finished(cut->id, now);
            emit(act::CutSpeech{cut->id, cut->flag});
            // The transcript marks a reply whose spoken line did not play to its end; one never
            // heard at all was not cut (the queue keeps it to say again).
            if (const auto* caption = s_.out.caption(cut->id);
                caption && caption->reply_item && caption->heard)
                mark_reply_cut(*caption->reply_item);
        } else if (auto* cue = std::get_if<speech_queue::effect::Earcon>(&e)) {
            emit(act::Earcon{cue->cue});
        } else if (auto* d = std::get_if<speech_queue::effect::Dropped>(&e)) {
            utterance_ended(d->id, now);
            log(fmt::format("speech {} ({}) dropped: {}", d->id.value, speech_queue::kind_name(d->kind),
                            speech_queue::reason_name(d->reason)));
        }
    }
}

std::string Engine::agent_label() const {
    if (s_.link.agent_session()) return s_.link.agent_session()->label;
    // Before the session is ready (a replay comes first) the connection's kind names the agent.
    using types::agent::ConnectorKind;
    switch (s_.link.connector_kind().value_or(ConnectorKind::KiroAcpV3)) {
        case ConnectorKind::OpenCodeAcp:
        case ConnectorKind::OpenCodeAttach:
            return "OpenCode";
        case ConnectorKind::Fake:
            return "The agent";
        default:
            return "Kiro";
    }
}

// ---- connection and input mode -----------------------------------------------------

void Engine::attach_connector(ConnectorAttachInfo info, TimeMs now) {
    history_ends_cut_ = info.last_turn_open && info.resume_session_id;
    last_replayed_reply_.reset();
    cut_replayed_reply_.reset();
    last_replayed_card_.reset();
    cut_replayed_card_.reset();
    replay_cut_words_ = info.resume_session_id ? std::move(info.cut_replies) : std::vector<std::string>{};
    replay_cut_prompts_ = info.resume_session_id ? std::move(info.cut_prompts) : std::vector<std::string>{};
    cut_by_words_.clear();
    s_.link.attached(std::move(info.folder), std::move(info.resume_session_id));
    if (is_connected(s_.out.phase())) {
        if (turn_under_way(s_.out.phase())) silence_dead_turn(now);  // not said over the new session
        move_phase(EnginePhase::Connecting);
        // An empty desk has nothing to withdraw and no card to clear.
        if (!s_.desk.empty()) apply_desk_effects(s_.desk.withdraw_all(), now);
        clear_turn_timers();
        drop_turn(ui::WorkState::Cancel, now);
        drop_queued_prompts("a new connection was opened");
        question_settled(s_.track.drop_question());
        s_.track.session_closed();
        arm_timer(TimerKind::PendingQuestion, std::nullopt);
        arm_timer(TimerKind::CommandConfirm, std::nullopt);
    } else if (s_.out.phase() == EnginePhase::None) {
        // A first attach: the session is loading, nothing has ended.
        move_phase(EnginePhase::Connecting);
    } else {
        // What the old agent's exit asked (its restart question, the banner's offer) is not for
        // the new one: a "yes" or a click would restart the connection just attached.
        if (s_.out.phase() == EnginePhase::Offline) {
            withdraw_restart_question(now);
            push_ui(upd::Banner{std::nullopt});
        }
        // What waited for the old agent's start or restart is not for the new connection; what
        // waited for its start was never sent anywhere, and goes back.
        const bool starting = agent_starting();
        if (s_.track.take_followup_after_cancel())
            drop_queued_prompts("a new connection was opened",
                                starting ? Dropped::ToComposer : Dropped::Gone);
    }
    runner_restarts_ = false;
}

std::string reply_first_words(std::string_view text) {
    constexpr std::size_t kBytes = 120;
    std::string out;
    bool space = false;
    for (const char c : types::unicode::trim(text)) {
        const bool blank = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
        if (blank) {
            space = true;
            continue;
        }
        if (out.size() > kBytes) break;  // a byte past the bound shows where a character ends
        if (std::exchange(space, false)) out.push_back(' ');
        out.push_back(c);
    }
    // Bytes under 0x20 other than white space stay out, so the words stand on one line.
    std::erase_if(out, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
    if (out.size() > kBytes) out.resize(types::unicode::floor_boundary(out, kBytes));
    return std::string(types::unicode::trim_end(out));
}

void Engine::turn_cut() {
    const auto& turn = s_.track.turn();
    if (!turn || turn->replayed) return;
    // The reply is told when the turn is over (`live_reply_ended`), with all it has by then.
    if (const auto& item = turn->reply_item_id) mark_reply_cut(*item);
    if (turn_session_ && turn->work_item_id && !turn->prompt_words.empty() &&
        reply_first_words(turn->display_text()).empty())
        cut_replies_.push_back(CutReply{*turn_session_, turn->prompt_words, true});
}

void Engine::live_reply_ended(const TurnState& turn) {
    if (turn.replayed || !turn.reply_item_id || !turn_session_) return;
    auto words = reply_first_words(turn.display_text());
    if (words.empty()) return;
    if (turn.reply_cut) {
        cut_replies_.push_back(CutReply{*turn_session_, std::move(words)});
        return;
    }
    constexpr std::size_t kKept = 8;
    if (ended_replies_.size() == kKept) ended_replies_.erase(ended_replies_.begin());
    ended_replies_.push_back(EndedReply{*turn.reply_item_id, *turn_session_, std::move(words)});
}

void Engine::mark_replayed_cut(const std::optional<std::string>& reply,
                               const std::optional<std::string>& card, bool cut) {
    // What an earlier run saw cut stays so, whatever a quit's mark does.
    if (reply && (cut || !cut_by_words_.contains(*reply))) {
        ui::patch::Agent p;
        p.cut = cut;
        push_ui(upd::TranscriptPatch{*reply, ui::TranscriptPatch{std::move(p)}});
    }
    // Its card, done or not as its history says, was not finished either.
    if (card && (cut || !cut_by_words_.contains(*card))) {
        ui::patch::Work p;
        p.cut = cut;
        push_ui(upd::TranscriptPatch{*card, ui::TranscriptPatch{std::move(p)}});
    }
}

bool Engine::turn_open() const {
    return turn_under_way(s_.out.phase());
}

void Engine::replay_ended() {
    if (!history_ends_cut_ ||
        (last_replayed_reply_ == cut_replayed_reply_ && last_replayed_card_ == cut_replayed_card_))
        return;
    // History that came after the first replay's end: the cut turn is the last one of it.
    mark_replayed_cut(cut_replayed_reply_, cut_replayed_card_, false);
    cut_replayed_reply_ = last_replayed_reply_;
    cut_replayed_card_ = last_replayed_card_;
    cut_replayed_words_ = last_replayed_words_;
    cut_replayed_prompt_ = last_replayed_prompt_;
    mark_replayed_cut(cut_replayed_reply_, cut_replayed_card_, true);
}

void Engine::set_input_mode(InputMode mode) {
    s_.listen.use_mode(mode);
    const bool ptt = mode == InputMode::Ptt;
    if (s_.listen.state() == ListenState::Listening || s_.listen.state() == ListenState::PttIdle) {
        move_listen(s_.listen.resting());
        emit(act::SetListening{!ptt});
    }
    if (s_.listen.state() == ListenState::Off) return;
    emit(turn_config(mode));
    // A hands-free turn being heard would now wait for the push-to-talk timeout (no key will end
    // it): it ends here with what was said, and its end shuts the gate.
    if (ptt && s_.listen.state() == ListenState::Hearing) emit(act::FinishPttTurn{});
}

bool Engine::user_ends_turns() const {
    return s_.listen.input_mode() == InputMode::Ptt ||
           s_.settings.turn.detection == types::settings::TurnDetection::Manual;
}

act::ConfigureTurn Engine::turn_config(InputMode mode) const {
    act::ConfigureTurn c;
    // Push-to-talk, or hands-free with manual detection: the user ends the turn (the key's release
    // sends it), never the model's guess that the user is done.
    if (mode == InputMode::Ptt || s_.settings.turn.detection == types::settings::TurnDetection::Manual) {
        c.eot_threshold = 1.0f;
        c.eot_timeout_ms = timings_.ptt_eot_timeout_ms;
        c.ptt = true;
    } else {
        const float p = clamp_patience(s_.settings.turn.patience);
        c.eager_eot_threshold = 0.5f;
        c.eot_threshold = p;
        c.eot_timeout_ms =
            timings_.eot_timeout_base_ms +
            static_cast<std::uint32_t>(std::lround((p - 0.6f) / 0.3f * timings_.eot_timeout_span_ms));
    }
    return c;
}

// ---- displayed state ---------------------------------------------------------------

DisplayState Engine::display_state() const {
    DisplayState d;
    using P = ui::Phase;
    const auto ls = s_.listen.state();
    switch (s_.out.phase()) {
        case EnginePhase::None:
            d.phase = s_.link.has_connected() ? P::Ended : P::Home;
            break;
        case EnginePhase::Connecting:
            d.phase = P::Connecting;
            break;
        case EnginePhase::Restarting:
            d.phase = P::Restarting;
            break;
        case EnginePhase::Offline:
            d.phase = P::Offline;
            break;
        default:
            if (ls == ListenState::Hearing || ls == ListenState::Finishing)
                d.phase = P::Hearing;
            else if (ls == ListenState::PttHeld)
                d.phase = P::Recording;
            else if (s_.out.phase() == EnginePhase::AwaitingClick ||
                     s_.out.phase() == EnginePhase::AwaitingAnswer)
                d.phase = P::Asking;
            else if (s_.out.speaker_state() == SpeakerState::Reply ||
                     s_.out.speaker_state() == SpeakerState::Urgent)
                d.phase = P::Speaking;
            else if (s_.out.phase() == EnginePhase::Sent)
                d.phase = P::Sent;
            else if (s_.out.phase() == EnginePhase::Thinking)
                d.phase = P::Thinking;
            else if (s_.out.phase() == EnginePhase::Working || s_.out.phase() == EnginePhase::Stopping)
                d.phase = P::Working;
            else
                d.phase = ls == ListenState::Listening ? P::Listening : P::Idle;
    }
    if (s_.out.phase() == EnginePhase::Stopping) {
        d.caption = "Stopping\u2026";
    } else if (s_.track.turn() && !s_.track.turn()->replayed) {
        if (d.phase == P::Working) {
            const auto& cur = s_.track.turn()->current_step;
            const types::work::WorkStep* step =
                cur ? std::as_const(*s_.track.turn()).find_step(*cur) : nullptr;
            d.caption = step_caption(std::span(step, step ? 1 : 0), cur);
        } else if (d.phase == P::Thinking)
            d.caption = thought_caption(s_.track.turn()->thoughts);
    }
    static constexpr ui::MicState kMic[] = {
        ui::MicState::Off,     ui::MicState::Muted,   ui::MicState::Live,
        ui::MicState::Hearing, ui::MicState::Hearing, ui::MicState::Paused,
        ui::MicState::PttIdle, ui::MicState::PttHold, ui::MicState::Paused};
    d.mic = kMic[static_cast<std::size_t>(ls)];
    // Without recognition or a microphone nothing listens: the microphone shows off (muted stays
    // muted) and the phase idle, with the reason as its line.
    if (s_.listen.deaf() && ls != ListenState::Off) {
        if (ls != ListenState::Muted) d.mic = ui::MicState::Off;
        if (d.phase == P::Listening || d.phase == P::Hearing || d.phase == P::Recording) d.phase = P::Idle;
        if (d.phase == P::Idle && !d.caption) d.caption = std::string(kTypingOnlyCaption);
    } else if (ls == ListenState::Paused &&
               ((d.phase == P::Idle && !d.caption) ||
                (d.phase == P::Working && s_.out.phase() != EnginePhase::Stopping))) {
        // Paused for another program, not for the user's typing: the line says which, also in place
        // of the working agent's step (its card shows that step).
        d.caption = std::string(kMicHeldCaption);
    }
    d.mode = s_.listen.input_mode();
    return d;
}

EngineActions Engine::republish_display(TimeMs now) {
    s_.out.forget_published();
    after_step(now);
    EngineActions out;
    out.swap(outbox_);
    return out;
}

void Engine::publish_display_state() {
    const DisplayState d = display_state();
    // Nothing published yet: phase, mic and mode all go out.
    const std::optional<DisplayState> last = s_.out.publish(d);
    if (!last || d.phase != last->phase || d.caption != last->caption)
        push_ui(upd::Phase{d.phase, d.caption});
    if (!last || d.mic != last->mic) push_ui(upd::Mic{d.mic});
    if (!last || d.mode != last->mode) push_ui(upd::Mode{d.mode});
}

}  // namespace mrm::conv::engine
