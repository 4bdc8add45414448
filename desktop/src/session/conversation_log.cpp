/*
 * Appends typed prompts to a line log and keeps a small JSON list of sessions whose turn was open
 * or cut. The log is only ever appended to, while the list is read, changed in memory and replaced
 * whole. A change to the list goes through a queue: the caller leaves it under one mutex, and a
 * job holding a second one takes everything queued, applies it to what the file lists and answers
 * each caller. Reading and changing share the same limits on ids, words and list lengths, with the
 * oldest entries at the front and dropped first.
 */
#include "session/conversation_log.hpp"

#include "session/actor.hpp"
#include "settings/store.hpp"

#include <mrm/json.hpp>
#include <mrm/platform/file_read.hpp>
#include <mrm/rt/clock.hpp>
#include <mrm/rt/runtime.hpp>
#include <mrm/types/folder.hpp>

#include <algorithm>
#include <mutex>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace mrm::desktop::session {

namespace {

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::generic_category().message(errno);
}

// Closes the descriptor on every early return; -1 means there is nothing to close.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// A line feed inside the text comes out escaped by JSON, so the entry stays one physical line.
// Role "user", text "hi" and time 5 give {"role":"user","text":"hi","atMs":5} and a line feed.
std::string conversation_line(std::string_view role, std::string_view text, std::uint64_t at_ms) {
    std::string out;
    json::Writer w(out, json::Layout::Compact);
    w.begin_object();
    w.key("role");
    w.string(role);
    w.key("text");
    w.string(text);
    w.key("atMs");
    w.u64(at_ms);
    w.end_object();
    out.push_back('\n');
    return out;
}

std::expected<void, std::string> write_conversation_line(const std::filesystem::path& dir,
                                                         std::string_view line) {
    if (auto ready = settings::prepare_folder(dir, 2); !ready) return std::unexpected(ready.error());
    const auto path = dir / kConversationFile;
    // Opened for reading as well as appending, since the last byte is read back below.
    Fd f;
    // Non-blocking: a FIFO in the file's place must not hold the writer (it is refused below).
    f.fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (f.fd < 0) return std::unexpected(errno_text(("open " + path.string()).c_str()));
    struct stat st {};
    if (::fstat(f.fd, &st) != 0) return std::unexpected(errno_text("stat"));
    if (!S_ISREG(st.st_mode)) return std::unexpected(path.string() + " is not a regular file");
    std::string out;
    if (st.st_size > 0) {
        // A line cut short by an earlier failure is ended first, so the new
        // line stands on its own. Read on the descriptor checked above, never a second open of
        // the name that something else may stand at by now.
        char last = '\n';
        // In a file of 10 bytes this reads the byte at offset 9. If that read fails, no line feed
        // is added and the line is still written.
        if (::pread(f.fd, &last, 1, st.st_size - 1) == 1 && last != '\n') out.push_back('\n');
    }
    // The line feed and the line share one buffer, so they normally reach the file in a single
    // write.
    out.append(line);
    std::string_view rest = out;
    while (!rest.empty()) {
        // A write may take only part of the buffer: after 3 of 10 bytes the loop goes on with the
        // other 7. If a later write then fails, the part already written stays in the file, and
        // the next call ends it with a line feed.
        const ssize_t n = ::write(f.fd, rest.data(), rest.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno_text("write"));
        }
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    // The exchange leaves -1 behind, so the destructor does not close the same number again.
    // Closing by hand lets an error that only shows at close reach the caller.
    if (::close(std::exchange(f.fd, -1)) != 0) return std::unexpected(errno_text("close"));
    return {};
}

std::expected<void, std::string> append_conversation(const std::filesystem::path& dir, std::string_view role,
                                                     std::string_view text, std::uint64_t at_ms) {
    return write_conversation_line(dir, conversation_line(role, text, at_ms));
}

