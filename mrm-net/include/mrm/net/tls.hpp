#pragma once
// The TLS client context. Always verifying: the system store, peer verification, host-name
// checks and SNI; there is deliberately no way to turn verification off. Tests that talk to a
// server with a certificate made at test time add its authority to a context of their own.
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace mrm::net {

class TlsContext {
  public:
    // A fresh verifying context over the system store.
    static std::expected<TlsContext, std::string> make();
    // The process's shared context over the system store (built on first use).
    static const TlsContext& system();

    // Trusts one more certificate authority (PEM), beside the system store.
    std::expected<void, std::string> add_authority(std::string_view pem);

    // The boost::asio::ssl::context behind it (for the kit's own streams).
    [[nodiscard]] void* native() const noexcept;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace mrm::net
