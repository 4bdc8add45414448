#pragma once
// A scriptable fake of the speech service on 127.0.0.1 (never part of the product). It speaks the
// service's wire formats: WebSocket upgrades on /v2/listen, /v2/speak and /v1/speak checked for
// "Authorization: Token <key>" and a murmel User-Agent; the request-based synthesis POST
// /v1/speak; GET /v1/projects. Each route answers from a script: accept (then run steps), refuse
// with a status, "dg-error" header and JSON body, or hang. Steps send text or binary PCM, wait for
// client messages, stall (reading nothing), close with a code, drop the connection, cut a frame
// in half or send a malformed frame. The same script drives the `fake-speech-service` program.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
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

struct Step : std::variant<step::Send, step::SendJson, step::Pcm, step::Recv, step::Stall, step::Close,
                           step::Drop, step::MidFrame, step::Malformed> {
    using variant::variant;
};
MRM_UNION(Step, .module = ::mrm::voice::testing::kModule, .rename = ::mrm::json::Rename::SnakeCase,
          .tagging = ::mrm::json::Tagging::Internal, .tag = "op")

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
};
MRM_RECORD(Route, (mode, status, dg_error, body, request_id, steps, audio_bytes), .def = true)

// An accepted route answering with `body`.
inline Route answer(std::string body) {
    Route r;
    r.body = std::move(body);
    return r;
}

// Connection n of a route follows entry min(n, size - 1); an empty list answers 404.
struct Script {
    std::string api_key = "test-key";
    bool tls = false;                        // TLS with a self-signed certificate made at start
    std::vector<Route> listen{Route{}};      // WS /v2/listen
    std::vector<Route> speak_v2{Route{}};    // WS /v2/speak
    std::vector<Route> speak_v1{Route{}};    // WS /v1/speak
    std::vector<Route> speak_rest{Route{}};  // POST /v1/speak
    std::vector<Route> projects{answer(R"({"projects":[]})")};  // GET /v1/projects
};
MRM_RECORD(Script, (api_key, tls, listen, speak_v2, speak_v1, speak_rest, projects), .def = true)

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
    struct Shared {
        std::mutex mu;
        std::vector<Received> log;
        std::size_t counts[5] = {};
    };
    Script script_;
    net::testing::CertPair cert_;
    std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
    std::unique_ptr<net::testing::LoopbackServer> server_;
};

}  // namespace mrm::voice::testing
