#include "vornalis/determine/non_grav_escalation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "vornalis/od/differential_correction.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/fit_with_rejection.hpp"
#include "vornalis/od/outward_expansion.hpp"
#include "vornalis/observation/nights.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

// NOTE: the nine-parameter fit rejects by the caller's rule, rejection off
// included. A looser rule of its own would need a six-parameter refit under
// it first, and on a comet whose six-parameter orbit sits tens of arcseconds
// off (strong forces over two perihelia) that refit rejects every row, so
// the determination would fail with rejection off. The nine-parameter fit
// needs no such refit: it starts on all the observations, and A1..A3 absorb
// the signal before its rule judges a row.
OdConfig nine_parameter_config(const EscalationContext& context) {
  OdConfig out = context.config;
  out.force_model = context.fit_config.force_model;
  out.output_representation = context.fit_config.output_representation;
  out.solve_for = SolveForParams::StateAndNonGrav;
  return out;
}

double arc_days(std::span<const Observation> kept) noexcept {
  double first = std::numeric_limits<double>::infinity();
  double last = -std::numeric_limits<double>::infinity();
  for (const Observation& o : kept) {
    const double t = mjd_tdb(o.epoch);
    if (std::isnan(t)) continue;
    first = std::min(first, t);
    last = std::max(last, t);
  }
  if (!std::isfinite(first) || !std::isfinite(last)) return 0.0;
  return last - first;
}

DetermineError recovery_failed(std::string_view stage, OdError error) {
  return DetermineError{DetermineError::NonGravRecovery{std::move(error), stage}};
}

std::uint64_t rows_above(std::span<const ResidualRow> rows, double threshold) noexcept {
  std::uint64_t n = 0;
  for (const ResidualRow& row : rows) n += row.chi2 > threshold ? 1 : 0;
  return n;
}

// The chi-square (two degrees of freedom) that the difference of two residual
// pairs of one night passes by noise alone with probability 1e-6: 2 ln 1e6.
constexpr double kNightDifferenceChi2 = 27.631021115928547;

// The covariance (square arcseconds, row-major) of a weight matrix in inverse
// square radians; none unless it is positive definite.
std::optional<std::array<double, 4>> arcsec_covariance(const WeightMatrix& w) noexcept {
  const double scale = kArcsecPerRadian * kArcsecPerRadian;
  const double det = w[0] * w[3] - w[1] * w[2];
  if (!(det > 0.0 && w[0] > 0.0) || !std::isfinite(det)) return std::nullopt;
  return std::array<double, 4>{w[3] / det * scale, -w[1] / det * scale, -w[2] / det * scale, w[0] / det * scale};
}

// Whether the residual pairs of two observations differ by more than their
// noise allows.
bool residuals_contradict(const ResidualRow& a, const std::array<double, 4>& ca, const ResidualRow& b,
                          const std::array<double, 4>& cb) noexcept {
  const double dx = a.ra_residual - b.ra_residual;
  const double dy = a.dec_residual - b.dec_residual;
  const double s00 = ca[0] + cb[0], s01 = ca[1] + cb[1], s10 = ca[2] + cb[2], s11 = ca[3] + cb[3];
  const double det = s00 * s11 - s01 * s10;
  if (!(det > 0.0) || !std::isfinite(det)) return false;
  const double chi2 = (s11 * dx * dx - (s01 + s10) * dx * dy + s00 * dy * dy) / det;
  return chi2 > kNightDifferenceChi2;
}

// Whether a kept row of row i's night contradicts it. The rows are in time
// order: the night's others stand next to it, before and after.
bool contradicted_by_its_night(std::span<const ResidualRow> rows,
                               std::span<const std::optional<std::array<double, 4>>> covariance, std::size_t i) {
  const auto same_night = [&](std::size_t earlier, std::size_t later) {
    return rows[later].obs_epoch - rows[earlier].obs_epoch <= kNightGapDays;
  };
  std::size_t first = i;
  while (first > 0 && same_night(first - 1, i)) --first;
  for (std::size_t j = first; j < rows.size() && (j <= i || same_night(i, j)); ++j)
    if (j != i && rows[j].selected && covariance[i] && covariance[j] &&
        residuals_contradict(rows[i], *covariance[i], rows[j], *covariance[j]))
      return true;
  return false;
}

// Whether a result keeps rows on at least three nights.
bool kept_on_three_nights(std::span<const ResidualRow> rows) {
  std::vector<double> t;
  for (const ResidualRow& row : rows)
    if (row.selected) t.push_back(row.obs_epoch);
  std::ranges::sort(t);
  std::size_t nights = 0;
  for_each_run(t.size(), [&](std::size_t i) { return t[i]; }, kNightGapDays, [&](std::size_t, std::size_t) { ++nights; });
  return nights >= 3;
}

