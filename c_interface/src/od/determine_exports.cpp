// Orbit determination behind the C interface: the whole pipeline for the
// observed objects (vornalis_determine), the residuals of a given orbit
// (vornalis_evaluate), its differential correction (vornalis_refine), and the
// free exports of their result records.
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "od/observation_records.hpp"
#include "od/od_config_record.hpp"
#include "od/od_result_record.hpp"
#include "vornalis.h"
#include "vornalis/determine/determine_all.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/prepare_observations.hpp"
#include "vornalis/od/refine_orbit.hpp"

namespace vornalis::capi {
namespace {

// What evaluation and refinement read from their arguments, converted.
struct GivenOrbitInputs {
  std::vector<ObservationRow> rows;
  Orbits orbit;
  OdConfig config;
};

// Converts the observations, then the orbit, then the configuration, and returns the first error,
// so with several bad arguments the message names the earliest in that order. Evaluation and
// refinement share it and therefore refuse the same inputs.
std::expected<GivenOrbitInputs, std::string> given_orbit_inputs(const VornalisOrbit& orbit,
                                                                const VornalisObservation* observations,
                                                                std::size_t num_observations,
                                                                const VornalisOdConfig& config,
                                                                const EphemerisData& data) {
  auto rows = observations_from_c(observations, num_observations);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto batch = single_orbit_from_c(orbit, "orbit_0", &data);
  if (!batch) return std::unexpected(std::move(batch.error()));
  auto converted = od_config_from_c(config);
  if (!converted) return std::unexpected(std::move(converted.error()));
  return GivenOrbitInputs{std::move(*rows), std::move(*batch), std::move(*converted)};
}

// The initial orbits keyed by object: the k-th orbit takes the k-th distinct
// key of the optical rows in order of first appearance, or "orbit_k" beyond
// them; a later orbit under the same key replaces an earlier one.
//
// NOTE: rows without perm_id, prov_id and trk_sub join no object, so they
// give no key either; an orbit keyed by a made-up "unknown" could only go
// unused.
std::expected<InitialOrbitMap, std::string> initial_orbits_from_c(std::span<const VornalisOrbit> records,
                                                                  std::span<const ObservationRow> rows,
                                                                  const EphemerisData& data) {
  // The keys are views into the rows, so rows must stay in place until the map is built. The map
  // itself owns string copies.
  std::vector<std::string_view> keys;
  std::unordered_set<std::string_view> seen;
  for (const ObservationRow& row : rows) {
    // Keys beyond the number of orbits would go unused, so the scan stops once each orbit has one.
    if (keys.size() >= records.size()) break;
    const auto key = object_key(row);
    // insert reports true only for a key not seen before, which keeps the order of first
    // appearance. Rows of A, B, A with three orbits give the keys A and B, and the third orbit
    // falls back to "orbit_2".
    if (key && seen.insert(*key).second) keys.push_back(*key);
  }
  InitialOrbitMap map;
  for (std::size_t k = 0; k < records.size(); ++k) {
    std::string key = k < keys.size() ? std::string(keys[k]) : fmt::format("orbit_{}", k);
    // The key is handed to the conversion as well, so it must be used here before it is moved into
    // the map below.
    auto batch = single_orbit_from_c(records[k], key, &data);
    if (!batch) return std::unexpected(fmt::format("initial orbit {}: {}", k, batch.error()));
    // The keys from the rows are distinct, so a replacement needs an object whose own key looks
    // like a fallback. With three orbits and the object keys "orbit_2" and B, the third orbit also
    // becomes "orbit_2" and replaces the first.
    map.insert_or_assign(std::move(key), std::move(*batch));
  }
  return map;
}

// NOTE: the result record holds a Cartesian orbit only. Another
// representation is refused before any work, not when the record is written
// after the whole fit.
std::optional<std::string> output_representation_refusal(const OdConfig& config) {
  // No value means the configuration is accepted; otherwise the value is the message to store.
  if (config.output_representation == Representation::Cartesian) return std::nullopt;
  return fmt::format(
      "unsupported output_representation = {} (the result record holds a Cartesian orbit: expected 0)",
      static_cast<int>(config.output_representation));
}

}  // namespace
}  // namespace vornalis::capi

