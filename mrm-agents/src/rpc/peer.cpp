/*
 * Exchanges JSON-RPC 2.0 messages with an agent, one JSON text per line, over a pair of
 * descriptors. A reader coroutine cuts the input into lines and dispatches each: requests and
 * notifications go to the handlers, answers to the waiter registered under their id. Outgoing
 * messages pass through a queue that a writer coroutine empties. Both coroutines run on one
 * strand, while the state they share with callers is guarded by a mutex. When too much output is
 * queued, the reader pauses until the writer catches up. When input ends, the requests still
 * pending fail and the closing is announced.
 */
#include "mrm/agents/rpc/peer.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "line_splitter.hpp"
#include "mrm/json/reader.hpp"
#include "mrm/log/log.hpp"
#include "mrm/rt/channel.hpp"
#include "mrm/rt/watch.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::rpc {

namespace asio = boost::asio;
using log::kv;

namespace {
const log::Logger& lg() {
    static const log::Logger l("mrm_agents::acp::client");
    return l;
}
// Writes compact JSON without line breaks, as one line must hold one message. Invalid UTF-8 in a
// string becomes a replacement character; the library's default would throw.
std::string dump(const Json& v) {
    return v.dump(-1, ' ', false, Json::error_handler_t::replace);
}
}  // namespace

// The text used when an agent's error carries no message string of its own.
std::string default_message(std::int64_t c) {
    switch (c) {
        case code::kParseError:
            return "Parse error";
        case code::kInvalidRequest:
            return "Invalid request";
        case code::kMethodNotFound:
            return "Method not found";
        case code::kInvalidParams:
            return "Invalid params";
        case code::kInternalError:
            return "Internal error";
        case code::kRequestCancelled:
            return "Request cancelled";
        case code::kAuthRequired:
            return "Authentication required";
        case code::kResourceNotFound:
            return "Resource not found";
        default:
            return "Unknown error";
    }
}

Json RpcError::to_json() const {
    Json e = Json::object();
    e["code"] = code;
    e["message"] = message;
    if (data) e["data"] = *data;
    return e;
}

// Reads an agent's error leniently. A value that is not an object becomes an internal error, a
// member of the wrong type counts as absent, and a missing message is filled in from the code: an
// error with only kMethodNotFound reads "Method not found".
RpcError RpcError::from_json(const Json& v) {
    RpcError e;
    if (!v.is_object()) return RpcError::of(code::kInternalError);
    if (auto it = v.find("code"); it != v.end() && it->is_number_integer()) e.code = it->get<std::int64_t>();
    if (auto it = v.find("message"); it != v.end() && it->is_string())
        e.message = it->get<std::string>();
    else
        e.message = default_message(e.code);
    if (auto it = v.find("data"); it != v.end()) e.data = *it;
    return e;
}

// Recognizes the marker that input_ended() puts into the errors it makes, so the two strings must
// stay equal.
bool RpcError::is_transport_closed() const {
    return data && data->is_object() && data->value("reason", Json()) == "incoming_transport_closed";
}

std::string to_text(PeerError) {
    return "the agent connection is closed";
}

// Cuts at the start of a character, so the cut itself does not produce a replacement character.
// The ellipsis is added beyond `max_bytes`.
std::string clip_text(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes) return utf8_lossy(text);
    std::size_t cut = max_bytes;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return utf8_lossy(text.substr(0, cut)) + "\u2026";
}

std::optional<Json> parse_line(std::string_view line) {
    // Agents may cut a character in half; keep the message with a replacement character.
    auto v = json::parse(line, {.lossy_utf8 = true});
    if (!v) return std::nullopt;
    return std::move(*v);
}

// The key of an incoming request in `cancels_`: a string id as it is, another id as its JSON text,
// so 7 becomes "7". Registering, cancelling and forgetting must all use it to meet at the same
// entry.
std::string request_id_text(const Json& id) {
    if (id.is_string()) return id.get<std::string>();
    return dump(id);
}

