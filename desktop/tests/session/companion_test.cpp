// The companion socket: a scripted `mrm kiro` connects, its Kiro CLI session becomes the session
// actor's connection and the registry's current companion, and leaves the registry when its
// socket closes; hellos that name another process or an unusable folder are refused; a failed
// bind or accept is retried rather than ending the socket for the run.
#include "session/companion.hpp"
#include "kiro_companion/scripted_companion.hpp"
#include "kiro_store/fake_store.hpp"
#include "session/registry.hpp"
#include "session/session_support.hpp"

#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/process.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <future>

namespace mrm::desktop::session::testing {
namespace {

namespace ipc = platform::ipc;
namespace kiro = agents::kiro;
namespace m2a = types::pipe::mrm_to_app;
namespace a2m = types::pipe::app_to_mrm;
using agents::testing::ScriptedCompanion;

constexpr std::uint32_t kChild = 4243, kTui = 4244, kOtherChild = 4253;
const std::string kLockStart = "2026-12-17T08:00:00Z";

std::uint32_t my_pid() {
    return static_cast<std::uint32_t>(::getpid());
}

m2a::Hello hello_of(std::uint32_t mrm_pid, std::string cwd = "/work/demo") {
    m2a::Hello h;
    h.mrm_pid = mrm_pid;
    h.child_pid = kChild;
    h.tui_pid = kTui;
    h.cwd = std::move(cwd);
    h.args = {"chat"};
    return h;
}

// One byte with room for one descriptor beside it, for passing a socket between processes. It lives
// on the stack, so the forked child can use it too.
struct FdMessage {
    char byte = 0;
    iovec iov{&byte, 1};
    alignas(cmsghdr) char buf[CMSG_SPACE(sizeof(int))] = {};
    msghdr msg{};
    FdMessage() {
        msg.msg_iov = &iov;
        msg.msg_iovlen = 1;
        msg.msg_control = buf;
        msg.msg_controllen = sizeof(buf);
    }
    FdMessage(FdMessage const&) = delete;
    FdMessage& operator=(FdMessage const&) = delete;
};

// A companion connected from a child process, so it has a pid of its own: the child connects,
// passes its end over and waits until this is destroyed.
class ForkedCompanion {
  public:
    static std::optional<ForkedCompanion> connect(std::filesystem::path const& socket) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string path = socket.string();
        if (path.size() >= sizeof(addr.sun_path)) return std::nullopt;
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        int pass[2], hold[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pass) != 0) return std::nullopt;
        if (::pipe2(hold, O_CLOEXEC) != 0) return std::nullopt;
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only system calls here: the parent has threads.
            ::close(pass[0]);
            ::close(hold[1]);
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) ::_exit(1);
            FdMessage m;
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
            c->cmsg_level = SOL_SOCKET;
            c->cmsg_type = SCM_RIGHTS;
            c->cmsg_len = CMSG_LEN(sizeof(int));
            std::memcpy(CMSG_DATA(c), &fd, sizeof(int));
            if (::sendmsg(pass[1], &m.msg, 0) != 1) ::_exit(1);
            (void)::read(hold[0], &m.byte, 1);
            ::_exit(0);
        }
        ::close(pass[1]);
        ::close(hold[0]);
        platform::UniqueFd from(pass[0]);
        ForkedCompanion out(pid, platform::UniqueFd(hold[1]));
        if (pid < 0) return std::nullopt;
        FdMessage m;
        if (::recvmsg(from.get(), &m.msg, MSG_CMSG_CLOEXEC) != 1) return std::nullopt;
        cmsghdr* c = CMSG_FIRSTHDR(&m.msg);
        if (!c || c->cmsg_type != SCM_RIGHTS) return std::nullopt;
        int fd = -1;
        std::memcpy(&fd, CMSG_DATA(c), sizeof(int));
        out.companion.emplace(platform::UniqueFd(fd));
        return out;
    }
    ForkedCompanion(ForkedCompanion&& o) noexcept
        : companion(std::move(o.companion)), pid_(std::exchange(o.pid_, -1)), hold_(std::move(o.hold_)) {}
    ~ForkedCompanion() {
        hold_.reset();
        if (pid_ > 0) (void)::waitpid(pid_, nullptr, 0);
    }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }

    std::optional<ScriptedCompanion> companion;

  private:
    ForkedCompanion(pid_t pid, platform::UniqueFd hold) : pid_(pid), hold_(std::move(hold)) {}
    pid_t pid_ = -1;
    platform::UniqueFd hold_;
};

