/*
 * Lets a voice user talk to a Kiro IDE session through its stop hooks. Prompts, hooks and a timer
 * meet in one coroutine that owns all the session state and runs one handler at a time, so the
 * state needs no lock. An arriving hook means a turn has ended: the new assistant text is read
 * from the session's messages and sent out as events, then the hook is kept unanswered so that the
 * next prompt can be injected through it. The timer lets go of hooks and prompts that waited too
 * long and notices voice turns that ended without a hook. Dropping the command sender ends the
 * loop.
 */
#include "mrm/agents/kiro/ide.hpp"

#include "kiro/reply.hpp"
#include "mrm/agents/kiro/sessions.hpp"
#include "mrm/log/log.hpp"
#include "mrm/rt/doorbell.hpp"
#include "mrm/rt/select.hpp"
#include "mrm/rt/timer.hpp"
#include "mrm/types/unicode.hpp"

namespace mrm::agents::kiro {

namespace {

const log::Logger ide_log("mrm_agents::kiro_ide");
const log::Logger hook_lg("murmel_lib::ide_hook");

using Steady = rt::SteadyTime;

bool blank(std::string_view s) {
    return types::unicode::trim(s).empty();
}

// A stop hook still waiting for its answer, with the time it arrived, which the listen window is
// measured from.
struct Held {
    HookReplySender reply;
    Steady since;
};

// An accepted prompt with no hook to carry it yet. Its caller already has the turn id, so the turn
// must still be finished under that id if the deadline passes.
struct Pending {
    std::string text;
    TurnId turn;
    Steady deadline;
};

// Between handlers at most one of held, pending and voice_turn is set: a prompt uses up the held
// hook, is parked when there is none, and new prompts are refused while one is parked or running.
struct Bridge {
    const rt::Runtime* rt;
    rt::Clock* clock;
    KiroIdeConfig cfg;
    fs::path home;
    std::string session_id;
    std::string cwd;
    rt::Receiver<KiroIde::Command> commands;
    rt::Receiver<HookReplySender> hooks;
    rt::Sender<AgentEvent> events;
    rt::Sender<ReturnedPrompt> returned;

    // Length of the messages at the last successful read, handed to the next read as its starting
    // point; empty before the first.
    std::optional<std::uint64_t> read_offset{};
    std::optional<fs::path> session_dir{};
    std::optional<Pending> pending{};
    // The injected turn whose reply has not been read yet. Its TurnStarted event is already out.
    std::optional<TurnId> voice_turn{};
    // When the running voice turn was first seen idle; cleared whenever a test finds the session
    // busy.
    std::optional<Steady> idle_since{};
    std::optional<Steady> last_idle_test{};
    std::optional<Held> held{};
    // Shared by voice turns, typed turns and notices, so their ids stay distinct within a session.
    std::uint64_t turn_counter = 0;
    std::uint32_t voice_in_a_row = 0;
    bool started = false;
    // Set when a prompt is injected and cleared by the next hook, which learns from it whether the
    // finished turn was spoken or typed.
    bool last_turn_was_voice = false;
    bool hand_back_given = false;

    TurnId next_turn() { return TurnId(ide_turn_id(session_id, ++turn_counter)); }

    // The result is dropped, so a receiver that has gone away does not stop the bridge.
    rt::Task<void> emit(AgentEvent e) { (void)co_await events.async_send(std::move(e)); }

    // Algorithm 5: one whole turn of assistant text.
    rt::Task<void> emit_turn(TurnId t, std::string text, bool started_already) {
        // Named events: GCC 12 may destroy a temporary of a co_await expression twice.
        if (!started_already) {
            // A voice turn was announced by deliver() when its prompt went out; announcing it
            // again would start the same turn twice.
            AgentEvent e = ev::TurnStarted{t};
            co_await emit(std::move(e));
        }
        // A blank reply sends no text, but the end events below still go out so the turn is
        // closed.
        if (!blank(text)) {
            AgentEvent e = ev::AssistantDelta{t, std::nullopt, std::move(text)};
            co_await emit(std::move(e));
        }
        AgentEvent end = ev::AssistantMessageEnd{t, std::nullopt};
        co_await emit(std::move(end));
        AgentEvent ended = ev::TurnEnded{t, stop::EndTurn{}};
        co_await emit(std::move(ended));
    }

