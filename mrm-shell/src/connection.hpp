// One page's WebSocket: its own strand, one reader, one writer draining an outbound queue.
#pragma once

#include "admission.hpp"

#include <mrm/rt/runtime.hpp>
#include <mrm/shell/invoke.hpp>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/stream.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace mrm::shell {

struct ServerImpl;

class PageConnection : public std::enable_shared_from_this<PageConnection> {
  public:
    using Ws = boost::beast::websocket::stream<boost::beast::tcp_stream>;

    PageConnection(std::shared_ptr<ServerImpl> server, Ws ws, Admission::Id id);

    // Reads the auth frame, then calls until the page goes; runs on the connection's strand.
    rt::Task<void> run();

    // Thread-safe; false when closed or when the page stopped reading (it is then dropped).
    bool queue(std::string frame);
    bool set_latest(std::uint32_t channel, std::string frame);
    // Thread-safe; the reason goes to the log.
    void close(std::string_view reason);
    void answered();
    // Thread-safe. Runs `start` (which begins one of this page's calls) now when fewer than the
    // limit of its calls run, else when one of them ends; a call still waiting when the
    // connection closes never starts.
    void run_call(std::function<void()> start);
    // One call begun by run_call has ended.
    void call_ended();

    [[nodiscard]] bool is_open() const { return !closed_.load(); }
    [[nodiscard]] std::string const& label() const { return label_; }  // set once authenticated
    [[nodiscard]] bool authenticated() const { return authed_.load(); }

  private:
    rt::Task<void> writer();
    void wake();
    void on_frame(std::string_view text);
    void shutdown_on_strand();

    std::shared_ptr<ServerImpl> server_;
    Ws ws_;
    Admission::Id id_;
    boost::asio::steady_timer wake_timer_;
    boost::asio::steady_timer auth_timer_;

    std::string label_;
    std::atomic<bool> authed_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::size_t> pending_{0};

    std::mutex mu_;  // guards what follows
    std::deque<std::string> out_;
    std::map<std::uint32_t, std::string> latest_;
    std::size_t queued_bytes_ = 0;
    std::size_t running_ = 0;
    std::deque<std::function<void()>> waiting_;
};

}  // namespace mrm::shell
