// fake-speech-service --script FILE: the scriptable fake speech service as a program, so a whole
// murmel can run against it. Prints its WebSocket and HTTP bases (and, with TLS, writes the
// certificate a client must trust to --cert-out), then serves until stdin closes or a signal.
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <pthread.h>
#include <unistd.h>

#include <CLI/CLI.hpp>

#include "mrm/voice/testing/fake_speech_service.hpp"

int main(int argc, char** argv) {
    CLI::App app{"Scriptable fake of the speech service on 127.0.0.1"};
    std::string script_path, cert_out;
    app.add_option("--script", script_path, "JSON script (routes and steps)")->required();
    app.add_option("--cert-out", cert_out, "where to write the self-signed certificate (TLS scripts)");
    CLI11_PARSE(app, argc, argv);

    std::ifstream in(script_path, std::ios::binary);
    if (!in) {
        std::cerr << "fake-speech-service: cannot read " << script_path << "\n";
        return 2;
    }
    std::stringstream text;
    text << in.rdbuf();
    auto script = mrm::json::from_str<mrm::voice::testing::Script>(text.str());
    if (!script) {
        std::cerr << "fake-speech-service: bad script: " << script.error().message() << "\n";
        return 2;
    }
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts

    mrm::voice::testing::FakeSpeechService fake(std::move(*script));
    if (!cert_out.empty() && !fake.cert_pem().empty()) {
        std::ofstream(cert_out, std::ios::binary) << fake.cert_pem();
    }
    std::cout << fake.ws_base() << "\n" << fake.http_base() << "\n" << std::flush;

    // Ends on SIGINT/SIGTERM or when stdin reaches its end (the parent went away).
    std::thread watch_stdin([] {
        char buf[256];
        while (std::fread(buf, 1, sizeof buf, stdin) > 0) {
        }
        kill(getpid(), SIGTERM);
    });
    watch_stdin.detach();
    int sig = 0;
    sigwait(&set, &sig);
    return 0;
}
