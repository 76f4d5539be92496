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
};

// "accepted", ..., "outside_arc"; "not_evaluated" for any other code.
std::string_view rejection_reason_name(std::uint8_t code) noexcept;

struct RejectionRecord {
  std::optional<double> criterion;
  std::optional<double> threshold;
  double effective_threshold = std::numeric_limits<double>::quiet_NaN();
  double information_loss = std::numeric_limits<double>::quiet_NaN();
  bool kept = false;
  std::uint8_t reason = 0;
};

struct InfluenceRecord {
  double cooks_distance = std::numeric_limits<double>::quiet_NaN();
  double leverage = std::numeric_limits<double>::quiet_NaN();
  double fractional_information = std::numeric_limits<double>::quiet_NaN();
};

// Residuals resolved along and across the object's apparent track.
struct TrackDecomposition {
  double along_track = 0.0;        // arcseconds
  double cross_track = 0.0;        // arcseconds
  double along_track_error = 0.0;  // arcseconds
  double cross_track_error = 0.0;  // arcseconds
  double position_angle = 0.0;     // radians, of the track
  friend bool operator==(const TrackDecomposition&, const TrackDecomposition&) = default;
};

struct ResidualRow {
  std::string obs_id;
  std::string stn;  // the optical station, or the radar receiver
  std::optional<std::string> ast_cat;
  double obs_epoch = 0.0;  // MJD TDB
  // (RA variance, RA-Dec covariance, Dec-RA covariance, Dec variance).
  std::optional<std::array<double, 4>> residual_cov;
  double ra_residual = std::numeric_limits<double>::quiet_NaN();   // arcseconds
  double dec_residual = std::numeric_limits<double>::quiet_NaN();  // arcseconds
  double chi2 = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t dof = 2;
  double probability = std::numeric_limits<double>::quiet_NaN();
  std::optional<InfluenceRecord> influence;
  std::optional<RejectionRecord> rejection;
  std::optional<TrackDecomposition> track;
  bool selected = false;

  // The reported covariance values: NaN without the matrix. The correlation is
  // NaN also unless the product of the variances is positive with a finite root.
  double residual_cov_ra() const noexcept;
  double residual_cov_dec() const noexcept;
  double residual_cov_corr() const noexcept;

};

// The row of an observation set aside with `reason`: its identity and TDB
// epoch, no residuals, a rejection record that was not kept.
ResidualRow residual_row_for_observation(const Observation& observation, std::uint8_t reason);

}  // namespace vornalis
