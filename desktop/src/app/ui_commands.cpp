/*
 * Registers the commands a page can call: subscription, visibility, snapshot, first screen and
 * show-main, plus reading and patching the settings. A handler checks its arguments first, then
 * calls the hub, a window callback or the settings handle, and answers through call.reply. What
 * the handlers need is captured as a shared_ptr or a copied handle, because they run after the
 * registering function has returned.
 */
#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include "app/commands.hpp"

#include <utility>

namespace mrm::desktop::app {
namespace {

log::Logger const& ui_commands_log() {
    static log::Logger const l("murmel_lib::commands::ui");
    return l;
}
// The first paint is the windows' event, logged under their target.
log::Logger const& windows_lg() {
    static log::Logger const l("murmel_lib::windows");
    return l;
}

// A page's ordered channel as the hub sees it.
class PageEvents final : public EventSink {
  public:
    explicit PageEvents(shell::PageChannel ch) : ch_(std::move(ch)) {}
    // The hub hands over both the typed event and its JSON text; a page needs just the text. The
    // channel's result goes back unchanged, so the hub learns of a failed send.
    bool send(UiEvent const&, std::string_view json) override { return ch_.send(json); }

  private:
    shell::PageChannel ch_;
};

class PageHot final : public HotSink {
  public:
    explicit PageHot(shell::PageChannel ch) : ch_(std::move(ch)) {}
    bool send(HotFrame const&, std::string_view json) override { return ch_.send(json); }

  private:
    shell::PageChannel ch_;
};

}  // namespace

std::string error_json(ErrKind kind, std::string_view message) {
    return json::to_json(CmdError{kind, std::string(message)});
}

void register_ui_commands(shell::Dispatcher& d, UiCommandDeps deps) {
    auto shared = std::make_shared<UiCommandDeps>(std::move(deps));
    // std::atomic cannot be copied, so the flag sits behind a shared_ptr and copies of the handler
    // share the one flag.
    auto ready_once = std::make_shared<std::atomic<bool>>(false);

    d.add("ui_subscribe", [shared](shell::Call call) -> rt::Task<void> {
        shell::Args a(call.args, call.cmd);
        auto events = a.get<std::uint32_t>("events");
        auto hot = a.get<std::uint32_t>("hot");
        // Both channel ids are required. When both are bad, the error for events is the one
        // returned.
        if (!events || !hot) {
            call.reply.refuse(!events ? events.error() : hot.error());
            co_return;
        }
        auto snapshot =
            shared->hub->subscribe(call.window, std::make_unique<PageEvents>(call.channel(*events)),
                                   std::make_unique<PageHot>(call.channel(*hot, true)));
        ui_commands_log().info("window subscribed", log::kv("window", call.window),
                               log::kv("delivered", snapshot.has_value()));
        // The result says whether the snapshot went out. The reply is a bare null on success and
        // carries no part of the snapshot.
        if (!snapshot)
            answer_error(call.reply, ErrKind::Window, "could not deliver the snapshot");
        else
            call.reply.ok("null");
        co_return;
    });
    d.add("ui_visibility", [shared](shell::Call call) -> rt::Task<void> {
        auto visible = shell::Args(call.args, call.cmd).get<bool>("visible");
        if (!visible) {
            call.reply.refuse(visible.error());
            co_return;
        }
        shared->hub->set_visible(call.window, *visible);
        call.reply.ok("null");
        co_return;
    });
    d.add("get_snapshot", [shared](shell::Call call) -> rt::Task<void> {
        UiEvent snap = shared->hub->resync(call.window);
        call.reply.ok(json::to_json(snap));
        co_return;
    });
    d.add("ui_ready", [shared, ready_once](shell::Call call) -> rt::Task<void> {
        // exchange returns the old value: false on the main window's first call, true after that,
        // so a reloaded main page gets its reply without main_ready running again. The window test
        // stands first so that a call from another window does not use up the flag.
        if (call.window == kMainWindow && !ready_once->exchange(true)) {
            windows_lg().debug("the main page painted its first frame");
            if (shared->windows.main_ready) shared->windows.main_ready();
        }
        call.reply.ok("null");
        co_return;
    });
    d.add("show_main", [shared](shell::Call call) -> rt::Task<void> {
        if (shared->windows.show_main) shared->windows.show_main();
        call.reply.ok("null");
        co_return;
    });
}

void register_settings_commands(shell::Dispatcher& d, settings::SettingsHandle settings) {
    // Captures nothing, so both handlers below can hold a copy. An error is converted by
    // settings_error before it is serialized.
    auto answer = [](shell::Reply& reply, settings::Reply const& r) {
        if (r)
            reply.ok(json::to_json(*r));
        else
            reply.err(json::to_json(settings_error(r.error())));
    };
    d.add("settings_get", [settings, answer](shell::Call call) -> rt::Task<void> {
        settings::Reply r = co_await settings.get();
        answer(call.reply, r);
    });
    d.add("settings_set", [settings, answer](shell::Call call) -> rt::Task<void> {
        auto patch = call.args.find("patch");
        if (patch == call.args.end()) {
            call.reply.refuse(shell::missing_key(call.cmd, "patch"));
            co_return;
        }
        if (!patch->is_object()) {
            answer_error(call.reply, ErrKind::Invalid, "settings patch must be an object");
            co_return;
        }
        // patch is an iterator into call.args; the copy gives update a value of its own to take
        // over.
        json::Value p = *patch;
        settings::Reply r = co_await settings.update(std::move(p));
        answer(call.reply, r);
    });
}

}  // namespace mrm::desktop::app
