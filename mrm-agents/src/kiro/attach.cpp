/*
 * Turns one companion pipe into a connector. Set-up reads the pipe directly until a hello arrives,
 * checks it against the peer's process, and only then hands the reader, the writer and the session
 * state to three spawned tasks joined by queues. A request travels as a command holding its own
 * one-shot reply sender; ask queues it and waits until the follow loop answers, drops that sender
 * or lets the deadline pass. The connector keeps no session state itself, so closing it only means
 * dropping the command sender, which the loop takes as its order to stop.
 */
#include "kiro/attach.hpp"

#include <algorithm>

#include <mrm/platform/process.hpp>

#include "kiro/attach/tasks.hpp"
#include "mrm/log/log.hpp"
#include "mrm/rt/doorbell.hpp"

namespace mrm::agents::kiro {

namespace ipc = platform::ipc;
using types::pipe::AckReason;
using Kind = ConnectorError::Kind;

namespace {

const log::Logger lg("mrm_agents::kiro_attach");

ConnectorError err(Kind k, std::string text = {}) {
    return ConnectorError::of(k, std::move(text));
}

using StartResult = std::expected<std::unique_ptr<KiroAttach>, ConnectorError>;

// Set-up step 1: the first hello within the limit; everything before it is skipped.
using types::pipe::mrm_to_app::Hello;

// The limit becomes one fixed deadline, so skipped messages use up the time instead of restarting
// it: with a limit of 5000 ms and a bad message after 3000 ms, the next read gets 2000 ms.
rt::Task<std::expected<Hello, ConnectorError>> wait_for_hello(ipc::PipeReader& reader,
                                                              std::chrono::milliseconds limit) {
    using Out = std::expected<Hello, ConnectorError>;
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        // The cast drops fractions, so less than one millisecond left already counts as timed out
        // and no read starts with a zero limit.
        if (left.count() <= 0) co_return Out(std::unexpected(err(Kind::TimedOut, "mrm hello")));
        auto m = co_await reader.read_message<MrmToApp>(left);
        if (!m) {
            const auto& e = m.error();
            if (e.kind == ipc::PipeError::Kind::TimedOut)
                co_return Out(std::unexpected(err(Kind::TimedOut, "mrm hello")));
            // Only an error that ends the connection gives up here; after any other the pipe can
            // still deliver the hello, so the loop reads on.
            if (e.ends_connection()) co_return Out(std::unexpected(err(Kind::Io, e.text())));
            lg.debug("ignoring bad mrm message", log::kv("error", e.text()));
            continue;
        }
        // A read that succeeds without a message means the companion closed its end, reported as
        // Closed rather than Io.
        if (!*m) co_return Out(std::unexpected(err(Kind::Closed)));
        if (auto* hello = std::get_if<Hello>(&**m)) co_return Out(std::move(*hello));
    }
}

}  // namespace

std::optional<CompanionInfo> CompanionInfo::from_hello(const MrmToApp& m) {
    const auto* h = std::get_if<types::pipe::mrm_to_app::Hello>(&m);
    if (!h) return std::nullopt;
    return CompanionInfo{h->cwd, h->args, h->turn_dir, h->child_pid, h->tui_pid, h->mrm_pid};
}

ApprovalKeys approval_keys() {
    return {{WrapperKey::Y}, {WrapperKey::T}, {WrapperKey::N}};
}

std::vector<std::uint32_t> system_descendants(std::uint32_t pid) {
    std::vector<std::uint32_t> out;
    for (const auto& p : platform::tree_of(pid)) out.push_back(p.pid);
    return out;
}

// A refusal without a reason is treated like Other. Busy becomes TurnInFlight, the same error the
// follow loop gives when it turns a prompt down itself, so callers need to handle only one.
ConnectorError ack_error(std::optional<AckReason> reason) {
    switch (reason.value_or(AckReason::Other)) {
        case AckReason::DraftDirty:
            return err(Kind::RejectedByTerminal, "draft_dirty");
        case AckReason::NotReady:
            return err(Kind::NotReady);
        case AckReason::Busy:
            return err(Kind::TurnInFlight);
        case AckReason::Invalid:
            return err(Kind::RejectedByTerminal, "invalid");
        case AckReason::Other:
            break;
    }
    return err(Kind::RejectedByTerminal, "rejected");
}