Chi2Statistics all_rows_statistics(std::span<const ResidualRow> rows, std::size_t n_params) {
  std::vector<double> chi2;
  chi2.reserve(rows.size());
  for (const ResidualRow& row : rows) chi2.push_back(row.chi2);
  return chi2_statistics(chi2, n_params);
}

}  // namespace

bool rejections_beyond_noise(const ResidualSummary& six, const RejectionConfig& rule) noexcept {
  const auto threshold = base_rejection_threshold(rule);
  return threshold && static_cast<double>(six.num_rejected) > noise_rejection_bound(six.num_obs, *threshold);
}

std::uint64_t rejections_a_force_could_explain(std::span<const ResidualRow> rows,
                                               std::span<const WeightMatrix> weights) {
  std::uint64_t rejected = 0;
  for (const ResidualRow& row : rows) rejected += row.selected ? 0 : 1;
  if (rows.size() != weights.size() || rejected == 0) return rejected;
  std::vector<std::optional<std::array<double, 4>>> covariance(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) covariance[i] = arcsec_covariance(weights[i]);
  std::uint64_t explained = 0;
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (!rows[i].selected && !contradicted_by_its_night(rows, covariance, i)) ++explained;
  return explained;
}

bool nine_parameters_explain_rejections(std::span<const ResidualRow> six, std::span<const ResidualRow> nine,
                                        const RejectionConfig& rule) {
  const auto threshold = base_rejection_threshold(rule);
  if (!threshold || six.size() != nine.size()) return false;
  const std::uint64_t above_6 = rows_above(six, *threshold);
  const std::uint64_t above_9 = rows_above(nine, *threshold);
  if (!(above_9 < above_6 &&
        static_cast<double>(above_6 - above_9) > noise_rejection_bound(six.size(), *threshold)))
    return false;
  // NOTE: a force acts on every night of the arc, and what six parameters
  // cannot follow shows on several; the offset of one night's tracklet (a
  // bad clock, a bad reduction) is what A1..A3 absorb at an end of the arc
  // as readily as a force, and a row or two of noise elsewhere that they
  // bend to as well does not make it one. So the gain must hold without the
  // night that carries most of it: left out of both counts, the rest of the
  // observations still show more brought within the threshold than noise.
  std::size_t carrier_first = 0, carrier_end = 0, explained_most = 0;
  const auto epoch = [&](std::size_t i) { return six[i].obs_epoch; };
  for_each_run(six.size(), epoch, kNightGapDays, [&](std::size_t first, std::size_t end) {
    std::size_t explained = 0;
    for (std::size_t i = first; i < end; ++i) explained += six[i].chi2 > *threshold && nine[i].chi2 <= *threshold;
    if (explained > explained_most) {
      explained_most = explained;
      carrier_first = first;
      carrier_end = end;
    }
  });
  const auto outside_carrier = [&](std::span<const ResidualRow> rows) {
    return rows_above(rows.first(carrier_first), *threshold) + rows_above(rows.subspan(carrier_end), *threshold);
  };
  const std::uint64_t rest_6 = outside_carrier(six);
  const std::uint64_t rest_9 = outside_carrier(nine);
  if (!(rest_9 < rest_6 && static_cast<double>(rest_6 - rest_9) >
                               noise_rejection_bound(six.size() - (carrier_end - carrier_first), *threshold)))
    return false;
  const Chi2Statistics all_6 = all_rows_statistics(six, 6);
  const Chi2Statistics all_9 = all_rows_statistics(nine, 9);
  return all_9.non_finite <= all_6.non_finite && all_9.reduced_chi2 <= all_6.reduced_chi2;
}

NonGravModel default_non_grav_model() noexcept {
  NonGravModel model;
  model.kind = NonGravModel::Kind::GModel;
  model.alpha = 1.0;
  model.r0 = 1.0;
  model.m = 2.0;
  model.n = 0.0;
  model.k = 0.0;
  // The double just below 1e-14: a prior loose enough to let the data decide,
  // tight enough that the first normal matrix is not singular in A1..A3.
  const double variance = std::nextafter(1e-14, 0.0);
  model.covariance = std::array<double, 9>{variance, 0.0, 0.0, 0.0, variance, 0.0, 0.0, 0.0, variance};
  model.dt = std::nullopt;
  model.a1 = model.a2 = model.a3 = 0.0;
  return model;
}

std::optional<double> along_cross_ratio(const ResidualSummary& summary) noexcept {
  const double along = summary.rms_along_track;
  const double cross = summary.rms_cross_track;
  if (!(std::isfinite(along) && along > 0.0 && std::isfinite(cross) && cross > 0.0)) return std::nullopt;
  return std::max(along / cross, cross / along);
}

