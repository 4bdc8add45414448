/*
 * Follows a streamed reply from raw deltas to the sentences that get spoken. SayScanner separates
 * visible text from say blocks and emits Open, Text and Close events; feed turns those into
 * sentences and block ends, dropping repeats and applying limits. State such as earlier sentences,
 * open tags and held output lives in ReplyState across deltas and messages, so the order of calls
 * matters. Small helpers print events and items as short strings to keep expectations readable. A
 * plain version of the repeat rule serves as a reference for random input.
 */
#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <vector>

#include "mrm/conv/engine/dedup.hpp"
#include "mrm/conv/say/say.hpp"
#include "mrm/conv/speakable/speakable.hpp"

namespace say = mrm::conv::say;
namespace seg = mrm::conv::segment;
using mrm::types::settings::SayStart;
using say::SayScanner;

namespace {

// The events as a compact string: [ for Open, the text, ] or ]! for a Close
// that read its tag or ended with the message.
std::string show(const say::SayEvents& events) {
    std::string out;
    for (const auto& e : events) {
        if (std::holds_alternative<say::event::Open>(e))
            out += "[";
        else if (const auto* t = std::get_if<say::event::Text>(&e))
            out += t->text;
        else
            out += std::get<say::event::Close>(e).terminated ? "]" : "]!";
    }
    return out;
}

struct Scanned {
    std::string visible;
    std::vector<std::string> blocks;
};

// finish_message is needed before reading the result: it releases a half-read tag as text and
// closes a block left open.
Scanned scan_all(const std::vector<std::string>& deltas) {
    SayScanner s;
    for (const auto& d : deltas) s.push(d);
    s.finish_message();
    return {s.visible(), s.blocks()};
}

// The spoken side of stream items: sentences, and | for each block end.
std::string spoken(const std::vector<say::StreamItem>& items) {
    // A space goes between sentences of one block but not at the start or after a bar. "A. B.|" is
    // thus two sentences and one block end.
    std::string out;
    for (const auto& it : items) {
        if (const auto* s = std::get_if<seg::Sentence>(&it))
            out += (out.empty() || out.back() == '|' ? "" : " ") + s->text;
        else
            out += "|";
    }
    return out;
}

say::ReplyState reply(bool wants_summary = false, SayStart start = SayStart::Eager) {
    return say::make_reply_state(mrm::conv::speakable::default_lexicon(), wants_summary, start);
}

// Runs both stages as one step: the reply's own scanner reads the delta, and feed handles the
// resulting events against the same state.
std::vector<say::StreamItem> push(say::ReplyState& r, std::string_view delta) {
    return say::feed(r, r.scanner.push(delta));
}

}  // namespace

TEST(SayScanner, TagCutByADeltaIsHeldBackAndRecognised) {
    SayScanner s;
    // The text before the tag is released at once, but "<sa" may still become a tag and is held in
    // pending. Showing it early could not be undone once "y>" arrives.
    EXPECT_EQ(show(s.push("Checked the config. <sa")), "");
    EXPECT_EQ(s.visible(), "Checked the config. ");
    EXPECT_EQ(s.pending(), "<sa");
    EXPECT_EQ(show(s.push("y>It looks right.</say>")), "[It looks right.]");
    EXPECT_EQ(s.visible(), "Checked the config. ");
    EXPECT_EQ(s.pending(), "");
    EXPECT_EQ(show(s.finish_message()), "");
    // Ending a message adds a line feed after its visible text. The next test shows that none is
    // added when the message had no visible text.
    EXPECT_EQ(s.visible(), "Checked the config. \n");
}

