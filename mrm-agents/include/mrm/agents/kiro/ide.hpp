#pragma once
// Kiro IDE as a spoken conversation. The IDE runs our Stop hook when a chat turn ends; the
// stop-hook bridge hands each such call over as a one-shot reply slot. The connector reads the
// reply the chat just wrote into the store and emits it as a turn, then holds the hook open for
// the listen window so that the user's next words can go back through it (Inject), or gives it
// back (Release). One task per connector owns all of its state.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "mrm/agents/connector.hpp"
#include "mrm/agents/kiro/store.hpp"
#include "mrm/rt/clock.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/runtime.hpp"

namespace mrm::agents::kiro {

namespace hook_reply {
struct Inject {
    std::string text;
    friend bool operator==(const Inject&, const Inject&) = default;
};
struct Release {
    std::string reason;
    friend bool operator==(const Release&, const Release&) = default;
};
}  // namespace hook_reply
/// The single answer to one held Stop hook.
using HookReply = std::variant<hook_reply::Inject, hook_reply::Release>;
using HookReplySender = rt::OneshotSender<HookReply>;

/// One Stop hook of the IDE, as the bridge hands it to the session.
struct HookTurn {
    std::string session_id;
    std::string cwd;
    HookReplySender reply;
    /// Logs "kiro hook released" and answers Release; a hook that went away is ignored.
    void release(std::string_view why);
};

struct KiroIdeConfig {
    std::optional<fs::path> kiro_home;                // none: the store default
    std::chrono::milliseconds listen_window{60'000};  // a held hook waits this long for words
    std::chrono::milliseconds prompt_wait{4'000};     // a prompt waits this long for a hook
    std::chrono::milliseconds reply_settle{250};      // messages.jsonl unchanged this long before reading
    std::chrono::milliseconds reply_max_wait{3'000};  // read anyway after this long
    std::chrono::milliseconds settle_poll{50};        // how often the size is looked at meanwhile
    std::chrono::milliseconds idle_grace{3'000};      // the chat idle this long hands a voice turn back
    std::chrono::milliseconds tick{250};
    std::chrono::milliseconds idle_test_every{1'000};
    std::uint32_t max_voice_turns = 10;
};

/// What the session actor keeps to hand over the Stop hooks of the followed chat.
struct KiroIdeRoute {
    std::string session_id;
    rt::Sender<HookReplySender> hooks;
};

/// A spoken prompt that could not be delivered: the session puts it back in the composer, so the
/// user's words are never lost.
struct ReturnedPrompt {
    TurnId turn;
    std::string text;
    friend bool operator==(const ReturnedPrompt&, const ReturnedPrompt&) = default;
};

class KiroIde final : public Connector {
  public:
    static constexpr std::size_t kCommands = 32, kHooks = 8, kEvents = 1024, kReturned = 32;

    static std::pair<std::unique_ptr<KiroIde>, KiroIdeRoute> create(const rt::Runtime& rt, rt::Clock& clock,
                                                                    std::string session_id, std::string cwd,
                                                                    KiroIdeConfig config = {});
    ~KiroIde() override;

    ConnectorKind kind() const override { return ConnectorKind::KiroIdeHook; }
    boost::asio::awaitable<ConnResult<TurnId>> send_prompt(std::string text, PromptKind kind) override;
    boost::asio::awaitable<ConnResult<>> cancel_turn() override;
    boost::asio::awaitable<ConnResult<>> answer_permission(PermKey key, PermChoice choice) override;
    boost::asio::awaitable<ConnResult<>> answer_question(QuestionKey key, QuestionAnswer answer) override;
    boost::asio::awaitable<ConnResult<>> set_config(ConfigChange change) override;
    boost::asio::awaitable<ConnResult<>> close(bool hard) override;
    rt::Receiver<AgentEvent> take_events() override;
    /// The receiver of undelivered prompts the first time; later an ended one.
    rt::Receiver<ReturnedPrompt> take_returned_prompts();

    const std::string& session_id() const { return session_id_; }

    struct Command {
        std::string text;
        rt::OneshotSender<ConnResult<TurnId>> verdict;
    };

  private:
    KiroIde(std::string session_id, rt::Sender<Command> commands, rt::Receiver<AgentEvent> events,
            rt::Receiver<ReturnedPrompt> returned);

    std::string session_id_;
    std::optional<rt::Sender<Command>> commands_;
    EventTap events_;
    std::optional<rt::Receiver<ReturnedPrompt>> returned_;
};

/// "ide-" + the session id without "sess_", cut to 8 bytes at a character boundary, "-" + n.
std::string ide_turn_id(std::string_view session_id, std::uint64_t n);

inline constexpr std::string_view kNoHookText =
    "<say>Kiro IDE only lets me answer once for each message you type, so I couldn't send that. Type your "
    "next "
    "message in Kiro, or continue this chat in murmel to keep talking without typing.</say>";
inline constexpr std::string_view kHandBackText =
    "<say>That was my voice reply for this message. Type in Kiro to get another one, or continue this chat "
    "in murmel "
    "to keep talking.</say>";
std::string cap_text(std::uint32_t max_voice_turns);

}  // namespace mrm::agents::kiro
