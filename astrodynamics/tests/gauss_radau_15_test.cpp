// The GR15 step attempt on mock dynamical systems: step control, rejection
// without trace, force-evaluation counts, failures, non-finite estimates and
// first-order jets against finite differences.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <regex>
#include <cstdio>
#include <cstring>
#include <expected>
#include <string>
#include <limits>
#include <random>
#include <vector>

#include "lane_paths.hpp"
#include "mock_contexts.hpp"
#include "vornalis/integrators/gauss_radau_15.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace {

using namespace vornalis;
using mock::perihelion_state;
using mock::vec;
using mock::start_state;
using mock::same_bits;

template <class T>
Gr15<T> make_gr15(const std::array<T, 3>& r, const std::array<T, 3>& v, std::optional<double> dt_initial,
                  std::optional<double> dt_min = std::nullopt, double epsilon = 1e-9) {
  IntegratorConfig config;
  config.integrator = 0;
  config.dt_initial = dt_initial;
  config.dt_min = dt_min;
  config.epsilon = epsilon;
  config.max_steps = 1000000;
  auto integrator = Integrator<T>::create(config, r, v);
  EXPECT_TRUE(integrator.has_value());
  return std::get<Gr15<T>>(integrator->method);
}

// The step memory that a rejected attempt must leave untouched.
template <class T>
bool same_step_memory(const Gr15Memory<T>& a, const Gr15Memory<T>& b) {
  bool same = same_bits(a.b, b.b) && same_bits(a.g, b.g) && same_bits(a.residual_x, b.residual_x) &&
              same_bits(a.residual_v, b.residual_v) && same_bits(a.residual_x0, b.residual_x0) &&
              same_bits(a.residual_v0, b.residual_v0) && same_bits(a.dt_last, b.dt_last) &&
              same_bits(a.err_last, b.err_last) && a.last_dense.has_value() == b.last_dense.has_value();
  if (same && a.last_dense) {
    same = same_bits(a.last_dense->t0, b.last_dense->t0) && same_bits(a.last_dense->x0, b.last_dense->x0) &&
           same_bits(a.last_dense->v0, b.last_dense->v0) && same_bits(a.last_dense->a0, b.last_dense->a0);
  }
  return same;
}

template <class T>
class Gr15Scalars : public ::testing::Test {};
using ScalarTypes = ::testing::Types<double, tavik::Jet1<9>, tavik::Jet2<6>, tavik::Jet3<6>>;
TYPED_TEST_SUITE(Gr15Scalars, ScalarTypes);

// A constant acceleration is a polynomial the series holds exactly: b stays 0,
// every attempt converges on its first pass (8 evaluations) and is accepted,
// and each next step is 4 times longer up to 100 days.
TYPED_TEST(Gr15Scalars, ConstantAccelerationGrowsFourfoldToTheLargestStep) {
  using T = TypeParam;
  mock::Constant<T> context;
  const auto r = vec<T>(1.0, 0.5, -0.25);
  const auto v = vec<T>(0.001, 0.017, 0.0);
  Gr15<T> gr15 = make_gr15<T>(r, v, 0.5);
  IntegratorState<T> state = start_state<T>(context, 60000.0, r, v);
  const IntegratorState<T> start = state;

  const double expected_dt[] = {0.5, 2.0, 8.0, 32.0, 100.0, 100.0};
  double dt = 0.5;
  double elapsed = 0.0;
  for (double want : expected_dt) {
    ASSERT_EQ(dt, want);
    const std::uint64_t before = gr15.memory.force_evaluations;
    StepOutcome<T> out = step_adaptive(gr15, state, context, dt, 0.0);
    ASSERT_EQ(out.status, StepStatus::Accepted);
    EXPECT_EQ(gr15.memory.force_evaluations - before, 8u);
    EXPECT_EQ(gr15.memory.err_last, 1e-300);
    for (const auto& bk : gr15.memory.b) {
      for (const T& x : bk) EXPECT_TRUE(same_bits(x, T(0.0)));
    }
    elapsed += dt;
    state = out.state;
    dt = out.dt_next;
  }
  EXPECT_EQ(gr15.memory.pc_cap_hits, 0u);
  // x0 + v0 t + a t^2/2 after 242.5 days (about 4 AU), to 8 units in the last
  // place of 4: six compensated sums and the reference's own rounding.
  for (std::size_t k = 0; k < 3; ++k) {
    const double exact = tavik::value_of(start.position[k]) + tavik::value_of(start.velocity[k]) * elapsed +
                         context.a[k] * elapsed * elapsed / 2.0;
    EXPECT_NEAR(tavik::value_of(state.position[k]), exact, 8.0 * std::numeric_limits<double>::epsilon() * 4.0)
        << k;
  }
}

