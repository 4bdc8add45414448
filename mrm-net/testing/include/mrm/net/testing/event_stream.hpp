#pragma once
// A Server-Sent Events response written piece by piece with `Conn::write_raw`: its head, then each
// piece as one chunk of a chunked body (the terminating "0\r\n\r\n" is the handler's to send).
#include <sstream>
#include <string>
#include <string_view>

namespace mrm::net::testing {

inline constexpr std::string_view kEventStreamHead =
    "HTTP/1.1 200 OK\r\ncontent-type: text/event-stream\r\ncache-control: no-cache\r\n"
    "transfer-encoding: chunked\r\n\r\n";

inline std::string http_chunk(std::string_view bytes) {
    std::ostringstream o;
    o << std::hex << bytes.size() << "\r\n" << bytes << "\r\n";
    return o.str();
}

}  // namespace mrm::net::testing