class CompanionTest : public SessionTest {
  protected:
    CompanionTest() {
        auto s = store_.session({"/work/demo"}, "sess_demo");
        s.meta(R"("title":"Fix the login test")").lock(kChild, kLockStart);
        roots_.runtime = dir_ / "run";
        socket_.path = ipc::companion_socket(roots_);
        socket_.allowed_clients = {platform::current_exe().value()};  // this test plays mrm
        attach_.kiro_home = store_.home();
        attach_.poll_interval = 20ms;
        attach_.hello_timeout = 2s;
        attach_.tail = kiro::TailOptions{.poll = 20ms, .debounce = 5ms, .from_start = false};
        const auto started = kiro::liveness::parse_timestamp(kLockStart).value();
        attach_.probe = std::make_shared<const kiro::ProcessProbe>(
            agents::testing::fake_probe({{kChild, "kiro-cli", started}}));
        attach_.descendants = [](std::uint32_t) { return std::vector<std::uint32_t>{}; };
    }

    void start_with_server() {
        start([this](SessionConfig& cfg) {
            cfg.registry = registry_;
            cfg.companions = CompanionServer{socket_, attach_, Backoff{20ms, 100ms}};
        });
    }
    bool connected_to(std::string const& session) {
        return wait_ui<uev::Conn>([&](auto const& c) {
                   return c.conn && c.conn->session_id == session && c.conn->how == ui::ConnHow::MrmWrapper;
               })
            .has_value();
    }
    // Says hello and ready, and waits until murmel has read them.
    static bool greet(ScriptedCompanion& companion, m2a::Hello const& hello) {
        return companion.send(hello) && companion.send(m2a::Ready{}) && companion.sync();
    }
    // Reads what murmel wrote until the companion has been told these aside notices, in order.
    // Notices come from the session actor, not in step with the connection's answers: a bound in
    // time, not in round trips, holds on a loaded machine too.
    static bool told(ScriptedCompanion& companion, std::vector<bool> const& asides) {
        const auto end = std::chrono::steady_clock::now() + 20s;
        while (companion.asides().size() < asides.size() && std::chrono::steady_clock::now() < end)
            if (!companion.sync()) break;
        return companion.asides() == asides;
    }
    std::expected<void, CmdError> attach_companion_row() {
        return run(handle_.attach(AttachRequest{"sess_demo", ui::ConnHow::MrmWrapper, "/work/demo"}));
    }

    agents::testing::FakeKiroStore store_;
    platform::DataRoots roots_;
    ipc::ServerConfig socket_;
    kiro::KiroAttachOptions attach_;
    std::shared_ptr<MrmRegistry> registry_ = std::make_shared<MrmRegistry>();
};

TEST_F(CompanionTest, ACompanionBecomesTheConnectionUntilItsSocketCloses) {
    start_with_server();
    auto companion = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(companion);
    // The session may be found, and shown connected, before the follow loop has read the
    // companion's ready; a prompt it gets before that is refused as not ready.
    ASSERT_TRUE(greet(*companion, hello_of(my_pid())));

    // Its Kiro session is the current connection, and it is the registry's current companion.
    ASSERT_TRUE(connected_to("sess_demo"));
    ASSERT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));
    auto rows = registry_->snapshot([](std::uint32_t) { return std::vector<std::uint32_t>{}; });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].peer, (MrmPeer{"/work/demo", kChild, kTui, my_pid()}));
    EXPECT_TRUE(rows[0].is_current);
    EXPECT_EQ(
        attach_companion_row(),
        std::unexpected(CmdError::busy("murmel is already connected to a mrm session. Disconnect first.")));

    // A typed prompt reaches the companion's terminal.
    send(ui::cmd::TypedPrompt{"fix the login test"});
    auto typed = companion->next();
    ASSERT_TRUE(typed);
    auto const* inject = std::get_if<a2m::Inject>(&*typed);
    ASSERT_TRUE(inject);
    EXPECT_EQ(inject->text, "fix the login test");
    ASSERT_TRUE(companion->send(m2a::Ack{inject->id, true, std::nullopt}));
    ASSERT_TRUE(companion->sync());

    // The companion goes away: the registry is empty again and the row has its hint back.
    companion->hang_up();
    ASSERT_TRUE(eventually([&] { return registry_->size() == 0; }));
    EXPECT_FALSE(registry_->current());
    EXPECT_EQ(attach_companion_row(),
              std::unexpected(
                  CmdError::invalid("Start Kiro with `mrm kiro` and murmel will pick it up automatically.")));
}

