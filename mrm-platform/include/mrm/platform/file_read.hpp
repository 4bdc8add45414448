#pragma once
// The bounded whole-file reader, a library of its own (mrm_file_read) with nothing but POSIX calls:
// the libraries that must not link the runtime (Kiro's session store) read through it without the
// rest of the OS helpers, so the fuzz tree still compiles no Asio.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace mrm::platform::files {

struct ReadOptions {
    std::size_t limit = 0;    // bytes; a bigger file is refused whole
    bool follow_link = true;  // false: a symbolic link at the name is refused as not a regular file
};

struct ReadError {
    enum class Kind : std::uint8_t {
        Missing,     // nothing at the name
        NotRegular,  // a folder, a FIFO, a device, a socket (or a link, when links are not followed)
        TooLarge,    // more than the limit
        Failed,      // the system refused the open or a read
    };
    Kind kind = Kind::Failed;
    std::filesystem::path path;
    std::error_code error;  // Missing and Failed: the system's error
    unsigned type = 0;      // NotRegular: the file-type bits (S_IFMT) of what stands there
    std::size_t limit = 0;  // TooLarge

    [[nodiscard]] bool missing() const { return kind == Kind::Missing; }
    /// NotRegular: "a folder", "a named pipe (FIFO)", "a socket", "a device", "a symbolic link" or
    /// "something other than a file".
    [[nodiscard]] std::string_view what_stands() const;
    /// The system's text; "it is not a regular file"; "larger than <limit> bytes".
    [[nodiscard]] std::string reason() const;
    /// "cannot read <path>: <reason>"
    [[nodiscard]] std::string text() const;
};

/// The whole of a regular file of at most `options.limit` bytes. The open never blocks, so a FIFO
/// or a device in the file's place fails at once, and no more than the limit is ever held, even of
/// a file that grows while it is read.
std::expected<std::string, ReadError> read_whole(const std::filesystem::path& file, ReadOptions options);

/// The same, with none for a missing file.
std::expected<std::optional<std::string>, ReadError> read_if_present(const std::filesystem::path& file,
                                                                     ReadOptions options);

}  // namespace mrm::platform::files
