/*
 * Turns a finished orbit fit into flat C records whose strings and arrays stay allocated until the
 * release functions at the end free them. A fit goes through in a fixed order: the orbit block,
 * which can refuse it, then the residual rows, the scalar blocks and last the station biases. The
 * pieces gather in a local record that is assigned to the caller's record as the last step, so a
 * failure on the way leaves the caller's record as it was. Until that assignment, local owners
 * free the partial work on an early return or an exception. Optional values the fit lacks mostly
 * become NaN, often beside a 0/1 flag.
 */
#include "od/od_result_record.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <utility>

#include "lib/export_frame.hpp"
#include "od/observation_records.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::capi {
namespace {

// Stands for a value the fit does not carry, so that a C reader can tell it from a genuine zero.
constexpr double kResultNaN = std::numeric_limits<double>::quiet_NaN();

// The row's text as a new C string; NULL for an empty text, and for one with
// a NUL byte, which no C string can carry.
char* row_string(std::string_view text) {
  // A null result here means "no usable text" and is not a failure; a text with an inner NUL would
  // otherwise reach the C reader cut short.
  if (text.empty() || text.find('\0') != std::string_view::npos) return nullptr;
  char* out = new_c_string(text);
  // Lack of memory is thrown, because NULL already has a meaning of its own; the owners of the
  // half-filled arrays clean up while the exception passes.
  if (out == nullptr) throw std::bad_alloc();
  return out;
}

// Either pointer may be NULL, since row_string yields NULL for an empty text. Both are reset so
// that a second release finds nothing to free.
void release_row_strings(VornalisResidualRow& row) noexcept {
  release_c_string(row.obs_id);
  release_c_string(row.ast_cat);
  row.obs_id = nullptr;
  row.ast_cat = nullptr;
}

void release_station_bias_strings(VornalisStationBias& bias) noexcept {
  release_c_string(bias.obs_code);
  bias.obs_code = nullptr;
}

using PendingRows = OwnedRecords<VornalisResidualRow, release_row_strings>;
using PendingBiases = OwnedRecords<VornalisStationBias, release_station_bias_strings>;

// The comparison is exact: a model with m = 2.0000001 counts as a custom law, and its five
// parameters are then reported.
bool is_default_law(const NonGravModel& model) noexcept {
  return model.alpha == 1.0 && model.r0 == 1.0 && model.m == 2.0 && model.n == 0.0 && model.k == 0.0;
}

// Clamps where a bare cast would wrap: 4294967296 becomes 4294967295, not 0.
std::uint32_t saturated_u32(std::uint64_t value) noexcept {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
}

// A fitted tier is never `Full` at the boundary: it is reported as standard.
std::uint32_t tier_code(ForceModelTier tier) noexcept {
  return tier == ForceModelTier::Full ? 2u : static_cast<std::uint32_t>(tier);
}

}  // namespace

std::int32_t rejection_reason_to_c(std::uint8_t reason) noexcept {
  // Indexed by the core's reason: 3 becomes 6, while 4, 5 and 6 become 3, 4 and 5; the other
  // entries map to themselves. The position in the table is the core's number, so entries cannot
  // be reordered freely.
  constexpr std::int32_t kCodes[] = {0, 1, 2, 6, 3, 4, 5, 7, 8, 9};
  return reason < std::size(kCodes) ? kCodes[reason] : reason;
}

std::expected<VornalisPropagatedState, std::string> od_orbit_to_c(const ODResult& result) {
  if (result.orbit.empty()) return std::unexpected(std::string("OD result orbit is empty"));
  const OrbitState& state = result.orbit.states()[0];
  // The six elements are copied by position into x to vz below, so another representation would
  // land under the wrong names.
  if (state.representation != Representation::Cartesian)
    return std::unexpected(std::string("OD result orbit is not in Cartesian representation"));
  VornalisPropagatedState out{};
  out.epoch_mjd_tdb = mjd_tdb(state.epoch);
  out.x = state.elements[0];
  out.y = state.elements[1];
  out.z = state.elements[2];
  out.vx = state.elements[3];
  out.vy = state.elements[4];
  out.vz = state.elements[5];
  out.origin = state.origin.naif_id();
  out.frame = static_cast<std::uint32_t>(state.frame);
  // The covariance comes from the fit, not from the orbit state. The copy has no bounds check, so
  // the C array must be at least as long as the fit's.
  std::copy(result.covariance.begin(), result.covariance.end(), std::begin(out.covariance));
  out.has_covariance = 1;
  return out;
}

