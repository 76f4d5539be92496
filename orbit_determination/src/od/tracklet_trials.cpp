// The trials of tracklets: which tracklets the rejection took too many rows
// of, which of them shape the fit, and the yardstick the answers with one of
// them set aside whole are weighed by.
#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>

#include "od/rejection_trials.hpp"
#include "vornalis/observation/nights.hpp"
#include "vornalis/influence/influence.hpp"
#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"

namespace vornalis::rejection_detail {

namespace {

// The cap of each chi-square, in units of the rows' noise, in the yardstick
// the rivals are weighed with: the chi-square(2) 0.99 point, beyond which a
// row counts the same whatever its residual.
constexpr double kRivalCap = 9.210340371976182;

// How far, in standard deviations of noise, one answer's capped chi-square
// sum may lie above another's while the rows cannot tell them apart: the
// one-sided 1e-3 point of the normal distribution.
constexpr double kIndistinctSigmas = 3.090232306167813;

// Whether `other` lies outside the region of the fit in the slots (the state
// block of its covariance), at the same epoch.
template <std::size_t N>
bool outside_covariance(const StateHead& other, const FitSlots<N>& fit) {
  if (!(other.epoch.mjd == fit.state.epoch.mjd)) return false;
  const std::optional<tavik::Matrix<6>> l = tavik::cholesky<6>(fit.covariance);
  if (!l) return false;
  tavik::Vector<6> delta{};
  for (std::size_t k = 0; k < 6; ++k) delta[k] = other.elements[k] - fit.state.elements[k];
  const tavik::Vector<6> y = tavik::cholesky_solve<6>(*l, delta);
  double d2 = 0.0;
  for (std::size_t k = 0; k < 6; ++k) d2 += delta[k] * y[k];
  return d2 > kOutsideRegionChi2;
}

// Chi-squares with the sum of each capped at `threshold` (a non-finite one
// counting as the threshold).
CappedChi2 capped_chi2(std::vector<double> values, double threshold) {
  CappedChi2 out;
  for (double c : values) out.sum += std::isfinite(c) ? std::fmin(c, threshold) : threshold;
  out.values = std::move(values);
  return out;
}

}  // namespace

// NOTE: every check of the trials asks whether a chi-square is more than the
// rows' noise makes, and reads its chi-squares in units of the weights.
// Where the weights overstate the noise (1" for rows of 0.3", the weight of
// rows that give no sigma), every chi-square shrinks by the ratio's square:
// an outlier or a displaced tracklet looks like noise, and the checks that
// would try the answer the other way round never run. The rows say how large
// their noise is: their chi-square sum s over its degrees of freedom n. The
// checks divide their chi-squares by the largest noise variance the scatter
// allows, s over the 1e-3 point of chi-square with n degrees of freedom,
// where that is below 1: the weights then overstate the noise with chance
// 1 - 1e-3, and the checks judge what they judge when the weights are the
// noise. Where it is not below 1 the scale is 1, so weights that are the
// noise, or understate it, are judged by the weights alone.
double noise_scale(double chi2, long long dof) {
  constexpr double kScaleChance = 1e-3;
  if (dof <= 0 || !std::isfinite(chi2) || chi2 < 0.0) return 1.0;
  const auto k = static_cast<std::uint64_t>(dof);
  // The point below which chi-square with k degrees of freedom falls with
  // chance 1e-3, by bisection of its tail.
  double low = 0.0;
  double high = static_cast<double>(k);
  if (chi2 >= high) return 1.0;  // the point lies below the mean
  for (int step = 0; step < 60; ++step) {
    const double mid = 0.5 * (low + high);
    (tavik::chi2_tail_probability(k, mid) > 1.0 - kScaleChance ? low : high) = mid;
  }
  return std::fmin(1.0, chi2 / high);
}

template <std::size_t N>
double noise_scale_of(const RejectionFitOutcome<N>& outcome) {
  double chi2 = 0.0;
  std::size_t rows = 0;
  for (double c : outcome.optical.chi2) {
    if (!std::isfinite(c)) continue;
    chi2 += c;
    ++rows;
  }
  return noise_scale(chi2, 2 * static_cast<long long>(rows) - static_cast<long long>(N));
}

template <std::size_t N>
std::optional<Matrix6> solve_state_covariance(const RejectionFitOutcome<N>& outcome,
                                              std::span<const WeightMatrix> weights) {
  const std::vector<std::size_t>& selection = outcome.per_position ? outcome.selection : outcome.indices;
  const OpticalResiduals<N>& optical = outcome.optical;
  if (selection.empty() || optical.partials.size() != selection.size()) return std::nullopt;
  Matrix6 normal{};
  for (std::size_t m = 0; m < selection.size(); ++m) {
    const Matrix6 information = optical_information_6x6(state_jacobian<N>(optical.partials[m]), weights[selection[m]]);
    for (std::size_t e = 0; e < 36; ++e) normal[e] += information[e];
  }
  return tavik::invert_6x6(normal);
}

// The tracklets of which the rejection took more rows than noise explains
// at the rule's base threshold for their number, and those beside them: the
// order list's indices of each, in time order.
std::vector<std::vector<std::size_t>> tracklets_to_suspect(std::span<const std::size_t> order,
                                                           std::span<const Epoch> epochs,
                                                           std::span<const std::uint8_t> mask, double threshold) {
  std::size_t out = 0;
  for (std::size_t index : order) out += mask[index] != 1 ? 1 : 0;
  // Noise explains one row out of any tracklet.
  if (out < 2) return {};
  const auto time = [&](std::size_t k) { return epochs[order[k]].mjd; };
  std::vector<std::size_t> by_time(order.size());
  for (std::size_t k = 0; k < by_time.size(); ++k) by_time[k] = k;
  std::ranges::stable_sort(by_time, [&](std::size_t a, std::size_t b) { return time(a) < time(b); });
  struct Tracklet {
    std::vector<std::size_t> indices;
    std::size_t out = 0;
  };
  std::vector<Tracklet> tracklets;
  for_each_run(by_time.size(), [&](std::size_t j) { return time(by_time[j]); }, kTrackletGapDays,
               [&](std::size_t begin, std::size_t end) {
                 Tracklet& tracklet = tracklets.emplace_back();
                 for (std::size_t j = begin; j < end; ++j) {
                   tracklet.indices.push_back(order[by_time[j]]);
                   tracklet.out += mask[order[by_time[j]]] != 1 ? 1 : 0;
                 }
               });
  std::vector<std::vector<std::size_t>> suspects;
  std::vector<std::uint8_t> chosen(tracklets.size(), 0);
  for (std::size_t t = 0; t < tracklets.size(); ++t) {
    if (!(static_cast<double>(tracklets[t].out) > noise_rejection_bound(tracklets[t].indices.size(), threshold)))
      continue;
    for (std::size_t u : {t - 1, t, t + 1})
      if (u < tracklets.size()) chosen[u] = 1;
  }
  for (std::size_t t = 0; t < tracklets.size(); ++t)
    if (chosen[t]) suspects.push_back(std::move(tracklets[t].indices));
  return suspects;
}

// NOTE: a tracklet bends the fit towards itself only where its rows shape it,
// where setting the rows it keeps aside moves the fitted orbit beyond its own
// 1 - 1e-3 region (their deletion displacement against chi-square with the six
// state columns the influence measures, as a single row's is judged in the
// rejection loop); a trial that sets aside whole a tracklet that does not
// shape the fit settles on the answer it started from. On a long arc a
// tracklet of a few rows moves the orbit by a fraction of its uncertainty: the
// real arc of (1979 HP), 4,135 rows over 35 years, has two tracklets with two
// rows out each, and the six trials of them and their neighbours each ended on
// the standing answer's rows, at the cost of a rejection loop over every row.
// So only the suspects whose kept rows shape the fit are tried, the
// displacement costing one 6x6 solve a tracklet from the fit's own partials.
template <std::size_t N>
void keep_tracklets_that_shape_the_fit(std::vector<std::vector<std::size_t>>& tracklets,
                                       const RejectionFitOutcome<N>& outcome, std::span<const WeightMatrix> weights) {
  std::erase_if(tracklets, [&](const std::vector<std::size_t>& tracklet) {
    const std::optional<double> displacement = rejection_detail::deletion_displacement<N>(outcome, weights, tracklet);
    return !(displacement && *displacement > 0.0 &&
             tavik::chi2_tail_probability(6, *displacement) < kShapingProbability);
  });
}

// NOTE: the trials also start the loop afresh, every row in, and a loop's
// answer depends on its start only through rows in its rule's hysteresis:
// a row out that the rule would keep were it in (at or below the threshold
// it faces in a fit: its effective threshold under the adaptive rule,
// chi2_rej under CMC2003), or a row in that, once out, would not come back
// (at or above the readmission threshold: chi2_base, or chi2_rec). Where
// such a row stands, the trials run whatever shapes the fit; where none
// does, and no suspect tracklet shapes the fit, they would end where the
// loop ended. The chi-squares are the outcome's own, against its orbit.
template <std::size_t N>
bool verdicts_hold_from_any_start(const RejectionFitOutcome<N>& outcome, std::span<const std::size_t> order,
                                  std::span<const std::uint8_t> mask, const RejectionConfig& rule) {
  const auto* adaptive = std::get_if<RejectionConfig::Adaptive>(&rule.value);
  const auto* cmc = std::get_if<RejectionConfig::Cmc2003>(&rule.value);
  if (adaptive == nullptr && cmc == nullptr) return false;
  const double readmission = adaptive != nullptr ? adaptive->chi2_base : cmc->chi2_rec;
  const std::vector<std::size_t>& selection = outcome.per_position ? outcome.selection : outcome.indices;
  if (outcome.optical.chi2.size() != selection.size()) return false;
  constexpr double kUnknown = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> chi2(mask.size(), kUnknown);
  for (std::size_t k = 0; k < selection.size(); ++k) chi2[selection[k]] = outcome.optical.chi2[k];
  for (const auto& [index, value] : outcome.unselected_chi2) chi2[index] = value;
  // The threshold a row out faces in a fit.
  std::vector<double> kept_up_to(mask.size(), cmc != nullptr ? cmc->chi2_rej : kUnknown);
  if (adaptive != nullptr) {
    const auto note = [&](std::size_t index, const RejectionRecord& record) {
      kept_up_to[index] = record.effective_threshold.value_or(adaptive->max_threshold);
    };
    for (const auto& [index, record] : outcome.set_aside) note(index, record);
    for (std::size_t k = 0; k < outcome.rejection.size() && k < outcome.indices.size(); ++k)
      if (!outcome.rejection[k].kept) note(outcome.indices[k], outcome.rejection[k]);
  }
  for (const std::size_t index : order) {
    const double c = chi2[index];
    if (std::isnan(c)) return false;
    if (mask[index] == 1 ? !(c < readmission) : !(c > (std::isnan(kept_up_to[index]) ? adaptive->max_threshold
                                                                                      : kept_up_to[index])))
      return false;
  }
  return true;
}

// NOTE: a trial restarts its loop with every row in but the tracklet it sets
// aside, so its first fit also takes back the rows the standing answer set
// aside; on an arc of a few nights those rows weigh as much as the rest and
// carry the trial to another answer, one the covariance test has to see.
// Taken back together with residuals r (chi-squares chi2_i), they move the
// fit by d with d^T N d <= r^T W J C J^T W r <= (sum_i h_i)(sum_i chi2_i) by
// Cauchy-Schwarz, h_i = tr(J_i C J_i^T W_i) the share of its own residual
// the fit would take up, C = N^-1. A row set aside keeps no partials of its
// own: those of the kept row nearest it in time, whose geometry it shares,
// stand in. On a long arc the bound stays small (each h_i a few thousandths)
// and the trials stay skipped; where it reaches the region they run.
template <std::size_t N>
bool readmission_stays_in_the_region(const RejectionFitOutcome<N>& outcome, std::span<const WeightMatrix> weights,
                                     std::span<const Epoch> epochs, std::span<const std::size_t> among) {
  const auto taken_back = [&](std::size_t index) { return among.empty() || std::ranges::find(among, index) != among.end(); };
  if (std::ranges::none_of(outcome.unselected_chi2, [&](const auto& entry) { return taken_back(entry.first); }))
    return true;
  const std::optional<Matrix6> c = solve_state_covariance<N>(outcome, weights);
  if (!c) return false;
  const std::vector<std::size_t>& selection = outcome.per_position ? outcome.selection : outcome.indices;
  double chi2_sum = 0.0;
  double share_sum = 0.0;
  for (const auto& [index, chi2] : outcome.unselected_chi2) {
    if (!taken_back(index)) continue;
    if (!std::isfinite(chi2)) return false;
    chi2_sum += chi2;
    const auto gap = [&](std::size_t m) { return std::abs(epochs[selection[m]].mjd - epochs[index].mjd); };
    std::size_t nearest = 0;
    for (std::size_t m = 1; m < selection.size(); ++m)
      if (gap(m) < gap(nearest)) nearest = m;
    const std::array<double, 4> h = hat_block<6>(state_jacobian<N>(outcome.optical.partials[nearest]), *c, weights[index]);
    share_sum += h[0] + h[3];
  }
  return share_sum * chi2_sum <= kOutsideRegionChi2;
}

// The chi-squares of the order list's rows against a fit, capped at
// `threshold` and summed.
template <std::size_t N>
std::expected<CappedChi2, OdError> capped_chi2_against(rejection_detail::ChiSquareAgainst<N> chi2_against,
                                                       std::span<const std::size_t> order, const FitSlots<N>& fit,
                                                       double threshold) {
  auto values = chi2_against(order, fit);
  if (!values) return std::unexpected(std::move(values.error()));
  return capped_chi2(std::move(*values), threshold);
}

// NOTE: two answers' capped sums differ by noise through every row whose
// chi-square differs between their orbits. A row whose verdict differs adds
// chi-square with two degrees of freedom (variance 4) on one side and the
// cap on the other. A row both keep adds r_a^T W r_a - r_b^T W r_b, in which
// the noise e the two residuals share weighs 2 (r_a - r_b)^T W e: variance
// 4 |r_a - r_b|^2 in the weight's norm, and |r_a - r_b| is at least
// |sqrt(chi2_a) - sqrt(chi2_b)| (the capped values keep the bound). Two
// orbits that part at the rows of one end (a displaced tracklet that one
// bends to, and the honest tracklet beside it that the other keeps) move
// the rows both keep there by their whole disagreement: counting the rows
// whose verdicts differ alone narrows the noise to a fraction of it, and the
// answer that bends to the displaced tracklet comes out ahead by more than
// noise without being better.
// NOTE: an answer that keeps only rows the kept one keeps, fewer of them,
// knows less, not otherwise. Where the kept answer's region is straight, the
// other's orbit lies off it by what the rows it sets aside carry (the two
// regions differ by their information), and where they carry much, as a
// lone row at an end of a short arc does, that is beyond the kept region
// whether those rows are honest or not; were they not, the other's sum
// would be the smaller and it the answer. So such an answer lying outside
// says something only where the region is not known to be straight: there
// it marks a valley of the rows' chi-square that the covariance does not
// follow. The two kinds of rival are recorded apart, and the verdict, which
// tests the region, weighs the lesser one (on short arcs of five families
// with outliers, 134 answers in 5,000 have such a rival alone outside a
// straight region, each with the truth inside that region).
// NOTE: whether the rows can tell two answers apart is a question about the
// answers, not about the rule that reached one of them: the same kept rows
// under two rules get one grade. So the rivals are weighed with one
// yardstick whatever the rule, each chi-square in units of the rows' noise
// capped at the chi-square(2) 0.99 point, where the adaptive rule's base
// threshold puts its cap and the CMC2003 rule's lies lower (8): with the
// rule's own cap, the same kept rows of a comet-like arc (a 5-row tracklet
// moved 7" kept, the honest 3-row tracklet of its night set aside) were
// refused under CMC2003, their rival within noise, and graded under the
// adaptive rule. And the rows of a tracklet share one error (a clock, a
// reduction): where a rival differs from the answer by a tracklet of a
// night swapped for another (`night_rivals`), each tracklet's rows come and
// go together, and the noise of the difference is that of one shared error
// per tracklet, its rows' variances adding as a sum of one variable (n^2
// times one row's), not as n independent ones. One tracklet of five set
// aside against one of three can then lie within the noise of the rows, as
// it is where either tracklet of the night, with the other nights, fits an
// orbit. The rivals the rule's loops reach set aside rows of several
// nights and sites at once, each judged alone, and their rows count apart.
// Records in `kept` whether another of the weighed answers comes within what
// the rows can tell apart of the kept one (its chi-squares `best`, its mask
// `mask`, its fit in the slots) while its orbit lies outside the kept one's
// covariance, one that keeps a row the kept one sets aside and one of fewer
// of its rows apart.
template <std::size_t N>
void note_rivals_outside(RejectionFitOutcome<N>& kept, std::span<const WeighedAnswer> answers, const CappedChi2& best,
                         std::span<const std::size_t> order, std::span<const Epoch> epochs,
                         std::span<const std::uint8_t> mask, const FitSlots<N>& slots, double scale) {
  const auto capped = [&](double c) { return std::isfinite(c) ? std::fmin(c / scale, kRivalCap) : kRivalCap; };
  std::vector<std::size_t> by_time(order.size());
  for (std::size_t k = 0; k < by_time.size(); ++k) by_time[k] = k;
  std::ranges::stable_sort(by_time, {}, [&](std::size_t k) { return epochs[order[k]].mjd; });
  double best_sum = 0.0;
  for (double c : best.values) best_sum += capped(c);
  for (const WeighedAnswer& answer : answers) {
    if (answer.chi2.size() != order.size() || best.values.size() != order.size()) continue;
    // An answer that sets aside as many rows as it keeps answers for no arc,
    // and is no rival to one that does.
    if (2 * static_cast<std::size_t>(std::ranges::count_if(order, [&](std::size_t i) { return answer.mask[i] == 1; })) <=
        order.size())
      continue;
    bool keeps_another = false;  // keeps a row the kept answer sets aside
    double variance = 0.0;       // in units of 4
    double sum = 0.0;
    std::size_t differ = 0;
    // Rows of the current tracklet that the answer keeps and the kept one
    // sets aside, and the other way round.
    std::array<std::size_t, 2> run{};
    const auto close_tracklet = [&] {
      for (std::size_t& n : run) {
        variance += static_cast<double>(answer.tracklets_swapped ? n * n : n);
        n = 0;
      }
    };
    for (std::size_t j = 0; j < by_time.size(); ++j) {
      const std::size_t k = by_time[j];
      if (j > 0 && !(epochs[order[k]].mjd - epochs[order[by_time[j - 1]]].mjd <= kTrackletGapDays)) close_tracklet();
      const std::size_t index = order[k];
      sum += capped(answer.chi2[k]);
      if ((answer.mask[index] == 1) != (mask[index] == 1)) {
        ++differ;
        ++run[answer.mask[index] == 1 ? 0 : 1];
        keeps_another = keeps_another || answer.mask[index] == 1;
        continue;
      }
      const double apart = std::sqrt(capped(answer.chi2[k])) - std::sqrt(capped(best.values[k]));
      variance += apart * apart;
    }
    close_tracklet();
    bool& noted = keeps_another ? kept.rival_outside_covariance : kept.lesser_rival_outside_covariance;
    if (!noted && differ > 0 && sum - best_sum < kIndistinctSigmas * 2.0 * std::sqrt(variance) &&
        outside_covariance(answer.state, slots))
      noted = true;
  }
}

// NOTE: two tracklets of one night that disagree beyond noise leave the
// orbit of a short arc a choice: with the other nights, either fits an
// orbit, and which one is displaced the rows cannot say. The rule keeps the
// one the first fit of every row bent towards and sets the other aside
// whole (a comet-like arc of three nights: a 5-row tracklet moved 7" kept,
// the honest 3-row tracklet beside it set aside, d^2 1.3e3 to 2.9e3).
// Whether the trials reach the other answer depends on the rule: its loop,
// started from every row, ends where its thresholds lead, on such arcs at
// answers that set aside rows of the other nights too, within noise of the
// kept one or beyond it, otherwise under each rule. So the rival is made
// directly: the tracklet set aside back in, the night's kept one out, every
// other row as the answer has it, fitted once without a rule, and weighed
// with the others. A swap that cannot move the orbit beyond the answer's
// region (the bound of `readmission_stays_in_the_region` on the rows taken
// back, and the deletion displacement of those set aside) is not fitted: on
// a long arc neither tracklet weighs against the rest.
template <std::size_t N>
std::expected<std::vector<WeighedAnswer>, OdError> night_rivals(
    std::span<const WeightMatrix> weights, std::span<const Epoch> epochs, std::span<const std::size_t> order,
    std::span<const std::uint8_t> mask, const FitSlots<N>& slots, const RejectionFitOutcome<N>& outcome,
    SolveSelection<N> solve, ChiSquareAgainst<N> chi2_against) {
  std::vector<WeighedAnswer> rivals;
  if (std::ranges::all_of(order, [&](std::size_t index) { return mask[index] == 1; })) return rivals;
  std::vector<std::size_t> by_time(order.begin(), order.end());
  std::ranges::stable_sort(by_time, {}, [&](std::size_t index) { return epochs[index].mjd; });
  const auto kept_rows = [&](std::span<const std::size_t> tracklet) {
    std::vector<std::size_t> kept;
    for (std::size_t index : tracklet)
      if (mask[index] == 1) kept.push_back(index);
    return kept;
  };
  std::optional<OdError> failed;
  const auto weigh_night = [&](std::span<const std::size_t> night) {
    std::vector<std::span<const std::size_t>> tracklets;
    for_each_run(
        night.size(), [&](std::size_t j) { return epochs[night[j]].mjd; }, kTrackletGapDays,
        [&](std::size_t begin, std::size_t end) { tracklets.push_back(night.subspan(begin, end - begin)); });
    for (std::span<const std::size_t> out : tracklets) {
      if (out.size() < 2 || !kept_rows(out).empty()) continue;
      for (std::span<const std::size_t> in : tracklets) {
        const std::vector<std::size_t> kept = kept_rows(in);
        if (kept.empty() || failed) continue;
        const std::optional<double> displacement = deletion_displacement<N>(outcome, weights, kept);
        const bool shapes = !displacement || !(tavik::chi2_tail_probability(6, *displacement) >= kShapingProbability);
        if (!shapes && readmission_stays_in_the_region<N>(outcome, weights, epochs, out)) continue;
        std::vector<std::uint8_t> rival_mask(mask.begin(), mask.end());
        for (std::size_t index : out) rival_mask[index] = 1;
        for (std::size_t index : kept) rival_mask[index] = 0;
        FitSlots<N> rival_slots = slots;
        std::optional<CachedFit<N>> none;
        StmCacheSlot rival_cache;
        const RejectionConfig no_rule{RejectionConfig::Disabled{}};
        if (!rejection_loop<N>(weights, order, rival_mask, rival_slots, none, rival_cache, no_rule, 0, solve,
                               chi2_against))
          continue;
        auto chi2 = chi2_against(order, rival_slots);
        if (!chi2) {
          failed = std::move(chi2.error());
          continue;
        }
        rivals.push_back({0.0, std::move(rival_mask), rival_slots.state, std::move(*chi2), true});
      }
    }
  };
  for_each_run(
      by_time.size(), [&](std::size_t j) { return epochs[by_time[j]].mjd; }, kNightGapDays,
      [&](std::size_t begin, std::size_t end) {
        weigh_night(std::span<const std::size_t>(by_time).subspan(begin, end - begin));
      });
  if (failed) return std::unexpected(std::move(*failed));
  return rivals;
}

// Under the adaptive rule, the rows out at the end of a loop that no pass of
// it rejected (they started out) take the record of the judgement that keeps
// them out: their chi-square against the loop's orbit, at or above the base
// threshold below which a row out comes back.
template <std::size_t N>
void record_rows_out_without_record(RejectionFitOutcome<N>& outcome, std::span<const std::size_t> order,
                                    std::span<const std::uint8_t> mask, std::span<const double> chi2,
                                    double threshold) {
  if (outcome.per_position) return;
  for (std::size_t k = 0; k < order.size(); ++k) {
    const std::size_t index = order[k];
    if (mask[index] == 1 || std::ranges::find(outcome.indices, index) != outcome.indices.end() ||
        std::ranges::find(outcome.set_aside, index, &std::pair<std::size_t, RejectionRecord>::first) !=
            outcome.set_aside.end())
      continue;
    RejectionRecord record;
    record.criterion = chi2[k];
    record.threshold = threshold;
    record.effective_threshold = threshold;
    record.kept = false;
    record.reason = static_cast<std::uint8_t>(RejectionReason::Adaptive);
    outcome.set_aside.emplace_back(index, record);
  }
  // In order-list order, as the loop lists them.
  std::vector<std::size_t> position(mask.size(), 0);
  for (std::size_t k = 0; k < order.size(); ++k) position[order[k]] = k;
  std::ranges::stable_sort(outcome.set_aside, {}, [&](const auto& entry) { return position[entry.first]; });
}

// NOTE: the rows of one tracklet share one systematic error (a clock, a
// reduction), and a displaced tracklet at an end of the arc bends the first
// fit towards itself: the honest tracklet beside it then looks the worse,
// goes out, and the orbit of what is left fits the displaced one, a minimum
// the rejection never leaves. So where more rows of a tracklet went out than
// noise explains, the answers with that tracklet or one beside it set aside
// whole are tried, each tracklet once, every other row judged afresh, and
// the smallest capped sum is the answer; the suspects of a better answer
// are tried in turn.
template <std::size_t N>
std::expected<void, OdError> weigh_suspect_tracklets(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                                     FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                                     RejectionFitOutcome<N>& outcome) {
  const auto suspects_of = [&] {
    std::vector<std::vector<std::size_t>> suspects =
        tracklets_to_suspect(ground.order, ground.epochs, mask, ground.threshold);
    if (verdicts_hold_from_any_start(outcome, ground.order, mask, ground.config.rejection) &&
        readmission_stays_in_the_region<N>(outcome, ground.weights, ground.epochs))
      keep_tracklets_that_shape_the_fit(suspects, outcome, ground.weights);
    return suspects;
  };
  std::vector<std::vector<std::size_t>> suspects = suspects_of();
  if (suspects.empty()) return {};
  auto standing = weigh_standing<N>(ground, mask, slots, cache_slot, outcome);
  if (!standing) return std::unexpected(std::move(standing.error()));
  std::vector<std::size_t> tried;  // by each tracklet's first row
  while (!suspects.empty()) {
    bool improved = false;
    for (const std::vector<std::size_t>& tracklet : suspects) {
      if (std::ranges::find(tried, tracklet.front()) != tried.end()) continue;
      tried.push_back(tracklet.front());
      Candidate candidate{mask, Trial::tracklet_out};
      for (std::size_t index : ground.order) candidate.mask[index] = 1;
      for (std::size_t index : tracklet) candidate.mask[index] = 0;
      improved = run_trial<N>(ground, *standing, std::move(candidate)) || improved;
    }
    suspects = improved ? suspects_of() : std::vector<std::vector<std::size_t>>{};
  }
  note_rivals_outside<N>(outcome, standing->answers, standing->best, ground.order, ground.epochs, mask, slots,
                         ground.scale);
  return {};
}

template <std::size_t N>
std::expected<void, OdError> weigh_night_rivals(const TrialGround<N>& ground, std::vector<std::uint8_t>& mask,
                                                FitSlots<N>& slots, StmCacheSlot& cache_slot,
                                                RejectionFitOutcome<N>& outcome) {
  auto rivals = night_rivals<N>(ground.weights, ground.epochs, ground.order, mask, slots, outcome, ground.solve,
                                ground.chi2_against);
  if (!rivals) return std::unexpected(std::move(rivals.error()));
  if (rivals->empty()) return {};
  auto standing = weigh_standing<N>(ground, mask, slots, cache_slot, outcome);
  if (!standing) return std::unexpected(std::move(standing.error()));
  note_rivals_outside<N>(outcome, *rivals, standing->best, ground.order, ground.epochs, mask, slots, ground.scale);
  return {};
}

#define VORNALIS_TRACKLET_TRIALS(N)                                                                                    \
  template double noise_scale_of<N>(const RejectionFitOutcome<N>&);                                                   \
  template std::optional<Matrix6> solve_state_covariance<N>(const RejectionFitOutcome<N>&,                           \
                                                            std::span<const WeightMatrix>);                            \
  template bool readmission_stays_in_the_region<N>(const RejectionFitOutcome<N>&, std::span<const WeightMatrix>,       \
                                                   std::span<const Epoch>, std::span<const std::size_t>);              \
  template void keep_tracklets_that_shape_the_fit<N>(std::vector<std::vector<std::size_t>>&,                           \
                                                     const RejectionFitOutcome<N>&, std::span<const WeightMatrix>);    \
  template bool verdicts_hold_from_any_start<N>(const RejectionFitOutcome<N>&, std::span<const std::size_t>,           \
                                                std::span<const std::uint8_t>, const RejectionConfig&);                \
  template std::expected<CappedChi2, OdError> capped_chi2_against<N>(                                                  \
      ChiSquareAgainst<N>, std::span<const std::size_t>, const FitSlots<N>&, double);                                  \
  template void note_rivals_outside<N>(RejectionFitOutcome<N>&, std::span<const WeighedAnswer>, const CappedChi2&,    \
                                       std::span<const std::size_t>, std::span<const Epoch>,                           \
                                       std::span<const std::uint8_t>, const FitSlots<N>&, double);                     \
  template std::expected<std::vector<WeighedAnswer>, OdError> night_rivals<N>(                                         \
      std::span<const WeightMatrix>, std::span<const Epoch>, std::span<const std::size_t>,                             \
      std::span<const std::uint8_t>, const FitSlots<N>&, const RejectionFitOutcome<N>&, SolveSelection<N>,             \
      ChiSquareAgainst<N>);                                                                                            \
  template void record_rows_out_without_record<N>(RejectionFitOutcome<N>&, std::span<const std::size_t>,               \
                                                  std::span<const std::uint8_t>, std::span<const double>, double);     \
  template std::expected<void, OdError> weigh_suspect_tracklets<N>(                                                    \
      const TrialGround<N>&, std::vector<std::uint8_t>&, FitSlots<N>&, StmCacheSlot&, RejectionFitOutcome<N>&);       \
  template std::expected<void, OdError> weigh_night_rivals<N>(                                                         \
      const TrialGround<N>&, std::vector<std::uint8_t>&, FitSlots<N>&, StmCacheSlot&, RejectionFitOutcome<N>&);

VORNALIS_TRACKLET_TRIALS(6)
VORNALIS_TRACKLET_TRIALS(9)

#undef VORNALIS_TRACKLET_TRIALS

}  // namespace vornalis::rejection_detail
