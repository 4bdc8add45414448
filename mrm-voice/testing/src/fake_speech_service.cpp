/*
 * Plays scripted answers on a loopback server. Each connection runs serve, which logs the request,
 * picks the route's current entry and then hangs, refuses, answers over HTTP, or upgrades the
 * socket and performs the entry's steps in order. After its steps a synthesis socket may pass to
 * synthesize; other sockets are read until reading fails. Connections share the request log, the
 * position in each route's entries and the timeline file, and one mutex covers their use.
 */
#include "mrm/voice/testing/fake_speech_service.hpp"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <tuple>

#include <boost/asio/use_awaitable.hpp>

#include <mrm/json/reader.hpp>

namespace mrm::voice::testing {

namespace nt = net::testing;
using boost::asio::awaitable;

namespace {

// The values index next_entry in the shared state, so a new route needs a slot there as well.
enum RouteId { Listen, SpeakV2, SpeakV1, SpeakRest, Projects };

// Without a query, find returns npos and substr keeps the whole target.
std::string path_of(const std::string& target) {
    return target.substr(0, target.find('?'));
}

// Optional headers are left out when unset, so a script can test a client against a refusal
// without an error code or request id.
nt::Response refusal(const Route& r) {
    nt::Response resp{r.status, {{"content-type", "application/json"}}, r.body.value_or("")};
    if (r.dg_error) resp.headers.emplace_back("dg-error", *r.dg_error);
    if (r.request_id) resp.headers.emplace_back("dg-request-id", *r.request_id);
    return resp;
}

// The service's own answer to a bad credential.
nt::Response invalid_auth() {
    return {
        401,
        {{"content-type", "application/json"}, {"dg-error", "INVALID_AUTH"}, {"dg-request-id", "fake-auth"}},
        R"({"err_code":"INVALID_AUTH","err_msg":"Invalid credentials.","request_id":"fake-auth"})"};
}

// What a sent text message is, for the timeline: its type, or a TurnInfo's event.
std::string kind_of(std::string_view text) {
    // Anything but a JSON object, or an object without a type, is called "text"; a TurnInfo
    // without an event keeps its type name.
    auto v = json::parse(text);
    if (!v || !v->is_object()) return "text";
    std::string type = v->value("type", std::string("text"));
    if (type == "TurnInfo") return v->value("event", type);
    return type;
}

// Peak of 16-bit little-endian samples.
int peak_of(std::string_view pcm) {
    int peak = 0;
    // A trailing odd byte is ignored.
    for (std::size_t i = 0; i + 1 < pcm.size(); i += 2) {
        const auto s = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[i])) |
            static_cast<std::uint16_t>(static_cast<unsigned char>(pcm[i + 1]) << 8));
        // Negated as int because -32768 has no positive counterpart in 16 bits; its peak is 32768.
        peak = std::max(peak, s < 0 ? -int(s) : int(s));
    }
    return peak;
}

// What the service sends while audio flows and nothing else happened.
// `heard_ms`: the audio received so far, which the window ends at.
// `turn`: the turn under way (one past the last that ended).
std::string turn_update(std::uint64_t heard_ms, std::uint64_t turn) {
    // Seconds with one decimal, cut and not rounded: 1480 ms gives "1.4".
    const std::string end = std::to_string(heard_ms / 1000) + "." + std::to_string(heard_ms % 1000 / 100);
    return R"({"type":"TurnInfo","sequence_id":1,"event":"Update","turn_index":)" + std::to_string(turn) +
           R"(,"audio_window_start":0.0,"audio_window_end":)" + end +
           R"(,"transcript":"","words":[],"end_of_turn_confidence":0.0})";
}

// The turn a sent TurnInfo leaves under way.
std::uint64_t turn_after(std::string_view text, std::uint64_t turn) {
    // An EndOfTurn with turn_index 2 leaves turn 3 under way, while any other TurnInfo leaves its
    // own index. Other messages keep the turn as it was, and a missing index counts as 0.
    auto v = json::parse(text);
    if (!v || !v->is_object() || v->value("type", std::string()) != "TurnInfo") return turn;
    const auto index = v->value("turn_index", std::uint64_t{0});
    return v->value("event", std::string()) == "EndOfTurn" ? index + 1 : index;
}

}  // namespace

// Does nothing without an open timeline. The line is built before the lock is taken, and the lock
// keeps lines of different connections from mixing. The flush lets a test read each mark while the
// service is still running.
void FakeSpeechService::mark(std::size_t conn, std::string_view route, std::string_view what) {
    if (shared_->timeline == nullptr) return;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    const std::string line = json::to_json(
        json::Value{{"us", us}, {"conn", conn}, {"route", std::string(route)}, {"mark", std::string(what)}});
    std::lock_guard lk(shared_->mu);
    std::fprintf(shared_->timeline, "%s\n", line.c_str());
    std::fflush(shared_->timeline);
}

