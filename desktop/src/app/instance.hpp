// One murmel per user: the first start holds a lock beside the socket <runtime>/app-v1.sock
// (folder 0700, socket 0600) and listens; a later start hands its command line over that socket
// and ends. The listener takes a command line only from a peer of our own user (SO_PEERCRED).
#pragma once

#include "app/args.hpp"

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mrm::desktop::app {

class Instance {
  public:
    // Runs on the listener's thread with a later start's switches.
    using OnSecond = std::function<void(Args const&)>;

    // A first start holds the lock and listens; a later one hands `argv` to the running instance,
    // sets *handed_over and gets no Instance.
    static std::expected<std::unique_ptr<Instance>, std::string> claim(
        std::filesystem::path const& runtime_dir, std::vector<std::string> const& argv, OnSecond on_second,
        bool* handed_over);
    ~Instance();
    Instance(Instance const&) = delete;
    Instance& operator=(Instance const&) = delete;

  private:
    Instance() = default;
    void serve();
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    std::filesystem::path socket_;
    OnSecond on_second_;
    std::thread thread_;
};

}  // namespace mrm::desktop::app
