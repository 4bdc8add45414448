/*
 * Gives tests a scratch folder that is deleted with its scope, and one-call writing and reading of
 * files.
 */
#pragma once
// Temporary folders and files for the platform tests.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace mrm::platform::test_support {

struct TempDir {
    std::filesystem::path path;
    TempDir() {
        // mkdtemp overwrites the X's in place, so it needs a writable buffer.
        std::string tmpl = (std::filesystem::temp_directory_path() / "mrm-platform-XXXXXX").string();
        path = ::mkdtemp(tmpl.data());
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir() {
        // The error_code overload keeps a failed cleanup from throwing out of the destructor.
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

inline void write_file(const std::filesystem::path& p, const std::string& text,
                       std::filesystem::perms perms = std::filesystem::perms::owner_read |
                                                      std::filesystem::perms::owner_write) {
    std::filesystem::create_directories(p.parent_path());
    // The unnamed stream closes here, before the mode is set.
    std::ofstream(p, std::ios::binary) << text;
    std::filesystem::permissions(p, perms);
}

inline std::string read_file(const std::filesystem::path& p) {
    // A missing file reads as empty text.
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace mrm::platform::test_support
