#pragma once
// The per-session conversation state machine. It is fed one input at a time
// with the current time and answers with the ordered actions of that step; it
// reads no clock, does no I/O and starts no thread.
#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <mrm/types/agent.hpp>
#include <mrm/types/agent_event.hpp>
#include <mrm/types/settings/settings.hpp>
#include <mrm/types/ui/state.hpp>
#include <mrm/types/ui/transcript.hpp>

#include "mrm/conv/commands/voice.hpp"
#include "mrm/conv/engine/actions.hpp"
#include "mrm/conv/engine/inputs.hpp"
#include "mrm/conv/engine/state.hpp"

namespace mrm::conv::engine {

class Engine;

}  // namespace mrm::conv::engine

namespace mrm::conv::agent {
struct TurnOutcome;
// The agent arm of one engine step: the agent's streamed turn becomes
// transcript items, work cards, spoken lines and timer changes.
void handle_agent_event(engine::Engine& engine, const engine::AgentEvent& event, TimeMs now);
}  // namespace mrm::conv::agent

namespace mrm::conv::engine {

// The phase's line while recognition is down and the user can only type.
inline constexpr std::string_view kTypingOnlyCaption = "typing only";
// A transcript item's time when it is not known (history replayed without times): the page shows
// none, and it counts for no time span.
inline constexpr TimeMs kNoItemTime = 0;
// The turn id of the end the session makes up for a prompt that never reached the agent.
inline constexpr std::string_view kUnsentTurnId = "failed";
// The phase's line while listening is paused because another program holds the microphone.
inline constexpr std::string_view kMicHeldCaption = "another app is using the microphone";

// Whether a progress line of that class is spoken at that verbosity.
bool verbosity_allows(types::settings::Verbosity verbosity, templates::NarrationClass cls) noexcept;
// Milestones or Chatty: progress is spoken at all.
bool speaks_progress(types::settings::Verbosity verbosity) noexcept;
// How a cut reply is known again in a replay: its first 120 bytes or so (never a broken
// character), white space runs made one space. Empty for a blank reply.
std::string reply_first_words(std::string_view text);

class Engine {
  public:
    explicit Engine(Settings settings, EngineTimings timings = {});

    // One input; the whole outbox of the step, in emission order.
    EngineActions handle(EngineInput input, TimeMs now);
    // A new connector is installed; its actions leave with the next handle().
    void attach_connector(ConnectorAttachInfo info, TimeMs now);
    // The agent's replay of its history is over (for now).
    void replay_ended();
    // A live turn is under way (a prompt sent, up to its end).
    bool turn_open() const;
    // A reply the user never got whole: a live turn's ended before its agent finished it (a
    // disconnect, the agent's end, a stop), one whose spoken line was cut (talked over, stopped),
    // or the replayed one a quit cut (told at the first live turn). Its session and first words,
    // for marking it again on a later resume. A cut turn with steps and no reply text yet is told
    // by its prompt's first words (`prompt`).
    struct CutReply {
        std::string session_id;
        std::string words;
        bool prompt = false;
    };
    std::vector<CutReply> take_cut_replies() { return std::exchange(cut_replies_, {}); }
    // The restart asked for (`act::RestartAgent`) did not happen, `why` in the connection's words
    // (one with no process of its own): the session leaves "restarting" for what it was before.
    EngineActions restart_refused(std::string_view why, TimeMs now);
    // The windows were shown a phase of someone else's (the connecting screen's "ready"): the
    // displayed state goes out again, whole.
    EngineActions republish_display(TimeMs now);
    void set_input_mode(InputMode mode);
    // The kind of the connector about to be attached; `pinned` when the
    // agent's ready event may not refine it.
    void set_connector_kind(types::agent::ConnectorKind kind, bool pinned);
    // The recogniser's turn taking for a mode, from the settings copy.
    act::ConfigureTurn turn_config(InputMode mode) const;
    // The stored agent configuration as the projection reads it.
    std::vector<ConfigOption> stored_config_options() const;
    std::optional<ModeState> stored_mode_state() const;

