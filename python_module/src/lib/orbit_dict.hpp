// The single-orbit dictionary of the orbit-determination calls, read into an
// `OrbitRecord` with the interpreter lock held.
#pragma once

#include "lib/binding.hpp"
#include "native/orbit_record.hpp"

namespace vornalis::py {

// Only the first entry of every column is used. A missing required key is a
// RuntimeError "missing <key>", an empty `epochs` "orbit dict is empty", a
// column too small for the first orbit a ValueError naming it and its shape.
PyResult<OrbitRecord> orbit_record_from_dict(PyObject* dict);

}  // namespace vornalis::py
