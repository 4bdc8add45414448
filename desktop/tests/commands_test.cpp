// The commands' checks and answers, one table per kind of answer, called from page sockets through
// the real shell server; the key test against a loopback stub of Deepgram's project list.
#include "app/commands.hpp"
#include <mrm/desktop/hub.hpp>
#include <mrm/desktop/projector.hpp>
#include <mrm/desktop/session/session.hpp>
#include <mrm/json.hpp>
#include <mrm/log/logging.hpp>
#include <mrm/net/testing/loopback.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>
#include <mrm/voice/testing/fake_speech_service.hpp>
#include "app/actors.hpp"
#include "app/records.hpp"
#include "projector/coalescer.hpp"
#include "settings/actor.hpp"

#include "page_client.hpp"
#include "typed_session.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace mrm::desktop::app {
namespace {
namespace commands_test {

namespace fs = std::filesystem;
namespace secrets = platform::secrets;
using testing::Page;

// The keyring as a test controls it.
struct KeyBox {
    // Each FakeStore call holds this while it reads or changes the fields below, and gives it up
    // only while it waits on cv. That gap is what lets a test look at the flags and answer the
    // prompt while a call is still held.
    std::mutex mu;
    // Empty means the keyring holds no key, which get() reports as a success with an empty
    // optional and not as an error.
    std::optional<std::string> key;
    std::optional<std::string> fail;  // every call fails with this store text
    // A save or removal waits while the keyring's unlock prompt is up, then fails with `fail`
    // (dismissed) or goes ahead (unlocked).
    std::condition_variable cv;
    // To be raised under mu before the call it should hold. The store's calls check it once they
    // have the lock, so a call that has already passed its wait is not held by it.
    bool prompt_up = false;
    // Set by every save and removal, prompt or not, and cleared when the wait ends. With the
    // prompt up it stays true, so a test can wait on it to know that the call has reached the
    // store.
    bool saving = false;   // a save or removal waits on the prompt
    bool reading = false;  // a read waits on the prompt
    // Writes the outcome and lowers the prompt under one lock, so a woken call sees both together.
    // Passing nullopt also wipes a failure left from before, which is why the prompt tests call
    // this at the start of each case, when nothing is waiting, as a reset.
    void answer_prompt(std::optional<std::string> error) {
        std::lock_guard l(mu);
        fail = std::move(error);
        prompt_up = false;
        cv.notify_all();
    }
};
// Works on a box shared with the test, so the test still reaches the key and the prompt after the
// store has been moved into a key entry. Several stores may sit on one box and then act as one
// keyring.
class FakeStore final : public secrets::CredentialStore {
  public:
    explicit FakeStore(std::shared_ptr<KeyBox> box) : box_(std::move(box)) {}
    // Announces itself, waits out the prompt, then answers in this order: a failure, no key, or a
    // copy of the key. The failure comes first, so with `fail` set even an empty box gives an
    // error.
    std::expected<std::optional<secrets::SecretText>, std::string> get() override {
        std::unique_lock l(box_->mu);
        box_->reading = true;
        box_->cv.notify_all();
        // The predicate makes the wait return at once when no prompt is up and makes it go on
        // after the notifications that only announce `saving` or `reading`.
        box_->cv.wait(l, [&] { return !box_->prompt_up; });
        box_->reading = false;
        if (box_->fail) return std::unexpected(*box_->fail);
        if (!box_->key) return std::optional<secrets::SecretText>{};
        return std::optional<secrets::SecretText>(secrets::SecretText(*box_->key));
    }
    // The key is replaced only after the prompt is answered and the failure check is passed, so a
    // dismissed prompt leaves the old key in the box.
    std::expected<void, std::string> set(secrets::SecretText const& k) override {
        std::unique_lock l(box_->mu);
        box_->saving = true;
        box_->cv.notify_all();
        box_->cv.wait(l, [&] { return !box_->prompt_up; });
        box_->saving = false;
        if (box_->fail) return std::unexpected(*box_->fail);
        box_->key = std::string(k.view());
        return {};
    }
    // Returns whether there was a key to remove. Removing from an empty box is a success with
    // false, so clearing twice is no error at this level.
    std::expected<bool, std::string> remove() override {
        std::unique_lock l(box_->mu);
        box_->saving = true;
        box_->cv.notify_all();
        box_->cv.wait(l, [&] { return !box_->prompt_up; });
        box_->saving = false;
        if (box_->fail) return std::unexpected(*box_->fail);
        bool had = box_->key.has_value();
        box_->key.reset();
        return had;
    }

