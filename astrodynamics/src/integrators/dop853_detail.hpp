// The body of the DOP853 step attempt. Included only by the source that
// instantiates it for the propagation context and by the tests, probes and
// benchmarks that run it on their own contexts.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <utility>

#include "integrators/step_common.hpp"
#include "vornalis/integrators/dop853.hpp"

namespace vornalis {

namespace dop853_detail {

template <class T>
using Vec = std::array<T, 3>;
template <class T>
using Stages = std::array<Vec<T>, 13>;

using step_common::failed;
using step_common::non_finite_force;
using step_common::values_finite;

// sum over j < n of w[j] k[j], from j = 0 upward; zero weights are skipped
// (they add nothing but work).
template <class T, std::size_t N>
Vec<T> weighted_sum(const std::array<double, N>& w, const Stages<T>& k, std::size_t n) {
  Vec<T> out{k[0][0] * w[0], k[0][1] * w[0], k[0][2] * w[0]};
  for (std::size_t j = 1; j < n; ++j) {
    if (w[j] == 0.0) continue;
    for (std::size_t c = 0; c < 3; ++c) out[c] = out[c] + k[j][c] * w[j];
  }
  return out;
}

// The published DOP853 error norm over the six components (value parts):
// err = |h| S5 / sqrt(6 (S5 + 0.01 S3)), S5 and S3 the squared 5th- and
// 3rd-order estimates scaled by atol + rtol max(|y0|, |y1|); 0 when both are 0.
template <class T>
double error_norm(const IntegratorState<T>& start, const Vec<T>& x1, const Vec<T>& v1, const Vec<T>& bx,
                  const Vec<T>& bv, const Stages<T>& kx, const Stages<T>& kv, double h, double rtol, double atol) {
  double s5 = 0.0;
  double s3 = 0.0;
  const auto add = [&](double y0, double y1, double b_sum, const Stages<T>& k, std::size_t c) {
    const double sk = atol + rtol * std::fmax(std::fabs(y0), std::fabs(y1));
    double e5 = 0.0;
    for (std::size_t j = 0; j < 12; ++j) {
      if (dop853::er[j] != 0.0) e5 += dop853::er[j] * tavik::value_of(k[j][c]);
    }
    e5 *= h;
    const double e3 = h * (b_sum - dop853::bhh[0] * tavik::value_of(k[0][c]) -
                           dop853::bhh[1] * tavik::value_of(k[8][c]) - dop853::bhh[2] * tavik::value_of(k[11][c]));
    s5 += (e5 / sk) * (e5 / sk);
    s3 += (e3 / sk) * (e3 / sk);
  };
  for (std::size_t c = 0; c < 3; ++c) {
    add(tavik::value_of(start.position[c]), tavik::value_of(x1[c]), tavik::value_of(bx[c]), kx, c);
  }
  for (std::size_t c = 0; c < 3; ++c) {
    add(tavik::value_of(start.velocity[c]), tavik::value_of(v1[c]), tavik::value_of(bv[c]), kv, c);
  }
  s5 /= 6.0;
  s3 /= 6.0;
  const double denominator = std::sqrt(s5 + 0.01 * s3);
  return denominator == 0.0 ? 0.0 : s5 / denominator;
}

}  // namespace dop853_detail

template <tavik::Scalar T, class C>
  requires PropagationContextFor<C, T>
StepOutcome<T> step_adaptive(Dop853<T>& dop853, const IntegratorState<T>& state, C& context, double h,
                             double step_floor) {
  using namespace dop853_detail;
  const Dop853Settings& cfg = dop853.settings;
  Dop853Memory<T>& mem = dop853.memory;
  const double t0 = state.t;
  const Vec<T>& x0 = state.position;
  const Vec<T>& v0 = state.velocity;
  const double abs_h = std::fabs(h);
  // A NaN operand yields to the other.
  const double floor = std::fmax(cfg.hmin, std::fabs(step_floor));

  // NOTE: a step of no length with no floor to grow back to would be accepted
  // (its error is 0) and proposed again forever.
  if (!(abs_h > 0.0) && !(floor > 0.0)) {
    return failed(state, IntegratorError{IntegratorError::StepSizeTooSmall{h, t0}});
  }

  // Stage s holds (velocity, acceleration) at y_s = y0 + h sum_j a_sj k_j.
  Stages<T> kx;
  Stages<T> kv;
  kx[0] = v0;
  kv[0] = state.acceleration;
  for (std::size_t s = 1; s < 12; ++s) {
    const Vec<T> dx = weighted_sum(dop853::a[s], kx, s);
    const Vec<T> dv = weighted_sum(dop853::a[s], kv, s);
    Vec<T> x;
    Vec<T> v;
    for (std::size_t c = 0; c < 3; ++c) {
      x[c] = x0[c] + dx[c] * h;
      v[c] = v0[c] + dv[c] * h;
    }
    auto derivative = state_derivative(context, x, v, t0 + dop853::c[s] * h);
    if (!derivative) return failed(state, std::move(derivative.error()));
    ++mem.force_evaluations;
    kx[s] = derivative->first;
    kv[s] = derivative->second;
  }

  // The 8th-order solution and the derivative there (stage 13), evaluated
  // before the error is known: every attempt costs 12 evaluations.
  const Vec<T> bx = weighted_sum(dop853::b, kx, 12);
  const Vec<T> bv = weighted_sum(dop853::b, kv, 12);
  Vec<T> x1;
  Vec<T> v1;
  for (std::size_t c = 0; c < 3; ++c) {
    x1[c] = x0[c] + bx[c] * h;
    v1[c] = v0[c] + bv[c] * h;
  }
  auto end = state_derivative(context, x1, v1, t0 + h);
  if (!end) return failed(state, std::move(end.error()));
  ++mem.force_evaluations;
  kx[12] = end->first;
  kv[12] = end->second;

  double err = error_norm(state, x1, v1, bx, bv, kx, kv, h, cfg.rtol, cfg.atol);
  // NOTE: the error norm does not see the end acceleration; an end state that
  // is not a finite number would be accepted and poison the next step and the
  // dense output. It is rejected like an estimate that is not a number.
  if (!values_finite(x1) || !values_finite(v1) || !values_finite(kv[12])) err = std::nan("");

  const double p = 0.125 - 0.75 * cfg.beta;  // 0.095
  if (err <= 1.0) {
    double factor = cfg.fac2;
    if (err != 0.0) {
      factor = cfg.safety * std::pow(err, -p);
      if (mem.facold > 0.0) factor *= std::pow(mem.facold, cfg.beta);
      factor = std::fmin(std::fmax(factor, cfg.fac1), cfg.fac2);
    }
    const double next = std::fmax(abs_h * factor, floor);

    // The heap record of the previous segment is reused in place: the driver
    // keeps copies, never the record itself (a segment moved out is replaced).
    const auto* previous = mem.last_dense ? std::get_if<Dop853Dense<T>>(&mem.last_dense->value) : nullptr;
    if (previous == nullptr || !previous->has_record()) {
      mem.last_dense = DenseSegment<T>{Dop853Dense<T>(Dop853DenseRecord<T>{})};
    }
    Dop853DenseRecord<T>& record = std::get<Dop853Dense<T>>(mem.last_dense->value).record();
    record.origin = std::nullopt;
    record.weights = &dop853_tableau();
    record.start = t0;
    record.step = h;
    record.p0 = x0;
    record.v0 = v0;
    record.a0 = state.acceleration;
    record.kp = kx;
    record.kv = kv;
    mem.facold = std::fmax(err, 1e-4);
    mem.h_last = h;

    StepOutcome<T> out;
    out.state = IntegratorState<T>{t0 + h, x1, v1, kv[12]};
    out.dt_taken = h;
    out.dt_next = next;
    out.status = StepStatus::Accepted;
    return out;
  }

  if (!std::isfinite(err)) {
    std::array<double, 12> epochs;
    for (std::size_t s = 1; s < 12; ++s) epochs[s - 1] = t0 + dop853::c[s] * h;
    epochs[11] = t0 + h;
    if (auto cause = non_finite_force(context, state, epochs, mem.force_evaluations))
      return failed(state, std::move(*cause));
  }
  // Reject (err > 1 or not a number, whose power fmax passes over).
  const double next = abs_h * std::fmax(cfg.safety * std::pow(err, -p), cfg.fac1);
  if (abs_h <= floor + 1e-30 && next < floor) {
    // NOTE: at the encounter floor the step is not too small but too long,
    // and the divisor that set it is what to change.
    if (std::fabs(step_floor) > cfg.hmin && std::isfinite(err)) {
      double divisor = 0.0;
      if constexpr (requires { context.system().encounter_divisor; }) divisor = context.system().encounter_divisor;
      return failed(state, IntegratorError{IntegratorError::FloorTooCoarse{h, t0, cfg.rtol, err, divisor}});
    }
    return failed(state, IntegratorError{IntegratorError::StepSizeTooSmall{h, t0}});
  }
  StepOutcome<T> out;
  out.state = state;
  out.dt_taken = 0.0;
  out.dt_next = std::fmax(next, floor);
  out.status = StepStatus::Rejected;
  return out;
}

}  // namespace vornalis
