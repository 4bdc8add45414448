// Who holds a Kiro IDE stop hook: the decision table, and the actor following
// the picked chat, keeping it, and refusing everything else with a reason.
#include "session/kiro_ide.hpp"
#include "session/session_support.hpp"

#include <cstdlib>

namespace mrm::desktop::session::testing {
namespace {

using agents::kiro::HookReply;

TEST(KiroIdeDecision, TestsInOrder) {
    using R = ide_decision::Release;
    auto base = [] {
        IdeHookFacts f;
        f.voice_on = true;
        f.pick = "  chat-a ";
        f.session_id = "chat-a";
        return f;
    };
    struct Row {
        std::function<void(IdeHookFacts&)> change;
        IdeDecision want;
    };
    const std::vector<Row> rows = {
        {[](auto&) {}, ide_decision::Follow{}},
        {[](auto& f) { f.voice_on = false; }, R{"Kiro IDE voice is off"}},
        {[](auto& f) { f.pick = "   "; }, R{"no Kiro chat is picked for voice"}},
        {[](auto& f) { f.pick.reset(); }, R{"no Kiro chat is picked for voice"}},
        {[](auto& f) { f.session_id = " chat-a"; }, R{"not the Kiro chat picked for voice"}},
        {[](auto& f) { f.followed = "chat-a"; }, ide_decision::Keep{}},
        {[](auto& f) { f.followed = "chat-b"; }, R{"murmel is following another Kiro chat"}},
        {[](auto& f) { f.connected = true; }, R{"murmel is connected to another agent"}},
        {[](auto& f) { f.disconnected_from = true; }, R{"the user disconnected from this chat"}},
        {[](auto& f) { f.side_session = true; }, R{"a workflow step or sub-agent session"}},
        {[](auto& f) {
             f.connected = true;
             f.disconnected_from = true;
         },
         R{"murmel is connected to another agent"}},
    };
    for (std::size_t i = 0; i < rows.size(); ++i) {
        auto f = base();
        rows[i].change(f);
        EXPECT_EQ(check_ide_chat(f), rows[i].want) << "row " << i;
    }
}

class KiroHookTest : public KiroHookSession {
  protected:
    void SetUp() override { start_with_hooks(dir_ / "kiro"); }

    std::string released(rt::OneshotReceiver<HookReply>& answer) {
        std::optional<HookReply> got;
        eventually([&] {
            auto r = answer.try_recv();
            if (r) got = std::move(*r);
            return got.has_value() || (!r && r.error() == rt::RecvError::closed);
        });
        if (!got) return "<none>";
        auto const* rel = std::get_if<agents::kiro::hook_reply::Release>(&*got);
        return rel ? rel->reason : "<inject>";
    }
};

TEST_F(KiroHookTest, PickedChatIsFollowedOthersAreReleased) {
    auto other = hook("chat-b");
    EXPECT_EQ(released(other), "not the Kiro chat picked for voice");

    auto first = hook("chat-a");
    ASSERT_TRUE(eventually([&] { return widgets_ == 1; }));
    ASSERT_TRUE(wait_ui<uev::TranscriptClear>([](auto const&) { return true; }));
    auto second = hook("chat-a");
    // Kept by the same connector: no second widget, no second connection.
    send(ui::cmd::CancelTurn{});
    EXPECT_EQ(widgets_, 1);
    EXPECT_EQ(count_ui<uev::TranscriptClear>(), 1u);

    // The user disconnects: that chat's next hook is refused until the pick changes.
    send(ui::cmd::Disconnect{});
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Ended; }));
    auto after = hook("chat-a");
    EXPECT_EQ(released(after), "the user disconnected from this chat");
    auto pick = settings_;
    pick.agents.kiro.ide_chat = "chat-b";
    settings_tx_->send(pick);
    auto b = hook("chat-b");
    ASSERT_TRUE(eventually([&] { return widgets_ == 2; }));
    (void)b;
    (void)first;
    (void)second;
}

// The ended screen's Reconnect asks a disconnected chat back: the answer says that it connects by
// itself at the next message in Kiro, and so it does.
TEST_F(KiroHookTest, AChatAskedBackIsFollowedAtItsNextMessage) {
    auto first = hook("chat-a");
    ASSERT_TRUE(eventually([&] { return widgets_ == 1; }));
    send(ui::cmd::Disconnect{});
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Ended; }));
    EXPECT_EQ(run(handle_.attach(AttachRequest{"chat-a", ui::ConnHow::IdeHook, "/work/demo"})),
              std::unexpected(CmdError::invalid("Kiro IDE connects by itself: turn on Kiro IDE voice in "
                                                "Settings, then send a message in Kiro.")));
    auto next = hook("chat-a");
    EXPECT_TRUE(eventually([&] { return widgets_ == 2; }));
    (void)first;
    (void)next;
}

TEST_F(KiroHookTest, VoiceOffAndAnotherAgentRelease) {
    rt::Sender<types::agent::AgentEvent> events;
    install_scripted(&events);
    auto busy = hook("chat-a");
    EXPECT_EQ(released(busy), "murmel is connected to another agent");
    auto off = settings_;
    off.agents.kiro.ide_voice = false;
    settings_tx_->send(off);
    auto quiet = hook("chat-a");
    EXPECT_EQ(released(quiet), "Kiro IDE voice is off");
    // After the actor has stopped, a hook is answered at once.
    run(handle_.shutdown());
    auto late = hook("chat-a");
    EXPECT_EQ(released(late), "murmel is shutting down");
}

}  // namespace
}  // namespace mrm::desktop::session::testing
