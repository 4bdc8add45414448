// murmel: the desktop program.
#include "app/program.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    mrm::desktop::app::ProgramOptions o;
    o.argv.assign(argv, argv + argc);
    return mrm::desktop::app::run(std::move(o));
}
