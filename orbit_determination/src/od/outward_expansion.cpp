#include "vornalis/od/outward_expansion.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include "tavik/statistics.hpp"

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

}  // namespace

template <std::size_t N>
std::expected<ExpansionOutcome<N>, OdError> outward_expansion(ExpansionState<N>& work,
                                                              const ExpansionSchedule* schedule,
                                                              double entrance_gate, double growth_limit,
                                                              FitStage<N> fit_stage, Chi2Of<N> chi2_of) {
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

  for (std::size_t s = 0;; ++s) {
    auto fitted = fit_stage(work.active, work.mask, work.live, work.cached, work.cache_slot);
    bool accept = false;
    if (!fitted) {
      if (s == 0 || !stage_may_be_excluded(fitted.error())) return std::unexpected(std::move(fitted.error()));
    } else {
      out.rejection_passes += fitted->passes;
      if (s == 0) {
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
        const std::vector<std::size_t> stage_kept = selected_entries((*schedule)[s], work.mask);
        std::optional<std::expected<Chi2Statistics, OdError>> stage_stats;
        const auto stage_of_new_orbit = [&]() -> const std::expected<Chi2Statistics, OdError>& {
          if (!stage_stats) stage_stats = chi2_of(work.live, stage_kept);
          return *stage_stats;
        };
        bool gate_failed = false;
        if (gate_active) {
          const auto& gate = stage_of_new_orbit();
          gate_failed = !(gate && gate->non_finite == 0 && gate->median <= entrance_gate);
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
          const auto& own = stage_of_new_orbit();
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
    } else {
      const std::vector<std::size_t>& stage = (*schedule)[s];
      out.excluded.insert(out.excluded.end(), stage.begin(), stage.end());
      work.live = accepted_live;
      work.mask = accepted_mask;
      work.active = accepted_active;
      work.cache_slot = StmCacheSlot{};
      if (out.accepted_stages > 0) --out.accepted_stages;
    }

    if (schedule == nullptr || s + 1 >= stages) break;
    for (std::size_t index : (*schedule)[s + 1]) {
      if (std::ranges::find(work.active, index) == work.active.end()) work.active.push_back(index);
      work.mask[index] = 1;  // also an observation an earlier pass rejected
    }
    std::ranges::sort(work.active);
    ++out.accepted_stages;
  }
  out.accepted = std::move(*accepted);
  return out;
}

}  // namespace expansion_detail

template <std::size_t N>
std::expected<ExpansionOutcome<N>, OdError> outward_expansion(ExpansionState<N>& work,
                                                              const ExpansionSchedule* schedule,
                                                              const FitInputs& inputs, const EphemerisData& data,
                                                              const OdConfig& config) {
  auto fit_stage = [&](std::span<const std::size_t> order, std::vector<std::uint8_t>& mask, FitSlots<N>& slots,
                       std::optional<CachedFit<N>>& cached, StmCacheSlot& cache_slot) {
    return fit_with_rejection<N>(inputs, order, mask, slots, cached, cache_slot, data, config);
  };
  auto chi2_of = [&](const FitSlots<N>& fit, std::span<const std::size_t> indices) {
    return evaluate_orbit_chi2<N>(fit.state, fit.covariance, fit.non_grav_corrections, fit.station_offsets, indices,
                                  inputs, data, config);
  };
  return expansion_detail::outward_expansion<N>(work, schedule, config.outward_chi2_entrance_gate,
                                                config.outward_post_fit_chi2_growth, fit_stage, chi2_of);
}

#define VORNALIS_OUTWARD_EXPANSION(N)                                                                              \
  template std::expected<ExpansionOutcome<N>, OdError> expansion_detail::outward_expansion<N>(                     \
      ExpansionState<N>&, const ExpansionSchedule*, double, double, expansion_detail::FitStage<N>,                 \
      expansion_detail::Chi2Of<N>);                                                                                \
  template std::expected<ExpansionOutcome<N>, OdError> outward_expansion<N>(                                       \
      ExpansionState<N>&, const ExpansionSchedule*, const FitInputs&, const EphemerisData&, const OdConfig&);

VORNALIS_OUTWARD_EXPANSION(6)
VORNALIS_OUTWARD_EXPANSION(9)

#undef VORNALIS_OUTWARD_EXPANSION

}  // namespace vornalis
