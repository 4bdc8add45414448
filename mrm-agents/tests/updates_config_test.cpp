/*
 * Checks how a requested change of model, mode, effort or option becomes a request to the agent,
 * and what the agent's answer does to the state kept for the session. The ConfigRoles tests work
 * on the lookup and on UpdateMapper alone: setup JSON goes in, then the options read or the action
 * planned are compared. The ConfigRequests tests go one layer up and run the session functions
 * against FakeHost, which records requests in sent and events in emitted. Order matters there: the
 * mapper gets its setup first, then a change is asked for, then answer(i, ...) plays the agent's
 * reply to request i.
 */
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "acp/session/config.hpp"
#include "mrm/json.hpp"
#include "mrm/rt/oneshot.hpp"

using namespace mrm::agents;
using namespace mrm::agents::acp::updates;
using Kind = ConnectorError::Kind;

namespace {

// Dereferences the parse result unchecked, so the text has to be valid JSON.
Json parse(const std::string& text) {
    return *mrm::json::parse(text);
}

// The id doubles as the name and each value as its own label, so a fixture writes each string
// once. The id is copied, not moved, because it is needed twice.
ConfigOption opt(std::string id, std::optional<std::string> category, std::vector<std::string> values,
                 std::optional<std::string> current = std::nullopt) {
    ConfigOption o;
    o.id = id;
    o.name = id;
    o.category = std::move(category);
    o.current = std::move(current);
    for (auto& v : values) o.values.push_back({v, v});
    return o;
}

}  // namespace

TEST(ConfigRoles, FindTheOptionPlayingTheRole) {
    std::vector<ConfigOption> options{
        opt("model", std::nullopt, {}), opt("reasoning", "thought_level", {"low", "high"}),
        opt("mode", std::nullopt, {}), opt("agent", "mode", {"code"}), opt("free", std::nullopt, {})};
    using R = std::expected<std::pair<std::string, std::string>, ConnectorError>;
    // No option has the id effort. The category thought_level leads to reasoning, and the result
    // names the agent's own id rather than the role.
    EXPECT_EQ(find_config_option(options, change::Effort{"high"}), (R{std::pair{"reasoning", "high"}}));
    // The role is found but max is not in {low, high}, which is a different error from finding no
    // option at all.
    auto max = find_config_option(options, change::Effort{"max"});
    ASSERT_FALSE(max);
    EXPECT_EQ(max.error().display(), "the requested option is not offered");
    // Two options could be the mode: one by its id, one by its category. If the id won, the result
    // would be mode with code, since the empty value list of that option would let code through.
    EXPECT_EQ(find_config_option(options, change::Mode{"code"}),
              (R{std::pair{"agent", "code"}}));  // category wins
    // No category says model here, so the id decides; an empty value list sets no limit on the
    // value.
    EXPECT_EQ(find_config_option(options, change::Model{"any"}), (R{std::pair{"model", "any"}}));
    EXPECT_EQ(find_config_option(options, change::Option{"free", "whatever"}),
              (R{std::pair{"free", "whatever"}}));
    // With no option to name, the error carries the role.
    EXPECT_EQ(find_config_option({}, change::Effort{"x"}).error().display(), "unknown config option effort");
    // Ids are compared with their case: free exists, Free does not.
    EXPECT_EQ(find_config_option(options, change::Option{"Free", "x"}).error().display(),
              "unknown config option Free");
}

