#pragma once
// The engine's private parts: the shared core behind every handle and the control thread.
#include <mutex>
#include <thread>

#include "mrm/voice/audio/system.hpp"

namespace mrm::voice::audio::detail {

struct StatusCell {
    std::mutex mu;
    AudioStatus status;
};

struct EngineCore {
    Mailbox<AudioCommand> commands;
    rt::Clock* clock = nullptr;
    rt::SteadyTime started{};
    std::shared_ptr<PlaybackShared> playback;
    std::shared_ptr<DspShared> dsp;
    std::shared_ptr<StatusCell> status;
    std::shared_ptr<CaptureStats> stats;
    std::mutex join_mu;
    std::thread control;

    // The last holder: ask the control thread to shut down and wait for it.
    ~EngineCore();
};

// Everything the control thread starts with.
struct ControlStart {
    AudioConfig config;
    AudioTimings timings;
    rt::Clock* clock;
    rt::SteadyTime started;
    std::shared_ptr<AudioBackend> backend;
    rt::Receiver<AudioCommand> commands;
    std::shared_ptr<Wakeup> wake;  // rung by every queue the control thread reads
    // Declared before its queue, so that the queue closes (and the thread ends) before the join.
    std::jthread dsp_thread;
    Mailbox<DspMsg> dsp;
    std::shared_ptr<WakeTokens> capture_wake;
    rt::Sender<AudioEvent> events;
    std::shared_ptr<PlaybackShared> playback;
    std::shared_ptr<StatusCell> status;
    std::shared_ptr<CaptureStats> stats;
};

void run_control(ControlStart start);

}  // namespace mrm::voice::audio::detail
