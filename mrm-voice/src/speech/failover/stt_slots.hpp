#pragma once
// The recognizer slots of the speech-to-text failover's state: at most one cloud recognizer and
// one on-device recognizer, each with the receivers it handed out, and the notice sender to the
// voice supervisor. Nothing here waits: every channel operation is a try-send, a take or a close.
#include <memory>
#include <optional>

#include <mrm/rt/channel.hpp>
#include <mrm/rt/doorbell.hpp>
#include <mrm/voice/speech/failover/stt.hpp>

namespace mrm::voice::speech::failover {

struct SttSlots {
    std::unique_ptr<SttProvider> provider;
    EngineMode mode = EngineMode::Auto;  // the preference: onDevice starts no cloud engine
    TurnTuning tuning;
    std::unique_ptr<SttEngine> cloud;
    std::optional<rt::Receiver<SttEvent>> cloud_events;
    std::optional<rt::Receiver<ServiceNotice>> cloud_notices;
    bool cloud_stale = false;  // the key changed since the cloud engine started
    std::unique_ptr<SttEngine> local;
    std::optional<rt::Receiver<SttEvent>> local_events;
    rt::Sender<EngineNotice> to_supervisor;
    rt::Doorbell bell;  // the task's; new receivers ring it

    // Ends and discards the cloud engine and its receivers (undelivered events are dropped).
    void stop_cloud();
    void stop_local();
    // True when a new cloud engine now runs; false (nothing changed) under onDevice or when the
    // provider gives none.
    bool start_cloud();
    // The on-device engine's id (the running one is reused), or none.
    std::optional<EngineId> start_local();
    // Posts without waiting; a full or closed channel loses the notice.
    void notify(EngineNotice n);
};

}  // namespace mrm::voice::speech::failover
