// The front end compiled into the program: a table from URL path to the file's bytes, most of
// them Brotli-compressed, and the script-source digests of every script module.
//
// No front-end file is read from disk at run time. `embedded_assets()` (library
// mrm_shell_assets, generated from the Vite build) is the program's set; tests build small sets
// of their own from plain bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace mrm::shell {

// One file of the generated table: its bytes are blob[offset, offset + size), Brotli-compressed
// to `raw` bytes.
struct AssetEntry {
    char const* path;
    char const* type;
    std::size_t offset;
    std::size_t size;
    std::size_t raw;
};

// A file as the server sends it.
struct Asset {
    std::string_view path;
    std::string_view type;
    std::string_view bytes;  // as stored
    bool brotli = false;     // bytes are Brotli-compressed
    std::size_t raw_size = 0;

    // The file's own bytes (decompressed when stored compressed); an error text when the stored
    // bytes do not decompress to their recorded size.
    [[nodiscard]] std::expected<std::string, std::string> decoded() const;
};

class AssetSet {
  public:
    // The generated form: entries point into `blob`, which lives as long as the program.
    AssetSet(unsigned char const* blob, AssetEntry const* entries, std::size_t count,
             std::string_view const* digests, std::size_t digest_count);

    struct File {
        std::string path;
        std::string type;
        std::string bytes;
    };
    // A set of plain files (tests); the digests of its scripts are computed here.
    static AssetSet from_files(std::vector<File> files);

    // By exact path ("/index.html", "/assets/x-1234abcd.js").
    [[nodiscard]] std::optional<Asset> find(std::string_view path) const;
    [[nodiscard]] std::size_t size() const { return assets_.size(); }
    // 'sha256-<base64>' of every script module, single quotes included.
    [[nodiscard]] std::span<std::string const> script_digests() const { return digests_; }

  private:
    AssetSet() = default;
    std::shared_ptr<std::vector<File>> owned_;  // the plain files of from_files
    std::vector<Asset> assets_;
    std::unordered_map<std::string_view, std::size_t> index_;
    std::vector<std::string> digests_;
};

// The built front end (defined in the generated mrm_shell_assets library).
AssetSet embedded_assets();

// 'sha256-<base64 of SHA-256>' of `bytes`, the form a policy's script-src lists.
std::string script_digest(std::string_view bytes);

}  // namespace mrm::shell
