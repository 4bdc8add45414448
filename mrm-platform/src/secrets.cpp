#include "mrm/platform/secrets.hpp"

#include <libsecret/secret.h>
#include <string.h>

#include <mutex>
#include <system_error>
#include <thread>
#include <variant>

#include "mrm/json/value.hpp"
#include "mrm/log/log.hpp"
#include "mrm/log/targets.hpp"
#include "mrm/rt/oneshot.hpp"
#include "mrm/rt/thread.hpp"

namespace mrm::platform::secrets {

namespace {
const log::Logger& lg() {
    static const log::Logger l(log::targets::kCredentialStore);
    return l;
}
}  // namespace

// ---- key text --------------------------------------------------------------

SecretText& SecretText::operator=(const SecretText& o) {
    if (this != &o) {
        wipe();
        s_ = o.s_;
    }
    return *this;
}

SecretText& SecretText::operator=(SecretText&& o) noexcept {
    if (this != &o) {
        wipe();
        s_ = o.s_;  // a copy, so the source's buffer (heap or inline) can be wiped in place
        o.wipe();
    }
    return *this;
}

void SecretText::wipe() noexcept {
    if (s_.capacity() > 0) ::explicit_bzero(s_.data(), s_.capacity());
    s_.clear();
}

std::string SecretsError::text() const {
    switch (kind) {
        case Kind::Store:
            return "credential store: " + detail;
        case Kind::InvalidKey:
            return "invalid key: " + detail;
        case Kind::Stopped:
            return "secrets actor stopped";
    }
    return detail;
}

namespace {
SecretsError invalid(std::string why) {
    return {SecretsError::Kind::InvalidKey, std::move(why)};
}
SecretsError store_error(std::string text) {
    return {SecretsError::Kind::Store, std::move(text)};
}
}  // namespace

std::expected<SecretText, SecretsError> validate_key(std::string_view text) {
    text = json::trim_white_space(text);  // Unicode white space, as a pasted key may carry
    if (text.empty()) return std::unexpected(invalid("empty"));
    if (text.size() > kMaxKeyBytes)
        return std::unexpected(invalid("longer than " + std::to_string(kMaxKeyBytes) + " bytes"));
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x21 || b > 0x7E) return std::unexpected(invalid("contains spaces or non-ASCII characters"));
    }
    // Last: a key this short is no real key, an export could not redact it without mangling the
    // logs, and its last four characters would show most or all of it.
    if (text.size() < kMinKeyBytes)
        return std::unexpected(invalid("shorter than " + std::to_string(kMinKeyBytes) + " bytes"));
    return SecretText(text);
}

std::optional<std::string> last4_of(std::string_view k) {
    // Count code points, not bytes: a key stored elsewhere may be any UTF-8.
    std::size_t chars = 0;
    std::size_t start = k.size();
    for (char c : k)
        if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++chars;
    // Four characters of a short key would give too much of it away.
    if (chars < kMinKeyBytes) return std::nullopt;
    for (int n = 0; n < 4 && start > 0;) {
        --start;
        if ((static_cast<unsigned char>(k[start]) & 0xC0) != 0x80) ++n;
    }
    return std::string(k.substr(start));
}

KeyStatus status_of(const std::optional<SecretText>& key) {
    if (!key) return {};
    // The last four characters: a stored key may be any UTF-8, so count code points, not bytes.
    return KeyStatus{true, last4_of(key->view())};
}

// ---- the Secret Service store ------------------------------------------------

