#pragma once
// The console companion's side of the companion socket, played by a test: it writes MrmToApp
// lines and reads murmel's AppToMrm lines with the companion's own reading rules. Blocking calls
// with time limits, for the test's own thread.
#include <chrono>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <mrm/platform/fd.hpp>
#include <mrm/types/pipe/codec.hpp>

namespace mrm::agents::testing {

class ScriptedCompanion {
  public:
    explicit ScriptedCompanion(platform::UniqueFd fd) : fd_(std::move(fd)) {}
    /// Connects to a served socket, trying again for a while when nobody serves it yet.
    static std::optional<ScriptedCompanion> connect(const std::filesystem::path& socket);

    /// Writes one message as its line; false when the socket refuses it.
    bool send(const types::pipe::MrmToApp& m);
    bool send_raw(std::string_view bytes);

    /// The next message murmel wrote, within `limit`; none at the end of the stream or on time-out.
    /// Aside notices are no requests: they are kept apart (`asides`), as mrm shows them apart.
    std::optional<types::pipe::AppToMrm> next(std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Every aside notice read so far, in order (true: set aside; false: followed).
    const std::vector<bool>& asides() const { return asides_; }
    /// Sends a ping and reads up to murmel's pong, keeping what came before it for `next`: once
    /// it returns, murmel has handled everything sent before the ping.
    bool sync(std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Waits for murmel to end the stream; false on time-out.
    bool wait_for_end(std::chrono::milliseconds limit = std::chrono::seconds(20));
    /// Closes the companion's end: murmel sees the companion go away.
    void hang_up() { fd_.reset(); }
    /// Stops reading while still writing: murmel's writes to the socket fail from now on.
    void stop_reading();

  private:
    // One line or the end (none); false on time-out.
    bool read_line(std::chrono::steady_clock::time_point deadline, std::optional<std::string>& line);
    // The message of a line; none when it is no request (a bad line, an aside notice).
    std::optional<types::pipe::AppToMrm> request_of(std::string line);

    platform::UniqueFd fd_;
    types::pipe::LineSplitter lines_{types::pipe::End::Companion};
    std::deque<types::pipe::AppToMrm> backlog_;
    bool ended_ = false;
    std::vector<bool> asides_;
};

}  // namespace mrm::agents::testing
