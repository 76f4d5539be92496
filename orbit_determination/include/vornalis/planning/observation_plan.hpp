// Observation planning: how much a set of planned optical and radar
// observations would shrink an orbit's covariance. The candidates are
// assimilated in time order into the orbit's information matrix from the
// partials of their predicted observations and their expected accuracies; no
// observation is fitted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/core/function_ref.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/planning/plan_error.hpp"
#include "vornalis/planning/radar_measurement.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// Accuracy and visibility limits of one optical candidate.
struct OpticalSpec {
  double sigma_ra_arcsec = 1.0;
  double sigma_dec_arcsec = 1.0;
  double limiting_magnitude = 0.0;  // faintest magnitude counted as observable
  double min_elongation_deg = 0.0;  // smallest solar elongation counted as observable
  friend bool operator==(const OpticalSpec&, const OpticalSpec&) = default;
};

struct PlanCandidate {
  struct Optical {
    std::string station;  // observatory code
    // Absent: 1" in both coordinates, always observable.
    std::optional<OpticalSpec> optical_spec;
    friend bool operator==(const Optical&, const Optical&) = default;
  };
  Epoch epoch;
  std::variant<Optical, RadarMeasurementSpec> observation;
  friend bool operator==(const PlanCandidate&, const PlanCandidate&) = default;
};

struct PlanOptions {
  ForceModelTier force_model = ForceModelTier::Standard;
  double epsilon = 1e-9;  // integration tolerance
};

// A 6x6 Cartesian covariance (AU, AU/day) in five numbers.
struct CovarianceSummary {
  double position_sigma_km = 0.0;   // sqrt of the position block's trace
  double velocity_sigma_m_s = 0.0;  // sqrt of the velocity block's trace
  double major_axis_sigma_km = 0.0;
  double minor_axis_sigma_km = 0.0;
  double log_det = 0.0;  // of the whole matrix in AU and AU/day; -inf when singular
  friend bool operator==(const CovarianceSummary&, const CovarianceSummary&) = default;
};

// The effect of one candidate. The sky-plane fields are an optical
// candidate's (0 for radar); `notes`, `snr`, `range_km` and `mode` a radar
// candidate's.
struct PlanEntry {
  std::uint64_t kind_index = 0;  // rank among the candidates of its kind, in time order
  std::string label;             // observatory code, or the receiving station's
  bool is_radar = false;
  std::optional<std::vector<std::string>> notes;
  double snr = 0.0;
  double range_km = 0.0;
  RadarMode mode = RadarMode::Delay;
  bool observable = true;
  double prior_along_track_arcsec = 0.0;
  double prior_cross_track_arcsec = 0.0;
  double prior_sigma_ra_arcsec = 0.0;  // times cos(dec)
  double prior_sigma_dec_arcsec = 0.0;
  double position_angle_deg = 0.0;  // of the apparent motion, north through east
  double volume_factor = 1.0;
  double position_sigma_reduction = 0.0;
  double posterior_along_track_arcsec = 0.0;
  double posterior_cross_track_arcsec = 0.0;
  CovarianceSummary posterior;
  std::uint64_t n_params = 6;
};

struct PlanResult {
  std::string orbit_id;
  CovarianceSummary prior;
  CovarianceSummary posterior;
  std::vector<PlanEntry> entries;  // time order
  std::uint64_t n_params = 6;
};

CovarianceSummary summarize_covariance(const Matrix6& covariance);

// The plan for the one orbit of `orbit` with its 6x6 covariance (in the
// orbit's own representation). The orbit and covariance are made Cartesian in
// the orbit's frame and origin first. A candidate epoch that is not a number
// is an internal stop: callers refuse such epochs.
std::expected<PlanResult, PlanError> evaluate_observation_plan(const Orbits& orbit, const Matrix6& covariance,
                                                               std::span<const PlanCandidate> candidates,
                                                               const EphemerisData& data, const PlanOptions& options);

// The ephemeris and propagation settings of every prediction of a plan.
EphemerisConfig planning_settings(const PlanOptions& options);

// What the assimilation reads of one optical prediction (radians, per day).
struct SkyPrediction {
  double dec = 0.0;
  double ra_rate = 0.0;  // of RA itself
  double dec_rate = 0.0;
  std::optional<std::array<double, 3>> covariance;  // var(RA), cov(RA, Dec), var(Dec)
  std::optional<double> elongation;
  std::optional<double> magnitude;
  std::optional<Matrix2x6> jacobian;  // d(RA, Dec)/d(Cartesian state)
};

// The optical predictions of the optical candidates (positions into the
// candidate list, in time order), one per position.
using OpticalPredictor =
    FunctionRef<std::expected<std::vector<SkyPrediction>, PlanError>(std::span<const std::size_t> optical)>;
using RadarPredictor =
    FunctionRef<std::expected<RadarInformation, PlanError>(const RadarMeasurementSpec&, const Epoch&)>;

// The plan over predictions from elsewhere: `covariance` Cartesian.
std::expected<PlanResult, PlanError> evaluate_plan_with(std::string orbit_id, const Matrix6& covariance,
                                                        std::span<const PlanCandidate> candidates,
                                                        OpticalPredictor predict_optical,
                                                        RadarPredictor predict_radar);

}  // namespace vornalis
