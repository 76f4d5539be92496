// The orbit fit with station nuisance parameters: iterated least squares on
// the optical observations in which every station's parameters are eliminated
// from the normal equations (a Schur complement), so that only the orbit's 6
// or 9 parameters are solved for and the cost grows linearly with the number
// of stations.
//
// The iteration is written once over the number of fitted parameters against
// an evaluator that gives the residuals, partials, weights and nuisance views
// of the observations at the seed plus a correction; the orbit's evaluator
// predicts them (fresh or from the state-transition cache), and tests drive
// the same iteration with linear problems of their own.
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

#include "vornalis/nuisance/nuisance_block.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"

namespace vornalis {

// The nuisance parameters of all blocks of a fit, by station: groups of
// different blocks with the same key are one global group, whose parameters
// are consecutive and estimated jointly.
struct NuisanceLayout {
  struct Group {
    std::string key;
    std::size_t count = 0;   // parameters
    std::size_t offset = 0;  // into the vector of all nuisance parameters
    friend bool operator==(const Group&, const Group&) = default;
  };
  struct Placement {
    std::size_t group = 0;   // global group
    std::size_t offset = 0;  // within the global group
    friend bool operator==(const Placement&, const Placement&) = default;
  };
  std::vector<Group> groups;                       // in order of first appearance
  std::vector<std::vector<Placement>> placements;  // per block, per group of the block
  std::vector<std::vector<std::size_t>> block_sizes;
  std::vector<std::size_t> param_counts;
  std::size_t total = 0;
  friend bool operator==(const NuisanceLayout&, const NuisanceLayout&) = default;
};

// A block without keys gets "__b<block>:s<group>". A block with as many keys
// as groups is required (internal stop otherwise).
NuisanceLayout build_nuisance_layout(std::span<const std::unique_ptr<NuisanceBlock>> blocks);

// The inverse of a square row-major matrix by Gauss-Jordan elimination on
// [A | I] with partial pivoting on unscaled entries; none when the largest
// candidate pivot of a column is below 1e-300 (or NaN). A matrix that is not
// square is an internal stop.
std::optional<std::vector<double>> gauss_jordan_inverse(std::span<const double> matrix, std::size_t rows,
                                                        std::size_t cols);

// What the nuisance parameters `values` (every block's, by `layout`) take from
// the residual of an observation: the sum of each parameter times the
// observation's partial with respect to it (zero where no block has one).
std::array<double, 2> station_offset_correction(std::span<const std::unique_ptr<NuisanceBlock>> blocks,
                                                const NuisanceLayout& layout, std::span<const double> values,
                                                const NuisanceObservation& observation);

// Takes a fit's station offsets off residual records, `seen[k]` being what
// the blocks see of the observation of `records[k]`: each record's residual,
// chi-square, probability and along- and cross-track parts.
void take_off_station_offsets(const FittedStationOffsets& offsets, std::span<const NuisanceObservation> seen,
                              std::span<const WeightMatrix> weights, std::span<OpticalResidual> records);

// The chi-square of the records that `kept` keeps, with the station offsets
// of `blocks` at their best for those residuals: the offsets' least squares
// over the kept rows and the offsets' prior, solved exactly (an offset enters
// its rows' residuals linearly), and that prior's cost included. `seen[k]` is
// what the blocks see of the observation of `records[k]`; the records hold
// no offsets taken off. None when a block's prior does not fit it or a
// station's block has no inverse.
std::optional<double> chi2_with_best_offsets(std::span<const std::unique_ptr<NuisanceBlock>> blocks,
                                             std::span<const NuisanceObservation> seen,
                                             std::span<const WeightMatrix> weights,
                                             std::span<const OpticalResidual> records,
                                             std::span<const std::uint8_t> kept);

// What one evaluation gives the iteration, one entry per optical observation
// in fit order. An observation whose partials are all zero takes no part.
template <std::size_t N>
struct NuisanceEvaluation {
  std::span<const std::array<double, 2 * N>> partials;  // RA cos(Dec) row, then Dec row
  std::span<const std::array<double, 2>> residuals;     // observed minus predicted
  std::span<const WeightMatrix> weights;
  std::span<const NuisanceObservation> observations;
};

template <std::size_t N>
class NuisanceEvaluator {
 public:
  virtual ~NuisanceEvaluator() = default;
  // The evaluation at the seed plus `delta`; its views stay valid until the
  // next call.
  virtual std::expected<NuisanceEvaluation<N>, OdError> evaluate(const std::array<double, N>& delta) = 0;
  // When the iteration has converged on an approximate evaluation at `delta`
  // (`column_information` the diagonal of the fitted parameters' own
  // information, `information` the reduced matrix whose inverse is the
  // covariance), and again for the evaluation at the correction returned:
  // the exact evaluation at `delta`, when the approximation may have moved
  // the covariance; the iteration goes on from it, or the covariance is
  // formed from it. None otherwise, or when that evaluation fails (the last
  // one stands). An evaluator whose evaluations are all exact has nothing to
  // settle.
  virtual std::optional<NuisanceEvaluation<N>> settle(const std::array<double, N>& delta,
                                                      const std::array<double, N>& column_information,
                                                      const std::array<double, N * N>& information) {
    (void)delta;
    (void)column_information;
    (void)information;
    return std::nullopt;
  }
  // Whether the last evaluation came from predictions linearised about
  // another correction, whose cost differs from that of exact predictions by
  // the linearisation error.
  virtual bool linearised() const { return false; }
  // After a refused step whose trial was evaluated exactly while the accepted
  // evaluation at `delta` was linearised: the exact evaluation at `delta`, to
  // be accepted in its place. None when that evaluation fails.
  virtual std::optional<NuisanceEvaluation<N>> refresh(const std::array<double, N>& delta) {
    (void)delta;
    return std::nullopt;
  }
  // The orbit's state (position, velocity) at a correction of zero, when the
  // corrections are those of an orbit: each step is then kept as short as the
  // Levenberg-Marquardt solver keeps its own. None for other problems.
  virtual std::optional<std::array<double, 6>> reference_state() const { return std::nullopt; }
};

template <std::size_t N>
struct NuisanceSolution {
  std::array<double, N> delta{};  // the sum of all steps
  // inv(S) of the last evaluation: that of the correction returned.
  std::array<double, N * N> covariance{};
  // The last evaluation, made at `delta` (settled, when it was asked to),
  // with what the fitted station offsets take from each observation's
  // residual (zero where none).
  NuisanceEvaluation<N> evaluation;
  std::vector<std::array<double, 2>> corrections;
  std::vector<double> nuisance;                     // every block's parameters, by layout
  std::vector<std::vector<double>> group_covariances;  // per global group, row-major
  std::vector<StationBiasEstimate> estimates;       // merged by station
  std::uint64_t iterations = 0;
  double last_update_norm = 0.0;  // the Gauss-Newton step's dxT S dx
  bool converged = false;
};

// The iteration from the seed: at most `max_iterations` evaluations and steps,
// then one more evaluation at the final correction, which gives the
// residuals, the covariance and the stations' covariances. With nine parameters a
// step that raises the cost (the chi-square with every station's offsets at
// their best, with their prior, plus the orbit's prior) beyond rounding is
// refused and taken again with more damping; the refused evaluation counts as
// an iteration. Six parameters step by Gauss-Newton; where that iteration
// fails, it starts again from the seed refusing such steps, and its first
// failure stands when the second fails too. An orbit's steps are shortened as
// the Levenberg-Marquardt solver shortens its own. `prior` is an information
// matrix on the fitted parameters, centred on the seed.
template <std::size_t N>
std::expected<NuisanceSolution<N>, OdError> solve_with_nuisance(
    NuisanceEvaluator<N>& evaluator, std::span<const std::unique_ptr<NuisanceBlock>> blocks,
    std::uint64_t max_iterations, double convergence_tol, const std::optional<std::array<double, N * N>>& prior);

// The evaluations of an orbit's fit problem: predictions at the reference plus
// the correction (from the state-transition cache where it serves) and their
// residuals; each is committed to the problem as an accepted step is. It
// settles as the Levenberg-Marquardt solver's orbit problem does: afresh when
// `answer_wants_fresh_evaluation`, the cache rebuilt there (a solve whose
// answer only seeds another, `SolveAnswer::seed`, not for the covariance).
template <std::size_t N>
class OrbitNuisanceEvaluator final : public NuisanceEvaluator<N> {
 public:
  explicit OrbitNuisanceEvaluator(FitProblem<N>& problem, SolveAnswer answer = SolveAnswer::final)
      : problem_(problem), answer_(answer) {}
  std::expected<NuisanceEvaluation<N>, OdError> evaluate(const std::array<double, N>& delta) override;
  std::optional<NuisanceEvaluation<N>> settle(const std::array<double, N>& delta,
                                              const std::array<double, N>& column_information,
                                              const std::array<double, N * N>& information) override;
  bool linearised() const override { return linearised_; }
  std::optional<std::array<double, 6>> reference_state() const override { return problem_.reference.elements; }
  std::optional<NuisanceEvaluation<N>> refresh(const std::array<double, N>& delta) override;
  std::uint64_t fresh_predictions() const noexcept { return fresh_; }

