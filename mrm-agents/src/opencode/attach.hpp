#pragma once
// The insides of an OpenCode attachment: the context its tasks share and the plan runner with its
// steps. Decisions are taken under the lock of `AttachShared`; the network and channel work of the
// resulting plans happens after it is released.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mrm/agents/opencode/attach.hpp"
#include "mrm/agents/opencode/client.hpp"
#include "mrm/agents/opencode/events.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/clock.hpp"
#include "opencode/session_state.hpp"

namespace mrm::agents::opencode {

struct AttachContext {
    std::string directory;
    OcClient client;
    std::optional<std::string> voice_text;
    std::shared_ptr<AttachShared> shared;
    rt::Sender<AgentEvent> events;
    rt::Executor ex;
    rt::Clock* clock = nullptr;
    std::chrono::milliseconds settle_delay{2500};
    std::chrono::milliseconds contact_grace{2000};
    std::chrono::milliseconds answer_limit{3000};
    std::chrono::milliseconds stop_wait{1000};
    std::chrono::milliseconds restart_wait{10000};
};

rt::Task<void> emit_events(const rt::Sender<AgentEvent>& tx, std::vector<AgentEvent> events);
rt::Task<void> run_plan(AttachPlan plan, const AttachContext& ctx);
rt::Task<std::optional<AttachPlan>> resync_session(std::string id, const AttachContext& ctx);
rt::Task<void> sync_voice_entry(std::optional<std::string> from, std::optional<std::string> to,
                                const AttachContext& ctx);
rt::Task<void> handle_events(AttachContext ctx, rt::Receiver<OcStreamItem> items);
/// After the settle delay, finishes `session`'s open turn as cancelled by us unless the server
/// ended it meanwhile. With `turn` set only that turn is finished: a turn the user started after
/// the cancel is left running.
rt::Task<void> settle_after_cancel(AttachContext ctx, std::string session,
                                   std::optional<std::string> turn = std::nullopt);

/// What became of a stop's requests; an outcome is none when its request was not sent.
struct StopSent {
    std::vector<std::string> kept;            // queued prompts whose withdrawal did not reach it
    std::optional<OcResult<bool>> withdrawn;  // the prompt's own item: true when it had started
    std::optional<OcResult<bool>> interrupted;
    bool superseded = false;  // a later prompt went out: the interrupt is not sent, ever
    bool deferred = false;    // a prompt was on its way: the interrupt waits until it is known
};
/// Sends a stop: the queued prompts withdrawn, then the prompt's item, then the interrupt (not
/// when the prompt was withdrawn before it started, or its withdrawal failed, nor once a later
/// prompt of ours has gone out to the session).
rt::Task<StopSent> send_stop(AttachShared::OwedStop stop, AttachContext ctx);
/// What of `asked` is still owed after `sent`: none when the server took or refused every part.
std::optional<AttachShared::OwedStop> still_owed(const AttachShared::OwedStop& asked, const StopSent& sent);
/// Asks the server for the stop that could not reach it when the user gave it; what still does
/// not reach it stays owed.
rt::Task<void> send_owed_stop(AttachShared::OwedStop stop, const AttachContext& ctx);

ConnectorError connector_error(const OcError& e);

}  // namespace mrm::agents::opencode
