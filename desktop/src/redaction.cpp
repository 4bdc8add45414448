/*
 * Finds known keys in a text and replaces them without holding the keys, and keeps the prints this
 * needs in a small JSON file. Both halves depend on the book's salt: noting a key derives a
 * rolling hash and a digest from it, and redacting slides the same hash over the text and confirms
 * a match by digest. KeyPrints guards one book with a mutex, reads the file on first use and
 * answers from memory after that, writing when a new print is noted. If the load fails, a fresh
 * book takes over, and held_ decides whether it may be saved.
 */
#include "redaction.hpp"

#include "settings/store.hpp"

#include <mrm/json.hpp>
#include <mrm/log/log.hpp>
#include <mrm/log/logging.hpp>
#include <mrm/platform/file_read.hpp>
#include <mrm/rt/clock.hpp>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace mrm::desktop::redaction {

namespace {

log::Logger const& lg() {
    static log::Logger const l("murmel_lib::diagnostics");
    return l;
}

constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;  // the rolling hash's modulus
// A full book takes a few kilobytes; a file over this limit counts as damaged.
constexpr std::size_t kMaxBookBytes = 64u << 10;

__extension__ using Wide = unsigned __int128;

// Both factors must be at most kPrime, so the product fits in 122 bits. As 2^61 leaves remainder
// 1, the high part is simply added to the low 61 bits, and one subtraction finishes: 2^60 * 4 =
// 2^62 has low part 0 and high part 2, giving 2.
std::uint64_t mul_mod(std::uint64_t a, std::uint64_t b) {
    auto p = static_cast<Wide>(a) * b;
    auto r = static_cast<std::uint64_t>(p & kPrime) + static_cast<std::uint64_t>(p >> 61);
    return r >= kPrime ? r - kPrime : r;
}
// With operands no larger than kPrime the sum stays below 2^62, so it cannot overflow and one
// subtraction is enough.
std::uint64_t add_mod(std::uint64_t a, std::uint64_t b) {
    auto r = a + b;
    return r >= kPrime ? r - kPrime : r;
}

std::string to_hex(unsigned char const* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i) {
        out[2 * i] = kHex[p[i] >> 4];
        out[2 * i + 1] = kHex[p[i] & 15];
    }
    return out;
}

// Accepts lowercase digits only. An odd length or a bad digit gives an empty string, which callers
// detect by checking the size.
std::string from_hex(std::string_view h) {
    std::string out;
    if (h.size() % 2 != 0) return out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        return -1;
    };
    for (std::size_t i = 0; i < h.size(); i += 2) {
        int a = nib(h[i]), b = nib(h[i + 1]);
        if (a < 0 || b < 0) return {};
        out.push_back(static_cast<char>(a * 16 + b));
    }
    return out;
}

// The rolling hash's base comes from the salt, so prints say nothing across installations.
std::uint64_t base_of(Book const& book) {
    std::string raw = from_hex(book.salt);
    std::uint64_t b = 0;
    for (std::size_t i = 0; i < std::min<std::size_t>(raw.size(), 8); ++i)
        b = (b << 8) | static_cast<unsigned char>(raw[i]);
    // Keeps the base between 256 and kPrime - 257, so it is never 0 or 1 and is a valid operand
    // for mul_mod.
    return 256 + b % (kPrime - 512);
}

// A polynomial in the base, first byte highest: "ab" gives 98 * base + 99. The +1 makes zero bytes
// count, so a leading one changes the hash. redact() must use the same +1 when it slides the
// window.
std::uint64_t roll_of(std::string_view s, std::uint64_t base) {
    std::uint64_t h = 0;
    for (char c : s) h = add_mod(mul_mod(h, base), static_cast<unsigned char>(c) + 1);
    return h;
}

// Hashes the salt's 16 decoded bytes, not its hex text, followed by the key. Changing either the
// order or the form would make stored prints stop matching.
std::string digest_of(Book const& book, std::string_view key) {
    std::string salt = from_hex(book.salt);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx, salt.data(), salt.size());
    EVP_DigestUpdate(ctx, key.data(), key.size());
    EVP_DigestFinal_ex(ctx, md, &len);
    EVP_MD_CTX_free(ctx);
    return to_hex(md, len);
}

}  // namespace