    void release_held(std::string_view why) {
        if (!held) return;
        auto h = std::move(*held);
        // Cleared before answering, since a reply can be sent just once and held must not keep a
        // used sender.
        held.reset();
        ide_log.info("kiro ide: releasing the stop hook", log::kv("session", session_id),
                     log::kv("why", why));
        (void)h.reply.send(hook_reply::Release{std::string(why)});
    }

    // The user's words go back to the session rather than being lost.
    void hand_back(TurnId turn, std::string words) {
        // Does not wait for room, so a reader that has stopped taking prompts cannot stall the
        // bridge; a failure is logged.
        if (auto r = returned.try_send(ReturnedPrompt{std::move(turn), std::move(words)}); !r)
            ide_log.warn("kiro ide: could not hand the prompt back", log::kv("session", session_id));
    }

    // Algorithm 8.
    rt::Task<std::string> read_reply() {
        // Without a session folder the reply is empty, and the turn is still reported.
        if (!session_dir) co_return std::string();
        auto path = messages_path(*session_dir);
        // Runs on a blocking thread, so it copies what it needs instead of pointing into the
        // bridge. The hook can arrive while the messages are still being written, hence the wait
        // for the file to settle before reading.
        auto job = [path, from = read_offset, c = cfg] {
            wait_until_settled(path, c.reply_settle, c.reply_max_wait, c.settle_poll);
            return read_reply_text(path, from);
        };
        auto got = co_await rt::blocking(*rt, std::move(job));
        if (!got) {
            ide_log.warn("kiro ide: could not read the session's messages",
                         log::kv("error", got.error().message()));
            co_return std::string();
        }
        // Moved forward after a successful read only, so text missed by a failed read is still
        // ahead of the offset for the next one.
        read_offset = got->length;
        co_return std::move(got->text);
    }

    // Algorithm 4.
    rt::Task<void> deliver(std::string p, TurnId t) {
        // No hook is waiting, so the prompt is parked; on_hook() delivers it, or on_tick() hands
        // it back at the deadline.
        if (!held) {
            pending = Pending{std::move(p), std::move(t), clock->now() + cfg.prompt_wait};
            co_return;
        }
        auto h = std::move(*held);
        held.reset();
        // Injects a copy, because the words are needed again below if the hook has already gone.
        auto sent = h.reply.send(hook_reply::Inject{p});
        if (!sent) {
            ide_log.info("kiro ide: the stop hook went away before the prompt",
                         log::kv("session", session_id));
            pending = Pending{std::move(p), std::move(t), clock->now() + cfg.prompt_wait};
            co_return;
        }
        // Counted after the send has worked, so a prompt that had to be parked does not use up a
        // voice turn.
        ++voice_in_a_row;
        last_turn_was_voice = true;
        ide_log.info("kiro ide: sent the voice prompt", log::kv("session", session_id),
                     log::kv("n", voice_in_a_row));
        // Announced now, not when the reply arrives. Setting voice_turn afterwards makes the next
        // hook credit its text to this turn.
        AgentEvent started_ev = ev::TurnStarted{t};
        co_await emit(std::move(started_ev));
        voice_turn = std::move(t);
        idle_since.reset();
    }

