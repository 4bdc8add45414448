// A scripted peer playing murmel on a real Unix socket: each accepted connection is handed to the
// test's script on a thread of its own. Clients check that the server runs the expected program,
// so tests expect this very test binary.
#pragma once
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <mrm/platform/fd.hpp>
#include <mrm/platform/process.hpp>

namespace mrm::cli::test {

inline std::filesystem::path self_exe() {
    return ::mrm::platform::current_exe().value();
}

// One accepted connection, read line by line with a time limit.
class Conn {
  public:
    explicit Conn(int fd) : fd_(fd) {}
    ~Conn() { ::close(fd_); }
    int fd() const { return fd_; }
    // The next line without its line feed, or "" at the end or after `within`.
    std::string line(std::chrono::milliseconds within = std::chrono::milliseconds(3000)) {
        const auto until = std::chrono::steady_clock::now() + within;
        for (;;) {
            if (auto nl = buf_.find('\n'); nl != std::string::npos) {
                std::string l = buf_.substr(0, nl);
                buf_.erase(0, nl + 1);
                return l;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return "";
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
            char b[4096];
            const ssize_t n = ::read(fd_, b, sizeof b);
            if (n <= 0) return "";
            buf_.append(b, static_cast<std::size_t>(n));
        }
    }
    // A peer that has gone fails the test's script, never the whole run with SIGPIPE.
    void write(std::string_view s) { (void)!::send(fd_, s.data(), s.size(), MSG_NOSIGNAL); }

  private:
    int fd_;
    std::string buf_;
};

class ScriptServer {
  public:
    using Script = std::function<void(Conn&)>;
    ScriptServer(std::filesystem::path path, Script script)
        : path_(std::move(path)), script_(std::move(script)) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
        ::unlink(path_.c_str());
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 8) != 0)
            std::abort();
        acceptor_ = std::thread([this] {
            for (;;) {
                pollfd p{fd_, POLLIN, 0};
                if (::poll(&p, 1, 20) <= 0) {
                    if (stop_) return;
                    continue;
                }
                const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
                if (c < 0) continue;
                ++accepted_;
                std::lock_guard lock(mu_);
                workers_.emplace_back([this, c] {
                    Conn conn(c);
                    script_(conn);
                });
            }
        });
    }
    ~ScriptServer() {
        stop_ = true;
        acceptor_.join();
        std::lock_guard lock(mu_);
        for (auto& w : workers_) w.join();
        ::close(fd_);
        ::unlink(path_.c_str());
    }
    int accepted() const { return accepted_; }

  private:
    std::filesystem::path path_;
    Script script_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::mutex mu_;
    std::thread acceptor_;
    std::vector<std::thread> workers_;
};

}  // namespace mrm::cli::test
