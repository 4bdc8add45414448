/*
 * Decides which utterance is spoken now, which wait and which are dropped, and returns those
 * decisions as an ordered list of effects for the caller to carry out. An admitted item waits in
 * pending_, becomes current_ when its segments are sent, and leaves when playback is reported
 * finished. A barge-in moves replies and urgent items to held_, and pump later requeues or drops
 * them. The queue reads no clock: each time comes from the caller, so a waiting item goes stale
 * only when a call such as tick looks at it.
 */
#include "mrm/conv/engine/speech_queue.hpp"

#include <algorithm>

#include "mrm/types/unicode.hpp"

namespace mrm::conv::speech_queue {

namespace {

bool blank(std::string_view s) {
    return types::unicode::trim(s).empty();
}

// A now earlier than the enqueue time counts as age 0 instead of giving a negative or wrapped
// difference.
TimeMs age(const SpeechItem& it, TimeMs now) {
    return now > it.enqueued_at_ms ? now - it.enqueued_at_ms : 0;
}

bool too_old(const SpeechItem& it, TimeMs now) {
    return it.max_age_ms && age(it, now) > *it.max_age_ms;
}

SpeechItem make_item(UttKind kind, UttId id, SpeechOptions options, TimeMs now) {
    SpeechItem it;
    it.max_age_ms = options.max_age_ms;
    it.key = std::move(options.key);
    it.important = options.important;
    it.speak_when_muted = options.speak_when_muted;
    it.enqueued_at_ms = now;
    it.id = id;
    it.kind = kind;
    return it;
}

effect::Dropped dropped(const SpeechItem& it, SpeechDropReason r) {
    return {it.id, r, it.kind};
}

}  // namespace

std::string_view kind_name(UttKind k) noexcept {
    switch (k) {
        case UttKind::Progress:
            return "Progress";
        case UttKind::Reply:
            return "Reply";
        case UttKind::Urgent:
            return "Urgent";
    }
    return "?";
}

std::string_view reason_name(SpeechDropReason r) noexcept {
    switch (r) {
        case SpeechDropReason::Muted:
            return "Muted";
        case SpeechDropReason::UserSpeaking:
            return "UserSpeaking";
        case SpeechDropReason::Stale:
            return "Stale";
        case SpeechDropReason::Overflow:
            return "Overflow";
        case SpeechDropReason::BehindHigher:
            return "BehindHigher";
        case SpeechDropReason::Superseded:
            return "Superseded";
        case SpeechDropReason::Preempted:
            return "Preempted";
        case SpeechDropReason::NewPrompt:
            return "NewPrompt";
        case SpeechDropReason::Silenced:
            return "Silenced";
        case SpeechDropReason::Typing:
            return "Typing";
        case SpeechDropReason::Purged:
            return "Purged";
        case SpeechDropReason::Empty:
            return "Empty";
        case SpeechDropReason::BargeIn:
            return "BargeIn";
    }
    return "?";
}

UttId SpeechQueue::allocate() {
    UttId id{next_id_};
    next_id_ = next_id_ == UINT32_MAX ? 1 : next_id_ + 1;  // 0 is never handed out
    return id;
}

// A held item gets a new id each time pump requeues it, while the stream's owner still uses the
// first one. With 5 -> 9 and 9 -> 12 recorded, 5 leads to 12. The step limit keeps the walk finite
// even if reused ids form a loop.
UttId SpeechQueue::follow(UttId id) const {
    for (int i = 0; i < kRenumberSteps; ++i) {
        auto it = renumbered_.find(id);
        if (it == renumbered_.end()) break;
        id = it->second;
    }
    return id;
}

Admitted SpeechQueue::say(UttKind kind, std::string_view text, SpeechOptions options, TimeMs now) {
    std::vector<std::string> segs;
    if (!blank(text)) segs.emplace_back(text);
    return enqueue(kind, std::move(segs), std::move(options), now);
}

// An id is allotted even when nothing is left to say, so the caller can match the Empty drop to
// its request.
Admitted SpeechQueue::enqueue(UttKind kind, std::vector<std::string> segments, SpeechOptions options,
                              TimeMs now) {
    Admitted r{allocate(), {}};
    std::erase_if(segments, [](const std::string& s) { return blank(s); });
    if (segments.empty()) {
        r.effects.push_back(effect::Dropped{r.id, SpeechDropReason::Empty, kind});
        return r;
    }
    // Recorded before admission and before the segments are moved away, so a reply dropped by mute
    // can still be replayed.
    if (kind == UttKind::Reply) last_reply_ = LastReply{r.id, segments};
    SpeechItem it = make_item(kind, r.id, std::move(options), now);
    it.segments = std::move(segments);
    it.complete = true;
    admit(std::move(it), now, r.effects);
    return r;
}

// The item is admitted with no segments and not complete. On an idle queue it becomes current at
// once and keeps that place, though nothing is heard yet, until the stream is finished or cut.
Admitted SpeechQueue::open_stream(UttKind kind, SpeechOptions options, TimeMs now) {
    Admitted r{allocate(), {}};
    if (kind == UttKind::Reply) last_reply_ = LastReply{r.id, {}};
    admit(make_item(kind, r.id, std::move(options), now), now, r.effects);
    return r;
}

// Mute is tested before the hold, so a muted item is dropped instead of being held. Past both,
// rank decides: items other than Progress clear waiting Progress and may cut a lower kind, while
// Progress gives way to anything higher.
void SpeechQueue::admit(SpeechItem item, TimeMs now, QueueEffects& out) {
    if (muted_ && !item.speak_when_muted) {
        // An important item lost to mute still leaves a sound cue, placed ahead of its drop.
        if (item.important) out.push_back(effect::Earcon{kAttentionCue});
        out.push_back(dropped(item, SpeechDropReason::Muted));
        return;
    }
    if (hold_) {
        if (item.kind == UttKind::Progress) {
            out.push_back(dropped(item, SpeechDropReason::UserSpeaking));
        } else {
            held_.push_back(std::move(item));
            trim_held(out);
        }
        return;
    }
    if (item.kind != UttKind::Progress) {
        for (auto it = pending_.begin(); it != pending_.end();) {
            if (it->kind == UttKind::Progress) {
                out.push_back(dropped(*it, SpeechDropReason::Superseded));
                it = pending_.erase(it);
            } else {
                ++it;
            }
        }
        // Strictly lower: an item of the same kind as the current one waits its turn. The cut item
        // is dropped for good, not put back in the queue.
        if (current_ && current_->kind < item.kind) {
            out.push_back(effect::Cut{current_->id, true});
            out.push_back(dropped(*current_, SpeechDropReason::Preempted));
            current_.reset();
        }
        insert_pending(std::move(item));
    } else {
        const bool higher_current = current_ && current_->kind != UttKind::Progress;
        const bool higher_pending = std::any_of(pending_.begin(), pending_.end(), [](const SpeechItem& p) {
            return p.kind != UttKind::Progress;
        });
        if (higher_current || higher_pending) {
            out.push_back(dropped(item, SpeechDropReason::BehindHigher));
            return;
        }
        if (too_old(item, now)) {
            out.push_back(dropped(item, SpeechDropReason::Stale));
            return;
        }
        // The newest progress line replaces those still waiting, so at most one waits. One already
        // being spoken is left to finish.
        for (const auto& p : pending_) out.push_back(dropped(p, SpeechDropReason::Superseded));
        pending_.clear();  // only Progress items can be pending here
        pending_.push_back(std::move(item));
    }
    evict_overflow(out);
    start_next(now, out);
}

// Keeps pending_ sorted from highest kind to lowest, and in arrival order within a kind. With
// ranks 2, 1, 1 waiting, a new 1 goes last and a new 2 goes second.
void SpeechQueue::insert_pending(SpeechItem item) {
    auto pos = std::find_if(pending_.begin(), pending_.end(),
                            [&](const SpeechItem& p) { return p.kind < item.kind; });
    pending_.insert(pos, std::move(item));
}

// The item just admitted competes like the rest and can be the one evicted. On equal terms the
// strict comparison keeps the earlier candidate, so the item that has waited longer goes.
void SpeechQueue::evict_overflow(QueueEffects& out) {
    while (pending_.size() > kMaxPending) {
        auto victim = pending_.begin();
        for (auto it = pending_.begin(); it != pending_.end(); ++it) {
            // Not important before important, then lower kind, then nearer the front.
            if (std::pair(it->important, it->kind) < std::pair(victim->important, victim->kind)) victim = it;
        }
        out.push_back(dropped(*victim, SpeechDropReason::Overflow));
        pending_.erase(victim);
    }
}

// The oldest item that is not important goes first; when all are important, the oldest of them
// does.
void SpeechQueue::trim_held(QueueEffects& out) {
    while (held_.size() > kMaxHeld) {
        auto victim =
            std::find_if(held_.begin(), held_.end(), [](const SpeechItem& h) { return !h.important; });
        if (victim == held_.end()) victim = held_.begin();
        out.push_back(dropped(*victim, SpeechDropReason::Overflow));
        held_.erase(victim);
    }
}

// Does nothing while an item is current or the hold is on, so callers may run it after a change
// without checking. Stale and empty items are dropped on the way to the first one that can start.
void SpeechQueue::start_next(TimeMs now, QueueEffects& out) {
    if (current_ || hold_) return;
    while (!pending_.empty()) {
        SpeechItem it = std::move(pending_.front());
        pending_.pop_front();
        if (too_old(it, now)) {
            out.push_back(dropped(it, SpeechDropReason::Stale));
            continue;
        }
        if (it.complete && it.segments.empty()) {
            out.push_back(dropped(it, SpeechDropReason::Empty));
            continue;
        }
        // Only the final segment of a complete item is marked last: three segments give false,
        // false, true. An open stream gets no such mark here, as more text may follow;
        // finish_stream sends it.
        for (std::size_t i = it.sent; i < it.segments.size(); ++i) {
            const bool last = it.complete && i + 1 == it.segments.size();
            out.push_back(effect::Speak{it.segments[i], it.id, last, it.kind});
        }
        it.sent = it.segments.size();
        current_ = std::move(it);
        return;
    }
}

// The pointer refers into the queue's own storage, so use it before that list or current_ changes.
SpeechItem* SpeechQueue::find_item(UttId id) {
    if (current_ && current_->id == id) return &*current_;
    for (auto& p : pending_)
        if (p.id == id) return &p;
    for (auto& h : held_)
        if (h.id == id) return &h;
    return nullptr;
}

QueueEffects SpeechQueue::append_stream(UttId id, std::string_view text) {
    QueueEffects out;
    if (blank(text)) return out;
    if (last_reply_) {
        auto direct = renumbered_.find(id);
        if (last_reply_->id == id || (direct != renumbered_.end() && direct->second == last_reply_->id))
            last_reply_->segments.emplace_back(text);
    }
    SpeechItem* it = find_item(follow(id));
    // Text for an item that was dropped, or already finished, is not queued.
    if (!it || it->complete) return out;
    it->segments.emplace_back(text);
    // Only the current item's text is sent at once. Waiting and held items just collect it, and
    // start_next sends it all when their turn comes.
    if (current_ && it == &*current_) {
        it->sent += 1;
        out.push_back(effect::Speak{std::string(text), it->id, false, it->kind});
    }
    return out;
}

QueueEffects SpeechQueue::finish_stream(UttId id, TimeMs now) {
    QueueEffects out;
    const UttId target = follow(id);
    if (current_ && current_->id == target) {
        if (current_->complete) return out;
        current_->complete = true;
        if (!current_->segments.empty()) {
            // Earlier segments went out without the last mark, so an empty one carries it. The
            // item stays current until its playback is reported finished.
            out.push_back(effect::Speak{"", current_->id, true, current_->kind});
        } else {
            // Nothing was sent for this stream, so there is no playback to wait for: it is dropped
            // here and the next item starts. Left current, it would block the queue.
            out.push_back(dropped(*current_, SpeechDropReason::Empty));
            current_.reset();
            start_next(now, out);
        }
        return out;
    }
    auto close = [&](auto& list) {
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (it->id != target) continue;
            it->complete = true;
            if (it->segments.empty()) {
                out.push_back(dropped(*it, SpeechDropReason::Empty));
                list.erase(it);
            }
            return true;
        }
        return false;
    };
    if (!close(pending_)) close(held_);
    return out;
}

