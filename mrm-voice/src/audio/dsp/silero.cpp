#include "silero.hpp"

namespace mrm::voice::audio::silero {

std::expected<std::unique_ptr<BlockDetector>, std::string> load(const std::filesystem::path& model) {
    return std::unexpected(model.string() + ": the neural detector is not built into this version");
}

}  // namespace mrm::voice::audio::silero