// Sorted and free of duplicates, because the terminal process may also turn up among the child's
// descendants: tui 40, child 12 and descendants 30 and 40 give 12, 30, 40. The result is empty
// while neither pid is known, and discovery then does nothing.
std::vector<std::uint32_t> watched_pids(const CompanionInfo& info, const DescendantsFn& descendants) {
    std::vector<std::uint32_t> out;
    if (info.tui_pid) out.push_back(*info.tui_pid);
    if (info.child_pid) {
        out.push_back(*info.child_pid);
        auto more = descendants ? descendants(*info.child_pid) : system_descendants(*info.child_pid);
        out.insert(out.end(), more.begin(), more.end());
    }
    // std::unique removes only neighbouring duplicates, so the sort has to come first.
    std::ranges::sort(out);
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

// ---- set-up ----

rt::Task<StartResult> KiroAttach::start(const rt::Runtime& rt, rt::Clock& clock, ipc::AcceptedClient client,
                                        KiroAttachOptions options) {
    // Read before the client is moved into split; the other overload needs it to check the hello.
    const auto pid = client.pid;
    auto halves = ipc::split(std::move(client), rt.executor());
    if (!halves) co_return StartResult(std::unexpected(err(Kind::Io, halves.error().message())));
    co_return co_await start(rt, clock, std::move(halves->first), std::move(halves->second), pid,
                             std::move(options));
}

rt::Task<StartResult> KiroAttach::start(const rt::Runtime& rt, rt::Clock& clock, ipc::PipeReader reader,
                                        ipc::PipeWriter writer, std::optional<std::uint32_t> peer_pid,
                                        KiroAttachOptions options) {
    // The hello must be read before the reader moves into its task, which would otherwise pass it
    // to the follow loop as an ordinary message.
    auto hello = co_await wait_for_hello(reader, options.hello_timeout);
    if (!hello) co_return StartResult(std::unexpected(std::move(hello.error())));
    // Without a peer pid there is nothing to compare with, and check_hello is not run.
    if (peer_pid)
        if (auto ok = ipc::check_hello(*hello, *peer_pid); !ok) {
            // A hello naming another process than the socket's peer is refused by name.
            std::string why = hello->v == types::pipe::kProtocolVersion && hello->mrm_pid != *peer_pid
                                  ? "mrm hello pid mismatch: " + ok.error()
                                  : ok.error();
            co_return StartResult(std::unexpected(err(Kind::Protocol, std::move(why))));
        }
    // The message is known to be a hello here, so info holds a value and is dereferenced below
    // without a test.
    auto info = CompanionInfo::from_hello(MrmToApp(std::move(*hello)));

    // Each task holds one end of its queues, so a task that ends closes them and its neighbours
    // notice: the reader's end reaches the loop through inbound, the writer's through outbound.
    auto [in_tx, in_rx] = rt::channel<Inbound>(kInbound);
    rt::spawn(rt.make_strand(), attach::pipe_reader_task(std::move(reader), std::move(in_tx)));
    auto [out_tx, out_rx] = rt::channel<AppToMrm>(kOutbound);
    rt::spawn(rt.make_strand(), attach::pipe_writer_task(std::move(writer), std::move(out_rx)));
    auto [ev_tx, ev_rx] = rt::channel<AgentEvent>(kEvents);
    auto [cmd_tx, cmd_rx] = rt::channel<AttachCommand>(kCommands);
    auto [aside_tx, aside_rx] = rt::channel<bool>(kAsides);

    KiroStore store;
    // The home comes from the options first, then from kiro_home(), and last from a .kiro
    // directory relative to the working directory.
    if (options.kiro_home)
        store.home = *options.kiro_home;
    else
        store.home = kiro_home().value_or(fs::path(".kiro"));
    store.turn_markers = turn_markers_dir();

    // The options and info are copied here because the connector needs its own; the moves into the
    // connector must stay after this point.
    attach::FollowSetup setup{&rt,
                              &clock,
                              options,
                              std::move(store),
                              *info,
                              std::move(in_rx),
                              std::move(cmd_rx),
                              std::move(aside_rx),
                              std::move(out_tx),
                              std::move(ev_tx)};
    rt::spawn(rt.make_strand(), attach::follow_loop(std::move(setup)));
    std::unique_ptr<KiroAttach> conn(new KiroAttach(clock, std::move(*info), std::move(options),
                                                    std::move(cmd_tx), std::move(ev_rx),
                                                    std::move(aside_tx)));
    co_return StartResult(std::move(conn));
}

KiroAttach::KiroAttach(rt::Clock& clock, CompanionInfo info, KiroAttachOptions options,
                       rt::Sender<AttachCommand> commands, rt::Receiver<AgentEvent> events,
                       rt::Sender<bool> asides)
    : clock_(&clock),
      info_(std::move(info)),
      options_(std::move(options)),
      commands_(std::move(commands)),
      events_(std::move(events)),
      asides_(std::move(asides)) {}

// The returned function owns its sender and the pid, so it can outlive the connector. It does not
// wait: when the queue is full or the loop has ended, the notice is lost with a debug line.
KiroAttach::AsideTeller KiroAttach::aside_teller() const {
    // The follow loop ends by its command queue alone, so this sender keeps nothing alive.
    return [tx = asides_, pid = info_.mrm_pid](bool on) {
        if (auto sent = tx.try_send(on); !sent)
            lg.debug("mrm aside notice not passed on", log::kv("mrm_pid", pid), log::kv("aside", on));
    };
}

// The command sender goes with the connector, so the follow loop ends at its next pass.
KiroAttach::~KiroAttach() = default;

// ---- requests ----

template <class T>
rt::Task<ConnResult<T>> KiroAttach::ask(AttachCommand command, rt::OneshotReceiver<ConnResult<T>> answer) {
    if (!commands_) co_return std::unexpected(err(Kind::Closed));
    // A copy: `close` may drop the connector's own sender while this send waits for room.
    rt::Sender<AttachCommand> tx = *commands_;
    auto queued = co_await tx.async_send(std::move(command));
    // Without this reset the copy would hold the command queue open during the wait for the
    // answer, and close could not end the follow loop until then.
    tx.reset();
    if (!queued) co_return std::unexpected(err(Kind::Closed));
    rt::Doorbell bell;
    answer.attach(bell);
    // Counted from the moment the command is queued, so waiting for room in the queue does not
    // shorten the time for the answer.
    const auto deadline = clock_->now() + options_.ack_timeout + kAckSlack;
    for (;;) {
        // The answer is looked for before the deadline is checked, so one that has already arrived
        // wins over a timeout.
        auto got = answer.try_recv();
        if (got) co_return std::move(*got);
        // The reply sender was destroyed unused, as happens to waiting commands when the follow
        // loop ends.
        if (got.error() == rt::RecvError::closed) co_return std::unexpected(err(Kind::Closed));
        if (clock_->now() >= deadline) co_return std::unexpected(err(Kind::TimedOut, "mrm ack"));
        co_await bell.wait(*clock_, deadline);
    }
}

boost::asio::awaitable<ConnResult<TurnId>> KiroAttach::send_prompt(std::string text, PromptKind) {
    auto [tx, rx] = rt::oneshot<ConnResult<std::optional<TurnId>>>();
    AttachCommand cmd = attach_cmd::Prompt{std::move(text), false, std::move(tx)};
    auto got = co_await ask(std::move(cmd), std::move(rx));
    if (!got) co_return std::unexpected(std::move(got.error()));
    // The follow loop leaves the id out only for a steer, so an ordinary prompt without one breaks
    // the agreement between the two.
    if (!*got) co_return std::unexpected(err(Kind::Protocol, "no turn id"));
    co_return std::move(**got);
}

// Uses the same command as a prompt with steer set. No turn is reserved for it, so the missing
// turn id is expected and only the error matters.
boost::asio::awaitable<ConnResult<>> KiroAttach::send_follow_up(std::string text, FollowUpDelivery) {
    if (!options_.allow_steer) co_return std::unexpected(err(Kind::NotSupported));
    auto [tx, rx] = rt::oneshot<ConnResult<std::optional<TurnId>>>();
    AttachCommand cmd = attach_cmd::Prompt{std::move(text), true, std::move(tx)};
    auto got = co_await ask(std::move(cmd), std::move(rx));
    if (!got) co_return std::unexpected(std::move(got.error()));
    co_return ConnResult<>{};
}

// Completes when the companion acknowledges the key press, not when the turn ends; the end shows
// up in the event stream.
boost::asio::awaitable<ConnResult<>> KiroAttach::cancel_turn() {
    auto [tx, rx] = rt::oneshot<ConnResult<>>();
    AttachCommand cmd = attach_cmd::Cancel{std::move(tx)};
    co_return co_await ask(std::move(cmd), std::move(rx));
}

boost::asio::awaitable<ConnResult<>> KiroAttach::answer_permission(PermKey key, PermChoice choice) {
    auto [tx, rx] = rt::oneshot<ConnResult<>>();
    AttachCommand cmd = attach_cmd::Permission{std::move(key), std::move(choice), std::move(tx)};
    co_return co_await ask(std::move(cmd), std::move(rx));
}

boost::asio::awaitable<ConnResult<>> KiroAttach::answer_question(QuestionKey, QuestionAnswer) {
    co_return std::unexpected(err(Kind::NotSupported));
}

boost::asio::awaitable<ConnResult<>> KiroAttach::set_config(ConfigChange) {
    co_return std::unexpected(err(Kind::NotSupported));
}

// Returns without waiting for the tasks to finish. Later requests get Closed from ask, and calling
// this again changes nothing.
boost::asio::awaitable<ConnResult<>> KiroAttach::close(bool) {
    commands_.reset();
    co_return ConnResult<>{};
}

}  // namespace mrm::agents::kiro
