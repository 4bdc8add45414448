// The attachment's bookkeeping and the projection of OpenCode's events: followed session rules,
// turns and text, tool steps, permissions and forms, the one-narrated-turn routing and resync.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "opencode/next_dialect.hpp"
#include "opencode/session_state.hpp"

namespace mrm::agents::opencode {
namespace {

using namespace session_state;

// Takes only text that is valid JSON and a valid event: a failed expectation prints the text but
// does not stop the helper, which goes on to use the value.
OcEvent event(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    auto e = OcEvent::parse(std::move(*v));
    EXPECT_TRUE(e) << text;
    return *e;
}

// Keeps the agent events in their order and drops the other kinds of output, such as ResyncNeeded.
// A check for those has to look at the Outputs themselves.
std::vector<AgentEvent> events_of(const Outputs& out) {
    std::vector<AgentEvent> v;
    for (const auto& o : out)
        if (const auto* e = std::get_if<AgentEvent>(&o)) v.push_back(*e);
    return v;
}

// Each event ends with a line break, the last one too, which is why the expected raw strings close
// on a line of their own.
std::string dump(const std::vector<AgentEvent>& evs) {
    std::string s;
    for (const auto& e : evs) s += json::to_json(e) + "\n";
    return s;
}

TEST(OcAttachState, FoldersAndTheFollowRules) {
    EXPECT_EQ(normalize_directory("\\\\?\\C:/Work/Repo/"), "C:\\Work\\Repo");
    EXPECT_EQ(normalize_directory("C:\\\\"), "C:\\");
    EXPECT_EQ(normalize_directory("abc\\"), "abc");
    // Paths without a drive get backslashes too, so a raw path can't be compared with a normalized
    // one.
    EXPECT_EQ(normalize_directory("/home/u/proj/"), "\\home\\u\\proj");

    // Made with a closing slash, while the sessions below name the folder without it: both must be
    // normalized before they match.
    AttachState st("/w/repo/");
    auto mk = [](const char* text) { return *json::from_str<SessionInfo>(text); };
    std::vector<SessionInfo> list{
        mk(R"({"id":"a","time":{"updated":5},"location":{"directory":"/w/repo"}})"),
        mk(R"({"id":"b","time":{"updated":9}})"), mk(R"({"id":"c","parentID":"a","time":{"updated":20}})"),
        mk(R"({"id":"x","time":{"updated":99},"location":{"directory":"/elsewhere"}})")};
    // The pick is the latest updated session among those allowed: x (99) lies in another folder
    // and c (20) is a child, so b (9) wins over a (5). Having no location does not rule b out.
    auto first = st.pick_initial(list, std::nullopt);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->to, "b");
    // The link from c to a was learned from the list given to pick_initial, the only place where
    // this state has met c.
    EXPECT_EQ(st.root_session("c"), "a");
    AttachState asked("/w/repo");
    // Asking for a child session follows its root, and the choice counts as the user's.
    auto req = asked.pick_initial(list, std::string("c"));
    EXPECT_EQ(req->to, "a");
    EXPECT_EQ(asked.follow_source, FollowSource::User);

    // Viewing a session of this folder follows it; a companion route switches the automatic rules off.
    auto viewed = st.on_event(event(R"({"type":"session.viewed","data":{"sessionID":"a"}})"));
    ASSERT_TRUE(viewed);
    EXPECT_EQ(viewed->reason, AttachReason::Viewed);
    // A route for another folder is ignored, even when it names a session of this one.
    EXPECT_FALSE(st.on_event(
        event(R"({"type":"rpc.murmel.route","data":{"sessionID":"a","pid":"7","directory":"/w/other"}})")));
    // No change comes back because a is followed already, but the route still counts: it stores
    // the companion's pid, sent as text, and makes the companion the source of the follow.
    EXPECT_FALSE(st.on_event(
        event(R"({"type":"rpc.murmel.route","data":{"sessionID":"a","pid":"7","directory":"/w/repo"}})")));
    EXPECT_EQ(st.companion_pid, 7u);
    EXPECT_EQ(st.follow_source, FollowSource::Companion);
    // The same kind of event moved the follow to a before the route came. With the companion as
    // source, neither viewing nor creating a session in this folder moves it.
    EXPECT_FALSE(st.on_event(event(R"({"type":"session.viewed","data":{"sessionID":"b"}})")));
    EXPECT_FALSE(st.on_event(
        event(R"({"type":"session.created","data":{"sessionID":"n","location":{"directory":"/w/repo"}}})")));
    // Deletion still acts while the companion leads, because the followed session is gone. Nothing
    // is followed afterwards; the state does not pick another session from those it knows.
    auto gone = st.on_event(event(R"({"type":"session.deleted","data":{"sessionID":"a"}})"));
    ASSERT_TRUE(gone);
    EXPECT_EQ(gone->to, std::nullopt);
    EXPECT_EQ(gone->reason, AttachReason::Gone);