    // Algorithm 2.
    rt::Task<void> on_hook(HookReplySender r) {
        // Just one hook can be held, so an older one is let go before its place is taken.
        release_held("superseded");
        bool first = false;
        if (!started) {
            started = true;
            first = true;
            // The folder is looked up on the first hook only. If that fails, later replies in this
            // session are read as empty.
            auto job = [home = home, id = session_id, ws = cwd] { return find_session_dir(home, id, ws); };
            session_dir = co_await rt::blocking(*rt, std::move(job));
            std::optional<std::string> title;
            if (!session_dir) {
                ide_log.warn("kiro ide: session dir not found; replies can't be read",
                             log::kv("session", session_id), log::kv("cwd", cwd));
            } else if (auto meta = read_session_json(*session_dir)) {
                title = meta->title;
            }
            // Sent even when no session folder was found, because prompts can still be injected
            // without it.
            AgentEvent ready =
                ev::Ready{session_id, AgentInfo{"kiro-ide", "Kiro IDE", std::nullopt}, AgentCaps{}};
            co_await emit(std::move(ready));
            if (title && !blank(*title)) {
                AgentEvent titled = ev::Meta{meta::Title{*title}};
                co_await emit(std::move(titled));
            }
        }
        // Counts voice turns since the last typed one. With a limit of 3, three injected prompts
        // bring the count to 3 and the hook that ends the third meets the cap; a hook after a
        // typed turn sets it back to 0.
        if (first || !last_turn_was_voice) voice_in_a_row = 0;
        last_turn_was_voice = false;
        auto reply = co_await read_reply();
        bool turn_started = false;
        TurnId t;
        // Text that follows an injected prompt belongs to that turn; anything else was typed in
        // the IDE and gets a new id.
        if (voice_turn) {
            t = std::move(*voice_turn);
            voice_turn.reset();
            turn_started = true;
        } else {
            t = next_turn();
        }
        co_await emit_turn(std::move(t), std::move(reply), turn_started);
        if (voice_in_a_row < cfg.max_voice_turns) {
            held = Held{std::move(r), clock->now()};
            // A prompt was already waiting for a hook. It is moved out and cleared first, because
            // deliver() parks it again if this hook has gone.
            if (pending) {
                auto p = std::move(*pending);
                pending.reset();
                std::string words = std::move(p.text);
                TurnId turn = std::move(p.turn);
                co_await deliver(std::move(words), std::move(turn));
            }
            co_return;
        }
        // At the cap the hook is released at once, so Kiro stops waiting and the user has to type.
        // The notice goes out as a turn of its own after the real reply.
        ide_log.warn("kiro ide: voice-turn cap reached", log::kv("session", session_id),
                     log::kv("n", voice_in_a_row));
        (void)r.send(hook_reply::Release{"voice-turn cap"});
        TurnId cap_turn = next_turn();
        std::string cap = cap_text(cfg.max_voice_turns);
        co_await emit_turn(std::move(cap_turn), std::move(cap), false);
    }

    // Algorithm 3.
    rt::Task<void> on_command(KiroIde::Command c) {
        // Every path through this handler answers the verdict once, as send_prompt() is waiting
        // for it.
        if (blank(c.text)) {
            (void)c.verdict.send(std::unexpected(
                ConnectorError::of(ConnectorError::Kind::RejectedByTerminal, "empty prompt")));
            co_return;
        }
        if (voice_turn || pending) {
            (void)c.verdict.send(std::unexpected(ConnectorError::of(ConnectorError::Kind::TurnInFlight)));
            co_return;
        }
        // Accepted before delivery, so the caller gets the id without waiting for a hook. What
        // becomes of the prompt shows later in the events or the returned prompts.
        TurnId t = next_turn();
        (void)c.verdict.send(t);
        // After the cap the count stays at the limit until a hook for a typed turn resets it, so
        // prompts until then take the path below and go back to the user.
        if (voice_in_a_row < cfg.max_voice_turns) {
            co_await deliver(std::move(c.text), std::move(t));
            co_return;
        }
        hand_back(t, std::move(c.text));
        std::string cap = cap_text(cfg.max_voice_turns);
        co_await emit_turn(std::move(t), std::move(cap), false);
    }