TEST(ConfigRoles, ReadingOptionsModesAndModels) {
    mrm::rt::ManualClock clock;
    UpdateMapper m(ConnectorKind::OpenCodeAcp, "/w", clock);
    // Each entry tests one reading rule: model is given a second time under models, fast has
    // neither a name nor options, grouped mixes a group, a bare string and a plain value, and the
    // last two have no text id, so they leave nothing behind.
    auto evs = m.apply_session_setup(parse(R"({
        "sessionId": "s",
        "modes": {"currentModeId": "code", "availableModes": []},
        "configOptions": [
            {"id": "model", "name": "Advertised", "type": "select", "currentValue": "x", "options": []},
            {"id": "fast", "type": "boolean", "currentValue": false},
            {"id": "grouped", "name": "", "currentValue": null, "category": "thought_level",
             "options": [{"group": "g", "options": [{"value": "a", "name": "A"}, {"value": 2}]}, "bare", {"value": "b"}]},
            {"id": 5}, "junk"
        ],
        "models": {"currentModelId": "m2", "availableModels": [{"modelId": "m1", "name": "One"}, {"modelId": "m2"}, {"name": "x"}]}
    })"));
    // The order is part of the result: the mode first, then all options as one list.
    ASSERT_EQ(evs.size(), 2u);
    EXPECT_EQ(evs[0], (AgentEvent{ev::Meta{AgentMeta{meta::Mode{"code", {}}}}}));
    // A boolean becomes the two values true and false, with its current value as text. A missing
    // name falls back to the id, while an empty one is kept. A null currentValue leaves current
    // unset. The group is flattened, the number 2 becomes the text "2" and serves as its own
    // label, and the bare string is dropped. The advertised model entry gives way to the one built
    // from models, where the entry without a modelId is skipped.
    std::vector<ConfigOption> want{
        {"fast", "fast", std::nullopt, "false", {{"true", "true"}, {"false", "false"}}},
        {"grouped", "", "thought_level", std::nullopt, {{"a", "A"}, {"2", "2"}, {"b", "b"}}},
        {"model", "Model", "model", "m2", {{"m1", "One"}, {"m2", "m2"}}},  // from `models`, placed last
    };
    EXPECT_EQ(m.config_options(), want);
    EXPECT_EQ(evs[1], (AgentEvent{ev::Meta{AgentMeta{meta::ConfigOptions{want}}}}));
    // Records where the model option came from. In the planning test, a model read from models is
    // changed with SetModel, while one read from configOptions goes as SetConfigOption.
    EXPECT_TRUE(m.model_from_models());

    // Setup that says too little gives no event: modes without a current id, then models without a
    // list.
    UpdateMapper bare(ConnectorKind::OpenCodeAcp, "/w", clock);
    EXPECT_TRUE(bare.apply_session_setup(parse(R"({"modes": {"availableModes": []}})")).empty());
    EXPECT_TRUE(bare.apply_session_setup(parse(R"({"models": {"currentModelId": "x"}})")).empty());
    // A list that is present but empty differs from a missing one: it still creates the model
    // option.
    auto any = bare.apply_session_setup(parse(R"({"models": {"availableModels": []}})"));
    ASSERT_EQ(any.size(), 1u);
    EXPECT_TRUE(bare.config_options().at(0).values.empty());  // any model accepted
    // An update without configOptions is not reported as a change to an empty list.
    EXPECT_TRUE(bare.config_options_changed(parse(R"({"other": 1})")).empty());
}

