/*
 * Queues permission requests and turns each event (a new request, passing time, speech, a click,
 * an outcome from elsewhere) into a list of effects for the caller to carry out in order. The
 * front request alone is shown, announced and answered by voice, while clicks and outside outcomes
 * can also remove one further back. When the front leaves, the next is shown at once and announced
 * later through announce_at_. There is no clock here: callers pass the time in, and should call
 * tick when next_deadline falls due.
 */
#include "mrm/conv/perm/desk.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "commands/normalize.hpp"

namespace mrm::conv::desk {
PermissionRequest request_record(const perm_phrasing::OpenRequest& open) {
    return open.request;
}
}  // namespace mrm::conv::desk

namespace mrm::conv::perm_phrasing {
namespace {

constexpr std::string_view kConfirmPrompt = "Say 'confirm' to go ahead, or 'no'.";
constexpr std::string_view kNeedsClick = "That one needs a click. Use Allow on the card.";
constexpr std::string_view kAnswerOnCard = "Please answer this one on the card.";
constexpr std::string_view kUnclear = "Sorry, was that a yes or a no?";

effect::ShowRequest show(const OpenRequest& r) {
    return {desk::request_record(r)};
}

// Finds the kind that was really granted, for the Resolved effect. It can differ from the kind
// asked for, and is nullopt when an option id is not among those of the request.
std::optional<PermOptionKind> kind_of(const PermChoice& choice, const PermissionRequest& req) {
    if (const auto* k = std::get_if<types::permission::choice::Kind>(&choice)) {
        // An "always" the agent does not offer is served by its "once": the line says what was given.
        if (const auto served = choice.resolve_option(req.options); served && served->downgraded)
            return served->option->kind;
        return k->value;
    }
    const auto& id = std::get<types::permission::choice::OptionId>(choice).value;
    auto it = std::find_if(req.options.begin(), req.options.end(),
                           [&](const PermOption& o) { return o.option_id == id; });
    if (it == req.options.end()) return std::nullopt;
    return it->kind;
}

void bump(std::uint8_t& n) {
    if (n < UINT8_MAX) ++n;  // saturate: a wrap to 0 would start asking again
}

}  // namespace

PermDesk::PermDesk(bool risky_needs_click, DeskTimings timings)
    : timings_(timings), risky_needs_click_(risky_needs_click) {}

// A request whose key is already queued is updated in place; a new key goes to the back.
DeskEffects PermDesk::on_request(PermKey key, PermissionRequest request, const WorkStep* step, TimeMs now) {
    DeskEffects out;
    auto risk = risk::assess(request, step);
    request.risky = risk.has_value();
    // The reason is cleaned before phrase_request sees the request, and one that cleans to nothing
    // is stored as absent, not as an empty string.
    if (request.why) {
        auto cleaned = clean_why(*request.why);
        request.why = (cleaned && !cleaned->empty()) ? cleaned : std::nullopt;
    }
    auto phrase = phrase_request(request, step);

    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const OpenRequest& r) { return r.key == key; });
    if (it != queue_.end()) {
        // Replaces only the content. The place in the queue, the announced and asked marks and any
        // open confirmation stay, so an update is not announced a second time.
        it->request = std::move(request);
        it->phrase = std::move(phrase);
        it->risk = risk;
        // A request further back is not on display, so its update has no effect to report yet.
        if (it == queue_.begin()) out.push_back(show(*it));
        return out;
    }
    OpenRequest open;
    open.key = std::move(key);
    open.request = std::move(request);
    open.phrase = std::move(phrase);
    open.risk = risk;
    queue_.push_back(std::move(open));
    // Only a request that finds the queue empty is shown and announced right away; others wait
    // until after_resolve brings them to the front.
    if (queue_.size() == 1) {
        out.push_back(show(queue_.front()));
        if (!announce_at_) {
            auto more = announce_front(now, true);
            out.insert(out.end(), std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()));
        }
    }
    return out;
}

