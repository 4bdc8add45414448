// The OpenCode client against the fake server: every operation's method, path, query, headers
// and body, the answer rules (the "data" member, 404 as a result, error bodies cut and decoded),
// and the password kept to loopback servers and out of every text.
#include <gtest/gtest.h>

#include <string>

#include "mrm/agents/opencode/client.hpp"
#include "opencode/fake_opencode.hpp"
#include "opencode/support.hpp"

namespace mrm::agents::opencode {
namespace {

using namespace std::string_literals;
using testing::FakeOpenCode;
namespace nt = mrm::net::testing;
using testing::Json;

class OcClientTest : public ::testing::Test, public test::Runner {
  protected:
    OcClient client(std::optional<std::string> dir = std::nullopt) {
        return OcClient(default_http(), ServerEndpoint{fake.base(), net::SecretString("s3cret")},
                        std::move(dir));
    }
    nt::Request last() {
        auto r = fake.requests();
        return r.empty() ? nt::Request{} : r.back();
    }
    FakeOpenCode fake;
};

TEST_F(OcClientTest, TextHelpers) {
    EXPECT_EQ(basic_auth(net::SecretString("")).expose(), "Basic b3BlbmNvZGU6");
    EXPECT_EQ(basic_auth(net::SecretString("s3cret")).expose(), "Basic b3BlbmNvZGU6czNjcmV0");
    EXPECT_EQ(encode_component("C:\\work\\my proj"), "C%3A%5Cwork%5Cmy%20proj");
    EXPECT_EQ(encode_component("az-_.!~*'()09"), "az-_.!~*'()09");
    EXPECT_EQ(encode_component("a/b+c%é"), "a%2Fb%2Bc%25%C3%A9");
    EXPECT_EQ(instruction_entry_path("ses/1", "murmel.voice"),
              "/api/experimental/session/ses%2F1/instructions/entries/murmel.voice");
    EXPECT_EQ(cut_text(std::string(2000, 'a'), 2000), std::string(2000, 'a'));
    EXPECT_EQ(cut_text(std::string(1999, 'a') + "é", 2000), std::string(1999, 'a') + "…");
    EXPECT_EQ(decode_body_text("\xFF\xFEh\0i\0"s, std::nullopt), "hi");
    EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=ISO-8859-1"), "café");
    EXPECT_EQ(decode_body_text("\xEF\xBB\xBF"
                               "caf\xC3\xA9",
                               "text/plain; charset=ISO-8859-1"),
              "café");
    EXPECT_EQ(decode_body_text("caf\xE9", "text/plain; charset=bogus"), "caf\xEF\xBF\xBD");
    EXPECT_EQ(decode_body_text("caf\xE9", "text/plain"), "caf\xEF\xBF\xBD");
    for (auto [url, local] :
         std::initializer_list<std::pair<const char*, bool>>{{"http://127.0.0.1:4096", true},
                                                             {"https://127.5.0.1", true},
                                                             {"http://localhost:1", true},
                                                             {"http://[::1]:80", true},
                                                             {"http://10.0.0.1:4096", false},
                                                             {"http://example.com", false},
                                                             {"ws://127.0.0.1:1", false},
                                                             {"", false}})
        EXPECT_EQ(is_local_base_url(url), local) << url;
}

TEST_F(OcClientTest, EveryOperationSendsItsExactRequest) {
    const std::string sess = R"({"id":"ses/1","title":"T"})";
    fake.respond("GET", "/api/session",
                 FakeOpenCode::json(200, Json{{"data", Json::array({Json::parse(sess)})}}));
    fake.respond("GET", "/api/session/ses%2F1", FakeOpenCode::json(200, Json::parse(sess)));
    fake.respond("POST", "/api/session", FakeOpenCode::json(200, Json{{"data", {{"id", "ses_new"}}}}));
    fake.respond("POST", "/api/session/ses%2F1/prompt",
                 FakeOpenCode::json(200, Json{{"data", {{"id", "inb_1"}, {"delivery", "queue"}}}}));
    fake.respond("POST", "/api/session/ses%2F1/interrupt",
                 FakeOpenCode::json(200, Json{{"interrupted", true}}));
    fake.respond(
        "GET", "/api/session/ses%2F1/permission",
        FakeOpenCode::json(200, Json{{"data", Json::array({{{"id", "per_1"}, {"action", "bash"}}})}}));
    fake.respond("GET", "/api/session/ses%2F1/form",
                 FakeOpenCode::json(200, Json::array({{{"id", "frm_1"}}})));
    fake.respond("GET", "/api/session/ses%2F1/message",
                 FakeOpenCode::json(200, Json{{"data", Json::array({1, 2})}}));
    for (auto [m, p] : std::initializer_list<std::pair<const char*, const char*>>{
             {"DELETE", "/api/session/ses%2F1/inbox/inb%201"},
             {"POST", "/api/session/ses%2F1/permission/per_1/reply"},
             {"POST", "/api/session/ses%2F1/form/frm_1/reply"},
             {"DELETE", "/api/session/ses%2F1/form/frm_1"},
             {"PUT", "/api/experimental/session/ses%2F1/instructions/entries/murmel.voice"},
             {"DELETE", "/api/experimental/session/ses%2F1/instructions/entries/murmel.voice"},
             {"POST", "/api/session/ses%2F1/model"},
             {"POST", "/api/session/ses%2F1/agent"}})
        fake.respond(m, p, nt::Response{204, {}, ""});

    auto c = client("C:\\work\\my proj");
    struct Expect {
        std::string method, target, body;
    };
    auto check = [&](const Expect& e) {
        auto r = last();
        EXPECT_EQ(r.method, e.method);
        EXPECT_EQ(r.target, e.target);
        EXPECT_EQ(r.body, e.body) << e.target;
        EXPECT_EQ(r.header("authorization"), "Basic b3BlbmNvZGU6czNjcmV0");
        EXPECT_EQ(r.header_count("authorization"), 1u);
        EXPECT_EQ(r.header("x-opencode-directory"), "C%3A%5Cwork%5Cmy%20proj");
        EXPECT_EQ(r.header("user-agent"), "murmel/0.1.0");
        if (!e.body.empty()) {
            EXPECT_EQ(r.header("content-type"), "application/json");
        }
    };

    auto list = run(c.list_sessions(20, "/w/my proj"));
    ASSERT_TRUE(list) << list.error().display();
    EXPECT_EQ(list->at(0).id, "ses/1");
    check({"GET", "/api/session?order=desc&limit=20&directory=%2Fw%2Fmy+proj", ""});
    ASSERT_TRUE(run(c.list_sessions(5, std::nullopt)));
    check({"GET", "/api/session?order=desc&limit=5", ""});

    auto got = run(c.get_session("ses/1"));
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->title, "T");
    check({"GET", "/api/session/ses%2F1", ""});
    auto gone = run(c.get_session("nope"));
    ASSERT_TRUE(gone);
    EXPECT_FALSE(*gone);

