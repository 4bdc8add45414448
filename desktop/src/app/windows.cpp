/*
 * Runs the desktop side of the app: the main window, the floating widget, the tray and the global
 * shortcuts, on top of the GTK shell. start builds them in order and spawns tasks that follow the
 * settings and the hub's status. Shell events arrive through wire_events and change the shared
 * State under its locks; the shell, the hub, widget.json and the tray marks are then brought in
 * line. Changes of input mode, mute and connection are not applied here but sent as intents to the
 * settings and the session, and come back through the hub's status. Page commands reach the
 * windows through WindowsSlot.
 */
#include "app/windows.hpp"
#include <mrm/input/ptt/keys.hpp>
#include <mrm/log/log.hpp>
#include <mrm/rt/timer.hpp>

#include <fmt/format.h>

#include <mutex>
#include <utility>

namespace mrm::desktop::app {
namespace {

namespace geo = shell::geo;
using types::ui::WidgetMode;

log::Logger const& windows_log() {
    static log::Logger const l("murmel_lib::windows");
    return l;
}
log::Logger const& lg_keys() {
    static log::Logger const l("murmel_lib::shortcuts");
    return l;
}
log::Logger const& lg_tray() {
    static log::Logger const l("murmel_lib::tray");
    return l;
}
log::Logger const& lg_actors() {
    static log::Logger const l("murmel_lib::actors");
    return l;
}

constexpr std::string_view kWidget = "widget";
constexpr std::string_view kMain = "main";

// Names for the log. The last return is reached only by a value outside the enum.
char const* action_name(ShortcutAction a) {
    switch (a) {
        case ShortcutAction::ToggleWidget:
            return "ToggleWidget";
        case ShortcutAction::ToggleMode:
            return "ToggleMode";
        case ShortcutAction::MuteMic:
            return "MuteMic";
    }
    return "?";
}

// One mapping serves both axes: Left and Top are the Start side, Right and Bottom the End side. No
// edge stays no side.
std::optional<geo::Side> side_of(std::optional<Edge> e) {
    if (!e) return std::nullopt;
    return (*e == Edge::Left || *e == Edge::Top) ? geo::Side::Start : geo::Side::End;
}

}  // namespace

geo::Anchor anchor_of(WidgetPlacement const& p) {
    return geo::Anchor{p.fx, p.fy, side_of(p.edge_x), side_of(p.edge_y)};
}

// The reverse of anchor_of: Right becomes End there and Right again here. Version, monitor, mode
// and visible are left alone, so callers set mode and monitor themselves.
void apply_anchor(WidgetPlacement& p, geo::Anchor const& a) {
    p.fx = a.fx;
    p.fy = a.fy;
    p.edge_x = a.x ? std::optional(*a.x == geo::Side::Start ? Edge::Left : Edge::Right) : std::nullopt;
    p.edge_y = a.y ? std::optional(*a.y == geo::Side::Start ? Edge::Top : Edge::Bottom) : std::nullopt;
}

// A setting that is absent or does not parse shows the right Alt key's label, so the menu has a
// key name to show in either case.
std::string ptt_key_label(std::optional<std::string_view> ptt_key) {
    auto key = input::ptt::keys::parse_ptt_setting(ptt_key);
    return key ? key->label() : input::ptt::kRightAlt.label();
}

std::string ptt_menu_label(std::optional<std::string> const& ptt_key) {
    return fmt::format("Push-to-talk (hold {})",
                       ptt_key_label(ptt_key ? std::optional<std::string_view>(*ptt_key) : std::nullopt));
}

// Builds the menu as it stands before any status is known: not connected, hands-free, unmuted,
// widget hidden. The ids tie it to the rest of the class: on_tray_menu compares them, and
// update_tray, sync_widget_item and the settings task address items by them. An id has to be
// changed in all those places together.
std::vector<shell::TrayItem> tray_menu(std::string const& ptt_label,
                                       types::settings::ShortcutSettings const& keys,
                                       std::string const& build_label) {
    using K = shell::TrayItem::Kind;
    auto item = [](std::string id, std::string label, K kind, bool enabled, bool checked,
                   std::string accel = {}) {
        shell::TrayItem t;
        t.id = std::move(id);
        t.label = std::move(label);
        t.kind = kind;
        t.enabled = enabled;
        t.checked = checked;
        t.accel = std::move(accel);
        return t;
    };
    auto sep = [&] { return item("", "", K::Separator, true, false); };
    return {
        item("hdr", "murmel \xc2\xb7 not connected", K::Item, false, false),
        sep(),
        item("mode_hf", "Hands-free", K::Check, true, true),
        item("mode_ptt", ptt_label, K::Check, true, false),
        item("mute", "Mute microphone", K::Check, true, false, keys.mute_mic),
        sep(),
        item("widget", "Show floating widget", K::Check, true, false, keys.toggle_widget),
        item("open", "Open murmel", K::Item, true, false),
        item("settings", "Settings", K::Item, true, false),
        sep(),
        item("disconnect", "Disconnect", K::Item, false, false),
        item("quit", "Quit murmel", K::Item, true, false),
        sep(),
        item("build-info", build_label, K::Item, false, false),
    };
}

// When both are needed, save_mu is taken before mu, as save_placement does; the reverse order
// could deadlock. The mutexes are not recursive, so methods that lock mu themselves must be called
// with it released.
struct DesktopWindows::State {
    std::mutex mu;  // held only for reads and writes of the fields, never across a shell call
    // Saves of widget.json one at a time, each taking the state once it has its turn: a save that
    // read an older state never lands after a newer one (a show and a session's hide at once).
    std::mutex save_mu;
    // The live placement. Its visible field is not kept up to date here; save_placement works it
    // out from shown and for_session.
    WidgetPlacement placement;
    // Goes up with each reported move, so that only the task started by the last move of a drag
    // goes on to settle the widget.
    std::uint64_t move_generation = 0;
    // The last rectangle set by this class. settle_widget compares it with the real one to tell
    // our own moves from the user's.
    std::optional<geo::Rect> applied_rect;
    bool shown = false;
    // True while the widget was shown with focus and may be activated. Losing focus or hiding
    // clears it and makes the window non-activating again.
    bool focus_mode = false;
    // Shown by a session rather than by the user: it leaves once that session has ended.
    bool for_session = false;
    // Each show and hide calls off a pending leave: the leave acts only on its own generation.
    std::uint64_t leave_generation = 0;

