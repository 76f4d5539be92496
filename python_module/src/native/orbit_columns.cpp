/*
 * Fills the columns of an orbit batch directly from the C rows, on several threads. The columns
 * are sized first, then each thread writes the places of its own row range and stops at the first
 * row with an unknown representation, frame or origin, noting its index. Once the parallel part is
 * over, the noted rows are searched in range order and the first one found decides the error.
 * Columns are returned only when no range stopped, because a stopped range leaves its later rows
 * unwritten.
 */
#include "native/orbit_columns.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "native/orbit_batch.hpp"
#include "native/parallel_fill.hpp"

namespace vornalis::py {

EngineResult<OrbitColumns> orbit_columns_from_c(const VornalisOrbitBatch& batch) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto n = static_cast<std::size_t>(batch.count);
  OrbitColumns c;
  c.orbit_ids.resize(n);
  c.object_ids.resize(n);
  // Every value of these columns is written below, by the range of its row.
  c.epoch_mjd_tdb.resize(n);
  c.elements.resize(6 * n);
  c.covariance.resize(36 * n);
  c.has_covariance.resize(n);
  c.representation.resize(n);
  c.frame.resize(n);
  c.origin.resize(n);
  for (auto& column : c.parameters) column.resize(n);
  c.non_grav_dt.resize(n);
  c.phot_h.resize(n);
  c.phot_slope1.resize(n);
  c.phot_slope2.resize(n);
  c.phot_system.resize(n);
  // The row at which a range stopped, or n.
  std::array<std::size_t, kMaxFillThreads> refused;
  // One slot per range, so the threads share no slot; n is no row index and therefore means that
  // the range finished.
  refused.fill(n);
  // The casts to unsigned let one upper bound catch negative codes too: -1 would become 4294967295
  // and be refused.
  const auto refuses = [&batch](std::size_t i) {
    const VornalisCoordinateState& s = batch.orbits[i].state;
    return static_cast<std::uint32_t>(s.representation) > 3 || static_cast<std::uint32_t>(s.frame) > 2 ||
           !maybe_origin_from_naif_id(s.origin);
  };
  // NOTE: the rows are read on several threads in ranges, each stopping at
  // its first refused row; the earliest range's is the first in row order.
  const std::size_t ranges = fill_in_parallel(n, 1, [&](std::size_t range, std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      const VornalisOrbit& row = batch.orbits[i];
      const VornalisCoordinateState& s = row.state;
      if (refuses(i)) {
        refused[range] = i;
        return;
      }
      c.epoch_mjd_tdb[i] = s.epoch_mjd_tdb;
      std::copy(std::begin(s.elements), std::end(s.elements), c.elements.begin() + static_cast<std::ptrdiff_t>(6 * i));
      // Each row owns 36 consecutive places: row 2 has 72 to 107. The same layout with 6 places
      // holds the elements, which is why ranges can be written without locking.
      const auto covariance = c.covariance.begin() + static_cast<std::ptrdiff_t>(36 * i);
      if (s.has_covariance != 0)
        std::copy(std::begin(s.covariance), std::end(s.covariance), covariance);
      else
        std::fill(covariance, covariance + 36, 0.0);
      c.has_covariance[i] = s.has_covariance != 0 ? 1 : 0;
      c.representation[i] = static_cast<std::uint32_t>(s.representation);
      c.frame[i] = static_cast<std::uint32_t>(s.frame);
      c.origin[i] = s.origin;
      const double values[8] = {row.a1, row.a2, row.a3, row.ng_alpha, row.ng_r0, row.ng_m, row.ng_n, row.ng_k};
      for (std::size_t k = 0; k < 8; ++k) c.parameters[k][i] = values[k];
      c.non_grav_dt[i] = std::isfinite(row.non_grav_dt) ? row.non_grav_dt : kNaN;
      // Outside 0 to 2 the row counts as having no photometry, and its magnitude and slopes are
      // replaced by fixed values whatever the C row holds.
      const bool photometry = row.phot_system >= 0 && row.phot_system <= 2;
      c.phot_system[i] = photometry ? static_cast<PhotometricSystem>(row.phot_system) : PhotometricSystem::None;
      c.phot_h[i] = photometry ? row.h_mag : kNaN;
      c.phot_slope1[i] = photometry ? row.slope1 : 0.0;
      c.phot_slope2[i] = photometry ? row.slope2 : 0.0;
      const char* orbit_id = batch.orbit_ids != nullptr ? batch.orbit_ids[i] : nullptr;
      // A null id needs no write: the resize already left an empty text here and an absent object
      // id below.
      if (orbit_id != nullptr) c.orbit_ids[i] = utf8_lossy(orbit_id);
      const char* object_id = batch.object_ids != nullptr ? batch.object_ids[i] : nullptr;
      if (object_id != nullptr) c.object_ids[i] = utf8_lossy(object_id);
    }
  });
  // Ranges follow row order, so the first slot that is not n holds the earliest refused row. With
  // rows 0 to 4 and 5 to 9 in two ranges and refusals at 3 and 7, row 3 is reported.
  for (std::size_t range = 0; range < ranges; ++range) {
    if (refused[range] == n) continue;
    const VornalisCoordinateState& s = batch.orbits[refused[range]].state;
    // The tests follow the order used in `refuses`; when neither code is at fault, only the origin
    // can have caused the refusal.
    if (static_cast<std::uint32_t>(s.representation) > 3)
      return engine_failure(fmt::format("unknown representation code: {}", s.representation));
    if (static_cast<std::uint32_t>(s.frame) > 2) return engine_failure(fmt::format("unknown frame code: {}", s.frame));
    return engine_failure(fmt::format("C ABI returned unknown NAIF id for origin: {}", s.origin));
  }
  return c;
}

}  // namespace vornalis::py
