// The Deepgram key commands: the key lives in the system keyring behind the secrets thread; the
// pages see at most its last four characters, and no log line carries any of it.
#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include "app/commands.hpp"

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

CmdError no_store() {
    return {ErrKind::Keyring, std::string(secrets::kKeyringUnavailable)};
}

template <class T>
void answer_with(shell::Reply& reply, std::expected<T, CmdError> const& r) {
    if (r)
        reply.ok(json::to_json(*r));
    else
        reply.err(json::to_json(r.error()));
}

KeyStatus to_record(secrets::KeyStatus const& s) {
    return {s.present, s.last4};
}

rt::Task<std::expected<KeyStatus, CmdError>> status_now(secrets::SecretsHandle const& h) {
    auto st = co_await h.key_status();
    if (!st) co_return std::unexpected(from_secrets(st.error()));
    co_return to_record(*st);
}

// The call's own copy of a key argument, overwritten once it has been read.
void wipe_arg(json::Value& args, std::string_view key) {
    auto it = args.find(key);
    if (it == args.end() || !it->is_string()) return;
    auto& s = it->get_ref<std::string&>();
    std::fill(s.begin(), s.end(), '\0');
}

// True when the header value could not be sent: a control byte other than tab, or DEL.
bool unsendable(std::string_view key) {
    return std::ranges::any_of(key, [](char c) {
        auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7F;
    });
}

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

void log_test(KeyTestResult const& r) {
    std::string outcome = json::to_json(r.outcome);  // "\"ok\"": the name without its quotes
    outcome = outcome.substr(1, outcome.size() - 2);
    key_commands_log().info(
        "deepgram key test", log::kv("outcome", outcome),
        log::kv("status", r.status ? std::to_string(*r.status) : std::string("none")),
        log::kv("latency_ms", r.latency_ms ? std::to_string(*r.latency_ms) : std::string("none")));
}

// A key change the keyring holds (its unlock prompt up): the page has its answer from the first of
// the change and the keyring's wait, once; past the wait the toasts tell the rest.
struct PendingChange {
    std::mutex mu;
    std::optional<shell::Reply> reply;
    rt::OneshotSender<bool> answered;  // wakes the command once the page has its answer
    rt::TimerHandle timer;
    bool waited = false;  // the page was told that the change waits for the keyring
};

// What the user is told of one kind of change.
struct ChangeTexts {
    std::string_view what;   // for the log
    std::string_view waits;  // the page's answer past the keyring's wait
    std::string_view wait_text, done_title, done_text, failed_title, failed_text;
};
constexpr ChangeTexts kSaveTexts{
    "save",
    kKeySaveWaits,
    "Unlock the keyring in its prompt and murmel saves your Deepgram key. You can type meanwhile.",
    "Deepgram key saved",
    "The keyring took your Deepgram key: voice uses it now.",
    "Deepgram key not saved",
    "Save it again in Settings."};
constexpr ChangeTexts kClearTexts{"removal",
                                  kKeyClearWaits,
                                  "Unlock the keyring in its prompt and murmel removes your Deepgram key.",
                                  "Deepgram key removed",
                                  "The keyring no longer holds your Deepgram key.",
                                  "Deepgram key not removed",
                                  "Remove it again in Settings."};

// Its own id and key: the page keeps the voice start's toasts ("toast.deepgramKey",
// "toast.keyringWait") as why voice is off, which these notices are not.
constexpr std::string_view kKeyChangeToastId = "key-save";

types::ui::Toast change_toast(types::ui::ToastTone tone, std::string_view title, std::string text,
                              std::uint32_t ttl) {
    return {std::string(kKeyChangeToastId),
            tone,
            "key",
            std::string(title),
            std::move(text),
            ttl,
            "toast.keySave"};
}

// The key stored, on-device mode left and voice told; the key's status as the page shows it.
rt::Task<std::expected<KeyStatus, CmdError>> store_key(std::shared_ptr<KeyCommandDeps const> s,
                                                       secrets::SecretText key) {
    auto stored = co_await s->secrets->set_key(std::move(key));
    if (!stored) co_return std::unexpected(from_secrets(stored.error()));
    key_commands_log().info("deepgram key stored");
    if (s->settings &&
        s->settings->subscribe().borrow()->engine.mode == types::settings::EngineMode::OnDevice) {
        json::Value patch = {{"engine", {{"mode", "auto"}}}};
        if (auto saved = co_await s->settings->update(std::move(patch)); saved)
            key_commands_log().info(
                "on-device mode has no engine in this build; the stored key turns the cloud voice on");
        else
            key_commands_log().warn("could not leave on-device mode for the stored key",
                                    log::kv("error", saved.error()));
    }
    if (s->key_changed) s->key_changed();
    co_return co_await status_now(*s->secrets);
}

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

