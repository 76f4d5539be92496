// The orbit-determination configuration: the fields that observation weighting,
// debiasing, initial orbit determination, the fit and the pipeline read. It
// stands below the initial orbits and the fit, which both read it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "vornalis/config/iod_config.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/debiasing/debiasing.hpp"
#include "vornalis/nuisance/station_bias_blocks.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/rejection/rejection.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

// What a fit solves for; StateAndNonGrav selects the nine-parameter fit, Auto
// lets the determination decide.
enum class SolveForParams : std::uint8_t { StateOnly = 0, StateAndNonGrav = 1, Auto = 2 };

// Where the fitted orbit is delivered. The fit driver also takes a fifth code,
// `MidArcAlternate`, and reads it as mid-arc; `mjd_tdb` is read for `Explicit`
// only.
struct OutputEpoch {
  enum class Mode : std::uint8_t {
    MidArc = 0,
    StartEpoch = 1,
    LastObservation = 2,
    Explicit = 3,
    MidArcAlternate = 4,
  };
  Mode mode = Mode::MidArc;
  double mjd_tdb = 0.0;
  friend bool operator==(const OutputEpoch&, const OutputEpoch&) = default;
};

// When a determination whose solve-for is automatic tries the
// non-gravitational fit: an arc of at least `min_arc_days` with at least
// `min_n_obs` observations whose six-parameter fit exceeds `reduced_chi2` or
// `at_ct_ratio`.
struct AutoEscalationConfig {
  double reduced_chi2 = 10.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 30.0;
  std::uint64_t min_n_obs = 50;
  friend bool operator==(const AutoEscalationConfig&, const AutoEscalationConfig&) = default;
};

// The thresholds a finished fit is graded against.
struct AcceptabilityConfig {
  double reduced_chi2 = 3.0;
  double rms_arcsec = 1.0;
  double at_ct_ratio = 3.0;
  double min_arc_days = 7.0;
  double fractional_sigma_a = 0.1;
  friend bool operator==(const AcceptabilityConfig&, const AcceptabilityConfig&) = default;
};

struct OdConfig {
  // Absent: every optical observation weighted by its own sigmas, 1" where it
  // has none, no station rules or nightly layer.
  std::optional<WeightingConfig> weighting;
  std::shared_ptr<const DebiasTable> debiasing;  // absent: no debiasing
  std::optional<Origin> origin;                  // absent: Auto
  IodConfig iod;
  // Workers of the pool that determines many objects; 0 lets the pool choose.
  std::uint64_t num_threads = 0;

  // The propagation of every prediction of the fit.
  ForceModelTier force_model = ForceModelTier::Standard;
  double epsilon = 1e-9;  // integrator tolerance
  std::uint64_t max_light_time_iterations = 3;
  std::vector<Origin> excluded_perturbers_naif;
  // Passed unchanged into every propagation of the fit; no option sets it.
  // Off by default, unlike a plain propagation's.
  OriginSwitchingConfig origin_switching{.enabled = false, .hysteresis = 0.2, .bodies = std::nullopt};

  // Allows the linearised predictions about the state-transition cache.
  bool use_stm_cache = true;
  // Groups the observations into spans of consecutive epochs less than half a
  // day apart when a fit is set up.
  bool use_span_grouping = false;

  // One block of station nuisance parameters per entry; empty: none.
  std::vector<StationBiasSpec> station_bias_specs;

  // What the fit solves for and how it hands the orbit over.
  SolveForParams solve_for = SolveForParams::Auto;
  bool auto_force_model = false;
  OutputEpoch output_epoch;
  Representation output_representation = Representation::Cartesian;
  AcceptabilityConfig acceptability;

  // The Levenberg-Marquardt fit. `convergence_tol` bounds the Gauss-Newton
  // step's hT N h; 0 turns a test off. `tau`, `gtol`, `ftol` and the two
  // outward-expansion numbers have no option and keep these values.
  std::uint64_t max_iterations = 100;
  double convergence_tol = 1e-5;
  double tau = 1e-3;
  double gtol = 1e-8;
  double ftol = 1.49e-8;
  // Widening the fit: the gate on the median chi-square of a stage's kept
  // observations entering it, and the growth of the accepted observations'
  // reduced chi-square a stage may bring. Past the gate a stage comes in
  // either way: its reduced value within that growth, or (where few degrees
  // of freedom make the reduced value jumpy) the rise of the accepted
  // observations' chi-square within the 0.999 point of chi-square(N) and the
  // stage's own kept rows within their chi-square tail at the same 1e-3, both
  // in units of the accepted reduced value when it exceeds 1.
  double outward_chi2_entrance_gate = 25.0;
  double outward_post_fit_chi2_growth = 1.5;

  // Outlier rejection after each fit, and the number of rule applications
  // after the first one before the loop stops.
  RejectionConfig rejection;
  std::uint64_t max_passes = 4;

  // The escalation of an automatic solve-for to non-gravitational parameters.
  AutoEscalationConfig auto_escalation;

  // The default configuration: the default station weights with a nightly
  // de-weighting layer of 0.5 day, the process-wide debiasing table (absent
  // when it cannot be read), origin Auto and the IOD defaults.
  static OdConfig defaults();

  // A copy shares the debiasing table: equal configurations hold the same one.
  friend bool operator==(const OdConfig&, const OdConfig&) = default;
};

}  // namespace vornalis
