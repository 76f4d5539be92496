#include "vornalis/determine/determine_one.hpp"

#include <array>
#include <cmath>
#include <cstdint>
#include <numeric>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <variant>

#include "vornalis/core/internal_stop.hpp"
#include "vornalis/debiasing/debiasing.hpp"
#include "vornalis/determine/night_left_out.hpp"
#include "vornalis/determine/non_grav_escalation.hpp"
#include "vornalis/determine/outward_expansion_retry.hpp"
#include "vornalis/determine/radar_residuals.hpp"
#include "vornalis/determine/rival_fit.hpp"
#include "vornalis/observation/ordering.hpp"
#include "vornalis/od/differential_correction.hpp"
#include "vornalis/od/fitted_orbit_output.hpp"
#include "vornalis/observation/observers.hpp"
#include "vornalis/observation/residual_row.hpp"

namespace vornalis {

namespace {

constexpr std::uint8_t kReasonNoObserver = static_cast<std::uint8_t>(RejectionReason::UnsupportedObservatory);
constexpr std::uint8_t kReasonRadarMode = static_cast<std::uint8_t>(RejectionReason::RadarObservationsUnsupported);
constexpr std::uint8_t kReasonOccultation =
    static_cast<std::uint8_t>(RejectionReason::OccultationObservationsUnsupported);
// A Sun fit worse than this is tried about the Earth as well.
constexpr double kGeocentricRetryReducedChi2 = 100.0;

DetermineError fit_failed(OdError error) { return DetermineError{DetermineError::DifferentialCorrection{std::move(error)}}; }

// The time orders stop on a NaN date, so such an epoch is refused as a
// conversion failure naming the row's time text.
DetermineError nan_epoch(std::string text) {
  return DetermineError{DetermineError::ObservationConversion{TimeConversionError{std::move(text), "the epoch is not a number"}}};
}

bool any_nan_epoch(std::span<const Observation> observations) {
  for (const Observation& o : observations)
    if (std::isnan(o.epoch.mjd)) return true;
  return false;
}

// The first optical row whose epoch is NaN; only on the failure path, so each
// row is converted again on its own to find it.
std::expected<void, DetermineError> refuse_nan_epochs(const ConvertedObservations& converted,
                                                      std::span<const ObservationRow> rows) {
  if (!any_nan_epoch(converted.observations) && !any_nan_epoch(converted.rad_mode) &&
      !any_nan_epoch(converted.occ_mode))
    return {};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto one = observations_from_rows(rows.subspan(i, 1));
    if (one && (any_nan_epoch(one->observations) || any_nan_epoch(one->rad_mode) || any_nan_epoch(one->occ_mode)))
      return std::unexpected(nan_epoch(rows[i].obs_time));
  }
  return std::unexpected(nan_epoch(""));
}

// An initial orbit of every row that failed or that the seed's gate refused
// as unphysical: one bad night may be the cause.
bool initial_orbit_refused(const DetermineError& error) {
  if (std::holds_alternative<DetermineError::Iod>(error.value)) return true;
  const auto* fit = std::get_if<DetermineError::DifferentialCorrection>(&error.value);
  return fit != nullptr && std::holds_alternative<OdError::PathologicalIOD>(fit->error.value);
}

struct RadarSet {
  std::vector<Observation> observations;
  RadarInputs inputs;
};

std::expected<RadarSet, DetermineError> convert_radar(std::span<const RadarObservationRow> rows) {
  RadarSet out;
  out.observations.reserve(rows.size());
  for (const RadarObservationRow& row : rows) {
    auto converted = observation_from_radar_row(row);
    if (!converted) return std::unexpected(DetermineError{DetermineError::ObservationConversion{std::move(converted.error())}});
    out.observations.push_back(std::move(*converted));
  }
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (std::isnan(out.observations[i].epoch.mjd)) return std::unexpected(nan_epoch(rows[i].obs_time));
  auto inputs = radar_inputs_from_radar_observations(out.observations);
  if (!inputs) return std::unexpected(fit_failed(std::move(inputs.error())));
  out.inputs = std::move(*inputs);
  return out;
}

// The kept fit with the rows of every observation that did not enter it, in
// time order when any was added, the summary then recomputed; the orbit last
// put in the representation asked for.
std::expected<DetermineResult, DetermineError> assemble(
    EscalationOutcome kept, const ObserverSet& observed, const ConvertedObservations& converted,
    const RadarSet& radar, SeedChoice seed, const EphemerisData& ephemeris, const OdConfig& config,
    const OdConfig& fit_config, const determine_detail::DetermineStages& stages) {
  ODResult& result = kept.result;
  attach_fitted_non_grav(result.orbit.non_grav(), result.covariance_9x9);
  std::vector<ResidualRow> radar_rows;
  if (!radar.observations.empty()) {
    auto rows = determine_detail::evaluate_radar_residuals(result.orbit, radar.observations, radar.inputs,
                                                           result.covariance, ephemeris, fit_config,
                                                           stages.predict_radar);
    if (!rows) return std::unexpected(std::move(rows.error()));
    radar_rows = std::move(*rows);
  }
  const std::size_t appended =
      observed.dropped.size() + converted.rad_mode.size() + radar_rows.size() + converted.occ_mode.size();
  if (appended > 0) {
    result.residuals.reserve(result.residuals.size() + appended);
    for (const Observation& o : observed.dropped)
      result.residuals.push_back(residual_row_for_observation(o, kReasonNoObserver));
    for (const Observation& o : converted.rad_mode)
      result.residuals.push_back(residual_row_for_observation(o, kReasonRadarMode));
    for (ResidualRow& row : radar_rows) result.residuals.push_back(std::move(row));
    for (const Observation& o : converted.occ_mode)
      result.residuals.push_back(residual_row_for_observation(o, kReasonOccultation));
    sort_residual_rows(result.residuals);
    result.summary = summarize_residuals(result.residuals, kept.n_params);
  }
  // Every fit of the pipeline works in Cartesian elements, since a fit
  // starts from Cartesian orbits only and later stages refit from earlier
  // results; the representation asked for is applied once, here.
  if (config.output_representation != Representation::Cartesian) {
    auto expressed = output_orbit_transform(std::move(result), config.output_representation, ephemeris.gm_table());
    if (!expressed) return std::unexpected(fit_failed(std::move(expressed.error())));
    kept.result = std::move(*expressed);
  }
  return DetermineResult{std::move(kept.result), std::move(seed.seed), observed.failed_codes};
}

// The fits of one determination from its seed: the inputs that every step
// reads, what each step leaves for the next, and the budget the rescues
// spend. The steps run in the order of `kFitSteps`, each on this one record;
// an answer of a rescue replaces the standing fit only by `better_answer`.
struct FitRecord {
  FitRecord(const SeedChoice& seed_choice, std::span<const Observation> kept, std::span<const Observer> kept_observers,
            const RadarSet& radar_set, const EphemerisData& data, const determine_detail::DetermineStages& stage_calls,
            const OdConfig& caller_config, OdConfig six_parameter_config, RescueBudget spent)
      : seed(seed_choice), radar(radar_set), stages(stage_calls), config(caller_config),
        fit_config(std::move(six_parameter_config)), budget(spent),
        optical{seed.seed, kept, kept_observers, seed.orbit, data, no_radar, stages.fit, &budget},
        inputs{seed.seed, kept, kept_observers, seed.orbit, data, radar.inputs, stages.fit, &budget},
        escalation{inputs, config, fit_config} {}

