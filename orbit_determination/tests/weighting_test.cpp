/*
 * Tests how optical observations get their 2x2 weight matrices from the observation's own sigmas,
 * the station rules and the nightly deweighting, plus the built-in station table and the error
 * texts. A sigma policy first settles the sigma pair, which is inverted as a covariance, and the
 * layers then scale the weights. The helpers build single observations, rules and configurations.
 * Most scaling checks compare against unlayered weights under the Own policy, so the configured
 * sigmas drop out and the factors stand alone.
 */
#include "vornalis/weighting/weighting.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

constexpr double kWeightingNaN = std::numeric_limits<double>::quiet_NaN();

// Time, station, sigmas and correlation are the inputs under test. The sky position is fixed.
Observation optical(const std::string& stn, double mjd, std::optional<std::array<double, 2>> sigma = std::nullopt,
                    std::optional<double> corr = std::nullopt) {
  OpticalObservation m;
  m.ra = 1.0;
  m.dec = 0.2;
  m.sigma = sigma;
  m.rms_corr = corr;
  m.stn = stn;
  return Observation{m, stn + "_" + std::to_string(mjd), Epoch{mjd, TimeScale::TDB}};
}

// The sigma pair (arcseconds) that an uncorrelated weight matrix stands for.
std::array<double, 2> sigmas_of(const WeightMatrix& w) {
  // With no off-diagonal terms a diagonal weight is 1 / sigma^2 in radians, so 1 / sqrt(w) undoes
  // it. The zeros are checked first because this inversion would not hold for a correlated matrix.
  EXPECT_EQ(w[1], 0.0);
  EXPECT_EQ(w[2], 0.0);
  return {1.0 / std::sqrt(w[0]) / kRadiansPerArcsecond, 1.0 / std::sqrt(w[3]) / kRadiansPerArcsecond};
}

ObservatoryRule rule(const std::string& code, double sigma, double scale = 1.0, std::optional<double> start = std::nullopt,
                     std::optional<double> end = std::nullopt) {
  ObservatoryRule r;
  r.obs_code = code;
  // A bound that is left out stays unset, which leaves the rule open on that side.
  if (start) r.start_epoch = Epoch{*start, TimeScale::TDB};
  if (end) r.end_epoch = Epoch{*end, TimeScale::TDB};
  r.sigma = {sigma, sigma};
  r.scale = scale;
  return r;
}

WeightingConfig plain(SigmaPolicy policy, std::vector<WeightingLayer> layers = {}) {
  WeightingConfig c;
  c.layers = std::move(layers);
  // Expected sigmas of 1.0 in the cases below come from this default, used where no rule applies.
  c.default_sigma_arcsec = 1.0;
  c.sigma_policy = policy;
  return c;
}

