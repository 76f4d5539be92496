// The refinement of one initial-orbit candidate: a weighted Gauss-Newton fit
// of a two-body orbit about the candidate's centre to the observations it came
// from, without light time, and the covariance of the fitted state.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vornalis/common/iod_error.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/states/cartesian_state.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

struct IodRefinement {
  CartesianState<double> state;  // the input's epoch and origin, frame ICRF
  // Inverse of the normal matrix of the last iteration (built at the state
  // before its correction), row-major; absent when it cannot be inverted.
  std::optional<std::array<double, 36>> covariance;
  std::uint64_t iterations = 0;
  bool converged = false;  // the last correction's norm was below the tolerance
};

// `gm` of the state's origin (AU^3/day^2); observer positions (AU) relative
// to that origin, ICRF axes; epochs MJD TDB; angles in radians; weights for
// the residual pair (dRA cos dec, dDec) in rad^-2. Fails with
// `UniversalAnomalyFailed` when a propagation does not converge and
// `DegenerateGeometry` when the normal system is singular.
std::expected<IodRefinement, IodError> refine_iod_candidate(const CartesianState<double>& state, double gm,
                                                            std::span<const Vec3<double>> observer_positions,
                                                            std::span<const double> t, std::span<const double> ra,
                                                            std::span<const double> dec,
                                                            std::span<const WeightMatrix> w,
                                                            std::uint64_t max_iterations, double tolerance);

}  // namespace vornalis
