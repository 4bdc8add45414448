// The engine's state components and the transition rules of the phase and
// the listening state.
#include <limits>

#include <fmt/format.h>

#include "mrm/conv/engine/engine.hpp"
#include "mrm/conv/floor/summary.hpp"

namespace mrm::conv::engine {

namespace {

using P = EnginePhase;
using L = ListenState;

// Keeps the engine's state in separate components for the session link, the current turn,
// listening and output, and decides which phase and listening moves are legal. The components push
// nothing to the UI: they change their own fields and many return whether something really
// changed, so the caller knows if there is news. For both state machines a pure predicate judges a
// move, the component applies it, and the Engine wrapper logs a refusal. Some values are parked by
// one call and taken once by a later one, so order matters: prompt_sent must store a prompt's kind
// and words before begin moves them into the turn.
template <class S>
bool one_of(S s, std::initializer_list<S> set) {
    for (S x : set)
        if (x == s) return true;
    return false;
}

}  // namespace

// Judges by the target: each case names the phases it may be entered from, and whatever no case
// accepts is refused. Idle to Thinking, for example, is refused because Thinking accepts Sent
// alone.
bool phase_move_allowed(EnginePhase from, EnginePhase to) noexcept {
    if (from == to) return true;
    switch (to) {
        // A disconnect, an exit, a ready session or a restart may come at any time.
        case P::None:
        case P::Offline:
        case P::Idle:
        case P::Restarting:
            return true;
        case P::Connecting:
            return from == P::None || is_connected(from);
        case P::Sent:
            return is_connected(from);
        // Once a turn has reached Working it cannot fall back to Thinking.
        case P::Thinking:
            return from == P::Sent;
        case P::Working:
            return one_of(from, {P::Sent, P::Thinking, P::AwaitingClick, P::AwaitingAnswer});
        case P::AwaitingClick:
        case P::AwaitingAnswer:
            // A range test on the enumerators' order: moving or inserting a phase between Idle and
            // AwaitingAnswer changes what is accepted here.
            return from >= P::Idle && from <= P::AwaitingAnswer;
        case P::Stopping:
            return turn_under_way(from);
    }
    return false;
}

bool listen_move_allowed(ListenState from, ListenState to) noexcept {
    if (from == to) return true;
    switch (to) {
        // Where the microphone rests, and off: reachable from every state.
        case L::Off:
        case L::Listening:
        case L::PttIdle:
            return true;
        // Off has to be left for a resting state first; muting does not switch listening on.
        case L::Muted:
            return from != L::Off;
        // Hearing belongs to hands-free listening. With push-to-talk, speech leaves the state at
        // PttIdle or PttHeld.
        case L::Hearing:
            return from == L::Listening;
        case L::Finishing:
            return is_live(from);
        case L::Typing:
            return from == L::Listening || from == L::PttIdle;
        // A press may interrupt any state but these two, so it also takes over from Hearing,
        // Finishing, Typing and Paused.
        case L::PttHeld:
            return from != L::Off && from != L::Muted;
        case L::Paused:
            return from == L::Listening;
    }
    return false;
}

std::string_view listen_state_name(ListenState s) noexcept {
    switch (s) {
        case L::Off:
            return "Off";
        case L::Muted:
            return "Muted";
        case L::Listening:
            return "Listening";
        case L::Hearing:
            return "Hearing";
        case L::Finishing:
            return "Finishing";
        case L::Typing:
            return "Typing";
        case L::PttIdle:
            return "PttIdle";
        case L::PttHeld:
            return "PttHeld";
        case L::Paused:
            return "Paused";
    }
    return "?";
}

// ---- the session link -------------------------------------------------------------

void SessionLink::attached(std::string folder, std::optional<std::string> resume_session_id) {
    folder_ = std::move(folder);
    resume_session_id_ = std::move(resume_session_id);
    has_connected_ = true;
    // Stays set until take_fresh reads it, which clears it in the same step.
    fresh_connection_ = true;
    contact_lost_ = false;
    // The last connector's session is over: until the new agent is ready, the agent is the one
    // this connection starts, and the last one's name and abilities no longer speak for it.
    agent_session_.reset();
    // Also raises the config revision, so the next take_config_change reports the emptied options
    // and mode.
    forget();
}

void SessionLink::kind_chosen(types::agent::ConnectorKind kind, bool pinned) {
    connector_kind_ = kind;
    connector_kind_pinned_ = pinned;
}

// A pinned kind wins over what the agent says of itself, and the voice rule is then left as it was
// too.
void SessionLink::agent_named(types::agent::ConnectorKind kind, bool voice_rule) {
    if (connector_kind_pinned_) return;
    connector_kind_ = kind;
    voice_rule_ = voice_rule;
}

bool SessionLink::take_fresh() {
    return std::exchange(fresh_connection_, false);
}

// Handed out once: a second call gives nullopt until attached stores another id.
std::optional<std::string> SessionLink::take_resume_id() {
    return std::exchange(resume_session_id_, std::nullopt);
}

void SessionLink::connected(types::ui::ConnInfo record) {
    // Replaces whatever title the record came with, even by nullopt; a title reported before the
    // record existed was parked by title_reported and is used up here.
    record.title = std::exchange(pending_title_, std::nullopt);
    connection_ = std::move(record);
}

// True only when the dot turns to Err in this call, so a repeated loss, or one without a
// connection record, is no news.
bool SessionLink::agent_lost() {
    contact_lost_ = false;  // gone, not out of reach
    if (!connection_ || connection_->dot == types::ui::ConnDot::Err) return false;
    connection_->dot = types::ui::ConnDot::Err;
    return true;
}

bool SessionLink::lose_contact() {
    if (contact_lost_) return false;
    contact_lost_ = true;
    if (connection_) connection_->dot = types::ui::ConnDot::Connecting;
    return true;
}

// Only a dot still at Connecting goes back to Ok. After agent_lost this returns false, because
// that call has already cleared the flag.
bool SessionLink::regain_contact() {
    if (!contact_lost_) return false;
    contact_lost_ = false;
    if (connection_ && connection_->dot == types::ui::ConnDot::Connecting)
        connection_->dot = types::ui::ConnDot::Ok;
    return true;
}

// Needs an existing connection record, since it is dereferenced unchecked. The title belongs to
// the session: it survives when the same id comes back and is dropped for another.
void SessionLink::reconnected(std::string_view session_id) {
    connection_->dot = types::ui::ConnDot::Ok;
    if (connection_->session_id != session_id) {
        connection_->title.reset();
        connection_->session_id = std::string(session_id);
    }
}

void SessionLink::session_opened(AgentSession session, bool fresh) {
    agent_session_ = std::move(session);
    has_connected_ = true;
    // With the model forgotten, the next model_reported counts as a change even if it names the
    // same model.
    if (fresh) model_.reset();
}

void SessionLink::mode_reported(types::agent::meta::Mode mode) {
    mode_info_ = std::move(mode);
    // Raised without comparing values, so an equal mode reported again still counts as a change.
    config_revision_ += 1;
}

void SessionLink::options_reported(std::vector<types::agent::ConfigOption> options) {
    config_options_ = std::move(options);
    config_revision_ += 1;
}

bool SessionLink::model_reported(std::string model) {
    if (model_ == model) return false;
    model_ = std::move(model);
    return true;
}

bool SessionLink::title_reported(std::string title) {
    if (!connection_) {
        pending_title_ = std::move(title);
        return false;
    }
    if (connection_->title == title) return false;
    connection_->title = std::move(title);
    return true;
}

// Counts the exits inside a sliding window, this one included. With a window of 60000 and exits at
// 0, 50000 and 70000, the last call drops 0 (70000 > 60000), keeps 50000 and returns 2. An exit
// exactly one window old still counts.
std::size_t SessionLink::exited(TimeMs now, TimeMs window) {
    replay(false);
    exit_times_.push_back(now);
    while (!exit_times_.empty() && now - exit_times_.front() > window) exit_times_.pop_front();
    return exit_times_.size();
}

// Any number of reports between two calls gives a single true, because only the revisions are
// compared.
bool SessionLink::take_config_change() {
    if (config_revision_ == published_revision_) return false;
    published_revision_ = config_revision_;
    return true;
}

void SessionLink::forget_config() {
    config_options_.clear();
    mode_info_.reset();
    config_revision_ += 1;
}

void SessionLink::forget() {
    connection_.reset();
    pending_title_.reset();
    forget_config();
}

// ---- the turn track -----------------------------------------------------------------

void TurnTrack::begin(std::optional<std::string> turn_id, TimeMs now, bool replayed, say::ReplyState reply) {
    // Counts turns that bring their own id too: if the first turn has one and the second has none,
    // the second becomes "local-2".
    turn_counter_ += 1;
    std::string id = turn_id ? std::move(*turn_id) : fmt::format("local-{}", turn_counter_);
    std::optional<PromptKind> kind;
    // A replayed turn leaves the parked prompt alone, so its kind and words still reach the live
    // turn they were sent for.
    if (!replayed) kind = std::exchange(pending_prompt_kind_, std::nullopt);
    turn_ = TurnState::make(std::move(id), now, kind, replayed, std::move(reply));
    if (!replayed) turn_->prompt_words = std::exchange(pending_prompt_words_, {});
}

// The cancel state goes with the turn, so a request meant for this one cannot act on the next.
// Queued follow-ups stay.
void TurnTrack::end() {
    turn_.reset();
    clear_cancel();
}

void TurnTrack::prompt_sent(PromptKind kind, std::string words) {
    pending_prompt_kind_ = kind;
    pending_prompt_words_ = std::move(words);
    clear_cancel();
    watch_reset();
}

void TurnTrack::voice_prompt_sent(bool wants_summary) {
    wants_summary_ = wants_summary;
    voice_prompt_count_ += 1;
}

bool TurnTrack::queue_followup(std::string_view text, bool typed) {
    const bool first = followups_.empty();
    if (!followups_.push_str(text)) return false;
    // True only while every queued part was typed: typed, spoken, typed gives false. An empty
    // queue starts afresh, so an old flag does not carry over, and a refused push leaves the flag
    // untouched.
    followups_typed_ = (first || followups_typed_) && typed;
    return true;
}

void TurnTrack::then_after_cancel(std::string text, bool typed) {
    followups_.clear();
    followups_.push(std::move(text));  // room: the queue was just emptied
    followups_typed_ = typed;
    followup_after_cancel_ = true;
}

// Unlike then_after_cancel, this adds to the queue instead of replacing it. When there is no room,
// the after-cancel flag keeps its value.
bool TurnTrack::queue_for_restart(std::string_view text, bool typed) {
    if (!queue_followup(text, typed)) return false;
    followup_after_cancel_ = true;
    return true;
}

void TurnTrack::request_cancel(TimeMs now, std::optional<std::string> confirmation) {
    cancel_requested_ = true;
    cancel_requested_at_ms_ = now;
    cancel_pending_ = true;
    cancel_confirmation_ = std::move(confirmation);
}

void TurnTrack::clear_cancel() {
    cancel_requested_ = false;
    cancel_requested_at_ms_ = 0;
    cancel_pending_ = false;
    cancel_confirmation_.reset();
    late_end_ = false;
}

void TurnTrack::watch_reset() {
    nudge_.count = 0;
    slow_notice_given_ = false;
}

std::string TurnTrack::nudge_line() {
    return floor::still_working_line(nudge_.count, turn_ ? std::string_view(turn_->id) : std::string_view());
}

// quiet_turns_ is the current run of unspoken turns and restarts at a spoken one; quiet_total_
// keeps growing.
void TurnTrack::turn_counted(bool said) {
    if (said) {
        quiet_turns_ = 0;
        return;
    }
    quiet_total_ += 1;
    quiet_turns_ += 1;
}

void TurnTrack::ask(PendingQuestion::Kind kind, TimeMs deadline, std::optional<UttId> asked_by) {
    pending_question_ = PendingQuestion{kind, deadline, asked_by};
}

std::optional<PendingQuestion> TurnTrack::expire_question(TimeMs now) {
    // The deadline itself counts as expired here, while expire_confirm still holds at that
    // instant: at 5000 a question due at 5000 is dropped, a confirmation due at 5000 is not.
    if (pending_question_ && pending_question_->deadline_ms <= now) return drop_question();
    return std::nullopt;
}

void TurnTrack::expire_confirm(TimeMs now) {
    if (command_confirm_deadline_ && *command_confirm_deadline_ < now) command_confirm_deadline_.reset();
}

commands::CommandEffects TurnTrack::acknowledge(const commands::CommandMatch& match,
                                                const commands::CommandContext& ctx, TimeMs now) {
    return commands::acknowledge(match, ctx, command_confirm_deadline_, now);
}

// Drops what waited for the agent that is gone, including the parked prompt, which the next live
// turn would otherwise take as its own. The turn itself and the cancel state are left in place.
void TurnTrack::agent_exited() {
    end_owed_.reset();
    followups_.clear();
    followups_typed_ = false;
    followup_after_cancel_ = false;
    pending_prompt_kind_.reset();
    pending_prompt_words_.clear();
}

void TurnTrack::session_closed() {
    turn_.reset();
    end_owed_.reset();
    followups_.clear();
    followups_typed_ = false;
    followup_after_cancel_ = false;
    pending_question_.reset();
    command_confirm_deadline_.reset();  // "say disconnect again" was about this session
}

// ---- listening ----------------------------------------------------------------------

ListenState Listening::resting() const noexcept {
    return input_mode_ == InputMode::Ptt ? ListenState::PttIdle : ListenState::Listening;
}

// Same and Refused both leave the state untouched; only a real move is noted in the log.
Move Listening::move(ListenState to) {
    if (to == state_) return Move::Same;
    if (!listen_move_allowed(state_, to)) return Move::Refused;
    if (state_ == ListenState::PttHeld) pressed_again_.reset();  // that press is over too
    log_.note(state_, to);
    state_ = to;
    return Move::Moved;
}

// Fixes the echo class for this stretch of speech; class_reported may still change it while the
// speech lasts.
void Listening::speech_began(TimeMs at) {
    user_speech_ = at;
    speech_echo_class_ = echo_class_;
}

std::uint32_t Listening::push_cut_turn(CutTurn turn) {
    // Each waits for the user to cut it; past a few the oldest's end is not waited for.
    constexpr std::size_t kCutTurnsMax = 8;
    if (cut_turns_.size() == kCutTurnsMax) cut_turns_.pop_front();
    // Draft numbers wrap from the maximum to 1, so 0, which callers fill in before the number is
    // assigned, never names a draft.
    last_draft_ = last_draft_ == std::numeric_limits<std::uint32_t>::max() ? 1 : last_draft_ + 1;
    turn.draft = last_draft_;
    cut_turns_.push_back(std::move(turn));
    return last_draft_;
}

std::uint32_t Listening::turn_cut(std::string kept) {
    // The recognizer's open turn is this one's only when no earlier cut turn still waits for it.
    const bool started = recognizer_turn_ && cut_turns_.empty();
    // Taken even if the turn has started, so that the end asked for is charged to this cut turn
    // and not to the next one.
    const bool asked = take_end_asked();
    // The end is owed when the recognizer has the turn open or was asked to end it; press_begins
    // keeps only such entries.
    return push_cut_turn(CutTurn{std::move(kept), 0, started, started || asked});
}

// Ends are matched to cut turns oldest first. Nullopt means the end belongs to the turn still
// being heard.
std::optional<Listening::CutTurn> Listening::take_cut_turn() {
    if (cut_turns_.empty()) return std::nullopt;
    CutTurn c = std::move(cut_turns_.front());
    cut_turns_.pop_front();
    return c;
}

// True only when this report marks the oldest cut turn as started. Closing just clears the flag;
// the entry is removed by take_cut_turn.
bool Listening::recognizer_turn(bool open) {
    recognizer_turn_ = open;
    if (!open || cut_turns_.empty() || cut_turns_.front().started) return false;
    cut_turns_.front().started = true;
    return true;
}

// Returns true when the start belongs to a cut turn, so the caller must not open a new one. With A
// started and B not, A is dropped, B is marked started and the result is true. With A alone and
// the gate open, A is dropped and the result is false: this is new speech.
bool Listening::recognizer_started(bool gate_shut) {
    recognizer_turn_ = true;
    while (!cut_turns_.empty()) {
        if (!cut_turns_.front().started) {
            cut_turns_.front().started = true;
            cut_turns_.front().owed = cut_turns_.front().owed || gate_shut;
            return true;
        }
        cut_turns_.pop_front();  // ended without its last words
    }
    // A start behind a shut gate gets a cut turn without kept words, so its end is taken from the
    // queue like any other cut turn's.
    if (!gate_shut) return false;
    (void)push_cut_turn(CutTurn{{}, 0, true, true});
    return true;
}

void Listening::press_begins(TimeMs at) {
    // A cut turn with no end to come would otherwise swallow the end of the press that begins now.
    std::erase_if(cut_turns_, [](const CutTurn& c) { return !c.owed; });
    // Held or heard (a hands-free turn the switch to push-to-talk ended) with its end to come.
    const bool open = state_ == ListenState::PttHeld || state_ == ListenState::Hearing;
    if (open && ends_asked_ > 0) pressed_again_ = at;
}

void Listening::class_reported(std::uint8_t cls) {
    echo_class_ = cls;
    // Class 3 never replaces the class of speech under way: speech begun at 1 stays 1 when 3 is
    // reported, while speech begun at 3 becomes 1 when 1 is.
    if (user_speech_ && cls != 3) speech_echo_class_ = cls;  // headphones off mid-speech
}

// ---- output -------------------------------------------------------------------------

Move Output::move_phase(EnginePhase to) {
    if (to == phase_) return Move::Same;
    if (!phase_move_allowed(phase_, to)) return Move::Refused;
    log_.note(phase_, to);
    phase_ = to;
    return Move::Moved;
}

// The result tells the caller what to do with the real timer. Setting 500 twice gives Armed, then
// None; clearing it twice gives Cancelled, then None.
Output::TimerChange Output::set_timer(TimerKind kind, std::optional<TimeMs> due) {
    auto it = timers_.find(kind);
    if (due) {
        if (it != timers_.end() && it->second == *due) return TimerChange::None;
        timers_[kind] = *due;
        return TimerChange::Armed;
    }
    if (it == timers_.end()) return TimerChange::None;
    timers_.erase(it);
    return TimerChange::Cancelled;
}

// Leaves the due timers in the map, so each is reported again until set_timer clears or moves it.
std::vector<TimerKind> Output::due_timers(TimeMs now) const {
    std::vector<TimerKind> due;
    for (const auto& [kind, at] : timers_)
        if (at <= now) due.push_back(kind);  // the map is ordered by kind
    return due;
}

std::string Output::next_item_id(char prefix) {
    // One counter serves all prefixes, so the numbers are not consecutive within a kind: 'w' and
    // then 'm' give "w1" and "m2".
    item_counter_ += 1;
    return fmt::format("{}{}", prefix, item_counter_);
}

void Output::caption_opened(UttId id, UttKind kind) {
    caption_texts_[id] = CaptionText{{}, std::nullopt, kind, std::nullopt};
}

// Also works for an utterance never opened; for a known one the given kind is ignored. "One"
// followed by "two" gives "One two". The returned reference holds only until caption_closed
// removes the entry.
const std::string& Output::caption_spoken(UttId id, UttKind kind, std::string_view text) {
    CaptionText& entry =
        caption_texts_.try_emplace(id, CaptionText{{}, std::nullopt, kind, std::nullopt}).first->second;
    if (!entry.text.empty()) entry.text += ' ';
    entry.text.append(text);
    caption_shown_ = id;
    caption_shown_key_ = entry.key;
    return entry.text;
}

// Clears only the shown mark; the text stays stored until caption_closed.
bool Output::caption_taken_back(UttId id) {
    if (caption_shown_ != id) return false;
    caption_shown_.reset();
    caption_shown_key_.reset();
    return true;
}

std::optional<UttId> Output::caption_asking(std::string_view key) const {
    // A shown caption without a key matches nothing, not even an empty key.
    if (caption_shown_ && caption_shown_key_ == key) return caption_shown_;
    return std::nullopt;
}

void Output::caption_keyed(UttId id, std::string key) {
    // Copies the key before the next statement moves it, so the two must not be swapped.
    if (caption_shown_ == id) caption_shown_key_ = key;
    if (auto it = caption_texts_.find(id); it != caption_texts_.end()) it->second.key = std::move(key);
}

void Output::caption_of_reply(UttId id, std::string item) {
    if (auto it = caption_texts_.find(id); it != caption_texts_.end())
        it->second.reply_item = std::move(item);
}

void Output::caption_heard(UttId id) {
    if (auto it = caption_texts_.find(id); it != caption_texts_.end()) it->second.heard = true;
}

// Hands the entry over to the caller. The shown mark is not cleared here.
std::optional<CaptionText> Output::caption_closed(UttId id) {
    const auto it = caption_texts_.find(id);
    if (it == caption_texts_.end()) return std::nullopt;
    CaptionText caption = std::move(it->second);
    caption_texts_.erase(it);
    return caption;
}

const CaptionText* Output::caption(UttId id) const {
    const auto it = caption_texts_.find(id);
    return it == caption_texts_.end() ? nullptr : &it->second;
}

// With nothing playing the state is Muted or Silent; otherwise mute wins, and a pause for the user
// holds until speaker_resumed. The cast needs each UttKind value to equal that of its matching
// SpeakerState.
void Output::speaker_follows(std::optional<UttKind> current, bool muted) {
    if (!current)
        speaker_state_ = muted ? SpeakerState::Muted : SpeakerState::Silent;
    else if (muted)
        speaker_state_ = SpeakerState::Muted;
    else if (speaker_state_ != SpeakerState::PausedForUser)
        speaker_state_ = static_cast<SpeakerState>(*current);
}

void Output::speaker_resumed() {
    if (speaker_state_ == SpeakerState::PausedForUser) speaker_state_ = SpeakerState::Silent;
}

void Output::speaker_unmuted() {
    if (speaker_state_ == SpeakerState::Muted) speaker_state_ = SpeakerState::Silent;
}

std::optional<DisplayState> Output::publish(const DisplayState& display) {
    // Gives back the display published before, or nullopt the first time, so the caller can
    // compare the two.
    return std::exchange(published_, display);
}

// The later initializers read settings, not the moved-from s, so settings must be declared before
// those members.
EngineState::EngineState(Settings s, const EngineTimings& t)
    : settings(std::move(s)),
      desk(settings.permissions.risky_needs_click, t.desk),
      lexicon(session_lexicon(settings)),
      link(settings.agents.kiro.voice_rule),
      listen(settings.input.mode, settings.mic.headphones ? 3 : 1) {
    barge.enabled = settings.barge_in.enabled;
    barge.min_words = settings.barge_in.min_words;
    barge.audio_class = listen.echo_class();
}

// ---- the engine's transition functions --------------------------------------------

void Engine::move_phase(EnginePhase to) {
    // A refused move leaves the phase as it is and is only logged. Code that depends on the move
    // has to read the phase afterwards.
    const EnginePhase from = s_.out.phase();
    if (s_.out.move_phase(to) == Move::Refused)
        log(fmt::format("phase {} -> {} refused", phase_name(from), phase_name(to)), log_level::kWarning);
}

void Engine::move_listen(ListenState to) {
    const ListenState from = s_.listen.state();
    if (s_.listen.move(to) == Move::Refused)
        log(fmt::format("listen state {} -> {} refused", listen_state_name(from), listen_state_name(to)),
            log_level::kWarning);
}

void Engine::set_connector_kind(types::agent::ConnectorKind kind, bool pinned) {
    s_.link.kind_chosen(kind, pinned);
}

}  // namespace mrm::conv::engine