// The line to a companion breaks while it (and its Kiro) runs on: murmel says it lost the connection,
// never that Kiro ended, and the companion's reconnection is followed again, the conversation on
// screen kept (it goes on: the banner says so).
TEST_F(CompanionTest, ALostLineToARunningCompanionIsToldAndItsReturnFollowed) {
    const auto started = kiro::liveness::parse_timestamp(kLockStart).value();
    attach_.probe = std::make_shared<const kiro::ProcessProbe>(
        agents::testing::fake_probe({{kChild, "kiro-cli", started}, {my_pid(), "mrm", started}}));
    start_with_server();
    auto first = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(greet(*first, hello_of(my_pid())));
    ASSERT_TRUE(connected_to("sess_demo"));
    first->hang_up();
    const auto lost = wait_ui<uev::Banner>([](auto const& b) { return b.banner.has_value(); });
    ASSERT_TRUE(lost);
    EXPECT_EQ(lost->banner->title, "Lost the connection to Kiro in its terminal");
    const std::size_t before = ui_events().size();

    auto again = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(again);
    ASSERT_TRUE(greet(*again, hello_of(my_pid())));
    ASSERT_TRUE(eventually([&] {
        auto const all = ui_events();
        for (std::size_t i = before; i < all.size(); ++i)
            if (auto const* b = std::get_if<uev::Banner>(&all[i]); b && !b->banner) return true;
        return false;
    }));
    EXPECT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));
    auto const all = ui_events();
    for (std::size_t i = before; i < all.size(); ++i)
        EXPECT_FALSE(std::holds_alternative<uev::TranscriptClear>(all[i])) << "the transcript was cleared";
}

// The line is lost while the companion runs, and then it ends (the user quit Kiro in its terminal):
// the banner that says Kiro still runs there gives way to the one of Kiro's ordinary end.
TEST_F(CompanionTest, ACompanionThatEndsWhileItsLineIsLostIsToldAsEnded) {
    const auto started = kiro::liveness::parse_timestamp(kLockStart).value();
    auto runs = std::make_shared<std::atomic<bool>>(true);
    const auto fixed =
        agents::testing::fake_probe({{kChild, "kiro-cli", started}, {my_pid(), "mrm", started}});
    kiro::ProcessProbe probe;
    probe.image_name = [runs, fixed](std::uint32_t pid) -> std::optional<std::string> {
        if (!runs->load()) return std::nullopt;
        return fixed.image_name(pid);
    };
    probe.start_ms = fixed.start_ms;
    attach_.probe = std::make_shared<const kiro::ProcessProbe>(std::move(probe));
    start_with_server();
    auto companion = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(companion);
    ASSERT_TRUE(greet(*companion, hello_of(my_pid())));
    ASSERT_TRUE(connected_to("sess_demo"));
    companion->hang_up();
    ASSERT_TRUE(wait_ui<uev::Banner>([](auto const& b) {
        return b.banner && b.banner->title == "Lost the connection to Kiro in its terminal";
    }));

    runs->store(false);
    const auto ended = wait_ui<uev::Banner>(
        [](auto const& b) { return b.banner && b.banner->title == "Kiro ended in its terminal"; });
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->banner->text,
              "No exit code \u00b7 your conversation is saved. Run mrm kiro again to keep talking.");
}