    // Services every input handler uses; each appends to the outbox.
    void arm_timer(TimerKind kind, std::optional<TimeMs> due);
    void log(std::string text, std::uint8_t level = log_level::kDebug);
    // The transition functions of the phase and the listening state: a move
    // that is not allowed is refused and logged as a warning.
    void move_phase(EnginePhase to);
    void move_listen(ListenState to);
    // `id`: a toast that replaces the one shown under the same id; a fresh id otherwise.
    void push_toast(types::ui::ToastTone tone, std::string icon, std::string title, std::string text,
                    std::optional<std::string> id = std::nullopt);
    // Takes down the toast shown under `id`, whose reason has cleared.
    void withdraw_toast(std::string id);
    // "Queued" for a prompt that waits; taken down once it no longer waits (sent or dropped).
    void queued_toast(std::string_view text);
    void withdraw_stale_queued_toasts();
    // The line's id.
    std::string push_sys_line(types::ui::SysIcon icon, std::string text, TimeMs now);
    void push_ui(UiUpdate update);
    void emit(EngineAction action);
    // Queues a line; the utterance id when one was queued.
    std::optional<UttId> speak(UttKind kind, std::string_view text, SpeechOptions options, TimeMs now);
    void apply_queue_effects(QueueEffects effects, TimeMs now);
    // `via` says how a click-like answer was given; a heard answer is by voice.
    void apply_desk_effects(perm_phrasing::DeskEffects effects, TimeMs now,
                            types::ui::PermVia via = types::ui::PermVia::Click);
    // Arms kinds 3, 4 and 5 from the barge-in detector's (kind, due) list.
    void arm_barge_in_deadlines(std::span<const std::pair<TimerKind, TimeMs>> deadlines, TimeMs now);

    // A recognised voice command is carried out and the utterance finished;
    // false when the text is no command.
    bool try_voice_command(std::string_view text, float confidence, TimeMs now);
    void run_voice_command(const commands::CommandMatch& match, TimeMs now);
    commands::CommandContext command_context() const;
    // The push-to-talk key as the engine names it to the user.
    std::string ptt_key_name() const;
    // What a microphone that works again means, for how the user can talk now.
    std::string microphone_back_text() const;
    // The step of the current turn with this tool-call id, if the turn holds one.
    const types::work::WorkStep* find_turn_step(std::string_view tool_call_id) const;

    // Cancelling the running turn and restarting the agent.
    void cancel_turn(TimeMs now, bool speak_confirmation);
    void restart_agent(TimeMs now);
    // Tells that the restart asked for did not happen.
    void restart_not_done(std::string text, TimeMs now);
    // A turn that ends with its agent (a restart, a crash, another connection): its speech and
    // what waits to be said stop, and its words leave the caption.
    void silence_dead_turn(TimeMs now);
    void clear_turn_timers();

    // The microphone mute of the window's button and the voice command.
    void mute_microphone(TimeMs now);
    void unmute_microphone(TimeMs now);
    // Ends the session with the agent; `keep_speech` lets a spoken goodbye finish.
    void disconnect(bool keep_speech, TimeMs now);

    // A final transcript, after the caption: echo, permission answer, voice
    // command, backchannel, yes/no answer, else a prompt.
    void route_final_transcript(std::string_view text, float confidence, TimeMs now);
    // The user's speech began at `at`: its start and its echo class are noted.
    void mark_user_speech(TimeMs at);
    // For a transcript the echo test judged echo: whether it is still the
    // user's answer to the open question.
    bool answer_despite_echo(std::string_view text, TimeMs now);
    // The user's utterance is consumed: speech mark cleared, held speech
    // resumed, a hearing microphone back to listening.
    void finish_utterance(TimeMs now);
    // Hearing, Finishing and PttHeld return to Listening or PttIdle by the mode.
    void back_to_listening();
    // A final utterance (spoken, or typed and trimmed): sent, steered, queued or refused.
    void dispatch_utterance(std::string_view text, bool typed, TimeMs now);
    // The common send step: the prompt, the user's transcript line, the phase and the watch timers.
    void send_prompt(std::string prompt, types::agent::PromptKind kind, std::string_view shown, bool typed,
                     TimeMs now);
    // Decorates a spoken text (summary flag, mode, count) and sends it with `kind`.
    void send_voice_prompt(std::string_view text, types::agent::PromptKind kind, TimeMs now);
    // A typed prompt: trimmed, marked for a spoken reply only when `speak.typed_wants_say` asks.
    void send_typed_prompt(std::string_view text, types::agent::PromptKind kind, TimeMs now);

