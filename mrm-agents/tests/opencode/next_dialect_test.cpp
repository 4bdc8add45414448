// OpenCode's next interface (`opencode serve` 1.19.5) read as the inbox interface: a session
// recorded from the real server played through the mapper and the session state, each event's
// mapping, a model's refusal, the request bodies, the history's turn ends and the description that
// picks the dialect.
#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <mrm/testing/paths.hpp>
#include "mrm/net/sse.hpp"
#include "opencode/helpers.hpp"
#include "opencode/next_dialect.hpp"
#include "opencode/session_state.hpp"

namespace mrm::agents::opencode {
namespace {

using namespace session_state;

const std::string kRecorded = std::string(MRM_TESTDATA_DIR) + "/opencode/next.events.sse";

// The check is EXPECT and not ASSERT because gtest's fatal checks work only in functions returning
// void. Text that does not parse fails the test, and the caller goes on with a default value.
json::Value value(std::string_view text) {
    auto v = json::parse(text);
    EXPECT_TRUE(v) << text;
    return v ? *v : json::Value();
}

// Goes through value() first, so broken JSON and JSON that is no event are reported by separate
// checks. On failure the caller gets a default event.
OcEvent event(std::string_view text) {
    auto e = OcEvent::parse(value(text));
    EXPECT_TRUE(e) << text;
    return e ? *e : OcEvent{};
}

// Reads the whole recording, feeds it to the SSE parser in one call and turns the data of each SSE
// event into an OcEvent. A missing file yields empty text and so no events, which the last check
// reports together with the path.
std::vector<OcEvent> recorded() {
    // Binary mode keeps the line endings as recorded on platforms that would otherwise translate
    // them.
    std::ifstream in(kRecorded, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    net::SseParser parser;
    std::vector<net::SseEvent> raw;
    EXPECT_TRUE(parser.feed(all.str(), raw));
    std::vector<OcEvent> out;
    for (const auto& r : raw) out.push_back(event(r.data));
    EXPECT_FALSE(out.empty()) << kRecorded;
    return out;
}

// Each turn as the session state tells it.
struct TurnSeen {
    // The text of the turn's id, compared later with the id of the prompt that started it.
    std::string id;
    std::string text;
    std::vector<std::string> messages;  // message ids of the deltas, in order, once each
    std::vector<StepStatus> steps;      // every status the turn's steps were told in
    // Overwritten by each step event, so it holds the title told last.
    std::string last_step_title;
    std::vector<PermissionRequest> permissions;
    std::vector<AgentQuestion> questions;
    // Stays empty until the turn's end is told, which is how a turn that never ended is found.
    std::optional<StopReason> stop;
};

// Plays each recorded event through the mapper, then through the session state, and gathers what
// comes out per turn. The checks after the loop look at the gathered turns, so they test both
// layers together and not the mapper's events alone.
TEST(OcNextDialect, ARecordedSessionPlaysAsTurns) {
    const auto events = recorded();
    // The session id is taken from the recording's last event, so a new recording needs no edit
    // here.
    const std::string session(*events.back().session_id());
    // Prompt ids in the order the server took them. The n-th turn must carry the n-th id.
    std::vector<std::string> admitted;
    for (const auto& e : events)
        if (e.type == "session.next.prompt.admitted") admitted.push_back(*e.data_str("messageID"));

    // One mapper and one state serve the whole recording, because both carry knowledge from one
    // event to the next; fresh ones would lose the open turn.
    next::EventMapper mapper;
    OcSessionState st(session, "/w");
    std::vector<TurnSeen> turns;
    std::size_t resyncs = 0, quiet_checks = 0;
    // Sorts the outputs of one call into the turn they belong to. It is used for handled events
    // and for the re-read alike, so a turn ended by either way is recorded the same.
    auto take = [&](const Outputs& out) {
        for (const auto& o : out) {
            // A request for a re-read is only counted here. It holds no AgentEvent, so it must be
            // skipped before the std::get below, which would throw.
            if (std::holds_alternative<ResyncNeeded>(o)) {
                ++resyncs;
                continue;
            }
            const auto& a = std::get<AgentEvent>(o);
            // A start opens a new entry, and what follows is added to that entry until the next
            // start.
            if (const auto* t = std::get_if<ev::TurnStarted>(&a)) {
                TurnSeen started;
                started.id = t->turn.text;
                turns.push_back(std::move(started));
            }
            // Events told before the first turn have no entry to go to, and back() on an empty
            // vector is undefined.
            if (turns.empty()) continue;
            auto& cur = turns.back();
            if (const auto* d = std::get_if<ev::AssistantDelta>(&a)) {
                cur.text += d->text;
                // An id is added just when it differs from the one added last, so a run of deltas
                // from one message leaves one entry. Two messages streamed one after the other
                // leave two, as turn 2 shows.
                if (cur.messages.empty() || cur.messages.back() != d->message_id)
                    cur.messages.push_back(*d->message_id);
            } else if (const auto* s = std::get_if<ev::Step>(&a)) {
                // Repeats are kept on purpose: the lists compared below show how often a status
                // was told, not only the changes.
                cur.steps.push_back(s->value.status);
                cur.last_step_title = s->value.title;
            } else if (const auto* p = std::get_if<ev::PermissionAsked>(&a)) {
                cur.permissions.push_back(p->req);
            } else if (const auto* q = std::get_if<ev::QuestionAsked>(&a)) {
                cur.questions.push_back(q->q);
            } else if (const auto* end = std::get_if<ev::TurnEnded>(&a)) {
                // The end must name the turn that is open, so an end told late for an earlier turn
                // fails here.
                EXPECT_EQ(end->turn.text, cur.id);
                cur.stop = end->stop;
            }
        }
    };
    for (const auto& e : events) {
        for (const auto& m : mapper.map(e)) {
            // This event is the mapper's own signal and is not passed to handle_event. The test
            // plays the attachment's part and answers it with a snapshot.
            if (m.type == next::kQuietCheck) {
                // What the attachment does once the server lists the session idle: a re-read.
                ++quiet_checks;
                // The snapshot says that the session exists and is not busy, which is what closes
                // the open turn. Permissions and forms are nullopt, which differs from an empty
                // list: nothing was read about them.
                take(resync(st, ResyncSnapshot{.messages = {},
                                               .permissions = std::nullopt,
                                               .forms = std::nullopt,
                                               .exists = true,
                                               .busy = false,
                                               .before = std::nullopt}));
                continue;
            }
            take(handle_event(st, m));
        }
    }
    // The recording leaves out a few events between its two halves: that gap, and no other, asks for a
    // re-read.
    EXPECT_EQ(resyncs, 1u);
    // The rejected step ends its turn with no event of the server's: the one quiet check ends it.
    EXPECT_EQ(quiet_checks, 1u);

    // A fatal check, because the lines below index turns[0] to turns[4].
    ASSERT_EQ(turns.size(), 5u);
    for (std::size_t i = 0; i < turns.size(); ++i) {
        // at() throws when there are fewer prompts than turns, and gtest reports that as a failure
        // instead of reading past the end.
        EXPECT_EQ(turns[i].id, admitted.at(i)) << "turn " << i;  // our prompt's id names its turn
        EXPECT_TRUE(turns[i].stop) << "turn " << i << " never ended";
    }
    using SS = StepStatus;
    // A permission rejected: the step waited, then failed; no reply after it.
    EXPECT_EQ(turns[0].text, "I will remove the marker.");
    // Fatal for the same reason: the next lines read the first permission.
    ASSERT_EQ(turns[0].permissions.size(), 1u);
    EXPECT_EQ(turns[0].permissions[0].command, std::optional<std::string>("rm keep.txt"));
    // The id ties the permission to its tool call, which lets the step be shown as waiting.
    EXPECT_EQ(turns[0].permissions[0].tool_call_id, std::optional<std::string>("call_1"));
    // Failed stands twice because the step is told twice in that status, and the collected list
    // does not merge repeats.
    EXPECT_EQ(turns[0].steps,
              (std::vector<SS>{SS::Pending, SS::InProgress, SS::WaitingPermission, SS::Failed, SS::Failed}));
    // A rejected permission is an ordinary end and not an error: the failed tool led to the quiet
    // check, and the re-read closed the turn.
    EXPECT_EQ(turns[0].stop, StopReason(stop::EndTurn{}));
    // A reply that ran to its end.
    EXPECT_TRUE(turns[1].text.starts_with("Counting 1. ")) << turns[1].text;
    EXPECT_EQ(turns[1].stop, StopReason(stop::EndTurn{}));
    // A permission allowed: two messages, the step from called to done.
    EXPECT_EQ(turns[2].text, "Let me write the marker first.The marker is written.");
    // The text before the tool call and the text after it come from two assistant messages within
    // one turn. Their texts are joined with nothing between them, hence "first.The" above.
    EXPECT_EQ(turns[2].messages.size(), 2u);
    // Once allowed, the step goes back from WaitingPermission to InProgress before it completes.
    EXPECT_EQ(turns[2].steps, (std::vector<SS>{SS::Pending, SS::InProgress, SS::WaitingPermission,
                                               SS::InProgress, SS::Completed}));
    EXPECT_EQ(turns[2].last_step_title, "Run rm old.txt");
    ASSERT_EQ(turns[2].permissions.size(), 1u);
    EXPECT_EQ(turns[2].permissions[0].title, "Run rm old.txt");
    EXPECT_EQ(turns[2].permissions[0].tool_call_id, std::optional<std::string>("call_2"));
    EXPECT_EQ(turns[2].stop, StopReason(stop::EndTurn{}));
    // A question with its two choices; answered elsewhere, it is settled.
    ASSERT_EQ(turns[3].questions.size(), 1u);
    EXPECT_EQ(turns[3].questions[0].prompt, "Which colour?");
    EXPECT_EQ(turns[3].questions[0].title, std::optional<std::string>("Colour"));
    ASSERT_EQ(turns[3].questions[0].options.size(), 2u);
    EXPECT_EQ(turns[3].questions[0].options[0].label, "Red");
    // An option's id is its label, and that label is what the reply sends back to the server.
    EXPECT_EQ(turns[3].questions[0].options[1].id, "Blue");
    EXPECT_TRUE(turns[3].questions[0].allow_free_text);
    // Read after the whole recording has played: a form still listed here would be a question that
    // stays open although it was answered.
    EXPECT_TRUE(st.forms.empty());
    EXPECT_EQ(turns[3].stop, StopReason(stop::EndTurn{}));
    // Interrupted while it streamed (by another client here: not by us).
    EXPECT_TRUE(turns[4].text.starts_with("Counting 1. ")) << turns[4].text;
    EXPECT_EQ(turns[4].stop, StopReason(stop::Cancelled{false}));
    // After the last end no turn may stay open in the state.
    EXPECT_FALSE(st.turn);
}

// One event of the next interface and what the inbox interface's reader gets for it.
struct MapCase {
    const char* what;
    const char* in;
    // The expected event types in order. An empty list means that the event is dropped.
    std::vector<std::string> types;
    const char* first_data;  // the first event's data, or none to leave it unchecked
};

// The cases show how a turn's end is derived, as this interface sends none. A finish of
// "tool-calls" adds nothing, since the turn goes on; "stop" and "length" add a success, "error"
// adds a failure. For a failed step the error's message decides: "Provider turn interrupted" gives
// an interruption, "HTTP transport failed" a failure. Fields are renamed on the way: callID
// becomes id, tool becomes name and "text-2" becomes ordinal 2.
TEST(OcNextDialect, EachEventMapsToTheInboxShape) {
    const std::vector<MapCase> cases{
        {"a text part's number comes from its id",
         R"({"type":"session.next.text.delta","data":{"sessionID":"s","assistantMessageID":"m","textID":"text-2","delta":"hi","timestamp":1}})",
         {"session.text.delta"},
         R"({"sessionID":"s","assistantMessageID":"m","delta":"hi","ordinal":2})"},
        {"a step asking for tools goes on",
         R"({"type":"session.next.step.ended","data":{"sessionID":"s","finish":"tool-calls"}})",
         {"session.step.ended"},
         R"({"sessionID":"s","finish":"tool-calls"})"},
        {"a step that stops ends the turn",
         R"({"type":"session.next.step.ended","data":{"sessionID":"s","finish":"stop"}})",
         {"session.step.ended", "session.execution.succeeded"},
         nullptr},
        {"a step cut at its length ends the turn",
         R"({"type":"session.next.step.ended","data":{"sessionID":"s","finish":"length"}})",
         {"session.step.ended", "session.execution.succeeded"},
         nullptr},
        {"a step that ended in error fails the turn",
         R"({"type":"session.next.step.ended","data":{"sessionID":"s","finish":"error"}})",
         {"session.step.ended", "session.execution.failed"},
         nullptr},
        {"an interrupted step ends the turn as interrupted",
         R"({"type":"session.next.step.failed","data":{"sessionID":"s","error":{"type":"unknown","message":"Provider turn interrupted"}}})",
         {"session.step.failed", "session.execution.interrupted"},
         nullptr},
        {"a failed step fails the turn",
         R"({"type":"session.next.step.failed","data":{"sessionID":"s","error":{"type":"unknown","message":"HTTP transport failed"}}})",
         {"session.step.failed", "session.execution.failed"},
         nullptr},
        {"a failed tool asks whether the server went quiet",
         R"({"type":"session.next.tool.failed","data":{"sessionID":"s","callID":"c","error":{"message":"no"}}})",
         {"session.tool.failed", std::string(next::kQuietCheck)},
         R"({"sessionID":"s","error":{"message":"no"},"id":"c"})"},
        {"a tool call names its tool",
         R"({"type":"session.next.tool.called","data":{"sessionID":"s","callID":"c","tool":"bash","input":{"command":"ls"}}})",
         {"session.tool.called"},
         R"({"sessionID":"s","input":{"command":"ls"},"id":"c","name":"bash"})"},
        {"a permission's tool call is its source id",
         R"({"type":"permission.v2.asked","data":{"id":"per_1","sessionID":"s","action":"bash","resources":["ls"],"source":{"type":"tool","callID":"c"}}})",
         {"permission.asked"},
         R"({"id":"per_1","sessionID":"s","action":"bash","resources":["ls"],"source":{"type":"tool","callID":"c","id":"c"}})"},
        {"a prompt taken is queued",
         R"({"type":"session.next.prompt.admitted","data":{"sessionID":"s","messageID":"msg_1","delivery":"queue"}})",
         {"session.inbox.enqueued"},
         R"({"sessionID":"s","inboxID":"msg_1","item":{"type":"user"}})"},
        {"a prompt delivered starts the turn",
         R"({"type":"session.next.prompted","data":{"sessionID":"s","messageID":"msg_1"}})",
         {"session.execution.started", "session.inbox.delivered"},
         R"({"sessionID":"s"})"},
        {"a question rejected is a form cancelled",
         R"({"type":"question.v2.rejected","data":{"sessionID":"s","requestID":"que_1"}})",
         {"form.cancelled"},
         R"({"sessionID":"s","id":"que_1"})"},
        {"a new session's folder and parent",
         R"({"type":"session.created","data":{"sessionID":"s","info":{"id":"s","directory":"/w","parentID":"p","title":"T"}}})",
         {"session.created"},
         R"({"sessionID":"s","location":{"directory":"/w"},"parentID":"p","title":"T"})"},
        {"an older name in another shape is dropped",
         R"({"type":"permission.asked","data":{"id":"per_1","sessionID":"s","permission":"bash"}})",
         {},
         nullptr},
        {"the next interface's own news is dropped",
         R"({"type":"session.next.context.updated","data":{"sessionID":"s","text":"skills"}})",
         {},
         nullptr},
        {"what is dropped keeps its place in the session's sequence",
         R"({"type":"session.next.tool.input.ended","durable":{"aggregateID":"s","seq":4},"data":{"sessionID":"s","callID":"c"}})",
         {std::string(next::kSequenceOnly)},
         R"({"sessionID":"s"})"},
        {"a server's event under the attachment's own names is dropped",
         R"({"type":"murmel.next.quiet-check","data":{"sessionID":"s"}})",
         {},
         nullptr},
        {"the companion's route passes",
         R"({"type":"rpc.murmel.route","data":{"pid":7}})",
         {"rpc.murmel.route"},
         R"({"pid":7})"},
    };
    for (const auto& c : cases) {
        // Each case gets a mapper of its own, because a mapper remembers things such as titles and
        // one case could change the result of the next.
        next::EventMapper mapper;
        const auto out = mapper.map(event(c.in));
        std::vector<std::string> types;
        for (const auto& e : out) types.push_back(e.type);
        EXPECT_EQ(types, c.types) << c.what;
        // The emptiness test guards out[0]. If events were expected and none came, the comparison
        // of types has already failed.
        if (c.first_data && !out.empty()) {
            // The whole data is compared, so a field that should have been renamed or removed,
            // such as textID, fails the case when it is left in.
            EXPECT_EQ(out[0].data, value(c.first_data)) << c.what;
        }
        // A second event told for one never counts as one of the session's sequence numbers.
        for (std::size_t i = 1; i < out.size(); ++i) EXPECT_FALSE(out[i].durable) << c.what;
    }

    // A part id of another form still gets a number of its own, the same each time.
    next::EventMapper mapper;
    // The id is pasted into the JSON as it is, so it must need no escaping. All calls share one
    // mapper, so a number kept there and a number computed from the id would both pass.
    auto ordinal = [&](const char* id) {
        auto out = mapper.map(
            event(std::string(R"({"type":"session.next.text.started","data":{"textID":")") + id + R"("}})"));
        return out.at(0).data.at("ordinal").get<std::uint64_t>();
    };
    EXPECT_EQ(ordinal("odd"), ordinal("odd"));
    EXPECT_NE(ordinal("odd"), ordinal("other"));
    // These numbers start at 2^63, far above the small ones read from ids such as "text-2", so the
    // two kinds do not meet in practice.
    EXPECT_GE(ordinal("odd"), 1ull << 63);
}

// One mapper sees all the updates, in this order, since each expectation depends on the title told
// before it.
TEST(OcNextDialect, ATitleIsToldWhenItChanges) {
    next::EventMapper mapper;
    // Returns the titles of all renames that one update gives, so a missing rename and a doubled
    // one both show. Other mapped events are ignored.
    auto updated = [&](const char* title) {
        std::vector<std::string> renames;
        for (const auto& e : mapper.map(event(
                 std::string(
                     R"({"type":"session.updated","data":{"sessionID":"s","info":{"id":"s","title":")") +
                 title + R"("}}})")))
            if (e.type == "session.renamed") renames.push_back(*e.data_str("title"));
        return renames;
    };
    // Lets the mapper learn the title "New" from the creation. Without this the first update below
    // would count as a first sight and be told.
    mapper.map(
        event(R"({"type":"session.created","data":{"sessionID":"s","info":{"id":"s","title":"New"}}})"));
    EXPECT_EQ(updated("New"), std::vector<std::string>{});
    EXPECT_EQ(updated("Fix the build"), std::vector<std::string>{"Fix the build"});
    // The same update again gives nothing, so the mapper must have stored the new title when it
    // told it.
    EXPECT_EQ(updated("Fix the build"), std::vector<std::string>{});
    // A session first seen in an update: its title is told, the listing may hold an older one.
    EXPECT_EQ(
        mapper.map(event(R"({"type":"session.updated","data":{"sessionID":"t","info":{"title":"Other"}}})"))
            .size(),
        1u);
}

// The bodies are compared whole, so an optional field that was not given must be absent and not
// null or empty: the first prompt has no id, the blank rejection has no message.
TEST(OcNextDialect, RequestBodies) {
    EXPECT_EQ(next::prompt_body("hi", PromptDelivery::Queue),
              value(R"({"prompt":{"text":"hi"},"delivery":"queue"})"));
    EXPECT_EQ(next::prompt_body("hi", PromptDelivery::Steer, std::string("msg_1")),
              value(R"({"id":"msg_1","prompt":{"text":"hi"},"delivery":"steer"})"));
    // Ids of our making in the server's form, each after the one before (how it orders messages).
    std::string last = next::new_message_id();
    // Many ids are made in quick succession, so the order has to hold even when the clock reads
    // the same for several of them.
    for (int i = 0; i < 100; ++i) {
        const auto id = next::new_message_id();
        // 30 characters: 4 for "msg_" and 26 after it. With a fixed length, plain string
        // comparison gives a steady order.
        EXPECT_EQ(id.size(), 30u);
        EXPECT_TRUE(id.starts_with("msg_")) << id;
        EXPECT_LT(last, id);
        last = id;
    }
    // A message of nothing but a space counts as no message, so the key is left out.
    EXPECT_EQ(next::permission_reply_body(PermissionDecision::Reject, std::string(" ")),
              value(R"({"reply":"reject"})"));
    EXPECT_EQ(next::permission_reply_body(PermissionDecision::Always, std::string("ok")),
              value(R"({"reply":"always","message":"ok"})"));
    // One list of labels per question, up to the last one the answer names.
    const std::vector<std::pair<const char*, const char*>> answers{
        {R"({"q0":"Red"})", R"({"answers":[["Red"]]})"},
        {R"({"q0":["Red","Blue"],"q1":[]})", R"({"answers":[["Red","Blue"],[]]})"},
        {R"({"q1":[],"q0":"typed words"})", R"({"answers":[["typed words"],[]]})"},
        {R"({"q0":3})", R"({"answers":[["3"]]})"},
        {R"({})", R"({"answers":[[]]})"},
    };
    // The number in the key places the answer, not the order of the keys: q1 before q0 still puts
    // "typed words" first. A lone string becomes a list of one, the number 3 becomes "3", and an
    // empty answer still gives one empty list.
    for (const auto& [in, out] : answers) EXPECT_EQ(next::question_reply_body(value(in)), value(out)) << in;
}

// The field type follows from the question's flags: "multiple":true gives multiselect,
// "custom":false gives select, and neither gives string, the kind that also takes typed words.
TEST(OcNextDialect, QuestionsAsForms) {
    const auto request = value(R"({"id":"que_1","sessionID":"s","questions":[
        {"question":"Which colour?","header":"Colour","options":[{"label":"Red","description":"warm"},{"label":"Blue"}]},
        {"question":"Which sizes?","header":"Size","options":[{"label":"S"}],"multiple":true},
        {"question":"Pick one","header":"Only","options":[{"label":"A"}],"custom":false}]})");
    auto f = next::form_of(request);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->id, "que_1");
    EXPECT_EQ(f->session_id, "s");
    // The form has one title, taken from the header of the first question.
    EXPECT_EQ(f->title, std::optional<std::string>("Colour"));
    // Fatal, because the three fields are indexed next.
    ASSERT_EQ(f->fields.size(), 3u);
    EXPECT_EQ(f->fields[0].type, std::optional<std::string>("string"));
    EXPECT_EQ(f->fields[1].type, std::optional<std::string>("multiselect"));
    EXPECT_EQ(f->fields[2].type, std::optional<std::string>("select"));
    // The first question is asked; the answer fills the others with no labels.
    const auto asked = form_question(*f);
    EXPECT_EQ(asked.prompt, "Which colour?");
    auto values = form_reply_values(asked, answer::Choices{{"Blue"}});
    ASSERT_TRUE(values);
    // The reply body makes lists only up to the last question named, so three lists show that
    // form_reply_values names the two unanswered questions as well. A shorter reply would not
    // match the three questions asked.
    EXPECT_EQ(next::question_reply_body(*values), value(R"({"answers":[["Blue"],[],[]]})"));
    // The entry "x" has no questions and is passed over without spoiling the rest of the list. The
    // entry "que_2" counts even though its question offers no options.
    EXPECT_EQ(
        next::forms_known(
            value(R"([{"id":"x"},{"id":"que_2","questions":[{"question":"Q","header":"H","options":[]}]}])"))
            .size(),
        1u);
    // A request with an empty list of questions is no form, as there would be nothing to ask.
    EXPECT_FALSE(next::form_of(value(R"({"id":"que_3","questions":[]})")));
}

