// The one way from the application to its web windows.
//
// The hub mirrors the displayed state (hub_state.hpp) and keeps, per window
// label, the window's ordered event sink, its lossy high-rate sink, its
// visibility and its own sequence number. Every event a window gets carries
// that window's next number (1, 2, … 4294967295, 1: never 0), so a page can
// tell a missed event from a stale one and resynchronise from a snapshot.
//
// One lock guards state, queued toasts and windows, and is held across the
// sends of one operation: on each window the numbers rise in the order the
// operations took the lock, and a snapshot holds exactly the events numbered
// before it. Sinks only hand text over to the shell; they never wait for a
// page. A window whose sink fails is detached and reported to the window-lost
// handler (outside the lock) so the shell can reload that page; its next
// subscribe gets a fresh snapshot.
#pragma once

#include <mrm/desktop/hub_state.hpp>
#include <mrm/rt/watch.hpp>
#include <mrm/types/ui/hot.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::desktop {

using types::ui::Banner;
using types::ui::HotFrame;
using types::ui::Toast;

// A window's ordered channel. `event` carries the window's number and `json`
// is its text ("type" and "seq" first); the shell's form sends the text, a
// test's form may keep the event. False when the window cannot take it.
class EventSink {
  public:
    virtual ~EventSink() = default;
    virtual bool send(UiEvent const& event, std::string_view json) = 0;
};

// A window's lossy high-rate channel; `json` is {"micLevel","ttsLevel","tts"}.
class HotSink {
  public:
    virtual ~HotSink() = default;
    virtual bool send(HotFrame const& frame, std::string_view json) = 0;
};

// The label whose toasts wait for its next subscribe.
inline constexpr std::string_view kMainWindow = "main";

// True when `a` comes after `b` on the numbering ring (1..4294967295), i.e.
// within half the ring ahead of it; every number is after 0. The pages use
// the same rule, so a wrap from 4294967295 to 1 reads as one step forward.
constexpr bool seq_after(std::uint32_t a, std::uint32_t b) noexcept {
    if (b == 0) return a != 0;
    if (a == 0) return false;
    constexpr std::uint64_t ring = 0xFFFF'FFFFull;
    const std::uint64_t d = (static_cast<std::uint64_t>(a) + ring - b) % ring;
    return d != 0 && d < ring / 2;
}

// An event's JSON rendered once with seq 0; for_seq puts a window's number in.
struct SeqText {
    std::string text;
    std::size_t digit = 0;  // where the 0 of "seq":0 stands

    static SeqText of(UiEvent const& event);  // the event's own seq is ignored
    [[nodiscard]] std::string for_seq(std::uint32_t seq) const;
};

class Hub {
  public:
    // Called with a window's label after its sink failed; runs outside the lock.
    using WindowLost = std::function<void(std::string const& label)>;

    explicit Hub(types::settings::Settings const& settings);
    Hub(Hub const&) = delete;
    Hub& operator=(Hub const&) = delete;

    // Sends a snapshot to the page's new channels and attaches them (the old
    // ones of the label are dropped). None when the snapshot could not be sent:
    // the window stays detached. The main window then gets the queued toasts.
    std::optional<UiEvent> subscribe(std::string_view label, std::unique_ptr<EventSink> events,
                                     std::unique_ptr<HotSink> hot);
    // A fresh snapshot for the label, also sent on its channel when attached.
    UiEvent resync(std::string_view label);
    // Applies the event (its seq is ignored), sends it to every attached window
    // and returns how many took it.
    std::size_t publish(UiEvent event);
    // A banner that stands while a condition lasts (the speech service in trouble); none takes it
    // down. A banner published by the session shows in its place until the session clears it.
    void set_standing_banner(std::optional<Banner> banner);
    // Shows the toast on the main page at once when it is attached; otherwise
    // (or when main's send fails) holds it for main's next subscribe. A notice
    // of why voice is off also reaches the other pages, and stands: every page
    // that subscribes or resyncs while voice stays off gets it after its
    // snapshot (the pages keep the reason past the toast; a snapshot has none).
    void queue_toast(Toast toast);
    void set_visible(std::string_view label, bool visible);
    [[nodiscard]] bool is_subscribed(std::string_view label) const;
    // To every visible attached window; failures are ignored and keep the sink.
    void send_hot(HotFrame const& frame);
    // Detaches the label (a page starts loading, a window is destroyed).
    void remove(std::string_view label);

    // The tray's view: woken only when the status differs.
    [[nodiscard]] rt::WatchReceiver<TrayStatus> tray_status() const;
    void on_window_lost(WindowLost handler);

    // Runs `f(state)` under the lock (e.g. checking the pending permission).
    template <class F>
    auto with_state(F&& f) const {
        std::lock_guard lock(mu_);
        return std::forward<F>(f)(std::as_const(state_));
    }

    // The window's last number (0: none yet, or unknown label).
    [[nodiscard]] std::uint32_t last_seq(std::string_view label) const;
    [[nodiscard]] std::size_t queued_toasts() const;
    // The toasts waiting for main, oldest first.
    [[nodiscard]] std::vector<Toast> waiting_toasts() const;

  private:
    friend struct HubTestAccess;  // tests set a window's number near the wrap

    struct Window {
        std::unique_ptr<EventSink> events;
        std::unique_ptr<HotSink> hot;
        std::uint32_t seq = 0;
        bool visible = true;
        [[nodiscard]] bool attached() const { return events != nullptr; }
        void detach() {
            events.reset();
            hot.reset();
        }
    };
    struct Frozen {
        std::shared_ptr<SessionSnapshot const> state;
        SeqText json;
    };
    using Windows = std::map<std::string, Window, std::less<>>;

    Window& window_locked(std::string_view label);
    Frozen const& frozen_locked();
    // Sends the toasts to every attached window; those main did not take go
    // back to the queue.
    void deliver_toasts_locked(std::vector<Toast> toasts, std::vector<std::string>& lost);
    // Sends the standing voice-off notices to one window, after its snapshot.
    void send_voice_off_locked(std::string_view label, Window& w, std::vector<std::string>& lost);
    // Applies the event and sends it to every attached window; returns how many took it.
    std::size_t send_locked(UiEvent& event, SeqText const& text, std::vector<std::string>& lost);
    void report(std::vector<std::string> const& lost);
    void store_tray(TrayStatus status);

    mutable std::mutex mu_;
    SessionSnapshot state_;
    std::optional<Frozen> frozen_;
    std::uint32_t composer_ids_ = 0;  // the last number given to composer words
    std::vector<Toast> toasts_;
    std::vector<Toast> voice_off_;  // the standing notices of why voice is off
    std::optional<Banner> session_banner_;
    std::optional<Banner> standing_banner_;
    std::optional<Banner> shown_banner_;  // what the pages show: the session's, else the standing one
    Windows windows_;

    rt::WatchSender<TrayStatus> tray_tx_;

    mutable std::mutex lost_mu_;
    WindowLost on_lost_;
};

}  // namespace mrm::desktop
