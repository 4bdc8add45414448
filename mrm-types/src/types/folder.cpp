#include "mrm/types/folder.hpp"

namespace mrm::types {

bool has_control(std::string_view s) noexcept {
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // U+0080 to U+009F; a stray 0xC2 at the end is no character.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;
    }
    return false;
}

std::expected<void, std::string> validate_folder(std::string_view folder) {
    static const std::string kErr = "folder must be an absolute path";
    // Each refusal says what is wrong with the folder.
    if (folder.size() > 1024) return std::unexpected(std::string("folder is longer than 1024 bytes"));
    if (has_control(folder)) return std::unexpected(std::string("folder must not hold control characters"));
    if (folder.empty() || folder.front() != '/') return std::unexpected(kErr);
    // Normalised: no empty, "." or ".." component (a single trailing slash only for "/").
    if (folder == "/") return {};
    std::string_view rest = folder.substr(1);
    while (true) {
        auto end = rest.find('/');
        std::string_view part = rest.substr(0, end);
        if (part.empty() || part == "." || part == "..") return std::unexpected(kErr);
        if (end == std::string_view::npos) break;
        rest = rest.substr(end + 1);
    }
    return {};
}

}  // namespace mrm::types
