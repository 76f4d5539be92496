// The DOP853 step attempt on mock dynamical systems: twelve evaluations per
// attempt, the step controller with and without facold, rejection without
// trace, failures at the floor and in the force model, the dense segment an
// accepted step leaves, jets against plain numbers and finite differences, and
// the weight table built once per process.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>
#include <cstring>
#include <latch>
#include <limits>
#include <thread>

#include "force_model_fixture.hpp"
#include "integrators/driver_detail.hpp"
#include "mock_contexts.hpp"
#include "mock_solar_system.hpp"
#include "vornalis/integrators/dop853.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace {

using namespace vornalis;
using mock::perihelion_state;
using mock::vec;
using mock::start_state;
using mock::same_bits;

// A state of six jets seeded as the variables 0 .. 5 (plain numbers as they are).
template <class T>
std::pair<std::array<T, 3>, std::array<T, 3>> seeded(const std::array<double, 6>& s) {
  std::array<T, 3> r;
  std::array<T, 3> v;
  for (std::size_t i = 0; i < 3; ++i) {
    r[i] = tavik::variable<T>(s[i], i);
    v[i] = tavik::variable<T>(s[3 + i], 3 + i);
  }
  return {r, v};
}

template <class T>
Dop853<T> make_dop853(const std::array<T, 3>& r, const std::array<T, 3>& v, std::optional<double> dt_initial,
                      std::optional<double> dt_min = std::nullopt, double rtol = 1e-9) {
  IntegratorConfig config;
  config.integrator = 1;
  config.dt_initial = dt_initial;
  config.dt_min = dt_min;
  config.epsilon = rtol;
  config.max_steps = 1000000;
  auto integrator = Integrator<T>::create(config, r, v);
  EXPECT_TRUE(integrator.has_value());
  return std::get<Dop853<T>>(integrator->method);
}

// Everything of the step memory but the evaluation count.
template <class T>
bool same_controller_memory(const Dop853Memory<T>& a, const Dop853Memory<T>& b) {
  if (!same_bits(a.facold, b.facold) || !same_bits(a.h_last, b.h_last)) return false;
  if (a.last_dense.has_value() != b.last_dense.has_value()) return false;
  if (!a.last_dense) return true;
  const auto& x = std::get<Dop853Dense<T>>(a.last_dense->value).record();
  const auto& y = std::get<Dop853Dense<T>>(b.last_dense->value).record();
  return x.origin == y.origin && x.weights == y.weights && same_bits(x.start, y.start) && same_bits(x.step, y.step) &&
         same_bits(x.p0, y.p0) && same_bits(x.v0, y.v0) && same_bits(x.a0, y.a0) && same_bits(x.kp, y.kp) &&
         same_bits(x.kv, y.kv);
}

constexpr double kDopEps = std::numeric_limits<double>::epsilon();

template <class T>
class Dop853Scalars : public ::testing::Test {};
using ScalarTypes = ::testing::Types<double, tavik::Jet2<6>, tavik::Jet3<6>, tavik::Jet2<9>>;
TYPED_TEST_SUITE(Dop853Scalars, ScalarTypes);

