#pragma once
// The speech queue: which line the persona speaks next, which lines wait and
// which are dropped, and why. A plain value with no clock of its own: every
// operation takes the time it needs and returns effects for the engine to
// apply in order.
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include <mrm/types/ids.hpp>
#include "mrm/conv/time.hpp"

namespace mrm::conv::speech_queue {

using types::ids::UttId;

// Ordered: a higher kind is spoken first and may interrupt a lower one.
enum class UttKind : std::uint8_t { Progress = 0, Reply = 1, Urgent = 2 };

enum class SpeechDropReason : std::uint8_t {
    Muted,
    UserSpeaking,
    Stale,
    Overflow,
    BehindHigher,
    Superseded,
    Preempted,
    NewPrompt,
    Silenced,
    Typing,
    Purged,
    Empty,
    BargeIn,
};

std::string_view kind_name(UttKind k) noexcept;
std::string_view reason_name(SpeechDropReason r) noexcept;

struct SpeechOptions {
    std::optional<TimeMs> max_age_ms;  // dropped as stale when it waited longer
    std::optional<std::string> key;    // withdrawn together by withdraw_key
    bool important = false;            // survives pump without resume, evicted last
    bool speak_when_muted = false;
    bool operator==(const SpeechOptions&) const = default;
};

namespace effect {
struct Speak {
    std::string text;
    UttId id;
    bool last = false;  // final segment of a complete utterance
    UttKind kind = UttKind::Progress;
    bool operator==(const Speak&) const = default;
};
struct Cut {
    UttId id;
    bool flag = true;
    bool operator==(const Cut&) const = default;
};
struct Earcon {
    std::uint8_t cue = 0;
    bool operator==(const Earcon&) const = default;
};
struct Dropped {
    UttId id;
    SpeechDropReason reason = SpeechDropReason::Empty;
    UttKind kind = UttKind::Progress;
    bool operator==(const Dropped&) const = default;
};
}  // namespace effect

using QueueEffect = std::variant<effect::Speak, effect::Cut, effect::Earcon, effect::Dropped>;
using QueueEffects = std::vector<QueueEffect>;

// The attention cue, played when an important line is refused while muted.
inline constexpr std::uint8_t kAttentionCue = 5;

struct SpeechItem {
    std::optional<TimeMs> max_age_ms;
    std::optional<std::string> key;
    bool important = false;
    bool speak_when_muted = false;
    std::vector<std::string> segments;
    std::size_t sent = 0;
    TimeMs enqueued_at_ms = 0;
    UttId id;
    bool complete = false;
    UttKind kind = UttKind::Progress;
};

struct LastReply {
    UttId id;
    std::vector<std::string> segments;
};

struct Admitted {
    UttId id;
    QueueEffects effects;
};

class SpeechQueue {
  public:
    static constexpr std::size_t kMaxPending = 5;
    static constexpr std::size_t kMaxHeld = 10;
    static constexpr int kRenumberSteps = 16;

    SpeechQueue() = default;

    Admitted say(UttKind kind, std::string_view text, SpeechOptions options, TimeMs now);
    Admitted enqueue(UttKind kind, std::vector<std::string> segments, SpeechOptions options, TimeMs now);
    Admitted open_stream(UttKind kind, SpeechOptions options, TimeMs now);
    QueueEffects append_stream(UttId id, std::string_view text);
    QueueEffects finish_stream(UttId id, TimeMs now);
    QueueEffects on_playback_finished(UttId id, TimeMs now);
    QueueEffects tick(TimeMs now);
    std::optional<TimeMs> next_deadline() const;
    QueueEffects barge_in();
    QueueEffects pump(bool resume, TimeMs now);
    QueueEffects silence();
    QueueEffects withdraw_for_new_prompt(TimeMs now);
    QueueEffects withdraw_key(std::string_view key, TimeMs now);
    QueueEffects drop_for_typing();
    QueueEffects set_muted(bool muted, TimeMs now);
    std::optional<Admitted> replay_last(TimeMs now);
    std::optional<std::string> last_reply_text() const;

    bool hold() const noexcept { return hold_; }
    void set_hold(bool on) noexcept { hold_ = on; }
    bool muted() const noexcept { return muted_; }
    const SpeechItem* current() const noexcept { return current_ ? &*current_ : nullptr; }
    const std::deque<SpeechItem>& pending() const noexcept { return pending_; }
    const std::vector<SpeechItem>& held() const noexcept { return held_; }
    const std::optional<LastReply>& last_reply() const noexcept { return last_reply_; }
    // Where an id handed out earlier now lives, after re-admissions.
    UttId follow(UttId id) const;

    // Tests start the counter near its end to see the wrap.
    void set_next_id(std::uint32_t next) noexcept { next_id_ = next == 0 ? 1 : next; }

  private:
    UttId allocate();
    void admit(SpeechItem item, TimeMs now, QueueEffects& out);
    void insert_pending(SpeechItem item);
    void evict_overflow(QueueEffects& out);
    void trim_held(QueueEffects& out);
    void start_next(TimeMs now, QueueEffects& out);
    SpeechItem* find_item(UttId id);
    template <class Pred>
    void withdraw(Pred matches, bool current_too, SpeechDropReason reason, QueueEffects& out);

    std::optional<SpeechItem> current_;
    std::deque<SpeechItem> pending_;
    std::vector<SpeechItem> held_;
    std::optional<LastReply> last_reply_;
    std::unordered_map<UttId, UttId> renumbered_;
    std::uint32_t next_id_ = 1;
    bool hold_ = false;
    bool muted_ = false;
};

}  // namespace mrm::conv::speech_queue
