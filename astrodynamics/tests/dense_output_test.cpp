// First-order dense output with uncertainty: the state transition matrix,
// the parameter sensitivities and the mapped covariance at any epoch of a
// run, against finite differences of the plain dense output of runs from
// shifted initial states and parameters; the span and its tolerance; the
// correlation form of the covariance map.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "mock_contexts.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/integrators/dense_conversion.hpp"
#include "vornalis/integrators/dense_output.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace {

using namespace vornalis;

constexpr double kEps = std::numeric_limits<double>::epsilon();
constexpr double kT0 = 60000.0;
constexpr double kT1 = 60150.0;

// Two-body motion with K further parameters p_k: an acceleration
// p_k e_(k mod 3) / r^(2 + k/3) along the radial, transverse (along v) and
// normal directions, so that every parameter moves the orbit its own way.
template <class T, std::size_t K>
struct ParametrisedTwoBody : mock::ContextBase {
  std::array<T, K> p{};
  mock::Acceleration<T> acceleration(const std::array<T, 3>& r, const std::array<T, 3>& v, double) {
    ++calls;
    const T r2 = r[0] * r[0] + r[1] * r[1] + r[2] * r[2];
    const T rn = tavik::sqrt(r2);
    const T f = -mock::kSunGm / (r2 * rn);
    std::array<T, 3> a = {r[0] * f, r[1] * f, r[2] * f};
    const T vn = tavik::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]);
    const std::array<T, 3> h = {r[1] * v[2] - r[2] * v[1], r[2] * v[0] - r[0] * v[2], r[0] * v[1] - r[1] * v[0]};
    const T hn = tavik::sqrt(h[0] * h[0] + h[1] * h[1] + h[2] * h[2]);
    const std::array<std::array<T, 3>, 3> e = {{{r[0] / rn, r[1] / rn, r[2] / rn},
                                                {v[0] / vn, v[1] / vn, v[2] / vn},
                                                {h[0] / hn, h[1] / hn, h[2] / hn}}};
    for (std::size_t k = 0; k < K; ++k) {
      T scale = p[k] / r2;
      for (std::size_t m = 0; m < k / 3; ++m) scale = scale / rn;
      for (std::size_t c = 0; c < 3; ++c) a[c] = a[c] + e[k % 3][c] * scale;
    }
    return a;
  }
};

template <std::size_t N>
struct Start {
  std::array<double, N> values;  // x, y, z, vx, vy, vz, p_0 ..
};

template <std::size_t N>
Start<N> start_values() {
  Start<N> s{};
  const std::array<double, 6> orbit = {0.82, -0.41, 0.07, 0.0071, 0.0153, -0.0012};
  for (std::size_t i = 0; i < 6; ++i) s.values[i] = orbit[i];
  for (std::size_t k = 6; k < N; ++k) s.values[k] = 1e-9 * double(k - 4);
  return s;
}

// A GR15 run from `s`: adaptive when `steps` is empty, else exactly those
// steps (a floor above them makes every attempt accepted).
template <class T, std::size_t N>
mock::RunLog<T> run(const Start<N>& s, const std::vector<double>& steps) {
  std::array<T, 3> r;
  std::array<T, 3> v;
  ParametrisedTwoBody<T, N - 6> context;
  for (std::size_t i = 0; i < 3; ++i) {
    r[i] = tavik::variable<T>(s.values[i], i);
    v[i] = tavik::variable<T>(s.values[3 + i], 3 + i);
  }
  for (std::size_t k = 0; k + 6 < N; ++k) context.p[k] = tavik::variable<T>(s.values[6 + k], 6 + k);
  IntegratorConfig config;
  config.epsilon = 1e-10;
  config.max_steps = 100000;
  Gr15<T> gr15 = std::get<Gr15<T>>(Integrator<T>::create(config, r, v)->method);
  const IntegratorState<T> start{kT0, r, v, *context.acceleration(r, v, kT0)};
  if (steps.empty()) return mock::run_to(gr15, start, context, kT1, 0.0, 100000, true);
  mock::RunLog<T> log;
  log.final_state = start;
  for (const double dt : steps) {
    StepOutcome<T> out = step_adaptive(gr15, log.final_state, context, dt, 1e9);
    EXPECT_EQ(out.status, StepStatus::Accepted);
    log.final_state = out.state;
    log.segments.push_back(*gr15_segment(gr15.memory));
  }
  return log;
}

