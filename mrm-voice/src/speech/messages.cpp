/*
 * Turns speech settings into the URLs and JSON messages used to open and steer listening and
 * speaking connections. Thresholds, timeouts and speeds are clamped on the way out, so callers may
 * pass raw values, and the query that opens a connection and the message that changes it later go
 * through the same clamps. apply_tuning merges new settings into the current ones and tells which
 * groups of them have to be sent; the other functions keep no state and touch nothing but their
 * result.
 */
#include "mrm/voice/speech/messages.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <unordered_set>

#include <mrm/json/value.hpp>
#include <mrm/net/url.hpp>
#include <mrm/types/unicode.hpp>

namespace mrm::voice::speech {

// Prints the shortest form that keeps at least one decimal for a finite value: 0.7f goes "0.70",
// "0.7", and 1.0f goes "1.00", "1.", "1.0". NaN and infinity print without a point and skip the
// trimming.
std::string query_decimal(float x) {
    char buf[64];
    // to_chars with a precision rounds the exact binary value, ties to even.
    auto [end, ec] =
        std::to_chars(buf, buf + sizeof buf, static_cast<double>(x), std::chars_format::fixed, 2);
    std::string s(buf, ec == std::errc() ? end : buf);
    if (s.find('.') != std::string::npos) {
        while (s.ends_with('0')) s.pop_back();
        if (s.ends_with('.')) s += '0';
    }
    return s;
}

// The first spelling of a term wins and order is kept: "Foo", " foo ", "Bar" gives "Foo", "Bar".
// The cap counts kept terms, so blanks and repeats use up no place.
std::vector<std::string> normalize_keyterms(std::span<const std::string> terms) {
    std::vector<std::string> out;
    std::unordered_set<std::string> seen;
    for (const auto& raw : terms) {
        if (out.size() == kMaxKeyterms) break;
        const std::string_view t = json::trim_white_space(raw);
        if (t.empty()) continue;
        if (!seen.insert(types::unicode::to_lower(t)).second) continue;
        out.emplace_back(t);
    }
    return out;
}

namespace {
// Two decimals for a control message: x widened, times 100, rounded half away from zero, / 100.
void write_rounded(json::Writer& w, float x) {
    // A tie can differ from query_decimal: 0.125f is written as 0.13 here but printed as "0.12"
    // there.
    w.f64(std::round(static_cast<double>(x) * 100.0) / 100.0);
}
}  // namespace

namespace flux_stt {

float clamp_eot(float v) noexcept {
    return std::clamp(v, 0.5f, 1.0f);
}
// The eager threshold may not pass the final one as clamped: eager 0.8 with eot 0.6 gives 0.6, and
// with eot 0.2 gives 0.5.
float clamp_eager(float v, float eot) noexcept {
    return std::min(std::clamp(v, 0.3f, 0.9f), clamp_eot(eot));
}
std::uint32_t clamp_timeout(std::uint32_t ms) noexcept {
    return std::clamp<std::uint32_t>(ms, 500, 60000);
}

std::string query(const TurnTuning& t, bool mip_opt_out) {
    net::FormQuery q;
    q.add("model", "flux-general-en").add("encoding", "linear16").add("sample_rate", "16000");
    q.add("eot_threshold", query_decimal(clamp_eot(t.eot_threshold)));
    if (t.eager_eot_threshold)
        q.add("eager_eot_threshold", query_decimal(clamp_eager(*t.eager_eot_threshold, t.eot_threshold)));
    q.add("eot_timeout_ms", std::to_string(clamp_timeout(t.eot_timeout_ms)));
    // The parameter name repeats, once per kept term, and is absent when no term is left.
    for (const auto& k : normalize_keyterms(t.keyterms)) q.add("keyterm", k);
    q.add("tag", "murmel");
    if (mip_opt_out) q.add("mip_opt_out", "true");
    return std::move(q).str();
}

// The base is joined as it stands, so it must not end in a slash.
std::string listen_url(std::string_view ws_base, const TurnTuning& t, bool mip_opt_out) {
    return std::string(ws_base) + "/v2/listen?" + query(t, mip_opt_out);
}

// An unset eager threshold is left out rather than written as null, while an empty keyterm list
// still writes an empty array when include_keyterms is set.
std::string configure_message(const TurnTuning& t, bool include_keyterms) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string("Configure");
    w.key("thresholds");
    w.begin_object();
    w.key("eot_threshold");
    write_rounded(w, clamp_eot(t.eot_threshold));
    if (t.eager_eot_threshold) {
        w.key("eager_eot_threshold");
        write_rounded(w, clamp_eager(*t.eager_eot_threshold, t.eot_threshold));
    }
    w.key("eot_timeout_ms");
    w.u64(clamp_timeout(t.eot_timeout_ms));
    w.end_object();
    if (include_keyterms) {
        w.key("keyterms");
        w.begin_array();
        for (const auto& k : normalize_keyterms(t.keyterms)) w.string(k);
        w.end_array();
    }
    w.end_object();
    return out;
}

// An eager threshold missing from next leaves the current one in place, so this call can set or
// change it but not remove it.
TuningChange apply_tuning(TurnTuning& current, const TurnTuning& next, bool semi_manual) {
    const TurnTuning before = current;
    // Semi-manual mode pins both values, whatever next asks for.
    current.eot_threshold = semi_manual ? 0.7f : next.eot_threshold;
    current.eot_timeout_ms = semi_manual ? 5000 : next.eot_timeout_ms;
    if (next.eager_eot_threshold) current.eager_eot_threshold = next.eager_eot_threshold;
    current.manual_turns = next.manual_turns;
    TuningChange c;
    // Clearing wins over new terms and counts as a change only if there was something to clear.
    // Without it, an empty list means "keep what is there". Lists are compared as given, before
    // normalizing, so a different case alone counts as a change.
    c.keyterms = next.clear_keyterms ? !current.keyterms.empty()
                                     : !next.keyterms.empty() && next.keyterms != current.keyterms;
    if (c.keyterms) current.keyterms = next.clear_keyterms ? std::vector<std::string>{} : next.keyterms;
    // NaN on either side counts as different, so it reports the thresholds as changed.
    auto same = [](float a, float b) { return !std::isnan(a) && !std::isnan(b) && a == b; };
    const bool eager_diff =
        before.eager_eot_threshold.has_value() != current.eager_eot_threshold.has_value() ||
        (before.eager_eot_threshold &&
         !same(clamp_eager(*before.eager_eot_threshold, before.eot_threshold),
               clamp_eager(*current.eager_eot_threshold, current.eot_threshold)));
    // Clamped values are compared because those are what is sent: a timeout going from 100 to 300
    // is 500 both times, hence no change.
    c.thresholds = !same(clamp_eot(before.eot_threshold), clamp_eot(current.eot_threshold)) || eager_diff ||
                   clamp_timeout(before.eot_timeout_ms) != clamp_timeout(current.eot_timeout_ms);
    return c;
}

}  // namespace flux_stt

