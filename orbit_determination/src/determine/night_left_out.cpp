#include "vornalis/determine/night_left_out.hpp"

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>
#include <variant>
#include <vector>

#include "vornalis/determine/outward_expansion_retry.hpp"
#include "vornalis/observation/nights.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

constexpr std::size_t kFewestNights = 3;

// The first position of each night and one past the last row; the rows are
// in epoch order.
std::vector<std::size_t> night_starts(std::span<const Observation> observations) {
  std::vector<std::size_t> starts;
  for_each_run(
      observations.size(), [&](std::size_t i) { return mjd_tdb(observations[i].epoch); }, kNightGapDays,
      [&](std::size_t begin, std::size_t) { starts.push_back(begin); });
  starts.push_back(observations.size());
  return starts;
}

// Calls `each(rows)` with the positions of the rows outside each night in
// turn, while it returns true; nothing on fewer than three nights, nor where
// `can_pay(nights)` refuses a try of every night: a part of them would
// favour the first nights, and on an arc of many nights one night's rows are
// too few to spoil the initial orbit of the others (the stage search answers
// for a long arc instead).
template <typename CanPay, typename Each>
void for_each_night_left_out(std::span<const Observation> observations, CanPay can_pay, Each each) {
  const std::vector<std::size_t> starts = night_starts(observations);
  if (starts.size() < kFewestNights + 1 || !can_pay(static_cast<std::uint32_t>(std::min<std::size_t>(
                                               starts.size() - 1, std::numeric_limits<std::uint32_t>::max()))))
    return;
  std::vector<std::size_t> others;
  others.reserve(observations.size());
  for (std::size_t night = 0; night + 1 < starts.size(); ++night) {
    others.clear();
    for (std::size_t i = 0; i < observations.size(); ++i)
      if (i < starts[night] || i >= starts[night + 1]) others.push_back(i);
    if (!each(std::span<const std::size_t>(others))) return;
  }
}

}  // namespace

std::optional<SeedChoice> initial_orbit_without_a_night(std::span<const Observation> observations,
                                                        std::span<const Observer> observers,
                                                        const EphemerisData& ephemeris,
                                                        const determine_detail::IodCall& iod, const OdConfig& config,
                                                        RescueBudget& budget) {
  std::optional<SeedChoice> found;
  const auto can_pay = [&budget](std::uint32_t nights) { return budget.can_pay(nights); };
  for_each_night_left_out(observations, can_pay, [&](std::span<const std::size_t> others) {
    if (!budget.take()) return false;
    found = initial_orbit_of(others, observations, observers, ephemeris, iod, config);
    return !found;
  });
  return found;
}

std::optional<NightLeftOut> fit_with_a_night_left_out(const RetryContext& context,
                                                      const determine_detail::IodCall& iod, const OdConfig& config) {
  if (std::holds_alternative<FitSeed::Supplied>(context.seed.value)) return std::nullopt;
  std::optional<NightLeftOut> best;
  const auto can_pay = [&context](std::uint32_t nights) { return context.can_pay(nights); };
  for_each_night_left_out(context.observations, can_pay, [&](std::span<const std::size_t> others) {
    if (!context.take_expansion()) return false;
    std::optional<SeedChoice> seed =
        initial_orbit_of(others, context.observations, context.observers, context.ephemeris, iod, config);
    if (!seed) return true;
    auto fit = context.from_seed(seed->seed, seed->orbit).fit_from(seed->orbit, config);
    if (fit && replaces_failure(*fit) && (!best || better_answer(*fit, best->fit)))
      best = NightLeftOut{std::move(*fit), std::move(*seed)};
    return true;
  });
  return best;
}

}  // namespace vornalis
