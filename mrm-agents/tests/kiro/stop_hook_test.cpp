// The stop-hook bridge over scripted hook connections: one stop message in, one answer out.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <mutex>
#include <thread>

#include "kiro/stop_hook.hpp"
#include "mrm/rt/clock.hpp"

namespace mrm::agents::kiro::stop_hook {
namespace {

using namespace std::chrono_literals;

// A hook at the other end of the socket: the test feeds its lines and reads what it was told.
class ScriptedHook final : public HookConnection {
  public:
    // Both ends of one channel are kept here: say() fills lines_ and read_line() drains incoming_.
    // The channel is unbounded, so a test can queue lines before the bridge reads any.
    ScriptedHook() {
        auto [tx, rx] = rt::unbounded_channel<std::string>();
        lines_ = std::move(tx);
        incoming_ = std::move(rx);
    }
    std::uint32_t pid() const override { return 4242; }
    // Once hang_up() has dropped the sender, the receive gives an empty optional. That is passed
    // on as the end of the stream, not as an error.
    rt::Task<std::expected<std::optional<std::string>, std::string>> read_line() override {
        auto line = co_await incoming_.async_recv();
        co_return line;
    }
    // The bridge writes from a runtime task while the test reads written() from its own thread,
    // hence the mutex. The coroutine has no suspension point while it holds the lock, so the lock
    // is released on the thread that took it.
    rt::Task<std::expected<void, std::string>> write_line(std::string line) override {
        std::lock_guard lock(mu_);
        written_.push_back(std::move(line));
        co_return std::expected<void, std::string>{};
    }
    void close() override {
        closed_ = true;
        incoming_.close();
    }

    // The result is ignored, so a line said after the bridge has closed the connection does not
    // fail the test.
    void say(std::string line) { (void)lines_.try_send(std::move(line)); }
    void hang_up() { lines_.reset(); }
    std::vector<std::string> written() const {
        std::lock_guard lock(mu_);
        return written_;
    }
    bool closed() const { return closed_; }

  private:
    rt::Sender<std::string> lines_;
    rt::Receiver<std::string> incoming_;
    mutable std::mutex mu_;
    std::vector<std::string> written_;
    std::atomic<bool> closed_{false};
};

// A complete stop message. Its hookPid, 77, differs from the 4242 that the connection itself
// reports.
constexpr std::string_view kStop = R"({"t":"stop","v":1,"hookPid":77,"sessionId":"sess_1","cwd":"/w"})";

class StopHookTest : public ::testing::Test {
  protected:
    rt::ManualClock clock;  // outlives the runtime, whose tasks may still wait on it at the end
    rt::Runtime rt;
    std::shared_ptr<ScriptedHook> hook = std::make_shared<ScriptedHook>();
    rt::Sender<HookTurn> turns_tx;
    rt::Receiver<HookTurn> turns;
    std::future<void> served;

