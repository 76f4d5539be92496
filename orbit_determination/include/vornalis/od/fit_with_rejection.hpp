// One orbit fit with outlier rejection: the rejection loop over the fit's
// observations, and the trials of the answers the loop could have missed
// (tracklets it took too many rows of, rows it left alone on their nights),
// weighed against its own. Also the chi-square statistics of an orbit over a list of observations, which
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
#include "vornalis/od/rejection_loop.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/rejection/rejection.hpp"

namespace vornalis {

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

// Median (the upper middle of an even count), sum over max(2k - n_params, 1),
// count of the non-finite values and sum, k the finite ones; no finite value
// gives +inf for the median, the reduced value and the sum.
Chi2Statistics chi2_statistics(std::span<const double> chi2, std::size_t n_params);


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
// two degrees of freedom at a chance of 1e-3 shared among the tracklets,
// where that offset biases the orbit enough to break its region's promise.
// A tracklet counts whole: with its kept rows, the rows it set aside (their
// residual rows in `rows`, one per observation, against the fitted orbit)
// that lie within noise of the kept ones' offset.
template <std::size_t N>
bool tracklet_off_the_orbit(const RejectionFitOutcome<N>& outcome, const FitInputs& inputs,
                            const std::array<double, N * N>& covariance, std::span<const ResidualRow> rows);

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