namespace {

// Applied both when the file is read and when a change is made, so an id accepted into the list is
// also accepted when it is read back.
bool session_id_fits(std::string_view id) {
    return !id.empty() && id.size() <= 256 && !types::has_control(id);
}

// A cut reply's words as the engine keeps them: one line, a few hundred bytes at most.
bool cut_words_fit(std::string_view words) {
    return !words.empty() && words.size() <= 512 && !types::has_control(words);
}

// Relies on the newest entry being last: with 18 entries and a limit of 16, the first two go.
template <class T>
void keep_newest(std::vector<T>& list, std::size_t most) {
    if (list.size() > most) list.erase(list.begin(), list.end() - static_cast<std::ptrdiff_t>(most));
}

}  // namespace

// The pointer leads into `cut` and holds only until that vector changes; null when the session has
// no entry.
const OpenTurns::Cut* OpenTurns::cut_of(std::string_view session_id) const {
    auto it = std::ranges::find(cut, session_id, &Cut::session_id);
    return it == cut.end() ? nullptr : &*it;
}

namespace {

// `damaged` decides what a change may do with the file: one that read as something else is moved
// aside and replaced, one that could not be read is left alone and the change fails.
struct Unread {
    std::string why;
    bool damaged = false;  // read, but not a list (or too large for one); else it could not be read
};

// What the file lists, or why it lists nothing.
std::expected<OpenTurns, Unread> read_listed(const std::filesystem::path& dir) {
    OpenTurns out;
    auto bytes = platform::files::read_if_present(dir / kOpenTurnsFile,
                                                  {.limit = kMaxOpenTurnsBytes, .follow_link = false});
    if (!bytes)
        return std::unexpected(
            Unread{bytes.error().reason(), bytes.error().kind == platform::files::ReadError::Kind::TooLarge});
    // A missing or empty file is an empty list, not an error, so the first change can create it.
    if (!*bytes || (*bytes)->empty()) return out;
    auto doc = json::parse(**bytes);
    if (!doc) return std::unexpected(Unread{doc.error().message(), true});
    if (!doc->is_object()) return std::unexpected(Unread{"not an object", true});
    // Gives a pointer into the parsed document, good while `doc` lives, or null for an entry to be
    // skipped.
    auto session_of = [](const json::Value& entry) -> const std::string* {
        if (!entry.is_object()) return nullptr;
        auto id = entry.find("sessionId");
        if (id == entry.end() || !id->is_string()) return nullptr;
        const auto& text = id->get_ref<const std::string&>();
        return session_id_fits(text) ? &text : nullptr;
    };
    // A missing "open", or one that is not an array, leaves that list empty without failing the
    // whole read. Of repeated ids the first is kept.
    if (auto open = doc->find("open"); open != doc->end() && open->is_array()) {
        for (const auto& entry : *open)
            if (const auto* id = session_of(entry); id && std::ranges::find(out.open, *id) == out.open.end())
                out.open.push_back(*id);
        keep_newest(out.open, kMaxOpenTurns);
    }
    if (auto cut = doc->find("cut"); cut != doc->end() && cut->is_array()) {
        const auto words_of = [](const json::Value& entry, const char* key) {
            std::vector<std::string> words;
            auto list = entry.find(key);
            if (list == entry.end() || !list->is_array()) return words;
            for (const auto& r : *list)
                if (r.is_string() && cut_words_fit(r.get_ref<const std::string&>()))
                    words.push_back(r.get<std::string>());
            keep_newest(words, kMaxCutReplies);
            return words;
        };
        for (const auto& entry : *cut) {
            const auto* id = session_of(entry);
            // The first entry for a session wins; later ones with the same id are ignored.
            if (!id || out.cut_of(*id)) continue;
            OpenTurns::Cut kept{*id, words_of(entry, "replies"), words_of(entry, "prompts")};
            // An entry whose words were all missing or unfit says nothing, so it is dropped before
            // the limit is applied and takes no place from another session.
            if (!kept.replies.empty() || !kept.prompts.empty()) out.cut.push_back(std::move(kept));
        }
        keep_newest(out.cut, kMaxOpenTurns);
    }
    return out;
}

}  // namespace

// Turns both kinds of failure into an empty list. Code that goes on to write must use read_listed
// instead, or it would overwrite a file it merely failed to read.
OpenTurns read_open_turns(const std::filesystem::path& dir) {
    auto listed = read_listed(dir);
    return listed ? std::move(*listed) : OpenTurns{};
}

