#include <mrm/desktop/hub.hpp>

#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include <mrm/log/logging.hpp>

#include <algorithm>
#include <charconv>
#include <utility>

namespace mrm::desktop {
namespace ev = types::ui::ev;

namespace {
const log::Logger lg("murmel_lib::windows");

// The notices that say why voice is off (no key, no microphone, the keyring's wait): the pages name
// the reason as long as voice stays off.
bool is_voice_off_notice(Toast const& t) {
    return t.key == "toast.deepgramKey" || t.key == "toast.audioMic" || t.key == "toast.keyringWait";
}

// Something listens, or there is no session: no reason for voice being off stands.
bool voice_off_over(SessionSnapshot const& s) {
    using types::ui::MicState;
    return !s.conn || (s.mic != MicState::Off && s.mic != MicState::Muted);
}
}  // namespace

SeqText SeqText::of(UiEvent const& event) {
    SeqText t;
    if (event.seq() == 0) {
        t.text = json::to_json(event);
    } else {
        UiEvent zero = event;
        zero.set_seq(0);
        t.text = json::to_json(zero);
    }
    // "type" comes first and its value is a bare kind name, so the first
    // "seq" member is the event's own.
    constexpr std::string_view key = ",\"seq\":0";
    auto at = t.text.find(key);
    if (at == std::string::npos) log::panic("event JSON without its seq member");
    t.digit = at + key.size() - 1;
    return t;
}

std::string SeqText::for_seq(std::uint32_t seq) const {
    char digits[10];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, seq);
    (void)ec;
    std::string out;
    out.reserve(text.size() + 9);
    out.append(text, 0, digit);
    out.append(digits, end);
    out.append(text, digit + 1);
    return out;
}

Hub::Hub(types::settings::Settings const& settings)
    : state_(initial_state(std::make_shared<types::settings::Settings const>(settings))) {
    tray_tx_ = rt::watch<TrayStatus>(desktop::tray_status(state_)).first;
}

Hub::Window& Hub::window_locked(std::string_view label) {
    auto it = windows_.find(label);
    if (it == windows_.end()) it = windows_.emplace(std::string(label), Window{}).first;
    return it->second;
}

Hub::Frozen const& Hub::frozen_locked() {
    if (!frozen_) {
        auto state = std::make_shared<SessionSnapshot const>(state_);
        SeqText json = SeqText::of(UiEvent{ev::Snapshot{0, state}});
        frozen_.emplace(Frozen{std::move(state), std::move(json)});
    }
    return *frozen_;
}

std::optional<UiEvent> Hub::subscribe(std::string_view label, std::unique_ptr<EventSink> events,
                                      std::unique_ptr<HotSink> hot) {
    std::vector<std::string> lost;
    std::optional<UiEvent> out;
    {
        std::lock_guard lock(mu_);
        Window& w = window_locked(label);
        w.seq = types::ui::next_seq(w.seq);
        Frozen const& f = frozen_locked();
        UiEvent snapshot{ev::Snapshot{w.seq, f.state}};
        if (!events || !events->send(snapshot, f.json.for_seq(w.seq))) {
            w.detach();
            return std::nullopt;  // the given channels are released with their sinks
        }
        w.events = std::move(events);
        w.hot = std::move(hot);
        w.visible = true;
        if (shown_banner_) {
            // A snapshot holds no banner: the one on screen follows it.
            w.seq = types::ui::next_seq(w.seq);
            UiEvent banner{ev::Banner{w.seq, shown_banner_}};
            if (!w.events->send(banner, SeqText::of(banner).for_seq(w.seq))) {
                w.detach();
                lost.emplace_back(label);
            }
        }
        if (label == kMainWindow && !toasts_.empty() && w.attached())
            deliver_toasts_locked(std::exchange(toasts_, {}), lost);
        if (w.attached()) send_voice_off_locked(label, w, lost);
        out = std::move(snapshot);
    }
    report(lost);
    return out;
}