// The two coroutines hold this object by shared pointer, so it outlives the Peer until both have
// ended. A Responder holds it weakly, so an answer given after that is refused and does not touch
// freed memory.
class PeerCore : public std::enable_shared_from_this<PeerCore> {
  public:
    // The descriptors are released from their old wrappers and wrapped again on the strand, so
    // that their completions run there. The closed watch starts without a value, which means still
    // open.
    PeerCore(asio::any_io_executor ex, asio::posix::stream_descriptor in, asio::posix::stream_descriptor out,
             Handlers h, Limits limits)
        : strand_(asio::make_strand(ex)),
          in_(strand_, in.release()),
          out_(strand_, out.release()),
          handlers_(std::move(h)),
          limits_(limits) {
        auto [tx, rx] = rt::unbounded_channel<std::string>();
        writer_tx_ = std::move(tx);
        writer_rx_ = std::move(rx);
        auto [ctx, crx] = rt::watch<std::optional<std::string>>(std::nullopt);
        closed_tx_ = std::move(ctx);
        closed_rx_ = std::move(crx);
    }

    // Kept out of the constructor because shared_from_this() needs an owning shared pointer to
    // exist already. It may run only once, as the queue's receiver is moved into the writer.
    void start() {
        auto self = shared_from_this();
        asio::co_spawn(strand_, reader(self), asio::detached);
        asio::co_spawn(strand_, writer(self, std::move(writer_rx_)), asio::detached);
    }

    // Registers the waiter before the line is queued, since the answer may arrive on the strand
    // before write() has returned. Ids count up from 0.
    std::expected<Waiter, PeerError> request(std::string method, Json params) {
        auto [tx, rx] = rt::oneshot<Outcome>();
        std::int64_t id;
        {
            std::lock_guard lock(mu_);
            if (closed_) return std::unexpected(PeerError::Closed);
            id = next_id_++;
            pending_.emplace(id, std::move(tx));
        }
        Json msg = Json::object();
        msg["jsonrpc"] = "2.0";
        msg["id"] = id;
        msg["method"] = std::move(method);
        msg["params"] = std::move(params);
        // write() takes `mu_` itself, and the mutex is not recursive, so the lock above must be
        // released by now. When nothing was queued, the waiter is taken out again.
        if (!write(dump(msg))) {
            std::lock_guard lock(mu_);
            pending_.erase(id);
            return std::unexpected(PeerError::Closed);
        }
        return std::move(rx);
    }

    // Success means that the line was queued, not that the agent has received it.
    std::expected<void, PeerError> notify(std::string method, Json params) {
        Json msg = Json::object();
        msg["jsonrpc"] = "2.0";
        msg["method"] = std::move(method);
        msg["params"] = std::move(params);
        if (!write(dump(msg))) return std::unexpected(PeerError::Closed);
        return {};
    }

    // Queues one line for the writer and returns false once writing has ended. The queue limit
    // does not refuse a line here; it only makes the reader pause.
    bool write(std::string line) {
        line.push_back('\n');
        const std::size_t n = line.size();
        // Under the lock: the sender is reset under it too, and the bytes are counted before the
        // writer can be done with them.
        std::lock_guard lock(mu_);
        if (write_closed_) return false;
        queued_bytes_ += n;
        max_queued_seen_ = std::max(max_queued_seen_, queued_bytes_);
        if (writer_tx_.try_send(std::move(line))) return true;
        queued_bytes_ -= n;
        return false;
    }

    // Ends only the sending side: the reader goes on, so requests already sent can still be
    // answered.
    void end_input() {
        std::lock_guard lock(mu_);
        write_closed_ = true;
        writer_tx_.reset();  // the writer writes what is queued, then closes the agent's input
    }

    PeerStats stats() const {
        std::lock_guard lock(mu_);
        return PeerStats{queued_bytes_, max_queued_seen_, reader_pauses_};
    }

