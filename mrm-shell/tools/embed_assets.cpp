// mrm-embed-assets: turns a built front end folder into the compiled-in asset table.
//   mrm-embed-assets <dist folder> <out.cpp> <out.S> <out.blob>
// Every file is Brotli-compressed into one blob that the assembly file includes with .incbin;
// the C++ file holds the sorted table (path, offset, sizes, content type) and the SHA-256
// script-source digests. Files are visited in byte order of their paths and compressed with fixed
// settings, so the same folder always gives the same output.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

[[noreturn]] void fail(std::string const& what) {
    std::fprintf(stderr, "mrm-embed-assets: %s\n", what.c_str());
    std::exit(1);
}

std::string read_all(fs::path const& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) fail("cannot read " + p.string());
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_if_changed(fs::path const& p, std::string const& text) {
    std::error_code ec;
    if (fs::exists(p, ec)) {
        if (read_all(p) == text) return;
    }
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    if (!out || !out.write(text.data(), static_cast<std::streamsize>(text.size())))
        fail("cannot write " + p.string());
}

std::string brotli(std::string const& in) {
    std::size_t cap = BrotliEncoderMaxCompressedSize(in.size());
    if (cap == 0) cap = in.size() + 1024;
    std::string out(cap, '\0');
    std::size_t n = out.size();
    // Quality 11 is slow on the large grammar modules; 9 with a 4 MiB window is within a few
    // per cent of it at a fraction of the time.
    if (!BrotliEncoderCompress(9, 22, BROTLI_MODE_GENERIC, in.size(),
                               reinterpret_cast<uint8_t const*>(in.data()), &n,
                               reinterpret_cast<uint8_t*>(out.data())))
        fail("brotli compression failed");
    out.resize(n);
    return out;
}

std::string sha256_base64(std::string const& in) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (!EVP_Digest(in.data(), in.size(), md, &len, EVP_sha256(), nullptr)) fail("sha256 failed");
    std::string out(((len + 2) / 3) * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, static_cast<int>(len));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string content_type(std::string_view path) {
    auto ends = [&](std::string_view s) { return path.ends_with(s); };
    if (ends(".html")) return "text/html; charset=utf-8";
    if (ends(".js") || ends(".mjs")) return "text/javascript; charset=utf-8";
    if (ends(".css")) return "text/css; charset=utf-8";
    if (ends(".json") || ends(".map")) return "application/json";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".png")) return "image/png";
    if (ends(".ico")) return "image/x-icon";
    if (ends(".woff2")) return "font/woff2";
    if (ends(".woff")) return "font/woff";
    if (ends(".wasm")) return "application/wasm";
    if (ends(".txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

std::string c_string(std::string_view s) {
    std::string out = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') out += '\\';
        if (static_cast<unsigned char>(c) < 0x20) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\%03o", static_cast<unsigned char>(c));
            out += buf;
            continue;
        }
        out += c;
    }
    return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fputs("usage: mrm-embed-assets <dist folder> <out.cpp> <out.S> <out.blob>\n", stderr);
        return 2;
    }
    fs::path dist = argv[1];
    std::error_code ec;
    for (char const* page : {"index.html", "widget.html"})
        if (!fs::is_regular_file(dist / page, ec))
            fail("the built front end has no " + std::string(page) + " in " + dist.string() +
                 " (build it with `npx vite build` in app/)");

    struct Entry {
        std::string path;
        std::string type;
        std::size_t offset = 0;
        std::size_t size = 0;
        std::size_t raw = 0;
    };
    std::vector<Entry> entries;
    std::vector<std::string> digests;
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(dist, ec);
         !ec && it != fs::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) files.push_back(it->path());
    if (ec) fail("cannot list " + dist.string() + ": " + ec.message());

    std::vector<std::pair<std::string, fs::path>> keyed;
    for (auto const& f : files) {
        std::string key = "/";
        key += fs::relative(f, dist).generic_string();
        keyed.emplace_back(std::move(key), f);
    }
    std::sort(keyed.begin(), keyed.end());

    std::string blob;
    for (auto const& [key, file] : keyed) {
        std::string raw = read_all(file);
        std::string packed = brotli(raw);
        Entry e{key, content_type(key), blob.size(), packed.size(), raw.size()};
        blob += packed;
        if (key.ends_with(".js") || key.ends_with(".mjs"))
            digests.push_back("'sha256-" + sha256_base64(raw) + "'");
        entries.push_back(std::move(e));
    }

    std::ostringstream cpp;
    cpp << "// Generated by mrm-embed-assets from the built front end; do not edit.\n"
           "#include <mrm/shell/assets.hpp>\n\n"
           "#include <cstddef>\n\n"
           "extern \"C\" unsigned char const mrm_shell_asset_blob[];\n\n"
           "namespace mrm::shell {\nnamespace {\n"
           "constexpr AssetEntry kEntries[] = {\n";
    for (auto const& e : entries)
        cpp << "    {" << c_string(e.path) << ", " << c_string(e.type) << ", " << e.offset << "u, " << e.size
            << "u, " << e.raw << "u},\n";
    cpp << "};\nconstexpr std::string_view kDigests[] = {\n";
    for (auto const& d : digests) cpp << "    " << c_string(d) << ",\n";
    if (digests.empty()) cpp << "    \"\",\n";
    cpp << "};\n}  // namespace\n\n"
           "AssetSet embedded_assets() {\n"
           "    return AssetSet(mrm_shell_asset_blob, kEntries, std::size(kEntries), kDigests, "
        << digests.size()
        << "u);\n"
           "}\n}  // namespace mrm::shell\n";

    std::string blob_path = fs::absolute(argv[4]).string();
    std::ostringstream as;
    as << "/* Generated by mrm-embed-assets; do not edit. */\n"
          "    .section .rodata\n"
          "    .global mrm_shell_asset_blob\n"
          "    .type mrm_shell_asset_blob, @object\n"
          "    .balign 16\n"
          "mrm_shell_asset_blob:\n"
          "    .incbin "
       << c_string(blob_path)
       << "\n"
          "    .byte 0\n"
          "    .section .note.GNU-stack,\"\",@progbits\n";

    write_if_changed(argv[4], blob);
    write_if_changed(argv[2], cpp.str());
    write_if_changed(argv[3], as.str());
    std::printf("mrm-embed-assets: %zu files, %zu bytes compressed, %zu script digests\n", entries.size(),
                blob.size(), digests.size());
    return 0;
}