extern "C" {

// Converts all the arguments, runs the pipeline for each object, and writes a single fit to out,
// however many objects the observations cover. Argument errors return kBadArgument before any
// fitting starts, and a run without a usable fit returns kNoResult.
int32_t vornalis_determine(const VornalisContext* context, const VornalisObservation* observations,
                           size_t num_observations, const VornalisRadarObservation* radar, size_t num_radar,
                           const VornalisOrbit* initial_orbits, size_t num_initial_orbits,
                           const VornalisOdConfig* config, VornalisOdResult* out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_determine", kInternalStop, [&]() -> std::int32_t {
    // The radar and initial orbit pointers are left out here because they may be null when their
    // counts are 0. The observations pointer may not be, even for a call with radar alone.
    if (context == nullptr || observations == nullptr || config == nullptr || out == nullptr)
      return fail(kBadArgument, "null pointer argument");
    // NOTE: a call without a single record is a bad argument, not a failed
    // computation ("produced no results"), which would say that the
    // observations were unusable.
    if (num_observations == 0 && num_radar == 0) return fail(kBadArgument, "no observations");
    // Not const, because the rows are moved into determine_all further down.
    auto rows = observations_from_c(observations, num_observations);
    if (!rows) return fail(kBadArgument, rows.error());
    std::vector<RadarObservationRow> radar_rows;
    if (num_radar > 0) {
      if (radar == nullptr) return fail(kBadArgument, "radar pointer is null but num_radar > 0");
      auto converted = radar_observations_from_c(radar, num_radar);
      if (!converted) return fail(kBadArgument, converted.error());
      radar_rows = std::move(*converted);
    }
    const auto od_config = od_config_from_c(*config);
    if (!od_config) return fail(kBadArgument, od_config.error());
    if (auto refused = output_representation_refusal(*od_config)) return fail(kBadArgument, *refused);
    // Stays empty when no orbits are supplied, which determine_all then receives as a null map
    // pointer and not as an empty map.
    std::optional<InitialOrbitMap> initial;
    if (num_initial_orbits > 0) {
      if (initial_orbits == nullptr)
        return fail(kBadArgument, "initial_orbits pointer is null but num_initial_orbits > 0");
      // The orbits are matched to objects through the optical rows, so this has to run before the
      // rows are moved away. Objects with radar data alone add no key.
      auto map = initial_orbits_from_c(std::span(initial_orbits, num_initial_orbits), *rows, context->data);
      if (!map) return fail(kBadArgument, map.error());
      initial = std::move(*map);
    }

    // Adapts determine_one to the signature that determine_all calls. The group arrives by value,
    // so its optical and radar rows can be moved on without a copy.
    auto one = [](ObjectGroup group, const Orbits* supplied, const EphemerisData& data, const OdConfig& c) {
      return determine_one(DetermineInput{std::move(group.optical), std::move(group.radar)}, supplied, data, c);
    };
    // rows and radar_rows are moved from here on and must not be read again.
    const auto outcomes = determine_all<DetermineResult>(std::move(*rows), std::move(radar_rows),
                                                         initial ? &*initial : nullptr, context->data, *od_config,
                                                         DetermineOneRef<DetermineResult>(one));
    // This test also protects the fallback below, which dereferences the first result.
    if (outcomes.results.empty()) return fail(kNoResult, "orbit determination produced no results");
    // The first acceptable fit in key order, else the first object's fit.
    const auto& results = outcomes.results;
    // A result can be an error, so r is tested before its fit is read.
    auto chosen = std::find_if(results.begin(), results.end(),
                               [](const auto& r) { return r && r->od_result.acceptability.fit_acceptable; });
    // The fallback takes the first entry whatever it holds. Results of unacceptable, acceptable
    // give the second; error, unacceptable give the first, and the call then returns that error.
    if (chosen == results.end()) chosen = results.begin();
    if (!*chosen) return fail(kNoResult, "orbit determination failed: " + chosen->error().message());
    return od_result_to_c((*chosen)->od_result, *out);
  });
}