// Step control on a(t) = 1 + k (t - t0)^7, whose b6 over a step dt is k dt^7
// with scale sigma = |a0| = 1, so the scaled error is k dt^7 / epsilon.
TEST(Gr15StepControl, ErrorJustAboveTheLimitRejectsAboveTheFloorAndAcceptsAtIt) {
  const double eps = 1e-9;
  const double err = 16384.0 * (1.0 + 1e-5);
  // b6 is the seventh divided difference of accelerations of size 1: their
  // rounding grows by at most 2^7 times the product of the r(7, k).
  double amplification = 128.0;
  for (std::size_t k = 0; k < 7; ++k) amplification *= gr15::reciprocal_difference(7, k);
  const double b6_tolerance = amplification * std::numeric_limits<double>::epsilon();
  ASSERT_LT(b6_tolerance / eps, err - 16384.0);
  for (const double floor : {0.0, 1.0}) {
    mock::SeventhPower<double> context;
    context.t_ref = 60000.0;
    context.k = err * eps;  // dt = 1
    const auto r = vec<double>(1.0, 0.0, 0.0);
    const auto v = vec<double>(0.0, 0.01, 0.0);
    Gr15<double> gr15 = make_gr15<double>(r, v, 1.0, 0.0, eps);
    const IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
    StepOutcome<double> out = step_adaptive(gr15, state, context, 1.0, floor);
    if (floor == 0.0) {
      ASSERT_EQ(out.status, StepStatus::Rejected);
      // d(err^(-1/7))/d(err) = -err^(-8/7)/7
      EXPECT_NEAR(out.dt_next, std::pow(err, -1.0 / 7.0), std::pow(err, -8.0 / 7.0) / 7.0 * b6_tolerance / eps);
      EXPECT_LT(out.dt_next, 0.25);
      EXPECT_EQ(out.dt_taken, 0.0);
      EXPECT_EQ(gr15.memory.dt_last, 0.0);
      EXPECT_FALSE(gr15.memory.last_dense.has_value());
    } else {
      ASSERT_EQ(out.status, StepStatus::Accepted);
      EXPECT_NEAR(gr15.memory.b[6][0], context.k, b6_tolerance);
      EXPECT_NEAR(gr15.memory.err_last, err, b6_tolerance / eps);
      EXPECT_EQ(out.dt_next, 1.0);  // |dt| times a growth below 1, raised to the floor
    }
  }
}

// After an exactly zero estimate err_last is 1e-300, so the next non-zero
// estimate carries (1e-300)^(0.4/7) = 7.2e-18 and its proposal drops to the
// floor: with err = 0.01 the factor is 1.14e-17.
TEST(Gr15StepControl, ZeroEstimateFollowedByNonZeroFallsToTheFloor) {
  const double eps = 1e-9;
  const auto r = vec<double>(1.0, 0.0, 0.0);
  const auto v = vec<double>(0.0, 0.01, 0.0);
  Gr15<double> gr15 = make_gr15<double>(r, v, 1.0, 1e-6, eps);
  mock::Constant<double> flat;
  flat.a = {1.0, 0.0, 0.0};
  const IntegratorState<double> s0 = start_state<double>(flat, 60000.0, r, v);
  StepOutcome<double> first = step_adaptive(gr15, s0, flat, 1.0, 0.0);
  ASSERT_EQ(first.status, StepStatus::Accepted);
  EXPECT_EQ(gr15.memory.err_last, 1e-300);
  EXPECT_EQ(first.dt_next, 4.0);

  mock::SeventhPower<double> curved;
  curved.t_ref = first.state.t;
  curved.k = 0.01 * eps;  // err = 0.01 over a step of 1 day
  IntegratorState<double> s1 = first.state;
  s1.acceleration = *curved.acceleration(s1.position, s1.velocity, s1.t);
  StepOutcome<double> second = step_adaptive(gr15, s1, curved, 1.0, 0.0);
  ASSERT_EQ(second.status, StepStatus::Accepted);
  EXPECT_NEAR(std::pow(0.01, -0.7 / 7.0) * std::pow(1e-300, 0.4 / 7.0), 1.14e-17, 0.01e-17);
  EXPECT_EQ(second.dt_next, 1e-6);
}

// The prediction continues the stored polynomial past its end, re-expanded
// about the new start (also when the direction turns), up to |q| = 20
// inclusive; beyond, or before any accepted step, it starts from zero. Its g
// map back onto its b through c.
TEST(Gr15Prediction, ReexpandWithinTwentyAndBackSubstitution) {
  gr15_detail::Coefficients<double> last{};
  for (std::size_t k = 0; k < 7; ++k) {
    for (std::size_t c = 0; c < 3; ++c) last[k][c] = std::sin(double(3 * k + c + 1)) * 1e-6;
  }
  struct Case {
    double dt_last, dt;
    bool predicted;
  };
  const Case cases[] = {{0.0, 1.0, false},     {1.0, 20.0, true},  {1.0, -20.0, true}, {1.0, 20.000001, false},
                        {-1.0, 21.0, false},   {2.0, -1.0, true},  {1.0, 0.3, true},   {1e-300, 1e10, false},
                        {5e-324, 1.0, false}};
  for (const Case& c : cases) {
    gr15_detail::Coefficients<double> b;
    gr15_detail::Coefficients<double> g;
    gr15_detail::predict(last, c.dt_last, c.dt, b, g);
    const double q = c.dt / c.dt_last;
    if (!c.predicted) {
      for (std::size_t k = 0; k < 7; ++k) {
        for (std::size_t m = 0; m < 3; ++m) {
          EXPECT_EQ(b[k][m], 0.0);
          EXPECT_EQ(g[k][m], 0.0);
        }
      }
    } else {
      // The predicted polynomial is the last one continued past its end:
      // sum b'_k tau^(k+1) = sum b_k ((1 + q tau)^(k+1) - 1) for every tau
      // of the new step (and beyond).
      for (const double tau : {0.3, 1.0, -0.7}) {
        for (std::size_t m = 0; m < 3; ++m) {
          double got = 0.0, want = 0.0, size = 0.0;
          for (std::size_t k = 0; k < 7; ++k) {
            got += b[k][m] * std::pow(tau, double(k + 1));
            want += last[k][m] * (std::pow(1.0 + q * tau, double(k + 1)) - 1.0);
            size += std::fabs(last[k][m]) * std::pow(1.0 + std::fabs(q * tau), double(k + 1));
          }
          EXPECT_NEAR(got, want, 64 * std::numeric_limits<double>::epsilon() * size) << c.dt << " " << tau;
        }
      }
    }
    // b_(j-1) = sum over i >= j of c(i, j) g_(i-1)
    for (std::size_t j = 1; j <= 7; ++j) {
      for (std::size_t m = 0; m < 3; ++m) {
        double sum = 0.0;
        double size = 0.0;
        for (std::size_t i = j; i <= 7; ++i) {
          sum += gr15::c(i, j) * g[i - 1][m];
          size += std::fabs(gr15::c(i, j) * g[i - 1][m]);
        }
        EXPECT_NEAR(sum, b[j - 1][m], 16 * std::numeric_limits<double>::epsilon() * size);
      }
    }
  }
}

