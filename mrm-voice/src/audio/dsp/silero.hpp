#pragma once
// The published neural voice-activity detector, run by our own forward pass over its model file.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "mrm/voice/audio/vad.hpp"

namespace mrm::voice::audio::silero {

// Reads the model file; the text says why it cannot be used.
std::expected<std::unique_ptr<BlockDetector>, std::string> load(const std::filesystem::path& model);

}  // namespace mrm::voice::audio::silero
