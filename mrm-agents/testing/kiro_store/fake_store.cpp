/*
 * Writes a fake session store under a fresh temporary directory and fakes the process lookups that
 * go with it. The store creates the directory, makes sessions inside it and deletes everything
 * when destroyed. A session holds only paths and names, so it should not write after its store is
 * gone: write_file would create the folders anew and nobody would remove them. Session calls
 * return the session itself and can be chained.
 */
#include "fake_store.hpp"

#include <stdlib.h>

#include <fstream>
#include <stdexcept>

#include <mrm/json.hpp>

namespace mrm::agents::testing {

namespace {

void write_file(const fs::path& p, std::string_view bytes, std::ios::openmode mode = std::ios::trunc) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::out | mode);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // One check after the write also covers a failed open, because writing to an unopened stream
    // sets its error state.
    if (!out) throw std::runtime_error("fake store: cannot write " + p.string());
}

std::string json_str(std::string_view s) {
    return json::to_json(std::string(s));
}

}  // namespace

std::string kiro_line(std::string_view id, std::string_view type, std::string_view fields) {
    // `fields` is pasted in unchecked. Type "user" with fields "a":1 ends in
    // "payload":{"type":"user","a":1}}.
    std::string out = "{\"id\":" + json_str(id) +
                      ",\"timestamp\":\"2026-12-17T08:00:00.000Z\",\"payload\":{\"type\":" + json_str(type);
    if (!fields.empty()) out += "," + std::string(fields);
    return out + "}}";
}

// Rewrites the whole file, so members from an earlier call are gone unless passed again.
FakeKiroSession& FakeKiroSession::meta(std::string_view members) {
    std::string ws = "[";
    for (std::size_t i = 0; i < workspaces_.size(); ++i) ws += (i ? "," : "") + json_str(workspaces_[i]);
    ws += "]";
    std::string body = "{\"id\":" + json_str(name_) + ",\"workspacePaths\":" + ws;
    if (!members.empty()) body += "," + std::string(members);
    write_file(dir_ / "session.json", body + "}");
    return *this;
}

FakeKiroSession& FakeKiroSession::lock(std::uint32_t pid, std::optional<std::string> started_at) {
    std::string body = "{\"pid\":" + std::to_string(pid);
    if (started_at) body += ",\"started_at\":" + json_str(*started_at);
    write_file(dir_ / ".lock", body + "}");
    return *this;
}

FakeKiroSession& FakeKiroSession::append(std::string_view bytes) {
    write_file(messages(), bytes, std::ios::app);
    return *this;
}

FakeKiroSession& FakeKiroSession::record(std::string_view id, std::string_view type,
                                         std::string_view fields) {
    return append(kiro_line(id, type, fields) + "\n");
}

// Belongs after the writes, since a later write renews the file's time.
FakeKiroSession& FakeKiroSession::modified(std::chrono::system_clock::time_point t) {
    const auto ft = std::chrono::file_clock::from_sys(t);
    for (const char* f : {"session.json", "messages.jsonl"}) {
        std::error_code ec;
        if (fs::exists(dir_ / f, ec)) fs::last_write_time(dir_ / f, ft);
    }
    return *this;
}

FakeKiroStore::FakeKiroStore() {
    const char* tmp = std::getenv("TMPDIR");
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/mrm-kiro-XXXXXX";
    // mkdtemp replaces the X characters in place, so the path is only final, and copied to root_,
    // after this call.
    if (!::mkdtemp(tmpl.data())) throw std::runtime_error("fake store: mkdtemp failed");
    root_ = tmpl;
    fs::create_directories(home() / "sessions");
    fs::create_directories(markers());
}

FakeKiroStore::~FakeKiroStore() {
    std::error_code ec;
    // The error_code overload reports failure without throwing, which a destructor must not do.
    fs::remove_all(root_, ec);
}

FakeKiroSession FakeKiroStore::session(const std::vector<std::string>& workspaces, std::string name) {
    // The folder comes from kiro's own path and hash functions, not from a copy of their rules.
    // The path is built before `name` is moved into the session.
    const auto dir = kiro::sessions_dir(home()) / kiro::hashes_of_strings(workspaces) / name;
    fs::create_directories(dir);
    FakeKiroSession s(dir, std::move(name));
    s.workspaces_ = workspaces;
    return s;
}

void FakeKiroStore::turn_marker(std::uint32_t pid, std::int64_t n, std::optional<std::string> content) {
    write_file(markers() / (std::to_string(pid) + "-" + std::to_string(n) + ".json"), content.value_or(""));
}

kiro::ProcessProbe fake_probe(std::vector<FakeProcess> processes) {
    kiro::ProcessProbe probe;
    // Both lambdas hold their own copy of the list, so the probe does not depend on the argument's
    // lifetime. The first entry with the pid wins; an unknown pid gives none.
    probe.image_name = [processes](std::uint32_t pid) -> std::optional<std::string> {
        for (const auto& p : processes)
            if (p.pid == pid) return p.image;
        return std::nullopt;
    };
    probe.start_ms = [processes](std::uint32_t pid) -> std::optional<std::int64_t> {
        for (const auto& p : processes)
            if (p.pid == pid) return p.start_ms;
        return std::nullopt;
    };
    return probe;
}

}  // namespace mrm::agents::testing
