// The trials of rows the rejection left alone on their nights: whether the
// other rows check such a row, and the answers with it set aside and the
// rows of its night back in.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>

#include "od/rejection_trials.hpp"
#include "vornalis/observation/nights.hpp"
#include "vornalis/influence/influence.hpp"
#include "tavik/linalg/generic.hpp"

namespace vornalis::rejection_detail {

namespace {

// The kept rows the rejection left alone on their nights (a night whose other
// rows it set aside), each with the order list's rows of its night, and the
// nights of two rows or more it set aside whole, with `kNoneKept` for the row.
constexpr std::size_t kNoneKept = static_cast<std::size_t>(-1);
struct LoneRow {
  std::size_t index;
  std::vector<std::size_t> night;
};

std::vector<LoneRow> rows_alone_on_their_night(std::span<const std::size_t> order, std::span<const Epoch> epochs,
                                               std::span<const std::uint8_t> mask) {
  if (std::ranges::all_of(order, [&](std::size_t index) { return mask[index] == 1; })) return {};
  std::vector<std::size_t> by_time(order.begin(), order.end());
  std::ranges::stable_sort(by_time, {}, [&](std::size_t index) { return epochs[index].mjd; });
  std::vector<LoneRow> out;
  const auto time = [&](std::size_t k) { return epochs[by_time[k]].mjd; };
  for_each_run(by_time.size(), time, kNightGapDays, [&](std::size_t start, std::size_t end) {
    std::size_t kept = 0, lone = 0;
    for (std::size_t k = start; k < end; ++k)
      if (mask[by_time[k]] == 1) {
        ++kept;
        lone = by_time[k];
      }
    if (kept <= 1 && end - start > 1)
      out.push_back({kept == 1 ? lone : kNoneKept,
                     std::vector<std::size_t>(by_time.begin() + static_cast<std::ptrdiff_t>(start),
                                              by_time.begin() + static_cast<std::ptrdiff_t>(end))});
  });
  return out;
}

// The hat block of a row of the last solve (H = J C J^T W over every column
// the solve fitted, C the inverse of their normal matrix) and its residual:
// from the influence records where the rule keeps them and they cover every
// column (the six of the state), else from the solve's own partials (CMC2003
// keeps no records, and a row it leaves alone on its night needs checking as
// much); none where the solve did not hold the row or its normal matrix is
// singular. With A1..A3 fitted the state's columns alone do not measure what
// the others make of a row: A1..A3 take up what a lone row carries, so that
// the orbit of the others passes through an outlier 5" to 60" off (a
// comet-like arc of 14 days: the row's leverage 0.37 over the state's
// columns, its leave-one-out chi-square 4e-4), and the row looks checked.
struct HeldRow {
  std::array<double, 4> hat_block;
  std::array<double, 2> residual;
};

template <std::size_t N>
std::optional<HeldRow> held_row(const RejectionFitOutcome<N>& outcome, std::span<const WeightMatrix> weights,
                                std::size_t index) {
  const std::vector<std::size_t>& selection = outcome.per_position ? outcome.selection : outcome.indices;
  const OpticalResiduals<N>& optical = outcome.optical;
  const auto at = std::ranges::find(selection, index);
  const auto k = static_cast<std::size_t>(at - selection.begin());
  if (at == selection.end() || k >= optical.residuals.size()) return std::nullopt;
  if (N == 6 && !outcome.per_position && k < outcome.influence.size())
    return HeldRow{outcome.influence[k].hat_block, optical.residuals[k]};
  if (optical.partials.size() != selection.size()) return std::nullopt;
  // J^T W J summed over the rows, J the 2 x N partials (RA row, Dec row).
  tavik::Matrix<N> normal{};
  for (std::size_t m = 0; m < selection.size(); ++m) {
    const std::array<double, 2 * N>& j = optical.partials[m];
    const WeightMatrix& w = weights[selection[m]];
    for (std::size_t u = 0; u < N; ++u) {
      const double wj0 = w[0] * j[u] + w[2] * j[N + u];  // (W J)^T, column u
      const double wj1 = w[1] * j[u] + w[3] * j[N + u];
      for (std::size_t v = 0; v < N; ++v) normal[u * N + v] += wj0 * j[v] + wj1 * j[N + v];
    }
  }
  const std::optional<tavik::Matrix<N>> c = tavik::invert<N>(normal);
  if (!c) return std::nullopt;
  return HeldRow{hat_block<N>(optical.partials[k], *c, weights[index]), optical.residuals[k]};
}

// The chi-square of a row of the last solve against the orbit of the others
// (the leave-one-out identity: r^T W (I - H)^-1 r, H its hat block); +inf
// where the others leave its residual free (I - H singular), NaN where the
// solve did not hold it.
double deleted_chi2(const std::optional<HeldRow>& row, const WeightMatrix& w) {
  if (!row) return std::numeric_limits<double>::quiet_NaN();
  const std::array<double, 4>& h = row->hat_block;
  const double a = 1.0 - h[0], b = -h[1], c = -h[2], d = 1.0 - h[3];
  const double det = a * d - b * c;
  if (!(det > 0.0)) return std::numeric_limits<double>::infinity();
  const std::array<double, 2>& r = row->residual;
  const std::array<double, 2> u{(d * r[0] - b * r[1]) / det, (a * r[1] - c * r[0]) / det};
  const double chi2 = r[0] * (w[0] * u[0] + w[1] * u[1]) + r[1] * (w[2] * u[0] + w[3] * u[1]);
  return std::isfinite(chi2) ? chi2 : std::numeric_limits<double>::infinity();
}

// NOTE: a row left alone on its night has nothing to check it. An outlier
// that the rejection keeps while it sets the honest rows of its night aside
// draws a short arc's orbit through itself, and the orbit then fits it
// exactly: its own chi-square says nothing, and the honest rows look the
// outliers. So where the other rows do not check a lone row (its
// leave-one-out chi-square beyond the base threshold, or their orbit fixing
// its position less well than the row itself), the answer is tried the
// other way round: the lone row set
// aside, the rows of its night back in, every row judged afresh by the
// rule. The answers are weighed as the tracklets' are (each chi-square
// capped at the base threshold, summed over every row), and the smaller sum
// wins: by the leave-one-out identity the rows an answer keeps sum to the
// minimum of the others plus the lone row's leave-one-out chi-square, so
// the sum says what the other rows make of the lone row and of the rows of
// its night it set aside, not the residual it bent the orbit to. Where the other
// answer comes within noise of it and its orbit lies outside the answer's
// covariance, the covariance does not hold the orbits the rows allow.
// The answer with the lone row's night set aside whole, every other row back
// in, is the right one where every row of that night is an outlier: keeping
// any of them bends the orbit away from honest rows elsewhere, which the
// rule then sets aside. The capped sums cannot weigh it against the
// standing answer: the night's other rows are out in both, so where the rest
// end alike the sums differ by the cap less the lone row's leave-one-out
// chi-square, the very figure that calls the row unchecked where it passes
// the cap. So that answer is weighed, by the sum as the others are, only
// where it sets aside no more rows than the standing one: where setting the night aside
// takes back elsewhere at least as many rows as it costs. An honest lone
// row, whose night's going out frees nothing, stays; and an answer that sets
// aside more rows is no rival to the covariance test either: it knows less,
// not otherwise.
// A night whose rows the rejection set aside whole, an outlier among honest
// rows, is tried the same way, each of its rows kept alone and, of three
// rows or more, all of them back: on a short arc the outlier bends the first
// fit, the rule sets aside the night with it, and the orbit of the other
// nights, which fixes that night poorly, refutes its honest rows, so that
// they never come back (the orbit of two nights of a Trojan, 90 in d^2 from
// the truth, its honest rows of the middle night at chi-squares 110 and
// 34). Where taking the night's rows back cannot move the fit out of its
// region (the bound of `readmission_stays_in_the_region` over them), they
// would not change the answer and the night is not tried: on a long arc
// each row's share of the fit is a few thousandths.
//
// The trace of a row's hat block beyond which the other rows fix its
// position less well than the row itself (more than half of its own
// information lies in its two coordinates): they do not check it.
constexpr double kCheckedLeverage = 1.0;

// The order list's rows a mask sets aside.
std::ptrdiff_t rows_out(std::span<const std::size_t> order, std::span<const std::uint8_t> mask) {
  return std::ranges::count_if(order, [&](std::size_t index) { return mask[index] != 1; });
}

}  // namespace

template <std::size_t N>
std::expected<void, OdError> weigh_lone_rows(std::span<const WeightMatrix> weights, std::span<const Epoch> epochs,
                                             std::span<const std::size_t> order, std::vector<std::uint8_t>& mask,
                                             FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                             RejectionFitOutcome<N>& standing, const OdConfig& config,
                                             double threshold, rejection_detail::SolveSelection<N> solve,
                                             rejection_detail::ChiSquareAgainst<N> chi2_against) {
  const auto unchecked = [&](const RejectionFitOutcome<N>& outcome, std::span<const std::uint8_t> on) {
    std::vector<LoneRow> lone = rows_alone_on_their_night(order, epochs, on);
    std::erase_if(lone, [&](const LoneRow& row) {
      if (row.index == kNoneKept) return readmission_stays_in_the_region<N>(outcome, weights, epochs, row.night);
      const std::optional<HeldRow> held = held_row<N>(outcome, weights, row.index);
      return !(deleted_chi2(held, weights[row.index]) > threshold) &&
             !(held && held->hat_block[0] + held->hat_block[3] > kCheckedLeverage);
    });
    return lone;
  };
  std::vector<LoneRow> lone = unchecked(standing, mask);
  if (lone.empty()) return {};
  auto best = capped_chi2_against<N>(chi2_against, order, slots, threshold);
  if (!best) return std::unexpected(std::move(best.error()));
  std::vector<WeighedAnswer> answers;
  answers.push_back({best->sum, mask, slots.state, best->values});
  // The selections the trials started from. Each better answer has its
  // nights tried afresh: a night tried against the answer before it, with
  // other rows out, may come out otherwise against the better one.
  std::vector<std::vector<std::uint8_t>> started;
  while (!lone.empty()) {
    bool improved = false;
    for (const LoneRow& row : lone) {
      // The night's other rows each kept alone in its place, and, of three
      // rows or more, all of them back: which of them are honest the rule
      // judges afresh, and where two outliers share the night with one
      // honest row it may keep an outlier again from all of them. Last, the
      // night set aside whole and every other row back in (see below).
      struct Trial {
        std::vector<std::uint8_t> mask;
        bool night_out;
      };
      std::vector<Trial> trials;
      for (std::size_t other : row.night) {
        if (other == row.index) continue;
        std::vector<std::uint8_t>& m = trials.emplace_back(mask, false).mask;
        for (std::size_t index : row.night) m[index] = index == other ? 1 : 0;
      }
      if (row.night.size() > 2) {
        std::vector<std::uint8_t>& m = trials.emplace_back(mask, false).mask;
        for (std::size_t index : row.night) m[index] = index == row.index ? 0 : 1;
      }
      if (row.index != kNoneKept) {
        std::vector<std::uint8_t>& m = trials.emplace_back(mask, true).mask;
        for (std::size_t index : order) m[index] = 1;
        for (std::size_t index : row.night) m[index] = 0;
      }
      for (auto& [trial_mask, night_out] : trials) {
        if (std::ranges::find(started, trial_mask) != started.end()) continue;
        started.push_back(trial_mask);
        FitSlots<N> trial_slots = slots;
        std::optional<CachedFit<N>> none;
        StmCacheSlot trial_cache;
        auto trial = rejection_detail::rejection_loop<N>(weights, order, trial_mask, trial_slots, none, trial_cache,
                                                         config.rejection, config.max_passes, solve, chi2_against);
        if (!trial) continue;
        auto sum = capped_chi2_against<N>(chi2_against, order, trial_slots, threshold);
        if (!sum) continue;
        const std::ptrdiff_t fewer_out = rows_out(order, mask) - rows_out(order, trial_mask);
        if (night_out && fewer_out < 0) continue;
        answers.push_back({sum->sum, trial_mask, trial_slots.state, sum->values});
        // The same rows are the same answer, whichever start it came from.
        if (!(sum->sum < best->sum) || trial_mask == mask) continue;
        record_rows_out_without_record(*trial, order, trial_mask, sum->values, threshold);
        best = std::move(*sum);
        mask = std::move(trial_mask);
        slots = std::move(trial_slots);
        cache_slot = std::move(trial_cache);
        standing = std::move(*trial);
        improved = true;
      }
    }
    lone = improved ? unchecked(standing, mask) : std::vector<LoneRow>{};
  }
  note_rivals_outside<N>(standing, answers, *best, order, mask, slots, threshold);
  return {};
}

#define VORNALIS_LONE_ROW_TRIALS(N)                                                                                    \
  template std::expected<void, OdError> weigh_lone_rows<N>(                                                            \
      std::span<const WeightMatrix>, std::span<const Epoch>, std::span<const std::size_t>, std::vector<std::uint8_t>&, \
      FitSlots<N>&, StmCacheSlot&, RejectionFitOutcome<N>&, const OdConfig&, double, SolveSelection<N>,                \
      ChiSquareAgainst<N>);

VORNALIS_LONE_ROW_TRIALS(6)
VORNALIS_LONE_ROW_TRIALS(9)

#undef VORNALIS_LONE_ROW_TRIALS

}  // namespace vornalis::rejection_detail
