/*
 * Fills in the shared settings and builds the client from them on first call; the function-local
 * static makes that happen once, even between threads.
 */
#include "app/http_client.hpp"

#include <chrono>
#include <string>

namespace mrm::desktop::app {

net::HttpClientSettings shared_client_settings() {
    net::HttpClientSettings s;
    s.user_agent = std::string(kUserAgent);
    s.connect_timeout = std::chrono::seconds(5);
    s.request_timeout = std::chrono::seconds(10);
    return s;
}

net::HttpClient shared_client() {
    static net::HttpClient const client(shared_client_settings());
    return client;
}

}  // namespace mrm::desktop::app
