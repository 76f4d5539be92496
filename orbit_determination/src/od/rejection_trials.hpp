// What the trials of other answers of the rows share: the yardstick the
// answers are weighed with, and the trials that the fit with rejection
// composes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "od/rejection_measures.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/od/rejection_loop.hpp"

namespace vornalis::rejection_detail {

struct CappedChi2 {
  std::vector<double> values;  // by the order list
  double sum = 0.0;
};

// An answer a trial weighed: its capped sum, mask and orbit, and the
// chi-squares of the order list's rows against that orbit.
struct WeighedAnswer {
  double sum;
  std::vector<std::uint8_t> mask;
  StateHead state;
  std::vector<double> chi2;
};

// The inverse of the last solve's normal matrix over the six state columns,
// from its own partials; none where its lists do not follow its selection or
// the matrix is singular.
template <std::size_t N>
std::optional<Matrix6> solve_state_covariance(const RejectionFitOutcome<N>& outcome,
                                              std::span<const WeightMatrix> weights);

// The hat block H = J C J^T W (row-major 2x2) of a row with partials `j`
// over M columns (the RA row, then the Dec row) and weight `w` in a fit of
// covariance `c` over the same columns: how much of the row's own residual
// the fit would take up.
template <std::size_t M>
std::array<double, 4> hat_block(const std::array<double, 2 * M>& j, const tavik::Matrix<M>& c,
                                const WeightMatrix& w) {
  std::array<double, 4> a{};  // J C J^T
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t q = 0; q < 2; ++q)
      for (std::size_t u = 0; u < M; ++u)
        for (std::size_t v = 0; v < M; ++v) a[r * 2 + q] += j[r * M + u] * c[u * M + v] * j[q * M + v];
  std::array<double, 4> h{};
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t q = 0; q < 2; ++q) h[r * 2 + q] = a[r * 2] * w[q] + a[r * 2 + 1] * w[2 + q];
  return h;
}

// The tracklets of which the rejection took more rows than noise explains at
// `threshold`, and those beside them: the order list's indices of each.
std::vector<std::vector<std::size_t>> tracklets_to_suspect(std::span<const std::size_t> order,
                                                           std::span<const Epoch> epochs,
                                                           std::span<const std::uint8_t> mask, double threshold);

// Drops the tracklets whose kept rows do not shape the outcome's fit.
template <std::size_t N>
void keep_tracklets_that_shape_the_fit(std::vector<std::vector<std::size_t>>& tracklets,
                                       const RejectionFitOutcome<N>& outcome, std::span<const WeightMatrix> weights);

// Whether a loop started from every row in would end where the outcome's did.
template <std::size_t N>
bool verdicts_hold_from_any_start(const RejectionFitOutcome<N>& outcome, std::span<const std::size_t> order,
                                  std::span<const std::uint8_t> mask, const RejectionConfig& rule);

// Whether taking back every row the outcome set aside (of those `among`
// lists, where it lists any) keeps its first fit within the outcome's region.
template <std::size_t N>
bool readmission_stays_in_the_region(const RejectionFitOutcome<N>& outcome, std::span<const WeightMatrix> weights,
                                     std::span<const Epoch> epochs, std::span<const std::size_t> among = {});

// The chi-squares of the order list's rows against a fit, capped at
// `threshold` and summed.
template <std::size_t N>
std::expected<CappedChi2, OdError> capped_chi2_against(ChiSquareAgainst<N> chi2_against,
                                                       std::span<const std::size_t> order, const FitSlots<N>& fit,
                                                       double threshold);

// Records in `kept` whether another weighed answer the rows cannot tell
// apart from it (its chi-squares `best`, capped at `threshold`) has its orbit
// outside its covariance: one that keeps a row it sets aside, or one that
// keeps fewer of its rows.
template <std::size_t N>
void note_rivals_outside(RejectionFitOutcome<N>& kept, std::span<const WeighedAnswer> answers, const CappedChi2& best,
                         std::span<const std::size_t> order, std::span<const std::uint8_t> mask,
                         const FitSlots<N>& slots, double threshold);

// Records the rows out at the end of a loop that no pass of it rejected.
template <std::size_t N>
void record_rows_out_without_record(RejectionFitOutcome<N>& outcome, std::span<const std::size_t> order,
                                    std::span<const std::uint8_t> mask, std::span<const double> chi2,
                                    double threshold);

// Tries the answers in which a kept row alone on its night, unchecked by the
// other rows, goes out instead of the rows of its night, and those in which a
// night set aside whole comes back, and keeps the best.
template <std::size_t N>
std::expected<void, OdError> weigh_lone_rows(std::span<const WeightMatrix> weights, std::span<const Epoch> epochs,
                                             std::span<const std::size_t> order, std::vector<std::uint8_t>& mask,
                                             FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                             RejectionFitOutcome<N>& standing, const OdConfig& config,
                                             double threshold, SolveSelection<N> solve,
                                             ChiSquareAgainst<N> chi2_against);

}  // namespace vornalis::rejection_detail
