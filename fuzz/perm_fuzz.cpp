// Agent commands, titles and user utterances are untrusted text: the risk
// rules, the shell phrasing, the question phrasing and the answer grammar
// must return a value for any bytes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "mrm/conv/perm/grammar.hpp"
#include "mrm/conv/perm/phrasing.hpp"
#include "mrm/conv/risk/risk.hpp"
#include "mrm/conv/shell/phrase.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    // The first 0x01 byte separates title from command, so one input can steer both: "rm", 0x01,
    // "ls -la" gives title "rm" and command "ls -la". Later 0x01 bytes stay in the command.
    const auto cut = input.find('\x01');
    mrm::conv::PermissionRequest r;
    r.request_id = "k";
    // Without a separator cut is npos, and substr then takes the whole input as the title.
    r.title = std::string(input.substr(0, cut));
    // An input with no separator leaves the command unset, while a separator as the last byte sets
    // an empty one: cut + 1 then equals the size, which substr accepts.
    if (cut != std::string_view::npos) r.command = std::string(input.substr(cut + 1));
    r.cwd = "/home/me/project";
    (void)mrm::conv::risk::assess(r, nullptr);
    (void)mrm::conv::risk::deletes_outside_workspace(input, "");
    (void)mrm::conv::shell::phrase_command(input);
    // The phrase built from the split request feeds the question below; the other calls take the
    // whole input, separator included.
    const auto phrase = mrm::conv::perm_phrasing::phrase_request(r, nullptr);
    (void)mrm::conv::perm_phrasing::ask_question(phrase, {.risk = std::nullopt,
                                                          .why = r.title,
                                                          .agent_name = "Kiro",
                                                          .needs_click = false,
                                                          .hint = true,
                                                          .hint_text = std::nullopt,
                                                          .title = {},
                                                          .voice = true});
    (void)mrm::conv::perm_phrasing::clean_why(input);
    (void)mrm::conv::perm_grammar::parse_answer(input, 0.9f);
    (void)mrm::conv::perm_grammar::parse_confirmation(input, 0.9f);
    return 0;
}
