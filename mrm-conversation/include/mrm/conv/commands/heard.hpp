#pragma once
// What the voice-command recogniser reports for a recognised command.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace mrm::conv::commands {

enum class VoiceCommand : std::uint8_t {
  Stop,
  StopSpeaking,
  Repeat,
  ReadFull,
  MuteSpeech,
  UnmuteSpeech,
  MuteMic,
  PushToTalk,
  HandsFree,
  Disconnect,
  SetVerbosity
};

struct HeardCommand {
  std::string heard;
  std::optional<std::string> rest;
  bool addressed = false;
  VoiceCommand command = VoiceCommand::Stop;
  bool operator==(const HeardCommand&) const = default;
};

// A farewell said to the persona by name: a disconnect request.
HeardCommand disconnect_command(std::string_view heard);

}  // namespace mrm::conv::commands
