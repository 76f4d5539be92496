// The two last steps of a finished fit: the verdict on whether the fit, and
// the orbit it gives, are good enough to use, and the fitted orbit with its
// covariance expressed in the element set the caller asked for.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "vornalis/common/od_error.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/gm_table.hpp"
#include "vornalis/coordinates/representation.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"

namespace vornalis {

// What the rows a fit kept answer for, beside their statistics.
struct KeptArc {
  std::uint64_t outside_arc = 0;  // rows left out with a stage outside the fitted arc
  std::uint64_t kept = 0;         // rows the fit kept
  std::uint64_t set_aside = 0;    // rows the rejection set aside
  std::uint64_t nights = 0;       // nights of all the rows (runs within half a day of the one before)
  std::uint64_t kept_nights = 0;  // nights with a kept row
  // The nights that test an extrapolation (the kept rows' nights but a night
  // of one kept row at an end of them) and the days they span.
  std::uint64_t tested_nights = 0;
  double tested_days = 0.0;
};

// What the rows of `epochs` kept by `selected` (1 = kept) answer for; rows
// marked in `outside` (1 = outside the fitted arc) count as neither kept nor
// set aside. NaN epochs are no night.
KeptArc kept_arc(std::span<const Epoch> epochs, std::span<const std::uint8_t> selected,
                 std::span<const std::uint8_t> outside);

// Grades a fit against the configuration's `acceptability` thresholds.
// `arc` says what its kept rows answer for; `state` is the fitted Cartesian
// state and `covariance` its covariance (AU, AU/day); `rival_outside`:
// another answer of the rows fits them as well, its orbit outside that
// covariance (the covariance test fails); `region_curved`: the kept rows'
// chi-square bends away from the covariance's region at its edge, so the
// arc is too short for the orbit to be extrapolated with that covariance
// (the arc test fails). Never fails: numerical trouble shows as NaN values
// and failed tests.
FitAcceptability assess_acceptability(bool converged, const ResidualSummary& summary, const KeptArc& arc,
                                      const Matrix6& covariance, const StateHead& state, const OdConfig& config,
                                      const GmTable& gm, bool rival_outside = false, bool region_curved = false);

// The result with its orbit and covariances (6x6 and, when present, 9x9, whose
// A1, A2, A3 block is left as it is) in `target`: Cartesian returns it
// unchanged, Keplerian and Cometary transform it, Spherical is refused. The
// result's own 6x6 covariance is the one mapped, not the one in the orbit row.
std::expected<ODResult, OdError> output_orbit_transform(ODResult result, Representation target, const GmTable& gm);

}  // namespace vornalis
