// The Deepgram key commands: the key lives in the system keyring behind the secrets thread; the
// pages see at most its last four characters, and no log line carries any of it.
#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include "app/commands.hpp"
#include "app/keyring_wait.hpp"

#include <mrm/rt/oneshot.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <optional>
#include <utility>

namespace mrm::desktop::app {
namespace {

namespace secrets = platform::secrets;

log::Logger const& key_commands_log() {
    static log::Logger const l("murmel_lib::commands::settings");
    return l;
}

// Store and InvalidKey pass on the secrets thread's own detail as the message. Stopped breaks out
// to the return after the switch, which gives a fixed internal error and also covers a value
// outside the enum.
CmdError from_secrets(secrets::SecretsError const& e) {
    switch (e.kind) {
        case secrets::SecretsError::Kind::Store:
            return {ErrKind::Keyring, e.detail};
        case secrets::SecretsError::Kind::InvalidKey:
            return CmdError::invalid(e.detail);
        case secrets::SecretsError::Kind::Stopped:
            break;
    }
    return CmdError::internal("secrets actor stopped");
}

// Same error kind as a Store failure in from_secrets, so a missing store and a failing one reach
// the page alike.
CmdError no_store() {
    return {ErrKind::Keyring, std::string(secrets::kKeyringUnavailable)};
}

KeyStatus to_record(secrets::KeyStatus const& s) {
    return {s.present, s.last4};
}

// Takes the handle by reference across a suspension, so the caller must keep it alive: the
// coroutines below do so by holding the shared KeyCommandDeps in their own frames.
rt::Task<std::expected<KeyStatus, CmdError>> status_now(secrets::SecretsHandle const& h) {
    auto st = co_await h.key_status();
    if (!st) co_return std::unexpected(from_secrets(st.error()));
    co_return to_record(*st);
}

// The call's own copy of a key argument, overwritten once it has been read.
void wipe_arg(json::Value& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return;
    // A reference into the JSON value, not a copy: the fill has to land on the bytes the call
    // itself holds. The string keeps its length and becomes all NULs.
    auto& s = it->get_ref<std::string&>();
    std::fill(s.begin(), s.end(), '\0');
}

// True when the header value could not be sent: a control byte other than tab, or DEL.
bool unsendable(std::string_view key) {
    return std::ranges::any_of(key, [](char c) {
        // Without the cast a signed char would make bytes from 0x80 up negative and so refuse
        // them: 0xC3 would read as -61, below 0x20. As unsigned it is 195 and passes, while a
        // newline (0x0A) is caught.
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

// Specific codes come before the 5xx range, and whatever is left falls to BadRequest: 204 is Ok,
// 503 is Server, 404 or an unfollowed 302 is BadRequest. The message is a view on a literal, so it
// stays valid after the return.
std::pair<KeyTestOutcome, std::string_view> classify(std::uint16_t status) {
    if (status >= 200 && status <= 299) return {KeyTestOutcome::Ok, "Key works"};
    if (status == 401) return {KeyTestOutcome::Invalid, "Deepgram rejected this key"};
    if (status == 402) return {KeyTestOutcome::Payment, "The Deepgram account needs credit"};
    if (status == 403) return {KeyTestOutcome::Forbidden, "This key is not allowed to use the API"};
    if (status == 429) return {KeyTestOutcome::RateLimited, "Deepgram is rate limiting; try again shortly"};
    if (status >= 500 && status <= 599)
        return {KeyTestOutcome::Server, "Deepgram had a server error; try again"};
    return {KeyTestOutcome::BadRequest, "Unexpected response from Deepgram"};
}

// What went wrong on the way, in the user's words (the outcome already says it was the network).
std::string_view network_kind(net::NetError const& e) {
    // The words are appended to "Could not reach Deepgram: " in test_key, so they are lower case
    // and have no full stop. Name lookup, connection and TLS failures share one text.
    switch (e.kind) {
        case net::NetErrorKind::Timeout:
            return "no answer in time";
        case net::NetErrorKind::Resolve:
        case net::NetErrorKind::Connect:
        case net::NetErrorKind::Tls:
            return "could not connect";
        default:
            return "the request failed";
    }
}

// Logs the outcome, status and latency only; last4 and the message stay out of the line. Status
// and latency read "none" when the test never got that far, as for a key that cannot be sent.
void log_test(KeyTestResult const& r) {
    std::string outcome = json::to_json(r.outcome);  // "\"ok\"": the name without its quotes
    outcome = outcome.substr(1, outcome.size() - 2);
    key_commands_log().info(
        "deepgram key test", log::kv("outcome", outcome),
        log::kv("status", r.status ? std::to_string(*r.status) : std::string("none")),
        log::kv("latency_ms", r.latency_ms ? std::to_string(*r.latency_ms) : std::string("none")));
}

// Its own id and key: the page keeps the voice start's toasts ("toast.deepgramKey",
// "toast.keyringWait") as why voice is off, which these notices are not. The key panel reads the
// key's status again when one of them ends a wait.
constexpr std::string_view kKeyToastId = "key-save";
constexpr std::string_view kKeyToastKey = "toast.keySave";

types::ui::Toast key_toast(types::ui::ToastTone tone, std::string_view title, std::string text,
                           std::uint32_t ttl) {
    return {std::string(kKeyToastId), tone, "key", std::string(title), std::move(text), ttl,
            std::string(kKeyToastKey)};
}

// Adds the closing full stop itself, so change_texts can append a further sentence starting with a
// space: "locked" gives "The keyring answered: locked. Save it again in Settings."
std::string keyring_said(CmdError const& e) {
    return "The keyring answered: " + e.message + ".";
}

template <class T>
KeyringTexts<T> key_texts(std::string_view what, std::string_view waits, std::string_view wait_text,
                          std::function<types::ui::Toast(std::expected<T, CmdError> const&)> outcome) {
    // Every view is turned into an owned string here, so the result does not depend on how long
    // the caller's texts live. The toast id and key are the same for all key commands.
    return {std::string(what),        std::string(waits),        std::string(wait_text),
            std::string(kKeyToastId), std::string(kKeyToastKey), std::move(outcome)};
}

// A save or a removal: the toast says whether the keyring took it.
KeyringTexts<KeyStatus> change_texts(bool save) {
    // These views are captured by value in the outcome lambda, which runs after this function has
    // returned. That holds because they all point at string literals; a view on a local
    // std::string would dangle.
    std::string_view done = save ? "Deepgram key saved" : "Deepgram key removed";
    std::string_view done_text = save ? "The keyring took your Deepgram key: voice uses it now."
                                      : "The keyring no longer holds your Deepgram key.";
    std::string_view failed = save ? "Deepgram key not saved" : "Deepgram key not removed";
    std::string_view again = save ? " Save it again in Settings." : " Remove it again in Settings.";
    return key_texts<KeyStatus>(
        save ? "save" : "removal", save ? kKeySaveWaits : kKeyClearWaits,
        save ? "Unlock the keyring in its prompt and murmel saves your Deepgram key. You can type meanwhile."
             : "Unlock the keyring in its prompt and murmel removes your Deepgram key.",
        [=](std::expected<KeyStatus, CmdError> const& r) {
            if (r) return key_toast(types::ui::ToastTone::Mint, done, std::string(done_text), 8000);
            return key_toast(types::ui::ToastTone::Red, failed, keyring_said(r.error()) + std::string(again),
                             12'000);
        });
}

KeyringTexts<KeyStatus> status_texts() {
    return key_texts<KeyStatus>("status", kKeyStatusWaits,
                                "Unlock the keyring in its prompt and murmel reads your Deepgram key.",
                                [](std::expected<KeyStatus, CmdError> const& r) {
                                    if (r)
                                        return key_toast(types::ui::ToastTone::Mint, "Keyring unlocked",
                                                         "murmel can read your Deepgram key now.", 6000);
                                    return key_toast(types::ui::ToastTone::Red, "Deepgram key not read",
                                                     keyring_said(r.error()), 12'000);
                                });
}

KeyringTexts<KeyTestResult> test_texts() {
    return key_texts<KeyTestResult>(
        "test", kKeyTestWaits, "Unlock the keyring in its prompt and murmel tests your Deepgram key.",
        [](std::expected<KeyTestResult, CmdError> const& r) {
            // An error here means that the keyring or its thread failed. A key that Deepgram
            // rejects, a network failure or a missing key arrives as a result, and is told apart
            // below by its outcome.
            if (!r)
                return key_toast(types::ui::ToastTone::Red, "Deepgram key not tested",
                                 keyring_said(r.error()), 12'000);
            // Only Ok is mint and short (6000); all other outcomes are red and stay for 12'000
            // with the message set by the test, for example "No Deepgram key saved".
            const bool works = r->outcome == KeyTestOutcome::Ok;
            return key_toast(works ? types::ui::ToastTone::Mint : types::ui::ToastTone::Red,
                             "Deepgram key tested", r->message.value_or(""), works ? 6000 : 12'000);
        });
}

KeyringWait keyring_wait_of(KeyCommandDeps const& s) {
    return {s.clock, s.keyring_wait, s.toast};
}

// The key stored, on-device mode left and voice told; the key's status as the page shows it.
rt::Task<std::expected<KeyStatus, CmdError>> store_key(std::shared_ptr<KeyCommandDeps const> s,
                                                       secrets::SecretText key) {
    // Storing comes first: if it fails, the engine mode is left alone and key_changed is not
    // called.
    auto stored = co_await s->secrets->set_key(std::move(key));
    if (!stored) co_return std::unexpected(from_secrets(stored.error()));
    key_commands_log().info("deepgram key stored");
    if (s->settings &&
        s->settings->subscribe().borrow()->engine.mode == types::settings::EngineMode::OnDevice) {
        // The patch names only engine.mode. If the update fails, that is just logged: the key is
        // already stored, so the command carries on and still answers with its status.
        json::Value patch = {{"engine", {{"mode", "auto"}}}};
        if (auto saved = co_await s->settings->update(std::move(patch)); saved)
            key_commands_log().info(
                "on-device mode has no engine in this build; the stored key turns the cloud voice on");
        else
            key_commands_log().warn("could not leave on-device mode for the stored key",
                                    log::kv("error", saved.error()));
    }
    // Called after the settings update has been awaited, so whoever is told finds the mode change
    // already tried.
    if (s->key_changed) s->key_changed();
    co_return co_await status_now(*s->secrets);
}

// The key has to be read before it is deleted, since key_seen needs its text. A failed read or an
// empty keyring skips that step without stopping the removal.
rt::Task<std::expected<KeyStatus, CmdError>> remove_key(std::shared_ptr<KeyCommandDeps const> s) {
    // The key leaves the keyring but may stay in old logs: its print stays for the export.
    if (s->key_seen)
        if (auto current = co_await s->secrets->get_key(); current && *current)
            s->key_seen(std::move(**current));
    auto removed = co_await s->secrets->delete_key();
    if (!removed) co_return std::unexpected(from_secrets(removed.error()));
    key_commands_log().info("deepgram key cleared");
    if (s->key_changed) s->key_changed();
    co_return co_await status_now(*s->secrets);
}

rt::Task<std::expected<KeyStatus, CmdError>> read_status(std::shared_ptr<KeyCommandDeps const> s) {
    co_return co_await status_now(*s->secrets);
}

// The stored key tested; the keyring's part of it is the read.
rt::Task<std::expected<KeyTestResult, CmdError>> test_stored(std::shared_ptr<KeyCommandDeps const> s,
                                                             std::shared_ptr<KeyringCall> call) {
    auto stored = co_await s->secrets->get_key();
    // Marked as soon as the read returns and before its result is looked at, so the error, the
    // no-key answer and the network test all come after it.
    call->settled();
    if (!stored) co_return std::unexpected(from_secrets(stored.error()));
    // Two layers: the outer result says whether the read worked, the inner optional whether a key
    // is stored. No key is an answer with its own outcome, not an error.
    if (!*stored) {
        KeyTestResult none;
        none.outcome = KeyTestOutcome::NoKey;
        none.message = "No Deepgram key saved";
        co_return none;
    }
    co_return co_await test_key(*s, std::move(**stored));
}

}  // namespace

// Takes the key by value and wipes it once the header is built. It has no error path: each failure
// is described in the result's outcome, and the result is logged before it is returned.
rt::Task<KeyTestResult> test_key(KeyCommandDeps const& deps, secrets::SecretText key) {
    KeyTestResult out;
    // Must be taken before key.wipe() below, and is set even when the key turns out to be
    // unsendable.
    out.last4 = secrets::last4_of(key.view());
    if (unsendable(key.view())) {
        out.outcome = KeyTestOutcome::Invalid;
        out.message = "The key contains characters that can't be sent";
        log_test(out);
        co_return out;
    }
    // Trailing slashes are dropped so that the path joins with exactly one: a base ending in "//"
    // still gives ".../v1/projects".
    std::string base = deps.api_base;
    while (base.ends_with('/')) base.pop_back();
    net::HttpRequest req;
    req.method = "GET";
    req.url = base + "/v1/projects";
    {
        std::string value = "Token ";
        value += key.view();
        req.headers.set("Authorization", value, true);
        // The scratch string held the whole key in clear text; it is overwritten before its memory
        // is freed.
        std::fill(value.begin(), value.end(), '\0');
    }
    // Wiped before the request is awaited, so this copy does not stay in the coroutine's frame for
    // as long as the network takes.
    key.wipe();
    auto started = std::chrono::steady_clock::now();
    // The status alone decides the outcome, so the body is not read. The limit is the test's own,
    // passed with this request.
    auto r = co_await deps.http.request(std::move(req), {.timeout = deps.test_limit, .read_body = false});
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    // Set on failure too, where it tells how long the attempt lasted. The clamp comes before the
    // narrowing: a count above 4294967295 ms would otherwise wrap round to a small number.
    out.latency_ms = static_cast<std::uint32_t>(
        std::clamp<std::int64_t>(ms.count(), 0, std::numeric_limits<std::uint32_t>::max()));
    if (r) {
        auto [outcome, message] = classify(r->status);
        out.outcome = outcome;
        out.status = r->status;
        out.message = std::string(message);
    } else {
        out.outcome = KeyTestOutcome::Network;
        out.message = "Could not reach Deepgram: " + std::string(network_kind(r.error()));
    }
    log_test(out);
    co_return out;
}

void register_key_commands(shell::Dispatcher& d, KeyCommandDeps deps) {
    // One immutable copy of the dependencies, shared by the four handlers and by the tasks they
    // start, so a task that is still waiting on the keyring keeps them alive.
    auto s = std::make_shared<KeyCommandDeps const>(std::move(deps));

    d.add("deepgram_key_status", [s](shell::Call call) -> rt::Task<void> {
        // read_status dereferences the store unchecked, so the check belongs here; the set, clear
        // and stored-key test handlers make it for the same reason.
        if (!s->secrets) {
            answer_with<KeyStatus>(call.reply, std::unexpected(no_store()));
            co_return;
        }
        co_await answer_in_time(keyring_wait_of(*s), std::move(call.reply), std::make_shared<KeyringCall>(),
                                read_status(s), status_texts());
    });
    d.add("deepgram_key_set", [s](shell::Call call) -> rt::Task<void> {
        auto text = shell::Args(call.args, call.cmd).get<std::string>("key");
        if (!text) {
            call.reply.refuse(text.error());
            co_return;
        }
        // Order matters: validate_key reads the text first, then both plain copies are
        // overwritten, and only then are the failures answered. That way a refused key is wiped as
        // well.
        auto key = secrets::validate_key(*text);
        std::fill(text->begin(), text->end(), '\0');
        wipe_arg(call.args, "key");
        if (!key) {
            answer_with<KeyStatus>(call.reply, std::unexpected(from_secrets(key.error())));
            co_return;
        }
        if (!s->secrets) {
            answer_with<KeyStatus>(call.reply, std::unexpected(no_store()));
            co_return;
        }
        // Told before the save is tried, so a key that the keyring then refuses has been reported
        // too. It must also come before the next statement, which moves the key away.
        if (s->key_seen) s->key_seen(*key);
        co_await answer_in_time(keyring_wait_of(*s), std::move(call.reply), std::make_shared<KeyringCall>(),
                                store_key(s, std::move(*key)), change_texts(true));
    });
    d.add("deepgram_key_clear", [s](shell::Call call) -> rt::Task<void> {
        if (!s->secrets) {
            answer_with<KeyStatus>(call.reply, std::unexpected(no_store()));
            co_return;
        }
        co_await answer_in_time(keyring_wait_of(*s), std::move(call.reply), std::make_shared<KeyringCall>(),
                                remove_key(s), change_texts(false));
    });
    d.add("deepgram_key_test", [s](shell::Call call) -> rt::Task<void> {
        // Three cases: an argument that cannot be read is refused, a given key is tested directly,
        // and an absent one means the stored key.
        auto text = shell::Args(call.args, call.cmd).optional<std::string>("key");
        if (!text) {
            call.reply.refuse(text.error());
            co_return;
        }
        secrets::SecretText key;
        if (*text) {
            // A given key is tested as it would be stored, and never stored.
            auto k = secrets::validate_key(**text);
            std::fill((*text)->begin(), (*text)->end(), '\0');
            wipe_arg(call.args, "key");
            if (!k) {
                answer_with<KeyTestResult>(call.reply, std::unexpected(from_secrets(k.error())));
                co_return;
            }
            key = std::move(*k);
        } else {
            if (!s->secrets) {
                answer_with<KeyTestResult>(call.reply, std::unexpected(no_store()));
                co_return;
            }
            // The stored key: the keyring may hold its read.
            auto waits = std::make_shared<KeyringCall>();
            // The same KeyringCall goes to the waiting side and to the task, which is how the
            // settled() in test_stored reaches it. The other commands hand theirs to
            // answer_in_time alone.
            co_await answer_in_time(keyring_wait_of(*s), std::move(call.reply), waits, test_stored(s, waits),
                                    test_texts());
            co_return;
        }
        // A given key involves no keyring, so it is tested without answer_in_time and works even
        // with no store. The reply is ok even for a rejected key: the verdict is in the record's
        // outcome.
        KeyTestResult r = co_await test_key(*s, std::move(key));
        call.reply.ok(json::to_json(r));
    });
}

}  // namespace mrm::desktop::app