    void SetUp() override {
        auto [tx, rx] = rt::channel<HookTurn>(16);
        turns_tx = std::move(tx);
        turns = std::move(rx);
    }
    // Serves whichever hook the member points to now. To run again, a test first waits for the
    // earlier task and puts a new ScriptedHook in place, since served holds just the latest run.
    void start() {
        served =
            boost::asio::co_spawn(rt.executor(), serve(rt, clock, hook, turns_tx), boost::asio::use_future);
    }
    HookTurn take_turn() {
        auto fut = boost::asio::co_spawn(rt.executor(), turns.async_recv(), boost::asio::use_future);
        // An ASSERT needs a function that returns void, so a missing turn aborts here; otherwise
        // get() would block for ever.
        if (fut.wait_for(20s) != std::future_status::ready) std::abort();
        auto t = fut.get();
        EXPECT_TRUE(t);
        return std::move(*t);
    }
    // An ASSERT leaves this helper alone, so after a timeout the calling test goes on to its next
    // line.
    void finished() { ASSERT_EQ(served.wait_for(20s), std::future_status::ready); }
    // Moves time on until the connection task has ended (a hang guard, not a timing).
    void advance_until_done(std::chrono::milliseconds step) {
        // Each round waits up to 10 ms of real time, then moves the manual clock one step. Many
        // small steps are needed because one big jump could come before the task has begun to wait
        // on the clock.
        for (int i = 0; i < 400 && served.wait_for(10ms) != std::future_status::ready; ++i)
            clock.advance(step);
        finished();
    }
};

TEST_F(StopHookTest, AnswersAsTheSessionDecides) {
    // An injected text goes out untrimmed, but one of white space alone becomes a release with the
    // reason "empty". A reply slot dropped without an answer also gives a release, so the hook is
    // not left waiting.
    struct Case {
        std::optional<HookReply> reply;  // none: the reply slot is dropped
        std::string written;
    } cases[] = {
        {HookReply{hook_reply::Inject{"  run the tests  "}}, R"({"t":"inject","text":"  run the tests  "})"},
        {HookReply{hook_reply::Inject{" \n\t "}}, R"({"t":"release","reason":"empty"})"},
        {HookReply{hook_reply::Release{"voice-turn cap"}}, R"({"t":"release","reason":"voice-turn cap"})"},
        {std::nullopt, R"({"t":"release","reason":"dropped"})"},
    };
    for (auto& c : cases) {
        hook = std::make_shared<ScriptedHook>();
        start();
        hook->say("   ");  // a blank first line is skipped
        hook->say(
            std::string(R"({"t":"stop","v":9,"hookPid":77,"sessionId":"sess_1","cwd":"/w"})"));  // any v
        auto turn = take_turn();
        EXPECT_EQ(turn.session_id, "sess_1");
        EXPECT_EQ(turn.cwd, "/w");
        // Lines that arrive while the answer is pending, even a second stop message, start no new
        // turn. The check below expects exactly one written line.
        hook->say("chatter while waiting");
        hook->say(std::string(kStop));
        if (c.reply)
            (void)turn.reply.send(*c.reply);
        else
            turn.reply = {};
        finished();
        EXPECT_EQ(hook->written(), std::vector<std::string>{c.written});
        EXPECT_TRUE(hook->closed());
    }
}

TEST_F(StopHookTest, NoStopMessageNoAnswer) {
    // The empty string stands for a hook that stays silent, and the last case is twice the longest
    // line allowed.
    for (std::string first :
         {std::string(), std::string("{\"t\":\"ping\"}"), std::string(2 * kMaxLine, 'x')}) {
        hook = std::make_shared<ScriptedHook>();
        start();
        // Sending the empty string would give a blank line, which is not the same as silence.
        if (!first.empty()) hook->say(first);
        advance_until_done(1s);  // silence ends at the 3 s deadline, a bad line at once
        EXPECT_TRUE(hook->written().empty());
        EXPECT_TRUE(hook->closed());
    }
    // The three runs share one turn channel, so this shows that none of them handed on a turn.
    EXPECT_FALSE(turns.try_recv());
}

TEST_F(StopHookTest, HookGoneDeadlineAndShutdown) {
    start();
    hook->say(std::string(kStop));
    auto turn = take_turn();
    // The hook leaves while its turn is still open, so there is nobody to answer and nothing may
    // be written.
    hook->hang_up();
    finished();
    EXPECT_TRUE(hook->written().empty());
    EXPECT_FALSE(turn.reply.send(hook_reply::Inject{"late"}));  // fails without harm

    hook = std::make_shared<ScriptedHook>();
    start();
    hook->say(std::string(kStop));
    // The turn must stay alive while time moves on. If it were destroyed, the answer would be
    // "dropped" and not "deadline".
    auto waiting = take_turn();
    // Steps of 10 s cover up to 4,000 s of manual time within the 400 rounds.
    advance_until_done(10s);
    EXPECT_EQ(hook->written(), std::vector<std::string>{R"({"t":"release","reason":"deadline"})"});

    hook = std::make_shared<ScriptedHook>();
    turns = {};  // the session side is gone
    start();
    hook->say(std::string(kStop));
    // The clock is not moved here: a turn that cannot be handed over is answered at once, not at a
    // deadline.
    finished();
    EXPECT_EQ(hook->written(),
              std::vector<std::string>{R"({"t":"release","reason":"murmel is shutting down"})"});
}

TEST(StopHookMessages, Codecs) {
    EXPECT_EQ(parse_stop(kStop), (to_app::Stop{1, 77, "sess_1", "/w"}));
    EXPECT_FALSE(parse_stop(R"({"t":"stop","v":1})"));
    // The byte 0xFF cannot occur in UTF-8, and the encoding is reported as the error rather than
    // the JSON.
    EXPECT_EQ(parse_stop("\xff").error(), "message is not valid UTF-8");
    // An absent reason is written as null; the key is not left out.
    EXPECT_EQ(json::to_json(AppToHook{to_hook::Release{std::nullopt}}), R"({"t":"release","reason":null})");
    EXPECT_TRUE(json::to_json(HookToApp{to_app::Stop{1, 5, "s", "c"}})
                    .starts_with(R"({"t":"stop","v":1,"hookPid":)"));
}

// A socket server that fails on demand, then serves scripted hooks.
class FlakyServer final : public HookServer {
  public:
    // The queue is borrowed through a pointer because the listener binds several servers one after
    // another, and they all draw on the same hooks. It must outlive them.
    explicit FlakyServer(rt::Receiver<std::shared_ptr<ScriptedHook>>* next) : next_(next) {}
    rt::Task<std::expected<std::unique_ptr<HookConnection>, std::string>> accept() override {
        auto h = co_await next_->async_recv();
        // A null hook in the queue plays a failed accept, and so does a queue whose sender is
        // gone.
        if (!h || !*h) co_return std::unexpected(std::string("accept failed"));
        // The listener takes sole ownership of a connection, while the test must still read what
        // was written. This wrapper is what the listener owns; it shares the ScriptedHook with the
        // test.
        struct Ref final : HookConnection {
            std::shared_ptr<ScriptedHook> h;
            std::uint32_t pid() const override { return h->pid(); }
            rt::Task<std::expected<std::optional<std::string>, std::string>> read_line() override {
                return h->read_line();
            }
            rt::Task<std::expected<void, std::string>> write_line(std::string l) override {
                return h->write_line(std::move(l));
            }
            void close() override { h->close(); }
        };
        auto ref = std::make_unique<Ref>();
        ref->h = *h;
        co_return ref;
    }

