// The Kiro CLI attach connector against a scripted companion: the companion's socket lines are
// played by the test, Kiro's store is a temporary folder laid out like Kiro's own, and the replies
// are followed from its messages.jsonl.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mrm/platform/ipc/local_socket.hpp>
#include <mrm/platform/paths.hpp>
#include <mrm/platform/process.hpp>

#include <mrm/testing/paths.hpp>
#include "../../../mrm-conversation/tests/golden.hpp"
#include "kiro/attach.hpp"
#include "kiro_companion/scripted_companion.hpp"
#include "kiro_store/fake_store.hpp"

namespace mrm::agents::kiro {
namespace {

namespace fs = std::filesystem;
namespace ipc = platform::ipc;
namespace pipe = types::pipe;
namespace m2a = types::pipe::mrm_to_app;
namespace a2m = types::pipe::app_to_mrm;
using namespace std::chrono_literals;
using Kind = ConnectorError::Kind;
using testing::ScriptedCompanion;
using types::permission::PermOptionKind;

constexpr std::uint32_t kFakeMrm = 4242, kChild = 4243, kTui = 4244;
constexpr auto kGuard = 20s;  // a hang guard only; nothing here waits that long when it works
const std::string kLockStart = "2026-12-17T08:00:00Z";

// ---- helpers ----

template <class T>
T await(std::future<T>& f) {
    if (f.wait_for(kGuard) != std::future_status::ready) {
        ADD_FAILURE() << "no answer within the hang guard";
        std::abort();  // a hung operation would hang the whole run
    }
    return f.get();
}

template <class T>
std::future<T> launch(rt::Runtime& rt, boost::asio::awaitable<T> task) {
    return boost::asio::co_spawn(rt.make_strand(), std::move(task), boost::asio::use_future);
}

// Every event the connector sends, kept as it arrives.
class EventLog {
  public:
    EventLog(rt::Runtime& rt, rt::Receiver<AgentEvent> rx) : st_(std::make_shared<State>()) {
        rt::spawn(rt.make_strand(), [st = st_, rx = std::move(rx)]() mutable -> rt::Task<void> {
            for (;;) {
                auto e = co_await rx.async_recv();
                std::lock_guard lock(st->mu);
                if (!e) {
                    st->ended = true;
                    st->cv.notify_all();
                    co_return;
                }
                st->events.push_back(std::move(*e));
                st->cv.notify_all();
            }
        });
    }
    // Waits for an event that matches, after the ones seen by earlier waits.
    bool wait_for(const std::function<bool(const AgentEvent&)>& match) {
        std::unique_lock lock(st_->mu);
        return st_->cv.wait_for(lock, kGuard, [&] {
            for (; seen_ < st_->events.size(); ++seen_)
                if (match(st_->events[seen_])) {
                    ++seen_;
                    return true;
                }
            return false;
        });
    }
    template <class E>
    bool wait_for() {
        return wait_for([](const AgentEvent& e) { return std::holds_alternative<E>(e); });
    }
    bool wait_end() {
        std::unique_lock lock(st_->mu);
        return st_->cv.wait_for(lock, kGuard, [&] { return st_->ended; });
    }
    std::vector<AgentEvent> all() const {
        std::lock_guard lock(st_->mu);
        return st_->events;
    }
    template <class E>
    std::vector<E> of() const {
        std::vector<E> out;
        for (const auto& e : all())
            if (auto* x = std::get_if<E>(&e)) out.push_back(*x);
        return out;
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<AgentEvent> events;
        bool ended = false;
    };
    std::shared_ptr<State> st_;
    std::size_t seen_ = 0;
};

m2a::Hello hello_of(std::uint32_t mrm_pid, std::string cwd = "/work/demo") {
    m2a::Hello h;
    h.mrm_pid = mrm_pid;
    h.child_pid = kChild;
    h.tui_pid = kTui;
    h.cwd = std::move(cwd);
    h.args = {"chat"};
    h.turn_dir = "/run/user/1000/murmel/77/turns";
    return h;
}

MrmToApp ack(std::string id, bool ok = true, std::optional<pipe::AckReason> reason = std::nullopt) {
    return m2a::Ack{std::move(id), ok, reason};
}
MrmToApp turn(pipe::TurnState s, std::optional<std::uint32_t> marker = kChild) {
    return m2a::Turn{s, marker};
}
MrmToApp screen(bool approval) {
    return m2a::Screen{approval, std::string(approval ? "Run this command? [y/t/n]" : "")};
}

template <class M>
std::optional<M> next_as(ScriptedCompanion& c) {
    auto m = c.next();
    if (!m) return std::nullopt;
    auto* x = std::get_if<M>(&*m);
    if (!x) return std::nullopt;
    return *x;
}

// A store with the Kiro CLI's running session, and the options that find it quickly.
struct Rig {
    testing::FakeKiroStore fake;
    rt::Runtime rt;
    rt::SystemClock clock{rt.executor()};
    KiroAttachOptions options;