    std::mutex keys_mu;
    // Only shortcuts whose grab succeeded are listed, in the shell's parsed form, with the action
    // each one triggers.
    std::vector<std::pair<shell::Shortcut, ShortcutAction>> registered;

    std::atomic<bool> main_shown{false};
    std::atomic<bool> main_painted{false};
    // Stays false when the tray could not be built; the tray updates made after a click or a
    // change of the widget are then skipped.
    bool tray_built = false;
};

// cfg_.placement remains as loaded, and start reads its choices from there. Later changes go to
// the State's copy.
DesktopWindows::DesktopWindows(shell::GtkShell& shell, WindowsConfig config)
    : shell_(shell), cfg_(std::move(config)), st_(std::make_unique<State>()) {
    st_->placement = cfg_.placement;
}

// Defined here because the unique_ptr needs the complete State to delete it.
DesktopWindows::~DesktopWindows() = default;

std::expected<std::shared_ptr<DesktopWindows>, std::string> DesktopWindows::start(shell::GtkShell& shell,
                                                                                  WindowsConfig config) {
    // Shared ownership has to exist before any event or task runs, since they use shared_from_this
    // and weak_from_this.
    auto self = std::shared_ptr<DesktopWindows>(new DesktopWindows(shell, std::move(config)));
    // The handlers are set before the windows are built, so events raised while building already
    // find them.
    self->wire_events();
    if (auto r = shell.build_main(); !r) return std::unexpected("the main window: " + r.error());
    auto mode = self->cfg_.placement.mode;
    if (auto r = shell.build_widget(mode); !r) return std::unexpected("the widget window: " + r.error());
    // The widget starts out unable to take the focus. show lifts this only for a show that asks
    // for focus.
    shell.set_no_activate(kWidget, true);

    // The widget's first place: the monitor it was on, else the primary one, else the first.
    auto mons = shell.monitors();
    // With no monitor listed there is nothing to place against, and the widget is built without a
    // place from here.
    if (!mons.list.empty()) {
        std::optional<std::size_t> pick;
        if (auto const& name = self->cfg_.placement.monitor)
            for (std::size_t i = 0; i < mons.list.size() && !pick; ++i)
                if (mons.list[i].name == *name) pick = i;
        // The saved monitor may be gone. For the list "A", "B" and a saved "B" the loop picks 1;
        // for a saved "C" it picks none, and the primary or index 0 is used. Index 0 exists
        // because the list is not empty.
        if (!pick) pick = mons.primary.value_or(0);
        auto rect = geo::initial_rect(anchor_of(self->cfg_.placement), mode, mons.list[*pick].area);
        self->apply_geometry(rect);
    }

    self->build_tray();
    auto settings = self->cfg_.settings.subscribe().borrow();
    self->register_all(settings->shortcuts);
    // Later changes of the shortcut texts register all three again; the push-to-talk key's
    // name in the tray follows its setting.
    rt::spawn(
        self->cfg_.runtime->executor(),
        // Weak: a waiting task must not keep the windows (and through them the hub) alive.
        [](std::weak_ptr<DesktopWindows> weak, rt::WatchReceiver<types::settings::Settings> rx,
           types::settings::ShortcutSettings last, std::optional<std::string> ptt) -> rt::Task<void> {
            for (;;) {
                auto r = co_await rx.changed();
                if (!r) co_return;
                // The strong pointer lives for one pass of the loop and is dropped before the next
                // wait.
                auto w = weak.lock();
                if (!w) co_return;
                auto now = rx.borrow_and_update();
                // The settings carry much more than shortcuts. Comparing with the last set avoids
                // releasing and grabbing the keys again for an unrelated change.
                if (!(now->shortcuts == last)) {
                    last = now->shortcuts;
                    w->register_all(last);
                    // The menu names the keys that act, not those of the start.
                    w->shell_.tray_accel("mute", last.mute_mic);
                    w->shell_.tray_accel("widget", last.toggle_widget);
                }
                if (now->input.ptt_key != ptt) {
                    ptt = now->input.ptt_key;
                    w->shell_.tray_label("mode_ptt", ptt_menu_label(ptt));
                }
            }
        }(std::weak_ptr<DesktopWindows>(self), self->cfg_.settings.subscribe(), settings->shortcuts,
                                                                                   settings->input.ptt_key));

    // A background start leaves the main window hidden; it can still be opened from the tray or by
    // a command.
    if (!self->cfg_.background) self->show_main();
    // A saved visible means the user had the widget up, so it returns as the user's own, without
    // taking the focus.
    if (self->cfg_.placement.visible) self->show_widget(false);
    self->follow_connections();
    return self;
}

// Turns the hub's status into start and end calls. As (in session, connected): (no, no), (yes,
// yes) starts; (yes, no), (yes, yes) is a reconnect and does nothing; (no, no) ends and arms the
// next start. The task's data is passed as coroutine parameters, which are kept in its frame,
// whereas captures would go with the temporary lambda.
void DesktopWindows::follow_connections() {
    // A session that starts shows the widget, when the settings say so; its agent restarting is
    // no new session. A session that ends takes the widget it brought up along, after a while.
    rt::spawn(cfg_.runtime->executor(),
              [](std::weak_ptr<DesktopWindows> weak, rt::WatchReceiver<TrayStatus> rx) -> rt::Task<void> {
                  bool in_session = false;
                  bool started = false;
                  {
                      // Seeded from the current status, so a connection that already exists at
                      // this point is not taken for a new session.
                      auto first = rx.borrow_and_update();
                      in_session = first->in_session;
                      started = first->connected;
                  }
                  for (;;) {
                      auto r = co_await rx.changed();
                      if (!r) co_return;
                      auto w = weak.lock();
                      if (!w) co_return;
                      bool now_in = false;
                      bool now_connected = false;
                      {
                          auto now = rx.borrow_and_update();
                          now_in = now->in_session;
                          now_connected = now->connected;
                      }
                      // The end is handled before the start, because clearing started is what lets
                      // the next connection count as a new session.
                      if (in_session && !now_in) {
                          started = false;
                          w->on_session_ended();
                      }
                      in_session = now_in;
                      if (now_connected && !started) {
                          started = true;
                          w->on_session_started();
                      }
                  }
              }(weak_from_this(), cfg_.hub->tray_status()));
}

void DesktopWindows::on_session_started() {
    // Read at the moment the session starts, so a changed setting applies from the next session
    // on.
    if (!cfg_.settings.subscribe().borrow()->widget.show_on_connect) return;
    show_widget_for_session();
}

void DesktopWindows::on_session_ended() {
    std::uint64_t g = 0;
    {
        std::lock_guard lock(st_->mu);
        if (!st_->shown || !st_->for_session) return;  // the user's widget stays
        // Claims a generation for this leave. With the counter at 4 the task gets 5; a show or
        // hide in the meantime makes it 6, and the task then finds 6 != 5 and does nothing.
        g = ++st_->leave_generation;
    }
    // The widget shows the ended session for a moment (what happened, that it was saved), then
    // leaves, unless the user took it over or another session began meanwhile.
    rt::spawn(cfg_.runtime->executor(),
              [](std::weak_ptr<DesktopWindows> weak, rt::Runtime* runtime, std::chrono::milliseconds linger,
                 std::uint64_t g) -> rt::Task<void> {
                  co_await rt::sleep_for(runtime->clock(), linger);
                  // The windows may have gone away during the wait, so they are looked up again
                  // afterwards.
                  auto w = weak.lock();
                  if (!w) co_return;
                  {
                      std::lock_guard lock(w->st_->mu);
                      if (w->st_->leave_generation != g || !w->st_->for_session || !w->st_->shown) co_return;
                  }
                  // A new session does not raise the generation when the widget is already shown,
                  // because show_widget_for_session returns early. The hub therefore has to be
                  // asked as well.
                  if (w->cfg_.hub->tray_status().borrow()->in_session) co_return;
                  windows_log().info("widget: hidden, the session that showed it has ended");
                  // Called after the lock's scope has closed, since hide_widget locks mu itself.
                  w->hide_widget();
              }(weak_from_this(), cfg_.runtime, cfg_.widget_linger, g));
}

// Connects shell events to this object. The handlers hold a plain this, so the object has to live
// for as long as the shell may call them. Work that waits is spawned with a shared or weak pointer
// instead.
void DesktopWindows::wire_events() {
    shell::ShellEvents ev;
    ev.page_load = [this](std::string_view label, shell::LoadPhase phase, std::string const&) {
        // A reloaded page must not keep the channels of the page it replaces.
        if (phase == shell::LoadPhase::Started) cfg_.hub->remove(label);
    };
    ev.first_paint = [this](std::string_view label) {
        if (label == kMain) on_main_painted();
    };
    ev.close_requested = [this](std::string_view label) {
        if (label == kMain) {
            // Hidden, the window comes back through the tray; with no tray host on this desktop
            // it would be lost until the next start, so it is minimized and stays in the window list.
            if (!shell_.tray_registered()) {
                windows_log().info("main window closed without a tray host: minimized, not hidden");
                shell_.minimize(kMain);
                return;
            }
            shell_.hide(kMain);
            // The hub is told as well, so that it knows the page is out of sight.
            cfg_.hub->set_visible(kMain, false);
        } else if (label == kWidget) {
            // Closing the widget takes the same path as hiding it, which keeps the saved state and
            // the tray mark right.
            hide_widget();
        }
    };
    ev.widget_moved = [this] { on_widget_moved(); };
    ev.widget_focus_lost = [this] {
        bool was = false;
        {
            std::lock_guard lock(st_->mu);
            // exchange reads and clears the flag in one step under the lock; the shell call
            // follows once the lock is free.
            was = std::exchange(st_->focus_mode, false);
        }
        if (was) shell_.set_no_activate(kWidget, true);
    };
    ev.shortcut = [this](shell::Shortcut const& s, bool pressed) { on_shortcut(s, pressed); };
    ev.tray_menu = [this](std::string_view id) { on_tray_menu(id); };
    // A left click on the icon does what the menu's widget entry does; a double click opens murmel.
    ev.tray_click = [this] { on_tray_menu("widget"); };
    ev.tray_double_click = [this] { show_main(); };
    // A new monitor scale: the mode's size again, its corner kept, once the change has settled.
    ev.widget_scale_changed = [this] {
        rt::spawn(cfg_.runtime->executor(), [](std::shared_ptr<DesktopWindows> w) -> rt::Task<void> {
            co_await rt::sleep_for(w->cfg_.runtime->clock(), std::chrono::milliseconds(50));
            WidgetMode mode;
            {
                std::lock_guard lock(w->st_->mu);
                // The mode is read after the wait, so a mode change made during it is respected.
                mode = w->st_->placement.mode;
            }
            (void)w->set_widget_mode(mode);
        }(shared_from_this()));
    };
    shell_.set_events(std::move(ev));
}

// ---- main window

void DesktopWindows::show_main() {
    // Also serves as the way back from a hidden window: both the shell and the hub are told,
    // undoing what the close handler did.
    shell_.show(kMain, true);
    cfg_.hub->set_visible(kMain, true);
}

std::int64_t DesktopWindows::ms_since_start() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 cfg_.started)
        .count();
}

