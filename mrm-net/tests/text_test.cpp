// The pure helpers of the kit: form encoding, URL splitting, SSE, SecretString.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "mrm/net/secret.hpp"
#include "mrm/net/sse.hpp"
#include "mrm/net/url.hpp"

namespace net = mrm::net;

// Encoding works byte by byte, so the two UTF-8 bytes of one letter give "%C3%A9". A space becomes
// "+", which is why a literal "+" has to turn into "%2B"; "~" is escaped while "*" stays as it is.
TEST(Form, EncodesTheWhatwgSet) {
    struct Case {
        std::string_view in, out;
    } cases[] = {
        {"AZaz09*-._", "AZaz09*-._"},
        {"Open Code", "Open+Code"},
        {"a&b=c+d/e?~!'()", "a%26b%3Dc%2Bd%2Fe%3F%7E%21%27%28%29"},
        {"\xC3\xA9\n", "%C3%A9%0A"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(net::form_urlencode(c.in), c.out) << c.in;
    // Repeated keys stay separate and in the order added, and an empty value still writes its "=".
    EXPECT_EQ(net::FormQuery().add("keyterm", "Kiro").add("keyterm", "Open Code").add("a b", "").str(),
              "keyterm=Kiro&keyterm=Open+Code&a+b=");
}

// The scheme is lowercased but the host keeps its case. A missing port comes from the scheme (443
// for wss and https) and stays out of the Host header, while 8080 on http is kept. The fragment is
// dropped, an empty path becomes "/", and IPv6 brackets leave the host but return in the header.
TEST(Url, SplitsClientUrls) {
    struct Case {
        std::string_view in, scheme, host;
        std::uint16_t port;
        std::string_view target, host_header;
    } cases[] = {
        {"wss://api.example.com/v2/listen?model=x&a=b", "wss", "api.example.com", 443,
         "/v2/listen?model=x&a=b", "api.example.com"},
        {"http://127.0.0.1:8080", "http", "127.0.0.1", 8080, "/", "127.0.0.1:8080"},
        {"HTTPS://Host.example/p#frag", "https", "Host.example", 443, "/p", "Host.example"},
        {"ws://[::1]:9/x", "ws", "::1", 9, "/x", "[::1]:9"},
    };
    for (const auto& c : cases) {
        auto u = net::parse_url(c.in);
        ASSERT_TRUE(u) << c.in << ": " << u.error();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->target, c.target);
        EXPECT_EQ(u->host_header(), c.host_header);
    }
    struct Bad {
        std::string_view in, error;
    } bad[] = {
        {"ftp://x/", "unsupported scheme `ftp`"},
        {"wss:///path", "missing host"},
        {"https://user:pw@x/", "user info is not allowed"},
        {"https://x:0/", "invalid port"},
    };
    // The error text is compared whole, so rewording a message in the parser breaks these cases.
    for (const auto& b : bad) {
        auto u = net::parse_url(b.in);
        ASSERT_FALSE(u) << b.in;
        EXPECT_EQ(u.error(), b.error);
    }
    EXPECT_FALSE(net::parse_url("not a url"));
    EXPECT_FALSE(net::parse_url(""));
}

TEST(UrlPattern, MatchesSchemeHostPortAndPathGlob) {
    auto p = net::UrlPattern::parse("https://docs.example.com/guide/*");
    ASSERT_TRUE(p) << p.error();
    struct Case {
        std::string_view url;
        bool match;
    } cases[] = {
        {"https://docs.example.com/guide/", true},
        {"https://docs.example.com/guide/a/b?q=1#top", true},
        {"HTTPS://DOCS.Example.com/guide/x", true},
        {"https://docs.example.com:443/guide/x", true},
        {"https://docs.example.com/guide", false},
        {"https://docs.example.com/guide/../admin", false},  // dot segments resolved first
        {"https://docs.example.com/guide/%2e%2e/admin", false},
        {"http://docs.example.com/guide/x", false},
        {"https://docs.example.com:8443/guide/x", false},
        {"https://docs.example.com.evil.test/guide/x", false},
        {"https://docs.example.com@evil.test/guide/x", false},
        {"https://evil.test/https://docs.example.com/guide/x", false},
        {"https://docs.example.com/guide/\r\nx", false},  // not a URL
        {"javascript:alert(1)", false},
    };
    for (const auto& c : cases) EXPECT_EQ(p->matches(c.url), c.match) << c.url;

    // A glob must cover the path to its end: "/a*b" takes "/a-long-b", but in "/a-long-bc" the "c"
    // is left over.
    auto exact = net::UrlPattern::parse("https://example.com/a*b");
    ASSERT_TRUE(exact);
    EXPECT_TRUE(exact->matches("https://example.com/a-long-b"));
    EXPECT_FALSE(exact->matches("https://example.com/a-long-bc"));
    EXPECT_EQ(net::UrlPattern::parse("https://*.example.com/*").error(), "a host may not hold `*`");
    EXPECT_FALSE(net::UrlPattern::parse("not a pattern"));
}

namespace {
// Events from all chunks gather in one list, so one begun in an earlier chunk shows up once a
// later chunk completes it. Only for input the parser accepts throughout.
std::vector<net::SseEvent> feed_all(net::SseParser& p, std::vector<std::string_view> chunks) {
    std::vector<net::SseEvent> out;
    for (auto c : chunks) EXPECT_TRUE(p.feed(c, out));
    return out;
}
}  // namespace

TEST(Sse, FollowsTheEventStreamRules) {
    using namespace std::literals;
    net::SseParser p;
    // A split byte-order mark, a comment, CRLF split across chunks, bare CR, a field without a colon,
    // an id holding NUL (ignored), an empty event (no dispatch), retry digits only.
    auto ev = feed_all(
        p, {"\xEF\xBB", "\xBF: comment\r\ndata: one\r", "\ndata:two\n\nevent: ping\rid: 7\r\r", "data\n\n",
            "id: x\0y\ndata: z\n\n"sv, "event: lost\n\nretry: 1500\nretry: 1x\n", "data: tail"});
    // The LF opening the second chunk belongs to the CR before it; taken as a blank line, it would
    // dispatch "one" alone. The id 7 outlives its dataless event and marks both later ones, and
    // "tail" never comes out because no blank line ends it.
    const std::vector<net::SseEvent> want = {
        {"message", "one\ntwo", ""},
        {"message", "", "7"},
        {"message", "z", "7"},
    };
    EXPECT_EQ(ev, want);
    EXPECT_EQ(p.retry_ms(), 1500u);
    EXPECT_EQ(p.last_event_id(), "7");
    // "event: ping" with no data was dropped at its blank line: the next event is a "message".
}

TEST(Sse, RefusesUnboundedLinesAndEvents) {
    net::SseParser p(16);
    std::vector<net::SseEvent> out;
    // Exactly 16 bytes (6 + 10) with no line end yet, so the limit itself is allowed; the next
    // chunk continues the same line and passes it.
    ASSERT_TRUE(p.feed("data: 0123456789", out));
    auto r = p.feed("abcdef\n", out);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "event stream line too long");
    EXPECT_FALSE(p.feed("\n\n", out));  // stays failed

    // Each line has 14 bytes and fits, but the joined data is 8 + 1 + 8 = 17 with its line feed,
    // refused before any blank line arrives.
    net::SseParser q(16);
    auto e = q.feed("data: 01234567\ndata: 01234567\n", out);
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "event too large");
    EXPECT_TRUE(out.empty());
}

TEST(Secret, NeverPrintsAndWipesItsCopies) {
    net::SecretString key("dg-secret-key");
    EXPECT_EQ(fmt::format("{}", key), "***");
    EXPECT_EQ(mrm::json::debug_string(key), "***");
    EXPECT_EQ(key.expose(), "dg-secret-key");
    net::SecretString copy = key;
    net::SecretString moved = std::move(copy);
    EXPECT_TRUE(copy.empty());  // NOLINT: a moved-from secret is wiped, not left behind
    EXPECT_EQ(moved, key);
    moved.wipe();
    EXPECT_TRUE(moved.empty());
    // The key still holds its text, so wiping one copy does not reach another.
    EXPECT_FALSE(moved == key);
}