  private:
    std::shared_ptr<KeyBox> box_;
};

// Deepgram's project list as a stub: answers with `status`, or stays silent when it is 0.
struct ProjectsStub {
    // Atomic because the test thread changes it between calls while the server's coroutine reads
    // it on the runtime.
    std::atomic<unsigned> status{200};
    // Guards the three strings below, which hold what the latest request carried. Tests take it
    // before they read or clear them.
    std::mutex mu;
    std::string target, authorization, user_agent;
    // Declared last because its handler uses the members above through `this`: they exist before
    // the server starts and are destroyed after it.
    net::testing::LoopbackServer server{[this](net::testing::Conn& c) -> boost::asio::awaitable<void> {
        auto req = co_await c.read_request();
        if (!req) co_return;
        {
            // The block ends the lock before the handler suspends again. A mutex held across
            // co_await could be released on another thread or block a worker.
            std::lock_guard l(mu);
            target = req->target;
            authorization = req->header("authorization");
            user_agent = req->header("user-agent");
        }
        if (status == 0) {
            // No response is written on this path, so the caller gets its answer from its own time
            // limit, which is 400 ms in the fixture.
            co_await c.idle(5000);
            co_return;
        }
        // A named response: g++ 12 mishandles a temporary inside co_await.
        net::testing::Response res;
        res.status = status;
        res.body = "{}";
        co_await c.respond(res);
    }};
};

// One runtime for every test here, never destroyed: the secrets thread may still be leaving a
// reply's post when a test ends, and must not find the runtime gone.
rt::Runtime& shared_runtime() {
    // The function-local static is built once, on first use, and since only a pointer is static,
    // no destructor runs at exit.
    static auto* r = new rt::Runtime(rt::RuntimeOptions{.workers = 2});
    return *r;
}

// Gives each test its own directory, hub, settings actor, session and served shell over the shared
// runtime. A test that needs other key dependencies copies `keys`, changes the copy and calls
// serve() again, which yields a second shell over the same actors.
struct Commands : ::testing::Test {
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the chosen name over the
        // trailing X characters in place.
        char t[] = "/tmp/murmel-commands-XXXXXX";
        dir = ::mkdtemp(t);
        fs::create_directories(dir / "home");
        // Loaded once and handed to both the hub and the settings actor, so the two start from the
        // same settings.
        auto loaded = settings::load(dir / "settings.json", rt::WallClock::now());
        hub = std::make_shared<Hub>(loaded.settings);
        sh = settings::spawn_actor(
            {.runtime = &runtime, .file = dir / "settings.json", .loaded = loaded, .hub = hub});
        // The sending end goes to the session below and the receiving end to the projector, which
        // also gets the hub. This is how what the session reports comes to the hub the commands
        // read.
        auto [ui, rx] = projector::channel();
        rt::spawn(runtime.make_strand(), projector::run(std::move(rx), hub, runtime.clock()));
        session = session::start(
            test_support::typed_session(runtime, sh->subscribe(), ui, hub, dir / "conversations"));
        keys.secrets = *secrets::key_entry(std::make_unique<FakeStore>(box));
        // The base gets two slashes too many on purpose of the check:
        // TheKeyTestClassifiesDeepgramsAnswer still expects the request target to be exactly
        // /v1/projects.
        keys.api_base = stub.server.base() + "//";
        // Short, so that the case with a silent stub ends soon. The other key tests have to get
        // their answer from the loopback stub within this time.
        keys.test_limit = std::chrono::milliseconds(400);
        // Passes a copy, so `keys` stays whole as the starting point for tests that serve a shell
        // of their own.
        shell = serve(keys);
    }
    // Registers all the command groups on a new dispatcher and starts a headless shell on it. The
    // hub, settings and session are the fixture's and the key dependencies are the caller's. The
    // caller owns the result and stops it, since TearDown stops only `shell`.
    std::unique_ptr<shell::HeadlessShell> serve(KeyCommandDeps k) {
        auto actors = std::make_shared<Actors>(Actors{.paths = {.config = dir / "config",
                                                                .data = dir / "data",
                                                                .state = dir / "state",
                                                                .runtime = dir / "run",
                                                                .home = dir / "home"},
                                                      .recents = Recents::empty(dir / "recents.json"),
                                                      .settings = *sh,
                                                      .session = nullptr});
        shell::Dispatcher d(runtime.executor());
        // Takes the key entry, clock, wait and toast out of `k`, so it has to come before `k` is
        // moved into the key commands below. Both groups thus share one key entry and one clock.
        register_app_commands(d, {.hub = hub,
                                  .actors = actors,
                                  .runtime = &runtime,
                                  .version = "0.1.7",
                                  .windows = {},
                                  .companion = {},
                                  .secrets = k.secrets,
                                  .keyring = {.clock = k.clock, .wait = k.keyring_wait, .toast = k.toast},
                                  .open_folder = {},
                                  .search_path = {}});
        register_ui_commands(d, {.hub = hub, .windows = {}});
        register_settings_commands(d, *sh);
        register_session_commands(d, {.hub = hub, .session = *session, .settings = *sh});
        register_key_commands(d, std::move(k));
        // The path is copied into the lambda, so the callback does not depend on the fixture
        // object. The rule files of these tests land in the temporary home and not in the user's
        // own.
        register_voice_rule_commands(d, {.home = [h = dir / "home"] { return std::optional<fs::path>(h); }});
        shell::ServerConfig cfg;
        // Port 0 lets the system pick a free port, so a second shell can run beside the fixture's.
        cfg.port = 0;
        return std::move(*shell::HeadlessShell::start(runtime.executor(), cfg,
                                                      shell::AssetSet::from_files({}), d.invoke_handler()));
    }
    // The shell is stopped before the directory goes, so that pages no longer start commands that
    // work in it.
    void TearDown() override {
        shell->stop();
        fs::remove_all(dir);
    }
    // `answer` is the whole answer as text, for successes and errors alike, so a change in the
    // order of JSON members also fails a case.
    struct Case {
        std::string cmd, args, answer;
    };
    // Runs the cases in order on one page, so a case sees the state left by those before it. A
    // mismatch is recorded and the rest still run; the command and its arguments are printed to
    // tell which one failed.
    void expect_answers(Page& page, std::vector<Case> const& cases) {
        for (auto const& c : cases) EXPECT_EQ(page.call(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
    }

    rt::Runtime& runtime = shared_runtime();
    fs::path dir;
    std::shared_ptr<Hub> hub;
    std::optional<settings::SettingsHandle> sh;
    std::optional<session::SessionHandle> session;
    // Made by its initializer, before SetUp puts it behind the key entry. Tests change it to play
    // the keyring without going through a command.
    std::shared_ptr<KeyBox> box = std::make_shared<KeyBox>();
    ProjectsStub stub;
    KeyCommandDeps keys;
    std::unique_ptr<shell::HeadlessShell> shell;
};

// The message is put in without JSON escaping, so it must hold no quotes, backslashes or control
// characters. For example, invalid("empty") gives {"kind":"invalid","message":"empty"}.
std::string invalid(std::string const& m) {
    return R"({"kind":"invalid","message":")" + m + R"("})";
}

// Arguments that cannot be read are refused by the frame with one string, before any body runs.
TEST_F(Commands, UnreadableArgumentsAreRefusedWithTheFramesString) {
    Page main(shell->server(), "main");
    // Builds the refusal as a JSON string, outer quotes included, where other errors are objects.
    // A reason that itself holds quotes has to come already escaped, as in `string \"yes\"`.
    auto s = [](std::string key, std::string cmd, std::string reason) {
        return "\"invalid args `" + key + "` for command `" + cmd + "`: " + reason + "\"";
    };
    // The connect rows show that a request is also read from an array and that its length is then
    // checked against four members: ["kiro"] has 1 and is too short, while five elements are
    // refused as too many.
    expect_answers(
        main,
        {
            {"deepgram_key_set", "{}",
             s("key", "deepgram_key_set", "command deepgram_key_set missing required key key")},
            {"deepgram_key_set", R"({"key":null})",
             s("key", "deepgram_key_set", "invalid type: null, expected a string")},
            {"deepgram_key_test", R"({"key":5})",
             s("key", "deepgram_key_test", "invalid type: integer `5`, expected a string")},
            {"settings_set", "{}",
             s("patch", "settings_set", "command settings_set missing required key patch")},
            {"set_mute", R"({"muted":"yes"})",
             s("muted", "set_mute", R"(invalid type: string \"yes\", expected a boolean)")},
            {"set_mode", R"({"mode":1})",
             s("mode", "set_mode", "invalid type: integer `1`, expected string or map")},
            {"set_mode", R"({"mode":{"ptt":true}})",
             s("mode", "set_mode", "invalid type: boolean `true`, expected unit")},
            {"set_widget_mode", R"({"mode":"big"})",
             s("mode", "set_widget_mode", "unknown variant `big`, expected one of `pill`, `card`, `mini`")},
            {"voice_rule_install", R"({"agent":"vim"})",
             s("agent", "voice_rule_install",
               "unknown variant `vim`, expected one of `kiro`, `opencode`, `claude`, `cursor`, `other`")},
            {"connect", R"({"request":{}})", s("request", "connect", "missing field `agent`")},
            {"connect", R"({"request":{"agent":"kiro","folder":"/p","continueChat":null}})",
             s("request", "connect", "invalid type: null, expected a boolean")},
            {"connect", R"({"request":["kiro"]})",
             s("request", "connect", "invalid length 1, expected struct ConnectRequest with 4 elements")},
            {"connect", R"({"request":["kiro","/p",null,false,1]})",
             s("request", "connect", "invalid length 5, expected fewer elements in array")},
            {"connect", R"({"request":"kiro"})",
             s("request", "connect", R"(invalid type: string \"kiro\", expected struct ConnectRequest)")},
            {"attach", R"({"request":{"id":"x"}})", s("request", "attach", "missing field `how`")},
            {"attach", R"({"request":{"how":"ide-hook"}})", s("request", "attach", "missing field `id`")},
            {"attach", R"({"request":{"id":"x","how":"wrapper"}})",
             s("request", "attach",
               "unknown variant `wrapper`, expected one of `native-acp`, `mrm-wrapper`, `click-to-type`, "
               "`server-api`, `ide-hook`")},
            {"answer_permission", R"({"key":"p1","choice":"kind"})",
             s("choice", "answer_permission", "invalid type: unit variant, expected newtype variant")},
            {"answer_permission", R"({"key":"p1","choice":{"kind":"allow_once","optionId":"o"}})",
             s("choice", "answer_permission", "invalid value: map, expected map with a single key")},
        });
}

// Every check of a command's own is kind invalid with its fixed message; nothing reaches an actor.
TEST_F(Commands, FailedChecksAreInvalid) {
    Page main(shell->server(), "main");
    // 2097153 is 2 * 1024 * 1024 + 1, one byte over the limit named in the message.
    std::string big(2097153, 'x');
    // The two sides of the id limit: 257 bytes are refused in the table, and 256 bytes pass the
    // check further down.
    std::string id256(256, 'i'), id257(257, 'i');
    expect_answers(
        main,
        {
            {"send_text", R"({"text":" \t\n\u00a0\u3000\u2028 "})", invalid("text is empty")},
            {"send_text", R"({"text":")" + big + R"("})",
             invalid("text is longer than 2097152 bytes (2 MB limit)")},
            {"set_agent_config", R"({"configId":")" + id257 + R"(","value":"v"})", invalid("bad config id")},
            {"set_agent_config", R"({"configId":"m\tx","value":"v"})", invalid("bad config id")},
            {"set_agent_config", R"({"configId":"m","value":"a\u0085b"})", invalid("bad config value")},
            {"set_agent_config", R"({"configId":"m","value":""})", invalid("bad config value")},
            {"answer_permission", R"({"key":"","choice":{"kind":"allow_once"}})",
             invalid("bad permission key")},
            {"answer_permission", R"({"key":"p","choice":{"optionId":")" + std::string(300, 'o') + R"("}})",
             invalid("bad option id")},
            {"connect", R"({"request":{"agent":"kiro","folder":"rel"}})",
             invalid("folder must be an absolute path")},
            {"connect", R"({"request":{"agent":"kiro","folder":"/a\tb"}})",
             invalid("folder must not hold control characters")},
            {"connect", R"({"request":{"agent":"kiro","folder":"/)" + std::string(1024, 'f') + R"("}})",
             invalid("folder is longer than 1024 bytes")},
            {"connect", R"({"request":{"agent":"kiro","folder":")" + std::string(1'000'000, 'f') + R"("}})",
             invalid("folder is longer than 1024 bytes")},
            {"attach", R"({"request":{"id":"x","how":"ide-hook","folder":"/p/./q"}})",
             invalid("folder must be an absolute path")},
            {"deepgram_key_set", R"({"key":" \u00a0 "})", invalid("empty")},
            {"deepgram_key_set", R"({"key":"abc1234"})", invalid("shorter than 8 bytes")},
            {"deepgram_key_set", R"({"key":")" + std::string(257, 'k') + R"("})",
             invalid("longer than 256 bytes")},
            {"deepgram_key_set", R"({"key":"abcd 1234"})",
             invalid("contains spaces or non-ASCII characters")},
            {"deepgram_key_test", R"({"key":""})", invalid("empty")},
            {"voice_rule_install", R"({"agent":"claude"})",
             invalid("this agent voice rule is not implemented")},
            {"voice_rule_uninstall", R"({"agent":"cursor"})",
             invalid("this agent voice rule is not implemented")},
            {"settings_set", R"({"patch":[1]})", invalid("settings patch must be an object")},
        });
    // The edges that pass: a 256-byte id and non-ASCII letters; an agent option still needs a session.
    EXPECT_EQ(main.call("set_agent_config", R"({"configId":")" + id256 + R"(","value":"é"})"),
              R"({"kind":"notConnected","message":"no agent session"})");
    // None of the refused keys above was written to the store.
    EXPECT_EQ(box->key, std::nullopt);
}

// Both values are well formed, so the refusal comes from the missing agent session and not from
// the checks on the arguments; no test step has connected an agent.
TEST_F(Commands, AnOptionChangeWithoutASessionIsNotConnected) {
    Page main(shell->server(), "main");
    EXPECT_EQ(main.call("set_agent_config", R"({"configId":"model","value":"fast"})"),
              R"({"kind":"notConnected","message":"no agent session"})");
}

// The widget answers only the request the hub shows, and never a risky one; the main window is
// not checked.
TEST_F(Commands, TheWidgetsAnswersAreForbiddenUnlessShown) {
    // Fills in only the id and the risk flag, the two things that decide between the rows below.
    auto pending = [&](std::string id, bool risky) {
        types::permission::PermissionRequest p;
        p.request_id = std::move(id);
        p.risky = risky;
        return std::optional(p);
    };
    // `refusal` is the expected message of a forbidden error; none means the answer is let
    // through.
    struct C {
        std::optional<types::permission::PermissionRequest> pending;
        std::string key;
        std::optional<std::string> refusal;
    } cases[] = {
        {std::nullopt, "p1", "no such pending permission"},
        {pending("p2", false), "p1", "no such pending permission"},
        {pending("p1", true), "p1", "risky permissions must be answered in the main window"},
        {pending("p1", false), "p1", std::nullopt},
    };
    // The third row has a matching id and is still refused for its risk, while the last differs
    // from it only in the flag and passes. The function is called directly here, which spares
    // publishing each request to the hub.
    for (auto const& c : cases) {
        auto r = check_widget_answer(c.pending, c.key);
        if (c.refusal)
            EXPECT_EQ(r.error(), (CmdError{ErrKind::Forbidden, *c.refusal})) << c.key;
        else
            EXPECT_TRUE(r) << c.key;
    }
    // The same check through a real widget page. Nothing was published to this hub, so the answer
    // is that of the table's first row.
    Page widget(shell->server(), "widget");
    EXPECT_EQ(widget.call("answer_permission", R"({"key":"p1","choice":{"kind":"allow_once"}})"),
              R"({"kind":"forbidden","message":"no such pending permission"})");
}

// The way an answer was given reaches the session: a click unless the main window says keyboard;
// the widget's window answers as the widget whatever it says; no page answers by voice.
TEST_F(Commands, AnAnswerCarriesTheWayItWasGiven) {
    // The test holds the receiving end itself, so it stands in for the session actor and sees
    // exactly what the commands send. Each accepted case puts in one message and takes it out
    // again, so the channel does not fill up.
    auto [tx, rx] = rt::channel<session::SessionMsg>(16);
    shell::Dispatcher d(runtime.executor());
    register_session_commands(d, {.hub = hub, .session = session::SessionHandle(tx), .settings = *sh});
    shell::ServerConfig cfg;
    cfg.port = 0;
    auto served = std::move(*shell::HeadlessShell::start(
        runtime.executor(), cfg, shell::AssetSet::from_files({}), d.invoke_handler()));
    // Has to be in the hub before the widget rows run: without a shown request with id p1 the
    // widget would get a forbidden error, and the way of answering would not be tested.
    types::permission::PermissionRequest pending;
    pending.request_id = "p1";
    hub->publish(types::ui::ev::Permission{0, pending});
    Page main(served->server(), "main");
    Page widget(served->server(), "widget");
    using types::ui::AnswerVia;
    std::string refused =
        R"("invalid args `via` for command `answer_permission`: must be click or keyboard")";
    // With `got` empty the row expects the refusal text and no message to the session; otherwise
    // the page gets null and the session gets one answer carrying that value.
    struct C {
        Page* page;
        std::string via;  // the member as sent, none when empty
        std::optional<AnswerVia> got;
    } cases[] = {
        {&main, "", AnswerVia::Click},
        {&main, R"(,"via":null)", AnswerVia::Click},
        {&main, R"(,"via":"click")", AnswerVia::Click},
        {&main, R"(,"via":"keyboard")", AnswerVia::Keyboard},
        {&main, R"(,"via":"voice")", std::nullopt},
        {&main, R"(,"via":"widget")", std::nullopt},
        {&widget, R"(,"via":"keyboard")", AnswerVia::Widget},
        {&widget, "", AnswerVia::Widget},
    };
    for (auto const& c : cases) {
        // `via` is added inside the object after `choice`, so each row brings its own leading
        // comma. An empty one leaves the member out altogether, which differs from sending null.
        auto answer =
            c.page->call("answer_permission", R"({"key":"p1","choice":{"kind":"allow_once"})" + c.via + "}");
        EXPECT_EQ(answer, c.got ? "null" : refused) << c.via;
        // try_recv does not wait, so this also requires that the message is in the channel by the
        // time the page has its answer.
        auto sent = rx.try_recv();
        if (!c.got) {
            EXPECT_FALSE(sent) << c.via;
            continue;
        }
        ASSERT_TRUE(sent) << c.via;
        // Peels the message layer by layer: session message, engine input, page command,
        // permission answer. The asserts stop the test at the first wrong layer, before a null
        // pointer is followed.
        auto const* in = std::get_if<session::msg::Input>(&*sent);
        ASSERT_NE(in, nullptr);
        auto const* ui =
            std::get_if<types::ui::UiCommand>(&static_cast<session::EngineInput::variant const&>(in->input));
        ASSERT_NE(ui, nullptr);
        auto const* ap = std::get_if<types::ui::cmd::AnswerPermission>(
            &static_cast<types::ui::UiCommand::variant const&>(*ui));
        ASSERT_NE(ap, nullptr);
        EXPECT_EQ(ap->via, *c.got) << c.via;
    }
    // A capital K matches no known name, so reading the argument fails and lists all four. In the
    // table, `voice` and `widget` are readable names that are refused afterwards, with the other
    // message.
    EXPECT_EQ(
        main.call("answer_permission", R"({"key":"p1","choice":{"kind":"allow_once"},"via":"Keyboard"})"),
        R"("invalid args `via` for command `answer_permission`: unknown variant `Keyboard`, expected one of )"
        R"(`voice`, `click`, `widget`, `keyboard`")");
    served->stop();
}

// Keyring failures are kind keyring with the store's text; a stopped actor is internal.
TEST_F(Commands, CredentialFailuresKeepTheirKinds) {
    Page main(shell->server(), "main");
    box->fail = "the collection is locked";
    std::string locked = R"({"kind":"keyring","message":"the collection is locked"})";
    // The key test is sent without a key here, so it has to read the store and fails like the
    // others.
    expect_answers(main, {{"deepgram_key_status", "{}", locked},
                          {"deepgram_key_set", R"({"key":"abcd1234"})", locked},
                          {"deepgram_key_clear", "{}", locked},
                          {"deepgram_key_test", "{}", locked}});

    // Without a credential store at all: the key commands say so, a given key is still tested.
    auto bare = serve(KeyCommandDeps{.secrets = std::nullopt, .api_base = keys.api_base});
    Page p(bare->server(), "main");
    std::string none = R"({"kind":"keyring","message":"the system keyring is unavailable"})";
    expect_answers(p, {{"deepgram_key_status", "{}", none},
                       {"deepgram_key_set", R"({"key":"abcd1234"})", none},
                       {"deepgram_key_clear", "{}", none},
                       {"deepgram_key_test", R"({"key":null})", none}});
    stub.status = 200;
    // A key given in the call needs no store, so the request goes out to the stub and succeeds.
    EXPECT_EQ((*json::parse(p.call("deepgram_key_test", R"({"key":"abcd1234"})")))["outcome"], "ok");
    bare->stop();

    // The message is passed on unchanged and only the kind is worked out from it. Here a stopped
    // actor, a failed save and a value out of range give three different kinds.
    struct S {
        std::string from, kind;
    } settings_cases[] = {
        {"settings actor stopped", "internal"},
        {"could not save settings: disk full", "io"},
        {"speak.floorLength must be between 1 and 5", "invalid"},
    };
    for (auto const& c : settings_cases)
        EXPECT_EQ(json::to_json(settings_error(c.from)),
                  R"({"kind":")" + c.kind + R"(","message":")" + c.from + R"("})");
}

TEST_F(Commands, TheKeyIsStoredTrimmedAndShownByItsLastFourOnly) {
    Page main(shell->server(), "main");
    // The steps build on each other. The stored key loses its two leading blanks and the newline,
    // so the last four are 0042. Clearing an already empty store gives the same answer again, and
    // testing with no key saved is a normal result with outcome noKey, not an error.
    expect_answers(
        main,
        {
            {"deepgram_key_status", "{}", R"({"present":false,"last4":null})"},
            {"deepgram_key_set", R"({"key":"  dg_secret_0042\n"})", R"({"present":true,"last4":"0042"})"},
            {"deepgram_key_status", "{}", R"({"present":true,"last4":"0042"})"},
            {"deepgram_key_clear", "{}", R"({"present":false,"last4":null})"},
            {"deepgram_key_clear", "{}", R"({"present":false,"last4":null})"},
            {"deepgram_key_test", "{}",
             R"({"outcome":"noKey","status":null,"latencyMs":null,"message":"No Deepgram key saved","last4":null})"},
        });
    // A short key stored elsewhere shows none of its characters.
    auto other = std::make_shared<KeyBox>();
    // Seven bytes, one fewer than deepgram_key_set accepts, so such a key can only be put straight
    // into the store. It is reported as present, but with last4 null.
    other->key = "abcdefg";
    auto sh2 = serve(KeyCommandDeps{.secrets = *secrets::key_entry(std::make_unique<FakeStore>(other))});
    Page p(sh2->server(), "main");
    EXPECT_EQ(p.call("deepgram_key_status", "{}"), R"({"present":true,"last4":null})");
    sh2->stop();
}

// Voice hears of every key stored or removed (it reads the key itself), and of nothing else. The
// export's redaction is given each key stored and the one about to be removed.
TEST_F(Commands, AStoredOrRemovedKeyIsToldToVoice) {
    // Shared with the callback, which is stored inside the second shell, and atomic because the
    // callback need not run on the test's thread.
    auto told = std::make_shared<std::atomic<int>>(0);
    struct Seen {
        std::mutex mu;
        std::vector<std::string> keys;
    };
    auto seen = std::make_shared<Seen>();
    // Copies the list under the lock, so a comparison does not read it while a callback is adding
    // to it.
    auto seen_now = [&] {
        std::lock_guard l(seen->mu);
        return seen->keys;
    };
    KeyCommandDeps k = keys;
    k.key_changed = [told] { ++*told; };
    k.key_seen = [seen](secrets::SecretText key) {
        std::lock_guard l(seen->mu);
        seen->keys.emplace_back(key.view());
    };
    auto sh2 = serve(std::move(k));
    Page p(sh2->server(), "main");
    using Keys = std::vector<std::string>;
    // `told` and `seen` are running totals, not changes per step. The first clear takes told from
    // 1 to 2 and adds abcd1234 a second time, as the key about to be removed. The second clear
    // takes told to 3 and leaves the list at two entries.
    struct Step {
        std::string cmd, args;
        int told;
        Keys seen;
    } steps[] = {
        {"deepgram_key_set", R"({"key":"a b"})", 0, {}},        // refused by the key rules
        {"deepgram_key_test", R"({"key":"abcd1234"})", 0, {}},  // tested, never stored
        {"deepgram_key_set", R"({"key":" abcd1234"})", 1, {"abcd1234"}},
        {"deepgram_key_status", "{}", 1, {"abcd1234"}},
        {"deepgram_key_clear", "{}", 2, {"abcd1234", "abcd1234"}},
        {"deepgram_key_clear", "{}", 3, {"abcd1234", "abcd1234"}},  // nothing left to remember
    };
    for (auto const& st : steps) {
        (void)p.call(st.cmd, st.args);
        EXPECT_EQ(told->load(), st.told) << st.cmd << " " << st.args;
        EXPECT_EQ(seen_now(), st.seen) << st.cmd << " " << st.args;
    }
    // With the store failing, the save has already handed over efgh5678 before it fails, so the
    // list grows to three. The failed clear adds nothing, and told stays at 3.
    box->fail = "the collection is locked";
    (void)p.call("deepgram_key_set", R"({"key":"efgh5678"})");
    (void)p.call("deepgram_key_clear", "{}");
    EXPECT_EQ(told->load(), 3) << "a store that failed changed nothing";
    EXPECT_EQ(seen_now(), (Keys{"abcd1234", "abcd1234", "efgh5678"})) << "a key typed is remembered even so";
    sh2->stop();
}

// On-device mode is typing only in this build: a key stored then leaves it, before voice is told,
// so the key brings the voice back; any other mode is left as it is.
TEST_F(Commands, AStoredKeyLeavesOnDeviceModeFirst) {
    // Captured by reference by the callback, so it is declared before the shell that holds the
    // callback and outlives it.
    std::vector<std::string> seen;  // the mode voice finds when it is told
    KeyCommandDeps k = keys;
    k.settings = *sh;
    // Reads the mode at the moment voice is told. If the key command told voice first and changed
    // the mode afterwards, the first entry would be "onDevice".
    k.key_changed = [&seen, this] { seen.push_back(json::to_json(sh->subscribe().borrow()->engine.mode)); };
    auto sh2 = serve(std::move(k));
    Page p(sh2->server(), "main");
    (void)p.call("settings_set", R"({"patch":{"engine":{"mode":"onDevice"}}})");
    // Makes sure the starting mode really took hold; otherwise the first entry below would prove
    // nothing about leaving it.
    ASSERT_EQ(sh->subscribe().borrow()->engine.mode, types::settings::EngineMode::OnDevice);
    (void)p.call("deepgram_key_set", R"({"key":"abcd1234"})");
    (void)p.call("settings_set", R"({"patch":{"engine":{"mode":"deepgram"}}})");
    (void)p.call("deepgram_key_set", R"({"key":"abcd5678"})");
    // One entry for each stored key: the first save moved onDevice to auto, the second found
    // deepgram and left it alone.
    EXPECT_EQ(seen, (std::vector<std::string>{R"("auto")", R"("deepgram")"}));
    sh2->stop();
}

// A save or removal the keyring's unlock prompt holds answers the page once the keyring's wait is
// over, and the toast then tells what became of the key; reads meanwhile answer from the key known
// before.
TEST_F(Commands, AKeyChangeThePromptHoldsAnswersThePageAndThenTellsTheOutcome) {
    // Collects the toasts for the test to wait on. It is shared with the callback because the
    // second toast comes only after the page has had its answer.
    struct Toasts {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<types::ui::Toast> shown;
    };
    std::string const old_status = R"({"present":true,"last4":"1234"})";
    std::string const locked = "Cannot create an item in a locked collection";
    // Crosses both commands with both ways the prompt can end. `status_after` is what the page
    // sees when all is over, and `told` counts the calls of key_changed: 1 when the store changed,
    // 0 when the prompt was dismissed.
    struct Case {
        std::string cmd, args;
        std::string_view waits;
        std::optional<std::string> dismissed;  // the keyring's error; none: the user unlocked it
        std::string title, status_after;
        int told;
    } cases[] = {
        {"deepgram_key_set", R"({"key":"dg_new_5678"})", kKeySaveWaits, std::nullopt, "Deepgram key saved",
         R"({"present":true,"last4":"5678"})", 1},
        {"deepgram_key_set", R"({"key":"dg_new_5678"})", kKeySaveWaits, locked, "Deepgram key not saved",
         old_status, 0},
        {"deepgram_key_clear", "{}", kKeyClearWaits, std::nullopt, "Deepgram key removed",
         R"({"present":false,"last4":null})", 1},
        {"deepgram_key_clear", "{}", kKeyClearWaits, locked, "Deepgram key not removed", old_status, 0},
    };
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cmd + ": " + c.title);
        // Clears the failure that a dismissed case leaves in the shared box before this case sets
        // its starting key.
        box->answer_prompt(std::nullopt);
        box->key = "dg_old_1234";
        // The keyring's wait runs on this clock, so it ends when the test says so and not after
        // real time. Declared before the shell that points to it, so it is destroyed later.
        rt::ManualClock clock;
        auto toasts = std::make_shared<Toasts>();
        auto told = std::make_shared<std::atomic<int>>(0);
        KeyCommandDeps k = keys;
        // A new key entry over the same box, so that no case works with an entry an earlier case
        // has already used.
        k.secrets = *secrets::key_entry(std::make_unique<FakeStore>(box));
        k.clock = &clock;
        k.toast = [toasts](types::ui::Toast t) {
            std::lock_guard l(toasts->mu);
            toasts->shown.push_back(std::move(t));
            toasts->cv.notify_all();
        };
        k.key_changed = [told] { ++*told; };
        auto sh2 = serve(std::move(k));
        Page p(sh2->server(), "main");
        // This read must come before the prompt goes up: it makes the old key known, and the
        // status call during the prompt is answered from it. Without it that call would itself be
        // held.
        ASSERT_EQ(p.call("deepgram_key_status", "{}"), old_status);
        {
            std::lock_guard l(box->mu);
            box->prompt_up = true;
        }
        // Runs on another thread because the call returns only after this thread has moved the
        // clock.
        auto changed = std::async(std::launch::async, [&p, &c] { return p.call(c.cmd, c.args); });
        {
            // Waits until the store call is really held by the prompt. Moving the clock earlier
            // could let it pass before the command has begun to wait.
            std::unique_lock l(box->mu);
            box->cv.wait(l, [&] { return box->saving; });
        }
        clock.advance(std::chrono::milliseconds(2000));
        // get() also ends the use of the page by the other thread, so the calls below do not
        // overlap with it.
        EXPECT_EQ(changed.get(), R"({"kind":"keyring","message":")" + std::string(c.waits) + R"("})");
        EXPECT_EQ(p.call("deepgram_key_status", "{}"), old_status) << "a read waits for no prompt";
        // Waits for at least n toasts but returns all of them, so one too many fails the
        // comparison as well. They must all carry the same id.
        auto toast_titles = [&](std::size_t n) {
            std::unique_lock l(toasts->mu);
            toasts->cv.wait(l, [&] { return toasts->shown.size() >= n; });
            std::vector<std::string> out;
            for (auto const& t : toasts->shown) {
                EXPECT_EQ(t.id, "key-save");
                out.push_back(t.title);
            }
            return out;
        };
        EXPECT_EQ(toast_titles(1), (std::vector<std::string>{"Waiting for the keyring"}));
        // The page already has its answer, but the key's fate is open, so voice must not have been
        // told yet.
        EXPECT_EQ(told->load(), 0);
        // Lets the held call go on: with nullopt it changes the box, with an error it fails and
        // leaves the box as it was.
        box->answer_prompt(c.dismissed);
        EXPECT_EQ(toast_titles(2), (std::vector<std::string>{"Waiting for the keyring", c.title}));
        if (c.dismissed) {
            std::lock_guard l(toasts->mu);
            EXPECT_NE(toasts->shown.back().text.find(*c.dismissed), std::string::npos)
                << toasts->shown.back().text;
        }
        // Takes the failure away again, so that the last status shows the key and not the
        // keyring's error.
        box->answer_prompt(std::nullopt);
        EXPECT_EQ(p.call("deepgram_key_status", "{}"), c.status_after);
        EXPECT_EQ(told->load(), c.told);
        sh2->stop();
    }
}