void od_non_grav_to_c(const ODResult& result, VornalisOdResult& out) {
  // The whole block is cleared first, so a fit without a model leaves zeros and no values from an
  // earlier use of the record.
  out.has_non_grav = 0;
  out.a1 = out.a2 = out.a3 = 0.0;
  out.ng_alpha = out.ng_r0 = out.ng_m = out.ng_n = out.ng_k = 0.0;
  out.has_non_grav_dt = 0;
  out.non_grav_dt = 0.0;
  out.has_non_grav_cov = 0;
  std::fill(std::begin(out.non_grav_cov), std::end(out.non_grav_cov), 0.0);
  // The empty test must come first, because index 0 of an empty orbit set does not exist. The
  // model slot itself may also be empty.
  if (result.orbit.empty() || !result.orbit.non_grav()[0]) return;
  const NonGravModel& model = *result.orbit.non_grav()[0];
  out.has_non_grav = 1;
  out.a1 = model.a1;
  out.a2 = model.a2;
  out.a3 = model.a3;
  // The law's parameters stay zero for the default law and for kinds other than GModel. A reader
  // who finds ng_m = 0 beside alpha = 0 must not take that as an exponent of zero: the default law
  // has m = 2.0 and is still reported so.
  if (model.kind == NonGravModel::Kind::GModel && !is_default_law(model)) {
    out.ng_alpha = model.alpha;
    out.ng_r0 = model.r0;
    out.ng_m = model.m;
    out.ng_n = model.n;
    out.ng_k = model.k;
  }
  out.has_non_grav_dt = model.dt ? 1 : 0;
  // With a model but no delay the value is NaN; without a model it keeps the 0.0 set above. The
  // flag is 0 in both cases.
  out.non_grav_dt = model.dt ? *model.dt : kResultNaN;
  if (result.covariance_9x9) {
    out.has_non_grav_cov = 1;
    // Takes the lower right 3x3 block of the row-major 9x9 matrix, which starts at row 6, column
    // 6. For i = 1, j = 2 the source index is 9 * 7 + 6 + 2 = 71 and the target index is 5.
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) out.non_grav_cov[3 * i + j] = (*result.covariance_9x9)[9 * (6 + i) + 6 + j];
  }
}

VornalisFitAcceptability acceptability_to_c(const FitAcceptability& a) noexcept {
  VornalisFitAcceptability out{};
  out.fit_acceptable = a.fit_acceptable ? 1 : 0;
  out.extrapolation_acceptable = a.extrapolation_acceptable ? 1 : 0;
  out.converged_ok = a.converged_ok ? 1 : 0;
  out.reduced_chi2_ok = a.reduced_chi2_ok ? 1 : 0;
  out.reduced_chi2_value = a.reduced_chi2_value;
  out.reduced_chi2_threshold = a.reduced_chi2_threshold;
  out.rms_ok = a.rms_ok ? 1 : 0;
  out.rms_value_arcsec = a.rms_value_arcsec;
  out.rms_threshold_arcsec = a.rms_threshold_arcsec;
  out.residual_isotropy_ok = a.residual_isotropy_ok ? 1 : 0;
  out.at_ct_ratio_value = a.at_ct_ratio_value;
  out.at_ct_ratio_threshold = a.at_ct_ratio_threshold;
  out.covariance_ok = a.covariance_ok ? 1 : 0;
  out.arc_coverage_ok = a.arc_coverage_ok ? 1 : 0;
  out.whole_arc_ok = a.whole_arc_ok ? 1 : 0;
  out.arc_days_value = a.arc_days_value;
  out.arc_days_threshold = a.arc_days_threshold;
  out.fractional_sigma_a_ok = a.fractional_sigma_a_ok ? 1 : 0;
  out.fractional_sigma_a_value = a.fractional_sigma_a_value;
  out.fractional_sigma_a_threshold = a.fractional_sigma_a_threshold;
  return out;
}

VornalisResidualSummary summary_to_c(const ResidualSummary& s) noexcept {
  // The list fills the C struct by position, so its order must follow the struct's declaration;
  // two swapped doubles would compile without complaint.
  return VornalisResidualSummary{s.num_obs,         s.num_selected,          s.num_rejected,   s.chi2,
                                 s.dof,             s.reduced_chi2,          s.rms_ra,         s.rms_dec,
                                 s.rms_combined,    s.weighted_rms_ra,       s.weighted_rms_dec, s.weighted_rms_combined,
                                 s.mean_ra,         s.mean_dec,              s.std_ra,         s.std_dec,
                                 s.rms_along_track, s.rms_cross_track};
}