// The window shows the page's splash from its first frames, before the app's own screen is drawn.
void DesktopWindows::on_main_painted() {
    // Reached from the first paint and from on_ui_ready, whichever comes first. exchange stands
    // first in the test so that a background start marks the paint too, though it logs nothing.
    if (st_->main_painted.exchange(true) || cfg_.background) return;
    windows_log().info("main window ready (first paint)", log::kv("shown", shell_.is_visible(kMain)),
                       log::kv("ms", ms_since_start()));
}

void DesktopWindows::on_ui_ready() {
    // A hidden widget's page waits for the main page's first screen (showing it loads it at once).
    shell_.load_pages();
    on_main_painted();  // its screen is drawn, so its first frames were (if their report was lost)
    if (st_->main_shown.exchange(true)) return;
    if (cfg_.background) return;
    windows_log().info("main page ready (its first screen drawn)", log::kv("shown", shell_.is_visible(kMain)),
                       log::kv("ms", ms_since_start()));
}

// ---- widget

void DesktopWindows::apply_geometry(geo::Rect rect) {
    {
        std::lock_guard lock(st_->mu);
        // Recorded before the window is placed, so that when the move is reported back,
        // settle_widget recognizes it as ours and leaves it alone.
        st_->applied_rect = rect;
    }
    shell_.place(kWidget, rect);
}

