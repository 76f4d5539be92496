// The per-observation row of fit results, the records of the rejection rules
// and of the influence analysis inside it, and the initial row of an
// observation set aside before any fit.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include "vornalis/observation/observation.hpp"

namespace vornalis {

// Why a row was kept or rejected; the results report the names.
enum class RejectionReason : std::uint8_t {
  Accepted = 0,
  ChiSquared = 1,
  SigmaClip = 2,
  Cmc2003 = 3,
  CooksDistance = 4,
  Adaptive = 5,
  UnsupportedObservatory = 6,
  RadarObservationsUnsupported = 7,
  OccultationObservationsUnsupported = 8,
  OutsideArc = 9,
  // Set aside by a trial of another answer, the rule keeping it out from the
  // trial's start: with its tracklet, of which the rejection took more rows
  // than noise explains; alone on its night, in favour of the night's other
  // rows; with its night whole.
  TrackletTrial = 10,
  LoneRowTrial = 11,
  NightTrial = 12,
};

// "accepted", ..., "outside_arc", "tracklet_trial", "lone_row_trial",
// "night_trial"; "not_evaluated" for any other code.
std::string_view rejection_reason_name(std::uint8_t code) noexcept;

// The verdict of a rejection rule on one observation.
struct RejectionRecord {
  // Adaptive rule: the information the fit would lose without the
  // observation (+inf when not finite); absent under the CMC2003 rule.
  std::optional<double> information_loss;
  std::optional<double> effective_threshold;  // the chi-square threshold applied
  double criterion = std::numeric_limits<double>::quiet_NaN();  // the chi-square tested
  double threshold = std::numeric_limits<double>::quiet_NaN();  // the rule's base threshold
  bool kept = false;
  std::uint8_t reason = 0;  // a RejectionReason code
};

// How much a converged six-parameter fit depends on one observation.
struct InfluenceRecord {
  std::array<double, 36> information{};  // J^T W J, 6x6 row-major
  std::array<double, 4> hat_block{};     // (J C J^T) W, 2x2 row-major, C the inverse normal matrix
  double leverage = std::numeric_limits<double>::quiet_NaN();
  double information_loss = std::numeric_limits<double>::quiet_NaN();  // ln|det N| - ln|det(N - I)|
  double cooks_distance = std::numeric_limits<double>::quiet_NaN();
  double fractional_information = std::numeric_limits<double>::quiet_NaN();
};

// Residuals resolved along and across the object's apparent track.
struct TrackDecomposition {
  // [[var along, cov], [cov, var cross]] in square arcseconds, row-major; only
  // when the observation's weight could be inverted.
  std::optional<std::array<double, 4>> covariance;
  double along_track = 0.0;           // arcseconds
  double cross_track = 0.0;           // arcseconds
  double along_track_error = 0.0;     // arcseconds
  double cross_track_error = 0.0;     // arcseconds
  double track_position_angle = 0.0;  // degrees
  friend bool operator==(const TrackDecomposition&, const TrackDecomposition&) = default;
};

// The residual of a radar delay or Doppler observation, in the observation's
// own unit (seconds or Hz): nothing is scaled.
struct RadarResidual {
  std::uint8_t kind = 0;  // 0 delay, 1 Doppler
  double residual = std::numeric_limits<double>::quiet_NaN();  // measured - predicted
  double chi2 = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t dof = 0;  // 1, or 0 for a residual that is not finite
  double probability = std::numeric_limits<double>::quiet_NaN();
  friend bool operator==(const RadarResidual&, const RadarResidual&) = default;
};

// NOTE: the fields that the summary and the time order read come first, so
// that a pass over a long list touches the front of each row only.
struct ResidualRow {
  bool selected = false;
  double chi2 = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t dof = 2;
  double ra_residual = std::numeric_limits<double>::quiet_NaN();   // arcseconds, times cos(Dec)
  double dec_residual = std::numeric_limits<double>::quiet_NaN();  // arcseconds
  double obs_epoch = 0.0;                                          // MJD TDB, the key of the time order
  // (RA variance, RA-Dec covariance, Dec-RA covariance, Dec variance).
  std::optional<std::array<double, 4>> residual_cov;
  std::optional<TrackDecomposition> track;
  double probability = std::numeric_limits<double>::quiet_NaN();
  std::string obs_id;
  // The optical station; for a radar row of a fit the transmitter, for a radar
  // observation set aside before the fit the receiver.
  std::string stn;
  std::optional<std::string> ast_cat;
  std::optional<InfluenceRecord> influence;
  std::optional<RejectionRecord> rejection;
  // Radar rows only; their optical residuals, chi-square and probability are
  // NaN and their optical degrees of freedom 0.
  std::optional<RadarResidual> radar;

  // The reported covariance values: NaN without the matrix. The correlation is
  // NaN also unless the product of the variances is positive with a finite root.
  double residual_cov_ra() const noexcept;
  double residual_cov_dec() const noexcept;
  double residual_cov_corr() const noexcept;
};

// The row of an observation set aside with `reason`: its identity and TDB
// epoch, no residuals, and a rejection record that was not kept: no effective
// threshold or information loss, a NaN criterion and threshold.
ResidualRow residual_row_for_observation(const Observation& observation, std::uint8_t reason);

}  // namespace vornalis
