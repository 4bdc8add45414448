#pragma once
// URLs of the clients (parsed with Boost.URL) and the form-urlencoded serializer of the WHATWG URL
// standard (ASCII letters, digits and "*-._" kept, space as "+", every other byte as "%XX").
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace mrm::net {

// An absolute http, https, ws or wss URL, split for a client.
struct Url {
    std::string scheme;      // lower case: "http", "https", "ws", "wss"
    std::string host;        // as written, without brackets for IPv6 literals
    std::uint16_t port = 0;  // the given port or the scheme's default
    std::string target;      // path (at least "/") and "?query"; never the fragment
    [[nodiscard]] bool tls() const noexcept { return scheme == "https" || scheme == "wss"; }
    [[nodiscard]] bool websocket() const noexcept { return scheme == "ws" || scheme == "wss"; }
    // "host" or "host:port" when the port is not the scheme's default (the Host header's value).
    [[nodiscard]] std::string host_header() const;
};

// Parses an absolute URL. Errors: the parser's text, "unsupported scheme `ftp`", "missing host",
// "user info is not allowed", "invalid port".
std::expected<Url, std::string> parse_url(std::string_view text);

// A URL pattern of the form "scheme://host[:port]/path", where each "*" of the path (and query)
// matches any run of characters. A URL matches when it parses as `parse_url` reads it (so no user
// info), names the same scheme, host (without case) and port, and its path, with dot segments
// removed, and query fit the pattern. Errors: the URL parser's, "a host may not hold `*`".
class UrlPattern {
  public:
    static std::expected<UrlPattern, std::string> parse(std::string_view pattern);
    [[nodiscard]] bool matches(std::string_view url) const;

  private:
    Url base_;  // the pattern's target holds the path glob
};

// Appends the form-urlencoded form of `text` (its UTF-8 bytes) to `out`.
void form_urlencode_append(std::string& out, std::string_view text);
std::string form_urlencode(std::string_view text);

// key=value pairs joined by "&", each side form-urlencoded, in the order added.
class FormQuery {
  public:
    FormQuery& add(std::string_view key, std::string_view value);
    [[nodiscard]] const std::string& str() const& noexcept { return text_; }
    [[nodiscard]] std::string str() && noexcept { return std::move(text_); }

  private:
    std::string text_;
};

}  // namespace mrm::net
