// Orbit determination between the module's records and the engine's: the
// parsed configuration and its C record, the module's copy of one fit, of
// one evaluation and of their residual rows, and the three engine calls. No
// Python object is touched, so all of it may run with the interpreter lock
// released.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "native/engine_error.hpp"
#include "native/observations.hpp"
#include "native/orbit_record.hpp"
#include "native/origin_code.hpp"
#include "native/result_rows.hpp"
#include "vornalis.h"

namespace vornalis::py {

struct WeightingLayerOptions {
  enum class Kind : std::uint8_t { ObservatoryRule, NightlyDeweighting };
  Kind kind = Kind::NightlyDeweighting;
  std::string obs_code;
  double sigma_ra_arcsec = 0.0;
  double sigma_dec_arcsec = 0.0;
  std::optional<double> start_epoch_mjd_tdb;
  std::optional<double> end_epoch_mjd_tdb;
  double scale = 1.0;
  double max_gap_days = 0.5;
};

struct WeightingOptions {
  bool enabled = true;
  std::uint8_t preset = 1;  // 0 none, 1 VFC17, 2 NEODyS
  double default_sigma_arcsec = 1.0;
  // The engine's codes: 0 each observation's own sigmas (the configured ones
  // where it has none), 1 the floor; absent leaves the preset's policy.
  std::optional<std::int32_t> sigma_policy;
  std::vector<WeightingLayerOptions> layers{WeightingLayerOptions{}};
};

// The module's defaults, not the engine's: a key left out of the dictionary
// keeps the value below.
struct OdOptions {
  std::uint32_t force_model = 2;
  double epsilon = 1e-9;
  std::uint64_t max_light_time_iterations = 3;
  std::uint64_t num_threads = 0;
  std::uint32_t frame = 0;
  WeightingOptions weighting;
  bool debiasing_enabled = true;
  std::uint32_t debiasing_resolution = 0;
  std::optional<std::string> bias_dat_path;
  std::vector<OriginCode> excluded_perturbers;
  std::optional<OriginCode> origin;
  std::uint32_t max_triplet_attempts = 10;
  double max_triplet_span_days = 30.0;
  double opposition_gap_days = 90.0;
  double max_iod_arc_days = 30.0;
  double curvature_snr_threshold = 3.0;
  double max_iod_fractional_sigma_a = 1.0;
  std::uint32_t output_epoch_mode = 0;  // 0 mid-arc, 1 last, 2 explicit, 3 IOD epoch
  double output_epoch_mjd_tdb = 0.0;
  std::uint32_t max_iterations = 100;
  double convergence_tol = 1e-5;
  bool use_stm_cache = true;
  std::uint32_t solve_for = 2;
  double escalation_reduced_chi2 = 10.0;
  double escalation_at_ct_ratio = 3.0;
  double escalation_min_arc_days = 30.0;
  std::uint32_t escalation_min_n_obs = 50;
  double acceptability_reduced_chi2 = 3.0;
  double acceptability_rms_arcsec = 1.0;
  double acceptability_at_ct_ratio = 3.0;
  double acceptability_min_arc_days = 7.0;
  double acceptability_fractional_sigma_a = 0.1;
  bool fit_station_biases = false;
  double station_sigma_prior_arcsec = 0.3;
  std::uint64_t station_min_obs = 5;
  bool use_span_grouping = false;
  bool rejection_enabled = true;
  std::uint8_t rejection_kind = 0;
  double chi2_base = 9.21;
  double lambda = 1.0;
  double max_threshold = 100.0;
  double chi2_rej = 8.0;
  double chi2_rec = 7.0;
  std::uint32_t max_passes = 4;
  bool auto_force_model = false;
  std::uint32_t output_representation = 0;
};

// The C record and the buffers it points into; it must outlive the export
// call that reads it (the record points into the vectors, so it is not
// copied or moved after it is made).
struct OdConfigHolder {
  VornalisOdConfig record{};
  std::vector<std::int32_t> excluded_perturbers_naif;
  std::vector<VornalisWeightingLayer> layers;
  std::optional<CString> bias_dat_path;