// The same change leads to different actions depending on the connector kind and on what setup has
// offered, so each mapper below starts fresh.
TEST(ConfigRoles, PlanningAChange) {
    mrm::rt::ManualClock clock;
    using A = std::expected<ConfigAction, ConnectorError>;
    // Wraps the error in A so that both sides of the comparison have the same type. The text is
    // the option name, which the UnknownConfigOption cases need.
    auto err = [](Kind k, std::string t = {}) {
        return A(std::unexpected(ConnectorError::of(k, std::move(t))));
    };

    UpdateMapper v3(ConnectorKind::KiroAcpV3, "/w", clock);
    // Before setup no model is known, yet the change is not refused: it is planned as pending, to
    // be applied once the agent offers it. A mode has no such path and is refused as unknown.
    EXPECT_EQ(v3.plan_config_change(change::Model{"m"}), A(action::PendingModel{"m"}));
    EXPECT_EQ(v3.plan_config_change(change::Mode{"m"}), err(Kind::UnknownConfigOption, "mode"));
    v3.apply_session_setup(
        parse(R"({"modes": {"currentModeId": "a", "availableModes": [{"id": "a"}, {"id": "b"}]}})"));
    EXPECT_EQ(v3.plan_config_change(change::Mode{"b"}), A(action::SetMode{"b"}));
    // The modes are known by now, so a missing id means OptionNotOffered and no longer
    // UnknownConfigOption.
    EXPECT_EQ(v3.plan_config_change(change::Mode{"z"}), err(Kind::OptionNotOffered));

    UpdateMapper v2(ConnectorKind::KiroAcpV2, "/w", clock);
    // This kind sends a model even with no offer to check it against, where KiroAcpV3 holds it
    // back as pending.
    EXPECT_EQ(v2.plan_config_change(change::Model{"m"}), A(action::SetModel{"m"}));
    // Without an option to carry it, effort is NotSupported, while an option asked for by its id
    // is unknown and the error names that id.
    EXPECT_EQ(v2.plan_config_change(change::Effort{"high"}), err(Kind::NotSupported));
    EXPECT_EQ(v2.plan_config_change(change::Option{"x", "1"}), err(Kind::UnknownConfigOption, "x"));
    // Setup gives a current mode but no list. With nothing to check against, an id never seen
    // before goes through.
    v2.apply_session_setup(parse(R"({"modes": {"currentModeId": "a"}})"));
    EXPECT_EQ(v2.plan_config_change(change::Mode{"anything"}), A(action::SetMode{"anything"}));

    UpdateMapper oc(ConnectorKind::OpenCodeAcp, "/w", clock);
    // Before setup, OpenCodeAcp neither holds a model back nor sends it unchecked, so both roles
    // are refused as unknown.
    EXPECT_EQ(oc.plan_config_change(change::Model{"m"}), err(Kind::UnknownConfigOption, "model"));
    EXPECT_EQ(oc.plan_config_change(change::Effort{"m"}), err(Kind::UnknownConfigOption, "effort"));
    oc.apply_session_setup(parse(
        R"({"configOptions": [{"id": "model", "currentValue": "a", "options": [{"value": "a"}, {"value": "b"}]}]})"));
    // Here the model is one of the agent's config options, so the change travels with that
    // option's id.
    EXPECT_EQ(oc.plan_config_change(change::Model{"b"}), A(action::SetConfigOption{"model", "b"}));
    // Also compares with the current value, which planning does not do: nullopt means there is
    // nothing to send.
    EXPECT_EQ(oc.model_option_change("a"), std::nullopt);  // already current
    EXPECT_EQ(oc.model_option_change("b"),
              (std::optional<std::pair<std::string, std::string>>{{"model", "b"}}));

    UpdateMapper models(ConnectorKind::OpenCodeAcp, "/w", clock);
    models.apply_session_setup(
        parse(R"({"models": {"currentModelId": "a", "availableModels": [{"modelId": "a"}]}})"));
    // The model a is current already and still gets an action: planning checks what is offered,
    // not what is set.
    EXPECT_EQ(models.plan_config_change(change::Model{"a"}), A(action::SetModel{"a"}));
    EXPECT_EQ(models.plan_config_change(change::Model{"zz"}), err(Kind::OptionNotOffered));
    // The model came from models and no options stand beside it, so effort is NotSupported; the
    // mapper above, before its setup, answered UnknownConfigOption.
    EXPECT_EQ(models.plan_config_change(change::Effort{"x"}), err(Kind::NotSupported));
    // One event comes back even though a was the current model before.
    auto changed = models.model_changed("a");
    ASSERT_EQ(changed.size(), 1u);

    // A models list beside options of the agent's own (Qwen Code): those go as options.
    UpdateMapper both(ConnectorKind::OpenCodeAcp, "/w", clock);
    both.apply_session_setup(
        parse(R"({"models": {"currentModelId": "a", "availableModels": [{"modelId": "a"}, {"modelId": "b"}]},
        "modes": {"currentModeId": "default", "availableModes": [{"id": "default"}, {"id": "plan"}]},
        "configOptions": [{"id": "mode", "category": "mode", "options": [{"value": "default"}, {"value": "plan"}]},
                          {"id": "reasoning_effort", "category": "thought_level", "options": [{"value": "high"}]}]})"));
    EXPECT_EQ(both.plan_config_change(change::Option{"mode", "plan"}),
              A(action::SetConfigOption{"mode", "plan"}));
    // The mode is offered twice, under modes and as a config option. The option wins; with modes
    // alone, the first mapper above planned SetMode.
    EXPECT_EQ(both.plan_config_change(change::Mode{"plan"}), A(action::SetConfigOption{"mode", "plan"}));
    EXPECT_EQ(both.plan_config_change(change::Effort{"high"}),
              A(action::SetConfigOption{"reasoning_effort", "high"}));
    EXPECT_EQ(both.plan_config_change(change::Option{"mode", "yolo"}), err(Kind::OptionNotOffered));
    // Asked for by role or by id, the model goes as SetModel, because its option was built from
    // models and the agent lists no config option called model.
    EXPECT_EQ(both.plan_config_change(change::Model{"b"}), A(action::SetModel{"b"}));
    EXPECT_EQ(both.plan_config_change(change::Option{"model", "b"}), A(action::SetModel{"b"}));
}