    Rig() {
        options.kiro_home = fake.home();
        options.poll_interval = 20ms;
        options.tail = TailOptions{.poll = 20ms, .debounce = 5ms, .from_start = false};
        const auto started = liveness::parse_timestamp(kLockStart).value();
        options.probe =
            std::make_shared<const ProcessProbe>(testing::fake_probe({{kChild, "kiro-cli", started}}));
        options.descendants = [](std::uint32_t) { return std::vector<std::uint32_t>{}; };
    }
    // The loops of a dropped connector may still be on their way out: stop them before the clock goes.
    ~Rig() { rt.shutdown(); }

    testing::FakeKiroSession running_session(std::string name = "sess_demo") {
        auto s = fake.session({"/work/demo"}, std::move(name));
        s.meta(R"("title":"Fix the login test")").lock(kChild, kLockStart);
        s.record("m0", "user", R"("content":"an earlier prompt")");  // history: never narrated
        return s;
    }

    struct Attached {
        std::unique_ptr<KiroAttach> conn;
        ScriptedCompanion companion;
        std::unique_ptr<EventLog> events;
    };

    // A connection over a socket pair; the companion's hello is sent first.
    std::expected<Attached, ConnectorError> attach(std::optional<m2a::Hello> hello = hello_of(kFakeMrm),
                                                   std::string_view before = "") {
        int sv[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ipc::AcceptedClient client{platform::UniqueFd(sv[0]), kFakeMrm, "/opt/murmel/mrm"};
        ScriptedCompanion companion{platform::UniqueFd(sv[1])};
        if (!before.empty()) companion.send_raw(before);
        if (hello) companion.send(*hello);
        auto started = launch(rt, KiroAttach::start(rt, clock, std::move(client), options));
        auto conn = await(started);
        if (!conn) return std::unexpected(conn.error());
        auto log = std::make_unique<EventLog>(rt, (*conn)->take_events());
        return Attached{std::move(*conn), std::move(companion), std::move(log)};
    }
};

std::string dump(const std::vector<AgentEvent>& events, std::uint32_t mrm_pid) {
    const std::string pid = "mrm-" + std::to_string(mrm_pid) + "-";
    std::string out;
    for (const auto& e : events) {
        auto line = json::debug_string(e);
        for (auto at = line.find(pid); at != std::string::npos; at = line.find(pid, at))
            line.replace(at, pid.size(), "mrm-PID-");
        out += line + "\n";
    }
    return out;
}

// ---- the whole conversation through the real companion socket ----

TEST(KiroAttach, ScriptedCompanionTurnGoldenDump) {
    Rig rig;
    auto session = rig.running_session();

    platform::DataRoots roots;
    roots.runtime = rig.fake.root() / "run";
    ipc::ServerConfig cfg;
    cfg.path = ipc::companion_socket(roots);
    cfg.allowed_clients = {platform::current_exe().value()};  // this test plays mrm
    auto server = ipc::SocketServer::bind(rig.rt.executor(), cfg);
    ASSERT_TRUE(server) << server.error().message();
    auto accepted = launch(rig.rt, server->accept());
    auto companion = ScriptedCompanion::connect(cfg.path);
    ASSERT_TRUE(companion);
    auto client = await(accepted);
    ASSERT_TRUE(client) << client.error().message();

    // The hello: the connector knows the companion and finds its session in the store.
    const auto me = static_cast<std::uint32_t>(::getpid());
    ASSERT_TRUE(companion->send(hello_of(me)));
    auto started = launch(rig.rt, KiroAttach::start(rig.rt, rig.clock, std::move(*client), rig.options));
    auto conn = await(started);
    ASSERT_TRUE(conn) << conn.error().display();
    auto& c = **conn;
    EXPECT_EQ(c.kind(), ConnectorKind::KiroMrm);
    EXPECT_EQ(c.info(),
              (CompanionInfo{"/work/demo", {"chat"}, "/run/user/1000/murmel/77/turns", kChild, kTui, me}));
    EventLog events(rig.rt, c.take_events());
    ASSERT_TRUE(events.wait_for<ev::Meta>());
    ASSERT_TRUE(companion->send(m2a::Ready{}));
    ASSERT_TRUE(companion->sync());

    // A spoken prompt is typed in; the companion's acknowledgement gives its turn id.
    auto prompt = launch(rig.rt, c.send_prompt("fix the login test", PromptKind::Voice));
    auto inject = next_as<a2m::Inject>(*companion);
    ASSERT_TRUE(inject);
    EXPECT_EQ(*inject, (a2m::Inject{"u-1", "fix the login test", true, false}));
    companion->send(ack("u-1"));
    auto turn_id = await(prompt);
    ASSERT_TRUE(turn_id) << turn_id.error().display();
    EXPECT_EQ(turn_id->text, "mrm-" + std::to_string(me) + "-1");
    companion->send(turn(pipe::TurnState::Started));
    ASSERT_TRUE(events.wait_for<ev::TurnStarted>());

    // Kiro writes the turn into its store; the connector follows it up to an approval.
    session.record("exec-1-turn-start", "turn_start")
        .record(
            "a1", "assistant",
            R"("content":"The assertion compares the wrong id.","operationType":"Reasoning","executionId":"exec-1")")
        .record(
            "t1", "tool_call",
            R"("toolCallId":"read-1","toolName":"readFile","kind":"read","status":"in_progress","filePath":"src/login.test.ts","executionId":"exec-1")")
        .record(
            "t2", "tool_result",
            R"("toolCallId":"read-1","content":"expected 42, got 7","success":true,"durationMs":8,"executionId":"exec-1")")
        .record(
            "run_command-1-pending", "pending_interaction",
            R"("interactionType":"permission","question":"npm test -- login","options":[{"optionId":"yes","name":"Yes","kind":"allow_once"},{"optionId":"trust","name":"Trust","kind":"allow_always"},{"optionId":"no","name":"No","kind":"reject_once"}])");
    ASSERT_TRUE(events.wait_for<ev::PermissionAsked>());

    // The terminal shows the approval; the answer is its key, acknowledged by the companion.
    companion->send(screen(true));
    ASSERT_TRUE(companion->sync());
    auto answer = launch(rig.rt, c.answer_permission(PermKey("run_command-1-pending"),
                                                     PermChoice::by_kind(PermOptionKind::AllowOnce)));
    auto key = next_as<a2m::Key>(*companion);
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, (a2m::Key{"k-2", WrapperKey::Y}));
    companion->send(ack("k-2"));
    auto answered = await(answer);
    EXPECT_TRUE(answered) << answered.error().display();
    companion->send(screen(false));