    // ---- agent events ----
    // Adopts the turn an event belongs to, or begins one.
    void begin_turn(std::optional<std::string> turn_id, TimeMs now);
    // Closes the current assistant message: its say block is finished.
    void finish_message(TimeMs now);
    // The time of a transcript item of the current turn: while a replay runs, the time its history
    // gives; else none for a replayed turn, whose history says nothing of when it happened (the
    // replay's own time would be a lie).
    TimeMs turn_item_time(TimeMs now) const;
    // The id of the turn's agent transcript item, appending it first when needed.
    std::optional<std::string> ensure_reply_item(TimeMs now);
    // Sends the part of the reply Markdown the transcript does not have yet.
    void flush_reply_markdown(TimeMs now);
    // Closes the turn's lines and open say utterance and forgets the turn, for a
    // turn that will not see its end (a new connection, a superseding turn). A turn ended
    // under it that the user did not stop (a disconnect, a restart, another connection) is
    // cut, not cancelled: its card reads "Interrupted".
    void drop_turn(types::ui::WorkState state, TimeMs now);
    // A session opened or came back; what the agent reports about itself; its exit.
    void handle_ready(const types::agent::ev::Ready& ready, TimeMs now);
    void handle_meta(const types::agent::AgentMeta& meta, TimeMs now);
    void handle_agent_exited(const types::agent::ev::AgentExited& exited, TimeMs now);
    // An agent that runs elsewhere went out of reach, or came back.
    void handle_contact_lost(const types::agent::ev::ContactLost& lost, TimeMs now);
    void handle_contact_back(TimeMs now);
    // Handled by the tool-step, plan, permission and question code.
    void handle_step(const types::work::WorkStep& step, TimeMs now);
    void handle_plan(const types::agent::ev::Plan& plan, TimeMs now);
    void handle_permission_asked(const types::agent::ev::PermissionAsked& asked, TimeMs now);
    void handle_permission_resolved(const types::agent::ev::PermissionResolved& resolved, TimeMs now);
    void handle_question_asked(const types::agent::ev::QuestionAsked& asked, TimeMs now);
    // The id of the turn's work card, appending it first when needed.
    std::optional<std::string> ensure_work_item(TimeMs now);
    // Turn end and its bookkeeping.
    void end_turn(std::string turn_id, types::agent::StopReason stop, TimeMs now);
    void finish_turn_lines(types::ui::WorkState state, TimeMs now, bool cut_off = false);
    // Arms the progress nudge (timer 10) from the turn's start or the last
    // progress line, or cancels it when no nudge is due.
    void rearm_nudge();

    // ---- reply speech and progress lines ----
    void speak_say_sentences(std::vector<say::StreamItem> items, TimeMs now);
    std::optional<UttId> speak_sentences(std::vector<std::string> sentences, TimeMs now);
    // The reply item's spoken line, or its text, did not reach its end ("interrupted").
    void mark_reply_cut(const std::string& item);
    bool narrate(templates::NarrationClass cls, std::string_view text, std::string key, bool once, bool burst,
                 TimeMs now);
    // An utterance finished, was interrupted or dropped.
    void utterance_ended(UttId id, TimeMs now);
    void send_keep_going(TimeMs now);
    // Queues a prompt for the turn end and tells the user ("Queued" or
    // "Queue full"); whether there was room. One queued while a stop is under
    // way goes out once the stopped turn is over.
    bool queue_prompt(std::string_view text, bool typed = false);
    // The queued prompts will not go out: they are dropped, and the user told so. Those the user
    // did not take back (the agent stopped, the turn failed) go into the composer, so what was
    // said or typed need not be said or typed again.
    enum class Dropped { Gone, ToComposer };
    void drop_queued_prompts(std::string_view because, Dropped to = Dropped::Gone);
    // A prompt the queue has no room for goes into the composer, and the user is told so.
    void queue_full(std::string_view text);
    DecorationMode decoration_mode() const;
    // Applies the barge-in detector's actions in order.
    void apply_barge_actions(std::span<const BargeAction> actions, TimeMs now);

    DisplayState display_state() const;
    void publish_display_state();
    // The agent's name as the engine's texts say it.
    std::string agent_label() const;
    // Where the agent is while nothing can be sent to it.
    std::string not_connected_text() const;

    const EngineState& state() const noexcept { return s_; }
    const EngineTimings& timings() const noexcept { return timings_; }

  private:
    friend void ::mrm::conv::agent::handle_agent_event(engine::Engine& engine,
                                                       const engine::AgentEvent& event, TimeMs now);
    friend struct testing::Given;

