/*
 * Sends one orbit fit to the Levenberg-Marquardt solver when the inputs carry no nuisance blocks,
 * and otherwise to the solver that eliminates the blocks' parameters.
 */
#include "vornalis/od/fit_step.hpp"

#include <utility>

#include "vornalis/od/fit_step_with_nuisance.hpp"

namespace vornalis {

template <std::size_t N>
std::expected<LmFitResult<N>, OdError> fit_step(SolveInputs<N> inputs, const EphemerisData& data,
                                                const OdConfig& config) {
  if (inputs.blocks.empty()) return levenberg_marquardt_fit<N>(std::move(inputs), data, config);
  // Reached only with blocks present, so radar requests without blocks still go to the fit above;
  // an empty request list passes.
  if (inputs.radar && !inputs.radar->requests.empty())
    return std::unexpected(
        od_error_from_propagation("radar observations with nuisance-block (Schur) fits are not yet supported"));
  return fit_step_with_nuisance<N>(std::move(inputs), data, config);
}

template std::expected<LmFitResult<6>, OdError> fit_step<6>(SolveInputs<6>, const EphemerisData&, const OdConfig&);
template std::expected<LmFitResult<9>, OdError> fit_step<9>(SolveInputs<9>, const EphemerisData&, const OdConfig&);

}  // namespace vornalis
