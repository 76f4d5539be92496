/*
 * Checks the C side of observation planning: candidates coming in, results going out, and the
 * refusals of vornalis_evaluate_plan. plan_candidate_from_c turns a flat record into an optical or
 * a radar specification, with NaN standing for an absent number. plan_result_to_c allocates the
 * strings and arrays of a result, which the caller gives back with vornalis_plan_result_free. The
 * last test calls the whole export with inputs that fail, so it fixes the order of the checks and
 * the code and text of each refusal.
 */
#include "od/plan_export.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "force_model_fixture.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"

namespace vornalis::capi {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The context is built at the first call and then shared by later calls, so tests must not depend
// on changing it.
VornalisContext& fixture_context() {
  static VornalisContext context(
      EphemerisData(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt, std::nullopt));
  return context;
}

// The representation stays 0, Cartesian, and the speed falls as 1 / sqrt(a) as on a circular
// orbit: 0.0157 at 1.2. The variances are written in both variants and just the flag differs, so a
// record without covariance still has plausible numbers in the matrix.
VornalisOrbit orbit_record(bool covariance) {
  VornalisOrbit o{};
  o.state.epoch_mjd_tdb = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const double elements[6] = {1.2, 0.0, 0.01, 0.0, 0.0172 / std::sqrt(1.2), 0.001};
  std::copy(std::begin(elements), std::end(elements), o.state.elements);
  o.state.frame = 1;
  o.state.origin = 10;
  for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-12 : 1e-16;
  o.state.has_covariance = covariance ? 1 : 0;
  o.non_grav_dt = kNaN;
  o.phot_system = -1;
  o.h_mag = kNaN;
  return o;
}

// A radar candidate described by its physical target. NaN in snr says that no signal-to-noise
// ratio is given, so the size, albedo and rotation fields are used. Both station codes stay 0,
// which is Goldstone.
VornalisPlanCandidate radar_record() {
  VornalisPlanCandidate c{};
  c.epoch_mjd_tdb = 60000.0;
  c.kind = 1;
  c.mode = 2;
  c.bandwidth_hz = 1e6;
  c.freq_resolution_hz = 1.0;
  c.snr = kNaN;
  c.h_mag = 20.0;
  c.visual_albedo = 0.2;
  c.radar_albedo = kNaN;
  c.diameter_km = kNaN;
  c.spin_period_h = 3.0;
  c.integration_time_s = 300.0;
  return c;
}

TEST(PlanExport, RadarRecordsBecomeSpecs) {
  auto physical = plan_candidate_from_c(radar_record(), 0);
  ASSERT_TRUE(physical) << physical.error();
  const auto& spec = *std::get_if<RadarMeasurementSpec>(&physical->observation);
  EXPECT_EQ(spec.transmitter, RadarStation::goldstone());
  EXPECT_EQ(spec.mode, RadarMode::Both);
  // The diameter and radar albedo were NaN and arrive as nullopt.
  EXPECT_EQ(spec.target, (RadarTarget{RadarTarget::Physical{std::nullopt, 20.0, 0.2, std::nullopt, 3.0, 300.0}}));
  VornalisPlanCandidate given = radar_record();
  // The physical fields are still filled in, so this shows that a finite ratio wins over them.
  given.snr = 12.5;
  given.rx_station = 1;
  auto snr = plan_candidate_from_c(given, 0);
  ASSERT_TRUE(snr);
  const auto& given_spec = *std::get_if<RadarMeasurementSpec>(&snr->observation);
  EXPECT_EQ(given_spec.target, (RadarTarget{RadarTarget::GivenSnr{12.5}}));
  EXPECT_EQ(given_spec.receiver, RadarStation::green_bank());

  VornalisPlanCandidate optical{};
  optical.epoch_mjd_tdb = 60000.5;
  optical.station = "F51";
  optical.sigma_ra_arcsec = -2.0;  // no range check
  optical.sigma_dec_arcsec = 0.1;
  auto o = plan_candidate_from_c(optical, 3);
  ASSERT_TRUE(o);
  EXPECT_EQ(o->epoch, (Epoch{60000.5, TimeScale::TDB}));
  // The record sets neither 26.0 nor 60.0: the conversion supplies both.
  EXPECT_EQ(*std::get_if<PlanCandidate::Optical>(&o->observation),
            (PlanCandidate::Optical{"F51", OpticalSpec{-2.0, 0.1, 26.0, 60.0}}));
  optical.epoch_mjd_tdb = std::numeric_limits<double>::infinity();
  // The index 3 serves the message, which has to name the candidate in the caller's list.
  EXPECT_EQ(plan_candidate_from_c(optical, 3).error(), "planned observation 3: epoch_mjd_tdb must be finite, got inf");
}

TEST(PlanExport, ResultRecordsAndTheirFrees) {
  PlanResult plan;
  plan.orbit_id = "2024 AB";
  plan.prior = {1, 2, 3, 4, 5};
  // Minus infinity is a legal posterior value and must reach the C record unchanged.
  plan.posterior = {0.5, 1, 1.5, 2, -std::numeric_limits<double>::infinity()};
  for (int k = 0; k < 3; ++k) {
    PlanEntry e;
    e.kind_index = static_cast<std::uint64_t>(k);
    e.label = k == 1 ? "253" : "F51";
    e.is_radar = k == 1;
    e.observable = k != 2;
    e.volume_factor = 0.5;
    e.posterior = plan.posterior;
    plan.entries.push_back(e);
  }
  VornalisPlanResult out{};
  ASSERT_EQ(plan_result_to_c(plan, out), kOk);
  EXPECT_STREQ(out.orbit_id, "2024 AB");
  ASSERT_EQ(out.n_entries, 3u);
  EXPECT_STREQ(out.entries[1].label, "253");
  EXPECT_EQ(out.entries[1].is_radar, 1);
  EXPECT_EQ(out.entries[2].observable, 0);
  EXPECT_EQ(out.entries[2].posterior[4], -std::numeric_limits<double>::infinity());
  EXPECT_EQ(out.prior[2], 3.0);
  EXPECT_EQ(out.n_params, 6u);
  // Freeing clears the pointers and the entry count but leaves plain numbers such as n_params. The
  // cleared pointers are what makes the second call below harmless, and a null record is accepted
  // too.
  vornalis_plan_result_free(&out);
  EXPECT_EQ(out.orbit_id, nullptr);
  EXPECT_EQ(out.entries, nullptr);
  EXPECT_EQ(out.n_entries, 0u);
  EXPECT_EQ(out.n_params, 6u);
  vornalis_plan_result_free(&out);
  vornalis_plan_result_free(nullptr);

  // No entries: a NULL array.
  plan.entries.clear();
  ASSERT_EQ(plan_result_to_c(plan, out), kOk);
  EXPECT_EQ(out.entries, nullptr);
  vornalis_plan_result_free(&out);
}

TEST(PlanExport, RefusalsBeforeAnyPrediction) {
  const VornalisOrbit with = orbit_record(true);
  const VornalisOrbit without = orbit_record(false);
  VornalisPlanCandidate candidates[2] = {radar_record(), radar_record()};
  candidates[1].epoch_mjd_tdb = kNaN;
  VornalisPlanOptions options{};
  VornalisPlanResult out{};
  const VornalisContext* context = &fixture_context();
  // A null candidate pointer is refused even with a count of 0, and as a bad argument, before the
  // planner sees anything.
  EXPECT_EQ(vornalis_evaluate_plan(context, &with, nullptr, nullptr, 0, &options, &out), kBadArgument);
  EXPECT_STREQ(vornalis_last_error(), "null pointer argument");
  EXPECT_EQ(vornalis_evaluate_plan(context, &with, nullptr, candidates, 2, &options, &out), kBadArgument);
  EXPECT_STREQ(vornalis_last_error(), "planned observation 1: epoch_mjd_tdb must be finite, got NaN");
  // With a valid pointer and a count of 0 the call gets as far as the planner. It asks for the
  // covariance before it asks for observations, so this message comes first although both are
  // missing.
  EXPECT_EQ(vornalis_evaluate_plan(context, &without, nullptr, candidates, 0, &options, &out), kNoResult);
  EXPECT_STREQ(vornalis_last_error(), "planning failed: orbit must carry a covariance matrix");
  EXPECT_EQ(vornalis_evaluate_plan(context, &with, "x", candidates, 0, &options, &out), kNoResult);
  EXPECT_STREQ(vornalis_last_error(), "planning failed: no observations provided");
  candidates[0].tx_station = 2;
  // A count of 1 keeps the NaN epoch of the second candidate out of the call, so the defunct
  // transmitter is the sole cause.
  EXPECT_EQ(vornalis_evaluate_plan(context, &with, nullptr, candidates, 1, &options, &out), kNoResult);
  EXPECT_STREQ(vornalis_last_error(),
               "planning failed: invalid radar measurement spec: transmit station 251 is defunct (since 2020) "
               "\xE2\x80\x94 cannot be scheduled");
  EXPECT_EQ(out.orbit_id, nullptr);
  EXPECT_EQ(out.entries, nullptr);
}

}  // namespace
}  // namespace vornalis::capi
