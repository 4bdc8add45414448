/*
 * Drives the permission desk through whole conversations: requests come in, are answered by voice
 * or click, withdrawn by the agent or left waiting, and the desk returns a list of effects for its
 * caller to carry out. The desk holds a queue whose front request is the one shown and asked
 * about, while the others wait behind it. Time is a plain number of milliseconds passed into the
 * calls, so reminders and expiries are tested without a real clock. The helpers turn the returned
 * effects into short texts, and comparing whole lists pins their order as well as their content.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "mrm/conv/perm/desk.hpp"

namespace mrm::conv::perm_phrasing {
namespace {

using K = PermOptionKind;
namespace e = effect;

// The default command is one the desk does not mark as risky, and the default options cover allow
// once, allow always and reject once. Tests pass a shorter option list to force a fallback. The
// key doubles as the request id, which is what the "show" texts print.
PermissionRequest make_request(std::string key, std::optional<std::string> command = "npm test",
                               std::vector<PermOption> options = {{"a1", "Allow", K::AllowOnce},
                                                                  {"aa", "Always", K::AllowAlways},
                                                                  {"r1", "Reject", K::RejectOnce}}) {
    PermissionRequest r;
    r.request_id = key;
    r.title = "Run";
    r.command = std::move(command);
    r.cwd = "/repo";
    r.options = std::move(options);
    return r;
}

// Effects written as short texts so scenarios read as a script.
std::string show(const DeskEffect& d) {
    // The last branch takes whatever the earlier ones did not match and prints it as an expired
    // confirmation. A new effect type that has a key would compile and be mislabelled here unless
    // it gets a branch of its own.
    return std::visit(
        [](const auto& x) -> std::string {
            using T = std::decay_t<decltype(x)>;
            // An empty request pointer means the card is cleared, which reads "show none".
            if constexpr (std::is_same_v<T, e::ShowRequest>)
                return "show " + (x.request ? x.request->request_id : "none");
            else if constexpr (std::is_same_v<T, e::Say>) {
                const char* k = x.kind == SayKind::Question   ? "question"
                                : x.kind == SayKind::Reminder ? "reminder"
                                                              : "reply";
                return std::string(k) + " " + x.key.text + ": " + x.text;
            } else if constexpr (std::is_same_v<T, e::Resolved>) {
                std::string c;
                if (auto* kd = std::get_if<choice::Kind>(&x.choice)) {
                    // The enumerator's value is the index, so this list must stay in the order in
                    // which PermOptionKind declares its values.
                    const char* names[] = {"allow_once", "allow_always", "reject_once", "reject_always"};
                    c = names[static_cast<int>(kd->value)];
                } else {
                    c = "id " + std::get<choice::OptionId>(x.choice).value;
                }
                // The heard part appears for spoken answers; a click carries no heard text, so its
                // line ends after the choice.
                return "resolved " + x.key.text + " " + c + (x.heard ? " heard '" + *x.heard + "'" : "");
            } else if constexpr (std::is_same_v<T, e::CancelTurn>)
                return "cancel turn";
            else if constexpr (std::is_same_v<T, e::FollowUp>)
                return "follow up: " + x.text;
            else if constexpr (std::is_same_v<T, e::Withdraw>)
                return "withdraw " + x.key.text;
            else if constexpr (std::is_same_v<T, e::NeedsAttention>)
                return "attention " + x.key.text;
            else
                return "confirm expired " + x.key.text;
        },
        d);
}

std::vector<std::string> script(const DeskEffects& effects) {
    std::vector<std::string> out;
    for (const auto& d : effects) out.push_back(show(d));
    return out;
}

using S = std::vector<std::string>;

// GoogleTest constructs a new fixture for each test, so the queue, the agent name and the record
// of whether the hint was given start afresh every time.
class DeskTest : public ::testing::Test {
  protected:
    PermDesk desk{true};
    // A null second argument goes with each request here: these tests supply no work step, so the
    // phrases come from the request's own title and command.
    S ask(std::string key, TimeMs now, PermissionRequest r) {
        return script(desk.on_request(PermKey{key}, std::move(r), nullptr, now));
    }
    S ask(std::string key, TimeMs now) { return ask(key, now, make_request(key)); }
    // The default confidence is high enough for a plain yes to be accepted, so what is tested is
    // the wording and not the recognition quality.
    S say(std::string_view text, TimeMs now, float conf = 0.95f) {
        return script(desk.answer_voice(text, conf, now));
    }
    S tick(TimeMs now) { return script(desk.tick(now)); }
};

TEST_F(DeskTest, AskedAndAnsweredByVoiceYes) {
    EXPECT_EQ(ask("p1", 0),
              (S{"show p1",
                 "question p1: Kiro wants to run the tests. Is that okay? You can say yes, no, or always."}));
    EXPECT_TRUE(desk.front()->request.risky == false);
    // Reports when the question was put to the user, which is the moment the reminder is counted
    // from.
    desk.mark_asked(PermKey{"p1"}, 2500);
    // The heard text is the normalized answer, so "please" is gone. The open question is withdrawn
    // before the request is resolved, and the card is cleared last.
    EXPECT_EQ(say("yes please", 3000), (S{"withdraw p1", "resolved p1 allow_once heard 'yes'", "show none"}));
    EXPECT_TRUE(desk.empty());
    // With the queue empty there is nothing to wake up for, so no timer is left behind.
    EXPECT_EQ(desk.next_deadline(), std::nullopt);
}

// Nothing hears a spoken answer (typing only): the question asks for a click, without the hint,
// which is then still owed to the first question asked with a voice.
TEST_F(DeskTest, WithoutAVoiceTheQuestionAsksForAClick) {
    desk.set_voice(false);
    EXPECT_EQ(
        ask("p1", 0),
        (S{"show p1", "question p1: Kiro wants to run the tests. Click Allow on the card if that's okay."}));
    EXPECT_FALSE(desk.hint_given());
}

TEST_F(DeskTest, SpokenNoAlwaysAndOnlyOnce) {
    ask("p1", 0);
    // This and the next answers each close the request, so every following one becomes the front
    // and is asked at once, without waiting behind another.
    EXPECT_EQ(say("no", 10), (S{"withdraw p1", "resolved p1 reject_once heard 'no'", "show none"}));
    ask("p2", 20);
    EXPECT_EQ(say("always", 30), (S{"withdraw p2", "resolved p2 allow_always heard 'always'", "show none"}));
    ask("p3", 40);
    EXPECT_EQ(say("only once", 50),
              (S{"withdraw p3", "resolved p3 allow_once heard 'only once'", "show none"}));
    // "always" with no allow-always option: allowed once, and told so.
    ask("p4", 60,
        make_request("p4", "npm test", {{"a1", "Allow", K::AllowOnce}, {"r1", "No", K::RejectOnce}}));
    // The explanation is spoken after the request has been resolved with the weaker choice, so the
    // agent is not kept waiting for it.
    EXPECT_EQ(say("always", 70), (S{"withdraw p4", "resolved p4 allow_once heard 'always'",
                                    "reply p4: I can only allow it once.", "show none"}));
    // The hint is given on the first question only.
    EXPECT_TRUE(desk.hint_given());
}

TEST_F(DeskTest, YesWithANewInstructionPivots) {
    ask("p1", 0);
    // The old request is rejected first and the new instruction sent afterwards. The heard text
    // keeps the whole normalized sentence, while the follow-up has lost the leading "no, instead".
    EXPECT_EQ(say("no, instead run the linter", 100),
              (S{"withdraw p1", "resolved p1 reject_once heard 'no instead run the linter'", "show none",
                 "follow up: run the linter", "reply p1: Okay, I'll tell Kiro."}));
    // A long yes without a pivot word is a new instruction too.
    ask("p2", 200);
    desk.set_agent_name("OpenCode");
    // The two texts are cleaned differently: the heard one loses its final "please", the follow-up
    // keeps it because it is passed on in the user's words.
    EXPECT_EQ(say("yes go ahead and also update the readme file please", 300),
              (S{"withdraw p2",
                 "resolved p2 reject_once heard 'yes go ahead and also update the readme file'", "show none",
                 "follow up: also update the readme file please", "reply p2: Okay, I'll tell OpenCode."}));
}

TEST_F(DeskTest, SpokenNoWithoutRejectOptionCancelsTheTurn) {
    ask("p1", 0, make_request("p1", "npm test", {{"a1", "Allow", K::AllowOnce}}));
    ask("p2", 5);
    // Cancelling the turn empties the whole queue: p2 is withdrawn as well, although it has a
    // reject option of its own. No choice is sent for either request.
    EXPECT_EQ(say("no", 100), (S{"withdraw p1", "withdraw p2", "cancel turn", "show none"}));
    EXPECT_TRUE(desk.empty());
    // A pivot without any reject option also cancels, then passes the instruction on.
    ask("p3", 200, make_request("p3", "npm test", {{"a1", "Allow", K::AllowOnce}}));
    EXPECT_EQ(say("no, instead run the linter", 300),
              (S{"withdraw p3", "cancel turn", "show none", "follow up: run the linter",
                 "reply p3: Okay, I'll tell Kiro."}));
}

TEST_F(DeskTest, ClicksAnswerAnyRequestAndTheNextIsAnnouncedLater) {
    ask("p1", 0);
    EXPECT_EQ(ask("p2", 10), S{});  // queued silently behind the front
    // A click on a request that is not the front leaves the card alone.
    ask("p3", 20);
    EXPECT_EQ(script(desk.answer_click(PermKey{"p3"}, PermChoice::by_id("r1"), 30)),
              (S{"withdraw p3", "resolved p3 id r1"}));
    EXPECT_EQ(desk.front()->key.text, "p1");
    // The next request gets its card at once, but its question is held back for 300 ms: closed at
    // 100, so asked at 400 and not yet at 399.
    EXPECT_EQ(script(desk.answer_click(PermKey{"p1"}, PermChoice::by_kind(K::AllowOnce), 100)),
              (S{"withdraw p1", "resolved p1 allow_once", "show p2"}));
    EXPECT_EQ(desk.next_deadline(), 400u);
    EXPECT_EQ(tick(399), S{});
    // The hint is missing because it was spent on p1.
    EXPECT_EQ(tick(400), (S{"question p2: Kiro wants to run the tests. Is that okay?"}));
    // A key that is not in the queue, for example from a card that is already closed, changes
    // nothing and gives no effects.
    EXPECT_EQ(script(desk.answer_click(PermKey{"nope"}, PermChoice::by_kind(K::AllowOnce), 500)), S{});
    // Closing the last request clears the delay: a new one is asked at once.
    desk.answer_click(PermKey{"p2"}, PermChoice::by_kind(K::AllowOnce), 600);
    // Two effects are the card and the question. 700 is only 100 ms after the last close, so a
    // leftover delay would have held the question back.
    EXPECT_EQ(ask("p4", 700).size(), 2u);
}

TEST_F(DeskTest, AResolvedChoiceNamesTheKindOfOptionItStandsFor) {
    struct Case {
        PermChoice choice;
        // The kind the resolved effect must report; no value means the click must have no effect
        // at all.
        std::optional<K> kind;
        bool once_only = false;  // the agent offers no "always"
    } cases[] = {
        {PermChoice::by_id("r1"), K::RejectOnce},  // the front request, by id
        {PermChoice::by_id("aa"), K::AllowAlways},
        {PermChoice::by_kind(K::RejectAlways), K::RejectAlways},
        {PermChoice::by_id("zz"), std::nullopt},  // not offered: nothing resolved, the request stays open
        // An agent without "always" allows once: the line must not read "always".
        {PermChoice::by_kind(K::AllowAlways), K::AllowOnce, true},
    };
    // Each case gets a desk of its own, because a choice that is not offered leaves both requests
    // open and would disturb the next case.
    for (const auto& c : cases) {
        PermDesk d{true};
        const auto req = [&](std::string key) {
            return c.once_only
                       ? make_request(key, "npm test",
                                      {{"a1", "Allow", K::AllowOnce}, {"r1", "Reject", K::RejectOnce}})
                       : make_request(key);
        };
        d.on_request(PermKey{"p1"}, req("p1"), nullptr, 0);
        d.on_request(PermKey{"p2"}, req("p2"), nullptr, 0);
        // The order matters: clicking p1 first would make p2 the front, and the path for a request
        // behind the front would go untested.
        for (const char* key : {"p2", "p1"}) {  // behind the front, then the front
            const auto out = d.answer_click(PermKey{key}, c.choice, 10);
            const auto it = std::find_if(out.begin(), out.end(), [](const DeskEffect& x) {
                return std::holds_alternative<e::Resolved>(x);
            });
            if (!c.kind) {
                // The message is built only when the expectation fails, that is when out has at
                // least one element, so calling front() on the script is valid there.
                EXPECT_TRUE(out.empty()) << key << " " << script(out).front();
                continue;
            }
            // Must be an ASSERT: the next line dereferences the iterator, which is not allowed at
            // the end position.
            ASSERT_NE(it, out.end()) << key;
            // The reported kind describes the option finally used. An id is looked up, so "r1"
            // gives RejectOnce, and a request for AllowAlways that falls back reports AllowOnce.
            EXPECT_EQ(std::get<e::Resolved>(*it).kind, c.kind) << key << " " << script(out).back();
        }
    }
}

TEST_F(DeskTest, WithdrawnByTheAgent) {
    ask("p1", 0);
    ask("p2", 10);
    // No resolved effect follows, since the agent itself closed the request and needs no answer.
    // The card stays on p1; removing p1 next clears it, and a repeated notice for the same key is
    // ignored.
    EXPECT_EQ(script(desk.on_resolved(PermKey{"p2"}, 20)), (S{"withdraw p2"}));
    EXPECT_EQ(script(desk.on_resolved(PermKey{"p1"}, 30)), (S{"withdraw p1", "show none"}));
    EXPECT_EQ(script(desk.on_resolved(PermKey{"p1"}, 40)), S{});
    ask("p3", 50);
    ask("p4", 60);
    // Requests leave in queue order and the card is cleared once at the end, so p4 is not shown in
    // passing.
    EXPECT_EQ(script(desk.withdraw_all()), (S{"withdraw p3", "withdraw p4", "show none"}));
    EXPECT_TRUE(desk.hint_given());
}

TEST_F(DeskTest, ResentRequestKeepsItsPlaceAndState) {
    ask("p1", 0);
    auto changed = make_request("p1", "npm run build");
    // The card is refreshed with the new command, but the question is not spoken a second time,
    // because the request already counts as announced.
    EXPECT_EQ(ask("p1", 100, changed), (S{"show p1"}));
    EXPECT_EQ(desk.front()->phrase.text, "build the project");
    EXPECT_TRUE(desk.front()->announced);
}

TEST_F(DeskTest, RemindersAndAttentionOnTheClock) {
    ask("p1", 1000);
    // The question's speech never ends: it counts as asked 20 s after announcing.
    EXPECT_EQ(desk.next_deadline(), 21000u);
    EXPECT_EQ(tick(21000), S{});
    EXPECT_EQ(desk.front()->asked_at, 21000u);
    // The reminder is due 30 s after the request counts as asked: 21000 + 30000 = 51000.
    EXPECT_EQ(desk.next_deadline(), 51000u);
    EXPECT_EQ(tick(51000), (S{"reminder p1: Still need your OK to run the tests. Yes or no?"}));
    // Attention is due 120 s after asking, 21000 + 120000 = 141000, which is 90 s after the
    // reminder. Once it has been raised, no further deadline is set.
    EXPECT_EQ(desk.next_deadline(), 141000u);
    EXPECT_EQ(tick(141000), (S{"attention p1"}));
    EXPECT_EQ(desk.next_deadline(), std::nullopt);
    // One late tick does all three at once.
    PermDesk late{true};
    late.on_request(PermKey{"q"}, make_request("q"), nullptr, 0);
    // The stages are counted from the times they were due and not from the late tick: asked at
    // 20000, reminder at 50000, attention at 140000. Counting from 500000 would put the later
    // stages off again.
    EXPECT_EQ(script(late.tick(500000)),
              (S{"reminder q: Still need your OK to run the tests. Yes or no?", "attention q"}));
}

TEST_F(DeskTest, UnclearAnswersAreAskedAgainOnce) {
    ask("p1", 0);
    EXPECT_EQ(say("maybe", 10), (S{"reply p1: Sorry, was that a yes or a no?"}));
    // The second unclear answer asks for attention and is not met with the same sentence again.
    // The request stays at the front and can still be answered.
    EXPECT_EQ(say("hmm perhaps", 20), (S{"attention p1"}));
    EXPECT_EQ(desk.front()->unclear_count, 2);
}

TEST_F(DeskTest, RiskyRequestRefusesSpokenYesAndAsksForAClick) {
    EXPECT_EQ(
        ask("p1", 0, make_request("p1", "rm -rf build")),
        (S{"show p1",
           "question p1: Kiro wants to delete build. Heads up, it deletes a whole folder. Click Allow on "
           "the card if that's okay."}));
    EXPECT_TRUE(desk.front()->request.risky);
    EXPECT_FALSE(desk.hint_given());  // no hint on a risky question
    // The withdraw effect takes back the spoken question but does not close the request, which the
    // click at 300 still resolves.
    EXPECT_EQ(say("yes", 100),
              (S{"withdraw p1", "reply p1: That one needs a click. Use Allow on the card."}));
    EXPECT_EQ(say("yes", 200), (S{"attention p1"}));
    EXPECT_EQ(script(desk.answer_click(PermKey{"p1"}, PermChoice::by_id("a1"), 300)),
              (S{"withdraw p1", "resolved p1 id a1", "show none"}));
    // The reminder of a click-only request says so.
    ask("p2", 1000, make_request("p2", "rm -rf dist"));
    desk.mark_asked(PermKey{"p2"}, 2000);
    // With the question reported as asked at 2000, the 30 s run out at 32000.
    EXPECT_EQ(tick(32000),
              (S{"reminder p2: Still need your OK to delete dist. It needs a click on the card."}));
}

TEST_F(DeskTest, RiskyRequestWithSpokenConfirmation) {
    // Risky requests may now be allowed by voice, but only in two steps: a yes opens a
    // confirmation window, and a separate phrase inside it allows the request.
    desk.set_risky_needs_click(false);
    ask("p1", 0, make_request("p1", "git push --force"));
    EXPECT_EQ(say("yes", 100), (S{"withdraw p1",
                                  "reply p1: Just to be sure: it force-pushes and can overwrite history. "
                                  "Say 'confirm' to go ahead, or 'no'."}));
    EXPECT_TRUE(desk.confirming());
    // The window covers 15000 ms after the yes at 100, with 15100 still inside, so the wake-up is
    // at the first millisecond after it, 15101.
    EXPECT_EQ(desk.next_deadline(), 15101u);
    // A plain yes never confirms. The first one repeats the prompt, the second asks for attention,
    // and the window stays open throughout, so the confirm at 400 still counts.
    EXPECT_EQ(say("yes", 200), (S{"reply p1: Say 'confirm' to go ahead, or 'no'."}));
    EXPECT_EQ(say("yes", 300), (S{"attention p1"}));
    EXPECT_EQ(say("confirm", 400),
              (S{"withdraw p1", "resolved p1 allow_once heard 'confirm'", "reply p1: Okay.", "show none"}));

    // "always" leads to a single allow after the confirmation.
    ask("p2", 1000, make_request("p2", "git push --force"));
    // The result is not checked here: the call serves to open the window. The desk remembers that
    // "always" was said, which is why the closing reply differs from the plain "Okay."
    say("always", 1100);
    EXPECT_EQ(say("i'm sure", 2000), (S{"withdraw p2", "resolved p2 allow_once heard 'i'm sure'",
                                        "reply p2: I'll allow it just this once.", "show none"}));

    // A no inside the window is an ordinary answer.
    ask("p3", 3000, make_request("p3", "git push --force"));
    say("yes", 3100);
    EXPECT_EQ(say("no", 3200), (S{"withdraw p3", "resolved p3 reject_once heard 'no'", "show none"}));

    // Silence: the window expires at the tick, and the next yes starts a new confirmation.
    ask("p4", 5000, make_request("p4", "git push --force"));
    say("yes", 5100);
    // 5100 + 15000 + 1 = 20101. The expiry ends the confirmation but leaves the request in the
    // queue.
    EXPECT_EQ(tick(20101), (S{"confirm expired p4"}));
    EXPECT_FALSE(desk.confirming());
    EXPECT_EQ(say("yes", 21000).back(),
              "reply p4: Just to be sure: it force-pushes and can overwrite history. "
              "Say 'confirm' to go ahead, or 'no'.");
    // A confirm heard after the window but before the tick is not taken as one.
    EXPECT_EQ(say("confirm", 36101).size(), 2u);  // parsed as an ordinary yes: a new confirmation
    EXPECT_TRUE(desk.confirming());
}

TEST_F(DeskTest, WhyIsCleanedAndSpoken) {
    auto r = make_request("p1");
    // Markup, extra spaces and the closing mark all go before the reason is spoken, and the stored
    // request holds the cleaned text too.
    r.why = "  **Run** the `unit` tests!  ";
    const auto out = ask("p1", 0, r);
    EXPECT_EQ(out.back(),
              "question p1: Kiro wants to run the tests. It says: Run the unit tests. Is that okay? You "
              "can say yes, no, or always.");
    EXPECT_EQ(desk.front()->request.why, "Run the unit tests");
    auto blank = make_request("p2");
    blank.why = " ** ";
    ask("p2", 10, blank);
    // p1 is still the front, so p2 is at index 1. A reason made only of markup and spaces is
    // dropped, not kept as an empty text.
    EXPECT_EQ(desk.queue()[1].request.why, std::nullopt);
}

}  // namespace
}  // namespace mrm::conv::perm_phrasing
