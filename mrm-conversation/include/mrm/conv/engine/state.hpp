#pragma once
// The engine's state: the phase and the listening state with their allowed
// moves, the turn record, and the components that own the rest, each a plain
// value with private fields and operations named for what happened.
#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <mrm/types/agent.hpp>
#include <mrm/types/agent_event.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/shared_text.hpp>
#include <mrm/types/ui/state.hpp>
#include <mrm/types/ui/transcript.hpp>

#include "mrm/conv/commands/voice.hpp"
#include "mrm/conv/engine/actions.hpp"
#include "mrm/conv/engine/barge_in.hpp"
#include "mrm/conv/engine/dedup.hpp"
#include "mrm/conv/engine/echo_filter.hpp"
#include "mrm/conv/engine/inputs.hpp"
#include "mrm/conv/engine/prompt.hpp"
#include "mrm/conv/engine/speech_queue.hpp"
#include "mrm/conv/narrate/tool_narration.hpp"
#include "mrm/conv/perm/agent.hpp"
#include "mrm/conv/perm/desk.hpp"
#include "mrm/conv/say/say.hpp"
#include "mrm/conv/speakable/lexicon.hpp"
#include "mrm/conv/text/string_map.hpp"

namespace mrm::conv::engine {

using speech_queue::QueueEffects;
using speech_queue::SpeechOptions;
using speech_queue::SpeechQueue;
using types::settings::Settings;
using types::ui::InputMode;

// What the microphone and turn taking do.
enum class ListenState : std::uint8_t {
    Off = 0,  // no connection has set the microphone up yet
    Muted = 1,
    Listening = 2,  // hands-free, waiting for speech
    Hearing = 3,    // hands-free, the user is speaking
    Finishing = 4,  // an end of turn is being processed
    Typing = 5,     // the composer has focus
    PttIdle = 6,
    PttHeld = 7,
    Paused = 8,  // another program holds the microphone
};
// The states in which recognition events are accepted.
bool is_live(ListenState s) noexcept;

// The session lexicon: the default respellings and the user's entries for
// the speech engine the session speaks with.
speakable::Lexicon session_lexicon(const Settings& s);

// What the persona's voice does; 0..2 mirror the kind of the current utterance.
enum class SpeakerState : std::uint8_t {
    Progress = 0,
    Reply = 1,
    Urgent = 2,
    Silent = 3,
    PausedForUser = 5,
    Muted = 6,
};

// Where the agent's turn stands.
enum class EnginePhase : std::uint8_t {
    None,
    Connecting,
    Restarting,
    Idle,
    Sent,
    Thinking,
    Working,
    AwaitingClick,
    AwaitingAnswer,
    Stopping,
    Offline,
};
std::string_view phase_name(EnginePhase p) noexcept;
// Idle to Stopping: an agent session is open.
bool is_connected(EnginePhase p) noexcept;
// Sent to Stopping: a turn is under way (asking for permission and stopping included).
bool turn_under_way(EnginePhase p) noexcept;
// Sent, Thinking or Working: the agent is at work on a turn.
bool agent_at_work(EnginePhase p) noexcept;

// The agent turn in progress; turn handling adds what it tracks.
struct TurnState {
    std::string id;
    bool replayed = false;  // created while the agent replayed its history: never spoken
    TimeMs started_at_ms = 0;
    // A replayed turn's start as its history gives it; none when the history keeps no times.
    std::optional<TimeMs> told_start_ms;
    std::optional<PromptKind> prompt_kind;
    say::ReplyState reply;          // the say scanner and the say pipeline
    std::string raw_text;           // every assistant delta of the turn
    std::size_t display_sent = 0;   // bytes of display_text() the transcript has
    std::size_t display_blank = 0;  // display_text() is white space from display_sent up to here
    std::string thoughts;           // the tail of the thought text, at most kThoughtBytes
    std::optional<std::string> message_id;
    std::optional<std::string> current_step;
    std::optional<std::string> work_item_id;
    std::optional<std::string> reply_item_id;
    std::vector<types::work::WorkStep> steps;
    text::StringMap<std::size_t> step_index;  // tool-call id to its place in steps
    std::vector<types::work::PlanEntry> plan;
    std::set<std::string> narrated_steps;
    bool plan_seen = false;
    bool files_changed = false;           // a completed step changed files
    types::SharedText::Builder say_text;  // the turn's say sentences so far, joined by spaces
    std::optional<UttId> say_utterance;   // the open stream of the current say block
    bool message_break = false;           // a message ended: the next one starts a paragraph of raw_text
    std::string user_text;                // a replayed turn: what the user said, as the agent stored it
    std::string prompt_words;             // a live turn: the first words of the prompt it answers
    bool reply_cut = false;               // a live turn's reply was marked cut
    std::optional<std::string> user_item_id;
    std::set<std::string> rejected_steps;  // tool calls the user said no to
    bool rejected = false;                 // a request of this turn was denied
    bool failure_spoken = false;           // a step's failure line was spoken
    std::size_t text_at_refusal = 0;       // raw_text's size when a step was last refused or failed
    TimeMs last_output_ms = 0;             // when a reply delta or a step report last came

