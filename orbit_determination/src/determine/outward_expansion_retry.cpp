#include "vornalis/determine/outward_expansion_retry.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/determine/rival_fit.hpp"
#include "vornalis/observation/ordering.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

constexpr double kInitialHalfWindowDays = 15.0;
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

std::expected<ODResult, OdError> retry_on(const RetryContext& context, OdConfig& config, OdError failure) {
  if (std::holds_alternative<FitSeed::Supplied>(context.seed.value)) return std::unexpected(std::move(failure));
  const auto schedule = outward_expansion_schedule(context.seed, context.observations);
  if (!schedule) return std::unexpected(std::move(failure));
  if (config.auto_force_model) config.force_model = ForceModelTier::Standard;
  auto retried = context.fit(context.seed_orbit, context.observations, context.observers, context.ephemeris, config,
                             &*schedule, context.radar);
  if (!retried) return std::unexpected(std::move(failure));
  // NOTE: a stage is tried once, from the orbit of the stages accepted before
  // it, and one that orbit cannot reach yet stays out though the orbit of the
  // whole expansion would fit it. A fit of every observation from that orbit
  // answers for those stages.
  if (!has_outside_arc_row(*retried)) return retried;
  auto whole = context.fit(retried->orbit, context.observations, context.observers, context.ephemeris, config,
                           nullptr, context.radar);
  if (whole && fits_better(*whole, *retried)) return whole;
  return retried;
}

}  // namespace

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
  if (solution.subset && solution.subset->size() >= 3 && have_apparitions) {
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
  return retry_on(context, copy, std::move(failure));
}

std::expected<ODResult, OdError> outward_expansion_retry(const RetryContext& context, OdConfig& config,
                                                         OdError failure) {
  return retry_on(context, config, std::move(failure));
}

}  // namespace vornalis