    // The rest of the turn, up to its end record.
    session
        .record("r1", "interaction_resolved",
                R"("toolCallId":"run_command-1","outcome":"approved","selectedOption":"yes")")
        .record(
            "t3", "tool_call",
            R"("toolCallId":"run_command-1","kind":"execute","status":"in_progress","title":"Run the login test","args":{"command":"npm test -- login"},"executionId":"exec-1")")
        .record(
            "t4", "tool_result",
            R"("toolCallId":"run_command-1","content":"1 passing","success":true,"durationMs":1500,"executionId":"exec-1")")
        .record(
            "a2", "assistant",
            R"("content":"<say>Fixed it: the test expected the wrong id.</say>","operationType":"Say","executionId":"exec-1")")
        .record("e1", "turn_end", R"("stopReason":"end_turn","executionId":"exec-1")");
    ASSERT_TRUE(events.wait_for<ev::TurnEnded>());
    companion->send(turn(pipe::TurnState::Ended));
    ASSERT_TRUE(companion->sync());

    // A second turn; the companion goes away in the middle of it, with a cancel unanswered.
    auto second = launch(rig.rt, c.send_prompt("now run the whole suite", PromptKind::Voice));
    auto inject2 = next_as<a2m::Inject>(*companion);
    ASSERT_TRUE(inject2);
    EXPECT_EQ(inject2->id, "u-3");
    companion->send(ack("u-3"));
    ASSERT_TRUE(await(second));
    companion->send(turn(pipe::TurnState::Started));
    ASSERT_TRUE(events.wait_for<ev::TurnStarted>());
    session.record("exec-2-turn-start", "turn_start")
        .record(
            "t5", "tool_call",
            R"("toolCallId":"run_command-2","kind":"execute","status":"in_progress","args":{"command":"npm test"},"executionId":"exec-2")");
    ASSERT_TRUE(events.wait_for<ev::Step>());
    auto cancel = launch(rig.rt, c.cancel_turn());
    auto esc = next_as<a2m::Key>(*companion);
    ASSERT_TRUE(esc);
    EXPECT_EQ(*esc, (a2m::Key{"k-4", WrapperKey::Esc}));
    companion->hang_up();

    // The connector ends with the companion's disconnect; nothing waits for it any more.
    auto cancelled = await(cancel);
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().kind, Kind::Closed);
    ASSERT_TRUE(events.wait_end());
    auto after = launch(rig.rt, c.send_prompt("anyone there?", PromptKind::Typed));
    auto late = await(after);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().kind, Kind::Closed);

    const std::string golden = std::string(MRM_TESTDATA_DIR) + "/kiro/attach.events.txt";
    const std::string got = dump(events.all(), me);
    if (mrm::conv::testing::update_golden(golden, got)) GTEST_SKIP() << "rewrote " << golden;
    EXPECT_TRUE(mrm::conv::testing::same_as_golden(golden, got));
}

