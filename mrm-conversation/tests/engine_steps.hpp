#pragma once
// One engine driven step by step in tests, each step read as its action dump.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "engine_given.hpp"
#include "mrm/conv/engine/dump.hpp"
#include "mrm/conv/engine/engine.hpp"

namespace mrm::conv::engine::testing {

struct EngineSteps : ::testing::Test {
    Engine engine{types::settings::Settings{}};
    const EngineState& s = engine.state();

    std::string step(EngineInput in, TimeMs now) { return dump(engine.handle(std::move(in), now)); }
    std::string tick(TimeMs now) { return step(Tick{}, now); }
    // A turn with only its id set.
    static TurnState turn(std::string id) {
        TurnState t;
        t.id = std::move(id);
        return t;
    }
    // A connected, idle agent and the microphone in `ls`, status published.
    void connect(ListenState ls = ListenState::Listening,
                 types::ui::InputMode mode = types::ui::InputMode::Handsfree) {
        given(engine).connected(ls, mode);
        tick(0);
    }
    // A final transcript heard with good confidence.
    std::string say(std::string text, TimeMs now) {
        return step(SttEvent{stt::EndOfTurn{std::move(text), 0.9f, 0}}, now);
    }
};

// Whether a step's dump holds this line (or a line ending with it).
inline bool has_line(const std::string& dump, std::string_view line) {
    return dump.find(std::string(line) + "\n") != std::string::npos;
}

// A tool step as the agent reports it.
inline types::work::WorkStep work_step(std::string id, types::work::StepKind kind, std::string title,
                                       types::work::StepStatus status) {
    types::work::WorkStep s;
    s.id = std::move(id);
    s.kind = kind;
    s.title = std::move(title);
    s.status = status;
    return s;
}

}  // namespace mrm::conv::engine::testing

// The short names the engine tests share.
namespace eng = mrm::conv::engine;
namespace ui = mrm::types::ui;
namespace agent = mrm::types::agent;
namespace work = mrm::types::work;
namespace perm = mrm::types::permission;
namespace st = mrm::types::settings;
using eng::Engine;
using eng::EngineInput;
using eng::EnginePhase;
using eng::ListenState;
using eng::TimeMs;
using eng::UttKind;
using eng::testing::EngineSteps;
using eng::testing::given;
using eng::testing::work_step;