    // The step that finished last.
    std::optional<std::string> last_finished;

    static constexpr std::size_t kThoughtBytes = 400;

    static TurnState make(std::string id, TimeMs now, std::optional<PromptKind> prompt_kind, bool replayed,
                          say::ReplyState reply);
    // The reply Markdown the screen shows: the scanner's text outside say blocks.
    const std::string& display_text() const noexcept { return reply.scanner.visible(); }
    // The step of a tool call, or null.
    types::work::WorkStep* find_step(std::string_view id);
    const types::work::WorkStep* find_step(std::string_view id) const;
};

// The session the connected agent reported in its ready event.
struct AgentSession {
    std::string session_id;
    types::agent::AgentInfo info;
    types::agent::AgentCaps caps;
    std::string label;  // its display name
};

// The persona caption of one utterance, as spoken so far.
struct CaptionText {
    std::string text;
    std::optional<std::string> key;
    UttKind kind = UttKind::Progress;
    std::optional<std::string> reply_item;  // the reply whose spoken line this is
    bool heard = false;                     // its playback started: a cut then cuts what was heard
};

struct NudgeState {
    TimeMs first_delay_ms = 45000;
    TimeMs next_delay_ms = 90000;
    std::uint32_t max = 3;
    std::uint32_t count = 0;
    std::optional<TimeMs> last_progress_ms;
};

struct PendingQuestion {
    enum class Kind : std::uint8_t { KeepGoing = 0, Restart = 1, Cancel = 2 };
    Kind kind = Kind::KeepGoing;
    TimeMs deadline_ms = 0;
    // Our own line that asks it (the restart and cancel questions; not the agent's keep-going
    // question): once the question is settled, a caption still showing that line is taken back.
    std::optional<UttId> asked_by{};
};

// What the windows show: phase, caption, microphone and input mode.
struct DisplayState {
    types::ui::Phase phase = types::ui::Phase::Home;
    std::optional<std::string> caption;
    types::ui::MicState mic = types::ui::MicState::Off;
    InputMode mode = InputMode::Handsfree;
    bool operator==(const DisplayState&) const = default;
};

// Durations and sizes of the engine; tests may shorten them.
struct EngineTimings {
    std::uint32_t toast_ttl_ms = 4000;
    std::uint32_t ptt_eot_timeout_ms = 30000;
    std::uint32_t eot_timeout_base_ms = 5000;  // at the lowest patience
    std::uint32_t eot_timeout_span_ms = 2000;  // added at the highest patience
    TimeMs slow_answer_ms = 8000;              // "Taking a moment" after a prompt
    TimeMs quiet_agent_ms = 60000;             // an agent event pushes the quiet-agent question this far away
    TimeMs pending_question_ms = 20000;        // how long a yes/no question waits
    std::uint32_t reaction_ttl_ms = 1500;      // the happy reaction at a turn's normal end
    TimeMs crash_window_ms = 120000;           // three agent exits within it stop the restart offer
    TimeMs progress_max_age_ms = 6000;         // a progress line that cannot start sooner is dropped
    std::uint32_t resume_toast_ttl_ms = 6000;
    TimeMs cancel_watchdog_ms = 10000;  // an agent still busy this long after a cancel is restarted
    perm_phrasing::DeskTimings desk{};
    // The label people see for the stored push-to-talk key (none: automatic), as Settings shows
    // it; unset, the stored name is said.
    std::function<std::string(std::optional<std::string_view>)> ptt_key_label{};
};

// What a transition function did with a requested move.
enum class Move : std::uint8_t {
    Same,  // already there
    Moved,
    Refused,  // not an allowed move: the state is unchanged
};

// The phase's allowed moves; the listening state's (below) likewise.
bool phase_move_allowed(EnginePhase from, EnginePhase to) noexcept;
bool listen_move_allowed(ListenState from, ListenState to) noexcept;
std::string_view listen_state_name(ListenState s) noexcept;

// The last moves of a state variable, oldest first, for diagnostics.
template <class S>
struct MoveLog {
    static constexpr std::size_t kKept = 16;
    std::deque<std::pair<S, S>> moves;
    void note(S from, S to) {
        if (moves.size() == kKept) moves.pop_front();
        moves.emplace_back(from, to);
    }
};

namespace testing {
struct Given;  // the tests' set-up builder
}  // namespace testing

// The connection and the agent session: what the connector and the agent
// reported, the agent's configuration, and the connection's flags.
class SessionLink {
  public:
    explicit SessionLink(bool voice_rule = true) : voice_rule_(voice_rule) {}