namespace {

const SecretSchema* schema() {
    static const SecretSchema s = [] {
        SecretSchema v;
        ::memset(&v, 0, sizeof v);
        v.name = "io.murmel.Murmel.Credential";
        v.flags = SECRET_SCHEMA_NONE;
        v.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        v.attributes[1] = {"user", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return v;
    }();
    return &s;
}

// Failures that mean nothing answers for the Secret Service on the session bus (no bus, no
// provider, an activation that failed) read as the keyring being unavailable, with what to do.
// A Secret Service that answers but holds no keyring (its prompt to create one dismissed, or with
// no display to show it) answers a call on the collection with "Object does not exist at path"
// (an unknown method or object): it runs, it has nowhere to keep the key.
std::string describe(GError* err) {
    std::string msg = err != nullptr && err->message != nullptr ? err->message : "unknown error";
    bool no_keyring = err != nullptr && err->domain == G_DBUS_ERROR &&
                      (err->code == G_DBUS_ERROR_UNKNOWN_METHOD || err->code == G_DBUS_ERROR_UNKNOWN_OBJECT);
    bool absent = err != nullptr &&
                  (err->domain == G_DBUS_ERROR || err->domain == G_IO_ERROR || err->domain == G_SPAWN_ERROR);
    if (err != nullptr) g_error_free(err);
    if (no_keyring)
        return std::string(kKeyringUnavailable) +
               ": it has no keyring to keep the key in (the prompt to create one was dismissed or could not "
               "be shown); create a default keyring and save the key again: " +
               msg;
    if (absent)
        return std::string(kKeyringUnavailable) +
               ": no Secret Service answers on the session bus (install and start gnome-keyring or another "
               "Secret Service provider): " +
               msg;
    return msg;
}

class SecretServiceStore final : public CredentialStore {
  public:
    SecretServiceStore(std::string_view service, std::string_view user) : service_(service), user_(user) {}

    std::expected<std::optional<SecretText>, std::string> get() override {
        GError* err = nullptr;
        gchar* pw = secret_password_lookup_sync(schema(), nullptr, &err, "service", service_.c_str(), "user",
                                                user_.c_str(), nullptr);
        if (err != nullptr) {
            if (pw != nullptr) secret_password_free(pw);
            return std::unexpected(describe(err));
        }
        if (pw == nullptr) {
            // A dismissed unlock prompt leaves the entry locked, and the lookup answers as if there
            // were none: an entry the search still finds is one that cannot be read, not no key.
            GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_ALL, nullptr, &err, "service",
                                                       service_.c_str(), "user", user_.c_str(), nullptr);
            if (err != nullptr) {
                g_list_free_full(found, g_object_unref);
                return std::unexpected(describe(err));
            }
            bool there = found != nullptr;
            g_list_free_full(found, g_object_unref);
            if (there) return std::unexpected(std::string(kKeyringLocked));
            return std::optional<SecretText>();
        }
        std::optional<SecretText> key;
        if (g_utf8_validate(pw, -1, nullptr)) key.emplace(pw);
        secret_password_free(pw);  // wipes
        if (!key) return std::unexpected(std::string("stored credential is not valid UTF-8"));
        return key;
    }

    std::expected<void, std::string> set(const SecretText& key) override {
        GError* err = nullptr;
        gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT,
                                                 "Murmel: Deepgram API key", key.c_str(), nullptr, &err,
                                                 "service", service_.c_str(), "user", user_.c_str(), nullptr);
        if (err != nullptr || !ok) return std::unexpected(describe(err));
        return {};
    }

    std::expected<bool, std::string> remove() override {
        GError* err = nullptr;
        gboolean removed = secret_password_clear_sync(schema(), nullptr, &err, "service", service_.c_str(),
                                                      "user", user_.c_str(), nullptr);
        if (err != nullptr) return std::unexpected(describe(err));
        return removed != FALSE;
    }

  private:
    std::string service_, user_;
};

}  // namespace

std::unique_ptr<CredentialStore> secret_service_store(std::string_view service, std::string_view user) {
    return std::make_unique<SecretServiceStore>(service, user);
}

// ---- the actor -------------------------------------------------------------

namespace detail {
struct Msg {
    enum class Op : std::uint8_t { Get, Set, Delete } op = Op::Get;
    SecretText key;         // Set only
    std::uint64_t seq = 0;  // Get only: its number among the reads sent to the thread
    rt::OneshotSender<SecretsHandle::KeyResult> key_reply;
    rt::OneshotSender<SecretsHandle::DoneResult> done_reply;
};

// What the thread knows of the key, which handles read without waiting for the thread: a read
// must not wait behind a write that waits on the keyring's prompt.
struct Known {
    std::mutex mu;
    // Unloaded: not read yet, or not to be trusted after a failed write or delete.
    enum class Cache : std::uint8_t { Unloaded, Absent, Loaded } cache = Cache::Unloaded;
    SecretText cached;
    std::uint64_t reads_sent = 0;
    // The reads sent up to the end of the last failed keyring call, and its text: they waited on
    // the same prompt, so they share its answer rather than raise it once each.
    std::uint64_t failed_upto = 0;
    std::string failure;

