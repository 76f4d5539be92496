#include "vornalis/determine/outward_expansion_retry.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <numeric>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"
#include "vornalis/observation/ordering.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

constexpr double kInitialHalfWindowDays = 15.0;
// The fewest rows of a first stage that fix an orbit and test it: three rows
// give six measurements for six elements, which an orbit fits whatever they
// hold.
constexpr std::size_t kFewestFirstStageRows = 4;
constexpr double kStageSpanDays = 30.0;

struct Window {
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();
};

Window span_of(std::span<const std::uint64_t> indices, std::span<const double> t) {
  Window w;
  for (const std::uint64_t i : indices) {
    if (i >= t.size()) internal_stop("observation position beyond the observation list");
    w.start = std::min(w.start, t[i]);
    w.end = std::max(w.end, t[i]);
  }
  return w;
}

std::vector<std::uint64_t> inside(const Window& w, std::span<const double> t) {
  std::vector<std::uint64_t> out;
  for (std::uint64_t i = 0; i < t.size(); ++i)
    if (w.start <= t[i] && t[i] <= w.end) out.push_back(i);
  return out;
}

// Takes from `side` (from `next` on) the next index and every following one
// within 30 days of it, as one stage.
std::vector<std::size_t> next_stage(const std::vector<std::uint64_t>& side, std::size_t& next,
                                    std::span<const double> t, bool later) {
  std::vector<std::size_t> stage;
  const double first = t[side[next]];
  while (next < side.size()) {
    const double ti = t[side[next]];
    const bool within = later ? ti <= first + kStageSpanDays : ti >= first - kStageSpanDays;
    if (!stage.empty() && !within) break;
    stage.push_back(static_cast<std::size_t>(side[next]));
    ++next;
  }
  return stage;
}

// The fit along the seed's schedule, under the tier `Standard` when the
// automatic tier is on, or its error; no error where no expansion is made (a
// supplied seed, no schedule, or the rescues' budget spent).
std::expected<ODResult, std::optional<OdError>> expand(const RetryContext& context, OdConfig& config) {
  if (std::holds_alternative<FitSeed::Supplied>(context.seed.value)) return std::unexpected(std::nullopt);
  const auto schedule = outward_expansion_schedule(context.seed, context.observations);
  if (!schedule || !context.take_expansion()) return std::unexpected(std::nullopt);
  if (config.auto_force_model) config.force_model = ForceModelTier::Standard;
  auto expanded = context.fit_from(context.seed_orbit, config, &*schedule);
  if (!expanded) return std::unexpected(std::move(expanded.error()));
  return std::move(*expanded);
}

// A stage is tried once, from the orbit of the stages accepted before
// it, and one that orbit cannot reach yet stays out though the orbit of the
// whole expansion would fit it. A fit of every observation from that orbit
// answers for those stages.
std::expected<ODResult, OdError> whole_arc_from(const RetryContext& context, const ODResult& expanded,
                                                const OdConfig& config) {
  return context.fit_from(expanded.orbit, config);
}

std::expected<ODResult, OdError> retry_on(const RetryContext& context, OdConfig& config, OdError failure,
                                          SeedExpansion* record) {
  auto expanded = expand(context, config);
  if (record != nullptr) {
    record->made = true;
    if (expanded) record->stages = *expanded;
  }
  if (!expanded) return std::unexpected(std::move(failure));
  if (!has_outside_arc_row(*expanded)) return std::move(*expanded);
  auto whole = whole_arc_from(context, *expanded, config);
  if (record != nullptr && whole) record->whole_arc = *whole;
  if (whole && better_answer(*whole, *expanded)) return whole;
  return std::move(*expanded);
}

// Whether `challenger` answers for a larger set of observations that fit one
// orbit together than `kept`: an answer whose kept rows fit comes before one
// whose rows do not (a compromise of every row that fits none of them), and
// among answers alike the better by the one rule.
bool larger_fitting_set(const ODResult& challenger, const ODResult& kept) {
  const bool fits = kept_rows_fit(challenger);
  if (fits != kept_rows_fit(kept)) return fits;
  return better_answer(challenger, kept);
}

