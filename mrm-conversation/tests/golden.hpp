#pragma once
// Texts a test keeps in a file under testdata. MRM_UPDATE_GOLDEN=1 rewrites
// the file from what the code gives now, after an intended change.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace mrm::conv::testing {

// True when the file was rewritten from `got` (the test then has nothing to compare).
inline bool update_golden(const std::string& path, const std::string& got) {
    if (!std::getenv("MRM_UPDATE_GOLDEN")) return false;
    std::ofstream(path, std::ios::binary) << got;
    return true;
}

// Success when the file holds `got`; otherwise the first differing line, the
// line before it and the last "@" header above it, so a failure reads without
// a diff tool.
inline ::testing::AssertionResult same_as_golden(const std::string& path, const std::string& got) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return ::testing::AssertionFailure()
               << path << " is missing; run with MRM_UPDATE_GOLDEN=1 to write it";
    std::ostringstream file;
    file << in.rdbuf();
    std::istringstream a(file.str()), b(got);
    std::string la, lb, header, before;
    for (int n = 1;; ++n) {
        const bool ea = !std::getline(a, la), eb = !std::getline(b, lb);
        if (ea && eb) return ::testing::AssertionSuccess();
        if (ea || eb || la != lb) {
            return ::testing::AssertionFailure()
                   << path << " line " << n << (header.empty() ? "" : " (in " + header + ")")
                   << "\n  before: " << before << "\n  golden: " << (ea ? "<end>" : la)
                   << "\n  now:    " << (eb ? "<end>" : lb)
                   << "\nrun with MRM_UPDATE_GOLDEN=1 to accept the new text";
        }
        if (la.starts_with("@")) header = la;
        before = la;
    }
}

}  // namespace mrm::conv::testing
