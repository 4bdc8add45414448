// murmel-bindgen: writes the front end's typed bindings (app/src/bindings.ts).
//   murmel-bindgen <out.ts>          write the file
//   murmel-bindgen --check <file.ts> exit 1 when the file differs from a fresh run
#include <mrm/bindgen/ts.hpp>
#include <mrm/desktop/app/catalogue.hpp>

#include <fmt/format.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>

namespace {

// Exit code 2 is for a wrong command line, which lets a script tell it from 1, used for failures
// and for a stale file.
int usage() {
    std::fputs("usage: murmel-bindgen [--check] <bindings.ts>\n", stderr);
    return 2;
}

// First differing line, to say where a stale file went wrong.
std::string first_difference(std::string const& a, std::string const& b) {
    std::istringstream sa(a), sb(b);
    std::string la, lb;
    for (int line = 1;; ++line) {
        // Both texts advance before the comparison, so the two stay on the same line number even
        // when one ends first.
        bool ga = static_cast<bool>(std::getline(sa, la));
        bool gb = static_cast<bool>(std::getline(sb, lb));
        // getline drops the newline, so two unequal texts can still match line by line: "a" and
        // "a" plus a newline end up here.
        if (!ga && !gb) return "line endings differ";
        if (!ga || !gb || la != lb)
            return fmt::format("line {}:\n  committed: {}\n  generated: {}", line, ga ? la : "<end of file>",
                               gb ? lb : "<end of file>");
    }
}

// The catalogue the program builds at start-up, as the renderer takes it.
mrm::bindgen::Bindings application() {
    auto cat = mrm::desktop::app::application_catalogue();
    mrm::bindgen::Bindings b;
    b.types = std::move(cat.types);
    // The commands are moved out of the local catalogue, but its one error type is copied, because
    // each command needs it and a move would leave it emptied for the next.
    for (auto& c : cat.commands)
        b.commands.push_back({.name = std::move(c.name),
                              .doc = std::move(c.doc),
                              .params = std::move(c.params),
                              .result = std::move(c.result),
                              .error = cat.error});
    return b;
}

}  // namespace

int main(int argc, char** argv) {
    bool check = false;
    std::string path;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (arg == "--check")
            check = true;
        else if (path.empty() && !arg.starts_with("-"))
            path = arg;
        else
            return usage();
    }
    if (path.empty()) return usage();

    auto text = mrm::bindgen::render_typescript(application());
    if (!text) {
        fmt::print(stderr, "murmel-bindgen: {}\n", text.error().text);
        return 1;
    }
    if (check) {
        // Binary mode keeps the bytes as they are, so the comparison also sees differences in line
        // endings.
        std::ifstream in(path, std::ios::binary);
        if (!in) {
            fmt::print(stderr, "murmel-bindgen: cannot read {}\n", path);
            return 1;
        }
        std::string committed((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (committed != *text) {
            fmt::print(stderr,
                       "murmel-bindgen: {} is out of date; regenerate it with murmel-bindgen. First "
                       "difference at {}\n",
                       path, first_difference(committed, *text));
            return 1;
        }
        return 0;
    }
    // The text goes to a neighbouring file first and takes the real name only once complete, so a
    // failed write leaves the existing bindings as they were.
    std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << *text;
        // Flushing before the check brings a late write error, such as a full disk, into the
        // stream's state. The enclosing block then closes the file before it is renamed.
        out.flush();
        if (!out) {
            fmt::print(stderr, "murmel-bindgen: cannot write {}\n", tmp);
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), path.c_str()) != 0) {
        fmt::print(stderr, "murmel-bindgen: cannot replace {}\n", path);
        std::remove(tmp.c_str());
        return 1;
    }
    return 0;
}
