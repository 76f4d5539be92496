// The propagation settings record, and the module's readers of the engine's
// propagated states, events and tagged covariances, on hand-built records.
#include "native/propagation.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <string>

namespace vornalis::py {
namespace {

// A positive quiet NaN with no payload: all exponent bits and the top fraction bit are set.
constexpr std::uint64_t kQuietNaNBits = 0x7FF8000000000000;

// NaN is unequal to itself, so absent values are compared by their bit pattern, which also pins
// the sign and the payload.
std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

// Converts options that nobody has touched. A changed default on either side of the boundary fails
// here, even when both sides still work together.
TEST(PropagationOptionsToC, StartingValuesFieldByField) {
  const PropagationOptions o;
  const PropagationSettingsC c = propagation_options_to_c(o);
  const VornalisPropagationSettings& s = c.record;
  EXPECT_EQ(s.force_model, 0u);
  EXPECT_EQ(s.n_excluded_perturbers, 0u);
  // An empty list is passed as a null pointer with a count of 0, not as a pointer to an empty
  // buffer.
  EXPECT_EQ(s.excluded_perturbers_naif, nullptr);
  EXPECT_EQ(s.uncertainty_method, 0);
  EXPECT_EQ(s.compute_stm, 0);
  EXPECT_EQ(s.frame, 0u);
  for (std::uint8_t flag : {s.close_approaches, s.impacts, s.atmospheric, s.possible_impacts, s.shadow_events})
    EXPECT_EQ(flag, 1);
  EXPECT_EQ(s.n_body_filter, 0u);
  EXPECT_EQ(s.body_filter_naif, nullptr);
  EXPECT_EQ(s.dense_output, 0);
  // 1/288 of a day is five minutes.
  EXPECT_EQ(s.dense_output_cadence_days, 1.0 / 288.0);
  for (std::uint8_t flag : {s.sensitivity, s.nonlinearity, s.lyapunov, s.keyholes, s.bifurcations}) EXPECT_EQ(flag, 0);
  // The absent optional numbers below are passed as NaN, since 0.0 could be taken for a real
  // threshold or step.
  EXPECT_EQ(s.sample_stride, 0u);
  for (double absent : {s.sensitivity_threshold, s.lyapunov_threshold, s.nonlinearity_threshold, s.dt_initial, s.dt_min})
    EXPECT_EQ(bits(absent), kQuietNaNBits);
  EXPECT_EQ(s.num_threads, 0u);
  EXPECT_EQ(s.integrator, 0u);
  EXPECT_EQ(s.epsilon, 1e-9);
  EXPECT_EQ(s.encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(s.max_steps, 10000000u);
  EXPECT_EQ(s.max_dense_steps, 100000u);
  EXPECT_EQ(s.cache_integrator_steps, 0);
  // Switching that is on is passed as 1 and switching that is off as 2, so this field must not be
  // read as a plain flag.
  EXPECT_EQ(s.origin_switching, 1);
  EXPECT_EQ(s.hysteresis, 0.2);
  // Unused method parameters are zero.
  EXPECT_EQ(s.sigma_n_sigma, 0.0);
  EXPECT_EQ(s.mc_n_samples, 0u);
  EXPECT_EQ(s.auto_low_threshold, 0.0);
  EXPECT_EQ(s.auto_components_per_split, 0u);
}

// Sets fields to values that differ from their starting values, so a field that was forgotten or
// copied into its neighbour shows up.
TEST(PropagationOptionsToC, EveryFieldReachesItsPlace) {
  PropagationOptions o;
  o.force_model = 2;
  o.excluded_perturbers = {OriginCode{OriginCode::Earth}, OriginCode{OriginCode::Asteroid, 433}};
  // The two body lists have different lengths and contents, so swapping them would be noticed.
  o.body_filter = {OriginCode{OriginCode::Moon}};
  // This starts from the preset of the automatic method; its thresholds and limits are checked
  // below without being set here.
  o.uncertainty_method = UncertaintySpec::automatic();
  o.compute_stm = true;
  o.frame = 1;
  o.impacts = false;
  o.shadow_events = false;
  o.dense_output = true;
  o.dense_output_cadence_days = 0.5;
  o.keyholes = true;
  o.sample_stride = 7;
  o.lyapunov_threshold = 3.0;
  o.num_threads = 2;
  o.integrator = 1;
  o.epsilon = -1.0;  // passed on unchanged: the engine applies its own rule
  o.dt_min = 1e-6;
  o.encounter_timescale_divisor = 50.0;
  o.max_steps = 12;
  o.max_dense_steps = 13;
  o.cache_integrator_steps = true;
  o.origin_switching_enabled = false;
  o.hysteresis = -0.5;
  PropagationSettingsC c = propagation_options_to_c(o);
  // Moving the value keeps the arrays where the record points.
  const PropagationSettingsC moved = std::move(c);
  const VornalisPropagationSettings& s = moved.record;
  EXPECT_EQ(s.force_model, 2u);
  ASSERT_EQ(s.n_excluded_perturbers, 2u);
  EXPECT_EQ(s.excluded_perturbers_naif[0], 399);
  EXPECT_EQ(s.excluded_perturbers_naif[1], 2000433);
  ASSERT_EQ(s.n_body_filter, 1u);
  EXPECT_EQ(s.body_filter_naif[0], 301);
  EXPECT_EQ(s.uncertainty_method, 4);
  EXPECT_EQ(s.auto_low_threshold, 0.1);
  EXPECT_EQ(s.auto_high_threshold, 10.0);
  EXPECT_EQ(s.auto_ip_threshold, 1e-12);
  EXPECT_EQ(s.auto_max_depth, 3u);
  EXPECT_EQ(s.auto_components_per_split, 3u);
  // The parameters of the other methods stay zero while the automatic ones are filled.
  EXPECT_EQ(s.sigma_n_sigma, 0.0);
  EXPECT_EQ(s.sigma_samples_per_plane, 0u);
  EXPECT_EQ(s.mc_n_samples, 0u);
  EXPECT_EQ(s.has_mc_seed, 0);
  EXPECT_EQ(s.compute_stm, 1);
  EXPECT_EQ(s.frame, 1u);
  EXPECT_EQ(s.impacts, 0);
  EXPECT_EQ(s.shadow_events, 0);
  EXPECT_EQ(s.close_approaches, 1);
  EXPECT_EQ(s.dense_output, 1);
  EXPECT_EQ(s.dense_output_cadence_days, 0.5);
  EXPECT_EQ(s.keyholes, 1);
  EXPECT_EQ(s.sample_stride, 7u);
  EXPECT_EQ(s.lyapunov_threshold, 3.0);
  // Each threshold is optional by itself: setting the one for lyapunov leaves this one absent.
  EXPECT_EQ(bits(s.sensitivity_threshold), kQuietNaNBits);
  EXPECT_EQ(s.num_threads, 2u);
  EXPECT_EQ(s.integrator, 1u);
  EXPECT_EQ(s.epsilon, -1.0);
  EXPECT_EQ(bits(s.dt_initial), kQuietNaNBits);
  EXPECT_EQ(s.dt_min, 1e-6);
  EXPECT_EQ(s.encounter_timescale_divisor, 50.0);
  EXPECT_EQ(s.max_steps, 12u);
  EXPECT_EQ(s.max_dense_steps, 13u);
  EXPECT_EQ(s.cache_integrator_steps, 1);
  // Off is 2 here, not 0.
  EXPECT_EQ(s.origin_switching, 2);
  EXPECT_EQ(s.hysteresis, -0.5);
}

// The options can hold parameters of several methods at once, but the tag decides which of them
// reach the record.
TEST(PropagationOptionsToC, EachMethodFillsOnlyItsOwnParameters) {
  PropagationOptions o;
  o.uncertainty_method.tag = UncertaintySpec::SigmaPoint;
  o.uncertainty_method.sigma_n_sigma = 2.5;
  o.uncertainty_method.sigma_samples_per_plane = 6;
  o.uncertainty_method.mc_n_samples = 99;  // not the tag's: dropped
  // The record is copied out of a temporary whose arrays end with this statement, so its list
  // pointers must not be followed later. Both lists are empty here.
  auto s = propagation_options_to_c(o).record;
  EXPECT_EQ(s.uncertainty_method, 2);
  EXPECT_EQ(s.sigma_n_sigma, 2.5);
  EXPECT_EQ(s.sigma_samples_per_plane, 6u);
  EXPECT_EQ(s.mc_n_samples, 0u);

  // Resetting the whole method clears the sigma-point values, so the 9.0 set below is the one
  // leftover that must be dropped.
  o.uncertainty_method = {};
  o.uncertainty_method.tag = UncertaintySpec::MonteCarlo;
  o.uncertainty_method.mc_n_samples = 100;
  o.uncertainty_method.sigma_n_sigma = 9.0;
  s = propagation_options_to_c(o).record;
  EXPECT_EQ(s.uncertainty_method, 3);
  EXPECT_EQ(s.mc_n_samples, 100u);
  // A missing seed is shown by the flag, because 0 is itself a usable seed.
  EXPECT_EQ(s.has_mc_seed, 0);
  EXPECT_EQ(s.mc_seed, 0u);
  EXPECT_EQ(s.sigma_n_sigma, 0.0);
  o.uncertainty_method.mc_seed = 42;
  s = propagation_options_to_c(o).record;
  EXPECT_EQ(s.has_mc_seed, 1);
  EXPECT_EQ(s.mc_seed, 42u);
}

// Builds a state that the reader accepts with its three matrices filled but their flags at zero.
// Tests switch on the flags they need, and a reader that ignored a flag would return these
// numbers.
VornalisPropagatedState good_state() {
  VornalisPropagatedState s{};
  s.epoch_mjd_tdb = 60000.5;
  s.x = 1.0;
  s.vz = -2.0;
  s.origin = 10;
  s.frame = 1;
  // 4 is the highest kind accepted; the refusal tests use 5.
  s.resolved_kind = 4;
  for (int k = 0; k < 36; ++k) s.covariance[k] = s.stm[k] = k + 0.5;
  for (int k = 0; k < 216; ++k) s.stt[k] = k;
  return s;
}

TEST(PropagatedStateFromC, ValuesAndFlags) {
  VornalisPropagatedState c = good_state();
  c.has_covariance = 1;
  c.has_stt = 7;  // any non-zero byte
  const auto r = propagated_state_from_c(c).value();
  EXPECT_EQ(r.epoch.mjd, 60000.5);
  EXPECT_EQ(r.epoch.scale, kScaleTdb);
  EXPECT_EQ(r.origin, (OriginCode{OriginCode::Sun}));
  // The array holds the position first and the velocity after it, so vz lands in the last place.
  EXPECT_EQ(r.state, (std::array<double, 6>{1.0, 0.0, 0.0, 0.0, 0.0, -2.0}));
  EXPECT_EQ(r.frame, 1u);
  ASSERT_TRUE(r.covariance);
  EXPECT_EQ((*r.covariance)[35], 35.5);
  // The matrix holds numbers, but its flag is zero, so the record leaves it empty.
  EXPECT_FALSE(r.stm);
  ASSERT_TRUE(r.stt);
  EXPECT_EQ((*r.stt)[215], 215.0);
  EXPECT_EQ(r.resolved_kind, 4);
  c.origin = 2000433;
  EXPECT_EQ(propagated_state_from_c(c)->origin, (OriginCode{OriginCode::Asteroid, 433}));
}

// The first and third cases break several fields at once, so the message shows which check comes
// first: origin, then frame, then kind. The order matters because callers see just the first
// error.
TEST(PropagatedStateFromC, RefusalsInCheckOrder) {
  struct Case {
    std::int32_t origin;
    std::uint32_t frame;
    std::uint8_t kind;
    const char* message;
  };
  // 2000000 is refused as an origin because it would be asteroid number 0. Frame 2 is still
  // accepted, which lets the last two cases reach the kind.
  const Case cases[] = {
      {500, 3, 5, "C ABI returned unknown NAIF id for origin: 500"},
      {2000000, 0, 0, "C ABI returned unknown NAIF id for origin: 2000000"},
      {10, 3, 5, "unknown frame code: 3"},
      {10, 2, 5, "C ABI returned unknown covariance kind tag: 5"},
      {10, 2, 255, "C ABI returned unknown covariance kind tag: 255"},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh good state, so no bad value is carried over from the case
    // before.
    VornalisPropagatedState s = good_state();
    s.origin = c.origin;
    s.frame = c.frame;
    s.resolved_kind = c.kind;
    const auto r = propagated_state_from_c(s);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, -1);
  }
}

// Reads several states into columns. A missing matrix still takes up its full width, so the offset
// of a row does not depend on the flags of the rows before it.
TEST(PropagatedStateColumns, AbsentBlocksAndRefusals) {
  VornalisPropagatedState states[2] = {good_state(), good_state()};
  // The second state has a covariance and an STM but no STT, so both kinds of filling can be seen
  // in one batch.
  states[1].has_covariance = 1;
  states[1].has_stm = 1;
  states[1].origin = 399;
  const auto c = propagated_state_columns_from_c(states).value();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c.origin, (std::vector<std::int32_t>{10, 399}));
  EXPECT_EQ(c.frame, (std::vector<std::int32_t>{1, 1}));
  // The state is stored by component, so index 5 is vz for both rows. The matrices are stored by
  // row, with entry k of row i at 36 * i + k.
  EXPECT_EQ(c.state[5], (std::vector<double>{-2.0, -2.0}));
  EXPECT_EQ(c.has_covariance, (std::vector<std::uint8_t>{0, 1}));
  EXPECT_EQ(c.has_stt, (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(c.resolved_kind, (std::vector<std::uint8_t>{4, 4}));
  // Without a flag: zeros for the covariance, NaN for the STM and the STT.
  for (std::size_t k = 0; k < 36; ++k) {
    EXPECT_EQ(c.covariance[k], 0.0);
    EXPECT_TRUE(std::isnan(c.stm[k]));
    EXPECT_EQ(c.covariance[36 + k], static_cast<double>(k) + 0.5);
    EXPECT_EQ(c.stm[36 + k], static_cast<double>(k) + 0.5);
  }
  // Two rows of 216 values make 432, although neither row has an STT.
  ASSERT_EQ(c.stt.size(), 432u);
  for (double v : c.stt) EXPECT_TRUE(std::isnan(v));
  // The first refused record ends the reading with the record reader's text.
  states[1].resolved_kind = 5;
  EXPECT_EQ(propagated_state_columns_from_c(states).error().message, "C ABI returned unknown covariance kind tag: 5");
  // No states at all is a valid input and gives empty columns.
  EXPECT_EQ(propagated_state_columns_from_c({}).value().size(), 0u);
}

// This reader returns a record directly, not a result that can fail: values it does not know
// become absent, so one odd event does not end the reading.
TEST(PropagationEventFromC, AbsentValuesAndLenientTexts) {
  VornalisEvent e{};
  char type[] = "periapsis";
  char orbit[] = "orbit_1";
  e.event_type = type;
  e.orbit_id = orbit;
  e.epoch_mjd_tdb = 61000.25;
  // These values are planted so that they end up at known places in the list of quantities, which
  // has no names to check against.
  e.distance_au = 0.002;
  e.kappa = 1.5;
  e.threshold_above = 9.0;
  e.two_body_energy = -3.0;
  e.ip_mc = 0.25;
  struct Case {
    std::int32_t body;
    std::optional<OriginCode> want;
  };
  // An unknown id gives no body instead of an error. 5 is the Jupiter barycenter and is known,
  // while 599, the planet itself, is not.
  const Case bodies[] = {{399, OriginCode{OriginCode::Earth}},
                         {2000433, OriginCode{OriginCode::Asteroid, 433}},
                         {5, OriginCode{OriginCode::JupiterBarycenter}},
                         {500, std::nullopt},
                         {-1, std::nullopt},
                         {599, std::nullopt},
                         {2000000, std::nullopt}};
  for (const Case& c : bodies) {
    e.body_naif_id = c.body;
    EXPECT_EQ(propagation_event_from_c(e).body, c.want) << c.body;
  }
  // 4 is the highest kind, so both 255 and 9 become the one marker for no kind.
  e.previous_kind = 255;
  e.resolved_kind = 9;
  // A negative count means that none was given; the second reading shows that 0 is a real count
  // and stays present.
  e.n_periapses = -1;
  auto r = propagation_event_from_c(e);
  EXPECT_EQ(r.event_type, "periapsis");
  EXPECT_EQ(r.orbit_id, "orbit_1");
  EXPECT_EQ(r.object_id, "");  // a null text reads as empty
  EXPECT_EQ(r.previous_kind, PropagationEventRecord::kNoKind);
  EXPECT_EQ(r.resolved_kind, PropagationEventRecord::kNoKind);
  EXPECT_FALSE(r.n_periapses);
  EXPECT_EQ(r.epoch.mjd, 61000.25);
  EXPECT_EQ(r.epoch.scale, kScaleTdb);
  EXPECT_EQ(r.distance_au, 0.002);
  // The first, the last and two neighbouring entries are pinned, so adding or moving a quantity
  // without changing the readers of this list fails here.
  EXPECT_EQ(r.quantities.front(), -3.0);  // two_body_energy first
  EXPECT_EQ(r.quantities[23], 0.25);      // ip_mc
  EXPECT_EQ(r.quantities[24], 1.5);       // kappa
  EXPECT_EQ(r.quantities.back(), 9.0);    // threshold_above last
  e.previous_kind = 0;
  e.resolved_kind = 4;
  e.n_periapses = 0;
  // The same event is read again with the lowest and the highest valid kind, since 0 must not be
  // taken for absent.
  r = propagation_event_from_c(e);
  EXPECT_EQ(r.previous_kind, 0);
  EXPECT_EQ(r.resolved_kind, 4);
  EXPECT_EQ(r.n_periapses, 0);
}

// Builds a valid record in which the seed, one mean shift and the eigenvalue hold numbers that
// must be ignored, so each test can tell a skipped field from one that was merely zero.
VornalisTaggedCovariance good_tagged() {
  VornalisTaggedCovariance t{};
  t.epoch_mjd_tdb = 60010.0;
  for (int k = 0; k < 6; ++k) t.state[k] = k + 1.0;
  for (int k = 0; k < 36; ++k) t.matrix[k] = -k;
  // The kind is a byte tag that is checked last, after origin, frame, quality and target.
  t.kind = 1;
  t.mc_seed = 77;  // not flagged: not read
  t.mean_shift_input[2] = 0.5;
  t.has_mean_shift_input = 1;
  t.mean_shift_prop[0] = 9.0;  // not flagged
  t.quality = 0;
  t.quality_min_eig = -4.0;  // not read for quality 0
  t.frame = 2;
  t.origin = 2000433;
  t.extra_param_2 = 3;
  t.thrust_segments = 4;
  t.solved_width = 7;
  t.target_functional = 1;
  return t;
}

TEST(TaggedCovarianceFromC, ValuesAndFlags) {
  const auto r = tagged_covariance_from_c(good_tagged()).value();
  EXPECT_EQ(r.epoch.mjd, 60010.0);
  EXPECT_EQ(r.epoch.scale, kScaleTdb);
  EXPECT_EQ(r.state[5], 6.0);
  EXPECT_EQ(r.matrix[35], -35.0);
  EXPECT_EQ(r.kind, 1);
  // The 77 is in the record, but without its flag the seed stays empty.
  EXPECT_FALSE(r.mc_seed);
  EXPECT_FALSE(r.mean_shift_prop);
  ASSERT_TRUE(r.mean_shift_input);
  EXPECT_EQ((*r.mean_shift_input)[2], 0.5);
  EXPECT_EQ(r.quality, 0);
  // Quality 0 leaves the eigenvalue at 0.0 although the record holds -4.0; the second record has
  // quality 2 and must return it.
  EXPECT_EQ(r.quality_min_eig, 0.0);
  EXPECT_EQ(r.origin, (OriginCode{OriginCode::Asteroid, 433}));
  EXPECT_EQ(r.frame, 2u);
  // The three numbers of the C record become yes or no: the 3 in the second place reads as true,
  // the zeros as false.
  EXPECT_EQ(r.non_grav, (std::array<bool, 3>{false, true, false}));
  EXPECT_EQ(r.thrust_segments, 4u);
  EXPECT_EQ(r.solved_width, 7u);
  EXPECT_EQ(r.target_functional, 1);

  VornalisTaggedCovariance seeded = good_tagged();
  seeded.kind = 4;
  seeded.has_mc_seed = 1;
  seeded.quality = 2;
  const auto s = tagged_covariance_from_c(seeded).value();
  // Setting the flag brings out the same 77 that the first reading ignored.
  EXPECT_EQ(s.mc_seed, 77u);
  EXPECT_EQ(s.quality_min_eig, -4.0);
}

// Each case repairs one more field than the case before, so the messages walk through the checks
// in order: origin, frame, quality, target functional, kind.
TEST(TaggedCovarianceFromC, RefusalsInCheckOrder) {
  struct Case {
    std::int32_t origin;
    std::uint32_t frame;
    std::uint8_t quality, target, kind;
    const char* message;
  };
  // The repaired values are also the highest ones accepted: frame 2, quality 2 and target 1 pass,
  // while 3, 3 and 2 are refused. The origin text names the tagged covariance, unlike the text for
  // a propagated state.
  const Case cases[] = {
      {3, 3, 3, 2, 5, "C ABI returned unknown NAIF id for tagged-covariance origin: 3"},
      {0, 3, 3, 2, 5, "unknown frame code: 3"},
      {0, 2, 3, 2, 5, "C ABI returned unknown covariance quality tag: 3"},
      {0, 2, 2, 2, 5, "C ABI returned unknown target functional tag: 2"},
      {0, 2, 2, 1, 5, "C ABI returned unknown covariance kind tag: 5"},
  };
  for (const Case& c : cases) {
    VornalisTaggedCovariance t = good_tagged();
    t.origin = c.origin;
    t.frame = c.frame;
    t.quality = c.quality;
    t.target_functional = c.target;
    t.kind = c.kind;
    const auto r = tagged_covariance_from_c(t);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(r.error().code, -1);
  }
}

// Names that do not have the engine's form give an empty optional, so a name chosen by a user,
// such as "A", is not mistaken for an index.
TEST(OrbitIndexFromName, EngineNamesOnly) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> index;
  };
  // One plus sign and leading zeros are allowed, so different names can give the same index:
  // "orbit_1" and "orbit_+1" both give 1. 18446744073709551615 is the largest 64-bit value; the
  // next number gives no index instead of wrapping round to 0.
  const Case cases[] = {
      {"orbit_0", 0},
      {"orbit_1", 1},
      {"orbit_+1", 1},
      {"orbit_00", 0},
      {"orbit_18446744073709551615", 18446744073709551615ull},
      {"orbit_18446744073709551616", std::nullopt},
      {"orbit_", std::nullopt},
      {"orbit_+", std::nullopt},
      {"orbit_-", std::nullopt},
      {"orbit_-1", std::nullopt},
      {"orbit_x1", std::nullopt},
      {"orbit_1.0", std::nullopt},
      {"orbit_1 ", std::nullopt},
      {"orbit_++1", std::nullopt},
      {"Orbit_1", std::nullopt},
      {"orbit", std::nullopt},
      {"A", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(orbit_index_from_name(c.name), c.index) << c.name;
}

}  // namespace
}  // namespace vornalis::py