    // Own prompts never switch; another client's prompt in this folder does.
    st.follow(std::string("b"), FollowSource::Auto, AttachReason::UserChoice);
    st.own_inbox_ids.insert("inb_me");
    // Session a is not the followed one, so the known inbox id is what keeps this prompt from
    // switching.
    EXPECT_FALSE(st.on_event(event(
        R"({"type":"session.inbox.enqueued","data":{"sessionID":"a","inboxID":"inb_me","item":{"type":"user"}}})")));
    // The prompt went to the child c, and the follow moves to its root a.
    auto foreign = st.on_event(event(
        R"({"type":"session.inbox.enqueued","data":{"sessionID":"c","inboxID":"inb_2","item":{"type":"user"}}})"));
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->to, "a");
    EXPECT_EQ(foreign->reason, AttachReason::ForeignPrompt);
}

TEST(OcProjection, AWholeTurnWithTextToolsAndAPermission) {
    OcSessionState st("ses_1", "/w/repo");
    // Must come before the execution starts: the turn then takes the prompt's id, inb_1, and not
    // the event's own id e1. Without a sent prompt the state makes up an id.
    note_prompt_sent(st, "inb_1");
    Outputs out;
    // Gathers the outputs of all events, so that the comparison at the end covers their order
    // across events as well.
    auto feed = [&](std::string_view text) {
        auto o = handle_event(st, event(text));
        out.insert(out.end(), o.begin(), o.end());
    };
    feed(R"({"type":"session.execution.started","id":"e1","data":{"sessionID":"ses_1"}})");
    feed(
        R"({"type":"session.text.delta","data":{"sessionID":"ses_1","assistantMessageID":"m1","ordinal":0,"delta":"Hel"}})");
    // The end carries the whole text, of which "Hel" was told already, so just "lo." follows
    // before the message is closed. The message's id joins the assistant message and the ordinal:
    // m1:0.
    feed(
        R"({"type":"session.text.ended","data":{"sessionID":"ses_1","assistantMessageID":"m1","ordinal":0,"text":"Hello."}})");
    // A delta for a text that has ended is dropped; otherwise "late" would be added to a closed
    // message.
    feed(
        R"({"type":"session.text.delta","data":{"sessionID":"ses_1","assistantMessageID":"m1","ordinal":0,"delta":"late"}})");
    feed(
        R"({"type":"session.tool.called","data":{"sessionID":"ses_1","id":"t1","name":"read","input":{"filePath":"a.txt"}}})");
    feed(
        R"({"type":"session.tool.success","data":{"sessionID":"ses_1","id":"t1","content":[{"type":"text","text":"ok"}]}})");
    // The tool's name is matched without regard to case: "BASH" gives an execute step, titled with
    // its command.
    feed(
        R"({"type":"session.tool.called","data":{"sessionID":"ses_1","id":"t2","name":"BASH","input":{"command":"npm test"}}})");
    // The source names the step t2, which turns to waiting before the question itself is told. The
    // blank message gives no reason ("why" is null), and the "save" pattern goes into the name of
    // the option to allow for good.
    feed(
        R"({"type":"permission.asked","data":{"id":"per_1","sessionID":"ses_1","action":"bash","resources":["npm test"],
              "save":["npm *"],"message":"  ","source":{"id":"t2"}}})");
    // The same request again adds nothing: the expected events hold one PermissionAsked and one
    // waiting step for it.
    feed(R"({"type":"permission.asked","data":{"id":"per_1","sessionID":"ses_1","action":"bash"}})");
    EXPECT_EQ(st.activity, SessionActivity::Permission);
    // No answer was sent from here, so the reply counts as another client's. The step it held back
    // goes on as in progress.
    feed(R"({"type":"permission.replied","data":{"sessionID":"ses_1","requestID":"per_1","reply":"once"}})");
    feed(R"({"type":"session.reasoning.delta","data":{"sessionID":"ses_1","delta":"thinking"}})");
    // The reason is kept until the execution ends: it succeeds, yet the turn stops with MaxTokens
    // because the last step finished with "length".
    feed(R"({"type":"session.step.ended","data":{"sessionID":"ses_1","finish":"length"}})");
    feed(R"({"type":"session.execution.succeeded","data":{"sessionID":"ses_1"}})");
    EXPECT_EQ(st.activity, SessionActivity::Idle);
    EXPECT_EQ(st.last_turn_id, "inb_1");
    // Compares every event and its order. The step t2 got no result, and a turn that ends well
    // tells no further step for it.
    EXPECT_EQ(dump(events_of(out)),
              R"({"TurnStarted":{"turn":"inb_1"}}
{"AssistantDelta":{"turn":"inb_1","message_id":"m1:0","text":"Hel"}}
{"AssistantDelta":{"turn":"inb_1","message_id":"m1:0","text":"lo."}}
{"AssistantMessageEnd":{"turn":"inb_1","message_id":"m1:0"}}
{"Step":{"id":"t1","kind":"read","title":"Read a.txt","status":"in_progress","now":null,"command":null,"output":null,"diffs":[],"added":null,"removed":null,"durationMs":null,"locations":[{"path":"a.txt","line":null}],"query":null}}
{"Step":{"id":"t1","kind":"read","title":"Read a.txt","status":"completed","now":null,"command":null,"output":"ok","diffs":[],"added":null,"removed":null,"durationMs":null,"locations":[{"path":"a.txt","line":null}],"query":null}}
{"Step":{"id":"t2","kind":"execute","title":"Run npm test","status":"in_progress","now":null,"command":"npm test","output":null,"diffs":[],"added":null,"removed":null,"durationMs":null,"locations":[],"query":null}}
{"Step":{"id":"t2","kind":"execute","title":"Run npm test","status":"waiting_permission","now":null,"command":"npm test","output":null,"diffs":[],"added":null,"removed":null,"durationMs":null,"locations":[],"query":null}}
{"PermissionAsked":{"key":"per_1","req":{"requestId":"per_1","toolCallId":"t2","title":"Run npm test","command":"npm test","why":null,"cwd":"/w/repo","options":[{"optionId":"once","name":"Allow once","kind":"allow_once"},{"optionId":"always","name":"Always allow npm *","kind":"allow_always"},{"optionId":"reject","name":"Reject","kind":"reject_once"}],"risky":false}}}
{"PermissionResolved":{"key":"per_1","how":"OtherClient","answer":"allow_once"}}
{"Step":{"id":"t2","kind":"execute","title":"Run npm test","status":"in_progress","now":null,"command":"npm test","output":null,"diffs":[],"added":null,"removed":null,"durationMs":null,"locations":[],"query":null}}
{"ThoughtDelta":{"turn":"inb_1","text":"thinking"}}
{"TurnEnded":{"turn":"inb_1","stop":"MaxTokens"}}
)");
}