// ---- set-up ----

TEST(KiroAttach, SetUpWaitsForTheHelloAndFailsClearly) {
    struct Case {
        const char* what;
        std::optional<m2a::Hello> hello;
        std::string before;
        bool hang_up;
        std::optional<Kind> fails;
        std::string text;
    };
    auto other = hello_of(kFakeMrm);
    other.mrm_pid = 1;
    const std::vector<Case> cases = {
        {"skips what comes before the hello", hello_of(kFakeMrm),
         "\r\n   \n{\"t\":\"ping\"}\nnot json\n\xff\xfe\n{\"t\":\"ready\"}\n", false, std::nullopt, ""},
        {"companion gone before its hello", std::nullopt, "{\"t\":\"ping\"}\n", true, Kind::Closed, ""},
        {"silent companion", std::nullopt, "", false, Kind::TimedOut, "mrm hello"},
        {"hello of another process", other, "", false, Kind::Protocol,
         "mrm hello pid mismatch: hello names pid 1 but the peer is pid 4242"},
        {"a line past the limit", std::nullopt, std::string(2u << 20, 'x') + "\n", false, Kind::Io,
         "message exceeds 1048576 bytes"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        Rig rig;
        rig.options.hello_timeout = 300ms;
        int sv[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
        ipc::AcceptedClient client{platform::UniqueFd(sv[0]), kFakeMrm, "/opt/murmel/mrm"};
        ScriptedCompanion companion{platform::UniqueFd(sv[1])};
        // A writer thread: the over-long line does not fit in the socket's buffer.
        std::thread writer([&] {
            companion.send_raw(k.before);
            if (k.hello) companion.send(*k.hello);
            if (k.hang_up) companion.hang_up();
        });
        auto started = launch(rig.rt, KiroAttach::start(rig.rt, rig.clock, std::move(client), rig.options));
        auto conn = await(started);
        writer.join();
        if (!k.fails) {
            ASSERT_TRUE(conn) << conn.error().display();
            EXPECT_EQ((*conn)->info().mrm_pid, kFakeMrm);
            EXPECT_EQ((*conn)->info().cwd, "/work/demo");
            continue;
        }
        ASSERT_FALSE(conn);
        EXPECT_EQ(conn.error().kind, *k.fails);
        EXPECT_EQ(conn.error().text, k.text);
    }
}

// ---- the operations ----

TEST(KiroAttach, OperationsOfTheConnectorItself) {
    Rig rig;
    rig.options.allow_steer = false;
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto& c = *a->conn;
    auto q = launch(rig.rt, c.answer_question(QuestionKey("q"), answer::Text{"x"}));
    EXPECT_EQ(await(q).error().kind, Kind::NotSupported);
    auto cfg = launch(rig.rt, c.set_config(change::Mode{"plan"}));
    EXPECT_EQ(await(cfg).error().kind, Kind::NotSupported);
    auto steer = launch(rig.rt, c.send_follow_up("and also", FollowUpDelivery::Steer));
    EXPECT_EQ(await(steer).error().kind, Kind::NotSupported);

    // Events go out once; a second receiver has already ended.
    auto second = c.take_events();
    auto none = launch(rig.rt, second.async_recv());
    EXPECT_FALSE(await(none));

    // After close nothing reaches the companion, and the event stream ends.
    auto closed = launch(rig.rt, c.close(false));
    EXPECT_TRUE(await(closed));
    auto prompt = launch(rig.rt, c.send_prompt("hello?", PromptKind::Typed));
    EXPECT_EQ(await(prompt).error().kind, Kind::Closed);
    EXPECT_TRUE(a->events->wait_end());
    a->companion.send(m2a::Ping{});
    EXPECT_FALSE(a->companion.next(300ms));
}

// murmel's word on whether it follows the companion reaches it in order, apart from any request;
// a teller kept past its connector does nothing.
TEST(KiroAttach, AsideNoticesReachTheCompanionInOrder) {
    Rig rig;
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto tell = a->conn->aside_teller();
    for (bool on : {true, false, true}) tell(on);
    for (int i = 0; i < 200 && a->companion.asides().size() < 3; ++i) ASSERT_TRUE(a->companion.sync());
    EXPECT_EQ(a->companion.asides(), (std::vector<bool>{true, false, true}));
    EXPECT_FALSE(a->companion.next(50ms)) << "a notice came with a request";

    a->conn.reset();
    ASSERT_TRUE(a->events->wait_end());
    tell(false);
    EXPECT_FALSE(a->companion.next(50ms));
    EXPECT_EQ(a->companion.asides().size(), 3u);
}

TEST(KiroAttach, PromptsSteersAndCancels) {
    Rig rig;
    rig.running_session();
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto& c = *a->conn;
    auto& mrm = a->companion;
    ASSERT_TRUE(a->events->wait_for<ev::Meta>());

    // Nothing is typed before the terminal is ready, and a cancel needs a turn.
    auto early = launch(rig.rt, c.send_prompt("too soon", PromptKind::Voice));
    EXPECT_EQ(await(early).error().kind, Kind::NotReady);
    auto no_turn = launch(rig.rt, c.cancel_turn());
    EXPECT_EQ(await(no_turn).error().kind, Kind::NoTurnInFlight);
    mrm.send(m2a::Ready{});
    ASSERT_TRUE(mrm.sync());

    // A refusal of the terminal is the operation's error.
    auto dirty = launch(rig.rt, c.send_prompt("one", PromptKind::Voice));
    auto i1 = next_as<a2m::Inject>(mrm);
    ASSERT_TRUE(i1);
    mrm.send(ack(i1->id, false, pipe::AckReason::DraftDirty));
    auto refused = await(dirty);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ConnectorError::of(Kind::RejectedByTerminal, "draft_dirty"));

    // Two prompts before the turn starts: the second one's id is the turn's.
    auto p2 = launch(rig.rt, c.send_prompt("two", PromptKind::Voice));
    auto i2 = next_as<a2m::Inject>(mrm);
    ASSERT_TRUE(i2);
    mrm.send(ack(i2->id));
    EXPECT_EQ(await(p2)->text, "mrm-4242-2");
    auto p3 = launch(rig.rt, c.send_prompt("three", PromptKind::Voice));
    auto i3 = next_as<a2m::Inject>(mrm);
    ASSERT_TRUE(i3);
    EXPECT_EQ(i3->id, "u-3");
    mrm.send(ack(i3->id));
    EXPECT_EQ(await(p3)->text, "mrm-4242-3");
    mrm.send(turn(pipe::TurnState::Started, std::nullopt));
    ASSERT_TRUE(a->events->wait_for(
        [](const AgentEvent& e) { return e == AgentEvent(ev::TurnStarted{TurnId("mrm-4242-3")}); }));

    // While it runs: another prompt is refused, a follow-up is typed in as a steer.
    auto busy = launch(rig.rt, c.send_prompt("four", PromptKind::Voice));
    EXPECT_EQ(await(busy).error().kind, Kind::TurnInFlight);
    auto steer = launch(rig.rt, c.send_follow_up("and the docs", FollowUpDelivery::Queue));
    auto i4 = next_as<a2m::Inject>(mrm);
    ASSERT_TRUE(i4);
    EXPECT_EQ(*i4, (a2m::Inject{"u-4", "and the docs", true, true}));
    mrm.send(ack(i4->id));
    EXPECT_TRUE(await(steer));
    auto cancel = launch(rig.rt, c.cancel_turn());
    auto esc = next_as<a2m::Key>(mrm);
    ASSERT_TRUE(esc);
    EXPECT_EQ(*esc, (a2m::Key{"k-5", WrapperKey::Esc}));
    mrm.send(ack(esc->id, false, pipe::AckReason::Busy));
    EXPECT_EQ(await(cancel).error().kind, Kind::TurnInFlight);
}

// The store ends a turn a moment before the terminal does (Kiro writes the record, then removes
// its turn marker): a prompt sent in between waits for the terminal instead of being refused.
TEST(KiroAttach, APromptBetweenTheStoresEndAndTheTerminalsWaitsForTheTerminal) {
    Rig rig;
    rig.options.turn_end_grace = 300ms;
    auto session = rig.running_session();
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto& mrm = a->companion;
    ASSERT_TRUE(a->events->wait_for<ev::Meta>());
    mrm.send(m2a::Ready{});
    auto store_ends_a_turn = [&](std::string_view n) {
        mrm.send(turn(pipe::TurnState::Started, 7));
        EXPECT_TRUE(a->events->wait_for<ev::TurnStarted>());
        session.record("s" + std::string(n), "turn_start")
            .record("a" + std::string(n), "assistant", R"("content":"Done.")")
            .record("e" + std::string(n), "turn_end", R"("stopReason":"end_turn")");
        EXPECT_TRUE(a->events->wait_for<ev::TurnEnded>());
    };

    store_ends_a_turn("1");
    auto held = launch(rig.rt, a->conn->send_prompt("next one", PromptKind::Voice));
    EXPECT_FALSE(mrm.next(100ms)) << "typed while the terminal still runs the turn";
    mrm.send(turn(pipe::TurnState::Ended, 7));
    auto typed = next_as<a2m::Inject>(mrm);
    ASSERT_TRUE(typed);
    EXPECT_EQ(typed->text, "next one");
    mrm.send(ack(typed->id));
    EXPECT_EQ(await(held)->text, "mrm-4242-1");
    mrm.send(turn(pipe::TurnState::Started, 7));
    ASSERT_TRUE(a->events->wait_for(
        [](const AgentEvent& e) { return e == AgentEvent(ev::TurnStarted{TurnId("mrm-4242-1")}); }));
    session.record("e2", "turn_end", R"("stopReason":"end_turn")");
    ASSERT_TRUE(a->events->wait_for<ev::TurnEnded>());

    // A terminal that never shows the end: the prompt is refused after the grace, one prompt waits
    // at a time, and a steer is typed at once.
    auto waits = launch(rig.rt, a->conn->send_prompt("waits", PromptKind::Voice));
    auto second = launch(rig.rt, a->conn->send_prompt("second", PromptKind::Voice));
    EXPECT_EQ(await(second).error().kind, Kind::TurnInFlight);
    auto steer = launch(rig.rt, a->conn->send_follow_up("a steer", FollowUpDelivery::Steer));
    auto steered = next_as<a2m::Inject>(mrm);
    ASSERT_TRUE(steered);
    EXPECT_TRUE(steered->steer);
    mrm.send(ack(steered->id));
    EXPECT_TRUE(await(steer));
    EXPECT_EQ(await(waits).error().kind, Kind::TurnInFlight);
    EXPECT_FALSE(mrm.next(50ms));
}

TEST(KiroAttach, UnansweredRequestsTimeOut) {
    Rig rig;
    rig.options.ack_timeout = 300ms;
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto& mrm = a->companion;
    mrm.send(m2a::Ready{});
    ASSERT_TRUE(mrm.sync());
    auto p1 = launch(rig.rt, a->conn->send_prompt("hello", PromptKind::Voice));
    ASSERT_TRUE(next_as<a2m::Inject>(mrm));
    // A second prompt is acknowledged while the first waits in vain.
    auto p2 = launch(rig.rt, a->conn->send_prompt("hello again", PromptKind::Voice));
    auto i2 = next_as<a2m::Inject>(mrm);
    ASSERT_TRUE(i2);
    mrm.send(ack(i2->id));
    EXPECT_EQ(await(p2)->text, "mrm-4242-2");
    auto late = await(p1);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error(), ConnectorError::of(Kind::TimedOut, "mrm ack"));
    // The first one's failure leaves the second one's turn id alone.
    mrm.send(turn(pipe::TurnState::Started));
    ASSERT_TRUE(a->events->wait_for<ev::TurnStarted>());
    EXPECT_EQ(a->events->of<ev::TurnStarted>().at(0).turn, TurnId("mrm-4242-2"));
}

