// The commands' way to the running voice supervisor.
#pragma once

#include <mrm/desktop/voice/supervisor.hpp>
#include "app/commands.hpp"

#include <memory>

namespace mrm::desktop::app {

std::shared_ptr<VoiceControl> voice_control(::mrm::desktop::voice::VoiceHandle const& handle);

}  // namespace mrm::desktop::app
