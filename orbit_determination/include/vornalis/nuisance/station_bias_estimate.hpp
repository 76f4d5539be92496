// The fitted systematic error of one observatory, as a fit with station
// nuisance blocks reports it: a constant offset in right ascension and
// declination, or a clock offset, with its 1-sigma and significance.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>

namespace vornalis {

struct StationBiasEstimate {
  std::string obs_code;
  std::uint64_t n_obs = 0;  // observations of the fit with this code
  // Along right ascension times cos(declination), the direction in which the
  // fit measures right-ascension residuals.
  double ra_arcsec = 0.0;
  double sigma_ra_arcsec = std::numeric_limits<double>::quiet_NaN();
  double dec_arcsec = 0.0;
  double sigma_dec_arcsec = std::numeric_limits<double>::quiet_NaN();
  std::optional<double> timing_sec;
  std::optional<double> sigma_timing_sec;
  // The largest ratio of an estimated offset to its sigma; NaN when none exists.
  double significance = std::numeric_limits<double>::quiet_NaN();

  friend bool operator==(const StationBiasEstimate&, const StationBiasEstimate&) = default;
};

}  // namespace vornalis
