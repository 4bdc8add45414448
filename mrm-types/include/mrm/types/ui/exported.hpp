// The records the front end needs by name, gathered for the typed bindings.
#pragma once

#include <mrm/json/typedesc.hpp>

namespace mrm::types {

// A fresh collection holding the exported types and every named type their
// descriptions reach; no state is kept between calls.
json::desc::TypeCollection type_collection();

}  // namespace mrm::types
