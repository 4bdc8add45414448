#pragma once
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "mrm/conv/regex.hpp"

namespace mrm::conv::risk::detail {

// A pattern that is part of the program; one that does not compile is a
// defect: the process ends with `what` on stderr.
inline regex::Regex compile_static(std::string_view pattern, const char* what) {
    std::string err;
    auto re = regex::Regex::try_compile(pattern, &err);
    if (!re) {
        std::fprintf(stderr, "fatal internal error: %s: %s\n", what, err.c_str());
        std::exit(101);
    }
    return std::move(*re);
}

}  // namespace mrm::conv::risk::detail
