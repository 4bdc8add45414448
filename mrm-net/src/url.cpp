/*
 * Parses http, https, ws and wss URLs, matches them against patterns and encodes form data.
 * parse_url() is the common entry: it yields a lower-case scheme, a host without IPv6 brackets, a
 * port that is filled in and a target ready for a request line. UrlPattern parses both the pattern
 * and the candidate with it, so both sides are compared in the same form. The form functions stand
 * apart and append to a string.
 */
#include "mrm/net/url.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include <fmt/format.h>

namespace mrm::net {

std::string Url::host_header() const {
    // Relies on the lower-case scheme from parse_url(). An https URL for ::1 on port 8443 gives
    // "[::1]:8443"; on 443 it gives "[::1]".
    const bool default_port = port == ((scheme == "http" || scheme == "ws") ? 80 : 443);
    const bool v6 = host.find(':') != std::string::npos;
    std::string h = v6 ? "[" + host + "]" : host;
    return default_port ? h : fmt::format("{}:{}", h, port);
}

std::expected<Url, std::string> parse_url(std::string_view text) {
    auto r = boost::urls::parse_absolute_uri(text);
    if (!r) r = boost::urls::parse_uri(text);  // a fragment is allowed and dropped
    if (!r) return std::unexpected(r.error().message());
    const boost::urls::url_view& u = *r;
    Url out;
    out.scheme = u.scheme();
    for (char& c : out.scheme) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    std::uint16_t def = 0;
    if (out.scheme == "http" || out.scheme == "ws")
        def = 80;
    else if (out.scheme == "https" || out.scheme == "wss")
        def = 443;
    else
        return std::unexpected(fmt::format("unsupported scheme `{}`", out.scheme));
    if (!u.has_authority() || u.encoded_host().empty()) return std::unexpected(std::string("missing host"));
    if (u.has_userinfo()) return std::unexpected(std::string("user info is not allowed"));
    if (u.host_type() == boost::urls::host_type::ipv6)
        out.host = u.encoded_host_address();
    else
        out.host = u.host();
    if (u.has_port()) {
        // port_number() is also zero when the digits do not fit 16 bits, so "h:70000" fails here
        // like "h:" and "h:0".
        if (u.port().empty() || u.port_number() == 0) return std::unexpected(std::string("invalid port"));
        out.port = u.port_number();
    } else {
        out.port = def;
    }
    out.target = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        out.target += '?';
        out.target += u.encoded_query();
    }
    return out;
}

namespace {

std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return s;
}

// "*" matches any run; the last star is where a mismatch resumes, so one star costs linear time.
bool glob(std::string_view pat, std::string_view text) {
    // For "a*c" on "abcac", the star first takes "b" and "c" matches at 2, but text remains, so
    // the search resumes at 3 and ends with "c" at 4. The star crosses "/" and "?" too.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    while (t < text.size()) {
        if (p < pat.size() && pat[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pat.size() && pat[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// The target with "." and ".." segments of its path resolved, so "/a/../b" cannot pass for "/a/*".
std::string normalized_target(std::string_view url) {
    auto r = boost::urls::parse_uri_reference(url);
    if (!r) return {};
    boost::urls::url u(*r);
    u.normalize_path();
    std::string out = u.encoded_path().empty() ? std::string("/") : std::string(u.encoded_path());
    if (u.has_query()) {
        out += '?';
        out += u.encoded_query();
    }
    return out;
}

}  // namespace

std::expected<UrlPattern, std::string> UrlPattern::parse(std::string_view pattern) {
    auto u = parse_url(pattern);
    if (!u) return std::unexpected(u.error());
    // "*" is a legal host character to the URL parser, so it has to be refused here. Only the
    // target is matched as a glob; scheme, host and port must be equal.
    if (u->host.find('*') != std::string::npos)
        return std::unexpected(std::string("a host may not hold `*`"));
    UrlPattern p;
    u->host = lower(std::move(u->host));
    p.base_ = std::move(*u);
    return p;
}

bool UrlPattern::matches(std::string_view url) const {
    auto u = parse_url(url);
    if (!u || u->scheme != base_.scheme || u->port != base_.port || lower(u->host) != base_.host)
        return false;
    return glob(base_.target, normalized_target(url));
}

void form_urlencode_append(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    // The unsigned type keeps the table index within 0 to 15 for bytes above 127: 0xC3 becomes
    // "%C3", where a negative char would index before the table.
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' ||
            c == '-' || c == '.' || c == '_') {
            out += static_cast<char>(c);
        } else if (c == ' ') {
            out += '+';
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

std::string form_urlencode(std::string_view text) {
    std::string out;
    // A lower bound only, as an escaped byte takes three characters.
    out.reserve(text.size());
    form_urlencode_append(out, text);
    return out;
}

FormQuery& FormQuery::add(std::string_view key, std::string_view value) {
    // Even an empty key and value leave "=", so a non-empty text_ means that a pair came before.
    // Repeated keys are kept in order: ("q", "a b") and then ("n", "1") give "q=a+b&n=1".
    if (!text_.empty()) text_ += '&';
    form_urlencode_append(text_, key);
    text_ += '=';
    form_urlencode_append(text_, value);
    return *this;
}

}  // namespace mrm::net
