// The session actor reads Kiro's store (a hook's side-session mark, a continued chat's model) on the
// blocking pool: while a read waits, the actor goes on with the user's input, and the hooks and
// connects that came after it are still decided after it.
#include "kiro_store/fake_store.hpp"
#include "session/session_support.hpp"

#include <mrm/rt/runtime.hpp>

#include <cstdlib>
#include <future>

namespace mrm::desktop::session::testing {
namespace {

using agents::kiro::HookReply;

// Every thread of the runtime's blocking pool waits on a gate until `open`, so a job posted
// meanwhile waits in the pool's queue, as a read of a stalled disk would.
class PoolHeld {
  public:
    explicit PoolHeld(rt::Runtime& runtime) {
        const unsigned threads = rt::RuntimeOptions{}.max_blocking_threads;
        auto post = [&] {
            runtime.post_blocking([started = started_, gate = gate_] {
                ++*started;
                gate.wait();
            });
        };
        for (unsigned i = 0; i < threads; ++i) post();
        // A thread that was idle may have been woken for two jobs: one more each time, until every
        // thread the pool may have holds one (the ones left over wait in the queue, ahead of the test's).
        for (int i = 0; i < 2000 && *started_ < threads; ++i) {
            std::this_thread::sleep_for(5ms);
            if (*started_ < threads) post();
        }
        held_ = *started_ >= threads;
    }
    ~PoolHeld() { open(); }
    PoolHeld(const PoolHeld&) = delete;
    PoolHeld& operator=(const PoolHeld&) = delete;

    [[nodiscard]] bool held() const { return held_; }
    void open() {
        if (!opened_) open_.set_value();
        opened_ = true;
    }

  private:
    std::promise<void> open_;
    std::shared_future<void> gate_ = open_.get_future().share();
    std::shared_ptr<std::atomic<unsigned>> started_ = std::make_shared<std::atomic<unsigned>>(0);
    bool held_ = false;
    bool opened_ = false;
};

class KiroStoreReads : public KiroHookSession {
  protected:
    void SetUp() override {
        start_with_hooks(store_.home(), [this](SessionConfig& cfg) {
            cfg.connect_acp = [this](agents::acp::RunnerConfig c) {
                {
                    std::lock_guard lock(mu_);
                    models_.push_back(c.preferred_model);
                }
                // Nothing is started: only what the connect was configured with matters here.
                c.program = agents::acp::spawn::ProgramPath{dir_ / "no-such-agent"};
                return agents::acp::connect(std::move(c), rt_.executor(), rt_.clock());
            };
        });
    }

    // The reason a hook was released with; none while it is still held.
    static std::optional<std::string> released_now(rt::OneshotReceiver<HookReply>& answer) {
        auto r = answer.try_recv();
        if (!r)
            return r.error() == rt::RecvError::closed ? std::optional<std::string>("<dropped>")
                                                      : std::nullopt;
        auto const* rel = std::get_if<agents::kiro::hook_reply::Release>(&*r);
        return rel ? rel->reason : "<inject>";
    }
    // The actor has handled everything sent before this: a typed prompt with nothing connected is
    // answered with a "Not connected" toast.
    bool actor_answers() {
        const std::size_t before = count_ui<uev::Toast>();
        send(ui::cmd::TypedPrompt{"anyone there?"});
        return eventually([&] {
            std::size_t n = 0;
            for (auto const& e : ui_events())
                if (auto const* t = std::get_if<uev::Toast>(&e); t && t->toast.title == "Not connected") ++n;
            return n > before;
        });
    }
    std::vector<std::optional<std::string>> models() {
        std::lock_guard lock(mu_);
        return models_;
    }

    agents::testing::FakeKiroStore store_;
    std::vector<std::optional<std::string>> models_;
};

TEST_F(KiroStoreReads, AHooksStoreLookupDoesNotHoldTheActor) {
    PoolHeld pool(rt_);
    ASSERT_TRUE(pool.held());
    auto first = hook("chat-a");
    auto second = hook("chat-a");
    ASSERT_TRUE(actor_answers());
    EXPECT_EQ(widgets_, 0) << "the hook was decided before its chat's folder could be read";
    EXPECT_EQ(released_now(first), std::nullopt);
    EXPECT_EQ(released_now(second), std::nullopt);

    pool.open();
    ASSERT_TRUE(eventually([&] { return widgets_ == 1; }));
    // The second came after the first and is decided after it: kept by the connector that follows
    // the chat now, with no second connection. A hook for another chat, sent last, is answered last.
    auto other = hook("chat-b");
    std::optional<std::string> why;
    ASSERT_TRUE(eventually([&] { return (why = released_now(other)).has_value(); }));
    EXPECT_EQ(why, "not the Kiro chat picked for voice");
    EXPECT_EQ(released_now(second), std::nullopt);
    EXPECT_EQ(widgets_, 1);
    EXPECT_EQ(count_ui<uev::TranscriptClear>(), 1u);
}

// The store's answer decides: a workflow step's or a sub-agent's chat is released with the reason.
TEST_F(KiroStoreReads, ASideSessionFoundOffTheActorIsReleased) {
    struct Case {
        const char* what;
        const char* meta;
    };
    const std::vector<Case> cases = {
        {"a workflow step", R"("_meta":{"kiro":{"workflow":{"id":"w1"}}})"},
        {"a sub-agent", R"("_meta":{"kiro":{"serverSession":{"role":"subagent"}}})"},
    };
    int n = 0;
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string chat = "side-" + std::to_string(n++);
        store_.session({"/work/p"}, chat).meta(c.meta);
        auto pick = settings_;
        pick.agents.kiro.ide_chat = chat;
        settings_tx_->send(pick);
        auto side = hook(chat);
        std::optional<std::string> why;
        ASSERT_TRUE(eventually([&] { return (why = released_now(side)).has_value(); }));
        EXPECT_EQ(why, "a workflow step or sub-agent session");
    }
    EXPECT_EQ(widgets_, 0);
}

TEST_F(KiroStoreReads, AContinuedChatsModelIsReadOffTheActor) {
    store_.session({"/work/p"}, "sess_chat").meta(R"("modelId":" claude-opus ")");
    PoolHeld pool(rt_);
    ASSERT_TRUE(pool.held());
    auto connecting = boost::asio::co_spawn(
        rt_.executor(), handle_.connect(ConnectRequest{ui::AgentBrand::Kiro, "/work/p", "chat", true}),
        boost::asio::use_future);
    ASSERT_TRUE(actor_answers());
    EXPECT_TRUE(models().empty()) << "the connect read the chat's folder on the actor";
    EXPECT_EQ(count_ui<uev::TranscriptClear>(), 0u);

    pool.open();
    ASSERT_EQ(connecting.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(connecting.get());
    EXPECT_EQ(models(), std::vector<std::optional<std::string>>{"claude-opus"});
}

}  // namespace
}  // namespace mrm::desktop::session::testing
