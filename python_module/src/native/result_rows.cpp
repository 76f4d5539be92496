/*
 * Converts ephemeris, event and residual rows into the engine's C records, in input order. Each
 * converter sizes its records first, then re-expresses each row's epoch as TDB; the first epoch
 * that fails ends the conversion with its error and drops the rows done so far. The records hold
 * bare pointers to texts owned by the `strings` list beside them, so the two must be kept together
 * for as long as the records are read. Blocks of numbers are copied by position through tables of
 * field pointers, whose order must match that of the row arrays.
 */
#include "native/result_rows.hpp"

#include <algorithm>
#include <cstring>

namespace vornalis::py {
namespace {

// A C string ends at its first NUL, so such a text would reach the reader cut short.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// A C string of `text`, or of the empty text when `text` holds a NUL byte.
char* keep_text(std::vector<CString>& strings, std::string_view text) {
  // Does not return null: "ab" is kept whole, while a text with a NUL inside becomes "" rather
  // than its first part.
  strings.push_back(make_c_string(holds_nul(text) ? std::string_view() : text));
  // The list may grow after this, so the pointer relies on a moved string keeping its characters
  // where they are.
  return strings.back().get();
}

// Null for an empty text or one holding a NUL byte.
char* keep_or_null(std::vector<CString>& strings, std::string_view text) {
  if (text.empty() || holds_nul(text)) return nullptr;
  strings.push_back(make_c_string(text));
  return strings.back().get();
}

// The first three bytes at most of `code`, the rest of the field zero.
template <std::size_t N>
void put_code(char (&field)[N], std::string_view code) {
  // The copy adds no terminator, so the zeroing supplies it: in a field of four, "ABCD" is stored
  // as "ABC" and a zero. A field must have room for at least three bytes.
  std::memset(field, 0, N);
  std::memcpy(field, code.data(), std::min<std::size_t>(code.size(), 3));
}

}  // namespace

EngineResult<RecordsC<VornalisEphemerisEntry>> ephemeris_entries_to_c(const std::vector<EphemerisRecord>& rows) {
  RecordsC<VornalisEphemerisEntry> out;
  out.records.resize(rows.size());
  // One text per row, the orbit id; the observatory code is stored inside the record itself.
  out.strings.reserve(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EphemerisRecord& row = rows[i];
    VornalisEphemerisEntry& e = out.records[i];
    const auto epoch = reexpress_epoch_as_tdb(row.epoch);
    if (!epoch) return std::unexpected(epoch.error());
    e.orbit_id = keep_text(out.strings, row.orbit_id);
    e.epoch_mjd_tdb = *epoch;
    // Position k here takes `row.values[k]`: index 2 is `rho_au` and index 10 is `mag`. Reordering
    // either side alone would swap quantities without any error.
    double* values[18] = {&e.ra_deg,          &e.dec_deg,         &e.rho_au,
                          &e.vrho_au_day,     &e.vra_deg_day,     &e.vdec_deg_day,
                          &e.light_time_days, &e.phase_angle_deg, &e.elongation_deg,
                          &e.heliocentric_distance_au, &e.mag,    &e.mag_sigma,
                          &e.zenith_angle_deg, &e.azimuth_deg,    &e.hour_angle_deg,
                          &e.lunar_elongation_deg, &e.position_angle_deg, &e.sky_rate_deg_day};
    for (std::size_t k = 0; k < 18; ++k) *values[k] = row.values[k];
    put_code(e.obs_code, row.obs_code);
  }
  return out;
}

EngineResult<RecordsC<VornalisEvent>> events_to_c(const std::vector<PropagationEventRecord>& rows) {
  RecordsC<VornalisEvent> out;
  out.records.resize(rows.size());
  // Four texts per row: event type, orbit id, object id and body name.
  out.strings.reserve(4 * rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const PropagationEventRecord& row = rows[i];
    VornalisEvent& e = out.records[i];
    const auto epoch = reexpress_epoch_as_tdb(row.epoch);
    if (!epoch) return std::unexpected(epoch.error());
    // Clears the whole record, so a field not assigned below reads as zero or null.
    e = VornalisEvent{};
    e.event_type = keep_text(out.strings, row.event_type);
    e.orbit_id = keep_text(out.strings, row.orbit_id);
    e.object_id = keep_text(out.strings, row.object_id);
    e.body = keep_text(out.strings, row.body ? row.body->display_name() : std::string());
    // An event without a body gets an empty name and the id -1.
    e.body_naif_id = row.body ? row.body->naif_id() : -1;
    e.epoch_mjd_tdb = *epoch;
    e.distance_au = row.distance_au;
    e.distance_km = row.distance_km;
    e.relative_velocity_au_day = row.relative_velocity_au_day;
    // Anything above 4 is written as 255, which `propagation_event_from_c` reads back as no kind.
    e.previous_kind = row.previous_kind > 4 ? 255 : row.previous_kind;
    e.resolved_kind = row.resolved_kind > 4 ? 255 : row.resolved_kind;
    const auto& q = row.quantities;
    // The same order as the `quantities` list in `propagation_event_from_c`; index 8, for example,
    // is `shadow_fraction` in both.
    double* fields[27] = {&e.two_body_energy,      &e.jacobi_constant,      &e.jacobi_constant_sigma,
                          &e.jacobi_constant_l1,   &e.jacobi_constant_l2,   &e.impact_latitude_deg,
                          &e.impact_longitude_deg, &e.impact_altitude_km,   &e.shadow_fraction,
                          &e.illumination,         &e.relative_x,           &e.relative_y,
                          &e.relative_z,           &e.relative_vx,          &e.relative_vy,
                          &e.relative_vz,          &e.effective_radius_au,  &e.effective_radius_km,
                          &e.sigma_distance_au,    &e.ip_linear,            &e.ip_second_order,
                          &e.nonlinearity,         &e.ip_agm,               &e.ip_mc,
                          &e.kappa,                &e.threshold_below,      &e.threshold_above};
    for (std::size_t k = 0; k < 27; ++k) *fields[k] = q[k];
    e.ip_agm_error = row.ip_agm_error;
    e.agm_status = row.agm_status;
    // A missing count becomes -1, which the event reader turns back into no count, while 0 stays
    // 0.
    e.n_periapses = row.n_periapses.value_or(-1);
  }
  return out;
}

EngineResult<RecordsC<VornalisResidualRow>> residuals_to_c(const std::vector<ResidualRecord>& rows) {
  RecordsC<VornalisResidualRow> out;
  out.records.resize(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const ResidualRecord& row = rows[i];
    VornalisResidualRow& r = out.records[i];
    const auto epoch = reexpress_epoch_as_tdb(row.epoch);
    if (!epoch) return std::unexpected(epoch.error());
    r = VornalisResidualRow{};
    // Unlike the event texts, an empty id or one holding a NUL becomes a null pointer here.
    r.obs_id = keep_or_null(out.strings, row.obs_id);
    put_code(r.obs_code, row.obs_code);
    // A missing catalogue, an empty one and one holding a NUL all end up as null.
    r.ast_cat = row.ast_cat ? keep_or_null(out.strings, *row.ast_cat) : nullptr;
    r.obs_epoch = *epoch;
    r.ra_residual = row.ra_residual;
    r.dec_residual = row.dec_residual;
    r.chi2 = row.chi2;
    r.dof = row.dof;
    r.probability = row.probability;
    r.selected = row.selected ? 1 : 0;
    r.residual_cov_ra = row.residual_cov_ra;
    r.residual_cov_dec = row.residual_cov_dec;
    r.residual_cov_corr = row.residual_cov_corr;
    // `kNotEvaluated` and every value above it become -1; lower values are reason codes and pass
    // through as they are.
    r.rejection_reason = row.rejection_reason >= kNotEvaluated ? -1 : static_cast<std::int32_t>(row.rejection_reason);
    // Matches `row.tail` by position: index 0 is the rejection criterion, 4 is `cooks_distance`
    // and 11 the track position angle.
    double* tail[12] = {&r.rejection_criterion, &r.rejection_threshold, &r.rejection_effective_threshold,
                        &r.rejection_information_loss, &r.cooks_distance, &r.leverage, &r.fractional_information,
                        &r.along_track, &r.cross_track, &r.along_track_error, &r.cross_track_error,
                        &r.track_position_angle};
    for (std::size_t k = 0; k < 12; ++k) *tail[k] = row.tail[k];
  }
  return out;
}

}  // namespace vornalis::py