// The history has no entries for turn ends, so messages_known derives an "idle" entry from each
// assistant message that closed a turn. A finish of "tool-calls", a message still running and a
// user message get none.
TEST(OcNextDialect, TheHistoryMarksTurnEnds) {
    const auto done =
        value(R"({"type":"assistant","id":"m2","finish":"stop","time":{"created":1,"completed":20}})");
    const auto tools =
        value(R"({"type":"assistant","id":"m1","finish":"tool-calls","time":{"created":1,"completed":2}})");
    const auto stopped = value(
        R"({"type":"assistant","id":"m3","finish":"error","error":{"message":"Provider turn interrupted"},"time":{"completed":30}})");
    const auto broke = value(
        R"({"type":"assistant","id":"m4","finish":"error","error":{"message":"boom"},"time":{"completed":40}})");
    const auto running = value(R"({"type":"assistant","id":"m5","time":{"created":1}})");
    const auto user = value(R"({"type":"user","id":"u1"})");
    // Each turn's end carries the time its last message was completed.
    auto idle = [](const char* outcome, int at) {
        // Builds the expected entry; its created time is the completed time of the message that
        // ended the turn.
        return json::Value{{"type", "idle"}, {"outcome", outcome}, {"time", {{"created", at}}}};
    };
    // A failed turn's end keeps its error.
    auto failed = idle("failed", 40);
    failed["error"] = value(R"({"message":"boom"})");
    // With true the list runs newest first, so each end stands before its message: the end at 30
    // comes ahead of m3. The interrupted end carries no error, unlike the failed one.
    EXPECT_EQ(next::messages_known({running, broke, stopped, done, tools, user}, true),
              (std::vector<json::Value>{running, failed, broke, idle("interrupted", 30), stopped,
                                        idle("succeeded", 20), done, tools, user}));
    // With false the list runs oldest first, and the end follows its message. Placed on the wrong
    // side, it would seem to close the turn before.
    EXPECT_EQ(next::messages_known({user, tools, done}, false),
              (std::vector<json::Value>{user, tools, done, idle("succeeded", 20)}));
}

