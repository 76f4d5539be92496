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
#include "vornalis.h"

namespace vornalis::py {

struct OrbitColumns {
  std::vector<std::string> orbit_ids;
  std::vector<std::optional<std::string>> object_ids;
  std::vector<double> epoch_mjd_tdb;
  std::vector<double> elements;    // 6 a row
  std::vector<double> covariance;  // 36 a row, zeros without one
  std::vector<std::uint8_t> has_covariance;
  std::vector<std::uint32_t> representation;
  std::vector<std::uint32_t> frame;
  std::vector<std::int32_t> origin;
  std::array<std::vector<double>, 8> parameters;  // a1, a2, a3, ng_alpha, ng_r0, ng_m, ng_n, ng_k
  std::vector<double> non_grav_dt;                // NaN where absent
  std::vector<double> phot_h;                     // NaN without photometry
  std::vector<double> phot_slope1;                // 0 without photometry
  std::vector<double> phot_slope2;
  std::vector<PhotometricSystem> phot_system;
};

// Rows in order; the first row that `orbit_from_c` refuses ends the reading
// with its error.
EngineResult<OrbitColumns> orbit_columns_from_c(const VornalisOrbitBatch& batch);

}  // namespace vornalis::py
