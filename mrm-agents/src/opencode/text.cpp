// Text helpers of the OpenCode client: Basic authorization, component encoding, error bodies.
#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <unicode/ucnv.h>
#include <boost/url/encode.hpp>
#include <boost/url/grammar/lut_chars.hpp>

#include "mrm/agents/opencode/client.hpp"
#include "stderr_tail.hpp"

namespace mrm::agents::opencode {

// Builds the value of a Basic authorization header for the fixed user name "opencode": name, colon
// and password are joined, base64-encoded and prefixed with "Basic ".
net::SecretString basic_auth(const net::SecretString& password) {
    std::string plain = "opencode:";
    plain.append(password.expose());
    // Base64 writes 4 characters for every 3 bytes begun, and EVP_EncodeBlock adds a closing NUL,
    // hence the + 1. A 5-byte password makes 14 bytes of plain text, so 20 characters plus the
    // NUL; the call returns 20 and the resize below cuts the NUL off.
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                        reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    // OPENSSL_cleanse is used because a plain memset on a buffer that is not read again may be
    // optimized away.
    OPENSSL_cleanse(plain.data(), plain.size());
    out.resize(static_cast<std::size_t>(n));
    net::SecretString value(std::string("Basic ") + out);
    OPENSSL_cleanse(out.data(), out.size());
    return value;
}

namespace {
// The characters left as they are, the same set as JavaScript's encodeURIComponent. The slash,
// question mark, hash and percent sign are not among them, so a value cannot end its path segment
// early.
constexpr boost::urls::grammar::lut_chars kComponentChars(
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.!~*'()");
}

// Percent-encodes each byte outside the set, with upper-case hex digits. A space must become %20,
// since a plus sign in a path stands for itself: "a b/c" gives "a%20b%2Fc".
std::string encode_component(std::string_view text) {
    boost::urls::encoding_opts opts;
    opts.space_as_plus = false;
    opts.lower_case = false;
    return boost::urls::encode(text, kComponentChars, opts);
}

// Session and name are encoded separately before joining, so a slash inside either one does not
// add a path segment.
std::string instruction_entry_path(std::string_view session, std::string_view name) {
    return "/api/experimental/session/" + encode_component(session) + "/instructions/entries/" +
           encode_component(name);
}

namespace {

// Changes only A to Z, whatever the locale; bytes of multi-byte characters pass through untouched.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    return out;
}

// Returns a view into the caller's text, so it lives no longer than that text. Input of nothing
// but whitespace gives an empty view.
std::string_view trim_ascii(std::string_view s) {
    auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; };
    while (!s.empty() && ws(s.front())) s.remove_prefix(1);
    while (!s.empty() && ws(s.back())) s.remove_suffix(1);
    return s;
}

// WHATWG Encoding Standard labels (the common ones) and the ICU converter that decodes them.
struct Label {
    std::string_view label;
    std::string_view icu;
};
// Labels must be written in lower case here, because the lookup lowers the incoming label and then
// compares exactly. Several labels share a converter: as in the standard, "ascii" and "latin1"
// both decode as windows-1252.
constexpr std::array kLabels{
    Label{"unicode-1-1-utf-8", "UTF-8"},
    Label{"unicode11utf8", "UTF-8"},
    Label{"unicode20utf8", "UTF-8"},
    Label{"utf-8", "UTF-8"},
    Label{"utf8", "UTF-8"},
    Label{"x-unicode20utf8", "UTF-8"},
    Label{"csunicode", "UTF-16LE"},
    Label{"iso-10646-ucs-2", "UTF-16LE"},
    Label{"ucs-2", "UTF-16LE"},
    Label{"unicode", "UTF-16LE"},
    Label{"unicodefeff", "UTF-16LE"},
    Label{"utf-16", "UTF-16LE"},
    Label{"utf-16le", "UTF-16LE"},
    Label{"unicodefffe", "UTF-16BE"},
    Label{"utf-16be", "UTF-16BE"},
    Label{"ansi_x3.4-1968", "windows-1252"},
    Label{"ascii", "windows-1252"},
    Label{"cp1252", "windows-1252"},
    Label{"cp819", "windows-1252"},
    Label{"csisolatin1", "windows-1252"},
    Label{"ibm819", "windows-1252"},
    Label{"iso-8859-1", "windows-1252"},
    Label{"iso-ir-100", "windows-1252"},
    Label{"iso8859-1", "windows-1252"},
    Label{"iso88591", "windows-1252"},
    Label{"iso_8859-1", "windows-1252"},
    Label{"iso_8859-1:1987", "windows-1252"},
    Label{"l1", "windows-1252"},
    Label{"latin1", "windows-1252"},
    Label{"us-ascii", "windows-1252"},
    Label{"windows-1252", "windows-1252"},
    Label{"x-cp1252", "windows-1252"},
    Label{"iso-8859-2", "ISO-8859-2"},
    Label{"latin2", "ISO-8859-2"},
    Label{"l2", "ISO-8859-2"},
    Label{"iso-8859-3", "ISO-8859-3"},
    Label{"iso-8859-4", "ISO-8859-4"},
    Label{"iso-8859-5", "ISO-8859-5"},
    Label{"cyrillic", "ISO-8859-5"},
    Label{"iso-8859-6", "ISO-8859-6"},
    Label{"arabic", "ISO-8859-6"},
    Label{"iso-8859-7", "ISO-8859-7"},
    Label{"greek", "ISO-8859-7"},
    Label{"iso-8859-8", "ISO-8859-8"},
    Label{"hebrew", "ISO-8859-8"},
    Label{"iso-8859-10", "ISO-8859-10"},
    Label{"iso-8859-13", "ISO-8859-13"},
    Label{"iso-8859-14", "ISO-8859-14"},
    Label{"iso-8859-15", "ISO-8859-15"},
    Label{"latin9", "ISO-8859-15"},
    Label{"l9", "ISO-8859-15"},
    Label{"iso-8859-16", "ISO-8859-16"},
    Label{"windows-1250", "windows-1250"},
    Label{"cp1250", "windows-1250"},
    Label{"windows-1251", "windows-1251"},
    Label{"cp1251", "windows-1251"},
    Label{"windows-1253", "windows-1253"},
    Label{"windows-1254", "windows-1254"},
    Label{"iso-8859-9", "windows-1254"},
    Label{"latin5", "windows-1254"},
    Label{"windows-1255", "windows-1255"},
    Label{"windows-1256", "windows-1256"},
    Label{"windows-1257", "windows-1257"},
    Label{"windows-1258", "windows-1258"},
    Label{"koi8-r", "KOI8-R"},
    Label{"koi8", "KOI8-R"},
    Label{"koi8-u", "KOI8-U"},
    Label{"ibm866", "IBM866"},
    Label{"866", "IBM866"},
    Label{"macintosh", "macintosh"},
    Label{"mac", "macintosh"},
    Label{"windows-874", "windows-874"},
    Label{"shift_jis", "windows-31j"},
    Label{"sjis", "windows-31j"},
    Label{"windows-31j", "windows-31j"},
    Label{"ms_kanji", "windows-31j"},
    Label{"euc-jp", "EUC-JP"},
    Label{"iso-2022-jp", "ISO-2022-JP"},
    Label{"gbk", "GBK"},
    Label{"gb2312", "GBK"},
    Label{"x-gbk", "GBK"},
    Label{"gb18030", "GB18030"},
    Label{"big5", "Big5-HKSCS"},
    Label{"big5-hkscs", "Big5-HKSCS"},
    Label{"euc-kr", "windows-949"},
    Label{"ks_c_5601-1987", "windows-949"},
};

// Finds the converter for a charset label, ignoring case and outer whitespace: " Latin1 " gives
// "windows-1252". An unknown or empty label falls back to UTF-8. The result points to static text,
// so the caller may keep it after the label is gone.
std::string_view icu_name_for(std::string_view label) {
    const std::string l = ascii_lower(trim_ascii(label));
    for (const auto& e : kLabels)
        if (e.label == l) return e.icu;
    return "UTF-8";
}

// The charset parameter of a media type, or none when the value is not one.
std::optional<std::string> charset_of(std::string_view ct) {
    if (!net::is_plain_header_text(ct)) return std::nullopt;
    const auto semi = ct.find(';');
    const std::string_view type = trim_ascii(ct.substr(0, semi));
    // Both sides of the slash must be present: "text/" and "/html" are not media types, and their
    // parameters are not looked at.
    const auto slash = type.find('/');
    if (slash == std::string_view::npos || slash == 0 || slash + 1 == type.size()) return std::nullopt;
    if (semi == std::string_view::npos) return std::nullopt;
    std::string_view rest = ct.substr(semi + 1);
    while (!rest.empty()) {
        const auto next = rest.find(';');
        std::string_view param = trim_ascii(rest.substr(0, next));
        // The rest moves on before the checks below, so that a parameter skipped with `continue`
        // cannot be looked at again and loop forever.
        rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
        const auto eq = param.find('=');
        if (eq == std::string_view::npos) continue;
        if (ascii_lower(trim_ascii(param.substr(0, eq))) != "charset") continue;
        std::string_view value = trim_ascii(param.substr(eq + 1));
        // The size check keeps a single quote character from counting as both the opening and the
        // closing one.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
            value = value.substr(1, value.size() - 2);
        // The first charset parameter decides; later ones are not read.
        return std::string(value);
    }
    return std::nullopt;
}

// Converts bytes to UTF-8 through ICU. Every failure, from opening a converter to the conversion
// itself, falls back to reading the bytes as lossy UTF-8, so the caller always gets some text.
std::string decode_with(std::string_view icu, std::string_view bytes) {
    if (icu == "UTF-8") return utf8_lossy(bytes);
    UErrorCode status = U_ZERO_ERROR;
    UConverter* from = ucnv_open(std::string(icu).c_str(), &status);
    if (U_FAILURE(status) || !from) return utf8_lossy(bytes);
    status = U_ZERO_ERROR;
    UConverter* to = ucnv_open("UTF-8", &status);
    if (U_FAILURE(status) || !to) {
        ucnv_close(from);
        return utf8_lossy(bytes);
    }
    // One byte of a single-byte charset becomes at most 3 bytes of UTF-8, so 4 per byte leaves
    // room. Should it still run out, ICU reports an overflow, which counts as a failure below.
    std::string out(bytes.size() * 4 + 16, '\0');
    char* target = out.data();
    const char* source = bytes.data();
    status = U_ZERO_ERROR;
    // The null pivot arguments make ICU use its own intermediate buffer, which it allows only when
    // the whole input comes in one call; hence the flush flag. The call moves `target` to the end
    // of what it wrote, which gives the length for the resize.
    ucnv_convertEx(to, from, &target, out.data() + out.size(), &source, bytes.data() + bytes.size(), nullptr,
                   nullptr, nullptr, nullptr, true, true, &status);
    ucnv_close(from);
    ucnv_close(to);
    if (U_FAILURE(status)) return utf8_lossy(bytes);
    out.resize(static_cast<std::size_t>(target - out.data()));
    return out;
}

}  // namespace

