#pragma once

#include "admission.hpp"
#include "connection.hpp"

#include <mrm/log/log.hpp>
#include <mrm/shell/server.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace mrm::shell {

inline log::Logger const& shell_log() {
    static log::Logger const lg("mrm_shell");
    return lg;
}

// One connection's place in the admission table. `on_evict` and `evicted` belong to the
// connection's strand; the server only posts the eviction there.
struct Slot {
    rt::Executor strand;
    std::function<void()> on_evict;
    bool evicted = false;
};

struct ServerImpl : std::enable_shared_from_this<ServerImpl> {
    rt::Executor ex;
    ServerConfig config;
    AssetSet assets;
    CommandAuthority authority;
    InvokeHandler app;
    ShellCommandHandler shell;
    boost::asio::ip::tcp::acceptor acceptor;
    std::uint16_t port = 0;
    std::string origin;                                       // http://127.0.0.1:<port>
    std::string host;                                         // 127.0.0.1:<port>
    std::optional<std::string> moved;                         // why another port than asked
    std::vector<std::pair<std::string, std::string>> tokens;  // label, token

    mutable std::mutex mu;
    std::vector<std::weak_ptr<PageConnection>> conns;
    Admission admission;
    std::map<Admission::Id, std::shared_ptr<Slot>> slots;  // the unauthenticated ones
    bool stopped = false;

    ServerImpl(rt::Executor e, ServerConfig c, AssetSet a, CommandAuthority auth, InvokeHandler ap,
               ShellCommandHandler sh);

    // The label whose token this is, or empty.
    [[nodiscard]] std::string label_for(std::string_view token) const;
    void dispatch(Call& call);
    rt::Task<void> accept_loop();
    rt::Task<void> serve(boost::asio::ip::tcp::socket socket, Admission::Id id, std::shared_ptr<Slot> slot);
    void add(std::shared_ptr<PageConnection> const& c);
    // The page gave its token: it may no longer be pushed out. False when too many pages are
    // connected already.
    bool authenticate(Admission::Id id);
    void release(Admission::Id id);
};

}  // namespace mrm::shell