TEST(OcProjection, APermissionAskedBeforeItsToolsFirstEventLeavesTheStepWaiting) {
    OcSessionState st("ses_1", "/w/repo");
    note_prompt_sent(st, "inb_1");
    // The statuses of the steps told for one event. The other events are left out, so an expected
    // list of one also rules out a second update of the step.
    auto statuses = [&](std::string_view text) {
        std::vector<StepStatus> v;
        for (const auto& e : events_of(handle_event(st, event(text))))
            if (const auto* step = std::get_if<ev::Step>(&e)) v.push_back(step->value.status);
        return v;
    };
    statuses(R"({"type":"session.execution.started","id":"e1","data":{"sessionID":"ses_1"}})");
    // Names a tool call that the state has not met yet, so there is no step to mark as waiting at
    // this point.
    statuses(R"({"type":"permission.asked","data":{"id":"per_1","sessionID":"ses_1","action":"bash",
                  "resources":["rm old.txt"],"source":{"id":"t1"}}})");
    // The step's first event already says waiting. Telling it as in progress would hide that it is
    // held by the open question.
    EXPECT_EQ(
        statuses(
            R"({"type":"session.tool.called","data":{"sessionID":"ses_1","id":"t1","name":"bash","input":{"command":"rm old.txt"}}})"),
        std::vector<StepStatus>{StepStatus::WaitingPermission});
    statuses(
        R"({"type":"permission.replied","data":{"sessionID":"ses_1","requestID":"per_1","reply":"once"}})");
    // Empty content is still a success, and with the question answered the step ends as completed.
    EXPECT_EQ(
        statuses(R"({"type":"session.tool.success","data":{"sessionID":"ses_1","id":"t1","content":[]}})"),
        std::vector<StepStatus>{StepStatus::Completed});
}

TEST(OcProjection, TurnIdsCancelAndSequenceGaps) {
    OcSessionState st("ses_1", "/w");
    Outputs out;
    // Text may come without a prompt of ours or a started execution: the delta opens the turn
    // itself. Its id is made from the session and a running number, here ses_1:exec1.
    auto o =
        handle_event(st, event(R"({"type":"session.text.delta","data":{"sessionID":"ses_1","delta":"x"}})"));
    EXPECT_EQ(std::get<ev::TurnStarted>(std::get<AgentEvent>(o.at(0))).turn, TurnId("ses_1:exec1"));
    handle_event(
        st, event(R"({"type":"session.tool.called","data":{"sessionID":"ses_1","id":"b","name":"bash"}})"));
    // The result of a call whose start was not seen. The step a is finished from the outset, so
    // the end of the turn has nothing to close for it.
    handle_event(
        st, event(R"({"type":"session.tool.success","data":{"sessionID":"ses_1","id":"a","name":"read"}})"));
    // Input that has only begun to arrive counts as an open step too, so c must be closed with b.
    handle_event(st, event(R"({"type":"session.tool.input.started","data":{"sessionID":"ses_1","id":"c"}})"));
    handle_event(
        st, event(R"({"type":"permission.asked","data":{"id":"p","sessionID":"ses_1","action":"edit"}})"));
    // Set by hand, as if the user had cancelled here. It is what makes the end say by_us; the
    // interrupted event alone does not tell who stopped the turn.
    st.turn->cancel_requested = true;
    o = handle_event(st, event(R"({"type":"session.execution.interrupted","data":{"sessionID":"ses_1"}})"));
    auto evs = events_of(o);
    // Everything left open is closed before the turn: the text that had no end, the steps b and c,
    // then the permission, and TurnEnded comes last.
    ASSERT_EQ(evs.size(), 5u);
    EXPECT_TRUE(std::holds_alternative<ev::AssistantMessageEnd>(evs[0]));
    EXPECT_EQ(std::get<ev::Step>(evs[1]).value.id, "b");
    EXPECT_EQ(std::get<ev::Step>(evs[2]).value.id, "c");
    EXPECT_EQ(std::get<ev::PermissionResolved>(evs[3]).how, PermResolution::Cancelled);
    EXPECT_EQ(std::get<ev::TurnEnded>(evs[4]).stop, StopReason(stop::Cancelled{true}));

    OcSessionState seq("ses_2", "/w");
    // The sequence is counted for events of unknown types too. After 3, number 4 follows on and
    // tells nothing; 6 skips 5, so the state asks for a resync.
    handle_event(seq, event(R"({"type":"x","durable":{"seq":3},"data":{"sessionID":"ses_2"}})"));
    EXPECT_TRUE(
        handle_event(seq, event(R"({"type":"x","durable":{"seq":4},"data":{"sessionID":"ses_2"}})")).empty());
    auto gap = handle_event(seq, event(R"({"type":"x","durable":{"seq":6},"data":{"sessionID":"ses_2"}})"));
    ASSERT_EQ(gap.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<ResyncNeeded>(gap[0]));
    // A child session's text is not the root's; its permission is.
    EXPECT_TRUE(
        handle_event(seq, event(R"({"type":"session.text.delta","data":{"sessionID":"child","delta":"x"}})"))
            .empty());
    // Nothing so far has told this state that "child" belongs to ses_2, and still the permission
    // gets through: handle_event does not ask for that link.
    EXPECT_FALSE(
        handle_event(seq, event(R"({"type":"permission.asked","data":{"id":"q","sessionID":"child"}})"))
            .empty());
}

