// The rescues of a determination whose initial orbit of every row was
// refused, or whose fit from it failed: initial orbits of the rows without
// one night each. One bad night (an outlier among the two or three rows of a
// short arc's night) can spoil the initial orbit of every row, leaving it
// unphysical, too loosely fixed, or so far off that the fit runs out of
// iterations far from the minimum; the other nights alone give an orbit near
// the one the honest rows share.
#pragma once

#include <optional>
#include <span>

#include "vornalis/config/od_config.hpp"
#include "vornalis/determine/retry_context.hpp"
#include "vornalis/determine/seed.hpp"
#include "vornalis/od/od_result.hpp"

namespace vornalis {

// The first initial orbit, by nights in time order, of the rows without
// that night that the seed's gate accepts; none on fewer than three nights
// (runs of rows each within half a day of the one before: two fix an orbit
// and leave nothing to test it by), on more nights than `budget` has
// expansions left (each night tried spends one; where the cap alone would
// have paid for them, the budget says it ran out), or when none is accepted.
std::optional<SeedChoice> initial_orbit_without_a_night(std::span<const Observation> observations,
                                                        std::span<const Observer> observers,
                                                        const EphemerisData& ephemeris,
                                                        const determine_detail::IodCall& iod, const OdConfig& config,
                                                        RescueBudget& budget);

// An answer of the rescue and the initial orbit it came from.
struct NightLeftOut {
  ODResult fit;
  SeedChoice seed;
};

// On three nights or more, and no more than the context's budget has
// expansions left, for each night in turn: the initial orbit of the other
// nights' rows, and the fit of every row from it. Of the answers that
// may take the place of the failure (`replaces_failure`), the better by
// `better_answer`; none where no answer may, or for a supplied seed. Each
// night tried (its initial orbit and the fit from it) spends one from the
// context's budget, and the nights left once it is spent stay untried.
std::optional<NightLeftOut> fit_with_a_night_left_out(const RetryContext& context,
                                                      const determine_detail::IodCall& iod, const OdConfig& config);

}  // namespace vornalis