void DesktopWindows::save_placement() {
    if (cfg_.placement_trouble.held) return;  // logged once at load: the file stays as it is
    // Held through the file write, so saves go one after another; mu is held only for the copy, so
    // other work does not wait on the disk.
    std::lock_guard turn(st_->save_mu);
    WidgetPlacement p;
    {
        std::lock_guard lock(st_->mu);
        p = st_->placement;
        // A widget brought up by a session is saved as not visible, so the next start does not
        // open it as if the user had asked.
        p.visible = st_->shown && !st_->for_session;
    }
    // app:: is needed because the member of the same name hides the free function. A held file was
    // already turned away above, so the default trouble is enough.
    if (auto r = app::save_placement(cfg_.widget_file, p); !r)
        windows_log().warn("widget.json: " + r.error());
}

// The user's show. Called while a session's widget is up, it clears for_session and so makes the
// widget stay after the session.
void DesktopWindows::show_widget(bool focus) {
    show(focus, false);
}

void DesktopWindows::show_widget_for_session() {
    {
        std::lock_guard lock(st_->mu);
        // A widget that is already up keeps its owner: the user's is not turned into the
        // session's, which would make it leave at the session's end.
        if (st_->shown) return;
    }
    windows_log().info("widget: shown for a session");
    show(false, true);
}