TEST(KiroAttach, AFailedWriteClosesTheRequests) {
    Rig rig;
    rig.options.ack_timeout = 100ms;
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto& mrm = a->companion;
    mrm.send(m2a::Ready{});
    ASSERT_TRUE(mrm.sync());
    mrm.stop_reading();
    // The typed text never reaches the companion: no acknowledgement comes.
    auto p1 = launch(rig.rt, a->conn->send_prompt("lost", PromptKind::Voice));
    EXPECT_EQ(await(p1).error(), ConnectorError::of(Kind::TimedOut, "mrm ack"));
    // The writer has stopped: the next request that needs the socket is Closed at once.
    auto p2 = launch(rig.rt, a->conn->send_prompt("also lost", PromptKind::Voice));
    EXPECT_EQ(await(p2).error().kind, Kind::Closed);
    // The companion is still heard.
    mrm.send(m2a::Exit{0});
    ASSERT_TRUE(a->events->wait_for<ev::AgentExited>());
}

TEST(KiroAttach, ApprovalsAnswerOnlyThePromptOnScreen) {
    Rig rig;
    rig.options.approve_once_keys = {WrapperKey::Down, WrapperKey::Enter};
    auto session = rig.running_session();
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto& c = *a->conn;
    auto& mrm = a->companion;
    ASSERT_TRUE(a->events->wait_for<ev::Meta>());
    const std::string options =
        R"("options":[{"optionId":"yes","name":"Yes","kind":"allow_once"},{"optionId":"trust","name":"Trust","kind":"allow_always"},{"optionId":"no","name":"No","kind":"reject_once"}])";
    session
        .record("p1", "pending_interaction",
                R"("interactionType":"permission","toolCallId":"run_command-1","question":"ls",)" + options)
        .record(
            "p2", "pending_interaction",
            R"("interactionType":"permission","toolCallId":"run_command-2","question":"rm x",)" + options);
    ASSERT_TRUE(a->events->wait_for([](const AgentEvent& e) {
        auto* p = std::get_if<ev::PermissionAsked>(&e);
        return p && p->key == PermKey("p2");
    }));
    auto answer = [&](std::string key, PermChoice choice) {
        auto f = launch(rig.rt, c.answer_permission(PermKey(std::move(key)), std::move(choice)));
        return f;
    };
    const auto once = PermChoice::by_kind(PermOptionKind::AllowOnce);
    struct Refusal {
        std::string key;
        PermChoice choice;
        ConnectorError error;
    };
    // Checked before the screen matters, then with no prompt on screen.
    for (const auto& r : std::vector<Refusal>{
             {"nope", once, ConnectorError::of(Kind::UnknownPermission, "nope")},
             {"p1", PermChoice::by_id("later"), ConnectorError::of(Kind::OptionNotOffered)},
             {"p2", once,
              ConnectorError::of(Kind::RejectedByTerminal, "not the approval shown in the terminal")},
             {"p1", once, ConnectorError::of(Kind::RejectedByTerminal, "approval prompt not visible")}}) {
        auto f = answer(r.key, r.choice);
        auto got = await(f);
        ASSERT_FALSE(got) << r.key;
        EXPECT_EQ(got.error(), r.error) << r.key;
    }
    mrm.send(screen(true));
    ASSERT_TRUE(mrm.sync());  // nothing was typed for the refusals

    // Allow always: one key; the companion's acknowledgement is the answer.
    auto always = answer("p1", PermChoice::by_kind(PermOptionKind::AllowAlways));
    auto t = next_as<a2m::Key>(mrm);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, (a2m::Key{"k-1", WrapperKey::T}));
    mrm.send(ack(t->id));
    EXPECT_TRUE(await(always));
    session.record("r1", "interaction_resolved",
                   R"("toolCallId":"run_command-1","outcome":"approved","selectedOption":"trust")");
    ASSERT_TRUE(a->events->wait_for([](const AgentEvent& e) {
        return e == AgentEvent(ev::PermissionResolved{PermKey("p1"), types::agent::PermResolution::Voice});
    }));

    // A list of keys: the earlier ones are not waited for, the last one's acknowledgement counts.
    auto two_keys = answer("p2", once);
    auto down = next_as<a2m::Key>(mrm);
    auto enter = next_as<a2m::Key>(mrm);
    ASSERT_TRUE(down && enter);
    EXPECT_EQ(*down, (a2m::Key{"k-2", WrapperKey::Down}));
    EXPECT_EQ(*enter, (a2m::Key{"k-3", WrapperKey::Enter}));
    mrm.send(ack(down->id, false));
    mrm.send(ack(enter->id, false, pipe::AckReason::Invalid));
    EXPECT_EQ(await(two_keys).error(), ConnectorError::of(Kind::RejectedByTerminal, "invalid"));
}