    // The cancel entry goes first, so a cancellation that comes after the answer finds nothing to
    // fire.
    bool answer(const Json& id, Json message) {
        {
            std::lock_guard lock(mu_);
            cancels_.erase(request_id_text(id));
        }
        return write(dump(message));
    }

    void forget_incoming(const Json& id) {
        std::lock_guard lock(mu_);
        cancels_.erase(request_id_text(id));
    }

    void shutdown() {
        // From the owner: stop writing after what is queued, stop reading, drop waiters unanswered.
        std::map<std::int64_t, rt::OneshotSender<Outcome>> dropped;
        {
            std::lock_guard lock(mu_);
            write_closed_ = true;
            closed_ = true;
            // `dropped` is declared outside the locked block, so the waiters' senders are
            // destroyed only after `mu_` is free.
            dropped.swap(pending_);
            cancels_.clear();
            writer_tx_.reset();
        }
        // Wakes a reader paused for the writer, which then sees `closed_` and leaves its loop.
        room_.ring();
        // The cancel is posted because the stream is used on the strand. It ends a read in
        // progress with operation_aborted, which the reader does not report as a fault.
        asio::post(strand_, [self = shared_from_this()] {
            boost::system::error_code ec;
            self->in_.cancel(ec);
        });
    }

    // Returns why the input ended; the text is empty for a normal end of file or our own shutdown.
    // The value is checked before waiting, so a connection that is already closed returns at once.
    asio::awaitable<std::string> wait_closed() {
        auto rx = closed_rx_;
        for (;;) {
            if (auto v = rx.borrow_and_update(); *v) co_return **v;
            if (!(co_await rx.changed())) co_return std::string("peer dropped");
        }
    }
    bool is_closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }
    void attach_closed(const rt::Doorbell& bell) const {
        auto rx = closed_rx_;
        rx.attach(bell);
    }

  private:
    static asio::awaitable<void> reader(std::shared_ptr<PeerCore> self) {
        LineSplitter lines(self->limits_.max_line_bytes);
        std::vector<char> buf(64 * 1024);
        std::string reason;
        for (;;) {
            boost::system::error_code ec;
            std::size_t n = co_await self->in_.async_read_some(asio::buffer(buf),
                                                               asio::redirect_error(asio::use_awaitable, ec));
            lines.append({buf.data(), n});
            while (auto piece = lines.next()) {
                if (piece->dropped) {
                    lg().warn("dropping an oversized line from the agent", kv("bytes", piece->dropped));
                    continue;
                }
                // The view points into the splitter's buffer and stays valid until the next
                // append, so dispatch() has to be done with it by then. A trailing carriage return
                // is removed to accept CRLF line ends.
                std::string_view line = piece->line;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                self->dispatch(line);
                // Lets the handlers' owner hold back the next line until it has room.
                if (self->handlers_.wait_room) co_await self->handlers_.wait_room();
            }
            // Looked at only after the complete lines have been dispatched, so an error does not
            // discard them.
            if (ec) {
                // The line never ended: all that is known is what had come of it.
                if (auto part = lines.dropping())
                    lg().warn("dropping an oversized line from the agent", kv("at_least_bytes", part));
                if (ec != asio::error::eof && ec != asio::error::operation_aborted) reason = ec.message();
                break;
            }
            // An agent that does not read what we send (answers to its own requests among it)
            // gets nothing more read until the writer has caught up.
            while (self->writer_backlogged()) co_await self->room_.wait();
            // A shutdown during the pause above finds no read to cancel. Without this check the
            // loop would begin a new read that nothing ends.
            if (self->is_closed()) break;
        }
        self->input_ended(reason);
    }

    // Tells the reader whether to pause. The size is checked and `reader_waiting_` set under one
    // lock, so the writer cannot drain the queue in between and miss that it must ring. Once
    // either side is closed the answer is no.
    bool writer_backlogged() {
        std::lock_guard lock(mu_);
        if (closed_ || write_closed_ || queued_bytes_ <= limits_.max_queued_bytes) return false;
        // Counts a pause once, even when the reader wakes and has to ask again.
        if (!reader_waiting_) ++reader_pauses_;
        reader_waiting_ = true;
        return true;
    }

    // The loop ends when the sender has been reset and the queue is empty, so lines queued before
    // end_input() or shutdown() are still written.
    static asio::awaitable<void> writer(std::shared_ptr<PeerCore> self, rt::Receiver<std::string> rx) {
        while (auto line = co_await rx.async_recv()) {
            boost::system::error_code ec;
            co_await asio::async_write(self->out_, asio::buffer(*line),
                                       asio::redirect_error(asio::use_awaitable, ec));
            bool wake = false;
            bool gone = false;
            {
                std::lock_guard lock(self->mu_);
                gone = self->closed_;
                // The size includes the newline, as it did when write() added it. The minimum
                // keeps the unsigned count from wrapping below zero.
                self->queued_bytes_ -= std::min(self->queued_bytes_, line->size());
                if (ec) self->write_closed_ = true;
                // The reader goes on only at half the limit, so it does not stop and start with
                // every line. With a limit of 1000 bytes it pauses at 1001 and resumes at 500 or
                // fewer. A failed write wakes it too, as no more room will come.
                if (self->reader_waiting_ &&
                    (ec || self->queued_bytes_ <= self->limits_.max_queued_bytes / 2)) {
                    self->reader_waiting_ = false;
                    wake = true;
                }
            }
            if (wake) self->room_.ring();
            if (ec) {
                // Once the agent's output has ended (it exited or was killed), what was still on
                // its way to it, a stop or an answer, finds its input closed: that is no fault.
                if (gone)
                    lg().info("writing to the agent failed after its output ended",
                              kv("error", ec.message()));
                else
                    lg().warn("writing to the agent failed", kv("error", ec.message()));
                break;
            }
        }
        {
            std::lock_guard lock(self->mu_);
            self->queued_bytes_ = 0;  // what is left in the queue is dropped with it
            self->reader_waiting_ = false;
        }
        // A last ring, so that no reader stays paused with no writer left to wake it.
        self->room_.ring();
        boost::system::error_code ec;
        self->out_.close(ec);  // the agent sees the end of its input
    }

    // Sorts one message by its members: a string `method` with an `id` is a request, without one a
    // notification; with no such method, an integer `id` with a result or an error is an answer.
    // Blank lines are passed over without being counted as unparsable.
    void dispatch(std::string_view line) {
        if (line.find_first_not_of(" \t") == std::string_view::npos) return;
        auto parsed = parse_line(line);
        if (!parsed || !parsed->is_object()) {
            // An agent that prints its own chatter to standard output would otherwise write our
            // log as fast as it prints: the first few are logged, then one at each power of two.
            ++unparsable_;
            if (unparsable_ <= kUnparsableLogged || std::has_single_bit(unparsable_))
                lg().warn("skipping an unparsable line from the agent", kv("bytes", line.size()),
                          kv("skipped", unparsable_));
            return;
        }
        Json& msg = *parsed;
        auto method = msg.find("method");
        auto id = msg.find("id");
        // The member is looked for first because operator[] would insert a missing one. Absent
        // params reach the handler as null.
        Json params = msg.contains("params") ? std::move(msg["params"]) : Json();
        if (method != msg.end() && method->is_string()) {
            std::string name = method->get<std::string>();
            if (id != msg.end()) {
                // An id of another type cannot be echoed as a valid one, so the refusal carries a
                // null id.
                if (!(id->is_string() || id->is_number() || id->is_null())) {
                    write(dump({{"jsonrpc", "2.0"},
                                {"id", nullptr},
                                {"error", RpcError::of(code::kInvalidRequest).to_json()}}));
                    return;
                }
                // The cancel sender is stored before the handler runs, so a cancellation on the
                // very next line finds it. The receiving end travels with the Responder.
                auto [ctx, crx] = rt::oneshot<std::monostate>();
                {
                    std::lock_guard lock(mu_);
                    cancels_.insert_or_assign(request_id_text(*id), std::move(ctx));
                }
                if (handlers_.on_request)
                    handlers_.on_request(std::move(name), std::move(params),
                                         Responder(weak_from_this(), *id, std::move(crx)));
                return;
            }
            // The protocol names the target `requestId`; `id` is the older JSON-RPC spelling.
            const char* target = params.is_object() ? (params.contains("requestId") ? "requestId"
                                                       : params.contains("id")      ? "id"
                                                                                    : nullptr)
                                                    : nullptr;
            if (name == "$/cancel_request" && target != nullptr) {
                // The sender is taken out under the lock and fired after it, so it fires at most
                // once and whatever it wakes does not run into `mu_`. An id that is unknown or
                // already answered does nothing. The notification still goes to the handler below.
                rt::OneshotSender<std::monostate> fire;
                {
                    std::lock_guard lock(mu_);
                    auto it = cancels_.find(request_id_text(params[target]));
                    if (it != cancels_.end()) {
                        fire = std::move(it->second);
                        cancels_.erase(it);
                    }
                }
                if (fire.valid()) (void)fire.send(std::monostate{});
            }
            if (handlers_.on_notification) handlers_.on_notification(std::move(name), std::move(params));
            return;
        }
        // Only integer ids can match, since request() gives out no others.
        if (id != msg.end() && id->is_number_integer() && (msg.contains("result") || msg.contains("error"))) {
            // Whoever removes the waiter from `pending_` under the lock completes it, so an answer
            // and a closing cannot both do so.
            rt::OneshotSender<Outcome> waiter;
            {
                std::lock_guard lock(mu_);
                auto it = pending_.find(id->get<std::int64_t>());
                if (it == pending_.end()) return;  // an answer nobody waits for
                waiter = std::move(it->second);
                pending_.erase(it);
            }
            // An error wins when a message carries a result as well.
            if (msg.contains("error"))
                (void)waiter.send(std::unexpected(RpcError::from_json(msg["error"])));
            else
                (void)waiter.send(Outcome(std::move(msg["result"])));
            return;
        }
        lg().debug("ignoring a message from the agent that is neither request, notification nor answer");
    }

    void input_ended(const std::string& reason) {
        // Logs the final count unless the last skipped line has already logged it: 5 or 7 is told
        // here, 8 is not.
        if (unparsable_ > kUnparsableLogged && !std::has_single_bit(unparsable_))
            lg().warn("unparsable lines skipped from the agent", kv("skipped", unparsable_));
        std::map<std::int64_t, rt::OneshotSender<Outcome>> failed;
        {
            std::lock_guard lock(mu_);
            // Set under the same lock as the swap: request() checks it there, so no request can be
            // registered afterwards and wait forever.
            closed_ = true;
            failed.swap(pending_);
            cancels_.clear();
        }
        for (auto& [id, w] : failed) {
            Json data = Json::object();
            data["reason"] = "incoming_transport_closed";
            (void)w.send(std::unexpected(RpcError::of(code::kInternalError, std::move(data))));
        }
        // Sent last, so the failed requests have their outcome before the closing is announced.
        closed_tx_.send(reason);
    }

    // Must stay declared before the streams, which are built from it; members are initialized in
    // the order of declaration.
    asio::strand<asio::any_io_executor> strand_;
    asio::posix::stream_descriptor in_, out_;
    Handlers handlers_;
    Limits limits_;
    static constexpr std::uint64_t kUnparsableLogged = 4;
    std::uint64_t unparsable_ = 0;  // the reader's alone
    // Guards the counters, the flags, both maps and the queue's sender. The handlers are called
    // without it, so they may call back into this object.
    mutable std::mutex mu_;
    std::int64_t next_id_ = 0;
    std::size_t queued_bytes_ = 0;
    std::size_t max_queued_seen_ = 0;
    std::uint64_t reader_pauses_ = 0;
    bool reader_waiting_ = false;
    rt::Doorbell room_;  // rung by the writer when the reader may go on
    // Set when no more answers will come: the input ended or the owner shut down. `write_closed_`
    // is separate and means that no more lines are taken, after end_input(), a shutdown or a
    // failed write.
    bool closed_ = false;
    bool write_closed_ = false;
    std::map<std::int64_t, rt::OneshotSender<Outcome>> pending_;
    std::unordered_map<std::string, rt::OneshotSender<std::monostate>> cancels_;
    rt::Sender<std::string> writer_tx_;
    rt::Receiver<std::string> writer_rx_;
    rt::WatchSender<std::optional<std::string>> closed_tx_;
    rt::WatchReceiver<std::optional<std::string>> closed_rx_;

    friend class Responder;
};