TEST(SayScanner, BlockTextArrivesPerDeltaAndAnOpenBlockClosesWithTheMessage) {
    SayScanner s;
    EXPECT_EQ(show(s.push("<say>One. Two")), "[One. Two");
    EXPECT_EQ(show(s.push(" three.")), " three.");
    EXPECT_TRUE(s.in_say());
    // The block ends without its tag, hence "]!", but its text is still recorded as a complete
    // block below.
    EXPECT_EQ(show(s.finish_message()), "]!");
    EXPECT_EQ(s.blocks(), std::vector<std::string>{"One. Two three."});
    EXPECT_EQ(s.visible(), "");
}

TEST(SayScanner, ScansTagsAndCode) {
    struct Case {
        const char* what;
        std::vector<std::string> deltas;
        std::string visible;
        std::vector<std::string> blocks;
    };
    // Expected visible texts end in a line feed because scan_all finishes the message, except
    // where nothing visible was left or the text already ended in one. Tags inside fences and
    // inline code stay literal. A fence closes only on a run of its own character that is long
    // enough, so three backticks do not end one opened with four. Several rows cut the input
    // inside a tag, a backtick run or a UTF-8 character, which must not change the result.
    const std::vector<Case> cases = {
        {"capitals and spaces", {"a<SAY >b</ say >c"}, "ac\n", {"b"}},
        {"tabs before the slash", {"<say>b<\t/\tsay\t>"}, "", {"b"}},
        {"space inside the word", {"<s ay>x"}, "<s ay>x\n", {}},
        {"letter after the word", {"<says>x"}, "<says>x\n", {}},
        {"a window of spaces is no tag", {"<               say>x"}, "<               say>x\n", {}},
        {"stray closing tag", {"a</say>b"}, "ab\n", {}},
        {"opening tag inside a block", {"<say>a<say>b</say>"}, "", {"ab"}},
        {"backtick fence", {"```\n<say>no</say>\n```\n<say>yes</say>"}, "```\n<say>no</say>\n```\n", {"yes"}},
        {"tilde fence after spaces",
         {"  ~~~ sh\n<say>no</say>\n  ~~~\n"},
         "  ~~~ sh\n<say>no</say>\n  ~~~\n",
         {}},
        {"four backticks are not closed by three",
         {"````\n```\n<say>x</say>\n````\n<say>y</say>"},
         "````\n```\n<say>x</say>\n````\n",
         {"y"}},
        {"tildes do not close a backtick fence", {"```\n~~~\n<say>x</say>"}, "```\n~~~\n<say>x</say>\n", {}},
        {"inline code", {"use `<say>` tags <say>ok</say>"}, "use `<say>` tags \n", {"ok"}},
        {"double-backtick span", {"``a ` <say>b</say>`` <say>c</say>"}, "``a ` <say>b</say>`` \n", {"c"}},
        {"a line feed ends inline code", {"`open\n<say>s</say>"}, "`open\n", {"s"}},
        {"backticks inside a block are text", {"<say>run `ls`</say>"}, "", {"run `ls`"}},
        {"fence split at its run", {"``", "`\n<say>no</say>\n```\n"}, "```\n<say>no</say>\n```\n", {}},
        {"inline span split at its run", {"`", "`x`` <say>s</say>"}, "``x`` \n", {"s"}},
        {"character split between deltas",
         {"caf\xC3", "\xA9 <say>d\xC3", "\xA9j\xC3\xA0</say>"},
         "caf\xC3\xA9 \n",
         {"d\xC3\xA9j\xC3\xA0"}},
        {"lone < waits and is released as text", {"a <"}, "a <\n", {}},
        {"unfinished tag released as text", {"x <sa"}, "x <sa\n", {}},
    };
    for (const auto& c : cases) {
        const auto got = scan_all(c.deltas);
        EXPECT_EQ(got.visible, c.visible) << c.what;
        EXPECT_EQ(got.blocks, c.blocks) << c.what;
    }
}