    // A connector was installed for `folder`: a fresh connection that has
    // forgotten the last session's record.
    void attached(std::string folder, std::optional<std::string> resume_session_id);
    // The kind of the connector about to be attached; `pinned` when the
    // agent's ready event may not refine it.
    void kind_chosen(types::agent::ConnectorKind kind, bool pinned);
    // The agent named itself: its kind and voice rule, unless the kind is pinned.
    void agent_named(types::agent::ConnectorKind kind, bool voice_rule);
    // Whether this ready event is the first since an attach; true once per attach.
    bool take_fresh();
    // The session the attach asked to resume, once.
    std::optional<std::string> take_resume_id();
    // A new connection record; it takes the title that came before it.
    void connected(types::ui::ConnInfo record);
    // The same connection is back, perhaps with another session.
    void reconnected(std::string_view session_id);
    // Its agent is gone (exited or crashed): the connection no longer reads as live. True when
    // that changed the record.
    bool agent_lost();
    // An agent that runs elsewhere is out of reach, its connector trying again: the record reads
    // as connecting until it is back. Each true when it changed the state.
    bool lose_contact();
    bool regain_contact();
    // The session is open: connected at least once from now on; a fresh one
    // announces its model anew.
    void session_opened(AgentSession session, bool fresh);
    void replay(bool on) {
        replaying_ = on;
        replay_time_.reset();
    }
    // While replaying: the time the agent gives what it replays next (never after `now`, which a
    // history cannot be).
    void replay_time_told(TimeMs at, TimeMs now) {
        if (replaying_ && at != 0) replay_time_ = std::min(at, now);
    }
    // The agent's reports; the configuration ones move its revision.
    void mode_reported(types::agent::meta::Mode mode);
    void options_reported(std::vector<types::agent::ConfigOption> options);
    // Whether `model` is news; it is kept.
    bool model_reported(std::string model);
    // Whether the shown connection record changed; kept for the next record
    // while there is none.
    bool title_reported(std::string title);
    // The agent exited at `now`; how many exits fall within `window` of it.
    std::size_t exited(TimeMs now, TimeMs window);
    // A configuration change was refused: the window is told the true options again.
    void republish_config() { config_revision_ += 1; }
    // Whether the configuration moved since it was last published; it counts as published.
    bool take_config_change();
    // The one-time warnings: true the first time only.
    bool take_voice_rule_warning() { return !std::exchange(voice_rule_warned_, true); }
    bool take_long_conversation_warning() { return !std::exchange(long_conversation_warned_, true); }
    // The agent's configuration is gone; the window is told the options again.
    void forget_config();
    // The session record, its title and the agent's configuration are gone.
    void forget();

