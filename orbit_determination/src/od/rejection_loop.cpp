#include "vornalis/od/rejection_loop.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "od/rejection_measures.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/influence/influence.hpp"
#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"

namespace vornalis {

namespace {

// NOTE: a rule judges each observation against a fit that the outliers
// themselves shaped. Where the fit has few observations to spare, one far
// outlier drags the orbit until its neighbours look as bad as it does: six
// observations with one 11" off put five beyond their thresholds; on four
// nights of three observations one 8" row puts whole nights beyond them, and
// the two nights left fit an orbit of their own that refutes the honest rows
// it took out, which then never come back (an orbit graded acceptable,
// thousands in d^2 from the truth). So a pass that condemns several
// observations rejects only the worst (the largest criterion over its
// threshold), and the fit without it judges the rest, where leaving that one
// out would move the orbit beyond its own 1 - 1e-3 region, or where the rule
// would leave too few observations to over-determine the N parameters
// (2k <= N) and so nothing to judge its verdicts by. On a long arc one outlier
// moves the orbit by a fraction of its uncertainty, and the verdicts of a
// pass stand together. `judged` marks the records of observations in the
// fit, and `displacement` holds their deletion displacements.
void reject_only_the_worst_where_it_shapes_the_fit(std::span<RejectionRecord> records,
                                                   std::span<const std::uint8_t> judged,
                                                   std::span<const double> displacement, std::size_t n_params) {
  std::size_t kept = 0;
  std::size_t rejected = 0;
  std::size_t worst = records.size();
  double worst_ratio = -std::numeric_limits<double>::infinity();
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (!judged[k]) continue;
    if (records[k].kept) {
      ++kept;
      continue;
    }
    ++rejected;
    const double ratio = records[k].criterion / records[k].effective_threshold.value_or(records[k].threshold);
    if (worst == records.size() || ratio > worst_ratio) {
      worst = k;
      worst_ratio = ratio;
    }
  }
  if (rejected < 2) return;
  const bool shapes = displacement[worst] > 0.0 &&
                      tavik::chi2_tail_probability(6, displacement[worst]) < rejection_detail::kShapingProbability;
  if (2 * kept > n_params && !shapes) return;
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (!judged[k] || records[k].kept || k == worst) continue;
    records[k].kept = true;
    records[k].reason = static_cast<std::uint8_t>(RejectionReason::Accepted);
  }
}

// How far beyond its start a solve's last point lies, in distance from the
// origin, when it has receded without finding a minimum: every fit measured
// that has none ends 13 to 100 times as far as it began.
constexpr double kRecededFactor = 10.0;

bool receded(const StateHead& last, const StateHead& start) {
  const double from = std::hypot(start.elements[0], start.elements[1], start.elements[2]);
  const double to = std::hypot(last.elements[0], last.elements[1], last.elements[2]);
  return to > kRecededFactor * from;
}

}  // namespace

std::optional<CachedPredictions> reselect_stm_cache(std::span<const std::size_t> selection, StmCacheSlot& slot) {
  if (std::ranges::equal(selection, slot.indices) && slot.cache) {
    std::optional<CachedPredictions> out = std::move(slot.cache);
    slot.cache.reset();
    return out;
  }
  if (!slot.cache) return std::nullopt;
  std::vector<std::size_t> positions;
  positions.reserve(selection.size());
  for (std::size_t index : selection) {
    const auto at = std::ranges::find(slot.indices, index);
    if (at == slot.indices.end()) return std::nullopt;
    positions.push_back(static_cast<std::size_t>(at - slot.indices.begin()));
  }
  return CachedPredictions{select_ephemeris_rows(slot.cache->cache, positions), slot.cache->build_state};
}

