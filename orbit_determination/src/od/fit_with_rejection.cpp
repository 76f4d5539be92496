#include "vornalis/od/fit_with_rejection.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>
#include <variant>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/influence/influence.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"

namespace vornalis {

namespace {

constexpr double kChi2OfNone = std::numeric_limits<double>::infinity();

// The state columns of the RA row and of the Dec row.
template <std::size_t N>
Matrix2x6 state_jacobian(const std::array<double, 2 * N>& partials) {
  Matrix2x6 j{};
  for (std::size_t c = 0; c < 6; ++c) {
    j[c] = partials[c];
    j[6 + c] = partials[N + c];
  }
  return j;
}

template <class T>
std::vector<T> gather(std::span<const T> all, std::span<const std::size_t> indices) {
  std::vector<T> out;
  out.reserve(indices.size());
  for (std::size_t i : indices) out.push_back(all[i]);
  return out;
}

std::optional<NonGravModel> model_for(std::size_t n, const FitInputs& inputs) {
  return n == 9 ? inputs.non_grav_model : std::nullopt;
}

// The residual rows of the listed observations against an orbit, with its
// station offsets taken off: those rows are what the fit judged and reports.
std::expected<EvaluatedRows, OdError> rows_against(const Orbits& orbit, std::span<const double> station_offsets,
                                                   std::span<const std::size_t> indices, const FitInputs& inputs,
                                                   const EphemerisData& data, const OdConfig& config) {
  const std::vector<Observation> observations = gather(inputs.observations, indices);
  const std::vector<Observer> observers = gather(inputs.observers, indices);
  return evaluate_residuals(orbit, observations, observers, data, config,
                            FittedStationOffsets{inputs.nuisance_blocks, station_offsets});
}

// The chance below which a move of the fitted orbit lies outside its own
// uncertainty region: the deletion displacement dx^T N dx (six times the Cook
// distance) against chi-square with the six state columns the influence
// measures.
constexpr double kShapingProbability = 1e-3;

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
                      tavik::chi2_tail_probability(6, displacement[worst]) < kShapingProbability;
  if (2 * kept > n_params && !shapes) return;
  for (std::size_t k = 0; k < records.size(); ++k) {
    if (!judged[k] || records[k].kept || k == worst) continue;
    records[k].kept = true;
    records[k].reason = static_cast<std::uint8_t>(RejectionReason::Accepted);
  }
}

// Observations this close in time to the one before them share a tracklet
// (one visit's exposures, or a run of them by one night's sites) and, with
// it, whatever error its reduction made.
constexpr double kTrackletGapDays = 1.0 / 24.0;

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
  for (std::size_t j = 0; j < by_time.size(); ++j) {
    const std::size_t k = by_time[j];
    if (j == 0 || !(time(k) - time(by_time[j - 1]) <= kTrackletGapDays)) tracklets.emplace_back();
    tracklets.back().indices.push_back(order[k]);
    tracklets.back().out += mask[order[k]] != 1 ? 1 : 0;
  }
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

// How far, in standard deviations of noise, one answer's capped chi-square
// sum may lie above another's while the rows cannot tell them apart: the
// one-sided 1e-3 point of the normal distribution. Only the rows whose
// verdicts differ change the sum by noise, each by chi-square with two
// degrees of freedom (variance 4) where it is kept and by the cap where it
// is out, so d of them spread the difference by 2 sqrt(d).
constexpr double kIndistinctSigmas = 3.090232306167813;
// The squared distance in the covariance beyond which an orbit lies outside
// the answer's uncertainty region: the 99.9 % point of chi-square with six
// degrees of freedom.
constexpr double kOutsideRegionChi2 = 22.458;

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

// NOTE: a tracklet bends the fit towards itself only where its rows shape
// it, where setting the rows it keeps aside moves the fitted orbit beyond its
// own 1 - 1e-3 region (their deletion displacement against chi-square with
// the six state columns the influence measures, as a single row's is judged
// above); a trial that sets aside whole a tracklet that does not shape the
// fit settles on the answer it started from. On a long arc a tracklet of a
// few rows moves the orbit by a fraction of its uncertainty: the real arc of
// (1979 HP), 4,135 rows over 35 years, has two tracklets with two rows out
// each, and the six trials of them and their neighbours each ended on the
// standing answer's rows, at the cost of a rejection loop over every row.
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

struct CappedChi2 {
  std::vector<double> values;  // by the order list
  double sum = 0.0;
};

// Chi-squares with the sum of each capped at `threshold` (a non-finite one
// counting as the threshold).
CappedChi2 capped_chi2(std::vector<double> values, double threshold) {
  CappedChi2 out;
  for (double c : values) out.sum += std::isfinite(c) ? std::fmin(c, threshold) : threshold;
  out.values = std::move(values);
  return out;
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

// An answer a trial weighed: its capped sum, mask and orbit.
struct WeighedAnswer {
  double sum;
  std::vector<std::uint8_t> mask;
  StateHead state;
};

// Whether another of the weighed answers comes within what the rows can tell
// apart of the kept one (its sum `best_sum`, its mask `mask`, its fit in the
// slots) while its orbit lies outside the kept one's covariance.
template <std::size_t N>
bool rival_outside(std::span<const WeighedAnswer> answers, double best_sum, std::span<const std::size_t> order,
                   std::span<const std::uint8_t> mask, const FitSlots<N>& slots) {
  for (const WeighedAnswer& answer : answers) {
    std::size_t differ = 0;
    for (std::size_t index : order) differ += (answer.mask[index] == 1) != (mask[index] == 1) ? 1 : 0;
    if (differ > 0 && answer.sum - best_sum < kIndistinctSigmas * 2.0 * std::sqrt(static_cast<double>(differ)) &&
        outside_covariance(answer.state, slots))
      return true;
  }
  return false;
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

// Rows this close in time to the one before them share a night.
constexpr double kNightGapDays = 0.5;

// The kept rows the rejection left alone on their nights (a night whose other
// rows it set aside), each with the order list's rows of its night.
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
  for (std::size_t start = 0; start < by_time.size();) {
    std::size_t end = start + 1;
    while (end < by_time.size() && epochs[by_time[end]].mjd - epochs[by_time[end - 1]].mjd <= kNightGapDays) ++end;
    std::size_t kept = 0, lone = 0;
    for (std::size_t k = start; k < end; ++k)
      if (mask[by_time[k]] == 1) {
        ++kept;
        lone = by_time[k];
      }
    if (kept == 1 && end - start > 1)
      out.push_back({lone, std::vector<std::size_t>(by_time.begin() + static_cast<std::ptrdiff_t>(start),
                                                    by_time.begin() + static_cast<std::ptrdiff_t>(end))});
    start = end;
  }
  return out;
}

// The hat block of a row of the last solve (H = J C J^T W over the six state
// columns, C the inverse of their normal matrix) and its residual: from the
// influence records where the rule keeps them, else from the solve's own
// partials (CMC2003 keeps no records, and a row it leaves alone on its night
// needs checking as much); none where the solve did not hold the row or its
// normal matrix is singular.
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
  if (!outcome.per_position && k < outcome.influence.size())
    return HeldRow{outcome.influence[k].hat_block, optical.residuals[k]};
  if (optical.partials.size() != selection.size()) return std::nullopt;
  tavik::Matrix<6> normal{};
  for (std::size_t m = 0; m < selection.size(); ++m) {
    const Matrix6 information = optical_information_6x6(state_jacobian<N>(optical.partials[m]), weights[selection[m]]);
    for (std::size_t e = 0; e < 36; ++e) normal[e] += information[e];
  }
  const std::optional<tavik::Matrix<6>> c = tavik::invert_6x6(normal);
  if (!c) return std::nullopt;
  const Matrix2x6 j = state_jacobian<N>(optical.partials[k]);
  std::array<double, 4> a{};  // J C J^T
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t q = 0; q < 2; ++q)
      for (std::size_t u = 0; u < 6; ++u)
        for (std::size_t v = 0; v < 6; ++v) a[r * 2 + q] += j[r * 6 + u] * (*c)[u * 6 + v] * j[q * 6 + v];
  const WeightMatrix& w = weights[index];
  HeldRow out{{}, optical.residuals[k]};
  for (std::size_t r = 0; r < 2; ++r)
    for (std::size_t q = 0; q < 2; ++q) out.hat_block[r * 2 + q] = a[r * 2] * w[q] + a[r * 2 + 1] * w[2 + q];
  return out;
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
// The trace of a row's hat block beyond which the other rows fix its
// position less well than the row itself (more than half of its own
// information lies in its two coordinates): they do not check it.
constexpr double kCheckedLeverage = 1.0;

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
  answers.push_back({best->sum, mask, slots.state});
  // The lone rows tried, and the selections the trials started from.
  std::vector<std::size_t> tried;
  std::vector<std::vector<std::uint8_t>> started;
  while (!lone.empty()) {
    bool improved = false;
    for (const LoneRow& row : lone) {
      if (std::ranges::find(tried, row.index) != tried.end()) continue;
      tried.push_back(row.index);
      // The night's other rows each kept alone in its place, and, of three
      // rows or more, all of them back: which of them are honest the rule
      // judges afresh, and where two outliers share the night with one
      // honest row it may keep an outlier again from all of them.
      std::vector<std::vector<std::uint8_t>> trial_masks;
      for (std::size_t other : row.night) {
        if (other == row.index) continue;
        std::vector<std::uint8_t>& m = trial_masks.emplace_back(mask);
        for (std::size_t index : row.night) m[index] = index == other ? 1 : 0;
      }
      if (row.night.size() > 2) {
        std::vector<std::uint8_t>& m = trial_masks.emplace_back(mask);
        for (std::size_t index : row.night) m[index] = index == row.index ? 0 : 1;
      }
      for (std::vector<std::uint8_t>& trial_mask : trial_masks) {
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
        answers.push_back({sum->sum, trial_mask, trial_slots.state});
        if (!(sum->sum < best->sum)) continue;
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
  if (rival_outside<N>(answers, best->sum, order, mask, slots)) standing.rival_outside_covariance = true;
  return {};
}

}  // namespace

template <std::size_t N>
std::expected<LmFitResult<N>, OdError> solve_selection(const FitInputs& inputs, std::span<const std::size_t> selection,
                                                       const FitSlots<N>& start,
                                                       std::optional<CachedPredictions> cache,
                                                       const EphemerisData& data, const OdConfig& config,
                                                       SolveAnswer answer) {
  const std::vector<Observation> observations = gather(inputs.observations, selection);
  const std::vector<Observer> observers = gather(inputs.observers, selection);
  const std::vector<Epoch> epochs = gather(inputs.epochs, selection);
  // With station nuisance blocks the solver hands the fit over to the fit
  // with nuisance parameters, which fills the station-bias estimates.
  return levenberg_marquardt_fit<N>({.reference = start.state,
                                     .reference_covariance = start.covariance,
                                     .non_grav_model = model_for(N, inputs),
                                     .non_grav = start.non_grav_corrections,
                                     .object_id = inputs.object_id,
                                     .observations = observations,
                                     .observers = observers,
                                     .ra = gather(inputs.ra, selection),
                                     .dec = gather(inputs.dec, selection),
                                     .weights = gather(inputs.weights, selection),
                                     .epochs = epochs,
                                     .handed_in = std::move(cache),
                                     .radar = inputs.radar,
                                     .blocks = inputs.nuisance_blocks,
                                     .answer = answer},
                                    data, config);
}

Orbits single_orbit_from_fit(std::string orbit_id, const StateHead& state, const Matrix6& covariance,
                             const std::optional<NonGravModel>& model, const std::array<double, 3>& corrections) {
  OrbitState s;
  s.representation = Representation::Cartesian;
  s.epoch = state.epoch;
  s.origin = state.origin;
  s.elements = state.elements;
  s.frame = state.frame;
  s.covariance = covariance;
  std::vector<std::string> ids;
  ids.push_back(std::move(orbit_id));
  auto batch = Orbits::create(std::move(ids), {s});
  if (!batch) internal_stop("single orbit construction cannot fail");
  if (model) {
    NonGravModel m = *model;
    m.a1 += corrections[0];
    m.a2 += corrections[1];
    m.a3 += corrections[2];
    batch->non_grav()[0] = std::move(m);
  }
  return std::move(*batch);
}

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

Chi2Statistics chi2_statistics(std::span<const double> chi2, std::size_t n_params) {
  std::vector<double> finite;
  finite.reserve(chi2.size());
  for (double c : chi2)
    if (std::isfinite(c)) finite.push_back(c);
  const std::size_t k = finite.size();
  if (k == 0) return {kChi2OfNone, kChi2OfNone, chi2.size(), kChi2OfNone};
  std::ranges::stable_sort(finite);
  double sum = 0.0;
  for (double c : finite) sum += c;
  const long long dof = std::max(2 * static_cast<long long>(k) - static_cast<long long>(n_params), 1LL);
  return {finite[k / 2], sum / static_cast<double>(dof), chi2.size() - k, sum};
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
  for (std::uint64_t pass = 0;; ++pass) {
    std::vector<std::size_t> selection;
    for (std::size_t index : order)
      if (mask[index] == 1) selection.push_back(index);
    if (selection.size() < 3)
      return std::unexpected(OdError{OdError::NoValidObservations{fmt::format(
          "only {} of the {} observations of the fit remain selected, and a fit needs 3; relax or turn off the "
          "rejection, or give more observations",
          selection.size(), order.size())}});

    LmFitResult<N> fit;
    std::optional<CachedFit<N>> offered = std::move(first);
    first.reset();
    if (offered && offered->indices == selection) {
      // The caller's latest solve was made on this very selection.
      fit = std::move(offered->fit);
    } else {
      std::optional<CachedPredictions> cache;
      // The nine-parameter fit starts every solve without a cache.
      if constexpr (N == 6) cache = reselect_stm_cache(selection, cache_slot);
      auto solved = solve(selection, slots, std::move(cache));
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
      take_solve<N>(slots, fit);
      cache_slot.cache = std::move(fit.cache);
      fit.cache.reset();
      cache_slot.indices = selection;
      if (!fit.converged)
        return std::unexpected(OdError{OdError::NotConverged{fit.iterations, fit.last_update_norm, fit.stop}});
    }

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
      for (std::size_t j = 0; j < unselected.size(); ++j)
        if (unselected_chi2[j] < adaptive->chi2_base) mask[unselected[j]] = 1;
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

}  // namespace rejection_detail

template <std::size_t N>
std::expected<RejectionFitOutcome<N>, OdError> fit_with_rejection(const FitInputs& inputs,
                                                                  std::span<const std::size_t> order,
                                                                  std::vector<std::uint8_t>& mask,
                                                                  FitSlots<N>& slots,
                                                                  std::optional<CachedFit<N>>& cached,
                                                                  StmCacheSlot& cache_slot, const EphemerisData& data,
                                                                  const OdConfig& config) {
  auto solve = [&](std::span<const std::size_t> selection, const FitSlots<N>& start,
                   std::optional<CachedPredictions> cache) {
    return solve_selection<N>(inputs, selection, start, std::move(cache), data, config);
  };
  auto chi2_against = [&](std::span<const std::size_t> indices,
                          const FitSlots<N>& fit) -> std::expected<std::vector<double>, OdError> {
    const Orbits orbit = single_orbit_from_fit(inputs.object_id, fit.state, fit.covariance, model_for(N, inputs),
                                               fit.non_grav_corrections);
    auto rows = rows_against(orbit, fit.station_offsets, indices, inputs, data, config);
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<double> out;
    out.reserve(rows->rows.size());
    for (const ResidualRow& row : rows->rows) out.push_back(row.chi2);
    return out;
  };
  auto standing = rejection_detail::rejection_loop<N>(inputs.weights, order, mask, slots, cached, cache_slot,
                                                      config.rejection, config.max_passes, solve, chi2_against);
  if (!standing) return standing;
  const std::optional<double> threshold = base_rejection_threshold(config.rejection);
  if (!threshold) return standing;
  if (auto weighed = weigh_lone_rows<N>(inputs.weights, inputs.epochs, order, mask, slots, cache_slot, *standing,
                                        config, *threshold, solve, chi2_against);
      !weighed)
    return std::unexpected(std::move(weighed.error()));
  std::vector<std::vector<std::size_t>> suspects = tracklets_to_suspect(order, inputs.epochs, mask, *threshold);
  if (verdicts_hold_from_any_start(*standing, order, mask, config.rejection))
    keep_tracklets_that_shape_the_fit(suspects, *standing, inputs.weights);
  if (suspects.empty()) return standing;
  // NOTE: the rows of one tracklet share one systematic error (a clock, a
  // reduction), and a displaced tracklet at an end of the arc bends the
  // first fit of every row towards itself: the honest tracklet beside it
  // then looks the worse, goes out, and the orbit of what is left fits the
  // displaced one, a minimum the rejection never leaves; two displaced rows
  // of one tracklet can trade one of them for its honest neighbour alike.
  // So where more rows of a tracklet went out than noise explains, the
  // answers in which that tracklet, or one beside it, goes out whole
  // instead are fitted too, every other row judged afresh, and the answers
  // are weighed on every row by one yardstick: the sum of the chi-squares
  // with each capped at the rule's base threshold (a row set aside costs
  // that threshold whatever its residual). The smallest sum is the answer.
  // Where another answer comes within what the data can tell apart and its
  // orbit lies outside the answer's covariance (two tracklets of a short
  // arc, either of which an orbit fits), the covariance does not hold the
  // orbits the rows allow, and says so.
  const auto capped_sum = [&](const FitSlots<N>& fit) {
    return capped_chi2_against<N>(chi2_against, order, fit, *threshold);
  };
  auto best = capped_sum(slots);
  if (!best) return std::unexpected(std::move(best.error()));
  std::vector<WeighedAnswer> answers;
  answers.push_back({best->sum, mask, slots.state});
  // Each tracklet is tried once; the suspects of a better answer are tried
  // in turn.
  std::vector<std::size_t> tried;
  while (!suspects.empty()) {
    bool improved = false;
    for (const std::vector<std::size_t>& tracklet : suspects) {
      if (std::ranges::find(tried, tracklet.front()) != tried.end()) continue;
      tried.push_back(tracklet.front());
      std::vector<std::uint8_t> trial_mask = mask;
      for (std::size_t index : order) trial_mask[index] = 1;
      for (std::size_t index : tracklet) trial_mask[index] = 0;
      FitSlots<N> trial_slots = slots;
      std::optional<CachedFit<N>> none;
      StmCacheSlot trial_cache;
      auto trial = rejection_detail::rejection_loop<N>(inputs.weights, order, trial_mask, trial_slots, none,
                                                       trial_cache, config.rejection, config.max_passes, solve,
                                                       chi2_against);
      if (!trial) continue;
      auto sum = capped_sum(trial_slots);
      if (!sum) continue;
      answers.push_back({sum->sum, trial_mask, trial_slots.state});
      if (!(sum->sum < best->sum)) continue;
      record_rows_out_without_record(*trial, order, trial_mask, sum->values, *threshold);
      best = std::move(*sum);
      mask = std::move(trial_mask);
      slots = std::move(trial_slots);
      cache_slot = std::move(trial_cache);
      standing = std::move(trial);
      improved = true;
    }
    suspects = improved ? tracklets_to_suspect(order, inputs.epochs, mask, *threshold)
                        : std::vector<std::vector<std::size_t>>{};
    if (verdicts_hold_from_any_start(*standing, order, mask, config.rejection))
      keep_tracklets_that_shape_the_fit(suspects, *standing, inputs.weights);
  }
  if (rival_outside<N>(answers, best->sum, order, mask, slots)) standing->rival_outside_covariance = true;
  return standing;
}

// NOTE: the rows of a tracklet share one error of reduction or timing, and
// the orbit of a short arc bends to a tracklet displaced by a few times its
// noise: the displacement goes into the orbit with one of its rows rejected
// or none, every row within noise, so no rule on rows or tracklets out sees
// it. An offset of the tracklet's own in RA and Dec, fitted beside the
// orbit, shows it: o = S^-1 g with g = sum W r, B = sum W H over its rows,
// M = B P B^T and S = sum W - M (the covariance of g). The fall of
// chi-square it buys, g^T o, follows chi-square with two degrees of freedom
// wherever the tracklet belongs to the orbit; the orbit it frees moves by
// o^T M o in the covariance. A tracklet beyond noise that moves the orbit
// outside its region is one the covariance does not hold; one that moves it
// by less (a bad tracklet among thousands of rows) leaves the orbit as
// good as its covariance says.
template <std::size_t N>
bool tracklet_off_the_orbit(const RejectionFitOutcome<N>& outcome, const FitInputs& inputs,
                            const std::array<double, N * N>& covariance) {
  // The chance below which a tracklet's offset is more than noise, shared
  // among the tracklets; and the 99.9 % point of chi-square with N degrees
  // of freedom, beyond which a move leaves the orbit's region.
  constexpr double kOffsetChance = 1e-3;
  constexpr double kRegionChi2 = N == 6 ? kOutsideRegionChi2 : 27.877;
  const std::vector<std::size_t>& selection = outcome.per_position ? outcome.selection : outcome.indices;
  const OpticalResiduals<N>& optical = outcome.optical;
  if (optical.partials.size() != selection.size() || optical.residuals.size() != selection.size()) return false;
  struct Sums {
    std::array<double, 2> g{};
    std::array<double, 4> w{};
    std::array<double, 2 * N> b{};
    std::size_t rows = 0;
  };
  Sums sums;
  std::size_t tracklets = 0;
  double largest = 0.0;  // the largest fall of a tracklet that moves the orbit out of its region
  const auto close = [&] {
    if (sums.rows >= 2) {
      ++tracklets;
      std::array<double, 4> m{};
      for (std::size_t r = 0; r < 2; ++r)
        for (std::size_t c = 0; c < 2; ++c)
          for (std::size_t i = 0; i < N; ++i) {
            double pb = 0.0;
            for (std::size_t j = 0; j < N; ++j) pb += covariance[i * N + j] * sums.b[c * N + j];
            m[r * 2 + c] += sums.b[r * N + i] * pb;
          }
      const std::array<double, 4> s{sums.w[0] - m[0], sums.w[1] - m[1], sums.w[2] - m[2], sums.w[3] - m[3]};
      // A tracklet the orbit takes up whole (S singular) shows nothing.
      const double det = s[0] * s[3] - s[1] * s[2];
      if (det > 0.0 && std::isfinite(det)) {
        const std::array<double, 2>& g = sums.g;
        const std::array<double, 2> o{(s[3] * g[0] - s[1] * g[1]) / det, (s[0] * g[1] - s[2] * g[0]) / det};
        const double fall = g[0] * o[0] + g[1] * o[1];
        const double move = o[0] * (m[0] * o[0] + m[1] * o[1]) + o[1] * (m[2] * o[0] + m[3] * o[1]);
        if (std::isfinite(fall) && move > kRegionChi2) largest = std::fmax(largest, fall);
      }
    }
    sums = Sums{};
  };
  for (std::size_t k = 0; k < selection.size(); ++k) {
    const std::size_t index = selection[k];
    if (k > 0 && !(inputs.epochs[index].mjd - inputs.epochs[selection[k - 1]].mjd <= kTrackletGapDays)) close();
    const WeightMatrix& w = inputs.weights[index];
    const std::array<double, 2>& r = optical.residuals[k];
    const std::array<double, 2 * N>& h = optical.partials[k];
    sums.g[0] += w[0] * r[0] + w[1] * r[1];
    sums.g[1] += w[2] * r[0] + w[3] * r[1];
    for (std::size_t e = 0; e < 4; ++e) sums.w[e] += w[e];
    for (std::size_t j = 0; j < N; ++j) {
      sums.b[j] += w[0] * h[j] + w[1] * h[N + j];
      sums.b[N + j] += w[2] * h[j] + w[3] * h[N + j];
    }
    ++sums.rows;
  }
  close();
  // chi-square with two degrees of freedom passes x with chance exp(-x / 2)
  return tracklets > 0 && largest > 2.0 * std::log(static_cast<double>(tracklets) / kOffsetChance);
}

template <std::size_t N>
std::expected<Chi2Statistics, OdError> evaluate_orbit_chi2(const StateHead& state, const Matrix6& covariance,
                                                           const std::array<double, 3>& corrections,
                                                           std::span<const double> station_offsets,
                                                           std::span<const std::size_t> indices,
                                                           const FitInputs& inputs, const EphemerisData& data,
                                                           const OdConfig& config) {
  if (indices.empty()) return Chi2Statistics{kChi2OfNone, kChi2OfNone, 0, kChi2OfNone};
  const Orbits orbit =
      single_orbit_from_fit(inputs.object_id, state, covariance, model_for(N, inputs), corrections);
  auto rows = rows_against(orbit, station_offsets, indices, inputs, data, config);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::vector<double> chi2;
  chi2.reserve(rows->rows.size());
  for (const ResidualRow& row : rows->rows) chi2.push_back(row.chi2);
  return chi2_statistics(chi2, N);
}

#define VORNALIS_FIT_WITH_REJECTION(N)                                                                                \
  template std::expected<RejectionFitOutcome<N>, OdError> rejection_detail::rejection_loop<N>(                        \
      std::span<const WeightMatrix>, std::span<const std::size_t>, std::vector<std::uint8_t>&, FitSlots<N>&,          \
      std::optional<CachedFit<N>>&, StmCacheSlot&, const RejectionConfig&, std::uint64_t,                             \
      rejection_detail::SolveSelection<N>, rejection_detail::ChiSquareAgainst<N>);                                    \
  template std::optional<double> rejection_detail::deletion_displacement<N>(                                          \
      const RejectionFitOutcome<N>&, std::span<const WeightMatrix>, std::span<const std::size_t>);                    \
  template std::expected<RejectionFitOutcome<N>, OdError> fit_with_rejection<N>(                                      \
      const FitInputs&, std::span<const std::size_t>, std::vector<std::uint8_t>&, FitSlots<N>&,                       \
      std::optional<CachedFit<N>>&, StmCacheSlot&, const EphemerisData&, const OdConfig&);                            \
  template std::expected<LmFitResult<N>, OdError> solve_selection<N>(                                                 \
      const FitInputs&, std::span<const std::size_t>, const FitSlots<N>&, std::optional<CachedPredictions>,           \
      const EphemerisData&, const OdConfig&, SolveAnswer);                                                            \
  template bool tracklet_off_the_orbit<N>(const RejectionFitOutcome<N>&, const FitInputs&,                            \
                                          const std::array<double, N * N>&);                                          \
  template std::expected<Chi2Statistics, OdError> evaluate_orbit_chi2<N>(                                             \
      const StateHead&, const Matrix6&, const std::array<double, 3>&, std::span<const double>,                        \
      std::span<const std::size_t>, const FitInputs&, const EphemerisData&, const OdConfig&);

VORNALIS_FIT_WITH_REJECTION(6)
VORNALIS_FIT_WITH_REJECTION(9)

#undef VORNALIS_FIT_WITH_REJECTION

}  // namespace vornalis