bool long_well_observed_arc(const AutoEscalationConfig& rule, std::span<const Observation> kept) noexcept {
  return kept.size() >= rule.min_n_obs && arc_days(kept) >= rule.min_arc_days;
}

bool auto_escalation_wanted(const AutoEscalationConfig& rule, std::span<const Observation> kept,
                            const ResidualSummary& six) noexcept {
  if (!long_well_observed_arc(rule, kept)) return false;
  if (six.reduced_chi2 > rule.reduced_chi2) return true;
  const auto ratio = along_cross_ratio(six);
  return ratio && *ratio > rule.at_ct_ratio;
}

bool nine_parameters_kept(const ResidualSummary& six, const ResidualSummary& nine) noexcept {
  const bool chi2_no_worse = nine.reduced_chi2 <= six.reduced_chi2;
  const auto ratio_6 = along_cross_ratio(six);
  if (ratio_6 && std::isfinite(*ratio_6)) {
    const auto ratio_9 = along_cross_ratio(nine);
    if (ratio_9 && std::isfinite(*ratio_9)) return chi2_no_worse || *ratio_6 >= *ratio_9;
  }
  return chi2_no_worse;
}

EscalationReason escalation_reason(const ODResult& six, const EscalationContext& context) {
  switch (context.config.solve_for) {
    case SolveForParams::StateOnly: return EscalationReason::None;
    case SolveForParams::StateAndNonGrav: return EscalationReason::Requested;
    case SolveForParams::Auto: break;
  }
  const AutoEscalationConfig& rule = context.config.auto_escalation;
  if (auto_escalation_wanted(rule, context.inputs.observations, six.summary)) return EscalationReason::PoorStatistics;
  // NOTE: the statistics of the six-parameter fit cover the observations its
  // rejection kept, and a missing force makes that rejection take the very
  // observations that show it; so a share of rejections that noise does not
  // explain is a poor fit too, judged by what the nine parameters make of
  // all the observations. Outliers that their own night contradicts are left
  // out of the count before any fit: a force cannot explain them. And a
  // force shows as the departure of the other nights from the orbit that the
  // kept nights fix: two nights (the tracklets an initial orbit came from,
  // where no other row fits that orbit) fix it too loosely for that, every
  // other row lies off it whatever the forces, degrees away a year on, and
  // a nine-parameter fit from it starts as far off.
  const RejectionConfig& rejection = context.fit_config.rejection;
  if (!long_well_observed_arc(rule, context.inputs.observations) ||
      !rejections_beyond_noise(six.summary, rejection) || !kept_on_three_nights(six.residuals))
    return EscalationReason::None;
  const std::vector<WeightMatrix> weights =
      optical_weight_matrices(fit_weighting(context.fit_config), context.inputs.observations);
  const double explainable = static_cast<double>(rejections_a_force_could_explain(six.residuals, weights));
  if (explainable > noise_rejection_bound(six.summary.num_obs, *base_rejection_threshold(rejection)))
    return EscalationReason::UnexplainedRejections;
  return EscalationReason::None;
}

bool nine_parameters_answer(EscalationReason reason, const ODResult& six, const ODResult& nine,
                            const RejectionConfig& rule) {
  switch (reason) {
    case EscalationReason::None: return false;
    case EscalationReason::Requested: return true;
    case EscalationReason::PoorStatistics: return nine_parameters_kept(six.summary, nine.summary);
    case EscalationReason::UnexplainedRejections:
      return nine_parameters_explain_rejections(six.residuals, nine.residuals, rule);
  }
  return false;
}