    auto created = run(c.create_session("New"));
    ASSERT_TRUE(created);
    EXPECT_EQ(created->id, "ses_new");
    check({"POST", "/api/session", R"({"title":"New","location":{"directory":"C:\\work\\my proj"}})"});
    ASSERT_TRUE(run(client().create_session(std::nullopt)));
    EXPECT_EQ(last().body, "{}");
    EXPECT_EQ(last().header_count("x-opencode-directory"), 0u);

    auto item = run(c.post_prompt("ses/1", "fix it", PromptDelivery::Steer));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->id, "inb_1");
    EXPECT_EQ(item->delivery, "queue");
    check({"POST", "/api/session/ses%2F1/prompt", R"({"text":"fix it","delivery":"steer"})"});

    auto removed = run(c.cancel_inbox_item("ses/1", "inb 1"));
    ASSERT_TRUE(removed);
    EXPECT_FALSE(*removed);
    check({"DELETE", "/api/session/ses%2F1/inbox/inb%201", ""});
    auto already = run(c.cancel_inbox_item("ses/1", "inb_2"));
    ASSERT_TRUE(already);
    EXPECT_TRUE(*already);

    auto interrupted = run(c.interrupt("ses/1"));
    ASSERT_TRUE(interrupted);
    EXPECT_TRUE(*interrupted);
    check({"POST", "/api/session/ses%2F1/interrupt", ""});