TEST(OcProjection, FormsAndTheirAnswers) {
    auto form = *json::from_str<OcForm>(
        R"({"id":"f1","title":"Setup","fields":[{"key":"a","default":1},{"key":"pick","required":true,"type":"multiselect",
            "options":["x",{"value":"y","label":"Why"},{"label":"only"}]}]})");
    // The first field has a default and is not required, so the question is about "pick". The
    // field has no label of its own, so the form's title serves as the prompt.
    auto p = form_question(form);
    EXPECT_EQ(p.field->key, "pick");
    EXPECT_TRUE(p.multi_select);
    EXPECT_FALSE(p.allow_free_text);
    EXPECT_EQ(p.prompt, "Setup");
    ASSERT_EQ(p.choices.size(), 3u);
    // An option with neither a plain text nor a value is known by its place, counted from 0: the
    // third gets the id "2" and the value 2.
    EXPECT_EQ(p.choices[2].id, "2");
    EXPECT_EQ(p.choices[2].value, json::Value(2));
    // The text is split at semicolons and commas, and each part is matched with values and labels
    // regardless of case: X gives x, "why" gives y by its label. "nope" is dropped because other
    // parts matched. The field a joins the reply with its default.
    EXPECT_EQ(json::to_json(*form_reply_values(p, answer::Text{"X; why, nope"})),
              R"({"a":1,"pick":["x","y"]})");
    EXPECT_EQ(json::to_json(*form_reply_values(p, answer::Choices{{"y"}})), R"({"a":1,"pick":["y"]})");
    // With no part matching, the answer is refused, not sent as an empty choice.
    EXPECT_EQ(form_reply_values(p, answer::Text{"nope"}).error().kind,
              ConnectorError::Kind::OptionNotOffered);
    EXPECT_EQ(form_reply_values(p, answer::Cancelled{}).error().text, "cancel is not an answer");

    // The field's type decides how the text is read. Booleans forgive case and punctuation,
    // integers forgive blanks but not a fraction, and infinity is no number because JSON can't
    // carry it. Strings go out as typed, blanks included.
    struct Case {
        const char* type;
        const char* text;
        const char* want;  // the reply or the error text
    } cases[] = {
        {"boolean", "Yes!", R"({"k":true})"},   {"boolean", "nah", "not yes/no: nah"},
        {"integer", " 42 ", R"({"k":42})"},     {"integer", "4.2", "not an integer: 4.2"},
        {"number", "inf", "not a number: inf"}, {"number", "2.5", R"({"k":2.5})"},
        {"string", " hi ", R"({"k":"hi"})"},
    };
    for (const auto& c : cases) {
        auto f = *json::from_str<OcForm>(std::string(R"({"id":"f","fields":[{"key":"k","type":")") + c.type +
                                         "\"}]}");
        auto r = form_reply_values(form_question(f), answer::Text{c.text});
        // Reply and error text share one column, so a case that succeeds where it should fail
        // shows up as well.
        EXPECT_EQ(r ? json::to_json(*r) : r.error().text, c.want) << c.type << " " << c.text;
    }
}