template <std::size_t N>
std::array<double, N * N> parameter_covariance() {
  // A positive-definite covariance with correlations: B B^T + diag.
  std::array<double, N * N> p{};
  for (std::size_t i = 0; i < N; ++i) {
    const double si = i < 3 ? 1e-6 : i < 6 ? 1e-8 : 1e-10;
    for (std::size_t j = 0; j < N; ++j) {
      const double sj = j < 3 ? 1e-6 : j < 6 ? 1e-8 : 1e-10;
      p[i * N + j] = si * sj * (i == j ? 2.0 : 0.3 * std::cos(double(i + 2 * j)));
    }
  }
  return p;
}

template <std::size_t N>
Matrix6 plain_congruence(const std::array<double, 6 * N>& j, const std::array<double, N * N>& p) {
  Matrix6 out{};
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) {
      double s = 0.0;
      for (std::size_t k = 0; k < N; ++k) {
        for (std::size_t l = 0; l < N; ++l) s += j[a * N + k] * p[k * N + l] * j[b * N + l];
      }
      out[a * 6 + b] = s;
    }
  }
  return out;
}

// The rounding of a sum of products: n eps times the sum of their magnitudes.
template <std::size_t N>
Matrix6 congruence_rounding(const std::array<double, 6 * N>& j, const std::array<double, N * N>& p) {
  Matrix6 out{};
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) {
      double s = 0.0;
      for (std::size_t k = 0; k < N; ++k) {
        for (std::size_t l = 0; l < N; ++l) s += std::fabs(j[a * N + k] * p[k * N + l] * j[b * N + l]);
      }
      out[a * 6 + b] = 4.0 * double(N) * kEps * s;
    }
  }
  return out;
}

template <class N_>
class DenseOutputWidths : public ::testing::Test {};
using Widths = ::testing::Types<std::integral_constant<int, 6>, std::integral_constant<int, 9>,
                                std::integral_constant<int, 12>, std::integral_constant<int, 15>>;
TYPED_TEST_SUITE(DenseOutputWidths, Widths);