    // Under the lock: the answer a read gets without the store, if there is one.
    std::optional<SecretsHandle::KeyResult> known_locked(std::uint64_t seq) const {
        if (cache == Cache::Loaded) return std::optional<SecretText>(cached);
        if (cache == Cache::Absent) return std::optional<SecretText>();
        if (seq != 0 && seq <= failed_upto)
            return SecretsHandle::KeyResult(
                std::unexpected(SecretsError{SecretsError::Kind::Store, failure}));
        return std::nullopt;
    }
    void failed_locked(std::string const& text) {
        failed_upto = reads_sent;
        failure = text;
    }
};
}  // namespace detail

namespace {

using detail::Known;
using detail::Msg;
using Cache = Known::Cache;

void serve(std::unique_ptr<CredentialStore> store, rt::Receiver<std::shared_ptr<Msg>> rx,
           std::shared_ptr<Known> known) {
    while (auto next = rx.blocking_recv()) {
        Msg& m = **next;
        switch (m.op) {
            case Msg::Op::Get: {
                {
                    std::unique_lock lock(known->mu);
                    if (auto answer = known->known_locked(m.seq)) {
                        lock.unlock();
                        (void)m.key_reply.send(std::move(*answer));
                        break;
                    }
                }
                auto got = store->get();
                std::unique_lock lock(known->mu);
                if (!got) {
                    known->failed_locked(got.error());
                    lock.unlock();
                    lg().warn("reading the key failed", log::kv("error", got.error()));
                    (void)m.key_reply.send(std::unexpected(store_error(std::move(got.error()))));
                    break;
                }
                if (*got) {
                    known->cached = std::move(**got);
                    known->cache = Cache::Loaded;
                } else {
                    known->cache = Cache::Absent;
                }
                auto answer = known->known_locked(0);
                lock.unlock();
                (void)m.key_reply.send(std::move(*answer));
                break;
            }
            case Msg::Op::Set: {
                auto done = store->set(m.key);
                std::unique_lock lock(known->mu);
                if (done) {
                    known->cached = std::move(m.key);
                    known->cache = Cache::Loaded;
                    lock.unlock();
                    (void)m.done_reply.send({});
                } else {
                    known->cached.wipe();
                    known->cache = Cache::Unloaded;
                    known->failed_locked(done.error());
                    lock.unlock();
                    lg().warn("storing the key failed", log::kv("error", done.error()));
                    (void)m.done_reply.send(std::unexpected(store_error(std::move(done.error()))));
                }
                break;
            }
            case Msg::Op::Delete: {
                auto done = store->remove();
                std::unique_lock lock(known->mu);
                known->cached.wipe();
                if (done) {
                    known->cache = Cache::Absent;
                    lock.unlock();
                    (void)m.done_reply.send({});
                } else {
                    known->cache = Cache::Unloaded;
                    known->failed_locked(done.error());
                    lock.unlock();
                    lg().warn("deleting the key failed", log::kv("error", done.error()));
                    (void)m.done_reply.send(std::unexpected(store_error(std::move(done.error()))));
                }
                break;
            }
        }
        m.key.wipe();  // a key that was not stored
    }
}

SecretsError stopped() {
    return {SecretsError::Kind::Stopped, {}};
}

}  // namespace

std::expected<SecretsHandle, SecretsError> key_entry(std::unique_ptr<CredentialStore> store) {
    if (!store) store = secret_service_store();
    auto [tx, rx] = rt::unbounded_channel<std::shared_ptr<Msg>>();
    auto known = std::make_shared<Known>();
    try {
        std::thread([store = std::move(store), rx = std::move(rx), known]() mutable {
            rt::set_current_thread_name("mrm-secrets");
            serve(std::move(store), std::move(rx), std::move(known));
        }).detach();
    } catch (const std::system_error& e) {
        return std::unexpected(store_error(std::string("spawn: ") + e.code().message()));
    }
    return SecretsHandle(std::move(tx), std::move(known));
}