void residual_row_to_c(const ResidualRow& row, VornalisResidualRow& out) {
  // The record must arrive with NULL strings or strings owned elsewhere, since old pointers are
  // overwritten without being freed. If the second string throws, this first one is already stored
  // in the record, where the array's owner finds and frees it.
  out.obs_id = row_string(row.obs_id);
  std::memset(out.obs_code, 0, sizeof(out.obs_code));
  // At most three bytes of the station code are kept, so "ABCDE" becomes "ABC"; the bytes after a
  // shorter code stay zero.
  std::memcpy(out.obs_code, row.stn.data(), std::min<std::size_t>(row.stn.size(), 3));
  out.ast_cat = row.ast_cat ? row_string(*row.ast_cat) : nullptr;
  out.obs_epoch = row.obs_epoch;
  out.ra_residual = row.ra_residual;
  out.dec_residual = row.dec_residual;
  out.chi2 = row.chi2;
  // Clamped to 2147483647, as a larger count could turn negative in the signed field.
  out.dof = static_cast<std::int32_t>(std::min<std::uint64_t>(row.dof, std::numeric_limits<std::int32_t>::max()));
  out.probability = row.probability;
  out.selected = row.selected ? 1 : 0;
  out.residual_cov_ra = row.residual_cov_ra();
  out.residual_cov_dec = row.residual_cov_dec();
  out.residual_cov_corr = row.residual_cov_corr();
  if (row.rejection) {
    const RejectionRecord& r = *row.rejection;
    out.rejection_reason = rejection_reason_to_c(r.reason);
    out.rejection_criterion = r.criterion;
    out.rejection_threshold = r.threshold;
    out.rejection_effective_threshold = r.effective_threshold.value_or(kResultNaN);
    out.rejection_information_loss = r.information_loss.value_or(kResultNaN);
  } else {
    // Zero is a valid reason code, so a row without a rejection is marked by -1.
    out.rejection_reason = -1;
    out.rejection_criterion = out.rejection_threshold = kResultNaN;
    out.rejection_effective_threshold = out.rejection_information_loss = kResultNaN;
  }
  // Influence and track data are independent of each other: a row may carry one and have NaN
  // throughout the other group.
  out.cooks_distance = row.influence ? row.influence->cooks_distance : kResultNaN;
  out.leverage = row.influence ? row.influence->leverage : kResultNaN;
  out.fractional_information = row.influence ? row.influence->fractional_information : kResultNaN;
  out.along_track = row.track ? row.track->along_track : kResultNaN;
  out.cross_track = row.track ? row.track->cross_track : kResultNaN;
  out.along_track_error = row.track ? row.track->along_track_error : kResultNaN;
  out.cross_track_error = row.track ? row.track->cross_track_error : kResultNaN;
  out.track_position_angle = row.track ? row.track->track_position_angle : kResultNaN;
}

std::optional<ResidualRowArray> residual_rows_to_c(std::span<const ResidualRow> rows) {
  // No rows is a success with NULL and 0, which callers must tell apart from the empty optional
  // returned when the array cannot be allocated.
  if (rows.empty()) return ResidualRowArray{};
  PendingRows pending(rows.size());
  if (pending.get() == nullptr) return std::nullopt;
  // If a string allocation throws at row k, the pending owner frees the array together with the
  // strings of the rows before it.
  for (std::size_t k = 0; k < rows.size(); ++k) residual_row_to_c(rows[k], pending.get()[k]);
  return ResidualRowArray{pending.release(), rows.size()};
}

std::int32_t od_result_to_c(const ODResult& result, VornalisOdResult& out) {
  // The orbit block is tried before the rows are allocated, so a fit it refuses leaves nothing to
  // free.
  const auto orbit = od_orbit_to_c(result);
  if (!orbit) return fail(kNoResult, orbit.error());
  return od_result_to_c(result, *orbit, out);
}

