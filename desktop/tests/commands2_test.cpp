// The listing, audio, preview, key-recording, probe, pack and system commands, called from page
// sockets through the real shell server: Kiro's store as a folder of files, OpenCode as the fake
// server, the speech service as the fake service, the voice supervisor behind a scripted
// `VoiceControl`. And the typed-binding catalogue.
#include <mrm/agents/kiro/sessions.hpp>
#include <mrm/desktop/app/catalogue.hpp>
#include <mrm/desktop/hub.hpp>
#include <mrm/json.hpp>
#include <mrm/log/logging.hpp>
#include <mrm/platform/autostart.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/shell/commands.hpp>
#include <mrm/shell/dispatch.hpp>
#include <mrm/shell/headless.hpp>
#include <mrm/testing/paths.hpp>
#include <mrm/voice/testing/fake_speech_service.hpp>
#include "app/actors.hpp"
#include "app/commands.hpp"
#include "app/records.hpp"
#include "session/registry.hpp"
#include "settings/actor.hpp"

#include "kiro_store/fake_store.hpp"
#include "opencode/fake_opencode.hpp"
#include "opencode/listening_procs.hpp"
#include "page_client.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <utility>

namespace mrm::desktop::app {
namespace {

namespace fs = std::filesystem;
using testing::Page;
using types::settings::DeepgramRegion;

// The first call makes the runtime and later calls return the same one, so the fixtures share two
// worker threads. It is held by a raw static pointer and is not deleted, so no destructor runs at
// process exit while something still refers to it.
rt::Runtime& shared_runtime() {
    static auto* r = new rt::Runtime(rt::RuntimeOptions{.workers = 2});
    return *r;
}

// Builds the exact JSON text of a refused check, for comparison as a string. The message is pasted
// in unescaped, so it must hold no quote or backslash: invalid("bad voice") gives
// {"kind":"invalid","message":"bad voice"}.
std::string invalid(std::string const& m) {
    return R"({"kind":"invalid","message":")" + m + R"("})";
}
// The same form for a command that passed its checks and then failed. The rule about unescaped
// text holds here too.
std::string internal(std::string const& m) {
    return R"({"kind":"internal","message":")" + m + R"("})";
}

// The voice supervisor as a test scripts it: what it was told, and how it answers.
struct ScriptedVoice final : VoiceControl {
    // Command handlers run on the runtime's workers, so the methods lock before they touch the
    // fields. The tests read and set those fields without the lock, which works because they do so
    // between calls, after the page has its answer.
    std::mutex mu;
    // Device choices and microphone checks, in the order they arrived. Previews and key recordings
    // leave no line here; a preview shows in `last_preview`.
    std::vector<std::string> told;
    Sent select_answer = Sent::Sent;
    bool stopped = false;
    // Two layers with different meanings: an empty optional stands for a supervisor that has
    // stopped, an error inside it is the supervisor's own failure text, and a value inside it is
    // success. It starts as success.
    std::optional<std::expected<void, std::string>> preview_answer = std::expected<void, std::string>{};
    // Uses the same two layers but starts empty, so a test that wants a recorded key must set it
    // first; otherwise `ptt_record_key` answers that the supervisor stopped.
    std::optional<std::expected<RecordedKey, std::string>> key_answer;
    // Stays empty until a preview arrives, which lets a test prove that a refused request never
    // got this far.
    std::optional<Preview> last_preview;

    // Notes the choice as one line, "input mic-1" for a named device or "output default" when no
    // id is given. The line is added whatever `select_answer` says, so `told` also holds choices
    // that were answered with Full or Stopped.
    Sent try_select_device(AudioDirection d, std::optional<std::string> id) override {
        std::lock_guard l(mu);
        told.push_back(std::string(d == AudioDirection::Input ? "input " : "output ") +
                       id.value_or("default"));
        return select_answer;
    }
    // The request is noted even when `stopped` is set; the false result is what the command turns
    // into its "voice supervisor stopped" error. There is no co_await in the body, so the lock is
    // not held across a suspension.
    rt::Task<bool> mic_check(bool on) override {
        std::lock_guard l(mu);
        told.push_back(on ? "mic on" : "mic off");
        co_return !stopped;
    }
    // Keeps the whole request, so a test can see which text and speed the command filled in, and
    // then gives the scripted answer.
    rt::Task<std::optional<std::expected<void, std::string>>> preview(Preview p) override {
        std::lock_guard l(mu);
        last_preview = p;
        co_return preview_answer;
    }
    rt::Task<std::optional<std::expected<RecordedKey, std::string>>> record_ptt_key() override {
        std::lock_guard l(mu);
        co_return key_answer;
    }
};

// SetUp builds the hub, the settings actor, the dependency structs and finally a shell over one
// temporary folder, and the tests call commands through a page socket. A test that needs other
// dependencies changes `listing`, `sys` or `secrets` and calls serve() for a shell registered with
// them. Extra shells are stopped inside the test that made them, while the fakes they use still
// exist.
struct Commands2 : ::testing::Test {
    void SetUp() override {
        // mkdtemp writes the chosen name over the X characters in place, so this has to be a
        // writable array and not a pointer to a literal.
        char t[] = "/tmp/murmel-commands2-XXXXXX";
        dir = ::mkdtemp(t);
        // Loaded once and handed to both the hub and the settings actor, so the two begin with the
        // same values.
        auto loaded = settings::load(dir / "settings.json", rt::WallClock::now());
        hub = std::make_shared<Hub>(loaded.settings);
        sh = settings::spawn_actor(
            {.runtime = &runtime, .file = dir / "settings.json", .loaded = loaded, .hub = hub});
        roots = platform::DataRoots{.config = dir / "config",
                                    .data = dir / "data",
                                    .state = dir / "state",
                                    .runtime = dir / "run",
                                    .home = dir / "home"};
        // The parent comes before the child in this list. Setting owner_all replaces the mode with
        // 0700, so the folders leading to the PATH link have the same permissions whatever umask
        // the test runs under.
        for (auto p : {dir / "home", dir / "home/.local", dir / "home/.local/bin"}) {
            fs::create_directories(p);
            fs::permissions(p, fs::perms::owner_all);
        }
        fs::create_directories(dir / "bin");
        // Stands for the companion program that the PATH link points at. The tests compare the
        // link's target with this path and do not run the file, so it gets no execute bit.
        std::ofstream(dir / "bin/mrm") << "#!/bin/sh\n";
        // There is no agent session and the recents start empty, so a row in an answer comes from
        // the stores and servers a test sets up or from an entry it adds itself.
        actors = std::make_shared<Actors>(Actors{.paths = roots,
                                                 .recents = Recents::empty(dir / "recents.json"),
                                                 .settings = *sh,
                                                 .session = nullptr});
        listing.runtime = &runtime;
        listing.actors = actors;
        // No OpenCode server running on this machine (another test's) is listed or asked.
        listing.proc_root = dir / "no-proc";
        // Captures the path and not the fake store. The optional lets a test later answer that
        // there is no Kiro home at all.
        listing.kiro_home = [h = kiro.home()] { return std::optional<fs::path>(h); };
        listing.turn_markers = [] { return std::optional<fs::path>(); };
        // The folders are worked out under the temporary directory, the same place where the tests
        // write service.json, so a fake server registered there is the one that discovery finds.
        listing.opencode_dirs = [d = dir / "opencode"] {
            return std::optional(agents::opencode::discovery::dirs_under(d));
        };
        // Process 777 is given a time 1000 ms before the moment at which the tests' locks were
        // taken, so a lock that names pid 777 at 08:00:00 fits a process that was already there.
        listing.probe = agents::testing::fake_probe({{777, "kiro-cli", lock_ms() - 1000}});
        sys.emplace(SystemCommandDeps{.runtime = &runtime,
                                      .hub = hub,
                                      .settings = *sh,
                                      .voice = voice,
                                      .list_devices = {},
                                      .probe_targets = {},
                                      .probe_limit = std::chrono::milliseconds(5000),
                                      .tls = nullptr});
        // The three flags after the name are output, default and Bluetooth. The headset (false,
        // false, true) is therefore an input that is not the default and is reached over
        // Bluetooth, which is how `audio_devices` must report it.
        sys->list_devices = [] {
            return std::expected<std::vector<DeviceEntryRow>, std::string>(
                std::vector<DeviceEntryRow>{{"mic-1", "USB mic", false, true, false},
                                            {"spk-1", "Speakers", true, true, false},
                                            {"hs-1", "Headset", false, false, true}});
        };
        // Comes last, because serve() registers the commands with the members filled in above.
        shell = serve();
    }
    // Registers the app, listing, system and settings commands on a new dispatcher and starts a
    // server around it. The search-path callback captures `this`, so a shell made here must be
    // stopped before the fixture goes away.
    std::unique_ptr<shell::HeadlessShell> serve() {
        shell::Dispatcher d(runtime.executor());
        register_app_commands(d, {.hub = hub,
                                  .actors = actors,
                                  .runtime = &runtime,
                                  .version = "0.1.7",
                                  .windows = {},
                                  .companion = [b = dir / "bin/mrm"] { return b; },
                                  .secrets = secrets,
                                  .open_folder = {},
                                  .search_path =
                                      [this] {
                                          // A handler on a worker thread may read the path while
                                          // the test thread changes it through set_search_path(),
                                          // so both sides take `path_mu` and the text is returned
                                          // as a copy.
                                          std::lock_guard lock(path_mu);
                                          return search_path;
                                      }});
        register_listing_commands(d, listing);
        register_system_commands(d, *sys);
        register_settings_commands(d, *sh);
        shell::ServerConfig cfg;
        // Port 0 lets the system pick a free port, so a second shell from the same fixture can run
        // beside the first one.
        cfg.port = 0;
        return std::move(*shell::HeadlessShell::start(runtime.executor(), cfg,
                                                      shell::AssetSet::from_files({}), d.invoke_handler()));
    }
    // The shell stops before its folder is removed, so no command is still reading or writing
    // files there while they are deleted.
    void TearDown() override {
        shell->stop();
        fs::remove_all(dir);
    }
    // The same timestamp text is written into the Kiro locks by the tests. The fake process is
    // placed relative to it, so the two have to change together. The result is dereferenced
    // unchecked because the text is a constant.
    static std::int64_t lock_ms() { return *agents::kiro::liveness::parse_timestamp("2026-12-17T08:00:00Z"); }
    struct Case {
        std::string cmd, args, answer;
    };
    // Runs the cases in order on one page and compares whole answers as text, so member order and
    // nulls count. A later case sees what an earlier one changed. A mismatch is reported with its
    // command and arguments, and the remaining cases still run.
    void expect_answers(Page& page, std::vector<Case> const& cases) {
        for (auto const& c : cases) EXPECT_EQ(page.call(c.cmd, c.args), c.answer) << c.cmd << " " << c.args;
    }