namespace rejection_detail {

template <std::size_t N>
std::expected<RejectionFitOutcome<N>, OdError> rejection_loop(std::span<const WeightMatrix> weights,
                                                              std::span<const std::size_t> order,
                                                              std::vector<std::uint8_t>& mask, FitSlots<N>& slots,
                                                              std::optional<CachedFit<N>>& cached,
                                                              StmCacheSlot& cache_slot, const RejectionConfig& rule,
                                                              std::uint64_t max_passes, SolveSelection<N> solve,
                                                              ChiSquareAgainst<N> chi2_against) {
  for (std::size_t index : order)
    if (index >= mask.size() || index >= weights.size()) internal_stop("order list index beyond the observations");
  std::optional<CachedFit<N>> first = std::move(cached);
  cached.reset();
  // By observation index, the record of the pass that last rejected it under
  // the adaptive rule; sized at the first rejection.
  std::vector<std::optional<RejectionRecord>> rejected_by;
  // The outcome of the last pass, as it would be returned had that pass been
  // the last one.
  std::optional<RejectionFitOutcome<N>> held;
  // The rows set aside because a fit with them found no minimum (below).
  std::vector<std::size_t> set_aside_unfitted;
  // By observation index, whether a pass's selection held it.
  std::vector<std::uint8_t> ever_selected(mask.size(), 0);
  const auto solve_on = [&](std::span<const std::size_t> selection) {
    std::optional<CachedPredictions> cache;
    // The nine-parameter fit starts every solve without a cache.
    if constexpr (N == 6) cache = reselect_stm_cache(selection, cache_slot);
    return solve(selection, slots, std::move(cache));
  };
  for (std::uint64_t pass = 0;; ++pass) {
    std::vector<std::size_t> selection;
    for (std::size_t index : order)
      if (mask[index] == 1) {
        selection.push_back(index);
        ever_selected[index] = 1;
      }
    if (selection.size() < 3)
      return std::unexpected(OdError{OdError::NoValidObservations{fmt::format(
          "only {} of the {} observations of the fit remain selected, and a fit needs 3; relax or turn off the "
          "rejection, or give more observations",
          selection.size(), order.size())}});

    LmFitResult<N> fit;
    bool from_solve = false;
    std::optional<CachedFit<N>> offered = std::move(first);
    first.reset();
    const bool handed = offered && offered->indices == selection;
    if (handed) {
      // The caller's latest solve was made on this very selection.
      fit = std::move(offered->fit);
    } else {
      from_solve = true;
      auto solved = solve_on(selection);
      // NOTE: a solve after a rejection starts from the orbit of the pass
      // before, fitted to more observations. With few to spare, what is left
      // may not hold the orbit: two tracklets without a third let the steps
      // wander along the range they leave free (five observations of two
      // nights, 100 iterations and the orbit 1 AU away). Every solve of this
      // loop but the first has a converged fit before it, made with the same
      // configuration; a later solve that fails or stops short has run away,
      // and the loop ends on the pass before it as it does at the pass limit:
      // its fit, with the mask and the records of its rule application.
      if (held && (!solved || !solved->converged)) return std::move(*held);
      if (!solved) return std::unexpected(std::move(solved.error()));
      fit = std::move(*solved);
    }
    // NOTE: the fit of every row of a short arc of a distant object may have
    // no minimum at all. With an outlier of many arcseconds among ten rows of
    // a Hilda or a Jupiter Trojan, the chi-square keeps falling as the orbit
    // recedes without bound (70 AU and 0.3 AU/day after 100 iterations,
    // 2,300 AU after 3,000, the linear model still promising 160 below a
    // cost of 8,050): an orbit that far draws a path on the sky that bends
    // to the outlier more cheaply than any orbit near the rows, so no step
    // count reaches a minimum and the rule has no fit to judge by, though
    // the honest rows alone fit. Where the caller hands such a first solve
    // (the fit driver's of every row from its seed) whose last point has
    // receded ten times as far as it began, the row that point
    // still fits worst, the one no orbit within reach of the others comes
    // near (the displaced row in every such arc measured), is set aside and
    // the rest are fitted again from where that solve began, one row at a
    // time, while the rows kept outnumber those of the arc set aside and
    // over-determine the orbit. The rule then judges the rows set aside
    // against the first fit that converges, as it judges every row out: one
    // that fits comes back. A solve of the loop's own that stops short (a later
    // stage beside the rows earlier stages accept, a trial with rows set aside)
    // ends the loop with its failure, and its caller sets the stage or the
    // trial aside. Without a rule, or where the solve stopped short nearer its
    // start (144 rows of two asteroids under one designation: no orbit holds
    // half of them, and setting rows aside one at a time would answer for a
    // part after minutes), the failure stands.
    const auto take = [&] {
      take_solve<N>(slots, fit);
      cache_slot.cache = std::move(fit.cache);
      fit.cache.reset();
      cache_slot.indices = selection;
    };
    while (!fit.converged) {
      const bool room = 2 * (selection.size() - 1) > order.size() && 2 * (selection.size() - 1) > N;
      if (!handed || std::holds_alternative<RejectionConfig::Disabled>(rule.value) || !room ||
          !receded(fit.state, slots.state) || fit.optical.chi2.size() != selection.size()) {
        if (from_solve) take();
        return std::unexpected(OdError{OdError::NotConverged{fit.iterations, fit.last_update_norm, fit.stop}});
      }
      std::size_t worst = 0;
      const auto value = [&](std::size_t k) {
        const double c = fit.optical.chi2[k];
        return std::isnan(c) ? std::numeric_limits<double>::infinity() : c;
      };
      for (std::size_t k = 1; k < selection.size(); ++k)
        if (value(k) > value(worst)) worst = k;
      mask[selection[worst]] = 0;
      set_aside_unfitted.push_back(selection[worst]);
      selection.erase(selection.begin() + static_cast<std::ptrdiff_t>(worst));
      auto solved = solve_on(selection);
      if (!solved) return std::unexpected(std::move(solved.error()));
      fit = std::move(*solved);
      from_solve = true;
    }
    if (from_solve) take();

    const OpticalResiduals<N>& optical = fit.optical;
    if (optical.partials.size() != selection.size() || optical.residuals.size() != selection.size() ||
        optical.chi2.size() != selection.size())
      internal_stop("one solver entry per selected observation");
    std::vector<Matrix2x6> jacobians;
    std::vector<WeightMatrix> selected_weights;
    jacobians.reserve(selection.size());
    selected_weights.reserve(selection.size());
    Matrix6 normal{};
    for (std::size_t k = 0; k < selection.size(); ++k) {
      jacobians.push_back(state_jacobian<N>(optical.partials[k]));
      selected_weights.push_back(weights[selection[k]]);
      const Matrix6 information = optical_information_6x6(jacobians.back(), selected_weights.back());
      for (std::size_t e = 0; e < 36; ++e) normal[e] += information[e];
    }
    std::optional<std::vector<InfluenceRecord>> influence =
        observation_influence(jacobians, selected_weights, optical.residuals, normal);
    if (!influence)
      return std::unexpected(OdError{OdError::SingularNormalMatrix{fmt::format(
          "the {} selected observations of the {} in the fit do not fix the orbit's six elements; give observations "
          "that widen the arc, or relax the rejection",
          selection.size(), order.size())}});

    RejectionFitOutcome<N> outcome;
    if (std::holds_alternative<RejectionConfig::Disabled>(rule.value)) {
      outcome.optical = std::move(fit.optical);
      outcome.influence = std::move(*influence);
      outcome.indices = std::move(selection);
      return outcome;
    }

    const std::vector<std::uint8_t> previous = mask;
    std::vector<std::size_t> unselected;
    for (std::size_t index : order)
      if (mask[index] != 1) unselected.push_back(index);
    std::vector<double> unselected_chi2;
    if (!unselected.empty()) {
      auto evaluated = chi2_against(unselected, slots);
      if (!evaluated) return std::unexpected(std::move(evaluated.error()));
      if (evaluated->size() != unselected.size()) internal_stop("one chi-square per unselected observation");
      unselected_chi2 = std::move(*evaluated);
    }

    if (const auto* adaptive = std::get_if<RejectionConfig::Adaptive>(&rule.value)) {
      // Readmitted observations are judged by the rule only after the next fit.
      for (std::size_t j = 0; j < unselected.size(); ++j) {
        if (unselected_chi2[j] < adaptive->chi2_base) {
          mask[unselected[j]] = 1;
        } else if (std::ranges::find(set_aside_unfitted, unselected[j]) != set_aside_unfitted.end() &&
                   (rejected_by.empty() || !rejected_by[unselected[j]])) {
          // A row set aside before any fit converged stays out by its
          // chi-square against the first fit that did.
          if (rejected_by.empty()) rejected_by.resize(mask.size());
          RejectionRecord record;
          record.criterion = unselected_chi2[j];
          record.threshold = adaptive->chi2_base;
          record.effective_threshold = adaptive->chi2_base;
          record.reason = static_cast<std::uint8_t>(RejectionReason::Adaptive);
          rejected_by[unselected[j]] = record;
        }
      }
      outcome.rejection = adaptive_rejection(optical.chi2, *influence, *adaptive);
      const std::vector<std::uint8_t> every(selection.size(), 1);
      std::vector<double> displacement(selection.size());
      for (std::size_t k = 0; k < selection.size(); ++k) displacement[k] = 6.0 * (*influence)[k].cooks_distance;
      reject_only_the_worst_where_it_shapes_the_fit(outcome.rejection, every, displacement, N);
      for (std::size_t k = 0; k < selection.size(); ++k) {
        if (outcome.rejection[k].kept) continue;
        mask[selection[k]] = 0;
        if (rejected_by.empty()) rejected_by.resize(mask.size());
        rejected_by[selection[k]] = outcome.rejection[k];
      }
      outcome.influence = std::move(*influence);
      outcome.indices = std::move(selection);
    } else {
      const auto& cmc = std::get<RejectionConfig::Cmc2003>(rule.value);
      std::vector<double> values(order.size(), std::numeric_limits<double>::quiet_NaN());
      // std::vector<bool> has no contiguous storage to view as a span.
      const std::unique_ptr<bool[]> rejected_before = std::make_unique<bool[]>(order.size());
      std::size_t next_selected = 0;
      std::size_t next_unselected = 0;
      for (std::size_t i = 0; i < order.size(); ++i) {
        const bool was_selected = previous[order[i]] == 1;
        values[i] = was_selected ? optical.chi2[next_selected++] : unselected_chi2[next_unselected++];
        rejected_before[i] = !was_selected;
      }
      outcome.rejection = cmc2003_rejection(values, std::span<const bool>(rejected_before.get(), order.size()),
                                            cmc.chi2_rej, cmc.chi2_rec);
      // Judged are the observations in the fit; its influence follows them.
      std::vector<std::uint8_t> was_selected(order.size());
      std::vector<double> displacement(order.size(), 0.0);
      std::size_t next_judged = 0;
      for (std::size_t i = 0; i < order.size(); ++i) {
        was_selected[i] = rejected_before[i] ? 0 : 1;
        if (was_selected[i]) displacement[i] = 6.0 * (*influence)[next_judged++].cooks_distance;
      }
      reject_only_the_worst_where_it_shapes_the_fit(outcome.rejection, was_selected, displacement, N);
      for (std::size_t i = 0; i < order.size(); ++i) mask[order[i]] = outcome.rejection[i].kept ? 1 : 0;
      outcome.indices.assign(order.begin(), order.end());
      outcome.selection = std::move(selection);
      outcome.per_position = true;
    }

    outcome.optical = std::move(fit.optical);
    outcome.unselected_chi2.reserve(unselected.size());
    for (std::size_t j = 0; j < unselected.size(); ++j) outcome.unselected_chi2.emplace_back(unselected[j], unselected_chi2[j]);
    outcome.passes = pass + 1;
    for (std::size_t index : order)
      if (mask[index] != 1 && !ever_selected[index] &&
          std::ranges::find(outcome.never_selected, index) == outcome.never_selected.end())
        outcome.never_selected.push_back(index);
    const bool last = mask == previous || pass >= max_passes;
    // Out before this pass and not readmitted by it: the record of the pass
    // that rejected it (taken at the last pass, so a repeated index is listed
    // once).
    if (!rejected_by.empty())
      for (std::size_t index : order)
        if (previous[index] != 1 && mask[index] != 1 && rejected_by[index])
          outcome.set_aside.emplace_back(index, last ? *std::exchange(rejected_by[index], std::nullopt)
                                                     : *rejected_by[index]);
    if (last) return outcome;
    held = std::move(outcome);
  }
}

// The linear deletion of the group: d = (N - N_X)^-1 g_X with g_X the sum of
// H^T W r over its rows, r the solve's residuals.
template <std::size_t N>
std::optional<double> deletion_displacement(const RejectionFitOutcome<N>& outcome,
                                            std::span<const WeightMatrix> weights,
                                            std::span<const std::size_t> listed) {
  const std::vector<std::size_t>& selection = outcome.per_position ? outcome.selection : outcome.indices;
  const OpticalResiduals<N>& optical = outcome.optical;
  if (optical.partials.size() != selection.size() || optical.residuals.size() != selection.size())
    internal_stop("one solver entry per selected observation");
  tavik::Matrix<6> normal{};
  tavik::Matrix<6> without{};
  tavik::Vector<6> g{};
  bool any = false;
  for (std::size_t k = 0; k < selection.size(); ++k) {
    const std::size_t index = selection[k];
    if (index >= weights.size()) internal_stop("selection index beyond the observations");
    const Matrix2x6 j = state_jacobian<N>(optical.partials[k]);
    const WeightMatrix& w = weights[index];
    const Matrix6 information = optical_information_6x6(j, w);
    for (std::size_t e = 0; e < 36; ++e) normal[e] += information[e];
    if (std::ranges::find(listed, index) == listed.end()) {
      for (std::size_t e = 0; e < 36; ++e) without[e] += information[e];
      continue;
    }
    any = true;
    const std::array<double, 2>& r = optical.residuals[k];
    const double wr0 = w[0] * r[0] + w[1] * r[1];
    const double wr1 = w[2] * r[0] + w[3] * r[1];
    for (std::size_t c = 0; c < 6; ++c) g[c] += j[c] * wr0 + j[6 + c] * wr1;
  }
  if (!any) return std::nullopt;
  const std::optional<tavik::Matrix<6>> l = tavik::cholesky<6>(without);
  if (!l) return std::numeric_limits<double>::infinity();
  const tavik::Vector<6> d = tavik::cholesky_solve<6>(*l, g);
  double displacement = 0.0;
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t b = 0; b < 6; ++b) displacement += d[a] * normal[a * 6 + b] * d[b];
  return displacement;
}

#define VORNALIS_REJECTION_LOOP(N)                                                                                    \
  template std::expected<RejectionFitOutcome<N>, OdError> rejection_loop<N>(                                          \
      std::span<const WeightMatrix>, std::span<const std::size_t>, std::vector<std::uint8_t>&, FitSlots<N>&,          \
      std::optional<CachedFit<N>>&, StmCacheSlot&, const RejectionConfig&, std::uint64_t, SolveSelection<N>,          \
      ChiSquareAgainst<N>);                                                                                           \
  template std::optional<double> deletion_displacement<N>(const RejectionFitOutcome<N>&,                              \
                                                          std::span<const WeightMatrix>, std::span<const std::size_t>);

VORNALIS_REJECTION_LOOP(6)
VORNALIS_REJECTION_LOOP(9)

#undef VORNALIS_REJECTION_LOOP

}  // namespace rejection_detail

}  // namespace vornalis
