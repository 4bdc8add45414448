// One murmel per user: the first start binds an abstract-namespace socket named after the user and
// the runtime folder (`instance_name`) and listens; a later start hands its command line over that
// socket and ends. The name is in no folder, so removing the runtime folder cannot take it away,
// and the kernel frees it when its holder ends, however it ends. Each side checks that the other is
// of our own user (SO_PEERCRED).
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

// "io.murmel.Murmel.app-v1.<uid>.<hash of the runtime folder's path>", without the leading NUL.
std::string instance_name(std::filesystem::path const& runtime_dir, unsigned uid);

class Instance {
  public:
    // Runs on the listener's thread with a later start's switches.
    using OnSecond = std::function<void(Args const&)>;

    // A first start holds the name and listens; a later one hands `argv` to the running instance,
    // sets *handed_over and gets no Instance. A name another user's program holds is an error.
    static std::expected<std::unique_ptr<Instance>, std::string> claim(
        std::filesystem::path const& runtime_dir, std::vector<std::string> const& argv, OnSecond on_second,
        bool* handed_over);
    ~Instance();
    Instance(Instance const&) = delete;
    Instance& operator=(Instance const&) = delete;

  private:
    Instance() = default;
    void serve();
    int listen_fd_ = -1;
    int stop_fd_ = -1;
    OnSecond on_second_;
    std::thread thread_;
};

}  // namespace mrm::desktop::app
