#pragma once
// A scriptable fake of the speech service on 127.0.0.1 (never part of the product). It speaks the
// service's wire formats: WebSocket upgrades on /v2/listen, /v2/speak and /v1/speak checked for
// "Authorization: Token <key>" and a murmel User-Agent; the request-based synthesis POST
// /v1/speak; GET /v1/projects. Each route answers from a script: accept (then run steps), refuse
// with a status, "dg-error" header and JSON body, or hang. Steps send text or binary PCM, wait for
// client messages (a count, or up to a message of a type), stall (reading nothing), close with a code, drop
// the connection, cut a frame in half or send a malformed frame. The same script drives the
// `fake-speech-service` program.
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <mrm/json.hpp>
#include <mrm/net/testing/loopback.hpp>

namespace mrm::voice::testing {

inline constexpr std::string_view kModule = "mrm_voice::testing";

namespace step {
struct Send {
    std::string text;  // one text message as it is
};
MRM_RECORD(Send, (text))
struct SendJson {
    json::Value json;  // one text message, written compactly
};
MRM_RECORD(SendJson, (json))
struct Pcm {
    std::uint32_t bytes = 3200;  // per binary message (100 ms of 16 kHz linear16)
    std::uint32_t count = 1;
};
MRM_RECORD(Pcm, (bytes, count), .def = true)
struct Recv {
    std::uint32_t count = 1;  // client messages to wait for (recorded)
};
MRM_RECORD(Recv, (count), .def = true)
struct RecvUntil {
    std::string type;  // client messages are read (recorded) up to one text message of this "type"
};
MRM_RECORD(RecvUntil, (type))
// Listens like the service's end-of-turn detection: reads client messages (recorded) until binary
// audio (16 kHz linear16) has carried at least `speech_ms` of frames whose peak reaches `threshold`,
// followed by `silence_ms` of quieter frames. Meanwhile, as the service does while audio flows, a
// TurnInfo "Update" goes out every `update_ms` of audio (0: none). With `after_file`, audio counts only
// once that file exists (a test says when it starts to speak); with `max_ms`, the utterance ends that
// long after it was first loud, silence or not.
struct Hear {
    std::uint32_t threshold = 1500;
    std::uint32_t speech_ms = 240;
    std::uint32_t silence_ms = 400;
    std::uint32_t update_ms = 480;
    std::optional<std::string> after_file;
    std::uint32_t max_ms = 0;
};
MRM_RECORD(Hear, (threshold, speech_ms, silence_ms, update_ms, after_file, max_ms), .def = true)
struct Stall {
    std::uint32_t ms = 0;  // neither read nor write
};
MRM_RECORD(Stall, (ms))
struct Close {
    std::optional<std::uint16_t> code;
    std::string reason;
};
MRM_RECORD(Close, (code, reason), .def = true)
struct Drop {};
MRM_RECORD(Drop, ())
struct MidFrame {};  // announces a 4 KiB binary frame, sends two bytes, drops
MRM_RECORD(MidFrame, ())
struct Malformed {};  // a frame with a reserved opcode
MRM_RECORD(Malformed, ())
}  // namespace step

struct Step : std::variant<step::Send, step::SendJson, step::Pcm, step::Recv, step::RecvUntil, step::Hear,
                           step::Stall, step::Close, step::Drop, step::MidFrame, step::Malformed> {
    using variant::variant;
};
MRM_UNION(Step, .module = ::mrm::voice::testing::kModule, .rename = ::mrm::json::Rename::SnakeCase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "op")

// A synthesizer behind an accepted synthesis socket (after its steps) or request: it answers the
// client's messages as the service does (/v2/speak: Speak, Flush, Interrupt, Configure, Close;
// /v1/speak: Speak, Flush, Clear, Close) and renders each flushed text as audio that tells whose
// it is (see `synth_samples`).
struct Synth {
    std::uint32_t bytes_per_char = 64;    // audio per character of text
    std::uint32_t frame_bytes = 960;      // per binary message (an odd size splits samples across frames)
    std::uint32_t frame_gap_ms = 0;       // pause after each audio frame, so a cancel lands mid-speech
    bool answer_interrupts = true;        // Interrupt (/v2) and Clear (/v1) are answered
    std::uint32_t char_limit = 0;         // /v1: past this many characters, an Error DATA-0001 and a close
    std::uint32_t ignore_flushes = 0;     // the first this many flushed texts get no answer at all
    bool drop_on_interrupt = false;       // an Interrupt (/v2) or Clear (/v1) drops the connection instead
    bool silent_after_interrupt = false;  // after an Interrupt (/v2) it reads on and sends nothing more
};
MRM_RECORD(Synth,
           (bytes_per_char, frame_bytes, frame_gap_ms, answer_interrupts, char_limit, ignore_flushes,
            drop_on_interrupt, silent_after_interrupt),
           .def = true)

// The audio rendered for `text` (trimmed of ASCII blanks): chars x bytes_per_char / 2 samples, sample i
// being (first byte << 8) | (i & 255), so a test can tell each text's audio and its order.
std::vector<std::int16_t> synth_samples(std::string_view text, const Synth& synth);
// Characters as the synthesizer counts them: code points of the trimmed text.
std::uint32_t synth_chars(std::string_view text);

enum class Mode : std::uint8_t { Accept, Refuse, Hang };
MRM_ENUM(Mode, (Accept, Refuse, Hang), .module = ::mrm::voice::testing::kModule,
         .rename = ::mrm::json::Rename::Lowercase)

// How one connection to a route is answered.
struct Route {
    Mode mode = Mode::Accept;
    // Refuse: the status, "dg-error" header and JSON body; accepted answers of the HTTP routes use
    // the status too (200 by default).
    std::uint16_t status = 200;
    std::optional<std::string> dg_error;
    std::optional<std::string> body;
    // The "dg-request-id" header; none sends no header.
    std::optional<std::string> request_id = "fake-request-id";
    // Accepted sockets: what the service does, in order; afterwards it reads until the client closes.
    std::vector<Step> steps;
    // POST /v1/speak: bytes of PCM in the answer, and its "dg-char-count".
    std::uint32_t audio_bytes = 0;
    // Synthesis routes: answer as a synthesizer (the request's audio comes from it too).
    std::optional<Synth> synth;
    // POST /v1/speak: send the head and half the body, then nothing for this long, then drop.
    std::uint32_t body_stall_ms = 0;
    // /v2/listen after its steps: a TurnInfo "Update" every this many ms of audio (0: none).
    std::uint32_t idle_updates_ms = 0;
    // This entry answers every connection until this file exists, then the next entry takes over
    // (a test says when an outage ends, whatever the client's retry count by then).
    std::optional<std::string> until_file;
};
MRM_RECORD(Route,
           (mode, status, dg_error, body, request_id, steps, audio_bytes, synth, body_stall_ms,
            idle_updates_ms, until_file),
           .def = true)

// An accepted route answering with `body`.
inline Route answer(std::string body) {
    Route r;
    r.body = std::move(body);
    return r;
}

// A route's connections follow its entries in order, the last answering the rest; an entry with
// `until_file` answers every connection until that file exists. An empty list answers 404.
struct Script {
    std::string api_key = "test-key";
    bool tls = false;                        // TLS with a self-signed certificate made at start
    std::vector<Route> listen{Route{}};      // WS /v2/listen
    std::vector<Route> speak_v2{Route{}};    // WS /v2/speak
    std::vector<Route> speak_v1{Route{}};    // WS /v1/speak
    std::vector<Route> speak_rest{Route{}};  // POST /v1/speak
    std::vector<Route> projects{answer(R"({"projects":[]})")};  // GET /v1/projects
    // Timing marks, one JSON line each {"us" (wall clock, microseconds), "conn", "route", "mark"}:
    // every text message the steps send ("sent <type or TurnInfo event>"), a connection refused
    // ("refused <status>") or left hanging ("hang"), and per synthesis turn its first Speak
    // ("speak"), its text as it is rendered ("text <what was spoken>"), its first audio frame
    // ("audio") and an Interrupt or Clear.
    std::optional<std::string> timeline;
};
MRM_RECORD(Script, (api_key, tls, listen, speak_v2, speak_v1, speak_rest, projects, timeline), .def = true)

struct Received {
    net::testing::Request request;
    std::vector<net::testing::Frame> frames;  // client messages read on the socket
};

class FakeSpeechService {
  public:
    explicit FakeSpeechService(Script script);
    ~FakeSpeechService();

