#pragma once
// A pass-through layer under the WebSocket stream that zeroes the credential of the upgrade
// request once it has been written. Beast builds that request in storage of its own and frees it
// when the handshake ends; without this the "Authorization" value would stay in freed memory.
#include <atomic>
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <openssl/crypto.h>
#include <boost/asio/compose.hpp>
#include <boost/beast/core/buffers_prefix.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/websocket/teardown.hpp>

namespace mrm::net::detail {

// Where the upgrade request holds sensitive values (set by the handshake's decorator).
struct SecretSpans {
    std::vector<std::pair<char*, std::size_t>> spans;
};

// Spans zeroed so far, in the whole process (read by the tests).
inline std::atomic<std::size_t>& secret_spans_zeroed() {
    static std::atomic<std::size_t> n{0};
    return n;
}

template <class Next>
class ScrubStream {
  public:
    using executor_type = typename Next::executor_type;
    using next_layer_type = Next;

    explicit ScrubStream(Next&& next) : next_(std::move(next)) {}

    Next& next_layer() noexcept { return next_; }
    const Next& next_layer() const noexcept { return next_; }
    executor_type get_executor() noexcept { return next_.get_executor(); }

    // While set, written bytes that hold one of the spans are zeroed after the write.
    void watch(std::shared_ptr<SecretSpans> s) noexcept { spans_ = std::move(s); }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return next_.async_read_some(buffers, std::forward<Token>(token));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return boost::asio::async_compose<Token, void(boost::system::error_code, std::size_t)>(
            [this, buffers, started = false](auto& self, boost::system::error_code ec = {},
                                             std::size_t n = 0) mutable {
                if (!started) {
                    started = true;
                    next_.async_write_some(buffers, std::move(self));
                    return;
                }
                if (spans_) zero_written(buffers, n);
                self.complete(ec, n);
            },
            token, next_);
    }

  private:
    template <class ConstBuffers>
    void zero_written(const ConstBuffers& buffers, std::size_t n) {
        const auto written = boost::beast::buffers_prefix(n, buffers);
        for (auto b : boost::beast::buffers_range_ref(written)) {
            const char* lo = static_cast<const char*>(b.data());
            const char* hi = lo + b.size();
            for (auto& [p, len] : spans_->spans) {
                if (!p || p < lo || p + len > hi) continue;
                OPENSSL_cleanse(p, len);
                p = nullptr;
                secret_spans_zeroed().fetch_add(1, std::memory_order_relaxed);
            }
        }
    }

    Next next_;
    std::shared_ptr<SecretSpans> spans_;
};

template <class Next>
void teardown(boost::beast::role_type role, ScrubStream<Next>& s, boost::system::error_code& ec) {
    using boost::beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(boost::beast::role_type role, ScrubStream<Next>& s, Handler&& handler) {
    using boost::beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

}  // namespace mrm::net::detail