QueueEffects SpeechQueue::on_playback_finished(UttId id, TimeMs now) {
    QueueEffects out;
    // A late report for an utterance already cut has another id and must not end the one playing
    // now.
    if (!current_ || current_->id != id) return out;
    current_.reset();
    start_next(now, out);
    return out;
}

// Waiting items are checked even while another is being spoken. Held ones are not; their age
// counts again once pump requeues them, still from the original enqueue time.
QueueEffects SpeechQueue::tick(TimeMs now) {
    QueueEffects out;
    for (auto it = pending_.begin(); it != pending_.end();) {
        if (too_old(*it, now)) {
            out.push_back(dropped(*it, SpeechDropReason::Stale));
            it = pending_.erase(it);
        } else {
            ++it;
        }
    }
    start_next(now, out);
    return out;
}

std::optional<TimeMs> SpeechQueue::next_deadline() const {
    std::optional<TimeMs> best;
    for (const auto& p : pending_) {
        if (!p.max_age_ms) continue;
        // One past the limit, because too_old needs the age to exceed it: enqueued at 1000 with a
        // limit of 6000 gives 7001, and a tick at 7000 would drop nothing.
        const TimeMs due = p.enqueued_at_ms + *p.max_age_ms + 1;
        if (!best || due < *best) best = due;
    }
    return best;
}