// How an expansion of the search ended: with an answer; failed where its
// first stage's rows fix no orbit (too few for a schedule, or a singular
// normal matrix); or failed otherwise.
enum class ExpansionEnd { Answered, FixedNoOrbit, Failed };

bool fixes_no_orbit(const std::optional<OdError>& error) {
  return !error || std::holds_alternative<OdError::SingularNormalMatrix>(error->value);
}

// The positions among `observations` of the rows a result does not select,
// ascending (the epoch order): matched on the observation identifiers, which
// a determination has checked are unique.
std::vector<std::size_t> positions_left_out(const ODResult& result, std::span<const Observation> observations) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(observations.size());
  for (std::size_t i = 0; i < observations.size(); ++i) position.emplace(observations[i].obs_id, i);
  std::vector<std::size_t> out;
  for (const ResidualRow& row : result.residuals) {
    if (row.selected) continue;
    if (const auto found = position.find(row.obs_id); found != position.end()) out.push_back(found->second);
  }
  std::ranges::sort(out);
  return out;
}

// Marks in `started` the rows an initial orbit's expansion starts from, the
// first stage of its schedule; where that holds no row of `given` (the rows
// the orbit came from), all of those.
void mark_start(const FitSeed& seed, std::span<const Observation> observations, std::span<const std::size_t> given,
                std::vector<std::uint8_t>& started) {
  std::vector<std::size_t> first;
  if (auto schedule = outward_expansion_schedule(seed, observations)) first = std::move(schedule->front());
  const auto in_given = [&given](std::size_t i) { return std::ranges::find(given, i) != given.end(); };
  if (!given.empty() && std::ranges::none_of(first, in_given)) first.assign(given.begin(), given.end());
  for (const std::size_t i : first)
    if (i < started.size()) started[i] = 1;
}

}  // namespace

bool may_miss_a_larger_set(const ODResult& result) {
  return !kept_rows_fit(result) || has_outside_arc_row(result) ||
         result.summary.num_rejected > result.summary.num_selected;
}

std::optional<SeedChoice> initial_orbit_of(std::span<const std::size_t> listed,
                                           std::span<const Observation> all_observations,
                                           std::span<const Observer> all_observers, const EphemerisData& ephemeris,
                                           const determine_detail::IodCall& iod, const OdConfig& config) {
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  observations.reserve(listed.size());
  observers.reserve(listed.size());
  for (const std::size_t i : listed) {
    observations.push_back(all_observations[i]);
    observers.push_back(all_observers[i]);
  }
  auto solution = iod(observations, observers, ephemeris, config);
  if (!solution || pathological_iod(solution->state, ephemeris)) return std::nullopt;
  auto orbit = orbit_from_iod_state(solution->state, ephemeris);
  if (!orbit) return std::nullopt;
  const auto among_all = [&listed](std::uint64_t& k) {
    if (k >= listed.size()) internal_stop("initial-orbit index beyond the observations it was given");
    k = listed[k];
  };
  if (solution->subset) std::ranges::for_each(*solution->subset, among_all);
  if (solution->apparitions)
    for (std::vector<std::uint64_t>& apparition : *solution->apparitions) std::ranges::for_each(apparition, among_all);
  if (solution->triplet) std::ranges::for_each(*solution->triplet, among_all);
  return SeedChoice{std::move(*orbit), FitSeed{FitSeed::Iod{std::move(*solution)}}};
}

