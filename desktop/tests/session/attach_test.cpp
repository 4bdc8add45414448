// The attach request, row by row: the ways reached elsewhere are refused with their texts and
// leave the connection alone; a running OpenCode server's session is attached (here the fake
// server) and replaces the connection; bad arguments and a server that is not there are refused.
#include "opencode/fake_opencode.hpp"
#include "session/registry.hpp"
#include "session/session_support.hpp"

#include <mrm/agents/opencode/attach.hpp>

namespace mrm::desktop::session::testing {
namespace {

namespace oc = agents::opencode;
using oc::testing::FakeOpenCode;
using OcJson = oc::testing::Json;  // the fake server's ordered kind, not the session tests' Json
using ui::ConnHow;

// Sets up a fake server with one session, "ses_1" in "/w", and answers for the routes an attach
// asks for. It is registered only in the test's own folder, so each test decides through its
// configuration whether the session can find it.
class AttachTest : public SessionTest {
  protected:
    AttachTest() {
        const auto ok = net::testing::Response{204, {}, ""};
        fake_.respond("GET", "/api/session",
                      FakeOpenCode::json(
                          200, OcJson{{"data", OcJson::array({{{"id", "ses_1"},
                                                               {"title", "Fix the build"},
                                                               {"location", {{"directory", "/w"}}}}})}}));
        // The session by its id, beside the list above: both answers must name the same id.
        fake_.respond("GET", "/api/session/ses_1",
                      FakeOpenCode::json(200, OcJson{{"data", {{"id", "ses_1"}}}}));
        // An empty object here, while the lists below are empty arrays: the session is not active.
        fake_.respond("GET", "/api/session/active",
                      FakeOpenCode::json(200, OcJson{{"data", OcJson::object()}}));
        // Nothing is pending and there are no past messages, so attaching has nothing to replay or
        // ask.
        for (const char* part : {"permission", "form", "message"})
            fake_.respond("GET", std::string("/api/session/ses_1/") + part,
                          FakeOpenCode::json(200, OcJson{{"data", OcJson::array()}}));
        fake_.respond("PUT", "/api/experimental/session/ses_1/instructions/entries/murmel.voice", ok);
        fake_.respond("DELETE", "/api/experimental/session/ses_1/instructions/entries/murmel.voice", ok);
        registered_ = oc::discovery::dirs_under(dir_ / "opencode");
        // Writes the file through which the server is found. A test that wants no server points
        // its configuration at another folder instead of removing this one.
        fake_.write_service_json(registered_.state);
    }

    // The defaults are what the fake server accepts, so a caller changes only the argument it is
    // about. A folder of nullopt means none was given, which is refused with another text than an
    // empty one.
    std::expected<void, CmdError> attach(ConnHow how, std::optional<std::string> folder = "/w",
                                         std::string id = "ses_1") {
        return run(handle_.attach(AttachRequest{std::move(id), how, std::move(folder)}));
    }