    const std::string& folder() const noexcept { return folder_; }
    const std::optional<std::string>& resume_session_id() const noexcept { return resume_session_id_; }
    const std::optional<types::ui::ConnInfo>& connection() const noexcept { return connection_; }
    const std::optional<std::string>& pending_title() const noexcept { return pending_title_; }
    const std::vector<types::agent::ConfigOption>& config_options() const noexcept { return config_options_; }
    const std::optional<types::agent::meta::Mode>& mode_info() const noexcept { return mode_info_; }
    const std::optional<AgentSession>& agent_session() const noexcept { return agent_session_; }
    const std::optional<std::string>& model() const noexcept { return model_; }  // the model last announced
    std::uint32_t config_revision() const noexcept { return config_revision_; }
    bool voice_rule() const noexcept { return voice_rule_; }
    const std::deque<TimeMs>& exit_times() const noexcept { return exit_times_; }  // oldest first
    const std::optional<types::agent::ConnectorKind>& connector_kind() const noexcept {
        return connector_kind_;
    }
    bool has_connected() const noexcept { return has_connected_; }
    bool replaying() const noexcept { return replaying_; }
    // The time of what is being replayed, when the agent gave one.
    std::optional<TimeMs> replay_time() const noexcept { return replaying_ ? replay_time_ : std::nullopt; }
    bool contact_lost() const noexcept { return contact_lost_; }

  private:
    friend struct testing::Given;

    std::string folder_;
    std::optional<std::string> resume_session_id_;
    std::optional<types::ui::ConnInfo> connection_;
    std::optional<std::string> pending_title_;
    std::vector<types::agent::ConfigOption> config_options_;
    std::optional<types::agent::meta::Mode> mode_info_;
    std::optional<AgentSession> agent_session_;
    std::optional<std::string> model_;
    std::uint32_t config_revision_ = 0;
    std::uint32_t published_revision_ = 0;
    bool voice_rule_ = true;
    bool voice_rule_warned_ = false;  // the "Spoken replies" toast was shown
    bool long_conversation_warned_ = false;
    std::deque<TimeMs> exit_times_;
    std::optional<types::agent::ConnectorKind> connector_kind_;
    bool connector_kind_pinned_ = false;
    bool has_connected_ = false;
    bool fresh_connection_ = false;
    bool replaying_ = false;
    std::optional<TimeMs> replay_time_;
    bool contact_lost_ = false;
};

// The agent turn and what hangs on it: its cancel, the follow-ups waiting
// for its end, the quiet-turn count, the nudge and the pending question.
class TurnTrack {
  public:
    // ---- the turn
    const std::optional<TurnState>& turn() const noexcept { return turn_; }
    // The running turn's record, which the turn's handlers fill in as it
    // streams; null without a turn.
    TurnState* live() noexcept { return turn_ ? &*turn_ : nullptr; }
    // A turn begins, numbered; unless replayed it takes the kind of the prompt last sent.
    void begin(std::optional<std::string> turn_id, TimeMs now, bool replayed, say::ReplyState reply);
    // The turn ended: it and its cancel are gone.
    void end();
    // The turn is forgotten without its end (a new session, a superseding turn).
    void drop() { turn_.reset(); }
    // A finished turn's reply, for the repeat commands.
    void keep_reply(std::string text) { saved_reply_text_ = std::move(text); }

    // ---- prompts and follow-ups
    // A prompt went out: the next live turn takes its kind and its first words; the last cancel,
    // the nudge count and the slow-answer notice start over.
    void prompt_sent(PromptKind kind, std::string words = {});
    // A spoken prompt is decorated: counted, and whether it asked for a task summary.
    void voice_prompt_sent(bool wants_summary);
    // Whether there was room (at most three wait for the turn end).
    bool queue_followup(std::string_view text, bool typed = false);
    // "Stop and then …": this prompt alone goes out when the cancelled turn ends.
    void then_after_cancel(std::string text, bool typed = false);
    // Said or typed while the agent starts or is restarted: goes out once it is ready.
    // Whether there was room.
    bool queue_for_restart(std::string_view text, bool typed);
    // Whether the follow-up goes out even after a cancel; asked once per turn end.
    bool take_followup_after_cancel() { return std::exchange(followup_after_cancel_, false); }
    // The waiting prompts joined as one, none when there are none; the queue is empty after.
    std::optional<std::string> take_followups() {
        followups_typed_ = false;
        return followups_.take_joined();
    }
    void drop_followups() {
        followups_typed_ = false;
        followups_.clear();
    }
    // Every waiting prompt was typed: they go out as typed, not as spoken.
    bool followups_typed() const noexcept { return followups_typed_ && !followups_.empty(); }

