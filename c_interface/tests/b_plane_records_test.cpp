// The pieces of the b-plane and impact-probability exports: the method and
// body-filter conversions, the fixed settings and the record conversions.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <expected>
#include <limits>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"
#include "impact/b_plane_exports.hpp"
#include "impact/b_plane_records.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/lossy_strings.hpp"
#include "propagation/propagation_export.hpp"
#include "propagation/run_propagation.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis::capi {
namespace {

using Tag = UncertaintyMethod::Tag;

TEST(ImpactExportPieces, MethodsFromTheirTags) {
  // The fields are set by position, in the order MethodParameters declares them. Nearly all the
  // values differ, so a conversion that read the wrong field would show up in the comparisons
  // below.
  MethodParameters p{2.5, 12, 500, true, 99, 0.2, 20.0, 5e-12, 4, 5};
  EXPECT_EQ(uncertainty_method_from_c(0, p)->tag(), Tag::FirstOrder);
  EXPECT_EQ(uncertainty_method_from_c(1, p)->tag(), Tag::SecondOrder);
  EXPECT_EQ(*uncertainty_method_from_c(2, p), (UncertaintyMethod{UncertaintyMethod::SigmaPoint{2.5, 12}}));
  EXPECT_EQ(*uncertainty_method_from_c(3, p), (UncertaintyMethod{UncertaintyMethod::MonteCarlo{500, 99}}));
  // The seed value 99 stays in place and only the flag changes, which shows that the flag alone
  // decides whether a seed is passed on.
  p.has_mc_seed = false;
  EXPECT_EQ(*uncertainty_method_from_c(3, p), (UncertaintyMethod{UncertaintyMethod::MonteCarlo{500, std::nullopt}}));
  // 20.0 appears twice because the one high threshold feeds both the second-order and the mixture
  // threshold. The last two values are the fixed sigma-point fallback, 1.0 and 8, even though `p`
  // holds 2.5 and 12 for the sigma-point method.
  const UncertaintyMethod::Auto automatic{0.2, 20.0, 20.0, 5e-12, 4, 5, 1.0, 8};
  EXPECT_EQ(*uncertainty_method_from_c(4, p), UncertaintyMethod{automatic});
  // 5 is the first code past the automatic method and 255 the largest the type can hold.
  for (const std::uint8_t tag : {std::uint8_t{5}, std::uint8_t{7}, std::uint8_t{255}}) {
    const auto refused = uncertainty_method_from_c(tag, p);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "unknown uncertainty method tag: " + std::to_string(tag));
  }
}

TEST(ImpactExportPieces, BodyFilters) {
  // The id 2000001 stands for asteroid 1. The last id, 3, is one the filter refuses, and it is
  // placed at the end so that the count decides whether it is read.
  const std::int32_t ids[] = {399, 301, 2000001, 3};
  // The star opens the expected, so these two lines check that the call succeeded with an empty
  // optional. A NULL pointer with count 3 and a real array with count 0 each mean no filter.
  EXPECT_FALSE(*body_filter_from_c(nullptr, 3));
  EXPECT_FALSE(*body_filter_from_c(ids, 0));
  EXPECT_EQ(**body_filter_from_c(ids, 3), (std::vector<Origin>{Origin::Earth, Origin::Moon, Origin::asteroid(1)}));
  // With a count of 4 the three good ids are not returned in part: the whole conversion fails and
  // names the offending id.
  EXPECT_EQ(body_filter_from_c(ids, 4).error(), "unknown NAIF id in body_filter: 3");
  const std::int32_t negative[] = {-1};
  EXPECT_EQ(body_filter_from_c(negative, 1).error(), "unknown NAIF id in body_filter: -1");
}