  const SeedChoice& seed;
  const RadarSet& radar;
  const determine_detail::DetermineStages& stages;
  const OdConfig& config;  // the caller's
  OdConfig fit_config;     // six parameters, Cartesian; a retry may raise its tier
  RescueBudget budget;
  const RadarInputs no_radar;
  // The inputs of a fit from the seed: optical rows alone, and every row.
  const RetryContext optical;
  const RetryContext inputs;
  // What the escalation takes: every row, the caller's configuration and the
  // fit configuration as the six-parameter fits leave it.
  const EscalationContext escalation;
  // The orbit the fits of every row start from: the seed's, or the optical
  // pre-fit's where there is one.
  const Orbits* start = &seed.orbit;
  std::optional<Orbits> optical_orbit;
  std::expected<ODResult, OdError> six;
  SeedExpansion retried;
  LargestStageSet stage_set;
  std::expected<EscalationOutcome, DetermineError> outcome;
  // The initial orbit the answer came from where a rescue started from
  // another one than the seed: the one a determination reports.
  std::optional<SeedChoice> answer_seed;

  // The inputs of a fit of every row from the start orbit.
  RetryContext from_start() const { return inputs.from_seed(seed.seed, *start); }
};

using FitStep = void (*)(FitRecord&);

// With radar, an optical-only fit first: radar alone pulls a poor seed along
// the line of sight, and the optical orbit is the better start.
void optical_pre_fit(FitRecord& r) {
  if (r.radar.observations.empty()) return;
  auto optical = r.optical.fit_from(r.seed.orbit, r.fit_config);
  if (!optical) optical = outward_expansion_retry_with_copy(r.optical, r.fit_config, std::move(optical.error()));
  if (!optical) return;
  r.optical_orbit = std::move(optical->orbit);
  r.start = &*r.optical_orbit;
}

// The six-parameter fit of every row.
void fit_every_row(FitRecord& r) { r.six = r.inputs.fit_from(*r.start, r.fit_config); }

// The seed's rival initial orbit, fitted alike.
void rival(FitRecord& r) {
  if (auto answer = rival_fit(r.inputs, r.fit_config); answer && better_answer(*answer, r.six)) r.six = std::move(*answer);
}

// A failed fit from an initial orbit, again along its outward-expansion
// schedule.
void expansion_retry(FitRecord& r) {
  if (r.six) return;
  r.six = outward_expansion_retry(r.from_start(), r.fit_config, std::move(r.six.error()), &r.retried);
}

// State only: the largest set of stages that fit one orbit together.
void stage_search(FitRecord& r) {
  if (r.config.solve_for != SolveForParams::StateOnly) return;
  r.stage_set = keep_largest_fitting_stage_set(r.from_start(), r.stages.iod, r.fit_config, r.six, &r.retried);
  if (r.stage_set.seed) r.answer_seed = std::move(r.stage_set.seed);
}

// Nine parameters where asked for or needed; from the start orbit where the
// six-parameter fit failed.
void escalate(FitRecord& r) {
  r.outcome = r.six ? non_grav_escalation(std::move(*r.six), r.escalation)
                    : non_grav_escalation_from_start(*r.start, r.six.error(), r.escalation);
}

// The stages of an arc that a force bends fit one orbit only apart, and
// their largest set would hide the force. Asked for, the nine-parameter fit
// answers for them; allowed, the search waits for the nine-parameter fit of
// every stage that the automatic choice makes, and runs only where neither
// that nor the six-parameter fit keeps rows that fit, or where neither
// converges; the nine parameters are then tried on the set it keeps as the
// automatic choice tries them on every stage.
void stage_search_after_escalation(FitRecord& r) {
  if (r.config.solve_for != SolveForParams::Auto || !(r.outcome ? may_miss_a_larger_set(r.outcome->result) : !r.six))
    return;
  std::expected<ODResult, OdError> standing = r.outcome ? std::move(r.outcome->result) : std::move(r.six);
  r.stage_set = keep_largest_fitting_stage_set(r.from_start(), r.stages.iod, r.fit_config, standing, &r.retried);
  if (r.stage_set.seed) r.answer_seed = std::move(r.stage_set.seed);
  if (r.stage_set.replaced)
    r.outcome = non_grav_escalation_of_stage_set(std::move(*standing), r.escalation);
  else if (r.outcome)
    r.outcome->result = std::move(*standing);
}

// A fit still failed for want of a start near the minimum, from the initial
// orbits of the rows without one night each; the escalation then judges the
// answer as it judges every six-parameter fit. About the Earth a failure
// stands, as it does for the stage search.
void start_without_a_night(FitRecord& r) {
  if (r.outcome || r.config.origin == Origin::Earth) return;
  const auto* failed = std::get_if<DetermineError::DifferentialCorrection>(&r.outcome.error().value);
  if (failed == nullptr || !stage_may_be_excluded(failed->error)) return;
  auto answer = fit_with_a_night_left_out(r.inputs, r.stages.iod, r.fit_config);
  if (!answer) return;
  r.answer_seed = std::move(answer->seed);
  r.outcome = non_grav_escalation(std::move(answer->fit), r.escalation);
}

// The fits of a determination, in order: each step reads the record and
// leaves its answer there for the next. Beside each step, the file where its
// work lives (a fit itself is `differential_correction`, in
// od/differential_correction.cpp, its rejection in od/fit_with_rejection.cpp).
constexpr std::array<FitStep, 8> kFitSteps{
    optical_pre_fit,                // the fit of the optical rows: od/differential_correction.cpp
    fit_every_row,                  // od/differential_correction.cpp
    rival,                          // rival_fit.cpp
    expansion_retry,                // outward_expansion_retry.cpp
    stage_search,                   // outward_expansion_retry.cpp (`keep_largest_fitting_stage_set`)
    escalate,                       // non_grav_escalation.cpp
    stage_search_after_escalation,  // outward_expansion_retry.cpp, then non_grav_escalation.cpp
    start_without_a_night,          // night_left_out.cpp, then non_grav_escalation.cpp
};

std::expected<DetermineResult, DetermineError> determine_at_origin(DetermineInput input, const Orbits* supplied,
                                                                   const EphemerisData& ephemeris,
                                                                   const OdConfig& config,
                                                                   const determine_detail::DetermineStages& stages) {
  auto radar = convert_radar(input.radar);
  if (!radar) return std::unexpected(std::move(radar.error()));

  auto converted = observations_from_rows(input.optical);
  if (!converted) return std::unexpected(DetermineError{DetermineError::ObservationConversion{std::move(converted.error())}});
  if (auto refused = refuse_nan_epochs(*converted, input.optical); !refused)
    return std::unexpected(std::move(refused.error()));

  std::vector<Observation> debiased = converted->observations;
  if (config.debiasing) (void)debias_observations(*config.debiasing, debiased);
  ObserverSet observed = observers_for_observations(debiased, ephemeris);
  debiased.clear();
  order_observations_by_epoch(observed.observations, observed.observers);
  if (auto duplicates = check_duplicate_obs_ids(observed.observations); !duplicates)
    return std::unexpected(std::move(duplicates.error()));
  const std::span<const Observation> kept(observed.observations);
  const std::span<const Observer> observers(observed.observers);

  RescueBudget budget;
  auto seed = determine_detail::choose_seed(supplied, kept, observers, ephemeris, config, stages.iod);
  // The error of a refused initial orbit stands where the rescue's answer
  // fails too: it names the first cause.
  std::optional<DetermineError> refused;
  if (!seed && initial_orbit_refused(seed.error()) && config.origin != Origin::Earth) {
    if (auto other = initial_orbit_without_a_night(kept, observers, ephemeris, stages.iod, config, budget)) {
      refused = std::move(seed.error());
      seed = std::move(*other);
    }
  }
  if (!seed) return std::unexpected(std::move(seed.error()));

  OdConfig fit_config = config;
  fit_config.solve_for = SolveForParams::StateOnly;
  fit_config.output_representation = Representation::Cartesian;
  if (config.auto_force_model) {
    auto tier = automatic_force_model(*seed, config.force_model, ephemeris);
    if (!tier) return std::unexpected(std::move(tier.error()));
    fit_config.force_model = *tier;
  }

  FitRecord record(*seed, kept, observers, *radar, ephemeris, stages, config, std::move(fit_config), budget);
  for (const FitStep step : kFitSteps) step(record);
  if (!record.outcome && refused) return std::unexpected(std::move(*refused));
  if (!record.outcome) {
    auto* failed = std::get_if<DetermineError::DifferentialCorrection>(&record.outcome.error().value);
    if (failed != nullptr && record.budget.ran_out) failed->rescues_capped_at = record.budget.spent;
    return std::unexpected(std::move(record.outcome.error()));
  }
  // The seed a determination reports is the initial orbit its fit came from.
  if (record.answer_seed) *seed = std::move(*record.answer_seed);
  if (record.budget.ran_out)
    record.outcome->result.pipeline_annotation = PipelineAnnotation{record.budget.spent};
  return assemble(std::move(*record.outcome), observed, *converted, *radar, std::move(*seed), ephemeris, config,
                  record.fit_config, stages);
}

// Where the rows each fit keeps fit its orbit, the fit that keeps more of
// them wins. The sums below run over every row, those set aside with a stage
// the fit left out included: a moved opposition's chi-squares (some 1e9 in
// sum) differ between two orbits by more than all the kept rows' together,
// and alone they would choose the fit that keeps fewer. Otherwise the Earth
// fit wins when fewer of the common observations have a non-finite
// chi-square, or as many and a strictly smaller finite sum.
bool earth_fit_wins(const ODResult& sun, const ODResult& earth) {
  if (kept_rows_fit(sun) && kept_rows_fit(earth) && sun.summary.num_selected != earth.summary.num_selected)
    return earth.summary.num_selected > sun.summary.num_selected;
  std::unordered_map<std::string_view, double> sun_chi2;
  sun_chi2.reserve(sun.residuals.size());
  for (const ResidualRow& row : sun.residuals) sun_chi2[row.obs_id] = row.chi2;
  std::uint64_t sun_bad = 0, earth_bad = 0;
  double sun_sum = 0.0, earth_sum = 0.0;
  for (const ResidualRow& row : earth.residuals) {
    const auto found = sun_chi2.find(row.obs_id);
    if (found == sun_chi2.end()) continue;
    if (std::isfinite(row.chi2)) earth_sum += row.chi2; else ++earth_bad;
    if (std::isfinite(found->second)) sun_sum += found->second; else ++sun_bad;
  }
  return earth_bad < sun_bad || (earth_bad == sun_bad && earth_sum < sun_sum);
}

}  // namespace

