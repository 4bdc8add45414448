/*
 * Hashes the text with OpenSSL and writes the first 8 of the 32 digest bytes, high half first, so
 * the byte 0xaf gives "af".
 */
#include "digest.hpp"

#include <openssl/evp.h>

#include <array>

namespace mrm::agents {

std::string sha256_hex16(std::string_view text) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
    unsigned int len = 0;
    EVP_Digest(text.data(), text.size(), md.data(), &len, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 8; ++i) {
        out += kHex[md[i] >> 4];
        out += kHex[md[i] & 15];
    }
    return out;
}

}  // namespace mrm::agents
