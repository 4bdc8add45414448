#pragma once
// Say lines: the agent puts what should be heard inside <say>…</say>. The
// scanner splits the streamed reply into on-screen text and say-block text,
// finding tags across delta boundaries and ignoring tag-like text in Markdown
// code; the pipeline turns each block into speakable sentences, drops what the
// turn already said and releases sentences when the say-start setting asks.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <mrm/types/settings/settings.hpp>

#include "mrm/conv/engine/dedup.hpp"
#include "mrm/conv/segment/stream.hpp"
#include "mrm/conv/speakable/lexicon.hpp"

namespace mrm::conv::say {

using segment::SayLimits;
using segment::StreamItem;
using types::settings::SayStart;

namespace event {
struct Open {
    bool operator==(const Open&) const = default;
};
// Say-block text of this delta; only ever inside a block.
struct Text {
    std::string text;
    bool operator==(const Text&) const = default;
};
struct Close {
    bool terminated = false;  // the closing tag was read (not the message's end)
    bool operator==(const Close&) const = default;
};
}  // namespace event

using SayEvent = std::variant<event::Open, event::Text, event::Close>;
using SayEvents = std::vector<SayEvent>;

// The longest tag the scanner waits for, from its '<' on.
inline constexpr std::size_t kTagWindow = 16;

class SayScanner {
  public:
    // Scans the delta after what was held back from the previous one.
    SayEvents push(std::string_view delta);
    // Ends an assistant message: releases what was held, closes an open block,
    // code spans and fences, and ends the on-screen text with a line feed.
    SayEvents finish_message();
    // The trimmed current message when not blank, else the last one that was not.
    std::string last_message_text() const;

    // Everything outside say blocks, tags removed, code kept.
    const std::string& visible() const noexcept { return visible_; }
    const std::vector<std::string>& blocks() const noexcept { return blocks_; }
    const std::string& block_text() const noexcept { return block_text_; }
    const std::string& pending() const noexcept { return pending_; }
    bool in_say() const noexcept { return in_say_; }

  private:
    void scan(bool hold, SayEvents& out);
    void append(std::string_view bytes, std::string& chunk);
    void close_block(bool terminated, std::string& chunk, SayEvents& out);

    std::string pending_;
    std::string visible_;
    std::string block_text_;
    std::vector<std::string> blocks_;
    bool in_say_ = false;
    bool at_line_start_ = true;
    char fence_char_ = 0;  // '`' or '~' while a fence is open
    std::size_t fence_len_ = 0;
    std::size_t inline_ticks_ = 0;
    std::size_t held_run_ = 0;  // pending_ opens with a run of this many equal bytes, kept back
    std::size_t message_start_ = 0;
    std::optional<std::pair<std::size_t, std::size_t>> last_message_;  // [begin, end) in visible
};

// Distinct texts, each with an id in the order they came: open addressing
// over the texts' hashes, so a text costs its own bytes and no node.
class TextIds {
  public:
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;
    std::uint32_t find(std::string_view text) const noexcept;
    // The text's id, and whether it was new (and added).
    std::pair<std::uint32_t, bool> insert(std::string_view text);
    std::size_t size() const noexcept { return texts_.size(); }

  private:
    struct Slot {
        std::uint32_t hash = 0;
        std::uint32_t id = npos;  // npos: free
    };
    std::uint32_t probe(std::string_view text,
                        std::size_t hash) const noexcept;  // the text's slot or a free one
    void grow();
    std::vector<std::string> texts_;  // by id
    std::vector<Slot> slots_;         // a power of two in size, at most half full
};

// Open addressing over 64-bit hashes; each slot names an item of its
// owner's list, and the owner tells equal items apart.
struct HashSlots {
    static constexpr std::uint32_t npos = 0xFFFFFFFFu;
    struct Slot {
        std::uint64_t hash = 0;
        std::uint32_t id = npos;  // npos: free
    };
    std::vector<Slot> slots;  // a power of two in size, at most half full
    std::uint32_t used = 0;
};

// What the repeat checks compare a sentence with: every distinct set of
// content words a kept sentence or a finished block had. Each set's words
// point to it through a chain per word and set size, so that a check visits
// only the sets whose size and words could make them similar.
struct RepeatIndex {
    static constexpr std::uint32_t kEnd = 0xFFFFFFFFu;
    struct Set {
        std::vector<std::uint32_t> words;  // ids in `ids`, ascending
        std::uint32_t said_block = kEnd;   // the first block a kept sentence had these words in
        bool block = false;                // a finished block had these words
        std::uint32_t seen = 0;            // the check that last compared it
    };
    struct Chain {
        std::uint32_t last = kEnd;  // newest place, where the chain starts
        std::uint32_t count = 0;    // places in the chain
    };
    struct Place {
        std::uint32_t set;
        std::uint32_t next;  // kEnd after the chain's first place
    };
    TextIds ids;  // the content words, by id
    std::vector<Set> sets;
    HashSlots set_slots;  // sets by their words
    std::vector<Chain> chains;
    HashSlots chain_slots;  // chains by word and set size
    std::vector<Place> places;
    std::vector<std::uint32_t> sets_of_size;  // how many sets have each size
    std::uint32_t checks = 0;
};

// The limits of every block of a turn: a task speaks less than a discussion.
SayLimits limits_for(bool wants_summary) noexcept;

// The say fields of one turn.
struct ReplyState {
    SayScanner scanner;
    speakable::Lexicon lexicon;  // each block's stream takes its own copy
    SayLimits say_limits{};
    SayStart say_start = SayStart::Eager;
    std::optional<segment::SentenceStream> stream;
    // For the repeat checks: every normalised said sentence, and the word sets.
    TextIds said_normalised;
    RepeatIndex repeats;
    std::vector<StreamItem> held_output;
    std::uint32_t say_blocks = 0;
    std::uint32_t block_kept = 0;
    bool said_any = false;
    bool said_silence = false;
    bool said_truncated = false;
    bool say_suppressed = false;
};

ReplyState make_reply_state(speakable::Lexicon lexicon, bool wants_summary, SayStart say_start);

// The scanner's events as stream items to speak now, in order.
std::vector<StreamItem> feed(ReplyState& state, const SayEvents& events);
// The last use of a turn's say fields: ends the message and releases what
// was held, unless the turn's speech was stopped.
std::vector<StreamItem> end_turn(ReplyState& state);
// Nothing more is spoken from the turn's blocks: held sentences and the open
// stream are discarded.
void suppress(ReplyState& state);

}  // namespace mrm::conv::say
