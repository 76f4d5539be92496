/*
 * Turns arrays of C result records into typed tables for the ephemeris, event and residual files.
 * Each converter builds a table from its column list, pushes one cell per column for each record,
 * and closes the row. Cells are addressed by column index, so a column list and the pushes of its
 * converter must change together. The converters keep no state between calls and take a null array
 * as empty, so they work equally on a whole array or a slice of it.
 */
#include "io/result_rows.hpp"

#include <cstring>
#include <string_view>

namespace vornalis::capi {
namespace {

using T = ResultColumnType;

// A string_view cannot be built from a null pointer, so null becomes an empty view; in the table a
// missing text and an empty one look the same. The view borrows the caller's memory.
std::string_view c_text(const char* text) { return text == nullptr ? std::string_view() : std::string_view(text); }

// A fixed-width code field: its bytes up to the first NUL, all of them when none is.
template <std::size_t N>
std::string_view code_text(const char (&code)[N]) {
  // The search is bounded by N because a code that fills its field has no terminator, and a plain
  // C-string read would run past the array.
  const void* nul = std::memchr(code, '\0', N);
  // With N = 4, the bytes 'a', 'b', NUL, 'c' give a length of 2, and four bytes without a NUL give
  // 4.
  return {code, nul == nullptr ? N : static_cast<std::size_t>(static_cast<const char*>(nul) - code)};
}

// 255 becomes -1 in the signed column, and other values pass unchanged, so 3 stays 3.
std::int32_t kind_value(std::uint8_t kind) { return kind == 255 ? -1 : kind; }

}  // namespace

// The position here is the cell index used by the converter: texts at 0 and 1, then 19 doubles at
// 2 to 20.
const std::array<ResultColumnSpec, 21> kEphemerisColumns = {{
    {"orbit_id", T::Text},
    {"obs_code", T::Text},
    {"epoch_mjd_tdb", T::Double},
    {"ra_deg", T::Double},
    {"dec_deg", T::Double},
    {"rho_au", T::Double},
    {"vrho_au_day", T::Double},
    {"vra_deg_day", T::Double},
    {"vdec_deg_day", T::Double},
    {"light_time_days", T::Double},
    {"phase_angle_deg", T::Double},
    {"elongation_deg", T::Double},
    {"heliocentric_distance_au", T::Double},
    {"mag", T::Double},
    {"mag_sigma", T::Double},
    {"zenith_angle_deg", T::Double},
    {"azimuth_deg", T::Double},
    {"hour_angle_deg", T::Double},
    {"lunar_elongation_deg", T::Double},
    {"position_angle_deg", T::Double},
    {"sky_rate_deg_day", T::Double},
}};

// The converter walks this list in order with a running index, so the types must alternate exactly
// as its pushes do: texts at 0 to 2, integers at 3, 13, 33 and 34, doubles elsewhere.
const std::array<ResultColumnSpec, 38> kEventColumns = {{
    {"orbit_id", T::Text},
    {"event_type", T::Text},
    {"body", T::Text},
    {"body_naif_id", T::Int32},
    {"epoch_mjd_tdb", T::Double},
    {"distance_au", T::Double},
    {"distance_km", T::Double},
    {"relative_velocity_au_day", T::Double},
    {"two_body_energy", T::Double},
    {"jacobi_constant", T::Double},
    {"jacobi_constant_sigma", T::Double},
    {"jacobi_constant_l1", T::Double},
    {"jacobi_constant_l2", T::Double},
    {"n_periapses", T::Int32},
    {"impact_latitude_deg", T::Double},
    {"impact_longitude_deg", T::Double},
    {"impact_altitude_km", T::Double},
    {"shadow_fraction", T::Double},
    {"illumination", T::Double},
    {"relative_x", T::Double},
    {"relative_y", T::Double},
    {"relative_z", T::Double},
    {"relative_vx", T::Double},
    {"relative_vy", T::Double},
    {"relative_vz", T::Double},
    {"effective_radius_au", T::Double},
    {"effective_radius_km", T::Double},
    {"sigma_distance_au", T::Double},
    {"ip_linear", T::Double},
    {"ip_second_order", T::Double},
    {"nonlinearity", T::Double},
    {"ip_agm", T::Double},
    {"ip_mc", T::Double},
    {"previous_kind", T::Int32},
    {"resolved_kind", T::Int32},
    {"kappa", T::Double},
    {"threshold_below", T::Double},
    {"threshold_above", T::Double},
}};

// The residuals are pushed unscaled, so the arcseconds named here must already be the unit of the
// caller's record.
const std::array<ResultColumnSpec, 5> kResidualColumns = {{
    {"ra_residual_arcsec", T::Double},
    {"dec_residual_arcsec", T::Double},
    {"chi2", T::Double},
    {"probability", T::Double},
    {"selected", T::Boolean},
}};

ResultTable ephemeris_write_rows_from_c(const VornalisEphemerisEntry* entries, std::uint64_t count) {
  // A null array overrides the count, so the loop never dereferences it.
  const std::size_t n = entries == nullptr ? 0 : static_cast<std::size_t>(count);
  ResultTable table(kEphemerisColumns, n);
  for (std::size_t i = 0; i < n; ++i) {
    const VornalisEphemerisEntry& e = entries[i];
    table.push_text_lossy(0, c_text(e.orbit_id));
    table.push_text_lossy(1, code_text(e.obs_code));
    // The order must follow kEphemerisColumns from its third entry: values[0] lands in column 2
    // and values[18] in column 20. All are doubles, so the compiler would not notice two swapped
    // fields.
    const double values[19] = {e.epoch_mjd_tdb,   e.ra_deg,           e.dec_deg,
                               e.rho_au,          e.vrho_au_day,      e.vra_deg_day,
                               e.vdec_deg_day,    e.light_time_days,  e.phase_angle_deg,
                               e.elongation_deg,  e.heliocentric_distance_au, e.mag,
                               e.mag_sigma,       e.zenith_angle_deg, e.azimuth_deg,
                               e.hour_angle_deg,  e.lunar_elongation_deg, e.position_angle_deg,
                               e.sky_rate_deg_day};
    for (std::size_t k = 0; k < 19; ++k) table.push_f64(2 + k, values[k]);
    table.end_row();
  }
  return table;
}

ResultTable event_write_rows_from_c(const VornalisEvent* events, std::uint64_t count) {
  const std::size_t n = events == nullptr ? 0 : static_cast<std::size_t>(count);
  ResultTable table(kEventColumns, n);
  for (std::size_t i = 0; i < n; ++i) {
    const VornalisEvent& e = events[i];
    // Restarts at 0 for each record and must reach 38, the column count, by end_row; a push added
    // or dropped midway shifts all the later cells.
    std::size_t k = 0;
    table.push_text_lossy(k++, c_text(e.orbit_id));
    table.push_text_lossy(k++, c_text(e.event_type));
    table.push_text_lossy(k++, c_text(e.body));
    table.push_i32(k++, e.body_naif_id);
    // Fills columns 4 to 12, stopping where the integer n_periapses interrupts the doubles.
    for (const double v : {e.epoch_mjd_tdb, e.distance_au, e.distance_km, e.relative_velocity_au_day,
                           e.two_body_energy, e.jacobi_constant, e.jacobi_constant_sigma, e.jacobi_constant_l1,
                           e.jacobi_constant_l2})
      table.push_f64(k++, v);
    table.push_i32(k++, e.n_periapses);
    // Fills columns 14 to 32, from the impact latitude to ip_mc.
    for (const double v : {e.impact_latitude_deg, e.impact_longitude_deg, e.impact_altitude_km, e.shadow_fraction,
                           e.illumination, e.relative_x, e.relative_y, e.relative_z, e.relative_vx, e.relative_vy,
                           e.relative_vz, e.effective_radius_au, e.effective_radius_km, e.sigma_distance_au,
                           e.ip_linear, e.ip_second_order, e.nonlinearity, e.ip_agm, e.ip_mc})
      table.push_f64(k++, v);
    // The regime-change fields come last in the file, though early in the record.
    table.push_i32(k++, kind_value(e.previous_kind));
    table.push_i32(k++, kind_value(e.resolved_kind));
    // The last three doubles take columns 35 to 37.
    for (const double v : {e.kappa, e.threshold_below, e.threshold_above}) table.push_f64(k++, v);
    table.end_row();
  }
  return table;
}

ResultTable residual_write_rows_from_c(const VornalisResidualRow* rows, std::uint64_t count) {
  const std::size_t n = rows == nullptr ? 0 : static_cast<std::size_t>(count);
  ResultTable table(kResidualColumns, n);
  for (std::size_t i = 0; i < n; ++i) {
    const VornalisResidualRow& r = rows[i];
    table.push_f64(0, r.ra_residual);
    table.push_f64(1, r.dec_residual);
    table.push_f64(2, r.chi2);
    table.push_f64(3, r.probability);
    // Any nonzero selected counts as true, so 1 and 2 give the same cell.
    table.push_bool(4, r.selected != 0);
    table.end_row();
  }
  return table;
}

}  // namespace vornalis::capi
