#pragma once
// Reading a conversation dump in the real-peer tests: how often a text occurs, and the spoken lines.
#include <cstddef>
#include <regex>
#include <string>
#include <vector>

namespace mrm::agents::testing {

inline std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
    return n;
}

// The lines a dump speaks, in order.
inline std::vector<std::string> spoken(const std::string& dump) {
    static const std::regex line(R"re(Speak u\d+ \w+ "((?:[^"\\]|\\.)*)")re");
    std::vector<std::string> out;
    for (std::sregex_iterator it(dump.begin(), dump.end(), line), end; it != end; ++it)
        if (!(*it)[1].str().empty()) out.push_back((*it)[1].str());
    return out;
}

}  // namespace mrm::agents::testing
