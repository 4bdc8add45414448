/*
 * Keeps header fields in the order they were added, matches names without regard to ASCII case,
 * and zeroes values marked sensitive before set or clear drops them; the debug output masks them
 * too. The rest checks header text and turns a failing status into a NetError.
 */
#include "mrm/net/http_types.hpp"

#include <openssl/crypto.h>

namespace mrm::net {

bool iequals(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lo(a[i]) != lo(b[i])) return false;
    }
    return true;
}

// CR and LF are refused, so text that passes cannot begin a new header line.
bool is_plain_header_text(std::string_view v) noexcept {
    for (unsigned char c : v)
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    return true;
}

namespace {
void wipe(Header& h) noexcept {
    // Covers the capacity, not just the size, since bytes of an earlier, longer value may lie past
    // the end.
    if (h.sensitive && h.value.capacity() > 0) OPENSSL_cleanse(h.value.data(), h.value.capacity());
}
}  // namespace

Headers& Headers::set(std::string_view name, std::string_view value, bool sensitive) {
    std::erase_if(fields_, [&](Header& h) {
        if (!iequals(h.name, name)) return false;
        wipe(h);
        return true;
    });
    return add(name, value, sensitive);
}

Headers& Headers::add(std::string_view name, std::string_view value, bool sensitive) {
    fields_.push_back(Header{std::string(name), std::string(value), sensitive});
    return *this;
}

// The first of several matches wins, and the view is valid only while that field stays unmoved in
// the list.
std::optional<std::string_view> Headers::find(std::string_view name) const {
    for (const auto& h : fields_)
        if (iequals(h.name, name)) return std::string_view(h.value);
    return std::nullopt;
}

void Headers::clear() noexcept {
    for (auto& h : fields_) wipe(h);
    fields_.clear();
}

// Redirects are no error here: 304 gives nullopt, while 404 gives a Status error carrying a copy
// of the response.
std::optional<NetError> error_for_status(const HttpResponse& r) {
    if (r.status < 400) return std::nullopt;
    NetError e;
    e.kind = NetErrorKind::Status;
    e.phase = Phase::Exchange;
    e.message = "HTTP status " + std::to_string(r.status);
    e.response = r;
    return e;
}

void mrm_json_debug(json::DebugSink& s, const Headers& h) {
    s.open("[");
    for (const auto& f : h.fields()) {
        s.item();
        s.text(f.name);
        s.raw(": ");
        if (f.sensitive)
            s.raw("***");
        else
            s.text(f.value);
    }
    s.close("]");
}

}  // namespace mrm::net
