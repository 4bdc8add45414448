// Load -> patch -> save of a full settings tree, the settings store's round
// for one change. The baseline is nlohmann's own parse and dump of the same
// stored text in the same run.
#include <benchmark/benchmark.h>

#include <mrm/json/writer.hpp>
#include <mrm/types/settings/stored.hpp>

#include <nlohmann/json.hpp>

#include <string>

namespace {

namespace st = mrm::types::settings;

// A tree with every section changed, so the stored body is as large as it gets.
st::Settings full_tree() {
    st::Settings s;
    // The sections are filled by position, so inserting or reordering fields in a settings struct
    // can move these values to other fields without a compile error when the types still fit.
    s.engine = {st::EngineMode::OnDevice, {st::EngineChoice::Windows, st::EngineChoice::Deepgram}, false};
    s.deepgram = {st::DeepgramRegion::Eu, false, true};
    s.tts = {st::TtsEngineChoice::Aura2, "aura-2-thalia-en", 1.25f, st::OfflineTtsEngine::Kokoro, "af_heart"};
    s.speak = {false, false, 3, st::ReplyLength::Long, st::SayStart::TurnEnd, true, {}};
    // The lexicon was left empty in the braces above; these 20 entries, word0 to word19, give the
    // stored text a list of some length.
    for (int i = 0; i < 20; ++i)
        s.speak.lexicon.push_back({"word" + std::to_string(i), "spoken " + std::to_string(i), {}});
    s.cost = {false, 0.01, 0.05, 0.04};
    s.input = {st::InputMode::Ptt, "RightAlt", true, true};
    s.turn = {st::TurnDetection::Manual, 0.8f};
    s.barge_in = {false, 0};
    s.commands = {false, {"halt", "enough", "hold on"}};
    s.mic = {"mic-1", "spk-2", false, false, true, false};
    s.narration = {st::Verbosity::Chatty};
    s.sound = {true};
    s.followups = {st::WhileBusy::Steer};
    s.permissions = {false};
    s.agents.kiro = {false, st::KiroEngine::V2, false, false, true, "chat-1", false, true, "dev", "m", "high",
                     "/k"};
    s.agents.opencode = {false, false, false, true, "gpt-x", "/o"};
    s.ui = {st::Theme::Dark, st::UiStyle::Soft, false, false, false};
    s.widget = {st::WidgetPosition::Mini, false, false, false, false};
    s.wisp = {st::WispMotion::Off, false};
    s.a11y = {true};
    s.shortcuts = {"Ctrl+1", "Ctrl+2", "Ctrl+3"};
    s.privacy = {st::Retention::DontKeep, true};
    s.startup = {true, true, true, true};
    s.advanced = {st::LogLevel::Debug};
    s.onboarding = {1};
    return s;
}

// Uses the same conversion and pretty layout as the save step in BM_LoadPatchSave, so the
// benchmarks load text in the form that step writes.
std::string stored_text() {
    std::string out;
    mrm::json::Writer w(out, mrm::json::Layout::Pretty);
    w.value(st::to_stored_value(full_tree()));
    return out;
}

void BM_BaselineParseDump(benchmark::State& state) {
    const std::string text = stored_text();
    for (auto _ : state) {
        // ordered_json keeps the keys in the order of the text, where the plain json type would
        // sort them, so the dump keeps the stored order.
        auto v = nlohmann::ordered_json::parse(text);
        benchmark::DoNotOptimize(v.dump(2));
    }
    // Only the input text is counted, not the output as well. BM_LoadPatchSave counts the same
    // way, so the two rates can be compared directly.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

void BM_LoadPatchSave(benchmark::State& state) {
    const std::string text = stored_text();
    // Parsed once outside the loop, so the timing covers applying the patch but not reading it.
    // The text must stay valid JSON, because the result is dereferenced at once.
    const auto patch = *mrm::json::parse(R"({"ui":{"theme":"light"},"turn":{"patience":0.75}})");
    for (auto _ : state) {
        auto loaded = st::parse_stored(text);
        // The patch goes onto the freshly loaded settings, not onto the previous result, so every
        // iteration makes the same change, such as the theme from dark to light.
        auto patched = st::read_patched(loaded->settings, patch);
        // A new string each time keeps the growth of the output buffer inside the measured save.
        std::string out;
        mrm::json::Writer w(out, mrm::json::Layout::Pretty);
        w.value(st::to_stored_value(*patched));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}

// Times the first step of BM_LoadPatchSave alone; the difference between the two rows is roughly
// the cost of patching and saving.
void BM_Load(benchmark::State& state) {
    const std::string text = stored_text();
    for (auto _ : state) benchmark::DoNotOptimize(st::parse_stored(text));
}

void BM_CompactText(benchmark::State& state) {
    // Starts from the tree in memory, so no parsing is involved and only the conversion to text is
    // timed.
    const auto s = full_tree();
    for (auto _ : state) benchmark::DoNotOptimize(st::to_text(s));
}

}  // namespace

BENCHMARK(BM_BaselineParseDump);
BENCHMARK(BM_LoadPatchSave);
BENCHMARK(BM_Load);
BENCHMARK(BM_CompactText);
BENCHMARK_MAIN();
