// The one runner of the trials of other answers: a start of the rejection
// loop from a candidate mask, weighed against the standing answer.
#include "od/rejection_trials.hpp"

#include <algorithm>
#include <utility>

namespace vornalis::rejection_detail {

namespace {

// The order list's rows a mask sets aside.
std::ptrdiff_t rows_out(std::span<const std::size_t> order, std::span<const std::uint8_t> mask) {
  return std::ranges::count_if(order, [&](std::size_t index) { return mask[index] != 1; });
}

}  // namespace

template <std::size_t N>
std::expected<Standing<N>, OdError> weigh_standing(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                                   FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                                   RejectionFitOutcome<N>& outcome) {
  auto best = capped_chi2_against<N>(ground.chi2_against, ground.order, slots, ground.threshold * ground.scale);
  if (!best) return std::unexpected(std::move(best.error()));
  Standing<N> standing{mask, slots, cache_slot, outcome, std::move(*best), {}};
  standing.answers.push_back({standing.best.sum, mask, slots.state, standing.best.values});
  return standing;
}

// NOTE: the capped sums of a night set aside whole and of the standing
// answer differ, where the rest end alike, by the cap less the lone row's
// leave-one-out chi-square: the very figure that calls the row unchecked.
// So that answer is weighed only where it sets aside no more rows than the
// standing one, where setting the night aside takes back at least as many
// rows elsewhere as it costs: an honest lone row stays, and an answer that
// knows less is no rival either. An answer of a night's trial on the
// standing rows is the standing answer, whichever start it came from.
template <std::size_t N>
bool run_trial(const TrialGround<N>& ground, Standing<N>& standing, Candidate candidate) {
  std::vector<std::uint8_t>& trial_mask = candidate.mask;
  FitSlots<N> trial_slots = standing.slots;
  std::optional<CachedFit<N>> none;
  StmCacheSlot trial_cache;
  auto trial = rejection_loop<N>(ground.weights, ground.order, trial_mask, trial_slots, none, trial_cache,
                                 ground.config.rejection, ground.config.max_passes, ground.solve,
                                 ground.chi2_against);
  if (!trial) return false;
  auto sum = capped_chi2_against<N>(ground.chi2_against, ground.order, trial_slots, ground.threshold * ground.scale);
  if (!sum) return false;
  if (candidate.trial == Trial::night_out && rows_out(ground.order, trial_mask) > rows_out(ground.order, standing.mask))
    return false;
  standing.answers.push_back({sum->sum, trial_mask, trial_slots.state, sum->values});
  const bool same_rows = candidate.trial != Trial::tracklet_out && trial_mask == standing.mask;
  if (!(sum->sum < standing.best.sum) || same_rows) return false;
  record_rows_out_without_record(*trial, ground.order, trial_mask, sum->values, ground.threshold);
  standing.best = std::move(*sum);
  standing.mask = std::move(trial_mask);
  standing.slots = std::move(trial_slots);
  standing.cache_slot = std::move(trial_cache);
  standing.outcome = std::move(*trial);
  return true;
}

#define VORNALIS_REJECTION_TRIALS(N)                                                                                   \
  template std::expected<Standing<N>, OdError> weigh_standing<N>(const TrialGround<N>&, std::vector<std::uint8_t>&,    \
                                                                 FitSlots<N>&, StmCacheSlot&, RejectionFitOutcome<N>&); \
  template bool run_trial<N>(const TrialGround<N>&, Standing<N>&, Candidate);

VORNALIS_REJECTION_TRIALS(6)
VORNALIS_REJECTION_TRIALS(9)

#undef VORNALIS_REJECTION_TRIALS

}  // namespace vornalis::rejection_detail
