/*
 * Takes a planning request in C records, converts it to the core's types, runs the evaluation and
 * writes the outcome to a C record. The export checks its pointers, then converts the orbit, the
 * candidates in the caller's order and the options; the first refusal ends the call with its text.
 * The planner then needs the orbit's covariance. Its result is built in a local owner and handed
 * to the caller when complete, so failures leave the caller's record untouched. The strings and
 * entries handed over are freed through the matching free export.
 */
#include "od/plan_export.hpp"

#include <fmt/format.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/lossy_strings.hpp"
#include "lib/orbit_records.hpp"
#include "propagation/propagation_settings.hpp"
#include "vornalis/core/format.hpp"

namespace vornalis::capi {
namespace {

constexpr double kPlanDefaultEpsilon = 1e-9;
// Visibility limits of every optical candidate of the export.
constexpr double kLimitingMagnitude = 26.0;
constexpr double kMinElongationDeg = 60.0;

// An unknown code gives no station, and the caller words the refusal, since it knows whether the
// transmit or the receive side was meant.
std::optional<RadarStation> preset(std::uint8_t code) {
  switch (code) {
    case 0: return RadarStation::goldstone();
    case 1: return RadarStation::green_bank();
    case 2: return RadarStation::arecibo();
    default: return std::nullopt;
  }
}

// NaN is how the C record says "not given"; zero and infinity count as given values.
std::optional<double> present(double x) { return std::isnan(x) ? std::nullopt : std::optional<double>(x); }

// This order is the layout of the prior, the posterior and the per-entry posterior alike. The
// parameter is a reference to an array of exactly five, so an array of another size does not
// compile.
void copy_summary(const CovarianceSummary& s, double (&out)[5]) {
  out[0] = s.position_sigma_km;
  out[1] = s.velocity_sigma_m_s;
  out[2] = s.major_axis_sigma_km;
  out[3] = s.minor_axis_sigma_km;
  out[4] = s.log_det;
}

// A partly written record, released unless handed over.
struct PendingPlan {
  // Zeroed at the start, so the destructor can run after a failure at any step and finds either
  // NULL or something to free.
  VornalisPlanResult record{};
  ~PendingPlan() { release_plan_result(record); }
};

}  // namespace

std::expected<std::string, std::string> plan_field_string(const char* text, std::string_view field) {
  // Must come before the view is built, because measuring the length of a null pointer is
  // undefined.
  if (text == nullptr) return std::unexpected(fmt::format("{}: null string pointer", field));
  const std::string_view view(text);
  if (auto problem = utf8_problem(view)) return std::unexpected(fmt::format("{}: invalid UTF-8: {}", field, *problem));
  // The text is copied, so the result does not depend on the caller's buffer. An empty text
  // passes.
  return std::string(view);
}

namespace {

std::expected<PlanCandidate::Optical, std::string> optical_from_c(const VornalisPlanCandidate& record) {
  auto station = plan_field_string(record.station, "optical station code");
  if (!station) return std::unexpected(std::move(station.error()));
  return PlanCandidate::Optical{
      std::move(*station),
      OpticalSpec{record.sigma_ra_arcsec, record.sigma_dec_arcsec, kLimitingMagnitude, kMinElongationDeg}};
}

std::expected<RadarMeasurementSpec, std::string> radar_from_c(const VornalisPlanCandidate& record) {
  const auto tx = preset(record.tx_station);
  if (!tx)
    return std::unexpected(fmt::format(
        "unknown radar transmit station preset {} (0=Goldstone, 1=GreenBank, 2=Arecibo)", record.tx_station));
  const auto rx = preset(record.rx_station);
  if (!rx)
    return std::unexpected(fmt::format(
        "unknown radar receive station preset {} (0=Goldstone, 1=GreenBank, 2=Arecibo)", record.rx_station));
  // Bounds the value before the cast to the enum at the end, which checks nothing itself.
  if (record.mode > 2)
    return std::unexpected(fmt::format("unknown radar mode {} (0=Delay, 1=Doppler, 2=Both)", record.mode));
  // The signal-to-noise field selects the target form. With snr = 20 the target is GivenSnr{20}
  // and the physical fields are ignored; with snr NaN, diameter_km = 0.5 and h_mag NaN, it is
  // Physical with a diameter of 0.5 and no magnitude. The integration time is passed on as it
  // stands, without the NaN test.
  const RadarTarget target =
      std::isnan(record.snr)
          ? RadarTarget{RadarTarget::Physical{present(record.diameter_km), present(record.h_mag),
                                              present(record.visual_albedo), present(record.radar_albedo),
                                              present(record.spin_period_h), record.integration_time_s}}
          : RadarTarget{RadarTarget::GivenSnr{record.snr}};
  return RadarMeasurementSpec{*tx, *rx, target, record.bandwidth_hz, record.freq_resolution_hz,
                              static_cast<RadarMode>(record.mode)};
}

}  // namespace

std::expected<PlanCandidate, std::string> plan_candidate_from_c(const VornalisPlanCandidate& record,
                                                                std::size_t index) {
  if (record.kind > 1)
    return std::unexpected(fmt::format("unknown planned-observation kind {} (0=optical, 1=radar)", record.kind));
  // The kind-specific part is converted before the epoch is checked, so a record wrong in both
  // reports its station or radar error. Exactly one of these two holds a value once the branch is
  // done.
  std::optional<PlanCandidate::Optical> optical;
  std::optional<RadarMeasurementSpec> radar;
  if (record.kind == 0) {
    auto converted = optical_from_c(record);
    if (!converted) return std::unexpected(std::move(converted.error()));
    optical = std::move(*converted);
  } else {
    auto converted = radar_from_c(record);
    if (!converted) return std::unexpected(std::move(converted.error()));
    radar = std::move(*converted);
  }
  // NOTE: the plan orders its candidates by epoch, which a NaN cannot take
  // part in; an infinite epoch has no prediction either.
  if (!std::isfinite(record.epoch_mjd_tdb))
    return std::unexpected(fmt::format("planned observation {}: epoch_mjd_tdb must be finite, got {}", index,
                                       format_plain(record.epoch_mjd_tdb)));
  const Epoch epoch{record.epoch_mjd_tdb, TimeScale::TDB};
  if (optical) return PlanCandidate{epoch, std::move(*optical)};
  return PlanCandidate{epoch, std::move(*radar)};
}

std::expected<PlanOptions, std::string> plan_options_from_c(const VornalisPlanOptions& record) {
  // The tier is checked before the station codes, so its refusal is the one reported when both are
  // wrong.
  const auto tier = force_model_tier_from_c(record.force_model);
  if (!tier) return std::unexpected(tier.error());
  if (record.stations != nullptr)
    for (const VornalisPlanStation& station : std::span(record.stations, record.n_stations))
      if (auto code = plan_field_string(station.code, "observatory code"); !code)
        return std::unexpected(std::move(code.error()));
  PlanOptions options;
  options.force_model = *tier;
  // The comparison is false for NaN as well, so NaN, zero and negative values take the default; a
  // positive value is used without an upper limit.
  options.epsilon = record.epsilon > 0.0 ? record.epsilon : kPlanDefaultEpsilon;
  return options;
}

std::int32_t plan_result_to_c(const PlanResult& plan, VornalisPlanResult& out) {
  PendingPlan pending;
  VornalisPlanResult& r = pending.record;
  r.orbit_id = string_to_c_lossy(plan.orbit_id);
  // The conversion substitutes characters where it must, so NULL is taken as lack of memory and
  // not as bad text.
  if (r.orbit_id == nullptr) return fail(kAllocationFailed, "allocation failed for plan orbit_id");
  copy_summary(plan.prior, r.prior);
  copy_summary(plan.posterior, r.posterior);
  r.n_params = plan.n_params;
  if (!plan.entries.empty()) {
    r.entries = allocate_array<VornalisPlanEntry>(plan.entries.size());
    if (r.entries == nullptr) return fail(kAllocationFailed, "allocation failed for plan entries array");
    // Zeroing must precede the labels. If the label of entry 2 out of 5 fails, the release walks
    // all five, frees the labels of 0 and 1 and finds NULL in the rest.
    std::memset(static_cast<void*>(r.entries), 0, plan.entries.size() * sizeof(VornalisPlanEntry));
    // Set before the loop, because the release skips an array whose count is 0 and a failed label
    // would then leak it.
    r.n_entries = plan.entries.size();
    for (std::size_t k = 0; k < plan.entries.size(); ++k) {
      const PlanEntry& e = plan.entries[k];
      VornalisPlanEntry& c = r.entries[k];
      c.kind_index = e.kind_index;
      c.label = string_to_c_lossy(e.label);
      if (c.label == nullptr) return fail(kAllocationFailed, "allocation failed for plan entry label");
      c.is_radar = e.is_radar ? 1 : 0;
      c.observable = e.observable ? 1 : 0;
      c.prior_along_track_arcsec = e.prior_along_track_arcsec;
      c.prior_cross_track_arcsec = e.prior_cross_track_arcsec;
      c.prior_sigma_ra_arcsec = e.prior_sigma_ra_arcsec;
      c.prior_sigma_dec_arcsec = e.prior_sigma_dec_arcsec;
      c.position_angle_deg = e.position_angle_deg;
      c.volume_factor = e.volume_factor;
      c.position_sigma_reduction = e.position_sigma_reduction;
      c.posterior_along_track_arcsec = e.posterior_along_track_arcsec;
      c.posterior_cross_track_arcsec = e.posterior_cross_track_arcsec;
      copy_summary(e.posterior, c.posterior);
      c.n_params = e.n_params;
    }
  }
  out = r;
  // The caller's record now points to the same memory, so the local one is emptied before its
  // destructor runs; otherwise the caller would be left with freed pointers.
  r = VornalisPlanResult{};
  return kOk;
}

void release_plan_result(VornalisPlanResult& result) noexcept {
  release_c_string(result.orbit_id);
  if (result.entries != nullptr && result.n_entries != 0) {
    // Labels go first, as their pointers live in the array freed next.
    for (std::size_t k = 0; k < result.n_entries; ++k) release_c_string(result.entries[k].label);
    std::free(result.entries);
  }
  // The reset makes a repeated release harmless; the summaries and parameter count are left as
  // they are.
  result.orbit_id = nullptr;
  result.entries = nullptr;
  result.n_entries = 0;
}

}  // namespace vornalis::capi