    FakeOpenCode fake_;
    oc::discovery::OpenCodeDirs registered_;
    // Shared with the session through its configuration, so a test can change which companion is
    // attached while the session runs.
    std::shared_ptr<MrmRegistry> registry_ = std::make_shared<MrmRegistry>();
};

TEST_F(AttachTest, EveryRowAttachedOrRefusedWithItsText) {
    start([&](SessionConfig& cfg) {
        cfg.registry = registry_;
        // Nothing is written under this folder, so the fake server is up but not registered as far
        // as the session can tell.
        cfg.opencode_dirs = oc::discovery::dirs_under(dir_ / "nothing-registered");
    });
    rt::Sender<types::agent::AgentEvent> events;
    // The connection in place before any row runs; the checks at the end ask whether it was left
    // alone.
    auto script = install_scripted(&events);
    using E = std::expected<void, CmdError>;
    auto invalid = [](std::string m) { return E(std::unexpected(CmdError::invalid(std::move(m)))); };

    // `call` is a function so that a row runs when the loop reaches it, not when the table is
    // built: one row changes the registry around its own attach.
    struct Row {
        const char* what;
        std::function<E()> call;
        E want;
    };
    // The error's kind matters as well as its text: invalid for a request that cannot work as
    // given, busy when a companion is already attached, io when the server cannot be reached.
    const std::vector<Row> refused = {
        {"native", [&] { return attach(ConnHow::NativeAcp); },
         invalid("This is a past conversation \u2014 use Connect to start a native session.")},
        {"companion, none attached", [&] { return attach(ConnHow::MrmWrapper); },
         invalid("Start Kiro with `mrm kiro` and murmel will pick it up automatically.")},
        {"companion, one attached",
         [&] {
             // Registering and marking the peer current turns the refusal of the row above into
             // busy. It is unregistered before returning, so the rows after it find the registry
             // empty again.
             auto t = registry_->register_peer({"/w", std::nullopt, std::nullopt, 77});
             EXPECT_TRUE(registry_->mark_current(77, t));
             auto r = attach(ConnHow::MrmWrapper);
             registry_->unregister(77, t);
             return r;
         },
         E(std::unexpected(
             CmdError::busy("murmel is already connected to a mrm session. Disconnect first.")))},
        {"click-to-type", [&] { return attach(ConnHow::ClickToType); },
         invalid("Click-to-type connects by clicking Kiro's input box, not from this list.")},
        {"Kiro IDE", [&] { return attach(ConnHow::IdeHook); },
         invalid("Kiro IDE connects by itself: turn on Kiro IDE voice in Settings, then send a message in "
                 "Kiro.")},
        {"server, no folder", [&] { return attach(ConnHow::ServerApi, std::nullopt); },
         invalid("attaching to an OpenCode session needs its folder")},
        {"server, empty folder", [&] { return attach(ConnHow::ServerApi, ""); },
         invalid("folder must be an absolute path")},
        {"server, relative folder", [&] { return attach(ConnHow::ServerApi, "w/x"); },
         invalid("folder must be an absolute path")},
        {"server, empty id", [&] { return attach(ConnHow::ServerApi, "/w", ""); }, invalid("bad session id")},
        {"server, id with a control character", [&] { return attach(ConnHow::ServerApi, "/w", "ses\x01"); },
         invalid("bad session id")},
        {"server, nothing registered", [&] { return attach(ConnHow::ServerApi); },
         E(std::unexpected(
             CmdError::io("OpenCode service is not ready (not_registered): OpenCode is not running (no "
                          "service.json, and no OpenCode of yours listens here)")))},
    };
    for (auto const& row : refused) {
        // Names the row in a failure, since all of them share one comparison.
        SCOPED_TRACE(row.what);
        EXPECT_EQ(row.call(), row.want);
    }
    // None of them touched the connection or the display.
    {
        // The script is shared with the session's side, so its fields are read under its lock.
        // `closed` is an optional: empty means the connection was never closed.
        std::lock_guard lock(script->mu);
        EXPECT_FALSE(script->closed);
    }
    EXPECT_EQ(count_ui<uev::TranscriptClear>(), 1u);  // the scripted connector's own
    // Every refusal came before a single request: the rows with a bad folder or id are stopped by
    // the checks, and the last one by finding no registration.
    EXPECT_TRUE(fake_.requests().empty());
}

TEST_F(AttachTest, AServerSessionReplacesTheConnection) {
    // The test keeps its own share, so it can still read the attached id after the session has
    // shut down.
    auto driven = std::make_shared<DrivenSession>();
    start([&](SessionConfig& cfg) {
        cfg.opencode_dirs = registered_;
        cfg.driven = driven;
    });
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    ASSERT_EQ(attach(ConnHow::ServerApi), (std::expected<void, CmdError>{}));
    {
        std::lock_guard lock(script->mu);
        // Closed, and with the flag true: a plain check that it holds a value would also pass for
        // false.
        EXPECT_EQ(script->closed, std::optional<bool>(true));
    }
    // Matches on the id because the scripted connection may have sent a Conn event of its own
    // earlier.
    auto conn = wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->session_id == "ses_1"; });
    ASSERT_TRUE(conn);
    EXPECT_EQ(conn->conn->how, ConnHow::ServerApi);
    EXPECT_EQ(conn->conn->folder, "/w");
    EXPECT_EQ(driven->get(), std::optional<std::string>("ses_1")) << "the listings see it attached";
    // One from the scripted connector and one from the attach, which empties the display for the
    // new session.
    EXPECT_EQ(count_ui<uev::TranscriptClear>(), 2u);
    // The session list was asked for this folder, and the voice entry was put.
    auto listed = fake_.requests_to("GET", "/api/session");
    // An assertion, because the loop below reads the first entry.
    ASSERT_FALSE(listed.empty());
    // Each part is looked for by itself, so the order of the query's parameters is free. The
    // folder's value is not compared, only that one is sent.
    for (const char* pair : {"order=desc", "limit=20", "directory="})
        EXPECT_NE(listed[0].target.find(pair), std::string::npos) << listed[0].target;
    EXPECT_EQ(
        fake_.requests_to("PUT", "/api/experimental/session/ses_1/instructions/entries/murmel.voice").size(),
        1u);
    // A shut down session must clear the attached id, or the listings would go on showing it as
    // attached.
    run(handle_.shutdown());
    EXPECT_EQ(driven->get(), std::nullopt) << "closed: no longer attached";
}

