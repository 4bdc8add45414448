/*
 * Runs a loopback HTTP server whose behaviour a test steers from outside while connections are
 * being served. Test calls and connection coroutines meet in `Shared`, under its mutex, so routes,
 * recorded requests and counters outlive a stop or restart of the server. A request is recorded,
 * then checked for a drop, then for authorization; after that it either becomes an event stream or
 * waits while its route hangs and is answered. Pushed events pass through per-stream queues that
 * the stream coroutines poll.
 */
#include "fake_opencode.hpp"

#include <deque>
#include <fstream>
#include <set>

#include <openssl/evp.h>

#include "mrm/net/testing/event_stream.hpp"

namespace mrm::agents::opencode::testing {

namespace {

// Without a '?', `find` gives npos and the whole target is kept.
std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
}

std::string base64(const std::string& s) {
    // EVP_EncodeBlock writes four characters per started group of three bytes and then a NUL,
    // hence the extra byte: 15 bytes in need 20 + 1. Its result does not count the NUL, so the
    // resize below trims it.
    std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

nt::Response unauthorized() {
    return FakeOpenCode::json(401, Json{{"name", "Unauthorized"}});
}

// The built-in routes, outside the coroutine (GCC 12 trips on braced JSON inside one).
nt::Response answer(const FakeOpenCode::Route& route, const nt::Request& req, const std::string& key,
                    const FakeOptions& opts) {
    // A test's handler comes first, so it can replace a built-in route.
    if (route) return route(req);
    if (key == "GET /api/info")
        return FakeOpenCode::json(
            200, Json{{"version", opts.version}, {"pid", opts.pid}, {"urls", Json::array()}});
    if (key == "GET /global/health")
        return FakeOpenCode::json(200, Json{{"healthy", true}, {"version", opts.version}});
    return FakeOpenCode::json(404, Json{{"name", "NotFound"}, {"message", "no route " + key}});
}

}  // namespace

// Each handler holds its own reference, so this state stays valid while `server_` is replaced. The
// mutex guards what changes while the server runs; the handler releases it before each co_await,
// so no coroutine suspends with it locked.
struct FakeOpenCode::Shared {
    mutable std::mutex mu;
    std::map<std::string, Route> routes;
    std::set<std::string> hung;
    std::map<std::string, std::size_t> drops;  // requests still to be dropped, per route
    std::vector<nt::Request> requests;
    std::string auth;  // the expected authorization value
    // One queue per open stream; new streams start with the backlog pushed while none was open.
    std::map<std::size_t, std::deque<std::string>> streams;
    std::deque<std::string> backlog;
    std::size_t next_stream = 0;
    std::size_t accepted = 0;
    std::size_t written = 0;
    std::size_t generation = 0;                 // bumped by end_streams
    std::map<std::string, std::uint64_t> seqs;  // per session, the last sequence number given
    std::uint64_t event_ids = 0;

