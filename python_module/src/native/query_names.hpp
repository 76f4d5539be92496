// The names of a query as the engine takes them: owned C strings in order and
// the array of their pointers. Nothing here touches a Python object.
#pragma once

#include <string>
#include <vector>

#include "native/engine_error.hpp"

namespace vornalis::py {

struct QueryNames {
  std::vector<CString> owned;
  std::vector<const char*> pointers;  // into `owned`, one per name
};

// Every name through `next_object_id_cstring`, in order; the first holding a
// NUL byte ends the list with its error and releases the strings made so far.
EngineResult<QueryNames> object_id_cstrings(const std::vector<std::string>& names);

}  // namespace vornalis::py