// ---- what the follow loop does on its own ----

TEST(KiroAttach, NoSessionWarningThenALateSession) {
    Rig rig;
    rig.options.no_session_timeout = 50ms;
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    a->companion.send(m2a::Ready{});
    ASSERT_TRUE(a->events->wait_for([](const AgentEvent& e) {
        auto* r = std::get_if<ev::Ready>(&e);
        return r && r->session_id.empty();
    }));
    // The CLI writes its session later; its new interface process leads to it.
    rig.fake.session({"/work/demo"}, "sess_late").meta("").lock(kChild, kLockStart);
    a->companion.send(m2a::ChildTree{kTui + 1});
    ASSERT_TRUE(a->events->wait_for<ev::Meta>());
    const auto readies = a->events->of<ev::Ready>();
    ASSERT_EQ(readies.size(), 2u);
    EXPECT_EQ(readies[0],
              (ev::Ready{"", AgentInfo{"kiro-cli", "Kiro CLI", std::nullopt}, AgentCaps{.steer = true}}));
    EXPECT_EQ(readies[1].session_id, "sess_late");
    EXPECT_EQ(a->events->of<ev::Meta>().back(), (ev::Meta{meta::Title{"New Session"}}));
}

TEST(KiroAttach, ATurnTheStoreNeverEndsIsClosedAfterTheGrace) {
    Rig rig;
    rig.options.turn_end_grace = 50ms;
    auto session = rig.running_session();
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(a->events->wait_for<ev::Meta>());
    a->companion.send(turn(pipe::TurnState::Started, 7));
    ASSERT_TRUE(a->events->wait_for<ev::TurnStarted>());
    session.record("x-turn-start", "turn_start")
        .record("a1", "assistant", R"("content":"All done.")")
        .record("t1", "tool_call", R"("toolCallId":"read-1","kind":"read","status":"in_progress")");
    ASSERT_TRUE(a->events->wait_for<ev::Step>());  // the records are in before the companion ends the turn
    a->companion.send(turn(pipe::TurnState::Ended, 7));
    ASSERT_TRUE(a->events->wait_for<ev::TurnEnded>());
    const auto started = a->events->of<ev::TurnStarted>().at(0).turn.text;
    EXPECT_TRUE(started.starts_with("kiro-7-")) << started;
    const auto all = a->events->all();
    // The turn's last words are still said, then it ends.
    ASSERT_GE(all.size(), 3u);
    EXPECT_EQ(all[all.size() - 3],
              AgentEvent(ev::AssistantDelta{TurnId(started), std::string("a1"), "All done."}));
    EXPECT_EQ(all.back(), AgentEvent(ev::TurnEnded{TurnId(started), stop::EndTurn{}}));
}