// Rows of lanes of every make-up (4: one vector of four or two pairs; 21:
// vectors and a single lane; 30: vectors and a pair), filled with numbers
// of mixed signs and magnitudes so that any change in a lane's operations or
// their order shows in its last bits.
template <std::size_t L>
std::vector<double> lane_rows(std::size_t rows, std::uint64_t seed) {
  std::mt19937_64 draw(seed);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-12, 3);
  std::vector<double> out(rows * L);
  for (double& x : out) x = std::ldexp(mantissa(draw), exponent(draw));
  return out;
}

std::size_t bit_differences(const std::vector<double>& got, const std::vector<double>& want) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < got.size(); ++i) n += std::bit_cast<std::uint64_t>(got[i]) != std::bit_cast<std::uint64_t>(want[i]);
  return n;
}

// Each lane of each of the step's row operations against its scalar form
// evaluated one lane at a time (the forms gr15_detail's comments give).
template <std::size_t L>
void expect_each_lane_as_its_scalar_form() {
  using namespace gr15_detail;
  const double dt = -0.37;
  const std::vector<double> x0 = lane_rows<L>(1, 1), v0 = lane_rows<L>(1, 2), a0 = lane_rows<L>(1, 3);
  const std::vector<double> b = lane_rows<L>(7, 4);
  for (std::size_t n = 1; n < 8; ++n) {
    const double h = gr15::nodes[n];
    std::vector<double> x(L), v(L), x_want(L), v_want(L);
    substep_lanes<L>(n, dt, x0.data(), v0.data(), a0.data(), b.data(), x.data(), v.data());
    for (std::size_t i = 0; i < L; ++i) {
      auto r = [&](std::size_t k) { return b[k * L + i]; };
      double t = r(5) + r(6) * (7.0 * h / 9.0);
      t = r(4) + t * (3.0 * h / 4.0);
      t = r(3) + t * (5.0 * h / 7.0);
      t = r(2) + t * (2.0 * h / 3.0);
      t = r(1) + t * (3.0 * h / 5.0);
      t = r(0) + t * (h / 2.0);
      t = a0[i] + t * (h / 3.0);
      t = v0[i] + t * (dt * h / 2.0);
      x_want[i] = x0[i] + t * (dt * h);
      t = r(5) + r(6) * (7.0 * h / 8.0);
      t = r(4) + t * (6.0 * h / 7.0);
      t = r(3) + t * (5.0 * h / 6.0);
      t = r(2) + t * (4.0 * h / 5.0);
      t = r(1) + t * (3.0 * h / 4.0);
      t = r(0) + t * (2.0 * h / 3.0);
      t = a0[i] + t * (h / 2.0);
      v_want[i] = v0[i] + t * (dt * h);
    }
    EXPECT_EQ(bit_differences(x, x_want), 0u) << "position at node " << n << ", " << L << " lanes";
    EXPECT_EQ(bit_differences(v, v_want), 0u) << "velocity at node " << n << ", " << L << " lanes";

    const std::vector<double> a = lane_rows<L>(1, 10 + n), a_prev = lane_rows<L>(1, 20 + n);
    const std::vector<double> d_prev = lane_rows<L>(7, 30 + n);
    std::vector<double> d(7 * L), g = lane_rows<L>(7, 40 + n), b_now = b;
    std::vector<double> d_want(7 * L), g_want = g, b_want = b;
    absorb_lanes<L>(n, a.data(), a_prev.data(), d.data(), d_prev.data(), g.data(), b_now.data());
    for (std::size_t i = 0; i < L; ++i) {
      double dj = (a[i] - a_prev[i]) * gr15::reciprocal_difference(n, n - 1);
      d_want[i] = dj;
      for (std::size_t j = 1; j < n; ++j) {
        dj = (dj - d_prev[(j - 1) * L + i]) * gr15::reciprocal_difference(n, n - 1 - j);
        d_want[j * L + i] = dj;
      }
      const double delta = dj - g_want[(n - 1) * L + i];
      g_want[(n - 1) * L + i] = dj;
      for (std::size_t j = 1; j <= n; ++j) b_want[(j - 1) * L + i] = b_want[(j - 1) * L + i] + delta * gr15::c(n, j);
    }
    d.resize(n * L);
    d_want.resize(n * L);
    EXPECT_EQ(bit_differences(d, d_want), 0u) << "divided differences at node " << n << ", " << L << " lanes";
    EXPECT_EQ(bit_differences(g, g_want), 0u) << "g at node " << n << ", " << L << " lanes";
    EXPECT_EQ(bit_differences(b_now, b_want), 0u) << "b at node " << n << ", " << L << " lanes";
  }

  const double q = -1.37;
  std::array<double, 7> q_powers;
  q_powers[0] = q;
  for (std::size_t m = 1; m < 7; ++m) q_powers[m] = q_powers[m - 1] * q;
  std::vector<double> bp(7 * L), gp(7 * L), bp_want(7 * L), gp_want(7 * L);
  predict_lanes<L>(b.data(), q_powers, bp.data(), gp.data());
  for (std::size_t i = 0; i < L; ++i) {
    auto r = [&](std::size_t k) { return b[k * L + i]; };
    for (std::size_t m = 1; m <= 7; ++m) {
      const double c6 = binomials[6][m - 1];
      double sum = r(6) * c6;
      for (std::size_t k = 6; k-- > m - 1;) sum = sum + r(k) * binomials[k][m - 1];
      bp_want[(m - 1) * L + i] = sum * q_powers[m - 1];
    }
    gp_want[6 * L + i] = bp_want[6 * L + i];
    for (std::size_t k = 6; k-- > 0;) {
      double sum = gp_want[(k + 1) * L + i] * gr15::c(k + 2, k + 1);
      for (std::size_t j = k + 2; j < 7; ++j) sum = sum + gp_want[j * L + i] * gr15::c(j + 1, k + 1);
      gp_want[k * L + i] = bp_want[k * L + i] - sum;
    }
  }
  EXPECT_EQ(bit_differences(bp, bp_want), 0u) << "predicted b, " << L << " lanes";
  EXPECT_EQ(bit_differences(gp, gp_want), 0u) << "predicted g, " << L << " lanes";

  const std::vector<double> rx0 = lane_rows<L>(1, 50), rv0 = lane_rows<L>(1, 51);
  std::vector<double> x1(L), v1(L), rx(L), rv(L), x1_want(L), v1_want(L), rx_want(L), rv_want(L);
  advance_lanes<L>(dt, x0.data(), v0.data(), a0.data(), b.data(), rx0.data(), rv0.data(), x1.data(), v1.data(),
                   rx.data(), rv.data());
  auto kahan = [](double& sum, double& eps, double term) {
    const double y = term - eps;
    const double s = sum + y;
    eps = (s - sum) - y;
    sum = s;
  };
  const double x_divisors[7] = {6.0, 12.0, 20.0, 30.0, 42.0, 56.0, 72.0};
  for (std::size_t i = 0; i < L; ++i) {
    double sum = x0[i], eps = rx0[i];
    for (std::size_t k = 7; k-- > 0;) kahan(sum, eps, b[k * L + i] * (dt * dt / x_divisors[k]));
    kahan(sum, eps, a0[i] * (dt * dt / 2.0));
    kahan(sum, eps, v0[i] * dt);
    x1_want[i] = sum;
    rx_want[i] = eps;
    sum = v0[i];
    eps = rv0[i];
    for (std::size_t k = 7; k-- > 0;) kahan(sum, eps, b[k * L + i] * (dt / double(k + 2)));
    kahan(sum, eps, a0[i] * dt);
    v1_want[i] = sum;
    rv_want[i] = eps;
  }
  EXPECT_EQ(bit_differences(x1, x1_want), 0u) << "end position, " << L << " lanes";
  EXPECT_EQ(bit_differences(rx, rx_want), 0u) << "end position's compensation, " << L << " lanes";
  EXPECT_EQ(bit_differences(v1, v1_want), 0u) << "end velocity, " << L << " lanes";
  EXPECT_EQ(bit_differences(rv, rv_want), 0u) << "end velocity's compensation, " << L << " lanes";
}

