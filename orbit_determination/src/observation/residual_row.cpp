/*
 * Builds the residual row of an observation that carries a rejection reason but no fit result,
 * names reason codes, and reads single figures out of a row's residual covariance. The covariance
 * is optional, and its readers answer NaN when it is absent, so callers need no separate test.
 */
#include "vornalis/observation/residual_row.hpp"

#include <cmath>
#include <limits>

namespace vornalis {

namespace {
constexpr double kRowNaN = std::numeric_limits<double>::quiet_NaN();
}

std::string_view rejection_reason_name(std::uint8_t code) noexcept {
  // The code is the index, so the order of the names is part of their meaning: 0 gives "accepted",
  // 12 gives "night_trial", and 13 or more gives "not_evaluated".
  static constexpr std::string_view kNames[] = {"accepted",
                                                "chi_squared",
                                                "sigma_clip",
                                                "cmc2003",
                                                "cooks_distance",
                                                "adaptive",
                                                "unsupported_observatory",
                                                "radar_observations_unsupported",
                                                "occultation_observations_unsupported",
                                                "outside_arc",
                                                "tracklet_trial",
                                                "lone_row_trial",
                                                "night_trial"};
  return code < std::size(kNames) ? kNames[code] : "not_evaluated";
}

double ResidualRow::residual_cov_ra() const noexcept { return residual_cov ? (*residual_cov)[0] : kRowNaN; }

double ResidualRow::residual_cov_dec() const noexcept { return residual_cov ? (*residual_cov)[3] : kRowNaN; }

double ResidualRow::residual_cov_corr() const noexcept {
  if (!residual_cov) return kRowNaN;
  // The covariance is a flat 2x2 matrix with the variances at 0 and 3: {4, 3, 3, 9} gives 3 /
  // sqrt(36) = 0.5.
  const double product = (*residual_cov)[0] * (*residual_cov)[3];
  // The negated comparison also catches a NaN product, which "product <= 0.0" would let through.
  if (!(product > 0.0)) return kRowNaN;
  const double root = std::sqrt(product);
  // A product that overflows has an infinite root, and dividing by it would report a correlation
  // of zero.
  if (!std::isfinite(root)) return kRowNaN;
  return (*residual_cov)[1] / root;
}

ResidualRow residual_row_for_observation(const Observation& observation, std::uint8_t reason) {
  ResidualRow row;
  row.obs_id = observation.obs_id;
  if (const auto* optical = std::get_if<OpticalObservation>(&observation.measurement)) {
    row.stn = optical->stn;
    row.ast_cat = optical->ast_cat;
  } else {
    row.stn = std::get<RadarObservation>(observation.measurement).rcv;
  }
  // Stored in TDB, whatever scale the observation's epoch uses.
  row.obs_epoch = mjd_tdb(observation.epoch);
  row.rejection = RejectionRecord{.information_loss = std::nullopt,
                                  .effective_threshold = std::nullopt,
                                  .criterion = kRowNaN,
                                  .threshold = kRowNaN,
                                  .kept = false,
                                  .reason = reason};
  return row;
}

}  // namespace vornalis