TEST(KiroAttach, ExitThenHangUpEndsWithOneExit) {
    Rig rig;
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    ASSERT_TRUE(a->companion.sync());  // a ping is answered with no session followed
    a->companion.send(m2a::Exit{3});
    a->companion.hang_up();
    ASSERT_TRUE(a->events->wait_end());
    EXPECT_EQ(a->events->of<ev::AgentExited>(), (std::vector<ev::AgentExited>{{3, ""}}));
}

// A connection that ends without the companion's exit: when the companion still runs, only the line
// broke and its Kiro runs on (it connects again); when it is gone, its Kiro went with it.
TEST(KiroAttach, AHangUpWithoutAnExitSaysWhetherTheCompanionRunsOn) {
    for (const bool runs : {true, false}) {
        SCOPED_TRACE(runs ? "companion runs on" : "companion gone");
        Rig rig;
        const auto started = liveness::parse_timestamp(kLockStart).value();
        std::vector<testing::FakeProcess> processes{{kChild, "kiro-cli", started}};
        if (runs) processes.push_back({kFakeMrm, "mrm", started});
        rig.options.probe = std::make_shared<const ProcessProbe>(testing::fake_probe(processes));
        auto a = rig.attach();
        ASSERT_TRUE(a) << a.error().display();
        ASSERT_TRUE(a->companion.sync());
        a->companion.hang_up();
        ASSERT_TRUE(a->events->wait_end());
        ev::AgentExited lost{std::nullopt, "mrm disconnected"};
        lost.still_running = runs;
        EXPECT_EQ(a->events->of<ev::AgentExited>(), (std::vector<ev::AgentExited>{lost}));
    }
}