// A first read the keyring's unlock prompt holds (the key not known yet) answers the page once the
// keyring's wait is over, for the key's status, a test of the stored key and the diagnostics export
// alike; the toast then tells the outcome.
TEST_F(Commands, AReadThePromptHoldsAnswersThePageInTimeAndThenTellsTheOutcome) {
    std::string const locked = "Cannot unlock the collection";
    // The export row differs in its toast id and looks for the data directory in the text, so the
    // toast has to say where the export went.
    struct Case {
        std::string cmd;
        std::string_view waits;
        std::optional<std::string> dismissed;  // the keyring's error; none: the user unlocked it
        std::string toast_id, title, text;     // the toast after the keyring answered (a part of its text)
    } cases[] = {
        {"deepgram_key_status", kKeyStatusWaits, std::nullopt, "key-save", "Keyring unlocked", "can read"},
        {"deepgram_key_status", kKeyStatusWaits, locked, "key-save", "Deepgram key not read", locked},
        {"deepgram_key_test", kKeyTestWaits, std::nullopt, "key-save", "Deepgram key tested", "Key works"},
        {"export_diagnostics", kExportWaits, std::nullopt, "diagnostics-export", "Diagnostics exported",
         (dir / "data").string()},
    };
    // Unlike the test above, no status is asked before the prompt goes up, so the key is unknown
    // and the command's own read is the one held.
    for (auto const& c : cases) {
        SCOPED_TRACE(c.cmd + ": " + c.title);
        box->answer_prompt(std::nullopt);
        // Set while no prompt is up and no call is running, so that the held read finds this key
        // once it is let go.
        box->key = "dg_old_1234";
        {
            std::lock_guard l(box->mu);
            box->prompt_up = true;
        }
        // The clock, the mutex and the list are used by reference from inside the shell, so they
        // are declared before it and destroyed after it.
        rt::ManualClock clock;
        std::mutex mu;
        std::condition_variable cv;
        std::vector<types::ui::Toast> shown;
        KeyCommandDeps k = keys;
        k.secrets = *secrets::key_entry(std::make_unique<FakeStore>(box));
        k.clock = &clock;
        k.toast = [&](types::ui::Toast t) {
            std::lock_guard l(mu);
            shown.push_back(std::move(t));
            cv.notify_all();
        };
        auto sh2 = serve(std::move(k));
        Page p(sh2->server(), "main");
        auto answer = std::async(std::launch::async, [&p, &c] { return p.call(c.cmd, "{}"); });
        {
            // The read has reached the store and is held there; only then is the clock moved past
            // the wait.
            std::unique_lock l(box->mu);
            box->cv.wait(l, [&] { return box->reading; });
        }
        clock.advance(std::chrono::milliseconds(2000));
        EXPECT_EQ(answer.get(), R"({"kind":"keyring","message":")" + std::string(c.waits) + R"("})");
        // Returns a copy taken under the lock, so the checks below can look at it while callbacks
        // may still add to the original list.
        auto toasts = [&](std::size_t n) {
            std::unique_lock l(mu);
            cv.wait(l, [&] { return shown.size() >= n; });
            return shown;
        };
        EXPECT_EQ(toasts(1).at(0).title, "Waiting for the keyring");
        // Lets the held read finish. For the key test the work then goes on to the stub, whose
        // status is 200 by default, so its second toast says that the key works.
        box->answer_prompt(c.dismissed);
        auto after = toasts(2);
        // The waiting toast and the outcome toast share one id within a case: key-save for the key
        // commands and diagnostics-export for the export.
        for (auto const& t : after) EXPECT_EQ(t.id, c.toast_id);
        EXPECT_EQ(after[1].title, c.title);
        EXPECT_NE(after[1].text.find(c.text), std::string::npos) << after[1].text;
        sh2->stop();
    }
}