    // Algorithm 7.
    rt::Task<void> on_tick(Steady now) {
        // The min() below keeps the waiting time at zero, not negative, should the hook's arrival
        // time lie after now.
        if (held) {
            if (held->reply.is_closed())
                held.reset();  // the hook's call went away: nobody to answer
            else if (now - std::min(now, held->since) >= cfg.listen_window)
                release_held("listen window over");
        }
        // The words go back to the user, and a notice completes the turn under the id the caller
        // was given.
        if (pending && now >= pending->deadline) {
            auto p = std::move(*pending);
            pending.reset();
            ide_log.info("kiro ide: no stop hook to carry the prompt", log::kv("session", session_id));
            hand_back(p.turn, std::move(p.text));
            std::string notice(kNoHookText);
            co_await emit_turn(std::move(p.turn), std::move(notice), false);
        }
        // Limits how often the session file is read, as ticks may come faster than the test is
        // wanted.
        if (last_idle_test && now - *last_idle_test < cfg.idle_test_every) co_return;
        last_idle_test = now;
        if (!session_dir || !voice_turn) co_return;
        auto job = [dir = *session_dir] {
            auto meta = read_session_json(dir);
            // A session file that cannot be read counts as busy, so a voice turn is not ended on
            // missing information.
            return meta && meta->status == "idle";
        };
        const bool idle = co_await rt::blocking(*rt, std::move(job));
        if (!idle) {
            idle_since.reset();
            co_return;
        }
        // One idle reading is not enough, since a hook may still be on its way. With a grace of 5
        // s and a first idle reading at 10 s, the turn is closed by the first test at 15 s or
        // later that is still idle.
        if (!idle_since) {
            idle_since = now;
            co_return;
        }
        if (now - *idle_since < cfg.idle_grace) co_return;
        ide_log.info("kiro ide: voice turn ended without a stop hook; handing back",
                     log::kv("session", session_id));
        auto reply = co_await read_reply();
        if (voice_turn) {
            auto t = std::move(*voice_turn);
            voice_turn.reset();
            co_await emit_turn(std::move(t), std::move(reply), true);
        }
        // The explanation is given once per session; later turns that end this way just deliver
        // their reply.
        if (!hand_back_given) {
            hand_back_given = true;
            TurnId notice_turn = next_turn();
            std::string notice(kHandBackText);
            co_await emit_turn(std::move(notice_turn), std::move(notice), false);
        }
        // The next hook then counts as the end of a typed turn and resets the voice count.
        last_turn_was_voice = false;
    }

    // Algorithm 6.
    void shutdown() {
        release_held("closed");
        // Closed before draining, so no hook can join the queue after it has been emptied and be
        // left without an answer.
        hooks.close();
        while (auto r = hooks.try_recv()) (void)r->send(hook_reply::Release{"closed"});
    }
};

// Algorithm 1: commands, hooks and the timer, in a fresh random order each pass.
rt::Task<void> bridge_loop(Bridge b) {
    rt::Doorbell bell;
    // Both channels ring the same bell, so a single wait covers them and the next tick.
    b.commands.attach(bell);
    b.hooks.attach(bell);
    rt::Interval tick(*b.clock, b.cfg.tick, rt::MissedTick::skip);
    bool hooks_open = true;
    for (;;) {
        bool busy = false;
        // One item is handled per pass and the order is drawn anew, so a busy channel cannot keep
        // the others from their turn.
        for (auto source : rt::shuffled_order<3>()) {
            if (source == 0) {
                auto c = b.commands.try_recv();
                if (c) {
                    co_await b.on_command(std::move(*c));
                    busy = true;
                } else if (c.error() == rt::RecvError::closed) {
                    // The end of the command channel is the loop's way out, while a closed hook
                    // channel is merely no longer polled.
                    b.shutdown();
                    co_return;
                }
            } else if (source == 1 && hooks_open) {
                auto h = b.hooks.try_recv();
                if (h) {
                    co_await b.on_hook(std::move(*h));
                    busy = true;
                } else if (h.error() == rt::RecvError::closed) {
                    hooks_open = false;
                }
            } else if (source == 2 && tick.poll()) {
                const auto now = b.clock->now();
                co_await b.on_tick(now);
                busy = true;
            }
            if (busy) break;
        }
        if (busy) continue;
        // Reached when a whole pass found nothing to do. The tick deadline bounds the sleep, so
        // timeouts fire without any message.
        co_await bell.wait(*b.clock, tick.deadline());
    }
}

}  // namespace

void HookTurn::release(std::string_view why) {
    hook_lg.info("kiro hook released", log::kv("session", session_id), log::kv("why", why));
    (void)reply.send(hook_reply::Release{std::string(why)});
}

// For example, "sess_1234567890" with n = 3 gives "ide-12345678-3". The cut is moved back to a
// character boundary so it cannot split a UTF-8 sequence.
std::string ide_turn_id(std::string_view id, std::uint64_t n) {
    if (id.size() >= 5 && id.starts_with("sess_")) id.remove_prefix(5);
    id = id.substr(0, types::unicode::floor_boundary(id, 8));
    return "ide-" + std::string(id) + "-" + std::to_string(n);
}

std::string cap_text(std::uint32_t max) {
    return "<say>That's " + std::to_string(max) +
           " voice turns in a row, so I've handed this one back to you. Type your next message in Kiro to "
           "keep "
           "talking.</say>";
}

// Joins the two ends through four channels: the connection gets the command sender and the event
// and prompt receivers, the route gets the hook sender, and the spawned loop owns the rest. The
// loop keeps pointers to the runtime and the clock, so both must outlive it.
std::pair<std::unique_ptr<KiroIde>, KiroIdeRoute> KiroIde::create(const rt::Runtime& rt, rt::Clock& clock,
                                                                  std::string session_id, std::string cwd,
                                                                  KiroIdeConfig config) {
    auto [cmd_tx, cmd_rx] = rt::channel<Command>(kCommands);
    auto [hook_tx, hook_rx] = rt::channel<HookReplySender>(kHooks);
    auto [ev_tx, ev_rx] = rt::channel<AgentEvent>(kEvents);
    auto [ret_tx, ret_rx] = rt::channel<ReturnedPrompt>(kReturned);
    // Worked out before config is moved into the bridge. With no home configured or found, it
    // falls back to a relative .kiro folder.
    fs::path home = config.kiro_home ? *config.kiro_home : kiro_home().value_or(fs::path(".kiro"));
    Bridge b{&rt,
             &clock,
             std::move(config),
             std::move(home),
             session_id,
             std::move(cwd),
             std::move(cmd_rx),
             std::move(hook_rx),
             std::move(ev_tx),
             std::move(ret_tx)};
    rt::spawn(rt.make_strand(), bridge_loop(std::move(b)));
    std::unique_ptr<KiroIde> conn(
        new KiroIde(session_id, std::move(cmd_tx), std::move(ev_rx), std::move(ret_rx)));
    return {std::move(conn), KiroIdeRoute{std::move(session_id), std::move(hook_tx)}};
}

KiroIde::KiroIde(std::string session_id, rt::Sender<Command> commands, rt::Receiver<AgentEvent> events,
                 rt::Receiver<ReturnedPrompt> returned)
    : session_id_(std::move(session_id)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      returned_(std::move(returned)) {}

KiroIde::~KiroIde() = default;

// Queues the prompt and waits for the bridge's verdict, not for the reply. The result is Closed if
// the connection was closed before, if the queue is gone, or if the loop ends without answering.
boost::asio::awaitable<ConnResult<TurnId>> KiroIde::send_prompt(std::string text, PromptKind) {
    if (!commands_) co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::Closed));
    auto [tx, rx] = rt::oneshot<ConnResult<TurnId>>();
    Command c{std::move(text), std::move(tx)};
    auto queued = co_await commands_->async_send(std::move(c));
    if (!queued) co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::Closed));
    auto verdict = co_await rx.async_recv();
    if (!verdict) co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::Closed));
    co_return std::move(*verdict);
}

