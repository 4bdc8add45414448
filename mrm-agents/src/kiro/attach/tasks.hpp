#pragma once
// The three tasks of one companion connection: the socket reader and writer, and the follow loop
// that owns the session state (attach.hpp).
#include "kiro/attach.hpp"

namespace mrm::agents::kiro::attach {

struct FollowSetup {
    const rt::Runtime* rt = nullptr;
    rt::Clock* clock = nullptr;
    KiroAttachOptions options;
    KiroStore store;
    CompanionInfo info;
    rt::Receiver<Inbound> inbound;
    rt::Receiver<AttachCommand> commands;
    // Whether murmel set the companion aside (KiroAttach::aside_teller), passed on as they come.
    rt::Receiver<bool> asides;
    rt::Sender<AppToMrm> outbound;
    rt::Sender<AgentEvent> events;
};

rt::Task<void> follow_loop(FollowSetup setup);

/// Passes every companion message on; a failing socket or its end becomes the last item.
rt::Task<void> pipe_reader_task(platform::ipc::PipeReader reader, rt::Sender<Inbound> inbound);
/// Writes every queued message as one line; stops at the first failure or when the queue closes.
rt::Task<void> pipe_writer_task(platform::ipc::PipeWriter writer, rt::Receiver<AppToMrm> outbound);

inline constexpr std::string_view kDisconnected = "mrm disconnected";

}  // namespace mrm::agents::kiro::attach