// A step works on its vectors' coefficients in vector lanes (pairs, and fours
// where the processor has AVX, or one lane at a time); on every path each lane
// must keep the bits of the step's scalar forms, which a jet's value shares
// with a plain number's.
TEST(Gr15Lanes, EachLaneKeepsItsScalarFormsBits) {
  for (const lane_paths::LanePath path : lane_paths::all()) {
    SCOPED_TRACE(lane_paths::name(path));
    const lane_paths::Forced forced(path);
    expect_each_lane_as_its_scalar_form<gr15_detail::stride_of<double>>();
    expect_each_lane_as_its_scalar_form<gr15_detail::stride_of<tavik::Jet1<6>>>();
    expect_each_lane_as_its_scalar_form<gr15_detail::stride_of<tavik::Jet1<9>>>();
  }
}

// The context concept asks for exactly the acceleration with a failure that
// has a text, and the current origin with its setter.
struct TextFailure {
  std::optional<Origin> origin() const { return std::nullopt; }
  void set_origin(const std::optional<Origin>&) {}
  std::expected<std::array<double, 3>, std::string> acceleration(const std::array<double, 3>&,
                                                                 const std::array<double, 3>&, double) {
    return std::unexpected(std::string("no"));
  }
};
struct NoOriginSetter {
  std::optional<Origin> origin() const { return std::nullopt; }
  std::expected<std::array<double, 3>, std::string> acceleration(const std::array<double, 3>&,
                                                                 const std::array<double, 3>&, double) {
    return std::array<double, 3>{};
  }
};
static_assert(PropagationContextFor<TextFailure, double>);
static_assert(!PropagationContextFor<TextFailure, tavik::Jet1<6>>);  // answers in the wrong scalar
static_assert(!PropagationContextFor<NoOriginSetter, double>);
static_assert(PropagationContextFor<mock::TwoBody<tavik::Jet3<9>>, tavik::Jet3<9>>);

