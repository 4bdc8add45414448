// fake-model-server SCRIPT.json: the scripted model (model_server.hpp) as a program of its own, for
// tests that start processes. Prints "listening <base url>" on one line, then serves until its
// standard input ends.
#include <iostream>
#include <stdexcept>
#include <string>

#include "model_server.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fake-model-server SCRIPT.json\n";
        return 2;
    }
    try {
        auto server = mrm::agents::testing::ModelServer::from_file(argv[1]);
        std::cout << "listening " << server.base_url() << std::endl;
        for (std::string line; std::getline(std::cin, line);) {
        }
    } catch (const std::exception& e) {
        std::cerr << "fake-model-server: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
