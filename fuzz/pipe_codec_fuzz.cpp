// Socket lines are outside input at both ends. Every reader (murmel's MrmToApp and HookToApp, the
// companion's AppToMrm and AppToHook) returns a message or an error for any bytes; what it reads
// writes back to a line that reads the same; the line splitter never hands out more than a line's
// limit, whatever the bytes and however they are cut.
#include <mrm/types/pipe/codec.hpp>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using namespace mrm::types::pipe;

void check(bool ok) {
    if (!ok) std::abort();
}

template <class T>
void round_trip(End end, std::string_view text, mrm::json::Value const* value) {
    auto a = decode_line<T>(end, std::string(text));
    if (a && *a) {
        auto line = encode_line(**a);
        check(line.has_value());
        check(line->size() <= kMaxMessageBytes + 1 && line->back() == '\n');
        auto again = decode_line<T>(end, line->substr(0, line->size() - 1));
        check(again && *again && **again == **a);
    }
    if (value) {
        auto b = mrm::json::from_value<T>(*value);
        auto c = parse_message<T>(text);
        // A text may repeat a member, which its value no longer shows: only agreement when both read.
        if (b && c) check(*b == *c);
    }
}

void split_lines(End end, std::string_view bytes) {
    if (bytes.empty()) return;
    std::size_t cut = static_cast<unsigned char>(bytes[0]) % bytes.size();
    LineSplitter s(end);
    const std::size_t max = end == End::Application ? kMaxLineBytes : kMaxLineBytes - 1;
    for (std::string_view part : {bytes.substr(0, cut), bytes.substr(cut)}) {
        s.push(part);
        while (auto line = s.next_line()) {
            if (!*line) return;
            check((*line)->size() <= max && (*line)->find('\n') == std::string::npos);
        }
    }
    if (auto rest = s.finish()) check(rest->size() <= kMaxLineBytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    std::string_view text(reinterpret_cast<char const*>(data), size);
    auto v = mrm::json::parse(text);
    mrm::json::Value const* value = v ? &*v : nullptr;
    round_trip<MrmToApp>(End::Application, text, value);
    round_trip<HookToApp>(End::Application, text, value);
    round_trip<AppToMrm>(End::Companion, text, value);
    round_trip<AppToHook>(End::Companion, text, value);
    split_lines(End::Application, text);
    split_lines(End::Companion, text);
    return 0;
}