    auto perms = run(c.permissions("ses/1"));
    ASSERT_TRUE(perms);
    EXPECT_EQ(perms->at(0).action, "bash");
    check({"GET", "/api/session/ses%2F1/permission", ""});
    ASSERT_TRUE(run(c.reply_permission("ses/1", "per_1", PermissionDecision::Always, "  ")));
    check({"POST", "/api/session/ses%2F1/permission/per_1/reply", R"({"decision":"always"})"});
    ASSERT_TRUE(run(c.reply_permission("ses/1", "per_1", PermissionDecision::Reject, " no ")));
    check(
        {"POST", "/api/session/ses%2F1/permission/per_1/reply", R"({"decision":"reject","message":" no "})"});

    auto forms = run(c.forms("ses/1"));
    ASSERT_TRUE(forms);
    EXPECT_EQ(forms->at(0).id, "frm_1");
    check({"GET", "/api/session/ses%2F1/form", ""});
    ASSERT_TRUE(run(c.reply_form("ses/1", "frm_1", Json{{"b", 1}, {"a", "x"}})));
    check({"POST", "/api/session/ses%2F1/form/frm_1/reply", R"({"answer":{"b":1,"a":"x"}})"});
    ASSERT_TRUE(run(c.dismiss_form("ses/1", "frm_1")));
    check({"DELETE", "/api/session/ses%2F1/form/frm_1", ""});

    ASSERT_TRUE(run(c.put_instruction_entry("ses/1", std::string(kVoiceEntryName), "speak")));
    check({"PUT", "/api/experimental/session/ses%2F1/instructions/entries/murmel.voice",
           R"({"value":"speak"})"});
    ASSERT_TRUE(run(c.delete_instruction_entry("ses/1", std::string(kVoiceEntryName))));
    check({"DELETE", "/api/experimental/session/ses%2F1/instructions/entries/murmel.voice", ""});
    EXPECT_TRUE(run(c.delete_instruction_entry("ses_2", "murmel.voice")));  // 404: gone already

    for (auto [limit, newest, target] : std::initializer_list<std::tuple<std::uint32_t, bool, const char*>>{
             {0, true, "/api/session/ses%2F1/message?order=desc&limit=1"},
             {500, false, "/api/session/ses%2F1/message?order=asc&limit=200"},
             {37, true, "/api/session/ses%2F1/message?order=desc&limit=37"}}) {
        auto msgs = run(c.messages("ses/1", limit, newest));
        ASSERT_TRUE(msgs);
        EXPECT_EQ(msgs->size(), 2u);
        check({"GET", target, ""});
    }

    ASSERT_TRUE(run(c.set_model("ses/1", "anthropic", "claude", std::nullopt)));
    check({"POST", "/api/session/ses%2F1/model", R"({"model":{"providerID":"anthropic","id":"claude"}})"});
    ASSERT_TRUE(run(c.set_model("ses/1", "p", "m", "fast")));
    check(
        {"POST", "/api/session/ses%2F1/model", R"({"model":{"providerID":"p","id":"m","variant":"fast"}})"});
    ASSERT_TRUE(run(c.set_agent("ses/1", "plan")));
    check({"POST", "/api/session/ses%2F1/agent", R"({"agent":"plan"})"});
}