    rt::Runtime& runtime = shared_runtime();
    fs::path dir;
    std::shared_ptr<Hub> hub;
    std::optional<settings::SettingsHandle> sh;
    platform::DataRoots roots;
    std::shared_ptr<Actors> actors;
    agents::testing::FakeKiroStore kiro;
    ListingDeps listing;
    std::shared_ptr<ScriptedVoice> voice = std::make_shared<ScriptedVoice>();
    // Optional because it needs the settings handle, which does not exist until SetUp has started
    // the actor.
    std::optional<SystemCommandDeps> sys;
    std::unique_ptr<shell::HeadlessShell> shell;
    std::optional<platform::secrets::SecretsHandle> secrets;  // the app commands' keyring
    std::mutex path_mu;
    std::string search_path;  // the user's PATH as path_register sees it
    void set_search_path(std::string p) {
        std::lock_guard lock(path_mu);
        search_path = std::move(p);
    }
};

// Every check of these commands is kind invalid with its fixed message, before anything runs.
TEST_F(Commands2, FailedChecksAreInvalid) {
    Page main(shell->server(), "main");
    // 257 ASCII characters, so 257 bytes as well. The id holds nothing else that is wrong, which
    // leaves its length as the reason for the refusal.
    std::string id257(257, 'i');
    std::string text201;
    // Each "é" is two bytes in UTF-8, so this is 201 characters in 402 bytes. The success test
    // sends 200 of them, 400 bytes, and gets through: the limit counts characters and not bytes.
    for (int i = 0; i < 201; ++i) text201 += "é";
    // The ids and names hold one control character from different ranges: tab, newline, U+007F and
    // U+0085. The voice with U+0085 also carries speed 9 and still gets "bad voice", so the voice
    // is checked before the speed. The speeds 0.49 and 1.51 lie just outside the range on either
    // side.
    expect_answers(
        main,
        {
            {"list_attachable", R"({"folder":"rel/p"})", invalid("folder must be an absolute path")},
            {"get_session_preview", R"({"agent":"kiro","sessionId":"","folder":null})",
             invalid("bad session id")},
            {"get_session_preview", R"({"agent":"opencode","sessionId":"a\tb"})", invalid("bad session id")},
            {"get_session_preview", R"({"agent":"kiro","sessionId":")" + id257 + R"("})",
             invalid("bad session id")},
            {"get_session_preview", R"({"agent":"kiro","sessionId":"s","folder":"/a/../b"})",
             invalid("folder must be an absolute path")},
            {"audio_select", R"({"direction":"input","id":""})", invalid("bad device id")},
            {"audio_select", R"({"direction":"output","id":"a\nb"})", invalid("bad device id")},
            {"voice_preview", R"({"request":{"engine":"aura2","voice":""}})", invalid("bad voice")},
            {"voice_preview", R"({"request":{"engine":"aura2","voice":"v\u0085","speed":9}})",
             invalid("bad voice")},
            {"voice_preview", R"({"request":{"engine":"aura2","voice":"v","text":")" + text201 + R"("}})",
             invalid("preview text is longer than 200 characters")},
            {"voice_preview", R"({"request":{"engine":"aura2","voice":"v","speed":0.49}})",
             invalid("speed must be between 0.5 and 1.5")},
            {"voice_preview", R"({"request":{"engine":"aura2","voice":"v","speed":1.51}})",
             invalid("speed must be between 0.5 and 1.5")},
            {"pack_install", R"({"id":""})", invalid("bad pack id")},
            {"pack_remove", R"({"id":"a\u007fb"})", invalid("bad pack id")},
        });
    // Nothing reached the voice supervisor, and the settings kept their devices.
    EXPECT_TRUE(voice->told.empty());
    // `told` does not record previews, so the refused ones need this separate check.
    EXPECT_FALSE(voice->last_preview);
    // A valid device choice is stored before the supervisor hears of it, so an empty `told` alone
    // would not show that a refused id also stayed out of the settings.
    EXPECT_EQ(sh->subscribe().borrow()->mic.device, std::nullopt);
}

// This build has no voice packs: the status is empty and every install or removal refuses.
TEST_F(Commands2, VoicePacksAreNotInThisBuild) {
    Page main(shell->server(), "main");
    // "whisper-small" passes the id check, so these refusals come from the step after it, although
    // they carry the same kind, invalid, as a bad id.
    expect_answers(main, {
                             {"pack_status", "{}", R"({"packs":[],"freeMb":null})"},
                             {"pack_install", R"({"id":"whisper-small"})",
                              invalid("local voice packs are not installed in this build")},
                             {"pack_remove", R"({"id":"whisper-small"})",
                              invalid("local voice packs are not installed in this build")},
                         });
}

// The voice supervisor's answers, passed on: success, its failure text, and its absence.
TEST_F(Commands2, TheVoiceSupervisorsAnswersArePassedOn) {
    Page main(shell->server(), "main");
    // Has to be set before the call: `key_answer` starts empty, which the command reads as a
    // stopped supervisor.
    voice->key_answer = RecordedKey{"Mouse5", "Mouse 5 (Forward)", 6, 0, false};
    // 200 characters in 400 bytes, exactly at the limit. Together with speed 1.5 in the same
    // request it shows that both upper bounds are included.
    std::string text200;
    for (int i = 0; i < 200; ++i) text200 += "é";
    // The device rows are split by direction and keep the order of the list within each side, so
    // the headset follows the USB microphone. An `audio_select` without an id is a valid request
    // for the system's default device.
    expect_answers(
        main,
        {
            {"audio_devices", "{}",
             R"({"inputs":[{"id":"mic-1","name":"USB mic","isDefault":true,"bluetooth":false},)"
             R"({"id":"hs-1","name":"Headset","isDefault":false,"bluetooth":true}],)"
             R"("outputs":[{"id":"spk-1","name":"Speakers","isDefault":true,"bluetooth":false}]})"},
            {"audio_select", R"({"direction":"input","id":"mic-1"})", "null"},
            {"audio_select", R"({"direction":"output"})", "null"},
            {"audio_test_mic", R"({"on":true})", "null"},
            {"audio_test_mic", R"({"on":false})", "null"},
            {"voice_preview",
             R"({"request":{"engine":"aura2","voice":"v","text":")" + text200 + R"(","speed":1.5}})", "null"},
            {"ptt_record_key", "{}",
             R"j({"name":"Mouse5","label":"Mouse 5 (Forward)","vk":6,"scanCode":0,"extended":false})j"},
        });
    // Shows the order in which the supervisor heard of things, and that a choice without an id
    // reached it as no device and not as an empty string.
    EXPECT_EQ(voice->told, (std::vector<std::string>{"input mic-1", "output default", "mic on", "mic off"}));
    // A copy of the settings as they are now, so the preview's default speed can be compared with
    // it further down.
    auto s = *sh->subscribe().borrow();
    EXPECT_EQ(s.mic.device, "mic-1");
    EXPECT_EQ(s.mic.output_device, std::nullopt);

    // Defaults fill what the page left out.
    EXPECT_EQ(main.call("voice_preview", R"({"request":{"engine":"aura2","voice":"aura-2-thalia-en"}})"),
              "null");
    // The optional is dereferenced on the next lines, so the test must end here if no preview
    // arrived.
    ASSERT_TRUE(voice->last_preview);
    EXPECT_EQ(voice->last_preview->text, "Hello from murmel. Your voice companion is ready.");
    EXPECT_EQ(voice->last_preview->speed, s.tts.speed);
    // An empty text differs from a missing one: the missing text became the greeting above, while
    // this one reaches the supervisor as it was sent.
    EXPECT_EQ(main.call("voice_preview", R"({"request":{"engine":"aura2","voice":"v","text":""}})"), "null");
    EXPECT_EQ(voice->last_preview->text, "");

    // Errors in the inner layer: the supervisor is there but could not do the work, and its own
    // words go to the page with kind internal.
    voice->preview_answer = std::unexpected(std::string("Add a Deepgram key"));
    voice->key_answer = std::unexpected(std::string("PTT hooks are unavailable"));
    expect_answers(main, {{"voice_preview", R"({"request":{"engine":"aura2","voice":"v"}})",
                           internal("Add a Deepgram key")},
                          {"ptt_record_key", "{}", internal("PTT hooks are unavailable")}});
    // Emptying the outer layer is how these two calls say that nobody answered. The microphone
    // check returns a plain bool, so it needs `stopped` for the same meaning.
    voice->preview_answer.reset();
    voice->key_answer.reset();
    voice->stopped = true;
    expect_answers(main, {{"voice_preview", R"({"request":{"engine":"aura2","voice":"v"}})",
                           internal("voice supervisor stopped")},
                          {"ptt_record_key", "{}", internal("voice supervisor stopped")},
                          {"audio_test_mic", R"({"on":true})", internal("voice supervisor stopped")}});
}

// The device list of the private sound server (scripts/services with pulse): its test endpoints,
// each in its own direction.
TEST_F(Commands2, AudioDevicesListTheSoundServersEndpoints) {
    if (std::getenv("MRM_TEST_PULSE_SERVER") == nullptr) GTEST_SKIP() << "needs scripts/services with pulse";
    // With the scripted list removed, the command asks the real sound server. The new shell is
    // registered after this change.
    sys->list_devices = {};
    auto sh2 = serve();
    Page main(sh2->server(), "main");
    auto r = *json::parse(main.call("audio_devices", "{}"));
    // Collects the names of one side into a set, since a sound server may list further endpoints
    // and the order does not matter. The checks ask whether a name is present and not for an exact
    // list.
    auto names = [&](char const* side) {
        std::set<std::string> out;
        for (auto const& d : r[side]) out.insert(d["name"]);
        return out;
    };
    EXPECT_TRUE(names("inputs").contains("Test-Microphone")) << r;
    EXPECT_TRUE(names("outputs").contains("Test-Speaker")) << r;
    EXPECT_FALSE(names("inputs").contains("Test-Speaker")) << r;
    sh2->stop();
}

// A device choice is stored before the supervisor hears of it; one that cannot be told now is
// still a success, with a notice that names why.
TEST_F(Commands2, AStoredDeviceChoiceIsASuccessEvenWhenTheSupervisorCannotBeTold) {
    struct C {
        std::shared_ptr<ScriptedVoice> voice;  // null: no supervisor at all
        VoiceControl::Sent answer;
        std::string why;
    } cases[] = {
        {voice, VoiceControl::Sent::Full, "voice supervisor queue is full"},
        {voice, VoiceControl::Sent::Stopped, "voice supervisor stopped"},
        {nullptr, VoiceControl::Sent::Stopped, "voice supervisor stopped"},
    };
    // Each round starts a shell of its own, because the supervisor handed to the commands changes.
    // In the first two rounds it is the fixture's object with another scripted answer; in the
    // third it is null and the row's `answer` is not read.
    for (auto const& c : cases) {
        if (c.voice) c.voice->select_answer = c.answer;
        sys->voice = c.voice;
        auto sh2 = serve();
        Page main(sh2->server(), "main");
        EXPECT_EQ(main.call("audio_select", R"({"direction":"output","id":"spk-9"})"), "null") << c.why;
        // The choice has to be in the settings although the supervisor did not take it. That is
        // why the page got null, a success, and the problem went into a notice.
        EXPECT_EQ(sh->subscribe().borrow()->mic.output_device, "spk-9");
        // The newest notice waits, in the place of an older one of its id.
        auto waiting = hub->waiting_toasts();
        ASSERT_EQ(waiting.size(), 1u) << c.why;
        EXPECT_EQ(waiting.back().id, "audio-select");
        EXPECT_NE(waiting.back().text.find(c.why), std::string::npos) << waiting.back().text;
        sh2->stop();
    }
}

// The probe asks all four hosts; the configured region wins, else the fastest, else us.
TEST_F(Commands2, TheRegionProbeAsksTheFakeSpeechService) {
    ::mrm::voice::testing::FakeSpeechService dg(::mrm::voice::testing::Script{});
    // All four regions point at the same fake host, so its request log can count the probes. The
    // region names in the answer come from this list and not from the host.
    for (auto r : {DeepgramRegion::Us, DeepgramRegion::Eu, DeepgramRegion::In, DeepgramRegion::Au})
        sys->probe_targets.emplace_back(r, dg.http_base() + "/v1/projects");
    sys->probe_limit = std::chrono::milliseconds(2000);
    auto sh2 = serve();
    Page main(sh2->server(), "main");
    auto r = *json::parse(main.call("region_probe", "{}"));
    ASSERT_EQ(r["samples"].size(), 4u) << r;
    // The samples must come back in the order of the targets, not in the order in which the
    // connections finished.
    std::vector<std::string> regions;
    for (auto const& s : r["samples"]) {
        regions.push_back(s["region"]);
        EXPECT_TRUE(s["connectMs"].is_number()) << r;
    }
    EXPECT_EQ(regions, (std::vector<std::string>{"us", "eu", "in", "au"}));
    EXPECT_TRUE(r["best"].is_string());
    // Requests are picked by path, so whatever else the fake receives does not disturb the count.
    // One request per region gives 4.
    std::size_t asked = 0;
    for (auto const& rec : dg.received())
        if (rec.request.target == "/v1/projects") {
            ++asked;
            EXPECT_EQ(rec.request.header("authorization"), "");  // no key goes to the probe
        }
    EXPECT_EQ(asked, 4u);

    // A configured region is the answer whatever was measured; on-device mode probes nothing.
    main.call("settings_set", R"({"patch":{"deepgram":{"region":"eu"}}})");
    // The hosts are still measured when a region is configured: four new samples come back, and
    // only the choice of `best` is settled by the setting.
    auto eu = *json::parse(main.call("region_probe", "{}"));
    EXPECT_EQ(eu["best"], "eu");
    EXPECT_EQ(eu["samples"].size(), 4u);
    main.call("settings_set", R"({"patch":{"engine":{"mode":"onDevice"}}})");
    // The region was set to eu just before, yet the answer here is us with no samples: the
    // on-device check comes ahead of the configured region.
    EXPECT_EQ(main.call("region_probe", "{}"), R"({"best":"us","samples":[]})");
    // 4 requests from the first probe, 4 from the one with eu configured and 0 from the on-device
    // one make 8.
    EXPECT_EQ(dg.received().size(), 8u);
    sh2->stop();
}

// No region is configured and none can be measured, so the last fallback is left. A host that
// cannot be reached keeps its place among the samples with a null time; it is not dropped, and it
// does not fail the command.
TEST_F(Commands2, TheRegionProbeWithNothingListeningAnswersUs) {
    for (auto r : {DeepgramRegion::Us, DeepgramRegion::Eu, DeepgramRegion::In, DeepgramRegion::Au})
        sys->probe_targets.emplace_back(r, "http://127.0.0.1:9/v1/projects");
    auto sh2 = serve();
    Page main(sh2->server(), "main");
    EXPECT_EQ(main.call("region_probe", "{}"),
              R"({"best":"us","samples":[{"region":"us","connectMs":null},{"region":"eu","connectMs":null},)"
              R"({"region":"in","connectMs":null},{"region":"au","connectMs":null}]})");
    sh2->stop();
}

// A live Kiro row says what the companion holding its lock is to murmel: followed, let go of
// (it can be taken back), on its way in, or none at all.
TEST_F(Commands2, LiveKiroRowsFollowTheCompanionHoldingTheLock) {
    // The lock names pid 777, the fake probe's process, at the instant one second after that
    // process's time, so the session counts as live. What differs between the rows is the registry
    // and not the session.
    kiro.session({"/work/app"}, "sess_live")
        .meta(R"("title":"Fix the build")")
        .lock(777, "2026-12-17T08:00:00Z");
    listing.descendants = [](std::uint32_t) { return std::vector<std::uint32_t>{}; };
    // The companion is registered under the test's own pid, which is sure to belong to a running
    // process.
    const auto mrm = static_cast<std::uint32_t>(::getpid());
    // How the states are made: None registers nobody, Current is registered and then marked
    // current, Aside is registered and then held aside, Arriving is registered and left at that,
    // and OtherSession registers a companion whose child is 778 while the lock belongs to 777.
    enum class State { None, Current, Aside, Arriving, OtherSession };
    struct Row {
        State state;
        std::string reach;
    };
    // None and OtherSession expect the same reach: a companion that serves another process is no
    // help to this session, so both ask for a restart with mrm.
    const std::vector<Row> rows = {
        {State::None, R"({"kind":"needsSetup","remedy":"restartWithMrm"})"},
        {State::Current, R"({"kind":"attached"})"},
        {State::Aside, R"({"kind":"ready","via":"mrm-wrapper"})"},
        {State::Arriving, R"({"kind":"needsSetup","remedy":"busyElsewhere"})"},
        {State::OtherSession, R"({"kind":"needsSetup","remedy":"restartWithMrm"})"},
    };
    Page main(shell->server(), "main");
    for (auto const& r : rows) {
        SCOPED_TRACE(static_cast<int>(r.state));
        // A new registry for each row, so a companion that an earlier row marked or held aside
        // does not leak into the next one.
        auto reg = std::make_shared<session::MrmRegistry>();
        if (r.state != State::None) {
            const std::uint32_t child = r.state == State::OtherSession ? 778 : 777;
            // The ticket returned here identifies this registration, and mark_current() takes it
            // together with the pid.
            const auto ticket = reg->register_peer({"/work/app", child, std::nullopt, mrm});
            if (r.state == State::Current) {
                ASSERT_TRUE(reg->mark_current(mrm, ticket));
            }
            if (r.state == State::Aside) reg->hold_aside(mrm);
        }
        // Replaced between two calls on the same page, so the next listing must look at the
        // registry that `actors` holds now.
        actors->companions = reg;
        auto listed = *json::parse(main.call("list_attachable", R"({"folder":"/work/app"})"));
        ASSERT_TRUE(listed.is_array()) << listed;
        ASSERT_EQ(listed.size(), 1u) << listed;
        EXPECT_EQ(json::to_json(listed[0]["reach"]), r.reach);
    }
}

// Kiro's store as files, OpenCode as the fake server: the picker's rows, the chats and previews.
TEST_F(Commands2, ListingsReadKirosStoreAndTheOpenCodeServer) {
    std::string lock_at = "2026-12-17T08:00:00Z";
    auto live = kiro.session({"/work/app"}, "sess_live");
    live.meta(R"("title":"Fix the build","modelId":"claude-sonnet")").lock(777, lock_at);
    // Three of these eight lines become turns: "hello", " hi there " with its spaces and its time
    // 42, and "last". The tool step, the type "AssistantMessage", the line with null text, the
    // blank prompt and the line that is not JSON are left out without failing the preview. A line
    // may end in CRLF, and the final one has no line end at all.
    live.record("m1", "user_message", R"("text":"hello")")
        .record("m2", "tool_use", R"("text":"ls")")
        .record("m3", "AssistantMessage", R"("text":"no")")
        .record("m4", "turn", R"("text":null,"content":"skipped")")
        .record("m5", "prompt", R"("text":"   ")")
        .append("{\"timestamp\":42,\"payload\":{\"type\":\"assistant_message\",\"say\":\" hi there \"}}\r\n")
        .append("not json\n")
        .append(R"({"payload":{"type":"userInput","content":"last"}})");
    // Has no lock, so nothing holds it and it must be listed as dormant.
    auto idle = kiro.session({"/work/other"}, "sess_idle");
    idle.meta(R"("title":"Old chat")");

    agents::opencode::testing::FakeOpenCode oc;
    // Registers the fake where `opencode_dirs` looks; without this file the commands would have no
    // server to ask.
    oc.write_service_json(agents::opencode::discovery::dirs_under(dir / "opencode").state);
    oc.respond(
        "GET", "/api/session",
        agents::opencode::testing::FakeOpenCode::json(
            200, {{{"id", "ses_1"}, {"title", "OC work"}, {"time", {{"created", 1}, {"updated", 5}}}}}));
    // The session id is "a/bé". Its slash and its accented letter are percent-encoded, so the id
    // stays one path segment; a bare slash would address another route.
    oc.respond("GET", "/api/session/a%2Fb%C3%A9/message",
               agents::opencode::testing::FakeOpenCode::json(
                   200, {{"data",
                          {{{"role", "assistant"},
                            {"parts", {{{"text", "a"}}, {{"type", "x"}}, {{"text", ""}}, {{"text", "b"}}}},
                            {"timestamp", 7}},
                           {{"parts", {{{"text", ""}}, {{"text", "b"}}}}, {"time", {{"created", 9}}}},
                           {{"role", ""}, {"content", "c"}},
                           {{"role", "user"}, {"content", "  "}},
                           {{"role", "user"}, {"content", "a"}}}}}));
    // The data is a number where a list is expected, which makes the command report a malformed
    // answer instead of an empty preview.
    oc.respond("GET", "/api/session/bad/message",
               agents::opencode::testing::FakeOpenCode::json(200, {{"data", 5}}));
    // The keys of this object are the sessions the server is working on. ses_1 is among them, and
    // that makes its row busy.
    oc.respond(
        "GET", "/api/session/active",
        agents::opencode::testing::FakeOpenCode::json(200, {{"data", {{"ses_1", {{"type", "running"}}}}}}));

    Page main(shell->server(), "main");
    auto rows = *json::parse(main.call("list_attachable", "{}"));
    ASSERT_TRUE(rows.is_array()) << rows;
    std::set<std::string> ids;
    for (auto const& r : rows) ids.insert(r["id"]);
    EXPECT_TRUE(ids.contains("sess_live")) << rows;
    EXPECT_TRUE(ids.contains("sess_idle")) << rows;
    for (auto const& r : rows)
        if (r["id"] == "sess_live") {
            // The process holding the lock is alive, but no companion is registered for it, so
            // murmel can reach the session only after a restart with mrm.
            EXPECT_EQ(json::to_json(r["reach"]), R"({"kind":"needsSetup","remedy":"restartWithMrm"})");
            EXPECT_EQ(r["how"], "mrm-wrapper");
            EXPECT_EQ(r["folder"], "/work/app");
            EXPECT_EQ(r["live"], true);
        } else if (r["id"] == "sess_idle") {
            EXPECT_EQ(json::to_json(r["reach"]), R"({"kind":"dormant"})");
        } else if (r["id"] == "ses_1") {
            EXPECT_EQ(r["busy"], true) << "the server runs it";
            EXPECT_EQ(json::to_json(r["reach"]), R"({"kind":"ready","via":"server-api"})");
        }
    EXPECT_TRUE(ids.contains("ses_1")) << rows;
    // The session the actor is attached to is listed as driven, not offered again.
    actors->driven->set("ses_1");
    const auto driven = *json::parse(main.call("list_attachable", "{}"));
    for (auto const& r : driven)
        if (r["id"] == "ses_1") {
            EXPECT_EQ(json::to_json(r["reach"]), R"({"kind":"attached"})");
        }
    actors->driven->set(std::nullopt);
    // The unfiltered discovery is what the recents merge from then on.
    EXPECT_EQ(actors->last_discovery().size(), rows.size());
    // The discovered sessions are known by now, but with `includeAttachable` false they must not
    // appear, and the recents themselves are still empty.
    EXPECT_EQ(main.call("list_recent_sessions", R"({"includeAttachable":false})"), "[]");

    auto chats = *json::parse(main.call("list_kiro_chats", "{}"));
    ASSERT_TRUE(chats.is_array()) << chats;
    ASSERT_FALSE(chats.empty());
    for (auto const& c : chats) {
        EXPECT_TRUE(c["lastActiveMs"].is_number()) << c;
        EXPECT_TRUE(c["busy"].is_boolean());
        EXPECT_TRUE(c["ownedByCli"].is_boolean());
    }

    // The null folder comes back as an empty string, and the title is null although the store has
    // "Fix the build": the picker's row is where that title shows. A missing timestamp becomes
    // null.
    EXPECT_EQ(main.call("get_session_preview", R"({"agent":"kiro","sessionId":"sess_live","folder":null})"),
              R"({"sessionId":"sess_live","agent":"kiro","folder":"","title":null,"turns":[)"
              R"({"role":"user","text":"hello","timestampMs":null},)"
              R"({"role":"assistant","text":" hi there ","timestampMs":42},)"
              R"({"role":"user","text":"last","timestampMs":null}],"note":null})");
    // The server's five entries, read from last to first. "a" comes first and the blank content is
    // dropped. "c" keeps its empty role. The entry without a role counts as the user's and takes
    // time.created, 9. The text parts "a" and "b" are joined by a blank line, while the part
    // without text and the empty one add nothing.
    EXPECT_EQ(
        main.call("get_session_preview", R"({"agent":"opencode","sessionId":"a/bé","folder":"/work/app"})"),
        R"({"sessionId":"a/bé","agent":"opencode","folder":"/work/app","title":null,"turns":[)"
        R"({"role":"user","text":"a","timestampMs":null},)"
        R"({"role":"","text":"c","timestampMs":null},)"
        R"({"role":"user","text":"b","timestampMs":9},)"
        R"({"role":"assistant","text":"a\n\nb","timestampMs":7}],"note":null})");
    // The newest entries, which the server gives newest first: the preview shows them oldest first.
    auto asked = oc.requests_to("GET", "/api/session/a%2Fb%C3%A9/message");
    // The request is looked up by its encoded path, so this also proves how the id was sent, and
    // that one preview costs one request for the messages.
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_NE(asked[0].target.find("?order=desc&limit=20"), std::string::npos) << asked[0].target;
    // The folder given by the page travels in this header.
    EXPECT_NE(asked[0].header("x-opencode-directory"), "");

    expect_answers(main, {
                             {"get_session_preview", R"({"agent":"kiro","sessionId":"sess_idle"})",
                              internal("Kiro session not found")},
                             {"get_session_preview", R"({"agent":"claude","sessionId":"s"})",
                              internal("Session preview not supported for Claude")},
                             {"get_session_preview", R"({"agent":"cursor","sessionId":"s"})",
                              internal("Session preview not supported for Cursor")},
                             {"get_session_preview", R"({"agent":"opencode","sessionId":"bad"})",
                              internal("unexpected response: invalid type: number, expected a sequence")},
                         });
    // Without a store, chats are none and a Kiro preview says so; without OpenCode's folders too.
    listing.kiro_home = [] { return std::optional<fs::path>(); };
    listing.opencode_dirs = [] { return std::optional<agents::opencode::discovery::OpenCodeDirs>(); };
    // The two callbacks now answer that there is no store and no OpenCode folder, so the commands
    // are registered again in a shell of their own.
    auto sh2 = serve();
    Page bare(sh2->server(), "main");
    expect_answers(bare, {
                             {"list_kiro_chats", "{}", "[]"},
                             {"list_attachable", R"({"folder":"/work/app"})", "[]"},
                             {"get_session_preview", R"({"agent":"kiro","sessionId":"s"})",
                              internal("Kiro store not found")},
                             {"get_session_preview", R"({"agent":"opencode","sessionId":"s"})",
                              internal("OpenCode environment not found")},
                         });
    sh2->stop();
}

// Recents hold only the sessions murmel ran over ACP. With no OpenCode server to ask, such a
// session's preview says calmly why it has nothing to show; a session murmel did not run keeps
// the server's word. A server that knows the session shows its turns.
TEST_F(Commands2, ARecentOpenCodeSessionRunOverAcpPreviewsCalmlyWithoutAServer) {
    listing.kiro_home = [] { return std::optional<fs::path>(); };
    // This entry is the whole difference between the two sessions: ses_acp is in the recents and
    // ses_other is not. Without it, both previews would end in the server's error.
    actors->recents.upsert("ses_acp", types::ui::AgentBrand::Opencode, "/work/app", "Fix it", 5);
    // Returns the preview's note, or an empty text when there is none or the answer is not an
    // object, and expects the turns to be empty. A missing note therefore fails the starts_with
    // and empty() checks below instead of throwing.
    auto note_of = [](std::string const& answer) {
        auto v = json::parse(answer);
        EXPECT_TRUE(v && v->is_object()) << answer;
        if (!v || !v->is_object()) return std::string();
        EXPECT_EQ(json::to_json((*v)["turns"]), "[]") << answer;
        return (*v)["note"].is_string() ? (*v)["note"].get<std::string>() : std::string();
    };
    const std::string acp = R"({"agent":"opencode","sessionId":"ses_acp","folder":"/work/app"})";
    const std::string other = R"({"agent":"opencode","sessionId":"ses_other","folder":"/work/app"})";
    {
        auto sh2 = serve();
        Page main(sh2->server(), "main");
        EXPECT_TRUE(note_of(main.call("get_session_preview", acp))
                        .starts_with("This session ran with OpenCode directly"));
        expect_answers(
            main, {{"get_session_preview", other, internal("OpenCode background service not registered")}});
        sh2->stop();
    }
    {
        // A server of other folders does not know it.
        agents::opencode::testing::FakeOpenCode oc;
        // The server is registered and running but has no reply set for the messages of ses_acp,
        // so its refusal must turn into the note as well.
        oc.write_service_json(agents::opencode::discovery::dirs_under(dir / "opencode").state);
        auto sh2 = serve();
        Page main(sh2->server(), "main");
        EXPECT_FALSE(note_of(main.call("get_session_preview", acp)).empty());
        // Added while the server runs. Once it knows the session, its turns take the place of the
        // note, which must then be null.
        oc.respond("GET", "/api/session/ses_acp/message",
                   agents::opencode::testing::FakeOpenCode::json(
                       200, {{"data", {{{"role", "user"}, {"content", "fix it"}}}}}));
        EXPECT_EQ(main.call("get_session_preview", acp),
                  R"({"sessionId":"ses_acp","agent":"opencode","folder":"/work/app","title":null,"turns":[)"
                  R"({"role":"user","text":"fix it","timestampMs":null}],"note":null})");
        sh2->stop();
    }
    // The third way to have no server: not even OpenCode's folders can be named. A session from
    // the recents still gets its note instead of the "environment not found" error.
    listing.opencode_dirs = [] { return std::optional<agents::opencode::discovery::OpenCodeDirs>(); };
    auto sh2 = serve();
    Page main(sh2->server(), "main");
    EXPECT_FALSE(note_of(main.call("get_session_preview", acp)).empty());
    sh2->stop();
}

// The real server's history (recorded from `opencode serve` 1.19.5): entries name who spoke by
// "type", a user's words are its "text", an assistant's are its text parts among its tool steps,
// and the system prompt and a model switch are no turns. Of a long session, the latest exchange
// shows (its newest four entries, as that server answers "order=desc&limit=4"), oldest first, from
// its first prompt on: the reply before it, cut off from its own prompt, does not show.
TEST_F(Commands2, AnOpenCodeServersHistoryPreviewsWhatTheUserAndTheAssistantSaid) {
    using agents::opencode::testing::FakeOpenCode;
    listing.kiro_home = [] { return std::optional<fs::path>(); };
    // Reads a recorded answer from the test data folder. It is parsed once, when the route is set
    // up, and not on every request.
    auto recording = [](const char* name) {
        std::ifstream file(std::string(MRM_TESTDATA_DIR) + "/opencode/" + name);
        return agents::opencode::testing::Json::parse(file);
    };
    FakeOpenCode oc;
    oc.write_service_json(agents::opencode::discovery::dirs_under(dir / "opencode").state);
    // The whole history, in the order asked, as the real server gives it.
    oc.on("GET", "/api/session/ses_real/message", [all = recording("next.messages.json")](auto const& req) {
        // The captured recording is const inside the lambda, and the list is reversed below, so
        // each request works on a copy. The recording itself stays oldest first.
        auto answer = all;
        if (req.target.find("order=desc") != std::string::npos)
            std::reverse(answer["data"].begin(), answer["data"].end());
        return FakeOpenCode::json(200, answer);
    });
    // Already recorded newest first, so it is replied as it stands and not reversed.
    oc.respond("GET", "/api/session/ses_long/message",
               FakeOpenCode::json(200, recording("next.messages.latest.json")));
    auto sh2 = serve();
    Page main(sh2->server(), "main");
    EXPECT_EQ(
        main.call("get_session_preview", R"({"agent":"opencode","sessionId":"ses_real","folder":"/w"})"),
        R"({"sessionId":"ses_real","agent":"opencode","folder":"/w","title":null,"turns":[)"
        R"({"role":"user","text":"Hello there","timestampMs":1798420757352},)"
        R"({"role":"user","text":"ALLOW-TURN: write the marker file","timestampMs":1798420760577},)"
        R"({"role":"assistant","text":"Let me write the marker first.","timestampMs":1798420761090},)"
        R"({"role":"assistant","text":"The marker is written.","timestampMs":1798420761835},)"
        R"({"role":"user","text":"Thanks, bye","timestampMs":1798420762899},)"
        R"({"role":"assistant","text":"OK.","timestampMs":1798420763401}],"note":null})");
    EXPECT_EQ(
        main.call("get_session_preview", R"({"agent":"opencode","sessionId":"ses_long","folder":"/w"})"),
        R"({"sessionId":"ses_long","agent":"opencode","folder":"/w","title":null,"turns":[)"
        R"({"role":"user","text":"The third question","timestampMs":1798426987015},)"
        R"({"role":"assistant","text":"Three.","timestampMs":1798426987288}],"note":null})");
    sh2->stop();
}

// A registered OpenCode that offers no session says why in one row that cannot be attached: its
// web page answering /api/info (a version without the attach interface), or a server that is down.
// The row is not a session: the recent sessions never take it.
// Two OpenCode servers run without service.json, one per project: the sessions of both are listed,
// a preview reads the one that holds the session, and a server that stops answering drops out with
// its sessions.
TEST_F(Commands2, EveryRunningOpenCodeServersSessionsAreListedAndPreviewedWhereTheyLive) {
    using agents::opencode::testing::FakeOpenCode;
    listing.kiro_home = [] { return std::optional<fs::path>(); };
    // Replaces the folder that does not exist with one the test fills, so the servers are found
    // through their processes and not through service.json.
    listing.proc_root = dir / "proc";
    auto sh2 = serve();
    Page main(sh2->server(), "main");
    FakeOpenCode a;
    FakeOpenCode b(agents::opencode::testing::FakeOptions{.pid = 4343});
    // Each server lists one session, knows that session by its id and holds its messages. Neither
    // can answer for the other's, so a preview that went to the wrong server would have nothing to
    // show.
    for (auto [oc, id, folder] : {std::tuple{&a, "ses_a", "/work/a"}, std::tuple{&b, "ses_b", "/work/b"}}) {
        oc->respond(
            "GET", "/api/session",
            FakeOpenCode::json(200, {{"data", {{{"id", id}, {"location", {{"directory", folder}}}}}}}));
        oc->respond("GET", std::string("/api/session/") + id,
                    FakeOpenCode::json(200, {{"data", {{"id", id}}}}));
        oc->respond(
            "GET", std::string("/api/session/") + id + "/message",
            FakeOpenCode::json(200, {{"data", {{{"role", "user"}, {"content", std::string("in ") + id}}}}}));
    }
    // The length is passed because the text ends in a NUL, as an entry of a process environment
    // does; a string built from the literal alone would stop before it. The variable's name is 24
    // characters, the equals sign 1, the value 6 and the NUL 1, which makes 32.
    const std::string pw("OPENCODE_SERVER_PASSWORD=s3cret\0", 32);
    agents::opencode::testing::ListeningProcs procs(dir / "proc");
    procs.add(4242, "opencode", 100, {a.port()}, pw);
    procs.add(4343, "opencode", 200, {b.port()}, pw);
    // Asks afresh on each call, so the same helper shows the list before and after a server goes
    // away. The set makes the order of the servers irrelevant.
    auto listed = [&] {
        std::set<std::string> ids;
        const auto rows = *json::parse(main.call("list_attachable", "{}"));
        for (auto const& r : rows) ids.insert(r["id"]);
        return ids;
    };
    EXPECT_EQ(listed(), (std::set<std::string>{"ses_a", "ses_b"}));
    EXPECT_EQ(
        main.call("get_session_preview", R"({"agent":"opencode","sessionId":"ses_a","folder":"/work/a"})"),
        R"({"sessionId":"ses_a","agent":"opencode","folder":"/work/a","title":null,"turns":[)"
        R"({"role":"user","text":"in ses_a","timestampMs":null}],"note":null})");
    // The preview must find the server that holds the session first, and not try the message route
    // on each one in turn.
    EXPECT_TRUE(b.requests_to("GET", "/api/session/ses_a/message").empty());
    // The process entry for 4343 stays in the folder, so a listed process whose port no longer
    // answers must be dropped, and with it ses_b, without spoiling the rows of the other server.
    b.stop();
    EXPECT_EQ(listed(), (std::set<std::string>{"ses_a"}));
    sh2->stop();
}

// Runs in two halves over one registration. The fake server lives in the inner block, and when the
// block ends the server is gone while service.json stays behind, which gives the second half its
// server that is down.
TEST_F(Commands2, AnOpenCodeThatOffersNoSessionSaysWhy) {
    listing.kiro_home = [] { return std::optional<fs::path>(); };
    auto sh2 = serve();
    Page main(sh2->server(), "main");
    // Expects exactly one row and returns it. If there is none, the failure is recorded and a null
    // value comes back, so an empty array is not indexed.
    auto service_row = [&](std::string const& args) -> json::Value {
        auto rows = *json::parse(main.call("list_attachable", args));
        EXPECT_EQ(rows.size(), 1u) << rows;
        return rows.empty() ? json::Value() : rows[0];
    };
    {
        agents::opencode::testing::FakeOpenCode oc;
        oc.write_service_json(agents::opencode::discovery::dirs_under(dir / "opencode").state);
        // An HTML page with status 200 where JSON is expected: success by its status alone must
        // not be taken for the attach interface.
        oc.respond("GET", "/api/info",
                   net::testing::Response{200, {{"content-type", "text/html"}}, "<!doctype html>"});
        // The version in the row's title comes from this route, since /api/info gave a web page.
        oc.respond(
            "GET", "/global/health",
            agents::opencode::testing::FakeOpenCode::json(200, {{"healthy", true}, {"version", "1.19.5"}}));
        auto row = service_row(R"({"folder":"/work/app"})");
        EXPECT_EQ(row["title"],
                  "OpenCode 1.19.5 lacks the /api/info route that attaching needs (its web page answered)");
        EXPECT_EQ(json::to_json(row["reach"]), R"({"kind":"needsSetup","remedy":"openCodeServiceDown"})");
        EXPECT_EQ(row["agent"], "opencode");
        EXPECT_EQ(row["folder"], "/work/app");
        // The id "opencode-service" belongs to the explaining row. Asking for its preview gives
        // the same sentence as the title, as an error of kind io.
        EXPECT_EQ(
            main.call("get_session_preview", R"({"agent":"opencode","sessionId":"opencode-service"})"),
            R"js({"kind":"io","message":"OpenCode 1.19.5 lacks the /api/info route that attaching needs (its web page answered)"})js");
    }
    // The server has gone; its registration is still there.
    auto row = service_row("{}");
    EXPECT_EQ(json::to_json(row["reach"]), R"({"kind":"needsSetup","remedy":"openCodeServiceDown"})");
    EXPECT_TRUE(std::string(row["title"]).starts_with("OpenCode is unreachable")) << row;
    // The explaining row was listed to the page but must not be stored as a discovered session. If
    // it were, the recents could merge it even with `includeAttachable` true.
    EXPECT_TRUE(actors->last_discovery().empty());
    EXPECT_EQ(main.call("list_recent_sessions", R"({"includeAttachable":true})"), "[]");
    sh2->stop();
}

// What the settings row is told when it opens: the link as it is now, against the saved switch,
// and nothing at the link's place is touched by asking.
TEST_F(Commands2, PathStatusReadsTheLinkAndSaysWhatIsWrong) {
    Page main(shell->server(), "main");
    const fs::path link = dir / "home/.local/bin/mrm";
    // The link's folder stands last on this path, after a system folder.
    const std::string on_path = "/usr/bin:" + link.parent_path().string();
    enum class At { Nothing, Ours, Gone, GoneOther, Elsewhere, File };
    struct Row {
        char const* what;
        At at;
        bool saved;
        std::string path;
        char const* state;
        bool found;
        std::optional<std::string> note;  // a part of the note; none: no note
    };
    // The note depends on the link and the saved switch together: a link to another program is
    // worth a note with the switch on and none with it off. For a dead link the file name of its
    // target decides: /gone/mrm may be taken over by switching off and on, while /gone/tool has to
    // be removed by the user.
    const std::vector<Row> rows{
        {"nothing, switch off", At::Nothing, false, on_path, "none", true, std::nullopt},
        {"nothing, switch on", At::Nothing, true, on_path, "none", true,
         "there is no link at " + link.string()},
        {"ours, found", At::Ours, true, on_path, "ours", true, std::nullopt},
        {"ours, folder not on PATH", At::Ours, true, "/usr/bin", "ours", false,
         R"(export PATH="$HOME/.local/bin:$PATH")"},
        {"ours, switch off", At::Ours, false, on_path, "ours", true, "still points at this murmel's mrm"},
        {"target gone", At::Gone, true, on_path, "broken", true,
         "points at /gone/mrm, which is not there any more. Turn this off and on again to link"},
        {"a link to something else gone", At::GoneOther, true, on_path, "broken", true,
         "points at /gone/tool, which is not there any more. Remove that link"},
        {"another program", At::Elsewhere, true, on_path, "other", true, "Terminals may run another mrm"},
        {"a plain file", At::File, true, on_path, "other", true, "does not point at this murmel's mrm"},
        {"another program, switch off", At::Elsewhere, false, on_path, "other", true, std::nullopt},
    };
    for (auto const& r : rows) {
        // Removes the link itself and not its target, and is no error when nothing is there. It
        // must come before the plain-file row: opening the path for writing would otherwise follow
        // the link left by the row before.
        fs::remove(link);
        if (r.at == At::Ours) fs::create_symlink(dir / "bin/mrm", link);
        if (r.at == At::Gone) fs::create_symlink("/gone/mrm", link);
        if (r.at == At::GoneOther) fs::create_symlink("/gone/tool", link);
        if (r.at == At::Elsewhere) fs::create_symlink("/usr/bin/true", link);
        if (r.at == At::File) std::ofstream(link) << "mine\n";
        set_search_path(r.path);
        // Saved through the same page before the question is asked, so `path_status` compares the
        // link with this row's switch.
        main.call("settings_set",
                  std::string(R"({"patch":{"startup":{"mrmOnPath":)") + (r.saved ? "true" : "false") + "}}}");
        auto got = *json::parse(main.call("path_status", "{}"));
        EXPECT_EQ(got["link"], link.string()) << r.what;
        EXPECT_EQ(got["state"], r.state) << r.what;
        EXPECT_EQ(got["onPath"], r.found) << r.what;
        if (r.note)
            EXPECT_NE(got["note"].get<std::string>().find(*r.note), std::string::npos)
                << r.what << ": " << got;
        else
            EXPECT_EQ(json::to_json(got["note"]), "null") << r.what;
        // exists() follows a link and is false when the target is gone, so the broken rows need
        // is_symlink() to show that the link is still there.
        EXPECT_EQ(fs::is_symlink(link) || fs::exists(link), r.at != At::Nothing) << r.what;
        // Turning the switch off and on would relink this one, so asking for the status must leave
        // the old target in place.
        if (r.at == At::Gone) {
            EXPECT_EQ(fs::read_symlink(link), "/gone/mrm") << r.what;
        }
        if (r.at == At::File) {
            EXPECT_FALSE(fs::is_symlink(link)) << r.what;
        }
    }
}

// The autostart entry and the PATH link go through the platform layer's safe forms.
TEST_F(Commands2, AutostartAndThePathLinkUseThePlatformsSafeForms) {
    Page main(shell->server(), "main");
    // The link is made either way; when no terminal would find it, the answer says what to add.
    set_search_path("/usr/bin:" + (dir / "home/.local/bin/").string());
    // Encoded as a JSON string with its quotes, so it can be pasted into the expected answers.
    const std::string link = json::to_json(json::Value((dir / "home/.local/bin/mrm").string()));
    // The folder is on the search path with a trailing slash and must still count as found.
    // Registering twice gives the same answer: a link that is already right is no error.
    expect_answers(main, {{"autostart_set", R"({"enabled":true})", "null"},
                          {"path_register", "{}", R"({"link":)" + link + R"(,"onPath":true,"hint":null})"},
                          {"path_register", "{}", R"({"link":)" + link + R"(,"onPath":true,"hint":null})"}});
    // Now no entry of the path holds the link's folder. Registering still succeeds; what changes
    // is `onPath` and the hint.
    set_search_path("/usr/bin:/bin");
    auto off_path = *json::parse(main.call("path_register", "{}"));
    EXPECT_EQ(off_path["link"], (dir / "home/.local/bin/mrm").string());
    EXPECT_EQ(off_path["onPath"], false);
    EXPECT_NE(off_path["hint"].get<std::string>().find(R"(export PATH="$HOME/.local/bin:$PATH")"),
              std::string::npos);
    std::ifstream in(platform::autostart::entry_path(roots));
    std::string entry((std::istreambuf_iterator<char>(in)), {});
    // The program's path is written in quotes, so a blank in it would not split the command, and
    // the switch follows after the closing quote.
    EXPECT_NE(entry.find("Exec=\""), std::string::npos) << entry;
    EXPECT_NE(entry.find("\" --background"), std::string::npos) << entry;
    EXPECT_EQ(fs::read_symlink(dir / "home/.local/bin/mrm"), dir / "bin/mrm");
    expect_answers(main,
                   {{"autostart_set", R"({"enabled":false})", "null"}, {"path_unregister", "{}", "null"}});
    EXPECT_FALSE(fs::exists(platform::autostart::entry_path(roots)));
    // Checked with is_symlink() because exists() would look at the target and not at the link.
    EXPECT_FALSE(fs::is_symlink(dir / "home/.local/bin/mrm"));
    // A link left by a murmel that moved away is taken over by the switch.
    fs::create_symlink("/gone/mrm", dir / "home/.local/bin/mrm");
    // The old target no longer exists and is named mrm, so the link is replaced and not refused.
    EXPECT_EQ((*json::parse(main.call("path_register", "{}")))["link"],
              (dir / "home/.local/bin/mrm").string());
    EXPECT_EQ(fs::read_symlink(dir / "home/.local/bin/mrm"), dir / "bin/mrm");
    EXPECT_EQ(main.call("path_unregister", "{}"), "null");

    // Someone else's entry and someone else's mrm stay as they are.
    fs::create_directories(platform::autostart::entry_path(roots).parent_path());
    std::ofstream(platform::autostart::entry_path(roots)) << "[Desktop Entry]\nExec=other\n";
    fs::create_symlink("/usr/bin/true", dir / "home/.local/bin/mrm");
    // Enabling would overwrite an entry that murmel did not write, so it is refused with kind io.
    auto refused = *json::parse(main.call("autostart_set", R"({"enabled":true})"));
    EXPECT_EQ(refused["kind"], "io");
    EXPECT_EQ(json::to_json((*json::parse(main.call("path_register", "{}")))["kind"]), R"("io")");
    // Unregistering is no failure when the link is another program's: the answer is null, and the
    // next line shows that the link was left alone.
    EXPECT_EQ(main.call("path_unregister", "{}"), "null");
    EXPECT_EQ(fs::read_symlink(dir / "home/.local/bin/mrm"), "/usr/bin/true");
    // Switching off works the same way: success for the page, while the foreign entry stays on
    // disk.
    EXPECT_EQ(main.call("autostart_set", R"({"enabled":false})"), "null");
    EXPECT_TRUE(fs::exists(platform::autostart::entry_path(roots)));

    auto info = *json::parse(main.call("app_info", "{}"));
    EXPECT_EQ(info["version"], "0.1.7");
    // The members are read in the order they were written. The expected order is not alphabetical,
    // so this fixes the record's own order as well as its names.
    std::vector<std::string> keys;
    for (auto const& [k, v] : info.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "commit", "builtAt", "profile", "exe"}));
}