TEST_F(Commands, TheKeyTestClassifiesDeepgramsAnswer) {
    Page main(shell->server(), "main");
    // Each row is the status the stub returns and the outcome and message the page must get for
    // it. The number itself is passed on in `status` too.
    struct C {
        unsigned status;
        std::string outcome, message;
    } cases[] = {
        {200, "ok", "Key works"},
        {401, "invalid", "Deepgram rejected this key"},
        {402, "payment", "The Deepgram account needs credit"},
        {403, "forbidden", "This key is not allowed to use the API"},
        {404, "badRequest", "Unexpected response from Deepgram"},
        {429, "rateLimited", "Deepgram is rate limiting; try again shortly"},
        {503, "server", "Deepgram had a server error; try again"},
    };
    for (auto const& c : cases) {
        stub.status = c.status;
        // The key is given with blanks around it. The header seen by the stub and the last four
        // both show that it was trimmed before use.
        auto r = *json::parse(main.call("deepgram_key_test", R"({"key":" dg_candidate_7777 "})"));
        EXPECT_EQ(r["outcome"], c.outcome) << c.status;
        EXPECT_EQ(r["status"], c.status);
        EXPECT_EQ(r["message"], c.message);
        EXPECT_EQ(r["last4"], "7777");
        EXPECT_TRUE(r["latencyMs"].is_number());
    }
    {
        // The strings hold the last of the seven requests, and the lock is needed because the
        // server's coroutine writes them.
        std::lock_guard l(stub.mu);
        EXPECT_EQ(stub.target, "/v1/projects");
        EXPECT_EQ(stub.authorization, "Token dg_candidate_7777");
        EXPECT_EQ(stub.user_agent, "murmel/0.1.0");  // through the application's shared client
    }
    // A tested key is never stored; the stored one is tested when none is given.
    EXPECT_EQ(box->key, std::nullopt);
    // Put straight into the box, past the key commands. The 1234 in the answer shows that the
    // stored key was the one tested, and the rejection does not remove it.
    box->key = "dg_stored_1234";
    stub.status = 401;
    auto stored = *json::parse(main.call("deepgram_key_test", "{}"));
    EXPECT_EQ(stored["outcome"], "invalid");
    EXPECT_EQ(stored["last4"], "1234");
    EXPECT_EQ(box->key, "dg_stored_1234");

    // A stored key that cannot go into a header is not sent at all.
    auto odd = std::make_shared<KeyBox>();
    // The escape ends after \x01 because k is no hex digit, so the key holds one control byte,
    // which a header value may not carry.
    odd->key = "dg_bad\x01key_9999";
    auto sh3 = serve(KeyCommandDeps{.secrets = *secrets::key_entry(std::make_unique<FakeStore>(odd)),
                                    .api_base = keys.api_base});
    Page p3(sh3->server(), "main");
    {
        // Emptied so that a request would leave a trace; it has to be empty still after the call.
        std::lock_guard l(stub.mu);
        stub.target.clear();
    }
    EXPECT_EQ(p3.call("deepgram_key_test", "{}"),
              R"({"outcome":"invalid","status":null,"latencyMs":null,)"
              R"("message":"The key contains characters that can't be sent","last4":"9999"})");
    {
        std::lock_guard l(stub.mu);
        EXPECT_EQ(stub.target, "");
    }
    sh3->stop();

    // No answer within the limit, and nothing listening.
    stub.status = 0;
    // The stub stays silent, so the 400 ms limit ends the test. The status is null as there was no
    // response, but the time spent is still given.
    auto slow = *json::parse(main.call("deepgram_key_test", R"({"key":"dg_candidate_7777"})"));
    EXPECT_EQ(json::to_json(slow["outcome"]), R"("network")");
    EXPECT_EQ(slow["status"], nullptr);
    EXPECT_EQ(slow["message"], "Could not reach Deepgram: no answer in time");
    EXPECT_TRUE(slow["latencyMs"].is_number());
    // Uses a loopback port where no server is expected. The refused connection gets a message of
    // its own, apart from the one for running out of time.
    auto gone = serve(KeyCommandDeps{.secrets = keys.secrets, .api_base = "http://127.0.0.1:9"});
    Page p(gone->server(), "main");
    auto refused = *json::parse(p.call("deepgram_key_test", R"({"key":"dg_candidate_7777"})"));
    EXPECT_EQ(refused["message"], "Could not reach Deepgram: could not connect");
    gone->stop();
}

// The test build's door: the key test (and the region probe) go to the test's own speech service,
// and a base that is not loopback is refused rather than reached.
TEST_F(Commands, TheTestBuildsSpeechDoorAnswersTheKeyTest) {
    ::mrm::voice::testing::Script script;
    // The fake service is scripted with the same key the page sends below, so the test comes out
    // as ok.
    script.api_key = "dg_door_key_4242";
    ::mrm::voice::testing::FakeSpeechService dg(script);
    // Takes the service's WebSocket base and derives the HTTP base from it, which then has to
    // equal the one the service reports itself.
    auto door = speech_door(dg.ws_base());
    ASSERT_TRUE(door) << door.error();
    EXPECT_EQ(door->http_base, dg.http_base());
    ASSERT_EQ(door->probe_targets().size(), 4u);
    for (auto const& [region, url] : door->probe_targets()) EXPECT_EQ(url, dg.http_base() + "/v1/projects");

    KeyCommandDeps k = keys;
    k.api_base = door->http_base;
    auto sh2 = serve(std::move(k));
    Page p(sh2->server(), "main");
    auto r = *json::parse(p.call("deepgram_key_test", R"({"key":"dg_door_key_4242"})"));
    EXPECT_EQ(r["outcome"], "ok") << r;
    EXPECT_EQ(r["status"], 200);
    // Exactly one request came in: asking for the probe targets above only listed addresses and
    // contacted nobody.
    auto got = dg.received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].request.method, "GET");
    EXPECT_EQ(got[0].request.target, "/v1/projects");
    EXPECT_EQ(got[0].request.header("user-agent"), "murmel/0.1.0");
    sh2->stop();

    for (std::string bad :
         {"wss://api.deepgram.com", "ws://10.1.2.3:9", "http://127.0.0.1:9", "ws://localhost:9", ""})
        EXPECT_FALSE(speech_door(bad)) << bad;
}

