// Herget's method: the topocentric ranges at the first and the last
// observation are the two unknowns. A pair of ranges fixes two positions, a
// two-body (Lambert) arc between them fixes the orbit, and the residuals of the
// inner observations say how good the pair is. A grid of pairs gives starts,
// Gauss-Newton on the two ranges refines the best ones.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/config/iod_config.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

struct HergetSolution {
  double lambda_max = 0.0;  // eigenvalues of the last 2x2 normal matrix, larger first
  double lambda_min = 0.0;
  double rho1 = 0.0;  // AU, at the first observation
  double rho2 = 0.0;  // AU, at the last observation
  double chi2 = 0.0;  // rad^2, inner observations, unweighted
  double reduced_chi2 = 0.0;
  std::uint64_t n_obs = 0;
  std::uint64_t iterations = 0;
  CartesianState<double> state;  // at the first epoch, TDB, ICRF
  bool converged = false;
};

// The cost of one pair of ranges (sum of squared residuals of the inner
// observations, rad^2) with the state of its arc at the first epoch.
struct HergetPairCost {
  double cost = 0.0;
  CartesianState<double> state;
};

// Angles in radians, epochs MJD TDB ascending, observer positions in AU
// relative to the body of `gm` (AU^3/day^2), ICRF axes. With a seed a single
// solve from it; without, the grid search. The list may be empty.
std::expected<std::vector<HergetSolution>, IodError> herget_iod(
    std::span<const double> ra, std::span<const double> dec, std::span<const double> epochs, double gm,
    std::span<const Vec3<double>> observer_positions, const HergetConfig& config,
    std::optional<std::pair<double, double>> seed);

// One Gauss-Newton solve on the two ranges from (rho1, rho2); `lines_of_sight`
// are the unit vectors of the observations.
std::expected<HergetSolution, IodError> herget_two_range_solve(
    std::span<const Vec3<double>> lines_of_sight, std::span<const double> ra, std::span<const double> dec,
    double rho1, double rho2, double gm, std::span<const double> epochs,
    std::span<const Vec3<double>> observer_positions, const HergetConfig& config);

std::expected<HergetPairCost, IodError> herget_evaluate_pair(
    std::span<const Vec3<double>> lines_of_sight, std::span<const double> ra, std::span<const double> dec,
    double rho1, double rho2, double gm, double lambert_tol, std::span<const double> epochs,
    std::span<const Vec3<double>> observer_positions, Origin origin, std::uint64_t lambert_max_iterations);

}  // namespace vornalis