// The diagnostics export: the logs (when there are any), the settings, the build and the notes.
TEST_F(Commands2, TheDiagnosticsExportWritesItsFiles) {
    Page main(shell->server(), "main");
    // There is no logs folder yet, so the export must succeed without one and list just the three
    // files it always has to offer here.
    auto first = *json::parse(main.call("export_diagnostics", "{}"));
    EXPECT_EQ(json::to_json(first["files"]), R"(["settings.json","about.json","README.txt"])") << first;
    auto logs = platform::paths::logs_dir(roots);
    fs::create_directories(logs);
    std::ofstream(logs / "murmel.2026-12-17.log") << "a line\n";
    // Its name carries no date, so it must be missing from the second export although it lies in
    // the same folder.
    std::ofstream(logs / "murmel.log") << "not a name murmel writes\n";
    auto second = *json::parse(main.call("export_diagnostics", "{}"));
    EXPECT_EQ(json::to_json(second["files"]),
              R"(["logs/murmel.2026-12-17.log","settings.json","about.json","README.txt"])");
    std::string path = second["path"];
    EXPECT_TRUE(path.starts_with(platform::paths::diagnostics_dir(roots).string() + "/murmel-diagnostics-"))
        << path;
    std::ifstream about(fs::path(path) / "about.json");
    std::string text((std::istreambuf_iterator<char>(about)), {});
    EXPECT_NE(text.find("\"deepgramKeyPresent\": false"), std::string::npos) << text;
}

