#pragma once
// SecretString: the one type of a credential (the speech-service API key, a bearer token).
// Its bytes are overwritten with zeros (OPENSSL_cleanse) whenever a copy is released; every
// formatter and debug text prints "***". It has no JSON writer, so a record that holds one cannot
// be written or logged by accident with its value.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include <mrm/json/debug.hpp>

namespace mrm::net {

class SecretString {
  public:
    SecretString() = default;
    // Takes the bytes and zeroes the source (a moved-from short string would keep them otherwise).
    explicit SecretString(std::string&& value);
    explicit SecretString(std::string_view value) : value_(value) {}
    explicit SecretString(const char* value) : value_(value) {}
    SecretString(const SecretString& o) : value_(o.value_) {}
    SecretString(SecretString&& o) noexcept;
    SecretString& operator=(const SecretString& o);
    SecretString& operator=(SecretString&& o) noexcept;
    ~SecretString() { wipe(); }

    // The only way to the bytes: for building a header value, never for a log line.
    [[nodiscard]] std::string_view expose() const noexcept { return value_; }
    [[nodiscard]] bool empty() const noexcept { return value_.empty(); }
    [[nodiscard]] std::size_t size() const noexcept { return value_.size(); }

    // Zeroes and empties the value now.
    void wipe() noexcept;

    friend bool operator==(const SecretString& a, const SecretString& b) noexcept;

  private:
    std::string value_;
};

inline void mrm_json_debug(json::DebugSink& s, const SecretString&) {
    s.raw("***");
}

}  // namespace mrm::net

template <>
struct fmt::formatter<mrm::net::SecretString> : fmt::formatter<std::string_view> {
    template <class Ctx>
    auto format(const mrm::net::SecretString&, Ctx& ctx) const {
        return fmt::formatter<std::string_view>::format("***", ctx);
    }
};