namespace {

// The start of the nine-parameter fit: the orbit's identifiers and states with
// its model, or the default model (A1..A3 at 0) when it has none.
std::expected<Orbits, DetermineError> nine_parameter_seed(const Orbits& start) {
  auto seed = Orbits::create(std::vector<std::string>(start.ids().begin(), start.ids().end()),
                             std::vector<OrbitState>(start.states().begin(), start.states().end()));
  if (!seed)
    return std::unexpected(DetermineError{
        DetermineError::DifferentialCorrection{OdError{OdError::EphemerisGeneration{seed.error().message()}}}});
  if (!seed->empty()) {
    const bool has_model = !start.non_grav().empty() && start.non_grav()[0].has_value();
    seed->non_grav()[0] = has_model ? *start.non_grav()[0] : default_non_grav_model();
  }
  return std::move(*seed);
}

std::expected<ODResult, OdError> nine_parameter_fit(const Orbits& seed, const EscalationContext& context,
                                                    const ExpansionSchedule* schedule = nullptr) {
  return context.inputs.fit_from(seed, nine_parameter_config(context), schedule);
}

bool outside_arc(const ResidualRow& row) noexcept {
  return row.rejection && row.rejection->reason == static_cast<std::uint8_t>(RejectionReason::OutsideArc);
}

DetermineError six_parameter_failure(OdError error) {
  return DetermineError{DetermineError::DifferentialCorrection{std::move(error)}};
}

// The answer of an escalation whose nine-parameter fit ran: the nine
// parameters where they answer for the reason it ran, else the six.
// Under the automatic policy a failed fit is no error, and the
// six-parameter result goes on to the assembly like one never escalated:
// returning it as it stands would lose the rows of the set-aside and radar
// observations.
std::expected<EscalationOutcome, DetermineError> escalation_outcome(EscalationReason reason, ODResult six,
                                                                    std::expected<ODResult, OdError> nine,
                                                                    const EscalationContext& context) {
  if (!nine) {
    if (reason == EscalationReason::Requested)
      return std::unexpected(recovery_failed(DetermineError::kNonGravRefineStage, std::move(nine.error())));
    return EscalationOutcome{std::move(six), 6};
  }
  if (nine_parameters_answer(reason, six, *nine, context.fit_config.rejection))
    return EscalationOutcome{std::move(*nine), 9};
  return EscalationOutcome{std::move(six), 6};
}

}  // namespace

std::expected<EscalationOutcome, DetermineError> non_grav_escalation(ODResult six, const EscalationContext& context) {
  const EscalationReason reason = escalation_reason(six, context);
  if (reason == EscalationReason::None) return EscalationOutcome{std::move(six), 6};
  auto seed = nine_parameter_seed(six.orbit);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto nine = nine_parameter_fit(*seed, context);
  return escalation_outcome(reason, std::move(six), std::move(nine), context);
}

std::expected<EscalationOutcome, DetermineError> non_grav_escalation_of_stage_set(ODResult six,
                                                                                  const EscalationContext& context) {
  const std::span<const Observation> all = context.inputs.observations;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(all.size());
  for (std::size_t i = 0; i < all.size(); ++i) position.emplace(all[i].obs_id, i);
  ExpansionSchedule stages(2);
  std::vector<const ResidualRow*> row_of(all.size(), nullptr);
  for (const ResidualRow& row : six.residuals) {
    const auto found = position.find(row.obs_id);
    if (found == position.end()) continue;
    stages[outside_arc(row) ? 1 : 0].push_back(found->second);
    row_of[found->second] = &row;
  }
  if (stages[1].empty() || stages[0].empty()) return non_grav_escalation(std::move(six), context);
  std::ranges::sort(stages[0]);
  std::ranges::sort(stages[1]);

  // The set's own rows and observations, in the observations' order.
  ODResult set_alone;
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  set_alone.residuals.reserve(stages[0].size());
  observations.reserve(stages[0].size());
  observers.reserve(stages[0].size());
  for (const std::size_t i : stages[0]) {
    set_alone.residuals.push_back(*row_of[i]);
    observations.push_back(all[i]);
    observers.push_back(context.inputs.observers[i]);
  }
  set_alone.summary = summarize_residuals(set_alone.residuals, 6);
  const EscalationContext on_the_set{context.inputs.on(observations, observers), context.config, context.fit_config};
  const EscalationReason reason = escalation_reason(set_alone, on_the_set);
  if (reason == EscalationReason::None) return EscalationOutcome{std::move(six), 6};
  auto seed = nine_parameter_seed(six.orbit);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto nine = nine_parameter_fit(*seed, context, &stages);
  return escalation_outcome(reason, std::move(six), std::move(nine), context);
}

std::expected<EscalationOutcome, DetermineError> non_grav_escalation_from_start(const Orbits& start,
                                                                                 OdError six_failure,
                                                                                 const EscalationContext& context) {
  const bool requested = context.config.solve_for == SolveForParams::StateAndNonGrav;
  const bool automatic = context.config.solve_for == SolveForParams::Auto &&
                         long_well_observed_arc(context.config.auto_escalation, context.inputs.observations);
  if (!(requested || automatic) || !stage_may_be_excluded(six_failure))
    return std::unexpected(six_parameter_failure(std::move(six_failure)));
  auto seed = nine_parameter_seed(start);
  if (!seed) return std::unexpected(std::move(seed.error()));
  auto nine = nine_parameter_fit(*seed, context);
  if (nine) return EscalationOutcome{std::move(*nine), 9};
  if (requested) return std::unexpected(recovery_failed(DetermineError::kNonGravFromStartStage, std::move(nine.error())));
  return std::unexpected(six_parameter_failure(std::move(six_failure)));
}

}  // namespace vornalis