// Process-wide logging, once: the key commands' lines, and no key in any of them.
TEST_F(Commands, TheKeyCommandsLogWhatTheyDidButNeverTheKey) {
    static bool ran = false;
    // exchange returns the old value, so the first run goes on and a repeated run in the same
    // process is skipped.
    if (std::exchange(ran, true)) GTEST_SKIP() << "process-wide logging: once per process";
    ::unsetenv("MRM_LOG");
    ASSERT_TRUE(log::init(dir / "logs"));
    Page main(shell->server(), "main");
    // Gives the log a fixed outcome to look for: 402 is logged as payment.
    stub.status = 402;
    // Both keys used here contain the word `never`, so the one search at the end finds either of
    // them, even if only that part were logged.
    main.call("deepgram_key_set", R"({"key":"dg_logged_never_5150"})");
    main.call("deepgram_key_test", "{}");
    main.call("deepgram_key_test", R"({"key":"dg_given_never_6160"})");
    main.call("deepgram_key_clear", "{}");
    // Has to come before the files are read, or lines still buffered would be missed and the
    // search for a key would prove too little.
    log::flush();
    std::string text;
    // Joins all files in the directory, so the test does not depend on how the log file is named.
    for (auto const& f : fs::directory_iterator(dir / "logs")) {
        std::ifstream in(f.path());
        text.append(std::istreambuf_iterator<char>(in), {});
    }
    // The second line stops at `latency_ms=` because the number after it differs from run to run.
    for (std::string line :
         {"murmel_lib::commands::settings: deepgram key stored",
          "murmel_lib::commands::settings: deepgram key test outcome=payment status=402 latency_ms=",
          "murmel_lib::commands::settings: deepgram key cleared"})
        EXPECT_NE(text.find(line), std::string::npos) << line << "\n" << text;
    EXPECT_EQ(text.find("never"), std::string::npos) << text;
}