TEST(OpticalWeights, SigmaPairsByPolicyAndRule) {
  struct Case {
    const char* what;
    WeightingConfig config;
    Observation observation;
    std::array<double, 2> sigma;
  };
  const std::array<double, 2> own{0.3, 0.4};
  // Under Floor the larger of the own and the configured sigma wins for each coordinate: own 1.5
  // and 0.5 against 1.0 give 1.5 and 1.0. A NaN on either side loses to the other value. The
  // configured sigma comes from the first matching rule, so rule order matters, and a nightly
  // layer ahead of it is passed over.
  const std::vector<Case> cases = {
      {"floor raises to the default", plain(SigmaPolicy::Floor), optical("XYZ", 60000, own), {1.0, 1.0}},
      {"own keeps its pair", plain(SigmaPolicy::Own), optical("XYZ", 60000, own), {0.3, 0.4}},
      {"default only", plain(SigmaPolicy::DefaultOnly), optical("XYZ", 60000, own), {1.0, 1.0}},
      {"no own pair, Own", plain(SigmaPolicy::Own), optical("XYZ", 60000), {1.0, 1.0}},
      {"no own pair, Floor", plain(SigmaPolicy::Floor), optical("XYZ", 60000), {1.0, 1.0}},
      {"no own pair, DefaultOnly", plain(SigmaPolicy::DefaultOnly), optical("XYZ", 60000), {1.0, 1.0}},
      {"F51 floors at its rule", default_station_weights(), optical("F51", 60000, {{0.1, 0.1}}), {0.2, 0.2}},
      {"unknown station floors per coordinate", default_station_weights(), optical("ZZZ", 60000, {{1.5, 0.5}}), {1.5, 1.0}},
      {"rule without own pair", default_station_weights(), optical("W84", 60000), {0.25, 0.25}},
      {"rule's end bound is inclusive", plain(SigmaPolicy::DefaultOnly, {rule("G96", 0.5, 1.0, 59000, 60000)}),
       optical("G96", 60000, own), {0.5, 0.5}},
      {"rule's start bound is inclusive", plain(SigmaPolicy::DefaultOnly, {rule("G96", 0.5, 1.0, 60000, std::nullopt)}),
       optical("G96", 60000, own), {0.5, 0.5}},
      {"outside the window", plain(SigmaPolicy::DefaultOnly, {rule("G96", 0.5, 1.0, 59000, 59999.5)}),
       optical("G96", 60000, own), {1.0, 1.0}},
      {"codes compare byte for byte", plain(SigmaPolicy::DefaultOnly, {rule("g96", 0.5)}), optical("G96", 60000, own),
       {1.0, 1.0}},
      {"first matching rule wins", plain(SigmaPolicy::DefaultOnly, {NightlyDeweighting{}, rule("G96", 0.7), rule("G96", 0.3)}),
       optical("G96", 60000, own), {0.7, 0.7}},
      {"floor: NaN configured keeps own", plain(SigmaPolicy::Floor, {rule("G96", kWeightingNaN)}), optical("G96", 60000, own),
       {0.3, 0.4}},
      {"floor: NaN own takes configured", plain(SigmaPolicy::Floor), optical("G96", 60000, {{kWeightingNaN, 0.4}}), {1.0, 1.0}},
  };
  for (const auto& c : cases) {
    // Passing a span of one observation keeps nightly runs out of the result, even in the case
    // that has a nightly layer.
    const auto w = optical_weight_matrices(c.config, std::span(&c.observation, 1));
    ASSERT_EQ(w.size(), 1u) << c.what;
    const auto got = sigmas_of(w[0]);
    EXPECT_NEAR(got[0], c.sigma[0], 1e-14 * c.sigma[0]) << c.what;
    EXPECT_NEAR(got[1], c.sigma[1], 1e-14 * c.sigma[1]) << c.what;
  }
}

// Multiplies the weight matrix, stored row by row, with the observation's covariance and expects
// the identity, which checks the sign and size of the off-diagonal terms. The Own policy is needed
// here because another one could replace the sigmas that the covariance is built from.
TEST(OpticalWeights, InverseOfTheCovariance) {
  for (double r : {-0.9, -0.5, 0.0, 0.3, 0.9}) {
    const Observation o = optical("XYZ", 60000, {{0.3, 0.7}}, r);
    const auto w = optical_weight_matrices(plain(SigmaPolicy::Own), std::span(&o, 1))[0];
    const auto c = *o.covariance();
    EXPECT_EQ(w[1], w[2]);
    const double product[2][2] = {{w[0] * c[0][0] + w[1] * c[1][0], w[0] * c[0][1] + w[1] * c[1][1]},
                                  {w[2] * c[0][0] + w[3] * c[1][0], w[2] * c[0][1] + w[3] * c[1][1]}};
    for (int i = 0; i < 2; ++i)
      for (int j = 0; j < 2; ++j) EXPECT_NEAR(product[i][j], i == j ? 1.0 : 0.0, 1e-14) << "r " << r;
  }
}

