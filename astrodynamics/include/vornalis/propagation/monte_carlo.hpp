// Monte Carlo propagation: the nominal orbit in plain numbers to the targets,
// then samples drawn from the initial Gaussian, each integrated once towards
// the target farthest from the initial epoch, and one impact record per body
// the nominal orbit approached, from the share of samples that hit it.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_error.hpp"
#include "vornalis/propagation/propagation_result.hpp"

namespace vornalis {

using Matrix6 = std::array<double, 36>;  // row-major

// The lower-triangular factor L of a symmetric 6x6 matrix with L L^T = a, read
// from the lower triangle (Cholesky-Banachiewicz, rows in order, no pivoting,
// tolerance or symmetrisation); none when a pivot is zero or negative. A NaN
// pivot passes the test and carries through into the factor.
std::optional<Matrix6> cholesky_6x6(const Matrix6& a);

// Whether the deviates of `n_samples` samples can be held: the `Allocation`
// error of `propagate_monte_carlo` when not. The storage is reserved and given
// back untouched, so that a call that asks for such a count is refused
// whether or not any of its orbits draws samples (an orbit without a
// covariance, or that hits a body at its start, draws none).
std::expected<void, PropagationError> check_monte_carlo_count(std::uint64_t n_samples);

// The Monte Carlo driver of one orbit. `initial` is the converted state
// (barycentric, output frame, epoch TDB), `covariance` its 6x6 covariance.
// The samples run on a pool of `config.num_threads` workers, with the same
// results for every count. The only errors are the integration failure of a
// nominal leg, a sample at or above the speed of light (`FasterThanLight` at
// the initial epoch), the sample storage that `n_samples` asks for when it
// cannot be held, and a pool that cannot start its workers.
std::expected<OrbitPropagation, PropagationError> propagate_monte_carlo(
    std::string_view orbit_id, const std::optional<std::string>& object_id, const CartesianState<double>& initial,
    const Matrix6& covariance, std::span<const double> forward, std::span<const double> backward,
    PropagationContextBase& context, const PropagationConfig& config);

}  // namespace vornalis
