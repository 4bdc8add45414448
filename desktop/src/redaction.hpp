// What the diagnostics export must never carry, even after it is gone from the keyring: every
// Deepgram key this installation has held, remembered by print only. A print is the key's length,
// a rolling hash that finds where it may stand in a text, and a salted SHA-256 digest that
// confirms it; the key itself is never written anywhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::desktop::redaction {

struct KeyPrint {
    std::uint32_t length = 0;
    std::uint64_t roll = 0;  // the rolling hash of the key's bytes
    std::string digest;      // SHA-256 of salt and key, lowercase hex
    friend bool operator==(KeyPrint const&, KeyPrint const&) = default;
};

struct Book {
    std::string salt;  // 16 random bytes as hex, fixed for the installation
    std::vector<KeyPrint> keys;
};

// The book keeps the prints of this many keys, the newest.
inline constexpr std::size_t kMaxPrints = 32;
inline constexpr std::string_view kFileName = "key-prints.json";

// A new book with a fresh salt.
Book fresh_book();
KeyPrint print_of(Book const& book, std::string_view key);
// Adds the key's print unless it is there; the oldest go beyond kMaxPrints. True when it changed.
bool note(Book& book, std::string_view key);
// Every stretch of `text` that is one of the book's keys becomes `with`.
void redact(std::string& text, Book const& book, std::string_view with);

struct LoadError {
    std::string text;
    bool damaged = false;  // read, but not a book (or too large for one); else it could not be read
};
// The book in `file`: none when there is no file.
std::expected<std::optional<Book>, LoadError> load(std::filesystem::path const& file);
std::expected<void, std::string> save(std::filesystem::path const& file, Book const& book);

// The installation's book on disk, shared by the commands that store, clear and export. Blocking:
// call it on the blocking pool. A damaged book is moved aside (key-prints.json.broken-<ms>) and a
// new one started; one that cannot be read (or moved) is never saved over in this run: the prints
// of this run's keys are then kept in memory only.
class KeyPrints {
  public:
    explicit KeyPrints(std::filesystem::path file) : file_(std::move(file)) {}
    // Remembers the key's print; a failure to save, or a book left as it is, is logged and returned.
    std::expected<void, std::string> remember(std::string_view key);
    // Every print remembered so far (a book that could not be read counts as empty).
    Book book();

  private:
    Book& loaded();
    std::mutex mu_;
    std::filesystem::path file_;
    std::optional<Book> book_;
    std::optional<std::string> held_;  // why the file on disk is never saved over
};

}  // namespace mrm::desktop::redaction