TEST(SayScanner, LongRunsHeldByteByByteScanAsOne) {
    // A run of backticks or tildes that keeps growing is held back until it
    // ends; one byte per delta scans as the whole text does.
    for (const std::string& text :
         {std::string(3000, '`') + "\n<say>in fence</say>\n" + std::string(3000, '`') + "\n<say>a</say>",
          "x " + std::string(2000, '`') + "<say>b</say>" + std::string(2000, '`') + " <say>c</say>",
          std::string(1500, '~') + "x\n<say>d</say>"}) {
        // Each delta is a string holding a single byte. The comparison shows only that cutting
        // makes no difference; what fences and spans should give is pinned by the table above.
        std::vector<std::string> bytes;
        for (const char c : text) bytes.emplace_back(1, c);
        const auto whole = scan_all({text});
        const auto split = scan_all(bytes);
        EXPECT_EQ(split.visible, whole.visible);
        EXPECT_EQ(split.blocks, whole.blocks);
    }
}

TEST(SayScanner, LastMessageTextSkipsBlankMessages) {
    SayScanner s;
    EXPECT_EQ(s.last_message_text(), "");
    s.push("  First message.  ");
    EXPECT_EQ(s.last_message_text(), "First message.");
    s.finish_message();
    // This message has no visible text, so the last message text remains that of the first.
    s.push("<say>only spoken</say>");
    s.finish_message();
    EXPECT_EQ(s.last_message_text(), "First message.");
    s.push("Second.");
    EXPECT_EQ(s.last_message_text(), "Second.");
    // The trimming applies to last_message_text alone, while visible keeps the blanks. The
    // spoken-only message adds nothing, not even a line feed, and the last message is not yet
    // finished.
    EXPECT_EQ(s.visible(), "  First message.  \nSecond.");
}

TEST(SayPipeline, SilenceMarkerIsAnEndOnly) {
    auto r = reply();
    // The marker produces no sentence, only an end flagged silent. The block is still counted in
    // say_blocks, although said_any stays false.
    const auto items = push(r, "Nothing to add. <say>none</say>");
    ASSERT_EQ(items.size(), 1u);
    const auto& end = std::get<seg::End>(items[0]);
    EXPECT_TRUE(end.silent);
    EXPECT_FALSE(end.spoken);
    EXPECT_TRUE(r.said_silence);
    EXPECT_FALSE(r.said_any);
    EXPECT_EQ(r.say_blocks, 1u);
}

TEST(SayPipeline, RepeatsAreDroppedWithinATurn) {
    auto r = reply();
    EXPECT_EQ(
        spoken(push(r, "<say>The build passes on every platform. The build passes on every platform.</say>")),
        "The build passes on every platform.|");
    // Within a block only exact repeats go; similar wording is kept, but not
    // wording like an earlier block's.
    EXPECT_EQ(spoken(push(r,
                          "<say>Every platform builds cleanly. Every platform builds cleanly today. "
                          "Every platform passes the build now.</say>")),
              "Every platform builds cleanly. Every platform builds cleanly today.|");
    EXPECT_EQ(r.say_blocks, 2u);
    // A later message of the turn repeating an earlier block stays silent, and
    // its end says nothing was spoken.
    r.scanner.finish_message();
    // Punctuation differs from the first sentence, but comparison works on normalised text. The
    // end item still comes through, so a consumer has to read its spoken flag to learn that
    // nothing was said.
    const auto items = push(r, "<say>The build passes on every platform!</say>");
    EXPECT_EQ(spoken(items), "|");
    EXPECT_FALSE(std::get<seg::End>(items.back()).spoken);
}

