// The module's rows of the result files (ephemeris entries, propagation
// events, residual rows) and their C records for the engine's file writers.
// Nothing here touches a Python object.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "native/engine_error.hpp"
#include "native/origin_code.hpp"
#include "vornalis.h"

namespace vornalis::py {

// One observer-ephemeris row.
struct EphemerisRecord {
  std::string orbit_id;
  std::string obs_code;
  Epoch epoch;
  // ra_deg, dec_deg, rho_au, vrho_au_day, vra_deg_day, vdec_deg_day,
  // light_time_days, phase_angle_deg, elongation_deg, heliocentric_distance_au,
  // mag, mag_sigma, zenith_angle_deg, azimuth_deg, hour_angle_deg,
  // lunar_elongation_deg, position_angle_deg, sky_rate_deg_day
  std::array<double, 18> values{};
};

// One propagation event. Regime kinds are 0 to 4, or 5 for none.
struct PropagationEventRecord {
  inline static constexpr std::uint8_t kNoKind = 5;
  std::string event_type;
  std::string orbit_id;
  std::string object_id;
  std::optional<std::int32_t> n_periapses;
  Epoch epoch;
  std::optional<OriginCode> body;
  double distance_au = 0.0;
  double distance_km = 0.0;
  double relative_velocity_au_day = 0.0;
  // two_body_energy, jacobi_constant, jacobi_constant_sigma,
  // jacobi_constant_l1, jacobi_constant_l2, impact_latitude_deg,
  // impact_longitude_deg, impact_altitude_km, shadow_fraction, illumination,
  // relative_x .. relative_vz, effective_radius_au, effective_radius_km,
  // sigma_distance_au, ip_linear, ip_second_order, nonlinearity, ip_agm,
  // ip_mc, kappa, threshold_below, threshold_above
  std::array<double, 27> quantities{};
  // How far ip_agm may be, where the automatic method measured it.
  double ip_agm_error = std::numeric_limits<double>::quiet_NaN();
  // What became of the mixture refinement: a VORNALIS_AGM_* code, -1 without one.
  std::int32_t agm_status = -1;
  std::uint8_t previous_kind = kNoKind;
  std::uint8_t resolved_kind = kNoKind;
};

// Rejection-reason codes of the module: the engine's 0 to 12, and 13 for
// every other code (a row without a rejection record included).
inline constexpr std::uint32_t kNotEvaluated = 13;

// One residual row of a fit. `rejection_reason` `kNotEvaluated` is
// "not_evaluated".
struct ResidualRecord {
  std::string obs_id;
  std::string obs_code;
  std::optional<std::string> ast_cat;
  Epoch epoch;
  double ra_residual = 0.0;
  double dec_residual = 0.0;
  double chi2 = 0.0;
  std::int32_t dof = 0;
  double probability = 0.0;
  bool selected = false;
  double residual_cov_ra = 0.0;
  double residual_cov_dec = 0.0;
  double residual_cov_corr = 0.0;
  std::uint32_t rejection_reason = kNotEvaluated;
  // rejection_criterion, rejection_threshold, rejection_effective_threshold,
  // rejection_information_loss, cooks_distance, leverage,
  // fractional_information, along_track, cross_track, along_track_error,
  // cross_track_error, track_position_angle
  std::array<double, 12> tail{};
};

// C records and the strings they point to, kept until the export returns.
template <class Record>
struct RecordsC {
  std::vector<Record> records;
  std::vector<CString> strings;
};

// Epochs re-expressed in TDB (the first failure ends the conversion); texts
// holding a NUL byte become the empty text; codes cut to their first three
// bytes.
EngineResult<RecordsC<VornalisEphemerisEntry>> ephemeris_entries_to_c(const std::vector<EphemerisRecord>& rows);
// Without a body: the empty body text and NAIF id -1; kind 5 becomes 255 and
// an absent periapsis count -1.
EngineResult<RecordsC<VornalisEvent>> events_to_c(const std::vector<PropagationEventRecord>& rows);
// An empty or NUL-holding obs_id or catalogue is a null pointer; reason 10
// (and above) is written -1.
EngineResult<RecordsC<VornalisResidualRow>> residuals_to_c(const std::vector<ResidualRecord>& rows);

}  // namespace vornalis::py