TEST(Gr15Failures, ContextFailureTextIsCarried) {
  TextFailure context;
  Gr15<double> gr15 = make_gr15<double>(vec<double>(1.0, 0.0, 0.0), vec<double>(0.0, 0.017, 0.0), 1.0);
  const IntegratorState<double> state{0.0, vec<double>(1.0, 0.0, 0.0), vec<double>(0.0, 0.017, 0.0), {}};
  const StepOutcome<double> out = step_adaptive(gr15, state, context, 1.0, 0.0);
  ASSERT_EQ(out.status, StepStatus::Failed);
  EXPECT_EQ(*out.error, IntegratorError{IntegratorError::ForceModel{"no"}});
}

// A rejected attempt leaves b, g, the compensations, dt_last, err_last and
// last_dense bit for bit as they were, and the retry computes exactly what it
// would have computed had the rejected attempt never been made.
TEST(Gr15StepControl, RejectionLeavesTheStepMemoryUntouched) {
  const auto s = perihelion_state(1.0, 0.9);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  mock::TwoBody<double> context;
  Gr15<double> gr15 = make_gr15<double>(r, v, 0.01);
  IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
  for (int i = 0; i < 3; ++i) {
    StepOutcome<double> out = step_adaptive(gr15, state, context, 0.01, 0.0);
    ASSERT_EQ(out.status, StepStatus::Accepted);
    state = out.state;
  }
  const Gr15<double> before = gr15;

  // Ten days through perihelion of an e = 0.9 orbit: q = 1000 > 20, so the
  // iteration starts from zero and the error is far above the limit.
  StepOutcome<double> rejected = step_adaptive(gr15, state, context, 10.0, 0.0);
  ASSERT_EQ(rejected.status, StepStatus::Rejected);
  EXPECT_TRUE(same_step_memory(gr15.memory, before.memory));
  EXPECT_TRUE(same_bits(rejected.state.position, state.position));
  EXPECT_EQ(gr15.memory.h, rejected.dt_next);
  EXPECT_GT(gr15.memory.force_evaluations, before.memory.force_evaluations);

  // A retry well above 20 times the last step is predicted from zero again;
  // one within 20 times is predicted from the stored b. Both must match an
  // untouched copy.
  for (const double retry : {rejected.dt_next, 0.15}) {
    Gr15<double> after_rejection = gr15;
    Gr15<double> untouched = before;
    StepOutcome<double> a = step_adaptive(after_rejection, state, context, retry, 0.0);
    StepOutcome<double> b = step_adaptive(untouched, state, context, retry, 0.0);
    EXPECT_EQ(a.status, b.status);
    EXPECT_TRUE(same_bits(a.state.position, b.state.position));
    EXPECT_TRUE(same_bits(a.state.velocity, b.state.velocity));
    EXPECT_TRUE(same_bits(a.dt_next, b.dt_next));
    EXPECT_TRUE(same_step_memory(after_rejection.memory, untouched.memory));
  }
}

// Two-body motion about the Sun from the perihelion of an orbit of 1 AU and
// eccentricity e, at the integrator's first proposed step.
struct TwoBodyRun {
  mock::TwoBody<double> context;
  Gr15<double> gr15;
  IntegratorState<double> state;
  double dt;
};
TwoBodyRun two_body_run(double e) {
  const auto s = perihelion_state(1.0, e);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  TwoBodyRun run{{}, make_gr15<double>(r, v, std::nullopt), {}, 0.0};
  run.state = start_state<double>(run.context, 60000.0, r, v);
  run.dt = run.gr15.settings.dt_initial;
  return run;
}

// Every attempt costs 7 evaluations per predictor-corrector pass and one at the
// end of the step: 8 to 85, all counted.
TEST(Gr15StepControl, ForceEvaluationsPerAttempt) {
  TwoBodyRun run = two_body_run(0.7);
  auto& [context, gr15, state, dt] = run;
  int rejected = 0;
  for (int attempt = 0; attempt < 200; ++attempt) {
    const std::uint64_t calls = context.calls;
    const std::uint64_t counted = gr15.memory.force_evaluations;
    StepOutcome<double> out = step_adaptive(gr15, state, context, dt, 0.0);
    ASSERT_NE(out.status, StepStatus::Failed);
    const std::uint64_t used = context.calls - calls;
    EXPECT_EQ(gr15.memory.force_evaluations - counted, used);
    EXPECT_EQ((used - 1) % 7, 0u);
    EXPECT_GE(used, 8u);
    EXPECT_LE(used, 85u);
    if (out.status == StepStatus::Rejected) ++rejected;
    if (out.status == StepStatus::Accepted) state = out.state;
    dt = out.dt_next;
  }
  EXPECT_GT(rejected, 0);  // the first proposal, 18 days at perihelion, is too long
}