// A change carrying cut words touches only `cut`, and its `open` flag is not looked at; with both
// kinds of words set, the reply is the one taken. Checks come before any edit, so a false return
// leaves `turns` as it was.
bool apply_open_turn_change(OpenTurns& turns, const OpenTurnChange& change) {
    if (!session_id_fits(change.session_id)) return false;
    if (const auto& words = change.cut_reply ? change.cut_reply : change.cut_prompt) {
        if (!cut_words_fit(*words)) return false;
        auto it = std::ranges::find(turns.cut, change.session_id, &OpenTurns::Cut::session_id);
        // The entry is taken out and later pushed at the end, which makes its session the newest
        // and the last to be dropped. The moved-from element has to be erased before that, or the
        // session would be listed twice.
        OpenTurns::Cut entry =
            it == turns.cut.end() ? OpenTurns::Cut{change.session_id, {}, {}} : std::move(*it);
        if (it != turns.cut.end()) turns.cut.erase(it);
        auto& list = change.cut_reply ? entry.replies : entry.prompts;
        // Words already listed move to the end instead of repeating: [a, b] with a again becomes
        // [b, a].
        std::erase(list, *words);
        list.push_back(*words);
        keep_newest(list, kMaxCutReplies);
        turns.cut.push_back(std::move(entry));
        keep_newest(turns.cut, kMaxOpenTurns);
        return true;
    }
    // Erasing first keeps an id unique and makes a reopened session the newest. Taking off a
    // session that is not listed changes nothing and still counts as success.
    std::erase(turns.open, change.session_id);
    if (change.open) turns.open.push_back(change.session_id);
    keep_newest(turns.open, kMaxOpenTurns);
    return true;
}

namespace {

std::string open_turns_text(const OpenTurns& turns) {
    std::string text;
    json::Writer w(text, json::Layout::Compact);
    w.begin_object();
    w.key("open");
    w.begin_array();
    for (const auto& id : turns.open) {
        w.begin_object();
        w.key("sessionId");
        w.string(id);
        w.end_object();
    }
    w.end_array();
    // "cut" and, below, "prompts" are written only when they hold something; the reader takes a
    // missing key as an empty list.
    if (!turns.cut.empty()) {
        w.key("cut");
        w.begin_array();
        for (const auto& entry : turns.cut) {
            w.begin_object();
            w.key("sessionId");
            w.string(entry.session_id);
            w.key("replies");
            w.begin_array();
            for (const auto& r : entry.replies) w.string(r);
            w.end_array();
            if (!entry.prompts.empty()) {
                w.key("prompts");
                w.begin_array();
                for (const auto& r : entry.prompts) w.string(r);
                w.end_array();
            }
            w.end_object();
        }
        w.end_array();
    }
    w.end_object();
    text.push_back('\n');
    return text;
}

}  // namespace

std::expected<void, std::string> write_open_turns(const std::filesystem::path& dir, const OpenTurns& turns) {
    if (auto ready = settings::prepare_folder(dir, 2); !ready) return std::unexpected(ready.error());
    // Long ids and words escaped twice their length can outgrow what the reader takes, which would
    // then list nothing: the oldest sessions' cut words go first, then the oldest open turns.
    auto text = open_turns_text(turns);
    if (text.size() > kMaxOpenTurnsBytes) {
        auto kept = turns;
        // Works on a copy, so the caller's list keeps what is dropped here. The text is built
        // again after each removal because its size depends on escaping. The loop ends at the
        // latest with both lists empty, which is 12 bytes.
        while (text.size() > kMaxOpenTurnsBytes && !(kept.cut.empty() && kept.open.empty())) {
            if (!kept.cut.empty())
                kept.cut.erase(kept.cut.begin());
            else
                kept.open.erase(kept.open.begin());
            text = open_turns_text(kept);
        }
    }
    return settings::write_file_atomic(dir / kOpenTurnsFile, text);
}