// Computes the residuals of the orbit as given, without correcting it. Since the output carries no
// orbit, the output representation is not checked here, unlike in the other two computations.
int32_t vornalis_evaluate(const VornalisContext* context, const VornalisOrbit* orbit,
                          const VornalisObservation* observations, size_t num_observations,
                          const VornalisOdConfig* config, VornalisEvaluateResult* out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_evaluate", kInternalStop, [&]() -> std::int32_t {
    if (context == nullptr || orbit == nullptr || observations == nullptr || config == nullptr || out == nullptr)
      return fail(kBadArgument, "null pointer argument");
    auto inputs = given_orbit_inputs(*orbit, observations, num_observations, *config, context->data);
    if (!inputs) return fail(kBadArgument, inputs.error());
    // Preparation separates the usable observations, with their observers, from the excluded ones.
    // The excluded rows are kept because they are added back to the output later.
    const auto prepared = prepare_observations(inputs->rows, context->data, inputs->config.debiasing);
    if (!prepared) return fail(kNoResult, "evaluate failed: " + prepared.error().message());
    auto evaluated = evaluate_residuals(inputs->orbit, prepared->observations, prepared->observers, context->data,
                                        inputs->config);
    if (!evaluated) return fail(kNoResult, "evaluate failed: " + evaluated.error().message());
    // The excluded rows join the evaluated ones, and the summary is taken from the combined set,
    // so the rows and the summary written below describe the same observations.
    const EvaluatedRows all =
        complete_residual_rows(std::move(*evaluated), prepared->excluded, kEvaluationFittedParameters);
    // The rows are allocated before out is touched, so a failed allocation leaves the caller's
    // record unchanged.
    const auto rows = residual_rows_to_c(all.rows);
    if (!rows) return fail(kAllocationFailed, "allocation failed for residuals array");
    // The array now belongs to the caller and goes back through vornalis_evaluate_result_free. An
    // array already held by out is overwritten and not freed, so a record must be released before
    // it is reused.
    out->residuals = rows->rows;
    out->n_residuals = rows->count;
    out->summary = summary_to_c(all.summary);
    return kOk;
  });
}

// Corrects the given orbit against the observations and writes the fit to out. Bad arguments,
// including an output representation the record cannot hold, return kBadArgument before any
// observation is prepared; failures of preparation or of the fit return kNoResult.
int32_t vornalis_refine(const VornalisContext* context, const VornalisOrbit* orbit,
                        const VornalisObservation* observations, size_t num_observations,
                        const VornalisOdConfig* config, VornalisOdResult* out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_refine", kInternalStop, [&]() -> std::int32_t {
    if (context == nullptr || orbit == nullptr || observations == nullptr || config == nullptr || out == nullptr)
      return fail(kBadArgument, "null pointer argument");
    auto inputs = given_orbit_inputs(*orbit, observations, num_observations, *config, context->data);
    if (!inputs) return fail(kBadArgument, inputs.error());
    if (auto refused = output_representation_refusal(inputs->config)) return fail(kBadArgument, *refused);
    const auto prepared = prepare_observations(inputs->rows, context->data, inputs->config.debiasing);
    if (!prepared) return fail(kNoResult, "refine failed: " + prepared.error().message());
    auto fit = refine_orbit(inputs->orbit, prepared->observations, prepared->observers, context->data, inputs->config);
    if (!fit) return fail(kNoResult, "refine failed: " + fit.error().message());
    // Without excluded observations, the residuals and summary of the fit already cover every row
    // and stand as they are.
    if (!prepared->excluded.empty()) {
      // The count the fit itself reports: what was fitted, not what was asked.
      const std::uint64_t n_params = fit->solve_for_used == SolveForParams::StateAndNonGrav ? 9 : 6;
      // The parameter count goes in with the rows because the summary is rebuilt here: 9 when the
      // fit solved for the non-gravitational parameters too, 6 for the state alone. The residuals
      // are moved out of the fit, so both fields must be assigned again before the fit is
      // converted.
      EvaluatedRows all = complete_residual_rows(EvaluatedRows{std::move(fit->residuals), fit->summary},
                                                 prepared->excluded, n_params);
      fit->residuals = std::move(all.rows);
      fit->summary = all.summary;
    }
    // The conversion's own status is the status of the call, so a failure to write the record
    // reaches the caller.
    return od_result_to_c(*fit, *out);
  });
}

// Null is accepted here because release_od_result takes a reference and could not be called with
// it.
void vornalis_od_result_free(VornalisOdResult* result) {
  if (result == nullptr) return;
  vornalis::capi::release_od_result(*result);
}

// vornalis_evaluate writes the record only on success. A record that is freed whatever the outcome
// must therefore be zeroed before the call, or a failure would leave an indeterminate pointer
// here.
void vornalis_evaluate_result_free(VornalisEvaluateResult* result) {
  if (result == nullptr) return;
  vornalis::capi::release_residual_rows(result->residuals, result->n_residuals);
}

}  // extern "C"
