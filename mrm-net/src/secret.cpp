/*
 * Keeps a secret in a string and zeroes the storage it gives up on assignment, move or wipe(), all
 * through cleanse().
 */
#include "mrm/net/secret.hpp"

#include <openssl/crypto.h>

namespace mrm::net {

namespace {
// Zeroes the whole allocation (capacity, not only size): earlier, longer contents may linger there.
void cleanse(std::string& s) noexcept {
    if (s.capacity() > 0) OPENSSL_cleanse(s.data(), s.capacity());
    s.clear();
}
}  // namespace

// Copies and then wipes: moving a short string may leave its characters in the source's inline
// buffer.
SecretString::SecretString(std::string&& value) : value_(value) {
    cleanse(value);
}

SecretString::SecretString(SecretString&& o) noexcept : value_(o.value_) {
    o.wipe();
}

SecretString& SecretString::operator=(const SecretString& o) {
    if (this != &o) {
        // Assigning over the old value could free its buffer with the secret still in it.
        wipe();
        value_ = o.value_;
    }
    return *this;
}

SecretString& SecretString::operator=(SecretString&& o) noexcept {
    if (this != &o) {
        wipe();
        value_ = o.value_;
        o.wipe();
    }
    return *this;
}

void SecretString::wipe() noexcept {
    cleanse(value_);
}

bool operator==(const SecretString& a, const SecretString& b) noexcept {
    // CRYPTO_memcmp reads one count from both sides, so the lengths must agree first.
    if (a.value_.size() != b.value_.size()) return false;
    return CRYPTO_memcmp(a.value_.data(), b.value_.data(), a.value_.size()) == 0;
}

}  // namespace mrm::net