TEST_F(Commands, VoiceRulesAreInstalledAndRemovedOnce) {
    Page main(shell->server(), "main");
    auto call = [&](std::string cmd, std::string agent) {
        return *json::parse(main.call(cmd, R"({"agent":")" + agent + R"("})"));
    };
    auto kiro = call("voice_rule_install", "kiro");
    // For kiro the rule is a file of its own, and the answer has no diff. Installing or removing a
    // second time succeeds with changed false.
    EXPECT_EQ(kiro["path"], (dir / "home/.kiro/steering/murmel-voice.md").string());
    EXPECT_EQ(kiro["changed"], true);
    EXPECT_EQ(kiro["diff"], nullptr);
    EXPECT_EQ(call("voice_rule_install", "kiro")["changed"], false);
    EXPECT_EQ(call("voice_rule_uninstall", "kiro")["changed"], true);
    EXPECT_EQ(call("voice_rule_uninstall", "kiro")["changed"], false);

    // For opencode the rule goes into AGENTS.md, and the answer carries a diff as text, even on
    // the second install, which changes nothing.
    auto oc = call("voice_rule_install", "opencode");
    EXPECT_EQ(oc["path"], (dir / "home/.config/opencode/AGENTS.md").string());
    EXPECT_EQ(oc["changed"], true);
    EXPECT_TRUE(oc["diff"].is_string());
    auto again = call("voice_rule_install", "opencode");
    EXPECT_EQ(again["changed"], false);
    EXPECT_TRUE(again["diff"].is_string());
    EXPECT_EQ(call("voice_rule_uninstall", "opencode")["changed"], true);
    EXPECT_EQ(call("voice_rule_uninstall", "opencode")["changed"], false);

    // A steering file we did not write stays; no home at all is an i/o failure.
    fs::create_directories(dir / "home/.kiro/steering");
    // The content alone makes the file foreign: it has the name the install would use, and the
    // install must refuse and not overwrite it.
    std::ofstream(dir / "home/.kiro/steering/murmel-voice.md") << "mine\n";
    EXPECT_EQ(json::to_json(call("voice_rule_install", "kiro")),
              R"({"kind":"io","message":")" + (dir / "home/.kiro/steering/murmel-voice.md").string() +
                  R"( exists and was not written by murmel; leaving it alone"})");
    // Called directly, because the fixture's home callback always supplies a path.
    EXPECT_EQ(install_voice_rule(AgentBrand::Kiro, std::nullopt).error(),
              CmdError::io("user home is unavailable"));
}