// The next interface's shapes: the same routes with its bodies, its answers read as the inbox
// interface's, and nothing sent where it has no route.
TEST_F(OcClientTest, TheNextDialectSendsItsShapes) {
    fake.respond("POST", "/api/session/ses_1/prompt",
                 FakeOpenCode::json(200, Json{{"data",
                                               {{"admittedSeq", 3},
                                                {"id", "msg_1"},
                                                {"sessionID", "ses_1"},
                                                {"prompt", {{"text", "fix it"}}},
                                                {"delivery", "steer"},
                                                {"timeCreated", 1}}}}));
    fake.respond("POST", "/api/session/ses_1/interrupt", nt::Response{204, {}, ""});
    fake.respond("POST", "/api/session/ses_1/permission/per_1/reply", nt::Response{204, {}, ""});
    fake.respond("POST", "/api/session/ses_1/question/que_1/reply", nt::Response{204, {}, ""});
    fake.respond("POST", "/api/session/ses_1/question/que_1/reject", nt::Response{204, {}, ""});
    fake.respond(
        "GET", "/api/session/ses_1/permission",
        FakeOpenCode::json(
            200, Json{{"data", Json::array({{{"id", "per_1"},
                                             {"sessionID", "ses_1"},
                                             {"action", "bash"},
                                             {"resources", {"ls"}},
                                             {"source", {{"type", "tool"}, {"callID", "call_1"}}}}})}}));
    fake.respond(
        "GET", "/api/session/ses_1/question",
        FakeOpenCode::json(
            200, Json{{"data",
                       Json::array({{{"id", "que_1"},
                                     {"sessionID", "ses_1"},
                                     {"questions",
                                      Json::array({{{"question", "Which?"},
                                                    {"header", "H"},
                                                    {"options", Json::array({{{"label", "A"}}})}}})}}})}}));
    fake.respond("GET", "/api/session/ses_1/message",
                 FakeOpenCode::json(200, Json{{"data", Json::array({{{"type", "assistant"},
                                                                     {"id", "m1"},
                                                                     {"finish", "stop"},
                                                                     {"time", {{"completed", 2}}}}})}}));
    fake.respond(
        "GET", "/doc",
        FakeOpenCode::json(200, Json{{"paths",
                                      {{"/api/session/{sessionID}/question/{requestID}/reply",
                                        {{"post", {{"operationId", "v2.session.question.reply"}}}}}}}}));
    auto c = client();
    c.set_dialect(Dialect::Next);
    EXPECT_EQ(c.dialect(), Dialect::Next);
    auto sent = [&](const std::string& method, const std::string& target, const std::string& body) {
        const auto r = last();
        EXPECT_EQ(r.method + " " + r.target, method + " " + target);
        EXPECT_EQ(r.body, body) << target;
        EXPECT_EQ(r.header("authorization"), "Basic b3BlbmNvZGU6czNjcmV0");
    };

    auto item = run(c.post_prompt("ses_1", "fix it", PromptDelivery::Queue));
    ASSERT_TRUE(item) << item.error().display();
    EXPECT_EQ(item->id, "msg_1");
    sent("POST", "/api/session/ses_1/prompt", R"({"prompt":{"text":"fix it"},"delivery":"queue"})");
    // 204 with no body: the interrupt was taken.
    auto interrupted = run(c.interrupt("ses_1"));
    ASSERT_TRUE(interrupted) << interrupted.error().display();
    EXPECT_TRUE(*interrupted);
    sent("POST", "/api/session/ses_1/interrupt", "");
    ASSERT_TRUE(run(c.reply_permission("ses_1", "per_1", PermissionDecision::Once, std::nullopt)));
    sent("POST", "/api/session/ses_1/permission/per_1/reply", R"({"reply":"once"})");
    ASSERT_TRUE(run(c.reply_form("ses_1", "que_1", Json{{"q0", "A"}})));
    sent("POST", "/api/session/ses_1/question/que_1/reply", R"({"answers":[["A"]]})");
    ASSERT_TRUE(run(c.dismiss_form("ses_1", "que_1")));
    sent("POST", "/api/session/ses_1/question/que_1/reject", "");

    auto perms = run(c.permissions("ses_1"));
    ASSERT_TRUE(perms) << perms.error().display();
    ASSERT_EQ(perms->size(), 1u);
    ASSERT_TRUE(perms->at(0).source);
    EXPECT_EQ(perms->at(0).source->id, std::optional<std::string>("call_1"));
    auto forms = run(c.forms("ses_1"));
    ASSERT_TRUE(forms) << forms.error().display();
    ASSERT_EQ(forms->size(), 1u);
    EXPECT_EQ(forms->at(0).fields.at(0).title, std::optional<std::string>("Which?"));
    sent("GET", "/api/session/ses_1/question", "");
    auto history = run(c.messages("ses_1", 5, true));
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 2u);
    EXPECT_EQ(history->at(0), (Json{{"type", "idle"}, {"outcome", "succeeded"}, {"time", {{"created", 2}}}}));
    auto surface = run(c.load_api_surface());
    sent("GET", "/doc", "");
    EXPECT_TRUE(surface.known);
    EXPECT_TRUE(surface.supports_form_reply());
    EXPECT_FALSE(surface.supports_instruction_entries());

    // It withdraws no prompt: nothing is sent, and the prompt counts as delivered.
    fake.clear_requests();
    auto withdrawn = run(c.cancel_inbox_item("ses_1", "msg_1"));
    ASSERT_TRUE(withdrawn);
    EXPECT_TRUE(*withdrawn);
    EXPECT_TRUE(fake.requests().empty());
    // A copy of the handle speaks the same dialect.
    EXPECT_EQ(OcClient(c).dialect(), Dialect::Next);
}