// The bridge answers a hook with Inject or Release and nothing else, so this request and the three
// after it have no way to reach the IDE.
boost::asio::awaitable<ConnResult<>> KiroIde::cancel_turn() {
    co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::NotSupported));
}
boost::asio::awaitable<ConnResult<>> KiroIde::answer_permission(PermKey, PermChoice) {
    co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::NotSupported));
}
boost::asio::awaitable<ConnResult<>> KiroIde::answer_question(QuestionKey, QuestionAnswer) {
    co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::NotSupported));
}
boost::asio::awaitable<ConnResult<>> KiroIde::set_config(ConfigChange) {
    co_return std::unexpected(ConnectorError::of(ConnectorError::Kind::NotSupported));
}
// Returns without waiting for the loop to finish. Later prompts are refused, because send_prompt()
// finds no sender.
boost::asio::awaitable<ConnResult<>> KiroIde::close(bool) {
    commands_.reset();  // the loop sees the end of its command channel and shuts down
    co_return ConnResult<>{};
}

rt::Receiver<AgentEvent> KiroIde::take_events() {
    return events_.take();
}

rt::Receiver<ReturnedPrompt> KiroIde::take_returned_prompts() {
    if (returned_) {
        auto rx = std::move(*returned_);
        returned_.reset();
        return rx;
    }
    // A repeated call gets a receiver whose sender dies on return, so its reader sees a closed
    // channel instead of waiting for prompts.
    auto [tx, rx] = rt::channel<ReturnedPrompt>(1);
    return std::move(rx);
}

}  // namespace mrm::agents::kiro