// A model that refuses (recorded from `opencode serve` 1.19.5 against a model answering 500 and
// 401): the server gives up within seconds and quotes the model's answer; the turn ends with the
// model's own message, a refused key named as such, never the raw answer.
TEST(OcNextDialect, AModelsRefusalEndsTheTurnWithItsOwnMessage) {
    // Must stay longer than kModelErrorChars, or the case that uses it would have nothing to cut.
    const std::string long_body(400, 'x');
    // Each pair is the server's error and the text told to the user. Status 401 and 403 read as a
    // refused key, and other statuses are named by number. The model's words come from
    // error.message, from error itself when that is a string, or from the raw text when it is not
    // JSON. A message without the HTTP status passes unchanged.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"({"type":"unknown","message":"Provider request failed with HTTP 500: {\"error\":{\"message\":\"The server had an error\",\"type\":\"server_error\"}}"})",
         "OpenCode's model failed (HTTP 500): The server had an error"},
        {R"({"type":"unknown","message":"Provider request failed with HTTP 401: {\"error\":{\"message\":\"Incorrect API key provided\",\"type\":\"server_error\"}}"})",
         "OpenCode's model refused its API key: Incorrect API key provided"},
        {R"({"type":"unknown","message":"Provider request failed with HTTP 403: {\"error\":\"Invalid API key\"}"})",
         "OpenCode's model refused its API key: Invalid API key"},
        {R"({"type":"unknown","message":"Provider request failed with HTTP 502: Bad gateway"})",
         "OpenCode's model failed (HTTP 502): Bad gateway"},
        {R"({"type":"unknown","message":"Provider request failed with HTTP 500: )" + long_body + R"("})",
         "OpenCode's model failed (HTTP 500): " + long_body.substr(0, kModelErrorChars) + "\u2026"},
        {R"({"type":"unknown","message":"HTTP transport failed"})", "HTTP transport failed"},
    };
    for (const auto& [error, said] : cases) {
        next::EventMapper mapper;
        OcSessionState st("s", "/w");
        // Stays in place when the turn does not end, or ends in another way than an error, so the
        // failure shows which it was.
        std::string ended = "(no error end)";
        // The failed step needs an open turn to end, so the prompt and the step's start are played
        // first. The first two texts are wrapped in std::string because the third is one, and a
        // braced list needs a single type.
        for (
            const auto& raw :
            {std::string(R"({"type":"session.next.prompted","data":{"sessionID":"s","messageID":"m"}})"),
             std::string(
                 R"({"type":"session.next.step.started","data":{"sessionID":"s","assistantMessageID":"a"}})"),
             R"({"type":"session.next.step.failed","data":{"sessionID":"s","assistantMessageID":"a","error":)" +
                 error + "}}"})
            for (const auto& m : mapper.map(event(raw)))
                for (const auto& o : handle_event(st, m))
                    if (const auto* a = std::get_if<AgentEvent>(&o))
                        if (const auto* end = std::get_if<ev::TurnEnded>(a))
                            if (const auto* e = std::get_if<stop::Error>(&end->stop)) ended = e->value;
        EXPECT_EQ(ended, said) << error;
    }
}