TEST_F(OcClientTest, AnswerShapes) {
    auto c = client();
    // "data": object members are the active sessions; anything else gives none.
    fake.respond("GET", "/api/session/active",
                 FakeOpenCode::json(200, Json{{"data", {{"a", 1}, {"b", {}}}}}));
    auto active = run(c.active_sessions());
    ASSERT_TRUE(active);
    EXPECT_EQ(*active, (std::set<std::string>{"a", "b"}));
    fake.respond("GET", "/api/session/active", FakeOpenCode::json(200, Json{{"a", 1}}));
    EXPECT_TRUE(run(c.active_sessions())->empty());

    struct Interrupt {
        Json body;
        bool want;
    } interrupts[] = {
        {Json{{"interrupted", false}, {"data", {{"interrupted", true}}}}, false},
        {Json{{"data", {{"interrupted", true}}}}, true},
        {Json(true), false},
        {Json{{"interrupted", "yes"}}, false},
    };
    for (const auto& i : interrupts) {
        fake.respond("POST", "/api/session/s/interrupt", FakeOpenCode::json(200, i.body));
        auto r = run(c.interrupt("s"));
        ASSERT_TRUE(r);
        EXPECT_EQ(*r, i.want) << i.body.dump();
    }

    // fetch_data: null data fails the record; no data decodes the whole object.
    fake.respond("GET", "/api/session/s", FakeOpenCode::json(200, Json{{"data", nullptr}}));
    auto null_data = run(c.get_session("s"));
    ASSERT_FALSE(null_data);
    EXPECT_EQ(
        null_data.error().display(),
        "unexpected response: invalid type: null, expected struct SessionInfo (from GET /api/session/s)");
    // 204 is success for a unit answer and not JSON for a fetch.
    fake.respond("GET", "/api/session/s/permission", nt::Response{204, {}, ""});
    auto empty = run(c.permissions("s"));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().kind, OcError::Kind::UnexpectedResponse);
    EXPECT_EQ(empty.error().text, "EOF while parsing a value at line 1 column 0");
    fake.respond("GET", "/api/session/s/form",
                 nt::Response{200, {{"content-type", "text/plain"}}, R"([{"id":"f"}])"});
    EXPECT_TRUE(run(c.forms("s")));
    fake.respond("GET", "/api/session/s/form", nt::Response{200, {}, R"([] x)"});
    EXPECT_EQ(run(c.forms("s")).error().text, "trailing characters at line 1 column 4");
}