namespace {

// The session context as the configuration requests see it.
class FakeHost : public acp::session::ConfigHost {
  public:
    // Tests stage a session by setting the public fields. Several overrides return references to
    // them, so the code under test changes the same state that the test then reads.
    explicit FakeHost(ConnectorKind kind) : mapper_(kind, "/w", clock_) {}
    bool is_ready() const override { return ready; }
    std::optional<std::string> session_id() const override { return sid; }
    UpdateMapper& mapper() override { return mapper_; }
    std::optional<std::string>& preferred_model() override { return preferred; }
    bool& preferred_model_applied() override { return applied; }
    std::vector<ConfigChange>& chosen_config() override { return chosen; }
    // The tag stays with its request because it carries what the answer needs later: the change
    // that was asked for and, where there is one, the caller's reply slot.
    void send_request(acp::PendingReply tag, std::string method, rpc::Json params) override {
        sent.push_back({std::move(tag), std::move(method), std::move(params)});
    }
    // Never suspends: co_return is what makes it a coroutine, as the interface requires.
    boost::asio::awaitable<void> emit_all(std::vector<AgentEvent> events) override {
        for (auto& e : events) emitted.push_back(std::move(e));
        co_return;
    }
    // Plays the agent's reply to request i and returns once the handling is finished, since run()
    // ends when the local context has no work left. The tag is moved out of sent, so a request can
    // be answered once; its method and params stay readable.
    void answer(std::size_t i, rpc::Outcome outcome) {
        boost::asio::io_context io;
        boost::asio::co_spawn(
            io, acp::session::config_answer(*this, std::move(sent.at(i).tag), std::move(outcome)),
            boost::asio::detached);
        io.run();
    }

    struct Sent {
        acp::PendingReply tag;
        std::string method;
        rpc::Json params;
    };
    // The defaults describe a ready session, so a test sets just what it is about.
    bool ready = true;
    std::optional<std::string> sid = "s1";
    std::optional<std::string> preferred;
    // True once the preferred model needs no further attempt in this session; choosing another
    // model clears it.
    bool applied = false;
    std::vector<ConfigChange> chosen;
    std::vector<Sent> sent;
    std::vector<AgentEvent> emitted;

  private:
    // Declared before mapper_, whose constructor receives it: members are built in order of
    // declaration.
    mrm::rt::ManualClock clock_;
    UpdateMapper mapper_;
};

// The sender goes into set_config, while the test keeps the receiver to see whether and how the
// caller was answered.
std::pair<acp::ReplySlot, mrm::rt::OneshotReceiver<ConnResult<>>> slot() {
    return mrm::rt::oneshot<ConnResult<>>();
}

}  // namespace

