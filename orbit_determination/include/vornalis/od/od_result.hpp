// What one successful orbit fit returns: the fitted orbit with its covariance,
// the solver's statistics, one residual row per observation with their
// summary, the estimated station offsets and the verdict on the fit; and the
// two operations on parts of it that several callers share.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/config/od_config.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/nuisance/station_bias_estimate.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/propagation/propagation_config.hpp"

namespace vornalis {

// The verdict on a fit: a value, its threshold and the flag of each test.
struct FitAcceptability {
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  double reduced_chi2_value = kNaN;
  double reduced_chi2_threshold = kNaN;
  bool reduced_chi2_ok = false;
  double rms_value_arcsec = kNaN;  // the larger of the RA and Dec RMS
  double rms_threshold_arcsec = kNaN;
  bool rms_ok = false;
  double at_ct_ratio_value = kNaN;  // along-track over cross-track RMS, or its inverse
  double at_ct_ratio_threshold = kNaN;
  bool residual_isotropy_ok = false;
  // The days spanned by the nights of the kept rows that test an
  // extrapolation (`KeptArc`); the test needs two such nights, and a region
  // whose edge the rows' chi-square does not bend away from.
  double arc_days_value = kNaN;
  double arc_days_threshold = kNaN;
  bool arc_coverage_ok = false;
  // The fit answers for the arc it was given: no observation set aside
  // outside the arc the fit holds (a stage of the outward expansion that the
  // fit left out, reason `OutsideArc`), more kept than the rejection set
  // aside, and kept rows on two nights or more where the rows lie on several.
  bool whole_arc_ok = false;
  double fractional_sigma_a_value = kNaN;  // sigma(a) / max(|a|, 1)
  double fractional_sigma_a_threshold = kNaN;
  bool fractional_sigma_a_ok = false;
  bool converged_ok = false;
  bool covariance_ok = false;
  bool fit_acceptable = false;
  bool extrapolation_acceptable = false;

  friend bool operator==(const FitAcceptability&, const FitAcceptability&) = default;
};

// Statistics of a list of residual rows. Residuals and RMS values are in
// arcseconds, weighted values dimensionless; a statistic whose count is 0 is NaN.
struct ResidualSummary {
  static constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

  std::uint64_t num_obs = 0;
  std::uint64_t num_selected = 0;
  std::uint64_t num_rejected = 0;
  double chi2 = 0.0;
  std::uint64_t dof = 0;
  double reduced_chi2 = kNaN;
  double rms_ra = kNaN;
  double rms_dec = kNaN;
  double rms_combined = kNaN;
  double weighted_rms_ra = kNaN;
  double weighted_rms_dec = kNaN;
  double weighted_rms_combined = kNaN;
  double mean_ra = kNaN;
  double mean_dec = kNaN;
  double std_ra = kNaN;
  double std_dec = kNaN;
  double rms_along_track = kNaN;
  double rms_cross_track = kNaN;

  friend bool operator==(const ResidualSummary&, const ResidualSummary&) = default;
};

// What the determination pipeline notes in a fit result after the fit; the fit
// itself always leaves it absent.
struct PipelineAnnotation {
  // The expansions the rescues had spent where they stopped at their cap
  // before this answer (a rescue that might have found a better one did not
  // run); 0 where they did not stop.
  std::uint32_t rescues_capped_at = 0;
  friend bool operator==(const PipelineAnnotation&, const PipelineAnnotation&) = default;
};

// Owns all its parts; copies are deep.
struct ODResult {
  // Exactly one orbit: the input orbit's identifier, the fitted state at the
  // output epoch with the covariance the solver carried, and after a
  // nine-parameter fit the corrected non-gravitational model with its 3x3
  // covariance.
  Orbits orbit;
  FitAcceptability acceptability;
  std::uint64_t iterations = 0;
  double update_norm = 0.0;
  // Final covariance of the six state elements, row-major, in
  // `covariance_representation` (Cartesian: AU and AU/day).
  std::array<double, 36> covariance{};
  Representation covariance_representation = Representation::Cartesian;
  // State and A1, A2, A3, row-major; only after a nine-parameter fit whose
  // covariance could be formed.
  std::optional<std::array<double, 81>> covariance_9x9;
  // Corrections of A1, A2, A3 (already added to the model in `orbit`).
  std::optional<std::array<double, 3>> non_grav_delta;
  std::uint64_t rejection_passes = 0;
  std::uint64_t num_oppositions_fit = 1;
  ForceModelTier force_model_used = ForceModelTier::Standard;
  SolveForParams solve_for_used = SolveForParams::Auto;
  ResidualSummary summary;
  std::vector<ResidualRow> residuals;  // one per input observation, in their order
  std::optional<std::vector<StationBiasEstimate>> station_biases;
  std::optional<PipelineAnnotation> pipeline_annotation;
};

// The summary of `rows` for a fit of `n_params` parameters (6 or 9; 0 where
// nothing was fitted). Reads the rows only and allocates nothing.
ResidualSummary summarize_residuals(std::span<const ResidualRow> rows, std::uint64_t n_params) noexcept;

// Stores the A1, A2, A3 block (rows and columns 6 to 8) of `covariance_9x9`
// as the covariance of the first orbit's non-gravitational model. Nothing
// changes without the 9x9 or without a model.
void attach_fitted_non_grav(std::span<std::optional<NonGravModel>> non_grav,
                            const std::optional<std::array<double, 81>>& covariance_9x9);

}  // namespace vornalis
