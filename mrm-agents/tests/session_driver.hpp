/*
 * Runs one session driver on the fake agent's io context while the test thread acts as its
 * consumer and its runner. open() wires the channels, starts the agent with a script and spawns
 * the driver, whose result lands in a future. Tests then send commands that carry a oneshot reply,
 * and read the events, the status and the agent's log of what it received. The driver works on
 * another thread, so the helpers block or poll instead of assuming that something has already
 * happened. TearDown ends the driver before it destroys the session.
 */
#pragma once
// The session driver against the scriptable fake agent, for the tests that drive it.
#include <atomic>
#include <future>

#include <gmock/gmock.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "acp/session.hpp"
#include "fake_agent.hpp"
#include "mrm/json.hpp"

namespace mrm::agents {
// Readable failures: how a driver ended, as its JSON form.
inline void PrintTo(const GenerationEnd& end, std::ostream* os) {
    *os << mrm::json::to_json(end);
}
}  // namespace mrm::agents

namespace mrm::agents::testing {

namespace session = acp::session;
using namespace std::chrono_literals;

template <class E>
inline std::string word(const E& v) {  // an enumerator by its JSON name
    auto t = mrm::json::to_json(v);
    // The JSON form of an enumerator is a quoted string, so the first and last characters are
    // dropped: "pending" in quotes becomes the bare word.
    return t.substr(1, t.size() - 2);
}

// One short line per event, enough to tell apart the events of these tests.
inline std::string brief(const AgentEvent& e) {
    return std::visit(
        [](const auto& v) -> std::string {
            using V = std::decay_t<decltype(v)>;
            // The type is chosen at compile time, and an event without a branch here falls through
            // to its JSON form, so a new event type still prints.
            if constexpr (std::is_same_v<V, ev::Ready>)
                return "Ready " + v.session_id;
            else if constexpr (std::is_same_v<V, ev::Replaying>)
                return v.value ? "Replaying on" : "Replaying off";
            else if constexpr (std::is_same_v<V, ev::TurnStarted>)
                return "TurnStarted " + v.turn.text;
            else if constexpr (std::is_same_v<V, ev::TurnEnded>)
                return "TurnEnded " + v.turn.text;
            else if constexpr (std::is_same_v<V, ev::PermissionAsked>)
                return "PermissionAsked " + v.key.text;
            else if constexpr (std::is_same_v<V, ev::PermissionResolved>)
                return "PermissionResolved " + v.key.text + " " + word(v.how);
            else if constexpr (std::is_same_v<V, ev::QuestionAsked>)
                return "QuestionAsked " + v.key.text;
            else if constexpr (std::is_same_v<V, ev::Step>)
                return "Step " + v.value.id + " " + word(v.value.status);
            else if constexpr (std::is_same_v<V, ev::Meta>) {
                if (auto* m = std::get_if<meta::Mode>(&v.value)) return "Mode " + m->current;
                if (auto* o = std::get_if<meta::ConfigOptions>(&v.value))
                    return fmt::format("ConfigOptions {}", o->value.size());
                return "Meta " + mrm::json::to_json(v.value);
            } else
                return mrm::json::to_json(v);
        },
        e);
}

inline std::vector<std::string> briefs(const std::vector<AgentEvent>& events) {
    std::vector<std::string> out;
    for (auto& e : events) out.push_back(brief(e));
    return out;
}

class SessionDriverTest : public FakeAgentTest {
  protected:
    // Copies resume_ and kind_, so a test must set them before this call. The kind, the cwd and
    // the five times assigned below replace what the caller's config holds; the handshake limits,
    // warm_idle and the resume settings are kept as given.
    void open(const std::string& script, session::SessionConfig config = {}) {
        auto [mtx, mrx] = mrm::rt::unbounded_channel<acp::AgentMessage>();
        // A second sender into the queue that the agent's handlers feed, which lets a test inject
        // an agent message itself.
        to_driver_ = mtx;
        start(script, acp::client_handlers(mtx));
        clock_ = std::make_unique<mrm::rt::SystemClock>(io_.get_executor());
        auto [etx, erx] = mrm::rt::channel<AgentEvent>(1024);
        events_ = std::move(erx);
        auto [stx, srx] = mrm::rt::watch<acp::RunnerStatus>(acp::status::Resolving{});
        status_ = srx;
        // The local etx goes away when open() returns, so the channel then lives as long as the
        // sink's sender. until_closed() depends on this to see the channel end.
        auto sink = std::make_shared<acp::out::EventSink>(*clock_, acp::out::kDefaultCoalesceWindow, etx);
        shared_ = std::make_shared<session::SessionShared>();
        shared_->resume_session = resume_;
        shared_->stderr_tail = agent_->stderr_tail;
        config.kind = kind_;
        config.cwd = "/work/project";
        config.times.close_wait = 100ms;
        config.times.cancel_grace = 300ms;
        config.times.tick = 20ms;
        config.times.exit_poll_interval = 5ms;
        config.times.load_retry_pause = 10ms;
        session::SessionHooks hooks;
        // Captures a raw pointer, so the agent's child must outlive the driver. An empty
        // try_wait() means that the process is still running.
        hooks.child_check = [child = agent_->child.get()] {
            auto st = child->try_wait();
            if (!st) return session::ChildState{session::child::Running{}};
            return session::ChildState{session::child::Exited{st->code, st->signal}};
        };
        // The hooks run on the driver's thread while the test reads the counters, hence the
        // atomics.
        hooks.park = [this] { ++parked_; };
        hooks.withdraw = [this] { ++withdrawn_; };
        session_ = std::make_unique<session::AcpSession>(
            io_.get_executor(), *clock_, std::move(config), shared_, peer_,
            std::make_shared<mrm::rt::WatchSender<acp::RunnerStatus>>(std::move(stx)), sink, std::move(mrx),
            std::move(hooks));
        auto [ctx, crx] = mrm::rt::unbounded_channel<session::SessionCommand>();
        commands_ = ctx;
        // The coroutine takes the session by reference, so session_ must stay alive until this
        // future is ready.
        end_ = boost::asio::co_spawn(io_, session::run(*session_, std::move(crx)), boost::asio::use_future);
    }
    void TearDown() override {
        // Closing both queues lets a driver that is still running come to its end.
        commands_.reset();
        to_driver_.reset();
        // ended() takes the value out with get() and leaves the future invalid, and waiting on an
        // invalid future is not allowed.
        if (end_.valid()) end_.wait_for(10s);
        session_.reset();
        FakeAgentTest::TearDown();
    }
    // Events up to and including the first one of type E.
    template <class E>
    std::vector<AgentEvent> until(mrm::rt::Receiver<AgentEvent>* from = nullptr) {
        auto& rx = from ? *from : events_;
        std::vector<AgentEvent> got;
        // Only empty polls are counted, and an arriving event does not reset the count: 10000
        // polls of 2 ms allow about 20 s of waiting per call.
        for (int idle = 0; idle < 10000;) {  // a hang guard, not a timing
            auto e = rx.try_recv();
            if (!e && e.error() == mrm::rt::RecvError::empty) {
                ++idle;
                std::this_thread::sleep_for(2ms);
                continue;
            }
            // The channel was closed before an E arrived, so more waiting is pointless and the
            // failure below is reported.
            if (!e) break;
            got.push_back(std::move(*e));
            if (std::holds_alternative<E>(got.back())) return got;
        }
        // The events gathered so far are still returned, so the last one is sure to be an E only
        // when this line was not reached.
        ADD_FAILURE() << "no such event; got " << ::testing::PrintToString(briefs(got));
        return got;
    }
    // Every event until the channel ends (its sender was dropped).
    std::vector<AgentEvent> until_closed() {
        std::vector<AgentEvent> got;
        while (auto e = events_.blocking_recv()) got.push_back(std::move(*e));
        // Blocks without a limit of its own, so it belongs where the driver is bound to drop its
        // sender, as it does on parking.
        return got;
    }
    // The events already queued.
    std::vector<AgentEvent> drain() {
        std::vector<AgentEvent> got;
        while (auto e = events_.try_recv()) got.push_back(std::move(*e));
        return got;
    }
    // T has to be named by the caller because it appears only in the return type; command_of
    // receives the reply sender and builds the command around it. The call blocks until the driver
    // replies, so it does not suit a close that leaves its reply to the runner.
    template <class T, class C>
    T ask(C command_of) {
        auto [tx, rx] = mrm::rt::oneshot<T>();
        session::SessionCommand c = command_of(std::move(tx));
        EXPECT_TRUE(commands_.try_send(std::move(c)));
        auto r = rx.blocking_recv();
        EXPECT_TRUE(r.has_value());
        return std::move(*r);
    }
    ConnResult<TurnId> prompt(std::string text, PromptKind kind = PromptKind::Typed) {
        return ask<ConnResult<TurnId>>([&](auto tx) {
            return session::cmd::Prompt{text, kind, std::move(tx)};
        });
    }
    ConnResult<> answer_permission(std::string key, PermChoice choice) {
        return ask<ConnResult<>>([&](auto tx) {
            return session::cmd::AnswerPermission{PermKey{key}, std::move(choice), std::move(tx)};
        });
    }
    ConnResult<> answer_question(std::string key, QuestionAnswer answer) {
        return ask<ConnResult<>>([&](auto tx) {
            return session::cmd::AnswerQuestion{QuestionKey{key}, std::move(answer), std::move(tx)};
        });
    }
    // The reply comes from the driver only when it parks an open session; false asks for parking
    // instead of a hard close.
    ConnResult<> soft_close() {
        return ask<ConnResult<>>([](auto tx) { return session::cmd::Close{std::move(tx), false}; });
    }
    // How the driver ended, without dropping the command queue.
    GenerationEnd ended() {
        // Takes the result out of the future, so it works once per driver.
        EXPECT_EQ(end_.wait_for(10s), std::future_status::ready);
        return end_.get();
    }
    GenerationEnd finish() {
        // Dropping the last command sender is how a consumer lets go of its handle, and the driver
        // answers it by closing the session.
        commands_.reset();
        return ended();
    }
    // What the agent logged from us, waiting until at least `n` lines are there.
    std::vector<Json> sent_by_client(std::size_t n = 0) {
        std::vector<Json> out;
        // The filter runs after the wait, so n counts log lines of any sort and the result can be
        // shorter than n.
        for (auto& l : logged(n))
            if (l.is_object() && l.contains("jsonrpc")) out.push_back(l);
        return out;
    }
    // How many of our messages to the agent are `method`, waiting (up to 10 s) until at least `n`
    // are logged: the agent logs what it reads on its own time.
    std::size_t sent_count(std::string_view method, std::size_t n) {
        std::size_t count = 0;
        for (int i = 0; i < 2000; ++i) {
            // Each round reads the whole log again, so the count has to start afresh or earlier
            // messages would be added twice.
            count = 0;
            for (auto& m : sent_by_client()) count += m.value("method", "") == method ? 1 : 0;
            if (count >= n) break;
            std::this_thread::sleep_for(5ms);
        }
        return count;
    }
    // Our answer to the agent's request `id`, waiting for it.
    Json answer_to(int id) {
        for (int i = 0; i < 2000; ++i) {
            // A request of our own may carry the same id, so only a message without a method
            // counts as an answer.
            for (auto& m : sent_by_client())
                if (m.value("id", Json()) == id && !m.contains("method")) return m;
            std::this_thread::sleep_for(5ms);
        }
        ADD_FAILURE() << "no answer to " << id;
        return {};
    }
    acp::RunnerStatus status() const { return *status_.borrow(); }

    std::optional<std::string> resume_;
    ConnectorKind kind_ = ConnectorKind::KiroAcpV3;
    std::unique_ptr<mrm::rt::SystemClock> clock_;
    mrm::rt::Sender<acp::AgentMessage> to_driver_;
    mrm::rt::Receiver<AgentEvent> events_;
    mrm::rt::WatchReceiver<acp::RunnerStatus> status_;
    std::shared_ptr<session::SessionShared> shared_;
    std::unique_ptr<session::AcpSession> session_;
    mrm::rt::Sender<session::SessionCommand> commands_;
    std::future<GenerationEnd> end_;
    std::atomic<int> parked_{0}, withdrawn_{0};
};

}  // namespace mrm::agents::testing
