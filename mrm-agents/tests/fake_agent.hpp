/*
 * Fixture that runs a scripted agent as a real process and talks to it over its standard streams.
 * start() writes the script into a fresh directory, launches the child, builds the peer on io_ and
 * last gives io_ a thread. From then on handlers run on that thread, while the test thread reads
 * inbox_ through next() or polls the agent's log file through logged().
 */
#pragma once
// A fake agent started as a child with a JSON-RPC peer on a background io_context.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <mrm/testing/paths.hpp>
#include "acp/spawn.hpp"
#include "mrm/agents/rpc/peer.hpp"
#include "mrm/rt/channel.hpp"

namespace mrm::agents::testing {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using rpc::Json;

// The responder is set for a request and empty for a notification.
struct Incoming {
    std::string method;
    Json params;
    std::optional<rpc::Responder> responder;
};

// A fake agent with a peer on a background io_context; what the agent sends arrives on `inbox`.
class FakeAgentTest : public ::testing::Test {
  protected:
    // Starts the agent; `handlers` default to pushing everything onto `inbox_`.
    void start(const std::string& script_json, std::optional<rpc::Handlers> handlers = std::nullopt) {
        // mkdtemp overwrites the X characters in place, so it needs a writable string that
        // outlives the call.
        std::string tmpl = (fs::temp_directory_path() / "mrm-peer-XXXXXX").string();
        dir_ = ::mkdtemp(tmpl.data());
        log_ = dir_ / "received.jsonl";
        Json script = Json::parse(script_json);
        script["log"] = log_.string();
        std::ofstream(dir_ / "script.json") << script.dump();
        auto plan = acp::spawn::plan_launch(acp::spawn::ProgramPath{MRM_FAKE_ACP_AGENT}, {});
        ASSERT_TRUE(plan);
        auto agent = acp::spawn::spawn_agent(
            io_.get_executor(),
            {*plan, {}, {{"MRM_FAKE_ACP_SCRIPT", (dir_ / "script.json").string()}}, dir_});
        ASSERT_TRUE(agent) << agent.error().text();
        agent_ = std::move(*agent);
        auto [tx, rx] = mrm::rt::unbounded_channel<Incoming>();
        inbox_ = std::move(rx);
        rpc::Handlers h;
        // Given handlers replace both defaults, even if one of theirs is empty.
        if (handlers)
            h = std::move(*handlers);
        else
            h.on_request = [tx](std::string m, Json p, rpc::Responder r) {
                (void)tx.try_send(Incoming{std::move(m), std::move(p), std::move(r)});
            };
        if (!handlers)
            h.on_notification = [tx](std::string m, Json p) {
                (void)tx.try_send(Incoming{std::move(m), std::move(p), {}});
            };
        peer_ = std::make_shared<rpc::Peer>(io_.get_executor(), std::move(agent_->stdout_pipe),
                                            std::move(agent_->stdin_pipe), std::move(h));
        // Started last, so the peer and its handlers are complete before another thread can run
        // them.
        thread_ = std::jthread([this] { io_.run(); });
    }
    void TearDown() override {
        peer_.reset();
        agent_.reset();
        guard_.reset();
        // Must come before thread_ is replaced: that assignment joins the old thread, which ends
        // only once run() returns.
        io_.stop();
        thread_ = {};
        if (!dir_.empty()) fs::remove_all(dir_);
    }
    // Waits without a time limit. If the channel has closed, the test is marked failed and an
    // empty message lets the caller go on.
    Incoming next() {
        auto got = inbox_.blocking_recv();
        EXPECT_TRUE(got.has_value());
        return got ? std::move(*got) : Incoming{};
    }
    // Lines the agent logged, waiting until `n` are there.
    std::vector<Json> logged(std::size_t n) {
        // Rereads the whole file on each pass, up to 2000 times with 5 ms pauses, so for about 10
        // s. It then returns what it has, so callers must check the size. A line that does not
        // parse becomes a discarded value instead of an exception.
        std::vector<Json> out;
        for (int i = 0; i < 2000; ++i) {
            out.clear();
            std::ifstream in(log_);
            std::string line;
            while (std::getline(in, line)) out.push_back(Json::parse(line, nullptr, false));
            if (out.size() >= n) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return out;
    }

    asio::io_context io_;
    // Keeps run() from returning while the peer has nothing pending.
    asio::executor_work_guard<asio::io_context::executor_type> guard_{io_.get_executor()};
    fs::path dir_, log_;
    std::optional<acp::spawn::SpawnedAgent> agent_;
    std::shared_ptr<rpc::Peer> peer_;
    mrm::rt::Receiver<Incoming> inbox_;
    // Declared last, so it is destroyed, and thereby joined, before the members its thread uses.
    std::jthread thread_;
};

}  // namespace mrm::agents::testing