TEST(OpticalWeights, DegenerateSigmasAndCorrelations) {
  const double ka = 0.3 * kRadiansPerArcsecond;
  const double kd = 0.7 * kRadiansPerArcsecond;
  // At a correlation of 1 or -1 the covariance is singular and has no inverse. These cases, and
  // one a rounding step below 1, expect the correlation to be dropped and the plain 1 / sigma^2
  // weights to be used.
  for (double r : {1.0, -1.0, 1.0 - 1e-16}) {
    const Observation o = optical("XYZ", 60000, {{0.3, 0.7}}, r);
    const auto w = optical_weight_matrices(plain(SigmaPolicy::Own), std::span(&o, 1))[0];
    EXPECT_EQ(w, (WeightMatrix{1.0 / (ka * ka), 0.0, 0.0, 1.0 / (kd * kd)})) << r;
  }
  const Observation zero = optical("XYZ", 60000, {{0.0, 0.7}});
  const auto w = optical_weight_matrices(plain(SigmaPolicy::Own), std::span(&zero, 1))[0];
  // Under Own a zero sigma is kept, so its weight is not finite. Code that picks this policy has
  // to allow for that.
  EXPECT_FALSE(std::isfinite(w[0]));
  // The default policy floors a zero sigma to the configured one.
  const auto floored = optical_weight_matrices(plain(SigmaPolicy::Floor), std::span(&zero, 1))[0];
  for (double x : floored) EXPECT_TRUE(std::isfinite(x));
}

// Scales act on the weight, not on the sigma, and they add up differently from sigmas: the first
// matching rule sets the sigma, but scales of 2 and 3 from two matching rules multiply to 6. The
// station and the time window decide on a match in both cases.
TEST(OpticalWeights, RuleScales) {
  const Observation o = optical("G96", 60000, {{0.5, 0.5}});
  const auto base = optical_weight_matrices(plain(SigmaPolicy::Own), std::span(&o, 1))[0];
  struct Case {
    std::vector<WeightingLayer> layers;
    double factor;
  };
  const std::vector<Case> cases = {
      {{rule("G96", 0.5, 2.0), rule("G96", 0.9, 3.0)}, 6.0},   // every matching rule scales
      {{rule("G96", 0.5, 2.0), rule("I41", 0.9, 3.0)}, 2.0},   // not the other station's
      {{rule("G96", 0.5, 2.0, 60001, std::nullopt)}, 1.0},      // nor outside the window
      {{rule("G96", 0.5, 1.0 + 5e-16)}, 1.0},                   // skipped within 1e-15 of 1
      {{rule("G96", 0.5, 1.0 + 4e-15)}, 1.0 + 4e-15},
  };
  for (const auto& c : cases) {
    const auto w = optical_weight_matrices(plain(SigmaPolicy::Own, c.layers), std::span(&o, 1))[0];
    // Exact equality is deliberate, as it separates a skipped scale of 1 + 5e-16 from an applied
    // one of 1 + 4e-15.
    for (int k = 0; k < 4; ++k) EXPECT_EQ(w[k], base[k] * c.factor) << c.factor;
  }
}

// A run is a stretch of neighbouring entries in the list from one station, where the next time
// minus the previous one is below the layer's gap. Its n members get the factor 1 / sqrt(n), so
// four give 0.5. Input order matters: going from 60003 back to 60001 gives -2 days, which is below
// 0.5 and continues the run, while the step on to 60002 starts a new one. Two layers that both
// match give 0.5 * 0.5 = 0.25.
TEST(OpticalWeights, NightlyRuns) {
  struct Case {
    const char* what;
    std::vector<Observation> observations;
    std::vector<WeightingLayer> layers;
    std::vector<double> factors;
  };
  const std::vector<Case> cases = {
      {"four close then one apart",
       {optical("G96", 60000.0), optical("G96", 60000.1), optical("G96", 60000.2), optical("G96", 60000.3),
        optical("G96", 60000.9)},
       {NightlyDeweighting{0.5}},
       {0.5, 0.5, 0.5, 0.5, 1.0}},
      {"alternating stations",
       {optical("G96", 60000.0), optical("F51", 60000.1), optical("G96", 60000.2), optical("F51", 60000.3)},
       {NightlyDeweighting{0.5}},
       {1.0, 1.0, 1.0, 1.0}},
      {"out of order continues the run",
       {optical("G96", 60003.0), optical("G96", 60001.0), optical("G96", 60002.0)},
       {NightlyDeweighting{0.5}},
       {1 / std::sqrt(2.0), 1 / std::sqrt(2.0), 1.0}},
      {"the gap is strict",
       {optical("G96", 60000.0), optical("G96", 60000.5)},
       {NightlyDeweighting{0.5}},
       {1.0, 1.0}},
      {"two layers multiply",
       {optical("G96", 60000.0), optical("G96", 60000.1), optical("G96", 60000.2), optical("G96", 60000.3)},
       {NightlyDeweighting{0.5}, NightlyDeweighting{0.15}},
       {0.25, 0.25, 0.25, 0.25}},
  };
  for (const auto& c : cases) {
    const auto base = optical_weight_matrices(plain(SigmaPolicy::Own), c.observations);
    const auto w = optical_weight_matrices(plain(SigmaPolicy::Own, c.layers), c.observations);
    // Dividing by the weights without layers leaves the nightly factor, whatever the default
    // sigma.
    for (std::size_t i = 0; i < w.size(); ++i)
      EXPECT_NEAR(w[i][0] / base[i][0], c.factors[i], 1e-15) << c.what << " #" << i;
  }
}

