/*
 * Builds client TLS contexts that demand a verified peer and accept TLS 1.2 or later. make() sets
 * up a new one, system() creates one on first use and keeps it for the whole process, and
 * add_authority() extends what a context trusts.
 */
#include "mrm/net/tls.hpp"

#include <boost/asio/ssl/context.hpp>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

namespace mrm::net {

struct TlsContext::Impl {
    boost::asio::ssl::context ctx{boost::asio::ssl::context::tls_client};
};

std::expected<TlsContext, std::string> TlsContext::make() {
    TlsContext t;
    t.impl_ = std::make_shared<Impl>();
    auto& ctx = t.impl_->ctx;
    boost::system::error_code ec;
    ctx.set_options(boost::asio::ssl::context::default_workarounds | boost::asio::ssl::context::no_sslv2 |
                        boost::asio::ssl::context::no_sslv3 | boost::asio::ssl::context::no_tlsv1 |
                        boost::asio::ssl::context::no_tlsv1_1,
                    ec);
    // Each step runs only if the one before succeeded, so ec still holds the first failure at the
    // end.
    if (!ec) ctx.set_default_verify_paths(ec);
    if (!ec) ctx.set_verify_mode(boost::asio::ssl::verify_peer, ec);
    if (ec) return std::unexpected("tls setup: " + ec.message());
    return t;
}

const TlsContext& TlsContext::system() {
    static const TlsContext ctx = [] {
        auto c = make();
        // Without a context nothing can be verified; a client must not carry on unverified.
        if (!c) std::abort();
        return std::move(*c);
    }();
    return ctx;
}

std::expected<void, std::string> TlsContext::add_authority(std::string_view pem) {
    boost::system::error_code ec;
    // Adds to the default verify paths set in make() and does not replace them.
    impl_->ctx.add_certificate_authority(boost::asio::buffer(pem.data(), pem.size()), ec);
    if (ec) return std::unexpected("bad certificate authority: " + ec.message());
    return {};
}

// Points to the Boost ssl::context, not to OpenSSL's own SSL_CTX, so a caller must cast it back to
// that type. It stays valid only while impl_ is owned.
void* TlsContext::native() const noexcept {
    return &impl_->ctx;
}

}  // namespace mrm::net
