// Dense-output segments: GR15 series against the steps that made them and
// against direct integration, DOP853 dense records, origins and copies.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "mock_contexts.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/integrators/dense.hpp"

namespace {

using namespace vornalis;
using mock::perihelion_state;

constexpr double kDenseEps = std::numeric_limits<double>::epsilon();

double norm(const std::array<double, 3>& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

struct TakenStep {
  IntegratorState<double> start;
  IntegratorState<double> end;
  Gr15Memory<double> memory;  // after the step
  DenseSegment<double> segment;
};

// Accepted steps of an e = 0.6 orbit at the default tolerance, forward or
// backward, each with the segment the driver would form.
std::vector<TakenStep> steps_of_an_orbit(double direction) {
  const auto s = perihelion_state(1.5, 0.6);
  const std::array<double, 3> r = {s[0], s[1], s[2]};
  const std::array<double, 3> v = {s[3], s[4], s[5]};
  mock::TwoBody<double> context;
  IntegratorConfig config;
  config.epsilon = 1e-9;
  config.max_steps = 100000;
  Gr15<double> gr15 = std::get<Gr15<double>>(Integrator<double>::create(config, r, v)->method);
  IntegratorState<double> state{60000.0, r, v, *context.acceleration(r, v, 60000.0)};
  std::vector<TakenStep> out;
  double h = gr15.settings.dt_initial;
  while (out.size() < 40) {
    StepOutcome<double> o = step_adaptive(gr15, state, context, h * direction, 0.0);
    EXPECT_NE(o.status, StepStatus::Failed);
    h = o.dt_next;
    if (o.status != StepStatus::Accepted) continue;
    out.push_back({state, o.state, gr15.memory, *gr15_segment(gr15.memory)});
    state = o.state;
  }
  return out;
}

// At fraction 0 a segment gives the start less the compensations, exactly; at 1
// it gives the compensated end of the step to the rounding of one evaluation.
TEST(Gr15Series, EndPointsOfTheStep) {
  for (const double direction : {1.0, -1.0}) {
    for (const TakenStep& step : steps_of_an_orbit(direction)) {
      const DenseSegment<double>& seg = step.segment;
      ASSERT_EQ(seg.start_epoch(), step.start.t);
      ASSERT_EQ(seg.start_epoch() + seg.step(), step.end.t);
      const auto p0 = seg.position(0.0);
      const auto v0 = seg.velocity(0.0);
      const auto a0 = seg.acceleration(0.0);
      const auto p1 = seg.position(1.0);
      const auto v1 = seg.velocity(1.0);
      const auto a1 = seg.acceleration(1.0);
      double b6 = 0.0;
      for (double x : step.memory.b[6]) b6 = std::fmax(b6, std::fabs(x));
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(p0[k], step.start.position[k] - step.memory.residual_x0[k]);
        EXPECT_EQ(v0[k], step.start.velocity[k] - step.memory.residual_v0[k]);
        EXPECT_EQ(a0[k], step.start.acceleration[k]);
        // Nine nested products and sums of terms no larger than |r|, |v|:
        // a few units in the last place of the state's magnitude.
        EXPECT_NEAR(p1[k], step.end.position[k] - step.memory.residual_x[k], 4.0 * kDenseEps * norm(step.end.position));
        EXPECT_NEAR(v1[k], step.end.velocity[k] - step.memory.residual_v[k], 4.0 * kDenseEps * norm(step.end.velocity));
        // The series' acceleration at the end against the force there: the
        // step's own accuracy, the size of its last coefficient.
        EXPECT_NEAR(a1[k], step.end.acceleration[k], b6);
      }
    }
  }
}

// Inside the step the series agrees with a direct GR15 integration from the
// step's start to the same epoch, to the step's accuracy: the position error
// of a step is of the order of its last term dt^2 |b6| / 72 (velocity:
// dt |b6| / 8), on top of rounding.
TEST(Gr15Series, InsideTheStepAgreesWithDirectIntegration) {
  double worst_position = 0.0;
  double worst_velocity = 0.0;
  for (const TakenStep& step : steps_of_an_orbit(1.0)) {
    const double dt = step.segment.step();
    double b6 = 0.0;
    for (double x : step.memory.b[6]) b6 = std::fmax(b6, std::fabs(x));
    for (const double s : {0.1, 0.37, 0.5, 0.81, 0.95}) {
      // One fresh step of length s dt from the same start, accepted whatever
      // its error (a floor above it), its memory empty: independent of the
      // step that made the segment.
      mock::TwoBody<double> context;
      IntegratorConfig config;
      config.epsilon = 1e-9;
      Gr15<double> direct = std::get<Gr15<double>>(
          Integrator<double>::create(config, step.start.position, step.start.velocity)->method);
      direct.memory.residual_x = step.memory.residual_x0;
      direct.memory.residual_v = step.memory.residual_v0;
      StepOutcome<double> o = step_adaptive(direct, step.start, context, s * dt, 1e9);
      ASSERT_EQ(o.status, StepStatus::Accepted);
      const auto p = step.segment.position(s);
      const auto v = step.segment.velocity(s);
      for (std::size_t k = 0; k < 3; ++k) {
        const double dp = std::fabs(p[k] - (o.state.position[k] - direct.memory.residual_x[k]));
        const double dv = std::fabs(v[k] - (o.state.velocity[k] - direct.memory.residual_v[k]));
        const double p_scale = dt * dt * b6 / 72.0 + 8.0 * kDenseEps * norm(o.state.position);
        const double v_scale = std::fabs(dt) * b6 / 8.0 + 8.0 * kDenseEps * norm(o.state.velocity);
        EXPECT_LE(dp, p_scale) << s;
        EXPECT_LE(dv, v_scale) << s;
        worst_position = std::fmax(worst_position, dp / p_scale);
        worst_velocity = std::fmax(worst_velocity, dv / v_scale);
      }
    }
  }
  std::printf("dense vs direct integration: worst position %.3g, velocity %.3g of the step's accuracy\n",
              worst_position, worst_velocity);
}

// Every evaluation is a sum of stored vectors times plain coefficients: a jet
// segment's values are the plain segment's, bit for bit, and its partials
// follow the same sums.
TEST(Gr15Series, JetSegmentsCombineLikePlainOnes) {
  using J = tavik::Jet1<6>;
  const TakenStep step = steps_of_an_orbit(1.0)[7];
  const Gr15Series<double>& g = std::get<Gr15Series<double>>(step.segment.value);
  Gr15Series<J> jg;
  jg.start = g.start;
  jg.step = g.step;
  // Partials: 2 x value in variable 0, so the evaluations' partials are 2 x
  // their values up to one rounding per term.
  auto lift = [](const std::array<double, 3>& v) {
    std::array<J, 3> out;
    for (std::size_t k = 0; k < 3; ++k) {
      out[k] = J(v[k]);
      out[k].coeff[1] = 2.0 * v[k];
    }
    return out;
  };
  jg.p0 = lift(g.p0);
  jg.v0 = lift(g.v0);
  jg.a0 = lift(g.a0);
  for (std::size_t i = 0; i < 7; ++i) jg.b[i] = lift(g.b[i]);
  jg.cp = lift(g.cp);
  jg.cv = lift(g.cv);
  const DenseSegment<J> jet_segment{jg};
  for (const double s : {0.0, 0.3, 1.0, 1.2}) {
    const auto p = jet_segment.position(s);
    const auto pd = step.segment.position(s);
    const auto a = jet_segment.acceleration(s);
    const auto ad = step.segment.acceleration(s);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(p[k].value(), pd[k]);
      EXPECT_EQ(p[k].gradient(0), 2.0 * pd[k]);  // doubling is exact
      EXPECT_EQ(a[k].value(), ad[k]);
    }
  }
}

