// One call from a page as the shell hands it on: the calling window (chosen by the connection's
// token, never by the payload), the command key, its arguments, the reply and the page's
// channels.
#pragma once

#include <mrm/json.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace mrm::shell {

class PageConnection;

// A page-chosen channel on one connection. Sends never wait: an ordered channel queues the
// message after those sent before it; a lossy one keeps only the latest message not yet written.
// False once the connection is gone or was dropped for not keeping up.
class PageChannel {
  public:
    PageChannel(std::shared_ptr<PageConnection> conn, std::uint32_t id, bool lossy);
    bool send(std::string_view msg_json) const;
    [[nodiscard]] std::uint32_t id() const { return id_; }
    [[nodiscard]] bool open() const;

  private:
    std::shared_ptr<PageConnection> conn_;
    std::uint32_t id_;
    bool lossy_;
};

// Answers one call exactly once. A reply dropped unanswered answers with an internal error, so a
// page never waits for ever.
class Reply {
  public:
    // `id_json`: the call's id as the page wrote it.
    Reply(std::shared_ptr<PageConnection> conn, std::string id_json, std::string cmd);
    Reply(Reply&&) noexcept;
    Reply& operator=(Reply&&) noexcept;
    Reply(Reply const&) = delete;
    Reply& operator=(Reply const&) = delete;
    ~Reply();

    // `json`: the result's JSON text ("null" for none).
    void ok(std::string_view json);
    // `json`: the application's error record as JSON text.
    void err(std::string_view json);
    // A refusal by the shell itself: plain text.
    void refuse(std::string_view text);
    [[nodiscard]] bool answered() const { return conn_ == nullptr; }

  private:
    void send(std::string_view member, std::string_view json);
    std::shared_ptr<PageConnection> conn_;
    std::string id_;
    std::string cmd_;
};

struct Call {
    std::string window;  // "main", "widget"
    std::string cmd;
    json::Value args;  // always an object
    Reply reply;
    std::shared_ptr<PageConnection> conn;

    // The page's channel `id` on this call's connection.
    [[nodiscard]] PageChannel channel(std::uint32_t id, bool lossy = false) const {
        return {conn, id, lossy};
    }
};

// Takes a call that passed the command table. False: not a command it knows; the shell answers
// "command {cmd} not found".
using InvokeHandler = std::function<bool(Call&)>;

}  // namespace mrm::shell
