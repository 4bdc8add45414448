/*
 * Tests the two halves of handling a spoken permission answer. The parsing half turns an utterance
 * and its recognition confidence into an answer class, with the remaining instruction when the
 * user asks for something else. The deciding half combines that class with the offered options and
 * the risk settings into a decision. Keeping them apart lets the tables check wording without any
 * options, and lets the decisions be checked with hand-made answers. A stricter parser serves the
 * second step of confirming a risky request.
 */
#include <gtest/gtest.h>

#include "mrm/conv/perm/grammar.hpp"

namespace mrm::conv::perm_grammar {
namespace {

using C = PermAnswerClass;

// A null rest means the parser must return no rest at all. The default confidence of 0.9 is above
// every threshold tested here, so a row sets its own only to probe a limit.
struct Case {
    const char* utterance;
    C cls;
    const char* rest = nullptr;
    float confidence = 0.9f;
};

TEST(PermGrammar, ParseAnswerTable) {
    // Contradictions such as "yes but no" and questions such as "is it okay to run it" are unclear
    // rather than guessed at. When "always" meets a limit, the narrower permission wins. A yes
    // needs a confidence of 0.55, with 0.54 already too low, whereas "stop" is taken even at 0.2.
    const Case cases[] = {
        {"yes but no", C::Unclear},
        {"don't allow", C::No},
        {"do not run it", C::No},
        {"don't ask again", C::Always},
        {"not always", C::Yes},
        {"always, just this once", C::Yes},
        {"no never", C::Never},
        {"yes never", C::Unclear},
        {"sure, but use the other file", C::Pivot, "use the other file"},
        {"yes wait", C::Unclear},
        {"is it okay to run it", C::Unclear},
        {"do you want me to allow it", C::Unclear},
        {"do it", C::Yes},
        {"maybe yes", C::Unclear},
        {"maybe", C::Unclear},
        {"okay", C::Yes},
        {"hey wisp, yes please", C::Yes},
        {"okay stop", C::Stop},
        {"yes stop", C::Yes},
        {"stop the tests but keep the server", C::Pivot, "stop the tests but keep the server"},
        {"no, instead run the tests", C::Pivot, "run the tests"},
        {"yes go ahead and also update the readme file please", C::Pivot,
         "also update the readme file please"},
        {"yes go ahead and update the readme file please", C::Yes},
        {"never mind", C::Stop},
        {"always", C::Always},
        {"no", C::No},
        {"nope, never allow", C::Never},
        {"um wisp", C::Unclear},
        {"", C::Unclear},
        {"stop", C::Stop, nullptr, 0.2f},
        {"yes", C::Unclear, nullptr, 0.54f},
        {"yes", C::Yes, nullptr, 0.55f},
        {"I think so", C::Unclear},
        {"Don\u2019t, actually use pnpm instead", C::Pivot, "use pnpm instead"},
    };
    for (const auto& c : cases) {
        const auto a = parse_answer(c.utterance, c.confidence);
        EXPECT_EQ(a.answer_class, c.cls) << c.utterance;
        if (c.rest)
            EXPECT_EQ(a.rest.value_or("<none>"), c.rest) << c.utterance;
        else
            EXPECT_FALSE(a.rest) << c.utterance;
    }
    // The answer's text is normalized: the address "Hey Wisp", the "please", capitals and
    // punctuation are all gone.
    EXPECT_EQ(parse_answer("Hey Wisp, YES please!", 0.9f).text, "yes");
}

TEST(PermGrammar, Confirmation) {
    // A bare yes or always is what opened the confirmation, so neither may also complete it.
    EXPECT_EQ(parse_confirmation("yes", 0.9f).kind, ConfirmAnswer::Kind::Unclear);
    EXPECT_EQ(parse_confirmation("always", 0.9f).kind, ConfirmAnswer::Kind::Unclear);
    // Confirming asks for more certainty than an ordinary yes: 0.7 is just enough and 0.69 is not,
    // against 0.55 in the table above.
    EXPECT_EQ(parse_confirmation("confirm", 0.7f).kind, ConfirmAnswer::Kind::Confirmed);
    EXPECT_EQ(parse_confirmation("Yes, I'm sure.", 0.9f).kind, ConfirmAnswer::Kind::Confirmed);
    EXPECT_EQ(parse_confirmation("confirm", 0.69f).kind, ConfirmAnswer::Kind::Unclear);
    const auto no = parse_confirmation("no", 0.9f);
    // A refusal is handed back as an ordinary answer inside the result, so the caller can treat it
    // as if no confirmation were open. "cancel" gets through even at 0.1.
    EXPECT_EQ(no.kind, ConfirmAnswer::Kind::Answer);
    EXPECT_EQ(no.answer.answer_class, C::No);
    EXPECT_EQ(parse_confirmation("cancel", 0.1f).answer.answer_class, C::Stop);
}

TEST(PermGrammar, StripPhrasesAndPivotRest) {
    // The list has "always" ahead of the longer "not always" on purpose: taking out the short one
    // first would leave "not yes" in the first check.
    constexpr std::string_view phrases[] = {"always", "not always", "once"};
    EXPECT_EQ(strip_phrases("not always yes", phrases), "yes");
    EXPECT_EQ(strip_phrases("always always", phrases), "");
    // Phrases match whole words, so a longer word that merely begins with one is untouched.
    EXPECT_EQ(strip_phrases("alwaysx", phrases), "alwaysx");
    // The rest is cut from the original utterance, so backticks and the exclamation mark survive
    // for the agent to read; just the leading answer and linking words go.
    EXPECT_EQ(pivot_rest("Yes, okay — but then run `make` first!"), "run `make` first!");
    EXPECT_EQ(pivot_rest("yes no"), "yes no");  // nothing left: the whole utterance
}

PermOption opt(const char* id, PermOptionKind k) {
    return {id, id, k};
}
PermAnswer answer(C c, std::optional<std::string> rest = {}) {
    return {"x", std::move(rest), c};
}
PermChoice kind(PermOptionKind k) {
    return PermChoice::by_kind(k);
}

TEST(PermGrammar, Decide) {
    using K = PermOptionKind;
    namespace d = decision;
    // The lists differ in what is missing, so each fallback can be forced. In the calls below, the
    // options are followed by the number of earlier unclear answers, whether the request is risky,
    // whether risk demands a click, and the agent's name.
    const std::vector<PermOption> all{opt("a1", K::AllowOnce), opt("aa", K::AllowAlways),
                                      opt("r1", K::RejectOnce), opt("ra", K::RejectAlways)};
    const std::vector<PermOption> once_only{opt("a1", K::AllowOnce), opt("r1", K::RejectOnce)};
    const std::vector<PermOption> allow_only{opt("a1", K::AllowOnce), opt("aa", K::AllowAlways)};
    const std::vector<PermOption> reject_always_only{opt("ra", K::RejectAlways)};

    EXPECT_EQ(decide(answer(C::Yes), all, 0, false, true, "Kiro"),
              PermDecision(d::Resolve{kind(K::AllowOnce), {}}));
    EXPECT_EQ(decide(answer(C::Yes), reject_always_only, 0, false, true, "Kiro"),
              PermDecision(d::NoSuchOption{}));
    EXPECT_EQ(decide(answer(C::Always), all, 0, false, true, "Kiro"),
              PermDecision(d::Resolve{kind(K::AllowAlways), {}}));
    EXPECT_EQ(decide(answer(C::Always), once_only, 0, false, true, "Kiro"),
              PermDecision(d::Resolve{kind(K::AllowOnce), kOnlyOnceNote}));
    // The flag in Confirm records that the user said "always", so that the wish is still known
    // once the confirmation arrives.
    EXPECT_EQ(decide(answer(C::Always), once_only, 0, true, false, "Kiro"), PermDecision(d::Confirm{true}));
    EXPECT_EQ(decide(answer(C::Yes), once_only, 0, true, false, "Kiro"), PermDecision(d::Confirm{false}));
    EXPECT_EQ(decide(answer(C::Yes), once_only, 0, true, true, "Kiro"), PermDecision(d::NeedsClick{}));
    // A missing allow option is noticed before the risk: there is no point in confirming something
    // that cannot be allowed.
    EXPECT_EQ(decide(answer(C::Yes), reject_always_only, 0, true, false, "Kiro"),
              PermDecision(d::NoSuchOption{}));
    // Without any reject option a no can only be honoured by stopping.
    EXPECT_EQ(decide(answer(C::No), allow_only, 0, false, true, "Kiro"), PermDecision(d::Stop{}));
    // Refusing needs neither click nor confirmation, however risky the request. Reject-always
    // stands in when it is the sole way to refuse, and in the next check "never" falls back to
    // reject-once.
    EXPECT_EQ(decide(answer(C::No), reject_always_only, 0, true, true, "Kiro"),
              PermDecision(d::Resolve{kind(K::RejectAlways), {}}));
    EXPECT_EQ(decide(answer(C::Never), once_only, 0, false, true, "Kiro"),
              PermDecision(d::Resolve{kind(K::RejectOnce), {}}));
    EXPECT_EQ(decide(answer(C::Stop), all, 0, false, true, "Kiro"), PermDecision(d::Stop{}));
    EXPECT_EQ(decide(answer(C::Pivot, "run it again"), all, 0, false, true, "OpenCode"),
              PermDecision(d::Pivot{"run it again", "Okay, I'll tell OpenCode.", kind(K::RejectOnce)}));
    // A pivot without a rest yields an empty instruction, and without a reject option it carries
    // no choice.
    EXPECT_EQ(decide(answer(C::Pivot), allow_only, 0, false, true, "Kiro"),
              PermDecision(d::Pivot{"", "Okay, I'll tell Kiro.", std::nullopt}));
    EXPECT_EQ(decide(answer(C::Unclear), all, 0, false, true, "Kiro"), PermDecision(d::Unclear{}));
    EXPECT_EQ(decide(answer(C::Unclear), all, 1, false, true, "Kiro"), PermDecision(d::UnclearAgain{}));
}

}  // namespace
}  // namespace mrm::conv::perm_grammar
