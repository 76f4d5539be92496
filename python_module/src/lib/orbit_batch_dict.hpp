// The orbit batch dict that the orbit readers and `_query_sbdb` return: the
// 22 columns built from the C batch's columns, with the interpreter lock held.
#pragma once

#include "lib/binding.hpp"
#include "native/orbit_columns.hpp"

namespace vornalis::py {

// Takes the columns over without copying their numbers.
PyResult<Ref> orbit_batch_to_dict(OrbitColumns&& columns);

}  // namespace vornalis::py