DeskEffects PermDesk::announce_front(TimeMs now, bool first) {
    DeskEffects out;
    if (queue_.empty()) return out;
    auto& f = queue_.front();
    const bool risky = f.risk.has_value();
    auto hint_text = hint_for(f.request.options);
    // The hint goes with one announcement: once hint_given_ is set, later ones leave it out. Risky
    // requests and a desk without voice neither get it nor use it up.
    const bool hint = first && !hint_given_ && !risky && hint_text.has_value() && voice_;
    if (hint) hint_given_ = true;
    QuestionContext ctx;
    ctx.hint_text = std::move(hint_text);
    ctx.title = f.request.title;
    ctx.risk = f.risk;
    ctx.why = f.request.why;
    ctx.agent_name = agent_name_;
    ctx.needs_click = risky && risky_needs_click_;
    ctx.voice = voice_;
    ctx.hint = hint;
    std::string text = ask_question(f.phrase, ctx);
    // Starts the wait for asked anew from this announcement; the reminder and attention times
    // count from asked_at, which is set later.
    f.announced = true;
    f.announced_at = now;
    f.asked = false;
    out.push_back(effect::Say{f.key, std::move(text), SayKind::Question});
    return out;
}

// Earliest time at which tick has something to do, or nullopt. The conditions mirror those in
// tick, so change both together: a missing one means a late wake-up, an extra one means waking for
// nothing.
std::optional<TimeMs> PermDesk::next_deadline() const {
    std::optional<TimeMs> best = announce_at_;
    auto consider = [&](TimeMs t) {
        if (!best || t < *best) best = t;
    };
    if (!queue_.empty()) {
        const auto& f = queue_.front();
        // The window includes confirm_until itself and tick expires it only after that: with 5000
        // the deadline is 5001, as a tick at 5000 would change nothing.
        if (f.confirm_state != ConfirmState::Off) consider(f.confirm_until + 1);
        if (f.announced && !f.asked) consider(f.announced_at + timings_.asked_after_ms);
        if (f.asked) {
            if (!f.reminded && f.confirm_state == ConfirmState::Off)
                consider(f.asked_at + timings_.reminder_after_ms);
            if (!f.attention_reported) consider(f.asked_at + timings_.attention_after_ms);
        }
    }
    return best;
}

DeskEffects PermDesk::tick(TimeMs now) {
    DeskEffects out;
    if (announce_at_ && now >= *announce_at_) {
        // Cleared before the announcement, so that the same due time does not fire again on the
        // next tick.
        announce_at_.reset();
        if (!queue_.empty() && !queue_.front().announced) out = announce_front(now, true);
    }
    if (queue_.empty()) return out;
    auto& f = queue_.front();
    // Runs ahead of the reminder check, so a reminder held back by an open confirmation can go out
    // in the same tick that ends it.
    if (f.confirm_state != ConfirmState::Off && now > f.confirm_until) {
        f.confirm_state = ConfirmState::Off;
        out.push_back(effect::ConfirmExpired{f.key});
    }
    if (f.announced && !f.asked && now >= f.announced_at + timings_.asked_after_ms) {
        f.asked = true;
        // Counts from the due time, not from now, so a late tick does not delay what follows:
        // announced at 1000 with a wait of 500, a tick at 1900 still sets 1500.
        f.asked_at = f.announced_at + timings_.asked_after_ms;
    }
    if (f.asked && !f.reminded && now >= f.asked_at + timings_.reminder_after_ms &&
        f.confirm_state == ConfirmState::Off) {
        f.reminded = true;
        out.push_back(
            effect::Say{f.key, reminder_text(f.phrase, (f.risk.has_value() && risky_needs_click_) || !voice_),
                        SayKind::Reminder});
    }
    // Does not depend on the reminder or on an open confirmation, and is reported once per
    // request.
    if (f.asked && now >= f.asked_at + timings_.attention_after_ms && !f.attention_reported) {
        f.attention_reported = true;
        out.push_back(effect::NeedsAttention{f.key});
    }
    return out;
}

