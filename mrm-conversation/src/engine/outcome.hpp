#pragma once
// How a finished agent turn is reported, and the yes/no answers to the
// questions that offer to continue.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <mrm/types/agent_event.hpp>
#include <mrm/types/ui/transcript.hpp>

#include "mrm/conv/engine/speech_queue.hpp"

namespace mrm::conv::agent {

using types::agent::StopReason;
using types::ui::WorkState;

struct OutcomeLine {
    speech_queue::UttKind kind = speech_queue::UttKind::Reply;
    std::string text;
    bool operator==(const OutcomeLine&) const = default;
};

// What the turn end says and shows about how the turn stopped.
struct TurnOutcome {
    enum class Floor : std::uint8_t { Nothing = 0, Summary = 1, Done = 2 };
    enum class Question : std::uint8_t { KeepGoing = 0 };

    std::optional<std::string> notice;  // a failure to show
    std::optional<OutcomeLine> line;    // a line to speak
    bool voice_rule_check = false;      // counts for the voice-rule reminder
    bool react = false;                 // a happy reaction
    bool out_of_credits = false;
    bool not_sent = false;  // the prompt never reached the agent: the session told it already
    Floor floor = Floor::Nothing;
    std::optional<Question> question;  // the yes/no question left pending
    WorkState end_state = WorkState::Done;
    bool operator==(const TurnOutcome&) const = default;
};

// `said_any`: a say sentence was kept; `has_text`: the reply is not blank;
// `stopping`: the user cancelled the turn; `agent`: the agent label.
TurnOutcome continuation_prompt(const StopReason& stop, bool said_any, bool has_text, bool stopping,
                                std::string_view agent);

enum class YesNo : std::uint8_t { Yes = 0, No = 1, Unclear = 2 };

// Reads an answer to a pending yes/no question.
YesNo yes_no_reply(std::string_view text, float confidence);

// The user asking for the agent to be started again ("restart", "restart it"), heard clearly.
bool asks_restart(std::string_view text, float confidence);

// Whether an agent's error says its model ran out of paid credits.
bool is_out_of_credits(std::string_view text);
// Whether an agent's error says its model refused the API key it was given.
bool is_key_refused(std::string_view text);

}  // namespace mrm::conv::agent