// Timeline and certificate are set up before the server exists, because connections may reach
// serve as soon as it does. The timeline is opened for appending, so earlier contents stay; if it
// cannot be opened, marks are silently skipped.
FakeSpeechService::FakeSpeechService(Script script) : script_(std::move(script)) {
    if (script_.timeline) shared_->timeline = std::fopen(script_.timeline->c_str(), "ae");
    nt::ServerOptions opts;
    if (script_.tls) {
        // Kept in the member too, so that cert_pem can hand it to clients.
        cert_ = nt::make_self_signed();
        opts.tls = cert_;
    }
    // A small receive buffer, so a script that stalls makes the client's sends back up quickly.
    opts.receive_buffer = 16 * 1024;
    server_ = std::make_unique<nt::LoopbackServer>([this](nt::Conn& c) { return serve(c); }, opts);
}

FakeSpeechService::~FakeSpeechService() {
    // The server's handler reaches the script and the log through this object, so the server goes
    // before them.
    server_.reset();
}

// Returns a copy made under the lock, so the caller can inspect it while connections go on adding.
std::vector<Received> FakeSpeechService::received() const {
    std::lock_guard lk(shared_->mu);
    return shared_->log;
}

// The entry is chosen before the credentials are checked, so a request with a bad key still uses
// up an entry.
awaitable<void> FakeSpeechService::serve(nt::Conn& c) {
    auto req = co_await c.read_request();
    if (!req) co_return;
    std::size_t index;
    {
        std::lock_guard lk(shared_->mu);
        // The position identifies this connection in the log and in its marks. Entries are only
        // ever appended, so it stays valid, whereas a reference could dangle when the vector
        // grows.
        index = shared_->log.size();
        shared_->log.push_back({*req, {}});
    }
    // Looks the entry up again under the lock for each frame, as other connections may have grown
    // the log since.
    auto record = [this, index](nt::Frame f) {
        std::lock_guard lk(shared_->mu);
        shared_->log[index].frames.push_back(std::move(f));
    };
    const std::string path = path_of(req->target);
    const bool ws = req->websocket_upgrade();
    if (!ws) mark(index, path, "request " + req->method);  // a program's HTTP calls, for its end-to-end test
    std::vector<Route>* routes = nullptr;
    RouteId id{};
    // /v1/speak is both a socket and a POST route, so the upgrade has to be part of the match.
    if (ws && path == "/v2/listen")
        routes = &script_.listen, id = Listen;
    else if (ws && path == "/v2/speak")
        routes = &script_.speak_v2, id = SpeakV2;
    else if (ws && path == "/v1/speak")
        routes = &script_.speak_v1, id = SpeakV1;
    else if (!ws && req->method == "POST" && path == "/v1/speak")
        routes = &script_.speak_rest, id = SpeakRest;
    else if (!ws && req->method == "GET" && path == "/v1/projects")
        routes = &script_.projects, id = Projects;
    if (!routes || routes->empty()) {
        const nt::Response not_found{404, {}, R"({"err_code":"NOT_FOUND","err_msg":"Not found"})"};
        co_await c.respond(not_found);
        co_return;
    }
    // The route's entries in order, the last answering the rest; one with until_file holds until
    // that file exists.
    std::size_t entry;
    {
        // The lock ends with this block, before the next co_await, so it is never held while the
        // coroutine is suspended.
        std::lock_guard lk(shared_->mu);
        std::size_t& next = shared_->next_entry[id];
        // With an error code exists does not throw; a path that cannot be checked counts as not
        // there yet.
        std::error_code ec;
        while (next + 1 < routes->size() && (*routes)[next].until_file &&
               std::filesystem::exists(*(*routes)[next].until_file, ec))
            ++next;
        entry = next;
        // Takes entries A (with until_file), B, C: A answers until its file exists, the next
        // connection gets B, and C answers the rest. The list is not empty here, so size() - 1
        // cannot wrap.
        if (!(*routes)[next].until_file) next = std::min(next + 1, routes->size() - 1);
    }
    const Route& route = (*routes)[entry];
    if (route.mode == Mode::Hang) {
        mark(index, path, "hang");
        // One hour in milliseconds without any answer. This comes before the key check, so even a
        // wrong key hangs.
        co_await c.idle(3'600'000);
        co_return;
    }
    // Every request must carry the key and say who is calling.
    if (req->header_count("authorization") != 1 ||
        req->header("authorization") != "Token " + script_.api_key) {
        // A repeated authorization header ends here too, even if one of them holds the right key.
        const nt::Response refused = invalid_auth();
        co_await c.respond(refused);
        co_return;
    }
    if (!req->header("user-agent").starts_with("murmel/")) {
        const nt::Response bad{400, {{"dg-error", "BAD_REQUEST"}}, R"({"err_msg":"missing User-Agent"})"};
        co_await c.respond(bad);
        co_return;
    }
    // Comes after the credential checks, so a bad key gets the 401 above and not the scripted
    // status.
    if (route.mode == Mode::Refuse) {
        mark(index, path, "refused " + std::to_string(route.status));
        const nt::Response refused = refusal(route);
        co_await c.respond(refused);
        co_return;
    }
    if (!ws) {
        nt::Response resp{route.status, {}, route.body.value_or("")};
        if (route.request_id) resp.headers.emplace_back("dg-request-id", *route.request_id);
        if (id == SpeakRest) {
            // Without a synthesizer the count is the size of the request body in bytes, and the
            // audio is audio_bytes of silence.
            std::uint32_t chars = static_cast<std::uint32_t>(req->body.size());
            if (route.synth)
                std::tie(resp.body, chars) = rest_audio(*route.synth, req->body);
            else
                resp.body = std::string(route.audio_bytes, '\0');
            resp.headers.emplace_back("content-type", "audio/l16");
            resp.headers.emplace_back("dg-char-count", std::to_string(chars));
            if (route.body_stall_ms != 0) {
                // Written by hand so that Content-Length can promise more than is sent: with a
                // body of 1000 bytes the client gets 500, waits through the stall and then loses
                // the connection.
                std::string raw = "HTTP/1.1 " + std::to_string(resp.status) + " OK\r\n";
                for (const auto& [k, v] : resp.headers) raw += k + ": " + v + "\r\n";
                raw += "Content-Length: " + std::to_string(resp.body.size()) + "\r\n\r\n";
                raw += resp.body.substr(0, resp.body.size() / 2);
                co_await c.write_raw(raw);
                co_await c.idle(route.body_stall_ms);
                c.drop();
                co_return;
            }
        }
        co_await c.respond(resp);
        co_return;
    }
    std::vector<std::pair<std::string, std::string>> hdrs;
    if (route.request_id) hdrs.emplace_back("dg-request-id", *route.request_id);
    if (!co_await c.accept_websocket(*req, hdrs)) co_return;
    std::uint64_t heard_ms = 0;  // binary audio read so far (16 kHz linear16)
    std::uint64_t turn = 0;      // the turn under way, for the updates
    // A step that fails on the socket clears ok, which ends the connection at the bottom of the
    // loop. heard_ms and turn carry over from step to step.
    for (const Step& s : route.steps) {
        bool ok = true;
        if (auto* t = std::get_if<step::Send>(&s)) {
            ok = co_await c.send_text(t->text);
            // Follows the turn of the scripted message, so that later automatic updates name the
            // right one.
            turn = turn_after(t->text, turn);
            mark(index, path, "sent " + kind_of(t->text));
        } else if (auto* j = std::get_if<step::SendJson>(&s)) {
            const std::string text = json::to_json(j->json);
            ok = co_await c.send_text(text);
            turn = turn_after(text, turn);
            mark(index, path, "sent " + kind_of(text));
        } else if (auto* p = std::get_if<step::Pcm>(&s)) {
            const std::string pcm(p->bytes, '\0');
            // Testing ok in the condition stops the burst at the first failed send.
            for (std::uint32_t i = 0; i < p->count && ok; ++i) ok = co_await c.send_binary(pcm);
        } else if (auto* r = std::get_if<step::Recv>(&s)) {
            for (std::uint32_t i = 0; i < r->count && ok; ++i) {
                auto f = co_await c.read_frame();
                ok = f.has_value();
                if (f) record(std::move(*f));
            }
        } else if (auto* u = std::get_if<step::RecvUntil>(&s)) {
            for (bool found = false; ok && !found;) {
                auto f = co_await c.read_frame();
                ok = f.has_value();
                if (!f) break;
                // Binary frames cannot match but are still recorded below, as is the message that
                // ends the wait.
                if (!f->binary)
                    if (auto v = json::parse(f->data); v && v->is_object()) {
                        auto it = v->find("type");
                        found = it != v->end() && it->is_string() && it->get<std::string>() == u->type;
                    }
                record(std::move(*f));
            }
        } else if (auto* h = std::get_if<step::Hear>(&s)) {
            // With the defaults and 640-byte frames of 20 ms each, 12 loud frames and then 20
            // quiet ones in a row end the step. Loud frames need not be adjacent, but one of them
            // restarts the silence.
            std::uint32_t loud_ms = 0, quiet_ms = 0, since_update = 0, since_loud = 0;
            bool armed = !h->after_file;
            while (ok && !(loud_ms >= h->speech_ms && quiet_ms >= h->silence_ms) &&
                   !(h->max_ms != 0 && loud_ms > 0 && since_loud >= h->max_ms)) {
                auto f = co_await c.read_frame();
                ok = f.has_value();
                if (!f) break;
                if (f->binary) {
                    // 32 bytes make one millisecond, so 640 bytes count as 20; a remainder is
                    // dropped.
                    const auto ms = static_cast<std::uint32_t>(f->data.size() / 32);  // 16 kHz, 2 bytes
                    since_update += ms;
                    heard_ms += ms;
                    if (h->update_ms != 0 && since_update >= h->update_ms) {
                        // Starts again from zero without keeping the excess: with 100 ms frames
                        // and update_ms 480, updates go out at 500 and 1000 ms.
                        since_update = 0;
                        const std::string update = turn_update(heard_ms, turn);
                        ok = co_await c.send_text(update);
                    }
                    const int peak = peak_of(f->data);
                    // Each frame as it arrives, for a look at how the client paces its audio.
                    mark(index, path, "frame " + std::to_string(ms) + " " + std::to_string(peak));
                    if (!armed) {
                        std::error_code ec;
                        // Checked on each binary frame until the file appears; the frame that
                        // finds it already counts as speech or silence.
                        armed = std::filesystem::exists(*h->after_file, ec);
                    }
                    // Runs before loud_ms can change, so the first loud frame is not counted
                    // towards max_ms. The limit is measured in audio received, not in clock time.
                    if (armed && loud_ms > 0) since_loud += ms;
                    if (!armed) {
                    } else if (peak >= int(h->threshold)) {
                        if (loud_ms == 0) mark(index, path, "loud " + std::to_string(peak));
                        // Stops adding once speech_ms is reached; from then on loud frames only
                        // reset the silence.
                        if (loud_ms < h->speech_ms) loud_ms += ms;
                        quiet_ms = 0;
                    } else if (loud_ms >= h->speech_ms) {
                        // Quiet frames before enough speech has been heard are not counted and do
                        // not undo the speech so far, so short pauses are harmless.
                        quiet_ms += ms;
                    }
                }
                // Must come last, because the frame's data is moved into the log.
                record(std::move(*f));
            }
            if (ok) mark(index, path, "heard");
        } else if (auto* st = std::get_if<step::Stall>(&s)) {
            co_await c.idle(st->ms);
        } else if (auto* cl = std::get_if<step::Close>(&s)) {
            // A close ends the connection, so later steps and the synthesizer do not run.
            co_await c.send_close(cl->code, cl->reason);
            co_return;
        } else if (std::holds_alternative<step::Drop>(s)) {
            c.drop();
            co_return;
        } else if (std::holds_alternative<step::MidFrame>(s)) {
            // The size is given because the literal contains a zero byte, where the constructor
            // without a size would stop. Bytes 10 00 are the announced length of 4096.
            const std::string partial("\x82\x7e\x10\x00\x01\x02", 6);
            co_await c.write_raw(partial);
            c.drop();
            co_return;
        } else if (std::holds_alternative<step::Malformed>(s)) {
            const std::string reserved("\x83\x00", 2);
            // The connection stays open here, so following steps can still watch how the client
            // reacts.
            ok = co_await c.write_raw(reserved);
        }
        if (!ok) co_return;
    }
    // A synthesizer set on a listen route has no effect; that socket goes on to the reading loop.
    if (route.synth && (id == SpeakV2 || id == SpeakV1)) {
        co_await synthesize(c, *route.synth, id == SpeakV2, index);
        co_return;
    }
    // Counts afresh, while heard_ms and turn continue from the steps, so the window's end never
    // goes back.
    std::uint32_t since_update = 0;
    for (;;) {
        auto f = co_await c.read_frame();
        if (!f) co_return;
        // Only binary frames advance the audio clock; text frames are just recorded.
        if (route.idle_updates_ms != 0 && f->binary) {
            since_update += static_cast<std::uint32_t>(f->data.size() / 32);
            heard_ms += f->data.size() / 32;
            if (since_update >= route.idle_updates_ms) {
                since_update = 0;
                const std::string update = turn_update(heard_ms, turn);
                if (!co_await c.send_text(update)) co_return;
            }
        }
        record(std::move(*f));
    }
}

}  // namespace mrm::voice::testing