TEST(OcNextDialect, TheDescriptionThatPicksTheDialect) {
    // The smallest description that is accepted: the event route, a prompt route whose body
    // requires "prompt", and a schema that names the step's end event.
    const std::string good =
        R"({"paths":{"/api/event":{"get":{}},"/api/session/{sessionID}/prompt":{"post":{"requestBody":
        {"content":{"application/json":{"schema":{"required":["prompt"]}}}}}}},
        "components":{"schemas":{"E":{"properties":{"type":{"enum":["session.next.step.ended"]}}}}}})";
    EXPECT_TRUE(next::describes(value(good)));
    const std::vector<std::array<std::string, 3>> bad{
        {"no event route", R"("/api/event")", R"("/api/other")"},
        {"a prompt of text", R"("required":["prompt"])", R"("required":["text"])"},
        {"no turn's end", R"("session.next.step.ended")", R"("session.step.ended")"},
    };
    // Each case spoils one of the three marks and leaves the other two, so a check that ignored
    // that mark would accept the document and fail here.
    for (const auto& [what, from, to] : bad) {
        std::string doc = good;
        // If the text to replace were no longer in the document, find would give npos and replace
        // would throw, so a case cannot pass without having changed anything.
        doc.replace(doc.find(from), from.size(), to);
        EXPECT_FALSE(next::describes(value(doc))) << what;
    }
    // A description of the wrong shape, an array or a "paths" that is a number, must give false
    // and not an exception.
    EXPECT_FALSE(next::describes(value("[]")));
    EXPECT_FALSE(next::describes(value(R"({"paths":7})")));
}

}  // namespace
}  // namespace mrm::agents::opencode