// Every attempt, accepted or rejected, costs exactly 12 evaluations, all
// counted; an accepted one leaves its dense segment with the step's start,
// its 13 stage derivatives and the shared table, and ends at the context's
// acceleration of the new state.
TYPED_TEST(Dop853Scalars, TwelveEvaluationsPerAttemptAndTheSegmentLeft) {
  using T = TypeParam;
  const auto [r, v] = seeded<T>(perihelion_state(1.0, 0.7));
  mock::TwoBody<T> context;
  Dop853<T> dop = make_dop853<T>(r, v, std::nullopt);
  IntegratorState<T> state = start_state<T>(context, 60000.0, r, v);
  double h = *dop.settings.initial_step;
  int accepted = 0;
  int rejected = 0;
  for (int attempt = 0; attempt < 60; ++attempt) {
    const std::uint64_t calls = context.calls;
    const std::uint64_t counted = dop.memory.force_evaluations;
    const IntegratorState<T> before = state;
    StepOutcome<T> out = step_adaptive(dop, state, context, h, 0.0);
    ASSERT_NE(out.status, StepStatus::Failed);
    EXPECT_EQ(context.calls - calls, 12u);
    EXPECT_EQ(dop.memory.force_evaluations - counted, 12u);
    if (out.status == StepStatus::Rejected) {
      ++rejected;
      EXPECT_TRUE(same_bits(out.state.position, before.position));
      EXPECT_EQ(out.dt_taken, 0.0);
    } else {
      ++accepted;
      EXPECT_EQ(out.dt_taken, h);
      EXPECT_EQ(out.state.t, before.t + h);
      EXPECT_EQ(dop.memory.h_last, h);
      mock::TwoBody<T> fresh;
      EXPECT_TRUE(same_bits(out.state.acceleration, *fresh.acceleration(out.state.position, out.state.velocity, 0.0)));
      ASSERT_TRUE(dop.memory.last_dense.has_value());
      const DenseSegment<T>& seg = *dop.memory.last_dense;
      const auto& rec = std::get<Dop853Dense<T>>(seg.value).record();
      EXPECT_FALSE(rec.origin.has_value());
      EXPECT_EQ(rec.weights, &dop853_tableau());
      EXPECT_EQ(seg.start_epoch(), before.t);
      EXPECT_EQ(seg.step(), h);
      EXPECT_TRUE(same_bits(rec.p0, before.position));
      EXPECT_TRUE(same_bits(rec.v0, before.velocity));
      EXPECT_TRUE(same_bits(rec.a0, before.acceleration));
      EXPECT_TRUE(same_bits(rec.kp[0], before.velocity));
      EXPECT_TRUE(same_bits(rec.kv[0], before.acceleration));
      EXPECT_TRUE(same_bits(rec.kp[12], out.state.velocity));
      EXPECT_TRUE(same_bits(rec.kv[12], out.state.acceleration));
      // Every weight vanishes at 0. At 1 the weights equal b only to about
      // 5e-11 (the table's own rounding), so the end matches to that times
      // |h| |stage derivatives|.
      EXPECT_TRUE(same_bits(seg.position(0.0), before.position));
      EXPECT_TRUE(same_bits(seg.velocity(0.0), before.velocity));
      const auto p1 = seg.position(1.0);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_NEAR(tavik::value_of(p1[k]), tavik::value_of(out.state.position[k]), 1e-9 * std::fabs(h) * 0.04);
      }
      state = out.state;
    }
    h = out.dt_next;
  }
  EXPECT_GT(accepted, 20);
  EXPECT_GT(rejected, 0);  // the first proposal, 18 days at perihelion, is too long

  // A segment moved out of the memory is replaced by the next accepted step.
  const DenseSegment<T> taken = std::move(*dop.memory.last_dense);
  StepOutcome<T> out;
  do {
    out = step_adaptive(dop, state, context, h, 0.0);
    h = out.dt_next;
  } while (out.status == StepStatus::Rejected);
  ASSERT_EQ(out.status, StepStatus::Accepted);
  EXPECT_EQ(dop.memory.last_dense->start_epoch(), state.t);
  EXPECT_TRUE(std::get<Dop853Dense<T>>(dop.memory.last_dense->value).has_record());
  EXPECT_TRUE(std::get<Dop853Dense<T>>(taken.value).has_record());
}

// At rest without force every stage derivative is 0: err is exactly 0 and the
// step grows by exactly fac2 = 6, with no upper bound.
TEST(Dop853StepControl, ZeroErrorGrowsBySixWithoutLimit) {
  mock::Constant<double> context;
  context.a = {0.0, 0.0, 0.0};
  const auto r = vec<double>(1.0, 2.0, 3.0);
  const auto v = vec<double>(0.0, 0.0, 0.0);
  Dop853<double> dop = make_dop853<double>(vec<double>(1.0, 0.0, 0.0), vec<double>(0.0, 0.017, 0.0), 10.0);
  IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
  double h = 10.0;
  for (int i = 0; i < 4; ++i) {
    StepOutcome<double> out = step_adaptive(dop, state, context, h, 0.0);
    ASSERT_EQ(out.status, StepStatus::Accepted);
    EXPECT_EQ(out.dt_next, 6.0 * h);
    EXPECT_EQ(dop.memory.facold, 1e-4);
    state = out.state;
    h = out.dt_next;
  }
  EXPECT_EQ(h, 12960.0);
}

