// The fake service's synthesizer: a reader beside the writer, so messages the client sends while
// audio is going out (Interrupt, Clear) take effect between two frames, as with the real service.
#include <algorithm>
#include <deque>
#include <mutex>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "mrm/voice/testing/fake_speech_service.hpp"

namespace mrm::voice::testing {

namespace asio = boost::asio;
namespace nt = net::testing;
using asio::awaitable;

namespace {

// Returns a view into the caller's storage, so it must not outlive that text. An all-blank string
// comes back empty, and blanks inside the text stay.
std::string_view trim_blanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Writes each sample low byte first whatever the host's byte order: sample 0x4105 goes out as the
// bytes 05 41.
std::string pcm_bytes(std::string_view text, const Synth& synth) {
    const auto samples = synth_samples(text, synth);
    std::string out(samples.size() * 2, '\0');
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto u = static_cast<std::uint16_t>(samples[i]);
        out[2 * i] = static_cast<char>(u & 0xff);
        out[2 * i + 1] = static_cast<char>(u >> 8);
    }
    return out;
}

std::string message(json::Value v) {
    return json::to_json(v);
}

// One flushed text waiting its turn to go out; only the front of the queue is being sent. An empty
// pcm is valid and counts as finished at once.
struct Turn {
    std::string text;
    std::string pcm;
    // Byte offset into pcm of the next frame, not a sample count.
    std::size_t sent = 0;
    bool started = false;
    bool flush_mark = false;  // /v1: a Flushed answer follows the audio
};

// Plain functions: GCC 12 mishandles braced initializer lists inside coroutines.
json::Value j_connected() {
    return {{"type", "Connected"}, {"request_id", "fake-request-id"}, {"sequence_id", 0}};
}
json::Value j_error(const char* code, const char* description) {
    return {{"type", "Error"}, {"code", code}, {"description", description}};
}
json::Value j_warning(const char* code, const char* description) {
    return {{"type", "Warning"}, {"code", code}, {"description", description}};
}
json::Value j_interrupted(std::uint64_t offset, const std::string& spoken, const std::string& remaining) {
    return {{"type", "SpeechInterrupted"},
            {"audio_played_ms", offset},
            {"text_spoken", spoken},
            {"text_remaining", remaining}};
}
json::Value j_typed(const char* type, std::uint64_t sequence) {
    return {{"type", type}, {"sequence_id", sequence}};
}
json::Value j_configured(double speed) {
    return {{"type", "ConfigureSuccess"}, {"speed", speed}};
}
json::Value j_started(std::uint64_t n) {
    return {{"type", "SpeechStarted"}, {"speech_id", "speech-" + std::to_string(n)}};
}
json::Value j_metadata(std::uint64_t n, std::uint64_t duration_ms, std::uint32_t chars) {
    return {{"type", "SpeechMetadata"},
            {"speech_id", "speech-" + std::to_string(n)},
            {"audio_duration_ms", duration_ms},
            {"billable_character_count", chars}};
}
json::Value j_session(std::uint64_t chars) {
    return {{"type", "SessionMetadata"}, {"total_billable_character_count", chars}};
}

}  // namespace

// The audio is predictable, so a test can tell from the samples which text they came from. With 4
// bytes per character, "Hi" gives 2 * 4 / 2 = 4 samples, 0x4800 to 0x4803: the high byte is 'H',
// the low byte a counter that wraps after 255.
std::vector<std::int16_t> synth_samples(std::string_view text, const Synth& synth) {
    text = trim_blanks(text);
    std::vector<std::int16_t> out;
    if (text.empty()) return out;
    const std::size_t n = static_cast<std::size_t>(synth_chars(text)) * synth.bytes_per_char / 2;
    // The mask keeps the high byte below 0x80, so no sample is negative, even when the text starts
    // with a multi-byte character.
    const auto lead = static_cast<std::uint16_t>(static_cast<unsigned char>(text.front()) & 0x7f);
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::int16_t>((lead << 8) | (i & 255)));
    return out;
}

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so a two-byte "é" is one.
// Outer blanks are not counted, inner ones are: " a b " gives 3.
std::uint32_t synth_chars(std::string_view text) {
    std::uint32_t n = 0;
    for (unsigned char c : trim_blanks(text))
        if ((c & 0xC0) != 0x80) ++n;
    return n;
}