TEST(SayPipeline, RepeatsOfAnyEarlierBlockAreDropped) {
    // Many blocks of different sentences: a sentence like one far back, or like
    // a block's whole text, is still found.
    auto r = reply();
    // Gives each index its own letters: 0 is modaa and 7 is modah, the name in block 8. Two such
    // sentences share two of four distinct words, 0.5, which is below the bound, so the 300 blocks
    // do not silence each other.
    auto name = [](int i) { return std::string("mod") + char('a' + i / 26) + char('a' + i % 26); };
    for (int i = 0; i < 300; ++i)
        EXPECT_EQ(spoken(push(r, "<say>Checked " + name(i) + " carefully.</say>")),
                  "Checked " + name(i) + " carefully.|");
    EXPECT_EQ(spoken(push(r, "<say>Checked modah carefully!</say>")), "|");        // the words of block 8
    EXPECT_EQ(spoken(push(r, "<say>Modah checked carefully again.</say>")), "|");  // 3 of 4 words shared
    // Shares only modah with block 8, and two of six distinct words with the block just before, so
    // it is kept.
    EXPECT_EQ(spoken(push(r, "<say>Modah review finished again.</say>")), "Modah review finished again.|");
}

// The repeat rule checked plainly: every sentence against every kept sentence
// of an earlier block and every finished block, the same events in.
struct PlainRepeats {
    struct Kept {
        std::string normalised;
        mrm::conv::dedup::WordSet words;
        // Number of the block in which the sentence was kept, counted from 1, so that similar
        // wording is tested only against earlier blocks.
        std::uint32_t block;
    };
    // Holds a value only while a block is open; text and close events without one are ignored.
    std::optional<seg::SentenceStream> stream;
    std::uint32_t blocks = 0;
    // Only kept sentences are recorded, so a dropped one does not become a new basis for
    // comparison by itself.
    std::vector<Kept> said;
    // Word sets of whole finished blocks, including the words of sentences that were dropped.
    std::vector<mrm::conv::dedup::WordSet> block_words;
    std::vector<std::string> kept;

    void filter(const std::vector<say::StreamItem>& items) {
        namespace dd = mrm::conv::dedup;
        for (const auto& it : items) {
            const auto* s = std::get_if<seg::Sentence>(&it);
            if (!s) continue;
            const std::string normalised = dd::normalise(s->text);
            const dd::WordSet words = dd::content_words(s->text);
            // Two rules are combined: equal normalised text is a repeat anywhere, even in the same
            // block, while a similarity of 0.6 or more counts only against earlier blocks or a
            // finished block as a whole.
            bool repeat = false;
            for (const auto& k : said)
                repeat = repeat || k.normalised == normalised ||
                         (k.block < blocks && dd::similarity(words, k.words) >= 0.6f);
            for (const auto& b : block_words) repeat = repeat || dd::similarity(words, b) >= 0.6f;
            if (repeat) continue;
            said.push_back({normalised, words, blocks});
            kept.push_back(s->text);
        }
    }
    void feed(const say::SayEvents& events) {
        for (const auto& e : events) {
            if (std::holds_alternative<say::event::Open>(e)) {
                blocks += 1;
                stream.emplace(mrm::conv::speakable::default_lexicon(), say::limits_for(false));
            } else if (const auto* t = std::get_if<say::event::Text>(&e)) {
                if (stream) filter(stream->push(t->text));
            } else if (stream) {
                // The block's words are added only after its last sentences went through the
                // filter. If they were added first, a block of one sentence would be compared with
                // its own words, score 1 and drop itself.
                auto words = mrm::conv::dedup::content_words(stream->text());
                filter(stream->finish());
                block_words.push_back(std::move(words));
                stream.reset();
            }
        }
    }
};

