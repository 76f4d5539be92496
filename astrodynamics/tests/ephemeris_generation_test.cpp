// The preparation steps of ephemeris generation that need no propagation: the
// light-time pad, the map of observer epochs into the propagation's per-epoch
// lists, the refusal of epochs that are not finite, the propagation settings
// of a prediction, and the selection of cache entries.
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <thread>
#include <limits>
#include <string>

#include "batch_probe.hpp"
#include "force_model_fixture.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris_generation/optical_ephemeris.hpp"

namespace vornalis {
namespace {

constexpr double kGm = 0.00029591220828411956;
constexpr double kC = 173.1446326742403;

TEST(LightTimePad, UnboundAndBoundOrbits) {
  // Over a span long enough for the orbit's own bound (a century).
  constexpr double kCentury = 36525.0;
  // Unbound at 2 AU: Q = r + 10.
  const double escape = std::sqrt(2.0 * kGm / 2.0);
  EXPECT_DOUBLE_EQ(light_time_pad({2.0, 0.0, 0.0}, {0.0, 1.5 * escape, 0.0}, kCentury), 13.5 * 3.0 / kC);
  EXPECT_NEAR(light_time_pad({0.0, -2.0, 0.0}, {1.01 * escape, 0.0, 0.0}, kCentury), 0.23390, 1e-5);
  // A circular orbit of 1 AU: (1 + 1.5) * 3 / c = 0.0433 day, raised to the floor.
  EXPECT_EQ(light_time_pad({1.0, 0.0, 0.0}, {0.0, std::sqrt(kGm), 0.0}, kCentury), 0.05);
  // A bound orbit of apocentre 5.2 AU (perihelion 1 AU at the given point).
  const double a = 3.1;
  const double v_peri = std::sqrt(kGm * (2.0 / 1.0 - 1.0 / a));
  EXPECT_NEAR(light_time_pad({0.0, 0.0, 1.0}, {v_peri, 0.0, 0.0}, kCentury), (5.2 + 1.5) * 3.0 / kC, 1e-12);
  // About any origin: only the numbers count.
  EXPECT_EQ(light_time_pad({0.3, 0.4, 0.0}, {0.0, 0.0, 0.0}, kCentury), 0.05);
}

// A span shorter than the orbit's reach bounds the distance by r + |v| span:
// a comet 4 AU out on an ellipse of a = 1.5e6 AU (Q = 3e6 AU, whose pad of
// 5.2e4 days would leave every kernel) needs the light time of some AU, in
// either direction of time; where the orbit's bound is the smaller it stays.
TEST(LightTimePad, SpanBoundsTheDistance) {
  const double a = 1.5e6;
  const double speed = std::sqrt(kGm * (2.0 / 4.0 - 1.0 / a));
  const std::array<double, 3> r{4.0, 0.0, 0.0};
  const std::array<double, 3> v{-0.6 * speed, 0.8 * speed, 0.0};
  for (const double span : {0.0, 300.0, -300.0, 3000.0}) {
    const double reach = 4.0 + speed * std::fabs(span);
    EXPECT_NEAR(light_time_pad(r, v, span), (reach + 1.5) * 3.0 / kC, 1e-12) << span;
  }
  const double a_small = 3.1;
  const double v_peri = std::sqrt(kGm * (2.0 / 1.0 - 1.0 / a_small));
  EXPECT_NEAR(light_time_pad({0.0, 0.0, 1.0}, {v_peri, 0.0, 0.0}, 1e4), (5.2 + 1.5) * 3.0 / kC, 1e-12);
  EXPECT_EQ(light_time_pad({0.0, 0.0, 1.0}, {v_peri, 0.0, 0.0}, 1.0), 0.05);
  const std::vector<double> epochs{100.0, 40.0, 130.0};
  EXPECT_EQ(epochs_span_days(epochs, 120.0), 80.0);
  EXPECT_EQ(epochs_span_days({}, 120.0), 0.0);
}

TEST(EpochIndexMap, ForwardAscendingThenBackwardDescending) {
  const double t0 = 100.0;
  // Observers after, on and before the orbit's epoch, out of order, with a
  // tie on each side; the pad epoch last.
  const std::vector<double> epochs = {105.0, 95.0, 100.0, 103.0, 98.0, 105.0, 95.0, 94.5};
  EXPECT_EQ(epoch_index_map(epochs, 7, t0), (std::vector<std::size_t>{2, 5, 0, 1, 4, 3, 6}));
  // The pad epoch (the earliest) is the last of the backward entries.
  std::vector<std::size_t> with_pad = epoch_index_map(epochs, 8, t0);
  EXPECT_EQ(with_pad.back(), 7u);
  // An orbit later than every epoch: all backward, descending.
  EXPECT_EQ(epoch_index_map(std::vector<double>{3.0, 1.0, 2.0, 0.5}, 3, 10.0),
            (std::vector<std::size_t>{0, 2, 1}));
  EXPECT_TRUE(epoch_index_map(std::vector<double>{}, 0, 1.0).empty());
}

TEST(ObserverEpochs, NonFiniteEpochsAreRefusedByIndex) {
  std::vector<Observer> observers(3);
  observers[0].state.epoch = Epoch{60000.0, TimeScale::TDB};
  observers[1].state.epoch = Epoch{60001.0, TimeScale::TDB};
  observers[2].state.epoch = Epoch{std::numeric_limits<double>::quiet_NaN(), TimeScale::TDB};
  auto refused = observer_epochs_tdb(observers);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "observer 2 has a non-finite epoch (MJD TDB NaN)");
  observers[2].state.epoch = Epoch{std::numeric_limits<double>::infinity(), TimeScale::TDB};
  EXPECT_EQ(observer_epochs_tdb(observers).error(), "observer 2 has a non-finite epoch (MJD TDB inf)");
  observers.pop_back();
  EXPECT_EQ(observer_epochs_tdb(observers).value(), (std::vector<double>{60000.0, 60001.0}));
  // A finite date with a state that is not finite is refused alike.
  for (const double bad : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    for (const bool velocity : {false, true}) {
      std::vector<Observer> copy = observers;
      (velocity ? copy[1].state.velocity : copy[1].state.position)[2] = bad;
      EXPECT_EQ(observer_epochs_tdb(copy).error(), "observer 1 has a non-finite position or velocity");
    }
  }
}

TEST(PredictionSettings, CallerChoicesKeptFrameAlwaysEcliptic) {
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic}) {
    EphemerisConfig config;
    PropagationConfig& p = config.propagation;
    p.frame = frame;
    p.force_model = ForceModelTier::Full;
    p.uncertainty_method = UncertaintyMethod{UncertaintyMethod::SecondOrder{}};
    p.compute_stm = true;
    p.excluded_perturbers = {Origin::Earth};
    p.integrator = IntegratorKind::DOP853;
    p.epsilon = 1e-11;
    p.num_threads = 3;
    // Not the caller's to choose for a prediction.
    p.cache_integrator_steps = false;
    p.events.body_filter = std::vector<Origin>{Origin::Earth};
    p.events.dense_output = true;
    p.diagnostics.sensitivity = true;
    p.diagnostics.sample_stride = 7;
    p.stop_condition = StopCondition{};

    const PropagationConfig c = ephemeris_propagation_config(config);
    EXPECT_EQ(c.frame, Frame::EclipticJ2000);
    EXPECT_EQ(c.force_model, ForceModelTier::Full);
    EXPECT_EQ(c.uncertainty_method, p.uncertainty_method);
    EXPECT_TRUE(c.compute_stm);
    EXPECT_EQ(c.excluded_perturbers, p.excluded_perturbers);
    EXPECT_EQ(c.integrator, IntegratorKind::DOP853);
    EXPECT_EQ(c.epsilon, 1e-11);
    EXPECT_EQ(c.num_threads, 3u);
    EXPECT_TRUE(c.cache_integrator_steps);
    EXPECT_TRUE(c.events.close_approaches && c.events.impacts && c.events.atmospheric &&
                c.events.possible_impacts && c.events.shadow_events);
    EXPECT_FALSE(c.events.body_filter);
    EXPECT_FALSE(c.events.dense_output);
    EXPECT_EQ(c.events.dense_output_cadence_days, 0.003472222222222222);
    EXPECT_EQ(c.diagnostics, DiagnosticsConfig{});
    EXPECT_FALSE(c.stop_condition);
  }
}

