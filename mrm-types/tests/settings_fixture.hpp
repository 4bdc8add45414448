// A settings tree in which every member differs from its default.
#pragma once

#include <mrm/json/reader.hpp>
#include <mrm/types/settings/settings.hpp>

#include <gtest/gtest.h>

#include <string_view>

namespace settings_fixture {

namespace st = mrm::types::settings;

// Stands against the default tree: a field that a writer or reader forgets shows up as a mismatch,
// which it would not with defaults on both sides. A member added to the settings needs a
// non-default value here; SettingsWrite.RoundTrips compares the sections with the defaults and
// names a member that is equal. That comparison goes two levels deep, so kiro and opencode count
// there as one value each. schema_version keeps its default and is tried in that test with 7.
inline st::Settings changed() {
    st::Settings s;
    // Designated initializers must follow the order of declaration, and a member left out silently
    // takes its default.
    s.engine = {.mode = st::EngineMode::OnDevice,
                .order = {st::EngineChoice::Windows, st::EngineChoice::Deepgram},
                .auto_switch = false};
    s.deepgram = {.region = st::DeepgramRegion::Eu, .keyterms = false, .mip_opt_out = true};
    s.tts = {.engine = st::TtsEngineChoice::Aura2,
             .voice = "aura-2-thalia-en",
             .speed = 1.25f,
             .offline_engine = st::OfflineTtsEngine::Kokoro,
             .offline_voice = "af_heart"};
    // The two lexicon entries cover both states of the optional engine, unset and set.
    s.speak = {.say_only = false,
               .permissions = false,
               .floor_length = 3,
               .reply_length = st::ReplyLength::Long,
               .say_start = st::SayStart::TurnEnd,
               .typed_wants_say = true,
               .lexicon = {{"SQL", "sequel", std::nullopt}, {"GUI", "gooey", "deepgram"}}};
    s.cost = {
        .meter = false, .stt_per_min = 0.01, .flux_tts_per_1k_chars = 0.05, .aura_tts_per_1k_chars = 0.04};
    s.input = {
        .mode = st::InputMode::Ptt, .ptt_key = "RightAlt", .ptt_toggle = true, .ptt_release_mic = true};
    s.turn = {.detection = st::TurnDetection::Manual, .patience = 0.8f};
    // min_words is 0 here and 2 by default, which lets the patch test tell a value that was kept
    // from one that was reset.
    s.barge_in = {.enabled = false, .min_words = 0};
    s.commands = {.stop_words = false, .extra_stop_words = {"halt", "enough"}};
    s.mic = {.device = "mic-1",
             .output_device = "spk-2",
             .noise_suppression = false,
             .echo_cancellation = false,
             .headphones = true,
             .auto_pause_on_call = false};
    s.narration = {st::Verbosity::Chatty};
    s.sound = {true};
    s.followups = {st::WhileBusy::Steer};
    s.permissions = {false};
    s.agents.kiro = {.native = false,
                     .engine = st::KiroEngine::V2,
                     .wrapper = false,
                     .click_to_type = false,
                     .ide_voice = true,
                     .ide_chat = "chat-1",
                     .voice_rule = false,
                     .edit_without_asking = true,
                     .agent = "dev",
                     .model = "claude-x",
                     .effort = "high",
                     .path = "/opt/kiro-cli"};
    s.agents.opencode = {.native = false,
                         .attach = false,
                         .voice_rule = false,
                         .companion_plugin = true,
                         .model = "gpt-x",
                         .path = "/opt/opencode"};
    s.ui = {.theme = st::Theme::Dark,
            .style = st::UiStyle::Soft,
            .scanlines = false,
            .activity_feed = false,
            .keycap_hint = false};
    s.widget = {.position = st::WidgetPosition::Mini,
                .always_on_top = false,
                .auto_expand = false,
                .show_on_connect = false,
                .progress = false};
    s.wisp = {.motion = st::WispMotion::Off, .in_transcript = false};
    s.a11y = {true};
    s.shortcuts = {"Ctrl+1", "Ctrl+2", "Ctrl+3"};
    s.privacy = {.retention = st::Retention::DontKeep, .diag_audio = true};
    s.startup = {.launch_at_sign_in = true, .minimized = true, .warm_agent = true, .mrm_on_path = true};
    s.advanced = {st::LogLevel::Debug};
    s.onboarding = {1};
    return s;
}

// A JSON value from text, through the strict scanner.
inline mrm::json::Value json(std::string_view text) {
    // Text that does not parse marks the test as failed but does not stop it, since a fatal check
    // cannot be used in a function that returns a value. The caller goes on with a
    // default-constructed Value, so further failures may follow from the first.
    auto v = mrm::json::parse(text);
    EXPECT_TRUE(v) << text << ": " << (v ? "" : v.error().message());
    return v ? std::move(*v) : mrm::json::Value();
}

}  // namespace settings_fixture
