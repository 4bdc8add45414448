#include "speech/tts/socket_reader.hpp"

#include <array>
#include <utility>

namespace mrm::voice::deepgram {

namespace {
rt::Task<void> read_loop(std::shared_ptr<net::WebSocket> ws, rt::Sender<SocketItem> tx) {
    for (;;) {
        SocketItem item = co_await ws->read();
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

std::string_view failure_kind_name(FailureKind k) noexcept {
    static constexpr std::array<std::string_view, 7> names{"Auth",   "Payment", "RateLimited", "BadRequest",
                                                           "Server", "Network", "Stalled"};
    const auto i = static_cast<std::size_t>(k);
    return i < names.size() ? names[i] : "Unknown";
}

}  // namespace mrm::voice::deepgram
