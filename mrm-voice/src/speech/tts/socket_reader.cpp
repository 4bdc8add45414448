/*
 * Pumps messages from one WebSocket into a bounded channel in a spawned task and hands the caller
 * the receiving end.
 */
#include "speech/tts/socket_reader.hpp"

#include <utility>

namespace mrm::voice::speech::tts {

namespace {
rt::Task<void> read_loop(std::shared_ptr<net::WebSocket> ws, rt::Sender<SocketItem> tx) {
    for (;;) {
        SocketItem item = co_await ws->read();
        // Taken before the move below, since a moved-from item should not decide whether the loop
        // ends.
        const bool last = !item.has_value();
        auto sent = co_await tx.async_send(std::move(item));
        if (!sent || last) co_return;
    }
}
}  // namespace

rt::Receiver<SocketItem> start_reader(rt::Executor strand, std::shared_ptr<net::WebSocket> ws) {
    auto [tx, rx] = rt::channel<SocketItem>(kSocketItemCapacity);
    rt::spawn(std::move(strand), read_loop(std::move(ws), std::move(tx)));
    return std::move(rx);
}

}  // namespace mrm::voice::speech::tts
