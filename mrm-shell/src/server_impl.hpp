#pragma once

#include "connection.hpp"

#include <mrm/log/log.hpp>
#include <mrm/shell/server.hpp>

#include <boost/asio/ip/tcp.hpp>

#include <mutex>
#include <vector>

namespace mrm::shell {

inline log::Logger const& shell_log() {
    static log::Logger const lg("mrm_shell");
    return lg;
}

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
    std::vector<std::pair<std::string, std::string>> tokens;  // label, token

    mutable std::mutex mu;
    std::vector<std::weak_ptr<PageConnection>> conns;
    std::size_t open_sockets = 0;
    bool stopped = false;

    ServerImpl(rt::Executor e, ServerConfig c, AssetSet a, CommandAuthority auth, InvokeHandler ap,
               ShellCommandHandler sh);

    // The label whose token this is, or empty.
    [[nodiscard]] std::string label_for(std::string_view token) const;
    void dispatch(Call& call);
    rt::Task<void> accept_loop();
    rt::Task<void> serve(boost::asio::ip::tcp::socket socket);
    void add(std::shared_ptr<PageConnection> const& c);
};

}  // namespace mrm::shell