// The state transition matrix and the parameter sensitivities at epochs inside
// the steps agree with central differences of the plain dense output of runs
// over the same steps; the covariance is J P J^T of those differences.
TYPED_TEST(DenseOutputWidths, AgainstFiniteDifferencesOfThePlainDenseOutput) {
  constexpr int N = TypeParam::value;
  constexpr std::size_t n = N;
  using J = tavik::Jet1<N>;
  const Start<n> s0 = start_values<n>();
  mock::RunLog<J> jet_run = run<J, n>(s0, {});
  ASSERT_FALSE(jet_run.error.has_value());
  const std::vector<double> steps = jet_run.accepted_dt;
  ASSERT_GT(steps.size(), 4u);

  const DenseOutputStamp stamp = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  const std::array<double, n * n> p = parameter_covariance<n>();
  const PropagationDenseData data = DenseOutput::create<N>(std::move(jet_run.segments), p, std::nullopt, stamp);
  ASSERT_TRUE(data.dense_output);
  EXPECT_EQ(data.dense_output->stamp(), stamp);
  EXPECT_FALSE(data.second_order_trajectory.has_value());
  EXPECT_EQ(data.trajectory.start, kT0);
  EXPECT_EQ(data.trajectory.end, kT1);

  const std::vector<double> epochs = {kT0 + 0.3, kT0 + 0.5 * (steps[0] + steps[1]), kT0 + 61.7, kT1 - 1e-3};
  // Central differences over shifts that move the state by about 1e-4 of its
  // size (the parameters, accelerations near 1e-9 AU/day^2, by 1e-8), with
  // Richardson's step: (4 D(d) - D(2d))/3 cancels the d^2 truncation term,
  // leaving the rounding of the differences, a few eps |position| (or
  // |velocity|) over d.
  std::vector<std::array<double, 6 * n>> fd(epochs.size());
  std::vector<DenseState> centre(epochs.size());
  std::array<double, n> shift{};
  for (std::size_t e = 0; e < epochs.size(); ++e) {
    centre[e] = *dense_state_at(data.trajectory, epochs[e]);
  }
  // D(d) of every component at every epoch for a shift of variable k.
  const auto differences = [&](std::size_t k, double d) {
    Start<n> up = s0;
    Start<n> down = s0;
    up.values[k] += d;
    down.values[k] -= d;
    const DenseTrajectory<double> a = dense_trajectory_from_segments(run<double, n>(up, steps).segments);
    const DenseTrajectory<double> b = dense_trajectory_from_segments(run<double, n>(down, steps).segments);
    std::vector<std::array<double, 6>> out(epochs.size());
    for (std::size_t e = 0; e < epochs.size(); ++e) {
      const DenseState sa = *dense_state_at(a, epochs[e]);
      const DenseState sb = *dense_state_at(b, epochs[e]);
      for (std::size_t i = 0; i < 6; ++i) {
        const double xa = i < 3 ? sa.position[i] : sa.velocity[i - 3];
        const double xb = i < 3 ? sb.position[i] : sb.velocity[i - 3];
        out[e][i] = (xa - xb) / (2 * d);
      }
    }
    return out;
  };
  for (std::size_t k = 0; k < n; ++k) {
    const double d = shift[k] = k < 3 ? 1e-4 : k < 6 ? 1e-4 * 0.017 : 1e-8;
    const auto near = differences(k, d);
    const auto far = differences(k, 2.0 * d);
    for (std::size_t e = 0; e < epochs.size(); ++e) {
      for (std::size_t i = 0; i < 6; ++i) fd[e][i * n + k] = (4.0 * near[e][i] - far[e][i]) / 3.0;
    }
  }

  for (std::size_t e = 0; e < epochs.size(); ++e) {
    SCOPED_TRACE(epochs[e]);
    const auto sens = data.dense_output->sensitivity_at(epochs[e], Origin::SolarSystemBarycenter, Frame::EclipticJ2000);
    const auto cov = data.dense_output->covariance_and_stm_at(epochs[e], Origin::Sun, Frame::ICRF);
    ASSERT_TRUE(sens.has_value());
    ASSERT_TRUE(cov.has_value());
    EXPECT_EQ(sens->n_columns, n);
    std::array<double, 6 * n> jac{};
    for (std::size_t i = 0; i < 6; ++i) {
      for (std::size_t k = 0; k < 15; ++k) {
        const double x = sens->values[i * 15 + k];
        if (k >= n) {
          EXPECT_EQ(x, 0.0);
          continue;
        }
        jac[i * n + k] = x;
        const auto& vector = i < 3 ? centre[e].position : centre[e].velocity;
        const double size = std::hypot(vector[0], vector[1], vector[2]);
        EXPECT_NEAR(x, fd[e][i * n + k], 1e-10 * std::fabs(x) + 8 * kEps * size / shift[k]) << i << " " << k;
        if (k < 6) {
          EXPECT_EQ(cov->stm[i * 6 + k], x);
        }
      }
    }
    // The covariance: J P J^T, to its rounding, and that of the differences
    // (good to about 1e-9 of each partial, so to 1e-8 of sqrt(C_aa C_bb)).
    const Matrix6 exact = plain_congruence<n>(jac, p);
    const Matrix6 rounding = congruence_rounding<n>(jac, p);
    const Matrix6 from_fd = plain_congruence<n>(fd[e], p);
    for (std::size_t q = 0; q < 36; ++q) {
      EXPECT_NEAR(cov->covariance[q], exact[q], rounding[q]) << q;
      const double size = std::sqrt(std::fabs(exact[q / 6 * 7]) * std::fabs(exact[q % 6 * 7]));
      EXPECT_NEAR(cov->covariance[q], from_fd[q], 1e-8 * size) << q;
    }
  }
}