TEST(OpticalWeights, RadarStops) {
  RadarObservation radar;
  // A single radar entry stops the whole call, even after a valid optical one, so callers must
  // separate the two kinds beforehand.
  const std::vector<Observation> observations = {optical("G96", 60000), Observation{radar, "r", Epoch{60000, TimeScale::TDB}}};
  try {
    (void)optical_weight_matrices(default_station_weights(), observations);
    FAIL() << "no stop";
  } catch (const InternalStop& stop) {
    EXPECT_STREQ(stop.what(), "sigma() is optical-only; called on a radar delay observation");
  }
}

TEST(DefaultStationWeights, AsTabulated) {
  const auto config = default_station_weights();
  EXPECT_EQ(config.default_sigma_arcsec, 1.0);
  EXPECT_EQ(config.sigma_policy, SigmaPolicy::Floor);
  // A fatal check, because the loop below indexes 31 layers.
  ASSERT_EQ(config.layers.size(), 31u);
  // Station codes are packed three characters apiece, so entry k starts at 3 * k and pairs with
  // sigmas[k]. Entry 3, for example, is G96 with 0.5. Adding a station means extending the string,
  // the array and the counts together.
  const std::string codes = "F51F52703G96V06I52291691T05T08W68M22W85W86W87I41568H01G37Z84J04W84I11704G45C51W74F65T12Z23095";
  const double sigmas[] = {0.2, 0.2, 1.0, 0.5, 0.4, 0.3, 0.6, 0.6, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.5, 0.4,
                           0.3, 0.3, 0.8, 0.3, 0.3, 0.25, 0.3, 0.7, 0.5, 1.0, 1.0, 1.0, 0.8, 1.0, 1.0};
  for (std::size_t k = 0; k < 31; ++k) {
    // std::get throws if a layer is not a station rule, so this also checks that the table holds
    // no nightly deweighting.
    const auto& r = std::get<ObservatoryRule>(config.layers[k]);
    EXPECT_EQ(r.obs_code, codes.substr(3 * k, 3));
    EXPECT_EQ(r.sigma, (std::array<double, 2>{sigmas[k], sigmas[k]}));
    EXPECT_EQ(r.scale, 1.0);
    EXPECT_FALSE(r.start_epoch || r.end_epoch);
  }
}

TEST(WeightingErrorText, Messages) {
  const std::vector<std::pair<WeightingError, std::string>> cases = {
      {{WeightingError::Io{"/x/w.rwo", "No such file"}}, "I/O error reading /x/w.rwo: No such file"},
      {{WeightingError::Parse{"F51 0.5", "expected \u22653 fields, got 2", 3}},
       "parse error at line 3 (\"F51 0.5\"): expected \u22653 fields, got 2"},
      {{WeightingError::Parse{"a\"b\\c\td\x01", "bad sigma", 12}},
       "parse error at line 12 (\"a\\\"b\\\\c\\td\\u{1}\"): bad sigma"},
      {{WeightingError::NoRules{}}, "weight file contains no station rules"},
      {{WeightingError::NotFound{{"/a", "/b"}}}, "no NEODyS weight file found; tried: /a, /b"},
      {{WeightingError::NotFound{}}, "no NEODyS weight file found; tried: "},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

}  // namespace
}  // namespace vornalis