// The keyring as about.json tells it: a stored key, none, or a store that could not be read, which
// is never "no key".
TEST_F(Commands2, TheDiagnosticsExportSaysWhetherTheKeyCouldBeRead) {
    // A credential store with one scripted result. An error means the store could not be read, an
    // empty text means it was read and holds no key, and another text is the key. Writing and
    // removing are stubs that keep nothing.
    struct Store final : platform::secrets::CredentialStore {
        std::expected<std::string, std::string> key;  // an empty text: none stored
        explicit Store(std::expected<std::string, std::string> k) : key(std::move(k)) {}
        std::expected<std::optional<platform::secrets::SecretText>, std::string> get() override {
            if (!key) return std::unexpected(key.error());
            if (key->empty()) return std::optional<platform::secrets::SecretText>{};
            return std::optional(platform::secrets::SecretText(*key));
        }
        std::expected<void, std::string> set(platform::secrets::SecretText const&) override { return {}; }
        std::expected<bool, std::string> remove() override { return false; }
    };
    // `store` adds a layer above the scripted result: nullopt means no keyring was given to the
    // commands at all. `about` spans two lines of the written file, so it also fixes that the two
    // members are neighbours and how they are indented.
    struct Case {
        char const* what;
        std::optional<std::expected<std::string, std::string>> store;  // none: no keyring at all
        char const* about;
    } const cases[] = {
        {"no keyring", std::nullopt,
         R"("deepgramKeyPresent": false,
  "deepgramKeyUnreadable": "the system keyring is unavailable")"},
        {"a locked keyring", std::unexpected(std::string("the collection is locked")),
         R"("deepgramKeyPresent": false,
  "deepgramKeyUnreadable": "credential store: the collection is locked")"},
        {"none stored", std::string(), R"("deepgramKeyPresent": false,
  "deepgramKeyUnreadable": null)"},
        {"a stored key", std::string("dg_0123456789abcdef"), R"("deepgramKeyPresent": true,
  "deepgramKeyUnreadable": null)"},
    };
    // The keyring is passed in when the commands are registered, so each round drops the old one,
    // stops the shell and starts another. For the locked keyring, about.json shows the store's
    // error text behind the words "credential store: ".
    for (auto const& c : cases) {
        SCOPED_TRACE(c.what);
        secrets.reset();
        if (c.store) secrets = *platform::secrets::key_entry(std::make_unique<Store>(*c.store));
        shell->stop();
        shell = serve();
        Page main(shell->server(), "main");
        auto answer = *json::parse(main.call("export_diagnostics", "{}"));
        // A failed export answers with an object that has no path; stopping here prints that
        // answer instead of failing on the lookup below.
        ASSERT_TRUE(answer.contains("path")) << answer;
        std::ifstream about(fs::path(answer["path"].get<std::string>()) / "about.json");
        std::string text((std::istreambuf_iterator<char>(about)), {});
        EXPECT_NE(text.find(c.about), std::string::npos) << text;
    }
}

