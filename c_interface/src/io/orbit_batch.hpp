// `VornalisOrbitBatch` and the conversions around it: a caller's batch into
// rows (the CSV and JSON writers), rows into a new batch (their readers), and
// a core `Orbits` batch into a new batch (the Parquet reader). Failures are
// message texts; the calling export stores them and chooses the code.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "vornalis.h"
#include "vornalis/io/orbit_row.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis::capi {

std::expected<std::vector<OrbitRow>, std::string> batch_to_rows(const VornalisOrbitBatch& batch);
std::expected<VornalisOrbitBatch, std::string> rows_to_batch(std::vector<OrbitRow> rows);
// The records of a batch held in the core; a batch whose records cannot be
// allocated is a std::bad_alloc, which the export's guard reports as such.
std::expected<VornalisOrbitBatch, std::string> orbits_to_batch(const Orbits& orbits);
// `orbits_to_batch(read_orbits(path))` without the `Orbits` batch between
// them: the same records and the same failures ("parquet read failed: ..."
// for the file, "orbit {}: ..." for a row a C record cannot hold).
std::expected<VornalisOrbitBatch, std::string> orbit_parquet_to_batch(const std::string& path);
// `rows_to_batch(read_orbit_csv(path))` without holding the rows: the same
// records and the same failures.
std::expected<VornalisOrbitBatch, std::string> orbit_csv_to_batch(const std::string& path);

// Releases what a conversion allocated and zeroes the record (the export's body).
void free_orbit_batch(VornalisOrbitBatch& batch) noexcept;

}  // namespace vornalis::capi