void order_observations_by_epoch(std::vector<Observation>& observations, std::vector<Observer>& observers) {
  if (observations.size() != observers.size()) internal_stop("one observer per observation expected");
  std::vector<std::uint64_t> order(observations.size());
  std::iota(order.begin(), order.end(), std::uint64_t{0});
  sort_observation_positions_by_tdb(order, observations);
  bool identity = true;
  for (std::size_t i = 0; i < order.size() && identity; ++i) identity = order[i] == i;
  if (identity) return;
  std::vector<Observation> sorted_observations;
  std::vector<Observer> sorted_observers;
  sorted_observations.reserve(order.size());
  sorted_observers.reserve(order.size());
  for (const std::uint64_t i : order) {
    sorted_observations.push_back(std::move(observations[i]));
    sorted_observers.push_back(std::move(observers[i]));
  }
  observations = std::move(sorted_observations);
  observers = std::move(sorted_observers);
}

std::expected<void, DetermineError> check_duplicate_obs_ids(std::span<const Observation> observations) {
  OdError::DuplicateObsIds repeats = repeated_rows(observations);
  if (repeats.empty()) return {};
  return std::unexpected(DetermineError{std::move(repeats)});
}

const determine_detail::DetermineStages& determine_detail::real_determine_stages() {
  static const DetermineStages stages{initial_orbit_determination, differential_correction, generate_radar};
  return stages;
}

