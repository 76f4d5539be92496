// The one runner of the trials of other answers: a start of the rejection
// loop from a candidate mask, weighed against the standing answer.
#include "od/rejection_trials.hpp"

#include <algorithm>
#include <utility>

namespace vornalis::rejection_detail {

namespace {

// The reason a row set aside by a trial carries.
std::uint8_t reason_of(Trial trial) {
  switch (trial) {
    case Trial::tracklet_out: return static_cast<std::uint8_t>(RejectionReason::TrackletTrial);
    case Trial::night_row_instead:
    case Trial::night_back: return static_cast<std::uint8_t>(RejectionReason::LoneRowTrial);
    case Trial::night_out: break;
  }
  return static_cast<std::uint8_t>(RejectionReason::NightTrial);
}

bool names_a_trial(std::uint8_t reason) {
  return reason == static_cast<std::uint8_t>(RejectionReason::TrackletTrial) ||
         reason == static_cast<std::uint8_t>(RejectionReason::LoneRowTrial) ||
         reason == static_cast<std::uint8_t>(RejectionReason::NightTrial);
}

// The record an outcome holds of an observation; none where it holds none.
template <std::size_t N>
RejectionRecord* record_of(RejectionFitOutcome<N>& outcome, std::size_t index) {
  if (!outcome.per_position) {
    const auto at = std::ranges::find(outcome.set_aside, index, &std::pair<std::size_t, RejectionRecord>::first);
    if (at != outcome.set_aside.end()) return &at->second;
  }
  for (std::size_t k = 0; k < outcome.indices.size() && k < outcome.rejection.size(); ++k)
    if (outcome.indices[k] == index) return &outcome.rejection[k];
  return nullptr;
}

// The order list's rows a mask sets aside.
std::ptrdiff_t rows_out(std::span<const std::size_t> order, std::span<const std::uint8_t> mask) {
  return std::ranges::count_if(order, [&](std::size_t index) { return mask[index] != 1; });
}

}  // namespace

template <std::size_t N>
void name_the_trial(RejectionFitOutcome<N>& answer, Trial trial, std::span<const std::uint8_t> standing_mask,
                    RejectionFitOutcome<N>& standing) {
  for (const std::size_t index : answer.never_selected) {
    RejectionRecord* record = record_of<N>(answer, index);
    if (record == nullptr) continue;
    if (standing_mask[index] == 1) {
      record->reason = reason_of(trial);
    } else if (const RejectionRecord* before = record_of<N>(standing, index);
               before != nullptr && names_a_trial(before->reason)) {
      record->reason = before->reason;
    }
  }
}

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
  name_the_trial<N>(*trial, candidate.trial, standing.mask, standing.outcome);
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
  template bool run_trial<N>(const TrialGround<N>&, Standing<N>&, Candidate);                                       \
  template void name_the_trial<N>(RejectionFitOutcome<N>&, Trial, std::span<const std::uint8_t>,                      \
                                  RejectionFitOutcome<N>&);

VORNALIS_REJECTION_TRIALS(6)
VORNALIS_REJECTION_TRIALS(9)

#undef VORNALIS_REJECTION_TRIALS

}  // namespace vornalis::rejection_detail