// Two companions at once: the second takes the session over; the first is kept open and
// answered but not followed, and when it reconnects it does not take the session back.
TEST_F(CompanionTest, ASecondCompanionTakesOverAndTheFirstStaysAside) {
    auto other = store_.session({"/work/other"}, "sess_other");
    other.meta(R"("title":"Tidy the build")").lock(kOtherChild, kLockStart);
    const auto started = kiro::liveness::parse_timestamp(kLockStart).value();
    attach_.probe = std::make_shared<const kiro::ProcessProbe>(
        agents::testing::fake_probe({{kChild, "kiro-cli", started}, {kOtherChild, "kiro-cli", started}}));
    start_with_server();

    auto first = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(greet(*first, hello_of(my_pid())));
    ASSERT_TRUE(connected_to("sess_demo"));
    ASSERT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));
    const std::size_t first_followed = ui_events().size();

    auto forked = ForkedCompanion::connect(socket_.path);
    ASSERT_TRUE(forked && forked->companion);
    auto& second = *forked->companion;
    m2a::Hello second_hello = hello_of(forked->pid(), "/work/other");
    second_hello.child_pid = kOtherChild;
    ASSERT_TRUE(greet(second, second_hello));
    ASSERT_TRUE(connected_to("sess_other"));
    ASSERT_TRUE(eventually([&] { return registry_->current() == forked->pid(); }));
    const std::size_t taken_over = ui_events().size();
    {
        // Another companion's session is another conversation: the first one's goes off the screen.
        auto const events = ui_events();
        EXPECT_TRUE(
            std::any_of(events.begin() + static_cast<std::ptrdiff_t>(first_followed), events.end(),
                        [](auto const& e) { return std::holds_alternative<uev::TranscriptClear>(e); }));
    }

    // The first is still open and answered, and still registered, just not current.
    ASSERT_TRUE(first->sync());
    auto is_current = [&](std::uint32_t pid) {
        for (auto const& row :
             registry_->snapshot([](std::uint32_t) { return std::vector<std::uint32_t>{}; }))
            if (row.peer.mrm_pid == pid) return std::optional<bool>(row.is_current);
        return std::optional<bool>();
    };
    EXPECT_EQ(is_current(my_pid()), false);
    EXPECT_EQ(is_current(forked->pid()), true);
    // The first is told that it was followed, then set aside, while its connection lasts: its
    // reconnect below replaces that connection, and a notice still on its way then goes nowhere.
    EXPECT_TRUE(told(*first, {false, true})) << ::testing::PrintToString(first->asides());

    // The first companion loses its connection and reconnects, as it does after its pause: it is
    // held again, aside, and the session stays with the second.
    auto again = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(again);
    m2a::Hello again_hello = hello_of(my_pid());
    again_hello.tui_pid = kTui + 100;  // tells the new registration from the old one
    ASSERT_TRUE(again->send(again_hello));
    ASSERT_TRUE(again->send(m2a::Ready{}));
    ASSERT_TRUE(eventually([&] {
        for (auto const& row :
             registry_->snapshot([](std::uint32_t) { return std::vector<std::uint32_t>{}; }))
            if (row.peer.mrm_pid == my_pid() && row.peer.tui_pid == kTui + 100) return true;
        return false;
    }));
    ASSERT_TRUE(again->sync());
    first->hang_up();

    // What the user says goes to the second companion only.
    send(ui::cmd::TypedPrompt{"tidy the build"});
    auto typed = second.next();
    ASSERT_TRUE(typed);
    auto const* inject = std::get_if<a2m::Inject>(&*typed);
    ASSERT_TRUE(inject);
    EXPECT_EQ(inject->text, "tidy the build");
    ASSERT_TRUE(second.send(m2a::Ack{inject->id, true, std::nullopt}));
    ASSERT_TRUE(second.sync());
    ASSERT_TRUE(again->sync());
    EXPECT_FALSE(again->next(10ms)) << "a companion kept aside was sent something";
    EXPECT_TRUE(told(*again, {true})) << ::testing::PrintToString(again->asides());
    EXPECT_TRUE(told(second, {false})) << ::testing::PrintToString(second.asides());
    EXPECT_EQ(registry_->current(), forked->pid());
    auto const events = ui_events();
    for (std::size_t i = taken_over; i < events.size(); ++i)
        if (auto const* c = std::get_if<uev::Conn>(&events[i])) {
            EXPECT_TRUE(!c->conn || c->conn->session_id == "sess_other") << "the followed session changed";
        }

    // The kept-aside companion exits: it leaves the registry; the second stays current.
    again->hang_up();
    ASSERT_TRUE(eventually([&] { return registry_->size() == 1; }));
    EXPECT_EQ(registry_->current(), forked->pid());
}