// A body that is not a JSON object with a string "text" gives no audio and a count of 0, the same
// result as a blank text.
std::pair<std::string, std::uint32_t> FakeSpeechService::rest_audio(const Synth& synth,
                                                                    std::string_view body) {
    auto v = json::parse(body);
    if (!v || !v->is_object() || !v->contains("text") || !(*v)["text"].is_string()) return {};
    const std::string text = (*v)["text"].get<std::string>();
    return {pcm_bytes(text, synth), synth_chars(text)};
}

awaitable<void> FakeSpeechService::synthesize(nt::Conn& c, const Synth& synth, bool flux, std::size_t index) {
    auto ex = co_await asio::this_coro::executor;
    // Serves as a signal rather than a clock: the reader cancels it to end whatever wait the
    // writer is in.
    asio::steady_timer wake(ex);
    std::deque<nt::Frame> inbox;
    bool peer_gone = false;
    bool reader_done = false;
    // Captures this coroutine's locals by reference, and the closure itself must outlive the
    // running reader. Both hold because the function waits for reader_done before it returns.
    auto reader = [&]() -> awaitable<void> {
        for (;;) {
            auto f = co_await c.read_frame();
            if (!f) break;
            {
                // The lock covers only the shared log and is released before the next suspension.
                // inbox and the flags have no lock, so the executor must not run the two
                // coroutines at the same time.
                std::lock_guard lk(shared_->mu);
                shared_->log[index].frames.push_back(*f);
            }
            inbox.push_back(std::move(*f));
            wake.cancel();
        }
        // Both flags are set before the cancel, so the writer sees them as soon as it wakes.
        peer_gone = true;
        reader_done = true;
        wake.cancel();
    };
    asio::co_spawn(ex, reader(), asio::detached);

    auto send_json = [&](json::Value v) -> awaitable<bool> {
        const std::string text = message(std::move(v));
        co_return co_await c.send_text(text);
    };
    std::string buffer;
    std::deque<Turn> turns;
    // Counted per Speak, each text trimmed on its own, and never lowered by Clear, Interrupt or a
    // swallowed Flush.
    std::uint64_t chars_total = 0;
    // Numbers the Cleared and Flushed answers in one common series, starting at 0.
    std::uint64_t sequence = 0;
    std::uint64_t speech_no = 0;
    std::uint32_t ignored = 0;
    bool closing = false;
    bool silent = false;  // stalled: open, reading, saying nothing
    bool ok = true;
    if (flux) ok = co_await send_json(j_connected());

    // Each pass empties the inbox, then takes at most one step for the front turn (start, one
    // frame or end). That is what lets a message take effect between two frames.
    while (ok) {
        // What the client said since the last frame.
        while (ok && !inbox.empty()) {
            nt::Frame f = std::move(inbox.front());
            inbox.pop_front();
            if (f.binary) continue;
            auto v = json::parse(f.data);
            if (!v || !v->is_object() || !v->contains("type") || !(*v)["type"].is_string()) continue;
            const std::string type = (*v)["type"].get<std::string>();
            if (type == "Speak") {
                const std::string text = v->contains("text") && (*v)["text"].is_string()
                                             ? (*v)["text"].get<std::string>()
                                             : std::string();
                const std::uint32_t n = synth_chars(text);
                // Checked before the text is added, and a limit of 0 means none. With a limit of
                // 10 and 8 used, 2 more characters pass and 3 are refused.
                if (!flux && synth.char_limit != 0 && chars_total + n > synth.char_limit) {
                    ok = co_await send_json(j_error("DATA-0001", "character limit reached"));
                    if (ok) co_await c.send_close(1008, "DATA-0001");
                    ok = false;
                    break;
                }
                chars_total += n;
                // Marks only the first words of a turn, when the buffer goes from blank to not
                // blank, so it has to run before the append.
                if (trim_blanks(buffer).empty() && !trim_blanks(text).empty())
                    mark(index, flux ? "/v2/speak" : "/v1/speak", "speak");
                buffer += text;
            } else if (type == "Flush") {
                // A blank buffer does not use up one of the flushes to ignore.
                if (ignored < synth.ignore_flushes && !trim_blanks(buffer).empty()) {
                    ++ignored;  // a service that swallows the text: no start, no audio, no end
                } else if (!flux || !trim_blanks(buffer).empty()) {
                    // What is spoken, for a test that checks what the user heard.
                    mark(index, flux ? "/v2/speak" : "/v1/speak", "text " + buffer);
                    Turn t{buffer, pcm_bytes(buffer, synth), 0, false, !flux};
                    turns.push_back(std::move(t));
                }
                buffer.clear();
            } else if (type == "Interrupt" && flux) {
                mark(index, "/v2/speak", "interrupt");
                if (synth.drop_on_interrupt) {
                    ok = false;
                    break;
                }
                // Once set, this stays set for the connection: turns are discarded on each pass
                // and Close gets no answer.
                silent = silent || synth.silent_after_interrupt;
                // Without an answer the queued turns are left alone, so unless the connection is
                // silent the audio simply goes on.
                if (!synth.answer_interrupts || silent) continue;
                if (turns.empty()) {
                    ok = co_await send_json(j_warning("NO_AUDIO_GENERATED", "nothing to interrupt"));
                    continue;
                }
                const std::uint64_t offset = (*v)["playback_offset"].value("value", std::uint64_t{0});
                // Only the front turn is dropped; later turns and unflushed text remain.
                const Turn t = std::move(turns.front());
                turns.pop_front();
                // The split is half the bytes, whatever was sent or played: "Hello world" (11
                // bytes) gives "Hello" spoken and " world" remaining.
                const std::string spoken = t.text.substr(0, t.text.size() / 2);
                ok = co_await send_json(j_interrupted(offset, spoken, t.text.substr(spoken.size())));
            } else if (type == "Clear" && !flux) {
                if (synth.drop_on_interrupt) {
                    ok = false;
                    break;
                }
                buffer.clear();
                // Dropping the turns also drops their pending Flushed answers.
                turns.clear();
                if (synth.answer_interrupts) ok = co_await send_json(j_typed("Cleared", sequence++));
            } else if (type == "Configure" && flux) {
                ok = co_await send_json(j_configured((*v).value("speed", 1.0)));
            } else if (type == "Close") {
                // On /v1 leftover text is spoken as if flushed; on /v2 it is not spoken.
                if (!flux && !buffer.empty()) {
                    Turn t{buffer, pcm_bytes(buffer, synth), 0, false, true};
                    turns.push_back(std::move(t));
                    buffer.clear();
                }
                // Only noted here: the turns already queued go out before the connection closes.
                closing = true;
            }
        }
        if (!ok) break;
        if (silent) turns.clear();
        if (!turns.empty()) {
            // The reference stays valid across the sends below because the reader touches only
            // inbox, never turns.
            Turn& t = turns.front();
            if (flux && !t.started) {
                t.started = true;
                ok = co_await send_json(j_started(++speech_no));
                continue;
            }
            if (t.sent < t.pcm.size()) {
                // The last frame may be short: 1000 bytes in frames of 400 go out as 400, 400 and
                // 200. frame_bytes must be above zero, or sent would not advance.
                const std::size_t n = std::min<std::size_t>(synth.frame_bytes, t.pcm.size() - t.sent);
                if (t.sent == 0) mark(index, flux ? "/v2/speak" : "/v1/speak", "audio");
                ok = co_await c.send_binary(std::string_view(t.pcm).substr(t.sent, n));
                t.sent += n;
                // A message that arrived during the send had no wait to cancel, so inbox and
                // peer_gone are checked before pausing.
                if (ok && synth.frame_gap_ms != 0 && inbox.empty() && !peer_gone) {
                    wake.expires_after(std::chrono::milliseconds(synth.frame_gap_ms));
                    // as_tuple turns a cancelled wait into a plain result instead of an exception;
                    // the result is ignored because the loop looks at the state again.
                    co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
                }
                continue;
            }
            const Turn done = std::move(turns.front());
            turns.pop_front();
            if (flux)
                ok = co_await send_json(
                    j_metadata(speech_no, done.pcm.size() / 2 * 1000 / 48000, synth_chars(done.text)));
            else if (done.flush_mark)
                ok = co_await send_json(j_typed("Flushed", sequence++));
            continue;
        }
        if (closing && !silent) {
            if (flux) ok = co_await send_json(j_session(chars_total));
            if (ok) co_await c.send_close(1000, "");
            break;
        }
        if (peer_gone) break;
        // No deadline: only the reader's cancel ends this wait. Nothing suspends between finding
        // the inbox empty and waiting here, so no wake-up is lost.
        wake.expires_at(asio::steady_timer::time_point::max());
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    // The reader holds the connection: it must be gone before the handler returns.
    c.drop();
    // Returning earlier would leave the reader with references to destroyed locals. Its final
    // cancel can end the 2 ms pause early.
    while (!reader_done) {
        wake.expires_after(std::chrono::milliseconds(2));
        co_await wake.async_wait(asio::as_tuple(asio::use_awaitable));
    }
}

}  // namespace mrm::voice::testing
