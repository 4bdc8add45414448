// The pseudo-terminal the agent runs in. The child gets a session of its own with the terminal as
// its controlling one, none of our descriptors, default signal handling, and a hang-up when we
// die; a failed exec is reported back through a pipe, never as a child that exits 127.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "mrm/cli/kiro.hpp"

namespace mrm::cli {

struct ChildSpec {
    std::filesystem::path program;
    std::vector<std::string> args;
    std::filesystem::path cwd;
    std::vector<EnvChange> env;
    std::uint16_t columns = 120, rows = 30;  // 0 is taken as 1
};

// An exit code as a shell reports it: the code, or 128 + the signal.
int exit_code_of(int wait_status);

class PtyChild {
  public:
    virtual ~PtyChild() = default;
    virtual pid_t pid() const = 0;
    virtual void resize(std::uint16_t columns, std::uint16_t rows) = 0;
    // The terminal's output; EIO (the child side closed) reads as its end.
    virtual int output_fd() const = 0;
    virtual int input_fd() const = 0;
    virtual std::optional<int> try_wait() = 0;
    virtual int wait() = 0;
};

class ChildSpawner {
  public:
    virtual ~ChildSpawner() = default;
    virtual std::expected<std::unique_ptr<PtyChild>, StartError> spawn(const ChildSpec& spec) = 0;
};

class PseudoTerminalSpawner final : public ChildSpawner {
  public:
    std::expected<std::unique_ptr<PtyChild>, StartError> spawn(const ChildSpec& spec) override;
};

// The agent as a plain child sharing our standard streams; returns its exit code.
std::expected<int, StartError> run_plain(const ChildSpec& spec);

}  // namespace mrm::cli