// An iteration that keeps improving stops at the cap of 12 passes (85
// evaluations) and counts a cap hit; one that stops improving from the third
// pass on stops there without one.
TEST(Gr15StepControl, IterationCapAndStagnation) {
  const auto r = vec<double>(1.0, 0.0, 0.0);
  const auto v = vec<double>(0.0, 1.0, 0.0);
  {
    mock::Harmonic<double> context;  // omega = 1: contraction of about 0.3 per pass at dt = 2.2
    Gr15<double> gr15 = make_gr15<double>(r, v, 2.2);
    const IntegratorState<double> state = start_state<double>(context, 0.0, r, v);
    step_adaptive(gr15, state, context, 2.2, 0.0);
    EXPECT_EQ(context.calls, 85u);
    EXPECT_EQ(gr15.memory.pc_cap_hits, 1u);
  }
  {
    // Constant but for a disturbance that grows with every pass: b6 moves
    // more on the third pass than on the second.
    struct Disturbed : mock::ContextBase {
      mock::Acceleration<double> acceleration(const std::array<double, 3>&, const std::array<double, 3>&, double t) {
        const double pass = double(calls++ / 7);
        return std::array<double, 3>{1.0 + 1e-9 * (pass + 1.0) * std::sin(1e3 * t), 0.0, 0.0};
      }
    } context;
    Gr15<double> gr15 = make_gr15<double>(r, v, 1.0);
    const IntegratorState<double> state{0.0, r, v, {1.0, 0.0, 0.0}};
    step_adaptive(gr15, state, context, 1.0, 0.0);
    EXPECT_EQ(context.calls, 3u * 7u + 1u);
    EXPECT_EQ(gr15.memory.pc_cap_hits, 0u);
  }
}

// The motion of `Inner` seen from a frame whose origin lies at `shift` in
// the inner one's.
template <class Inner>
struct Shifted : mock::ContextBase {
  Inner inner;
  std::array<double, 3> shift{};
  mock::Acceleration<double> acceleration(const std::array<double, 3>& r, const std::array<double, 3>& v, double t) {
    ++calls;
    return inner.acceleration({r[0] + shift[0], r[1] + shift[1], r[2] + shift[2]}, v, t);
  }
};

// The attempt's fixed point: the same attempt (the same memory, hence the
// same start of the iteration) seen from a frame whose origin is the step's
// start, where the early stop, bounded by a rounding unit of the start's
// position, never holds, iterated until a pass no longer moves b6 less than
// the one before; its end moved back into the caller's frame.
template <class C>
IntegratorState<double> fixed_point_of_attempt(const Gr15<double>& gr15, const IntegratorState<double>& state,
                                               const C& context, double dt) {
  Gr15<double> unstopped = gr15;
  unstopped.settings.pc_tolerance = 0.0;
  unstopped.settings.pc_max_iterations = 60;
  Shifted<C> seen{{}, context, state.position};
  IntegratorState<double> from_origin = state;
  from_origin.position = {0.0, 0.0, 0.0};
  IntegratorState<double> end = step_adaptive(unstopped, from_origin, seen, dt, std::fabs(dt)).state;
  for (std::size_t k = 0; k < 3; ++k) end.position[k] += state.position[k];
  return end;
}

// The distance of b from a in units of DBL_EPSILON times a's largest component.
double units_apart(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const auto largest = [](const std::array<double, 3>& x) {
    return std::max({std::fabs(x[0]), std::fabs(x[1]), std::fabs(x[2])});
  };
  const std::array<double, 3> d{a[0] - b[0], a[1] - b[1], a[2] - b[2]};
  return largest(d) / (std::numeric_limits<double>::epsilon() * largest(a));
}

// The iteration stops once a pass moves the step's end by less than a rounding
// unit of its largest component, and its end then lies within rounding of the
// attempt's fixed point (in units of DBL_EPSILON times the largest component).
// On a circular orbit at the default tolerance, where rounding and not the
// tolerance sets the error, every step after the first few converges in two
// passes (15 evaluations), each within a fraction of a unit of the fixed point,
// the end's sums rounding within one more. On an oscillator of unit frequency
// stepped by 2.2 (a third of its period), where each pass moves the end by
// about 0.3 of what the one before did and the end's rule alone stops the
// iteration (no b6 tolerance, no cap within reach), what a stop leaves is below
// 0.3 / 0.7 of a unit; the two ends' roundings, amplified by the slow passes,
// add about as much again, and the mean over many steps stays below 1.5 units.
TEST(Gr15StepControl, PassesStopOnceTheEndMovesBelowRounding) {
  TwoBodyRun run = two_body_run(0.0);
  auto& [context, gr15, state, dt] = run;
  std::vector<std::uint64_t> evaluations;
  double position_units = 0.0;
  double velocity_units = 0.0;
  for (int attempt = 0; attempt < 60; ++attempt) {
    const IntegratorState<double> fixed_point = fixed_point_of_attempt(gr15, state, context, dt);
    const std::uint64_t calls = context.calls;
    const StepOutcome<double> out = step_adaptive(gr15, state, context, dt, 0.0);
    ASSERT_EQ(out.status, StepStatus::Accepted);
    evaluations.push_back(context.calls - calls);
    position_units = std::max(position_units, units_apart(out.state.position, fixed_point.position));
    velocity_units = std::max(velocity_units, units_apart(out.state.velocity, fixed_point.velocity));
    state = out.state;
    dt = out.dt_next;
  }
  for (std::size_t i = 5; i < evaluations.size(); ++i) EXPECT_EQ(evaluations[i], 15u) << "step " << i;
  EXPECT_LE(position_units, 2.0);
  EXPECT_LE(velocity_units, 2.0);

  mock::Harmonic<double> oscillator;  // omega = 1
  constexpr double h = 2.2;
  const auto r = vec<double>(1.0, 0.3, -0.2);
  const auto v = vec<double>(-0.1, 0.9, 0.4);
  IntegratorState<double> at = start_state<double>(oscillator, 0.0, r, v);
  Gr15<double> slow = make_gr15<double>(r, v, h);
  slow.settings.pc_tolerance = 0.0;
  slow.settings.pc_max_iterations = 60;
  double units = 0.0;
  constexpr int kSteps = 60;
  for (int attempt = 0; attempt < kSteps; ++attempt) {
    const IntegratorState<double> fixed_point = fixed_point_of_attempt(slow, at, oscillator, h);
    const StepOutcome<double> out = step_adaptive(slow, at, oscillator, h, h);
    units += units_apart(out.state.position, fixed_point.position) +
             units_apart(out.state.velocity, fixed_point.velocity);
    at = out.state;
  }
  EXPECT_LE(units / (2 * kSteps), 1.5);
}