TEST(OcRouting, OneNarratedTurnAndFollowChanges) {
    AttachShared sh(AttachState("/w"), "/w");
    sh.agent = AgentInfo{"opencode", "OpenCode", std::nullopt};
    // The title must be known before the follow changes, since follow_change tells it along with
    // the change.
    sh.state.titles["B"] = "Bee";
    AttachPlan plan;
    follow_change(sh, *sh.state.follow(std::string("B"), FollowSource::User, AttachReason::UserChoice), plan);
    ASSERT_EQ(plan.events.size(), 2u);
    EXPECT_EQ(std::get<ev::Meta>(plan.events[1]).value, AgentMeta(meta::Title{"Bee"}));
    // The voice entry moves from no session to B, as nothing was followed before.
    EXPECT_EQ(plan.effects.at(0), AttachEffect(effect::VoiceEntry{std::nullopt, std::string("B")}));

    sh.turn_session = "A";  // A's turn is narrated while B is followed
    // B is followed, but its text is held back while A's turn is narrated. Its state still takes
    // the delta in and opens a turn, which matters for the last check.
    auto b =
        dispatch(sh, "/w", event(R"({"type":"session.text.delta","data":{"sessionID":"B","delta":"x"}})"));
    EXPECT_TRUE(b.events.empty());
    // A question needs an answer whichever turn is narrated, so it passes at once.
    auto perm = dispatch(sh, "/w", event(R"({"type":"permission.asked","data":{"id":"p","sessionID":"B"}})"));
    ASSERT_EQ(perm.events.size(), 1u);
    // Z is neither followed nor narrated: the plan holds no events and no effects.
    auto other =
        dispatch(sh, "/w", event(R"({"type":"session.text.delta","data":{"sessionID":"Z","delta":"x"}})"));
    EXPECT_TRUE(other.empty());
    // A's turn is put in place by hand, so that the end of its execution has a turn to close.
    OcTurn a_turn;
    a_turn.turn_id = "tA";
    entry_for(sh, "A", "/w").turn = a_turn;
    auto end =
        dispatch(sh, "/w", event(R"({"type":"session.execution.succeeded","data":{"sessionID":"A"}})"));
    // The end of the narrated turn is told even though A is not followed, and it frees the place
    // for the next turn.
    ASSERT_EQ(end.events.size(), 1u);
    EXPECT_FALSE(sh.turn_session);
    auto next =
        dispatch(sh, "/w", event(R"({"type":"session.step.started","id":"e9","data":{"sessionID":"B"}})"));
    EXPECT_TRUE(next.events.empty());  // B's current turn was opened while A was narrated
    // The place stays free: B is not narrated from the middle of a turn whose start was held back.
    EXPECT_FALSE(sh.turn_session);
}

TEST(OcResync, ClosesTurnsThatEndedUnseenAndMatchesPending) {
    OcSessionState st("s", "/w");
    Outputs opened;
    // A turn without a prompt of ours, so it gets the made-up id s:exec1.
    start_turn(st, std::nullopt, opened);
    OcPermission p;
    p.id = "p_local";
    Outputs scratch;
    on_permission_asked(st, p, scratch);
    ResyncSnapshot snap;
    snap.exists = true;
    snap.busy = false;
    // An empty list, not an unset one: the server was asked and knows of no open permission. So
    // p_local must have been answered elsewhere, and with what is unknown.
    snap.permissions = std::vector<OcPermission>{};
    // Messages run from the newest to the oldest: the idle entry, which ended the turn, stands
    // before the reply it ended.
    snap.messages = {
        *json::parse(R"({"type":"idle","outcome":"interrupted"})"),
        *json::parse(R"({"type":"assistant","id":"m9","content":[{"type":"text","text":"All done."}]})")};
    auto evs = events_of(resync(st, snap));
    // The permission is settled before the replay starts. The whole reply is told as one delta
    // under an id ending in ":resync", and the interrupted outcome reads as a cancel that was not
    // ours.
    EXPECT_EQ(dump(evs), R"({"PermissionResolved":{"key":"p_local","how":"OtherClient","answer":null}}
{"Replaying":true}
{"AssistantDelta":{"turn":"s:exec1","message_id":"m9:resync","text":"All done."}}
{"AssistantMessageEnd":{"turn":"s:exec1","message_id":"m9:resync"}}
{"TurnEnded":{"turn":"s:exec1","stop":{"Cancelled":{"by_us":false}}}}
{"Replaying":false}
)");
    // With the old turn closed, the same snapshot marked busy opens a new one. Applied again it
    // changes nothing, so reading twice does no harm.
    snap.busy = true;
    EXPECT_EQ(events_of(resync(st, snap)).size(), 1u);  // TurnStarted
    EXPECT_TRUE(resync(st, snap).empty());
    // A session that no longer exists ends its turn at once, without a replay.
    snap.exists = false;
    auto gone = events_of(resync(st, snap));
    ASSERT_EQ(gone.size(), 1u);
    EXPECT_EQ(std::get<ev::TurnEnded>(gone[0]).stop, StopReason(stop::Other{"session_gone"}));
}

// What a re-read of an idle session with these last messages tells of the turn open here.
std::vector<AgentEvent> resynced_idle_after_a_turn(const std::vector<json::Value>& messages) {
    OcSessionState st("s", "/w");
    Outputs opened;
    start_turn(st, std::nullopt, opened);
    ResyncSnapshot snap;
    // Busy, permissions and the read's starting marks keep their defaults: the messages alone
    // decide how the turn ends.
    snap.exists = true;
    snap.messages = messages;
    return events_of(resync(st, snap));
}

