// The second chance of a fit that started from an initial orbit and failed on
// all observations at once: the observations are ordered into stages that
// start near the initial orbit and reach outwards in time, and the fit is run
// again along them. A supplied orbit gets no second chance: its failure is the
// outcome.
#pragma once

#include <expected>
#include <optional>
#include <span>

#include "vornalis/common/od_error.hpp"
#include "vornalis/determine/retry_context.hpp"
#include "vornalis/determine/seed.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/od/outward_expansion.hpp"

namespace vornalis {

// Stage 0 holds the observations of the initial window (the initial orbit's
// seed subset, else ±15 days about its epoch, else the span of its first
// apparition); the later and the earlier observations follow alternately in
// stages of at most 30 days from their first, nearest the window first. None
// for a supplied seed, for at most 2 observations or an initial stage of at
// most 2. `observations` are in epoch order.
std::optional<ExpansionSchedule> outward_expansion_schedule(const FitSeed& seed,
                                                            std::span<const Observation> observations);

// Whether a row of the result is set aside as outside the fitted arc.
bool has_outside_arc_row(const ODResult& result);

// The fit along the schedule, under the tier `Standard` when the automatic
// tier is on; when it leaves stages out, a fit of every observation from its
// orbit, kept when it is the better answer (`better_answer`). The new result on success;
// otherwise `failure`, so that the error reported is always the first fit's.
// This form leaves `config` as it was.
std::expected<ODResult, OdError> outward_expansion_retry_with_copy(const RetryContext& context,
                                                                   const OdConfig& config, OdError failure);
// What an expansion along the seed's schedule answered: the fit of the
// stages it kept (none when it failed) and, when it left stages out, the fit
// of every observation from its orbit (none when that failed).
struct SeedExpansion {
  bool made = false;
  std::optional<ODResult> stages;
  std::optional<ODResult> whole_arc;
};

// The same on the caller's configuration, whose tier the retry may raise;
// with `record`, what the expansion answered is kept there.
std::expected<ODResult, OdError> outward_expansion_retry(const RetryContext& context, OdConfig& config,
                                                         OdError failure, SeedExpansion* record = nullptr);

// A fit that may not be the largest set of stages fitting together: the
// rows it keeps do not fit (its verdict without the whole-arc part and
// without the arcsecond bound), it leaves stages outside its arc, or it keeps
// fewer observations than it leaves out.
bool may_miss_a_larger_set(const ODResult& result);

// The initial orbit of the listed observations (positions among all of
// them, ascending), its index lists read among all of them; none when it
// fails or the seed's gate refuses it.
std::optional<SeedChoice> initial_orbit_of(std::span<const std::size_t> listed,
                                           std::span<const Observation> all_observations,
                                           std::span<const Observer> all_observers, const EphemerisData& ephemeris,
                                           const determine_detail::IodCall& iod, const OdConfig& config);

// What `keep_largest_fitting_stage_set` kept: whether it replaced the fit,
// and the initial orbit the kept answer came from when that is not the
// context's seed.
struct LargestStageSet {
  bool replaced = false;
  std::optional<SeedChoice> seed;
};

// A fit from an initial orbit that may miss a larger set of stages fitting
// one orbit together (`may_miss_a_larger_set`) is weighed against the
// expansion along the seed's schedule, and, for as long as more observations
// remain than the standing answer keeps, the expansion from an initial orbit
// of those (matched to the observations by their identifiers), started from
// that orbit's first apparition when its own rows do not fix an orbit. The
// standing answer is the better one where its kept observations fit, else
// the seed's expansion; the observations that remain are those it leaves
// out (every one where the seed's expansion failed) but for those an earlier
// expansion started from. `fit` becomes the answer whose kept observations fit
// and that keeps the most of them (`better_answer`); a stage that
// fits no orbit of the others stays outside the arc of the answer kept. A
// `fit` that failed with an error a smaller set of rows may escape
// (`stage_may_be_excluded`) is searched with one further initial orbit, of
// the rows outside the seed's first stage, and an answer replaces it only
// where its kept rows fit and outnumber the rows it leaves out; about the
// Earth (`config.origin`) a failed `fit` is not searched. A fit failed
// otherwise, one from a supplied seed, one without rejection, and one whose
// kept rows fit and that leaves nothing out are left as they are. When an
// expansion's answer is kept, `config` takes the tier it ran under.
// `retried`: what the retry's expansion from the same seed answered, taken
// in place of the seed's expansion (the same fits on the same inputs).
LargestStageSet keep_largest_fitting_stage_set(const RetryContext& context, const determine_detail::IodCall& iod,
                                               OdConfig& config, std::expected<ODResult, OdError>& fit,
                                               const SeedExpansion* retried = nullptr);

}  // namespace vornalis