std::expected<void, std::string> change_open_turns(const std::filesystem::path& dir,
                                                   std::span<const OpenTurnChange> changes) {
    const auto file = dir / kOpenTurnsFile;
    auto listed = read_listed(dir);
    if (!listed) {
        // Whatever stands there is kept: moved aside when it read as something else, else left.
        if (!listed.error().damaged)
            return std::unexpected(std::string(kOpenTurnsFile) + " is left as it is (" + listed.error().why +
                                   ")");
        auto trouble = settings::set_aside(file, rt::WallClock::now());
        // If the damaged file could not be put aside, the change stops here, before anything is
        // written over it.
        if (auto refused = trouble.refusal(file)) return std::unexpected(std::move(*refused));
        session_log.warn("open turns file does not read; moved aside", log::kv("error", listed.error().why),
                         log::kv("copy", trouble.kept_copy->string()));
        listed = OpenTurns{};
    }
    auto turns = std::move(*listed);
    const auto before = turns;
    bool all_fit = true;
    // The call stands left of `&&` so that changes after a refused one are still applied.
    for (const auto& c : changes) all_fit = apply_open_turn_change(turns, c) && all_fit;
    // An unchanged list costs no write. A write error is returned ahead of the complaint about an
    // unfit change.
    if (turns != before)
        if (auto written = write_open_turns(dir, turns); !written) return written;
    if (!all_fit) return std::unexpected("not a session id");
    return {};
}

// Held by shared pointer because queued jobs may outlive the writer. Where both mutexes are
// needed, `file_mu` is taken first and `mu` inside it. flush expects its caller to hold `file_mu`.
struct OpenTurnsWriter::Shared {
    std::filesystem::path dir;
    std::mutex mu;  // guards `waiting` and `acks`
    std::vector<OpenTurnChange> waiting;
    std::vector<rt::OneshotSender<bool>> acks;
    std::mutex file_mu;  // one job at a file at a time; guards `failing`
    bool failing = false;

    // Every change waiting, read into the file in the order asked.
    void flush() {
        std::vector<OpenTurnChange> taken;
        std::vector<rt::OneshotSender<bool>> answers;
        {
            // `mu` is held only for the swaps, so a caller queuing a change does not wait for the
            // disk.
            std::lock_guard lock(mu);
            taken.swap(waiting);
            answers.swap(acks);
        }
        // An earlier job may already have taken this job's change and answered it.
        if (taken.empty()) return;
        auto written = change_open_turns(dir, taken);
        if (written)
            failing = false;
        else if (!std::exchange(failing, true))
            session_log.warn("open turn not recorded", log::kv("error", written.error()));
        // The batch has one result, and every caller in it gets that same answer.
        for (auto& a : answers) (void)a.send(written.has_value());
    }
};

OpenTurnsWriter::OpenTurnsWriter(const rt::Runtime* runtime, std::filesystem::path dir)
    : runtime_(runtime), shared_(std::make_shared<Shared>()) {
    shared_->dir = std::move(dir);
}

rt::OneshotReceiver<bool> OpenTurnsWriter::change(OpenTurnChange change) const {
    auto [ack, answer] = rt::oneshot<bool>();
    {
        // The change and its answer go in under one lock, so a flush takes both or neither.
        std::lock_guard lock(shared_->mu);
        shared_->waiting.push_back(std::move(change));
        shared_->acks.push_back(std::move(ack));
    }
    // `file_mu` is locked before the queue is emptied. Otherwise a job could take an early batch,
    // be overtaken by one with a later batch, and write the older state last.
    auto job = [shared = shared_] {
        std::lock_guard lock(shared->file_mu);
        shared->flush();
    };
    // Without a runtime the job runs here, blocking the caller, and the answer is ready on return.
    if (runtime_)
        runtime_->post_blocking(std::move(job));
    else
        job();
    return std::move(answer);
}

// One lock spans the flush and the read, so no job of this writer can change the file in between.
// If the flush fails, the result is what the file lists without those changes.
OpenTurns OpenTurnsWriter::read_through() const {
    std::lock_guard lock(shared_->file_mu);
    shared_->flush();
    return read_open_turns(shared_->dir);
}

}  // namespace mrm::desktop::session