TEST(SayPipeline, RepeatChecksMatchThePlainRule) {
    // Few words, so that many sentences share most of theirs: exact, similar
    // and new ones in every block, cut into random deltas over a few messages.
    // Longer sentences from more words make sets of many sizes, subsets and
    // supersets of each other, at and around the similarity bound.
    struct Case {
        std::size_t vocab, min_words, max_words, max_sentences, blocks;
        // Bounds on how many sentences survive. Without them the comparison could pass with nearly
        // everything dropped or nothing dropped, and so test little.
        std::size_t least_kept, most_kept;
    };
    // The first row makes 400 blocks of one to three sentences, about 800 in all. Fewer than 600
    // may survive, which proves that many were repeats.
    const std::vector<Case> cases = {
        {12, 1, 5, 3, 400, 20, 600},
        {30, 3, 12, 2, 400, 100, 790},
        {8, 2, 7, 4, 300, 5, 300},
    };
    const std::vector<std::string> words = {"parser",  "tests",   "build",   "fields",  "empty",   "green",
                                            "failing", "module",  "checked", "fixed",   "again",   "server",
                                            "client",  "schema",  "cache",   "routes",  "config",  "logger",
                                            "worker",  "queue",   "tokens",  "handler", "request", "session",
                                            "record",  "adapter", "bridge",  "socket",  "window",  "thread"};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.vocab);
        const std::vector<std::string> vocab(words.begin(),
                                             words.begin() + static_cast<std::ptrdiff_t>(c.vocab));
        // The fixed seed with a plain modulo gives the same numbers on every standard library,
        // because the generator's output is specified while that of the standard distributions is
        // not. A failure can therefore be repeated.
        std::mt19937 rng(31);
        auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
        auto r = reply();
        PlainRepeats plain;
        std::vector<std::string> kept;
        for (std::size_t block = 0; block < c.blocks; ++block) {
            std::string text = "<say>";
            for (std::size_t s = 0, n = 1 + pick(c.max_sentences); s < n; ++s) {
                std::string sentence;
                for (std::size_t w = 0, m = c.min_words + pick(c.max_words - c.min_words + 1); w < m; ++w)
                    sentence += (w ? " " : "") + vocab[pick(vocab.size())];
                // Relies on min_words being at least 1, so the sentence is not empty, and on the
                // vocabulary being lowercase ASCII.
                sentence[0] = static_cast<char>(sentence[0] - 'a' + 'A');
                text += sentence + (pick(4) == 0 ? "! " : ". ");
            }
            text += "</say> ";
            // Cuts of 1 to 24 bytes fall anywhere, also inside tags. On the last cut substr
            // shortens the piece, and the index then passes the end and stops the loop.
            for (std::size_t at = 0; at < text.size();) {
                const std::size_t len = 1 + pick(24);
                // Scanned once, with the same events given to both sides. A difference therefore
                // comes from the sentence and repeat stage, not from scanning.
                const auto events = r.scanner.push(std::string_view(text).substr(at, len));
                plain.feed(events);
                for (const auto& it : say::feed(r, events))
                    if (const auto* s = std::get_if<seg::Sentence>(&it)) kept.push_back(s->text);
                at += len;
            }
            // About one block in ten ends the message, which shows that repeats are remembered
            // across messages. The block is already closed here, so no sentence is cut off.
            if (pick(10) == 0) {
                const auto events = r.scanner.finish_message();
                plain.feed(events);
                for (const auto& it : say::feed(r, events))
                    if (const auto* s = std::get_if<seg::Sentence>(&it)) kept.push_back(s->text);
            }
        }
        EXPECT_EQ(kept, plain.kept);
        EXPECT_GT(kept.size(), c.least_kept);
        EXPECT_LT(kept.size(), c.most_kept);  // many were repeats
    }
}