TEST(DenseSegment, OriginNaifIds) {
  DenseSegment<double> seg{Gr15Series<double>{}};
  EXPECT_EQ(seg.origin_naif_id(), std::nullopt);
  seg.set_origin(Origin::Moon);
  EXPECT_EQ(seg.origin_naif_id(), 301);
  seg.set_origin(Origin::asteroid(433));
  EXPECT_EQ(seg.origin_naif_id(), 2000433);
  seg.set_origin(Origin::SolarSystemBarycenter);
  EXPECT_EQ(seg.origin_naif_id(), 0);
  seg.set_origin(Origin::observatory('C', '5', '1'));
  try {
    (void)seg.origin_naif_id();
    ADD_FAILURE() << "an observatory has no NAIF id";
  } catch (const InternalStop& e) {
    EXPECT_STREQ(e.what(), "Observatory C51 does not have a NAIF ID");
  }
}

// A DOP853 record with an arbitrary table of the documented shape (no
// constant terms): fraction 0 gives P0 and V0; elsewhere the weighted sums.
TEST(Dop853Dense, EvaluationAndOwnership) {
  static const Dop853WeightTable table = [] {
    Dop853WeightTable t{};
    for (std::size_t i = 0; i < 13; ++i) {
      for (std::size_t p = 1; p < 7; ++p) t[i][p] = std::sin(double(7 * i + p)) / double(p);
    }
    return t;
  }();
  Dop853DenseRecord<double> rec;
  rec.weights = &table;
  rec.start = 60000.0;
  rec.step = -2.5;
  rec.p0 = {1.0, -0.5, 0.25};
  rec.v0 = {0.01, 0.02, -0.003};
  rec.a0 = {1e9, 1e9, 1e9};  // read by no evaluator
  for (std::size_t i = 0; i < 13; ++i) {
    for (std::size_t c = 0; c < 3; ++c) {
      rec.kp[i][c] = 0.01 * std::cos(double(3 * i + c));
      rec.kv[i][c] = 1e-4 * std::sin(double(5 * i + c));
    }
  }
  auto first = std::make_unique<DenseSegment<double>>(DenseSegment<double>{Dop853Dense<double>(rec)});
  EXPECT_EQ(first->position(0.0), rec.p0);
  EXPECT_EQ(first->velocity(0.0), rec.v0);
  EXPECT_EQ(first->start_epoch(), 60000.0);
  EXPECT_EQ(first->step(), -2.5);

  const DenseSegment<double> copy = *first;
  EXPECT_NE(&std::get<Dop853Dense<double>>(copy.value).record(),
            &std::get<Dop853Dense<double>>(first->value).record());
  first.reset();  // the copy owns a record of its own

  // An assignment writes over the record the segment holds (the driver's
  // segment of the last step takes every step's record without allocating)
  // and stays a copy of its own; a segment moved from takes a new record.
  DenseSegment<double> kept{Dop853Dense<double>(Dop853DenseRecord<double>{})};
  const Dop853DenseRecord<double>* held = &std::get<Dop853Dense<double>>(kept.value).record();
  kept = copy;
  EXPECT_EQ(&std::get<Dop853Dense<double>>(kept.value).record(), held);
  EXPECT_EQ(kept.position(0.5), copy.position(0.5));
  const DenseSegment<double> taken = std::move(kept);
  EXPECT_EQ(&std::get<Dop853Dense<double>>(taken.value).record(), held);
  kept = copy;
  EXPECT_NE(&std::get<Dop853Dense<double>>(kept.value).record(), held);
  EXPECT_EQ(kept.position(0.5), copy.position(0.5));

  for (const double s : {0.25, 0.5, 1.0}) {
    std::array<long double, 3> p{}, v{}, a{};
    for (std::size_t i = 0; i < 13; ++i) {
      long double w = 0.0L, dw = 0.0L;
      for (std::size_t q = 1; q < 7; ++q) {
        w += table[i][q] * std::pow((long double)s, (long double)q);
        dw += (long double)q * table[i][q] * std::pow((long double)s, (long double)(q - 1));
      }
      for (std::size_t c = 0; c < 3; ++c) {
        p[c] += w * rec.step * rec.kp[i][c];
        v[c] += w * rec.step * rec.kv[i][c];
        a[c] += dw * rec.kv[i][c];
      }
    }
    const auto P = copy.position(s);
    const auto V = copy.velocity(s);
    const auto A = copy.acceleration(s);
    for (std::size_t c = 0; c < 3; ++c) {
      // 13 terms of at most |w h k| ~ 0.1 each on top of the start value.
      EXPECT_NEAR(P[c], double(rec.p0[c] + p[c]), 32 * kDenseEps);
      EXPECT_NEAR(V[c], double(rec.v0[c] + v[c]), 32 * kDenseEps * 0.1);
      EXPECT_NEAR(A[c], double(a[c]), 32 * kDenseEps * 1e-3);
    }
  }
}

}  // namespace
