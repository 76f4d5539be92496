// The outlier-rejection loop of one orbit fit: fit the selected observations,
// measure each one's influence, apply the configured rule to the selection and
// fit again until the selection stops changing or the pass limit is reached.
// Also the chi-square statistics of an orbit over a list of observations, which
// the outward expansion uses as its gates.
//
// Written once over the number of fitted parameters N (6, or 9 with A1, A2,
// A3); both are instantiated in the library.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "vornalis/common/od_error.hpp"
#include "vornalis/core/function_ref.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/nuisance/nuisance_block.hpp"
#include "vornalis/nuisance/station_bias_estimate.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/residual_row.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/orbits/orbits.hpp"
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

// A solve made before the loop, with the observation indices it was made on.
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

// What a fit reads of its observations, all indexed by observation index.
struct FitInputs {
  std::string object_id;
  // The starting orbit's model: the nine-parameter fit moves its A1, A2, A3
  // by the corrections of the slots.
  std::optional<NonGravModel> non_grav_model;
  std::span<const Observation> observations;
  std::span<const Observer> observers;
  std::span<const double> ra;   // radians
  std::span<const double> dec;  // radians
  std::span<const WeightMatrix> weights;
  std::span<const Epoch> epochs;  // TDB
  const RadarInputs* radar = nullptr;
  // Station nuisance blocks: with any, every solve is the fit with nuisance
  // parameters (the solver hands it over whole).
  std::span<const std::unique_ptr<NuisanceBlock>> nuisance_blocks;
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
  std::uint64_t passes = 0;          // 0 when rejection is disabled
  bool per_position = false;         // the records follow the order list
  // Another answer of the rows, with another tracklet set aside, fits them
  // as well within what they can tell apart, its orbit outside this one's
  // covariance.
  bool rival_outside_covariance = false;
};

struct Chi2Statistics {
  double median = 0.0;
  double reduced_chi2 = 0.0;
  std::uint64_t non_finite = 0;
  double chi2 = 0.0;  // the sum of the finite values
  friend bool operator==(const Chi2Statistics&, const Chi2Statistics&) = default;
};

// The one-orbit batch of a fitted Cartesian state with its covariance; with a
// model, the model with A1, A2, A3 moved by the corrections.
Orbits single_orbit_from_fit(std::string orbit_id, const StateHead& state, const Matrix6& covariance,
                             const std::optional<NonGravModel>& model, const std::array<double, 3>& corrections);

// The cache of the slot for `selection`: taken out of the slot when its index
// list is the selection; narrowed into a new cache (the slot keeps its own)
// when every selected index is among its entries; otherwise none.
std::optional<CachedPredictions> reselect_stm_cache(std::span<const std::size_t> selection, StmCacheSlot& slot);

// Median (the upper middle of an even count), sum over max(2k - n_params, 1),
// count of the non-finite values and sum, k the finite ones; no finite value
// gives +inf for the median, the reduced value and the sum.
Chi2Statistics chi2_statistics(std::span<const double> chi2, std::size_t n_params);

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

// `order`: the observation indices in the order the loop considers them;
// `mask`: one byte per observation, 1 = selected, read and rewritten. The
// slots start every solve and hold the last one; the cached fit is taken by
// the first pass whether or not it is used. When the loop stops at the pass
// limit, the returned fit was made on the selection before the last rule
// application, while the mask and the records show that application.
template <std::size_t N>
std::expected<RejectionFitOutcome<N>, OdError> fit_with_rejection(const FitInputs& inputs,
                                                                  std::span<const std::size_t> order,
                                                                  std::vector<std::uint8_t>& mask,
                                                                  FitSlots<N>& slots,
                                                                  std::optional<CachedFit<N>>& cached,
                                                                  StmCacheSlot& cache_slot, const EphemerisData& data,
                                                                  const OdConfig& config);

// Whether a tracklet (rows within an hour of the one before) of the last
// solve's observations lies off the fitted orbit by more than its noise and
// `covariance` (that solve's, N x N) allow: the fall of chi-square that an
// offset of its own in RA and Dec would buy the fit, against chi-square with
// two degrees of freedom at a chance of 1e-3 shared among the tracklets.
// The rows are taken in the order of the solve, in time order where it is.
template <std::size_t N>
bool tracklet_off_the_orbit(const RejectionFitOutcome<N>& outcome, const FitInputs& inputs,
                            const std::array<double, N * N>& covariance);

// One solve over the listed observations in their order (an index listed
// twice is fitted twice), from the slots, with the cache handed to it.
template <std::size_t N>
std::expected<LmFitResult<N>, OdError> solve_selection(const FitInputs& inputs, std::span<const std::size_t> selection,
                                                       const FitSlots<N>& start,
                                                       std::optional<CachedPredictions> cache,
                                                       const EphemerisData& data, const OdConfig& config,
                                                       SolveAnswer answer = SolveAnswer::final);

// The chi-square statistics of an orbit (with A1, A2, A3 moved by the
// corrections when the inputs carry a model, and its station offsets taken
// off) over the listed observations.
template <std::size_t N>
std::expected<Chi2Statistics, OdError> evaluate_orbit_chi2(const StateHead& state, const Matrix6& covariance,
                                                           const std::array<double, 3>& corrections,
                                                           std::span<const double> station_offsets,
                                                           std::span<const std::size_t> indices,
                                                           const FitInputs& inputs, const EphemerisData& data,
                                                           const OdConfig& config);

}  // namespace vornalis
