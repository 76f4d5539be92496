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
#include "tavik/statistics.hpp"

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

// NOTE: a row left alone on its night has nothing to check it: an outlier
// the rejection keeps while it sets its night's honest rows aside draws a
// short arc's orbit through itself, its own chi-square then says nothing,
// and the honest rows look the outliers. So where the other rows do not
// check a lone row (its leave-one-out chi-square beyond the base threshold,
// read at the rows' noise scale, or their orbit fixing its position less well than the row itself), the
// answers with the night's other rows in its place are tried, every row
// judged afresh, and weighed by the capped sums: by the leave-one-out
// identity the sum says what the other rows make of the lone row, not the
// residual it bent the orbit to. Where every row of the night is an
// outlier, the answer with the night set aside whole is the right one.
// A night the rejection set aside whole, an outlier among honest rows, is
// tried the same way, where taking its rows back can move the fit out of
// its region (`readmission_stays_in_the_region`): on a short arc the orbit
// of the other nights fixes such a night too poorly to take its honest rows
// back.
//
// The trace of a row's hat block beyond which the other rows fix its
// position less well than the row itself (more than half of its own
// information lies in its two coordinates): they do not check it.
constexpr double kCheckedLeverage = 1.0;

// The candidates of a lone row's night, from the standing mask: each of the
// night's other rows kept alone in its place; of three rows or more, all of
// them back but it (where two outliers share the night with one honest row
// the rule may keep an outlier again from all of them); and, where a row
// was kept, the night set aside whole with every other row back in.
std::vector<Candidate> night_candidates(const LoneRow& row, std::span<const std::uint8_t> mask,
                                        std::span<const std::size_t> order) {
  std::vector<Candidate> candidates;
  const std::vector<std::uint8_t> standing(mask.begin(), mask.end());
  for (std::size_t other : row.night) {
    if (other == row.index) continue;
    std::vector<std::uint8_t>& m = candidates.emplace_back(standing, Trial::night_row_instead).mask;
    for (std::size_t index : row.night) m[index] = index == other ? 1 : 0;
  }
  if (row.night.size() > 2) {
    std::vector<std::uint8_t>& m = candidates.emplace_back(standing, Trial::night_back).mask;
    for (std::size_t index : row.night) m[index] = index == row.index ? 0 : 1;
  }
  if (row.index != kNoneKept) {
    std::vector<std::uint8_t>& m = candidates.emplace_back(standing, Trial::night_out).mask;
    for (std::size_t index : order) m[index] = 1;
    for (std::size_t index : row.night) m[index] = 0;
  }
  return candidates;
}

}  // namespace

template <std::size_t N>
std::expected<void, OdError> weigh_lone_rows(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                             FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                             RejectionFitOutcome<N>& outcome) {
  const auto unchecked = [&](const RejectionFitOutcome<N>& standing, std::span<const std::uint8_t> on) {
    std::vector<LoneRow> lone = rows_alone_on_their_night(ground.order, ground.epochs, on);
    std::erase_if(lone, [&](const LoneRow& row) {
      if (row.index == kNoneKept)
        return readmission_stays_in_the_region<N>(standing, ground.weights, ground.epochs, row.night);
      const std::optional<HeldRow> held = held_row<N>(standing, ground.weights, row.index);
      const double deleted = deleted_chi2(held, ground.weights[row.index]);
      // Read at the rows' noise scale where the trials could change the
      // answer: where the row shapes the fit or its night's rows taken back
      // could move it beyond its region (on a long arc neither does, and a
      // row the weights call noise is left as the rule left it).
      const auto could_change = [&] {
        const std::size_t lone_row[] = {row.index};
        const std::optional<double> displacement = deletion_displacement<N>(standing, ground.weights, lone_row);
        return !displacement || !(tavik::chi2_tail_probability(6, *displacement) >= kShapingProbability) ||
               !readmission_stays_in_the_region<N>(standing, ground.weights, ground.epochs, row.night);
      };
      const bool beyond = deleted > ground.threshold ||
                          (ground.scale < 1.0 && deleted > ground.threshold * ground.scale && could_change());
      return !beyond && !(held && held->hat_block[0] + held->hat_block[3] > kCheckedLeverage);
    });
    return lone;
  };
  std::vector<LoneRow> lone = unchecked(outcome, mask);
  if (lone.empty()) return {};
  auto standing = weigh_standing<N>(ground, mask, slots, cache_slot, outcome);
  if (!standing) return std::unexpected(std::move(standing.error()));
  // The masks the trials started from. Each better answer has its nights
  // tried afresh: a night tried against the answer before it, with other
  // rows out, may come out otherwise against the better one.
  std::vector<std::vector<std::uint8_t>> started;
  while (!lone.empty()) {
    bool improved = false;
    for (const LoneRow& row : lone)
      for (Candidate& candidate : night_candidates(row, mask, ground.order)) {
        if (std::ranges::find(started, candidate.mask) != started.end()) continue;
        started.push_back(candidate.mask);
        improved = run_trial<N>(ground, *standing, std::move(candidate)) || improved;
      }
    lone = improved ? unchecked(outcome, mask) : std::vector<LoneRow>{};
  }
  note_rivals_outside<N>(outcome, standing->answers, standing->best, ground.order, ground.epochs, mask, slots,
                         ground.scale);
  return {};
}

#define VORNALIS_LONE_ROW_TRIALS(N)                                                                                  \
  template std::expected<void, OdError> weigh_lone_rows<N>(const TrialGround<N>&, std::vector<std::uint8_t>&,        \
                                                           FitSlots<N>&, StmCacheSlot&, RejectionFitOutcome<N>&);

VORNALIS_LONE_ROW_TRIALS(6)
VORNALIS_LONE_ROW_TRIALS(9)

#undef VORNALIS_LONE_ROW_TRIALS

}  // namespace vornalis::rejection_detail
