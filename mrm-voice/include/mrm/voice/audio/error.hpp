#pragma once
// The failure value of the audio engine's operations, shared by the other handles of the voice
// side (a speech handle answers Closed when its task is gone, QueueFull when it refuses audio).
#include <cstdint>
#include <string>

#include <mrm/conv/engine/inputs.hpp>

namespace mrm::voice::audio {

using conv::engine::FailureKind;

struct EngineError {
    enum class Kind : std::uint8_t { Closed, QueueFull, UnknownUtterance, Service, Device, Other };
    Kind kind = Kind::Other;
    std::string text;                            // the message of Service, Device and Other
    FailureKind failure = FailureKind::Network;  // Service only

    static EngineError closed() { return {Kind::Closed, {}, {}}; }
    static EngineError queue_full() { return {Kind::QueueFull, {}, {}}; }
    static EngineError unknown_utterance() { return {Kind::UnknownUtterance, {}, {}}; }
    static EngineError service(FailureKind k, std::string message) {
        return {Kind::Service, std::move(message), k};
    }
    static EngineError device(std::string text) { return {Kind::Device, std::move(text), {}}; }
    static EngineError other(std::string text) { return {Kind::Other, std::move(text), {}}; }

    // "engine closed", "queue full", "unknown utterance", "<Kind>: <message>",
    // "audio device error: <text>", or the text alone.
    [[nodiscard]] std::string display() const;
    friend bool operator==(const EngineError&, const EngineError&) = default;
};

}  // namespace mrm::voice::audio
