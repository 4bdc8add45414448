#pragma once
// Failure values of the runtime kit and the actor error convention.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace mrm::rt {

// Failures of the runtime itself (installation, threads).
enum class RtError : std::uint8_t {
    already_installed,  // a process-wide runtime exists already
    not_installed,      // no process-wide runtime
    thread_start,       // the OS refused to start a thread
    not_supported,      // the platform cannot do this here
};
std::string_view to_text(RtError e) noexcept;

// Why a send did not go through.
enum class SendErrorKind : std::uint8_t {
    full,    // bounded queue without room (try_send only)
    closed,  // the receiver is gone or closed the channel
};
std::string_view to_text(SendErrorKind k) noexcept;

// A failed send hands the value back so nothing is lost silently.
template <class T>
struct SendError {
    SendErrorKind kind;
    T value;
};

// Why a receive gave nothing.
enum class RecvError : std::uint8_t {
    empty,   // nothing queued now (try_recv only)
    closed,  // every sender is gone and the queue is drained (or a one-shot was already taken)
};
std::string_view to_text(RecvError e) noexcept;

// The caller-side error of an actor handle: "<name> actor stopped" / "<name> queue is full".
struct ActorError {
    enum class Kind : std::uint8_t { stopped, queue_full };
    Kind kind;
    std::string actor;  // e.g. "settings"

    [[nodiscard]] std::string message() const {
        return kind == Kind::stopped ? actor + " actor stopped" : actor + " queue is full";
    }
    friend bool operator==(const ActorError&, const ActorError&) = default;
};

inline ActorError actor_stopped(std::string_view actor) {
    return {ActorError::Kind::stopped, std::string(actor)};
}
inline ActorError actor_queue_full(std::string_view actor) {
    return {ActorError::Kind::queue_full, std::string(actor)};
}
// Maps a failed send into the actor convention.
inline ActorError actor_error(std::string_view actor, SendErrorKind k) {
    return k == SendErrorKind::full ? actor_queue_full(actor) : actor_stopped(actor);
}
// A reply channel dropped unanswered means the actor went away mid-request.
inline ActorError actor_error(std::string_view actor, RecvError) {
    return actor_stopped(actor);
}

}  // namespace mrm::rt
