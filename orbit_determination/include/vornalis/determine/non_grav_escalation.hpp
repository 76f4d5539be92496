// Whether a determination fits A1, A2, A3 besides the state, and which fit it
// keeps: an explicit request always escalates and must succeed; the automatic
// choice escalates only for long, well-observed arcs whose six-parameter fit
// is poor, and keeps nine parameters only when they do no worse.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vornalis/determine/auto_escalation.hpp"
#include "vornalis/determine/determine_error.hpp"
#include "vornalis/determine/outward_expansion_retry.hpp"
#include "vornalis/od/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/orbits/orbits.hpp"

namespace vornalis {

// The model given to an orbit that enters the nine-parameter fit without one:
// g(r) = (r / 1 AU)^-2, A1 = A2 = A3 = 0, and a diagonal covariance just below
// 1e-14 per parameter.
NonGravModel default_non_grav_model() noexcept;

// The larger of along/cross and cross/along; none unless both RMS values are
// finite and above 0.
std::optional<double> along_cross_ratio(const ResidualSummary& summary) noexcept;

// The automatic rule: at least `min_n_obs` kept observations over an arc of
// at least `min_arc_days` (NaN epochs skipped; 0 when an end is not finite),
// and a reduced chi-square above `reduced_chi2` or an along/cross ratio above
// `at_ct_ratio`.
bool auto_escalation_wanted(const AutoEscalationConfig& rule, std::span<const Observation> kept,
                            const ResidualSummary& six) noexcept;

// Whether the automatic choice keeps the nine-parameter fit: its reduced
// chi-square no worse, or, when both ratios are finite, its along/cross ratio
// no worse. Comparisons with NaN are false.
bool nine_parameters_kept(const ResidualSummary& six, const ResidualSummary& nine) noexcept;

// The fit that goes on to the assembly and its parameter count.
struct EscalationOutcome {
  ODResult result;
  std::uint64_t n_params = 6;
};

// What the escalation works on besides the six-parameter result; borrowed.
// `fit_config` is the configuration the six-parameter fits ended with.
struct EscalationContext {
  const FitSeed& seed;
  std::span<const Observation> observations;
  std::span<const Observer> observers;
  const RadarInputs& radar;
  const EphemerisData& ephemeris;
  const OdConfig& config;
  const OdConfig& fit_config;
  const determine_detail::FitCall& fit;
};

// Under `StateOnly` the six-parameter result with 6. Otherwise, when it
// escalates: the unbiased six-parameter fit (with its retry), then the
// nine-parameter fit from it, and the choice between the nine-parameter and
// the original six-parameter result. Under `Auto` a failed stage keeps the
// six-parameter result; under `StateAndNonGrav` it is `NonGravRecovery`.
std::expected<EscalationOutcome, DetermineError> non_grav_escalation(ODResult six, const EscalationContext& context);

}  // namespace vornalis
