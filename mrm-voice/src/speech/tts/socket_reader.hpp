#pragma once
// The synthesis sessions' socket reader: a task beside the session, on its strand, that turns the
// socket's messages into items on a small channel, so the session waits on one doorbell for
// everything it reads. The last item is the error that ended the stream; the reader also ends
// when the session drops the receiver (after aborting the socket).
#include <cstddef>
#include <expected>
#include <memory>
#include <string_view>

#include <mrm/net/websocket.hpp>
#include <mrm/rt/channel.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/voice/speech/error.hpp>

namespace mrm::voice::speech::tts {

using SocketItem = std::expected<net::WsMessage, net::NetError>;

// Enough to keep the socket busy; beyond it the reader waits, so a slow session holds the service back.
inline constexpr std::size_t kSocketItemCapacity = 32;

rt::Receiver<SocketItem> start_reader(rt::Executor strand, std::shared_ptr<net::WebSocket> ws);

using conv::engine::failure_kind_name;  // one vocabulary: the engine's names

}  // namespace mrm::voice::speech::tts
