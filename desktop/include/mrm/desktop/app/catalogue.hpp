// The typed-binding catalogue: every command the pages may invoke, with its arguments as the page
// passes them, its success type and its documentation, against a type collection that it fills
// with every named type those refer to. murmel-bindgen writes the front end's bindings from it.
#pragma once

#include <mrm/json/typedesc.hpp>

#include <string>
#include <utility>
#include <vector>

namespace mrm::desktop::app {

struct CommandDesc {
    std::string name;  // as the page invokes it
    std::string doc;   // one leading space per line; empty for none
    // The exported parameters in order, by the key the page passes them under.
    std::vector<std::pair<std::string, json::desc::TypeRef>> params;
    json::desc::TypeRef result;  // the success type; the primitive "()" for none (null)
};

// The 45 commands in the catalogue's order; `types` receives every named type they reach.
std::vector<CommandDesc> command_catalogue(json::desc::TypeCollection& types);
// The reference of the command error every command fails with.
json::desc::TypeRef command_error(json::desc::TypeCollection& types);
// What start-up builds: the commands first, then the shared records, then the widget mode.
struct Catalogue {
    json::desc::TypeCollection types;
    std::vector<CommandDesc> commands;
    json::desc::TypeRef error;
};
Catalogue application_catalogue();

}  // namespace mrm::desktop::app
