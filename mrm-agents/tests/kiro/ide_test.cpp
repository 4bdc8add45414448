// The Kiro IDE connector over a scripted stop hook: the test plays the bridge, holding each hook's
// receiving end, and writes the chat's store as the IDE would.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <future>
#include <thread>

#include "kiro_store/fake_store.hpp"
#include "mrm/agents/kiro/ide.hpp"
#include "mrm/rt/clock.hpp"

namespace mrm::agents::kiro {
namespace {
namespace ide_test {

using namespace std::chrono_literals;
using testing::kiro_line;

constexpr auto kGuard = 20s;

class KiroIdeTest : public ::testing::Test {
  protected:
    rt::ManualClock clock;  // outlives the runtime, whose tasks may still wait on it at the end
    rt::Runtime rt;
    testing::FakeKiroStore fake;
    testing::FakeKiroSession chat = fake.session({"/work/demo"}, "sess_0a1b2c3d4e5f");
    std::unique_ptr<KiroIde> ide;
    std::optional<KiroIdeRoute> route;
    rt::Receiver<AgentEvent> events;
    rt::Receiver<ReturnedPrompt> returned;

    void SetUp() override {
        chat.meta(R"("title":"Fix the login","status":"in_progress")");
        KiroIdeConfig cfg;
        cfg.kiro_home = fake.home();
        cfg.reply_settle = 1ms;
        cfg.reply_max_wait = 20ms;
        cfg.settle_poll = 1ms;
        cfg.max_voice_turns = 2;
        auto [conn, r] = KiroIde::create(rt, clock, chat.name(), "/work/demo", cfg);
        ide = std::move(conn);
        route = std::move(r);
        events = ide->take_events();
        returned = ide->take_returned_prompts();
    }

    template <class T>
    T wait(boost::asio::awaitable<T> op) {
        auto fut = boost::asio::co_spawn(rt.executor(), std::move(op), boost::asio::use_future);
        if (fut.wait_for(kGuard) != std::future_status::ready) {
            ADD_FAILURE() << "timed out";
            std::abort();
        }
        return fut.get();
    }

    AgentEvent next() {
        auto e = wait(events.async_recv());
        if (!e) {
            ADD_FAILURE() << "events ended";
            return ev::Replaying{};
        }
        return *e;
    }
    std::vector<AgentEvent> next(std::size_t n) {
        std::vector<AgentEvent> out;
        while (out.size() < n) out.push_back(next());
        return out;
    }

    rt::OneshotReceiver<HookReply> stop_hook() {
        auto [tx, rx] = rt::oneshot<HookReply>();
        EXPECT_TRUE(route->hooks.try_send(std::move(tx)));
        return std::move(rx);
    }

    // Lets the loop run: a prompt it answers proves every earlier input was handled.
    void settle() {
        auto r = wait(ide->send_prompt("   ", PromptKind::Voice));
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().display(), "rejected by the terminal: empty prompt");
    }

    // Moves time on in steps until the loop has something to say (a hang guard, not a timing).
    AgentEvent advance_until_event(std::chrono::milliseconds step) {
        for (int i = 0; i < 400; ++i) {
            if (auto e = events.try_recv()) return *e;
            clock.advance(step);
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "no event";
        return ev::Replaying{};
    }

    static std::vector<AgentEvent> reply_turn(const std::string& turn, std::string text,
                                              bool started = false) {
        TurnId t(turn);
        std::vector<AgentEvent> out;
        if (!started) out.push_back(ev::TurnStarted{t});
        if (!text.empty()) out.push_back(ev::AssistantDelta{t, std::nullopt, std::move(text)});
        out.push_back(ev::AssistantMessageEnd{t, std::nullopt});
        out.push_back(ev::TurnEnded{t, stop::EndTurn{}});
        return out;
    }
};

TEST_F(KiroIdeTest, HeldTurnInjectedPromptAndRelease) {
    chat.record("u1", "user", R"("content":"fix it")");
    chat.record("a1", "assistant", R"("content":"Reading the test.","operationType":"Say")");
    chat.record("a2", "assistant", R"("content":"<say>Fixed the login test.</say>")");
    auto hook1 = stop_hook();

    auto first = next(2 + 4);
    EXPECT_EQ(first[0], AgentEvent(ev::Ready{chat.name(), AgentInfo{"kiro-ide", "Kiro IDE", std::nullopt},
                                             AgentCaps{}}));
    EXPECT_EQ(first[1], AgentEvent(ev::Meta{meta::Title{"Fix the login"}}));
    EXPECT_EQ(std::vector(first.begin() + 2, first.end()),
              reply_turn("ide-0a1b2c3d-1", "<say>Fixed the login test.</say>"));
    settle();
    EXPECT_FALSE(hook1.try_recv());  // held, unanswered

    // The user speaks: the words go out through the held hook as the chat's next message.
    auto accepted = wait(ide->send_prompt("  and run the suite  ", PromptKind::Voice));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->text, "ide-0a1b2c3d-2");
    EXPECT_EQ(next(), AgentEvent(ev::TurnStarted{TurnId("ide-0a1b2c3d-2")}));
    EXPECT_EQ(hook1.try_recv(), (HookReply{hook_reply::Inject{"  and run the suite  "}}));
    auto busy = wait(ide->send_prompt("again", PromptKind::Voice));
    EXPECT_EQ(busy.error().kind, ConnectorError::Kind::TurnInFlight);

    // The IDE answers that prompt and runs the hook again: the reply closes the voice turn.
    chat.record("u2", "user", R"("content":"and run the suite")");
    chat.record("a3", "assistant", R"("content":"<say>All green.</say>")");
    auto hook2 = stop_hook();
    EXPECT_EQ(next(3), reply_turn("ide-0a1b2c3d-2", "<say>All green.</say>", true));