TEST(ImpactExportPieces, FixedSettings) {
  const std::vector<Origin> earth{Origin::Earth};
  // Only the method and the body filter are passed in; the remaining expectations pin the settings
  // a C caller of these exports cannot choose, so a changed default in the core shows up here.
  const PropagationConfig c = impact_export_config(UncertaintyMethod{UncertaintyMethod::FirstOrder{}}, earth);
  EXPECT_EQ(c.force_model, ForceModelTier::Standard);
  EXPECT_TRUE(c.excluded_perturbers.empty());
  EXPECT_TRUE(c.compute_stm);
  EXPECT_EQ(c.frame, Frame::EclipticJ2000);
  EXPECT_TRUE(c.events.close_approaches && c.events.impacts && c.events.atmospheric && c.events.possible_impacts &&
              c.events.shadow_events);
  EXPECT_EQ(c.events.body_filter, std::optional<std::vector<Origin>>(earth));
  EXPECT_FALSE(c.events.dense_output);
  // One 288th of a day is five minutes. The cadence is pinned even though dense output is off.
  EXPECT_EQ(c.events.dense_output_cadence_days, 1.0 / 288.0);
  EXPECT_EQ(c.diagnostics, DiagnosticsConfig{});
  EXPECT_EQ(c.integrator, IntegratorKind::GR15);
  EXPECT_EQ(c.epsilon, 1e-9);
  // Both step sizes are optional, and this checks that neither is set.
  EXPECT_FALSE(c.dt_initial || c.dt_min);
  EXPECT_EQ(c.encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(c.max_steps, 10000000u);
  EXPECT_EQ(c.max_dense_steps, 100000u);
  EXPECT_FALSE(c.cache_integrator_steps);
  EXPECT_TRUE(c.origin_switching.enabled);
  EXPECT_EQ(c.origin_switching.hysteresis, 0.2);
  EXPECT_EQ(c.num_threads, 0u);
  EXPECT_FALSE(c.stop_condition);
  EXPECT_TRUE(c.ephemeris_overlap_check);
}

TEST(ImpactExportPieces, RecordConversions) {
  // Only some fields are filled in, so the same conversion shows both how values are carried over
  // and what stands in for the ones left unset.
  ImpactRecord r;
  r.orbit_id = "orbit_3";
  r.body = "Earth";
  r.body_origin = Origin::Earth;
  r.epoch = Epoch{60000.25, TimeScale::TDB};
  r.miss_distance_au = 1e-4;
  r.ip_linear = 0.25;
  r.ip_agm = 0.5;
  r.mc_n_samples = 1000;
  // The method tag comes from the second argument, not from the record.
  VornalisImpactProbability c = impact_probability_to_c(r, 4);
  EXPECT_EQ(c.method_tag, 4);
  EXPECT_STREQ(c.orbit_id, "orbit_3");
  // object_id was never set, and it arrives as an empty string rather than a null pointer.
  EXPECT_STREQ(c.object_id, "");
  EXPECT_STREQ(c.body, "Earth");
  EXPECT_EQ(c.body_naif_id, 399);
  EXPECT_EQ(c.epoch_mjd_tdb, 60000.25);
  EXPECT_EQ(c.ip_linear, 0.25);
  EXPECT_EQ(c.ip_agm, 0.5);
  // Unset optional numbers cross as NaN, whereas the unset count of impacts below crosses as 0,
  // since an integer has no NaN.
  EXPECT_TRUE(std::isnan(c.ip_second_order) && std::isnan(c.nonlinearity) && std::isnan(c.ip_mc) &&
              std::isnan(c.conditioning_residual));
  EXPECT_EQ(c.mc_n_samples, 1000u);
  EXPECT_EQ(c.mc_n_impacts, 0u);
  // Releasing also nulls the string pointers, as the next line checks. It has to come before `c`
  // is assigned again, or the strings of the first conversion would be lost.
  release_strings(c);
  EXPECT_EQ(c.body, nullptr);
  r.ip_second_order = 0.125;
  r.nonlinearity = 3.0;
  r.conditioning_residual = 0.75;
  c = impact_probability_to_c(r, 1);
  EXPECT_EQ(c.ip_second_order, 0.125);
  EXPECT_EQ(c.nonlinearity, 3.0);
  EXPECT_EQ(c.conditioning_residual, 0.75);
  release_strings(c);

  // Only the origin differs from the record that has just converted without trouble, so the stop
  // must come from it: an observatory is not a body with a NAIF id to report.
  r.body_origin = Origin::observatory('C', '5', '1');
  EXPECT_THROW(impact_probability_to_c(r, 0), InternalStop);

  BPlaneRecord b;
  // The explicit length of 6 keeps the NUL and the letters after it; without it the string would
  // end at "Ea". The conversion then gives "?" for the whole name rather than a shortened one.
  b.body = std::string("Ea\0rth", 6);
  b.epoch = Epoch{60000.0, TimeScale::TDB};
  b.b_dot_t_km = 1.0;
  b.effective_radius_km = b.body_radius_km = 6378.137;
  b.ip_linear = 0.5;  // never crosses from this export
  VornalisBPlane p = b_plane_to_c(b, 1);
  EXPECT_STREQ(p.body, "?");
  EXPECT_EQ(p.b_dot_t_km, 1.0);
  // No covariance or ellipse has been set, so those fields are NaN. ip_linear is NaN as well,
  // although the record holds 0.5.
  for (double x : {p.cov_tt_km2, p.cov_tr_km2, p.cov_rr_km2, p.semi_major_3sig_km, p.semi_minor_3sig_km,
                   p.ellipse_angle_rad, p.ip_linear})
    EXPECT_TRUE(std::isnan(x));
  release_strings(p);

  // The three covariance values differ, so the check for 1.0 below confirms that the cross term is
  // taken and not one of the variances.
  b.covariance = BPlaneCovariance{4.0, 1.0, 9.0};
  b.semi_major_3sig_km = 9.5;
  b.semi_minor_3sig_km = 5.5;
  b.ellipse_angle_rad = 1.2;
  p = b_plane_to_c(b, 1);
  EXPECT_EQ(p.cov_tr_km2, 1.0);
  EXPECT_EQ(p.ellipse_angle_rad, 1.2);
  // Still NaN now that a covariance is present, so its absence was not the cause in the first
  // conversion.
  EXPECT_TRUE(std::isnan(p.ip_linear));
  release_strings(p);
}

TEST(ImpactExportPieces, LossyStrings) {
  char* plain = string_to_c_lossy("orbit_0");
  EXPECT_STREQ(plain, "orbit_0");
  release_c_string(plain);
  // The length of 3 keeps the NUL inside the string. The result is "?" and not "a", so a name is
  // never silently cut short.
  char* nul = string_to_c_lossy(std::string("a\0b", 3));
  EXPECT_STREQ(nul, "?");
  release_c_string(nul);
}

// Both exports report a caught internal stop with -3 (not -99) and their
// names without the prefix, and leave the output record as it was.
TEST(ImpactExports, InternalStopIsCaughtWithMinusThree) {
  static VornalisContext context(
      EphemerisData(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt, std::nullopt));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  VornalisOrbit orbit{};
  orbit.state.epoch_mjd_tdb = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const double elements[6] = {1.1, 0.0, 0.01, 0.0, 0.0164, 0.001};
  std::copy(std::begin(elements), std::end(elements), orbit.state.elements);
  orbit.state.frame = 1;
  orbit.state.origin = 10;
  orbit.non_grav_dt = nan;
  orbit.phot_system = -1;
  orbit.h_mag = nan;
  VornalisUncertaintyMethod method{};
  const double end = orbit.state.epoch_mjd_tdb + 1.0;
  // Takes the place of the propagation step and has the same signature. The return type must be
  // written out: the body has no return statement, so it would otherwise be deduced as void and
  // not fit.
  auto stop = [](const EphemerisData&, const Orbits&, std::span<const Epoch>,
                 const PropagationConfig&) -> std::expected<PropagationResult, PropagationError> {
    internal_stop("forced");
  };

  // 12345 is a marker no export would write here, so the check below also catches an export that
  // resets the record to zero before failing.
  VornalisBPlaneResult planes{nullptr, 12345};
  // The NULL pointer and 0 after the method count mean no body filter, and the zeroed method
  // record has tag 0, first order.
  EXPECT_EQ(compute_b_planes_with(&context, &orbit, 1, &method, 1, nullptr, 0, end, &planes, stop), -3);
  EXPECT_EQ(std::string(last_error_text()), "panic in compute_b_planes");
  EXPECT_EQ(planes.records, nullptr);
  EXPECT_EQ(planes.count, 12345u);

  VornalisImpactProbabilityResult impacts{nullptr, 12345};
  EXPECT_EQ(compute_impact_probabilities_with(&context, &orbit, 1, &method, 1, nullptr, 0, end, &impacts, stop), -3);
  EXPECT_EQ(std::string(last_error_text()), "panic in compute_impact_probabilities");
  EXPECT_EQ(impacts.records, nullptr);
  EXPECT_EQ(impacts.count, 12345u);
}

// A failed propagation keeps its kind through the three exports that run
// one: storage that a caller's count could not have is an allocation failure
// (-5), every other failure -2; the text is the error's own, and the output
// record is left as it was.
TEST(PropagatingExports, FailureCodesFollowTheErrorKind) {
  static VornalisContext context(
      EphemerisData(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt, std::nullopt));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  VornalisOrbit orbit{};
  orbit.state.epoch_mjd_tdb = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const double elements[6] = {1.1, 0.0, 0.01, 0.0, 0.0164, 0.001};
  std::copy(std::begin(elements), std::end(elements), orbit.state.elements);
  orbit.state.frame = 1;
  orbit.state.origin = 10;
  orbit.non_grav_dt = nan;
  orbit.phot_system = -1;
  orbit.h_mag = nan;
  VornalisUncertaintyMethod method{};
  const double end = orbit.state.epoch_mjd_tdb + 1.0;
  VornalisPropagationSettings settings{};
  settings.dt_initial = settings.dt_min = nan;
  settings.sensitivity_threshold = settings.lyapunov_threshold = settings.nonlinearity_threshold = nan;

  using E = PropagationError;
  // Pairs an error with the code and the full text expected from each of the three exports.
  struct Case {
    PropagationError error;
    std::int32_t code;
    std::string message;
  };
  // 2305843009213693952 is 2 to the 61st, so even eight bytes per sample would come to 2 to the
  // 64th, one more than a 64-bit size can hold. The errors are built by hand here, so nothing of
  // that size is requested.
  const std::vector<Case> cases = {
      {E{E::Allocation{"cannot hold the deviates of 2305843009213693952 Monte Carlo samples"}}, -5,
       "Allocation error: cannot hold the deviates of 2305843009213693952 Monte Carlo samples"},
      {E{E::Allocation{"cannot hold 15 x 4611686018427387904 sigma-point samples per orbit"}}, -5,
       "Allocation error: cannot hold 15 x 4611686018427387904 sigma-point samples per orbit"},
      {E{E::EmptyTimes{}}, -2, "Times array is empty"},
      {E{E::ThreadPool{"no threads"}}, -2, "Thread pool error: no threads"},
      {E{E::SystemBuild{"no field"}}, -2, "System build error: no field"},
  };
  for (const Case& c : cases) {
    // Stands in for the propagation and returns the current case's error. It holds `c` by
    // reference, which is enough because it is used only within this turn of the loop.
    auto failing = [&](const EphemerisData&, const Orbits&, std::span<const Epoch>,
                       const PropagationConfig&) -> std::expected<PropagationResult, PropagationError> {
      return std::unexpected(c.error);
    };
    VornalisPropagationResult propagated{};
    propagated.n_states = 12345;
    // `&end` serves as an array of one epoch, matching the count of 1 after it.
    EXPECT_EQ(propagate_with(&context, &orbit, 1, &end, 1, &settings, &propagated, failing), c.code) << c.message;
    // The text is compared before the next export runs, because that call stores its own message
    // in the same place.
    EXPECT_EQ(std::string(last_error_text()), c.message);
    EXPECT_EQ(propagated.n_states, 12345u);
    EXPECT_EQ(propagated.retained, nullptr);

    VornalisBPlaneResult planes{nullptr, 12345};
    EXPECT_EQ(compute_b_planes_with(&context, &orbit, 1, &method, 1, nullptr, 0, end, &planes, failing), c.code)
        << c.message;
    EXPECT_EQ(std::string(last_error_text()), c.message);
    EXPECT_EQ(planes.count, 12345u);

    VornalisImpactProbabilityResult impacts{nullptr, 12345};
    EXPECT_EQ(compute_impact_probabilities_with(&context, &orbit, 1, &method, 1, nullptr, 0, end, &impacts, failing),
              c.code)
        << c.message;
    EXPECT_EQ(std::string(last_error_text()), c.message);
    EXPECT_EQ(impacts.count, 12345u);
  }
}

// The sigma points replace no event: each export runs only their nominal,
// first-order run, whose closest approaches and possible impacts the records
// are, and none of the samples (their refusals are checked, not run).
TEST(ImpactExports, SigmaPointsRunTheNominalOnly) {
  // The export's standard tier needs the Earth's field.
  EphemerisData::GravityFieldMap fields;
  fields.emplace(Origin::Earth, std::make_shared<const GravityField>(
                                    "Earth", std::initializer_list<ZonalTerm>{{2, 1e-3}}, 6378.137, 398600.4415));
  static VornalisContext context(
      EphemerisData(force_model_test::full_kernel(), force_model_test::gm_table(), fields, std::nullopt, std::nullopt));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  VornalisOrbit orbit{};
  orbit.state.epoch_mjd_tdb = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const double elements[6] = {1.1, 0.0, 0.01, 0.0, 0.0164, 0.001};
  std::copy(std::begin(elements), std::end(elements), orbit.state.elements);
  orbit.state.frame = 1;
  orbit.state.origin = 10;
  orbit.non_grav_dt = nan;
  orbit.phot_system = -1;
  orbit.h_mag = nan;
  // The covariance is a flat 6 by 6 matrix, so steps of 7 hit its diagonal: indices 0, 7, 14, 21,
  // 28 and 35. A variance of 1e-16 is a standard deviation of 1e-8.
  for (std::size_t i = 0; i < 6; ++i) orbit.state.covariance[i * 7] = 1e-16;
  orbit.state.has_covariance = 1;
  VornalisUncertaintyMethod method{};
  // Tag 2 selects the sigma-point method; the two fields below are the ones that method reads.
  method.method_tag = 2;
  method.sigma_n_sigma = 1.0;
  method.sigma_samples_per_plane = 2;
  const double end = orbit.state.epoch_mjd_tdb + 1.0;
  std::vector<PropagationConfig> calls;
  auto recording = [&](const EphemerisData&, const Orbits&, std::span<const Epoch>,
                       const PropagationConfig& config) -> std::expected<PropagationResult, PropagationError> {
    // The configuration is copied because the reference need not outlive the call. The empty
    // result returned next counts as a success with no events, hence the zero record counts below.
    calls.push_back(config);
    return PropagationResult{};
  };
  // A failed ASSERT here leaves only this lambda, not the test, but it does keep calls[0] from
  // being read when nothing was recorded.
  auto nominal_only = [&](const char* exported) {
    ASSERT_EQ(calls.size(), 1u) << exported;
    EXPECT_EQ(calls[0].uncertainty_method, UncertaintyMethod{UncertaintyMethod::FirstOrder{}}) << exported;
    // FixedSettings finds compute_stm true for the same first-order method, so false here shows
    // that the nominal run does not use those settings unchanged.
    EXPECT_FALSE(calls[0].compute_stm) << exported;
    // Emptied so that the next export's calls are counted from zero.
    calls.clear();
  };
  VornalisImpactProbabilityResult impacts{nullptr, 12345};
  ASSERT_EQ(compute_impact_probabilities_with(&context, &orbit, 1, &method, 1, nullptr, 0, end, &impacts, recording),
            0)
      << last_error_text();
  // The marker 12345 has been replaced by 0, so on success the record is written even when there
  // is nothing to report.
  EXPECT_EQ(impacts.count, 0u);
  nominal_only("impact probabilities");
  VornalisBPlaneResult planes{nullptr, 12345};
  ASSERT_EQ(compute_b_planes_with(&context, &orbit, 1, &method, 1, nullptr, 0, end, &planes, recording), 0)
      << last_error_text();
  EXPECT_EQ(planes.count, 0u);
  nominal_only("b-planes");
}

}  // namespace
}  // namespace vornalis::capi
