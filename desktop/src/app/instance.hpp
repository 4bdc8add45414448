// One murmel per user: the first start takes a lock in the private runtime folder and listens on a
// socket there; a later start hands its command line over that socket and ends. The first also
// listens on an abstract-namespace name (`instance_name`), which no folder holds: a start that finds
// the lock free asks it first, so removing the runtime folder under a running murmel does not let a
// second one start. Anyone may bind a name, so it only ever finds a murmel of ours (SO_PEERCRED);
// one held by another user's program is passed over, and the lock alone decides. While it runs,
// the first start listens again (and takes its lock again) when the folder is removed under it.
#pragma once

#include "app/args.hpp"

#include <mrm/platform/fd.hpp>
#include <mrm/platform/ipc/listening_path.hpp>

#include <sys/un.h>

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace mrm::desktop::app {

// "io.murmel.Murmel.app-v1.<uid>.<hash of the runtime folder's path>", without the leading NUL.
std::string instance_name(std::filesystem::path const& runtime_dir, unsigned uid);

// Why the runtime folder cannot be used, in words a user can act on (a link, a file or another
// user's folder is named as such, with what to do).
std::string runtime_folder_trouble(std::filesystem::path const& dir, std::error_code error);

class Instance {
  public:
    // Runs on the listener's thread with a later start's switches.
    using OnSecond = std::function<void(Args const&)>;

    struct Options {
        // How often the socket's path is checked to still be ours.
        std::chrono::milliseconds recheck_every{5000};
        // Told on the listener's thread when the path was taken again or is held by something else.
        std::function<void(platform::ipc::PathNotice const&)> on_path;
    };

    // A first start holds the lock and listens; a later one hands `argv` to the running instance,
    // sets *handed_over and gets no Instance.
    static std::expected<std::unique_ptr<Instance>, std::string> claim(
        std::filesystem::path const& runtime_dir, std::vector<std::string> const& argv, OnSecond on_second,
        bool* handed_over, Options options);
    static std::expected<std::unique_ptr<Instance>, std::string> claim(
        std::filesystem::path const& runtime_dir, std::vector<std::string> const& argv, OnSecond on_second,
        bool* handed_over) {
        return claim(runtime_dir, argv, std::move(on_second), handed_over, Options{});
    }
    // The program is quitting: a later start is told so and waits to take the lock itself, rather
    // than handing its switches to a murmel about to end.
    void quitting() { quitting_.store(true); }
    ~Instance();
    Instance(Instance const&) = delete;
    Instance& operator=(Instance const&) = delete;

  private:
    Instance() = default;
    static std::expected<std::unique_ptr<Instance>, std::string> hold(platform::UniqueFd lock,
                                                                      std::filesystem::path const& socket,
                                                                      sockaddr_un const& named,
                                                                      socklen_t named_len, OnSecond on_second,
                                                                      Options options);
    void serve();
    void keep_path();
    std::optional<platform::ipc::ListeningPath> place_;
    Options options_;
    int listen_fd_ = -1;
    int named_fd_ = -1;
    int stop_fd_ = -1;
    OnSecond on_second_;
    std::atomic<bool> quitting_{false};
    std::thread thread_;
};

}  // namespace mrm::desktop::app