// The user's Disconnect sticks: the companion is held aside, not closed, and stays aside when
// its connection ends on either side and it comes back. Picking its row on Home takes it back:
// its kept connection is ended and the companion's next connection is followed.
TEST_F(CompanionTest, DisconnectSticksUntilTheRowIsPicked) {
    start_with_server();
    auto first = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(first);
    ASSERT_TRUE(greet(*first, hello_of(my_pid())));
    ASSERT_TRUE(connected_to("sess_demo"));
    ASSERT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));

    send(ui::cmd::Disconnect{});
    ASSERT_TRUE(eventually([&] { return !registry_->current(); }));
    ASSERT_TRUE(first->sync()) << "the companion's connection was closed";
    // Its terminal is told, so the user there knows their voice no longer goes to it.
    EXPECT_TRUE(told(*first, {false, true})) << ::testing::PrintToString(first->asides());
    const std::size_t let_go = ui_events().size();
    auto followed_since = [&](std::size_t from) {
        auto const events = ui_events();
        for (std::size_t i = from; i < events.size(); ++i)
            if (auto const* c = std::get_if<uev::Conn>(&events[i]); c && c->conn) return true;
        return false;
    };
    auto registered_with_tui = [&](std::uint32_t tui) {
        return eventually([&] {
            for (auto const& row :
                 registry_->snapshot([](std::uint32_t) { return std::vector<std::uint32_t>{}; }))
                if (row.peer.mrm_pid == my_pid() && row.peer.tui_pid == tui) return row.is_aside;
            return false;
        });
    };
    auto comes_back = [&](std::uint32_t tui) {
        auto c = ScriptedCompanion::connect(socket_.path);
        m2a::Hello h = hello_of(my_pid());
        h.tui_pid = tui;  // tells the new registration from the old one
        if (c && !greet(*c, h)) c.reset();
        return c;
    };

    // The companion's side ends and it reconnects: still aside.
    first->hang_up();
    auto second = comes_back(kTui + 1);
    ASSERT_TRUE(second);
    ASSERT_TRUE(registered_with_tui(kTui + 1));
    ASSERT_TRUE(second->sync());
    EXPECT_TRUE(told(*second, {true})) << ::testing::PrintToString(second->asides());

    // Murmel's side ends (a line past the limit) and it reconnects: still aside.
    ASSERT_TRUE(second->send_raw(std::string(types::pipe::kMaxLineBytes + 1, 'x')));
    ASSERT_TRUE(second->wait_for_end());
    auto third = comes_back(kTui + 2);
    ASSERT_TRUE(third);
    ASSERT_TRUE(registered_with_tui(kTui + 2));
    ASSERT_TRUE(third->sync());
    EXPECT_FALSE(registry_->current());
    EXPECT_FALSE(followed_since(let_go)) << "a companion the user disconnected was followed again";

    // Picked on Home: its kept connection ends, and the one it comes back on is followed.
    ASSERT_EQ(attach_companion_row(), (std::expected<void, CmdError>{}));
    ASSERT_TRUE(third->wait_for_end());
    auto fourth = comes_back(kTui + 3);
    ASSERT_TRUE(fourth);
    ASSERT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));
    EXPECT_TRUE(eventually([&] { return followed_since(let_go); }));
    EXPECT_TRUE(told(*fourth, {false})) << ::testing::PrintToString(fourth->asides());
}

// A set-aside companion that ends takes its aside mark with it when its connection ends, whether
// it said so (its agent exited) or its process is simply gone.
// The user picks a set-aside companion on Home while its reconnection is on its way to the session
// (registered as aside, not yet kept): that connection is followed, not kept aside for good.
TEST_F(CompanionTest, APickWhileTheAsideCompanionReconnectsIsFollowed) {
    start_with_server();
    const auto pid = my_pid();
    registry_->hold_aside(pid);
    const auto ticket = registry_->register_peer(MrmPeer{"/work/demo", std::nullopt, kTui, pid});
    registry_->take_back(pid);  // the pick, while no kept connection stands for it
    auto script = std::make_shared<ScriptedConnector::Script>();
    auto connector = ScriptedConnector::make(script);
    auto events = connector->events;  // the connection stays up
    ASSERT_TRUE(
        run(handle_.keep_aside(agents::Connection(std::move(connector)), ConnectorInfo{"/work/demo", {}},
                               CompanionId{pid, ticket, {}, std::nullopt})));
    EXPECT_TRUE(eventually([&] { return registry_->current() == pid; })) << "the session follows it";
    EXPECT_FALSE(registry_->set_aside(pid));
}