// Handles speech for the front request. Inside an open confirmation window it is read as a
// confirmation first; otherwise, or once the window has passed, as a fresh answer.
DeskEffects PermDesk::answer_voice(std::string_view text, float confidence, TimeMs now) {
    DeskEffects out;
    if (queue_.empty()) return out;
    auto& f = queue_.front();
    if (f.confirm_state != ConfirmState::Off && now <= f.confirm_until) {
        auto c = perm_grammar::parse_confirmation(text, confidence);
        switch (c.kind) {
            case perm_grammar::ConfirmAnswer::Kind::Confirmed: {
                // Built before the call, because resolve_front removes the element that f refers
                // to.
                std::string reply = f.confirm_once ? "I'll allow it just this once." : "Okay.";
                resolve_front(PermChoice::by_kind(PermOptionKind::AllowOnce),
                              commands::strip_politeness(text).text, std::move(reply), now, out);
                return out;
            }
            case perm_grammar::ConfirmAnswer::Kind::Answer:
                // Cleared before apply_answer, which may open a new confirmation or remove the
                // request.
                f.confirm_state = ConfirmState::Off;
                apply_answer(c.answer, now, out);
                return out;
            case perm_grammar::ConfirmAnswer::Kind::Unclear:
                // The first unclear reply repeats the prompt, later ones only ask for attention.
                // Neither extends confirm_until.
                if (f.confirm_state == ConfirmState::Awaiting) {
                    f.confirm_state = ConfirmState::Reprompted;
                    out.push_back(effect::Say{f.key, std::string(kConfirmPrompt), SayKind::Reply});
                } else {
                    out.push_back(effect::NeedsAttention{f.key});
                }
                return out;
        }
    }
    f.confirm_state = ConfirmState::Off;
    apply_answer(perm_grammar::parse_answer(text, confidence), now, out);
    return out;
}

// Needs a queue that is not empty. The first notice is spoken; after that the request only asks
// for attention, so the user does not hear the same sentence again.
void PermDesk::click_notice(std::string_view text, DeskEffects& out) {
    auto& f = queue_.front();
    if (f.click_notice_given) {
        out.push_back(effect::NeedsAttention{f.key});
        return;
    }
    f.click_notice_given = true;
    out.push_back(effect::Withdraw{f.key});
    out.push_back(effect::Say{f.key, std::string(text), SayKind::Reply});
}

void PermDesk::apply_answer(const perm_grammar::PermAnswer& answer, TimeMs now, DeskEffects& out) {
    if (queue_.empty()) return;
    auto& f = queue_.front();
    // Gets unclear_count as it was before this answer; the two unclear branches below raise it
    // afterwards.
    const auto d = perm_grammar::decide(answer, f.request.options, f.unclear_count, f.risk.has_value(),
                                        risky_needs_click_, agent_name_);
    namespace dn = perm_grammar::decision;
    if (const auto* r = std::get_if<dn::Resolve>(&d)) {
        std::optional<std::string> note;
        if (r->note) note = std::string(*r->note);
        resolve_front(r->choice, answer.text, std::move(note), now, out);
    } else if (const auto* c = std::get_if<dn::Confirm>(&d)) {
        f.confirm_until = now + timings_.confirm_window_ms;
        f.confirm_once = c->once;
        f.confirm_state = ConfirmState::Awaiting;
        // Completes the sentence "it ...", so a reason has to read like "is risky".
        const std::string_view reason = f.risk ? f.risk->reason : std::string_view("is risky");
        out.push_back(effect::Withdraw{f.key});
        out.push_back(effect::Say{f.key, fmt::format("Just to be sure: it {}. {}", reason, kConfirmPrompt),
                                  SayKind::Reply});
    } else if (std::holds_alternative<dn::NeedsClick>(d)) {
        click_notice(kNeedsClick, out);
    } else if (std::holds_alternative<dn::NoSuchOption>(d)) {
        click_notice(kAnswerOnCard, out);
    } else if (std::holds_alternative<dn::Stop>(d)) {
        // Stopping drops every queued request and the turn, not just the front one.
        cancel_all(out);
    } else if (const auto* p = std::get_if<dn::Pivot>(&d)) {
        // A copy, since both branches below remove the request that f refers to and the reply
        // still needs its key.
        const PermKey key = f.key;
        if (p->choice)
            resolve_front(*p->choice, answer.text, std::nullopt, now, out);
        else
            cancel_all(out);
        out.push_back(effect::FollowUp{p->rest});
        out.push_back(effect::Say{key, p->reply, SayKind::Reply});
    } else if (std::holds_alternative<dn::Unclear>(d)) {
        bump(f.unclear_count);
        out.push_back(effect::Say{f.key, std::string(kUnclear), SayKind::Reply});
    } else {  // UnclearAgain
        bump(f.unclear_count);
        out.push_back(effect::NeedsAttention{f.key});
    }
}