  private:
    rt::Receiver<std::shared_ptr<ScriptedHook>>* next_;
};

TEST(StopHookListener, RetriesAfterBindAndAcceptErrors) {
    rt::ManualClock clock;  // outlives the runtime, whose tasks may still wait on it at the end
    rt::Runtime rt;
    auto [conn_tx, conn_rx] = rt::unbounded_channel<std::shared_ptr<ScriptedHook>>();
    auto [turn_tx, turn_rx] = rt::channel<HookTurn>(16);
    // Atomic because the bind function runs on the runtime while the test thread polls the count.
    std::atomic<int> binds{0};
    BindHookServer bind = [&]() -> std::expected<std::unique_ptr<HookServer>, std::string> {
        // Binds 1 and 2 fail; from the third on there is a server.
        if (++binds <= 2) return std::unexpected(std::string("address in use"));
        return std::make_unique<FlakyServer>(&conn_rx);
    };
    auto listening =
        boost::asio::co_spawn(rt.executor(), listen(rt, clock, bind, turn_tx), boost::asio::use_future);
    // The manual clock carries the listener past its wait between attempts, and the short real
    // sleep gives its task time to run.
    for (int i = 0; i < 400 && binds < 3; ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(5ms);
    }
    // The count stays at 3 because the third server is now waiting in accept() on an empty queue.
    ASSERT_EQ(binds, 3);
    (void)conn_tx.try_send(nullptr);  // one failed accept: the listener binds again later
    for (int i = 0; i < 400 && binds < 4; ++i) {
        clock.advance(1s);
        std::this_thread::sleep_for(5ms);
    }
    // The failed accept led to a new bind, not to the end of the listener.
    ASSERT_EQ(binds, 4);
    auto hook = std::make_shared<ScriptedHook>();
    (void)conn_tx.try_send(hook);
    // It does not matter whether the connection has been accepted yet, since the line waits in the
    // hook's own channel.
    hook->say(std::string(kStop));
    auto fut = boost::asio::co_spawn(rt.executor(), turn_rx.async_recv(), boost::asio::use_future);
    ASSERT_EQ(fut.wait_for(20s), std::future_status::ready);
    auto turn = fut.get();
    ASSERT_TRUE(turn);
    turn->release("listener test");
    // The answer is written by a runtime task after release() returns, so the test polls for up to
    // about 2 s of real time.
    for (int i = 0; i < 400 && hook->written().empty(); ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(hook->written(), std::vector<std::string>{R"({"t":"release","reason":"listener test"})"});
    turn_rx = {};
    // Dropping the sender wakes a pending accept(), which then reports a failure.
    conn_tx.reset();
    listening.wait_for(20s);
}

}  // namespace
}  // namespace mrm::agents::kiro::stop_hook