// The first accepted step (facold 0) is controlled without the facold term;
// the next multiplies it by facold^0.04. A rejection between them leaves no
// mark on the controller or the segment.
TEST(Dop853StepControl, FacoldTermAndRejectionWithoutTrace) {
  const auto s = perihelion_state(1.0, 0.5);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  mock::TwoBody<double> context;
  Dop853<double> fresh = make_dop853<double>(r, v, 2.0);
  const IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);

  Dop853<double> with_facold = fresh;
  with_facold.memory.facold = 0.02;
  const StepOutcome<double> a = step_adaptive(fresh, state, context, 2.0, 0.0);
  const StepOutcome<double> b = step_adaptive(with_facold, state, context, 2.0, 0.0);
  ASSERT_EQ(a.status, StepStatus::Accepted);
  ASSERT_EQ(b.status, StepStatus::Accepted);
  ASSERT_LT(a.dt_next, 6.0 * 2.0);  // neither clamped
  ASSERT_GT(b.dt_next, 0.333 * 2.0);
  EXPECT_NEAR(b.dt_next / a.dt_next, std::pow(0.02, 0.04), 8 * kDopEps);
  // facold holds the accepted err: dt_next = 2 * 0.9 err^(-0.095).
  EXPECT_NEAR(fresh.memory.facold, std::pow(a.dt_next / 2.0 / 0.9, -1.0 / 0.095), 1e-13 * fresh.memory.facold);

  // From the accepted state a 60-day step through aphelion is far too long.
  const Dop853<double> before = fresh;
  StepOutcome<double> rejected = step_adaptive(fresh, a.state, context, 60.0, 0.0);
  ASSERT_EQ(rejected.status, StepStatus::Rejected);
  EXPECT_TRUE(same_controller_memory(fresh.memory, before.memory));
  EXPECT_EQ(fresh.memory.force_evaluations, before.memory.force_evaluations + 12);
  EXPECT_GE(rejected.dt_next, 0.333 * 60.0);
  EXPECT_LT(rejected.dt_next, 60.0);

  Dop853<double> untouched = before;
  const StepOutcome<double> retry = step_adaptive(fresh, a.state, context, rejected.dt_next, 0.0);
  const StepOutcome<double> same = step_adaptive(untouched, a.state, context, rejected.dt_next, 0.0);
  EXPECT_EQ(retry.status, same.status);
  EXPECT_TRUE(same_bits(retry.dt_next, same.dt_next));
  EXPECT_TRUE(same_bits(retry.state.position, same.state.position));
  EXPECT_TRUE(same_controller_memory(fresh.memory, untouched.memory));
}