    // ---- the cancel
    void request_cancel(TimeMs now, std::optional<std::string> confirmation);
    void clear_cancel();
    // A stop asked twice ended the turn here while the agent still holds it: its end is owed, and
    // a prompt meanwhile waits for it (the agent takes no second prompt while one is open).
    // `asked_at`: when the first stop was asked for.
    void owe_end(TimeMs asked_at) noexcept { end_owed_ = asked_at; }
    bool end_owed() const noexcept { return end_owed_.has_value(); }
    std::optional<TimeMs> settle_owed_end() noexcept { return std::exchange(end_owed_, std::nullopt); }
    // The agent's end of a turn stopped twice came: it ends as a stopped turn does, but the stop
    // was acknowledged at the second one, so what its end tells is not said again.
    void owed_end_came(TimeMs asked_at) {
        request_cancel(asked_at, std::nullopt);
        late_end_ = true;
    }
    bool late_end() const noexcept { return late_end_; }

    // ---- watch timers, nudges and quiet turns
    // The turn timers were cleared: the nudge count and the slow-answer notice start over.
    void watch_reset();
    // Whether the slow-answer notice is due; given once per prompt.
    bool take_slow_notice() { return !std::exchange(slow_notice_given_, true); }
    // The persona spoke at `now`: nudges count from there.
    void progress_heard(TimeMs now) { nudge_.last_progress_ms = now; }
    // The next still-working line of the current turn; it counts as a nudge.
    std::string nudge_line();
    // A say line was spoken in the turn.
    void said_line() { quiet_turns_ = 0; }
    // A counted turn ended, with or without a say line.
    void turn_counted(bool said);

    // ---- questions and confirmations
    void ask(PendingQuestion::Kind kind, TimeMs deadline, std::optional<UttId> asked_by = std::nullopt);
    // The open question, taken: it is answered.
    std::optional<PendingQuestion> take_question() { return std::exchange(pending_question_, std::nullopt); }
    std::optional<PendingQuestion> drop_question() { return std::exchange(pending_question_, std::nullopt); }
    // The question or the disconnect confirmation lapsed when its deadline passed by `now`; the
    // question that lapsed, if one did.
    std::optional<PendingQuestion> expire_question(TimeMs now);
    void expire_confirm(TimeMs now);
    // The effects of a recognised command; it reads and moves the pending disconnect confirmation.
    commands::CommandEffects acknowledge(const commands::CommandMatch& match,
                                         const commands::CommandContext& ctx, TimeMs now);

    // ---- what ends with the agent or the session
    // The agent exited: the follow-ups and the kind of the prompt last sent are gone.
    void agent_exited();
    // The session closed or was replaced: no turn, follow-ups or question survive.
    void session_closed();

    const PromptQueue& followups() const noexcept { return followups_; }
    std::uint32_t voice_prompt_count() const noexcept { return voice_prompt_count_; }  // never reset
    const NudgeState& nudge() const noexcept { return nudge_; }
    const std::optional<PendingQuestion>& pending_question() const noexcept { return pending_question_; }
    const std::optional<TimeMs>& command_confirm_deadline() const noexcept {
        return command_confirm_deadline_;
    }
    const std::optional<std::string>& saved_reply_text() const noexcept { return saved_reply_text_; }
    bool followup_after_cancel() const noexcept { return followup_after_cancel_; }
    bool cancel_requested() const noexcept { return cancel_requested_; }
    TimeMs cancel_requested_at_ms() const noexcept { return cancel_requested_at_ms_; }
    bool cancel_pending() const noexcept { return cancel_pending_; }
    // Spoken when the cancelled turn ends.
    const std::optional<std::string>& cancel_confirmation() const noexcept { return cancel_confirmation_; }
    std::uint32_t turn_counter() const noexcept { return turn_counter_; }
    const std::optional<PromptKind>& pending_prompt_kind() const noexcept { return pending_prompt_kind_; }
    bool wants_summary() const noexcept { return wants_summary_; }
    std::uint32_t quiet_turns() const noexcept { return quiet_turns_; }  // consecutive
    std::uint32_t quiet_total() const noexcept { return quiet_total_; }  // never reset
    bool slow_notice_given() const noexcept { return slow_notice_given_; }

  private:
    friend struct testing::Given;