// The current item is set aside before the pending ones, so it stays ahead of them when speech
// resumes. It gets a Cut but no drop unless it is Progress, since it may be spoken again. Nothing
// new starts until the hold ends.
QueueEffects SpeechQueue::barge_in() {
    QueueEffects out;
    hold_ = true;
    auto set_aside = [&](SpeechItem&& it) {
        if (it.kind == UttKind::Progress)
            out.push_back(dropped(it, SpeechDropReason::BargeIn));
        else
            held_.push_back(std::move(it));
    };
    if (current_) {
        out.push_back(effect::Cut{current_->id, true});
        SpeechItem it = std::move(*current_);
        current_.reset();
        set_aside(std::move(it));
    }
    while (!pending_.empty()) {
        SpeechItem it = std::move(pending_.front());
        pending_.pop_front();
        set_aside(std::move(it));
    }
    trim_held(out);
    return out;
}

// Ends the hold. With resume false only important items survive; either way a muted queue keeps
// just those allowed to speak when muted.
QueueEffects SpeechQueue::pump(bool resume, TimeMs now) {
    QueueEffects out;
    hold_ = false;
    std::vector<SpeechItem> held = std::move(held_);
    held_.clear();
    for (auto& it : held) {
        if (!resume && !it.important) {
            out.push_back(dropped(it, SpeechDropReason::NewPrompt));
        } else if (muted_ && !it.speak_when_muted) {
            out.push_back(dropped(it, SpeechDropReason::Muted));
        } else {
            // The item was perhaps cut under its old id, so a late playback report for that id
            // must not match the new run. The map lets a stream's owner go on appending with the
            // id it knows.
            const UttId fresh = allocate();
            renumbered_[it.id] = fresh;
            if (last_reply_ && last_reply_->id == it.id) last_reply_->id = fresh;
            it.id = fresh;
            it.sent = 0;  // spoken again from its first segment
            insert_pending(std::move(it));
        }
    }
    evict_overflow(out);
    start_next(now, out);
    return out;
}