    // A newer hook supersedes the held one; the window then releases the newest.
    auto hook3 = stop_hook();
    EXPECT_EQ(next(3).size(), 3u);  // its (empty) reply turn: no new text since the last read
    EXPECT_EQ(hook2.try_recv(), (HookReply{hook_reply::Release{"superseded"}}));
    settle();  // the newest hook is held from here
    clock.advance(60s);
    EXPECT_EQ(wait(hook3.async_recv()), (HookReply{hook_reply::Release{"listen window over"}}));
}

TEST_F(KiroIdeTest, PromptWithoutHookIsHandedBack) {
    auto accepted = wait(ide->send_prompt("are you there", PromptKind::Voice));
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->text, "ide-0a1b2c3d-1");
    settle();  // the prompt is pending now, its wait counted from here
    clock.advance(4s);
    auto turn = next(4);
    EXPECT_EQ(turn, reply_turn("ide-0a1b2c3d-1", std::string(kNoHookText)));
    auto back = wait(returned.async_recv());
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, (ReturnedPrompt{TurnId("ide-0a1b2c3d-1"), "are you there"}));  // the words are kept

    // A prompt that a hook arrives for in time is injected into that hook, after its reply turn.
    ASSERT_TRUE(wait(ide->send_prompt("next words", PromptKind::Voice)));
    chat.record("a1", "assistant", R"("content":"typed answer")");
    auto hook = stop_hook();
    auto evs = next(2 + 4 + 1);
    EXPECT_EQ(std::vector(evs.begin() + 2, evs.end() - 1), reply_turn("ide-0a1b2c3d-3", "typed answer"));
    EXPECT_EQ(evs.back(), AgentEvent(ev::TurnStarted{TurnId("ide-0a1b2c3d-2")}));
    EXPECT_EQ(hook.try_recv(), (HookReply{hook_reply::Inject{"next words"}}));
}

TEST_F(KiroIdeTest, VoiceTurnCapHandsTheChatBack) {
    // No messages.jsonl yet: the reply turns carry no text.
    for (std::size_t first_events : {5u, 2u}) {
        auto hook = stop_hook();
        next(first_events);
        ASSERT_TRUE(wait(ide->send_prompt("more", PromptKind::Voice)));
        next();  // TurnStarted of the injected prompt
        EXPECT_TRUE(std::holds_alternative<hook_reply::Inject>(*hook.try_recv()));
    }
    auto capped = stop_hook();
    auto evs = next(2 + 4);
    EXPECT_EQ(std::vector(evs.begin() + 2, evs.end()), reply_turn("ide-0a1b2c3d-4", cap_text(2)));
    EXPECT_EQ(capped.try_recv(), (HookReply{hook_reply::Release{"voice-turn cap"}}));
    ASSERT_TRUE(wait(ide->send_prompt("still talking", PromptKind::Voice)));  // accepted, not injected
    EXPECT_EQ(next(4), reply_turn("ide-0a1b2c3d-5", cap_text(2)));
    EXPECT_EQ(wait(returned.async_recv())->text, "still talking");
}

TEST_F(KiroIdeTest, IdleChatHandsTheVoiceTurnBack) {
    auto hook = stop_hook();
    next(5);
    ASSERT_TRUE(wait(ide->send_prompt("go on", PromptKind::Voice)));
    next();
    chat.record("a1", "assistant", R"("content":"done without a hook")");
    chat.meta(R"("status":"idle")");
    std::vector<AgentEvent> evs{advance_until_event(500ms)};
    for (auto& e : next(2 + 4)) evs.push_back(std::move(e));
    auto want = reply_turn("ide-0a1b2c3d-2", "done without a hook", true);
    for (auto& e : reply_turn("ide-0a1b2c3d-3", std::string(kHandBackText))) want.push_back(std::move(e));
    EXPECT_EQ(evs, want);
}

TEST_F(KiroIdeTest, CloseReleasesEverything) {
    auto held = stop_hook();
    next(5);
    EXPECT_TRUE(wait(ide->close(false)));
    EXPECT_FALSE(wait(events.async_recv()).has_value());  // the stream ends after what was queued
    EXPECT_EQ(held.try_recv(), (HookReply{hook_reply::Release{"closed"}}));
    EXPECT_EQ(wait(ide->send_prompt("late", PromptKind::Voice)).error().kind, ConnectorError::Kind::Closed);
    auto [late, late_rx] = rt::oneshot<HookReply>();
    EXPECT_FALSE(route->hooks.try_send(std::move(late)));  // nothing more can be queued
    EXPECT_FALSE(wait(ide->take_events().async_recv()).has_value());
    EXPECT_EQ(wait(ide->cancel_turn()).error().kind, ConnectorError::Kind::NotSupported);
}

TEST(KiroIdeIds, ShortIds) {
    const std::tuple<std::string_view, std::uint64_t, std::string_view> cases[] = {
        {"sess_0a1b2c3d4e5f", 3, "ide-0a1b2c3d-3"},
        {"abcd", 1, "ide-abcd-1"},
        {"sess_", 1, "ide--1"},
        {"sess_abcdefgé", 2, "ide-abcdefg-2"},  // never half a character
    };
    for (const auto& [id, n, want] : cases) EXPECT_EQ(ide_turn_id(id, n), want);
    EXPECT_NE(cap_text(10).find("That's 10 voice turns in a row"), std::string::npos);
}

}  // namespace ide_test
}  // namespace
}  // namespace mrm::agents::kiro