// The records of the listings: every member written, optionals as null, in declaration order.
TEST(ListingRecords, AreWrittenWholeInOrder) {
    // The time is 2^53 + 1, the first whole number a double cannot hold; written through one, it
    // would end in 2 instead of 3.
    EXPECT_EQ(json::to_json(
                  RecentSession{types::ui::AgentBrand::Kiro, "/p", "s1", std::nullopt, 9007199254740993ull}),
              R"({"agent":"kiro","folder":"/p","sessionId":"s1","title":null,"lastUsedMs":9007199254740993,)"
              R"("agentLabel":null,"startedAs":null})");
    EXPECT_EQ(
        json::to_json(KiroChatRow{"s", "t", "/p", std::nullopt, false, false, std::nullopt}),
        R"({"sessionId":"s","title":"t","folder":"/p","lastActiveMs":null,"busy":false,"ownedByCli":false,"model":null})");
    // Two members are set and the rest keep their defaults, so the expected text also fixes those:
    // agent kiro, reach dormant, an empty folder and false for both flags.
    AttachableSession a;
    a.id = "x";
    a.how = types::ui::ConnHow::ServerApi;
    EXPECT_EQ(
        json::to_json(a),
        R"({"id":"x","agent":"kiro","how":"server-api","reach":{"kind":"dormant"},"folder":"","title":null,)"
        R"("live":false,"busy":false,"lastActiveMs":null,"preview":null})");
    EXPECT_EQ(json::to_json(SessionPreview{"s", types::ui::AgentBrand::Opencode, "", std::nullopt, {}}),
              R"({"sessionId":"s","agent":"opencode","folder":"","title":null,"turns":[],"note":null})");
    EXPECT_EQ(json::to_json(std::vector<RecentSession>{}), "[]");
}