rt::Task<void> finish_change(std::shared_ptr<KeyCommandDeps const> s,
                             rt::Task<std::expected<KeyStatus, CmdError>> change,
                             std::shared_ptr<PendingChange> p, ChangeTexts const& texts) {
    auto r = co_await std::move(change);
    std::optional<shell::Reply> reply;
    rt::OneshotSender<bool> answered;
    bool waited = false;
    {
        std::lock_guard lock(p->mu);
        p->timer.cancel();
        reply = std::exchange(p->reply, std::nullopt);
        answered = std::move(p->answered);
        waited = p->waited;
    }
    if (reply) {
        answer_with(*reply, r);
        (void)answered.send(true);
        co_return;
    }
    if (!waited) co_return;
    key_commands_log().info("the keyring answered", log::kv("change", texts.what),
                            log::kv("ok", r.has_value()));
    if (!s->toast) co_return;
    if (r)
        s->toast(
            change_toast(types::ui::ToastTone::Mint, texts.done_title, std::string(texts.done_text), 8000));
    else
        s->toast(change_toast(
            types::ui::ToastTone::Red, texts.failed_title,
            "The keyring answered: " + r.error().message + ". " + std::string(texts.failed_text), 12'000));
}

rt::Task<void> tell_change_waits(std::shared_ptr<KeyCommandDeps const> s, std::shared_ptr<PendingChange> p,
                                 ChangeTexts const& texts) {
    std::optional<shell::Reply> reply;
    rt::OneshotSender<bool> answered;
    {
        std::lock_guard lock(p->mu);
        if (!p->reply) co_return;
        reply = std::exchange(p->reply, std::nullopt);
        answered = std::move(p->answered);
        p->waited = true;
    }
    key_commands_log().warn("the keyring has not answered; the change waits for it",
                            log::kv("change", texts.what), log::kv("waited_ms", s->keyring_wait.count()));
    answer_with<KeyStatus>(*reply, std::unexpected(CmdError{ErrKind::Keyring, std::string(texts.waits)}));
    (void)answered.send(true);
    if (s->toast)
        s->toast(change_toast(types::ui::ToastTone::Amber, "Waiting for the keyring",
                              std::string(texts.wait_text), 120'000));
}

// Runs `change` on a task of its own and answers the page within the keyring's wait.
rt::Task<void> answer_in_time(std::shared_ptr<KeyCommandDeps const> s, shell::Reply reply,
                              rt::Task<std::expected<KeyStatus, CmdError>> change, ChangeTexts const& texts) {
    auto p = std::make_shared<PendingChange>();
    p->reply.emplace(std::move(reply));
    auto [answered_tx, answered_rx] = rt::oneshot<bool>();
    p->answered = std::move(answered_tx);
    rt::Executor ex = co_await boost::asio::this_coro::executor;
    if (s->clock) {
        std::lock_guard lock(p->mu);
        p->timer = s->clock->schedule(s->clock->now() + s->keyring_wait,
                                      [s, p, ex, &texts] { rt::spawn(ex, tell_change_waits(s, p, texts)); });
    }
    rt::spawn(ex, finish_change(s, std::move(change), p, texts));
    (void)co_await answered_rx.async_recv();
}

}  // namespace

rt::Task<KeyTestResult> test_key(KeyCommandDeps const& deps, secrets::SecretText key) {
    KeyTestResult out;
    out.last4 = secrets::last4_of(key.view());
    if (unsendable(key.view())) {
        out.outcome = KeyTestOutcome::Invalid;
        out.message = "The key contains characters that can't be sent";
        log_test(out);
        co_return out;
    }
    std::string base = deps.api_base;
    while (base.ends_with('/')) base.pop_back();
    net::HttpRequest req;
    req.method = "GET";
    req.url = base + "/v1/projects";
    {
        std::string value = "Token ";
        value += key.view();
        req.headers.set("Authorization", value, true);
        std::fill(value.begin(), value.end(), '\0');
    }
    key.wipe();
    auto started = std::chrono::steady_clock::now();
    auto r = co_await deps.http.request(std::move(req), {.timeout = deps.test_limit, .read_body = false});
    auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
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
    auto s = std::make_shared<KeyCommandDeps const>(std::move(deps));

    d.add("deepgram_key_status", [s](shell::Call call) -> rt::Task<void> {
        if (!s->secrets) {
            answer_with<KeyStatus>(call.reply, std::unexpected(no_store()));
            co_return;
        }
        answer_with(call.reply, co_await status_now(*s->secrets));
    });
    d.add("deepgram_key_set", [s](shell::Call call) -> rt::Task<void> {
        auto text = shell::Args(call.args, call.cmd).get<std::string>("key");
        if (!text) {
            call.reply.refuse(text.error());
            co_return;
        }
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
        if (s->key_seen) s->key_seen(*key);
        co_await answer_in_time(s, std::move(call.reply), store_key(s, std::move(*key)), kSaveTexts);
    });
    d.add("deepgram_key_clear", [s](shell::Call call) -> rt::Task<void> {
        if (!s->secrets) {
            answer_with<KeyStatus>(call.reply, std::unexpected(no_store()));
            co_return;
        }
        co_await answer_in_time(s, std::move(call.reply), remove_key(s), kClearTexts);
    });
    d.add("deepgram_key_test", [s](shell::Call call) -> rt::Task<void> {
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
            auto stored = co_await s->secrets->get_key();
            if (!stored) {
                answer_with<KeyTestResult>(call.reply, std::unexpected(from_secrets(stored.error())));
                co_return;
            }
            if (!*stored) {
                KeyTestResult none;
                none.outcome = KeyTestOutcome::NoKey;
                none.message = "No Deepgram key saved";
                call.reply.ok(json::to_json(none));
                co_return;
            }
            key = std::move(**stored);
        }
        KeyTestResult r = co_await test_key(*s, std::move(key));
        call.reply.ok(json::to_json(r));
    });
}

}  // namespace mrm::desktop::app
