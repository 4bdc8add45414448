// What the user sees of the voice side: the engine line when another engine takes over, the
// toasts of a failed engine, a failover, a voice runtime that could not start and a voice-activity
// detector that fell back, and the answer of a key recording.
#include <mrm/desktop/voice/supervisor.hpp>

#include <algorithm>
#include <array>
#include <cmath>

namespace mrm::desktop::voice {
namespace {

namespace ui = types::ui;

struct Labels {
    std::string_view stt;
    std::string_view tts;
    ui::EngineKind kind;
};

Labels labels_of(std::uint8_t engine) {
    static constexpr std::array<std::string_view, 11> kNames{
        "FluxStt",      "FluxTts", "Aura2Ws",    "AuraRest", "Moonshine", "Parakeet110m",
        "Parakeet600m", "Kokoro",  "Supertonic", "OneCore",  "Fake"};
    switch (engine) {
        case 0:
            return {"Deepgram Flux", "", ui::EngineKind::Deepgram};
        case 1:
            return {"", "Flux TTS", ui::EngineKind::Deepgram};
        case 2:
        case 3:
            return {"", "Aura-2", ui::EngineKind::Deepgram};
        case 4:
        case 5:
        case 6:
            return {kNames[engine], "", ui::EngineKind::Local};
        case 7:
        case 8:
        case 9:
            return {"", kNames[engine], ui::EngineKind::Local};
        default:
            return {"", "", ui::EngineKind::Deepgram};  // the fake and "none"
    }
}

// Why a side stopped, in the user's words (as the key test and the banners word it).
std::string_view failure_words(conv::engine::FailureKind kind) {
    using K = conv::engine::FailureKind;
    switch (kind) {
        case K::Auth:
            return "the key was refused";
        case K::Payment:
            return "no credit left";
        case K::RateLimited:
            return "Deepgram is limiting this key";
        case K::BadRequest:
            return "Deepgram rejected the request";
        case K::Server:
            return "Deepgram had a problem";
        case K::Network:
            return "Deepgram could not be reached";
        case K::Stalled:
            return "Deepgram stopped answering";
    }
    return "Deepgram could not be used";
}

// The side as the user reads it; `side_name` is the log's.
std::string_view side_words(EngineSide side) {
    return side == EngineSide::Stt ? "Speech recognition" : "Spoken replies";
}

// Said once a new key is saved after a refused key or credit, until the service answers it.
constexpr std::string_view kTryingNewKey = "Trying the new Deepgram key.";

// Said of the line that was playing when the speaker went away.
constexpr std::string_view kLineCutSentence =
    " The reply that was playing stopped part-way; all of it is in the transcript.";

std::size_t side_index(EngineSide side) {
    return static_cast<std::size_t>(side);
}

// Both sides given up read "{reason} — {what is off}{how it comes back}". For one reason the two
// are said as one: the reason and the way back once, what is off on each side joined.
std::string both_given_up(std::string const& stt, std::string const& tts) {
    constexpr std::string_view kDash = " \u2014 ";
    const auto a = stt.find(kDash), b = tts.find(kDash);
    if (a == std::string::npos || b == std::string::npos || stt.compare(0, a, tts, 0, b) != 0)
        return stt + " \u00b7 " + tts;
    std::string_view x = std::string_view(stt).substr(a + kDash.size());
    std::string_view y = std::string_view(tts).substr(b + kDash.size());
    std::size_t same = 0;
    while (same < x.size() && same < y.size() && x[x.size() - 1 - same] == y[y.size() - 1 - same]) ++same;
    // The shared way back starts at a word or a colon, not inside a word.
    std::string_view tail = x.substr(x.size() - same);
    while (!tail.empty() && tail.front() != ' ' && tail.front() != ':') tail.remove_prefix(1);
    std::string_view x_what = x.substr(0, x.size() - tail.size());
    std::string_view y_what = y.substr(0, y.size() - tail.size());
    if (x_what.empty() || y_what.empty()) return stt + " \u00b7 " + tts;
    std::string out = stt.substr(0, a + kDash.size());
    out += x_what;
    out += ", and ";
    out += y_what;
    out += tail;
    return out;
}

}  // namespace

float tts_level(float amplitude) noexcept {
    if (!(amplitude > 0.0f)) return 0.0f;
    const float v = (20.0f * std::log10(amplitude) + 50.0f) / 40.0f;
    return std::clamp(v, 0.0f, 1.0f);
}

std::expected<RecordedKey, std::string> record_result(input::ptt::KeyRecordOutcome const& outcome) {
    using K = input::ptt::KeyRecordOutcome::Kind;
    switch (outcome.kind) {
        case K::Captured:
            if (outcome.key)
                return RecordedKey{outcome.key->id(), outcome.key->label(), outcome.key->vk(), 0, false};
            break;
        case K::Cancelled:
            return std::unexpected("PTT key recording cancelled");
        case K::TimedOut:
            return std::unexpected("PTT key recorder timed out");
        case K::Unavailable:
            break;
    }
    return std::unexpected("PTT hooks are unavailable");
}

std::optional<conv::engine::UiUpdate> notice_update(EngineNotice const& n, SpeechTrouble const& trouble) {
    namespace upd = conv::engine::upd;
    if (auto* s = std::get_if<notice::EngineSwitched>(&n)) {
        Labels l = labels_of(s->engine);
        ui::EngineInfo info{l.kind, std::string(l.stt), std::string(l.tts), std::nullopt, std::nullopt};
        std::string reason(side_words(s->side));
        reason += ": ";
        reason += s->message;
        return conv::engine::UiUpdate{upd::Engine{std::move(info), std::move(reason)}};
    }
    if (auto* f = std::get_if<notice::EngineFailed>(&n)) {
        std::string text(side_words(f->side));
        text += " stopped: ";
        text += failure_words(f->kind);
        text += '.';
        return conv::engine::UiUpdate{
            upd::Toast{ui::Toast{std::string(kVoiceFailureToastId), ui::ToastTone::Red, "alert",
                                 "Voice engine unavailable", std::move(text), 8000, "toast.voiceFailure"}}};
    }
    if (std::holds_alternative<notice::FailureCleared>(n)) {
        // A key saved again: the refused key's toast must not stand beside the voice coming back.
        return conv::engine::UiUpdate{
            upd::Toast{ui::Toast{std::string(kVoiceFailureToastId), ui::ToastTone::Brand, "refresh",
                                 "New key saved", std::string(kTryingNewKey), 4000, "toast.voiceFailure"}}};
    }
    if (auto* m = std::get_if<notice::FailoverMessage>(&n)) {
        // No engine took over: the banner says what this says, and nothing changed to announce.
        if (trouble.offline[side_index(m->side)]) return std::nullopt;
        return conv::engine::UiUpdate{
            upd::Toast{ui::Toast{"voice-failover", ui::ToastTone::Amber, "cloud-off", "Voice engine changed",
                                 m->text, 6000, "toast.voiceFailover"}}};
    }
    return std::nullopt;
}

ui::Toast detector_fallback_toast(bool missing) {
    std::string text = missing ? "The voice model file is missing" : "The voice model file can't be read";
    text += ", so a simpler detector hears when you start and stop speaking. Reinstall murmel to restore it.";
    return ui::Toast{"voice-detector",          ui::ToastTone::Amber, "mic",
                     "Simpler voice detection", std::move(text),      8000,
                     "toast.voiceDetector"};
}

void SpeechTrouble::apply(EngineNotice const& n) {
    if (auto* d = std::get_if<notice::Degraded>(&n)) {
        const auto i = side_index(d->side);
        degraded[i] = d->on;
        limited[i] = d->on && d->limited;
        if (!d->on) {
            offline[i].reset();
            failing[i] = false;
        }
    } else if (auto* f = std::get_if<notice::EngineFailed>(&n)) {
        failing[side_index(f->side)] = true;
        trying_key[side_index(f->side)] = false;
    } else if (auto* c = std::get_if<notice::FailureCleared>(&n)) {
        // "until a working key is saved" is no longer true once one is: the new key is being tried.
        const auto i = side_index(c->side);
        failing[i] = false;
        trying_key[i] = true;
        if (offline[i]) offline[i] = std::string(kTryingNewKey);
    } else if (auto* s = std::get_if<notice::EngineSwitched>(&n)) {
        const auto i = side_index(s->side);
        failing[i] = false;
        if (s->engine != 255) trying_key[i] = false;
        if (s->engine == 255) {
            offline[i] = s->message;
        } else {
            offline[i].reset();
            if (s->engine <= 3) degraded[i] = false;  // back on the cloud: its trouble is over
        }
    }
}

std::optional<ui::Banner> trouble_banner(SpeechTrouble const& t) {
    const bool stt = (t.degraded[0] && !t.failing[0]) || t.offline[0];
    const bool tts = (t.degraded[1] && !t.failing[1]) || t.offline[1];
    if (!stt && !tts) return std::nullopt;
    ui::Banner b;
    b.key = std::string(stt ? kTroubleBannerKey : kRepliesTroubleBannerKey);
    if (t.offline[0] || t.offline[1]) {
        // Given up: what happens now and how it comes back, as the failover said it. Spoken replies
        // alone off still hear the user, so the title does not say voice is off.
        b.title = t.offline[0] ? "Voice is off for now" : "Spoken replies are off for now";
        if (t.offline[0] && t.offline[1] && t.offline[1] != t.offline[0])
            b.text = both_given_up(*t.offline[0], *t.offline[1]);
        else
            b.text = t.offline[0] ? *t.offline[0] : t.offline[1].value_or(std::string());
        // The other side, still on the cloud but in trouble, is told too.
        if (!t.offline[0] && stt)
            b.text +=
                " \u00b7 Still trying to hear you. What you say now may not be heard \u2014 you can type "
                "instead.";
        else if (!t.offline[1] && tts)
            b.text += " \u00b7 Still trying to speak replies. Replies may be shown without being spoken.";
        return b;
    }
    // A rate limit is Deepgram answering and refusing this key for now, not Deepgram away.
    const bool limited = (!stt || t.limited[0]) && (!tts || t.limited[1]);
    b.title = limited ? "Deepgram is limiting this key" : "Deepgram isn't answering";
    if (stt && tts)
        b.text =
            "Still trying. What you say now may not be heard, and replies may not be spoken \u2014 you can "
            "type instead.";
    else if (stt)
        b.text = "Still trying. What you say now may not be heard \u2014 you can type instead.";
    else
        b.text = "Still trying. Replies may be shown without being spoken.";
    return b;
}

ui::Toast device_trouble_toast(::mrm::voice::audio::AudioDirection side, std::string_view reason,
                               bool line_cut) {
    const bool mic = side == ::mrm::voice::audio::AudioDirection::Input;
    std::string text = mic ? "murmel can't hear you (" : "murmel can't play its replies (";
    text += reason;
    text +=
        mic ? "). Listening comes back by itself once a microphone works; you can type meanwhile."
            : "). Replies are shown meanwhile; spoken replies come back by themselves once a speaker works.";
    if (!mic && line_cut) text += kLineCutSentence;
    return ui::Toast{mic ? std::string(ui::kMicToastId) : "audio-speaker",
                     ui::ToastTone::Amber,
                     mic ? "micoff" : "speaker",
                     mic ? "No microphone" : "No speaker",
                     std::move(text),
                     8000,
                     mic ? "toast.audioMic" : "toast.audioSpeaker"};
}

ui::Toast speaker_back_toast() {
    return ui::Toast{"audio-speaker",     ui::ToastTone::Mint,         "speaker",
                     "Speaker back",      "Replies are spoken again.", 4000,
                     "toast.audioSpeaker"};
}

ui::Toast withdrawn_toast(std::string id) {
    return ui::Toast{std::move(id), ui::ToastTone::Brand, "mic", "", "", 0, std::nullopt};
}

ui::Toast audio_notice_toast(std::string_view text) {
    std::string body(text);
    body += ". Voice goes on without it.";
    return ui::Toast{"audio-notice", ui::ToastTone::Amber, "speaker", "Audio warning", std::move(body),
                     8000,           "toast.audioNotice"};
}

namespace {
// One toast for a line that did not play whole: the newer one replaces the older.
ui::Toast line_toast(std::string title, std::string text, std::string key) {
    return ui::Toast{"voice-line-cut", ui::ToastTone::Amber, "speaker",
                     std::move(title), std::move(text),      6000,
                     std::move(key)};
}
}  // namespace

ui::Toast line_cut_toast() {
    return line_toast("Reply cut short", "A reply stopped before its end; all of it is in the transcript.",
                      "toast.voiceLineCut");
}

ui::Toast line_unspoken_toast() {
    return line_toast("Reply not spoken", "A reply could not be spoken; all of it is in the transcript.",
                      "toast.voiceLineUnspoken");
}

ui::Toast key_accepted_toast() {
    return ui::Toast{std::string(kVoiceFailureToastId),
                     ui::ToastTone::Mint,
                     "mic",
                     "Key accepted",
                     "The new Deepgram key works.",
                     4000,
                     "toast.voiceFailure"};
}

ui::Toast new_key_refused_toast(conv::engine::FailureKind kind, EngineSide side,
                                std::optional<std::string> const& last4) {
    const std::string key = "the key you just saved" + (last4 ? " (ending " + *last4 + ")" : std::string());
    std::string text;
    if (kind == conv::engine::FailureKind::Auth)
        text = "Deepgram refused " + key;
    else if (kind == conv::engine::FailureKind::Payment)
        text = "Deepgram has no credit left for " + key;
    else
        text = "Deepgram could not use " + key + ": " + std::string(failure_words(kind));
    text += side == EngineSide::Stt ? ". Speech recognition stays off" : ". Spoken replies stay off";
    text += " until a working key is saved in Settings.";
    // Its own key: the key panel that saved the key says the refusal in place of its test's "Verified".
    return ui::Toast{std::string(kVoiceFailureToastId),
                     ui::ToastTone::Red,
                     "alert",
                     "New key refused",
                     std::move(text),
                     12'000,
                     "toast.keyRefused"};
}

ui::Toast keyring_wait_toast() {
    return ui::Toast{
        std::string(kKeyToastId),
        ui::ToastTone::Amber,
        "mic",
        "Waiting for the keyring",
        "murmel keeps your Deepgram key in the keyring: unlock it in its prompt and voice starts. "
        "You can type meanwhile.",
        120'000,
        "toast.keyringWait"};
}

ui::Toast start_failure_toast(std::string text) {
    std::string title = text == kNoKey ? "Voice unavailable" : "Voice error";
    return ui::Toast{std::string(kKeyToastId), ui::ToastTone::Amber, "mic",
                     std::move(title),         std::move(text),      8000,
                     "toast.deepgramKey"};
}

std::optional<net::SecretString> usable_key(std::optional<platform::secrets::SecretText> stored) {
    if (!stored) return std::nullopt;
    std::string_view v = stored->view();
    auto blank = [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
    };
    while (!v.empty() && blank(v.front())) v.remove_prefix(1);
    while (!v.empty() && blank(v.back())) v.remove_suffix(1);
    if (v.empty()) return std::nullopt;
    net::SecretString key(v);
    stored->wipe();
    return key;
}

}  // namespace mrm::desktop::voice