// The request held until now is given up without an answer, so its cancel entry is removed before
// the other request is taken over.
Responder& Responder::operator=(Responder&& o) noexcept {
    if (this != &o) {
        if (auto p = peer_.lock()) p->forget_incoming(id_);
        peer_ = std::move(o.peer_);
        id_ = std::move(o.id_);
        cancel_ = std::move(o.cancel_);
    }
    return *this;
}

// Clears the cancel entry of a request dropped unanswered. After finish() the pointer is empty,
// and nothing happens here.
Responder::~Responder() {
    if (auto p = peer_.lock()) p->forget_incoming(id_);
}

// Emptying `peer_` makes the answer single-use: a second one returns false, and the destructor
// leaves alone an id the agent may have used again. True means queued, not delivered.
bool Responder::finish(Json message) {
    auto p = std::exchange(peer_, {}).lock();
    if (!p) return false;
    return p->answer(id_, std::move(message));
}

bool Responder::respond(Json result) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id_;
    m["result"] = std::move(result);
    return finish(std::move(m));
}

bool Responder::respond_error(RpcError error) {
    Json m = Json::object();
    m["jsonrpc"] = "2.0";
    m["id"] = id_;
    m["error"] = error.to_json();
    return finish(std::move(m));
}

Peer::Peer(asio::any_io_executor ex, asio::posix::stream_descriptor from_agent,
           asio::posix::stream_descriptor to_agent, Handlers handlers, Limits limits)
    : core_(std::make_shared<PeerCore>(std::move(ex), std::move(from_agent), std::move(to_agent),
                                       std::move(handlers), limits)) {
    core_->start();
}

Peer::~Peer() {
    close();
}

// Returns without waiting: the coroutines keep the core alive while queued lines are written and
// the reader winds down.
void Peer::close() {
    if (core_) core_->shutdown();
}

void Peer::end_input() {
    if (core_) core_->end_input();
}

PeerStats Peer::stats() const {
    return core_ ? core_->stats() : PeerStats{};
}

std::expected<Waiter, PeerError> Peer::request(std::string method, Json params) {
    if (!core_) return std::unexpected(PeerError::Closed);
    return core_->request(std::move(method), std::move(params));
}

std::expected<void, PeerError> Peer::notify(std::string method, Json params) {
    if (!core_) return std::unexpected(PeerError::Closed);
    return core_->notify(std::move(method), std::move(params));
}

asio::awaitable<std::string> Peer::closed() const {
    co_return co_await core_->wait_closed();
}

bool Peer::is_closed() const {
    return !core_ || core_->is_closed();
}

// Without a core the peer counts as closed, so the bell rings at once and its waiter is not left
// hanging.
void Peer::attach_closed(const rt::Doorbell& bell) const {
    if (core_)
        core_->attach_closed(bell);
    else
        bell.ring();
}

}  // namespace mrm::agents::rpc
