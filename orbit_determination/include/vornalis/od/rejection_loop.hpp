// The outlier-rejection loop of one orbit fit, with the solve and the
// evaluation of the observations out handed in: fit the selected
// observations, measure each one's influence, apply the configured rule to
// the selection and fit again until the selection stops changing or the pass
// limit is reached. Also the live fit the loop rewrites and the cache of
// state-transition matrices it carries from solve to solve.
//
// Written once over the number of fitted parameters N (6, or 9 with A1, A2,
// A3); both are instantiated in the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/core/function_ref.hpp"
#include "vornalis/nuisance/station_bias_estimate.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/rejection/rejection.hpp"

namespace vornalis {

// The live fit: where every solve starts, rewritten by every solve that runs.
template <std::size_t N>
struct FitSlots {
  StateHead state;
  Matrix6 covariance{};  // carried: the state block of the last solve's covariance
  std::optional<std::array<double, N * N>> solver_covariance;
  std::array<double, 3> non_grav_corrections{};
  std::uint64_t iterations = 0;
  double update_norm = 0.0;
  std::optional<std::vector<StationBiasEstimate>> station_biases;
  // What the orbit's residuals are taken from: its station offsets, by the
  // layout of the fit's nuisance blocks (empty without blocks).
  std::vector<double> station_offsets;
};

// The slots after a solve: its state, the state block of its covariance as
// the carried covariance, the whole one as the solver covariance, and its
// corrections, counts and station estimates.
template <std::size_t N>
void take_solve(FitSlots<N>& slots, const LmFitResult<N>& fit) {
  slots.state = fit.state;
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c) slots.covariance[r * 6 + c] = fit.covariance[r * N + c];
  slots.solver_covariance = fit.covariance_copy;
  slots.non_grav_corrections = fit.non_grav_corrections;
  slots.iterations = fit.iterations;
  slots.update_norm = fit.last_update_norm;
  slots.station_biases = fit.station_biases;
  slots.station_offsets = fit.station_offsets;
}

// A solve made before the loop, with the observation indices it was made on:
// converged, or the fit of every row as it ended without converging, which
// the loop answers by setting rows aside (rejection_loop.cpp).
template <std::size_t N>
struct CachedFit {
  LmFitResult<N> fit;
  std::vector<std::size_t> indices;
};

// The state-transition cache of the last solve, its build state and the
// observation indices its entries follow.
struct StmCacheSlot {
  std::optional<CachedPredictions> cache;
  std::vector<std::size_t> indices;
};
template <std::size_t N>
struct RejectionFitOutcome {
  // The last solve's per-observation lists (selection order) and its normal
  // equations.
  OpticalResiduals<N> optical;
  std::vector<InfluenceRecord> influence;  // selection order; empty under CMC2003
  // Adaptive: per observation of the last selection; CMC2003: per entry of the
  // order list; disabled: none.
  std::vector<RejectionRecord> rejection;
  std::vector<std::size_t> indices;  // the observations the records follow
  // CMC2003: the observations of the last solve, which its lists follow
  // (otherwise `indices` are).
  std::vector<std::size_t> selection;
  // Adaptive: the observations an earlier pass rejected and that are still
  // out, in order-list order, each with the record of the pass that rejected
  // it; the records above cover the last selection only.
  std::vector<std::pair<std::size_t, RejectionRecord>> set_aside;
  // The observations of the order list outside the last solve's selection,
  // each with its chi-square against that solve's orbit, as the last pass
  // evaluated them (order-list order).
  std::vector<std::pair<std::size_t, double>> unselected_chi2;
  // The observations of the order list out at the end that no pass of the
  // loop fitted: out from its start (order-list order).
  std::vector<std::size_t> never_selected;
  std::uint64_t passes = 0;          // 0 when rejection is disabled
  bool per_position = false;         // the records follow the order list
  // Another answer of the rows, with another tracklet set aside, fits them
  // as well within what they can tell apart, its orbit outside this one's
  // covariance: one that keeps a row this one sets aside, and one that keeps
  // fewer of this one's rows (which says something only where this one's
  // region is not known to be straight).
  bool rival_outside_covariance = false;
  bool lesser_rival_outside_covariance = false;
};
// The cache of the slot for `selection`: taken out of the slot when its index
// list is the selection; narrowed into a new cache (the slot keeps its own)
// when every selected index is among its entries; otherwise none.
std::optional<CachedPredictions> reselect_stm_cache(std::span<const std::size_t> selection, StmCacheSlot& slot);
namespace rejection_detail {

// One solve over the selected observations (in selection order), from the
// slots, with the cache handed to it.
template <std::size_t N>
using SolveSelection = FunctionRef<std::expected<LmFitResult<N>, OdError>(
    std::span<const std::size_t> selection, const FitSlots<N>& start, std::optional<CachedPredictions> cache)>;

// The chi-square of each listed observation against the fit in the slots.
template <std::size_t N>
using ChiSquareAgainst =
    FunctionRef<std::expected<std::vector<double>, OdError>(std::span<const std::size_t> indices,
                                                            const FitSlots<N>& fit)>;

// The loop itself, with the solve and the evaluation of the unselected
// observations handed in.
template <std::size_t N>
std::expected<RejectionFitOutcome<N>, OdError> rejection_loop(std::span<const WeightMatrix> weights,
                                                              std::span<const std::size_t> order,
                                                              std::vector<std::uint8_t>& mask, FitSlots<N>& slots,
                                                              std::optional<CachedFit<N>>& cached,
                                                              StmCacheSlot& cache_slot, const RejectionConfig& rule,
                                                              std::uint64_t max_passes, SolveSelection<N> solve,
                                                              ChiSquareAgainst<N> chi2_against);

// How far setting the listed observations' rows of the last solve aside
// moves its orbit, in that orbit's own covariance: d^T N d, with d the
// change of the six state elements that the linear refit without them
// makes and N the information of the solve's rows (state columns). None
// when the solve holds none of them; +infinity when the rest leave the
// elements unfixed (N less theirs not positive definite).
template <std::size_t N>
std::optional<double> deletion_displacement(const RejectionFitOutcome<N>& outcome,
                                            std::span<const WeightMatrix> weights,
                                            std::span<const std::size_t> listed);

}  // namespace rejection_detail

}  // namespace vornalis
