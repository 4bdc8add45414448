// The speech queue under arbitrary operation sequences: its order, bounds and
// mute rule hold after every operation, ids are never 0, and only the item
// that was playing is ever cut.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "mrm/conv/engine/speech_queue.hpp"

namespace {

namespace sq = mrm::conv::speech_queue;

// Aborts rather than using assert, so it still stops the run when NDEBUG is set; libFuzzer treats
// the abort as a crash, and the stderr line tells which rule broke.
void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "speech_queue_fuzz: %s\n", what);
        std::abort();
    }
}

// `was_current` is the playing item as read before the operation, taken by value so that it can be
// used up: the first matching Cut clears it, and a second Cut in the same batch fails even with
// the same id.
void check_effects(const sq::QueueEffects& effects, std::optional<sq::UttId> was_current) {
    for (const auto& e : effects) {
        std::visit(
            [](const auto& x) {
                if constexpr (requires { x.id; }) check(x.id.value != 0, "id 0 in an effect");
            },
            e);
        if (const auto* c = std::get_if<sq::effect::Cut>(&e)) {
            check(was_current && c->id == *was_current, "cut of an item that was not playing");
            was_current.reset();
        }
    }
}

void check_state(const sq::SpeechQueue& q) {
    const auto& p = q.pending();
    check(p.size() <= sq::SpeechQueue::kMaxPending, "too many pending");
    check(q.held().size() <= sq::SpeechQueue::kMaxHeld, "too many held");
    // Larger enum values come first and equal neighbours pass: kinds 2, 1, 1, 0 hold, while 1, 2
    // does not. Starting at 1 keeps an empty queue from being indexed.
    for (std::size_t i = 1; i < p.size(); ++i) check(p[i - 1].kind >= p[i].kind, "pending out of kind order");
    if (const auto* c = q.current())
        check(c->sent == c->segments.size(), "current item not fully handed out");
    if (q.muted()) {
        if (const auto* c = q.current()) check(c->speak_when_muted, "muted item playing");
        for (const auto& it : p) check(it.speak_when_muted, "muted item pending");
        for (const auto& it : q.held()) check(it.speak_when_muted, "muted item held");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sq::SpeechQueue q;
    // 4294967290 is six below 2^32, so a few new items bring a 32-bit id to its wrap, where 0 has
    // to be skipped.
    if (size > 0 && (data[0] & 1)) q.set_next_id(4294967290u);
    std::uint64_t now = 0;
    std::vector<sq::UttId> ids;
    // With ids 5, 6, 7 and byte 4, 4 % 3 picks 6. Ids are never removed from the list, so items
    // that have ended get named too; before the first one the raw byte stands in, 0 included.
    auto pick = [&](std::uint8_t b) { return ids.empty() ? sq::UttId{b} : ids[b % ids.size()]; };
    // Byte 0 is the start flag, then each operation takes two bytes; a lone last byte is ignored,
    // so size 4 runs one operation.
    for (std::size_t i = 1; i + 1 < size; i += 2) {
        const std::uint8_t op = data[i], arg = data[i + 1];
        now += arg % 4000;
        std::optional<sq::UttId> cur;
        if (q.current()) cur = q.current()->id;
        // The argument byte sets the options as well as the clock step: 0xAC means 172 ms, key
        // "b", important, allowed when muted, no age limit and kind 172 % 3 = 1.
        sq::SpeechOptions o;
        if (arg & 0x10) o.max_age_ms = 6000;
        if (arg & 0x20) o.key = (arg & 0x40) ? "a" : "b";
        o.important = arg & 0x80;
        o.speak_when_muted = (arg & 0x0c) == 0x0c;
        const auto kind = static_cast<sq::UttKind>(arg % 3);
        sq::QueueEffects fx;
        switch (op % 17) {
            case 0: {
                auto r = q.say(kind, (arg & 2) ? "Line." : " ", o, now);
                ids.push_back(r.id);
                fx = r.effects;
                break;
            }
            case 1: {
                auto r = q.enqueue(kind, {"One.", "Two."}, o, now);
                ids.push_back(r.id);
                fx = r.effects;
                break;
            }
            case 2: {
                auto r = q.open_stream(kind, o, now);
                ids.push_back(r.id);
                fx = r.effects;
                break;
            }
            case 3:
                fx = q.append_stream(pick(arg), "More.");
                break;
            case 4:
                fx = q.finish_stream(pick(arg), now);
                break;
            case 5:
                fx = q.on_playback_finished(pick(arg), now);
                break;
            case 6:
                fx = q.tick(now);
                break;
            case 7:
                fx = q.barge_in();
                break;
            case 8:
                fx = q.pump(arg & 1, now);
                break;
            case 9:
                fx = q.silence();
                break;
            case 10:
                fx = q.withdraw_for_new_prompt(now);
                break;
            case 11:
                fx = q.withdraw_key((arg & 1) ? "a" : "b", now);
                break;
            case 12:
                fx = q.drop_for_typing();
                break;
            case 13:
                fx = q.set_muted(arg & 1, now);
                break;
            case 14:
                if (auto r = q.replay_last(now)) {
                    ids.push_back(r->id);
                    fx = r->effects;
                }
                break;
            case 15:
                (void)q.last_reply_text();
                (void)q.next_deadline();
                break;
            default:
                // The argument adds at most 255 ms per operation, so this jump is what passes the
                // 6000 ms age limit in one step.
                now += 10000;
                break;
        }
        check_effects(fx, cur);
        check_state(q);
    }
    return 0;
}
