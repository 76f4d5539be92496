// The columns of the orbit batch dict read straight from the C batch that an
// orbit file reader filled: the same values as `orbit_batch_from_c` followed
// by the dict's columns, without a module record per orbit in between (a
// survey-sized batch would hold both in memory at once).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "native/engine_error.hpp"
#include "native/orbit_record.hpp"
#include "native/uninitialised_column.hpp"
#include "vornalis.h"

namespace vornalis::py {

struct OrbitColumns {
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  UninitialisedColumn<double> epoch_mjd_tdb;
  UninitialisedColumn<double> elements;    // 6 a row
  UninitialisedColumn<double> covariance;  // 36 a row, zeros without one
  UninitialisedColumn<std::uint8_t> has_covariance;
  UninitialisedColumn<std::uint32_t> representation;
  UninitialisedColumn<std::uint32_t> frame;
  UninitialisedColumn<std::int32_t> origin;
  std::array<UninitialisedColumn<double>, 8> parameters;  // a1, a2, a3, ng_alpha, ng_r0, ng_m, ng_n, ng_k
  UninitialisedColumn<double> non_grav_dt;                // NaN where absent
  UninitialisedColumn<double> phot_h;                     // NaN without photometry
  UninitialisedColumn<double> phot_slope1;                // 0 without photometry
  UninitialisedColumn<double> phot_slope2;
  UninitialisedColumn<PhotometricSystem> phot_system;
};

// Rows in order; the first row that `orbit_from_c` refuses ends the reading
// with its error.
EngineResult<OrbitColumns> orbit_columns_from_c(const VornalisOrbitBatch& batch);

}  // namespace vornalis::py