extern "C" {

int32_t vornalis_evaluate_plan(const VornalisContext* context, const VornalisOrbit* orbit, const char* orbit_id,
                               const VornalisPlanCandidate* candidates, size_t n_candidates,
                               const VornalisPlanOptions* options, VornalisPlanResult* out) {
  using namespace vornalis;
  using namespace vornalis::capi;
  return guard("vornalis_evaluate_plan", kInternalStop, [&]() -> std::int32_t {
    // The orbit id is left out of this test because NULL is allowed there and selects "orbit_0".
    // The candidate pointer must be non-null even when the count is 0.
    if (context == nullptr || orbit == nullptr || candidates == nullptr || options == nullptr || out == nullptr)
      return fail(kBadArgument, "null pointer argument");
    std::string id = "orbit_0";
    if (orbit_id != nullptr) {
      auto text = plan_field_string(orbit_id, "orbit_id");
      if (!text) return fail(kBadArgument, text.error());
      id = std::move(*text);
    }
    auto batch = single_orbit_from_c(*orbit, id, &context->data);
    if (!batch) return fail(kBadArgument, batch.error());
    std::vector<PlanCandidate> list;
    list.reserve(n_candidates);
    for (std::size_t i = 0; i < n_candidates; ++i) {
      // The index goes along so that a refused epoch can name the candidate's position, counted
      // from 0.
      auto candidate = plan_candidate_from_c(candidates[i], i);
      if (!candidate) return fail(kBadArgument, candidate.error());
      list.push_back(std::move(*candidate));
    }
    const auto plan_options = plan_options_from_c(*options);
    if (!plan_options) return fail(kBadArgument, plan_options.error());

    const auto& covariance = batch->states()[0].covariance;
    // Tested here because the next call dereferences it. An orbit without covariance is reported
    // as no result, unlike the refused inputs above, which are bad arguments.
    if (!covariance) return fail(kNoResult, "planning failed: " + PlanError{PlanError::NoCovariance{}}.message());
    const auto plan = evaluate_observation_plan(*batch, *covariance, list, context->data, *plan_options);
    if (!plan) return fail(kNoResult, "planning failed: " + plan.error().message());
    // The first point at which the caller's record can change; an allocation failure inside still
    // leaves it alone.
    return plan_result_to_c(*plan, *out);
  });
}

void vornalis_plan_result_free(VornalisPlanResult* result) {
  // Freeing NULL does nothing. For a real record the contents are freed, while the record itself
  // stays with the caller.
  if (result == nullptr) return;
  vornalis::capi::guard_silent([&] { vornalis::capi::release_plan_result(*result); });
}

}  // extern "C"
