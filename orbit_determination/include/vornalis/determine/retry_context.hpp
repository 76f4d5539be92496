// What the rescues of a determination share: the inputs of a fit from a seed
// (the fit itself, as a callable that tests can stand in for, and the
// borrowed inputs), the budget of their work, and the one rule by which an
// answer of theirs takes the place of the standing one. The
// outward-expansion retry, the rival's fit, the stage search and the
// escalation share them.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <limits>
#include <span>

#include "vornalis/common/od_error.hpp"
#include "vornalis/determine/seed.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/od/outward_expansion.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {

namespace determine_detail {

// `differential_correction`'s shape, so that tests can stand in for the fit.
using FitCall = std::function<std::expected<ODResult, OdError>(
    const Orbits&, std::span<const Observation>, std::span<const Observer>, const EphemerisData&, const OdConfig&,
    const ExpansionSchedule*, const RadarInputs&)>;

}  // namespace determine_detail

// The work the rescues of one determination may spend, in expansions along a
// schedule and in initial orbits of a part of the rows tried in place of the
// seed's (each with a fit over every row). The search for the largest set
// of stages that fit together starts an expansion per initial orbit of the
// rows left out, and the start without a night tries an initial orbit per
// night, so without a cap their work grows with the rows; the cap lies far
// above what an arc of a few wrong rows or a moved opposition takes, and a
// determination whose rescues ran out of it says so, in its failure or in
// the answer it returns.
struct RescueBudget {
  static constexpr std::uint32_t kExpansions = 12;
  std::uint32_t spent = 0;
  bool ran_out = false;

  // Whether the cap is reached, where a rescue wants another expansion (it
  // then ran out).
  bool exhausted() noexcept {
    ran_out = ran_out || spent >= kExpansions;
    return spent >= kExpansions;
  }
  std::uint32_t left() const noexcept { return spent >= kExpansions ? 0 : kExpansions - spent; }
  // Whether a rescue of `n` expansions at once may run; where the cap would
  // pay for it but what is left does not, the rescues ran out.
  bool can_pay(std::uint32_t n) noexcept {
    if (n <= left()) return true;
    ran_out = ran_out || n <= kExpansions;
    return false;
  }
  // Whether one more expansion may run; counts it when it may.
  bool take() noexcept {
    if (exhausted()) return false;
    ++spent;
    return true;
  }
};

// The one rule by which an answer of a rescue takes the place of the
// standing one: it leaves fewer of the rows out (rejected or outside the
// arc), or as many with fewer non-finite chi-squares, or as many again with
// a smaller sum of the finite ones over all rows. Every row counts, the
// rows left out included, so an orbit that bends to a few rows at the cost
// of the others does not win by their fit alone.
bool better_answer(const ODResult& challenger, const ODResult& standing);

// The same against a standing fit that may have failed: an answer always
// takes the place of a failure.
bool better_answer(const ODResult& challenger, const std::expected<ODResult, OdError>& standing);

// Whether an answer from an initial orbit of a part of the rows may take the
// place of a fit of every row that failed: its kept rows fit, and they are
// most of the rows. A part that fits one orbit while more are left out says
// what the failure says, that the rows do not share one orbit, and the
// failure's own error says it without an orbit graded on a part of them.
bool replaces_failure(const ODResult& candidate);

// Whether the observations a fit keeps fit its orbit within their weights:
// its verdict without the part on rows left outside its arc and without the
// arcsecond bound on the residuals.
bool kept_rows_fit(const ODResult& result);

// What a retry needs besides the failure it answers; all borrowed but the
// budget, which every rescue of the determination spends from.
struct RetryContext {
  const FitSeed& seed;
  std::span<const Observation> observations;
  std::span<const Observer> observers;
  const Orbits& seed_orbit;
  const EphemerisData& ephemeris;
  const RadarInputs& radar;  // empty for the optical-only pre-fit
  const determine_detail::FitCall& fit;
  RescueBudget* budget = nullptr;  // none: unbounded (a rescue called on its own)

  // The fit of the observations from `from`, along `schedule` when given.
  std::expected<ODResult, OdError> fit_from(const Orbits& from, const OdConfig& config,
                                            const ExpansionSchedule* schedule = nullptr) const {
    return fit(from, observations, observers, ephemeris, config, schedule, radar);
  }
  // Whether one more expansion may run (see `RescueBudget`); counts it when
  // it may.
  bool take_expansion() const noexcept { return budget == nullptr || budget->take(); }
  // Whether a rescue of `n` expansions at once may run (see `RescueBudget`).
  bool can_pay(std::uint32_t n) const noexcept { return budget == nullptr || budget->can_pay(n); }
  // Whether the rescues' budget is spent, where one wants another expansion.
  bool budget_spent() const noexcept { return budget != nullptr && budget->exhausted(); }
  // The same inputs from another initial orbit.
  RetryContext from_seed(const FitSeed& other, const Orbits& other_orbit) const {
    return {other, observations, observers, other_orbit, ephemeris, radar, fit, budget};
  }
  // The same seed on a part of the observations.
  RetryContext on(std::span<const Observation> part, std::span<const Observer> part_observers) const {
    return {seed, part, part_observers, seed_orbit, ephemeris, radar, fit, budget};
  }
};

}  // namespace vornalis