std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& s) {
    return s.what();
  }
  return "no stop";
}

TEST(StmCacheSelection, EntriesInListOrder) {
  StmCache cache;
  cache.orbit_id = "X";
  cache.object_id = "2024 AB";
  cache.frame = Frame::EclipticJ2000;
  for (int k = 0; k < 3; ++k) {
    CartesianState<double> s;
    s.epoch = Epoch{60000.0 + k, TimeScale::TDB};
    cache.states.push_back(s);
    Matrix6 m{};
    m.fill(k);
    cache.stms.push_back(k == 1 ? std::nullopt : std::optional<Matrix6>(m));
    cache.stms_wide.push_back(std::nullopt);
    cache.light_times.push_back(0.01 * k);
  }
  const std::vector<std::size_t> positions = {2, 0};
  const StmCache picked = select_ephemeris_rows(cache, positions);
  EXPECT_EQ(picked.orbit_id, "X");
  EXPECT_EQ(picked.object_id, cache.object_id);
  EXPECT_EQ(picked.frame, Frame::EclipticJ2000);
  ASSERT_EQ(picked.size(), 2u);
  EXPECT_EQ(picked.states[0], cache.states[2]);
  EXPECT_EQ(picked.states[1], cache.states[0]);
  EXPECT_EQ(picked.stms[0], cache.stms[2]);
  EXPECT_EQ(picked.light_times, (std::vector<double>{0.02, 0.0}));
  const std::vector<std::size_t> repeated = {1, 1};
  EXPECT_FALSE(select_ephemeris_rows(cache, repeated).stms[1]);
  const std::vector<std::size_t> beyond = {0, 3};
  EXPECT_EQ(stop_message([&] { select_ephemeris_rows(cache, beyond); }),
            "index out of bounds: the len is 3 but the index is 3");
}

