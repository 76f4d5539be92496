// The orbit-determination configuration dictionary, read into an `OdOptions`
// with the interpreter lock held.
#pragma once

#include "lib/binding.hpp"
#include "native/orbit_determination.hpp"

namespace vornalis::py {

// Starts from the module's defaults and reads the keys it names in their
// fixed order; the first refusal is returned at once. Keys are matched
// exactly, option words after ASCII lower-casing; unnamed keys are ignored.
PyResult<OdOptions> parse_od_config(PyObject* dict);

}  // namespace vornalis::py