Book fresh_book() {
    unsigned char raw[16];
    std::size_t got = 0;
    while (got < sizeof raw) {
        // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
        // goes on until the salt is full.
        ssize_t n = ::getrandom(raw + got, sizeof raw - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) log::panic("getrandom failed");
        got += static_cast<std::size_t>(n);
    }
    return Book{to_hex(raw, sizeof raw), {}};
}

KeyPrint print_of(Book const& book, std::string_view key) {
    return KeyPrint{static_cast<std::uint32_t>(key.size()), roll_of(key, base_of(book)),
                    digest_of(book, key)};
}

// New prints go to the end, which makes the front the oldest. A key noted again keeps its old
// place.
bool note(Book& book, std::string_view key) {
    if (key.empty()) return false;
    auto p = print_of(book, key);
    if (std::find(book.keys.begin(), book.keys.end(), p) != book.keys.end()) return false;
    book.keys.push_back(std::move(p));
    if (book.keys.size() > kMaxPrints)
        book.keys.erase(book.keys.begin(),
                        book.keys.begin() + static_cast<std::ptrdiff_t>(book.keys.size() - kMaxPrints));
    return true;
}

void redact(std::string& text, Book const& book, std::string_view with) {
    if (book.keys.empty()) return;
    const std::uint64_t base = base_of(book);
    std::vector<std::pair<std::size_t, std::size_t>> hits;  // [from, to)
    // Each distinct key length needs its own pass, as the window has a fixed width; keys of equal
    // length share one.
    std::vector<std::uint32_t> lengths;
    for (auto const& k : book.keys)
        if (k.length > 0 && std::find(lengths.begin(), lengths.end(), k.length) == lengths.end())
            lengths.push_back(k.length);
    for (std::uint32_t len : lengths) {
        if (len > text.size()) continue;
        std::uint64_t top = 1;  // base^(len-1)
        for (std::uint32_t i = 1; i < len; ++i) top = mul_mod(top, base);
        std::uint64_t h = roll_of(std::string_view(text).substr(0, len), base);
        for (std::size_t at = 0;; ++at) {
            for (auto const& k : book.keys) {
                if (k.length != len || k.roll != h) continue;
                // A rolling hash may collide; the digest decides, compared in constant time.
                auto d = digest_of(book, std::string_view(text).substr(at, len));
                if (d.size() == k.digest.size() && CRYPTO_memcmp(d.data(), k.digest.data(), d.size()) == 0) {
                    hits.emplace_back(at, at + len);
                    break;
                }
            }
            if (at + len >= text.size()) break;
            auto out = static_cast<unsigned char>(text[at]) + 1u;
            auto in = static_cast<unsigned char>(text[at + len]) + 1u;
            // Slides the window one byte. Adding kPrime minus the term subtracts it without going
            // below zero. For "abc" and length 2, 98 * base + 99 loses 98 * base, then 99 * base +
            // 100 is the hash of "bc".
            h = add_mod(h, kPrime - mul_mod(out, top));
            h = add_mod(mul_mod(h, base), in);
        }
    }
    if (hits.empty()) return;
    std::sort(hits.begin(), hits.end());
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t i = 0; i < hits.size();) {
        std::size_t from = hits[i].first, to = hits[i].second;
        // Overlapping or touching hits become one stretch with one replacement: [3, 8) and [6, 10)
        // give [3, 10). Without this, `copied` could pass the next start and the length below
        // would wrap.
        for (++i; i < hits.size() && hits[i].first <= to; ++i) to = std::max(to, hits[i].second);
        out.append(text, copied, from - copied);
        out += with;
        copied = to;
    }
    out.append(text, copied);
    text = std::move(out);
}