// The common path of both kinds of show. The state changes first under the lock, then the shell
// and the hub follow, and the save and the tray mark come last because they read the new state.
void DesktopWindows::show(bool focus, bool for_session) {
    {
        std::lock_guard lock(st_->mu);
        st_->shown = true;
        st_->for_session = for_session;
        ++st_->leave_generation;
        // Set but not cleared here: a later show without focus leaves the focus mode of an earlier
        // one in place until focus is lost or the widget is hidden.
        if (focus) st_->focus_mode = true;
    }
    windows_log().info("widget: show requested", log::kv("focus", focus),
                       log::kv("subscribed", cfg_.hub->is_subscribed(kWidget)));
    // The window must be allowed to activate before it is shown with focus, or it could not take
    // it.
    if (focus) shell_.set_no_activate(kWidget, false);
    shell_.show(kWidget, focus);
    windows_log().info("widget: window shown", log::kv("focus", focus));
    cfg_.hub->set_visible(kWidget, true);
    save_placement();
    sync_widget_item();
}

void DesktopWindows::hide_widget() {
    bool focus_mode = false;
    {
        std::lock_guard lock(st_->mu);
        // Taken before it is cleared below, because it decides afterwards whether the window has
        // to be made non-activating again.
        focus_mode = st_->focus_mode;
        st_->shown = false;
        st_->focus_mode = false;
        // Cleared so that the next show decides anew whom the widget belongs to.
        st_->for_session = false;
        ++st_->leave_generation;
    }
    windows_log().info("widget: hide requested");
    shell_.hide(kWidget);
    if (focus_mode) shell_.set_no_activate(kWidget, true);
    cfg_.hub->set_visible(kWidget, false);
    save_placement();
    sync_widget_item();
}

std::expected<WidgetMode, std::string> DesktopWindows::set_widget_mode(WidgetMode mode) {
    // Without geometry nothing is changed, saved or published, and the caller gets the error.
    auto g = shell_.geometry(kWidget);
    if (!g) return std::unexpected("widget geometry unavailable");
    // The new rectangle is derived from where the window is now, not from the saved anchor. The
    // anchor is then computed back from that rectangle, so the saved placement matches what is on
    // screen.
    auto rect = geo::mode_change_rect(g->outer, mode, g->monitor.area);
    apply_geometry(rect);
    {
        std::lock_guard lock(st_->mu);
        apply_anchor(st_->placement, geo::anchor_of(rect, g->monitor.area));
        st_->placement.mode = mode;
        st_->placement.monitor = g->monitor.name;
    }
    save_placement();
    // Published even when the mode is the same as before, as happens after a change of monitor
    // scale.
    cfg_.hub->publish(types::ui::ev::WidgetMode{0, mode});
    return mode;
}

