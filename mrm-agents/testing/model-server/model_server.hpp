#pragma once
// A scripted OpenAI-compatible model on loopback, for tests that run a real agent (OpenCode, Qwen
// Code, or the whole desktop program) without any cloud. It serves
//   POST …/chat/completions  streamed as server-sent events ("stream": true) or as one JSON answer,
//   GET  …/models            the script's model ids,
// on http://127.0.0.1:<free port>; point the agent's OpenAI-compatible provider at `base_url()`
// ("http://127.0.0.1:<port>/v1"), with any API key.
//
// Script (JSON; every field optional):
//   {
//     "models": ["fake-model", "fake-model-2"],
//     "rules": [
//       { "when":  { "last_role": "user", "contains": "ALLOW", "last_user_contains": "…",
//                    "any_contains": "…", "model": "…", "has_tools": true },
//         "reply": { "text": "Let me look.", "tool_calls": [ {"name": "bash",
//                    "arguments": {"command": "ls", "description": "List files"}} ] },
//         "times": 1 },
//       …
//     ],
//     "fallback": { "text": "OK." },
//     "log": "/path/requests.jsonl"
//   }
// A request is answered by the first rule whose `when` holds and that has answered fewer than
// `times` requests (no `times`: no limit); without one, by `fallback` (default: the text "OK.").
// `when` (every given field must hold):
//   last_role      the role of the request's last message ("user", "tool", "assistant", "system");
//   contains       a substring of the last message's text (string content or its text parts);
//   last_user_contains  a substring of the last user message's text (which turn a tool result
//                  belongs to);
//   any_contains   a substring of any message's text, the system prompt included;
//   model          the request's "model", exactly;
//   has_tools      whether the request offers tools (false picks the agents' side requests, such
//                  as a title for the session).
// `reply`:
//   text           the assistant's text, streamed in pieces of `chunk_chars` bytes (default 24,
//                  never cutting a UTF-8 character), or `chunks`: the pieces as given;
//   tool_calls     calls the model makes after the text, each {name, arguments (object or string),
//                  id (default "call_<n>", fresh for every call the server makes)};
//   delay_ms       wait before the first piece; chunk_delay_ms: wait between pieces (a slow
//                  stream for a stop test; the stream ends early when the client goes away);
//   finish_reason  default "tool_calls" when there are calls, else "stop";
//   status, error  answer with this HTTP status and an OpenAI error body instead.
// `log`: every request appended as one JSON line as it arrives, for tests that run the server as a
// program: {"method", "target", "rule", "model", "has_tools", "messages": [{"role", "text"}]}, the
// system messages left out (an agent's system prompt is long), a tool message's text as given.
// A script error (a wrong shape, an unknown or mistyped `when` field) throws std::invalid_argument
// from the constructor; a reply field of the wrong type answers that request with status 500.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace mrm::agents::testing {

class ModelServer {
  public:
    using Json = nlohmann::json;

    /// One request the server received, in arrival order.
    struct Seen {
        std::string method;
        std::string target;
        Json body;      // the parsed body (null when not JSON)
        int rule = -1;  // the index of the rule that answered; -1: the fallback or not a completion
    };

    explicit ModelServer(Json script);
    static ModelServer from_file(const std::filesystem::path& script);
    ~ModelServer();
    ModelServer(ModelServer&&) noexcept;
    ModelServer& operator=(ModelServer&&) = delete;

    std::uint16_t port() const;
    /// "http://127.0.0.1:<port>/v1"
    std::string base_url() const;
    std::vector<Seen> requests() const;
    /// Completions answered by rule `index`.
    std::size_t answered(std::size_t index) const;

    struct Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace mrm::agents::testing
