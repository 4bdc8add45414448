/*
 * Returns what `run` makes of the arguments after the program name.
 */
#include <string>
#include <vector>

#include "cli.hpp"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    return mrm::cli::run(args);
}