// Moves at 0, 40 and 80 ms get generations 1, 2 and 3. The first two tasks wake at 150 and 190 ms,
// find 3 and stop; the third wakes at 230 ms and settles the widget.
void DesktopWindows::on_widget_moved() {
    std::uint64_t g = 0;
    {
        std::lock_guard lock(st_->mu);
        g = ++st_->move_generation;
    }
    // A drag settles once, shortly after its last move.
    rt::spawn(cfg_.runtime->executor(),
              [](std::shared_ptr<DesktopWindows> w, std::uint64_t g) -> rt::Task<void> {
                  co_await rt::sleep_for(w->cfg_.runtime->clock(), std::chrono::milliseconds(150));
                  {
                      std::lock_guard lock(w->st_->mu);
                      if (w->st_->move_generation != g) co_return;
                  }
                  w->settle_widget();
              }(shared_from_this(), g));
}

void DesktopWindows::settle_widget() {
    auto g = shell_.geometry(kWidget);
    if (!g) return;
    WidgetMode mode;
    {
        std::lock_guard lock(st_->mu);
        // Without this check a window placed by us would be settled again on its own move report.
        if (st_->applied_rect && *st_->applied_rect == g->outer) return;  // our own move
        mode = st_->placement.mode;
    }
    // Settling may change the mode as well as the rectangle, so both are taken from the result
    // below.
    auto settled = geo::settle(g->outer, mode, g->monitor.area);
    // The window is placed only if settling moved it. The report of that move waits 150 ms before
    // it is judged, which leaves time to record the rectangle just below.
    if (!(settled.rect == g->outer)) shell_.place(kWidget, settled.rect);
    {
        std::lock_guard lock(st_->mu);
        st_->applied_rect = settled.rect;
        apply_anchor(st_->placement, geo::anchor_of(settled.rect, g->monitor.area));
        st_->placement.mode = settled.mode;
        st_->placement.monitor = g->monitor.name;
    }
    save_placement();
    // Pages are told only of a real mode change; a plain drag just saves the new place.
    if (settled.mode != mode) cfg_.hub->publish(types::ui::ev::WidgetMode{0, settled.mode});
}

// ---- tray

void DesktopWindows::build_tray() {
    auto settings = cfg_.settings.subscribe().borrow();
    auto items = tray_menu(ptt_menu_label(settings->input.ptt_key), settings->shortcuts, cfg_.build_label);
    if (auto r = shell_.build_tray(std::move(items), 0, "murmel \xe2\x80\x94 not connected"); !r) {
        // A desktop without a tray still has the windows and the shortcuts.
        lg_tray().warn("tray unavailable: " + r.error());
        return;
    }
    st_->tray_built = true;
    auto rx = cfg_.hub->tray_status();
    // The menu was built with fixed starting marks, so the current status is applied once before
    // the task waits for changes.
    update_tray(*rx.borrow());
    rt::spawn(cfg_.runtime->executor(),
              [](std::weak_ptr<DesktopWindows> weak, rt::WatchReceiver<TrayStatus> rx) -> rt::Task<void> {
                  for (;;) {
                      auto r = co_await rx.changed();
                      if (!r) co_return;
                      auto w = weak.lock();
                      if (!w) co_return;
                      auto now = rx.borrow_and_update();
                      w->update_tray(*now);
                  }
              }(weak_from_this(), std::move(rx)));
}

// Applies one status to the icon, tooltip and items. The widget's mark is not part of it, as it
// comes from State through sync_widget_item. The look's number is passed on as the icon's number,
// so the order of its values matters to the shell.
void DesktopWindows::update_tray(TrayStatus const& s) {
    shell_.tray_icon(static_cast<std::uint8_t>(s.look));
    shell_.tray_tooltip(s.tooltip);
    shell_.tray_label("hdr", s.header);
    shell_.tray_check("mode_hf", s.mode == types::ui::InputMode::Handsfree);
    shell_.tray_check("mode_ptt", s.mode == types::ui::InputMode::Ptt);
    shell_.tray_check("mute", s.muted);
    shell_.tray_enable("disconnect", s.can_disconnect);
}

// Reads shown afresh instead of taking it as an argument, so the mark follows the latest state
// even when shows and hides overlap.
void DesktopWindows::sync_widget_item() {
    bool shown = false;
    {
        std::lock_guard lock(st_->mu);
        shown = st_->shown;
    }
    if (st_->tray_built) shell_.tray_check("widget", shown);
}

