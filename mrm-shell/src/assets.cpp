/*
 * Holds the files served to pages and finds them by path. A set comes either from a compiled-in
 * Brotli blob with ready digests or from files in memory, whose script digests are computed here.
 * Either way index_ maps a path to a position in assets_, and decoded gives the plain bytes.
 */
#include <mrm/shell/assets.hpp>

#include <brotli/decode.h>
#include <openssl/evp.h>

#include <utility>

namespace mrm::shell {

// n goes in as the buffer's capacity and comes back as the bytes written, so output shorter than
// raw_size also counts as damage.
std::expected<std::string, std::string> Asset::decoded() const {
    if (!brotli) return std::string(bytes);
    std::string out(raw_size, '\0');
    std::size_t n = out.size();
    auto rc = BrotliDecoderDecompress(bytes.size(), reinterpret_cast<uint8_t const*>(bytes.data()), &n,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || n != raw_size)
        return std::unexpected("the embedded file " + std::string(path) + " is damaged");
    return out;
}

// The bytes are views into `blob`, not copies, so it must outlive the set.
AssetSet::AssetSet(unsigned char const* blob, AssetEntry const* entries, std::size_t count,
                   std::string_view const* digests, std::size_t digest_count) {
    assets_.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        auto const& e = entries[i];
        assets_.push_back(Asset{e.path, e.type,
                                std::string_view(reinterpret_cast<char const*>(blob) + e.offset, e.size),
                                true, e.raw});
        index_.emplace(assets_.back().path, i);
    }
    for (std::size_t i = 0; i < digest_count; ++i) digests_.emplace_back(digests[i]);
}

AssetSet AssetSet::from_files(std::vector<File> files) {
    AssetSet set;
    // Moved into shared storage before any view is taken, so the views stay valid when the set is
    // returned or copied.
    set.owned_ = std::make_shared<std::vector<File>>(std::move(files));
    for (std::size_t i = 0; i < set.owned_->size(); ++i) {
        auto const& f = (*set.owned_)[i];
        set.assets_.push_back(Asset{f.path, f.type, f.bytes, false, f.bytes.size()});
        set.index_.emplace(set.assets_.back().path, i);
        if (f.path.ends_with(".js")) set.digests_.push_back(script_digest(f.bytes));
    }
    return set;
}

std::optional<Asset> AssetSet::find(std::string_view path) const {
    auto it = index_.find(path);
    if (it == index_.end()) return std::nullopt;
    return assets_[it->second];
}

std::string script_digest(std::string_view bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    // SHA-256 gives 32 bytes: (34 / 3) * 4 + 1 = 45, which is 44 characters and the terminating
    // NUL that EVP_EncodeBlock writes; the resize drops the NUL.
    std::string b64(((len + 2) / 3) * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), md, static_cast<int>(len));
    b64.resize(static_cast<std::size_t>(n));
    return "'sha256-" + b64 + "'";
}

}  // namespace mrm::shell