// Every record member is written, optionals as null, in the pages' order.
TEST(CommandRecords, AreWrittenWholeInOrder) {
    EXPECT_EQ(json::to_json(
                  KeyTestResult{KeyTestOutcome::RateLimited, 429, std::nullopt, std::nullopt, std::nullopt}),
              R"({"outcome":"rateLimited","status":429,"latencyMs":null,"message":null,"last4":null})");
    EXPECT_EQ(
        json::to_json(AudioDevices{.inputs = {{"d1", "Mic \"USB\"", true, false}}, .outputs = {}}),
        R"({"inputs":[{"id":"d1","name":"Mic \"USB\"","isDefault":true,"bluetooth":false}],"outputs":[]})");
    // JSON has no NaN, so the second pack's progress has to be written as null, while a plain zero
    // is written as 0.0.
    EXPECT_EQ(
        json::to_json(PackStatus{.packs = {{"p", "P", 12, PackState::NotInstalled, 0.0f, std::nullopt},
                                           {"q", "Q", 1, PackState::Downloading, std::nanf(""), "MIT"}},
                                 .free_mb = std::nullopt}),
        R"({"packs":[{"id":"p","name":"P","sizeMb":12,"state":"notInstalled","progress":0.0,"license":null},)"
        R"({"id":"q","name":"Q","sizeMb":1,"state":"downloading","progress":null,"license":"MIT"}],"freeMb":null})");
    EXPECT_EQ(
        json::to_json(RegionProbeResult{.best = types::settings::DeepgramRegion::Eu,
                                        .samples = {{types::settings::DeepgramRegion::Us, std::nullopt}}}),
        R"({"best":"eu","samples":[{"region":"us","connectMs":null}]})");
    // The delimiter j is needed because the label ends in a parenthesis followed by a quote, which
    // would close an ordinary raw string.
    EXPECT_EQ(json::to_json(RecordedKey{"Mouse4", "Mouse 4 (Back)", 5, 0, false}),
              R"j({"name":"Mouse4","label":"Mouse 4 (Back)","vk":5,"scanCode":0,"extended":false})j");
    EXPECT_EQ(json::to_json(CmdError{ErrKind::Io, ""}), R"({"kind":"io","message":""})");
    // An object may leave out the optional fourth member, and the whole number 1 is accepted as a
    // float. The array form below is stricter: three of four elements are refused for their
    // length.
    auto preview =
        json::from_value<VoicePreviewRequest>(*json::parse(R"({"engine":"aura2","voice":"v","speed":1})"));
    ASSERT_TRUE(preview);
    EXPECT_EQ(preview->speed, 1.0f);
    EXPECT_EQ(json::from_value<VoicePreviewRequest>(*json::parse(R"(["aura2","v",null])")).error().text(),
              "invalid length 3, expected struct VoicePreviewRequest with 4 elements");
}