// The catalogue: 47 commands in order, each with the keys the command reads and its types.
TEST(BindingCatalogue, HoldsEveryCommandWithItsArgumentsAndResult) {
    auto cat = application_catalogue();
    ASSERT_EQ(cat.commands.size(), 47u);
    std::vector<std::string> names;
    for (auto const& c : cat.commands) names.push_back(c.name);
    std::vector<std::string> table;
    for (auto const& c : shell::app_commands()) table.emplace_back(c.name);
    // Compared as sets with the shell's own command table: a command missing on either side fails
    // here, while the order is checked separately below.
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
              std::set<std::string>(table.begin(), table.end()));
    EXPECT_EQ(names[6], "set_mode");
    EXPECT_EQ(names[7], "set_mute");
    EXPECT_EQ(names[8], "stop_speaking");
    EXPECT_EQ(names.back(), "get_session_preview");

    std::size_t no_params = 0, undocumented = 0;
    for (auto const& c : cat.commands) {
        // empty() gives a bool, which adds 0 or 1, so the sums count the commands without
        // parameters and those without a doc text.
        no_params += c.params.empty();
        undocumented += c.doc.empty();
    }
    EXPECT_EQ(no_params, 22u);
    EXPECT_EQ(undocumented, 12u);
    // Gives the parameter names in catalogue order. An unknown command would give an empty list
    // and so look like one without parameters; the expectations below are not empty, so a wrong
    // name fails.
    auto params_of = [&](std::string const& n) {
        std::vector<std::string> keys;
        for (auto const& c : cat.commands)
            if (c.name == n)
                for (auto const& [k, t] : c.params) keys.push_back(k);
        return keys;
    };
    EXPECT_EQ(params_of("list_recent_sessions"), (std::vector<std::string>{"includeAttachable"}));
    EXPECT_EQ(params_of("get_session_preview"), (std::vector<std::string>{"agent", "sessionId", "folder"}));
    EXPECT_EQ(params_of("set_agent_config"), (std::vector<std::string>{"configId", "value"}));

    // One entry per type, the shared ones and the widget mode included.
    for (std::string path :
         {"mrm_types::ui::state::AgentBrand", "mrm_types::ui::state::WidgetMode",
          "murmel_lib::commands::types::SessionPreview", "murmel_lib::commands::types::PreviewTurn",
          "murmel_lib::commands::types::PackState", "murmel_lib::commands::system::AppInfo",
          "mrm_types::settings::TtsEngineChoice", "mrm_types::agent::PromptKind"})
        EXPECT_TRUE(cat.types.contains(path)) << path;
    // insert() reports false for a path that is already there, so a type registered twice is named
    // by its path.
    std::set<std::string> seen;
    for (auto const& t : cat.types.types()) EXPECT_TRUE(seen.insert(t.path()).second) << t.path();
    // The doc text keeps its leading blank, so a comparison with trimmed text would fail. A type
    // without a doc has an empty text, as the next check shows.
    EXPECT_EQ(cat.types.find("murmel_lib::commands::types::RegionSample")->doc,
              " Result of the Deepgram region probe (TLS connect time per host, no key).");
    EXPECT_EQ(cat.types.find("murmel_lib::commands::types::RegionProbeResult")->doc, "");
}

}  // namespace
}  // namespace mrm::desktop::app