TEST_F(OcClientTest, ErrorAnswersAreCutDecodedAndNameTheRoute) {
    auto c = client();
    fake.respond("GET", "/api/session/big", nt::Response{500, {}, std::string(5000, 'x')});
    auto big = run(c.get_session("big"));
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().kind, OcError::Kind::Http);
    EXPECT_EQ(big.error().status, 500);
    EXPECT_EQ(big.error().text, std::string(2000, 'x') + "…");
    fake.respond("GET", "/api/session/bad", nt::Response{400, {}, std::string(3000, 'y')});
    EXPECT_EQ(run(c.get_session("bad")).error().text, std::string(2000, 'y') + "…");
    fake.respond("GET", "/api/session/u16",
                 nt::Response{409,
                              {{"content-type", "text/plain"}},
                              std::string("\xFF\xFE"
                                          "b\0u\0s\0y\0",
                                          10)});
    EXPECT_EQ(run(c.get_session("u16")).error().display(), "HTTP 409: busy");
    fake.respond("GET", "/api/session/latin",
                 nt::Response{409, {{"content-type", "text/plain;charset=latin1"}}, "d\xE9j\xE0"});
    EXPECT_EQ(run(c.get_session("latin")).error().text, "déjà");

    // A route the server lacks is named, never an empty result.
    auto perms = run(c.permissions("ses_1"));
    ASSERT_FALSE(perms);
    EXPECT_EQ(perms.error().status, 404);
    EXPECT_NE(perms.error().display().find("OpenCode has no GET /api/session/ses_1/permission route"),
              std::string::npos)
        << perms.error().display();
    fake.respond("GET", "/api/session/ses_1/form", nt::Response{404, {}, ""});
    EXPECT_EQ(run(c.forms("ses_1")).error().display(),
              "HTTP 404: OpenCode has no GET /api/session/ses_1/form route");
    // A redirect is not followed (the password would go with it).
    fake.respond("GET", "/api/session/moved", nt::Response{302, {{"location", "http://example.com/"}}, ""});
    EXPECT_EQ(run(c.get_session("moved")).error().status, 302);

    // The API surface: a missing or broken document means "everything".
    auto permissive = run(c.load_api_surface());
    EXPECT_FALSE(permissive.known);
    EXPECT_TRUE(permissive.supports_prompt());
    fake.respond(
        "GET", "/openapi.json",
        FakeOpenCode::json(
            200, Json{{"paths", {{"/api/session/{id}/prompt", {{"post", {{"operationId", "x"}}}}}}}}));
    auto known = run(c.load_api_surface());
    EXPECT_TRUE(known.known);
    EXPECT_TRUE(known.supports_prompt());
    EXPECT_FALSE(known.supports_form_reply());
}

TEST_F(OcClientTest, ThePasswordStaysWithLoopbackServersAndOutOfTexts) {
    OcClient far(default_http(), ServerEndpoint{"http://192.0.2.1:4096", net::SecretString("s3cret")},
                 std::nullopt);
    auto r = run(far.get_session("x"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, OcError::Kind::Network);
    EXPECT_EQ(r.error().display().find("s3cret"), std::string::npos);
    OcClient broken(default_http(), ServerEndpoint{"", net::SecretString("s3cret")}, std::nullopt);
    EXPECT_EQ(run(broken.forms("x")).error().kind, OcError::Kind::Network);

    ServerEndpoint ep{fake.base(), net::SecretString("s3cret")};
    const std::string text = json::debug_string(ep);
    EXPECT_EQ(text.find("s3cret"), std::string::npos);
    EXPECT_NE(text.find("***"), std::string::npos);
    auto req = client().request("GET", "/x");
    EXPECT_EQ(json::debug_string(req.headers).find("b3BlbmNvZGU6czNjcmV0"), std::string::npos);

    // set_endpoint reaches every copy; the next request uses the new address and password.
    FakeOpenCode other(testing::FakeOptions{.password = "n3w"});
    auto c = client();
    auto copy = c;
    c.set_endpoint(ServerEndpoint{other.base(), net::SecretString("n3w")});
    ASSERT_TRUE(run(copy.get_session("x")));  // 404 there: no such session
    EXPECT_EQ(other.requests().size(), 1u);
}

}  // namespace
}  // namespace mrm::agents::opencode
