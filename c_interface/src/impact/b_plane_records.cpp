/*
 * Builds the propagation settings shared by both exports and flattens core results into C records
 * that own their strings. The exports take one configuration per uncertainty method, run it, and
 * convert each event or b-plane found, stamping it with the method's tag. Optional core values
 * become NaN, or 0 for counts, since the flat records have no other mark for absence. Each
 * converted record must later pass through `release_strings` exactly once, unless its strings are
 * handed on.
 */
#include "impact/b_plane_records.hpp"

#include <limits>

#include "lib/export_frame.hpp"
#include "lib/lossy_strings.hpp"
#include "propagation/event_records.hpp"
#include "propagation/propagation_settings.hpp"

namespace vornalis::capi {
namespace {

constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

double or_nan(const std::optional<double>& value) { return value ? *value : kNan; }

}  // namespace

// Both exports start from this configuration, and the second b-plane pass from a copy of it, so a
// change here affects all of their propagations.
PropagationConfig impact_export_config(const UncertaintyMethod& method,
                                       const std::optional<std::vector<Origin>>& filter) {
  PropagationConfig config;
  config.force_model = ForceModelTier::Standard;
  config.excluded_perturbers.clear();
  config.uncertainty_method = method;
  // The second b-plane pass inherits this switch and needs the matrices to carry the covariance to
  // the encounter.
  config.compute_stm = true;
  config.frame = Frame::EclipticJ2000;
  config.events.close_approaches = true;
  config.events.impacts = true;
  config.events.atmospheric = true;
  config.events.possible_impacts = true;
  config.events.shadow_events = true;
  config.events.body_filter = filter;
  config.events.dense_output = false;
  // 1/288 of a day is 5 minutes (1440 / 288).
  config.events.dense_output_cadence_days = 1.0 / 288.0;
  config.diagnostics = DiagnosticsConfig{};
  config.diagnostics.sample_stride = 1;
  config.num_threads = 0;
  config.integrator = IntegratorKind::GR15;
  config.epsilon = 1e-9;
  config.dt_initial.reset();
  config.dt_min.reset();
  config.encounter_timescale_divisor = 1000.0;
  config.max_steps = 10000000;
  config.max_dense_steps = 100000;
  config.cache_integrator_steps = false;
  // NOTE: the records need nothing past an impact: the end epoch is only how
  // far to look, so an impactor's resting row there, which could lie past the
  // planetary kernel's end, is not made.
  config.rows_beyond_impact = false;
  config.origin_switching.enabled = true;
  config.origin_switching.hysteresis = 0.2;
  // Called after the assignments above, so whatever it sets takes precedence over them.
  apply_fixed_event_settings(config);
  return config;
}

VornalisImpactProbability impact_probability_to_c(const ImpactRecord& r, std::uint8_t method_tag) {
  // Value initialisation makes all string pointers null, so the handler below can release a record
  // in which only some strings were made.
  VornalisImpactProbability out{};
  out.method_tag = method_tag;
  out.body_naif_id = r.body_origin.naif_id();
  out.epoch_mjd_tdb = mjd_tdb(r.epoch);
  out.miss_distance_au = r.miss_distance_au;
  out.miss_distance_km = r.miss_distance_km;
  out.effective_radius_au = r.effective_radius_au;
  out.effective_radius_km = r.effective_radius_km;
  out.sigma_distance_au = r.sigma_distance_au;
  out.sigma_distance_km = r.sigma_distance_km;
  out.ip_linear = r.ip_linear;
  out.relative_velocity_au_day = r.relative_velocity_au_day;
  out.ip_second_order = or_nan(r.ip_second_order);
  out.nonlinearity = or_nan(r.nonlinearity);
  out.ip_agm = or_nan(r.ip_agm);
  out.ip_mc = or_nan(r.ip_mc);
  // An integer has no NaN, so an absent count becomes 0 and cannot be told from a real count of
  // zero.
  out.mc_n_samples = r.mc_n_samples.value_or(0);
  out.mc_n_impacts = r.mc_n_impacts.value_or(0);
  out.conditioning_residual = or_nan(r.conditioning_residual);
  out.ip_agm_error = or_nan(r.ip_agm_error);
  out.agm_status = agm_status_to_c(r.agm_status);
  // Strings last, so that a stop above leaves nothing to release.
  try {
    out.orbit_id = string_to_c_lossy(r.orbit_id);
    // An absent object identifier is converted as an empty string, so the caller cannot tell it
    // from an empty one.
    out.object_id = string_to_c_lossy(r.object_id ? *r.object_id : std::string());
    out.body = string_to_c_lossy(r.body);
  } catch (...) {
    release_strings(out);
    throw;
  }
  return out;
}

VornalisBPlane b_plane_to_c(const BPlaneRecord& r, std::uint8_t method_tag) {
  VornalisBPlane out{};
  out.method_tag = method_tag;
  out.epoch_mjd_tdb = mjd_tdb(r.epoch);
  out.b_dot_t_km = r.b_dot_t_km;
  out.b_dot_r_km = r.b_dot_r_km;
  out.b_mag_km = r.b_mag_km;
  out.v_inf_km_s = r.v_inf_km_s;
  out.effective_radius_km = r.effective_radius_km;
  out.body_radius_km = r.body_radius_km;
  // The uncertainty is all or nothing: if any of the four parts is missing, all six fields below
  // are NaN. A covariance without an ellipse angle, for example, is not passed on.
  const bool has = r.covariance && r.semi_major_3sig_km && r.semi_minor_3sig_km && r.ellipse_angle_rad;
  out.cov_tt_km2 = has ? r.covariance->cov_tt_km2 : kNan;
  out.cov_tr_km2 = has ? r.covariance->cov_tr_km2 : kNan;
  out.cov_rr_km2 = has ? r.covariance->cov_rr_km2 : kNan;
  out.semi_major_3sig_km = has ? *r.semi_major_3sig_km : kNan;
  out.semi_minor_3sig_km = has ? *r.semi_minor_3sig_km : kNan;
  out.ellipse_angle_rad = has ? *r.ellipse_angle_rad : kNan;
  // Always NaN in a b-plane record, so that it cannot be read as a probability of zero.
  out.ip_linear = kNan;
  // The only string, made last: if it throws, nothing has been allocated yet, so no handler is
  // needed.
  out.body = string_to_c_lossy(r.body);
  return out;
}

void release_strings(VornalisImpactProbability& record) noexcept {
  release_c_string(record.orbit_id);
  release_c_string(record.object_id);
  release_c_string(record.body);
  // Nulling the pointers keeps a later release of the same record from freeing the strings twice.
  record.orbit_id = record.object_id = record.body = nullptr;
}

void release_strings(VornalisBPlane& record) noexcept {
  release_c_string(record.body);
  record.body = nullptr;
}

}  // namespace vornalis::capi
