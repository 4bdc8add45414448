// The application's one HTTP client: user agent "murmel/0.1.0", connect time-out 5 s, whole
// request 10 s for a request that sets none, connections kept alive between requests. The key
// test and OpenCode's discovery, attach and event stream go through it and share its connections.
#pragma once

#include <mrm/net/client.hpp>

#include <string_view>

namespace mrm::desktop::app {

inline constexpr std::string_view kUserAgent = "murmel/0.1.0";

net::HttpClientSettings shared_client_settings();
// Built once; every call answers a copy of the same client.
net::HttpClient shared_client();

}  // namespace mrm::desktop::app
