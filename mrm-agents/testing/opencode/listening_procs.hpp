/*
 * Writes a small /proc look-alike under a chosen root, one directory per process. The socket inode
 * ties the parts together: a link in `fd` names it and a row in `net/tcp` repeats it beside the
 * port, so a reader can go from port to process.
 */
#pragma once
// A proc file system of our own making, for finding OpenCode servers that run without a
// service.json: processes with a command name, a start time, an environment and loopback ports
// they listen on.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace mrm::agents::opencode::testing {

class ListeningProcs {
  public:
    explicit ListeningProcs(std::filesystem::path root) : root_(std::move(root)) {
        put(root_ / "stat", "btime 1700000000\n");
    }
    void add(std::uint32_t pid, const std::string& comm, std::uint64_t start,
             std::vector<std::uint16_t> ports, std::string environ = {}) {
        const auto dir = root_ / std::to_string(pid);
        std::string stat = std::to_string(pid) + " (" + comm + ") S 1";
        // Fields 1 to 4 are already there; 17 zeros fill 5 to 21, which makes the start time field
        // 22.
        for (int field = 5; field <= 21; ++field) stat += " 0";
        put(dir / "stat", stat + " " + std::to_string(start) + " 0 0\n");
        put(dir / "environ", environ);
        std::string tcp = "  sl  local_address rem_address   st\n";
        std::filesystem::create_directories(dir / "fd");
        for (std::size_t i = 0; i < ports.size(); ++i) {
            // Pid 42 gets 4200, 4201 and so on, distinct between processes while each has at most
            // 100 ports.
            const auto inode = std::to_string(pid * 100 + i);
            // Creating an existing link throws, so `remove` a pid with ports before adding it
            // again.
            std::filesystem::create_symlink("socket:[" + inode + "]", dir / "fd" / std::to_string(i + 3));
            char local[16];
            std::snprintf(local, sizeof local, "0100007F:%04X", ports[i]);
            tcp += "   " + std::to_string(i) + ": " + local +
                   " 00000000:0000 0A 00000000:00000000 00:00000000 00000000 1000 0 " + inode + " 1\n";
        }
        put(dir / "net" / "tcp", tcp);
    }
    void remove(std::uint32_t pid) { std::filesystem::remove_all(root_ / std::to_string(pid)); }
    const std::filesystem::path& root() const { return root_; }

  private:
    static void put(const std::filesystem::path& p, std::string_view text) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    std::filesystem::path root_;
};

}  // namespace mrm::agents::opencode::testing
