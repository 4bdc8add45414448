/*
 * Runs one page's WebSocket from its token to its end, and builds the frames that go back to it.
 * run() reads frames on the connection's strand; the first must carry a known token, and each
 * later one becomes a Call whose Reply owes the page one answer. Replies and channels may be used
 * from other threads: they put frames into out_ or latest_ under mu_ and wake writer(), which
 * alone writes to the socket. run_call and call_ended limit how many calls run at once, and
 * close() ends it all once, with closed_ as the flag the other methods test.
 */
#include "connection.hpp"

#include "server_impl.hpp"

#include <mrm/shell/server.hpp>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <fmt/format.h>

#include <algorithm>
#include <utility>

namespace mrm::shell {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
// Socket and timer errors come back as the first element of a tuple instead of being thrown, so
// the loops below handle them in place.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

PageConnection::PageConnection(std::shared_ptr<ServerImpl> server, Ws w, Admission::Id id)
    : server_(std::move(server)),
      ws_(std::move(w)),
      id_(id),
      wake_timer_(ws_.get_executor()),
      auth_timer_(ws_.get_executor()) {}

// The frame that crosses max_queued_bytes is already in the queue when the limit is noticed, but
// the connection is closed at once. close() is called after the lock is released, because it takes
// mu_ itself and the mutex is not recursive.
bool PageConnection::queue(std::string frame) {
    if (closed_) return false;
    bool over = false;
    {
        std::lock_guard lock(mu_);
        queued_bytes_ += frame.size();
        out_.push_back(std::move(frame));
        over = queued_bytes_ > server_->config.limits.max_queued_bytes;
    }
    if (over) {
        close("the page stopped reading its messages");
        return false;
    }
    wake();
    return true;
}

// Keeps one frame per channel: if three arrive while the writer is busy, only the third is sent.
// That bounds the memory by the number of channels, so these frames are not counted in
// queued_bytes_.
bool PageConnection::set_latest(std::uint32_t channel, std::string frame) {
    if (closed_) return false;
    {
        std::lock_guard lock(mu_);
        latest_[channel] = std::move(frame);
    }
    wake();
    return true;
}

// The cancel is posted to the strand because the timer is not thread-safe. It also closes a gap:
// writer() does not leave the strand between finding the queues empty and starting its wait, so a
// cancel posted in between runs after the wait has begun.
void PageConnection::wake() {
    asio::post(ws_.get_executor(), [self = shared_from_this()] { self->wake_timer_.cancel(); });
}

void PageConnection::close(std::string_view reason) {
    if (closed_.exchange(true)) return;
    auto self = shared_from_this();  // the dropped calls below may hold the last other owners
    // Anyone on the machine can open and lose unauthenticated sockets: those stay out of the
    // log unless it is asked for in detail.
    if (authed_)
        shell_log().info("page connection closed", log::kv("window", label_), log::kv("reason", reason));
    else
        shell_log().debug("unauthenticated page connection closed", log::kv("reason", reason));
    // closed_ is already set, and run_call tests it under mu_, so no call can join waiting_ after
    // this swap. The calls are destroyed outside the lock, since their Reply destructors come back
    // into this object.
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(mu_);
        dropped.swap(waiting_);
    }
    dropped.clear();  // their calls answer a closed connection, which takes nothing
    asio::post(ws_.get_executor(), [self] { self->shutdown_on_strand(); });
}

void PageConnection::run_call(std::function<void()> start) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        // A limit of 0 counts as 1, as otherwise no call would start and none would end to release
        // the next.
        if (running_ >= std::max<std::size_t>(server_->config.limits.max_running, 1)) {
            waiting_.push_back(std::move(start));
            return;
        }
        ++running_;
    }
    start();
}

// Hands the freed place to the oldest waiting call. The count goes down and up again under one
// lock, so a call arriving meanwhile cannot overtake the queue. The next call starts after the
// lock is released.
void PageConnection::call_ended() {
    std::function<void()> next;
    {
        std::lock_guard lock(mu_);
        --running_;
        if (closed_ || waiting_.empty()) return;
        next = std::move(waiting_.front());
        waiting_.pop_front();
        ++running_;
    }
    next();
}