// Removes the front request and reports its outcome. References to the front are invalid
// afterwards, so callers must copy what they still need.
void PermDesk::resolve_front(PermChoice choice, std::optional<std::string> heard,
                             std::optional<std::string> reply, TimeMs now, DeskEffects& out) {
    if (queue_.empty()) return;
    const PermKey key = queue_.front().key;
    // Worked out while the request is still queued and before choice is moved away.
    const auto kind = kind_of(choice, queue_.front().request);
    queue_.pop_front();
    out.push_back(effect::Withdraw{key});
    out.push_back(effect::Resolved{key, std::move(choice), std::move(heard), kind});
    // Placed ahead of after_resolve, so the reply comes before the effect that shows the next
    // request.
    if (reply) out.push_back(effect::Say{key, std::move(*reply), SayKind::Reply});
    after_resolve(now, out);
}

// Call it once the old front is gone. The new front is shown now, but its announcement waits
// reannounce_after_ms for tick to make it.
void PermDesk::after_resolve(TimeMs now, DeskEffects& out) {
    if (!queue_.empty()) {
        announce_at_ = now + timings_.reannounce_after_ms;
        out.push_back(show(queue_.front()));
    } else {
        announce_at_.reset();
        out.push_back(effect::ShowRequest{std::nullopt});
    }
}

// Withdraws every request and also cancels the turn. No Resolved effects are sent, and clearing
// announce_at_ leaves no announcement pending.
void PermDesk::cancel_all(DeskEffects& out) {
    for (const auto& r : queue_) out.push_back(effect::Withdraw{r.key});
    queue_.clear();
    announce_at_.reset();
    out.push_back(effect::CancelTurn{});
    out.push_back(effect::ShowRequest{std::nullopt});
}

// Takes a click on a request anywhere in the queue. An unknown key, such as one already answered
// by a quick second click, gives no effects.
DeskEffects PermDesk::answer_click(const PermKey& key, PermChoice choice, TimeMs now) {
    DeskEffects out;
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const OpenRequest& r) { return r.key == key; });
    if (it == queue_.end()) return out;
    // A choice the agent does not offer cannot be sent: the request stays open to be answered.
    if (!choice.resolve_option(it->request.options)) return out;
    // The front takes the common path, which also brings up the next request. Removing one further
    // back leaves the display and the timers of the front alone.
    if (it == queue_.begin()) {
        resolve_front(std::move(choice), std::nullopt, std::nullopt, now, out);
        return out;
    }
    // Copied because erase destroys the element that holds the key.
    PermKey k = it->key;
    const auto kind = kind_of(choice, it->request);
    queue_.erase(it);
    out.push_back(effect::Withdraw{k});
    out.push_back(effect::Resolved{std::move(k), std::move(choice), std::nullopt, kind});
    return out;
}

// Handles a request settled elsewhere: it is withdrawn without a Resolved effect, as the outcome
// was not decided here.
DeskEffects PermDesk::on_resolved(const PermKey& key, TimeMs now) {
    DeskEffects out;
    auto it = std::find_if(queue_.begin(), queue_.end(), [&](const OpenRequest& r) { return r.key == key; });
    if (it == queue_.end()) return out;
    // Noted before erase, which makes the iterator unusable.
    const bool was_front = it == queue_.begin();
    out.push_back(effect::Withdraw{it->key});
    queue_.erase(it);
    if (was_front) after_resolve(now, out);
    return out;
}

// Clears the queue as cancel_all does, but lets the turn go on.
DeskEffects PermDesk::withdraw_all() {
    DeskEffects out;
    for (const auto& r : queue_) out.push_back(effect::Withdraw{r.key});
    queue_.clear();
    announce_at_.reset();
    out.push_back(effect::ShowRequest{std::nullopt});
    return out;
}

// Lets the caller report when the question was really asked, ahead of the wait in tick. A repeated
// call, another key or a request not yet announced changes nothing, so asked_at cannot be pushed
// back.
void PermDesk::mark_asked(const PermKey& key, TimeMs now) {
    if (queue_.empty()) return;
    auto& f = queue_.front();
    if (f.key == key && f.announced && !f.asked) {
        f.asked = true;
        f.asked_at = now;
    }
}

}  // namespace mrm::conv::perm_phrasing