    void on_agent(const AgentEvent& event, TimeMs now);
    void on_stt(const SttEvent& event, TimeMs now);
    void on_tts(const TtsEvent& event, TimeMs now);
    void on_mic(const MicEvent& event, TimeMs now);
    // Listening pauses while another program holds the microphone (hands-free only), and comes
    // back once it lets go or the pause is switched off.
    void pause_for_other_app(TimeMs now);
    void resume_after_other_app();
    void on_ui(const UiCommand& command, TimeMs now);
    void on_ptt(PttEvent event, TimeMs now);
    void on_tick(TimeMs now);
    void run_timer(TimerKind kind, TimeMs now);
    void apply_command_effect(commands::CommandEffect effect, TimeMs now);
    void speak_saved_reply(bool full, TimeMs now);
    void on_final_transcript(const stt::EndOfTurn& event, TimeMs now);
    // The user's open turn ends here, before the recognizer's: its words so far close the caption
    // and go to the composer, where its last words follow when they come. The words kept.
    std::string cut_turn_short();
    // Push-to-talk, or hands-free with manual detection: only the user's press sends a turn.
    bool user_ends_turns() const;
    void speech_started();
    void on_slow_answer();
    void on_quiet_agent(TimeMs now);
    void on_nudge(TimeMs now);
    bool can_steer() const;
    void push_you_line(std::string_view shown, bool typed, TimeMs now);
    // Playback of an utterance ended, was cut or failed: echo record, detector, captions.
    void playback_ended(UttId id, TimeMs now);
    void on_cancel_watchdog(TimeMs now);
    void on_composer_focus(bool focused, TimeMs now);
    void on_settings_changed(const Settings& next, TimeMs now);
    void on_set_agent_config(const std::string& config_id, const std::string& value);
    void after_step(TimeMs now);
    void update_speaker_state();
    void recompute_asking_phase();
    void speak_outcome(const agent::TurnOutcome& outcome, const std::string& reply, bool stopping,
                       bool ran_on, TimeMs now);
    void release_followups(types::ui::WorkState end_state, TimeMs now);
    void handle_start_failure(const types::agent::ev::AgentExited& exited, TimeMs now);
    // The restart question after a crash taken back: pending, its timer and its spoken line.
    void withdraw_restart_question(TimeMs now);
    // A settled question's caption off the windows when it is the one they show, so it no longer
    // asks from under the persona.
    void take_back_caption(std::optional<UttId> id);
    // At once when the line was said to its end, else when it ends.
    void take_back_caption_once_said(UttId id);
    // A question that is no longer open (answered, lapsed, withdrawn): its line leaves the caption.
    void question_settled(std::optional<PendingQuestion> q);
    // The quiet-agent question taken back once its turn is over.
    void withdraw_cancel_question(TimeMs now);
    bool restart_under_way() const;
    // Attached, and its session not ready yet.
    bool agent_starting() const;
    void wait_for_agent(std::string_view text, bool typed, TimeMs now);

    EngineTimings timings_;
    EngineState s_;
    EngineActions outbox_;
    // The "Queued" toasts shown, with the prompt each is for.
    std::vector<std::pair<std::string, std::string>> queued_toasts_;
    // The phase a restart was asked from, for a restart that does not happen, and its
    // "Restarting" line, which then tells the refusal in its place.
    EnginePhase restart_from_ = EnginePhase::None;
    std::string restart_line_;
    // The agent's runner said at its exit that it starts it again by itself.
    bool runner_restarts_ = false;
    std::string last_cut_reply_;  // marked once, whether its line or its agent ended first
    // Until the connection's first live turn: its history ends in a turn cut off by murmel's end,
    // whose reply is marked cut when the replay ends (moved when more history follows).
    bool history_ends_cut_ = false;
    std::optional<std::string> last_replayed_reply_;
    std::optional<std::string> cut_replayed_reply_;
    std::optional<std::string> last_replayed_card_;
    std::optional<std::string> cut_replayed_card_;
    std::string last_replayed_words_;
    std::string cut_replayed_words_;
    std::string last_replayed_prompt_;
    std::string cut_replayed_prompt_;
    // The attach's cut replies and cut reply-less turns' prompts, and the replayed replies and
    // cards marked for them (never moved).
    std::vector<std::string> replay_cut_words_;
    std::vector<std::string> replay_cut_prompts_;
    std::set<std::string> cut_by_words_;
    // The session of the live turn, from its start.
    std::optional<std::string> turn_session_;
    std::vector<CutReply> cut_replies_;
    // The newest live replies that are over, for a spoken line of theirs cut after their turn.
    struct EndedReply {
        std::string item;
        std::string session_id;
        std::string words;
    };
    std::vector<EndedReply> ended_replies_;
    // The live turn ends short of its reply's end: its reply is cut.
    void turn_cut();
    // The live turn is over: a cut reply of it is told, a whole one kept in `ended_replies_`.
    void live_reply_ended(const TurnState& turn);
    // A replayed reply and its card marked cut, or no longer (what an earlier run saw cut stays).
    void mark_replayed_cut(const std::optional<std::string>& reply, const std::optional<std::string>& card,
                           bool cut);
    // While an earlier press's end is handled with the key down again: when that press began.
    std::optional<TimeMs> held_again_;
    // The loss of contact was spoken (a turn was under way): its end is spoken too.
    bool contact_loss_said_ = false;
    // The spoken restart question while it is open, for its caption.
    std::optional<UttId> restart_question_utt_;
    // The spoken line that the agent could not be started or restarted, or keeps stopping: its
    // caption goes once an agent is ready again.
    std::optional<UttId> failure_line_utt_;
    // Lines whose caption goes when they end: still being said when what they were about went (the
    // session before a restart or reconnect, a permission request settled).
    std::vector<UttId> captions_gone_at_end_;
    // Replies said about a permission request still open (the risky confirmation, "needs a click"),
    // by request: their captions go with the request, however it is settled.
    std::vector<std::pair<std::string, UttId>> open_request_lines_;
};

}  // namespace mrm::conv::engine