TEST(SayPipeline, SimilarityBoundHoldsAcrossSetSizes) {
    // Sets of other sizes than the sentence's: three of five words shared with
    // a smaller earlier block is 0.6 and a repeat, the same three with a
    // larger one is less and kept; words already said in this block do not count.
    struct Case {
        std::string earlier, sentence, spoken;
    };
    // Similarity is the shared words over the distinct words of both. Row one has 3 of 5, exactly
    // 0.6, and is dropped; row two has 3 of 6 and is kept. Then come 2 of 3 dropped, 2 of 4 kept,
    // 4 of 5 dropped and 4 of 7, about 0.57, kept. The pairs lie close around the bound, so a
    // strict comparison or a different measure would show.
    const std::vector<Case> cases = {
        {"Parser fields checked.", "Parser fields checked again today.", "|"},
        {"Parser fields checked module.", "Parser fields checked again today.",
         "Parser fields checked again today.|"},
        {"Parser fields.", "Parser fields checked.", "|"},
        {"Parser fields.", "Parser fields checked module.", "Parser fields checked module.|"},
        {"Parser fields checked module server.", "Parser fields checked module.", "|"},
        {"Parser fields checked module server client worker.", "Parser fields checked module.",
         "Parser fields checked module.|"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sentence + " after " + c.earlier);
        auto r = reply();
        // Only fills the history; what it speaks is not looked at.
        push(r, "<say>" + c.earlier + "</say>");
        EXPECT_EQ(spoken(push(r, "<say>" + c.sentence + "</say>")), c.spoken);
    }
    // Two of three words would be a repeat across blocks, but inside one block only exact repeats
    // go.
    auto r = reply();
    EXPECT_EQ(spoken(push(r, "<say>Parser fields. Parser fields checked.</say>")),
              "Parser fields. Parser fields checked.|");
}

TEST(SayPipeline, SayStartDecidesWhenSentencesLeave) {
    struct Case {
        SayStart start;
        std::string while_streaming, at_close, at_turn_end;
    };
    const std::vector<Case> cases = {
        {SayStart::Eager, "First one.", "Second one.|", ""},
        {SayStart::WholeLine, "", "First one. Second one.|", ""},
        {SayStart::TurnEnd, "", "", "First one. Second one.|"},
    };
    for (const auto& c : cases) {
        auto r = reply(false, c.start);
        // The cut leaves "Second" unfinished. Eager can release the first sentence already but
        // must hold the rest, WholeLine waits for the closing tag, and TurnEnd gives nothing until
        // end_turn.
        EXPECT_EQ(spoken(push(r, "<say>First one. Second")), c.while_streaming);
        EXPECT_EQ(spoken(push(r, " one.</say>")), c.at_close);
        EXPECT_EQ(spoken(say::end_turn(r)), c.at_turn_end);
    }
}

TEST(SayPipeline, SuppressedTurnSpeaksNothingMore) {
    auto r = reply(false, SayStart::TurnEnd);
    // Leaves one finished block in the held output and one still open, so suppress has to deal
    // with both. Afterwards not even a block end comes out.
    push(r, "<say>Held until the end.</say><say>Still open");
    say::suppress(r);
    EXPECT_EQ(spoken(push(r, " and more.</say>")), "");
    EXPECT_EQ(spoken(say::end_turn(r)), "");
    EXPECT_TRUE(r.held_output.empty());
}

TEST(SayPipeline, TaskTurnsSpeakLessPerBlock) {
    // Nine sentences that differ in one letter, b to j. They are alike, but similar wording inside
    // one block is kept, so only the sentence limit can shorten the output.
    std::string block = "<say>";
    for (int i = 1; i <= 9; ++i)
        block += "Step " + std::string(1, static_cast<char>('a' + i)) + " is finished. ";
    block += "</say>";
    for (bool task : {true, false}) {
        auto r = reply(task);
        const auto items = push(r, block);
        std::size_t sentences = 0;
        // The bool adds 0 or 1, which leaves the block end item out of the count.
        for (const auto& it : items) sentences += std::holds_alternative<seg::Sentence>(it);
        EXPECT_EQ(sentences, task ? 6u : 9u);
        // Six of nine sentences fit a task turn, so the cut is flagged. An ordinary turn allows
        // fifteen, so nothing is lost and the flag stays false.
        EXPECT_EQ(r.said_truncated, task);
    }
    EXPECT_EQ(say::limits_for(true), (seg::SayLimits{6, 900, 200, 400}));
    EXPECT_EQ(say::limits_for(false), (seg::SayLimits{15, 2500, 250, 800}));
}
