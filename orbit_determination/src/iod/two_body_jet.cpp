#include "vornalis/iod/two_body_jet.hpp"

#include "vornalis/time/epoch.hpp"

namespace vornalis {

// NOTE: the steps are those of the engine's universal-variable propagation,
// with GM = k^2 rather than units scaled by k; only rounding differs.
std::expected<CartesianState<tavik::Jet1<9>>, KeplerError> propagate_two_body_jet(
    const CartesianState<tavik::Jet1<9>>& state, const tavik::Jet1<9>& dt) {
  using J = tavik::Jet1<9>;
  const UniversalConstants<J> k = universal_constants(state.position, state.velocity, GM_SUN_GAUSSIAN);
  const UniversalConstants<double> kv{k.r0.value(), k.sigma0.value(), k.alpha.value()};
  const UniversalAnomaly solved = solve_universal_anomaly(kv, dt.value(), GM_SUN_GAUSSIAN);
  if (!solved.converged)
    return std::unexpected(KeplerError{KeplerError::NonConvergence{KEPLER_MAX_ITERATIONS, solved.chi}});
  // chi held as a plain number inside F, divided by the plain slope of the last
  // step: the partials of chi are -(dF/dp) / F'.
  const J chi = J(solved.chi) - universal_kepler_residual(k, J(solved.chi), dt, GM_SUN_GAUSSIAN) / solved.slope;
  const PositionVelocity<J> moved = two_body_final_step(state.position, state.velocity, k, chi, dt, GM_SUN_GAUSSIAN);
  CartesianState<J> out;
  out.epoch = Epoch{mjd_tdb(state.epoch) + dt.value(), TimeScale::TDB};
  out.origin = state.origin;
  out.position = moved.position;
  out.velocity = moved.velocity;
  out.frame = state.frame;
  return out;
}

}  // namespace vornalis