// Runs an operation in the background; a failure is logged and goes no further. op is a parameter
// of the coroutine and so stays in its frame until the operation is done, which the operations
// need because they use their captures while suspended.
void DesktopWindows::spawn_intent(std::string name,
                                  std::function<rt::Task<std::expected<void, CmdError>>()> op) {
    rt::spawn(
        cfg_.runtime->executor(),
        [](std::string name, std::function<rt::Task<std::expected<void, CmdError>>()> op) -> rt::Task<void> {
            auto r = co_await op();
            if (!r) lg_actors().info("intent failed: " + r.error().message, log::kv("intent", name));
        }(std::move(name), std::move(op)));
}

namespace {
std::function<rt::Task<std::expected<void, CmdError>>()> set_mode_op(settings::SettingsHandle settings,
                                                                     session::SessionHandle session,
                                                                     types::ui::InputMode mode) {
    return [settings, session, mode]() -> rt::Task<std::expected<void, CmdError>> {
        // The setting first, as the set_mode command does: the session follows a saved mode.
        json::Value patch = {{"input", {{"mode", mode == types::ui::InputMode::Ptt ? "ptt" : "handsfree"}}}};
        settings::Reply saved = co_await settings.update(std::move(patch));
        // If the setting cannot be saved, the session is not told, so it does not run in a mode
        // the settings lack.
        if (!saved) co_return std::unexpected(CmdError::internal(saved.error()));
        types::ui::UiCommand c = types::ui::cmd::SetMode{mode};
        co_return co_await session.send_command(std::move(c));
    };
}
std::function<rt::Task<std::expected<void, CmdError>>()> command_op(session::SessionHandle session,
                                                                    types::ui::UiCommand command) {
    return [session, command]() -> rt::Task<std::expected<void, CmdError>> {
        // The captured command is const inside this lambda, so a copy is made that can be moved
        // from.
        types::ui::UiCommand c = command;
        co_return co_await session.send_command(std::move(c));
    };
}
}  // namespace

// Handles a menu entry by its id from tray_menu; a left click on the icon also comes here as
// "widget". Mode and mute are only requested here, and their marks change once the hub reports the
// new state.
void DesktopWindows::on_tray_menu(std::string_view id) {
    if (id == "mode_hf") {
        spawn_intent("set_mode", set_mode_op(cfg_.settings, cfg_.session, types::ui::InputMode::Handsfree));
    } else if (id == "mode_ptt") {
        spawn_intent("set_mode", set_mode_op(cfg_.settings, cfg_.session, types::ui::InputMode::Ptt));
    } else if (id == "mute") {
        // The request is the opposite of the hub's state at the click: an open microphone sends
        // MicMute with true, a muted one with false.
        bool muted = cfg_.hub->with_state([](auto const& s) { return s.mic == types::ui::MicState::Muted; });
        spawn_intent("set_mute", command_op(cfg_.session, types::ui::cmd::MicMute{!muted}));
    } else if (id == "widget") {
        bool shown = false;
        {
            std::lock_guard lock(st_->mu);
            shown = st_->shown;
        }
        if (shown)
            hide_widget();
        else
            show_widget(false);
    } else if (id == "open") {
        show_main();
    } else if (id == "settings") {
        // The window is brought up before its page is sent to the settings screen.
        show_main();
        cfg_.hub->publish(types::ui::ev::Navigate{0, types::ui::Screen::Settings});
    } else if (id == "disconnect") {
        spawn_intent("disconnect", command_op(cfg_.session, types::ui::cmd::Disconnect{}));
    } else if (id == "quit") {
        if (cfg_.quit) cfg_.quit();
    } else {
        lg_tray().debug("unknown tray menu id", log::kv("id", std::string(id)));
    }
    // A click on a check item flips its mark by itself: put the marks back as the state says.
    if (st_->tray_built) update_tray(*cfg_.hub->tray_status().borrow());
    // Needed as well as update_tray, which does not cover the widget's item; this also corrects
    // its mark after a click on any other entry.
    sync_widget_item();
}

// ---- shortcuts

