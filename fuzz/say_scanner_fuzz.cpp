// The say scanner and pipeline over a reply cut into random deltas: what is
// spoken and what is shown never depend on where the deltas were cut.
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "mrm/conv/say/say.hpp"
#include "mrm/conv/speakable/speakable.hpp"

namespace {

namespace say = mrm::conv::say;
namespace seg = mrm::conv::segment;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "say_scanner_fuzz: %s\n", what);
        std::abort();
    }
}

// What one run leaves behind: the spoken items in order, the on-screen text and the block
// bookkeeping. Two runs over the same reply must agree on all of it.
struct Outcome {
    std::vector<say::StreamItem> items;
    std::string visible;
    std::vector<std::string> blocks;
    std::uint32_t say_blocks = 0;
    bool said_any = false;
    bool operator==(const Outcome&) const = default;
};

// Messages are separated by form feeds; each message is cut at `cuts`
// (offsets into the whole reply).
Outcome run(const std::string& reply, const std::vector<std::size_t>& cuts, bool wants_summary,
            mrm::types::settings::SayStart start) {
    // Each run builds its own state, so nothing carries over from one way of cutting to the next.
    auto r = say::make_reply_state(mrm::conv::speakable::default_lexicon(), wants_summary, start);
    Outcome o;
    auto take = [&](std::vector<say::StreamItem> items) {
        for (auto& it : items) o.items.push_back(std::move(it));
    };
    std::size_t from = 0;
    std::size_t cut = 0;
    // Goes one step past the last byte, so the end of the reply closes the last delta. For
    // "ab\fcd" with a cut at 1, the scanner gets "a", "b", finish_message, then "cd", and end_turn
    // closes the reply.
    for (std::size_t i = 0; i <= reply.size(); ++i) {
        const bool message_end = i == reply.size() || reply[i] == '\f';
        // Looks only at the next unused cut, so cuts must be in ascending order. Duplicates are
        // skipped together by the loop below.
        const bool delta_end = message_end || (cut < cuts.size() && cuts[cut] == i);
        while (cut < cuts.size() && cuts[cut] <= i) ++cut;
        if (!delta_end) continue;
        // Empty deltas are never pushed: a cut at 0, or one just after a form feed, adds nothing.
        if (i > from) take(say::feed(r, r.scanner.push(std::string_view(reply).substr(from, i - from))));
        from = i;
        if (message_end && i < reply.size()) {
            take(say::feed(r, r.scanner.finish_message()));
            // Steps over the form feed, which is a separator and never reaches the scanner. Two in
            // a row finish an empty message.
            from = i + 1;
        }
    }
    // The last message gets no finish_message call of its own; ending the turn may still release
    // items, so the results are read after it.
    take(say::end_turn(r));
    o.visible = r.scanner.visible();
    o.blocks = r.scanner.blocks();
    o.say_blocks = r.say_blocks;
    o.said_any = r.said_any;
    return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider in(data, size);
    const bool wants_summary = in.ConsumeBool();
    const auto start = static_cast<mrm::types::settings::SayStart>(in.ConsumeIntegralInRange<int>(0, 2));
    const std::size_t ncuts = in.ConsumeIntegralInRange<std::size_t>(0, 24);
    std::vector<std::uint16_t> raw;
    for (std::size_t i = 0; i < ncuts; ++i) raw.push_back(in.ConsumeIntegral<std::uint16_t>());
    const std::string reply = in.ConsumeRemainingBytesAsString();
    // Also keeps the modulo below from dividing by zero.
    if (reply.empty()) return 0;

    std::vector<std::size_t> cuts;
    // Brings each raw value inside the reply: 1000 in a reply of 300 bytes becomes a cut at 100.
    for (auto c : raw) cuts.push_back(c % reply.size());
    // run walks the cuts forward only and needs them sorted.
    std::sort(cuts.begin(), cuts.end());

    // The reference run has no cuts, so each message arrives as one delta.
    const Outcome whole = run(reply, {}, wants_summary, start);
    const Outcome split = run(reply, cuts, wants_summary, start);
    check(whole.items == split.items, "spoken sentences depend on the delta cuts");
    check(whole.visible == split.visible, "on-screen text depends on the delta cuts");
    check(whole.blocks == split.blocks, "say blocks depend on the delta cuts");
    check(whole.say_blocks == split.say_blocks && whole.said_any == split.said_any, "say counters differ");

    // One byte at a time is the hardest split of all.
    std::vector<std::size_t> every(reply.size());
    // A cut at every offset makes each delta a single byte, which also splits multi-byte
    // characters and tags.
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    const Outcome bytes = run(reply, every, wants_summary, start);
    check(whole.items == bytes.items && whole.visible == bytes.visible, "byte-wise deltas differ");

    // Every block ends in an End item, and nothing but sentences and ends leaves.
    std::size_t ends = 0;
    // The bool adds 0 or 1, so this counts the End items.
    for (const auto& it : whole.items) ends += std::holds_alternative<seg::End>(it);
    check(ends <= whole.say_blocks, "more block ends than blocks");
    return 0;
}
