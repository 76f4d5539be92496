// Observer-ephemeris rows read out of the engine's entry records, as the
// ephemeris generation and the Horizons observer query return them. Nothing
// here touches a Python object.
#pragma once

#include <array>
#include <span>
#include <string>
#include <vector>

#include "native/engine_error.hpp"
#include "vornalis.h"

namespace vornalis::py {

struct EphemerisRow {
  std::string orbit_id;
  std::string obs_code;
  Epoch epoch;  // TDB
  // ra_deg, dec_deg, rho_au, vrho_au_day, vra_deg_day, vdec_deg_day,
  // light_time_days, phase_angle_deg, elongation_deg,
  // heliocentric_distance_au, mag, mag_sigma, zenith_angle_deg, azimuth_deg,
  // hour_angle_deg, lunar_elongation_deg, position_angle_deg,
  // sky_rate_deg_day: the record's order.
  std::array<double, 18> values{};
};

// Each entry in order: its identifier (null read as empty), the epoch as TDB,
// the 18 values, and the code read up to its first NUL (at most 4 bytes);
// invalid UTF-8 in either text becomes U+FFFD.
std::vector<EphemerisRow> ephemeris_rows_from_c(std::span<const VornalisEphemerisEntry> entries);

}  // namespace vornalis::py