// The real keyring behind the key commands (scripts/services with dbus keyring).
TEST(KeyringCommands, StoreAndClearTheKeyInTheSystemKeyring) {
    // Needs a running secret service, so it is skipped unless the environment asks for it.
    if (std::getenv("MRM_TEST_KEYRING") == nullptr) GTEST_SKIP() << "needs scripts/services with keyring";
    rt::Runtime& runtime = shared_runtime();
    // Uses a service name of its own for the entry, so the test writes and clears its own item in
    // the keyring.
    auto h = secrets::key_entry(secrets::secret_service_store("murmel-test-commands", "deepgram-api-key"));
    ASSERT_TRUE(h);
    shell::Dispatcher d(runtime.executor());
    register_key_commands(d, {.secrets = *h});
    shell::ServerConfig cfg;
    cfg.port = 0;
    auto sh = std::move(*shell::HeadlessShell::start(runtime.executor(), cfg, shell::AssetSet::from_files({}),
                                                     d.invoke_handler()));
    Page main(sh->server(), "main");
    EXPECT_EQ(main.call("deepgram_key_set", R"({"key":"dg_keyring_9876"})"),
              R"({"present":true,"last4":"9876"})");
    EXPECT_EQ(main.call("deepgram_key_status", "{}"), R"({"present":true,"last4":"9876"})");
    // Also the cleanup: after this the test's key is no longer in the real keyring.
    EXPECT_EQ(main.call("deepgram_key_clear", "{}"), R"({"present":false,"last4":null})");
    sh->stop();
}

}  // namespace commands_test
}  // namespace
}  // namespace mrm::desktop::app