// Does not start the next item; callers that may leave others waiting run start_next themselves.
template <class Pred>
void SpeechQueue::withdraw(Pred matches, bool current_too, SpeechDropReason reason, QueueEffects& out) {
    if (current_too && current_ && matches(*current_)) {
        out.push_back(effect::Cut{current_->id, true});
        out.push_back(dropped(*current_, reason));
        current_.reset();
    }
    auto sweep = [&](auto& list) {
        for (auto it = list.begin(); it != list.end();) {
            if (matches(*it)) {
                out.push_back(dropped(*it, reason));
                it = list.erase(it);
            } else {
                ++it;
            }
        }
    };
    sweep(pending_);
    // Typing leaves held items alone; the other reasons clear them too.
    if (reason != SpeechDropReason::Typing) sweep(held_);
}

// Empties the current, pending and held places, so there is nothing to start afterwards. The hold
// and mute flags stay as they were.
QueueEffects SpeechQueue::silence() {
    QueueEffects out;
    withdraw([](const SpeechItem&) { return true; }, true, SpeechDropReason::Silenced, out);
    return out;
}

QueueEffects SpeechQueue::withdraw_for_new_prompt(TimeMs now) {
    QueueEffects out;
    withdraw([](const SpeechItem& it) { return it.kind == UttKind::Reply; }, true,
             SpeechDropReason::NewPrompt, out);
    start_next(now, out);
    return out;
}

QueueEffects SpeechQueue::withdraw_key(std::string_view key, TimeMs now) {
    QueueEffects out;
    withdraw([&](const SpeechItem& it) { return it.key && *it.key == key; }, true, SpeechDropReason::Purged,
             out);
    start_next(now, out);
    return out;
}

// A progress line already being spoken plays on; only waiting ones are dropped.
QueueEffects SpeechQueue::drop_for_typing() {
    QueueEffects out;
    withdraw([](const SpeechItem& it) { return it.kind == UttKind::Progress; }, false,
             SpeechDropReason::Typing, out);
    return out;
}

// Unmuting brings back nothing that mute dropped; it only lets later items in.
QueueEffects SpeechQueue::set_muted(bool muted, TimeMs now) {
    QueueEffects out;
    muted_ = muted;
    if (muted)
        withdraw([](const SpeechItem& it) { return !it.speak_when_muted; }, true, SpeechDropReason::Muted,
                 out);
    start_next(now, out);
    return out;
}

std::optional<Admitted> SpeechQueue::replay_last(TimeMs now) {
    if (!last_reply_ || last_reply_->segments.empty()) return std::nullopt;
    // The segments are passed as a copy, which matters because enqueue overwrites last_reply_
    // itself. The replay gets a new id and goes through normal admission, so mute or a hold
    // applies to it.
    return enqueue(UttKind::Reply, last_reply_->segments, {}, now);
}

std::optional<std::string> SpeechQueue::last_reply_text() const {
    if (!last_reply_) return std::nullopt;
    std::string joined;
    for (const auto& s : last_reply_->segments) {
        if (!joined.empty()) joined += ' ';
        joined += s;
    }
    // A reply stream opened but still without text gives nullopt, not an empty string.
    if (joined.empty()) return std::nullopt;
    return joined;
}

}  // namespace mrm::conv::speech_queue
