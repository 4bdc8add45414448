#pragma once
// The Deepgram key in the system keyring (Secret Service through libsecret).
//
// One thread, "mrm-secrets", makes every keyring call, so no runtime worker ever waits on D-Bus;
// cloneable `SecretsHandle`s send it requests and await one-shot replies, served strictly in
// arrival order. A keyring call can wait on the keyring's unlock prompt for as long as the user
// leaves it, so reads do not queue behind it: a key the thread already knows is answered at once,
// and reads sent while a call fails share that failure instead of each raising a prompt again. The key is
// never logged, never put in an error text and never written to a file: there is no plaintext fallback. Every
// copy we release is overwritten with zeros.
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "mrm/rt/channel.hpp"

namespace mrm::platform::secrets {

/// Text that is wiped when released: moves and copies leave no readable bytes behind.
/// It has no formatter on purpose, so it cannot end up in a log line.
class SecretText {
  public:
    SecretText() = default;
    explicit SecretText(std::string_view s) : s_(s) {}
    SecretText(const SecretText& o) : s_(o.s_) {}
    SecretText(SecretText&& o) noexcept : s_(o.s_) { o.wipe(); }
    SecretText& operator=(const SecretText& o);
    SecretText& operator=(SecretText&& o) noexcept;
    ~SecretText() { wipe(); }

    std::string_view view() const noexcept { return s_; }
    const char* c_str() const noexcept { return s_.c_str(); }
    bool empty() const noexcept { return s_.empty(); }
    void wipe() noexcept;
    friend bool operator==(const SecretText& a, const SecretText& b) { return a.s_ == b.s_; }

  private:
    std::string s_;
};

/// The keyring entry: service "murmel", user "deepgram-api-key".
inline constexpr std::string_view kService = "murmel";
inline constexpr std::string_view kUser = "deepgram-api-key";
inline constexpr std::size_t kMaxKeyBytes = 256;
/// Shorter keys are refused, and a stored key with fewer characters shows no last four.
inline constexpr std::size_t kMinKeyBytes = 8;
/// What the command layer says when no credential handle could be opened at all.
inline constexpr std::string_view kKeyringUnavailable = "the system keyring is unavailable";
/// A read of a key the keyring keeps locked (its unlock prompt dismissed).
inline constexpr std::string_view kKeyringLocked =
    "the keyring is locked: unlock it to read the Deepgram key";

struct SecretsError {
    enum class Kind : std::uint8_t { Store, InvalidKey, Stopped };
    Kind kind = Kind::Store;
    std::string detail;  // the store's text or the reason; never the key
    /// "credential store: <text>", "invalid key: <why>", "secrets actor stopped"
    std::string text() const;
    bool operator==(const SecretsError&) const = default;
};

/// The trimmed key, or InvalidKey, checked in this order: "empty", "longer than 256 bytes",
/// "contains spaces or non-ASCII characters", "shorter than 8 bytes".
std::expected<SecretText, SecretsError> validate_key(std::string_view text);

struct KeyStatus {
    bool present = false;
    std::optional<std::string> last4;  // the last four characters; none for a key under 8 characters
    bool operator==(const KeyStatus&) const = default;
};
/// The last four characters (code points) of a key of at least 8 characters, else none.
std::optional<std::string> last4_of(std::string_view key);
/// The status of a key as the key commands show it.
KeyStatus status_of(const std::optional<SecretText>& key);

/// Where the key lives. Called only on the secrets thread. A missing credential is not an error.
class CredentialStore {
  public:
    virtual ~CredentialStore() = default;
    virtual std::expected<std::optional<SecretText>, std::string> get() = 0;
    virtual std::expected<void, std::string> set(const SecretText& key) = 0;
    /// true when something was deleted.
    virtual std::expected<bool, std::string> remove() = 0;
};
/// The Secret Service store for (service, user). With no Secret Service on the session bus its
/// failures read "the system keyring is unavailable: …" and say what to start.
std::unique_ptr<CredentialStore> secret_service_store(std::string_view service = kService,
                                                      std::string_view user = kUser);

namespace detail {
struct Msg;
struct Known;
}  // namespace detail

class SecretsHandle {
  public:
    using KeyResult = std::expected<std::optional<SecretText>, SecretsError>;
    using DoneResult = std::expected<void, SecretsError>;

    /// The stored key or none: at once when the thread knows it, even while a write waits on the
    /// keyring; a write in flight is not the stored key until it is done.
    boost::asio::awaitable<KeyResult> get_key() const;
    /// Stores a key the caller validated first.
    boost::asio::awaitable<DoneResult> set_key(SecretText key) const;
    /// Deleting when nothing is stored succeeds.
    boost::asio::awaitable<DoneResult> delete_key() const;
    boost::asio::awaitable<std::expected<KeyStatus, SecretsError>> key_status() const;

    /// The same requests for callers outside the runtime (start-up, tests); they block.
    KeyResult blocking_get_key() const;
    DoneResult blocking_set_key(SecretText key) const;
    DoneResult blocking_delete_key() const;

  private:
    friend std::expected<SecretsHandle, SecretsError> key_entry(std::unique_ptr<CredentialStore>);
    SecretsHandle(rt::Sender<std::shared_ptr<detail::Msg>> tx, std::shared_ptr<detail::Known> known)
        : tx_(std::move(tx)), known_(std::move(known)) {}
    rt::Sender<std::shared_ptr<detail::Msg>> tx_;
    std::shared_ptr<detail::Known> known_;  // what the thread last learnt of the key
};

/// Starts the "mrm-secrets" thread over `store` (the Secret Service store when none is given). It
/// ends when the last handle is dropped. A thread that cannot start: Store "spawn: <system text>".
std::expected<SecretsHandle, SecretsError> key_entry(std::unique_ptr<CredentialStore> store = nullptr);

}  // namespace mrm::platform::secrets