std::int32_t od_result_to_c(const ODResult& result, const VornalisPropagatedState& orbit, VornalisOdResult& out) {
  const auto rows = residual_rows_to_c(result.residuals);
  if (!rows) return fail(kAllocationFailed, "allocation failed for residuals array");
  VornalisOdResult record{};
  // The rows have no owner between here and the guard below, so a step that can fail must not be
  // put in between. The zeroed record lets the guard run before the station biases are set.
  record.residuals = rows->rows;
  record.n_residuals = rows->count;
  // Released with the record unless handed over below.
  struct Release {
    VornalisOdResult& r;
    bool armed = true;
    ~Release() {
      // Covers both the early return for the bias array and an exception from a station code
      // string.
      if (armed) release_od_result(r);
    }
  } release{record};

  record.orbit = orbit;
  record.summary = summary_to_c(result.summary);
  record.iterations = saturated_u32(result.iterations);
  record.update_norm = result.update_norm;
  record.converged = result.acceptability.converged_ok ? 1 : 0;
  std::copy(result.covariance.begin(), result.covariance.end(), std::begin(record.covariance));
  record.covariance_representation = static_cast<std::uint32_t>(result.covariance_representation);
  if (result.covariance_9x9) {
    record.has_covariance_9x9 = 1;
    std::copy(result.covariance_9x9->begin(), result.covariance_9x9->end(), std::begin(record.covariance_9x9));
  }
  record.has_non_grav_delta = result.non_grav_delta ? 1 : 0;
  for (std::size_t k = 0; k < 3; ++k)
    record.non_grav_delta[k] = result.non_grav_delta ? (*result.non_grav_delta)[k] : kResultNaN;
  // Reads the model from the fit's own orbit, even when the caller supplied the orbit block; if
  // the fit's orbit is empty, this block is zeros and the call goes on.
  od_non_grav_to_c(result, record);
  record.rejection_passes = saturated_u32(result.rejection_passes);
  record.num_oppositions_fit = saturated_u32(result.num_oppositions_fit);
  record.force_model_used = tier_code(result.force_model_used);
  record.solve_for_used = static_cast<std::uint32_t>(result.solve_for_used);
  record.acceptability = acceptability_to_c(result.acceptability);

  // An empty list is reported like an absent one: NULL and 0.
  if (result.station_biases && !result.station_biases->empty()) {
    const auto& biases = *result.station_biases;
    PendingBiases pending(biases.size());
    if (pending.get() == nullptr) return fail(kAllocationFailed, "allocation failed for station_biases array");
    for (std::size_t k = 0; k < biases.size(); ++k) {
      const StationBiasEstimate& b = biases[k];
      VornalisStationBias& c = pending.get()[k];
      c.obs_code = row_string(b.obs_code);
      c.n_obs = b.n_obs;
      c.ra_arcsec = b.ra_arcsec;
      c.sigma_ra_arcsec = b.sigma_ra_arcsec;
      c.dec_arcsec = b.dec_arcsec;
      c.sigma_dec_arcsec = b.sigma_dec_arcsec;
      c.has_timing = b.timing_sec ? 1 : 0;
      c.timing_sec = b.timing_sec.value_or(kResultNaN);
      // A timing sigma without a timing value is dropped, so the two never disagree about whether
      // timing was solved.
      c.sigma_timing_sec = b.timing_sec ? b.sigma_timing_sec.value_or(kResultNaN) : kResultNaN;
      c.significance = b.significance;
    }
    // From here the guard, not the pending owner, holds the biases. The count must be set with the
    // pointer, because the release skips an array whose count is 0.
    record.station_biases = pending.release();
    record.n_station_biases = biases.size();
  }
  // The caller's old pointers are overwritten, not freed, so a record in use must be released
  // first. Both records now share the arrays, which is why the guard is disarmed next.
  out = record;
  release.armed = false;
  return kOk;
}

void release_residual_rows(VornalisResidualRow*& rows, std::uint64_t& count) noexcept {
  if (rows != nullptr && count != 0) {
    // The strings go before the array that holds their pointers. The count must be the one set at
    // allocation, or strings are missed or memory past the end is read.
    for (std::uint64_t k = 0; k < count; ++k) release_row_strings(rows[k]);
    std::free(rows);
  }
  rows = nullptr;
  count = 0;
}

void release_od_result(VornalisOdResult& result) noexcept {
  release_residual_rows(result.residuals, result.n_residuals);
  if (result.station_biases != nullptr && result.n_station_biases != 0) {
    for (std::uint64_t k = 0; k < result.n_station_biases; ++k) release_station_bias_strings(result.station_biases[k]);
    std::free(result.station_biases);
  }
  // With pointers and counts reset, a second release does nothing; the scalar fields keep their
  // values.
  result.station_biases = nullptr;
  result.n_station_biases = 0;
}

}  // namespace vornalis::capi