// A byte order mark outranks the content type and is removed from the text. Without one the
// charset parameter decides, and without that the body is read as UTF-8.
std::string decode_body_text(std::string_view bytes, std::optional<std::string_view> content_type) {
    if (bytes.starts_with("\xEF\xBB\xBF")) return utf8_lossy(bytes.substr(3));
    if (bytes.starts_with("\xFF\xFE")) return decode_with("UTF-16LE", bytes.substr(2));
    if (bytes.starts_with("\xFE\xFF")) return decode_with("UTF-16BE", bytes.substr(2));
    std::string_view icu = "UTF-8";
    if (content_type)
        if (auto cs = charset_of(*content_type)) icu = icu_name_for(*cs);
    return decode_with(icu, bytes);
}

// Shortens text to at most `max` bytes and adds an ellipsis, whose 3 bytes come on top of the
// limit. "cafés" has 6 bytes; with a limit of 4 the cut would fall inside the "é", so it moves
// back to 3 and gives "caf…".
std::string cut_text(std::string_view text, std::size_t max) {
    if (text.size() <= max) return std::string(text);
    std::size_t n = max;
    // Back up to the start of the character that straddles the limit.
    while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::string out(text.substr(0, n));
    out += "\xE2\x80\xA6";
    return out;
}

}  // namespace mrm::agents::opencode
