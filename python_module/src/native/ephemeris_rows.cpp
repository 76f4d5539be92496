/*
 * Copies the engine's ephemeris entries into rows that own their texts and numbers, so the rows
 * stay valid after the engine's result is freed. ephemeris_rows_from_c sizes its vector once and
 * applies the single-entry reader to each element in turn.
 */
#include "native/ephemeris_rows.hpp"

#include <cstring>

#include "native/orbit_batch.hpp"

namespace vornalis::py {

EphemerisRecord ephemeris_row_from_c(const VornalisEphemerisEntry& e) {
  EphemerisRecord row;
  if (e.orbit_id != nullptr) row.orbit_id = utf8_lossy(e.orbit_id);
  row.obs_code = utf8_lossy(std::string_view(e.obs_code, strnlen(e.obs_code, sizeof e.obs_code)));
  row.epoch = Epoch{e.epoch_mjd_tdb, kScaleTdb};
  // Filled by position: a consumer knows a value only by its index (ra_deg is 0, mag is 10), so
  // reordering this list silently relabels columns.
  row.values = {e.ra_deg,
                e.dec_deg,
                e.rho_au,
                e.vrho_au_day,
                e.vra_deg_day,
                e.vdec_deg_day,
                e.light_time_days,
                e.phase_angle_deg,
                e.elongation_deg,
                e.heliocentric_distance_au,
                e.mag,
                e.mag_sigma,
                e.zenith_angle_deg,
                e.azimuth_deg,
                e.hour_angle_deg,
                e.lunar_elongation_deg,
                e.position_angle_deg,
                e.sky_rate_deg_day};
  return row;
}

std::vector<EphemerisRecord> ephemeris_rows_from_c(std::span<const VornalisEphemerisEntry> entries) {
  std::vector<EphemerisRecord> rows;
  rows.reserve(entries.size());
  for (const VornalisEphemerisEntry& e : entries) rows.push_back(ephemeris_row_from_c(e));
  return rows;
}

}  // namespace vornalis::py
