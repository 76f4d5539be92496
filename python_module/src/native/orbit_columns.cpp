#include "native/orbit_columns.hpp"

#include <fmt/format.h>

#include <cmath>
#include <limits>

#include "native/orbit_batch.hpp"

namespace vornalis::py {

EngineResult<OrbitColumns> orbit_columns_from_c(const VornalisOrbitBatch& batch) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  const auto n = static_cast<std::size_t>(batch.count);
  OrbitColumns c;
  c.orbit_ids.reserve(n);
  c.object_ids.reserve(n);
  c.epoch_mjd_tdb.resize(n);
  c.elements.resize(6 * n);
  c.covariance.assign(36 * n, 0.0);
  c.has_covariance.assign(n, 0);
  c.representation.resize(n);
  c.frame.resize(n);
  c.origin.resize(n);
  for (auto& column : c.parameters) column.resize(n);
  c.non_grav_dt.resize(n);
  c.phot_h.assign(n, kNaN);
  c.phot_slope1.assign(n, 0.0);
  c.phot_slope2.assign(n, 0.0);
  c.phot_system.assign(n, PhotometricSystem::None);
  for (std::size_t i = 0; i < n; ++i) {
    const VornalisOrbit& row = batch.orbits[i];
    const VornalisCoordinateState& s = row.state;
    if (static_cast<std::uint32_t>(s.representation) > 3)
      return engine_failure(fmt::format("unknown representation code: {}", s.representation));
    if (static_cast<std::uint32_t>(s.frame) > 2) return engine_failure(fmt::format("unknown frame code: {}", s.frame));
    if (!maybe_origin_from_naif_id(s.origin))
      return engine_failure(fmt::format("C ABI returned unknown NAIF id for origin: {}", s.origin));
    c.epoch_mjd_tdb[i] = s.epoch_mjd_tdb;
    std::copy(std::begin(s.elements), std::end(s.elements), c.elements.begin() + static_cast<std::ptrdiff_t>(6 * i));
    if (s.has_covariance != 0) {
      std::copy(std::begin(s.covariance), std::end(s.covariance),
                c.covariance.begin() + static_cast<std::ptrdiff_t>(36 * i));
      c.has_covariance[i] = 1;
    }
    c.representation[i] = static_cast<std::uint32_t>(s.representation);
    c.frame[i] = static_cast<std::uint32_t>(s.frame);
    c.origin[i] = s.origin;
    const double values[8] = {row.a1, row.a2, row.a3, row.ng_alpha, row.ng_r0, row.ng_m, row.ng_n, row.ng_k};
    for (std::size_t k = 0; k < 8; ++k) c.parameters[k][i] = values[k];
    c.non_grav_dt[i] = std::isfinite(row.non_grav_dt) ? row.non_grav_dt : kNaN;
    if (row.phot_system >= 0 && row.phot_system <= 2) {
      c.phot_system[i] = static_cast<PhotometricSystem>(row.phot_system);
      c.phot_h[i] = row.h_mag;
      c.phot_slope1[i] = row.slope1;
      c.phot_slope2[i] = row.slope2;
    }
    const char* orbit_id = batch.orbit_ids != nullptr ? batch.orbit_ids[i] : nullptr;
    c.orbit_ids.push_back(orbit_id != nullptr ? utf8_lossy(orbit_id) : std::string());
    const char* object_id = batch.object_ids != nullptr ? batch.object_ids[i] : nullptr;
    c.object_ids.push_back(object_id != nullptr ? std::optional<std::string>(utf8_lossy(object_id)) : std::nullopt);
  }
  return c;
}

}  // namespace vornalis::py