// The attached server goes away and comes back on another port: the windows are told it is out of
// reach (the banner, the connection trying again, which the tray reads as not connected), and its
// return clears both.
TEST_F(AttachTest, AServerThatGoesAwayIsShownUntilItIsBack) {
    start([&](SessionConfig& cfg) { cfg.opencode_dirs = registered_; });
    ASSERT_EQ(attach(ConnHow::ServerApi), (std::expected<void, CmdError>{}));
    ASSERT_TRUE(wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->dot == ui::ConnDot::Ok; }));
    // Stopping the server is only a loss of contact once the session is listening to it, so the
    // test waits for the open stream first.
    ASSERT_TRUE(eventually([&] { return fake_.open_streams() == 1; }));
    fake_.stop();
    const auto lost = wait_ui<uev::Banner>([](auto const& b) {
        return b.banner && b.banner->title == "Lost contact with OpenCode \u2014 trying again";
    });
    ASSERT_TRUE(lost);
    EXPECT_TRUE(
        wait_ui<uev::Conn>([](auto const& c) { return c.conn && c.conn->dot == ui::ConnDot::Connecting; }));
    // Taken after the loss has been seen and before the server returns. Events from here on belong
    // to the return; the Ok from the first attach lies before it and must not count.
    const auto before = ui_events().size();
    fake_.restart();
    // The restarted server has another port, so the file has to be written again for the session
    // to find it.
    fake_.write_service_json(registered_.state);
    // Polls like the other waits but looks only at events from index `before` on, which works
    // because the list of events only grows. It is read anew each time, as a copy would not show
    // what arrives later.
    auto since = [&](auto pred) {
        return eventually([&] {
            const auto all = ui_events();
            for (std::size_t i = before; i < all.size(); ++i)
                if (pred(all[i])) return true;
            return false;
        });
    };
    // A Banner event without a banner is what takes the shown one down.
    EXPECT_TRUE(since([](ui::UiEvent const& e) {
        const auto* b = std::get_if<uev::Banner>(&e);
        return b && !b->banner;
    }));
    EXPECT_TRUE(since([](ui::UiEvent const& e) {
        const auto* c = std::get_if<uev::Conn>(&e);
        return c && c->conn && c->conn->dot == ui::ConnDot::Ok;
    }));
    run(handle_.shutdown());
}

// A registered server whose /api/info is its web app's page (an OpenCode without the attach
// interface): the refusal names the route and the version, and the connection stays.
TEST_F(AttachTest, AServerWithoutTheAttachInterfaceIsRefusedWithItsVersion) {
    // Status 200 is not enough to count as the attach interface: the answer is a page, not JSON,
    // and that is what makes the server incompatible.
    fake_.respond("GET", "/api/info",
                  net::testing::Response{200, {{"content-type", "text/html"}}, "<!doctype html>"});
    // The version in the refusal comes from here, since /api/info cannot give one.
    fake_.respond("GET", "/global/health",
                  FakeOpenCode::json(200, OcJson{{"healthy", true}, {"version", "1.19.5"}}));
    start([&](SessionConfig& cfg) { cfg.opencode_dirs = registered_; });
    rt::Sender<types::agent::AgentEvent> events;
    auto script = install_scripted(&events);
    EXPECT_EQ(
        attach(ConnHow::ServerApi),
        (std::expected<void, CmdError>(std::unexpected(CmdError::io(
            "OpenCode service is not ready (incompatible): OpenCode 1.19.5 lacks the /api/info route that "
            "attaching needs (its web page answered)")))));
    std::lock_guard lock(script->mu);
    // The old connection may be closed only after the new server has proved usable; closing it
    // first would leave the user with none after a refusal.
    EXPECT_FALSE(script->closed);
    // The attempt ended at the check of the server, before any session was asked for.
    EXPECT_TRUE(fake_.requests_to("GET", "/api/session").empty());
}

}  // namespace
}  // namespace mrm::desktop::session::testing
