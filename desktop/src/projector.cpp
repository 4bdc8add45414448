/*
 * Passes UI events from a bounded channel to the hub and thins out the frequent ones. UiSender
 * puts an event into the channel, run takes it out and gives it to the Coalescer, and whatever
 * comes back is published in that order. Transcript patches and work steps may be held for a
 * throttle window and merged or replaced meanwhile; barrier events first push out everything held.
 * The Coalescer reads no clock: run passes it the time in milliseconds since its own start, and
 * sweeps when the earliest deadline has come.
 */
#include <mrm/desktop/projector.hpp>

#include <mrm/log/log.hpp>
#include <mrm/rt/doorbell.hpp>

#include <algorithm>
#include <utility>

#include "projector/coalescer.hpp"

namespace mrm::desktop::projector {
namespace ev = types::ui::ev;
namespace patch = types::ui::patch;

namespace {

const log::Logger lg("murmel_lib::projector");

template <class T>
void newer_wins(std::optional<T>& into, std::optional<T> const& newer) {
    // An unset field means "no change", so it must not wipe a value that is still held.
    if (newer) into = newer;
}

patch::Sys merged(patch::Sys h, patch::Sys const& n) {
    newer_wins(h.text, n.text);
    newer_wins(h.icon, n.icon);
    return h;
}
patch::You merged(patch::You h, patch::You const& n) {
    newer_wins(h.text, n.text);
    return h;
}
patch::Work merged(patch::Work h, patch::Work const& n) {
    newer_wins(h.title, n.title);
    newer_wins(h.state, n.state);
    newer_wins(h.plan, n.plan);
    newer_wins(h.ended_at, n.ended_at);
    newer_wins(h.cut, n.cut);
    return h;
}
patch::Perm merged(patch::Perm h, patch::Perm const& n) {
    newer_wins(h.state, n.state);
    newer_wins(h.via, n.via);
    newer_wins(h.heard, n.heard);
    return h;
}
// The text needs more care than the other fields, since a patch can bring it whole or as an
// addition. Both patches must have been through fold_append: an addition standing beside a whole
// text in the same patch is dropped here.
patch::Agent merged(patch::Agent h, patch::Agent const& n) {
    newer_wins(h.say, n.say);
    newer_wins(h.say_origin, n.say_origin);
    newer_wins(h.words, n.words);
    newer_wins(h.files, n.files);
    newer_wins(h.tests, n.tests);
    newer_wins(h.cut, n.cut);
    newer_wins(h.streaming, n.streaming);
    // A whole text replaces whatever is held. Otherwise additions join in order: held "ab" whole
    // and "c" added give "abc" whole, while held addition "b" and "c" give the addition "bc".
    if (n.markdown) {
        h.markdown = n.markdown;
        h.markdown_append.reset();
    } else if (h.markdown) {
        if (n.markdown_append) *h.markdown += *n.markdown_append;
        h.markdown_append.reset();
    } else if (n.markdown_append) {
        h.markdown_append = h.markdown_append ? *h.markdown_append + *n.markdown_append : *n.markdown_append;
    }
    return h;
}

// A barrier goes out after everything held, pass goes out at once and leaves held events waiting,
// and keyed may itself be held.
enum class Treatment { barrier, pass, keyed };

// The cases are positions in the event variant, so they must change along with its order. A kind
// not listed passes straight through and can overtake a held patch.
Treatment treatment(UiEvent const& e) {
    switch (e.index()) {
        case 1:   // phase
        case 0:   // snapshot
        case 5:   // conn
        case 8:   // transcriptAppend
        case 11:  // workPlan
        case 12:  // permission
        case 15:  // banner
        case 16:  // settings
        case 17:  // navigate
        case 18:  // widgetMode
        case 19:  // transcriptClear
            return Treatment::barrier;
        case 9:   // transcriptPatch
        case 10:  // workStep
            return Treatment::keyed;
        default:
            return Treatment::pass;
    }
}

// The alternatives the table above names by position.
static_assert(std::is_same_v<std::variant_alternative_t<0, UiEvent::variant>, ev::Snapshot>);
static_assert(std::is_same_v<std::variant_alternative_t<5, UiEvent::variant>, ev::Conn>);
static_assert(std::is_same_v<std::variant_alternative_t<9, UiEvent::variant>, ev::TranscriptPatch>);
static_assert(std::is_same_v<std::variant_alternative_t<10, UiEvent::variant>, ev::WorkStep>);
static_assert(std::is_same_v<std::variant_alternative_t<12, UiEvent::variant>, ev::Permission>);
// An alternative added or removed before this position shifts it and stops the build, a sign to
// check the table above.
static_assert(std::is_same_v<std::variant_alternative_t<19, UiEvent::variant>, ev::TranscriptClear>);

std::uint64_t since(std::uint64_t now, std::uint64_t then) {
    // The times are unsigned: without the test, a "then" later than "now" would wrap to a huge age
    // and end the throttle window at once.
    return now > then ? now - then : 0;
}

}  // namespace

// Turns a whole text "ab" with an addition "c" into the whole text "abc". An addition without a
// whole text stays an addition, as the receiver has the text it extends.
TranscriptPatch fold_append(TranscriptPatch p) {
    if (auto* a = std::get_if<patch::Agent>(&p); a && a->markdown && a->markdown_append) {
        *a->markdown += *a->markdown_append;
        a->markdown_append.reset();
    }
    return p;
}

TranscriptPatch merge(TranscriptPatch const& held, TranscriptPatch const& newer) {
    return std::visit(
        [&](auto const& h) -> TranscriptPatch {
            using P = std::decay_t<decltype(h)>;
            if (auto const* n = std::get_if<P>(&newer)) return merged(h, *n);
            return newer;  // kinds differ: callers never merge those
        },
        static_cast<TranscriptPatch::variant const&>(held));
}

// Returns what to publish now, in order; an empty result means the event is being held.
std::vector<UiEvent> Coalescer::coalesce(UiEvent event, std::uint64_t now) {
    switch (treatment(event)) {
        case Treatment::barrier: {
            // Held events are older than the barrier, so they go first: a transcript clear must
            // not be followed by a patch from before it.
            auto out = flush_all(now);
            out.push_back(std::move(event));
            return out;
        }
        case Treatment::pass: {
            std::vector<UiEvent> out;
            out.push_back(std::move(event));
            return out;
        }
        case Treatment::keyed:
            break;
    }
    // The key is built before the event is moved into the call.
    Key key;
    if (auto const* p = std::get_if<ev::TranscriptPatch>(&event)) {
        // The leading number keeps patches and steps apart even when their ids are equal.
        key = Key{0, p->id, {}};
    } else {
        auto const& s = std::get<ev::WorkStep>(event);
        key = Key{1, s.work_id, s.step.id};
    }
    return keyed(std::move(key), std::move(event), now);
}

// The first event of a key goes out at once and later ones wait for the window. With a throttle of
// 100 ms, a patch at 0 is sent, one at 30 is held, one at 60 merges into it, and a sweep at 100
// sends both as one.
std::vector<UiEvent> Coalescer::keyed(Key key, UiEvent event, std::uint64_t now) {
    auto [it, fresh] = entries_.try_emplace(std::move(key));
    Entry& e = it->second;
    if (fresh) e.order = counter_;
    std::vector<UiEvent> out;
    if (!e.pending) {
        if (!e.last_emit_ms || since(now, *e.last_emit_ms) >= t_.throttle_ms) {
            e.last_emit_ms = now;
            out.push_back(std::move(event));
        } else {
            e.pending = std::move(event);
            // The place in line is taken when holding starts; what merges in later keeps that
            // place.
            e.order = counter_++;
        }
        return out;
    }
    auto* held = std::get_if<ev::TranscriptPatch>(&*e.pending);
    auto* next = std::get_if<ev::TranscriptPatch>(&event);
    if (!held || !next) {  // work steps: the newer one replaces the held one whole
        e.pending = std::move(event);
        return out;
    }
    // merged would lose an addition that stands beside a whole text, so both sides are folded
    // first.
    held->patch = fold_append(std::move(held->patch));
    next->patch = fold_append(std::move(next->patch));
    if (held->patch.index() == next->patch.index()) {
        held->patch = merge(held->patch, next->patch);
        return out;
    }
    // Patches of different kinds cannot be merged. The held one leaves even inside its window, the
    // newer one takes its place, and a new window starts.
    out.push_back(std::move(*e.pending));
    e.pending = std::move(event);
    e.last_emit_ms = now;
    e.order = counter_++;
    return out;
}

// The entries were collected in the map's order; sorting by hold number restores the order in
// which holding began.
std::vector<UiEvent> Coalescer::in_order(std::vector<std::pair<std::uint64_t, UiEvent>> taken) {
    std::stable_sort(taken.begin(), taken.end(),
                     [](auto const& a, auto const& b) { return a.first < b.first; });
    std::vector<UiEvent> out;
    out.reserve(taken.size());
    for (auto& [order, event] : taken) out.push_back(std::move(event));
    return out;
}

std::vector<UiEvent> Coalescer::sweep(std::uint64_t now) {
    std::vector<std::pair<std::uint64_t, UiEvent>> taken;
    for (auto it = entries_.begin(); it != entries_.end();) {
        Entry& e = it->second;
        // Still inside its window: leave it, pending or not.
        if (e.last_emit_ms && since(now, *e.last_emit_ms) < t_.throttle_ms) {
            ++it;
            continue;
        }
        if (e.pending) {
            taken.emplace_back(e.order, std::move(*e.pending));
            e.pending.reset();
            e.last_emit_ms = now;
            ++it;
        } else if (e.last_emit_ms && since(now, *e.last_emit_ms) < t_.forget_ms) {
            ++it;
        } else {
            // Idle for long enough to forget. The next event under this key then counts as the
            // first and goes out at once.
            it = entries_.erase(it);
        }
    }
    return in_order(std::move(taken));
}

std::vector<UiEvent> Coalescer::flush_all(std::uint64_t now) {
    std::vector<std::pair<std::uint64_t, UiEvent>> taken;
    for (auto& [key, e] : entries_) {
        if (!e.pending) continue;
        taken.emplace_back(e.order, std::move(*e.pending));
        e.pending.reset();
        // The window restarts although the flush ignored it, so a patch right after a barrier is
        // held again.
        e.last_emit_ms = now;
    }
    return in_order(std::move(taken));
}

// Empty when nothing is held, and run then waits with no wake time. The sum matches sweep's test,
// so a sweep at the deadline does release the event and the loop in run moves on.
std::optional<std::uint64_t> Coalescer::deadline() const {
    std::optional<std::uint64_t> best;
    for (auto const& [key, e] : entries_) {
        if (!e.pending) continue;
        std::uint64_t due = e.last_emit_ms.value_or(0) + t_.throttle_ms;
        if (!best || due < *best) best = due;
    }
    return best;
}

// Runs until the channel is closed. The clock is taken by reference and must outlive the task.
rt::Task<void> run(rt::Receiver<UiEvent> rx, std::shared_ptr<Hub> hub, rt::Clock& clock, Timings t) {
    const rt::SteadyTime start = clock.now();
    auto now_ms = [&] {
        auto d = clock.now() - start;
        return d.count() < 0 ? std::uint64_t{0}
                             : static_cast<std::uint64_t>(
                                   std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    };
    auto publish = [&](std::vector<UiEvent> events) {
        for (auto& e : events) (void)hub->publish(std::move(e));
    };
    Coalescer c(t);
    rt::Doorbell bell;
    rx.attach(bell);
    for (;;) {
        // The deadline is looked at before each take, so a busy channel never
        // starves what is held back.
        auto due = c.deadline();
        if (due && now_ms() >= *due) {
            publish(c.sweep(now_ms()));
            continue;
        }
        auto got = rx.try_recv();
        if (got) {
            publish(c.coalesce(std::move(*got), now_ms()));
            continue;
        }
        if (got.error() == rt::RecvError::closed) {
            // Closing ends the loop, so what is still held has to go out now or the last patches
            // would be lost.
            publish(c.flush_all(now_ms()));
            co_return;
        }
        std::optional<rt::SteadyTime> wake;
        // Deadlines count from start, so they are turned back into the clock's own time.
        if (due) wake = start + std::chrono::milliseconds(*due);
        co_await bell.wait(clock, wake);
    }
}

bool droppable(UiEvent const& event) noexcept {
    // A caption taken back (no text) has no later caption to replace it: dropped, the withdrawn
    // line would stay on screen.
    if (auto const* w = std::get_if<ev::WispCaption>(&event)) return !w->text.empty();
    return std::holds_alternative<ev::YouCaption>(event) || std::holds_alternative<ev::Reaction>(event);
}

// Waits for room unless the event is droppable; a droppable one is tried once. False means that
// the event did not get into the channel. The sender must live until the task has finished.
rt::Task<bool> UiSender::send(UiEvent event) const {
    if (!droppable(event)) {
        auto sent = co_await tx_.async_send(std::move(event));
        co_return sent.has_value();
    }
    auto sent = tx_.try_send(std::move(event));
    if (sent) co_return true;
    // Just a full queue counts as a drop, not a closed one, and it is counted and logged when
    // there is a counter.
    if (sent.error().kind == rt::SendErrorKind::full && dropped_) {
        auto n = dropped_->fetch_add(1) + 1;
        // The event was moved into try_send, so its kind is read from the value the error hands
        // back.
        std::string_view kind = std::holds_alternative<ev::Reaction>(sent.error().value)     ? "reaction"
                                : std::holds_alternative<ev::YouCaption>(sent.error().value) ? "youCaption"
                                                                                             : "wispCaption";
        lg.debug("display update dropped: projector queue full", log::kv("kind", kind),
                 log::kv("dropped", n));
    }
    co_return false;
}

std::pair<UiSender, rt::Receiver<UiEvent>> channel(std::size_t capacity) {
    auto [tx, rx] = rt::channel<UiEvent>(capacity);
    return {UiSender(std::move(tx)), std::move(rx)};
}

}  // namespace mrm::desktop::projector
