#pragma once
// The recognizer's view of the user's turn: turn messages become recognition events, the last
// seconds of audio (and, while a turn is open, all of it since a little before its start) are kept
// so an open turn survives a lost socket, and the first items of a new socket are chosen (replay
// the turn or the audio the service never answered, or say once that it was lost). A plain value:
// time is passed in, the events to emit come out, the client task emits them in order.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include <mrm/conv/engine/inputs.hpp>
#include <mrm/voice/speech/config.hpp>
#include <mrm/voice/speech/wire/listen.hpp>

namespace mrm::voice::speech::flux_stt {

using Duration = std::chrono::steady_clock::duration;
using conv::engine::SttEvent;

// 80 ms of 16 kHz mono linear16: the unit of audio between the handle, the task and the socket.
inline constexpr std::size_t kChunkSamples = 1280;
inline constexpr std::size_t kChunkBytes = 2 * kChunkSamples;
inline constexpr std::chrono::milliseconds kChunkDuration{80};
// One chunk, shared (never copied) by the uplink queue, the replay ring and the socket.
using Chunk = std::shared_ptr<const std::vector<std::byte>>;

// ceil(d / 80 ms), at least 1.
std::size_t chunks_for(std::chrono::milliseconds d) noexcept;

inline constexpr std::string_view kLostTurnText = "I lost you for a second \xE2\x80\x94 say that again?";

struct ForceEndMarker {
    friend bool operator==(ForceEndMarker, ForceEndMarker) = default;
};
// What waits for the next socket: audio, or a request to end the turn.
using UplinkItem = std::variant<Chunk, ForceEndMarker>;

struct SavedTurn {
    // The replay ring at the loss, oldest first; with no turn open, only the audio sent since the
    // service's last turn message (it answered nothing for it).
    std::vector<Chunk> chunks;
    SteadyTime saved_at{};
    Duration turn_age{};  // from the turn's start to the loss; zero when no start was known
    bool turn_open = false;
    bool whole = false;  // the chunks hold the open turn from before its start
    bool force_end_pending = false;
    bool voice = false;  // with no turn open: the unanswered audio holds a frame loud enough for speech
};

// A sample this loud in audio the service never answered is taken for speech not yet heard.
inline constexpr std::int16_t kUnansweredVoicePeak = 1000;

struct SessionStart {
    bool lost_turn = false;  // the lost-turn event was emitted (it is in the events)
    std::size_t replayed = 0;
    std::vector<UplinkItem> items;
};

class TurnTracker {
  public:
    TurnTracker(const SttTimings& t, SteadyTime reference, bool manual_turns, bool eager_enabled);

    // Emitted events of one TurnInfo, in order.
    std::vector<SttEvent> on_turn_info(const wire::TurnInfo& info, SteadyTime now);

    // Every chunk the task takes, with or without a socket.
    void remember(const Chunk& c);
    // A chunk went out on the socket: a remembered one, or silence the task made up (`filler`,
    // never remembered). The service's audio window counts both.
    void sent(bool filler = false);
    // A chunk taken while no socket is open: queued, the oldest queued chunk dropped past the limit.
    void queue_offline(Chunk c);
    // A ForceEndTurn command while no socket is open: true when nothing is there to end (the
    // caller emits EndOfTurnEmpty), else a marker is queued.
    bool queue_offline_force_end();
    // A ForceEndTurn that could not be sent goes out on the next socket.
    void requeue_force_end() { pending_.push_back(ForceEndMarker{}); }

    // After a session that may have lost an open turn.
    void save(SteadyTime now);
    // The items for a new socket; `events` receives the lost-turn event when it is due.
    SessionStart start_session(SteadyTime now, std::vector<SttEvent>& events);

    // While disconnected, an open turn (or unanswered speech) that can no longer be replayed is
    // given up at this instant, so the user hears of it even while the service stays out of reach.
    [[nodiscard]] std::optional<SteadyTime> replay_deadline() const;
    // At the replay deadline: the lost-turn event, the saved turn kept as closed.
    std::optional<SttEvent> expire_replay(SteadyTime now);

    SttEvent lost_turn();
    // "FORCE_END_TURN_NO_ACTIVE_TURN": the turn state cleared.
    void clear_turn();
    void force_end_sent(SteadyTime now) {
        force_end_pending = true;
        force_end_sent_at = now;
    }
    void set_modes(bool manual, bool eager) {
        manual_turns = manual;
        eager_enabled = eager;
    }

    bool turn_open = false;
    std::optional<SteadyTime> turn_started_at;
    bool force_end_pending = false;
    std::optional<SteadyTime> force_end_sent_at;
    bool audio_dropped = false;
    bool manual_turns = false;
    bool eager_enabled = false;
    std::optional<SavedTurn> saved;
    [[nodiscard]] const std::deque<Chunk>& recent() const { return recent_; }
    [[nodiscard]] const std::deque<UplinkItem>& pending() const { return pending_; }

  private:
    // A turn message whose audio window ends at `window_end_s` on this socket.
    void answered(double window_end_s);

    std::deque<Chunk> recent_;
    std::deque<UplinkItem> pending_;
    std::size_t pending_chunks_ = 0;
    std::size_t turn_chunks_ = 0;        // remembered since the open turn's start
    std::size_t unanswered_ = 0;         // remembered chunks the service's turn messages have not covered
    std::uint64_t socket_sent_ = 0;      // chunks sent on this socket, silence made up included
    std::deque<std::uint64_t> fillers_;  // which of them were made-up silence, not yet answered
    bool turn_trimmed_ = false;          // the open turn outgrew what the ring keeps
    std::size_t recent_limit_;
    std::size_t lead_;        // kept from before a turn's start
    std::size_t turn_limit_;  // the ring's size at most, with a turn open
    std::size_t pending_limit_;
    std::size_t keep_;
    Duration replay_gap_max_;
    SteadyTime reference_;
};

}  // namespace mrm::voice::speech::flux_stt