// Closing the socket makes a pending read or write finish with an error, which is how run() and
// writer() come to their end. The error code is taken only to keep these calls from throwing.
void PageConnection::shutdown_on_strand() {
    wake_timer_.cancel();
    auth_timer_.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws_).socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws_).socket().close(ec);
}

void PageConnection::answered() {
    pending_.fetch_sub(1);
}

rt::Task<void> PageConnection::writer() {
    auto self = shared_from_this();
    while (!closed_) {
        std::string frame;
        {
            std::lock_guard lock(mu_);
            // Ordered frames go first; a lossy one is sent only when out_ is empty, lowest channel
            // number first. The frame is moved out under the lock and written without it, so other
            // threads can queue during the write.
            if (!out_.empty()) {
                frame = std::move(out_.front());
                out_.pop_front();
                queued_bytes_ -= frame.size();
            } else if (!latest_.empty()) {
                frame = std::move(latest_.begin()->second);
                latest_.erase(latest_.begin());
            }
        }
        if (frame.empty()) {
            // The timer never expires by itself; it serves as a signal that wake() gives by
            // cancelling it. The loop then looks at the queues again, so a wake without a frame
            // does no harm.
            wake_timer_.expires_at(asio::steady_timer::time_point::max());
            co_await wake_timer_.async_wait(kAwait);
            continue;
        }
        ws_.text(true);
        auto [ec, n] = co_await ws_.async_write(asio::buffer(frame), kAwait);
        (void)n;
        if (ec) {
            close("write failed: " + ec.message());
            break;
        }
    }
}

rt::Task<void> PageConnection::run() {
    auto self = shared_from_this();
    auto const& limits = server_->config.limits;
    // Anyone on the machine may open a socket: until its token it may send only a token's worth,
    // so a crowd of sockets before theirs cannot each hold a full message's buffer.
    ws_.read_message_max(kMaxAuthMessage);
    ws_.auto_fragment(false);

    // Unauthenticated pages get auth_timeout to say who they are.
    auth_timer_.expires_after(limits.auth_timeout);
    // The handler holds a weak pointer, so the timer does not keep a finished connection alive. A
    // cancelled timer arrives with an error and is ignored.
    auth_timer_.async_wait([weak = weak_from_this()](beast::error_code ec) {
        if (ec) return;
        if (auto c = weak.lock(); c && !c->authed_) c->close("no authentication in time");
    });

    bool writing = false;
    beast::flat_buffer buf;
    while (!closed_) {
        auto [ec, n] = co_await ws_.async_read(buf, kAwait);
        (void)n;
        if (ec) {
            if (ec == ws::error::message_too_big)
                close("a message over the size limit");
            else
                close(ec == ws::error::closed ? "the page closed it" : ec.message());
            break;
        }
        if (!ws_.got_text()) {
            close("a binary message");
            break;
        }
        std::string text = beast::buffers_to_string(buf.data());
        buf.consume(buf.size());
        on_frame(text);
        // The writer starts once, after the token is accepted. Frames queued before that, for
        // example while the server adds the connection, wait in out_.
        if (!writing && authed_ && !closed_) {
            writing = true;
            rt::spawn(ws_.get_executor(), writer());
        }
    }
    wake_timer_.cancel();
    auth_timer_.cancel();
}

