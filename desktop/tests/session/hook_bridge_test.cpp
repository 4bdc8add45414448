// The Kiro IDE through the hook socket: a scripted stop hook (this test plays `mrm hook`) is held
// by the chat's connector, answered with the user's spoken prompt, and a later one is released
// when the user disconnects. The "Kiro IDE voice" setting puts the hook file in place and takes it
// away, with a toast when it cannot.
#include "session/session_support.hpp"

#include <mrm/agents/kiro/hook_file.hpp>
#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/process.hpp>
#include <mrm/types/pipe/codec.hpp>

#include <poll.h>
#include <unistd.h>

#include <fstream>

namespace mrm::desktop::session::testing {
namespace {

namespace ipc = platform::ipc;
namespace pipe = types::pipe;

// One stop hook: connects, says which chat stopped, and reads murmel's one answer.
class ScriptedHook {
  public:
    ScriptedHook(fs::path const& socket, std::string const& session) {
        for (int i = 0; i < 2000 && !fd_; ++i) {
            if (auto fd = ipc::connect_socket(socket)) {
                fd_ = std::move(*fd);
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        pipe::hook_to_app::Stop stop{pipe::kProtocolVersion, static_cast<std::uint32_t>(::getpid()), session,
                                     "/work/p"};
        auto line = pipe::encode_line(pipe::HookToApp(stop));
        EXPECT_TRUE(fd_ && line);
        if (fd_ && line) {
            EXPECT_EQ(::write(fd_.get(), line->data(), line->size()), static_cast<ssize_t>(line->size()));
        }
    }
    // The answer line, or none when nothing came within the guard.
    std::optional<pipe::AppToHook> answer() {
        std::string got;
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (got.find('\n') == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{fd_.get(), POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char buf[4096];
            const auto n = ::read(fd_.get(), buf, sizeof buf);
            if (n <= 0) break;
            got.append(buf, static_cast<std::size_t>(n));
        }
        auto nl = got.find('\n');
        if (nl == std::string::npos) return std::nullopt;
        auto msg = pipe::parse_message<pipe::AppToHook>(std::string_view(got).substr(0, nl));
        if (!msg) return std::nullopt;
        return *msg;
    }

  private:
    platform::UniqueFd fd_;
};

class HookBridgeTest : public SessionTest {
  protected:
    void SetUp() override {
        ::setenv("KIRO_HOME", (dir_ / "kiro").c_str(), 1);
        settings_.agents.kiro.ide_voice = true;
        settings_.agents.kiro.ide_chat = "chat-a";
        platform::DataRoots roots;
        roots.runtime = dir_ / "run";
        socket_ = ipc::hook_socket(roots);
        start([this](SessionConfig& cfg) {
            ipc::ServerConfig server;
            server.path = socket_;
            server.allowed_clients = {platform::current_exe().value()};  // this test plays mrm
            cfg.hook_socket = std::move(server);
            cfg.show_widget = [this] { ++widgets_; };
        });
    }
    void TearDown() override { ::unsetenv("KIRO_HOME"); }

    fs::path socket_;
    std::atomic<int> widgets_{0};
};

TEST_F(HookBridgeTest, AStopHookIsHeldAnsweredWithTheSpokenPromptAndReleased) {
    ScriptedHook first(socket_, "chat-a");
    ASSERT_TRUE(eventually([&] { return widgets_ == 1; }));
    ASSERT_TRUE(wait_ui<uev::Navigate>([](auto const& n) { return n.screen == ui::Screen::Session; }));

    // The user speaks: the held hook carries the words into Kiro's next turn.
    ASSERT_TRUE(
        voice_->events.try_send(VoiceEvent{conv::engine::SttEvent{conv::engine::stt::StartOfTurn{0}}}));
    ASSERT_TRUE(voice_->events.try_send(VoiceEvent{
        conv::engine::SttEvent{conv::engine::stt::EndOfTurn{"please run the unit tests", 0.95f, 0}}}));
    auto injected = first.answer();
    ASSERT_TRUE(injected);
    auto const* inject = std::get_if<pipe::app_to_hook::Inject>(&*injected);
    ASSERT_TRUE(inject);
    EXPECT_NE(inject->text.find("please run the unit tests"), std::string::npos) << inject->text;

    // Kiro's next turn end is held by the same connector; the user's disconnect releases it.
    ScriptedHook second(socket_, "chat-a");
    auto other = ScriptedHook(socket_, "chat-b").answer();
    ASSERT_TRUE(other);
    EXPECT_EQ(*other, pipe::AppToHook(pipe::app_to_hook::Release{"not the Kiro chat picked for voice"}));
    send(ui::cmd::Disconnect{});
    auto released = second.answer();
    ASSERT_TRUE(released);
    EXPECT_TRUE(std::holds_alternative<pipe::app_to_hook::Release>(*released));
    EXPECT_EQ(widgets_, 1);
}

TEST(IdeHookSetting, InstallsAndRemovesTheHookFileWithItsToasts) {
    rt::Runtime runtime;
    std::string tmpl = (fs::temp_directory_path() / "mrm-idehook-XXXXXX").string();
    const fs::path dir = ::mkdtemp(tmpl.data());
    const fs::path home = dir / "kiro";
    const fs::path companion = dir / "bin" / "mrm";
    fs::create_directories(companion.parent_path());
    std::ofstream(companion) << "#!/bin/sh\n";
    auto env = [home](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "KIRO_HOME") return home.string();
        return std::nullopt;
    };
    std::mutex mu;
    std::vector<ui::Toast> toasts;
    auto toast = [&](ui::Toast t) {
        std::lock_guard lock(mu);
        toasts.push_back(std::move(t));
    };
    const auto file = agents::kiro::hook_path(home);

    types::settings::Settings off{};
    auto on = off;
    on.agents.kiro.ide_voice = true;
    {
        auto [tx, rx] = rt::watch<types::settings::Settings>(off);
        follow_ide_hook_setting(runtime, std::move(rx), toast, companion, env);
        EXPECT_FALSE(fs::exists(file));  // off and nothing there: "not installed", no toast
        tx.send(on);
        ASSERT_TRUE(eventually([&] { return fs::exists(file); }));
        tx.send(off);
        ASSERT_TRUE(eventually([&] { return !fs::exists(file); }));
    }
    {
        std::lock_guard lock(mu);
        EXPECT_TRUE(toasts.empty());
    }
    // Without the companion beside the program the setting cannot be honoured: the red toast.
    auto [tx, rx] = rt::watch<types::settings::Settings>(on);
    follow_ide_hook_setting(runtime, std::move(rx), toast, dir / "missing" / "mrm", env);
    {
        std::lock_guard lock(mu);
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts[0].id, "kiro-ide-hook");
        EXPECT_EQ(toasts[0].title, "Couldn't set up Kiro IDE voice");
        EXPECT_EQ(toasts[0].text, "mrm is missing next to murmel");
        EXPECT_EQ(toasts[0].tone, ui::ToastTone::Red);
    }
    EXPECT_FALSE(fs::exists(file));
    runtime.shutdown();
    fs::remove_all(dir);
}

}  // namespace
}  // namespace mrm::desktop::session::testing
