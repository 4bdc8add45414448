#pragma once
// The permission desk: the open permission requests, oldest first. It decides
// what is shown and asked, when to remind, and turns a spoken answer or a
// click into an answer for the agent. It is pure: every operation takes the
// time and returns the effects for its caller to carry out, in order.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "mrm/conv/perm/grammar.hpp"
#include "mrm/conv/perm/phrasing.hpp"
#include "mrm/conv/perm/records.hpp"
#include "mrm/conv/risk/risk.hpp"
#include "mrm/conv/time.hpp"

namespace mrm::conv::perm_phrasing {

enum class SayKind : std::uint8_t { Question, Reminder, Reply };

namespace effect {
struct ShowRequest {
    std::optional<PermissionRequest> request;  // none clears the card
    bool operator==(const ShowRequest&) const = default;
};
struct Say {
    PermKey key;
    std::string text;
    SayKind kind = SayKind::Reply;
    bool operator==(const Say&) const = default;
};
struct Resolved {
    PermKey key;
    PermChoice choice;
    std::optional<std::string> heard;
    // The kind of option the choice stands for: its own kind, or that of the
    // offered option its id names; none for an id the request did not offer.
    std::optional<PermOptionKind> kind;
    bool operator==(const Resolved&) const = default;
};
struct CancelTurn {
    bool operator==(const CancelTurn&) const = default;
};
struct FollowUp {
    std::string text;
    bool operator==(const FollowUp&) const = default;
};
struct Withdraw {
    PermKey key;
    bool operator==(const Withdraw&) const = default;
};
struct NeedsAttention {
    PermKey key;
    bool operator==(const NeedsAttention&) const = default;
};
struct ConfirmExpired {
    PermKey key;
    bool operator==(const ConfirmExpired&) const = default;
};
}  // namespace effect

using DeskEffect =
    std::variant<effect::ShowRequest, effect::Say, effect::Resolved, effect::CancelTurn, effect::FollowUp,
                 effect::Withdraw, effect::NeedsAttention, effect::ConfirmExpired>;
using DeskEffects = std::vector<DeskEffect>;

// The desk's durations; tests shorten nothing, they move the clock.
struct DeskTimings {
    TimeMs reannounce_after_ms = 300;    // next question after a request is closed
    TimeMs asked_after_ms = 20000;       // a question whose speech never ends counts as asked
    TimeMs reminder_after_ms = 30000;    // after asked
    TimeMs attention_after_ms = 120000;  // after asked
    TimeMs confirm_window_ms = 15000;    // spoken confirmation of a risky request
};

enum class ConfirmState : std::uint8_t { Off, Awaiting, Reprompted };

struct OpenRequest {
    PermKey key;
    PermissionRequest request;
    PermPhrase phrase;
    std::optional<risk::RiskFinding> risk;
    bool announced = false;
    TimeMs announced_at = 0;
    bool asked = false;
    TimeMs asked_at = 0;
    ConfirmState confirm_state = ConfirmState::Off;
    TimeMs confirm_until = 0;
    bool confirm_once = false;
    bool reminded = false;
    bool attention_reported = false;
    bool click_notice_given = false;
    std::uint8_t unclear_count = 0;
};

class PermDesk {
  public:
    explicit PermDesk(bool risky_needs_click = true, DeskTimings timings = {});

    DeskEffects on_request(PermKey key, PermissionRequest request, const WorkStep* step, TimeMs now);
    DeskEffects announce_front(TimeMs now, bool first);
    std::optional<TimeMs> next_deadline() const;
    DeskEffects tick(TimeMs now);
    DeskEffects answer_voice(std::string_view text, float confidence, TimeMs now);
    DeskEffects answer_click(const PermKey& key, PermChoice choice, TimeMs now);
    DeskEffects on_resolved(const PermKey& key, TimeMs now);
    // Empties the desk for a new connector: no answers are sent.
    DeskEffects withdraw_all();

    // The end of a question's or reminder's speech (or its earcon): the front
    // request counts as asked from `now` when the key matches and it was
    // announced but not yet asked.
    void mark_asked(const PermKey& key, TimeMs now);

    bool empty() const { return queue_.empty(); }
    // Whether the request is still open here.
    bool holds(const PermKey& key) const {
        for (const auto& r : queue_)
            if (r.key == key) return true;
        return false;
    }
    const OpenRequest* front() const { return queue_.empty() ? nullptr : &queue_.front(); }
    bool confirming() const { return !queue_.empty() && queue_.front().confirm_state != ConfirmState::Off; }
    const std::deque<OpenRequest>& queue() const { return queue_; }
    std::optional<TimeMs> announce_at() const { return announce_at_; }
    bool hint_given() const { return hint_given_; }

    const std::string& agent_name() const { return agent_name_; }
    void set_agent_name(std::string name) { agent_name_ = std::move(name); }
    bool risky_needs_click() const { return risky_needs_click_; }
    void set_risky_needs_click(bool on) { risky_needs_click_ = on; }
    // Whether a spoken answer can be heard now: without recognition questions ask for a click.
    void set_voice(bool on) { voice_ = on; }

  private:
    void apply_answer(const perm_grammar::PermAnswer& answer, TimeMs now, DeskEffects& out);
    void resolve_front(PermChoice choice, std::optional<std::string> heard, std::optional<std::string> reply,
                       TimeMs now, DeskEffects& out);
    void after_resolve(TimeMs now, DeskEffects& out);
    void cancel_all(DeskEffects& out);
    void click_notice(std::string_view text, DeskEffects& out);

    DeskTimings timings_;
    std::optional<TimeMs> announce_at_;
    std::string agent_name_ = "Kiro";
    std::deque<OpenRequest> queue_;
    bool risky_needs_click_;
    bool voice_ = true;
    bool hint_given_ = false;
};

}  // namespace mrm::conv::perm_phrasing

namespace mrm::conv::desk {
// The request as the card shows it.
PermissionRequest request_record(const perm_phrasing::OpenRequest& open);
}  // namespace mrm::conv::desk
