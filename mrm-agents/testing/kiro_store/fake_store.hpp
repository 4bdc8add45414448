#pragma once
// A Kiro session store in a temporary folder, written the way Kiro writes it: workspace folders
// named by their hash, session folders with session.json, a ".lock" and messages.jsonl, and the
// Kiro CLI's turn markers. For tests only; the folder goes away with the object.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mrm/agents/kiro/sessions.hpp"

namespace mrm::agents::testing {

namespace fs = std::filesystem;

/// One JSONL line of messages.jsonl: {"id":…,"timestamp":…,"payload":{"type":…, <fields>}}.
/// `fields` is the JSON text of the payload's other members, without braces ("" for none).
std::string kiro_line(std::string_view id, std::string_view type, std::string_view fields = "");

class FakeKiroSession {
  public:
    FakeKiroSession(fs::path dir, std::string name) : dir_(std::move(dir)), name_(std::move(name)) {}
    const fs::path& dir() const { return dir_; }
    const std::string& name() const { return name_; }
    fs::path messages() const { return dir_ / "messages.jsonl"; }

    /// session.json with these members (JSON text inside the braces); the workspaces come first.
    FakeKiroSession& meta(std::string_view members);
    /// The ".lock" of a Kiro CLI process.
    FakeKiroSession& lock(std::uint32_t pid, std::optional<std::string> started_at = std::nullopt);
    /// Appends raw bytes to messages.jsonl (one write, as Kiro's appends are).
    FakeKiroSession& append(std::string_view bytes);
    /// Appends one record line and its line feed.
    FakeKiroSession& record(std::string_view id, std::string_view type, std::string_view fields = "");
    /// Sets the last-write time of session.json and messages.jsonl (those that exist).
    FakeKiroSession& modified(std::chrono::system_clock::time_point t);

  private:
    fs::path dir_;
    std::string name_;
    std::vector<std::string> workspaces_;
    friend class FakeKiroStore;
};

class FakeKiroStore {
  public:
    FakeKiroStore();
    ~FakeKiroStore();
    FakeKiroStore(const FakeKiroStore&) = delete;
    FakeKiroStore& operator=(const FakeKiroStore&) = delete;

    const fs::path& root() const { return root_; }
    fs::path home() const { return root_ / "kiro-home"; }
    fs::path markers() const { return root_ / "turn-markers"; }
    kiro::KiroStore store() const { return {home(), markers()}; }

    /// A session folder (named `name`, e.g. "sess_abc") in the workspace folder of `workspaces`.
    FakeKiroSession session(const std::vector<std::string>& workspaces, std::string name);
    /// A turn-marker file "<pid>-<n>.json" with this content (none: an unreadable, empty file).
    void turn_marker(std::uint32_t pid, std::int64_t n, std::optional<std::string> content = std::nullopt);

  private:
    fs::path root_;
};

/// A probe that knows the given processes: pid -> (program name, start in ms since 1970).
struct FakeProcess {
    std::uint32_t pid;
    std::string image;
    std::int64_t start_ms;
};
kiro::ProcessProbe fake_probe(std::vector<FakeProcess> processes);

}  // namespace mrm::agents::testing
