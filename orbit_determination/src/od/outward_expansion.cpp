#include "vornalis/od/outward_expansion.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"
#include "vornalis/od/fit_problem.hpp"

namespace vornalis {

bool stage_may_be_excluded(const OdError& error) noexcept {
  return std::holds_alternative<OdError::EphemerisGeneration>(error.value) ||
         std::holds_alternative<OdError::SingularNormalMatrix>(error.value) ||
         std::holds_alternative<OdError::NoValidObservations>(error.value) ||
         std::holds_alternative<OdError::NotConverged>(error.value) ||
         std::holds_alternative<OdError::NonFiniteTrialCosts>(error.value) ||
         std::holds_alternative<OdError::NonFiniteEvaluation>(error.value) ||
         std::holds_alternative<OdError::PropagationOutOfCoverage>(error.value);
}

namespace expansion_detail {

namespace {

// The chance below which a chi-square is more than noise: the new orbit,
// fitted to the accepted observations and the stage together, can raise the
// accepted observations' sum by at most the chi-square of its parameters when
// the stage belongs to the same orbit, and the stage's own rows then follow
// chi-square with two degrees of freedom each (fewer, with the fit's share).
constexpr double kStageRiseProbability = 1e-3;

std::vector<std::size_t> selected_entries(std::span<const std::size_t> list, const std::vector<std::uint8_t>& mask) {
  std::vector<std::size_t> out;
  for (std::size_t index : list)
    if (mask[index] == 1) out.push_back(index);
  return out;
}

// The observations that an accepted earlier stage rejected and that the newly
// accepted stage never judged (they stayed out throughout): the record of the
// rejecting pass goes on with them.
template <std::size_t N>
void carry_set_aside(const RejectionFitOutcome<N>& earlier, RejectionFitOutcome<N>& later,
                     const std::vector<std::uint8_t>& mask) {
  if (later.per_position) return;
  std::vector<std::pair<std::size_t, RejectionRecord>> carried;
  auto recorded = [&later](std::size_t index) {
    return std::ranges::find(later.indices, index) != later.indices.end() ||
           std::ranges::find(later.set_aside, index, &std::pair<std::size_t, RejectionRecord>::first) !=
               later.set_aside.end();
  };
  auto carry = [&](std::size_t index, const RejectionRecord& record) {
    if (mask[index] != 1 && !record.kept && !recorded(index)) carried.emplace_back(index, record);
  };
  for (std::size_t k = 0; k < earlier.indices.size() && k < earlier.rejection.size(); ++k)
    carry(earlier.indices[k], earlier.rejection[k]);
  for (const auto& [index, record] : earlier.set_aside) carry(index, record);
  later.set_aside.insert(later.set_aside.end(), carried.begin(), carried.end());
}

// The largest rise of the reference rows' chi-square, in units of the
// accepted reduced value, that noise on `n_params` parameters explains at the
// stage's chance: the point where the tail probability falls to it.
double largest_rise_within_noise(std::size_t n_params) {
  double low = 0.0, high = 1.0;
  while (tavik::chi2_tail_probability(n_params, high) >= kStageRiseProbability) high *= 2.0;
  for (int k = 0; k < 200 && high - low > 1e-12 * high; ++k) {
    const double mid = 0.5 * (low + high);
    (tavik::chi2_tail_probability(n_params, mid) >= kStageRiseProbability ? low : high) = mid;
  }
  return high;
}

// NOTE: the first-order view of a stage holds where the orbits the reference
// rows allow move the stage's predictions by little on the sky, and a stage
// is set aside without its fit only where its rows lie ten times farther from
// the gate than that view lets any such orbit carry them. From an orbit of a
// few nights, whose allowed orbits sweep the sky a year away, the view says
// nothing, and every stage is fitted.
constexpr double kReachMargin = 10.0;
constexpr double kLinearSkyReach = 1e-2;  // radians

}  // namespace

bool stage_beyond_reach(const StageReach& reach, std::size_t n_params, std::size_t reference_rows,
                        double entrance_gate, double growth_limit) {
  if (reach.rows.empty() || !std::isfinite(reach.reference_chi2) || !std::isfinite(reach.linear_fall) ||
      !std::isfinite(entrance_gate))
    return false;
  // The reference rows' chi-square the stage's acceptance allows at most, by
  // the same limits as the test after a fit: the growth limit on the reduced
  // value, or a rise that noise explains.
  const double dof = std::max(2.0 * static_cast<double>(reference_rows) - static_cast<double>(n_params), 1.0);
  const double base = std::max(reach.reference_chi2 / dof, 1.0);
  const double allowed = std::max(base * growth_limit * dof,
                                  reach.reference_chi2 + base * largest_rise_within_noise(n_params));
  const double radius2 = allowed - (reach.reference_chi2 - std::max(reach.linear_fall, 0.0));
  if (!(radius2 > 0.0) || !std::isfinite(radius2)) return false;
  const double radius = std::sqrt(radius2);
  const double gate = std::sqrt(entrance_gate);
  for (const StageReach::Row& row : reach.rows) {
    if (!(row.reach_radians * radius <= kLinearSkyReach)) return false;
    if (!(row.distance > gate + kReachMargin * radius * row.reach)) return false;
  }
  return true;
}

template <std::size_t N>
std::expected<ExpansionOutcome<N>, OdError> outward_expansion(ExpansionState<N>& work,
                                                              const ExpansionSchedule* schedule,
                                                              double entrance_gate, double growth_limit,
                                                              FitStage<N> fit_stage, Chi2Of<N> chi2_of,
                                                              const StageReachOf<N>* reach_of,
                                                              std::size_t other_measurements) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  FitSlots<N> accepted_live = work.live;
  std::vector<std::uint8_t> accepted_mask = work.mask;
  std::vector<std::size_t> accepted_active = work.active;
  std::optional<RejectionFitOutcome<N>> accepted;
  ExpansionOutcome<N> out;
  // Known from the first test after an acceptance until the next acceptance:
  // the reduced chi-square and the sum of the accepted orbit over the
  // observations it kept (the sum NaN when a value is not finite).
  double reference = 0.0;
  double reference_sum = 0.0;
  bool reference_known = false;
  const bool gate_active = std::isfinite(entrance_gate) && schedule != nullptr;
  const std::size_t stages = schedule ? schedule->size() : 1;
  // The stages whose fit failed, offered once more after the last stage,
  // each with the count of acceptances when it failed.
  std::uint64_t acceptances = 0;
  std::vector<std::pair<std::size_t, std::uint64_t>> offered_again;
  const auto stage_at = [&](std::size_t s) -> const std::vector<std::size_t>& {
    return (*schedule)[s < stages ? s : offered_again[s - stages].first];
  };