UiEvent Hub::resync(std::string_view label) {
    std::vector<std::string> lost;
    std::optional<UiEvent> out;
    {
        std::lock_guard lock(mu_);
        Window& w = window_locked(label);
        w.seq = types::ui::next_seq(w.seq);
        Frozen const& f = frozen_locked();
        out.emplace(ev::Snapshot{w.seq, f.state});
        if (w.attached() && !w.events->send(*out, f.json.for_seq(w.seq))) {
            w.detach();
            lost.emplace_back(label);
        } else if (w.attached()) {
            // A snapshot holds no banner: the page asks after missing events, a banner's change
            // among them, so the one on screen (or none) follows.
            w.seq = types::ui::next_seq(w.seq);
            UiEvent banner{ev::Banner{w.seq, shown_banner_}};
            if (!w.events->send(banner, SeqText::of(banner).for_seq(w.seq))) {
                w.detach();
                lost.emplace_back(label);
            } else {
                send_voice_off_locked(label, w, lost);
            }
        }
    }
    report(lost);
    return std::move(*out);
}

std::size_t Hub::send_locked(UiEvent& event, SeqText const& text, std::vector<std::string>& lost) {
    std::size_t taken = 0;
    desktop::apply(state_, event);
    frozen_.reset();
    // As the pages do: the reason ends when something listens again or the session ends.
    if ((std::holds_alternative<ev::Mic>(event) || std::holds_alternative<ev::Conn>(event)) &&
        voice_off_over(state_))
        voice_off_.clear();
    for (auto& [label, w] : windows_) {
        if (!w.attached()) continue;
        w.seq = types::ui::next_seq(w.seq);
        event.set_seq(w.seq);
        if (w.events->send(event, text.for_seq(w.seq))) {
            ++taken;
        } else {
            w.detach();
            lost.push_back(label);
        }
    }
    return taken;
}

std::size_t Hub::publish(UiEvent event) {
    std::vector<std::string> lost;
    std::size_t taken = 0;
    TrayStatus tray;
    if (auto* b = std::get_if<ev::Banner>(&event)) {
        // The session's banner shows over the standing one; clearing it shows the standing one again.
        std::lock_guard lock(mu_);
        session_banner_ = b->banner;
        if (!b->banner) b->banner = standing_banner_;
        shown_banner_ = b->banner;
        taken = send_locked(event, SeqText::of(event), lost);
        tray = desktop::tray_status(state_);
    } else if (auto* engine = std::get_if<ev::Engine>(&event)) {
        // An engine event names one side: the windows get the record it makes, both sides named
        // (applying that record again in sending changes nothing).
        std::lock_guard lock(mu_);
        desktop::apply(state_, event);
        engine->engine = state_.engine;
        taken = send_locked(event, SeqText::of(event), lost);
        tray = desktop::tray_status(state_);
    } else if (auto* words = std::get_if<ev::ComposerDraft>(&event)) {
        // Numbered as the snapshot keeps them: a page adds the same words once, from either.
        std::lock_guard lock(mu_);
        composer_ids_ = types::ui::next_seq(composer_ids_);
        words->id = composer_ids_;
        taken = send_locked(event, SeqText::of(event), lost);
        tray = desktop::tray_status(state_);
    } else {
        // The text does not depend on the state: render it before taking the lock.
        const SeqText text = SeqText::of(event);
        std::lock_guard lock(mu_);
        taken = send_locked(event, text, lost);
        tray = desktop::tray_status(state_);
    }
    store_tray(std::move(tray));
    report(lost);
    return taken;
}

void Hub::set_standing_banner(std::optional<Banner> banner) {
    std::vector<std::string> lost;
    {
        std::lock_guard lock(mu_);
        standing_banner_ = std::move(banner);
        if (session_banner_ || shown_banner_ == standing_banner_) return;
        shown_banner_ = standing_banner_;
        UiEvent event{ev::Banner{0, standing_banner_}};
        (void)send_locked(event, SeqText::of(event), lost);
    }
    report(lost);
}

void Hub::deliver_toasts_locked(std::vector<Toast> toasts, std::vector<std::string>& lost) {
    auto main = windows_.find(kMainWindow);
    std::size_t i = 0;
    if (main != windows_.end() && main->second.attached()) {
        Window& w = main->second;
        for (; i < toasts.size(); ++i) {
            w.seq = types::ui::next_seq(w.seq);
            UiEvent event{ev::Toast{w.seq, std::move(toasts[i])}};
            if (!w.events->send(event, SeqText::of(event).for_seq(w.seq))) {
                w.detach();
                lost.emplace_back(kMainWindow);
                toasts[i] = std::move(std::get<ev::Toast>(event).toast);
                break;
            }
        }
    }
    // What main did not take waits for its next subscribe.
    for (; i < toasts.size(); ++i) toasts_.push_back(std::move(toasts[i]));
}

