/*
 * Serves and changes the settings from a single task that owns them, so no lock is needed around
 * the state. A SettingsHandle sends Get or Update messages with a oneshot for the answer, and run
 * handles them one at a time. An update is patched onto the current settings, saved to the file,
 * and only then made visible to the log level, the hub and the watch. While the loaded file is
 * held, changes are refused until a fresh read shows it usable.
 */
#include "settings/actor.hpp"

#include <mrm/log/log.hpp>
#include <mrm/log/logging.hpp>

#include <fmt/format.h>

#include <utility>

namespace mrm::desktop::settings {

namespace {

const log::Logger lg("murmel_lib::settings");
constexpr std::string_view kStopped = "settings actor stopped";

// Moved into the actor's task at start; the blocking jobs get copies of what they need, not a
// reference to it.
struct State {
    ActorConfig config;
    Settings current;
    std::optional<std::string> held;  // why no change may be saved over the file for now
    rt::Receiver<SettingsMsg> inbox;
    rt::WatchSender<Settings> view;
};

void take_effect(State& st, Settings next) {
    st.current = std::move(next);
    // A log filter set in the environment wins over the settings' level.
    if (!log::env_filter_present())
        log::set_level(st.current.advanced.log_level == types::settings::LogLevel::Debug ? log::Level::debug
                                                                                         : log::Level::info);
    if (st.config.hub) {
        // One immutable copy is shared with the hub's receivers, so later changes to st.current do
        // not reach it.
        auto shared = std::make_shared<Settings const>(st.current);
        st.config.hub->publish(types::ui::ev::Settings{0, std::move(shared)});
    }
    st.view.send(st.current);
}

std::optional<std::string> held_by(LoadedSettings const& loaded, std::filesystem::path const& file) {
    return loaded.held_because(file.filename().string());
}

// Reads the file again after a start-up load that left it in place; false while that still holds.
rt::Task<bool> reread(State& st) {
    auto file = st.config.file;
    auto read = st.config.read;
    auto now = st.config.runtime->clock().wall_now();
    auto job = [file, read, now] { return load(file, now, read); };
    LoadedSettings again = co_await rt::blocking(*st.config.runtime, std::move(job));
    st.held = held_by(again, file);
    if (st.held) co_return false;
    lg.info("settings file usable again", log::kv("path", file.string()));
    // Settings equal to the current ones are not announced again.
    if (again.settings != st.current) take_effect(st, std::move(again.settings));
    co_return true;
}

rt::Task<Reply> update(State& st, Value const& patch) {
    // Comes before the patch is applied, because a successful reread may replace st.current, and
    // the patch must build on what the file now holds.
    if (st.held && !co_await reread(st)) co_return std::unexpected(std::string(kSavePrefix) + *st.held);
    auto next = apply_patch(st.current, patch);
    if (!next) co_return std::unexpected(std::move(next.error()));
    // A patch that changes nothing, such as setting Debug when it is already Debug, succeeds
    // without a write or an announcement.
    if (*next == st.current) co_return std::move(*next);
    // Saves a copy, as next is still needed for take_effect and for the answer.
    auto job = [file = st.config.file, pending = *next] { return save(file, pending); };
    auto saved = co_await rt::blocking(*st.config.runtime, std::move(job));
    if (!saved) {
        // The page may show the answer in passing (or not at all, from the palette): the log keeps it.
        lg.warn("settings not saved", log::kv("error", saved.error()));
        co_return std::unexpected(std::string(kSavePrefix) + saved.error());
    }
    // Placed after the save, so a failed write leaves the old settings in force and the caller
    // gets the error.
    take_effect(st, *next);
    lg.info("settings saved");
    co_return std::move(*next);
}

rt::Task<void> run(State st) {
    // Ends when the inbox yields no more messages.
    while (auto m = co_await st.inbox.async_recv()) {
        if (auto* get = std::get_if<msg::Get>(&*m)) {
            (void)get->reply.send(st.current);
            continue;
        }
        auto& up = std::get<msg::Update>(*m);
        // Later messages wait in the inbox during the save, so a Get queued behind an Update sees
        // its result.
        Reply r = co_await update(st, up.patch);
        (void)up.reply.send(std::move(r));
    }
}

}  // namespace

// Reports the actor as stopped both when the message cannot be delivered and when the reply is
// dropped unanswered.
rt::Task<Reply> SettingsHandle::get() const {
    auto [reply, answer] = rt::oneshot<Settings>();
    SettingsMsg m = msg::Get{std::move(reply)};
    auto sent = co_await tx_.async_send(std::move(m));
    if (!sent) co_return std::unexpected(std::string(kStopped));
    auto got = co_await answer.async_recv();
    if (!got) co_return std::unexpected(std::string(kStopped));
    co_return std::move(*got);
}

rt::Task<Reply> SettingsHandle::update(Value patch) const {
    auto [reply, answer] = rt::oneshot<Reply>();
    SettingsMsg m = msg::Update{std::move(patch), std::move(reply)};
    auto sent = co_await tx_.async_send(std::move(m));
    if (!sent) co_return std::unexpected(std::string(kStopped));
    auto got = co_await answer.async_recv();
    if (!got) co_return std::unexpected(std::string(kStopped));
    // The answer is itself a Reply, so a rejected patch or failed save reaches the caller as its
    // own error, distinct from kStopped.
    co_return std::move(*got);
}

SettingsHandle spawn_actor(ActorConfig config) {
    auto [tx, rx] = rt::channel<SettingsMsg>(kInboxCapacity);
    // The watch starts with the loaded settings, so receivers have a value before the first
    // change.
    auto [view_tx, view_rx] = rt::watch<Settings>(config.loaded.settings);
    // Taken before config is moved into the state below.
    rt::Runtime& runtime = *config.runtime;
    State st{.config = std::move(config),
             .current = {},
             .held = {},
             .inbox = std::move(rx),
             .view = std::move(view_tx)};
    // Set after the initialiser, because they are read from the config that st now owns.
    st.current = st.config.loaded.settings;
    st.held = held_by(st.config.loaded, st.config.file);
    rt::spawn(runtime.make_strand(),
              [st = std::move(st)]() mutable -> rt::Task<void> { co_await run(std::move(st)); });
    return SettingsHandle(std::move(tx), std::move(view_rx));
}

}  // namespace mrm::desktop::settings