// A failed evaluation at a node fails the attempt with the force model's text
// and leaves the memory as it was; a failure at the step's end keeps the
// iteration's g and nothing else.
TEST(Gr15Failures, ForceModelFailureAtANodeAndAtTheEnd) {
  const auto s = perihelion_state(1.2, 0.3);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);

  mock::TwoBody<double> plain;
  Gr15<double> reference = make_gr15<double>(r, v, 5.0);
  const IntegratorState<double> state = start_state<double>(plain, 60000.0, r, v);
  ASSERT_EQ(step_adaptive(reference, state, plain, 5.0, 0.0).status, StepStatus::Accepted);
  const std::uint64_t node_calls = plain.calls - 1;

  for (const std::uint64_t n : {std::uint64_t{3}, node_calls}) {
    mock::FailAfter<double> context;
    context.n = n;
    Gr15<double> gr15 = make_gr15<double>(r, v, 5.0);
    const Gr15<double> before = gr15;
    StepOutcome<double> out = step_adaptive(gr15, state, context, 5.0, 0.0);
    ASSERT_EQ(out.status, StepStatus::Failed);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->message(), "Force model error: ephemeris exhausted");
    EXPECT_EQ(gr15.memory.force_evaluations, n);
    Gr15Memory<double> expected = before.memory;
    if (n == node_calls) expected.g = reference.memory.g;
    EXPECT_TRUE(same_step_memory(gr15.memory, expected)) << n;
  }
}

// Non-finite estimates never pass as accepted steps. A force that is not a
// number from an epoch on, at any position, fails the run at the first step
// that reaches that epoch, naming it: no shorter step gets past it, and a run
// that starts there fails at once. NaN only where a step's positions go (the
// end of a step too long) is retried with a quarter of the step.
TEST(Gr15Failures, NaNForcesFailNamedOrRetryShorter) {
  const auto s = perihelion_state(1.0, 0.2);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  const std::regex named(
      R"(^Force model error: acceleration is not a finite number at t=(\d+\.\d{6}) from a finite state$)");
  {
    mock::NanAfter<double> context;
    context.t_nan = 60005.0;
    Gr15<double> gr15 = make_gr15<double>(r, v, 1.0);  // floor 1e-6 days from the orbit
    const IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
    mock::RunLog<double> log = mock::run_to(gr15, state, context, 60020.0);
    ASSERT_TRUE(log.error.has_value());
    std::smatch m;
    const std::string text = log.error->message();
    ASSERT_TRUE(std::regex_match(text, m, named)) << text;
    EXPECT_GE(std::stod(m[1].str()), 60005.0);
    EXPECT_LT(log.final_state.t, 60005.0);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_TRUE(std::isfinite(log.final_state.position[k]));
    EXPECT_EQ(log.rejected, 0u);
  }
  {
    // Perihelion at 0.8 AU: only the end of a 2-day step lies beyond 0.8 AU +
    // 1.8e-4 AU (the last node 1.45e-4 AU out, the end 1.85e-4 AU).
    mock::NanOutside<double> context;
    context.r_nan = s[0] + 1.8e-4;
    Gr15<double> gr15 = make_gr15<double>(r, v, 2.0);
    const IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
    StepOutcome<double> out = step_adaptive(gr15, state, context, 2.0, 0.0);
    EXPECT_EQ(out.status, StepStatus::Rejected);
    EXPECT_EQ(out.dt_next, 0.5);
    EXPECT_FALSE(gr15.memory.last_dense.has_value());
  }
  {
    mock::NanAfter<double> context;
    context.t_nan = 60000.0;
    Gr15<double> gr15 = make_gr15<double>(r, v, 1.0, 0.0);  // no minimum step
    IntegratorState<double> state = start_state<double>(context, 59999.0, r, v);
    state.t = 60000.0;
    mock::RunLog<double> log = mock::run_to(gr15, state, context, 60010.0);
    ASSERT_TRUE(log.error.has_value());
    EXPECT_TRUE(std::regex_match(log.error->message(), named)) << log.error->message();
    EXPECT_TRUE(log.accepted_dt.empty());
    EXPECT_EQ(log.rejected, 0u);
  }
}

// A step of no length with no floor cannot make progress: it fails before any
// evaluation. With a floor it is accepted and proposes the floor.
TEST(Gr15Failures, ZeroStep) {
  const auto r = vec<double>(1.0, 0.0, 0.0);
  const auto v = vec<double>(0.0, 0.017, 0.0);
  mock::TwoBody<double> context;
  const IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);

  Gr15<double> no_floor = make_gr15<double>(r, v, 1.0, 0.0);
  StepOutcome<double> out = step_adaptive(no_floor, state, context, 0.0, 0.0);
  ASSERT_EQ(out.status, StepStatus::Failed);
  EXPECT_EQ(out.error->message(), "Step size too small: dt=0e0 at t=60000.000000");
  EXPECT_EQ(context.calls, 0u);

  Gr15<double> floored = make_gr15<double>(r, v, 1.0, 0.0);
  out = step_adaptive(floored, state, context, 0.0, 1e-3);
  ASSERT_EQ(out.status, StepStatus::Accepted);
  EXPECT_EQ(out.dt_next, 1e-3);
}

