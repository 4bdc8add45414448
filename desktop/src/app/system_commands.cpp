// The audio device, voice preview, key-recording, region probe and voice-pack commands. The work
// of the first four lies with the voice supervisor, reached only through `VoiceControl`; the probe
// asks the speech service's regional hosts itself; this build carries no voice pack.
#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/voice/audio/backend.hpp>
#include <mrm/voice/audio/pulse.hpp>
#include <mrm/voice/speech/endpoint.hpp>
#include "app/commands.hpp"

#include <mutex>
#include <utility>

namespace mrm::desktop::app {
namespace {

namespace dg = mrm::voice::speech;
using types::settings::DeepgramRegion;

log::Logger const& probe_lg() {
    static log::Logger const l("mrm_voice::deepgram::region");
    return l;
}

constexpr std::string_view kStopped = "voice supervisor stopped";
constexpr std::string_view kQueueFull = "voice supervisor queue is full";
constexpr std::string_view kDefaultPhrase = "Hello from murmel. Your voice companion is ready.";
constexpr std::string_view kNoPacks = "local voice packs are not installed in this build";

void fail(shell::Reply& reply, CmdError const& e) {
    reply.err(json::to_json(e));
}

// Counts UTF-8 characters by skipping continuation bytes, which have the form 10xxxxxx. "é" is C3
// A9: the first byte counts, the second does not, giving 1.
std::size_t code_points(std::string_view s) {
    std::size_t n = 0;
    for (unsigned char c : s)
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// The sound server's device list, one short-lived connection per call.
std::expected<std::vector<DeviceEntryRow>, std::string> server_devices() {
    auto backend = mrm::voice::audio::make_pulse_backend();
    if (!backend) return std::unexpected(std::string("audio device error: the sound server is unavailable"));
    auto list = mrm::voice::audio::list_devices(*backend);
    if (!list) return std::unexpected(list.error().display());
    std::vector<DeviceEntryRow> out;
    for (auto const& e : *list)
        out.push_back({e.id, e.name, e.direction == mrm::voice::audio::AudioDirection::Output, e.is_default,
                       e.bt_hands_free});
    return out;
}

types::ui::Toast device_notice(std::string_view why) {
    return types::ui::Toast{
        .id = "audio-select",
        .tone = types::ui::ToastTone::Amber,
        .icon = "alert",
        .title = "Device saved",
        .text = "The new device is saved; it takes effect when the voice engine runs again (" +
                std::string(why) + ").",
        .ttl_ms = 6000,
        .key = "toast.audioSelectPending"};
}

}  // namespace

// Probes the targets in parallel and picks a region. `deps` is a reference, so the caller must
// keep it alive until the task has finished; `settings` is the task's own copy, so a change made
// meanwhile does not affect the choice.
rt::Task<RegionProbeResult> probe_regions(SystemCommandDeps const& deps, types::settings::Settings settings) {
    RegionProbeResult out{.best = DeepgramRegion::Us, .samples = {}};
    if (settings.engine.mode == types::settings::EngineMode::OnDevice) co_return out;
    std::vector<dg::ProbeTarget> targets;
    if (deps.probe_targets.empty())
        targets = dg::probe_urls();
    else
        for (auto const& [region, url] : deps.probe_targets) targets.push_back({region, url});

    // All at once; each finished probe lands in its slot, and the last one rings.
    struct Shared {
        std::mutex mu;
        std::vector<dg::ProbeOutcome> results;
    };
    // Each task holds a share of this, so the slots stay valid even if this coroutine ends first.
    // They are sized before the first spawn, because a later resize could move them under a
    // running task.
    auto shared = std::make_shared<Shared>();
    shared->results.resize(targets.size());
    // One place per target: each task sends at most once, so try_send finds room and no signal is
    // lost.
    auto [tx, rx] = rt::channel<std::size_t>(targets.size());
    for (std::size_t i = 0; i < targets.size(); ++i) {
        rt::spawn(
            deps.runtime->executor(),
            [shared, tx, i, t = targets[i], limit = deps.probe_limit, tls = deps.tls]() -> rt::Task<void> {
                auto r = co_await dg::probe_region(t, limit, 1, tls);
                {
                    // The result is stored before the signal is sent, so a received signal means
                    // that its slot is filled.
                    std::lock_guard lock(shared->mu);
                    shared->results[i] = std::move(r);
                }
                tx.try_send(i);
            });
    }
    // Drops this coroutine's own sender. Only the tasks then hold the channel open, so if they end
    // without all having sent, the receive comes back empty and the loop stops instead of waiting
    // on.
    tx = {};
    for (std::size_t n = 0; n < targets.size(); ++n)
        if (!co_await rx.async_recv()) break;

    std::optional<std::pair<DeepgramRegion, std::uint32_t>> fastest;
    // No co_await follows, so the lock is not held across a suspension.
    std::lock_guard lock(shared->mu);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        auto const& r = shared->results[i];
        // to_json gives the name in quotes. Cutting the first and last character turns a quoted
        // eu, 4 characters long, into the 2 in between.
        std::string region = json::to_json(targets[i].region);
        probe_lg().info("deepgram region probe", log::kv("region", region.substr(1, region.size() - 2)),
                        log::kv("ms", r.best_ms ? std::to_string(*r.best_ms) : std::string("none")),
                        log::kv("error", r.error.value_or("none")));
        out.samples.push_back({targets[i].region, r.best_ms});
        // A probe without best_ms cannot win. The strict comparison keeps the earlier target on a
        // tie: with 80, 45, none and 45 ms the second one is chosen.
        if (r.best_ms && (!fastest || *r.best_ms < fastest->second))
            fastest = {targets[i].region, *r.best_ms};
    }
    // A region fixed in the settings wins over the measurements, which are still returned as
    // samples. With Auto and no successful probe, `best` keeps its starting value Us.
    if (settings.deepgram.region != DeepgramRegion::Auto)
        out.best = settings.deepgram.region;
    else if (fastest)
        out.best = fastest->first;
    co_return out;
}

void register_system_commands(shell::Dispatcher& d, SystemCommandDeps deps) {
    // The default has to be filled in here, because the handlers share the struct as const from
    // the next line on. A caller that sets list_devices replaces the sound server.
    if (!deps.list_devices) deps.list_devices = server_devices;
    auto s = std::make_shared<SystemCommandDeps const>(std::move(deps));

    d.add("audio_devices", [s](shell::Call call) -> rt::Task<void> {
        auto list = s->list_devices();
        if (!list) {
            fail(call.reply, CmdError::io(list.error()));
            co_return;
        }
        AudioDevices out;
        for (auto& e : *list)
            (e.output ? out.outputs : out.inputs).push_back({e.id, e.name, e.is_default, e.bluetooth});
        call.reply.ok(json::to_json(out));
    });
    d.add("audio_select", [s](shell::Call call) -> rt::Task<void> {
        shell::Args a(call.args, call.cmd);
        auto direction = a.get<AudioDirection>("direction");
        auto id = a.optional<std::string>("id");
        if (!direction || !id) {
            call.reply.refuse(!direction ? direction.error() : id.error());
            co_return;
        }
        // `id` is the result of reading, `*id` the optional value. Without a value the check is
        // skipped and JSON null is saved as the device; an empty string is refused by validate_id.
        if (*id)
            if (auto v = validate_id(**id, "device id"); !v) {
                fail(call.reply, v.error());
                co_return;
            }
        json::Value device = *id ? json::Value(**id) : json::Value(nullptr);
        json::Value patch = {
            {"mic", {{*direction == AudioDirection::Input ? "device" : "outputDevice", device}}}};
        auto saved = co_await s->settings.update(std::move(patch));
        if (!saved) {
            fail(call.reply, CmdError::internal(saved.error()));
            co_return;
        }
        // The choice is stored: a supervisor that cannot be told now reads it when it starts, so
        // the answer is success with a notice rather than a failure the page would show as unsaved.
        auto sent = s->voice ? s->voice->try_select_device(*direction, *id) : VoiceControl::Sent::Stopped;
        if (sent != VoiceControl::Sent::Sent && s->hub)
            s->hub->queue_toast(device_notice(sent == VoiceControl::Sent::Full ? kQueueFull : kStopped));
        call.reply.ok("null");
    });
    d.add("audio_test_mic", [s](shell::Call call) -> rt::Task<void> {
        auto on = shell::Args(call.args, call.cmd).get<bool>("on");
        if (!on) {
            call.reply.refuse(on.error());
            co_return;
        }
        // The pointer is tested first, so mic_check is not called without a supervisor; both a
        // missing one and a false result give the same error.
        if (!s->voice || !co_await s->voice->mic_check(*on)) {
            fail(call.reply, CmdError::internal(std::string(kStopped)));
            co_return;
        }
        call.reply.ok("null");
    });
    d.add("voice_preview", [s](shell::Call call) -> rt::Task<void> {
        auto req = shell::Args(call.args, call.cmd).get<VoicePreviewRequest>("request");
        if (!req) {
            call.reply.refuse(req.error());
            co_return;
        }
        if (auto v = validate_id(req->voice, "voice"); !v) {
            fail(call.reply, v.error());
            co_return;
        }
        if (req->text && code_points(*req->text) > 200) {
            fail(call.reply, CmdError::invalid("preview text is longer than 200 characters"));
            co_return;
        }
        // The negated range also refuses NaN: each comparison with NaN is false, so a plain test
        // for below 0.5 or above 1.5 would let it through.
        if (req->speed && !(*req->speed >= 0.5f && *req->speed <= 1.5f)) {
            fail(call.reply, CmdError::invalid("speed must be between 0.5 and 1.5"));
            co_return;
        }
        // Text and speed fall back separately. A missing text becomes the default phrase, while an
        // empty one that was sent stays empty; a missing speed is read from the settings at the
        // time of the call.
        VoiceControl::Preview p{
            .engine = req->engine,
            .voice = std::move(req->voice),
            .text = req->text ? std::move(*req->text) : std::string(kDefaultPhrase),
            .speed = req->speed ? *req->speed : s->settings.subscribe().borrow()->tts.speed};
        if (!s->voice) {
            fail(call.reply, CmdError::internal(std::string(kStopped)));
            co_return;
        }
        // The answer has two levels: an empty `r` is reported as a stopped supervisor, while an
        // inner error carries its own message, which is passed on.
        auto r = co_await s->voice->preview(std::move(p));
        if (!r)
            fail(call.reply, CmdError::internal(std::string(kStopped)));
        else if (!*r)
            fail(call.reply, CmdError::internal(r->error()));
        else
            call.reply.ok("null");
    });
    d.add("ptt_record_key", [s](shell::Call call) -> rt::Task<void> {
        if (!s->voice) {
            fail(call.reply, CmdError::internal(std::string(kStopped)));
            co_return;
        }
        auto r = co_await s->voice->record_ptt_key();
        if (!r)
            fail(call.reply, CmdError::internal(std::string(kStopped)));
        else if (!*r)
            fail(call.reply, CmdError::internal(r->error()));
        else
            call.reply.ok(json::to_json(**r));
    });
    d.add("region_probe", [s](shell::Call call) -> rt::Task<void> {
        // Copied out in one statement, so the borrow has ended before the probes suspend this
        // handler.
        types::settings::Settings now = *s->settings.subscribe().borrow();
        auto r = co_await probe_regions(*s, std::move(now));
        call.reply.ok(json::to_json(r));
    });
    d.add("pack_status", [](shell::Call call) -> rt::Task<void> {
        call.reply.ok(json::to_json(PackStatus{.packs = {}, .free_mb = std::nullopt}));
        co_return;
    });
    // Both names get the same handler. The id is still checked, so a malformed one is reported as
    // such, and a good one gets the error that packs are not installed.
    for (std::string_view name : {"pack_install", "pack_remove"})
        d.add(name, [](shell::Call call) -> rt::Task<void> {
            auto id = shell::Args(call.args, call.cmd).get<std::string>("id");
            if (!id) {
                call.reply.refuse(id.error());
                co_return;
            }
            if (auto v = validate_id(*id, "pack id"); !v)
                fail(call.reply, v.error());
            else
                fail(call.reply, CmdError::invalid(std::string(kNoPacks)));
            co_return;
        });
}

}  // namespace mrm::desktop::app