TEST_F(CompanionTest, ASetAsideCompanionThatEndsIsForgottenAtOnce) {
    start_with_server();
    auto set_aside = [&](ScriptedCompanion& companion, std::uint32_t pid) {
        m2a::Hello hello = hello_of(pid);
        if (!greet(companion, hello) || !eventually([&] { return registry_->current() == pid; }))
            return false;
        send(ui::cmd::Disconnect{});
        return eventually([&] { return !registry_->current(); }) && companion.sync() &&
               registry_->aside_marks() == 1;
    };

    // It says its agent exited, then hangs up, while its process still runs.
    auto exiting = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(exiting);
    ASSERT_TRUE(set_aside(*exiting, my_pid()));
    ASSERT_TRUE(exiting->send(m2a::Exit{0}));
    exiting->hang_up();
    EXPECT_TRUE(eventually([&] { return registry_->aside_marks() == 0; }));

    // Its process ends first, and then its connection.
    auto forked = ForkedCompanion::connect(socket_.path);
    ASSERT_TRUE(forked && forked->companion);
    ASSERT_TRUE(set_aside(*forked->companion, forked->pid()));
    forked.reset();
    EXPECT_TRUE(eventually([&] { return registry_->aside_marks() == 0 && registry_->size() == 0; }));
}

// A companion row's lookup reads Kiro's store away from the actor: a lock that takes its time to
// open (a FIFO here, as a stalled disk would) does not hold up the next request.
TEST_F(CompanionTest, TheRowsLookupDoesNotHoldTheActor) {
    auto slow = store_.session({"/work/slow"}, "sess_slow");
    slow.meta(R"("title":"Slow")");
    const auto lock = slow.dir() / ".lock";
    ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
    start_with_server();
    auto pending = boost::asio::co_spawn(
        rt_.executor(), handle_.attach(AttachRequest{"sess_slow", ui::ConnHow::MrmWrapper, "/work/slow"}),
        boost::asio::use_future);
    auto next = boost::asio::co_spawn(rt_.executor(),
                                      handle_.attach(AttachRequest{"sess_old", ui::ConnHow::NativeAcp, {}}),
                                      boost::asio::use_future);
    const bool answered = next.wait_for(20s) == std::future_status::ready;
    // Let the lookup go: a writer that comes and goes leaves it an empty lock.
    for (int i = 0; i < 2000 && pending.wait_for(10ms) != std::future_status::ready; ++i)
        if (const int fd = ::open(lock.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC); fd >= 0) ::close(fd);
    ASSERT_TRUE(answered) << "the actor waited for the store";
    EXPECT_EQ(next.get(), std::unexpected(CmdError::invalid(
                              "This is a past conversation \u2014 use Connect to start a native session.")));
    ASSERT_EQ(pending.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(pending.get(), std::unexpected(CmdError::invalid(
                                 "Start Kiro with `mrm kiro` and murmel will pick it up automatically.")));
}

TEST_F(CompanionTest, HellosThatDoNotCheckOutAreRefused) {
    start_with_server();
    struct Case {
        const char* what;
        m2a::Hello hello;
    };
    const std::vector<Case> refused = {
        {"a hello naming another process", hello_of(my_pid() + 1)},
        {"the same again, as its companion reconnects", hello_of(my_pid() + 1)},
        {"a relative cwd", hello_of(my_pid(), "work/demo")},
        {"the same again, as its companion reconnects", hello_of(my_pid(), "work/demo")},
        {"the current folder of a companion whose folder was deleted", hello_of(my_pid(), ".")},
        {"a cwd with a control character", hello_of(my_pid(), "/work/de\nmo")},
        {"a cwd that is not normalised", hello_of(my_pid(), "/work/../demo")},
    };
    for (auto const& c : refused) {
        SCOPED_TRACE(c.what);
        auto companion = ScriptedCompanion::connect(socket_.path);
        ASSERT_TRUE(companion);
        ASSERT_TRUE(companion->send(c.hello));
        // Dropped, never registered, never installed; the next companion is accepted.
        EXPECT_TRUE(companion->wait_for_end());
        EXPECT_EQ(registry_->size(), 0u);
    }
    EXPECT_EQ(count_ui<uev::TranscriptClear>(), 0u);

    auto good = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(good);
    ASSERT_TRUE(good->send(hello_of(my_pid())));
    ASSERT_TRUE(connected_to("sess_demo"));
    // The registry marks it current once the attach has answered, a moment after the connection shows.
    EXPECT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));
}

