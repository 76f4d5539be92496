// Observer-ephemeris rows read out of the engine's entry records, as the
// ephemeris generation and the Horizons observer query return them, into the
// module's own ephemeris rows (those the result files write). Nothing here
// touches a Python object.
#pragma once

#include <span>
#include <vector>

#include "native/result_rows.hpp"
#include "vornalis.h"

namespace vornalis::py {

// One entry: its identifier (null read as empty), the epoch as TDB, the 18
// values, and the code read up to its first NUL (at most 4 bytes); invalid
// UTF-8 in either text becomes U+FFFD.
EphemerisRecord ephemeris_row_from_c(const VornalisEphemerisEntry& entry);

// Each entry in order, as `ephemeris_row_from_c` reads it.
std::vector<EphemerisRecord> ephemeris_rows_from_c(std::span<const VornalisEphemerisEntry> entries);

}  // namespace vornalis::py
