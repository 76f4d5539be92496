// An orbit batch across the boundary: to the C batch that the orbit-file
// writers read, and from the C batch that the readers and the Small-Body
// Database query fill.
#pragma once

#include <vector>

#include "native/engine_error.hpp"
#include "native/orbit_record.hpp"
#include "vornalis.h"

namespace vornalis::py {

// The parts of a `VornalisOrbitBatch`, owned by the module until the export
// that reads them has returned; `view()` points into them.
struct OrbitBatchC {
  std::vector<VornalisOrbit> rows;
  std::vector<CString> strings;
  std::vector<char*> orbit_ids;
  std::vector<char*> object_ids;

  VornalisOrbitBatch view() noexcept {
    return VornalisOrbitBatch{rows.data(), orbit_ids.data(), object_ids.data(), rows.size()};
  }
};

// Rows by `orbits_to_c` (the first failure, an epoch that cannot be
// re-expressed, is returned); identifiers from the batch's own lists (a NUL
// inside one gives the empty text, an absent object id a null pointer); the
// rows' own identifier fields null.
EngineResult<OrbitBatchC> orbit_batch_to_c(const OrbitBatch& batch);

// Every row in order: its own identifiers (null or empty is absent, invalid
// UTF-8 replaced by U+FFFD), the state by `orbit_from_c` (whose refusal ends
// the conversion), the model without its covariance, `non_grav_dt` when
// finite, photometric systems 0 to 2 and none otherwise; the batch's ids from
// the two arrays (null entries: "" and absent).
EngineResult<OrbitBatch> orbit_batch_from_c(const VornalisOrbitBatch& batch);

// `text` with every maximal invalid UTF-8 subsequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view text);

}  // namespace vornalis::py