  for (std::size_t s = 0;; ++s) {
    // A stage offered again from the orbit it failed from would fail again;
    // the view of its reach, an evaluation of that orbit, would say nothing.
    const bool same_orbit = s >= stages && offered_again[s - stages].second == acceptances;
    // NOTE: a stage of an opposition the accepted orbit cannot reach (moved,
    // or another object's) fits no orbit of the reference rows, but its fit,
    // far from any minimum, runs its iterations and rejection passes out
    // before the test refuses it, at many times the cost of a stage that
    // joins. Where the accepted orbit shows it beyond reach, the stage is
    // excluded as that test would exclude it.
    const bool beyond_reach = !same_orbit && s > 0 && gate_active && reach_of != nullptr && [&] {
      const std::vector<std::size_t> reference_set = selected_entries(accepted_active, accepted_mask);
      const std::optional<StageReach> reach = (*reach_of)(accepted_live, reference_set, stage_at(s));
      return reach && stage_beyond_reach(*reach, N, reference_set.size(), entrance_gate, growth_limit);
    }();
    const bool unfitted = beyond_reach || same_orbit;
    if (unfitted) work.cached.reset();  // as the stage's fit would have taken it
    auto fitted = unfitted ? std::expected<RejectionFitOutcome<N>, OdError>(std::unexpected(OdError{}))
                           : fit_stage(work.active, work.mask, work.live, work.cached, work.cache_slot, s > 0);
    bool accept = false;
    if (!fitted) {
      // A stage beyond reach is excluded below, as one whose fit failed is.
      if (!unfitted && (s == 0 || !stage_may_be_excluded(fitted.error())))
        return std::unexpected(std::move(fitted.error()));
    } else {
      out.rejection_passes += fitted->passes;
      if (s == 0) {
        // NOTE: the first stage's orbit is the one every later stage is
        // fitted from. Where its rejection leaves no more measurements than
        // parameters (one tracklet of a stage of two, no radar rows), the
        // fit reproduces whatever they hold and fixes no orbit: the range it
        // leaves free lets each later stage's steps wander until they run
        // out, and the expansion fails here as a first stage whose fit fails
        // does. A fit without a schedule has no later stage and answers as
        // it ends.
        if (schedule != nullptr) {
          const std::size_t kept = selected_entries(work.active, work.mask).size();
          if (2 * kept + other_measurements <= N)
            return std::unexpected(OdError{OdError::SingularNormalMatrix{fmt::format(
                "the {} observations the first stage of the expansion keeps of its {} do not fix the orbit's {} "
                "parameters",
                kept, work.active.size(), N)}});
        }
        accept = true;
      } else {
        const std::vector<std::size_t> reference_set = selected_entries(accepted_active, accepted_mask);
        if (!reference_known) {
          auto before = chi2_of(accepted_live, reference_set);
          if (!before) return std::unexpected(std::move(before.error()));
          reference = before->non_finite == 0 ? before->reduced_chi2 : 0.0;
          reference_sum = before->non_finite == 0 ? before->chi2 : std::numeric_limits<double>::quiet_NaN();
          reference_known = true;
        }
        const auto after = chi2_of(work.live, reference_set);
        const bool after_finite = after && after->non_finite == 0;
        const double new_value = after_finite ? after->reduced_chi2 : kInf;
        const double new_sum = after_finite ? after->chi2 : kInf;
        const std::vector<std::size_t>& stage = stage_at(s);
        const std::vector<std::size_t> stage_kept = selected_entries(stage, work.mask);
        const bool stage_whole = stage_kept.size() == stage.size();
        std::optional<std::expected<Chi2Statistics, OdError>> stage_stats, kept_stats;
        const auto stage_of_new_orbit = [&]() -> const std::expected<Chi2Statistics, OdError>& {
          if (!stage_stats) stage_stats = chi2_of(work.live, stage);
          return *stage_stats;
        };
        const auto kept_of_new_orbit = [&]() -> const std::expected<Chi2Statistics, OdError>& {
          if (stage_whole) return stage_of_new_orbit();
          if (!kept_stats) kept_stats = chi2_of(work.live, stage_kept);
          return *kept_stats;
        };
        // The gate's median, which a minority of outliers does not
        // move, is taken over every row of the stage, those its fit rejected
        // among them. Over the kept rows alone, a fit that bends the orbit to
        // a part of the stage and rejects the rest passes the stage however
        // the rest disagree: two tracklets of a moved opposition at the arc's
        // end, the orbit bent to the first at little cost to the rows
        // accepted before, the second rejected.
        bool gate_failed = false;
        if (gate_active) {
          const auto& gate = stage_of_new_orbit();
          gate_failed = stage_kept.empty() || !(gate && gate->non_finite == 0 && gate->median <= entrance_gate);
        }
        const double base = std::isnan(reference) ? 1.0 : std::max(reference, 1.0);
        // NOTE: the growth limit on the reduced value suits a set whose
        // degrees of freedom are many and tolerates the model errors of real
        // data; on a few observations the divisor 2k - N counts them as if
        // the new orbit were fitted to them alone, and an orbit that the
        // stage moves by no more than noise lifts the value past the limit
        // (six observations and six parameters: the true orbit itself
        // averages 2). A rise of the sum that noise explains, in units of the
        // accepted reduced value, keeps the stage as well, provided the
        // stage's own kept rows lie within their chi-square tail at the same
        // chance: the rise alone judges only the rows accepted before, and a
        // stage that some orbit absorbs at their expense within noise would
        // otherwise come in however badly it fits.
        const bool grew_within_limit = new_value <= base * growth_limit;
        bool rose_within_noise = !grew_within_limit && tavik::chi2_tail_probability(
                                                           N, (new_sum - reference_sum) / base) >= kStageRiseProbability;
        if (rose_within_noise) {
          const auto& own = kept_of_new_orbit();
          const std::uint64_t finite = own ? stage_kept.size() - own->non_finite : 0;
          rose_within_noise = own && own->non_finite == 0 && finite > 0 &&
                              tavik::chi2_tail_probability(2 * finite, own->chi2 / base) >= kStageRiseProbability;
        }
        accept = !gate_failed && (grew_within_limit || rose_within_noise);
      }
    }

    if (accept) {
      if (accepted) carry_set_aside<N>(*accepted, *fitted, work.mask);
      accepted = std::move(*fitted);
      accepted_live = work.live;
      accepted_mask = work.mask;
      accepted_active = work.active;
      reference_known = false;
      ++acceptances;
    } else {
      // NOTE: a stage's fit fails where the orbit of the stages before it
      // holds it too loosely for the steps to settle (two nights of an
      // opposition, then a third), which says nothing of whether the stage
      // belongs to the orbit; its test does. Such a stage is offered once
      // more after the last, from the orbit every accepted stage fixes,
      // and is excluded only if that fit fails or is refused too.
      const bool offer_again = s > 0 && s < stages && !fitted && !beyond_reach;
      if (offer_again) offered_again.emplace_back(s, acceptances);
      const std::vector<std::size_t>& stage = stage_at(s);
      if (!offer_again) out.excluded.insert(out.excluded.end(), stage.begin(), stage.end());
      work.live = accepted_live;
      work.mask = accepted_mask;
      work.active = accepted_active;
      work.cache_slot = StmCacheSlot{};
      if (out.accepted_stages > 0) --out.accepted_stages;
    }

    if (schedule == nullptr || s + 1 >= stages + offered_again.size()) break;
    for (std::size_t index : stage_at(s + 1)) {
      if (std::ranges::find(work.active, index) == work.active.end()) work.active.push_back(index);
      work.mask[index] = 1;  // also an observation an earlier pass rejected
    }
    std::ranges::sort(work.active);
    ++out.accepted_stages;
  }
  out.accepted = std::move(*accepted);
  return out;
}

namespace {

// The reference rows and the stage's rows evaluated once at the accepted
// orbit, residuals and partials, and the view of the stage to first order
// from there. Six parameters without station offsets only: the covariance of
// A1..A3 or of offsets widens what the orbit can reach, and those fits are
// left to their test. None where a row has no partials or a value is not
// finite, or the reference rows do not fix the orbit.
template <std::size_t N>
std::optional<StageReach> stage_reach(const FitSlots<N>& accepted, std::span<const std::size_t> reference,
                                      std::span<const std::size_t> stage, const FitInputs& inputs,
                                      const EphemerisData& data, const OdConfig& config) {
  if constexpr (N != 6) {
    return std::nullopt;
  } else {
    if (!inputs.nuisance_blocks.empty() || reference.empty() || stage.empty()) return std::nullopt;
    std::vector<std::size_t> rows(reference.begin(), reference.end());
    rows.insert(rows.end(), stage.begin(), stage.end());
    const auto gathered = [&rows](auto all) {
      std::vector<typename decltype(all)::value_type> out;
      out.reserve(rows.size());
      for (const std::size_t i : rows) out.push_back(all[i]);
      return out;
    };
    const std::vector<Observation> observations = gathered(inputs.observations);
    const std::vector<Observer> observers = gathered(inputs.observers);
    const std::vector<Epoch> epochs = gathered(inputs.epochs);
    const std::vector<WeightMatrix> weights = gathered(inputs.weights);
    FitProblem<6> problem = new_fit_problem<6>({.reference = accepted.state,
                                                .reference_covariance = accepted.covariance,
                                                .object_id = inputs.object_id,
                                                .observations = observations,
                                                .observers = observers,
                                                .ra = gathered(inputs.ra),
                                                .dec = gathered(inputs.dec),
                                                .weights = weights,
                                                .epochs = epochs},
                                               data, config);
    if (!compute_residuals_and_partials<6>(problem, std::array<double, 6>{}) || !problem.staged ||
        problem.staged->left_out != 0)
      return std::nullopt;
    const OpticalResiduals<6>& o = problem.staged->optical;
    if (o.partials.size() != rows.size() || o.residuals.size() != rows.size() || o.chi2.size() != rows.size())
      return std::nullopt;

    // The reference rows' normal matrix and right-hand side.
    Matrix6 normal{};
    std::array<double, 6> rhs{};
    StageReach out;
    for (std::size_t k = 0; k < reference.size(); ++k) {
      const std::array<double, 12>& h = o.partials[k];
      const WeightMatrix& w = weights[k];
      for (std::size_t a = 0; a < 6; ++a) {
        const double wa_ra = w[0] * h[a] + w[1] * h[6 + a];
        const double wa_dec = w[2] * h[a] + w[3] * h[6 + a];
        rhs[a] += wa_ra * o.residuals[k][0] + wa_dec * o.residuals[k][1];
        for (std::size_t b = 0; b < 6; ++b) normal[a * 6 + b] += wa_ra * h[b] + wa_dec * h[6 + b];
      }
      out.reference_chi2 += o.chi2[k];
    }
    const std::optional<Matrix6> covariance = tavik::invert_6x6(normal);
    if (!covariance) return std::nullopt;
    // The step to the reference rows' linear minimum, and the fall there.
    std::array<double, 6> step{};
    for (std::size_t a = 0; a < 6; ++a) {
      for (std::size_t b = 0; b < 6; ++b) step[a] += (*covariance)[a * 6 + b] * rhs[b];
      out.linear_fall += rhs[a] * step[a];
    }

    // Of each stage row: its residual at that minimum, whatever the sign
    // convention of residual and partial (r - H step either way), and the
    // covariance H C H^T of its prediction.
    out.rows.reserve(stage.size());
    for (std::size_t k = reference.size(); k < rows.size(); ++k) {
      const std::array<double, 12>& h = o.partials[k];
      const WeightMatrix& w = weights[k];
      double ra = o.residuals[k][0], dec = o.residuals[k][1];
      for (std::size_t a = 0; a < 6; ++a) {
        ra -= h[a] * step[a];
        dec -= h[6 + a] * step[a];
      }
      double m00 = 0.0, m01 = 0.0, m11 = 0.0;
      for (std::size_t a = 0; a < 6; ++a)
        for (std::size_t b = 0; b < 6; ++b) {
          const double c = (*covariance)[a * 6 + b];
          m00 += h[a] * c * h[b];
          m01 += h[a] * c * h[6 + b];
          m11 += h[6 + a] * c * h[6 + b];
        }
      // The largest eigenvalues of M W (the whitened prediction covariance)
      // and of M, both 2x2.
      const auto largest = [](double trace, double det) {
        return 0.5 * trace + std::sqrt(std::fmax(0.25 * trace * trace - det, 0.0));
      };
      const double det_m = m00 * m11 - m01 * m01;
      const double whitened = largest(m00 * w[0] + m01 * w[2] + m01 * w[1] + m11 * w[3],
                                      det_m * (w[0] * w[3] - w[1] * w[2]));
      const double sky = largest(m00 + m11, det_m);
      const StageReach::Row row{std::sqrt(weighted_chi2(ra, dec, w)), std::sqrt(whitened), std::sqrt(sky)};
      if (!std::isfinite(row.distance) || !std::isfinite(row.reach) || !std::isfinite(row.reach_radians))
        return std::nullopt;
      out.rows.push_back(row);
    }
    return out;
  }
}

}  // namespace

}  // namespace expansion_detail

