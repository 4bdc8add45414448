// Discovery: OpenCode's folders, its registration file, its log and configuration, and the
// service states the probe gives against the fake server.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "mrm/agents/opencode/discovery.hpp"
#include "opencode/fake_opencode.hpp"
#include "opencode/support.hpp"

namespace mrm::agents::opencode::discovery {
namespace {

using testing::FakeOpenCode;
namespace nt = mrm::net::testing;
using testing::Json;

class TempDir {
  public:
    TempDir() {
        char tmpl[] = "/tmp/mrm-oc-XXXXXX";
        path_ = ::mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

  private:
    fs::path path_;
};

void write(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class EnvGuard {
  public:
    EnvGuard() {
        for (const char* n : kNames)
            if (const char* v = std::getenv(n)) saved_.emplace_back(n, v);
    }
    ~EnvGuard() {
        for (const char* n : kNames) ::unsetenv(n);
        for (auto& [n, v] : saved_) ::setenv(n.c_str(), v.c_str(), 1);
    }
    static void set(const char* n, const char* v) {
        if (v)
            ::setenv(n, v, 1);
        else
            ::unsetenv(n);
    }

  private:
    static constexpr const char* kNames[] = {
        "USERPROFILE", "HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "OPENCODE_CONFIG_DIR"};
    std::vector<std::pair<std::string, std::string>> saved_;
};

TEST(OcDiscoveryFiles, FoldersFromTheEnvironment) {
    EnvGuard g;
    EnvGuard::set("USERPROFILE", nullptr);
    EnvGuard::set("HOME", "/home/u");
    EnvGuard::set("XDG_STATE_HOME", "");
    EnvGuard::set("XDG_DATA_HOME", "/d");
    EnvGuard::set("XDG_CONFIG_HOME", nullptr);
    EnvGuard::set("OPENCODE_CONFIG_DIR", nullptr);
    auto d = opencode_dirs();
    ASSERT_TRUE(d);
    EXPECT_EQ(d->state, "/home/u/.local/state/opencode");
    EXPECT_EQ(d->data, "/d/opencode");
    EXPECT_EQ(d->config, "/home/u/.config/opencode");
    EnvGuard::set("OPENCODE_CONFIG_DIR", "/cfg");
    EXPECT_EQ(opencode_dirs()->config, "/cfg");
    EXPECT_EQ(service_json_path(*d), "/home/u/.local/state/opencode/service.json");
    EXPECT_EQ(log_path(*d), "/d/opencode/log/opencode.log");
    // No home and a folder that needs one: nothing (never a shared temporary folder).
    EnvGuard::set("HOME", nullptr);
    EXPECT_FALSE(opencode_dirs());
    EnvGuard::set("XDG_STATE_HOME", "/s");
    EXPECT_TRUE(opencode_dirs());
}

TEST(OcDiscoveryFiles, RegistrationFile) {
    TempDir t;
    const auto p = t.path() / "service.json";
    auto missing = read_registration(p);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(*missing);

    write(p,
          "\xEF\xBB\xBF\xEF\xBB\xBF"
          R"({"url":"http://127.0.0.1:4096///","pid":"77","extra":1})");
    auto r = read_registration(p);
    ASSERT_TRUE(r && *r) << (r ? "" : r.error());
    EXPECT_EQ((*r)->pid, 77u);
    auto ep = endpoint_of(**r);
    EXPECT_EQ(ep.base_url, "http://127.0.0.1:4096");
    EXPECT_TRUE(ep.password.empty());

    struct Case {
        const char* body;
        const char* error;  // empty: reads, with no pid
    } cases[] = {
        {R"({"url":"http://localhost:1","pid":-3})", ""},
        {R"({"url":"http://localhost:1","pid":"12a"})", ""},
        {R"({"pid":1})", "invalid service.json: missing field `url` at line 1 column 9"},
        {R"({"url":"http://localhost:1","url":"x"})",
         "invalid service.json: duplicate field `url` at line 1 column 34"},
        {R"({"url":"http://localhost:1"} {})",
         "invalid service.json: trailing characters at line 1 column 30"},
        {R"({"url":"http://10.1.2.3:4096","password":"p"})", "invalid service.json: non-local url"},
        {R"({"url":"https://opencode.example.com"})", "invalid service.json: non-local url"},
        {R"({"url":"file:///tmp/x"})", "invalid service.json: non-local url"},
    };
    for (const auto& c : cases) {
        write(p, c.body);
        auto got = read_registration(p);
        if (*c.error) {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error(), c.error);
        } else {
            ASSERT_TRUE(got && *got) << c.body;
            EXPECT_FALSE((*got)->pid);
        }
    }
    write(p, R"({"url":"http://127.0.0.1:1","password":"hunter2"})");
    auto with = read_registration(p);
    ASSERT_TRUE(with && *with);
    EXPECT_EQ(json::debug_string(**with).find("hunter2"), std::string::npos);
    EXPECT_EQ(endpoint_of(**with).password.expose(), "hunter2");

    fs::create_directories(t.path() / "dir.json");
    auto unreadable = read_registration(t.path() / "dir.json");
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("cannot read ")) << unreadable.error();
}

TEST(OcDiscoveryFiles, BootErrorFromTheLog) {
    TempDir t;
    const auto log = t.path() / "opencode.log";
    EXPECT_FALSE(boot_error_from_log(log));
    write(log,
          "timestamp=1 level=ERROR role=server message=\"boot failed\" cause=\"Cause([Die(Fail(port in "
          "use))])\"\n"
          "timestamp=2 level=ERROR role=server message=\"later\"\n"
          "timestamp=3 level=ERROR message=\"newest\"\r\n"
          "timestamp=4 level=INFO message=\"fine\"\n");
    auto b = boot_error_from_log(log);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->message, "boot failed: port in use");
    EXPECT_EQ(b->timestamp, "1");
    write(log, "level=ERROR role=server message=\"srv \\\"q\\\"\"\nlevel=ERROR message=newest x=1\n");
    EXPECT_EQ(boot_error_from_log(log)->message, "srv \"q\"");
    write(log, "level=ERROR message=newest\r\r\n");
    b = boot_error_from_log(log);
    EXPECT_EQ(b->message, "newest");
    EXPECT_EQ(b->line, "level=ERROR message=newest");
    write(log, "level=ERROR nomessage=1\n");
    EXPECT_FALSE(boot_error_from_log(log));
    // A line cut in two by the chunking is put back together; outside the window nothing counts.
    std::string text = "level=ERROR message=\"boot failed\" cause=x\n" + std::string(100, 'p') + "\n";
    write(log, text);
    b = boot_error_from_log(log, kLogWindow, 16);
    ASSERT_TRUE(b);
    EXPECT_EQ(b->message, "boot failed: x");
    EXPECT_FALSE(boot_error_from_log(log, 50, 16));
}

TEST(OcDiscoveryFiles, ConfiguredModel) {
    EXPECT_EQ(model_from_config_text("{\n \"model\": \"p/m\", // pick\n /* c */ }"), "p/m");
    EXPECT_EQ(model_from_config_text(R"({"model":{"provider":"p","model":"m"}})"), "p/m");
    EXPECT_EQ(model_from_config_text(R"({"model":"p/m#fast"})"), "p/m");
    EXPECT_EQ(model_from_config_text(R"({"model":"http://x//y", "a":[1,],})"), "http://x//y");
    EXPECT_FALSE(model_from_config_text(R"({"model":" #x"})"));
    EXPECT_FALSE(model_from_config_text(R"([1])"));
    EXPECT_FALSE(model_from_config_text(R"({"model":5})"));
    TempDir t;
    write(t.path() / "proj" / "opencode.json", R"({"model":"proj/a"})");
    write(t.path() / "proj" / ".opencode" / "opencode.json", R"({"model":"dot/b"})");
    write(t.path() / "cfg" / "opencode.jsonc", R"({"model":"global/c"})");
    EXPECT_EQ(configured_model(t.path() / "proj", std::nullopt, t.path() / "cfg"), "proj/a");
    fs::remove(t.path() / "proj" / "opencode.json");
    EXPECT_EQ(configured_model(t.path() / "proj", std::nullopt, t.path() / "cfg"), "dot/b");
    EXPECT_EQ(configured_model(std::nullopt, std::nullopt, t.path() / "cfg"), "global/c");
    EXPECT_EQ(configured_model(std::nullopt, std::nullopt, std::nullopt), std::nullopt);
}

// A project's folder is outside input: what stands at a configuration file's or service.json's name
// is read only when it is a regular file of a bounded size, and anything else is passed over at once
// (a FIFO nobody writes, a link to an endless device, a file padded past the limit).
TEST(OcDiscoveryFiles, OnlySmallRegularFilesAreRead) {
    TempDir t;
    const auto project = t.path() / "proj";
    const auto file = project / "opencode.json";
    write(project / ".opencode" / "opencode.json", R"({"model":"dot/b"})");
    enum class Put { Large, Fifo, EndlessDevice };
    for (auto put : {Put::Large, Put::Fifo, Put::EndlessDevice}) {
        SCOPED_TRACE(static_cast<int>(put));
        fs::remove(file);
        if (put == Put::Large)
            write(file, R"({"model":"big/a","pad":")" + std::string((1u << 20) + 1, ' ') + "\"}");
        if (put == Put::Fifo) {
            ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
        }
        if (put == Put::EndlessDevice) fs::create_symlink("/dev/zero", file);
        EXPECT_EQ(configured_model(project, std::nullopt, std::nullopt), "dot/b");
        auto reg = read_registration(file);
        ASSERT_FALSE(reg);
        EXPECT_TRUE(reg.error().starts_with("cannot read " + file.string() + ": ")) << reg.error();
    }
}

TEST(OcDiscoveryFiles, RetryAfter) {
    for (auto [v, want] : std::initializer_list<std::pair<const char*, std::optional<std::uint32_t>>>{
             {" 7 ", 7},
             {"+3", 3},
             {"-1", std::nullopt},
             {"soon", std::nullopt},
             {"", std::nullopt},
             {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
             {"4294967296", std::nullopt},
             {"4294967295", 4294967295u}})
        EXPECT_EQ(parse_retry_after(v), want) << v;
}

class OcDiscoveryTest : public ::testing::Test, public test::Runner {
  protected:
    DiscoveryContext ctx() {
        DiscoveryContext c;
        c.dirs = dirs_under(tmp.path());
        c.timeout = std::chrono::milliseconds(500);
        c.proc_root = tmp.path() / "no-proc";  // no process of this machine is asked
        return c;
    }
    TempDir tmp;
};

TEST_F(OcDiscoveryTest, TheStatesOfDiscover) {
    FakeOpenCode fake;
    auto ready = [&] {
        fake.write_service_json(ctx().dirs->state);
        return run(discover(ctx()));
    };
    // Not registered: no file, or no folders at all; nothing is asked.
    auto none = run(discover(ctx()));
    EXPECT_EQ(name_of(none.state), "not_registered");
    EXPECT_FALSE(none.registration);
    DiscoveryContext no_folders;
    no_folders.proc_root = tmp.path() / "no-proc";
    EXPECT_EQ(name_of(run(discover(no_folders)).state), "not_registered");
    EXPECT_TRUE(fake.requests().empty());

    auto ok = ready();
    ASSERT_EQ(name_of(ok.state), "ready") << describe(ok.state);
    EXPECT_EQ(std::get<state::Ready>(ok.state).info.version, "1.19.5");
    ASSERT_TRUE(ok.registration);
    auto reqs = fake.requests_to("GET", "/api/info");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].header("authorization"), "Basic b3BlbmNvZGU6czNjcmV0");
    EXPECT_EQ(reqs[0].header_count("x-opencode-directory"), 0u);
    EXPECT_EQ(reqs[0].target, "/api/info");  // no doubled "/" from the trailing one of the url

    // Wrong password: the fake refuses it as OpenCode does.
    fake.write_service_json(ctx().dirs->state, /*with_password=*/false);
    auto refused = run(discover(ctx()));
    ASSERT_EQ(name_of(refused.state), "failed");
    EXPECT_TRUE(
        std::holds_alternative<reason::Unauthorized>(std::get<state::Failed>(refused.state).report.reason));
    EXPECT_EQ(fake.requests().back().header("authorization"), "Basic b3BlbmNvZGU6");

    // Stale file: the registered pid is not the server's.
    write(service_json_path(*ctx().dirs), R"({"url":")" + fake.base() + R"(","pid":1,"password":"s3cret"})");
    auto stale = run(discover(ctx()));
    ASSERT_EQ(name_of(stale.state), "failed");
    auto mismatch = std::get<reason::IdentityMismatch>(std::get<state::Failed>(stale.state).report.reason);
    EXPECT_EQ(mismatch.expected_pid, 1u);
    EXPECT_EQ(mismatch.reported_pid, 4242u);

    // Server down: the registered port answers nothing.
    std::string dead;
    {
        FakeOpenCode gone;
        dead = gone.base();
    }
    write(service_json_path(*ctx().dirs), R"({"url":")" + dead + R"(","password":"s3cret"})");
    auto down = run(discover(ctx()));
    ASSERT_EQ(name_of(down.state), "unreachable");
    EXPECT_EQ(std::get<state::Unreachable>(down.state).detail, "connection refused");

    // A non-local url never gets the password.
    write(service_json_path(*ctx().dirs), R"({"url":"http://192.0.2.7:4096","password":"s3cret"})");
    auto far = run(discover(ctx()));
    ASSERT_EQ(name_of(far.state), "failed");
    EXPECT_EQ(std::get<reason::ServiceJson>(std::get<state::Failed>(far.state).report.reason).text,
              "invalid service.json: non-local url");
    EXPECT_FALSE(far.registration);

    write(service_json_path(*ctx().dirs), "not json");
    auto bad = run(discover(ctx()));
    EXPECT_TRUE(std::get<reason::ServiceJson>(std::get<state::Failed>(bad.state).report.reason)
                    .text.starts_with("invalid service.json: "));
}

// A server whose /api/info is its web page is ready when its /doc describes the next interface
// (OpenCode's `serve` of 1.19.5), with the version of its health answer; otherwise it stays
// incompatible, in the same words as before.
TEST_F(OcDiscoveryTest, AWebPageAtInfoIsTheNextInterfaceWhenItsDescriptionSaysSo) {
    FakeOpenCode fake;
    ServerEndpoint ep{fake.base(), net::SecretString("s3cret")};
    fake.respond("GET", "/api/info",
                 nt::Response{200, {{"content-type", "text/html"}}, "<!doctype html><html></html>"});
    fake.respond("GET", "/global/health",
                 FakeOpenCode::json(200, Json{{"healthy", true}, {"version", "1.19.5"}}));
    EXPECT_EQ(std::get<state::Incompatible>(run(probe(ctx(), ep, std::nullopt, std::nullopt))),
              (state::Incompatible{200, true, "1.19.5"}));
    const Json prompt = {
        {"post",
         {{"requestBody", {{"content", {{"application/json", {{"schema", {{"required", {"prompt"}}}}}}}}}}}}};
    Json doc = {
        {"paths", {{"/api/event", {{"get", Json::object()}}}, {"/api/session/{sessionID}/prompt", prompt}}},
        {"components",
         {{"schemas", {{"E", {{"properties", {{"type", {{"enum", {"session.next.step.ended"}}}}}}}}}}}}};
    fake.respond("GET", "/doc", FakeOpenCode::json(200, doc));
    auto st = run(probe(ctx(), ep, std::nullopt, std::nullopt));
    ASSERT_EQ(name_of(st), "ready") << describe(st);
    EXPECT_EQ(std::get<state::Ready>(st).dialect, Dialect::Next);
    EXPECT_EQ(std::get<state::Ready>(st).info.version, "1.19.5");
    EXPECT_EQ(describe(st), "OpenCode 1.19.5 is ready");
    EXPECT_EQ(fake.requests_to("GET", "/doc").back().header("authorization"), "Basic b3BlbmNvZGU6czNjcmV0");
    // A server just started takes seconds to describe itself the first time: it is waited for.
    fake.hang("GET", "/doc");
    std::thread describes([&] {
        std::this_thread::sleep_for(ctx().timeout * 2);
        fake.respond("GET", "/doc", FakeOpenCode::json(200, doc));
    });
    EXPECT_EQ(name_of(run(probe(ctx(), ep, std::nullopt, std::nullopt))), "ready");
    describes.join();
    // A registration that names another version is not this server.
    auto other = run(probe(ctx(), ep, std::nullopt, std::string("1.20.0")));
    ASSERT_EQ(name_of(other), "failed");
    EXPECT_EQ(
        std::get<reason::IdentityMismatch>(std::get<state::Failed>(other).report.reason).reported_version,
        "1.19.5");
    // A description of another interface, or one that is not JSON, is not taken for it.
    doc["paths"].erase("/api/event");
    fake.respond("GET", "/doc", FakeOpenCode::json(200, doc));
    EXPECT_EQ(name_of(run(probe(ctx(), ep, std::nullopt, std::nullopt))), "incompatible");
    fake.respond("GET", "/doc", nt::Response{200, {{"content-type", "text/html"}}, "<html></html>"});
    EXPECT_EQ(name_of(run(probe(ctx(), ep, std::nullopt, std::nullopt))), "incompatible");
    // The inbox interface stays what it was.
    fake.respond("GET", "/api/info", FakeOpenCode::json(200, Json{{"version", "1.2.0"}}));
    EXPECT_EQ(std::get<state::Ready>(run(probe(ctx(), ep, std::nullopt, std::nullopt))).dialect,
              Dialect::Inbox);
}

TEST_F(OcDiscoveryTest, TheProbeByStatus) {
    FakeOpenCode fake;
    ServerEndpoint ep{fake.base(), net::SecretString("s3cret")};
    auto probe_now = [&] { return run(probe(ctx(), ep, std::nullopt, std::nullopt)); };

    fake.respond("GET", "/api/info", nt::Response{503, {{"retry-after", " 7 "}}, R"({"code":"migrating"})"});
    auto starting = std::get<state::Starting>(probe_now());
    EXPECT_EQ(starting.code, "migrating");
    EXPECT_EQ(starting.retry_after_secs, 7u);
    fake.respond("GET", "/api/info", nt::Response{503, {}, "<html>"});
    EXPECT_EQ(std::get<state::Starting>(probe_now()), state::Starting{});

    // The route missing: the health answer names the version (the fake's is 1.19.5).
    fake.respond("GET", "/api/info", nt::Response{404, {}, ""});
    EXPECT_EQ(std::get<state::Incompatible>(probe_now()), (state::Incompatible{404, true, "1.19.5"}));
    EXPECT_EQ(describe(probe_now()),
              "OpenCode 1.19.5 lacks the /api/info route that attaching needs (HTTP 404)");
    // A server whose web app answers every unknown route: its page is not the attach interface, and
    // its health answer names the version that lacks it.
    const nt::Response page{
        200, {{"content-type", "text/html"}}, "<!doctype html><html><body>OpenCode</body></html>"};
    const auto health = FakeOpenCode::json(200, Json{{"healthy", true}, {"version", "1.19.5"}});
    fake.respond("GET", "/api/info", page);
    fake.respond("GET", "/global/health", health);
    EXPECT_EQ(std::get<state::Incompatible>(probe_now()), (state::Incompatible{200, true, "1.19.5"}));
    EXPECT_EQ(describe(probe_now()),
              "OpenCode 1.19.5 lacks the /api/info route that attaching needs (its web page answered)");
    fake.respond("GET", "/api/info", nt::Response{200, {}, "  <html></html>"});  // no content type
    EXPECT_EQ(std::get<state::Incompatible>(probe_now()), (state::Incompatible{200, true, "1.19.5"}));
    fake.respond("GET", "/api/info", page);
    fake.respond("GET", "/global/health", nt::Response{200, {{"content-type", "text/plain"}}, "{}"});
    EXPECT_EQ(std::get<state::Incompatible>(probe_now()), (state::Incompatible{200, false}));
    EXPECT_EQ(describe(probe_now()),
              "OpenCode answered /api/info with its web page, not the attach interface");
    fake.respond("GET", "/api/info", nt::Response{404, {}, ""});
    EXPECT_EQ(std::get<state::Incompatible>(probe_now()), (state::Incompatible{404, false}));
    EXPECT_EQ(describe(probe_now()), "OpenCode has no /api/info route (HTTP 404)");

    write(log_path(*ctx().dirs), "level=ERROR role=server message=\"db locked\"\n");
    fake.respond("GET", "/api/info", FakeOpenCode::json(500, Json{{"version", "1.0"}}));
    fake.respond("GET", "/api/location", FakeOpenCode::json(500, Json{{"message", "no disk"}}));
    auto failed = std::get<state::Failed>(probe_now()).report;
    EXPECT_TRUE(std::holds_alternative<reason::ServerError>(failed.reason));
    EXPECT_EQ(failed.server_info->version, "1.0");
    EXPECT_EQ(failed.problem->message, "no disk");
    EXPECT_EQ(failed.boot_error->message, "db locked");
    fake.respond("GET", "/api/location", FakeOpenCode::json(500, Json{{"action", "only"}}));
    EXPECT_FALSE(std::get<state::Failed>(probe_now()).report.problem);

    fake.respond("GET", "/api/info", nt::Response{200, {}, R"({"version":null})"});
    auto badinfo = std::get<reason::BadInfo>(std::get<state::Failed>(probe_now()).report.reason);
    EXPECT_EQ(badinfo.text, "invalid type: null, expected a string at line 1 column 15");

    for (unsigned status : {204u, 403u}) {
        fake.respond("GET", "/api/info", nt::Response{status, {}, ""});
        EXPECT_EQ(std::get<state::Incompatible>(probe_now()),
                  (state::Incompatible{static_cast<std::uint16_t>(status), false}));
    }
    fake.respond("GET", "/api/info", FakeOpenCode::json(200, Json{{"version", "1.19.5"}, {"pid", 9}}));
    EXPECT_EQ(name_of(run(probe(ctx(), ep, 9, "1.19.5"))), "ready");
    EXPECT_EQ(name_of(run(probe(ctx(), ep, std::nullopt, "1.19.5-X"))), "failed");
    fake.respond("GET", "/api/info", FakeOpenCode::json(200, Json{{"version", "1.19.5"}}));
    EXPECT_EQ(name_of(run(probe(ctx(), ep, 9, std::nullopt))), "failed");

    // Slower than the time-out: unreachable, "timed out".
    fake.on("GET", "/api/info", [](const nt::Request&) {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return nt::Response{200, {}, "{}"};
    });
    EXPECT_EQ(std::get<state::Unreachable>(probe_now()).detail, "timed out");
}

std::uint16_t port_of(const std::string& base) {
    return static_cast<std::uint16_t>(std::stoi(base.substr(base.rfind(':') + 1)));
}

TEST_F(OcDiscoveryTest, ARunningServerIsFoundWithoutServiceJson) {
    FakeOpenCode fake;
    std::uint16_t dead = 0;
    {
        FakeOpenCode gone;
        dead = port_of(gone.base());
    }
    const std::string pw("OPENCODE_SERVER_PASSWORD=s3cret\0", 32);
    test::ListeningProcs procs(tmp.path() / "proc");
    auto c = ctx();
    c.proc_root = procs.root();
    EXPECT_EQ(name_of(run(discover(c)).state), "not_registered") << "no OpenCode process";

    procs.add(4242, "opencode", 200, {port_of(fake.base())}, pw);
    procs.add(4300, "opencode", 300, {dead}, pw);              // newer, answers nothing: passed over
    procs.add(4400, "node", 400, {port_of(fake.base())}, pw);  // not OpenCode
    procs.add(4500, "opencode", 500, {port_of(fake.base())},   // an agent murmel runs itself
              pw + std::string("MRM_PROCESS_TREE=77-1\0", 22));
    auto found = run(discover(c));
    ASSERT_EQ(name_of(found.state), "ready") << describe(found.state);
    EXPECT_TRUE(found.running);
    ASSERT_TRUE(found.registration);
    EXPECT_EQ(found.registration->url, fake.base());
    EXPECT_EQ(found.registration->pid, 4242u);
    auto asked = fake.requests_to("GET", "/api/info");
    ASSERT_EQ(asked.size(), 1u) << "the agent murmel runs is never asked";
    EXPECT_EQ(asked[0].header("authorization"), "Basic b3BlbmNvZGU6czNjcmV0") << "its own password";

    // A registration file, once there, is what counts.
    write(service_json_path(*c.dirs), R"({"url":"http://127.0.0.1:)" + std::to_string(dead) + R"("})");
    auto registered = run(discover(c));
    EXPECT_EQ(name_of(registered.state), "unreachable");
    EXPECT_FALSE(registered.running);
}

// A server found running that takes the connection and does not answer (just started, or busy)
// is told as such when none is ready, never as no OpenCode running; beside a ready one it is not.
TEST_F(OcDiscoveryTest, ARunningServerThatDoesNotAnswerYetIsToldNotHidden) {
    FakeOpenCode silent;
    silent.hang("GET", "/api/info");
    const std::string pw("OPENCODE_SERVER_PASSWORD=s3cret\0", 32);
    test::ListeningProcs procs(tmp.path() / "proc");
    procs.add(4242, "opencode", 200, {port_of(silent.base())}, pw);
    auto c = ctx();
    c.proc_root = procs.root();
    c.timeout = std::chrono::milliseconds(300);
    auto found = run(discover(c));
    EXPECT_EQ(describe(found.state), "OpenCode is unreachable: port " +
                                         std::to_string(port_of(silent.base())) +
                                         " did not answer within 300 ms (busy or still starting)");
    FakeOpenCode ready(testing::FakeOptions{.pid = 4343});
    procs.add(4343, "opencode", 100, {port_of(ready.base())}, pw);
    auto all = run(discover_all(c));
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(name_of(all[0].state), "ready");
}

// Several servers run without service.json (one per project): each that is ready is found,
// newest first; a session is looked for on them, and one that stops answering is no longer found.
TEST_F(OcDiscoveryTest, EveryRunningServerIsFoundAndTheOneThatHoldsASession) {
    FakeOpenCode older;
    FakeOpenCode newer(testing::FakeOptions{.pid = 4343});
    newer.respond("GET", "/api/session/ses_b", FakeOpenCode::json(200, Json{{"data", {{"id", "ses_b"}}}}));
    older.respond("GET", "/api/session/ses_a", FakeOpenCode::json(200, Json{{"data", {{"id", "ses_a"}}}}));
    const std::string pw("OPENCODE_SERVER_PASSWORD=s3cret\0", 32);
    test::ListeningProcs procs(tmp.path() / "proc");
    procs.add(4242, "opencode", 200, {port_of(older.base())}, pw);
    procs.add(4343, "opencode", 300, {port_of(newer.base())}, pw);
    auto c = ctx();
    c.proc_root = procs.root();
    auto found = run(discover_all(c));
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].registration->url, newer.base());
    EXPECT_EQ(found[1].registration->url, older.base());
    EXPECT_EQ(run(discover(c)).registration->url, newer.base()) << "the one to talk to: the newest";
    for (const auto& d : found) EXPECT_TRUE(d.running && name_of(d.state) == "ready");

    auto holder = [&](std::vector<Discovery> among, const char* id) -> std::string {
        auto h = run(holder_of(c, std::move(among), id, std::string("/w")));
        return h ? h->registration->url : "none";
    };
    EXPECT_EQ(holder(found, "ses_a"), older.base());
    EXPECT_EQ(holder(found, "ses_b"), newer.base());
    EXPECT_EQ(holder(found, "ses_x"), "none");
    ASSERT_FALSE(older.requests_to("GET", "/api/session/ses_a").empty());
    EXPECT_EQ(older.requests_to("GET", "/api/session/ses_a")[0].header("x-opencode-directory"), "%2Fw");
    // A lone server is the one, without asking it.
    const auto asked = newer.requests().size();
    EXPECT_EQ(holder({found[0]}, "ses_x"), newer.base());
    EXPECT_EQ(newer.requests().size(), asked);

    newer.stop();
    found = run(discover_all(c));
    ASSERT_EQ(found.size(), 1u) << "a server that stopped answering drops out";
    EXPECT_EQ(found[0].registration->url, older.base());
    older.stop();
    found = run(discover_all(c));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(name_of(found[0].state), "not_registered");
}

}  // namespace
}  // namespace mrm::agents::opencode::discovery