// Inside the span widened by 1e-10 day the answers come from the nearest
// segment, clamped; 1e-9 day outside there are none.
TEST(DenseOutputSpan, ToleranceAtBothEnds) {
  using J = tavik::Jet1<9>;
  mock::RunLog<J> jet_run = run<J, 9>(start_values<9>(), {});
  const DenseSegment<J> first = jet_run.segments.front();
  const DenseSegment<J> last = jet_run.segments.back();
  std::optional<DenseTrajectory<tavik::Jet2<6>>> second_order = DenseTrajectory<tavik::Jet2<6>>{};
  second_order->start = 1.0;
  const PropagationDenseData data =
      DenseOutput::create<9>(std::move(jet_run.segments), parameter_covariance<9>(), std::move(second_order), {});
  ASSERT_TRUE(data.second_order_trajectory.has_value());
  EXPECT_EQ(data.second_order_trajectory->start, 1.0);
  const DenseOutput& out = *data.dense_output;
  const auto at = [&](double t) { return out.sensitivity_at(t, Origin::SolarSystemBarycenter, Frame::EclipticJ2000); };
  for (const double t : {kT0 - 1e-9, kT1 + 1e-9}) {
    EXPECT_FALSE(at(t).has_value());
    EXPECT_FALSE(out.covariance_and_stm_at(t, Origin::SolarSystemBarycenter, Frame::EclipticJ2000).has_value());
  }
  const struct {
    double t;
    const DenseSegment<J>* segment;
    double fraction;
  } ends[] = {{kT0 - 5e-11, &first, 0.0}, {kT1 + 5e-11, &last, 1.0}};
  for (const auto& end : ends) {
    const auto s = at(end.t);
    ASSERT_TRUE(s.has_value());
    const auto x = end.segment->position(end.fraction);
    const auto v = end.segment->velocity(end.fraction);
    for (std::size_t k = 0; k < 9; ++k) {
      EXPECT_EQ(s->values[0 * 15 + k], x[0].gradient(k));
      EXPECT_EQ(s->values[5 * 15 + k], v[2].gradient(k));
    }
  }
}

// The correlation form: a parameter whose variance is not positive, or not a
// number, counts as if its row and column were zero; with only the initial
// state's block the covariance is Phi P6 Phi^T.
TEST(JacobianCovariance, CorrelationForm) {
  constexpr std::size_t n = 9;
  std::array<double, 6 * n> j{};
  for (std::size_t q = 0; q < j.size(); ++q) j[q] = std::sin(1.0 + double(q)) * (q % n < 6 ? 1.0 : 1e3);
  const std::array<double, n * n> p = parameter_covariance<n>();

  for (const double bad : {-1e-20, 0.0, std::nan("")}) {
    std::array<double, n * n> with_bad = p;
    std::array<double, n * n> zeroed = p;
    with_bad[7 * n + 7] = bad;
    for (std::size_t k = 0; k < n; ++k) zeroed[7 * n + k] = zeroed[k * n + 7] = 0.0;
    EXPECT_EQ(jacobian_covariance<9>(j, with_bad), jacobian_covariance<9>(j, zeroed)) << bad;
  }

  std::array<double, n * n> state_block{};
  Matrix6 phi{};
  Matrix6 p6{};
  for (std::size_t a = 0; a < 6; ++a) {
    for (std::size_t b = 0; b < 6; ++b) {
      state_block[a * n + b] = p6[a * 6 + b] = p[a * n + b];
      phi[a * 6 + b] = j[a * n + b];
    }
  }
  const Matrix6 got = jacobian_covariance<9>(j, state_block);
  const Matrix6 want = congruence_6x6(phi, p6);
  const Matrix6 rounding = congruence_rounding<n>(j, state_block);
  for (std::size_t q = 0; q < 36; ++q) EXPECT_NEAR(got[q], want[q], rounding[q]) << q;
}

}  // namespace