// Far above the floor a rejection proposes at least the floor and never
// fails; at the floor (|h| <= floor + 1e-30) a reduced step below the floor
// fails with StepSizeTooSmall carrying the signed h and t0. The floor is the
// larger of hmin and |step_floor|.
TEST(Dop853StepControl, RejectionAboveAndAtTheFloor) {
  const auto s = perihelion_state(0.3, 0.8);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  mock::TwoBody<double> context;
  const IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
  struct Case {
    double h, hmin, step_floor;
    StepStatus status;
    double dt_next;  // when Rejected
  };
  const Case cases[] = {
      {-20.0, 10.0, 0.0, StepStatus::Rejected, 10.0},   // 0.333 * 20 is below the floor: raised to it
      {-10.0, 10.0, 0.0, StepStatus::Failed, 0.0},      // at the floor
      {-10.0, 1e-6, -10.0, StepStatus::Failed, 0.0},    // the floor from |step_floor|
      {-10.0, 1e-6, 10.0 - 1e-31, StepStatus::Failed, 0.0},
      {-30.0, 1e-6, 10.0, StepStatus::Rejected, 10.0},
      {-30.0, std::nan(""), 10.0, StepStatus::Rejected, 10.0},  // a NaN operand yields
  };
  for (const Case& c : cases) {
    Dop853<double> dop = make_dop853<double>(r, v, 1.0, c.hmin, 1e-12);
    const StepOutcome<double> out = step_adaptive(dop, state, context, c.h, c.step_floor);
    ASSERT_EQ(out.status, c.status) << c.h << " " << c.hmin << " " << c.step_floor;
    if (c.status == StepStatus::Failed && c.hmin >= std::fabs(c.step_floor)) {
      EXPECT_EQ(*out.error, (IntegratorError{IntegratorError::StepSizeTooSmall{c.h, 60000.0}}));
    } else if (c.status == StepStatus::Failed) {
      // The encounter floor holds the step too long for epsilon: named as
      // such, with the step's estimate (the mock context has no divisor).
      const auto* coarse = std::get_if<IntegratorError::FloorTooCoarse>(&out.error->value);
      ASSERT_NE(coarse, nullptr) << out.error->message();
      EXPECT_EQ(coarse->dt, c.h);
      EXPECT_EQ(coarse->t, 60000.0);
      EXPECT_EQ(coarse->epsilon, 1e-12);
      EXPECT_GT(coarse->error, 1.0);
    } else {
      EXPECT_EQ(out.dt_next, c.dt_next);
    }
    EXPECT_FALSE(dop.memory.last_dense.has_value());
  }
}

// A failed evaluation ends the attempt with the force model's text; the
// controller and the last segment stay as they were, and only the successful
// evaluations are counted.
TEST(Dop853Failures, ForceModelFailureKeepsTheMemory) {
  const auto s = perihelion_state(1.2, 0.3);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  // The first stage, a middle one, and the evaluation at the new state.
  for (const std::uint64_t n : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{11}}) {
    mock::FailAfter<double> context;
    context.n = 1000;
    Dop853<double> dop = make_dop853<double>(r, v, 1.0);
    IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
    StepOutcome<double> first = step_adaptive(dop, state, context, 1.0, 0.0);
    ASSERT_EQ(first.status, StepStatus::Accepted);
    context.calls = 0;
    context.n = n;
    const Dop853<double> before = dop;
    const StepOutcome<double> out = step_adaptive(dop, first.state, context, 1.0, 0.0);
    ASSERT_EQ(out.status, StepStatus::Failed) << n;
    EXPECT_EQ(out.error->message(), "Force model error: ephemeris exhausted");
    EXPECT_EQ(dop.memory.force_evaluations, before.memory.force_evaluations + n);
    EXPECT_TRUE(same_controller_memory(dop.memory, before.memory));
  }
}

// NOTE-guarded: an end state that is not a finite number is never accepted
// (the error norm does not see the end acceleration); where the force itself
// is not a number from an epoch on, the run fails naming it at the first step
// that reaches that epoch.
TEST(Dop853Failures, NaNEndStateIsNeverAccepted) {
  const auto s = perihelion_state(1.0, 0.2);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  mock::NanAfter<double> context;
  context.t_nan = 60005.0;
  Dop853<double> dop = make_dop853<double>(r, v, 1.0);
  const IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
  mock::RunLog<double> log = mock::run_to(dop, state, context, 60020.0);
  ASSERT_TRUE(log.error.has_value());
  std::smatch m;
  const std::string text = log.error->message();
  const std::regex named(
      R"(^Force model error: acceleration is not a finite number at t=(\d+\.\d{6}) from a finite state$)");
  ASSERT_TRUE(std::regex_match(text, m, named)) << text;
  EXPECT_GE(std::stod(m[1].str()), 60005.0);
  EXPECT_LT(log.final_state.t, 60005.0);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(log.final_state.acceleration[k]));

  // A zero step with no floor would be accepted forever.
  Dop853<double> zero = make_dop853<double>(r, v, 1.0, 0.0);
  const StepOutcome<double> out = step_adaptive(zero, state, context, 0.0, 0.0);
  EXPECT_EQ(out.status, StepStatus::Failed);
}