std::vector<std::string> DesktopWindows::register_all(types::settings::ShortcutSettings const& texts) {
    // Replaces the whole set: release the old keys, grab the new ones, then store those that
    // worked. The returned texts are the ones that did not parse or could not be grabbed.
    std::vector<std::pair<shell::Shortcut, ShortcutAction>> old;
    {
        std::lock_guard lock(st_->keys_mu);
        // The list is empty from here until the new keys are stored, so a press that arrives in
        // between finds no action and is only logged.
        old.swap(st_->registered);
    }
    // The lock is not held while the shell grabs: a key press handled meanwhile must not wait.
    for (auto const& [s, _] : old) shell_.ungrab(s);
    std::vector<std::string> failed;
    std::vector<std::pair<shell::Shortcut, ShortcutAction>> added;
    // Points into texts, which outlives this loop. The order fixes which shortcut is grabbed
    // first.
    std::pair<std::string const*, ShortcutAction> const wanted[] = {
        {&texts.toggle_widget, ShortcutAction::ToggleWidget},
        {&texts.toggle_mode, ShortcutAction::ToggleMode},
        {&texts.mute_mic, ShortcutAction::MuteMic}};
    for (auto const& [text, action] : wanted) {
        auto parsed = shell::parse_shortcut(*text);
        if (!parsed) {
            lg_keys().warn("invalid global shortcut", log::kv("shortcut", *text));
            failed.push_back(*text);
            // One bad shortcut does not stop the others: with toggle_mode unreadable, the widget
            // and mute keys are still registered and only its text is returned.
            continue;
        }
        if (auto r = shell_.grab(*parsed); !r) {
            lg_keys().warn("global shortcut unavailable: " + r.error(), log::kv("shortcut", *text));
            failed.push_back(*text);
            continue;
        }
        added.emplace_back(*parsed, action);
    }
    {
        std::lock_guard lock(st_->keys_mu);
        for (auto& a : added) st_->registered.push_back(std::move(a));
    }
    return failed;
}

void DesktopWindows::on_shortcut(shell::Shortcut const& shortcut, bool pressed) {
    if (!pressed) return;  // a shortcut acts on the press
    std::optional<ShortcutAction> action;
    {
        // The action is copied out and the lock released before it runs, so register_all is not
        // held up by it.
        std::lock_guard lock(st_->keys_mu);
        for (auto const& [s, a] : st_->registered)
            if (s == shortcut) action = a;
    }
    if (!action) {
        lg_keys().warn("global shortcut fired but is not registered here",
                       log::kv("shortcut", shortcut.text()));
        return;
    }
    lg_keys().info("global shortcut pressed", log::kv("action", action_name(*action)));
    switch (*action) {
        // Unlike the tray's entry, the shortcut shows the widget with focus, so it can be used
        // from the keyboard straight away.
        case ShortcutAction::ToggleWidget: {
            bool shown = false;
            {
                std::lock_guard lock(st_->mu);
                shown = st_->shown;
            }
            if (shown)
                hide_widget();
            else
                show_widget(true);
            break;
        }
        case ShortcutAction::ToggleMode: {
            // The current mode is taken from the hub's state; hands-free asks for push-to-talk,
            // and anything else asks for hands-free.
            auto mode = cfg_.hub->with_state([](auto const& s) { return s.mode; });
            auto other = mode == types::ui::InputMode::Handsfree ? types::ui::InputMode::Ptt
                                                                 : types::ui::InputMode::Handsfree;
            spawn_intent("set_mode", set_mode_op(cfg_.settings, cfg_.session, other));
            break;
        }
        case ShortcutAction::MuteMic: {
            bool muted =
                cfg_.hub->with_state([](auto const& s) { return s.mic == types::ui::MicState::Muted; });
            spawn_intent("set_mute", command_op(cfg_.session, types::ui::cmd::MicMute{!muted}));
            break;
        }
    }
}

// ---- the commands' side

void WindowsSlot::set(std::shared_ptr<DesktopWindows> w) {
    std::lock_guard lock(mu_);
    w_ = std::move(w);
}

std::shared_ptr<DesktopWindows> WindowsSlot::get() const {
    // The returned copy keeps the windows alive for the caller's whole call, even if the slot is
    // set to something else meanwhile.
    std::lock_guard lock(mu_);
    return w_;
}

// Builds callbacks that hold the slot and look up the windows on each call, so they can be handed
// out before the windows exist. With an empty slot the plain actions do nothing.
WindowControl WindowsSlot::control(std::shared_ptr<WindowsSlot> self) const {
    WindowControl c;
    c.main_ready = [self] {
        if (auto w = self->get()) w->on_ui_ready();
    };
    c.show_main = [self] {
        if (auto w = self->get()) w->show_main();
    };
    c.set_widget_mode = [self](WidgetMode mode) -> std::expected<WidgetMode, std::string> {
        // This call has a result to give, so an empty slot is reported as an error here.
        auto w = self->get();
        if (!w) return std::unexpected("widget window missing");
        return w->set_widget_mode(mode);
    };
    c.show_widget = [self] {
        if (auto w = self->get()) w->show_widget(false);
    };
    return c;
}

}  // namespace mrm::desktop::app