// Snaps to steps of 0.05: 1.13 * 20 = 22.6, rounded to 23, gives 1.15. The second clamp is for a
// bound off that grid: with lower at 0.72, 0.72 rounds to 0.7 and must come back up.
float normalize_speed(float speed, float lower) noexcept {
    float s = std::clamp(speed, lower, 1.5f);
    s = std::round(s * 20.0f) / 20.0f;
    return std::clamp(s, lower, 1.5f);
}

namespace {
// A speed of 1 is left out of the query strings; the tolerance absorbs the error of the division
// by 20.
bool speed_differs(float s) {
    return std::abs(s - 1.0f) > std::numeric_limits<float>::epsilon();
}

// An empty type leaves the "type" key out, which the body of an aura request relies on.
std::string one_text_message(std::string_view type, std::string_view key, std::string_view text) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    if (!type.empty()) {
        w.key("type");
        w.string(type);
    }
    w.key(key);
    w.string(text);
    w.end_object();
    return out;
}
}  // namespace

namespace flux_tts {

std::string query(const SpeakParams& p) {
    net::FormQuery q;
    q.add("model", p.voice).add("encoding", "linear16").add("sample_rate", std::to_string(p.sample_rate));
    q.add("tag", "murmel");
    const float s = normalize_speed(p.speed, kFluxSpeedMin);
    if (speed_differs(s)) q.add("speed", query_decimal(s));
    if (p.mip_opt_out) q.add("mip_opt_out", "true");
    return std::move(q).str();
}

std::string speak_url(std::string_view ws_base, const SpeakParams& p) {
    return std::string(ws_base) + "/v2/speak?" + query(p);
}

std::string speak_message(std::string_view text) {
    return one_text_message("Speak", "text", text);
}

// Unlike the query, this writes a speed of 1 too, so a socket set to another speed can be brought
// back.
std::string configure_message(float speed) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string("Configure");
    w.key("speed");
    write_rounded(w, normalize_speed(speed, kFluxSpeedMin));
    w.end_object();
    return out;
}

// An offset of 1500 gives {"type":"Interrupt","playback_offset":{"type":"time_ms","value":1500}}.
std::string interrupt_message(std::uint64_t playback_offset_ms) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("type");
    w.string("Interrupt");
    w.key("playback_offset");
    w.begin_object();
    w.key("type");
    w.string("time_ms");
    w.key("value");
    w.u64(playback_offset_ms);
    w.end_object();
    w.end_object();
    return out;
}

}  // namespace flux_tts

namespace aura {

// The request form carries container=none; the socket form of the same parameters goes without it.
std::string query(const SpeakParams& p, bool request_form) {
    net::FormQuery q;
    q.add("model", p.voice).add("encoding", "linear16");
    if (request_form) q.add("container", "none");
    q.add("sample_rate", std::to_string(p.sample_rate)).add("tag", "murmel");
    const float s = normalize_speed(p.speed, kAuraSpeedMin);
    if (speed_differs(s)) q.add("speed", query_decimal(s));
    if (p.mip_opt_out) q.add("mip_opt_out", "true");
    return std::move(q).str();
}

std::string ws_url(std::string_view ws_base, const SpeakParams& p) {
    return std::string(ws_base) + "/v1/speak?" + query(p, false);
}
std::string rest_url(std::string_view http_base, const SpeakParams& p) {
    return std::string(http_base) + "/v1/speak?" + query(p, true);
}
std::string speak_message(std::string_view text) {
    return one_text_message("Speak", "text", text);
}
std::string request_body(std::string_view text) {
    return one_text_message({}, "text", text);
}

}  // namespace aura

}  // namespace mrm::voice::speech