// Value parts of jets follow exactly the plain computation (the same
// accepted and rejected attempts, the same bits); the first partials agree
// with central differences of plain runs over the same steps.
TEST(Dop853Jets, ValuesMatchPlainAndPartialsMatchFiniteDifferences) {
  using J = tavik::Jet2<6>;
  const std::array<double, 6> s0 = {0.9, -0.35, 0.05, 0.006, 0.0165, -0.001};
  const auto [rj, vj] = seeded<J>(s0);
  mock::TwoBody<J> jet_context;
  Dop853<J> dop_j = make_dop853<J>(rj, vj, std::nullopt, std::nullopt, 1e-11);
  const IntegratorState<J> start_j = start_state<J>(jet_context, 60000.0, rj, vj);
  const mock::RunLog<J> run_j = mock::run_to(dop_j, start_j, jet_context, 60200.0);
  ASSERT_FALSE(run_j.error.has_value());

  const auto plain_run = [&](const std::array<double, 6>& s, bool adaptive) {
    const auto r = vec<double>(s[0], s[1], s[2]);
    const auto v = vec<double>(s[3], s[4], s[5]);
    mock::TwoBody<double> context;
    Dop853<double> dop = make_dop853<double>(r, v, std::nullopt, std::nullopt, 1e-11);
    IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
    if (adaptive) return mock::run_to(dop, state, context, 60200.0);
    mock::RunLog<double> log;
    for (double h : run_j.accepted_dt) {
      StepOutcome<double> out = step_adaptive(dop, state, context, h, 0.0);
      EXPECT_EQ(out.status, StepStatus::Accepted);
      state = out.state;
    }
    log.final_state = state;
    return log;
  };
  const mock::RunLog<double> run_d = plain_run(s0, true);
  ASSERT_EQ(run_d.accepted_dt, run_j.accepted_dt);
  EXPECT_EQ(run_d.rejected, run_j.rejected);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(same_bits(run_d.final_state.position[k], run_j.final_state.position[k].value()));
    EXPECT_TRUE(same_bits(run_d.final_state.velocity[k], run_j.final_state.velocity[k].value()));
  }

  // Central differences with a relative step of 1e-5: truncation of order
  // 1e-10 relative to the partials, rounding 1e-16/1e-5.
  for (std::size_t j = 0; j < 6; ++j) {
    const double d = 1e-5 * (j < 3 ? 1.0 : 0.017);
    std::array<double, 6> up = s0;
    std::array<double, 6> down = s0;
    up[j] += d;
    down[j] -= d;
    const auto a = plain_run(up, false).final_state;
    const auto b = plain_run(down, false).final_state;
    for (std::size_t i = 0; i < 6; ++i) {
      const double fd = i < 3 ? (a.position[i] - b.position[i]) / (2 * d)
                              : (a.velocity[i - 3] - b.velocity[i - 3]) / (2 * d);
      const J& x = i < 3 ? run_j.final_state.position[i] : run_j.final_state.velocity[i - 3];
      const double scale = (i < 3 ? 1.0 : 0.017) / (j < 3 ? 1.0 : 0.017);
      EXPECT_NEAR(x.gradient(j), fd, 1e-7 * scale) << i << " " << j;
    }
  }
}

