// The body of the GR15 step attempt. Included only by the source that
// instantiates it for the propagation context and by the tests and benchmarks
// that run it on their own contexts.
#pragma once

#include <fmt/format.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <utility>

#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "integrators/step_common.hpp"
#include "vornalis/integrators/gauss_radau_15.hpp"

namespace vornalis {

namespace gr15_detail {

template <class T>
using Vec = std::array<T, 3>;
template <class T>
using Coefficients = std::array<std::array<T, 3>, 7>;

// Plain factors of the nested substep forms at node n (Everhart's forms with
// tau = h_n), computed once so that the step multiplies scalars by constants.
struct NodeFactors {
  std::array<double, 7> x;  // 7h/9, 3h/4, 5h/7, 2h/3, 3h/5, h/2, h/3
  std::array<double, 7> v;  // 7h/8, 6h/7, 5h/6, 4h/5, 3h/4, 2h/3, h/2
};

inline constexpr std::array<NodeFactors, 8> node_factors = [] {
  std::array<NodeFactors, 8> out{};
  for (std::size_t n = 1; n < 8; ++n) {
    const double h = gr15::nodes[n];
    out[n].x = {7.0 * h / 9.0, 3.0 * h / 4.0, 5.0 * h / 7.0, 2.0 * h / 3.0, 3.0 * h / 5.0, h / 2.0, h / 3.0};
    out[n].v = {7.0 * h / 8.0, 6.0 * h / 7.0, 5.0 * h / 6.0, 4.0 * h / 5.0, 3.0 * h / 4.0, 2.0 * h / 3.0, h / 2.0};
  }
  return out;
}();

// x(h_n) = x0 + dt h (v0 + dt h/2 (a0 + h/3 (b0 + h/2 (b1 + 3h/5 (b2 + 2h/3 (b3
//          + 5h/7 (b4 + 3h/4 (b5 + 7h/9 b6))))))))
template <class T>
[[gnu::always_inline]] inline Vec<T> substep_position(const Vec<T>& x0, const Vec<T>& v0, const Vec<T>& a0, const Coefficients<T>& b, double dt,
                        std::size_t n) {
  const NodeFactors& f = node_factors[n];
  const double h = gr15::nodes[n];
  Vec<T> out;
  for (std::size_t k = 0; k < 3; ++k) {
    T t = b[5][k] + b[6][k] * f.x[0];
    t = b[4][k] + t * f.x[1];
    t = b[3][k] + t * f.x[2];
    t = b[2][k] + t * f.x[3];
    t = b[1][k] + t * f.x[4];
    t = b[0][k] + t * f.x[5];
    t = a0[k] + t * f.x[6];
    t = v0[k] + t * (dt * h / 2.0);
    out[k] = x0[k] + t * (dt * h);
  }
  return out;
}

// v(h_n) = v0 + dt h (a0 + h/2 (b0 + 2h/3 (b1 + 3h/4 (b2 + 4h/5 (b3 + 5h/6 (b4
//          + 6h/7 (b5 + 7h/8 b6)))))))
template <class T>
[[gnu::always_inline]] inline Vec<T> substep_velocity(const Vec<T>& v0, const Vec<T>& a0, const Coefficients<T>& b, double dt, std::size_t n) {
  const NodeFactors& f = node_factors[n];
  const double h = gr15::nodes[n];
  Vec<T> out;
  for (std::size_t k = 0; k < 3; ++k) {
    T t = b[5][k] + b[6][k] * f.v[0];
    t = b[4][k] + t * f.v[1];
    t = b[3][k] + t * f.v[2];
    t = b[2][k] + t * f.v[3];
    t = b[1][k] + t * f.v[4];
    t = b[0][k] + t * f.v[5];
    t = a0[k] + t * f.v[6];
    out[k] = v0[k] + t * (dt * h);
  }
  return out;
}

using step_common::failed;
using step_common::values_finite;

// Kahan summation of the step's terms onto x, compensation eps carried in and
// out: y = T - eps, s = x + y, eps = (s - x) - y, x = s.
template <class T>
[[gnu::always_inline]] inline void compensated_add(T& x, T& eps, const T& term) {
  const T y = term - eps;
  const T s = x + y;
  eps = (s - x) - y;
  x = s;
}

// C(k+1, m) at [k][m-1], k = 0 .. 6, m = 1 .. 7: re-expands (1 + q tau)^(k+1).
inline constexpr std::array<std::array<double, 7>, 7> binomials = [] {
  std::array<std::array<double, 7>, 7> out{};
  for (std::size_t k = 0; k < 7; ++k) {
    double c = 1.0;  // C(k+1, 0)
    for (std::size_t m = 1; m <= k + 1; ++m) {
      c = c * static_cast<double>(k + 2 - m) / static_cast<double>(m);
      out[k][m - 1] = c;
    }
  }
  return out;
}();

// Prediction from the last accepted step (Rein & Spiegel 2015, sec. 2.6): its
// acceleration polynomial continued past its end and re-expanded about the new
// start, with the new step's tau' = (old tau - 1) / q, q = dt / dt_last:
// b'_(m-1) = q^m sum over k >= m-1 of C(k+1, m) b_k, m = 1 .. 7; g by
// back-substitution through c. Zero before the first accepted step and when
// |q| is above 20 or not a number. Only the iteration's starting guess depends
// on it.
template <class T>
void predict(const Coefficients<T>& last_b, double dt_last, double dt, Coefficients<T>& b, Coefficients<T>& g) {
  b = Coefficients<T>{};
  g = Coefficients<T>{};
  if (dt_last == 0.0) return;
  const double q = dt / dt_last;
  if (!(std::isfinite(q) && std::fabs(q) <= gr15::max_prediction_ratio)) return;
  double qm = q;
  for (std::size_t m = 1; m <= 7; ++m) {
    for (std::size_t c = 0; c < 3; ++c) {
      // Highest terms first: they are the smallest.
      T sum = last_b[6][c] * binomials[6][m - 1];
      for (std::size_t k = 6; k-- > m - 1;) sum = sum + last_b[k][c] * binomials[k][m - 1];
      b[m - 1][c] = sum * qm;
    }
    qm *= q;
  }
  g[6] = b[6];
  for (std::size_t k = 6; k-- > 0;) {
    for (std::size_t c = 0; c < 3; ++c) {
      T sum = g[k + 1][c] * gr15::c(k + 2, k + 1);
      for (std::size_t i = k + 2; i < 7; ++i) sum = sum + g[i][c] * gr15::c(i + 1, k + 1);
      g[k][c] = b[k][c] - sum;
    }
  }
}

}  // namespace gr15_detail

template <tavik::Scalar T, class C>
  requires PropagationContextFor<C, T>
StepOutcome<T> step_adaptive(Gr15<T>& gr15, const IntegratorState<T>& state, C& context, double dt,
                             double step_floor) {
  using namespace gr15_detail;
  const Gr15Settings& cfg = gr15.settings;
  Gr15Memory<T>& mem = gr15.memory;
  const double t0 = state.t;
  const Vec<T>& x0 = state.position;
  const Vec<T>& v0 = state.velocity;
  const Vec<T>& a0 = state.acceleration;

  // The floor below which steps are accepted whatever their error; a NaN
  // operand yields to the other.
  const double floor = std::fmax(step_floor, cfg.dt_min);
  const double abs_dt = std::fabs(dt);

  // NOTE: a step of no length with no floor to grow back to would be accepted
  // and proposed again forever.
  if (!(abs_dt > 0.0) && !(floor > 0.0)) {
    return failed(state, IntegratorError{IntegratorError::StepSizeTooSmall{dt, t0}});
  }
  // NOTE: the epoch is a double: a step that it does not hold to within
  // gr15::epoch_step_tolerance of its length (under eight units in the last
  // place of the epoch, 6e-11 day near MJD 60000) would move the state by
  // one length and the epoch by another, or not at all: with a dt_min below
  // that and no encounter floor (an infinite encounter_timescale_divisor), a
  // run near a planet would crawl at such steps, its estimate met at its
  // rounding floor, without reaching its target. The last step of a call,
  // t_end - t0, is held exactly and passes.
  if (abs_dt > 0.0 && !(std::fabs((t0 + dt) - t0 - dt) <= gr15::epoch_step_tolerance * abs_dt)) {
    return failed(state, IntegratorError{IntegratorError::StepSizeTooSmall{dt, t0}});
  }

  // The attempt works on its own b and g; the memory changes only once the
  // attempt is decided, so that a rejection leaves it exactly as it was.
  Coefficients<T> b{};
  Coefficients<T> g{};
  predict(mem.b, mem.dt_last, dt, b, g);

  const double sigma = std::fmax(
      std::fmax(std::fmax(std::fabs(tavik::value_of(a0[0])), std::fabs(tavik::value_of(a0[1]))),
                std::fabs(tavik::value_of(a0[2]))),
      1e-300);

  // Predictor-corrector iteration. Accelerations at the nodes of this pass and
  // the divided differences of the previous node give each new g along the
  // diagonal of the Newton table.
  const std::uint64_t max_iterations = cfg.pc_max_iterations > 0 ? cfg.pc_max_iterations : 1;
  double e_prev = std::numeric_limits<double>::infinity();
  std::array<Vec<T>, 8> a_node;
  a_node[0] = a0;
  // Divided differences of node n at d[n % 2]; those of node n-1 at the other.
  std::array<Coefficients<T>, 2> d;
  for (std::uint64_t iteration = 0;; ++iteration) {
    const std::array<double, 3> b6_before = {tavik::value_of(b[6][0]), tavik::value_of(b[6][1]),
                                             tavik::value_of(b[6][2])};
    for (std::size_t n = 1; n < 8; ++n) {
      const Vec<T> x = substep_position(x0, v0, a0, b, dt, n);
      const Vec<T> v = substep_velocity(v0, a0, b, dt, n);
      auto a = context.acceleration(x, v, t0 + dt * gr15::nodes[n]);
      if (!a) return failed(state, IntegratorError{IntegratorError::ForceModel{force_model_message(a.error())}});
      ++mem.force_evaluations;
      a_node[n] = *a;
      Coefficients<T>& d_cur = d[n % 2];
      const Coefficients<T>& d_prev = d[(n - 1) % 2];
      // Row by row, the three components innermost: the rows are contiguous,
      // so that no load waits on the halves of two separate stores.
      for (std::size_t c = 0; c < 3; ++c)
        d_cur[0][c] = (a_node[n][c] - a_node[n - 1][c]) * gr15::reciprocal_difference(n, n - 1);
      for (std::size_t j = 1; j < n; ++j) {
        const double f = gr15::reciprocal_difference(n, n - 1 - j);
        for (std::size_t c = 0; c < 3; ++c) d_cur[j][c] = (d_cur[j - 1][c] - d_prev[j - 1][c]) * f;
      }
      Vec<T> delta;
      for (std::size_t c = 0; c < 3; ++c) {
        delta[c] = d_cur[n - 1][c] - g[n - 1][c];
        g[n - 1][c] = d_cur[n - 1][c];
      }
      for (std::size_t j = 1; j <= n; ++j) {
        const double f = gr15::c(n, j);
        for (std::size_t c = 0; c < 3; ++c) b[j - 1][c] = b[j - 1][c] + delta[c] * f;
      }
    }
    double e = 0.0;
    for (std::size_t c = 0; c < 3; ++c) e = std::fmax(e, std::fabs(tavik::value_of(b[6][c]) - b6_before[c]));
    e /= sigma;
    if (cfg.pc_tolerance > e) break;
    if (iteration >= 2 && e >= e_prev) break;
    if (iteration + 1 == max_iterations) {
      ++mem.pc_cap_hits;
      break;
    }
    e_prev = e;
  }

  // Advance by compensated sums, smallest terms first.
  const double dt2 = dt * dt;
  static constexpr std::array<double, 7> x_divisors = {6.0, 12.0, 20.0, 30.0, 42.0, 56.0, 72.0};
  static constexpr std::array<double, 7> v_divisors = {2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
  Vec<T> x1 = x0;
  Vec<T> v1 = v0;
  Vec<T> residual_x = mem.residual_x;
  Vec<T> residual_v = mem.residual_v;
  for (std::size_t c = 0; c < 3; ++c) {
    for (std::size_t k = 7; k-- > 0;) compensated_add(x1[c], residual_x[c], b[k][c] * (dt2 / x_divisors[k]));
    compensated_add(x1[c], residual_x[c], a0[c] * (dt2 / 2.0));
    compensated_add(x1[c], residual_x[c], v0[c] * dt);
    for (std::size_t k = 7; k-- > 0;) compensated_add(v1[c], residual_v[c], b[k][c] * (dt / v_divisors[k]));
    compensated_add(v1[c], residual_v[c], a0[c] * dt);
  }

  auto a_end = context.acceleration(x1, v1, t0 + dt);
  if (!a_end) {
    mem.g = g;  // the iteration's g is kept even when the step's end cannot be evaluated
    return failed(state, IntegratorError{IntegratorError::ForceModel{force_model_message(a_end.error())}});
  }
  ++mem.force_evaluations;
  const Vec<T>& a1 = *a_end;

  if (!(cfg.dt_min <= cfg.dt_max)) {
    internal_stop(fmt::format("GR15 settings: dt_min {} must not exceed dt_max {}", format_debug(cfg.dt_min),
                              format_debug(cfg.dt_max)));
  }

  bool finite_estimate = true;
  double b6_max = 0.0;
  for (std::size_t c = 0; c < 3; ++c) {
    const double m = std::fabs(tavik::value_of(b[6][c]));
    finite_estimate = finite_estimate && std::isfinite(m);
    b6_max = std::fmax(b6_max, m);
  }
  const double ratio = b6_max / sigma;
  const double err = std::fmax(ratio / cfg.epsilon, 1e-300);

  auto reject = [&](double next) {
    mem.h = std::copysign(next, dt);
    StepOutcome<T> out;
    out.state = state;
    out.dt_taken = 0.0;
    out.dt_next = next;
    out.status = StepStatus::Rejected;
    return out;
  };

  // NOTE: an estimate or end state that is not a finite number is a failed
  // step, never an accepted one: retry shorter, and fail once the step cannot
  // shrink below the floor.
  if (!finite_estimate || !std::isfinite(ratio) || !values_finite(x1) || !values_finite(v1) || !values_finite(a1)) {
    double next = std::fmin(std::fmax(abs_dt * gr15::non_finite_shrink, floor), cfg.dt_max);
    if (!(std::isfinite(next) && next > 0.0)) next = floor;
    if (abs_dt <= floor || !(next > 0.0)) {
      return failed(state, IntegratorError{IntegratorError::StepSizeTooSmall{dt, t0}});
    }
    return reject(next);
  }

  // NOTE: the estimate is a seventh divided difference of the accelerations,
  // which amplifies their rounding some 5,000-fold. Near a planet the
  // rounding of barycentric positions and of the epoch (the planet moves
  // about 1.5 cm in an ulp of an MJD near 68000) puts that floor above a tight
  // epsilon: at 1e-11 and 1.4e6 km from Mars the estimate stays near 5e-11 of
  // the acceleration at every step length, and a controller that shrinks on
  // it reaches dt_min and would crawl there for millions of steps. A jump in
  // the force (a shadow's edge, a drag switched on) lies inside one step,
  // which dt_min lets through, and a pass through a point mass's centre takes
  // some tens; the steps after them are smooth again. So a long run of steps
  // at dt_min whose estimate exceeds epsilon is the estimate's rounding, not
  // the motion: epsilon cannot be met there, and the run fails.
  // The encounter floor, where one holds above dt_min, is a bound chosen for
  // that rounding, and steps at it are accepted as they are.
  const bool over_epsilon_at_min = err > 1.0 && abs_dt <= cfg.dt_min && !(step_floor > cfg.dt_min);
  if (over_epsilon_at_min && mem.over_epsilon_at_min + 1 >= gr15::max_over_epsilon_at_min) {
    return failed(state, IntegratorError{IntegratorError::EstimateAtRounding{dt, t0, cfg.epsilon,
                                                                             mem.over_epsilon_at_min + 1}});
  }

  double growth = gr15::max_growth;
  if (ratio != 0.0) {
    const double f1 = std::pow(err, -1.0 / 7.0);
    growth = std::fmin(std::pow(err, -cfg.pi_alpha) * std::pow(mem.err_last, cfg.pi_beta), gr15::max_growth);
    if (f1 < 1.0 / gr15::max_growth && abs_dt > floor) {
      const double candidate = std::fmin(std::fmax(abs_dt * f1, floor), cfg.dt_max);
      return reject(std::isfinite(candidate) && candidate > 0.0 ? candidate : floor);
    }
  }

  // Accept.
  const double next = std::fmin(std::fmax(abs_dt * growth, floor), cfg.dt_max);
  mem.b = b;
  mem.g = g;
  mem.residual_x0 = mem.residual_x;
  mem.residual_v0 = mem.residual_v;
  mem.residual_x = residual_x;
  mem.residual_v = residual_v;
  mem.dt_last = dt;
  mem.last_dense = Gr15StepStart<T>{t0, x0, v0, a0};
  mem.err_last = err;
  if (over_epsilon_at_min) {
    ++mem.over_epsilon_at_min;
  } else if (abs_dt > gr15::recovered_steps_of_min * cfg.dt_min) {
    mem.over_epsilon_at_min = 0;
  }
  mem.h = std::copysign(next, dt);

  StepOutcome<T> out;
  out.state = IntegratorState<T>{t0 + dt, x1, v1, a1};
  out.dt_taken = dt;
  out.dt_next = next;
  out.status = StepStatus::Accepted;
  return out;
}

}  // namespace vornalis