template <std::size_t N>
std::expected<ExpansionOutcome<N>, OdError> outward_expansion(ExpansionState<N>& work,
                                                              const ExpansionSchedule* schedule,
                                                              const FitInputs& inputs, const EphemerisData& data,
                                                              const OdConfig& config) {
  // NOTE: a later stage is fitted from an orbit that already fits the stages
  // before it. A stage of the same object lies where that orbit, or one
  // near it, predicts it, and its fit settles in a few iterations. A fit
  // still stepping after `kLaterStageIterations` is walking far from the
  // accepted orbit: toward a moved opposition, or an orbit bent to a few rows
  // a year away. Such a fit runs out the configuration's iterations only to
  // be refused or to fail, and its steps to orbits that graze a planet or
  // leave the solar system cost many times those of a stage that joins. It
  // stops at the smaller budget and, as any later stage's fit that did not
  // converge, is offered again after the last stage from the orbit that
  // every stage accepted by then fixes. The first stage starts from the seed,
  // however far that lies, and keeps the whole budget.
  // A fit without later stages takes no copy of the configuration.
  std::optional<OdConfig> later_config;
  if (schedule != nullptr && schedule->size() > 1 && config.max_iterations > kLaterStageIterations) {
    later_config = config;
    later_config->max_iterations = kLaterStageIterations;
  }
  auto fit_stage = [&](std::span<const std::size_t> order, std::vector<std::uint8_t>& mask, FitSlots<N>& slots,
                       std::optional<CachedFit<N>>& cached, StmCacheSlot& cache_slot, bool later_stage) {
    return fit_with_rejection<N>(inputs, order, mask, slots, cached, cache_slot, data,
                                 later_stage && later_config ? *later_config : config);
  };
  auto chi2_of = [&](const FitSlots<N>& fit, std::span<const std::size_t> indices) {
    return evaluate_orbit_chi2<N>(fit.state, fit.covariance, fit.non_grav_corrections, fit.station_offsets, indices,
                                  inputs, data, config);
  };
  auto reach = [&](const FitSlots<N>& accepted, std::span<const std::size_t> reference,
                   std::span<const std::size_t> stage) {
    return expansion_detail::stage_reach<N>(accepted, reference, stage, inputs, data, config);
  };
  const expansion_detail::StageReachOf<N> reach_of(reach);
  return expansion_detail::outward_expansion<N>(work, schedule, config.outward_chi2_entrance_gate,
                                                config.outward_post_fit_chi2_growth, fit_stage, chi2_of, &reach_of,
                                                inputs.radar != nullptr ? inputs.radar->values.size() : 0);
}

#define VORNALIS_OUTWARD_EXPANSION(N)                                                                              \
  template std::expected<ExpansionOutcome<N>, OdError> expansion_detail::outward_expansion<N>(                     \
      ExpansionState<N>&, const ExpansionSchedule*, double, double, expansion_detail::FitStage<N>,                 \
      expansion_detail::Chi2Of<N>, const expansion_detail::StageReachOf<N>*, std::size_t);                         \
  template std::expected<ExpansionOutcome<N>, OdError> outward_expansion<N>(                                       \
      ExpansionState<N>&, const ExpansionSchedule*, const FitInputs&, const EphemerisData&, const OdConfig&);

VORNALIS_OUTWARD_EXPANSION(6)
VORNALIS_OUTWARD_EXPANSION(9)

#undef VORNALIS_OUTWARD_EXPANSION

}  // namespace vornalis