 private:
  FitProblem<N>& problem_;
  SolveAnswer answer_;
  std::vector<NuisanceObservation> observations_;
  std::uint64_t fresh_ = 0;
  bool linearised_ = false;
};

// The orbit fit with nuisance blocks, on the solver's own inputs; it returns
// what the Levenberg-Marquardt solver returns, with the station estimates.
template <std::size_t N>
std::expected<LmFitResult<N>, OdError> fit_step_with_nuisance(SolveInputs<N> inputs, const EphemerisData& data,
                                                              const OdConfig& config);

#define VORNALIS_NUISANCE_EXTERN(N)                                                                                 \
  extern template class OrbitNuisanceEvaluator<N>;                                                                  \
  extern template std::expected<NuisanceSolution<N>, OdError> solve_with_nuisance<N>(                               \
      NuisanceEvaluator<N>&, std::span<const std::unique_ptr<NuisanceBlock>>, std::uint64_t, double,                \
      const std::optional<std::array<double, N * N>>&);                                                             \
  extern template std::expected<LmFitResult<N>, OdError> fit_step_with_nuisance<N>(SolveInputs<N>,                 \
                                                                                   const EphemerisData&, const OdConfig&);
VORNALIS_NUISANCE_EXTERN(6)
VORNALIS_NUISANCE_EXTERN(9)
#undef VORNALIS_NUISANCE_EXTERN

}  // namespace vornalis