// The server's history keeps when the reply was written and when the turn ended: the replayed
// reply and the turn's end carry those times, in the shapes of both interfaces.
TEST(OcResync, AReplayedTurnEndCarriesTheServersTimes) {
    // The time is pasted in as raw JSON, so a case can give numbers or texts.
    const auto reply = [](const char* time) {
        return *json::parse(std::string(R"({"type":"assistant","id":"m9","finish":"stop","time":)") + time +
                            R"(,"content":[{"type":"text","text":"All done."}]})");
    };
    // The replay with the reply's time and the end's.
    const auto told = [](const char* reply_at, const char* end_at) {
        return std::vector<std::string>{"Replaying",
                                        std::string("at ") + reply_at,
                                        "AssistantDelta",
                                        "AssistantMessageEnd",
                                        std::string("at ") + end_at,
                                        "TurnEnded",
                                        "Replaying"};
    };
    struct Case {
        const char* what;
        std::vector<json::Value> messages;
        std::vector<std::string> want;  // the events, a told time as "at <ms>"
    };
    // The idle entry's time wins over the reply's completion, 900 over 850; without such an entry
    // the completion is the end. The second case has its creation time as text. A creation time of
    // 0 counts as none, so the last case tells no times at all.
    const std::vector<Case> cases = {
        {"inbox: its idle entry has the end",
         {*json::parse(R"({"type":"idle","outcome":"succeeded","time":{"created":900}})"),
          reply(R"({"created":700,"completed":850})")},
         told("700", "900")},
        {"inbox: no idle time, the reply's completion",
         {reply(R"({"created":"700","completed":850})")},
         told("700", "850")},
        {"next: the end its history marks",
         next::messages_known({reply(R"({"created":700,"completed":850})")}, true), told("700", "850")},
        {"no times kept",
         {reply(R"({"created":0})")},
         {"Replaying", "AssistantDelta", "AssistantMessageEnd", "TurnEnded", "Replaying"}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> seen;
        for (const auto& e : resynced_idle_after_a_turn(c.messages)) {
            // A time is written with its value, the other events with their names. The index into
            // the declared names works because they stand in the order of the variant's
            // alternatives.
            if (const auto* t = std::get_if<ev::ReplayTime>(&e))
                seen.push_back("at " + std::to_string(t->at_ms));
            else
                seen.emplace_back(json::names_of<AgentEvent>().declared[e.index()]);
        }
        EXPECT_EQ(seen, c.want) << c.what;
    }
}

// A failed turn found only by re-reading the history ends with the error it kept, read as the
// live end reads it: a model's refusal as its own message.
TEST(OcResync, AFailedTurnReadFromTheHistoryEndsWithItsError) {
    // The provider's answer is JSON inside the message's text. The inner message has to be taken
    // out of it, which is why the expected words hold nothing of the status or the braces.
    const std::string refused =
        R"({"message":"Provider request failed with HTTP 401: {\"error\":{\"message\":\"Incorrect API key provided\"}}"})";
    struct Case {
        const char* what;
        std::vector<json::Value> messages;
        std::string said;
    };
    // The error may be an object with a message or a plain text. The plain one is told as it is,
    // and a failed outcome without an error still ends the turn as an error, in general words.
    const std::vector<Case> cases = {
        {"next: the failed message's error",
         next::messages_known({*json::parse(R"({"type":"assistant","id":"m4","finish":"error","error":)" +
                                            refused + R"(,"time":{"completed":40}})")},
                              true),
         "OpenCode's model refused its API key: Incorrect API key provided"},
        {"inbox: the idle entry's error",
         {*json::parse(R"({"type":"idle","outcome":"failed","error":"disk full"})")},
         "disk full"},
        {"none kept", {*json::parse(R"({"type":"idle","outcome":"failed"})")}, "OpenCode hit an error"},
    };
    for (const auto& c : cases) {
        // Stays in place when the turn ends in another way or not at all, so that failure reads
        // differently from an empty error text.
        std::string said = "(no error end)";
        for (const auto& e : resynced_idle_after_a_turn(c.messages))
            if (const auto* t = std::get_if<ev::TurnEnded>(&e))
                if (const auto* err = std::get_if<stop::Error>(&t->stop)) said = err->value;
        EXPECT_EQ(said, c.said) << c.what;
    }
}

// A read of an existing session begun now, busy or idle.
ResyncSnapshot read_begun_now(OcSessionState const& st, bool busy) {
    ResyncSnapshot snap;
    snap.exists = true;
    snap.busy = busy;
    // Keeps the counts as they stand when the read begins. Resync compares them with the counts at
    // the time the answer is applied, and so can tell a read that is older than a turn.
    snap.before = ResyncSnapshot::Before{st.turn_marks, st.prompts_sent};
    return snap;
}