// A refused companion connects again about every second while it runs: its refusal is warned of
// once per companion and folder, in a memory that stays bounded however many come.
TEST(RefusedPeers, WarnsOncePerCompanionAndFolder) {
    RefusedPeers refused;
    const struct {
        std::uint32_t pid;
        const char* cwd;
        bool first;
    } steps[] = {
        {7, ".", true}, {7, ".", false}, {7, "work", true},
        {8, ".", true}, {8, ".", false}, {7, "work", false},
    };
    for (auto const& s : steps) EXPECT_EQ(refused.first(s.pid, s.cwd), s.first) << s.pid << " " << s.cwd;
    for (std::uint32_t pid = 100; pid < 200; ++pid) EXPECT_TRUE(refused.first(pid, "."));
    EXPECT_TRUE(refused.first(7, "."));  // long forgotten
}

// Each hello is awaited on its own: companions that say nothing do not hold up one that does.
TEST_F(CompanionTest, ASilentCompanionDoesNotHoldUpTheNext) {
    attach_.hello_timeout = 10min;  // so only serving them side by side lets the last one in
    start_with_server();
    std::vector<ScriptedCompanion> silent;
    for (int i = 0; i < 3; ++i) {
        auto c = ScriptedCompanion::connect(socket_.path);
        ASSERT_TRUE(c);
        silent.push_back(std::move(*c));
    }
    auto good = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(good);
    ASSERT_TRUE(good->send(hello_of(my_pid())));
    ASSERT_TRUE(connected_to("sess_demo"));
    // The registry marks it current once the attach has answered, a moment after the connection shows.
    EXPECT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));
    EXPECT_EQ(registry_->size(), 1u);
}

// A listener whose accept fails once.
class FailingListener final : public CompanionListener {
  public:
    rt::Task<std::expected<ipc::AcceptedClient, std::error_code>> accept() override {
        co_return std::unexpected(std::make_error_code(std::errc::too_many_files_open));
    }
};

TEST_F(CompanionTest, AFailedBindOrAcceptIsRetried) {
    start();
    auto binds = std::make_shared<std::atomic<int>>(0);
    auto real = socket_listener(rt_.executor(), socket_);
    CompanionTaskSetup setup{
        &rt_,
        &rt_.clock(),
        [binds, real]() -> std::expected<std::unique_ptr<CompanionListener>, std::error_code> {
            switch (++*binds) {
                case 1:
                    return std::unexpected(std::make_error_code(std::errc::address_in_use));
                case 2:
                    return std::make_unique<FailingListener>();
                default:
                    return real();
            }
        },
        socket_.path.string(),
        attach_,
        Backoff{10ms, 40ms},
        registry_,
        handle_};
    rt::spawn(rt_.make_strand(), companion_task(std::move(setup)));
    auto companion = ScriptedCompanion::connect(socket_.path);
    ASSERT_TRUE(companion);
    ASSERT_TRUE(companion->send(hello_of(my_pid())));
    ASSERT_TRUE(connected_to("sess_demo"));
    EXPECT_EQ(binds->load(), 3);
    EXPECT_TRUE(eventually([&] { return registry_->current() == my_pid(); }));

    // Once the actor has stopped, a companion is not kept in the registry.
    run(handle_.shutdown());
    companion->hang_up();
    ASSERT_TRUE(eventually([&] { return registry_->size() == 0; }));
}

}  // namespace
}  // namespace mrm::desktop::session::testing