    std::optional<TurnState> turn_;
    PromptQueue followups_;
    bool followups_typed_ = false;
    std::uint32_t voice_prompt_count_ = 0;
    NudgeState nudge_;
    std::optional<PendingQuestion> pending_question_;
    std::optional<TimeMs> command_confirm_deadline_;
    std::optional<std::string> saved_reply_text_;
    bool followup_after_cancel_ = false;
    std::optional<TimeMs> end_owed_;
    bool late_end_ = false;
    bool cancel_requested_ = false;
    TimeMs cancel_requested_at_ms_ = 0;
    bool cancel_pending_ = false;
    std::optional<std::string> cancel_confirmation_;
    std::uint32_t turn_counter_ = 0;                 // turns begun, for local turn ids
    std::optional<PromptKind> pending_prompt_kind_;  // the next live turn takes it
    std::string pending_prompt_words_;               // and these
    bool wants_summary_ = false;                     // the last spoken prompt asked for a task
    std::uint32_t quiet_turns_ = 0;
    std::uint32_t quiet_total_ = 0;
    bool slow_notice_given_ = false;
};

// The microphone and turn taking: the listening state, the input mode and the
// user's current speech. The barge-in detector and the echo record sit beside it.
class Listening {
  public:
    explicit Listening(InputMode mode = InputMode::Handsfree, std::uint8_t echo_class = 1)
        : input_mode_(mode), echo_class_(echo_class) {}

    ListenState state() const noexcept { return state_; }
    // Listening or PttIdle: where the microphone rests in the input mode.
    ListenState resting() const noexcept;
    // The one place the listening state changes.
    Move move(ListenState to);
    const MoveLog<ListenState>& moves() const noexcept { return log_; }

    void use_mode(InputMode mode) { input_mode_ = mode; }
    // The user's speech began at `at`, under the echo class of the moment.
    void speech_began(TimeMs at);
    // The user's speech is consumed.
    void speech_ended() {
        user_speech_.reset();
        heard_.clear();
    }
    // The recognizer's latest words of the user's open turn, kept until the turn is consumed so
    // that a turn the recognizer loses still leaves the user what was heard.
    void words_heard(std::string text) { heard_ = std::move(text); }
    const std::string& heard() const noexcept { return heard_; }
    // A turn the session ended before the recognizer did (muted, typing, another app's hold, the
    // microphone gone), with its words already put in the composer under a draft number: the
    // recognizer's late end of it brings its last words there too, never to the agent. Turns cut
    // in a row wait for their ends in order, the oldest first. Cut before the recognizer had told
    // of it (a press, then muted at once), the first start that comes is its own. Answers the
    // turn's draft number.
    std::uint32_t turn_cut(std::string kept);
    struct CutTurn {
        std::string kept;
        std::uint32_t draft = 0;
        bool started = false;  // the recognizer had told of it
        bool owed = false;     // its end was asked for, so one comes before the next turn's words
    };
    // The oldest cut turn, whose end the recognizer gives next.
    std::optional<CutTurn> take_cut_turn();
    bool turn_was_cut() const noexcept { return !cut_turns_.empty(); }
    // The recognizer tells of a turn (its start or its words), or has ended it. Answers whether
    // this is the first it tells of the oldest cut turn.
    bool recognizer_turn(bool open);
    // The recognizer starts a turn: whether it is the oldest cut turn's own. A cut turn it had
    // already told of is over without an end of its own. One opened while its gate was shut
    // (`gate_shut`) has its end forced at once: the cut turn that takes it is owed that end, and
    // with none waiting it is a cut turn of its own, its words for the composer.
    bool recognizer_started(bool gate_shut = false);
    // A new press of the push-to-talk key, at `at`. A cut turn whose end nobody asked for gets
    // none: it was not heard, or the service carries its turn on into this press's audio. So what
    // the recognizer tells from here on is this press's, once the ends that were asked for are in.
    // Pressed again before the end that the last release asked for came, that end is the last
    // press's and this press's turn goes on after it (`take_pressed_again`).
    void press_begins(TimeMs at);
    std::optional<TimeMs> take_pressed_again() { return std::exchange(pressed_again_, std::nullopt); }
    // No end of any cut turn comes now (the recognizer failed).
    void forget_cut_turns() { cut_turns_.clear(); }
    // The user asked for the end of the turn (the key's release, or a switch to push-to-talk):
    // where the user ends turns, an end the service came to alone is not a send. A turn cut after
    // that takes the asking with it, so its end never answers a later press's release.
    // Each release asks for one end; ends come in the order asked.
    void ask_end() {
        if (ends_asked_ < kEndsAskedMax) ++ends_asked_;
    }
    bool take_end_asked() {
        if (ends_asked_ == 0) return false;
        --ends_asked_;
        return true;
    }
    // No asked end comes now (the recognizer failed).
    void forget_ends_asked() { ends_asked_ = 0; }
    // The audio side reported an echo class; one below headphones during the
    // user's speech takes the speech off headphones.
    void class_reported(std::uint8_t cls);
    // The headphones setting changed the echo class.
    void class_configured(std::uint8_t cls) { echo_class_ = cls; }
    // The persona asked a question (none: the last one is no longer asked).
    void asked(std::optional<UttId> question) { question_utt_ = question; }
    // Recognition stopped for good (no key, typing-only mode) or came back: while it is down
    // nothing is heard, whatever the listening state, and the user can only type.
    void recognition_lost(std::string why = {}) {
        recognition_down_ = true;
        recognition_why_ = std::move(why);
    }
    void recognition_back() {
        recognition_down_ = false;
        recognition_why_.clear();
    }
    bool recognition_down() const noexcept { return recognition_down_; }
    // Why recognition is down, in the voice side's words; empty when it gave none.
    const std::string& recognition_why() const noexcept { return recognition_why_; }
    // No microphone can be opened (the audio side retries by itself): nothing is heard either.
    void microphone_missing(bool missing) { mic_missing_ = missing; }
    bool microphone_missing() const noexcept { return mic_missing_; }
    // Nothing can be heard, for either reason: the user can only type.
    bool deaf() const noexcept { return recognition_down_ || mic_missing_; }
    // Another program records from the microphone (its name when known), as the audio side last
    // said: kept whether or not listening paused for it, so that a later change of the pause
    // setting can follow the hold as it stands.
    void held_elsewhere(bool held, std::optional<std::string> app) {
        held_elsewhere_ = held;
        holder_ = held ? std::move(app) : std::nullopt;
    }
    bool held_elsewhere() const noexcept { return held_elsewhere_; }
    const std::optional<std::string>& holder() const noexcept { return holder_; }