TEST(KiroAttach, AnOverLongLineEndsTheConnection) {
    Rig rig;
    auto a = rig.attach();
    ASSERT_TRUE(a) << a.error().display();
    auto& mrm = a->companion;
    // Just over one message but within the line limit: skipped, the connection goes on.
    ASSERT_TRUE(mrm.send_raw("\"" + std::string(1048575, 'x') + "\"\r\n"));
    ASSERT_TRUE(mrm.sync());
    // Past the line limit: the stream cannot be trusted any more.
    std::thread writer([&] { mrm.send_raw(std::string(2u << 20, 'y') + "\n"); });
    ASSERT_TRUE(a->events->wait_end());
    writer.join();
    EXPECT_EQ(a->events->of<ev::AgentExited>(),
              (std::vector<ev::AgentExited>{{std::nullopt, "message exceeds 1048576 bytes"}}));
}

TEST(KiroAttach, SmallRules) {
    using pipe::AckReason;
    EXPECT_EQ(ack_error(AckReason::DraftDirty), ConnectorError::of(Kind::RejectedByTerminal, "draft_dirty"));
    EXPECT_EQ(ack_error(AckReason::NotReady), ConnectorError::of(Kind::NotReady));
    EXPECT_EQ(ack_error(AckReason::Busy), ConnectorError::of(Kind::TurnInFlight));
    EXPECT_EQ(ack_error(AckReason::Invalid), ConnectorError::of(Kind::RejectedByTerminal, "invalid"));
    EXPECT_EQ(ack_error(AckReason::Other), ConnectorError::of(Kind::RejectedByTerminal, "rejected"));
    EXPECT_EQ(ack_error(std::nullopt), ConnectorError::of(Kind::RejectedByTerminal, "rejected"));

    CompanionInfo info;
    info.child_pid = 30;
    info.tui_pid = 31;
    auto tree = [](std::uint32_t pid) { return std::vector<std::uint32_t>{pid, 40, 31, 35}; };
    EXPECT_EQ(watched_pids(info, tree), (std::vector<std::uint32_t>{30, 31, 35, 40}));
    info.child_pid.reset();
    EXPECT_EQ(watched_pids(info, tree), (std::vector<std::uint32_t>{31}));
    // This very process and its children, from the process table.
    info = {};
    info.child_pid = static_cast<std::uint32_t>(::getpid());
    const auto mine = watched_pids(info, {});
    EXPECT_NE(std::ranges::find(mine, *info.child_pid), mine.end());

    EXPECT_FALSE(CompanionInfo::from_hello(m2a::Ready{}));
    const auto keys = approval_keys();
    EXPECT_EQ(keys.once, std::vector{WrapperKey::Y});
    EXPECT_EQ(keys.always, std::vector{WrapperKey::T});
    EXPECT_EQ(keys.reject, std::vector{WrapperKey::N});
}

}  // namespace
}  // namespace mrm::agents::kiro
