// The per-orbit NumPy arrays that `_propagate`, `_compute_impact_probabilities`
// and `_compute_b_planes` share, read row by row into `OrbitRecord` values
// with the interpreter lock held.
#pragma once

#include <array>
#include <optional>
#include <vector>

#include "lib/binding.hpp"
#include "native/orbit_record.hpp"

namespace vornalis::py {

struct OrbitArrays {
  ArrayView epochs, elements, covariances, has_covariance, representations, frames, origins, a1s, a2s, a3s;
  std::array<std::optional<ArrayView>, 5> ng;  // alpha, r0, m, n, k: used only when all five are given
  std::optional<ArrayView> non_grav_dts;
  // `_propagate` only: without them no orbit has photometry.
  std::optional<ArrayView> phot_h, phot_slope1, phot_system, phot_slope2;
};

// The names of the five model arrays, as the functions' signatures spell them.
inline constexpr std::array<const char*, 5> kNgArrayNames{"ng_alphas", "ng_r0s", "ng_ms", "ng_ns", "ng_ks"};

// One record per row of `epochs`, in order. Per row, in this order: the
// representation ("unknown representation code: {}" with code -1), the frame
// ("unknown frame code: {}"), raised as RuntimeError, then the origin
// (ValueError "unknown NAIF id for origin: {}"). An array too short for the
// row, `elements` narrower than 6 or covariance blocks smaller than 6 x 6 is
// a ValueError naming the array, when the row first reads it.
PyResult<std::vector<OrbitRecord>> orbit_records_from_arrays(const OrbitArrays& in);

}  // namespace vornalis::py
