// One least-squares refinement of a given orbit with its covariance as prior
// information: a single solve on all optical observations at the orbit's own
// epoch, no rejection, every observation selected, and a fit that does not
// converge is returned with that verdict rather than refused.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

// The texts of a prior that cannot be formed.
inline constexpr std::string_view kSingularStatePrior =
    "orbit state covariance is singular \u2014 cannot form the prior precision matrix";
inline constexpr std::string_view kSingularNonGravPrior =
    "non-grav covariance is singular \u2014 cannot form the prior precision matrix";

// Six parameters, or nine when the configuration's `solve_for` is
// StateAndNonGrav. The rows carry influence records unless the information
// of the observations cannot be inverted. Observations that share an
// identifier, or give one measurement twice, are refused (`DuplicateObsIds`,
// `repeated_rows`), as every fit refuses them.
std::expected<ODResult, OdError> refine_orbit(const Orbits& orbits, std::span<const Observation> observations,
                                              std::span<const Observer> observers, const EphemerisData& data,
                                              const OdConfig& config);

}  // namespace vornalis
