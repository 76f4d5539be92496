/*
 * Runs the engine's orbit determination, refinement, evaluation and session calls, and copies
 * their results into module records. A call first turns the options into a C configuration whose
 * pointers lead into a holder, and any given orbits into C orbits backed by kept strings; both
 * must stay alive until the export returns. Results arrive in zero-filled C structs, are copied in
 * full, and have their engine arrays freed by a guard that is set up only after a successful
 * return code. Session calls use the configuration given at creation, so they take no options of
 * their own.
 */
#include "native/orbit_determination.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <utility>

#include "native/orbit_batch.hpp"

namespace vornalis::py {
namespace {

// An empty optical side is null, which the exports read as a missing
// argument; no rows is what the caller gave, and the exports tell what that
// means (a session without observations, "no observations" to determine).
const VornalisObservation* optical_rows(std::span<const VornalisObservation> rows) {
  // Static, so the pointer stays valid after the return. The callers pass the span's real size
  // beside it, so the count is still 0.
  static const VornalisObservation kNoObservation{};
  return rows.empty() ? &kNoObservation : rows.data();
}

constexpr double kOdNaN = std::numeric_limits<double>::quiet_NaN();

VornalisWeightingLayer layer_to_c(const WeightingLayerOptions& layer) {
  // Zero-filling matters because each branch sets only the fields of its own kind.
  VornalisWeightingLayer c{};
  if (layer.kind == WeightingLayerOptions::Kind::ObservatoryRule) {
    c.kind = VORNALIS_WEIGHTING_LAYER_OBSERVATORY_RULE;
    // The copy is limited to the size of the field, and a shorter code is followed by the zeros
    // from the initialisation.
    std::memcpy(c.obs_code, layer.obs_code.data(), std::min(layer.obs_code.size(), sizeof c.obs_code));
    c.sigma_ra_arcsec = layer.sigma_ra_arcsec;
    c.sigma_dec_arcsec = layer.sigma_dec_arcsec;
    // NaN stands for an open end of the time window, since 0.0 would be a real epoch.
    c.start_epoch_mjd_tdb = layer.start_epoch_mjd_tdb.value_or(kOdNaN);
    c.end_epoch_mjd_tdb = layer.end_epoch_mjd_tdb.value_or(kOdNaN);
    c.scale = layer.scale;
    c.max_gap_days = 0.0;
  } else {
    c.kind = VORNALIS_WEIGHTING_LAYER_NIGHTLY_DEWEIGHTING;
    // This kind has no time window, so both ends are set to NaN explicitly; the zeros from the
    // initialisation would read as epochs.
    c.start_epoch_mjd_tdb = kOdNaN;
    c.end_epoch_mjd_tdb = kOdNaN;
    c.max_gap_days = layer.max_gap_days;
  }
  return c;
}

// Merges null and empty, for record fields that have no absent state.
std::string lossy_or_empty(const char* text) { return text == nullptr ? std::string() : utf8_lossy(text); }

StationBiasRecord station_bias_from_c(const VornalisStationBias& b) {
  StationBiasRecord out;
  out.code = lossy_or_empty(b.obs_code);
  out.n_obs = b.n_obs;
  out.ra_arcsec = b.ra_arcsec;
  out.sigma_ra_arcsec = b.sigma_ra_arcsec;
  out.dec_arcsec = b.dec_arcsec;
  out.sigma_dec_arcsec = b.sigma_dec_arcsec;
  // The two timing values are set together or not at all.
  if (b.has_timing != 0) {
    out.timing_sec = b.timing_sec;
    out.sigma_timing_sec = b.sigma_timing_sec;
  }
  out.significance = b.significance;
  return out;
}

// Codes past the last word read as the last word.
std::uint32_t clamp_code(std::uint32_t code, std::uint32_t last) { return std::min(code, last); }

// Frees the engine's arrays of a fit on every path out of a call.
struct OdResultArrays {
  VornalisOdResult* result;
  ~OdResultArrays() { vornalis_od_result_free(result); }
};

}  // namespace

// Fills `holder.record` from the options, keeping the lists and the path in the holder because the
// C record only points at them. The holder must therefore outlive the export that reads the
// record, and its vectors must not change in between. It can be refilled: the record is reset and
// every backing member is cleared before use.
void od_config_to_c(const OdOptions& o, OdConfigHolder& holder) {
  VornalisOdConfig& c = holder.record;
  c = VornalisOdConfig{};
  c.force_model = o.force_model;
  c.epsilon = o.epsilon;
  c.max_light_time_iterations = o.max_light_time_iterations;
  c.num_threads = o.num_threads;
  c.frame = o.frame;

  c.weighting.enabled = o.weighting.enabled ? 1 : 0;
  c.weighting.preset = o.weighting.preset;
  c.weighting.default_sigma_arcsec = o.weighting.default_sigma_arcsec;
  // -1 tells the engine that no policy was chosen.
  c.weighting.sigma_policy = o.weighting.sigma_policy.value_or(-1);
  holder.layers.clear();
  for (const WeightingLayerOptions& layer : o.weighting.layers) holder.layers.push_back(layer_to_c(layer));
  // The pointer is taken only after the last layer was added, because a growing vector may move
  // its elements. An empty list is sent as null with count 0.
  c.weighting.additional_layers = holder.layers.empty() ? nullptr : holder.layers.data();
  c.weighting.n_additional_layers = holder.layers.size();

  c.debiasing.enabled = o.debiasing_enabled ? 1 : 0;
  c.debiasing.table_id = VORNALIS_DEBIAS_TABLE_EFCC2020;
  c.debiasing.resolution = o.debiasing_resolution;
  holder.bias_dat_path.reset();
  // A path with an inner NUL cannot be passed as a C string; it is left out, and the record gets a
  // null path as if none had been given.
  if (o.bias_dat_path && o.bias_dat_path->find('\0') == std::string::npos)
    holder.bias_dat_path = make_c_string(*o.bias_dat_path);
  c.debiasing.bias_dat_path = holder.bias_dat_path ? holder.bias_dat_path->get() : nullptr;

  holder.excluded_perturbers_naif.clear();
  for (const OriginCode& code : o.excluded_perturbers) holder.excluded_perturbers_naif.push_back(code.naif_id());
  c.n_excluded_perturbers = holder.excluded_perturbers_naif.size();
  // As with the layers, the address is read after the list is complete.
  c.excluded_perturbers_naif =
      holder.excluded_perturbers_naif.empty() ? nullptr : holder.excluded_perturbers_naif.data();

  // Policy 1 goes with an explicit origin, 0 with none. An origin whose NAIF id is 10 gives policy
  // 1 and explicit_naif 10; without an origin both fields are 0.
  c.origin.policy = o.origin ? 1 : 0;
  c.origin.explicit_naif = o.origin ? o.origin->naif_id() : 0;

  c.iod.max_triplet_attempts = o.max_triplet_attempts;
  c.iod.max_triplet_span_days = o.max_triplet_span_days;
  c.iod.opposition_gap_days = o.opposition_gap_days;
  c.iod.max_iod_arc_days = o.max_iod_arc_days;
  c.iod.curvature_snr_threshold = o.curvature_snr_threshold;
  c.iod.max_iod_fractional_sigma_a = o.max_iod_fractional_sigma_a;
  c.output_epoch.mode = o.output_epoch_mode;
  // The epoch counts only in mode 2; in the other modes 0.0 is sent, so a value left in the
  // options has no effect.
  c.output_epoch.mjd_tdb = o.output_epoch_mode == 2 ? o.output_epoch_mjd_tdb : 0.0;

  c.max_iterations = o.max_iterations;
  c.convergence_tol = o.convergence_tol;
  c.use_stm_cache = o.use_stm_cache ? 1 : 0;
  c.solve_for = o.solve_for;
  c.auto_escalation.reduced_chi2 = o.escalation_reduced_chi2;
  c.auto_escalation.at_ct_ratio = o.escalation_at_ct_ratio;
  c.auto_escalation.min_arc_days = o.escalation_min_arc_days;
  c.auto_escalation.min_n_obs = o.escalation_min_n_obs;
  c.acceptability.reduced_chi2 = o.acceptability_reduced_chi2;
  c.acceptability.rms_arcsec = o.acceptability_rms_arcsec;
  c.acceptability.at_ct_ratio = o.acceptability_at_ct_ratio;
  c.acceptability.min_arc_days = o.acceptability_min_arc_days;
  c.acceptability.fractional_sigma_a = o.acceptability_fractional_sigma_a;
  c.station_biases.station_radec = o.fit_station_biases ? 1 : 0;
  c.station_biases.sigma_prior_arcsec = o.station_sigma_prior_arcsec;
  c.station_biases.min_obs_per_station = o.station_min_obs;
  c.station_biases.use_span_grouping = o.use_span_grouping ? 1 : 0;
  c.rejection.enabled = o.rejection_enabled ? 1 : 0;
  c.rejection.kind = o.rejection_kind;
  c.rejection.chi2_base = o.chi2_base;
  c.rejection.lambda = o.lambda;
  c.rejection.max_threshold = o.max_threshold;
  c.rejection.chi2_rej = o.chi2_rej;
  c.rejection.chi2_rec = o.chi2_rec;
  c.rejection.max_passes = o.max_passes;
  c.auto_force_model = o.auto_force_model ? 1 : 0;
  c.output_representation = o.output_representation;
}

std::vector<ResidualRecord> residual_rows_from_c(const VornalisResidualRow* rows, std::size_t count) {
  std::vector<ResidualRecord> out;
  // A null array gives no rows, whatever the count says.
  if (rows == nullptr) return out;
  out.resize(count);
  for (std::size_t i = 0; i < count; ++i) {
    const VornalisResidualRow& r = rows[i];
    ResidualRecord& w = out[i];
    w.obs_id = lossy_or_empty(r.obs_id);
    // The module's codes hold at most four bytes.
    w.obs_code = utf8_lossy(std::string_view(r.obs_code, strnlen(r.obs_code, 4)));
    // An empty catalogue is treated like a null one, so the record's field stays absent.
    if (r.ast_cat != nullptr && r.ast_cat[0] != '\0') w.ast_cat = utf8_lossy(r.ast_cat);
    w.epoch = Epoch{r.obs_epoch, kScaleTdb};
    w.ra_residual = r.ra_residual;
    w.dec_residual = r.dec_residual;
    w.chi2 = r.chi2;
    w.dof = r.dof;
    w.probability = r.probability;
    w.selected = r.selected != 0;
    w.residual_cov_ra = r.residual_cov_ra;
    w.residual_cov_dec = r.residual_cov_dec;
    w.residual_cov_corr = r.residual_cov_corr;
    // The signed value is checked at both ends before the cast. A code of -1 becomes
    // `kNotEvaluated` instead of a huge unsigned number, and so does a code at or above
    // `kNotEvaluated`.
    w.rejection_reason = r.rejection_reason >= 0 && r.rejection_reason < static_cast<std::int32_t>(kNotEvaluated)
                             ? static_cast<std::uint32_t>(r.rejection_reason)
                             : kNotEvaluated;
    // These values are told apart by position alone: index 0 is the criterion, 5 the leverage and
    // 11 the position angle. Reordering them changes the meaning for every reader of `tail`.
    w.tail = {r.rejection_criterion, r.rejection_threshold, r.rejection_effective_threshold,
              r.rejection_information_loss, r.cooks_distance, r.leverage,
              r.fractional_information, r.along_track, r.cross_track,
              r.along_track_error, r.cross_track_error, r.track_position_angle};
  }
  return out;
}

// Copies a fit completely, so the C result can be freed as soon as this returns. Origin and frame
// are checked before anything is copied, and an unknown one fails the conversion; the codes
// further down are clamped instead.
EngineResult<OdResultRecord> od_result_from_c(const VornalisOdResult& c) {
  const VornalisPropagatedState& s = c.orbit;
  const auto origin = maybe_origin_from_naif_id(s.origin);
  if (!origin) return engine_failure(fmt::format("C ABI returned unknown NAIF id for origin: {}", s.origin));
  if (s.frame > 2) return engine_failure(fmt::format("unknown frame code: {}", s.frame));
  OdResultRecord out;
  OrbitRecord& orbit = out.orbit;
  orbit.epoch = Epoch{s.epoch_mjd_tdb, kScaleTdb};
  // The orbit arrives as a position and a velocity, so the representation is fixed at 0 and not
  // read from the result.
  orbit.representation = 0;
  orbit.frame = s.frame;
  orbit.origin = *origin;
  orbit.elements = {s.x, s.y, s.z, s.vx, s.vy, s.vz};
  // The optional is created first and then filled in place; without the flag it stays empty.
  if (s.has_covariance != 0) std::copy_n(s.covariance, 36, orbit.covariance.emplace().begin());
  // Without this flag the parameters keep the record's defaults, and the time delay and the 3 by 3
  // covariance are not looked at even if their own flags are set.
  if (c.has_non_grav != 0) {
    orbit.a1 = c.a1;
    orbit.a2 = c.a2;
    orbit.a3 = c.a3;
    orbit.ng_alpha = c.ng_alpha;
    orbit.ng_r0 = c.ng_r0;
    orbit.ng_m = c.ng_m;
    orbit.ng_n = c.ng_n;
    orbit.ng_k = c.ng_k;
    if (c.has_non_grav_dt != 0) orbit.non_grav_dt = c.non_grav_dt;
    if (c.has_non_grav_cov != 0) std::copy_n(c.non_grav_cov, 9, orbit.non_grav_cov.emplace().begin());
  }
  out.residuals = residual_rows_from_c(c.residuals, static_cast<std::size_t>(c.n_residuals));
  out.summary = c.summary;
  out.iterations = c.iterations;
  out.update_norm = c.update_norm;
  out.converged = c.converged != 0;
  // This covariance belongs to the fit and is copied without a flag, unlike the orbit's own one
  // above. Its representation comes separately and is limited to 3, so a code of 7 would read as
  // 3.
  std::copy_n(c.covariance, 36, out.covariance.begin());
  out.covariance_representation = clamp_code(c.covariance_representation, 3);
  if (c.has_covariance_9x9 != 0) std::copy_n(c.covariance_9x9, 81, out.covariance_9x9.emplace().begin());
  if (c.has_non_grav_delta != 0) std::copy_n(c.non_grav_delta, 3, out.non_grav_delta.emplace().begin());
  out.rejection_passes = c.rejection_passes;
  out.num_oppositions_fit = c.num_oppositions_fit;
  out.force_model_used = clamp_code(c.force_model_used, 2);
  out.solve_for_used = clamp_code(c.solve_for_used, 2);
  out.acceptability = c.acceptability;
  // A null list leaves the record's list empty, and the count is then not used.
  if (c.station_biases != nullptr)
    for (std::uint64_t i = 0; i < c.n_station_biases; ++i)
      out.station_biases.push_back(station_bias_from_c(c.station_biases[i]));
  return out;
}

// The full determination, which takes the radar rows as well as the optical ones and may start
// from given orbits. A failed orbit conversion returns before the engine is called.
EngineResult<OdResultRecord> engine_determine(const VornalisContext* context, const ObservationArrays& observations,
                                              const std::optional<std::vector<OrbitRecord>>& initial_orbits,
                                              const OdOptions& options) {
  // Declared before the C orbits, whose text pointers may lead into it, and kept until the call is
  // over.
  KeptStrings kept;
  std::vector<VornalisOrbit> orbits;
  // An absent list and an empty one mean the same: the export receives null and count 0.
  if (initial_orbits && !initial_orbits->empty()) {
    auto converted = orbits_to_c(*initial_orbits, kept);
    if (!converted) return std::unexpected(converted.error());
    orbits = std::move(*converted);
  }
  OdConfigHolder config;
  od_config_to_c(options, config);
  VornalisOdResult result{};
  const auto optical = observations.optical();
  const auto radar = observations.radar();
  const std::int32_t code =
      vornalis_determine(context, optical_rows(optical), optical.size(), radar.data(), radar.size(),
                         orbits.empty() ? nullptr : orbits.data(), orbits.size(), &config.record, &result);
  if (code != 0) return std::unexpected(last_engine_error(code));
  // Set up after the code check, so a failed call returns without freeing the result. The record
  // in the return statement is complete before this destructor runs, which is why the copy can
  // still read the engine's arrays.
  const OdResultArrays release{&result};
  return od_result_from_c(result);
}

namespace {

// One given orbit against the optical rows: `call` runs the export on the C
// orbit and configuration into a zero-filled `Result`, `read` copies that
// result, and `release` frees the engine's arrays after a success.
template <class Result, class Export, class Read>
auto single_orbit_call(const VornalisContext* context, const OrbitRecord& orbit,
                       std::span<const VornalisObservation> observations, const OdOptions& options, Export call,
                       void (*release)(Result*), Read read) -> decltype(read(std::declval<const Result&>())) {
  // Shared body of refine and evaluate. The return type is that of `read`, which must be an
  // EngineResult because the conversion and engine errors are returned through it as well.
  KeptStrings kept;
  const auto c_orbit = orbit_to_c(orbit, kept);
  if (!c_orbit) return std::unexpected(c_orbit.error());
  OdConfigHolder config;
  od_config_to_c(options, config);
  Result result{};
  const std::int32_t code =
      call(context, &*c_orbit, optical_rows(observations), observations.size(), &config.record, &result);
  if (code != 0) return std::unexpected(last_engine_error(code));
  // Does the work of `OdResultArrays` for any result type: the function pointer frees the arrays
  // once `read` has built its copy.
  struct Release {
    Result* result;
    void (*free)(Result*);
    ~Release() { free(result); }
  } const released{&result, release};
  return read(result);
}

}  // namespace

EngineResult<OdResultRecord> engine_refine(const VornalisContext* context, const OrbitRecord& orbit,
                                           std::span<const VornalisObservation> observations,
                                           const OdOptions& options) {
  // `Result` is deduced from the release function, so that function, the export and the reader
  // must agree on one C result type.
  return single_orbit_call(context, orbit, observations, options, vornalis_refine, vornalis_od_result_free,
                           [](const VornalisOdResult& r) { return od_result_from_c(r); });
}

EngineResult<EvaluationRecord> engine_evaluate(const VornalisContext* context, const OrbitRecord& orbit,
                                               std::span<const VornalisObservation> observations,
                                               const OdOptions& options) {
  return single_orbit_call(context, orbit, observations, options, vornalis_evaluate, vornalis_evaluate_result_free,
                           [](const VornalisEvaluateResult& r) -> EngineResult<EvaluationRecord> {
                             EvaluationRecord out;
                             // The rows are copied here because the engine's array is freed when
                             // the shared body returns.
                             out.residuals = residual_rows_from_c(r.residuals, static_cast<std::size_t>(r.n_residuals));
                             out.summary = r.summary;
                             return out;
                           });
}

EngineResult<VornalisSession*> engine_session_new(ObservationArrays observations, OdOptions options) {
  // The arguments are moved into locals, so the arrays, the options and the configuration all end
  // with this function, after the session has been created. Only the optical side is handed to the
  // session.
  const ObservationArrays arrays = std::move(observations);
  const OdOptions parsed = std::move(options);
  OdConfigHolder config;
  od_config_to_c(parsed, config);
  const auto optical = arrays.optical();
  VornalisSession* session = vornalis_session_new(optical_rows(optical), optical.size(), &config.record);
  // This export returns no code: null is the failure, and -1 is supplied for the error lookup. On
  // success the raw pointer passes to the caller, as nothing here frees the session.
  if (session == nullptr) return std::unexpected(last_engine_error(-1));
  return session;
}

// The session is not const because refining works on it, while the result is a separate copy that
// does not depend on the session afterwards.
EngineResult<OdResultRecord> engine_session_refine(VornalisSession* session, const VornalisContext* context) {
  VornalisOdResult result{};
  const std::int32_t code = vornalis_session_refine(session, context, &result);
  if (code != 0) return std::unexpected(last_engine_error(code));
  const OdResultArrays release{&result};
  return od_result_from_c(result);
}

// Reads an earlier result by index through the same copy and free steps as a new fit. The index is
// not checked here; a refusal by the engine comes back as its error.
EngineResult<OdResultRecord> engine_session_history(const VornalisSession* session, std::size_t index) {
  VornalisOdResult result{};
  const std::int32_t code = vornalis_session_get_history(session, index, &result);
  if (code != 0) return std::unexpected(last_engine_error(code));
  const OdResultArrays release{&result};
  return od_result_from_c(result);
}

}  // namespace vornalis::py