    // "ws://127.0.0.1:<port>" (wss with TLS).
    [[nodiscard]] std::string ws_base() const { return server_->base(true); }
    [[nodiscard]] std::string http_base() const { return server_->base(false); }
    [[nodiscard]] std::uint16_t port() const { return server_->port(); }
    // The authority a client must trust when the script asks for TLS (empty otherwise).
    [[nodiscard]] const std::string& cert_pem() const { return cert_.cert_pem; }
    // Every request so far, with what the client sent on its socket.
    [[nodiscard]] std::vector<Received> received() const;

  private:
    boost::asio::awaitable<void> serve(net::testing::Conn& c);
    boost::asio::awaitable<void> synthesize(net::testing::Conn& c, const Synth& synth, bool flux,
                                            std::size_t index);
    // The audio and the character count of a request body {"text": ...}.
    static std::pair<std::string, std::uint32_t> rest_audio(const Synth& synth, std::string_view body);
    void mark(std::size_t conn, std::string_view route, std::string_view what);
    struct Shared {
        std::mutex mu;
        std::FILE* timeline = nullptr;
        Shared() = default;
        Shared(const Shared&) = delete;
        Shared& operator=(const Shared&) = delete;
        ~Shared() {
            if (timeline) std::fclose(timeline);
        }
        std::vector<Received> log;
        std::size_t next_entry[5] = {};  // per route: the entry the next connection follows
    };
    Script script_;
    net::testing::CertPair cert_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<net::testing::LoopbackServer> server_;
};

}  // namespace mrm::voice::testing