TEST(ConfigRequests, ModeChangeIsSentThenReportedThenAnswered) {
    FakeHost host(ConnectorKind::KiroAcpV3);
    host.mapper().apply_session_setup(
        parse(R"({"modes": {"currentModeId": "a", "availableModes": [{"id": "a"}, {"id": "b"}]}})"));
    auto [tx, rx] = slot();
    acp::session::set_config(host, change::Mode{"b"}, std::move(tx));
    ASSERT_EQ(host.sent.size(), 1u);
    EXPECT_EQ(host.sent[0].method, "session/set_mode");
    EXPECT_EQ(host.sent[0].params.dump(), R"({"sessionId":"s1","modeId":"b"})");
    EXPECT_FALSE(rx.try_recv().has_value());  // no reply before the agent answers
    // An empty result is enough. The new mode comes from the stored tag, not from the reply.
    host.answer(0, Json::object());
    // The setup gave the modes no names, so each id appears as its own name.
    EXPECT_EQ(host.emitted,
              (std::vector<AgentEvent>{ev::Meta{AgentMeta{meta::Mode{"b", {{"a", "a"}, {"b", "b"}}}}}}));
    auto got = rx.try_recv();
    ASSERT_TRUE(got.has_value());
    EXPECT_TRUE(got->has_value());
}

TEST(ConfigRequests, RefusalsAndAgentErrors) {
    // One host serves all blocks, so sent keeps growing and the indices 0, 1 and 2 depend on the
    // order of the blocks.
    FakeHost host(ConnectorKind::KiroAcpV2);
    {
        host.ready = false;
        auto [tx, rx] = slot();
        acp::session::set_config(host, change::Model{"m"}, std::move(tx));
        // Refusals reach the caller within set_config itself, which is why the reply can be read
        // straight away.
        EXPECT_EQ(rx.try_recv()->error().kind, Kind::NotReady);
        host.ready = true;
    }
    {
        auto [tx, rx] = slot();
        acp::session::set_config(host, change::Effort{"high"}, std::move(tx));
        EXPECT_EQ(rx.try_recv()->error().kind, Kind::NotSupported);
    }
    // Both refusals were decided locally, without asking the agent.
    EXPECT_TRUE(host.sent.empty());
    {
        auto [tx, rx] = slot();
        acp::session::set_config(host, change::Model{"m"}, std::move(tx));
        ASSERT_EQ(host.sent.size(), 1u);
        EXPECT_EQ(host.sent[0].params.dump(), R"({"sessionId":"s1","modelId":"m"})");
        // In JSON-RPC, -32601 means that the method was not found, so the caller gets the same
        // NotSupported as for a local refusal.
        host.answer(0, std::unexpected(rpc::RpcError::of(-32601)));
        EXPECT_EQ(rx.try_recv()->error().kind, Kind::NotSupported);
    }
    // From here on the agent offers effort, so the change refused above is now sent. The id alone
    // matches the role, without a category.
    host.mapper().apply_session_setup(
        parse(R"({"configOptions": [{"id": "effort", "options": [{"value": "high"}]}]})"));
    {
        auto [tx, rx] = slot();
        acp::session::set_config(host, change::Effort{"high"}, std::move(tx));
        ASSERT_EQ(host.sent.size(), 2u);
        EXPECT_EQ(host.sent[1].method, "session/set_config_option");
        EXPECT_EQ(host.sent[1].params.dump(), R"({"sessionId":"s1","configId":"effort","value":"high"})");
        // Unlike -32601, this code reaches the caller as an agent error with its code and message
        // kept.
        host.answer(1, std::unexpected(rpc::RpcError{-32602, "bad value", std::nullopt}));
        auto e = rx.try_recv()->error();
        EXPECT_EQ(e, ConnectorError::agent(-32602, "bad value"));
        EXPECT_EQ(e.display(), "agent error -32602: bad value");
    }
    {
        // The agent's reason in its error's data goes with the refusal.
        auto [tx, rx] = slot();
        acp::session::set_config(host, change::Effort{"high"}, std::move(tx));
        ASSERT_EQ(host.sent.size(), 3u);
        host.answer(2, std::unexpected(rpc::RpcError{-32603, "Internal error",
                                                     Json{{"details", "effort is fixed for this model"}}}));
        auto e = rx.try_recv()->error();
        EXPECT_EQ(e, ConnectorError::agent(-32603, "Internal error", "effort is fixed for this model"));
        EXPECT_EQ(e.display(), "agent error -32603: Internal error: effort is fixed for this model");
    }
    // No request was accepted, so no setting changed and there is nothing to report.
    EXPECT_TRUE(host.emitted.empty());
}