TEST(OpticalPrediction, OneOrbitOnly) {
  Orbits orbits;
  OrbitState s;
  (void)orbits.push("A", s);
  (void)orbits.push("B", s);
  const EphemerisData data(SpkCollection{}, GmTable{}, EphemerisData::GravityFieldMap{}, std::nullopt, std::nullopt);
  EXPECT_EQ(stop_message([&] { (void)generate_optical_with_cache(orbits, {}, data, EphemerisConfig{}); }),
            "generate_optical_with_cache requires exactly one input orbit (got 2); use generate_optical for batch "
            "calls");
}

// Every observer epoch ends a step of the run, and the rows read the step
// cache across the span: a budget smaller than the epoch count would thin
// the cache and fail the rows ("ephemeris trajectory out of coverage"). The
// budget grows with the epochs, and the rows are those of a roomy budget.
TEST(PredictionSettings, StepCacheBudgetCoversEveryObserverEpoch) {
  const EphemerisData data(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt,
                           std::nullopt);
  const double t0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  Orbits orbits;
  OrbitState s;
  s.epoch = Epoch{t0, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.frame = Frame::EclipticJ2000;
  s.elements = {1.2, 0.0, 0.01, 0.0, 0.0172 / std::sqrt(1.2), 0.001};
  ASSERT_TRUE(orbits.push("orbit_0", s));
  std::vector<Observer> observers(600);
  for (std::size_t k = 0; k < observers.size(); ++k) {
    observers[k].state.epoch = Epoch{t0 + 1.0 + 0.01 * static_cast<double>(k), TimeScale::TDB};
    observers[k].state.position = {0.98, 0.2, 0.01};
    observers[k].code = {'5', '0', '0'};
  }
  EphemerisConfig config;
  config.propagation.force_model = ForceModelTier::Approximate;
  EXPECT_GE(ephemeris_propagation_config(config, observers.size()).max_dense_steps, 100000u + 2 * 600u);
  const auto roomy = generate_ephemeris(data, orbits, observers, config);
  ASSERT_TRUE(roomy) << roomy.error().message();
  config.propagation.max_dense_steps = 200;
  const auto tight = generate_ephemeris(data, orbits, observers, config);
  ASSERT_TRUE(tight) << tight.error().message();
  ASSERT_EQ(tight->state.size(), observers.size());
  EXPECT_EQ(tight->state, roomy->state);
  EXPECT_EQ(tight->light_time, roomy->light_time);
}

// A near-circular heliocentric orbit of semi-major axis `a` at t0 (ecliptic
// Cartesian), and observers 0.01 day apart from two days before t0: 1100 of
// them are two runs of rows per orbit, the second one short.
OrbitState batch_test_orbit(double t0, double a, double z_velocity) {
  OrbitState s;
  s.epoch = Epoch{t0, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.frame = Frame::EclipticJ2000;
  s.elements = {a, 0.0, 0.01, 0.0, 0.0172 / std::sqrt(a), z_velocity};
  return s;
}

std::vector<Observer> batch_test_observers(double t0, std::size_t n) {
  std::vector<Observer> observers(n);
  for (std::size_t k = 0; k < observers.size(); ++k) {
    observers[k].state.epoch = Epoch{t0 - 2.0 + 0.01 * static_cast<double>(k), TimeScale::TDB};
    observers[k].state.position = {0.98, 0.2, 0.01};
    observers[k].code = {'5', '0', '0'};
  }
  return observers;
}

// Orbits of a batch, and runs of rows of an orbit, run on several workers at
// once when given several threads, and every thread count gives the same
// rows, bit for bit.
TEST(EphemerisBatch, SeveralWorkersAndTheSameRowsOnEveryThreadCount) {
  const EphemerisData data(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt,
                           std::nullopt);
  const double t0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  Orbits orbits;
  for (int k = 0; k < 6; ++k)
    ASSERT_TRUE(orbits.push("orbit_" + std::to_string(k), batch_test_orbit(t0, 1.2 + 0.1 * k, 0.001 * k)));
  const std::vector<Observer> observers = batch_test_observers(t0, 1100);
  EphemerisConfig config;
  config.propagation.force_model = ForceModelTier::Approximate;
  std::optional<EphemerisResult> reference;
  for (const std::size_t threads : {std::size_t{1}, std::size_t{2}, std::size_t{4}, std::size_t{8}}) {
    config.propagation.num_threads = threads;
    std::optional<EphemerisResult> result;
    const std::size_t running = batch_probe::threads_running([&] {
      auto r = generate_ephemeris(data, orbits, observers, config);
      ASSERT_TRUE(r) << r.error().message();
      result = std::move(*r);
    });
    ASSERT_TRUE(result);
    const std::size_t cores = std::max(std::thread::hardware_concurrency(), 1u);
    // NOTE: no upper bound: the plain-thread pool of the ThreadSanitizer build
    // starts threads of its own for the runs of rows inside an orbit's item.
    EXPECT_EQ(running > 1, threads > 1 && cores > 1) << running << " on " << threads << " threads";
    ASSERT_EQ(result->size(), orbits.size() * observers.size());
    if (!reference) {
      reference = std::move(result);
      continue;
    }
    EXPECT_EQ(result->orbit_id, reference->orbit_id) << threads << " threads";
    EXPECT_EQ(result->state, reference->state) << threads << " threads";
    EXPECT_EQ(result->light_time, reference->light_time) << threads << " threads";
    EXPECT_EQ(result->retarded_state, reference->retarded_state) << threads << " threads";
    EXPECT_EQ(result->sky_rate, reference->sky_rate) << threads << " threads";
  }
}

// Row k of `batch` against row j of `alone`, every column; the first
// difference named, or empty.
std::string batch_row_difference(const EphemerisResult& batch, std::size_t k, const EphemerisResult& alone, std::size_t j) {
  const auto differs = [](const auto& a, const auto& b) { return !(a == b); };
  const std::optional<Observer>& o = batch.observer[k];
  const std::optional<Observer>& p = alone.observer[j];
  const std::vector<std::pair<const char*, bool>> columns = {
      {"orbit_id", differs(batch.orbit_id[k], alone.orbit_id[j])},
      {"object_id", differs(batch.object_id[k], alone.object_id[j])},
      {"state", differs(batch.state[k], alone.state[j])},
      {"covariance", differs(batch.covariance.at(k), alone.covariance.at(j))},
      {"observer", o.has_value() != p.has_value() ||
                       (o && (o->code != p->code || o->night != p->night || o->state != p->state))},
      {"light_time", differs(batch.light_time[k], alone.light_time[j])},
      {"phase_angle", differs(batch.phase_angle[k], alone.phase_angle[j])},
      {"elongation", differs(batch.elongation[k], alone.elongation[j])},
      {"heliocentric_distance", differs(batch.heliocentric_distance[k], alone.heliocentric_distance[j])},
      {"mag", differs(batch.mag[k], alone.mag[j])},
      {"mag_sigma", differs(batch.mag_sigma[k], alone.mag_sigma[j])},
      {"zenith_angle", differs(batch.zenith_angle[k], alone.zenith_angle[j])},
      {"azimuth", differs(batch.azimuth[k], alone.azimuth[j])},
      {"hour_angle", differs(batch.hour_angle[k], alone.hour_angle[j])},
      {"lunar_elongation", differs(batch.lunar_elongation[k], alone.lunar_elongation[j])},
      {"position_angle", differs(batch.position_angle[k], alone.position_angle[j])},
      {"sky_rate", differs(batch.sky_rate[k], alone.sky_rate[j])},
      {"retarded_state", differs(batch.retarded_state[k], alone.retarded_state[j])},
      {"retarded_covariance", differs(batch.retarded_covariance.at(k), alone.retarded_covariance.at(j))}};
  for (const auto& [name, different] : columns)
    if (different) return name;
  return {};
}

// Orbits with and without covariances in one batch, each over two runs of
// rows, on several threads: each orbit's rows, covariances, sensitivities and
// notes are those of the orbit run alone on one thread, bit for bit, at its
// place.
TEST(EphemerisBatch, OrbitsWithAndWithoutCovariancesKeepTheirRowsInTheBatch) {
  const EphemerisData data(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt,
                           std::nullopt);
  const double t0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  Orbits orbits;
  for (int k = 0; k < 3; ++k) {
    OrbitState s = batch_test_orbit(t0, 1.3 + 0.2 * k, 0.002 * k);
    if (k == 2) s.frame = Frame::ICRF;
    if (k % 2 == 1) {
      Matrix6 c{};
      for (std::size_t i = 0; i < 6; ++i) c[i * 7] = i < 3 ? 1e-12 : 1e-16;
      c[1] = c[6] = 3e-13;
      s.covariance = c;
    }
    ASSERT_TRUE(orbits.push("orbit_" + std::to_string(k), s));
  }
  const std::vector<Observer> observers = batch_test_observers(t0, 1100);
  EphemerisConfig config;
  config.propagation.force_model = ForceModelTier::Approximate;
  config.propagation.compute_stm = true;
  config.compute_diagnostics = true;

  config.propagation.num_threads = 1;
  std::vector<EphemerisResult> alone;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    auto one = single_orbit_batch(orbits, i, orbits.states()[i]);
    ASSERT_TRUE(one);
    auto r = generate_ephemeris(data, *one, observers, config);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->sensitivities.size(), 1u);
    alone.push_back(std::move(*r));
  }
  // The mix this test is about: matrices on the rows of some orbits only.
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    EXPECT_EQ(alone[i].covariance.n_present(), i % 2 == 1 ? observers.size() : 0u) << i;
    EXPECT_EQ(alone[i].sensitivities[0].jacobians.n_present(), i % 2 == 1 ? observers.size() : 0u) << i;
  }

  // Several workers, so that runs of later orbits can come before earlier ones.
  config.propagation.num_threads = 4;
  auto batch = generate_ephemeris(data, orbits, observers, config);
  ASSERT_TRUE(batch) << batch.error().message();
  ASSERT_EQ(batch->size(), orbits.size() * observers.size());
  ASSERT_EQ(batch->sensitivities.size(), orbits.size());
  std::size_t notes = 0;
  for (std::size_t i = 0; i < orbits.size(); ++i) {
    for (std::size_t j = 0; j < observers.size(); ++j) {
      const std::string column = batch_row_difference(*batch, i * observers.size() + j, alone[i], j);
      ASSERT_EQ(column, "") << "orbit " << i << " row " << j;
    }
    EXPECT_EQ(batch->sensitivities[i], alone[i].sensitivities[0]) << i;
    notes += alone[i].notes.size();
  }
  EXPECT_EQ(batch->notes.size(), notes);
}

}  // namespace
}  // namespace vornalis
