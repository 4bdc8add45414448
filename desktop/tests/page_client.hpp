// A page's socket to the shell server, for the command tests: one call at a time, its answer as
// JSON text (the result, the error record or the shell's refusal string).
#pragma once

#include <mrm/desktop/session/voice_port.hpp>
#include <mrm/json.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/shell/server.hpp>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <optional>
#include <string>

namespace mrm::desktop::app::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

class Page {
  public:
    Page(shell::ShellServer& s, std::string const& label) : ws_(io_) {
        ws_.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), s.port()));
        ws_.set_option(beast::websocket::stream_base::decorator(
            [o = s.origin()](beast::websocket::request_type& r) { r.set(beast::http::field::origin, o); }));
        ws_.handshake("127.0.0.1:" + std::to_string(s.port()), "/ipc");
        ws_.write(asio::buffer("{\"auth\":\"" + s.token(label) + "\"}"));
    }
    // The answer to one call.
    std::string call(std::string const& cmd, std::string const& args) {
        ws_.write(asio::buffer(R"({"id":)" + std::to_string(++id_) + R"(,"cmd":")" + cmd + R"(","args":)" +
                               args + "}"));
        for (;;) {
            beast::flat_buffer b;
            ws_.read(b);
            auto v = *json::parse(beast::buffers_to_string(b.data()));
            if (v.contains("id") && v["id"] == id_)
                return json::to_json(v.contains("ok") ? v["ok"] : v["err"]);
        }
    }

  private:
    asio::io_context io_;
    beast::websocket::stream<tcp::socket> ws_;
    int id_ = 0;
};

}  // namespace mrm::desktop::app::testing
