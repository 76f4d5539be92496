// Candidate generation: one first orbit from one set of optical observations.
// The methods (systematic ranging, Gauss with a light-time refinement, Herget)
// are chained with their tests and fallbacks, about the Sun or, on the
// origin-centric path, about the configured body.
#pragma once

#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/iod/gauss.hpp"
#include "vornalis/iod/iod_candidate.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// The observations of one call, one entry per observation in ascending time:
// angles in radians, epochs MJD TDB, heliocentric observer positions (AU) and
// velocities (AU/day) in ICRF axes, the optional (ra, dec) covariance in rad^2.
struct IodObservations {
  std::span<const double> ra;
  std::span<const double> dec;
  std::span<const double> epochs;
  std::span<const Vec3<double>> observer_positions;
  std::span<const Vec3<double>> observer_velocities;
  std::span<const std::optional<Matrix2x2>> covariances;
};

// `triplet` indexes the given lists. Lists of different lengths are an
// internal stop.
std::expected<IodCandidate, IodError> generate_iod_candidates(const IodObservations& observations,
                                                              const OdConfig& config, const EphemerisData& ephemeris);

struct OriginGaussSolution {
  std::vector<Vec3<double>> observer_positions;  // re-centred on the origin
  CartesianState<double> state;                  // as the Gauss method gave it
  IodTriplet triplet;
  double gm = 0.0;  // the origin's, AU^3/day^2
};

// The Gauss method about a body other than the Sun: the first solution of the
// triplets in preference order, converged or not.
std::expected<OriginGaussSolution, IodError> try_origin_gauss(const Origin& origin, const IodObservations& observations,
                                                              const OdConfig& config, const EphemerisData& ephemeris);

// sqrt(sum_i d_i^2 / var_i / (n - 2)) over the inner observations: d_i the
// sine of the distance from the great circle through the first and the last
// line of sight, var_i its variance under the observation's covariance of
// (RA cos Dec, Dec), or under `sigma_rad` in both without one. 0 for fewer
// than 3 observations or a degenerate great circle.
double curvature_snr(std::span<const double> ra, std::span<const double> dec,
                     std::span<const std::optional<Matrix2x2>> covariances, double sigma_rad);

// The observer positions minus the origin's position relative to the Sun at
// each epoch (TDB, ICRF), or the failed lookup's message.
std::expected<std::vector<Vec3<double>>, std::string> recentre_observer_positions(
    const Origin& origin, std::span<const double> epochs, std::span<const Vec3<double>> observer_positions,
    const EphemerisData& ephemeris);

}  // namespace vornalis