// Backward steps: the next step is a magnitude, h keeps the sign of the step.
TEST(Gr15StepControl, BackwardStepsProposeMagnitudes) {
  const auto s = perihelion_state(1.0, 0.3);
  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  mock::TwoBody<double> context;
  Gr15<double> gr15 = make_gr15<double>(r, v, 3.0);
  IntegratorState<double> state = start_state<double>(context, 60000.0, r, v);
  StepOutcome<double> out = step_adaptive(gr15, state, context, -3.0, 0.0);
  ASSERT_EQ(out.status, StepStatus::Accepted);
  EXPECT_GT(out.dt_next, 0.0);
  EXPECT_EQ(gr15.memory.h, -out.dt_next);
  EXPECT_EQ(gr15.memory.dt_last, -3.0);
  EXPECT_EQ(out.state.t, 59997.0);
}

// First-order jets take exactly the steps of plain numbers (all control uses
// value parts) and their partials match central differences of plain runs.
TEST(Gr15Jets, FirstOrderRunMatchesPlainRunAndFiniteDifferences) {
  using J = tavik::Jet1<6>;
  const auto s = perihelion_state(1.3, 0.5);
  const double t0 = 60000.0;
  const double t1 = t0 + 2.0 * 2.0 * M_PI * std::sqrt(1.3 * 1.3 * 1.3 / mock::kSunGm);  // two revolutions

  std::array<J, 3> rj;
  std::array<J, 3> vj;
  for (std::size_t i = 0; i < 3; ++i) {
    rj[i] = J::variable(s[i], i);
    vj[i] = J::variable(s[3 + i], 3 + i);
  }
  mock::TwoBody<J> jet_context;
  Gr15<J> jet_gr15 = make_gr15<J>(rj, vj, std::nullopt);
  mock::RunLog<J> jet = mock::run_to(jet_gr15, start_state<J>(jet_context, t0, rj, vj), jet_context, t1);

  const auto r = vec<double>(s[0], s[1], s[2]);
  const auto v = vec<double>(s[3], s[4], s[5]);
  mock::TwoBody<double> context;
  Gr15<double> gr15 = make_gr15<double>(r, v, std::nullopt);
  mock::RunLog<double> plain = mock::run_to(gr15, start_state<double>(context, t0, r, v), context, t1);
  ASSERT_FALSE(jet.error.has_value());
  ASSERT_EQ(jet.accepted_dt, plain.accepted_dt);
  EXPECT_EQ(jet.rejected, plain.rejected);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(same_bits(jet.final_state.position[k].value(), plain.final_state.position[k]));
    EXPECT_TRUE(same_bits(jet.final_state.velocity[k].value(), plain.final_state.velocity[k]));
  }

  // The jets differentiate the map of the steps actually taken. Perturbed plain
  // runs replay those steps (a floor above every step accepts each one), so
  // finite differences see the same map. Fourth-order central differences with
  // steps of 1e-5 of each element's scale: truncation about 1e-10 (it grows as
  // h^4: 1e-6 at h = 1e-4), rounding 1e-16/1e-5 amplified by the growth of the
  // partials over two revolutions (up to 1e2): below 1e-8 together.
  auto replay = [&](const std::array<double, 6>& x) {
    mock::TwoBody<double> ctx;
    const auto rr = vec<double>(x[0], x[1], x[2]);
    const auto vv = vec<double>(x[3], x[4], x[5]);
    Gr15<double> g = make_gr15<double>(rr, vv, std::nullopt);
    IntegratorState<double> st = start_state<double>(ctx, t0, rr, vv);
    for (double dt : plain.accepted_dt) {
      StepOutcome<double> out = step_adaptive(g, st, ctx, dt, 1e9);
      EXPECT_EQ(out.status, StepStatus::Accepted);
      st = out.state;
    }
    std::array<double, 6> y;
    for (std::size_t i = 0; i < 3; ++i) {
      y[i] = st.position[i];
      y[3 + i] = st.velocity[i];
    }
    return y;
  };
  const std::array<double, 6> scale = {1.0, 1.0, 1.0, 0.02, 0.02, 0.02};
  double worst = 0.0;
  for (std::size_t j = 0; j < 6; ++j) {
    const double h = 1e-5 * scale[j];
    std::array<std::array<double, 6>, 4> runs;  // at -2h, -h, +h, +2h
    const double offsets[] = {-2.0, -1.0, 1.0, 2.0};
    for (std::size_t m = 0; m < 4; ++m) {
      std::array<double, 6> x = s;
      x[j] += offsets[m] * h;
      runs[m] = replay(x);
    }
    // Differences relative to the largest partial of the column, each row in
    // units of its element's scale.
    double column = 0.0;
    for (std::size_t i = 0; i < 6; ++i) {
      const J& y = i < 3 ? jet.final_state.position[i] : jet.final_state.velocity[i - 3];
      column = std::fmax(column, std::fabs(y.gradient(j)) / scale[i]);
    }
    for (std::size_t i = 0; i < 6; ++i) {
      const double fd = (8.0 * (runs[2][i] - runs[1][i]) - (runs[3][i] - runs[0][i])) / (12.0 * h);
      const J& x = i < 3 ? jet.final_state.position[i] : jet.final_state.velocity[i - 3];
      worst = std::fmax(worst, std::fabs(x.gradient(j) - fd) / scale[i] / column);
    }
  }
  EXPECT_LT(worst, 1e-8);
  std::printf("first-order partials vs central differences: worst relative difference %.3g\n", worst);
}

}  // namespace
