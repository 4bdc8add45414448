#pragma once
// A scriptable OpenCode server on 127.0.0.1 for tests: HTTP routes answered from a table of
// handlers (the records of OpenCode's interface), Basic authorization checked like the real
// server, and GET /api/event as a chunked Server-Sent Events stream fed by `push_event`. Every
// request is recorded with its method, target, headers and body.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "mrm/net/testing/loopback.hpp"

namespace mrm::agents::opencode::testing {

namespace nt = mrm::net::testing;
using Json = nlohmann::ordered_json;

struct FakeOptions {
    std::string password = "s3cret";
    std::string version = "1.19.5";
    std::uint64_t pid = 4242;
};

class FakeOpenCode {
  public:
    using Route = std::function<nt::Response(const nt::Request&)>;

    explicit FakeOpenCode(FakeOptions opts = {});
    ~FakeOpenCode();

    [[nodiscard]] std::string base() const;  // "http://127.0.0.1:<port>"
    [[nodiscard]] std::uint16_t port() const;
    [[nodiscard]] const FakeOptions& options() const noexcept { return opts_; }

    /// The handler of "METHOD /path" (the path without its query). The built-in routes are
    /// GET /api/info (200 with version, pid and urls) and /global/health; others answer 404.
    void on(const std::string& method, const std::string& path, Route r);
    void respond(const std::string& method, const std::string& path, nt::Response r);
    static nt::Response json(unsigned status, const Json& body);
    /// "METHOD /path" takes its requests and never answers them (a hung server) until `on` or
    /// `respond` gives it a handler again; the request is recorded as it comes.
    void hang(const std::string& method, const std::string& path);
    /// The next `times` requests to "METHOD /path" are read, recorded and left unanswered: their
    /// connection is closed, as by a server killed while it held them.
    void drop(const std::string& method, const std::string& path, std::size_t times = 1);

    /// Every request received so far (the event stream's too), in order.
    [[nodiscard]] std::vector<nt::Request> requests() const;
    [[nodiscard]] std::vector<nt::Request> requests_to(const std::string& method,
                                                       const std::string& path) const;
    void clear_requests();

    /// Queues one envelope for every open event stream (and for streams opened later, unless
    /// `only_open` is set and one is open).
    void push_event(const Json& envelope);
    /// Queues a durable event of `session`: the envelope carries an id ("evt_<n>") and the
    /// session's next sequence number, as OpenCode's bus stamps them.
    void push_session_event(const std::string& type, const std::string& session, Json data);
    /// Advances the session's sequence by `n` without sending: the client sees a gap.
    void lose_session_events(const std::string& session, std::uint64_t n);
    /// Queues raw event-stream bytes (comments, broken data) for the open streams.
    void push_raw(const std::string& bytes);
    /// Ends every open event stream (the server closes its side).
    void end_streams();
    /// Open event streams now, and how many were ever accepted.
    [[nodiscard]] std::size_t open_streams() const;
    [[nodiscard]] std::size_t streams_accepted() const;
    /// Envelopes written to sockets so far (back-pressure shows as a count that stops growing).
    [[nodiscard]] std::size_t events_written() const;

    /// Stops the server as a killed one stops: its port refuses connections and its open streams
    /// end, until `restart` starts it again.
    void stop();
    /// Stops the server and starts it again on another port (the new one is bound before the old
    /// one is let go), keeping routes and queued events.
    void restart();

    /// Writes OpenCode's registration file for this server under `state_dir`.
    void write_service_json(const std::filesystem::path& state_dir, bool with_password = true) const;

    struct Shared;

  private:
    FakeOptions opts_;
    std::shared_ptr<Shared> sh_;
    std::unique_ptr<nt::LoopbackServer> server_;
};

}  // namespace mrm::agents::opencode::testing