  OdConfigHolder() = default;
  OdConfigHolder(const OdConfigHolder&) = delete;
  OdConfigHolder& operator=(const OdConfigHolder&) = delete;
};

// Fills `holder` (a fresh one); cannot fail. A path holding a NUL byte
// reaches the engine as null (its own table).
void od_config_to_c(const OdOptions& options, OdConfigHolder& holder);

using SummaryRecord = VornalisResidualSummary;
using AcceptabilityRecord = VornalisFitAcceptability;

struct StationBiasRecord {
  std::string code;
  std::uint64_t n_obs = 0;
  double ra_arcsec = 0.0, sigma_ra_arcsec = 0.0, dec_arcsec = 0.0, sigma_dec_arcsec = 0.0;
  std::optional<double> timing_sec, sigma_timing_sec;  // both or neither
  double significance = 0.0;
};

struct OdResultRecord {
  OrbitRecord orbit;  // Cartesian, TDB; no identifiers, no photometry
  std::vector<ResidualRecord> residuals;
  SummaryRecord summary{};
  AcceptabilityRecord acceptability{};
  std::uint32_t iterations = 0;
  double update_norm = 0.0;
  bool converged = false;
  std::array<double, 36> covariance{};
  std::uint32_t covariance_representation = 0;  // 0 to 3
  std::optional<std::array<double, 81>> covariance_9x9;
  std::optional<std::array<double, 3>> non_grav_delta;
  std::uint32_t rejection_passes = 0;
  std::uint32_t num_oppositions_fit = 0;
  std::uint32_t force_model_used = 0;  // 0 to 2
  std::uint32_t solve_for_used = 0;    // 0 to 2
  std::vector<StationBiasRecord> station_biases;
};

struct EvaluationRecord {
  std::vector<ResidualRecord> residuals;
  SummaryRecord summary{};
};

// Never fails: bad UTF-8 becomes U+FFFD, a NULL or empty catalogue absent,
// reason codes outside 0 to 12 `kNotEvaluated`. `rows` may be null with 0.
std::vector<ResidualRecord> residual_rows_from_c(const VornalisResidualRow* rows, std::size_t count);

// "C ABI returned unknown NAIF id for origin: {}", "unknown frame code: {}"
// (code -1), checked in that order.
EngineResult<OdResultRecord> od_result_from_c(const VornalisOdResult& result);

// The three engine calls; each converts its orbits and configuration, calls
// the export, copies its result and frees the engine's arrays on every path.
EngineResult<OdResultRecord> engine_determine(const VornalisContext* context, const ObservationArrays& observations,
                                              const std::optional<std::vector<OrbitRecord>>& initial_orbits,
                                              const OdOptions& options);
EngineResult<OdResultRecord> engine_refine(const VornalisContext* context, const OrbitRecord& orbit,
                                           std::span<const VornalisObservation> observations,
                                           const OdOptions& options);
EngineResult<EvaluationRecord> engine_evaluate(const VornalisContext* context, const OrbitRecord& orbit,
                                               std::span<const VornalisObservation> observations,
                                               const OdOptions& options);

// A session over copies of the optical rows (radar rows never reach it); the
// arrays and options are consumed and released on every path. A null
// session is the engine's last error with code -1.
EngineResult<VornalisSession*> engine_session_new(ObservationArrays observations, OdOptions options);

// One refine of `session` (pushed onto its history), or one fit of its
// history, copied; the engine's arrays are freed whether the copy succeeds.
EngineResult<OdResultRecord> engine_session_refine(VornalisSession* session, const VornalisContext* context);
EngineResult<OdResultRecord> engine_session_history(const VornalisSession* session, std::size_t index);

}  // namespace vornalis::py
