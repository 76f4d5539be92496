// The trials of other answers of the rows that the fit with rejection runs
// after its loop: each a start of the loop from another mask, run by
// `run_trial` and weighed against the standing answer by one yardstick (the
// capped chi-square sum). The families of trials, in the order of
// `kTrialFamilies` (fit_with_rejection.cpp):
// - `weigh_lone_rows` (lone_row_trials.cpp): a row the rejection left alone
//   on its night, unchecked by the others, set aside instead of its night's
//   rows, and a night set aside whole taken back;
// - `weigh_suspect_tracklets` (tracklet_trials.cpp): a tracklet of which the
//   rejection took more rows than noise explains, or one beside it, set
//   aside whole.
// - `weigh_night_rivals` (tracklet_trials.cpp): no start of the loop, a
//   tracklet set aside whole fitted once in place of one its night keeps,
//   the rival the covariance test weighs whatever the rule.
// Each family ends by noting a rival answer outside the standing answer's
// covariance (`note_rivals_outside`), which the verdict weighs.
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
#include "vornalis/config/od_config.hpp"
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
  // It differs from the answer it rivals by whole tracklets of a night.
  bool tracklets_swapped = false;
};

// The trial that drew a candidate mask: a suspect tracklet set aside whole;
// of a lone row's night, another of its rows kept alone in its place, every
// row of it back but the lone row, or the night set aside whole.
enum class Trial : std::uint8_t { tracklet_out, night_row_instead, night_back, night_out };

// A start of the rejection loop: the mask it starts from and its trial.
struct Candidate {
  std::vector<std::uint8_t> mask;
  Trial trial;
};

// What the trials of one fit share: its rows, its rule and its yardstick.
template <std::size_t N>
struct TrialGround {
  std::span<const WeightMatrix> weights;
  std::span<const Epoch> epochs;
  std::span<const std::size_t> order;
  const OdConfig& config;
  double threshold;  // the rule's base threshold, the cap of the yardstick
  double scale;      // the noise variance, in units of the weights, chi-squares are read at
  SolveSelection<N> solve;
  ChiSquareAgainst<N> chi2_against;
};

// The standing answer of a fit (its mask, live fit, cache and outcome, the
// caller's) with its capped chi-squares, and every answer weighed against it.
template <std::size_t N>
struct Standing {
  std::vector<std::uint8_t>& mask;
  FitSlots<N>& slots;
  StmCacheSlot& cache_slot;
  RejectionFitOutcome<N>& outcome;
  CappedChi2 best;
  std::vector<WeighedAnswer> answers;
};

// A family of trials: draws its candidates from the standing answer, runs
// them, and leaves the best answer standing.
template <std::size_t N>
using TrialFamily = std::expected<void, OdError> (*)(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                                     FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                                     RejectionFitOutcome<N>& standing);

// The standing answer weighed by the yardstick, the first of its answers.
template <std::size_t N>
std::expected<Standing<N>, OdError> weigh_standing(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                                   FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                                   RejectionFitOutcome<N>& outcome);

// Runs the rejection loop from the candidate, weighs its answer among the
// standing one's, and makes it the standing answer where its capped sum is
// the smaller; whether it did. A trial whose loop or evaluation fails is set
// aside.
template <std::size_t N>
bool run_trial(const TrialGround<N>& ground, Standing<N>& standing, Candidate candidate);

// Names in the records of a trial's answer the trial that set aside each row
// it kept out from its start: the trial's own for a row the standing answer
// (its mask and outcome) kept, the trial the standing answer names for one
// it had set aside too; the rule's records of the other rows stand.
template <std::size_t N>
void name_the_trial(RejectionFitOutcome<N>& answer, Trial trial, std::span<const std::uint8_t> standing_mask,
                    RejectionFitOutcome<N>& standing);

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

// The largest variance of the rows' noise, in units of their weights, that
// their scatter allows: a chi-square sum `chi2` of `dof` degrees of freedom
// over its 1e-3 point, and 1 where that exceeds 1 (weights within the noise).
double noise_scale(double chi2, long long dof);

// The noise scale of the rows the outcome's last solve kept, over their
// degrees of freedom.
template <std::size_t N>
double noise_scale_of(const RejectionFitOutcome<N>& outcome);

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
// apart from it (its chi-squares `best`, read at the noise scale `scale`)
// has its orbit outside its covariance: one that keeps a row it sets aside,
// or one that keeps fewer of its rows.
template <std::size_t N>
void note_rivals_outside(RejectionFitOutcome<N>& kept, std::span<const WeighedAnswer> answers, const CappedChi2& best,
                         std::span<const std::size_t> order, std::span<const Epoch> epochs,
                         std::span<const std::uint8_t> mask, const FitSlots<N>& slots, double scale);

// The answers in which a tracklet the outcome set aside whole takes the
// place of another tracklet of its night that it keeps, each fitted once
// without a rule: the rivals the covariance test weighs whatever rule
// reached the outcome. None where the swap cannot move the orbit beyond the
// outcome's region.
template <std::size_t N>
std::expected<std::vector<WeighedAnswer>, OdError> night_rivals(
    std::span<const WeightMatrix> weights, std::span<const Epoch> epochs, std::span<const std::size_t> order,
    std::span<const std::uint8_t> mask, const FitSlots<N>& slots, const RejectionFitOutcome<N>& outcome,
    SolveSelection<N> solve, ChiSquareAgainst<N> chi2_against);

// Records the rows out at the end of a loop that no pass of it rejected.
template <std::size_t N>
void record_rows_out_without_record(RejectionFitOutcome<N>& outcome, std::span<const std::size_t> order,
                                    std::span<const std::uint8_t> mask, std::span<const double> chi2,
                                    double threshold);

// Tries the answers in which a kept row alone on its night, unchecked by the
// other rows, goes out instead of the rows of its night, and those in which a
// night set aside whole comes back, and keeps the best.
template <std::size_t N>
std::expected<void, OdError> weigh_lone_rows(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                             FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                             RejectionFitOutcome<N>& standing);

// Tries the answers in which a tracklet the rejection took more rows of than
// noise explains, or one beside it, goes out whole, where such a tracklet
// shapes the fit or the loop's verdicts may depend on its start, and keeps
// the best.
template <std::size_t N>
std::expected<void, OdError> weigh_suspect_tracklets(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                                     FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                                     RejectionFitOutcome<N>& standing);

// Weighs the rivals of `night_rivals` against the standing answer.
template <std::size_t N>
std::expected<void, OdError> weigh_night_rivals(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                                FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                                RejectionFitOutcome<N>& standing);

}  // namespace vornalis::rejection_detail