TEST(ConfigRequests, APendingModelIsAppliedOnceTheAgentOffersIt) {
    FakeHost host(ConnectorKind::KiroAcpV3);
    auto [tx, rx] = slot();
    // Starts as true, so the check below proves that choosing a model clears it.
    host.applied = true;
    acp::session::set_config(host, change::Model{"fast"}, std::move(tx));
    EXPECT_TRUE(rx.try_recv()->has_value());  // success at once
    EXPECT_TRUE(host.sent.empty());
    EXPECT_EQ(host.preferred, "fast");
    EXPECT_FALSE(host.applied);

    acp::session::apply_preferred_model(host);  // nothing known yet: tried again later
    // The flag has to stay false while no model is known, or the model would never be sent once it
    // is offered.
    EXPECT_FALSE(host.applied);
    // The option's id is m and its category marks it as the model, so the request below names m.
    host.mapper().on_session_update(parse(R"({"update": {"sessionUpdate": "config_option_update",
        "configOptions": [{"id": "m", "category": "model", "currentValue": "slow", "options": [{"value": "slow"}, {"value": "fast"}]}]}})"));
    // The first call sends. The second must not, although that request is still unanswered.
    acp::session::apply_preferred_model(host);
    acp::session::apply_preferred_model(host);
    ASSERT_EQ(host.sent.size(), 1u);  // at most one request per session
    EXPECT_EQ(host.sent[0].params.dump(), R"({"sessionId":"s1","configId":"m","value":"fast"})");
    // The caller already got its success, so this request carries no reply slot.
    EXPECT_TRUE(std::get<acp::pending::SetConfigOption>(host.sent[0].tag).reply == std::nullopt);
    host.answer(0, std::unexpected(rpc::RpcError::of(-32603)));  // no caller: dropped
    // A failed attempt counts too: the flag is not cleared, so the model is not asked for again.
    EXPECT_TRUE(host.applied);
}

TEST(ConfigRequests, APreferredModelThatIsAlreadyCurrentSendsNothing) {
    FakeHost host(ConnectorKind::OpenCodeAcp);
    host.preferred = "a";
    host.mapper().apply_session_setup(parse(
        R"({"models": {"currentModelId": "a", "availableModels": [{"modelId": "a"}, {"modelId": "b"}]}})"));
    acp::session::apply_preferred_model(host);
    EXPECT_TRUE(host.sent.empty());
    // Being current already counts as applied, so the model is settled without a request.
    EXPECT_TRUE(host.applied);

    // The same setup with another preferred model: b differs from the current a, so one request
    // goes out.
    FakeHost other(ConnectorKind::OpenCodeAcp);
    other.preferred = "b";
    other.mapper().apply_session_setup(parse(
        R"({"models": {"currentModelId": "a", "availableModels": [{"modelId": "a"}, {"modelId": "b"}]}})"));
    acp::session::apply_preferred_model(other);
    ASSERT_EQ(other.sent.size(), 1u);
    EXPECT_EQ(other.sent[0].method, "session/set_model");
    other.answer(0, Json::object());
    ASSERT_EQ(other.emitted.size(), 1u);  // the model option now shows b
    EXPECT_EQ(other.mapper().config_options().at(0).current, "b");
}

