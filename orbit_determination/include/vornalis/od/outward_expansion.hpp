// Widening the fit stage by stage along a schedule: stage 0 is fitted with
// rejection and accepted; every later stage joins the fit, which is repeated
// with rejection, and stays only when the new orbit still fits the
// observations accepted before and fits the newcomers well enough. An
// excluded stage puts the fit back as it was before the stage. Without a
// schedule this is one fit with rejection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "vornalis/core/function_ref.hpp"
#include "vornalis/od/fit_with_rejection.hpp"

namespace vornalis {

// The fit driver's working data, read and left as the last accepted stage had
// it.
template <std::size_t N>
struct ExpansionState {
  FitSlots<N> live;
  std::vector<std::uint8_t> mask;   // one byte per observation, 1 = selected
  std::vector<std::size_t> active;  // the order list of the rejection loop
  std::optional<CachedFit<N>> cached;  // taken by the first fit
  StmCacheSlot cache_slot;
};

template <std::size_t N>
struct ExpansionOutcome {
  RejectionFitOutcome<N> accepted;  // of the last accepted stage
  // The indices of every excluded stage, in the order of exclusion (an index
  // may repeat).
  std::vector<std::size_t> excluded;
  std::uint64_t accepted_stages = 1;
  std::uint64_t rejection_passes = 0;
};

using ExpansionSchedule = std::vector<std::vector<std::size_t>>;

// The iterations of the fit of a stage after the first (the configuration's
// `max_iterations` where that is smaller).
inline constexpr std::uint64_t kLaterStageIterations = 30;

// The errors of a later stage's fit that exclude the stage instead of ending
// the whole fit.
bool stage_may_be_excluded(const OdError& error) noexcept;

namespace expansion_detail {

// The fit of the observations in `order` that `mask` selects, from the orbit
// in `slots`; `later_stage` for every stage after the first, which the fit
// gives a smaller iteration budget (`kLaterStageIterations`).
template <std::size_t N>
using FitStage = FunctionRef<std::expected<RejectionFitOutcome<N>, OdError>(
    std::span<const std::size_t> order, std::vector<std::uint8_t>& mask, FitSlots<N>& slots,
    std::optional<CachedFit<N>>& cached, StmCacheSlot& cache_slot, bool later_stage)>;

template <std::size_t N>
using Chi2Of = FunctionRef<std::expected<Chi2Statistics, OdError>(const FitSlots<N>& fit,
                                                                  std::span<const std::size_t> indices)>;

// A later stage seen from the orbit accepted before it, to first order in the
// orbit. The reference rows (those the accepted fit kept) give their
// chi-square there and the fall to their own linear minimum; each row of the
// stage gives the length of its whitened residual at that minimum, and how far
// a move of the orbit within the ellipsoid of unit radius about it (the
// reference rows' chi-square raised by one) carries that residual, whitened and
// on the sky in radians.
struct StageReach {
  struct Row {
    double distance = 0.0;
    double reach = 0.0;
    double reach_radians = 0.0;
  };
  double reference_chi2 = 0.0;
  double linear_fall = 0.0;
  std::vector<Row> rows;
};

// The stage's rows seen from the accepted orbit and the reference rows; none
// where the first-order view does not hold or cannot be made.
template <std::size_t N>
using StageReachOf = FunctionRef<std::optional<StageReach>(
    const FitSlots<N>& accepted, std::span<const std::size_t> reference, std::span<const std::size_t> stage)>;

// Whether no orbit that keeps the reference rows within the stage's growth
// limits (`growth_limit` on the reduced value, or a rise that noise on
// `n_params` parameters explains) brings any row of the stage within the
// entrance gate, by a margin for what the first order leaves out: a stage
// every fit of which the acceptance would refuse.
bool stage_beyond_reach(const StageReach& reach, std::size_t n_params, std::size_t reference_rows,
                        double entrance_gate, double growth_limit);

// The expansion with the fit of a stage and the chi-square statistics handed
// in; with `reach_of`, a later stage beyond reach of the accepted orbit
// (`stage_beyond_reach`) is excluded without its fit. `schedule` null: one
// stage. `other_measurements`: those every stage's fit takes beside its
// rows (radar delays and Dopplers).
template <std::size_t N>
std::expected<ExpansionOutcome<N>, OdError> outward_expansion(ExpansionState<N>& work,
                                                              const ExpansionSchedule* schedule,
                                                              double entrance_gate, double growth_limit,
                                                              FitStage<N> fit_stage, Chi2Of<N> chi2_of,
                                                              const StageReachOf<N>* reach_of = nullptr,
                                                              std::size_t other_measurements = 0);

}  // namespace expansion_detail

// With the configuration's `outward_chi2_entrance_gate` and
// `outward_post_fit_chi2_growth`; `schedule` null: one stage.
template <std::size_t N>
std::expected<ExpansionOutcome<N>, OdError> outward_expansion(ExpansionState<N>& work,
                                                              const ExpansionSchedule* schedule,
                                                              const FitInputs& inputs, const EphemerisData& data,
                                                              const OdConfig& config);

}  // namespace vornalis