void PageConnection::on_frame(std::string_view text) {
    auto parsed = json::parse(text);
    if (!parsed || !parsed->is_object()) {
        close("a message that is not a JSON object");
        return;
    }
    json::Value& msg = *parsed;
    if (!authed_) {
        auto it = msg.find("auth");
        std::string label;
        if (it != msg.end() && it->is_string()) label = server_->label_for(it->get_ref<std::string const&>());
        if (label.empty()) {
            // Neither the token nor anything derived from it is logged.
            close("an unknown token");
            return;
        }
        if (!server_->authenticate(id_)) {
            close("too many page connections");
            return;
        }
        // The label is set before authed_, because other code reads label_ only once it sees
        // authed_ true.
        label_ = std::move(label);
        authed_ = true;
        auth_timer_.cancel();
        ws_.read_message_max(server_->config.limits.max_message);
        server_->add(shared_from_this());
        shell_log().info("page connected", log::kv("window", label_));
        return;
    }
    auto id = msg.find("id");
    auto cmd = msg.find("cmd");
    if (id == msg.end() || !id->is_number() || cmd == msg.end() || !cmd->is_string()) {
        close("a message without a numeric id and a command");
        return;
    }
    json::Value args = json::Value::object();
    if (auto a = msg.find("args"); a != msg.end() && !a->is_null()) {
        if (!a->is_object()) {
            close("a message whose args are not an object");
            return;
        }
        args = std::move(*a);
    }
    // fetch_add returns the count before this call: with max_pending 2, the calls that see 0 and 1
    // pass, and the one that sees 2 is refused. Reply::send takes the count down again.
    if (pending_.fetch_add(1) >= server_->config.limits.max_pending) {
        pending_.fetch_sub(1);
        close("too many unanswered calls");
        return;
    }
    std::string name = cmd->get<std::string>();
    Call call{label_, name, std::move(args), Reply(shared_from_this(), json::to_json(*id), name),
              shared_from_this()};
    server_->dispatch(call);
}

// ---- channels and replies

PageChannel::PageChannel(std::shared_ptr<PageConnection> conn, std::uint32_t id, bool lossy)
    : conn_(std::move(conn)), id_(id), lossy_(lossy) {}

bool PageChannel::send(std::string_view msg_json) const {
    if (!conn_) return false;
    std::string frame;
    // The 24 bytes are the largest frame around a message: 6 for the opening, 10 digits of a
    // 32-bit id, 7 for the msg key and 1 brace. The message goes in as it is and must already be
    // JSON.
    frame.reserve(msg_json.size() + 24);
    frame += "{\"ch\":";
    frame += std::to_string(id_);
    frame += ",\"msg\":";
    frame += msg_json;
    frame += '}';
    return lossy_ ? conn_->set_latest(id_, std::move(frame)) : conn_->queue(std::move(frame));
}

bool PageChannel::open() const {
    return conn_ && conn_->is_open();
}

Reply::Reply(std::shared_ptr<PageConnection> conn, std::string id_json, std::string cmd)
    : conn_(std::move(conn)), id_(std::move(id_json)), cmd_(std::move(cmd)) {}

// A moved-from shared pointer is null, so the old object's destructor sends nothing and the duty
// to answer passes on.
Reply::Reply(Reply&& o) noexcept
    : conn_(std::move(o.conn_)), id_(std::move(o.id_)), cmd_(std::move(o.cmd_)) {}

Reply& Reply::operator=(Reply&& o) noexcept {
    if (this != &o) {
        if (conn_) send("err", json::to_json(fmt::format("{} ended without an answer", cmd_)));
        conn_ = std::move(o.conn_);
        id_ = std::move(o.id_);
        cmd_ = std::move(o.cmd_);
    }
    return *this;
}

Reply::~Reply() {
    if (conn_) send("err", json::to_json(fmt::format("{} ended without an answer", cmd_)));
}

void Reply::ok(std::string_view json) {
    send("ok", json);
}
void Reply::err(std::string_view json) {
    send("err", json);
}
void Reply::refuse(std::string_view text) {
    send("err", json::to_json(std::string(text)));
}

void Reply::send(std::string_view member, std::string_view json) {
    if (!conn_) return;
    // Taking conn_ out makes the first answer the only one: a later ok, err or destructor finds
    // null and returns.
    auto conn = std::move(conn_);
    conn_ = nullptr;
    std::string frame;
    frame.reserve(json.size() + id_.size() + 16);
    frame += "{\"id\":";
    frame += id_;
    frame += ",\"";
    frame += member;
    frame += "\":";
    frame += json;
    frame += '}';
    // The count goes down before the frame is queued, so a page that calls again on reading the
    // answer is not refused for the call just answered.
    conn->answered();
    conn->queue(std::move(frame));
}

}  // namespace mrm::shell
