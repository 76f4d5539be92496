// The two last steps of a finished fit: the verdict on whether the fit, and
// the orbit it gives, are good enough to use, and the fitted orbit with its
// covariance expressed in the element set the caller asked for.
#pragma once

#include <cstdint>
#include <expected>

#include "vornalis/common/od_error.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"

namespace vornalis {

// Grades a fit against the configuration's `acceptability` thresholds.
// `rows_outside_arc` counts the observations the fit left out as outside its
// arc; `state` is the fitted Cartesian state and `covariance` its covariance
// (AU, AU/day); `arc_days` the span of the observations; `rival_outside`:
// another answer of the rows fits them as well, its orbit outside that
// covariance (the covariance test fails). Never fails: numerical trouble
// shows as NaN values and failed tests.
FitAcceptability assess_acceptability(bool converged, const ResidualSummary& summary, std::uint64_t rows_outside_arc,
                                      const Matrix6& covariance, const StateHead& state, const OdConfig& config,
                                      double arc_days, const GmTable& gm, bool rival_outside = false);

// The result with its orbit and covariances (6x6 and, when present, 9x9, whose
// A1, A2, A3 block is left as it is) in `target`: Cartesian returns it
// unchanged, Keplerian and Cometary transform it, Spherical is refused. The
// result's own 6x6 covariance is the one mapped, not the one in the orbit row.
std::expected<ODResult, OdError> output_orbit_transform(ODResult result, Representation target, const GmTable& gm);

}  // namespace vornalis