namespace {

using Tx = rt::Sender<std::shared_ptr<Msg>>;

template <class R>
std::pair<std::shared_ptr<Msg>, rt::OneshotReceiver<R>> request(Msg::Op op, SecretText key) {
    auto m = std::make_shared<Msg>();
    m->op = op;
    m->key = std::move(key);
    auto [tx, rx] = rt::oneshot<R>();
    if constexpr (std::is_same_v<R, SecretsHandle::KeyResult>)
        m->key_reply = std::move(tx);
    else
        m->done_reply = std::move(tx);
    return {std::move(m), std::move(rx)};
}

// The key as the thread knows it, or a read numbered for the thread to answer.
std::variant<SecretsHandle::KeyResult,
             std::pair<std::shared_ptr<Msg>, rt::OneshotReceiver<SecretsHandle::KeyResult>>>
read(Known& known) {
    std::lock_guard lock(known.mu);
    if (auto answer = known.known_locked(0)) return std::move(*answer);
    auto req = request<SecretsHandle::KeyResult>(Msg::Op::Get, {});
    req.first->seq = ++known.reads_sent;
    return req;
}

// A closed inbox, or a reply channel dropped unanswered, means the actor is gone.
template <class R>
boost::asio::awaitable<R> ask(Tx tx, std::shared_ptr<Msg> m, rt::OneshotReceiver<R> rx) {
    if (!tx.try_send(std::move(m))) co_return std::unexpected(stopped());
    auto got = co_await rx.async_recv();
    if (!got) co_return std::unexpected(stopped());
    co_return std::move(*got);
}

template <class R>
R ask_blocking(const Tx& tx, std::shared_ptr<Msg> m, rt::OneshotReceiver<R> rx) {
    if (!tx.try_send(std::move(m))) return std::unexpected(stopped());
    auto got = rx.blocking_recv();
    if (!got) return std::unexpected(stopped());
    return std::move(*got);
}

template <class R>
boost::asio::awaitable<R> ask(Tx tx, Msg::Op op, SecretText key) {
    auto [m, rx] = request<R>(op, std::move(key));
    return ask<R>(std::move(tx), std::move(m), std::move(rx));
}

}  // namespace

boost::asio::awaitable<SecretsHandle::KeyResult> SecretsHandle::get_key() const {
    auto r = read(*known_);
    if (auto* now = std::get_if<KeyResult>(&r)) co_return std::move(*now);
    auto& [m, rx] = std::get<1>(r);
    co_return co_await ask<KeyResult>(tx_, std::move(m), std::move(rx));
}
boost::asio::awaitable<SecretsHandle::DoneResult> SecretsHandle::set_key(SecretText key) const {
    return ask<DoneResult>(tx_, Msg::Op::Set, std::move(key));
}
boost::asio::awaitable<SecretsHandle::DoneResult> SecretsHandle::delete_key() const {
    return ask<DoneResult>(tx_, Msg::Op::Delete, {});
}

boost::asio::awaitable<std::expected<KeyStatus, SecretsError>> SecretsHandle::key_status() const {
    auto key = co_await get_key();
    if (!key) co_return std::unexpected(std::move(key.error()));
    co_return status_of(*key);
}

SecretsHandle::KeyResult SecretsHandle::blocking_get_key() const {
    auto r = read(*known_);
    if (auto* now = std::get_if<KeyResult>(&r)) return std::move(*now);
    auto& [m, rx] = std::get<1>(r);
    return ask_blocking<KeyResult>(tx_, std::move(m), std::move(rx));
}
SecretsHandle::DoneResult SecretsHandle::blocking_set_key(SecretText key) const {
    auto [m, rx] = request<DoneResult>(Msg::Op::Set, std::move(key));
    return ask_blocking<DoneResult>(tx_, std::move(m), std::move(rx));
}
SecretsHandle::DoneResult SecretsHandle::blocking_delete_key() const {
    auto [m, rx] = request<DoneResult>(Msg::Op::Delete, {});
    return ask_blocking<DoneResult>(tx_, std::move(m), std::move(rx));
}

}  // namespace mrm::platform::secrets