// Through the driver: the DOP853 attempts are those of the plain step loop with
// the encounter floor, each accepted step leaves a copy of its segment stamped
// with the origin in force, and the evaluations are 12 per attempt.
TEST(Dop853Driver, AttemptsAndSegmentsThroughTheDriver) {
  const std::array<double, 6> orbit = {-1.2, 0.9, 0.05, -0.0085, -0.0095, 0.0004};
  const auto made = [] {
    IntegratorConfig config;
    config.integrator = 1;
    config.dt_initial = 50.0;
    config.epsilon = 1e-12;
    config.max_steps = 100000;
    return *Integrator<double>::create(config, vec<double>(1.5, 0.0, 0.0), vec<double>(0.0, 0.014, 0.0));
  };
  mock::SolarSystem<double> system;
  system.current_origin = Origin::Sun;
  const std::array<double, 6> s = system.about_origin(orbit, 60000.0);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  const IntegratorState<double> start{60000.0, r, v, *system.acceleration(r, v, 60000.0)};

  // The plain loop with the floor the driver asks for before every attempt.
  mock::SolarSystem<double> plain = system;
  Integrator<double> reference = made();
  Dop853<double>& dop = std::get<Dop853<double>>(reference.method);
  IntegratorState<double> state = start;
  double h = 50.0;
  std::uint64_t attempts = 0;
  std::vector<double> accepted;
  while (60400.0 - state.t > 1e-15) {
    const double floor = plain.encounter_step_limit(state.position, state.t).value_or(0.0);
    const double dt = 60400.0 - state.t < h ? 60400.0 - state.t : h;
    const StepOutcome<double> out = step_adaptive(dop, state, plain, dt, floor);
    ASSERT_NE(out.status, StepStatus::Failed);
    ++attempts;
    h = out.dt_next;
    if (out.status == StepStatus::Accepted) {
      accepted.push_back(out.dt_taken);
      state = out.state;
    }
  }
  ASSERT_GT(attempts, accepted.size());  // the first proposal of 50 days is rejected

  Integrator<double> integrator = made();
  IntegrateOptions options;
  options.record_states = true;
  options.collect_segments = true;
  auto out = integrate(integrator, start, system, options, 60400.0);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->steps, accepted.size());
  EXPECT_EQ(out->force_evaluations, 12 * attempts);
  EXPECT_TRUE(same_bits(out->final_state.position, state.position));
  EXPECT_TRUE(same_bits(out->final_state.velocity, state.velocity));
  ASSERT_EQ(out->segments->size(), out->steps);
  for (std::size_t i = 0; i < out->segments->size(); ++i) {
    const DenseSegment<double>& seg = out->segments->at(i);
    ASSERT_TRUE(std::holds_alternative<Dop853Dense<double>>(seg.value));
    EXPECT_EQ(seg.origin(), Origin::Sun);
    EXPECT_EQ(seg.step(), accepted[i]);
    EXPECT_TRUE(same_bits(seg.position(0.0), out->states->at(i).position));
  }
  // The step memory's own segment stays unstamped and distinct from the copies.
  const auto& own = std::get<Dop853<double>>(integrator.method).memory.last_dense;
  ASSERT_TRUE(own.has_value());
  EXPECT_FALSE(own->origin().has_value());
}

// The weight-table solver names the column of a singular pivot.
TEST(Dop853Tableau, SingularSystemStopsWithItsMessage) {
  dop853::WeightSystem m = dop853::weight_system();
  for (auto& row : m) row[3] = 0.0;  // the column of stage 8 vanishes
  EXPECT_EQ(force_model_test::stop_message([&] { (void)dop853::solve_weight_system(m); }),
            "DOP853 dense-output linear system became singular at row 3 (|pivot| < 1e-30). Check the c-node "
            "assembly.");
  EXPECT_EQ(force_model_test::stop_message([&] { (void)dop853::solve_weight_system(dop853::weight_system()); }),
            "");
}

// Two threads that ask for the table at the same moment: 0 when they get one
// table, built once; run in a fresh process, where nothing has built it yet.
int race_for_the_table() {
  if (dop853::tableau_builds() != 0) return 2;
  std::latch go(2);
  std::array<const Dop853WeightTable*, 2> seen{};
  const auto ask = [&](std::size_t i) {
    go.arrive_and_wait();
    seen[i] = &dop853_tableau();
  };
  std::thread a(ask, 0);
  std::thread b(ask, 1);
  a.join();
  b.join();
  return seen[0] == seen[1] && seen[0] != nullptr && dop853::tableau_builds() == 1 ? 0 : 1;
}

// The death-test machinery runs the statement in a new process.
TEST(Dop853TableauDeathTest, TwoThreadsBuildItOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::_Exit(race_for_the_table()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
