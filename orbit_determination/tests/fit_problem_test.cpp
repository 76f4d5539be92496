/*
 * Exercises the orbit fit from set-up to reported rows. Small synthetic observations and a cache
 * of identity transition matrices go through problem_of into a FitProblem, whose predictions,
 * whitened residuals, partials and accepted steps are then checked against values worked out
 * independently. Evaluating a correction leaves its result staged in the problem, and accepting a
 * step must name exactly that correction. The shared context holds no planetary kernel, so any
 * propagation fails, and several tests use that failure to tell the fresh path from the cached
 * one. The remaining tests cover span grouping, normal equations, residual records and summaries.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <random>
#include <variant>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/od_propagation_settings.hpp"

namespace vornalis {
namespace {

// NaN compares unequal even to itself, so results that should be NaN are checked with std::isnan
// and not with EXPECT_EQ.
constexpr double kFitNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kProblemInf = std::numeric_limits<double>::infinity();
using X6 = std::array<double, 6>;

// Pins what a default configuration turns into. The doubles are compared exactly because they are
// constants passed through, not results of arithmetic.
TEST(OdPropagationSettings, DefaultsAndFixedValues) {
  const EphemerisConfig d = od_propagation_settings(OdConfig{});
  const PropagationConfig& p = d.propagation;
  EXPECT_FALSE(p.dt_initial.has_value());
  EXPECT_FALSE(p.dt_min.has_value());
  EXPECT_FALSE(p.origin_switching.bodies.has_value());
  EXPECT_EQ(p.origin_switching.hysteresis, 0.2);
  EXPECT_FALSE(p.origin_switching.enabled);
  EXPECT_EQ(p.epsilon, 1e-9);
  EXPECT_EQ(p.encounter_timescale_divisor, 1000.0);
  EXPECT_EQ(p.max_steps, 10000000u);
  EXPECT_EQ(p.max_dense_steps, 100000u);
  EXPECT_EQ(p.integrator, IntegratorKind::GR15);
  EXPECT_TRUE(p.cache_integrator_steps);
  EXPECT_TRUE(std::holds_alternative<UncertaintyMethod::FirstOrder>(p.uncertainty_method.value));
  EXPECT_TRUE(p.excluded_perturbers.empty());
  EXPECT_EQ(p.num_threads, 0u);
  EXPECT_TRUE(p.compute_stm);
  EXPECT_FALSE(p.ephemeris_overlap_check);
  EXPECT_EQ(p.force_model, ForceModelTier::Standard);
  EXPECT_EQ(p.frame, Frame::EclipticJ2000);
  EXPECT_EQ(d.max_light_time_iterations, 3u);
  EXPECT_EQ(d.light_time_tolerance_days, 1e-10);
  EXPECT_FALSE(d.compute_diagnostics);
}

// Each value set here differs from the one the default configuration gives above, so a setting
// that was not copied would show up as its default.
TEST(OdPropagationSettings, CopiesTheConfigurationWhateverItHolds) {
  OdConfig c;
  c.force_model = ForceModelTier::Basic;
  c.epsilon = 1e-12;
  c.max_light_time_iterations = 7;
  c.excluded_perturbers_naif = {Origin::JupiterBarycenter, Origin::Moon};
  c.origin_switching = OriginSwitchingConfig{true, 0.5, std::vector<Origin>{Origin::Earth}};
  const EphemerisConfig d = od_propagation_settings(c);
  EXPECT_EQ(d.propagation.force_model, ForceModelTier::Basic);
  EXPECT_EQ(d.propagation.epsilon, 1e-12);
  EXPECT_EQ(d.max_light_time_iterations, 7u);
  EXPECT_EQ(d.propagation.excluded_perturbers, c.excluded_perturbers_naif);
  EXPECT_EQ(d.propagation.origin_switching, c.origin_switching);
  // Never derived from the configuration.
  EXPECT_EQ(d.propagation.frame, Frame::EclipticJ2000);
  EXPECT_TRUE(std::holds_alternative<UncertaintyMethod::FirstOrder>(d.propagation.uncertainty_method.value));
  EXPECT_EQ(d.propagation.integrator, IntegratorKind::GR15);
}

// The cache path and the set-up use no kernel: an empty context stands in.
const EphemerisData& empty_fit_context() {
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid for every problem that uses it.
  static const EphemerisData data = [] {
    GmTable gm;
    gm.gm_km3_s2[10] = 132712440041.93938;
    return kernel_fixtures::context(SpkCollection{}, std::nullopt, gm);
  }();
  return data;
}

// Angles are in radians and the epoch is TDB. Only the two angles and the station are set; the
// other optical fields keep their defaults, since the weights are handed to the problem
// separately.
Observation optical(double ra, double dec, double mjd, std::string stn = "F51") {
  OpticalObservation o;
  o.ra = ra;
  o.dec = dec;
  o.stn = std::move(stn);
  return Observation{o, "id", Epoch{mjd, TimeScale::TDB}};
}

// The state is barycentric ICRF, the same origin and frame as the states of identity_cache, so the
// two can be differenced without a rotation. Position is in AU.
Observer observer_at(double mjd, std::array<double, 3> position, std::array<std::uint8_t, 3> code) {
  Observer o;
  o.state.epoch = Epoch{mjd, TimeScale::TDB};
  o.state.origin = Origin::SolarSystemBarycenter;
  o.state.position = position;
  o.state.velocity = {0.0, 0.017, 0.0};
  o.state.frame = Frame::ICRF;
  o.code = code;
  return o;
}

// The epoch equals that of the first observation of fixture. The values are fixed, so a test can
// call this again to get the same reference and compare exactly with it.
StateHead reference_head() {
  StateHead h;
  h.epoch = Epoch{60000.0, TimeScale::TDB};
  h.elements = {2.0, 0.5, 0.1, -0.002, 0.011, 0.001};
  h.frame = Frame::EclipticJ2000;
  return h;
}

// Only the three position variances vary; the velocity variances stay at 1e-12. Matrices are
// row-major, so entry (i, i) sits at i * 6 + i, for example 14 for i = 2.
Matrix6 diagonal(double position_variance) {
  Matrix6 c{};
  for (int i = 0; i < 6; ++i) c[i * 6 + i] = i < 3 ? position_variance : 1e-12;
  return c;
}

// A cache of `n` observations: barycentric ICRF target states 1 AU beyond
// the observers, identity transition matrices.
StmCache identity_cache(std::size_t n) {
  // With identity matrices a correction moves each cached state by the correction itself, apart
  // from the rotation between the ecliptic and ICRF axes. That makes the expected result of a
  // linearised prediction easy to write down.
  StmCache c;
  c.orbit_id = "obj";
  c.frame = Frame::EclipticJ2000;
  Matrix6 identity{};
  for (int i = 0; i < 6; ++i) identity[i * 6 + i] = 1.0;
  for (std::size_t k = 0; k < n; ++k) {
    CartesianState<double> s;
    s.epoch = Epoch{60000.0 + static_cast<double>(k), TimeScale::TDB};
    s.origin = Origin::SolarSystemBarycenter;
    // The observers of fixture sit at x = 1, so x = 2 puts the target 1 AU further out along that
    // axis. The step of 0.1 in y gives each observation its own direction.
    s.position = {2.0, 0.1 * static_cast<double>(k), 0.3};
    s.velocity = {0.001, 0.01, -0.002};
    s.frame = Frame::ICRF;
    // The four vectors run in parallel, one entry for each observation, and must grow together.
    // The wide matrices are left empty, so only the narrow ones are available.
    c.states.push_back(s);
    c.stms.push_back(identity);
    c.stms_wide.push_back(std::nullopt);
    c.light_times.push_back(0.006);
  }
  return c;
}

// Parallel vectors indexed by observation. The epoch is held three times, in the observation, the
// observer state and epochs, so a test that moves one has to keep the others it relies on in step.
struct Fixture {
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  std::vector<Epoch> epochs;
  std::vector<WeightMatrix> weights;
};

Fixture fixture(std::size_t n) {
  Fixture f;
  for (std::size_t k = 0; k < n; ++k) {
    const double t = 60000.0 + static_cast<double>(k);
    f.observations.push_back(optical(0.1, 0.2, t));
    f.observers.push_back(observer_at(t, {1.0, 0.0, 0.0}, {'F', '5', '1'}));
    f.epochs.push_back(Epoch{t, TimeScale::TDB});
    // Row-major 2 x 2 weight in 1/rad^2: 1e10 is a sigma of 1e-5 rad, about 2 arcseconds, on each
    // axis, without correlation.
    f.weights.push_back({1e10, 0.0, 0.0, 1e10});
  }
  return f;
}

// An empty weights argument means the weights of the fixture are used, so a caller cannot ask for
// a problem with no weights this way. An empty cache leaves the problem without one at set-up.
FitProblem<6> problem_of(const Fixture& f, std::optional<CachedPredictions> cache, const Matrix6& covariance,
                         std::vector<WeightMatrix> weights = {}, OdConfig config = OdConfig{}) {
  // The angles are taken from the observations themselves, so the separate arrays cannot disagree
  // with them.
  std::vector<double> ra, dec;
  for (const Observation& o : f.observations) {
    ra.push_back(o.ra());
    dec.push_back(o.dec());
  }
  return new_fit_problem<6>({.reference = reference_head(),
                             .reference_covariance = covariance,
                             .object_id = "obj",
                             .observations = f.observations,
                             .observers = f.observers,
                             .ra = std::move(ra),
                             .dec = std::move(dec),
                             .weights = weights.empty() ? f.weights : std::move(weights),
                             .epochs = f.epochs,
                             .handed_in = std::move(cache)},
                            empty_fit_context(), config);
}

// The factor U is upper triangular with U^T U = W, so the squared length of U r must equal r^T W
// r. Checking this product avoids depending on how the factor is computed.
TEST(FitProblem, WhiteningFactorReproducesTheWeight) {
  // The fixed seed makes the generator yield the same sequence on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  Fixture f = fixture(20);
  for (WeightMatrix& w : f.weights) {
    // W = A A^T + 0.1 I, scaled to the 1/rad^2 of sub-arcsecond sigmas.
    const double a = u(rng), b = u(rng), c = u(rng), d = u(rng);
    const double s = 4e10;
    // A A^T alone could come close to singular; adding 0.1 to the diagonal keeps both eigenvalues
    // at least 0.1 before scaling, so the factor always exists.
    w = {s * (a * a + b * b + 0.1), s * (a * c + b * d), s * (a * c + b * d), s * (c * c + d * d + 0.1)};
  }
  const FitProblem<6> p = problem_of(f, std::nullopt, diagonal(1e-6));
  for (std::size_t k = 0; k < f.weights.size(); ++k) {
    const auto& U = p.whitening[k];
    const WeightMatrix& w = f.weights[k];
    const double r0 = u(rng) * 1e-5, r1 = u(rng) * 1e-5;
    // The second component uses U[3] alone because U[2], the entry below the diagonal, is zero.
    // The last check of the loop confirms that this shortcut is allowed.
    const double ur0 = U[0] * r0 + U[1] * r1, ur1 = U[3] * r1;
    const double expected = weighted_chi2(r0, r1, w);
    EXPECT_NEAR(ur0 * ur0 + ur1 * ur1, expected, 1e-14 * expected) << k;
    EXPECT_EQ(U[2], 0.0);
  }
}

// The first bad matrix fails on its leading entry, which is zero. The second has a positive
// leading entry but a determinant of 4 * 1 - 2 * 2 = 0, so it fails only at the second pivot. Both
// pivots need their own check.
TEST(FitProblem, NonPositiveDefiniteWeightStopsTheSetUp) {
  const Fixture f = fixture(2);
  const std::vector<WeightMatrix> stops[] = {
      {{1e10, 0.0, 0.0, 1e10}, {0.0, 0.0, 0.0, 1e10}},
      {{1e10, 0.0, 0.0, 1e10}, {4.0, 2.0, 2.0, 1.0}},  // w11 = w10^2 / w00
  };
  for (const auto& w : stops) {
    try {
      (void)problem_of(f, std::nullopt, diagonal(1e-6), w);
      ADD_FAILURE() << "no stop";
    } catch (const InternalStop& e) {
      // rfind with start position 0 can match only at the beginning, so this is a prefix test. The
      // good matrix stands first in each list, so the message must name index 1.
      EXPECT_EQ(std::string(e.what()).rfind("observation 1 has non-positive-definite weight matrix: [[", 0), 0u)
          << e.what();
    }
  }
  // A NaN weight is not treated as non-positive-definite: set-up succeeds and the NaN carries
  // through into the factor.
  const FitProblem<6> p = problem_of(f, std::nullopt, diagonal(1e-6), {{1e10, 0.0, 0.0, 1e10}, {kFitNaN, 0, 0, 1e10}});
  EXPECT_TRUE(std::isnan(p.whitening[1][0]));
}

// The radius depends on the position covariance, 0.01 times the root of the summed position
// variances, but does not shrink to nothing with it: at a variance of 1e-12 an offset of 0.0009 AU
// is still accepted and 0.002 AU is not. A NaN offset drops the cache.
TEST(FitProblem, HandedInCacheIsKeptWithinTheRadiusAndLinearisedAboutItsBuildState) {
  const Fixture f = fixture(3);
  struct Case {
    double offset;              // AU along x from the reference position
    double position_variance;   // of each axis
    bool kept;
  };
  const Case cases[] = {
      {0.0009, 1e-12, true},
      {0.002, 1e-12, false},
      {0.002, 1.4e-2, true},  // 0.01 sqrt(3 * 1.4e-2) = 0.00205
      {0.002, 1.3e-2, false},  // 0.00197
      {kFitNaN, 1.0, false},
  };
  for (const Case& c : cases) {
    StateHead build = reference_head();
    build.elements[0] += c.offset;
    // A small velocity change as well, so that the correction is checked beyond the position
    // elements.
    build.elements[4] += 1e-6;
    const FitProblem<6> p =
        problem_of(f, CachedPredictions{identity_cache(3), build}, diagonal(c.position_variance));
    EXPECT_EQ(p.cache.has_value(), c.kept) << c.offset << " " << c.position_variance;
    if (!c.kept) continue;
    EXPECT_EQ(p.cache_build_state, build);
    // The expected value is recomputed from the rounded elements, not taken from c.offset: (2.0 +
    // 0.0009) - 2.0 need not equal 0.0009 to the last bit, and the comparison is exact.
    EXPECT_EQ(p.cache_correction[0], build.elements[0] - reference_head().elements[0]);
    EXPECT_EQ(p.cache_correction[4], build.elements[4] - reference_head().elements[4]);
    EXPECT_EQ(p.cache_correction[1], 0.0);
  }
}

// The spherical row of a barycentric ICRF state seen by an observer.
std::array<double, 6> seen(const CartesianState<double>& state, const Observer& o) {
  // Light time is already in the cached state, so only the observer is subtracted before the
  // change to spherical coordinates. Element 0 is the distance, 1 and 2 are the angles, the order
  // the predicted ephemeris rows use.
  return spherical_values(cartesian_values(topocentric_from_aberrated(state, o)));
}

TEST(PredictObservations, CachePathAtTheCacheCorrectionReturnsTheCachedStates) {
  const Fixture f = fixture(3);
  StateHead build = reference_head();
  // 5e-4 AU lies within the radius even for a tiny covariance, so the problem keeps the cache and
  // the correction at the build state is not zero.
  build.elements[0] += 5e-4;
  FitProblem<6> p = problem_of(f, CachedPredictions{identity_cache(3), build}, diagonal(1e-12));
  // Copied so that the expected values come from the cache as it stood before any prediction.
  const StmCache cache = *p.cache;
  // At the build state itself: exactly the cached states.
  const auto at_build = predict_observations<6>(p, p.cache_correction);
  ASSERT_TRUE(at_build.has_value());
  EXPECT_TRUE(at_build->from_cache);
  for (std::size_t k = 0; k < 3; ++k) {
    const auto v = seen(cache.states[k], f.observers[k]);
    const CartesianState<double>& row = at_build->ephemeris.state[k];
    EXPECT_EQ(row.position[0], v[0]);
    EXPECT_EQ(row.position[1], v[1]);
    EXPECT_EQ(row.position[2], v[2]);
    // The light time must be the cached one unchanged; 0.006 is only near the time light needs for
    // 1 AU, so a recomputed value would differ.
    EXPECT_EQ(*at_build->ephemeris.light_time[k], 0.006);
  }
  // At the reference (correction 0): the cached states moved back by the
  // build offset, which the identity maps unrotated along ecliptic x = ICRF x.
  const auto at_reference = predict_observations<6>(p, X6{});
  ASSERT_TRUE(at_reference.has_value());
  for (std::size_t k = 0; k < 3; ++k) {
    CartesianState<double> moved = cache.states[k];
    moved.position[0] -= 5e-4;
    const auto v = seen(moved, f.observers[k]);
    // Not compared exactly, because the stored correction is 2.0005 - 2.0 after rounding while the
    // expected state uses the literal 5e-4.
    EXPECT_NEAR(at_reference->ephemeris.state[k].position[1], v[1], 1e-15);
    EXPECT_NEAR(at_reference->ephemeris.state[k].position[2], v[2], 1e-15);
  }
}

// The cache path needs a narrow matrix for every observation: one missing out of three is enough
// to send the whole prediction to the fresh path.
TEST(PredictObservations, CacheOffOrAMissingNarrowMatrixTakesTheFreshPath) {
  const Fixture f = fixture(3);
  StmCache missing = identity_cache(3);
  missing.stms[1].reset();
  OdConfig off;
  off.use_stm_cache = false;
  const std::pair<StmCache, OdConfig> cases[] = {{missing, OdConfig{}}, {identity_cache(3), off}};
  for (const auto& [cache, config] : cases) {
    FitProblem<6> p = problem_of(f, CachedPredictions{cache, reference_head()}, diagonal(1e-12), {}, config);
    // The fresh path propagates, which a context without planets cannot: its
    // failure shows which path ran.
    const auto out = predict_observations<6>(p, X6{});
    ASSERT_FALSE(out.has_value());
    // Which of the two errors comes back is left open, since the test only needs proof that a
    // propagation was attempted.
    EXPECT_TRUE(std::holds_alternative<OdError::EphemerisGeneration>(out.error().value) ||
                std::holds_alternative<OdError::PropagationOutOfCoverage>(out.error().value))
        << out.error().message();
  }
}

TEST(ComputeResidualsAndPartials, ReusesABitIdenticalCorrectionAndWhitensWithCorrelatedWeights) {
  Fixture f = fixture(3);
  f.weights = {{4e10, -1e10, -1e10, 2e10}, {3e10, 2e10, 2e10, 5e10}, {1e10, 0.0, 0.0, 1e10}};
  FitProblem<6> p = problem_of(f, CachedPredictions{identity_cache(3), reference_head()}, diagonal(1e-12));
  const X6 delta = {1e-5, -2e-5, 0.0, 0.0, 1e-7, 0.0};
  ASSERT_TRUE(compute_residuals_and_partials<6>(p, delta).has_value());
  // A copy, because the next evaluation at a different correction replaces the staged one.
  const StagedEvaluation<6> first = *p.staged;
  EXPECT_FALSE(first.cache.has_value());  // the cache path
  double chi2 = 0.0;
  for (std::size_t k = 0; k < 3; ++k)
    chi2 += weighted_chi2(first.optical.residuals[k][0], first.optical.residuals[k][1], f.weights[k]);
  // The cost comes from whitened residuals and the expected value from raw residuals with full
  // weights. They agree only if the off-diagonal weights went into the whitening.
  EXPECT_NEAR(first.cost, chi2, 1e-14 * chi2);
  // A changed cache is not read again for a bit-identical correction...
  for (CartesianState<double>& s : p.cache->states) s.position[0] += 0.01;
  ASSERT_TRUE(compute_residuals_and_partials<6>(p, delta).has_value());
  EXPECT_EQ(p.staged->residuals, first.residuals);
  // ...but is for one that differs in the last bit.
  X6 next = delta;
  // One step of the last bit is too small to alter the residuals noticeably by itself; the
  // difference seen below comes from the moved cache being read.
  next[1] = std::nextafter(next[1], 0.0);
  ASSERT_TRUE(compute_residuals_and_partials<6>(p, next).has_value());
  EXPECT_NE(p.staged->residuals, first.residuals);
}

// Radar rows follow the optical ones in the residual vector. They can be linearised only when the
// optical cache path is taken and a radar cache exists; otherwise the whole evaluation needs a
// propagation.
TEST(ComputeResidualsAndPartials, RadarIsLinearisedOnlyOnTheCachePathWithARadarCache) {
  const Fixture f = fixture(2);
  FitProblem<6> p = problem_of(f, CachedPredictions{identity_cache(2), reference_head()}, diagonal(1e-12));
  p.radar.requests.resize(2);
  p.radar.values = {100.0, -5.0};
  p.radar.kinds = {0, 1};
  p.radar.sigmas = {1e-6, 0.5};
  // No radar cache yet: the fresh path, which this context cannot propagate;
  // the failure leaves the staged evaluation and the radar cache alone.
  const X6 delta = {1e-6, 0, 0, 0, 0, 0};
  EXPECT_FALSE(compute_residuals_and_partials<6>(p, delta).has_value());
  EXPECT_FALSE(p.staged.has_value());
  EXPECT_FALSE(p.radar_cache.has_value());
  // With one: value + row . (delta - key), divided by sigma.
  RadarCache<6> rc;
  // The key is the correction at which the cached values and rows hold. With a key of zero, the
  // step used in the linearisation is delta itself.
  rc.key = {};
  rc.values = {100.0 + 2e-6, -4.0};
  rc.rows = {{1.0, 0, 0, 0, 0, 0}, {0, 0, 0, 0, 0, 0}};
  p.radar_cache = rc;
  ASSERT_TRUE(compute_residuals_and_partials<6>(p, delta).has_value());
  const auto& r = p.staged->residuals;
  // Two optical observations give four residuals, so the radar residuals are at indices 4 and 5.
  ASSERT_EQ(r.size(), 6u);
  // Computed minus observed over sigma: (100 + 2e-6 + 1e-6 - 100) / 1e-6 = 3. The tolerance allows
  // for the digits lost by adding 2e-6 to 100. The next row has no partials: (-4 + 5) / 0.5 = 2.
  EXPECT_NEAR(r[4], (2e-6 + 1e-6) / 1e-6, 1e-6);
  EXPECT_EQ(r[5], 1.0 / 0.5);
  EXPECT_EQ(p.staged->jacobian[4][0], 1.0 / 1e-6);
  // Off the cache path (cache switched off) the radar cache is not used.
  p.use_stm_cache = false;
  EXPECT_FALSE(compute_residuals_and_partials<6>(p, X6{}).has_value());
}

// Grouping replaces the partials of each member by those of its span's representative, but only
// after the cache has been refreshed. Residuals and chi-square stay individual throughout.
TEST(ComputeResidualsAndPartials, SpansShareTheirRepresentativesPartialsOnceTheCacheIsRefreshed) {
  // Two spans: 0, 0.2, 0.4 (representative 1) and 3 alone.
  Fixture f = fixture(4);
  const double t[] = {60000.0, 60000.2, 60000.4, 60003.0};
  for (std::size_t k = 0; k < 4; ++k) {
    f.epochs[k] = Epoch{t[k], TimeScale::TDB};
    // The observers must follow the new epochs, otherwise their states would still carry the daily
    // spacing of the fixture.
    f.observers[k].state.epoch = f.epochs[k];
  }
  // A correlated weight in the first span, so that the sum over members also has off-diagonal
  // terms.
  f.weights[0] = {3e10, 1e10, 1e10, 2e10};
  OdConfig grouped;
  grouped.use_span_grouping = true;
  FitProblem<6> p = problem_of(f, CachedPredictions{identity_cache(4), reference_head()}, diagonal(1e-12), {},
                               grouped);
  ASSERT_TRUE(p.spans.has_value());
  // Before a refreshed cache: every observation its own partials.
  ASSERT_TRUE(compute_residuals_and_partials<6>(p, X6{}).has_value());
  const OpticalResiduals<6> own = p.staged->optical;
  EXPECT_NE(own.partials[0], own.partials[1]);
  p.cache_refreshed = true;
  // A correction other than zero is needed: at zero the evaluation staged above would be reused,
  // with its ungrouped partials.
  const X6 delta = {1e-7, 0, 0, 0, 0, 0};
  ASSERT_TRUE(compute_residuals_and_partials<6>(p, delta).has_value());
  const OpticalResiduals<6>& g = p.staged->optical;
  for (std::size_t k : {0u, 2u}) EXPECT_EQ(g.partials[k], g.partials[1]);
  EXPECT_NE(g.partials[3], g.partials[1]);
  // N = sum over spans of H_rep^T (sum of member W) H_rep.
  std::array<double, 36> expected{};
  // Adds H^T W H for one 2 x 6 block stored row-major: h[0] to h[5] are the partials of the first
  // angle, h[6] to h[11] those of the second.
  const auto add = [&](const std::array<double, 12>& h, const WeightMatrix& w) {
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j)
        expected[i * 6 + j] += h[i] * (w[0] * h[j] + w[1] * h[6 + j]) + h[6 + i] * (w[2] * h[j] + w[3] * h[6 + j]);
  };
  // For the first span the sum is {5e10, 1e10, 1e10, 4e10}. Since the members share one H,
  // weighting it once with this sum equals adding their separate contributions.
  WeightMatrix sum{};
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t e = 0; e < 4; ++e) sum[e] += f.weights[k][e];
  add(g.partials[1], sum);
  add(g.partials[3], f.weights[3]);
  for (std::size_t i = 0; i < 36; ++i) EXPECT_NEAR(g.normal[i], expected[i], 1e-12 * std::fabs(expected[i]) + 1e-30);
  // Each member keeps its own residuals and chi-square.
  EXPECT_NE(g.residuals[0], g.residuals[1]);
  EXPECT_EQ(g.chi2[0], weighted_chi2(g.residuals[0][0], g.residuals[0][1], f.weights[0]));
}

TEST(ObservationSpans, GapsOfHalfADayAndTies) {
  const std::vector<double> t = {0.0, 0.2, 0.4, 0.9, 1.0, 1.4, 1.8, 2.5};
  // Gaps are taken between neighbouring epochs, not from the start of a span, so the second span
  // runs from 0.9 to 1.8 and is longer than half a day.
  const auto spans = observation_spans(t);
  // 0.9 - 0.4 = 0.5 (to the last bit) opens a span.
  ASSERT_EQ(spans.size(), 3u);
  EXPECT_EQ(spans[0], (ObservationSpan{1, {0, 1, 2}}));
  // Middle 1.35: 1.4 nearest.
  EXPECT_EQ(spans[1], (ObservationSpan{5, {3, 4, 5, 6}}));
  EXPECT_EQ(spans[2], (ObservationSpan{7, {7}}));
  // Tie: 0.25 and 0.5 both exactly 0.125 from the middle; the earlier wins.
  EXPECT_EQ(observation_spans(std::vector<double>{0.0, 0.25, 0.5, 0.75})[0].representative, 1u);
  // A NaN epoch has no defined gap to its neighbour, so the grouping stops instead of placing it
  // in a span.
  EXPECT_THROW((void)observation_spans(std::vector<double>{0.0, kFitNaN}), InternalStop);
}

// The number of Jacobian rows is separate from the number of residuals so that a mismatch can be
// built. Entries are 0.1 (r + 1) + 0.37 j, for example 1.31 for row 1, column 3, so none is zero.
// The cost is taken as given and need not match the residuals.
StagedEvaluation<6> staged_of(std::vector<double> f, std::size_t rows, double cost) {
  StagedEvaluation<6> s;
  s.residuals = std::move(f);
  for (std::size_t r = 0; r < rows; ++r) {
    std::array<double, 6> row{};
    for (std::size_t j = 0; j < 6; ++j) row[j] = 0.1 * static_cast<double>(r + 1) + 0.37 * static_cast<double>(j);
    s.jacobian.push_back(row);
  }
  s.cost = cost;
  return s;
}

// Several cases break more than one rule, and the expected failure shows which check comes first.
// The empty vector also mismatches its 3 rows, the NaN cost comes with a NaN residual, and with
// two bad residuals the lower index is reported.
TEST(StageEvaluation, ChecksInOrder) {
  struct Case {
    StagedEvaluation<6> staged;
    StagingFailure expected;
  };
  StagedEvaluation<6> bad_jacobian = staged_of({1.0, 2.0}, 2, 5.0);
  bad_jacobian.jacobian[1][3] = kProblemInf;
  const Case cases[] = {
      {staged_of({}, 3, 0.0), EmptyResidualVector{}},
      {staged_of(std::vector<double>(40, 1.0), 38, 40.0), ResidualJacobianMismatch{40, 38}},
      {staged_of({kFitNaN, 1.0}, 2, kFitNaN), EvaluationError{EvaluationError::Cost{}}},
      {staged_of({1.0, 1.0}, 2, -1.0), EvaluationError{EvaluationError::NegativeCost{-1.0}}},
      {staged_of({1.0, kFitNaN, kProblemInf}, 3, 1.0), EvaluationError{EvaluationError::Residual{1}}},
      {bad_jacobian, EvaluationError{EvaluationError::JacobianEntry{1, 3}}},
  };
  StagingContext<6> context;
  for (const Case& c : cases) {
    const auto out = evaluation_from_staged<6>(c.staged, context, X6{});
    ASSERT_FALSE(out.has_value());
    EXPECT_TRUE(out.error() == c.expected) << c.staged.residuals.size();
  }
  // Negative zero is not less than zero, so it has to pass the check for a negative cost.
  const auto zero = evaluation_from_staged<6>(staged_of({0.0}, 1, -0.0), context, X6{});
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->cost, 0.0);
}

TEST(StageEvaluation, NormalEquationsAndPrior) {
  const StagedEvaluation<6> s = staged_of({0.3, -1.2, 0.7}, 3, 0.3 * 0.3 + 1.2 * 1.2 + 0.7 * 0.7);
  StagingContext<6> context;
  const X6 x = {1e-4, 0, 0, 0, 0, 2e-6};
  const auto plain = evaluation_from_staged<6>(s, context, x);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->cost, s.cost);
  for (std::size_t i = 0; i < 6; ++i) {
    double g = 0.0;
    // The right-hand side is -J^T r, the sign that makes the solution of the normal equations a
    // step which lowers the cost.
    for (std::size_t r = 0; r < 3; ++r) g -= s.jacobian[r][i] * s.residuals[r];
    EXPECT_NEAR(plain->rhs[i], g, 1e-15);
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(plain->normal[i * 6 + j], plain->normal[j * 6 + i]);
  }
  context.has_prior = true;
  for (std::size_t i = 0; i < 6; ++i) context.prior[i * 6 + i] = 1e6;
  // With the prior centred on the evaluated point its pull and its cost vanish, and only the
  // normal matrix gains the prior's information.
  context.centre = x;
  const auto at_centre = evaluation_from_staged<6>(s, context, x);
  ASSERT_TRUE(at_centre.has_value());
  EXPECT_EQ(at_centre->cost, s.cost);
  EXPECT_EQ(at_centre->normal[0], plain->normal[0] + 1e6);
  context.centre = X6{};
  const auto away = evaluation_from_staged<6>(s, context, x);
  // Now x is away from the centre, and the prior adds x^T P x without a factor of one half: 1e6 *
  // (1e-8 + 4e-12) = 0.010004. On the right-hand side it subtracts P x, which is 100 for element
  // 0.
  EXPECT_NEAR(away->cost, s.cost + 1e6 * (1e-8 + 4e-12), 1e-15);
  EXPECT_NEAR(away->rhs[0], plain->rhs[0] - 1e6 * 1e-4, 1e-12);
}

TEST(OnStepAccepted, AdoptsTheStagedEvaluationAtExactlyItsKey) {
  const Fixture f = fixture(2);
  FitProblem<6> p = problem_of(f, std::nullopt, diagonal(1e-12));
  // With nothing staged there is nothing to adopt, so acceptance stops.
  EXPECT_THROW(on_step_accepted<6>(p, X6{}), InternalStop);
  StagedEvaluation<6> s = staged_of({1.0}, 1, 1.0);
  // The key is the correction the evaluation was made at; the cache built with it is linearised
  // about the same point, hence the equal cache_correction.
  s.key = {1e-5, 0, 0, 0, 0, 0};
  s.cache = identity_cache(2);
  s.cache_correction = s.key;
  s.cache_refreshed = true;
  s.non_grav_corrections = {1e-9, 0.0, 0.0};
  s.left_out = 1;
  p.staged = s;
  X6 off = s.key;
  // One bit away from the key is already refused. The refusal must leave the staged evaluation in
  // place, since the next call adopts it.
  off[0] = std::nextafter(off[0], 1.0);
  EXPECT_THROW(on_step_accepted<6>(p, off), InternalStop);
  on_step_accepted<6>(p, s.key);
  EXPECT_FALSE(p.staged.has_value());
  ASSERT_TRUE(p.cache.has_value());
  // The build state of the adopted cache is the reference plus the accepted correction, not the
  // former build state plus a step.
  EXPECT_EQ(p.cache_build_state.elements[0], reference_head().elements[0] + 1e-5);
  EXPECT_EQ(p.cache_correction, s.key);
  EXPECT_TRUE(p.cache_refreshed);
  EXPECT_EQ(p.non_grav_corrections[0], 1e-9);
  EXPECT_EQ(p.accepted_left_out, 1u);
}

// The result lies in (-180, 180] degrees: 350 becomes 350 - 360 = -10, and -180 maps to +180 while
// +180 stays. The wrapped difference is then scaled by the cosine of the observed declination,
// 0.3, not of the computed 0.29.
TEST(OpticalResidualRecord, RightAscensionWrapsIntoTheHalfOpenCircle) {
  constexpr double kDeg = 0.017453292519943295;
  const WeightMatrix w = {1e10, 0.0, 0.0, 1e10};
  struct Case {
    double difference_deg;
    double expected_deg;
  };
  const Case cases[] = {{350.0, -10.0}, {-180.0, 180.0}, {180.0, 180.0}, {-350.0, 10.0}, {0.5, 0.5}};
  for (const Case& c : cases) {
    const double computed = 1.0;
    const OpticalResidual r =
        optical_residual_record(computed + c.difference_deg * kDeg, 0.3, computed, 0.29, 0.01, 0.0, w);
    EXPECT_NEAR(r.ra, c.expected_deg * kDeg * std::cos(0.3), 1e-14) << c.difference_deg;
    EXPECT_NEAR(r.dec, 0.01, 1e-16);
  }
}

// Kind 1 carries along-track and cross-track values with their sigmas, kind 0 marks a weight that
// cannot be inverted, and kind 2 a target without motion, which has no track direction.
TEST(OpticalResidualRecord, AlongAndCrossTrackKinds) {
  const double dec_c = 0.4, ra_rate = 0.02, dec_rate = -0.005;
  const double r_ra_raw = 2e-6, dec_o = 0.4 + 1e-6;
  const WeightMatrix correlated = {2e11, -3e10, -3e10, 1e11};
  const OpticalResidual moving = optical_residual_record(1.0 + r_ra_raw, dec_o, 1.0, dec_c, ra_rate, dec_rate,
                                                         correlated);
  ASSERT_EQ(moving.track_kind, 1u);
  // Independently: the unit vector of motion (east, north) and the inverse of W.
  const double e = ra_rate * std::cos(dec_c), n = dec_rate, s = std::hypot(e, n);
  const double te = e / s, tn = n / s;
  EXPECT_NEAR(moving.along, moving.ra * te + moving.dec * tn, 1e-20);
  EXPECT_NEAR(moving.cross, moving.dec * te - moving.ra * tn, 1e-20);
  EXPECT_NEAR(moving.position_angle, std::atan2(e, n), 1e-15);
  // The covariance is the inverse of the weight. Its projection on the direction of motion is the
  // along-track variance, and on the perpendicular the cross-track variance; the sign of the mixed
  // term changes between the two.
  const double det = correlated[0] * correlated[3] - correlated[1] * correlated[2];
  const double c00 = correlated[3] / det, c01 = -correlated[1] / det, c11 = correlated[0] / det;
  const double var_along = te * te * c00 + 2 * te * tn * c01 + tn * tn * c11;
  const double var_cross = tn * tn * c00 - 2 * te * tn * c01 + te * te * c11;
  EXPECT_NEAR(moving.sigma_along, std::sqrt(var_along), 1e-12 * std::sqrt(var_along));
  EXPECT_NEAR(moving.sigma_cross, std::sqrt(var_cross), 1e-12 * std::sqrt(var_cross));

  // All entries equal give a determinant of zero, so no covariance exists and both sigmas are NaN.
  const OpticalResidual singular =
      optical_residual_record(1.0 + r_ra_raw, dec_o, 1.0, dec_c, ra_rate, dec_rate, {1e10, 1e10, 1e10, 1e10});
  EXPECT_EQ(singular.track_kind, 0u);
  EXPECT_TRUE(std::isnan(singular.sigma_along) && std::isnan(singular.sigma_cross));
  const OpticalResidual still = optical_residual_record(1.0 + r_ra_raw, dec_o, 1.0, dec_c, 0.0, 0.0, correlated);
  EXPECT_EQ(still.track_kind, 2u);
  // A NaN rate is not equal to zero, so it does not count as standing still.
  const OpticalResidual nan_rate = optical_residual_record(1.0 + r_ra_raw, dec_o, 1.0, dec_c, kFitNaN, 0.0, correlated);
  EXPECT_EQ(nan_rate.track_kind, 1u);

  // The rows in arcseconds and degrees; no track block for kind 2.
  const Observation o = optical(1.0 + r_ra_raw, dec_o, 60000.5, "I41");
  const OpticalResidual records[] = {moving, still};
  const Observation observations[] = {o, o};
  // The mask is shorter than the rows on purpose: row 0 is deselected by its entry, and row 1,
  // which has none, counts as selected.
  const std::uint8_t mask[] = {0};
  const auto rows = build_residual_rows(observations, records, {}, mask);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ra_residual, moving.ra * kArcsecPerRadian);
  EXPECT_EQ(rows[0].track->track_position_angle, moving.position_angle * 57.29577951308232);
  // The factor is the square of the arcseconds in a radian, as a covariance needs it twice.
  EXPECT_EQ((*rows[0].track->covariance)[1], moving.track_cov[1] * 42545170296.15221);
  EXPECT_FALSE(rows[0].selected);
  EXPECT_TRUE(rows[1].selected);
  EXPECT_FALSE(rows[1].track.has_value());
  EXPECT_FALSE(rows[0].residual_cov || rows[0].influence || rows[0].rejection);
  EXPECT_EQ(rows[1].stn, "I41");
  EXPECT_EQ(rows[1].obs_epoch, 60000.5);
}

// The batch is checked before the observations are looked at: both refusals come back even though
// there is no observation to evaluate.
TEST(EvaluateResiduals, RefusesBatchesThatAreNotOneCartesianOrbit) {
  OrbitState cartesian;
  cartesian.epoch = Epoch{60000.0, TimeScale::TDB};
  cartesian.elements = {2.0, 0.0, 0.0, 0.0, 0.012, 0.0};
  OrbitState keplerian = cartesian;
  keplerian.representation = Representation::Keplerian;
  keplerian.elements = {2.0, 0.1, 0.1, 0.1, 0.1, 0.1};
  const Orbits two = *Orbits::create({"a", "b"}, {cartesian, cartesian});
  const Orbits kepler = *Orbits::create({"a"}, {keplerian});
  const Orbits one = *Orbits::create({"a"}, {cartesian});
  const auto not_single = evaluate_residuals(two, {}, {}, empty_fit_context(), OdConfig{});
  ASSERT_FALSE(not_single.has_value());
  EXPECT_TRUE(std::holds_alternative<OdError::NotSingleOrbit>(not_single.error().value));
  const auto not_cartesian = evaluate_residuals(kepler, {}, {}, empty_fit_context(), OdConfig{});
  ASSERT_FALSE(not_cartesian.has_value());
  EXPECT_TRUE(std::holds_alternative<OdError::NotCartesian>(not_cartesian.error().value));
  // No observation: nothing propagated (the context could not), no rows.
  const auto none = evaluate_residuals(one, {}, {}, empty_fit_context(), OdConfig{});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->summary.num_obs, 0u);
  // Without observations there are no degrees of freedom to divide by, so the reduced chi-square
  // is NaN and not zero.
  EXPECT_TRUE(std::isnan(none->summary.reduced_chi2));
}

TEST(CompleteResidualRows, EpochOrderEvaluatedFirstOnTiesAndNoFittedParameters) {
  // A row that is not selected has NaN residuals here, as a set-aside observation has no evaluated
  // ones.
  const auto row = [](double epoch, double chi2, bool selected, std::string id) {
    ResidualRow r;
    r.obs_epoch = epoch;
    r.chi2 = chi2;
    r.selected = selected;
    r.ra_residual = selected ? 0.5 : kFitNaN;
    r.dec_residual = selected ? -0.5 : kFitNaN;
    r.obs_id = std::move(id);
    return r;
  };
  EvaluatedRows evaluated;
  // Deliberately out of epoch order, so that the test can tell a list returned as it was from one
  // that has been sorted.
  evaluated.rows = {row(60002.0, 1.0, true, "e2"), row(60001.0, 2.0, true, "e1"), row(60003.0, 0.5, true, "e3"),
                    row(60004.0, 0.5, true, "e4")};
  evaluated.summary = summarize_residuals(evaluated.rows, kEvaluationFittedParameters);
  // Nothing set aside: as evaluated, order kept.
  const EvaluatedRows same = complete_residual_rows(evaluated, {}, kEvaluationFittedParameters);
  EXPECT_EQ(same.rows[0].obs_id, "e2");
  EXPECT_EQ(same.summary.num_obs, 4u);
  EXPECT_EQ(same.summary.reduced_chi2, evaluated.summary.reduced_chi2);

  // s1 shares its epoch with e1 to test the tie, and s0 is earlier than all the others but listed
  // last.
  const std::vector<ResidualRow> aside = {row(60001.0, kFitNaN, false, "s1"), row(60000.5, kFitNaN, false, "s0")};
  const EvaluatedRows done = complete_residual_rows(evaluated, aside, kEvaluationFittedParameters);
  std::vector<std::string> ids;
  for (const ResidualRow& r : done.rows) ids.push_back(r.obs_id);
  EXPECT_EQ(ids, (std::vector<std::string>{"s0", "e1", "s1", "e2", "e3", "e4"}));
  // The set-aside rows change the counts, not the chi-square or its reduction.
  EXPECT_EQ(done.summary.num_obs, 6u);
  EXPECT_EQ(done.summary.chi2, evaluated.summary.chi2);
  EXPECT_EQ(done.summary.reduced_chi2, evaluated.summary.reduced_chi2);
  // The evaluated chi-squares add to 1 + 2 + 0.5 + 0.5 = 4, and four observations with two angles
  // each give 8 degrees of freedom, with nothing taken off for fitted parameters.
  EXPECT_EQ(done.summary.reduced_chi2, 4.0 / 8.0);
}


// A seed's answer met on a linearisation that reaches too far is evaluated
// afresh as a final one is: the next solve starts from it. An orbit bound to
// the Earth, seen from 0.003 AU, whose correction since the cache was built is
// 1e-4 AU (a reach of 0.033), has a linearised minimum far from the exact
// one. A heliocentric
// orbit's cache, 2 AU from the barycentre, reaches 5e-5 for the same
// correction; its seed keeps the linearised answer, and its final answer is
// evaluated afresh only where the covariance asks it (a weak direction that
// magnifies the partials' error).
TEST(AnswerWantsFreshEvaluation, SeedsWhereTheReachIsLongFinalAnswersForTheCovarianceToo) {
  const Fixture f = fixture(3);
  const auto cache_at = [](double distance) {
    StmCache c = identity_cache(3);
    for (CartesianState<double>& s : c.states) {
      // The observers stay at x = 1, so distance is measured from them, while the distance from
      // the barycentre is 1 + distance.
      s.position = {1.0 + distance, 0.0, 0.0};
      s.epoch.mjd += 100.0;  // the Sun's tide fully in the transition matrices
    }
    return c;
  };
  std::array<double, 6> unit{};
  std::array<double, 36> identity{}, weak{};
  for (int k = 0; k < 6; ++k) {
    unit[k] = 1.0;
    identity[k * 6 + k] = 1.0;
    weak[k * 6 + k] = 1.0;
  }
  // Two columns that differ by 1e-6 of their information: a weak direction.
  weak[0 * 6 + 1] = weak[1 * 6 + 0] = 1.0 - 1e-6;
  struct Case {
    double distance;  // of the cached states from their observer, AU
    double moved;     // the correction since the cache was built, AU
    bool weak;
    // The expected answers for a seed and for a final solution. They part only in the last case,
    // where the reach is short but the covariance is sensitive.
    bool seed, final;
  };
  const Case cases[] = {
      {0.003, 1e-4, false, true, true},     // bound to the Earth: reach 0.033
      {0.003, 1e-6, false, false, false},   // reach 3.3e-4, the covariance within 0.2 %
      {0.003, 0.0, false, false, false},    // at the cache's own correction
      {1.0, 1e-4, false, false, false},     // about the Sun
      {1.0, 1e-4, true, false, true},       // the same, with a weak direction
  };
  for (const Case& c : cases) {
    const FitProblem<6> p =
        problem_of(f, CachedPredictions{cache_at(c.distance), reference_head()}, diagonal(1e-12));
    ASSERT_TRUE(p.cache.has_value());
    // Measured from the cache's own correction, so moved is exactly the distance the linearisation
    // has to bridge, and a value of 0 evaluates at the point where the cache was built.
    X6 x = p.cache_correction;
    x[0] += c.moved;
    const std::array<double, 36>& information = c.weak ? weak : identity;
    EXPECT_EQ(answer_wants_fresh_evaluation<6>(p, x, unit, information, SolveAnswer::seed), c.seed)
        << c.distance << " " << c.moved;
    EXPECT_EQ(answer_wants_fresh_evaluation<6>(p, x, unit, information, SolveAnswer::final), c.final)
        << c.distance << " " << c.moved;
  }
}

}  // namespace
}  // namespace vornalis
