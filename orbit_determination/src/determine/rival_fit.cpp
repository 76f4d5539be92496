/*
 * Runs a second fit from the rival state that initial orbit determination left in the seed; a
 * supplied seed, a missing rival, a pathological state, a failed conversion or a failed fit all
 * end in nullopt, without the error.
 */
#include "vornalis/determine/rival_fit.hpp"

#include <variant>

#include "vornalis/determine/seed.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"

namespace vornalis {

std::optional<ODResult> rival_fit(const RetryContext& context, const OdConfig& config) {
  const auto* iod = std::get_if<FitSeed::Iod>(&context.seed.value);
  if (iod == nullptr || !iod->solution.rival) return std::nullopt;
  const CartesianState<double>& start = *iod->solution.rival;
  if (pathological_iod(start, context.ephemeris)) return std::nullopt;
  const auto orbit = orbit_from_iod_state(start, context.ephemeris);
  if (!orbit) return std::nullopt;
  auto rival = context.fit_from(*orbit, config);
  if (!rival) return std::nullopt;
  return std::move(*rival);
}

}  // namespace vornalis
