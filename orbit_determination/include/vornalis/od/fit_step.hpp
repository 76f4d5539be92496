// One solve of the orbit fit, as the fit with rejection and the fit driver
// ask for it: the damped least-squares fit, or with station nuisance blocks
// the fit with nuisance parameters. The two solvers stay unaware of each
// other; the choice between them is made here, above both.
#pragma once

#include <cstddef>
#include <expected>

#include "vornalis/common/od_error.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"

namespace vornalis {

// The fit of an orbit to its optical astrometry (and the radar inputs) from
// the reference state. With station nuisance blocks, even blocks without a
// station, the whole fit is `fit_step_with_nuisance`, before any option of
// the damped solver is checked; with radar observations as well it is
// refused, the Schur elimination taking optical rows only. Without blocks it
// is `levenberg_marquardt_fit`.
template <std::size_t N>
std::expected<LmFitResult<N>, OdError> fit_step(SolveInputs<N> inputs, const EphemerisData& data,
                                                const OdConfig& config);

extern template std::expected<LmFitResult<6>, OdError> fit_step<6>(SolveInputs<6>, const EphemerisData&,
                                                                   const OdConfig&);
extern template std::expected<LmFitResult<9>, OdError> fit_step<9>(SolveInputs<9>, const EphemerisData&,
                                                                   const OdConfig&);

}  // namespace vornalis