    InputMode input_mode() const noexcept { return input_mode_; }
    const std::optional<TimeMs>& user_speech() const noexcept { return user_speech_; }
    // The echo class while the user's current speech lasted: headphones (3)
    // only when they were on from its start to its end.
    std::uint8_t speech_echo_class() const noexcept { return speech_echo_class_; }
    // The last question the persona asked (a permission question or reminder,
    // or a yes/no question), whose own words heard back are never an answer.
    const std::optional<UttId>& question_utt() const noexcept { return question_utt_; }
    std::uint8_t echo_class() const noexcept { return echo_class_; }

  private:
    friend struct testing::Given;

    ListenState state_ = ListenState::Off;
    MoveLog<ListenState> log_;
    InputMode input_mode_ = InputMode::Handsfree;
    std::optional<TimeMs> user_speech_;
    std::string heard_;
    std::deque<CutTurn> cut_turns_;
    std::uint32_t last_draft_ = 0;
    std::uint32_t push_cut_turn(CutTurn turn);
    bool recognizer_turn_ = false;
    static constexpr std::uint8_t kEndsAskedMax = 8;
    std::uint8_t ends_asked_ = 0;
    std::optional<TimeMs> pressed_again_;
    std::uint8_t speech_echo_class_ = 1;
    std::optional<UttId> question_utt_;
    std::uint8_t echo_class_ = 1;
    bool recognition_down_ = false;
    std::string recognition_why_;
    bool mic_missing_ = false;
    bool held_elsewhere_ = false;
    std::optional<std::string> holder_;
};

// What the engine shows and how it speaks: captions, timers, toast numbers,
// the speaker state, the published display and the phase it is made from.
class Output {
  public:
    EnginePhase phase() const noexcept { return phase_; }
    // The one place the phase changes.
    Move move_phase(EnginePhase to);
    const MoveLog<EnginePhase>& phase_moves() const noexcept { return log_; }