LargestStageSet keep_largest_fitting_stage_set(const RetryContext& context, const determine_detail::IodCall& iod,
                                               OdConfig& config, std::expected<ODResult, OdError>& fit,
                                               const SeedExpansion* retried) {
  LargestStageSet out;
  // A fit without rejection is asked for every row: its verdict, not a
  // smaller arc, says when they do not fit one orbit.
  if (std::holds_alternative<RejectionConfig::Disabled>(config.rejection.value)) return out;
  if (std::holds_alternative<FitSeed::Supplied>(context.seed.value)) return out;
  // NOTE: a fit of every row that does not converge, nor its retry along the
  // seed's stages, may owe it to a few bad rows in the stage the retry
  // starts from (two outliers among the two tracklets of the initial
  // orbit): the retry sets a later stage that fails aside, and fails only
  // on its first. An error that a smaller set of rows may escape is
  // searched as a failed grade is.
  if (fit ? !may_miss_a_larger_set(*fit) : !stage_may_be_excluded(fit.error())) return out;
  const bool failed = !fit;
  // NOTE: about the Earth, an initial orbit of a part of the rows is an
  // Earth-centred conic. For the rows of an object about the Sun its
  // expansion keeps a first stage of a few rows, or none that fit, and then
  // fits every later stage until the fit's iterations run out. A failed fit
  // is searched about the Sun; about the Earth it stands.
  if (failed && config.origin == Origin::Earth) return out;
  std::optional<ODResult> best;
  std::optional<SeedChoice> best_seed;
  OdConfig expansion_config = config;
  const auto consider = [&](std::expected<ODResult, OdError> candidate, const SeedChoice* from) {
    if (!candidate) return;
    const bool better = best     ? larger_fitting_set(*candidate, *best)
                        : failed ? replaces_failure(*candidate)
                                 : larger_fitting_set(*candidate, *fit);
    if (!better) return;
    best = std::move(*candidate);
    best_seed.reset();
    if (from != nullptr) best_seed = *from;
  };
  // Every answer of an expansion is weighed, the stages it kept and the whole
  // arc from its orbit apart: the fit of every row may be a compromise that
  // fits none of them where the stages alone fit.
  std::optional<ODResult> seed_expansion;
  const auto expand_from = [&](const RetryContext& start, const SeedChoice* from) {
    auto expanded = expand(start, expansion_config);
    if (!expanded) return fixes_no_orbit(expanded.error()) ? ExpansionEnd::FixedNoOrbit : ExpansionEnd::Failed;
    if (has_outside_arc_row(*expanded)) consider(whole_arc_from(start, *expanded, expansion_config), from);
    if (from == nullptr) seed_expansion = *expanded;
    consider(std::move(*expanded), from);
    return ExpansionEnd::Answered;
  };
  // The retry made the same expansion from the same seed under the same
  // configuration: its answers are taken as they are, not made again.
  if (retried != nullptr && retried->made) {
    if (config.auto_force_model) expansion_config.force_model = ForceModelTier::Standard;
    seed_expansion = retried->stages;
    if (retried->whole_arc) consider(*retried->whole_arc, nullptr);
    if (retried->stages) consider(*retried->stages, nullptr);
  } else {
    expand_from(context, nullptr);
  }

  // NOTE: the schedule starts where the initial orbit came from. When that
  // stage fits nothing else (an opposition whose rows are all moved), the
  // stages that fit together are among those the answer leaves out, and only
  // an initial orbit of their own reaches them. The rows left out are those
  // of the better answer where its kept rows fit, else those of the seed's
  // expansion, else every row: a fit of every row can keep a few rows of
  // each stage, and an initial orbit of the rest then starts in the stage
  // that fits nothing again. No initial orbit starts again from the rows
  // an earlier one's expansion started from: they would give the same orbit,
  // and an initial orbit of the rest may come from another stage that fits
  // nothing, or from rows too few to reach the others.
  std::vector<std::uint8_t> started(context.observations.size(), 0);
  mark_start(context.seed, context.observations, {}, started);
  for (;;) {
    const ODResult* standing = best && kept_rows_fit(*best) ? &*best : seed_expansion ? &*seed_expansion : nullptr;
    std::vector<std::size_t> rest = standing ? positions_left_out(*standing, context.observations)
                                             : std::vector<std::size_t>(context.observations.size());
    if (standing == nullptr) std::iota(rest.begin(), rest.end(), std::size_t{0});
    std::erase_if(rest, [&started](std::size_t i) { return started[i] != 0; });
    if (rest.size() <= (standing ? standing->summary.num_selected : 0) || context.budget_spent()) break;
    std::optional<SeedChoice> other = initial_orbit_of(rest, context.observations, context.observers, context.ephemeris, iod, config);
    if (!other) break;
    mark_start(other->seed, context.observations, rest, started);
    const auto from_other = [&] {
      return expand_from(context.from_seed(other->seed, other->orbit), &*other);
    };
    // The initial orbit's own rows (two tracklets) may not fix an
    // orbit by themselves (their normal matrix singular to the fit); its
    // first apparition, a stage wide enough to, starts the expansion then.
    // A first stage that fixes an orbit and fails all the same (its fit does
    // not converge) has no such remedy, and the wider start would cost a fit
    // of the whole apparition from the same orbit.
    auto& solution = std::get<FitSeed::Iod>(other->seed.value).solution;
    if (from_other() == ExpansionEnd::FixedNoOrbit && solution.subset && solution.apparitions &&
        !solution.apparitions->empty()) {
      solution.subset.reset();
      from_other();
    }
    // In place of a failed fit, the rows outside the seed's first
    // stage are searched once. Where bad rows in that stage were the
    // cause, their initial orbit reaches most of the arc; where its answer
    // leaves most rows out too, no orbit holds most of them (two objects
    // under one designation), and each further initial orbit would fit
    // another part at the cost of an expansion over every row.
    if (failed) break;
  }
  if (!best) return out;
  fit = std::move(*best);
  config.force_model = expansion_config.force_model;
  out.replaced = true;
  out.seed = std::move(best_seed);
  return out;
}