// What the user chose is given again to the agent process that replaces a crashed one: each
// setting it offers and does not report already; one it refuses stays as it reports it.
TEST(ConfigRequests, TheUsersChoicesOutliveARestart) {
    // The agent starts with mode default, effort low and model a. The cases below send only what
    // differs from these values.
    const char* setup =
        R"({"modes": {"currentModeId": "default", "availableModes": [{"id": "default"}, {"id": "plan"}]},
        "configOptions": [{"id": "effort", "currentValue": "low", "options": [{"value": "low"}, {"value": "high"}]},
                          {"id": "model", "category": "model", "currentValue": "a", "options": [{"value": "a"}, {"value": "b"}]}]})";
    FakeHost first(ConnectorKind::KiroAcpV3);
    first.mapper().apply_session_setup(parse(setup));
    // The mode is set twice, to plan and then to default. The later choice replaces the earlier
    // one and moves to the end, which leaves effort, then mode.
    for (ConfigChange c : {ConfigChange{change::Mode{"plan"}}, ConfigChange{change::Effort{"high"}},
                           ConfigChange{change::Model{"b"}}, ConfigChange{change::Mode{"default"}}}) {
        auto [tx, rx] = slot();
        acp::session::set_config(first, c, std::move(tx));
        // The newest request belongs to the change just made. Each of these values is offered by
        // the setup, so each call sends one.
        first.answer(first.sent.size() - 1, Json::object());
    }
    // A refused change is not the agent's setting: it is not kept.
    {
        auto [tx, rx] = slot();
        acp::session::set_config(first, change::Mode{"plan"}, std::move(tx));
        // The refusal leaves the earlier mode choice, default, in place.
        first.answer(first.sent.size() - 1, std::unexpected(rpc::RpcError::of(-32603)));
    }
    EXPECT_EQ(first.chosen, (std::vector<ConfigChange>{change::Effort{"high"}, change::Mode{"default"}}));
    EXPECT_EQ(first.preferred, "b");  // the model goes the preferred model's way

    struct Case {
        const char* name;
        std::vector<ConfigChange> chosen;
        std::vector<std::string> sent;  // method and params
    };
    // In the last case yolo is not among the modes and gone is no known option, so both are passed
    // over without an error.
    const std::vector<Case> cases = {
        {"each one that differs",
         {change::Mode{"plan"}, change::Effort{"high"}},
         {R"(session/set_mode {"sessionId":"s1","modeId":"plan"})",
          R"(session/set_config_option {"sessionId":"s1","configId":"effort","value":"high"})"}},
        {"what the agent reports already", {change::Mode{"default"}, change::Effort{"low"}}, {}},
        {"what it no longer offers", {change::Mode{"yolo"}, change::Option{"gone", "x"}}, {}},
    };
    for (const auto& c : cases) {
        FakeHost next(ConnectorKind::KiroAcpV3);
        // Plays the replacement process: the choices come from the old session, while the mapper
        // knows just what the new agent reports.
        next.chosen = c.chosen;
        next.mapper().apply_session_setup(parse(setup));
        acp::session::reapply_chosen_config(next);
        std::vector<std::string> sent;
        for (const auto& s : next.sent) sent.push_back(s.method + " " + s.params.dump());
        EXPECT_EQ(sent, c.sent) << c.name;
        // Past this point is the first case alone, with two requests: 0 sets the mode and 1 the
        // effort. They are answered in reverse, which shows that each answer finds its setting by
        // its tag and not by arrival.
        if (next.sent.empty()) continue;
        // Refused: the setting stays what the agent reports; taken: the windows are told.
        next.answer(1, std::unexpected(rpc::RpcError::of(-32603)));
        EXPECT_TRUE(next.emitted.empty()) << c.name;
        EXPECT_EQ(next.mapper().config_options().at(0).current, "low") << c.name;
        next.answer(0, Json::object());
        EXPECT_EQ(next.emitted.size(), 1u) << c.name;
        EXPECT_EQ(next.mapper().modes()->current, "plan") << c.name;
        EXPECT_EQ(next.chosen, c.chosen) << c.name;  // given again, not chosen anew
    }
}