// An absent file is a success holding no book, so callers can tell a first run from a failure.
std::expected<std::optional<Book>, LoadError> load(std::filesystem::path const& file) {
    auto bytes = platform::files::read_if_present(file, {.limit = kMaxBookBytes, .follow_link = false});
    if (!bytes)
        return std::unexpected(LoadError{bytes.error().text(),
                                         bytes.error().kind == platform::files::ReadError::Kind::TooLarge});
    if (!*bytes) return std::optional<Book>{};
    std::string const& text = **bytes;
    auto v = json::parse(text);
    auto bad = [&] {
        return std::unexpected(LoadError{fmt::format("{}: not a book of key prints", file.string()), true});
    };
    if (!v || !v->is_object()) return bad();
    auto salt = v->find("salt");
    auto keys = v->find("keys");
    if (salt == v->end() || !salt->is_string() || from_hex(salt->get<std::string>()).size() != 16 ||
        keys == v->end() || !keys->is_array())
        return bad();
    Book book{salt->get<std::string>(), {}};
    // One malformed entry rejects the whole book instead of being dropped, so no print goes
    // missing unnoticed.
    for (auto const& k : *keys) {
        if (!k.is_object() || !k.contains("length") || !k["length"].is_number_unsigned() ||
            !k.contains("roll") || !k["roll"].is_string() || !k.contains("digest") ||
            !k["digest"].is_string())
            return bad();
        KeyPrint p;
        p.length = k["length"].get<std::uint32_t>();
        auto roll = from_hex(k["roll"].get<std::string>());
        p.digest = k["digest"].get<std::string>();
        // from_hex also ensures the digest is lowercase, as redact() compares it byte for byte
        // with to_hex output.
        if (roll.size() != 8 || from_hex(p.digest).size() != 32) return bad();
        for (char c : roll) p.roll = (p.roll << 8) | static_cast<unsigned char>(c);
        book.keys.push_back(std::move(p));
    }
    if (book.keys.size() > kMaxPrints)
        book.keys.erase(book.keys.begin(),
                        book.keys.begin() + static_cast<std::ptrdiff_t>(book.keys.size() - kMaxPrints));
    return std::optional<Book>(std::move(book));
}

std::expected<void, std::string> save(std::filesystem::path const& file, Book const& book) {
    json::Value v = json::Value::object();
    v["salt"] = book.salt;
    v["keys"] = json::Value::array();
    for (auto const& k : book.keys) {
        unsigned char roll[8];
        // Highest byte first, as load() reads it back. Hex text keeps all 61 bits, which a JSON
        // reader using doubles could round.
        for (int i = 0; i < 8; ++i) roll[i] = static_cast<unsigned char>(k.roll >> (8 * (7 - i)));
        json::Value e = json::Value::object();
        e["length"] = k.length;
        e["roll"] = to_hex(roll, sizeof roll);
        e["digest"] = k.digest;
        v["keys"].push_back(std::move(e));
    }
    return settings::write_file_atomic(file, json::to_pretty_json(v));
}

// The caller must hold mu_. A fresh book made because no file exists is not written until
// remember() adds a print.
Book& KeyPrints::loaded() {
    if (book_) return *book_;
    auto got = load(file_);
    book_ = got && *got ? std::move(**got) : fresh_book();
    if (got) return *book_;
    if (got.error().damaged) {
        // Its prints cannot be read, but the file is kept for whoever can: never saved over.
        auto trouble = settings::set_aside(file_, rt::WallClock::now());
        // Left empty when the damaged file was moved away, so saving can go on; otherwise it holds
        // the reason that remember() refuses to save.
        held_ = std::move(trouble.held);
        lg().warn("key prints damaged; starting a new book", log::kv("error", got.error().text),
                  log::kv("kept", trouble.kept_copy ? trouble.kept_copy->string() : std::string("in place")));
    } else {
        held_ = got.error().text;
        lg().warn("key prints unreadable; left as they are, this run's kept in memory",
                  log::kv("error", got.error().text));
    }
    return *book_;
}

std::expected<void, std::string> KeyPrints::remember(std::string_view key) {
    std::lock_guard lock(mu_);
    auto& book = loaded();
    // The print enters the book in memory before any save, so book() includes it even if the save
    // fails or is refused. An empty or known key ends here with success and no write.
    if (!note(book, key)) return {};
    if (held_)
        return std::unexpected(settings::FileTrouble{.kept_copy = {}, .held = held_}.refusal(file_).value());
    auto saved = save(file_, book);
    if (!saved) lg().warn("key prints not saved", log::kv("error", saved.error()));
    return saved;
}

// Returns a copy taken under the lock, so the caller can redact a long text without blocking
// remember().
Book KeyPrints::book() {
    std::lock_guard lock(mu_);
    return loaded();
}

}  // namespace mrm::desktop::redaction
