/*
 * Flattens one fit record from the engine into a single Python dict, where prefixes such as
 * orbit_, summary_ and station_bias_ keep the nested parts apart. od_result_to_dict creates the
 * dict and lends its raw pointer to one setter per part, then writes the fit-level keys itself.
 * Rows of structs are turned into parallel columns, so index i means the same row in every column
 * of a group. Codes become words through tables indexed by the code. The first helper that fails
 * ends the conversion, so a partly filled dict is not returned to the caller.
 */
#include "lib/od_result_dict.hpp"

#include <array>
#include <string>
#include <vector>

namespace vornalis::py {
namespace {

// The position of a word is its code: 2 reads "sigma_clip" and 13 reads "not_evaluated". A word
// put in the middle would rename every code after it, so the order has to follow the engine's
// numbering. kNotEvaluated has to be a valid index here, because set_residual_columns caps codes
// at it.
constexpr std::array<const char*, 14> kRejectionReasonWords{
    "accepted",          "chi_squared", "sigma_clip",  "cooks_distance", "adaptive",
    "unsupported_observatory", "cmc2003", "radar_observations_unsupported",
    "occultation_observations_unsupported", "outside_arc", "tracklet_trial", "lone_row_trial", "night_trial",
    "not_evaluated"};
// Indexed directly by covariance_representation, so 1 gives "keplerian". The lookup needs a code
// from 0 to 3, and a new representation needs its word here first.
constexpr std::array<const char*, 4> kResultRepresentationWords{"cartesian", "keplerian", "cometary", "spherical"};
// Indexed by force_model_used, where 0 to 2 are the codes with a word.
constexpr std::array<const char*, 3> kResultForceModelWords{"approximate", "basic", "standard"};
// Indexed by solve_for_used in the same way, so 1 gives "state_and_nongrav".
constexpr std::array<const char*, 3> kResultSolveForWords{"state_only", "state_and_nongrav", "auto"};

// The float columns of a residual row after its first thirteen fields.
constexpr std::array<const char*, 12> kTailKeys{
    "rejection_criterions",  "rejection_thresholds", "rejection_effective_thresholds",
    "rejection_information_losses", "cooks_distances", "leverages", "fractional_informations", "along_tracks",
    "cross_tracks", "along_track_errors", "cross_track_errors", "track_position_angles"};

// Gathers one number per row by calling field on the rows in order, so element i belongs to
// rows[i] and an empty span gives an empty column. It is a template so that each call can pass its
// own small lambda, and the result is a fresh vector that the dict helper can take over.
template <class Field>
std::vector<double> f64_column(std::span<const ResidualRecord> rows, Field field) {
  std::vector<double> out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = field(rows[i]);
  return out;
}

}  // namespace

// Works in two stages. The loop first gathers the columns that are not plain doubles, along with
// the epochs, whose conversion can fail; only then are keys written. An epoch that cannot be
// converted therefore leaves the dict as it was. The remaining double columns each make their own
// pass over rows through f64_column.
PyResult<void> set_residual_columns(PyObject* dict, std::span<const ResidualRecord> rows) {
  const std::size_t n = rows.size();
  std::vector<std::string> obs_ids(n), obs_codes(n);
  // Optional elements let a row without a value keep its place, so index i still names the same
  // row here as in the other columns.
  std::vector<std::optional<std::string>> ast_cats(n);
  std::vector<double> epochs(n);
  std::vector<std::uint32_t> dofs(n);
  // One byte per flag, the width of a NumPy bool. std::vector<bool> packs its elements into bits
  // and has no byte buffer to hand over.
  std::vector<std::uint8_t> selecteds(n);
  for (std::size_t i = 0; i < n; ++i) {
    const ResidualRecord& r = rows[i];
    obs_ids[i] = r.obs_id;
    obs_codes[i] = r.obs_code;
    ast_cats[i] = r.ast_cat;
    // Each record's epoch carries its own time scale, while the column holds bare doubles with no
    // room for one. Bringing every row to TDB is what makes the values comparable with each other
    // and with orbit_epoch.
    const auto tdb = reexpress_epoch_as_tdb(r.epoch);
    if (!tdb) return py_failure(engine_error_to_pyerr(tdb.error()));
    epochs[i] = *tdb;
    // The engine's count is never negative; the column keeps its unsigned type.
    dofs[i] = static_cast<std::uint32_t>(r.dof);
    // Any nonzero flag becomes exactly 1, the value a NumPy bool holds for true.
    selecteds[i] = r.selected ? 1 : 0;
  }
  VORNALIS_CHECK(dict_set_str_list(dict, "obs_ids", obs_ids));
  VORNALIS_CHECK(dict_set_str_list(dict, "obs_codes", obs_codes));
  VORNALIS_CHECK(dict_set_optional_str_list(dict, "ast_cats", ast_cats));
  VORNALIS_CHECK(dict_set_f64_array(dict, "obs_epochs", std::move(epochs)));
  VORNALIS_CHECK(dict_set_f64_array(dict, "ra_residuals", f64_column(rows, [](const auto& r) { return r.ra_residual; })));
  VORNALIS_CHECK(
      dict_set_f64_array(dict, "dec_residuals", f64_column(rows, [](const auto& r) { return r.dec_residual; })));
  VORNALIS_CHECK(dict_set_f64_array(dict, "chi2s", f64_column(rows, [](const auto& r) { return r.chi2; })));
  VORNALIS_CHECK(dict_set_u32_array(dict, "dofs", std::move(dofs)));
  VORNALIS_CHECK(
      dict_set_f64_array(dict, "probabilities", f64_column(rows, [](const auto& r) { return r.probability; })));
  VORNALIS_CHECK(dict_set_bool_array(dict, "selecteds", std::move(selecteds)));
  VORNALIS_CHECK(
      dict_set_f64_array(dict, "residual_cov_ras", f64_column(rows, [](const auto& r) { return r.residual_cov_ra; })));
  VORNALIS_CHECK(dict_set_f64_array(dict, "residual_cov_decs",
                                    f64_column(rows, [](const auto& r) { return r.residual_cov_dec; })));
  VORNALIS_CHECK(dict_set_f64_array(dict, "residual_cov_corrs",
                                    f64_column(rows, [](const auto& r) { return r.residual_cov_corr; })));
  // The lambda gives the table index for row i. Capping at kNotEvaluated keeps an unknown code
  // inside the table: 3 reads "cooks_distance", while 200 reads the word stored at kNotEvaluated.
  VORNALIS_CHECK(dict_set_word_list(dict, "rejection_reasons", kRejectionReasonWords, n, [&](std::size_t i) {
    return std::min<std::size_t>(rows[i].rejection_reason, kNotEvaluated);
  }));
  // The same k picks the key and the slot in r.tail, so the order of kTailKeys has to match the
  // record's layout: k = 4 files tail[4] under "cooks_distances". A key added to the table needs a
  // matching slot in tail.
  for (std::size_t k = 0; k < kTailKeys.size(); ++k)
    VORNALIS_CHECK(dict_set_f64_array(dict, kTailKeys[k], f64_column(rows, [k](const auto& r) { return r.tail[k]; })));
  return {};
}

// Copies the figures as the record holds them and does not recompute them from the residual rows.
// The counts go in as integers and the rest as floats. Python dicts keep insertion order, so for
// new keys the order of these calls is what a caller sees when iterating.
PyResult<void> set_summary_items(PyObject* dict, const SummaryRecord& s) {
  VORNALIS_CHECK(dict_set_u64_built_key(dict, "summary_num_obs", s.num_obs));
  VORNALIS_CHECK(dict_set_u64_built_key(dict, "summary_num_selected", s.num_selected));
  VORNALIS_CHECK(dict_set_u64_built_key(dict, "summary_num_rejected", s.num_rejected));
  VORNALIS_CHECK(dict_set_f64_built_key(dict, "summary_chi2", s.chi2));
  VORNALIS_CHECK(dict_set_u64_built_key(dict, "summary_dof", s.dof));
  // Each key sits beside its value, so an entry can be added or moved without two lists drifting
  // apart. The array's declared size of 13 has to grow with it.
  const std::array<std::pair<const char*, double>, 13> floats{{{"summary_reduced_chi2", s.reduced_chi2},
                                                               {"summary_rms_ra", s.rms_ra},
                                                               {"summary_rms_dec", s.rms_dec},
                                                               {"summary_rms_combined", s.rms_combined},
                                                               {"summary_weighted_rms_ra", s.weighted_rms_ra},
                                                               {"summary_weighted_rms_dec", s.weighted_rms_dec},
                                                               {"summary_weighted_rms_combined", s.weighted_rms_combined},
                                                               {"summary_mean_ra", s.mean_ra},
                                                               {"summary_mean_dec", s.mean_dec},
                                                               {"summary_std_ra", s.std_ra},
                                                               {"summary_std_dec", s.std_dec},
                                                               {"summary_rms_along_track", s.rms_along_track},
                                                               {"summary_rms_cross_track", s.rms_cross_track}}};
  for (const auto& [key, value] : floats) VORNALIS_CHECK(dict_set_f64_built_key(dict, key, value));
  return {};
}

namespace {

// Writes the verdicts together with the numbers behind them, where the record has such numbers.
// Nothing is judged here: a flag is copied even if its value and threshold would suggest
// otherwise, so a change to the acceptance rules belongs where the record is filled.
PyResult<void> set_acceptability_items(PyObject* dict, const AcceptabilityRecord& a) {
  // The record stores flags as bytes; comparing with zero turns any nonzero byte into a true bool.
  auto flag = [dict](const char* key, std::uint8_t v) { return dict_set_bool_built_key(dict, key, v != 0); };
  auto value = [dict](const char* key, double v) { return dict_set_f64_built_key(dict, key, v); };
  VORNALIS_CHECK(flag("acceptability_fit_acceptable", a.fit_acceptable));
  VORNALIS_CHECK(flag("acceptability_extrapolation_acceptable", a.extrapolation_acceptable));
  VORNALIS_CHECK(flag("acceptability_converged_ok", a.converged_ok));
  VORNALIS_CHECK(flag("acceptability_reduced_chi2_ok", a.reduced_chi2_ok));
  VORNALIS_CHECK(value("acceptability_reduced_chi2_value", a.reduced_chi2_value));
  VORNALIS_CHECK(value("acceptability_reduced_chi2_threshold", a.reduced_chi2_threshold));
  VORNALIS_CHECK(flag("acceptability_rms_ok", a.rms_ok));
  VORNALIS_CHECK(value("acceptability_rms_value_arcsec", a.rms_value_arcsec));
  VORNALIS_CHECK(value("acceptability_rms_threshold_arcsec", a.rms_threshold_arcsec));
  VORNALIS_CHECK(flag("acceptability_residual_isotropy_ok", a.residual_isotropy_ok));
  VORNALIS_CHECK(value("acceptability_at_ct_ratio_value", a.at_ct_ratio_value));
  VORNALIS_CHECK(value("acceptability_at_ct_ratio_threshold", a.at_ct_ratio_threshold));
  VORNALIS_CHECK(flag("acceptability_covariance_ok", a.covariance_ok));
  VORNALIS_CHECK(flag("acceptability_arc_coverage_ok", a.arc_coverage_ok));
  VORNALIS_CHECK(flag("acceptability_whole_arc_ok", a.whole_arc_ok));
  VORNALIS_CHECK(value("acceptability_arc_days_value", a.arc_days_value));
  VORNALIS_CHECK(value("acceptability_arc_days_threshold", a.arc_days_threshold));
  VORNALIS_CHECK(flag("acceptability_fractional_sigma_a_ok", a.fractional_sigma_a_ok));
  VORNALIS_CHECK(value("acceptability_fractional_sigma_a_value", a.fractional_sigma_a_value));
  VORNALIS_CHECK(value("acceptability_fractional_sigma_a_threshold", a.fractional_sigma_a_threshold));
  return {};
}

// Takes the whole record rather than just its orbit because the covariance lives beside the orbit,
// not in it. The state keys are written for every fit, while the non-gravitational ones appear
// only when there is a model, so a reader has to test for those.
PyResult<void> set_orbit_items(PyObject* dict, const OdResultRecord& record) {
  const OrbitRecord& orbit = record.orbit;
  // Both identifier keys are present although nothing in the record fills them, so a reader can
  // look them up without a test.
  VORNALIS_CHECK(dict_set_empty_str_built_key(dict, "orbit_orbit_id"));
  VORNALIS_CHECK(dict_set_empty_str_built_key(dict, "orbit_object_id"));
  const auto epoch = reexpress_epoch_as_tdb(orbit.epoch);
  if (!epoch) return py_failure(engine_error_to_pyerr(epoch.error()));
  VORNALIS_CHECK(dict_set_f64_built_key(dict, "orbit_epoch", *epoch));
  // Elements are copied by position with no conversion: element 3 becomes orbit_vx. The key names
  // hold only for a Cartesian state.
  constexpr std::array<const char*, 6> kStateKeys{"orbit_x", "orbit_y", "orbit_z", "orbit_vx", "orbit_vy", "orbit_vz"};
  for (std::size_t k = 0; k < 6; ++k) VORNALIS_CHECK(dict_set_f64_built_key(dict, kStateKeys[k], orbit.elements[k]));
  VORNALIS_CHECK(dict_set_i32_built_key(dict, "orbit_frame", static_cast<std::int32_t>(orbit.frame)));
  // The origin leaves as its NAIF integer, the form that orbit_records_from_arrays accepts through
  // origin_from_naif_id.
  VORNALIS_CHECK(dict_set_i32_built_key(dict, "orbit_origin", orbit.origin.naif_id()));
  // These are the same numbers that od_result_to_dict writes under "covariance", so a change to
  // one copy has to be made to the other.
  VORNALIS_CHECK(dict_set_f64_list_built_key(dict, "orbit_covariance",
                                             std::vector<double>(record.covariance.begin(), record.covariance.end())));
  // NOTE: a NaN coefficient counts as a model: only three exact zeros mean none.
  if (orbit.a1 == 0.0 && orbit.a2 == 0.0 && orbit.a3 == 0.0) return {};
  // One nonzero coefficient brings in all eight keys. With a1 = 0, a2 = 1e-13 and a3 = 0, orbit_a1
  // and orbit_a3 are still written, as 0.0.
  const std::array<std::pair<const char*, double>, 8> model{{{"orbit_a1", orbit.a1},
                                                              {"orbit_a2", orbit.a2},
                                                              {"orbit_a3", orbit.a3},
                                                              {"orbit_ng_alpha", orbit.ng_alpha},
                                                              {"orbit_ng_r0", orbit.ng_r0},
                                                              {"orbit_ng_m", orbit.ng_m},
                                                              {"orbit_ng_n", orbit.ng_n},
                                                              {"orbit_ng_k", orbit.ng_k}}};
  for (const auto& [key, value] : model) VORNALIS_CHECK(dict_set_f64(dict, key, value));
  // The early return above covers these two as well: with three zero coefficients neither key is
  // written, even if the record holds the values. Otherwise, a missing value leaves its key out.
  if (orbit.non_grav_dt) VORNALIS_CHECK(dict_set_f64(dict, "orbit_non_grav_dt", *orbit.non_grav_dt));
  if (orbit.non_grav_cov)
    VORNALIS_CHECK(dict_set_f64_list(dict, "orbit_non_grav_cov",
                                     std::vector<double>(orbit.non_grav_cov->begin(), orbit.non_grav_cov->end())));
  return {};
}

}  // namespace

// Splits the records into columns in one pass and writes the keys only after the loop, so a
// failure while gathering leaves the dict unchanged.
PyResult<void> set_station_bias_columns(PyObject* dict, std::span<const StationBiasRecord> biases) {
  const std::size_t n = biases.size();
  std::vector<std::string> codes(n);
  std::vector<double> ra(n), sigma_ra(n), dec(n), sigma_dec(n), significance(n);
  // The timing pair stays optional to the end, so a station with no timing solution is not
  // mistaken for one whose bias is 0.0.
  std::vector<std::optional<double>> timing(n), sigma_timing(n);
  // PyList_New returns a list with empty slots that Python code must not see until they are
  // filled, so it joins the dict only after the loop. Ref owns it meanwhile and releases it on an
  // early return; freeing a list with unfilled slots is allowed.
  Ref n_obs = Ref::steal(PyList_New(static_cast<Py_ssize_t>(n)));
  if (!n_obs) return pending_failure();
  for (std::size_t i = 0; i < n; ++i) {
    const StationBiasRecord& b = biases[i];
    codes[i] = b.code;
    PyObject* count = PyLong_FromUnsignedLongLong(b.n_obs);
    if (count == nullptr) return pending_failure();
    // PyList_SET_ITEM takes over the reference to count, so count must not be released here. It
    // also does not release what the slot held before, which is right only because each slot is
    // filled once.
    PyList_SET_ITEM(n_obs.get(), static_cast<Py_ssize_t>(i), count);
    ra[i] = b.ra_arcsec;
    sigma_ra[i] = b.sigma_ra_arcsec;
    dec[i] = b.dec_arcsec;
    sigma_dec[i] = b.sigma_dec_arcsec;
    timing[i] = b.timing_sec;
    sigma_timing[i] = b.sigma_timing_sec;
    significance[i] = b.significance;
  }
  VORNALIS_CHECK(dict_set_str_list(dict, "station_bias_obs_codes", codes));
  VORNALIS_CHECK(dict_set(dict, "station_bias_n_obs", std::move(n_obs)));
  VORNALIS_CHECK(dict_set_f64_array(dict, "station_bias_ra_arcsec", std::move(ra)));
  VORNALIS_CHECK(dict_set_f64_array(dict, "station_bias_sigma_ra_arcsec", std::move(sigma_ra)));
  VORNALIS_CHECK(dict_set_f64_array(dict, "station_bias_dec_arcsec", std::move(dec)));
  VORNALIS_CHECK(dict_set_f64_array(dict, "station_bias_sigma_dec_arcsec", std::move(sigma_dec)));
  VORNALIS_CHECK(dict_set_optional_f64_list(dict, "station_bias_timing_sec", timing));
  VORNALIS_CHECK(dict_set_optional_f64_list(dict, "station_bias_sigma_timing_sec", sigma_timing));
  VORNALIS_CHECK(dict_set_f64_array(dict, "station_bias_significance", std::move(significance)));
  return {};
}

// The setters borrow the pointer d while the local Ref keeps ownership, so a failure in any of
// them drops the dict along with whatever was already written.
PyResult<Ref> od_result_to_dict(const OdResultRecord& record) {
  Ref dict = Ref::steal(PyDict_New());
  if (!dict) return pending_failure();
  PyObject* d = dict.get();
  VORNALIS_CHECK(set_orbit_items(d, record));
  VORNALIS_CHECK(set_residual_columns(d, record.residuals));
  VORNALIS_CHECK(set_summary_items(d, record.summary));
  VORNALIS_CHECK(set_acceptability_items(d, record.acceptability));
  VORNALIS_CHECK(dict_set_u32(d, "iterations", record.iterations));
  VORNALIS_CHECK(dict_set_f64(d, "update_norm", record.update_norm));
  VORNALIS_CHECK(dict_set_converged(d, record.converged));
  const std::vector<double> covariance(record.covariance.begin(), record.covariance.end());
  VORNALIS_CHECK(dict_set_f64_list(d, "covariance", covariance));
  VORNALIS_CHECK(dict_set_str(d, "covariance_representation", kResultRepresentationWords[record.covariance_representation]));
  // An absent 9x9 covariance or non_grav_delta leaves its key out of the dict, so readers have to
  // test for the key.
  if (record.covariance_9x9)
    VORNALIS_CHECK(dict_set_f64_list(d, "covariance_9x9",
                                     std::vector<double>(record.covariance_9x9->begin(), record.covariance_9x9->end())));
  if (record.non_grav_delta)
    VORNALIS_CHECK(dict_set_f64_list(d, "non_grav_delta",
                                     std::vector<double>(record.non_grav_delta->begin(), record.non_grav_delta->end())));
  VORNALIS_CHECK(dict_set_u32(d, "rejection_passes", record.rejection_passes));
  VORNALIS_CHECK(dict_set_u32(d, "num_oppositions_fit", record.num_oppositions_fit));
  VORNALIS_CHECK(dict_set_str(d, "force_model_used", kResultForceModelWords[record.force_model_used]));
  VORNALIS_CHECK(dict_set_str(d, "solve_for_used", kResultSolveForWords[record.solve_for_used]));
  VORNALIS_CHECK(set_station_bias_columns(d, record.station_biases));
  return dict;
}

}  // namespace vornalis::py
