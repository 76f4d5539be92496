/*
 * Exercises the orbit-fit entry points from the outside: the input check, the choice of weighting,
 * the target epoch for output, the propagation settings and the error paths of the fit itself. The
 * first tests are table-driven or compare plain values and need no ephemeris. The last one builds
 * a Scene of synthetic observations and observers and runs it through both differential_correction
 * and refine_orbit, expecting errors rather than a fit. Its steps share one config that is altered
 * midway, so their order matters.
 */
#include "vornalis/od/differential_correction.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/od/refine_orbit.hpp"

namespace vornalis {
namespace {

constexpr double kCorrectionNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Builds the heliocentric state the fit tests start from. Its epoch, 60005, falls inside the 60000
// to 60014 span of the Scene observations. Passing false leaves the covariance unset, which the
// input check must tell apart from a present one.
OrbitState cartesian(bool with_covariance = true) {
  OrbitState s;
  s.epoch = Epoch{60005.0, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.elements = {2.1, 1.2, 0.3, -0.006, 0.0095, 0.0012};
  s.frame = Frame::EclipticJ2000;
  if (with_covariance) {
    std::array<double, 36> c{};
    // In a flattened 6x6 matrix the diagonal sits at k * 6 + k, so k = 2 lands on index 14.
    // Positions get the larger variance and velocities the smaller; off-diagonal terms stay zero,
    // which keeps the matrix invertible.
    for (std::size_t k = 0; k < 6; ++k) c[k * 7] = k < 3 ? 1e-8 : 1e-12;
    s.covariance = c;
  }
  return s;
}

TEST(FitInput, ChecksInOrder) {
  OrbitState keplerian = cartesian(false);
  keplerian.representation = Representation::Keplerian;
  const struct {
    // Holds the source line of the row, printed on failure so that the offending case can be found
    // inside the loop.
    int line;
    std::vector<OrbitState> states;
    std::optional<OdError> expected;
  } cases[] = {
      {__LINE__, {cartesian(), cartesian()}, OdError{OdError::NotSingleOrbit{}}},
      {__LINE__, {keplerian, keplerian}, OdError{OdError::NotSingleOrbit{}}},
      {__LINE__, {keplerian}, OdError{OdError::NotCartesian{}}},  // before the covariance
      {__LINE__, {cartesian(false)}, OdError{OdError::NoCovarianceOnOrbit{}}},
      {__LINE__, {cartesian()}, std::nullopt},
  };
  for (const auto& c : cases) {
    // Every state gets the same id, so the two-state rows show that repeating an id does not make
    // them count as a single orbit.
    std::vector<std::string> ids(c.states.size(), "o");
    auto orbits = Orbits::create(ids, c.states);
    ASSERT_TRUE(orbits);
    auto got = check_fit_input(*orbits);
    if (c.expected) EXPECT_EQ(got.error(), *c.expected) << c.line;
    else EXPECT_TRUE(got) << c.line;
  }
}

TEST(FitInput, WeightingWithoutConfigurationIsOwnSigmasOfOneArcsecond) {
  const WeightingConfig w = fit_weighting(OdConfig{});
  EXPECT_TRUE(w.layers.empty());
  EXPECT_EQ(w.default_sigma_arcsec, 1.0);
  EXPECT_EQ(w.sigma_policy, SigmaPolicy::Own);
  OdConfig given;
  given.weighting = WeightingConfig{};
  given.weighting->default_sigma_arcsec = 0.7;
  EXPECT_EQ(fit_weighting(given).default_sigma_arcsec, 0.7);
}

TEST(OutputEpoch, Target) {
  using M = OutputEpoch::Mode;
  const std::vector<double> two{60010.0, 60000.0};
  const std::vector<double> with_nan{kCorrectionNaN, 60000.0, 60010.0};
  const std::vector<double> none;
  const std::vector<double> only_nan{kCorrectionNaN};
  const struct {
    int line;
    M mode;
    double explicit_mjd;
    // A reference, so the vectors must be named locals that outlive the table; a temporary here
    // would dangle once the table is built.
    const std::vector<double>& epochs;
    double state_epoch;
    double expected;
  } cases[] = {
      {__LINE__, M::MidArc, 0.0, two, 60004.0, 60005.0},
      {__LINE__, M::MidArcAlternate, 0.0, two, 60004.0, 60005.0},
      {__LINE__, M::MidArc, 0.0, with_nan, 60004.0, 60005.0},
      {__LINE__, M::MidArc, 0.0, none, 60004.0, kCorrectionNaN},
      {__LINE__, M::MidArc, 0.0, only_nan, 60004.0, kCorrectionNaN},
      {__LINE__, M::StartEpoch, 0.0, two, 60004.0, 60004.0},
      {__LINE__, M::LastObservation, 0.0, with_nan, 60004.0, 60010.0},
      {__LINE__, M::LastObservation, 0.0, none, 60004.0, -kInf},
      {__LINE__, M::Explicit, 61000.5, two, 60004.0, 61000.5},
  };
  for (const auto& c : cases) {
    const double got = output_epoch_target(OutputEpoch{c.mode, c.explicit_mjd}, c.epochs, c.state_epoch);
    // NaN compares unequal to itself, so an equality check could not pass for these rows.
    if (std::isnan(c.expected)) EXPECT_TRUE(std::isnan(got)) << c.line;
    else EXPECT_EQ(got, c.expected) << c.line;
  }
}

TEST(OutputEpoch, PropagationSettings) {
  OdConfig config;
  config.force_model = ForceModelTier::Basic;
  config.epsilon = 1e-11;
  config.excluded_perturbers_naif = {Origin::JupiterBarycenter};
  config.origin_switching.enabled = true;
  const PropagationConfig p = output_epoch_propagation_config(config);
  EXPECT_TRUE(std::holds_alternative<UncertaintyMethod::FirstOrder>(p.uncertainty_method.value));
  EXPECT_EQ(p.force_model, ForceModelTier::Basic);
  EXPECT_EQ(p.epsilon, 1e-11);
  EXPECT_EQ(p.excluded_perturbers, config.excluded_perturbers_naif);
  EXPECT_EQ(p.origin_switching, config.origin_switching);
  EXPECT_FALSE(p.dt_initial || p.dt_min);
  EXPECT_EQ(p.encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(p.max_steps, 10000000u);
  EXPECT_EQ(p.max_dense_steps, 100000u);
  EXPECT_EQ(p.integrator, IntegratorKind::GR15);
  EXPECT_FALSE(p.cache_integrator_steps);
  EXPECT_EQ(p.events.geometry_match_tolerance_days, 1e-10);
  EXPECT_TRUE(p.events.geometry_enabled && p.events.geometry_close_approaches && p.events.geometry_impacts &&
              p.events.geometry_atmospheric_entries && p.events.geometry_possible_impacts);
  // One 288th of a day is five minutes.
  EXPECT_EQ(p.events.dense_output_cadence_days, 1.0 / 288.0);
  EXPECT_TRUE(p.events.close_approaches && p.events.impacts && p.events.atmospheric && p.events.possible_impacts &&
              p.events.shadow_events);
}

// Failures before and inside the solver, on a context without kernels: the
// error comes back and nothing is left behind (the sanitizer build checks).
GmTable sun_only() {
  GmTable g;
  g.gm_km3_s2[10] = 132712440040.944;
  return g;
}

// Observations and observers are filled in step, so index k in both refers to the same epoch. The
// eight epochs are two days apart, from 60000 to 60014.
struct Scene {
  EphemerisData data{SpkCollection{}, sun_only(), EphemerisData::GravityFieldMap{}, std::nullopt, std::nullopt};
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  Scene() {
    for (int k = 0; k < 8; ++k) {
      OpticalObservation m;
      m.ra = 0.1 * k;
      m.dec = 0.05;
      m.sigma = std::array<double, 2>{0.5, 0.5};
      m.stn = "500";
      const Epoch t{60000.0 + 2.0 * k, TimeScale::TDB};
      observations.push_back(Observation{m, "o" + std::to_string(k), t});
      Observer o;
      o.state.epoch = t;
      o.state.position = {1.0, 0.0, 0.0};
      o.state.velocity = {0.0, 0.017, 0.0};
      observers.push_back(o);
    }
  }
};


TEST(FitDriver, FailuresComeBackAsErrors) {
  Scene s;
  const RadarInputs radar{};
  OdConfig config;
  config.force_model = ForceModelTier::Basic;
  // No kernels: the seeded solve's first prediction fails.
  auto orbits = *Orbits::create({"o"}, {cartesian()});
  auto drive = differential_correction(orbits, s.observations, s.observers, s.data, config, nullptr, radar);
  // Stops the test if the call succeeded, since the lines below read the error.
  ASSERT_FALSE(drive);
  EXPECT_TRUE(std::holds_alternative<OdError::EphemerisGeneration>(drive.error().value)) << drive.error().debug();
  auto refine = refine_orbit(orbits, s.observations, s.observers, s.data, config);
  ASSERT_FALSE(refine);
  EXPECT_EQ(refine.error().code(), drive.error().code()) << refine.error().message();

  // Priors that cannot be formed, before any prediction.
  OrbitState zero_row = cartesian();
  // Clears row 2 and column 2 together, so the matrix stays symmetric but has a zero variance and
  // no inverse. The prior needs that inverse, so the failure must come before the missing kernels
  // are noticed.
  for (std::size_t k = 0; k < 6; ++k) (*zero_row.covariance)[2 * 6 + k] = (*zero_row.covariance)[k * 6 + 2] = 0.0;
  auto singular = refine_orbit(*Orbits::create({"o"}, {zero_row}), s.observations, s.observers,
                                                   s.data, config);
  ASSERT_FALSE(singular);
  EXPECT_EQ(singular.error(), (OdError{OdError::PriorConstruction{std::string(kSingularStatePrior)}}));
  // Stays in force for the remaining calls, bringing the non-gravitational covariance into the
  // prior.
  config.solve_for = SolveForParams::StateAndNonGrav;
  auto with_model = *Orbits::create({"o"}, {cartesian()});
  NonGravModel model;
  // Invertible on paper, but the product of the diagonal is 1e-480, far below the smallest double,
  // and underflows to zero. The expected result is the singular error, not a prior with huge
  // entries.
  model.covariance = std::array<double, 9>{1e-160, 0, 0, 0, 1e-160, 0, 0, 0, 1e-160};
  with_model.non_grav()[0] = model;
  auto singular_a = refine_orbit(with_model, s.observations, s.observers, s.data, config);
  ASSERT_FALSE(singular_a);
  EXPECT_EQ(singular_a.error(), (OdError{OdError::PriorConstruction{std::string(kSingularNonGravPrior)}}));
  EXPECT_EQ(singular_a.error().message(),
            "prior construction failed: non-grav covariance is singular \u2014 cannot form the prior precision matrix");
  // The same orbit and config passed straight to the driver get as far as the prediction failure,
  // so the singular covariance is reported by refine_orbit and not here.
  auto nine = differential_correction(with_model, s.observations, s.observers, s.data, config, nullptr, radar);
  ASSERT_FALSE(nine);
  EXPECT_TRUE(std::holds_alternative<OdError::EphemerisGeneration>(nine.error().value)) << nine.error().debug();
}

}  // namespace
}  // namespace vornalis
