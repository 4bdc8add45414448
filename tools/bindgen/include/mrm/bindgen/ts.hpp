// TypeScript text of a type collection (and, later, of command signatures).
#pragma once

#include <mrm/json/typedesc.hpp>

#include <expected>
#include <string>
#include <vector>

namespace mrm::bindgen {

// One front-end command: its arguments in order and its reply.
struct CommandSig {
    std::string name{};
    std::string doc{};
    std::vector<std::pair<std::string, json::desc::TypeRef>> params{};
    json::desc::TypeRef result{};
    std::optional<json::desc::TypeRef> error{};
};

struct Bindings {
    json::desc::TypeCollection types{};
    std::vector<CommandSig> commands{};
};

// A collection the bindings cannot express: two exported types with one
// name, a 64-bit integer without a type override, a dangling reference.
struct BindgenError {
    std::string text;
};

// The whole file: header, then every type in registration order, then the
// command signatures when there are any.
std::expected<std::string, BindgenError> render_typescript(Bindings const& b);

// The collection the application exports: the records plus what start-up
// adds of its own.
Bindings application_bindings();

}  // namespace mrm::bindgen