// Reads that began before a turn of ours started saw the session idle: that is older than the
// turn, which stays open; reads begun after it still close it.
TEST(OcResync, AnIdleReadBeforeATurnStartedLeavesThatTurnOpen) {
    OcSessionState st("s", "/w");
    // Taken before the turn below is opened: this order is what makes the read stale.
    ResyncSnapshot snap = read_begun_now(st, false);
    // The counters are raised by hand, since the test opens the turn directly and has neither a
    // posted prompt nor a stream to raise them.
    ++st.prompts_sent;
    Outputs opened;
    start_turn(st, std::nullopt, opened);
    ++st.turn_marks;  // the stream's execution.started
    const auto marks = st.turn_marks;
    EXPECT_TRUE(resync(st, snap).empty());
    EXPECT_TRUE(st.turn);
    // A stale read must leave the marks alone too, or it would make other reads look older than
    // they are.
    EXPECT_EQ(st.turn_marks, marks);
    // The same answer, now with the current counts, is a read begun after the turn, so idle means
    // that the turn is over.
    snap.before = ResyncSnapshot::Before{st.turn_marks, st.prompts_sent};
    const auto ended = events_of(resync(st, snap));
    // Counts the ends alone; the replay's own events around them don't matter here.
    EXPECT_EQ(std::ranges::count_if(
                  ended, [](const AgentEvent& e) { return std::holds_alternative<ev::TurnEnded>(e); }),
              1);
    EXPECT_FALSE(st.turn);
}

// A busy read while a prompt of ours is still being posted may see that prompt's own work: no
// turn of unknown origin starts, so the prompt's turn is the one that opens (and a later prompt is
// not refused as one in flight); once nothing is posted, a busy read opens one as before.
TEST(OcResync, ABusyReadWhileOurPromptIsPostedStartsNoTurnOfItsOwn) {
    OcSessionState st("s", "/w");
    ResyncSnapshot snap = read_begun_now(st, true);
    // The prompt is on its way and has no turn yet, so the busy session may be working on it
    // already.
    st.posting = true;
    EXPECT_TRUE(resync(st, snap).empty());
    EXPECT_FALSE(st.turn);
    st.posting = false;
    const auto opened = events_of(resync(st, snap));
    ASSERT_EQ(opened.size(), 1u);
    // The number is still 1: the read that was held back did not use up an id.
    EXPECT_EQ(std::get<ev::TurnStarted>(opened[0]).turn, TurnId("s:exec1"));
}

// A prompt of ours the server took whose turn was never seen here (the stream was away), found by
// an idle read: its turn ends with the reply the history kept for it, or, when the server came
// back without answering it, as failed; an older turn's reply is never taken for it.
TEST(OcResync, OurPromptsTurnMissedWhileAwayEndsOnAnIdleRead) {
    const auto entry = [](const char* text) { return *json::parse(text); };
    // The entry's id is the one given to note_prompt_sent below; that is how the prompt is found
    // in the history.
    const auto user = entry(R"({"type":"user","id":"msg_p","text":"Run the tests"})");
    const auto old_reply =
        entry(R"({"type":"assistant","id":"m1","content":[{"type":"text","text":"Old reply."}]})");
    const auto old_end = entry(R"({"type":"idle","outcome":"succeeded"})");
    struct Case {
        const char* what;
        std::vector<json::Value> messages;
        std::string want;  // the events' names, and the end's error or reply
    };
    // The newest message comes first, so what stands before the prompt came after it. In the first
    // case just older entries are there, and the prompt counts as dropped. In the second, m2 is
    // its reply. In the third the prompt itself is absent, so nothing can be said yet.
    const std::vector<Case> cases = {
        {"came back without answering",
         {user, old_end, old_reply},
         "TurnStarted msg_p|Replaying|TurnEnded the prompt was dropped unanswered; ask again|Replaying|"},
        {"answered while away",
         {old_end,
          entry(R"({"type":"assistant","id":"m2","content":[{"type":"text","text":"Tests pass."}]})"), user,
          old_reply},
         "TurnStarted msg_p|Replaying|AssistantDelta Tests pass.|AssistantMessageEnd|TurnEnded|Replaying|"},
        {"not in the history yet", {old_end, old_reply}, ""},
    };
    for (const auto& c : cases) {
        OcSessionState st("s", "/w");
        // The prompt waits for its turn, and no turn is open: this is the difference from a turn
        // that was seen running.
        note_prompt_sent(st, "msg_p");
        ++st.prompts_sent;
        ResyncSnapshot snap = ResyncSnapshot{};
        snap.exists = true;
        snap.messages = c.messages;
        // Taken after the prompt was counted, so the read is not older than it. With the earlier
        // count, the idle answer would say nothing about this prompt.
        snap.before = ResyncSnapshot::Before{st.turn_marks, st.prompts_sent};
        std::string seen;
        for (const auto& e : events_of(resync(st, snap))) {
            seen += json::names_of<AgentEvent>().declared[e.index()];
            if (const auto* t = std::get_if<ev::TurnStarted>(&e)) seen += " " + t->turn.text;
            if (const auto* d = std::get_if<ev::AssistantDelta>(&e)) seen += " " + d->text;
            if (const auto* t = std::get_if<ev::TurnEnded>(&e))
                if (const auto* err = std::get_if<stop::Error>(&t->stop)) seen += " " + err->value;
            seen += "|";
        }
        EXPECT_EQ(seen, c.want) << c.what;
        // A prompt that was not found stays pending for a later read. One whose turn was told must
        // be cleared, or another read would tell it again.
        EXPECT_EQ(st.pending_prompt_id.has_value(), c.want.empty()) << c.what;
    }
}

