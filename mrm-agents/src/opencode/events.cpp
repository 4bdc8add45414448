/*
 * Keeps a connection to a local OpenCode server's event stream and passes what arrives to a
 * channel. spawn_stream starts stream_task on a strand of its own; that coroutine runs one_attempt
 * in a loop, and an attempt opens the HTTP stream, reports Connected, then parses server-sent
 * events into OcEvents, which go through the EventMapper when the dialect is Next. When an attempt
 * ends, the loop reports Disconnected with the reason and the delay, and waits before the next
 * one. Control is shared by the coroutine and the EventStream handle, so that stop() can end a
 * read or a wait in progress.
 */
#include "mrm/agents/opencode/events.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include "mrm/log/log.hpp"
#include "mrm/net/http_stream.hpp"
#include "mrm/net/sse.hpp"
#include "mrm/rt/doorbell.hpp"
#include "opencode/next_dialect.hpp"

namespace mrm::agents::opencode {

namespace {
const log::Logger events_log("mrm_agents::opencode_attach::events");

// A member of another type reads as absent, so callers need no type checks of their own. The text
// is copied and may outlive `obj`.
std::optional<std::string> str_member(const json::Value& obj, std::string_view key) {
    if (!obj.is_object()) return std::nullopt;
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Follows a path of object keys without copying: "/form/sessionID" looks up "form", leaves
// "/sessionID", then looks up "sessionID". The result points into `v` and is valid only while `v`
// is unchanged. Arrays are not indexed, and the "~" escapes of JSON Pointer are not decoded.
const std::string* str_at(const json::Value& v, const char* pointer) {
    const json::Value* cur = &v;
    std::string_view p = pointer;
    while (!p.empty()) {
        p.remove_prefix(1);  // "/"
        const auto slash = p.find('/');
        const std::string_view key = p.substr(0, slash);
        p = slash == std::string_view::npos ? std::string_view() : p.substr(slash);
        if (!cur->is_object()) return nullptr;
        auto it = cur->find(key);
        if (it == cur->end()) return nullptr;
        cur = &*it;
    }
    return cur->is_string() ? &cur->get_ref<const std::string&>() : nullptr;
}
}  // namespace

// Only a non-empty "type" is required. The other members are optional, and a text member of the
// wrong type is left unset rather than failing the event.
std::optional<OcEvent> OcEvent::parse(json::Value v) {
    if (!v.is_object()) return std::nullopt;
    auto type = str_member(v, "type");
    if (!type || type->empty()) return std::nullopt;
    OcEvent e;
    e.type = std::move(*type);
    if (auto loc = v.find("location"); loc != v.end() && loc->is_object())
        e.location = EventLocation{str_member(*loc, "directory"), str_member(*loc, "workspaceID")};
    // `durable` is set for any object, even one without a "seq", so readers have to test the
    // number as well as the object.
    if (auto d = v.find("durable"); d != v.end() && d->is_object()) {
        EventDurable du;
        du.aggregate_id = str_member(*d, "aggregateID");
        if (auto s = d->find("seq"); s != d->end()) du.seq = json::value_as_u64(*s);
        if (auto s = d->find("version"); s != d->end()) du.version = json::value_as_u64(*s);
        e.durable = std::move(du);
    }
    e.id = str_member(v, "id");
    if (auto c = v.find("created"); c != v.end()) e.created = json::value_as_u64(*c);
    if (auto m = v.find("metadata"); m != v.end()) e.metadata = *m;
    if (auto d = v.find("data"); d != v.end()) e.data = std::move(*d);
    return e;
}

// Tries the places a session id can stand, the most direct first: the data itself, a form in it,
// the metadata of its info, and last the durable aggregate when that is a session's ("ses_…"). The
// view points into this event, so it must not outlive the event or a change of its data.
std::optional<std::string_view> OcEvent::session_id() const {
    if (data.is_object()) {
        if (auto it = data.find("sessionID"); it != data.end() && it->is_string())
            return std::string_view(it->get_ref<const std::string&>());
    }
    if (const auto* s = str_at(data, "/form/sessionID")) return std::string_view(*s);
    if (const auto* s = str_at(data, "/info/metadata/sessionID")) return std::string_view(*s);
    if (durable && durable->aggregate_id && durable->aggregate_id->size() >= 4 &&
        durable->aggregate_id->starts_with("ses_"))
        return std::string_view(*durable->aggregate_id);
    return std::nullopt;
}

std::optional<std::string> OcEvent::data_str(std::string_view key) const {
    return str_member(data, key);
}

// Writes the type, id and session only; the payload stays out of debug text.
void mrm_json_debug(json::DebugSink& s, const OcEvent& e) {
    s.open("OcEvent { ");
    s.field("type");
    s.text(e.type);
    s.field("id");
    json::debug(s, e.id);
    s.field("session");
    json::debug(s, e.session_id() ? std::optional<std::string>(std::string(*e.session_id())) : std::nullopt);
    s.close(" }");
}

// Held by shared_ptr from both the handle and the coroutine, so either may go first. `stopped` is
// atomic because stop() need not run on the strand.
struct EventStream::Control {
    std::atomic<bool> stopped{false};
    rt::Doorbell bell;
    rt::Executor strand;
    // Not thread-safe in itself: it is emitted only from work posted to `strand`, where the
    // coroutine runs too.
    boost::asio::cancellation_signal cancel;
};

// Asks the stream to end and returns without waiting for it. The flag is set before the bell rings
// and the cancellation is posted, so whatever wakes up finds it set.
void EventStream::stop() {
    if (!ctl_) return;
    ctl_->stopped = true;
    ctl_->bell.ring();
    // The captured pointer keeps the Control alive until the emission has run, even if the handle
    // is gone by then.
    boost::asio::post(ctl_->strand, [c = ctl_] { c->cancel.emit(boost::asio::cancellation_type::terminal); });
}

namespace {

using Ms = std::chrono::milliseconds;

// Milliseconds as seconds with their fraction: 1500 becomes "1.5".
std::string seconds_text(Ms d) {
    return fmt::format("{}", static_cast<double>(d.count()) / 1000.0);
}

// How one connection ended. `connected` (a 2xx answer) resets the count of failures given to the
// endpoint source, while `saw_event` resets the backoff; `consumer_gone` ends the loop. `reason`
// stays empty when the stream was stopped or the consumer left.
struct Attempt {
    std::string reason;
    bool saw_event = false;
    bool connected = false;
    bool consumer_gone = false;
};

// Callers build the item as a named local: GCC 12 may destroy a temporary of a co_await twice.
rt::Task<bool> send(const rt::Sender<OcStreamItem>& tx, OcStreamItem item) {
    auto r = co_await tx.async_send(std::move(item));
    co_return r.has_value();
}

// Runs one connection from lookup to end and returns the outcome as a value. The references belong
// to the frame of stream_task, which awaits this call. The source is asked afresh each time and
// told how many attempts in a row made no connection.
rt::Task<Attempt> one_attempt(EventStream::Control& ctl, const EndpointSource& source, const SharedHttp& http,
                              const rt::Sender<OcStreamItem>& tx, const EventStreamOptions& opts,
                              next::EventMapper& mapper, std::size_t failed) {
    Attempt at;
    auto ep = source ? source(failed) : std::nullopt;
    if (!ep) {
        at.reason = "no OpenCode service registered";
        co_return at;
    }
    // Comes before the request is built, because the password goes into its headers and must not
    // reach a server this check refuses.
    if (!is_local_base_url(ep->base_url)) {
        at.reason = "connect failed: refusing a non-local server (" + ep->base_url + ")";
        co_return at;
    }
    net::HttpRequest req;
    req.url = ep->base_url + "/api/event";
    req.headers.set("authorization", basic_auth(ep->password).expose(), /*sensitive=*/true);
    req.headers.set("accept", "text/event-stream");
    // The head is bounded (connecting, then the wait for it); the body is read under its own limits.
    const net::Duration head = http.settings().connect_timeout * 3 + opts.timeout;
    // With a connect timeout of 5 s and a stream timeout of 30 s, the head may take 45 s.
    auto s = co_await http.open(std::move(req), {.timeout = head});
    // Looked at before the result, so that a cancelled operation is not told as a network failure.
    if (ctl.stopped) co_return at;
    if (!s) {
        // A timeout in the exchange means the server was reached but did not answer; in another
        // phase it counts as a failed connect.
        if (s.error().kind == net::NetErrorKind::Timeout && s.error().phase == net::Phase::Exchange)
            at.reason = "timed out waiting for the event stream";
        else {
            // The network layer's own text may already name the step ("connect: Connection refused").
            std::string_view why = s.error().message;
            // Nine is the length of "connect: "; left in, the reason would read "connect failed:
            // connect: Connection refused".
            if (why.starts_with("connect: ")) why.remove_prefix(9);
            at.reason = "connect failed: " + std::string(why);
        }
        co_return at;
    }
    const auto status = s->head().status;
    if (status < 200 || status > 299) {
        at.reason = "event stream HTTP " + std::to_string(status);
        co_return at;
    }
    at.connected = true;
    OcStreamItem connected = stream_item::Connected{*ep};
    if (!co_await send(tx, std::move(connected))) {
        at.consumer_gone = true;
        co_return at;
    }
    // New for each connection, so half an event from a dropped stream is not joined to the first
    // bytes of the next.
    net::SseParser parser;
    std::vector<net::SseEvent> events;
    for (;;) {
        // The limit is on one read: a stream may last indefinitely as long as no silence exceeds
        // the timeout.
        auto piece = co_await s->read_some(opts.timeout);
        if (ctl.stopped) co_return at;
        if (!piece) {
            const auto& e = piece.error();
            if (e.kind == net::NetErrorKind::Timeout)
                at.reason = "no data for " + seconds_text(opts.timeout) + " s";
            else if (e.kind == net::NetErrorKind::Eof)
                at.reason = "stream closed by the server";
            else
                at.reason = "stream error: " + e.message;
            co_return at;
        }
        if (piece->empty()) {
            at.reason = "stream closed by the server";
            co_return at;
        }
        events.clear();
        // The result is examined only after the loop below, so events put out before a parse error
        // are still delivered.
        auto fed = parser.feed(*piece, events);
        for (auto& ev : events) {
            // Set before parsing: even an event that is then ignored shows a working stream and
            // resets the backoff.
            at.saw_event = true;
            auto v = json::parse(ev.data);
            std::optional<OcEvent> oe;
            if (v) oe = OcEvent::parse(std::move(*v));
            if (!oe) {
                events_log.debug("ignoring unparsable opencode event", log::kv("len", ev.data.size()));
                continue;
            }
            // The mapper may give none, one or several events for one received; they are sent in
            // its order.
            std::vector<OcEvent> mapped;
            if (opts.dialect == Dialect::Next)
                mapped = mapper.map(std::move(*oe));
            else
                mapped.push_back(std::move(*oe));
            for (auto& m : mapped) {
                OcStreamItem item = stream_item::Event{std::move(m)};
                if (!co_await send(tx, std::move(item))) {
                    at.consumer_gone = true;
                    co_return at;
                }
            }
        }
        if (!fed) {
            at.reason = "stream error: " + fed.error();
            co_return at;
        }
    }
}

// The arguments are taken by value because the coroutine outlives the call that starts it. `clock`
// is a reference and has to outlive the stream.
rt::Task<void> stream_task(std::shared_ptr<EventStream::Control> ctl, rt::Clock& clock, EndpointSource source,
                           SharedHttp http, rt::Sender<OcStreamItem> tx, EventStreamOptions opts) {
    // Cancellation must not throw at the next co_await: the loop is to see `stopped` and return
    // normally.
    co_await boost::asio::this_coro::throw_if_cancelled(false);
    Ms current = opts.backoff_initial;
    // Kept across reconnects, so session titles already seen are not told again as renames.
    next::EventMapper mapper;
    std::size_t failed = 0;  // attempts in a row that made no connection
    while (!ctl->stopped) {
        auto at = co_await one_attempt(*ctl, source, http, tx, opts, mapper, failed);
        if (ctl->stopped || at.consumer_gone) co_return;
        failed = at.connected ? 0 : failed + 1;
        // The delay falls back only after an event arrived. A server that accepts and drops at
        // once still meets growing delays: from 500 ms with a maximum of 3 s they run 500, 1000,
        // 2000, 3000, 3000.
        if (at.saw_event) current = opts.backoff_initial;
        const Ms delay = current;
        current = std::min(delay * 2, opts.backoff_max);
        events_log.debug("opencode event stream disconnected", log::kv("reason", at.reason),
                         log::kv("retry_in", fmt::format("{} ms", delay.count())));
        OcStreamItem gone = stream_item::Disconnected{at.reason, delay};
        if (!co_await send(tx, std::move(gone))) co_return;
        // A fixed deadline: a wait that returns early goes on for the remainder, and stop() ends
        // it through the bell.
        const auto until = clock.now() + delay;
        while (!ctl->stopped && clock.now() < until) co_await ctl->bell.wait(clock, until);
    }
}

}  // namespace

EventStream spawn_stream(rt::Executor ex, rt::Clock& clock, EndpointSource source, SharedHttp http,
                         rt::Sender<OcStreamItem> tx, EventStreamOptions opts) {
    auto ctl = std::make_shared<EventStream::Control>();
    ctl->strand = boost::asio::make_strand(ex);
    // Runs when the coroutine ends. An aborted operation is the normal result of stop(); any other
    // exception is passed on as escaped.
    auto handler = [](std::exception_ptr e) {
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const boost::system::system_error& se) {
            if (se.code() == boost::asio::error::operation_aborted) return;  // stopped
            rt::detail::task_escaped(std::current_exception());
        } catch (...) {
            rt::detail::task_escaped(std::current_exception());
        }
    };
    // Runs on the strand that stop() posts to, so an emission cannot overlap a step of the
    // coroutine.
    boost::asio::co_spawn(ctl->strand,
                          stream_task(ctl, clock, std::move(source), std::move(http), std::move(tx), opts),
                          boost::asio::bind_cancellation_slot(ctl->cancel.slot(), std::move(handler)));
    return EventStream(ctl);
}

}  // namespace mrm::agents::opencode
