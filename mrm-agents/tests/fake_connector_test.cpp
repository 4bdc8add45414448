/*
 * Plays scripted turns through the fake connector and checks the events, errors and log entries
 * that result. Nothing moves by itself: call() runs an operation, advance() moves the manual
 * clock, both poll io_ until it is idle, and drain() collects the events that have arrived. Delays
 * can therefore be checked to the millisecond without sleeping. make() has to come first in a
 * test, since conn_ is empty until then.
 */
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "fake/connector.hpp"

// Its own scope, apart from the files it is compiled beside.
namespace {
namespace fake_connector_test {

using namespace mrm::agents;
using namespace mrm::agents::fake;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using mrm::types::permission::PermOption;
using mrm::types::permission::PermOptionKind;
using Kind = ConnectorError::Kind;

namespace {

// Offers one allowing and one rejecting option, so a test can choose by kind or by id, and an id
// such as "maybe" is not on offer.
PermissionRequest request(std::string id) {
    PermissionRequest r;
    r.request_id = std::move(id);
    r.title = "Run npm test";
    r.cwd = "/w";
    r.options = {PermOption{"ok", "Allow", PermOptionKind::AllowOnce},
                 PermOption{"no", "Deny", PermOptionKind::RejectOnce}};
    return r;
}

class FakeTest : public ::testing::Test {
  protected:
    // Takes the event stream at once, so a take_events() in a test is the second one and gets a
    // stream that has ended.
    void make(FakeConfig config = {}) {
        conn_.emplace(io_.get_executor(), clock_, std::move(config));
        events_ = conn_->take_events();
    }
    template <class T>
    T call(asio::awaitable<T> op) {
        // The operation must finish without the clock moving. f.get() blocks the one thread that
        // polls io_, so an operation still waiting here would hang the test.
        auto f = asio::co_spawn(io_, std::move(op), asio::use_future);
        settle();
        return f.get();
    }
    void settle() {
        // poll() leaves the context stopped once it runs out of work, and a stopped context would
        // run nothing on the next poll.
        io_.restart();
        io_.poll();
    }
    void advance(std::chrono::milliseconds d) {
        clock_.advance(d);
        settle();
    }
    // Removes what it returns, so a second call shows only what came since.
    std::vector<AgentEvent> drain() {
        settle();
        std::vector<AgentEvent> out;
        while (auto e = events_.try_recv()) out.push_back(std::move(*e));
        return out;
    }
    asio::io_context io_;
    mrm::rt::ManualClock clock_;
    std::optional<FakeConnector> conn_;
    mrm::rt::Receiver<AgentEvent> events_;
};

const TurnId kT1("fake-turn-1");

}  // namespace

TEST_F(FakeTest, DefaultTurnIsReadyThenStartedThenEnded) {
    make();
    EXPECT_EQ(conn_->kind(), ConnectorKind::Fake);
    auto turn = call(conn_->send_prompt("hello", PromptKind::Voice));
    ASSERT_TRUE(turn);
    EXPECT_EQ(*turn, kT1);
    FakeConfig defaults;
    // The default script is empty, so the turn ends within the same poll, and Ready comes ahead of
    // the turn's own events.
    EXPECT_EQ(drain(), (std::vector<AgentEvent>{ev::Ready{"fake-session", defaults.agent, defaults.caps},
                                                ev::TurnStarted{kT1}, ev::TurnEnded{kT1, stop::EndTurn{}}}));
    EXPECT_EQ(conn_->log().prompts.size(), 1u);
    EXPECT_FALSE(conn_->log().current_turn);
    // take_events twice: the second stream has already ended.
    EXPECT_TRUE(conn_->take_events().is_closed());
}

TEST_F(FakeTest, ScriptedPermissionWaitsForItsAnswerAndDelaysHold) {
    FakeConfig cfg;
    cfg.announce_ready = false;
    // The numbers are delays in milliseconds before a step. The 100 counts from the answer to the
    // permission, not from the start of the turn.
    cfg.script.permission_asked(0, request("p1")).assistant_text(100, "Done.");
    make(std::move(cfg));
    ASSERT_TRUE(call(conn_->send_prompt("run the tests", PromptKind::Typed)));
    auto first = drain();
    // With Ready switched off, the two events are TurnStarted and the question.
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(first[1], AgentEvent(ev::PermissionAsked{PermKey("p1"), request("p1")}));
    EXPECT_TRUE(drain().empty());  // waits for the answer, however long
    advance(10s);
    EXPECT_TRUE(drain().empty());
    auto second = call(conn_->send_prompt("again", PromptKind::Voice));
    EXPECT_EQ(second.error(), ConnectorError::of(Kind::TurnInFlight));
    EXPECT_EQ(conn_->log().prompts.size(), 1u);  // not recorded

    // A wrong key and an option not on offer are refused in turn. Neither uses up the pending
    // permission, so the proper answer after them still succeeds.
    auto wrong =
        call(conn_->answer_permission(PermKey("p2"), PermChoice::by_kind(PermOptionKind::AllowOnce)));
    EXPECT_EQ(wrong.error(), ConnectorError::of(Kind::UnknownPermission, "p2"));
    auto not_offered = call(conn_->answer_permission(PermKey("p1"), PermChoice::by_id("maybe")));
    EXPECT_EQ(not_offered.error(), ConnectorError::of(Kind::OptionNotOffered));
    EXPECT_TRUE(conn_->log().pending_permission);  // still pending
    ASSERT_TRUE(
        call(conn_->answer_permission(PermKey("p1"), PermChoice::by_kind(PermOptionKind::AllowOnce))));

    // The reply comes 100 ms after the answer; an answer during the delay does not shorten it.
    (void)call(conn_->answer_question(QuestionKey("q"), answer::Cancelled{}));
    // The clock stood at 10 s when the answer came, so the text is due at 10.1 s: nothing after 99
    // ms, then text and turn end together 1 ms later.
    advance(99ms);
    EXPECT_TRUE(drain().empty());
    advance(1ms);
    EXPECT_EQ(drain(), (std::vector<AgentEvent>{ev::AssistantDelta{kT1, std::nullopt, "Done."},
                                                ev::TurnEnded{kT1, stop::EndTurn{}}}));
}

TEST_F(FakeTest, CancelWhileWaitingOnAPermission) {
    FakeConfig cfg;
    cfg.announce_ready = false;
    cfg.script.permission_asked(0, request("p1"));
    make(std::move(cfg));
    ASSERT_TRUE(call(conn_->send_prompt("x", PromptKind::Voice)));
    drain();
    ASSERT_TRUE(call(conn_->cancel_turn()));
    // The open permission is resolved before the turn ends, so a reader never sees an ended turn
    // with a question still open. Its key is unknown from then on.
    EXPECT_EQ(drain(),
              (std::vector<AgentEvent>{ev::PermissionResolved{PermKey("p1"), PermResolution::Cancelled},
                                       ev::TurnEnded{kT1, stop::Cancelled{true}}}));
    auto late = call(conn_->answer_permission(PermKey("p1"), PermChoice::by_kind(PermOptionKind::AllowOnce)));
    EXPECT_EQ(late.error(), ConnectorError::of(Kind::UnknownPermission, "p1"));
    EXPECT_TRUE(call(conn_->cancel_turn()));  // no turn running: still succeeds and counts
    EXPECT_EQ(conn_->log().cancels, 2u);
}

TEST_F(FakeTest, IgnoredCancelAndQueuedScripts) {
    FakeConfig cfg;
    cfg.announce_ready = false;
    // One cancel is swallowed: the call succeeds and is counted, but the turn plays on.
    cfg.ignore_cancel = 1;
    // Queued scripts are used up in order, one for each prompt; when none is left, cfg.script is
    // played. So prompts 1, 2 and 3 give first, second and default.
    cfg.scripts.push_back(FakeScript{}.assistant_text(50, "first"));
    cfg.scripts.push_back(FakeScript{}.assistant_text(0, "second"));
    cfg.script.assistant_text(0, "default");
    make(std::move(cfg));
    // Keeps the text deltas and discards the other events it drains, so each check sees only the
    // text since the one before.
    auto texts = [&] {
        std::vector<std::string> out;
        for (auto& e : drain())
            if (auto* d = std::get_if<ev::AssistantDelta>(&e)) out.push_back(d->text);
        return out;
    };
    ASSERT_TRUE(call(conn_->send_prompt("1", PromptKind::Voice)));
    ASSERT_TRUE(call(conn_->cancel_turn()));
    advance(50ms);
    EXPECT_EQ(texts(), (std::vector<std::string>{"first"}));  // played on to the end
    ASSERT_TRUE(call(conn_->send_prompt("2", PromptKind::Voice)));
    EXPECT_EQ(texts(), (std::vector<std::string>{"second"}));
    auto third = call(conn_->send_prompt("3", PromptKind::Voice));
    EXPECT_EQ(*third, TurnId("fake-turn-3"));
    EXPECT_EQ(texts(), (std::vector<std::string>{"default"}));
    EXPECT_EQ(conn_->log().cancels, 1u);
}

TEST_F(FakeTest, CapabilitiesAndClose) {
    make();
    // Steering is off in the default capabilities, so the follow-up is refused even before the
    // question of a running turn arises.
    auto follow = call(conn_->send_follow_up("more", FollowUpDelivery::Steer));
    EXPECT_EQ(follow.error(), ConnectorError::of(Kind::NotSupported));
    ASSERT_TRUE(call(conn_->set_config(change::Mode{"plan"})));
    ASSERT_EQ(conn_->log().config_changes.size(), 1u);

    ASSERT_TRUE(call(conn_->close(true)));
    EXPECT_EQ(conn_->log().closed, true);
    // A second close is an error, unlike a second cancel, which succeeds while the connector is
    // open.
    EXPECT_EQ(call(conn_->close(false)).error(), ConnectorError::of(Kind::Closed));
    EXPECT_EQ(call(conn_->send_prompt("x", PromptKind::Voice)).error(), ConnectorError::of(Kind::Closed));
    EXPECT_EQ(call(conn_->cancel_turn()).error(), ConnectorError::of(Kind::Closed));
    // Events already queued can still be read, then the stream ends.
    EXPECT_EQ(drain().size(), 1u);
    // The event just drained was Ready, as no turn was ever started here.
    EXPECT_TRUE(events_.is_closed());
}

TEST_F(FakeTest, StreamEndsAfterCloseEvenMidTurn) {
    FakeConfig cfg;
    cfg.announce_ready = false;
    cfg.script.assistant_text(1000, "never");
    // Needed for the follow-up below to be accepted; it adds no event of its own.
    cfg.caps.steer = true;
    make(std::move(cfg));
    ASSERT_TRUE(call(conn_->send_prompt("x", PromptKind::Voice)));
    ASSERT_TRUE(call(conn_->send_follow_up("also this", FollowUpDelivery::Steer)));
    ASSERT_TRUE(call(conn_->close(false)));
    // Goes well past the 1000 ms at which the text was due, so its absence shows that the close
    // dropped the rest of the script, the turn's end included.
    advance(2s);
    auto got = drain();
    ASSERT_EQ(got.size(), 1u);  // TurnStarted only: the rest is never sent
    EXPECT_TRUE(events_.is_closed());
}

}  // namespace fake_connector_test
}  // namespace