    // One due time per kind, as the session's timer table mirrors it.
    const std::map<TimerKind, TimeMs>& timers() const noexcept { return timers_; }
    enum class TimerChange : std::uint8_t { None, Armed, Cancelled };
    // Sets (or, without a due time, clears) a kind; what the session must be told.
    TimerChange set_timer(TimerKind kind, std::optional<TimeMs> due);
    // The kinds due at `now`, in ascending order.
    std::vector<TimerKind> due_timers(TimeMs now) const;
    // Forgets a kind that fired: the session dropped it itself, so nothing is announced.
    void drop_fired(TimerKind kind) { timers_.erase(kind); }
    // The next id of a shown item: one counter numbers toasts (t), system lines
    // (s), user lines (y), reply items (a) and work cards (w).
    std::string next_item_id(char prefix);

    // ---- captions, one per utterance
    // An utterance was queued: its caption starts empty.
    void caption_opened(UttId id, UttKind kind);
    // A part of an utterance is spoken: the caption so far.
    const std::string& caption_spoken(UttId id, UttKind kind, std::string_view text);
    // The caption belongs to the permission request `key`.
    void caption_keyed(UttId id, std::string key);
    // The utterance speaks the spoken line of the reply item `item`.
    void caption_of_reply(UttId id, std::string item);
    // The utterance's playback started.
    void caption_heard(UttId id);
    // The utterance ended: its caption, if it had one, is removed and returned.
    std::optional<CaptionText> caption_closed(UttId id);
    const CaptionText* caption(UttId id) const;
    const std::unordered_map<UttId, CaptionText>& caption_texts() const noexcept { return caption_texts_; }
    // The caption the windows show: what the persona says or said last (it stays after the line).
    const std::optional<UttId>& caption_shown() const noexcept { return caption_shown_; }
    // The caption of `id` is taken off the windows: whether it was the one they show.
    bool caption_taken_back(UttId id);
    // The shown caption when it asks permission request `key` (said to its end or still being said).
    std::optional<UttId> caption_asking(std::string_view key) const;

    // ---- the persona's voice
    // Follows the speech queue: its current utterance's kind, or silent or muted.
    void speaker_follows(std::optional<UttKind> current, bool muted);
    // The user began to speak over the persona, which paused.
    void speaker_paused() { speaker_state_ = SpeakerState::PausedForUser; }
    // The pause ended (resumed or cut).
    void speaker_resumed();
    // The speech was unmuted.
    void speaker_unmuted();
    SpeakerState speaker_state() const noexcept { return speaker_state_; }

    // The display is published: the one published before it, none the first time.
    std::optional<DisplayState> publish(const DisplayState& display);
    // What the windows show is no longer the display published last.
    void forget_published() { published_.reset(); }

  private:
    friend struct testing::Given;

    EnginePhase phase_ = EnginePhase::None;
    MoveLog<EnginePhase> log_;
    std::map<TimerKind, TimeMs> timers_;
    std::uint32_t item_counter_ = 0;
    std::unordered_map<UttId, CaptionText> caption_texts_;
    std::optional<UttId> caption_shown_;
    // The permission request the shown caption asks, kept after its utterance has ended.
    std::optional<std::string> caption_shown_key_;
    SpeakerState speaker_state_ = SpeakerState::Silent;
    std::optional<DisplayState> published_;
};

// The engine's state: the components that own it, each changed only through
// its own operations, which the engine's handlers call; callers and tests read
// it through Engine::state().
struct EngineState {
    Settings settings;
    perm_phrasing::PermDesk desk;
    // The permission requests whose transcript item still shows waiting, with their tool calls.
    struct WaitingPerm {
        std::string key;
        std::optional<std::string> tool_call_id;
        std::string item_id;
    };
    std::vector<WaitingPerm> waiting_perm_items;
    // Every permission item id given out: an agent started again numbers its requests from the
    // start, and a new request must not take over an older one's line.
    std::set<std::string> perm_item_ids;
    dedup::NarrationGate gate;
    SpeechQueue queue;
    speakable::Lexicon lexicon;
    BargeInDetector barge;
    echo_filter::EchoRing echo;  // what the persona played lately

    SessionLink link;
    TurnTrack track;
    Listening listen;
    Output out;

    explicit EngineState(Settings s, const EngineTimings& t);
};

}  // namespace mrm::conv::engine
