// The row form of the orbit CSV and JSON files: an orbit record's state, its
// optional 6x6 covariance and its non-gravitational parameters, in the units
// of the C record (degrees for angles).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace vornalis {

struct OrbitRow {
  std::string orbit_id;
  std::optional<std::string> object_id;
  double epoch_mjd_tdb = 0.0;
  std::array<double, 6> elements{};
  std::string representation;  // "cartesian", "keplerian", "cometary", "spherical"
  std::string frame;           // "icrf", "ecliptic_j2000"
  std::int32_t origin = 0;     // NAIF id, copied without a check
  std::optional<std::array<double, 36>> covariance;  // row-major
  double a1 = 0.0;
  double a2 = 0.0;
  double a3 = 0.0;
  double ng_alpha = 0.0;
  double ng_r0 = 0.0;
  double ng_m = 0.0;
  double ng_n = 0.0;
  double ng_k = 0.0;

  friend bool operator==(const OrbitRow&, const OrbitRow&) = default;
};

}  // namespace vornalis
