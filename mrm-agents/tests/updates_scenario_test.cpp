/*
 * Replays a recorded agent session, one JSON step per line, through a single UpdateMapper and
 * compares the resulting events, printed as text, with the lines of an expected-output file. The
 * keys of a step choose which mapper calls it makes, and the mapper carries its state from one
 * step to the next, so the order of the lines matters. The clock is manual and moves by a fixed
 * amount per step, which keeps the run independent of real time.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <mrm/testing/paths.hpp>
#include "acp/kiro.hpp"
#include "mrm/json.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace updates_scenario_test {

using namespace mrm::agents;
using namespace mrm::agents::acp;
namespace kiro = mrm::agents::acp::kiro;  // not the store's mrm::agents::kiro

namespace {

// Empty lines are dropped, so a blank line in either data file does not shift the comparison.
std::vector<std::string> lines_of(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Plays a recorded session the way the session driver feeds the mapper.
std::vector<AgentEvent> play(const std::vector<std::string>& steps, mrm::rt::ManualClock& clock) {
    UpdateMapper m(ConnectorKind::KiroAcpV3, "/home/user/project", clock);
    std::vector<AgentEvent> out;
    auto add = [&](std::vector<AgentEvent> evs) {
        for (auto& e : evs) out.push_back(std::move(e));
    };
    for (const auto& text : steps) {
        auto parsed = mrm::json::parse(text);
        EXPECT_TRUE(parsed) << text;
        // A step that does not parse has already failed the test; skipping it lets the later ones
        // still report.
        if (!parsed) continue;
        const rpc::Json& step = *parsed;
        // Time moves before the step's calls, so the third parsed step runs 300 ms after the
        // start.
        clock.advance(std::chrono::milliseconds(100));
        // The keys are tested one by one, not as alternatives: a step holding both "start_turn"
        // and "notify" starts the turn first.
        if (step.contains("replaying")) add(m.set_replaying(step["replaying"].get<bool>()));
        if (step.contains("setup")) add(m.apply_session_setup(step["setup"]));
        if (step.contains("start_turn")) add(m.start_turn(TurnId(step["start_turn"].get<std::string>())));
        if (step.contains("cancel")) m.request_cancel();
        if (step.contains("resolved")) add(m.permission_resolved(step["resolved"].get<std::string>()));
        if (step.contains("permission")) {
            add(m.on_permission_request(step["permission"]["params"],
                                        step["permission"]["key"].get<std::string>())
                    .events);
        }
        if (step.contains("prompt_result")) {
            rpc::Outcome outcome = step["prompt_result"];
            add(m.end_turn(m.stop_reason(outcome)));
        }
        if (step.contains("notify")) {
            const auto& n = step["notify"];
            auto method = n["method"].get<std::string>();
            if (method == "session/update") {
                add(m.on_session_update(n["params"]));
            } else {
                // The Kiro mapping returns bare meta values, so each is wrapped to join the same
                // event list.
                for (auto& meta : kiro::map_notification(method, n["params"], m))
                    out.emplace_back(ev::Meta{std::move(meta)});
            }
        }
    }
    return out;
}

}  // namespace

TEST(UpdatesScenario, ARecordedSessionMapsToItsEvents) {
    mrm::rt::ManualClock clock;
    auto events = play(lines_of(std::string(MRM_TESTDATA_DIR) + "/acp/session_stream.jsonl"), clock);
    auto expected = lines_of(std::string(MRM_TESTDATA_DIR) + "/acp/session_stream.events.txt");
    std::vector<std::string> got;
    for (const auto& e : events) got.push_back(mrm::json::debug_string(e));
    // Prints the actual events in the expected file's one-per-line form; the comparison below
    // still runs.
    if (getenv("MRM_PRINT_EVENTS")) {
        for (const auto& g : got) std::cout << g << "\n";
    }
    EXPECT_EQ(got, expected);
}

}  // namespace updates_scenario_test
}  // namespace