// A turn of ours seen running (waiting on a permission) when the server died: it came back idle
// with nothing after our prompt, with its tool still running, or with the turn cut. The turn failed
// in those words (or reads cut) and its permission was withdrawn; an older turn's end and reply are not taken
// for it. A reply kept after the prompt still ends it, the permission answered elsewhere.
TEST(OcResync, OurTurnTheServerLostEndsAsFailedWithItsPermissionWithdrawn) {
    const auto entry = [](const char* text) { return *json::parse(text); };
    const auto user = entry(R"({"type":"user","id":"msg_p","text":"Delete the logs"})");
    // Both old entries stand behind the prompt in every case, so taking the nearest end or reply
    // without regard to the prompt would give "Old reply.".
    const auto old_end = entry(R"({"type":"idle","outcome":"succeeded"})");
    const auto old_reply =
        entry(R"({"type":"assistant","id":"m1","content":[{"type":"text","text":"Old reply."}]})");
    const auto reply =
        entry(R"({"type":"assistant","id":"m2","content":[{"type":"text","text":"Deleted."}]})");
    struct Case {
        const char* what;
        std::vector<json::Value> messages;
        std::string want;
    };
    // What stands before the prompt decides. Nothing there, or a reply whose tool still runs,
    // means a lost turn. An interrupted entry gives a cancel that was not ours. A finished reply
    // gives a normal end. Text kept after the prompt is replayed even when the turn failed. The
    // permission is withdrawn in the first three cases, and counts as answered by another client
    // just in the last.
    const std::vector<Case> cases = {
        {"lost",
         {user, old_end, old_reply},
         R"({"PermissionResolved":{"key":"p1","how":"Withdrawn","answer":null}}
{"Replaying":true}
{"TurnEnded":{"turn":"msg_p","stop":{"Error":"OpenCode lost this turn before it finished; ask again"}}}
{"Replaying":false}
)"},
        {"cut",
         {entry(R"({"type":"idle","outcome":"interrupted"})"),
          entry(R"({"type":"assistant","id":"m2","content":[{"type":"text","text":"Looking now."}]})"), user,
          old_end, old_reply},
         R"({"PermissionResolved":{"key":"p1","how":"Withdrawn","answer":null}}
{"Replaying":true}
{"AssistantDelta":{"turn":"msg_p","message_id":"m2:resync","text":"Looking now."}}
{"AssistantMessageEnd":{"turn":"msg_p","message_id":"m2:resync"}}
{"TurnEnded":{"turn":"msg_p","stop":{"Cancelled":{"by_us":false}}}}
{"Replaying":false}
)"},
        {"died running its tool",  // OpenCode 1.19.5 comes back so: no end, the tool still running
         {entry(R"({"type":"assistant","id":"m2","content":[{"type":"text","text":"Looking now."},)"
                R"({"type":"tool","id":"call_1","state":{"status":"running"}}]})"),
          user, old_end, old_reply},
         R"({"PermissionResolved":{"key":"p1","how":"Withdrawn","answer":null}}
{"Replaying":true}
{"AssistantDelta":{"turn":"msg_p","message_id":"m2:resync","text":"Looking now."}}
{"AssistantMessageEnd":{"turn":"msg_p","message_id":"m2:resync"}}
{"TurnEnded":{"turn":"msg_p","stop":{"Error":"OpenCode lost this turn before it finished; ask again"}}}
{"Replaying":false}
)"},
        {"answered",
         {old_end, reply, user, old_end, old_reply},
         R"({"PermissionResolved":{"key":"p1","how":"OtherClient","answer":null}}
{"Replaying":true}
{"AssistantDelta":{"turn":"msg_p","message_id":"m2:resync","text":"Deleted."}}
{"AssistantMessageEnd":{"turn":"msg_p","message_id":"m2:resync"}}
{"TurnEnded":{"turn":"msg_p","stop":"EndTurn"}}
{"Replaying":false}
)"},
    };
    for (const auto& c : cases) {
        OcSessionState st("s", "/w");
        // Before start_turn, so that the open turn carries the id msg_p and can be matched with
        // the user's entry in the history.
        note_prompt_sent(st, "msg_p");
        Outputs scratch;
        start_turn(st, std::nullopt, scratch);
        OcPermission p;
        p.id = "p1";
        // Asked while the turn is open. What these steps tell goes to scratch and is left out of
        // the comparison, which covers the resync alone.
        on_permission_asked(st, p, scratch);
        ResyncSnapshot snap;
        snap.exists = true;
        // The server lists no open permission, so p1 has to be settled; the history then decides
        // whether it was answered or withdrawn.
        snap.permissions = std::vector<OcPermission>{};
        snap.messages = c.messages;
        EXPECT_EQ(dump(events_of(resync(st, snap))), c.want) << c.what;
        // However the turn ended, none may stay open, or it would look as if it were still
        // running.
        EXPECT_FALSE(st.turn) << c.what;
    }
}

}  // namespace
}  // namespace mrm::agents::opencode