    void queue(const std::string& bytes) {
        std::lock_guard lock(mu);
        if (streams.empty()) backlog.push_back(bytes);
        for (auto& [id, q] : streams) q.push_back(bytes);
    }
};

FakeOpenCode::FakeOpenCode(FakeOptions opts) : opts_(std::move(opts)), sh_(std::make_shared<Shared>()) {
    sh_->auth = "Basic " + base64("opencode:" + opts_.password);
    restart();
}

FakeOpenCode::~FakeOpenCode() {
    server_.reset();
}

void FakeOpenCode::restart() {
    std::size_t first_new = 0;
    {
        std::lock_guard lock(sh_->mu);
        first_new = sh_->next_stream;
    }
    // Copies, so that the handler never touches the FakeOpenCode object itself.
    auto sh = sh_;
    auto opts = opts_;
    auto handler = [sh, opts](nt::Conn& c) -> boost::asio::awaitable<void> {
        for (;;) {
            auto req = co_await c.read_request();
            if (!req) co_return;
            const std::string path = path_of(req->target);
            const std::string key = req->method + " " + path;
            Route route;
            {
                std::lock_guard lock(sh->mu);
                // Recorded before the checks below, so dropped and refused requests show up in
                // `requests()` too.
                sh->requests.push_back(*req);
                if (auto it = sh->routes.find(key); it != sh->routes.end()) route = it->second;
            }
            bool dropped = false;
            {
                std::lock_guard lock(sh->mu);
                if (auto it = sh->drops.find(key); it != sh->drops.end() && it->second > 0) {
                    dropped = true;
                    --it->second;
                }
            }
            if (dropped) {  // taken, then the connection goes as the server dies
                c.drop();
                co_return;
            }
            if (req->header("authorization") != sh->auth) {
                const nt::Response refused = unauthorized();
                co_await c.respond(refused);
                co_return;
            }
            // Matched ahead of the route table, so `on` and `hang` do not affect this path; `drop`
            // does.
            if (key == "GET /api/event") {
                std::size_t id = 0;
                std::size_t gen = 0;
                {
                    // Registering the stream and taking the backlog under one lock puts a
                    // concurrent push in either the backlog or the new queue, never between them.
                    // The first stream to open takes the whole backlog; a second starts empty.
                    std::lock_guard lock(sh->mu);
                    id = sh->next_stream++;
                    ++sh->accepted;
                    gen = sh->generation;
                    sh->streams[id] = std::move(sh->backlog);
                    sh->backlog.clear();
                }
                const std::string head(nt::kEventStreamHead);
                bool ok = co_await c.write_raw(head);
                while (ok) {
                    std::optional<std::string> next;
                    bool ended = false;
                    {
                        std::lock_guard lock(sh->mu);
                        // Checked before the queue, so an ended stream leaves its remaining events
                        // unsent. Streams opened after `end_streams` carry the new generation and
                        // go on.
                        ended = sh->generation != gen;
                        auto& q = sh->streams[id];
                        if (!ended && !q.empty()) {
                            next = std::move(q.front());
                            q.pop_front();
                        }
                    }
                    if (ended) break;
                    if (!next) {
                        // Queueing an event wakes nobody, so the loop polls.
                        co_await c.idle(2);
                        continue;
                    }
                    ok = co_await c.write_raw(nt::http_chunk(*next));
                    if (ok) {
                        std::lock_guard lock(sh->mu);
                        ++sh->written;
                    }
                }
                // The zero-length chunk completes a chunked body; it is sent after `end_streams`
                // but skipped when a write has failed.
                const std::string last = "0\r\n\r\n";
                if (ok) co_await c.write_raw(last);
                {
                    std::lock_guard lock(sh->mu);
                    sh->streams.erase(id);
                }
                c.drop();
                co_return;
            }
            // A hung request polls here. The route is looked up again because `on` may have set it
            // since the request arrived.
            for (;;) {
                {
                    std::lock_guard lock(sh->mu);
                    if (!sh->hung.contains(key)) {
                        if (auto it = sh->routes.find(key); it != sh->routes.end()) route = it->second;
                        break;
                    }
                }
                co_await c.idle(5);
            }
            const nt::Response resp = answer(route, *req, key, opts);
            if (!co_await c.respond(resp)) co_return;
        }
    };
    // The new server is bound while the old one still holds its port, so the port changes.
    auto next = std::make_unique<nt::LoopbackServer>(std::move(handler));
    server_.reset();
    {
        // The old server's streams died with it; what they had not written is lost, as it would be.
        std::lock_guard lock(sh_->mu);
        // If `next_stream` was 3 on entry, ids 0 to 2 go, while a client that already reached the
        // new server with id 3 or higher keeps its queue.
        std::erase_if(sh_->streams, [&](const auto& s) { return s.first < first_new; });
    }
    server_ = std::move(next);
}

// With the queues cleared, events pushed while stopped collect in the backlog for the first stream
// after `restart`.
void FakeOpenCode::stop() {
    server_.reset();
    std::lock_guard lock(sh_->mu);
    sh_->streams.clear();
}

// Needs a running server: `server_` is null after `stop`, which also holds for `port` and
// `write_service_json`.
std::string FakeOpenCode::base() const {
    return server_->base();
}
std::uint16_t FakeOpenCode::port() const {
    return server_->port();
}

// Handler and hang flag change under one lock, so a waiting request that finds itself released
// also finds the new handler.
void FakeOpenCode::on(const std::string& method, const std::string& path, Route r) {
    std::lock_guard lock(sh_->mu);
    sh_->routes[method + " " + path] = std::move(r);
    sh_->hung.erase(method + " " + path);
}

void FakeOpenCode::hang(const std::string& method, const std::string& path) {
    std::lock_guard lock(sh_->mu);
    sh_->hung.insert(method + " " + path);
}

// Sets the count rather than adding to it: a second call replaces what was left, and 0 cancels it.
void FakeOpenCode::drop(const std::string& method, const std::string& path, std::size_t times) {
    std::lock_guard lock(sh_->mu);
    sh_->drops[method + " " + path] = times;
}

void FakeOpenCode::respond(const std::string& method, const std::string& path, nt::Response r) {
    on(method, path, [r](const nt::Request&) { return r; });
}

nt::Response FakeOpenCode::json(unsigned status, const Json& body) {
    return nt::Response{status, {{"content-type", "application/json"}}, body.dump()};
}

std::vector<nt::Request> FakeOpenCode::requests() const {
    std::lock_guard lock(sh_->mu);
    return sh_->requests;
}

std::vector<nt::Request> FakeOpenCode::requests_to(const std::string& method, const std::string& path) const {
    std::vector<nt::Request> out;
    for (auto& r : requests())
        if (r.method == method && path_of(r.target) == path) out.push_back(r);
    return out;
}

void FakeOpenCode::clear_requests() {
    std::lock_guard lock(sh_->mu);
    sh_->requests.clear();
}

void FakeOpenCode::push_event(const Json& envelope) {
    // `dump()` without indentation yields no line breaks, so one data line holds the envelope; the
    // blank line ends the event.
    sh_->queue("data: " + envelope.dump() + "\n\n");
}

void FakeOpenCode::push_session_event(const std::string& type, const std::string& session, Json data) {
    Json envelope;
    {
        // The lock must be released before `push_event`, which takes the same non-recursive mutex.
        // Sequences start from 0, so a session's first event gets seq 1.
        std::lock_guard lock(sh_->mu);
        envelope = Json{{"id", "evt_" + std::to_string(++sh_->event_ids)},
                        {"type", type},
                        {"durable", {{"aggregateID", session}, {"seq", ++sh_->seqs[session]}}},
                        {"data", std::move(data)}};
    }
    push_event(envelope);
}

void FakeOpenCode::lose_session_events(const std::string& session, std::uint64_t n) {
    std::lock_guard lock(sh_->mu);
    // With the last seq at 2 and `n` = 3, the next event carries 6 and the client misses 3 to 5.
    // Event ids do not skip.
    sh_->seqs[session] += n;
}

void FakeOpenCode::push_raw(const std::string& bytes) {
    sh_->queue(bytes);
}

void FakeOpenCode::end_streams() {
    std::lock_guard lock(sh_->mu);
    // Streams notice this at their next pass, so `open_streams()` may stay above zero for a
    // moment.
    ++sh_->generation;
}

std::size_t FakeOpenCode::open_streams() const {
    std::lock_guard lock(sh_->mu);
    return sh_->streams.size();
}

std::size_t FakeOpenCode::streams_accepted() const {
    std::lock_guard lock(sh_->mu);
    return sh_->accepted;
}

std::size_t FakeOpenCode::events_written() const {
    std::lock_guard lock(sh_->mu);
    return sh_->written;
}

void FakeOpenCode::write_service_json(const std::filesystem::path& state_dir, bool with_password) const {
    std::filesystem::create_directories(state_dir);
    Json j{{"id", "svc_1"}, {"version", opts_.version}, {"url", base() + "/"}, {"pid", opts_.pid}};
    if (with_password) j["password"] = opts_.password;
    // The temporary stream closes at the end of this statement, so the file is written out on
    // return. A restart changes the port, so the file must then be written again.
    std::ofstream(state_dir / "service.json", std::ios::binary | std::ios::trunc) << j.dump();
}

}  // namespace mrm::agents::opencode::testing
