/*
 * Pins down how propagation_config_from_c turns the flat C settings record into a
 * PropagationConfig or refuses it with an exact error text. Each test fills a fresh record through
 * settings(), changes the fields it is about and compares the result. Tests of accepted records go
 * through converted(), which reports an unexpected refusal, while the refusal test calls the
 * conversion directly because it needs the error. The tests share no mutable state, so they can
 * run in any order.
 */
#include "propagation/propagation_settings.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace vornalis::capi {
namespace {

// Used only as an input here. NaN is unequal to itself, so EXPECT_EQ could not use it as an
// expected value.
constexpr double kSettingsNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSettingsInf = std::numeric_limits<double>::infinity();

// A record as a careful caller fills it: standard tier, first order, ICRF,
// every default-carrying field at 0.
VornalisPropagationSettings settings() {
  // The braces zero every field, pointers and counts included, so a test states only what differs.
  // The tier must be set by hand, because 0 is a valid code of its own and selects Approximate.
  VornalisPropagationSettings s{};
  s.force_model = 2;
  return s;
}

// Converts a record that is expected to be accepted. A refusal fails the calling test, with the
// error text in the output.
PropagationConfig converted(const VornalisPropagationSettings& s) {
  auto config = propagation_config_from_c(s);
  // The streamed part runs only when the check fails, so error() is not called on a result that
  // holds a value.
  EXPECT_TRUE(config.has_value()) << config.error();
  // EXPECT_TRUE does not leave the function, so a refusal still needs something to return. The
  // default config lets the caller's remaining checks run.
  return config ? *config : PropagationConfig{};
}

// Runs the same inputs through four fields, so that they keep one common rule for what counts as
// unset.
TEST(PropagationSettingsFromC, DoublesWithDefaultsReplaceZeroNegativeAndNaNButKeepInfinity) {
  struct Field {
    const char* name;
    // A pointer to member lets the loop write a different field of the record for each row.
    double VornalisPropagationSettings::* field;
    // A function and not a second member pointer, because some targets sit inside the nested
    // events and origin_switching parts of the config.
    std::function<double(const PropagationConfig&)> read;
    double fallback;
  };
  const std::vector<Field> fields = {
      {"epsilon", &VornalisPropagationSettings::epsilon, [](const auto& c) { return c.epsilon; }, 1e-9},
      {"cadence", &VornalisPropagationSettings::dense_output_cadence_days,
       [](const auto& c) { return c.events.dense_output_cadence_days; }, 0.003472222222222222},
      {"divisor", &VornalisPropagationSettings::encounter_timescale_divisor,
       [](const auto& c) { return c.encounter_timescale_divisor; }, 1000.0},
      {"hysteresis", &VornalisPropagationSettings::hysteresis,
       [](const auto& c) { return c.origin_switching.hysteresis; }, 0.2},
  };
  for (const Field& f : fields) {
    // All three inputs fail the comparison x > 0, NaN included. A test written as x <= 0 would let
    // NaN through, since every ordered comparison with NaN is false.
    for (const double unset : {0.0, -1.0, kSettingsNaN}) {
      auto s = settings();
      s.*f.field = unset;
      EXPECT_EQ(f.read(converted(s)), f.fallback) << f.name << " " << unset;
    }
    // Infinity passes x > 0 and is kept, unlike in the optional doubles below, where it means
    // absent. The value 0.5 equals none of the four fallbacks, so a wrongly applied default would
    // show.
    for (const double kept : {kSettingsInf, 0.5}) {
      auto s = settings();
      s.*f.field = kept;
      EXPECT_EQ(f.read(converted(s)), kept) << f.name << " " << kept;
    }
  }
  // The cadence default is 1/288 of a day, which is 1440 / 288 = 5 minutes. This confirms that the
  // decimal literal in the table is exactly the double the division gives.
  EXPECT_EQ(1.0 / 288.0, 0.003472222222222222);
}

TEST(PropagationSettingsFromC, CountsWithDefaults) {
  auto s = settings();
  PropagationConfig c = converted(s);
  EXPECT_EQ(c.max_steps, 10000000u);
  EXPECT_EQ(c.max_dense_steps, 100000u);
  EXPECT_EQ(c.diagnostics.sample_stride, 1u);
  // Zero is not replaced here, unlike in the three counts above, so the config receives the 0
  // itself.
  EXPECT_EQ(c.num_threads, 0u);
  s.max_steps = 7;
  s.max_dense_steps = 9;
  s.sample_stride = 3;
  s.num_threads = std::numeric_limits<std::uint64_t>::max();  // passed on unchanged
  c = converted(s);
  EXPECT_EQ(c.max_steps, 7u);
  EXPECT_EQ(c.max_dense_steps, 9u);
  EXPECT_EQ(c.diagnostics.sample_stride, 3u);
  // The 64-bit maximum equals the maximum of size_t only where size_t is 64 bits wide, which this
  // check relies on.
  EXPECT_EQ(c.num_threads, std::numeric_limits<std::size_t>::max());
}

// Absence is written as a non-finite value, since zero and negative numbers are real settings for
// these fields.
TEST(PropagationSettingsFromC, OptionalDoublesAreAbsentUnlessFinite) {
  for (const double absent : {kSettingsNaN, kSettingsInf, -kSettingsInf}) {
    auto s = settings();
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = absent;
    s.dt_initial = s.dt_min = absent;
    const PropagationConfig c = converted(s);
    EXPECT_FALSE(c.diagnostics.sensitivity_threshold) << absent;
    EXPECT_FALSE(c.diagnostics.lyapunov_threshold) << absent;
    EXPECT_FALSE(c.diagnostics.nonlinearity_threshold) << absent;
    EXPECT_FALSE(c.dt_initial) << absent;
    EXPECT_FALSE(c.dt_min) << absent;
  }
  auto s = settings();
  s.sensitivity_threshold = 1.0;
  s.lyapunov_threshold = -2.0;
  // Zero stays a threshold of 0.0. A caller who zeroes the record and wants no threshold must
  // therefore store NaN or an infinity.
  s.nonlinearity_threshold = 0.0;
  s.dt_initial = -0.5;  // a negative step is passed on
  s.dt_min = 1e-6;
  const PropagationConfig c = converted(s);
  EXPECT_EQ(c.diagnostics.sensitivity_threshold, 1.0);
  EXPECT_EQ(c.diagnostics.lyapunov_threshold, -2.0);
  // An empty optional never equals a value, so this also proves that the zero is present.
  EXPECT_EQ(c.diagnostics.nonlinearity_threshold, 0.0);
  EXPECT_EQ(c.dt_initial, -0.5);
  EXPECT_EQ(c.dt_min, 1e-6);
}

TEST(PropagationSettingsFromC, IntegratorAndOriginSwitchingCodes) {
  // Code 2 gives the same integrator as 0, and of the codes tried only 1 selects DOP853.
  const std::vector<std::pair<std::uint32_t, IntegratorKind>> integrators = {
      {0, IntegratorKind::GR15}, {1, IntegratorKind::DOP853}, {2, IntegratorKind::GR15}};
  for (const auto& [code, kind] : integrators) {
    auto s = settings();
    s.integrator = code;
    EXPECT_EQ(converted(s).integrator, kind) << code;
  }
  // Not an ordinary boolean byte: 0 leaves switching on, so a zeroed record has it enabled, and 2
  // turns it off. The value 255 shows that a large byte does not count as off.
  const std::vector<std::pair<std::uint8_t, bool>> switching = {{0, true}, {1, true}, {2, false}, {255, true}};
  for (const auto& [code, on] : switching) {
    auto s = settings();
    s.origin_switching = code;
    // The cast prints the code as a number, because a uint8_t would be streamed as a character.
    EXPECT_EQ(converted(s).origin_switching.enabled, on) << int(code);
  }
}

TEST(PropagationSettingsFromC, IdListsAreReadOnlyWithPointerAndCount) {
  const std::int32_t ids[] = {2000001, 399, 2000001};
  auto s = settings();
  // A null pointer makes the list empty whatever its count says, so the 5 must not lead to a read.
  s.excluded_perturbers_naif = nullptr;
  s.n_excluded_perturbers = 5;
  s.body_filter_naif = nullptr;
  s.n_body_filter = 5;
  PropagationConfig c = converted(s);
  EXPECT_TRUE(c.excluded_perturbers.empty());
  // An empty list gives no filter at all, which differs from a filter that holds no bodies.
  EXPECT_FALSE(c.events.body_filter);

  s.excluded_perturbers_naif = ids;
  s.n_excluded_perturbers = 0;
  s.body_filter_naif = ids;
  s.n_body_filter = 0;
  c = converted(s);
  EXPECT_TRUE(c.excluded_perturbers.empty());
  EXPECT_FALSE(c.events.body_filter);

  // Array order, repetitions kept; only `count` entries are read.
  s.n_excluded_perturbers = 3;
  // Two of the three ids are offered, so the repeated asteroid at the end must be missing from the
  // filter while the exclusion list still has it.
  s.n_body_filter = 2;
  c = converted(s);
  const Origin asteroid_1 = *origin_from_naif_id(2000001);
  EXPECT_EQ(c.excluded_perturbers, (std::vector<Origin>{asteroid_1, Origin::Earth, asteroid_1}));
  EXPECT_EQ(c.events.body_filter, (std::vector<Origin>{asteroid_1, Origin::Earth}));
}

TEST(PropagationSettingsFromC, MethodTagsTakeOnlyTheirOwnParameters) {
  auto s = settings();
  // The parameters of all methods are filled at once, mostly with distinct values, so one that
  // reaches the wrong method shows in the comparison.
  s.sigma_n_sigma = 2.5;
  s.sigma_samples_per_plane = 12;
  s.mc_n_samples = 500;
  s.mc_seed = 42;
  s.auto_low_threshold = 0.1;
  s.auto_high_threshold = 10.0;
  s.auto_ip_threshold = 1e-12;
  s.auto_max_depth = 4;
  s.auto_components_per_split = 5;
  using M = UncertaintyMethod;

  s.uncertainty_method = 0;
  EXPECT_EQ(converted(s).uncertainty_method, M{M::FirstOrder{}});
  s.uncertainty_method = 1;
  EXPECT_EQ(converted(s).uncertainty_method, M{M::SecondOrder{}});
  s.uncertainty_method = 2;
  EXPECT_EQ(converted(s).uncertainty_method, (M{M::SigmaPoint{2.5, 12}}));
  s.uncertainty_method = 3;
  // The seed 42 is already in the record but is ignored while has_mc_seed is 0.
  EXPECT_EQ(converted(s).uncertainty_method, (M{M::MonteCarlo{500, std::nullopt}}));
  s.has_mc_seed = 7;  // any non-zero byte is true
  EXPECT_EQ(converted(s).uncertainty_method, (M{M::MonteCarlo{500, 42}}));
  s.uncertainty_method = 4;
  // One field for both upper thresholds; the sigma-point fallback is fixed.
  EXPECT_EQ(converted(s).uncertainty_method, (M{M::Auto{0.1, 10.0, 10.0, 1e-12, 4, 5, 1.0, 8}}));
  // Changing both sigma-point fields must leave the Auto result as it was, with its fallback still
  // at 1.0 and 8.
  s.sigma_n_sigma = 3.0;
  s.sigma_samples_per_plane = 2;
  EXPECT_EQ(converted(s).uncertainty_method, (M{M::Auto{0.1, 10.0, 10.0, 1e-12, 4, 5, 1.0, 8}}));
}

TEST(PropagationSettingsFromC, SwitchesTierFrameAndFixedFields) {
  auto s = settings();
  s.force_model = 0;
  s.frame = 1;
  // The value 9 shows that the switch is tested for being non-zero and not compared with 1.
  s.compute_stm = 9;
  s.close_approaches = 1;
  s.shadow_events = 1;
  s.dense_output = 1;
  s.sensitivity = 1;
  s.bifurcations = 1;
  s.cache_integrator_steps = 1;
  for (std::uint8_t& b : s.reserved_265) b = 0xAB;  // never read
  const PropagationConfig c = converted(s);
  EXPECT_EQ(c.force_model, ForceModelTier::Approximate);
  EXPECT_EQ(c.frame, Frame::EclipticJ2000);
  EXPECT_TRUE(c.compute_stm);
  EXPECT_TRUE(c.events.close_approaches);
  // Asking for close approaches does not bring in the other encounter events. Each keeps its own
  // switch.
  EXPECT_FALSE(c.events.impacts);
  EXPECT_FALSE(c.events.atmospheric);
  EXPECT_FALSE(c.events.possible_impacts);
  EXPECT_TRUE(c.events.shadow_events);
  EXPECT_TRUE(c.events.dense_output);
  EXPECT_TRUE(c.diagnostics.sensitivity);
  EXPECT_FALSE(c.diagnostics.nonlinearity);
  EXPECT_TRUE(c.diagnostics.bifurcations);
  EXPECT_TRUE(c.cache_integrator_steps);
  // What the record cannot say: the zone-radius capture mode, the five
  // geometry switches with their tolerance, the ephemeris-overlap check.
  EXPECT_EQ(c.events.capture_radius_mode, 3);
  EXPECT_TRUE(c.events.geometry_enabled && c.events.geometry_close_approaches &&
              c.events.geometry_atmospheric_entries && c.events.geometry_impacts &&
              c.events.geometry_possible_impacts);
  // In days, so 1e-10 * 86400 s is about 8.6 microseconds.
  EXPECT_EQ(c.events.geometry_match_tolerance_days, 1e-10);
  EXPECT_FALSE(c.events.recenter_encounter_orbits);
  EXPECT_FALSE(c.events.geometry_bodies);
  EXPECT_FALSE(c.events.geometry_max_distance_radii);
  EXPECT_TRUE(c.ephemeris_overlap_check);
  EXPECT_FALSE(c.stop_condition);
  EXPECT_FALSE(c.origin_switching.bodies);
}

// Checks the exact message of each refusal, then pairs of faults that fix which check comes first.
// Callers see these texts, so rewording one or moving a check breaks a case here.
TEST(PropagationSettingsFromC, RefusalsInCheckOrder) {
  // Declared outside the cases because the records store only its address, and it must live until
  // the conversion has run.
  const std::int32_t bad_id[] = {3};
  struct Case {
    const char* what;
    std::function<void(VornalisPropagationSettings&)> set;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"full tier", [](auto& s) { s.force_model = 3; },
       "ForceModelTier::Full is not exposed in v0.7.0 \u2014 pass 2 for Standard tier"},
      {"tier 4", [](auto& s) { s.force_model = 4; }, "unknown force model tier: 4"},
      {"all bits", [](auto& s) { s.force_model = 0xFFFFFFFFu; }, "unknown force model tier: -1"},
      {"excluded 3",
       [&](auto& s) {
         s.excluded_perturbers_naif = bad_id;
         s.n_excluded_perturbers = 1;
       },
       "unknown NAIF id in excluded_perturbers: 3"},
      {"method 5", [](auto& s) { s.uncertainty_method = 5; }, "unknown uncertainty method tag: 5"},
      {"method 255", [](auto& s) { s.uncertainty_method = 255; }, "unknown uncertainty method tag: 255"},
      {"frame 3", [](auto& s) { s.frame = 3; }, "Invalid argument: unknown frame code: 3"},
      {"frame all bits", [](auto& s) { s.frame = 0xFFFFFFFFu; }, "Invalid argument: unknown frame code: 4294967295"},
      {"filter 3",
       [&](auto& s) {
         s.body_filter_naif = bad_id;
         s.n_body_filter = 1;
       },
       "unknown NAIF id in body_filter: 3"},
      // Values that no propagation can work with (each ran into a stop, or
      // into the step limit).
      {"ITRF93", [](auto& s) { s.frame = 2; }, "ITRF93 is not a valid integration frame"},
      {"excluded count",
       [&](auto& s) {
         s.excluded_perturbers_naif = bad_id;
         // One above the limit, while the array holds a single unknown id. Getting the count
         // message and not the one about id 3 shows that the count is checked before the list is
         // read.
         s.n_excluded_perturbers = 1000012;
       },
       "n_excluded_perturbers 1000012 is above the 1000011 NAIF ids the engine knows"},
      {"filter count",
       [&](auto& s) {
         s.body_filter_naif = bad_id;
         s.n_body_filter = ~std::uint64_t{0};
       },
       "n_body_filter 18446744073709551615 is above the 1000011 NAIF ids the engine knows"},
      {"epsilon", [](auto& s) { s.epsilon = 1e-300; },
       "epsilon 1e-300 is below the resolution of a double (2.220446049250313e-16)"},
      {"divisor", [](auto& s) { s.encounter_timescale_divisor = 1.0000001e9; },
       "encounter_timescale_divisor 1000000100 is above 1000000000: the steps near a body would not advance the "
       "epoch"},
      {"sigma scale",
       [](auto& s) {
         s.uncertainty_method = 2;
         // The magnitude 1e-7 lies under the lower bound of 1e-6. The bounds apply to the
         // magnitude, so the minus sign is not the reason for the refusal.
         s.sigma_n_sigma = -1e-7;
       },
       "sigma_n_sigma -1e-07 cannot scale sigma points: it must be 0 or between 1e-06 and 5.473714666266891e+103 in "
       "magnitude"},
      // Samples this far out have positions whose square no double holds.
      {"sigma scale beyond the spread a double holds",
       [](auto& s) {
         s.uncertainty_method = 2;
         s.sigma_n_sigma = 1.7976931348623157e308;
       },
       "sigma_n_sigma 1.7976931348623157e+308 cannot scale sigma points: it must be 0 or between 1e-06 and "
       "5.473714666266891e+103 in magnitude"},
      // The first failing check wins.
      {"ITRF93 and filter count",
       [&](auto& s) {
         s.frame = 2;
         s.body_filter_naif = bad_id;
         // The count is too large as well, yet the frame is reported, so the frame check comes
         // before the filter is looked at.
         s.n_body_filter = 1000012;
       },
       "ITRF93 is not a valid integration frame"},
      {"tier and frame",
       [](auto& s) {
         s.force_model = 7;
         s.frame = 3;
       },
       "unknown force model tier: 7"},
      {"excluded and method",
       [&](auto& s) {
         s.excluded_perturbers_naif = bad_id;
         s.n_excluded_perturbers = 1;
         s.uncertainty_method = 9;
       },
       "unknown NAIF id in excluded_perturbers: 3"},
      {"method and frame",
       [](auto& s) {
         s.uncertainty_method = 9;
         s.frame = 3;
       },
       "unknown uncertainty method tag: 9"},
      {"frame and filter",
       [&](auto& s) {
         s.frame = 5;
         s.body_filter_naif = bad_id;
         s.n_body_filter = 1;
       },
       "Invalid argument: unknown frame code: 5"},
  };
  for (const Case& c : cases) {
    auto s = settings();
    c.set(s);
    const auto config = propagation_config_from_c(s);
    // Must be an ASSERT: error() may be called only when there is no value, and this leaves the
    // test before the next line.
    ASSERT_FALSE(config.has_value()) << c.what;
    EXPECT_EQ(config.error(), c.message) << c.what;
  }
  auto s = settings();
  s.force_model = 3;
  // Counts bytes and not characters: the text has 72 characters, and the dash takes three bytes in
  // UTF-8, so 71 + 3 = 74.
  EXPECT_EQ(propagation_config_from_c(s).error().size(), 74u);
}

}  // namespace
}  // namespace vornalis::capi