void Hub::send_voice_off_locked(std::string_view label, Window& w, std::vector<std::string>& lost) {
    for (Toast const& t : voice_off_) {
        w.seq = types::ui::next_seq(w.seq);
        UiEvent event{ev::Toast{w.seq, t}};
        if (!w.events->send(event, SeqText::of(event).for_seq(w.seq))) {
            w.detach();
            lost.emplace_back(label);
            return;
        }
    }
}

void Hub::queue_toast(Toast toast) {
    std::vector<std::string> lost;
    {
        std::lock_guard lock(mu_);
        const bool notice = is_voice_off_notice(toast) && toast.ttl_ms != 0u;
        const bool withdraws =
            std::ranges::any_of(voice_off_, [&](Toast const& t) { return t.id == toast.id; });
        if (notice || withdraws) {
            std::erase_if(voice_off_, [&](Toast const& t) { return t.id == toast.id || t.key == toast.key; });
            // It can come before the microphone state it explains (voice stops after saying why).
            if (notice && state_.conn) voice_off_.push_back(toast);
            // The other pages name the reason too (main takes it below, with every toast).
            for (auto& [label, w] : windows_) {
                if (label == kMainWindow || !w.attached()) continue;
                w.seq = types::ui::next_seq(w.seq);
                UiEvent event{ev::Toast{w.seq, toast}};
                if (!w.events->send(event, SeqText::of(event).for_seq(w.seq))) {
                    w.detach();
                    lost.push_back(label);
                }
            }
        }
        auto main = windows_.find(kMainWindow);
        if (main != windows_.end() && main->second.attached()) {
            std::vector<Toast> one;
            one.push_back(std::move(toast));
            deliver_toasts_locked(std::move(one), lost);
        } else {
            // A newer toast takes an older one's place here too: what waits for the window is what
            // is true now (a withdrawal in place of the toast it takes down).
            std::erase_if(toasts_, [&](Toast const& t) { return t.id == toast.id; });
            toasts_.push_back(std::move(toast));
        }
    }
    report(lost);
}

void Hub::set_visible(std::string_view label, bool visible) {
    std::lock_guard lock(mu_);
    window_locked(label).visible = visible;
}

bool Hub::is_subscribed(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it != windows_.end() && it->second.attached();
}

void Hub::send_hot(HotFrame const& frame) {
    const std::string text = types::ui::serialize(frame);
    std::lock_guard lock(mu_);
    for (auto& [label, w] : windows_)
        if (w.visible && w.hot) (void)w.hot->send(frame, text);
}

void Hub::remove(std::string_view label) {
    std::lock_guard lock(mu_);
    if (auto it = windows_.find(label); it != windows_.end()) it->second.detach();
}

rt::WatchReceiver<TrayStatus> Hub::tray_status() const {
    return tray_tx_.subscribe();
}

void Hub::on_window_lost(WindowLost handler) {
    std::lock_guard lock(lost_mu_);
    on_lost_ = std::move(handler);
}

std::uint32_t Hub::last_seq(std::string_view label) const {
    std::lock_guard lock(mu_);
    auto it = windows_.find(label);
    return it == windows_.end() ? 0 : it->second.seq;
}

std::vector<Toast> Hub::waiting_toasts() const {
    std::lock_guard lock(mu_);
    return toasts_;
}

std::size_t Hub::queued_toasts() const {
    std::lock_guard lock(mu_);
    return toasts_.size();
}

void Hub::report(std::vector<std::string> const& lost) {
    if (lost.empty()) return;
    WindowLost handler;
    {
        std::lock_guard lock(lost_mu_);
        handler = on_lost_;
    }
    for (auto const& label : lost) {
        lg.info("window detached after a failed send", log::kv("label", label));
        if (handler) handler(label);
    }
}

void Hub::store_tray(TrayStatus status) {
    if (*tray_tx_.borrow() == status) return;
    tray_tx_.send(std::move(status));
}

}  // namespace mrm::desktop