bool has_outside_arc_row(const ODResult& result) {
  constexpr auto kOutsideArc = static_cast<std::uint8_t>(RejectionReason::OutsideArc);
  for (const ResidualRow& row : result.residuals)
    if (row.rejection && row.rejection->reason == kOutsideArc) return true;
  return false;
}

std::optional<ExpansionSchedule> outward_expansion_schedule(const FitSeed& seed,
                                                            std::span<const Observation> observations) {
  const auto* iod = std::get_if<FitSeed::Iod>(&seed.value);
  if (iod == nullptr || observations.size() <= 2) return std::nullopt;
  const IodSolution& solution = iod->solution;

  std::vector<double> t(observations.size());
  for (std::size_t i = 0; i < observations.size(); ++i) t[i] = mjd_tdb(observations[i].epoch);

  const bool have_apparitions = solution.apparitions && !solution.apparitions->empty();
  Window window;
  std::vector<std::uint64_t> initial;
  // An initial orbit of three rows (one row of each of three tracklets)
  // starts no expansion: the fit of its stage reproduces the three rows and
  // fixes nothing to judge a later stage by, so the expansion fails on its
  // first stage. The initial orbit's apparition starts it then.
  if (solution.subset && solution.subset->size() >= kFewestFirstStageRows && have_apparitions) {
    window = span_of(*solution.subset, t);
    initial = *solution.subset;
  } else if (!have_apparitions) {
    const double t0 = mjd_tdb(solution.state.epoch);
    window = Window{t0 - kInitialHalfWindowDays, t0 + kInitialHalfWindowDays};
    initial = inside(window, t);
  } else {
    window = span_of(solution.apparitions->front(), t);
    initial = inside(window, t);
  }
  if (initial.size() <= 2) return std::nullopt;

  std::vector<std::uint8_t> in_initial(observations.size(), 0);
  for (const std::uint64_t i : initial) in_initial[i] = 1;
  std::vector<std::uint64_t> later, earlier;
  for (std::uint64_t i = 0; i < t.size(); ++i) {
    if (in_initial[i]) continue;
    if (t[i] > window.end) later.push_back(i);
    if (t[i] < window.start) earlier.push_back(i);
  }
  sort_later_positions_by_tdb(later, observations);
  sort_earlier_positions_by_tdb(earlier, observations);

  ExpansionSchedule schedule;
  schedule.emplace_back(initial.begin(), initial.end());
  std::size_t next_later = 0, next_earlier = 0;
  while (next_later < later.size() || next_earlier < earlier.size()) {
    if (next_later < later.size()) schedule.push_back(next_stage(later, next_later, t, true));
    if (next_earlier < earlier.size()) schedule.push_back(next_stage(earlier, next_earlier, t, false));
  }
  return schedule;
}

std::expected<ODResult, OdError> outward_expansion_retry_with_copy(const RetryContext& context,
                                                                   const OdConfig& config, OdError failure) {
  OdConfig copy = config;
  return retry_on(context, copy, std::move(failure), nullptr);
}

std::expected<ODResult, OdError> outward_expansion_retry(const RetryContext& context, OdConfig& config,
                                                         OdError failure, SeedExpansion* record) {
  return retry_on(context, config, std::move(failure), record);
}

}  // namespace vornalis