std::expected<DetermineResult, DetermineError> determine_detail::determine_one(DetermineInput input,
                                                                               const Orbits* supplied,
                                                                               const EphemerisData& ephemeris,
                                                                               const OdConfig& config,
                                                                               const DetermineStages& stages) {
  if (input.optical.empty() && !input.radar.empty())
    return std::unexpected(DetermineError{DetermineError::RadarOnly{input.radar.size()}});
  if (!config.origin) return determine_auto_origin(std::move(input), supplied, ephemeris, config, stages);
  return determine_at_origin(std::move(input), supplied, ephemeris, config, stages);
}

std::expected<DetermineResult, DetermineError> determine_detail::determine_auto_origin(
    DetermineInput input, const Orbits* supplied, const EphemerisData& ephemeris, const OdConfig& config,
    const DetermineStages& stages) {
  OdConfig sun_config = config;
  sun_config.origin = Origin::Sun;
  auto sun = determine_one(input, supplied, ephemeris, sun_config, stages);
  if (sun && !has_outside_arc_row(sun->od_result) &&
      !(sun->od_result.acceptability.reduced_chi2_value > kGeocentricRetryReducedChi2))
    return sun;

  OdConfig earth_config = config;
  earth_config.origin = Origin::Earth;
  auto earth = determine_one(std::move(input), supplied, ephemeris, earth_config, stages);
  if (!earth) return sun;
  if (!sun) return earth;
  if (earth_fit_wins(sun->od_result, earth->od_result)) return earth;
  return sun;
}

std::expected<DetermineResult, DetermineError> determine_one(DetermineInput input, const Orbits* supplied,
                                                             const EphemerisData& ephemeris, const OdConfig& config) {
  return determine_detail::determine_one(std::move(input), supplied, ephemeris, config,
                                         determine_detail::real_determine_stages());
}

std::expected<DetermineResult, DetermineError> determine_auto_origin(DetermineInput input, const Orbits* supplied,
                                                                     const EphemerisData& ephemeris,
                                                                     const OdConfig& config) {
  return determine_detail::determine_auto_origin(std::move(input), supplied, ephemeris, config,
                                                 determine_detail::real_determine_stages());
}

}  // namespace vornalis
