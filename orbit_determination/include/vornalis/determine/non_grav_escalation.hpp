// Whether a determination fits A1, A2, A3 besides the state, and which fit it
// keeps: an explicit request always escalates and must succeed; the automatic
// choice escalates only for long, well-observed arcs whose six-parameter fit
// is poor, and keeps nine parameters only when they do no worse.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "vornalis/determine/determine_error.hpp"
#include "vornalis/determine/retry_context.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_result.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/weighting/weighting.hpp"

namespace vornalis {

// The model given to an orbit that enters the nine-parameter fit without one:
// g(r) = (r / 1 AU)^-2, A1 = A2 = A3 = 0, and a diagonal covariance just below
// 1e-14 per parameter.
NonGravModel default_non_grav_model() noexcept;

// The larger of along/cross and cross/along; none unless both RMS values are
// finite and above 0.
std::optional<double> along_cross_ratio(const ResidualSummary& summary) noexcept;

// At least `min_n_obs` kept observations over an arc of at least
// `min_arc_days` (NaN epochs skipped; 0 when an end is not finite).
bool long_well_observed_arc(const AutoEscalationConfig& rule, std::span<const Observation> kept) noexcept;

// The automatic rule: a long, well-observed arc and a reduced chi-square
// above `reduced_chi2` or an along/cross ratio above `at_ct_ratio`.
bool auto_escalation_wanted(const AutoEscalationConfig& rule, std::span<const Observation> kept,
                            const ResidualSummary& six) noexcept;

// Whether the automatic choice keeps the nine-parameter fit: its reduced
// chi-square no worse, or, when both ratios are finite, its along/cross ratio
// no worse. Comparisons with NaN are false.
bool nine_parameters_kept(const ResidualSummary& six, const ResidualSummary& nine) noexcept;

// The second reason of the automatic rule, first bound: the six-parameter
// fit set aside more of its observations than noise explains at the base
// threshold of its rejection rule (never with rejection off). The escalation
// then counts only the rejections a force could explain against the same
// bound.
bool rejections_beyond_noise(const ResidualSummary& six, const RejectionConfig& rule) noexcept;

// How many of the rejected rows a missing force could explain: all but those
// that a kept row of the same night (within half a day) contradicts, their
// residual pairs differing by more than chi-square 27.63 (noise passes it with
// probability 1e-6) under the sum of their covariances; a force moves the
// observations of one night alike. The rows are in time order and follow the
// observations of `weights`; without one weight per row, every rejection.
std::uint64_t rejections_a_force_could_explain(std::span<const ResidualRow> rows,
                                               std::span<const WeightMatrix> weights);

// Whether the nine-parameter fit explains what the six-parameter one
// rejected, both judged on all observations by the same yardstick: beyond the
// rule's base threshold it leaves fewer observations, by more than noise
// explains, the observations it brings within that threshold lie on more
// than one night, and its reduced chi-square over all of them (9 parameters
// against 6, no more non-finite values) is no worse. The rows follow the same
// observations in the same order, in time order.
bool nine_parameters_explain_rejections(std::span<const ResidualRow> six, std::span<const ResidualRow> nine,
                                        const RejectionConfig& rule);

// The fit that goes on to the assembly and its parameter count.
struct EscalationOutcome {
  ODResult result;
  std::uint64_t n_params = 6;
};

// What the escalation works on besides the six-parameter result; borrowed.
// `fit_config` is the configuration the six-parameter fits ended with.
struct EscalationContext {
  RetryContext inputs;  // the seed, its observations and the fit, as the retries have them
  const OdConfig& config;
  const OdConfig& fit_config;
};

// Why a determination tries nine parameters after its six-parameter fit.
enum class EscalationReason : std::uint8_t {
  None,
  Requested,       // `StateAndNonGrav`
  PoorStatistics,  // automatic: `auto_escalation_wanted`
  // Automatic, on a long well-observed arc whose fit is otherwise good and
  // keeps rows on three nights or more (two fix the orbit too loosely for
  // the other nights to show a force): more rejections than noise explains
  // (`rejections_beyond_noise`), and still more once those that their own
  // night contradicts are left out (`rejections_a_force_could_explain`),
  // against the same bound.
  UnexplainedRejections,
};

// The one selection rule: the reason the six-parameter result `six` calls
// for nine parameters under the configured solve-for, or none.
EscalationReason escalation_reason(const ODResult& six, const EscalationContext& context);

// Whether the nine-parameter fit answers the reason it is tried for: always
// when requested, `nine_parameters_kept` for poor statistics,
// `nine_parameters_explain_rejections` (on `rule`) for the rejections; never
// without a reason.
bool nine_parameters_answer(EscalationReason reason, const ODResult& six, const ODResult& nine,
                            const RejectionConfig& rule);

// Under `StateOnly` the six-parameter result with 6. Otherwise, when it
// escalates: the nine-parameter fit from the six-parameter orbit with its
// model (A1..A3 at 0 without one) under the caller's rejection, and the choice
// between the two (under `Auto`, by the rule of the reason that escalated:
// poor statistics, or rejections beyond noise). Under `Auto` a failed
// nine-parameter fit keeps the six-parameter result; under `StateAndNonGrav`
// it is `NonGravRecovery`.
std::expected<EscalationOutcome, DetermineError> non_grav_escalation(ODResult six, const EscalationContext& context);

// The escalation of a six-parameter fit that keeps a set of stages and sets
// the others outside its arc: the reason is judged as `non_grav_escalation`
// judges it, on the rows of the set alone (observations matched by their
// identifiers), and the nine-parameter fit runs along the set as its first
// stage and the stages left out after it, so that a stage it does not fit
// either stays outside the arc. A fit with no row outside its arc is
// `non_grav_escalation`'s.
std::expected<EscalationOutcome, DetermineError> non_grav_escalation_of_stage_set(ODResult six,
                                                                                  const EscalationContext& context);

// When the six-parameter fit itself failed: a force it lacks can leave every
// row beyond its rejection or no minimum near the start, so the nine-parameter
// fit starts from `start` instead (its model, or A1..A3 at 0), under
// `StateAndNonGrav` always and under `Auto` on a long, well-observed arc, for a
// failure of the fit rather than a refusal of its input. Its result with 9;
// when it fails too, `NonGravRecovery` naming that stage under
// `StateAndNonGrav`, else the six-parameter failure as `DifferentialCorrection`.
std::expected<EscalationOutcome, DetermineError> non_grav_escalation_from_start(const Orbits& start,
                                                                                 OdError six_failure,
                                                                                 const EscalationContext& context);

}  // namespace vornalis
