// The body of the GR15 step attempt. Included only by the source that
// instantiates it for the propagation context and by the tests and benchmarks
// that run it on their own contexts.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <type_traits>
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

// NOTE: every operation of a step on its vectors (sums, differences, products
// with plain numbers) acts on each coefficient of each component alone: a
// jet's partials follow its value through the same operations and never feed
// back into it. So the step works on rows of lanes, a vector of T read as its
// 3 x (coefficients of T) doubles in storage order, and the functions below
// run the same operations on every lane, in the same order, as the scalar
// forms in their comments: each lane's result has the bits the scalar form
// gives, on vector registers of any width. Only the values steer the step (the
// convergence test, the error estimate, the step size), read at lanes 0, K
// and 2K of a row of K-coefficient scalars. The attempt's own rows are one
// lane longer where that turns a pair and a single lane into one vector of
// four (3 lanes of a plain vector become 4); the extra lane holds zeros.
template <class T>
inline constexpr std::size_t coefficients_of = sizeof(T) / sizeof(double);
template <class T>
inline constexpr std::size_t lanes_of = 3 * coefficients_of<T>;
template <class T>
inline constexpr std::size_t stride_of = lanes_of<T> % 4 == 3 ? lanes_of<T> + 1 : lanes_of<T>;

// The functions below take rows of L lanes each, L a stride_of<T>: the
// vectors and the seven rows of b, g and the differences alike.
// The position and velocity at node n from the start's x0, v0, a0 and the
// seven rows of b:
// x(h_n) = x0 + dt h (v0 + dt h/2 (a0 + h/3 (b0 + h/2 (b1 + 3h/5 (b2 + 2h/3 (b3
//          + 5h/7 (b4 + 3h/4 (b5 + 7h/9 b6))))))))
// v(h_n) = v0 + dt h (a0 + h/2 (b0 + 2h/3 (b1 + 3h/4 (b2 + 4h/5 (b3 + 5h/6 (b4
//          + 6h/7 (b5 + 7h/8 b6)))))))
// each evaluated innermost first, t = b5 + b6 f0, t = b4 + t f1, ...
template <std::size_t L>
void substep_lanes(std::size_t n, double dt, const double* x0, const double* v0, const double* a0, const double* b,
                   double* x, double* v);

// Takes in the acceleration a at node n (a_prev at node n-1): its divided
// differences d (row j the j-th, each (d_(j-1) - d_prev_(j-1)) / (h_n -
// h_(n-1-j)), d_prev the previous node's), the change delta = d_(n-1) - g_(n-1)
// of the diagonal's g, set to d_(n-1), and b_(j-1) = b_(j-1) + delta c(n, j)
// for j = 1 .. n.
template <std::size_t L>
void absorb_lanes(std::size_t n, const double* a, const double* a_prev, double* d, const double* d_prev, double* g,
                  double* b);

// Prediction from the last accepted step (Rein & Spiegel 2015, sec. 2.6): its
// acceleration polynomial continued past its end and re-expanded about the new
// start, with the new step's tau' = (old tau - 1) / q, q = dt / dt_last:
// b'_(m-1) = q^m sum over k >= m-1 of C(k+1, m) b_k, m = 1 .. 7 (the highest
// terms, the smallest, first); g by back-substitution through c, g_6 = b_6 and
// g_k = b_k - (g_(k+1) c(k+2, k+1) + g_(k+2) c(k+3, k+1) + ...). q_powers[m-1]
// is q^m, each the last times q.
template <std::size_t L>
void predict_lanes(const double* last_b, const std::array<double, 7>& q_powers, double* b, double* g);

// The step's end by compensated sums onto x0 and v0, smallest terms first:
// b6 dt^2/72, ..., b0 dt^2/6, a0 dt^2/2, v0 dt onto x; b6 dt/8, ..., b0 dt/2,
// a0 dt onto v. Kahan's form, compensation carried in (rx0, rv0) and out:
// y = term - eps, s = x + y, eps = (s - x) - y, x = s.
template <std::size_t L>
void advance_lanes(double dt, const double* x0, const double* v0, const double* a0, const double* b,
                   const double* rx0, const double* rv0, double* x, double* v, double* rx, double* rv);

#define VORNALIS_GR15_LANES_EXTERN(T)                                                                         \
  extern template void substep_lanes<stride_of<T>>(std::size_t, double, const double*, const double*,        \
                                                  const double*, const double*, double*, double*);             \
  extern template void absorb_lanes<stride_of<T>>(std::size_t, const double*, const double*, double*,          \
                                                 const double*, double*, double*);                             \
  extern template void predict_lanes<stride_of<T>>(const double*, const std::array<double, 7>&, double*,       \
                                                  double*);                                                    \
  extern template void advance_lanes<stride_of<T>>(double, const double*, const double*, const double*,        \
                                                  const double*, const double*, const double*, double*,       \
                                                  double*, double*, double*);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_GR15_LANES_EXTERN)
#undef VORNALIS_GR15_LANES_EXTERN

// The lanes of a vector of T, and of the seven rows of coefficients, which lie
// one after the other.
template <class T>
const double* lanes(const Vec<T>& v) {
  static_assert(sizeof(Vec<T>) == lanes_of<T> * sizeof(double) && std::is_trivially_copyable_v<T>);
  return reinterpret_cast<const double*>(v.data());
}
template <class T>
double* lanes(Vec<T>& v) {
  static_assert(sizeof(Vec<T>) == lanes_of<T> * sizeof(double) && std::is_trivially_copyable_v<T>);
  return reinterpret_cast<double*>(v.data());
}
template <class T>
const double* lanes(const Coefficients<T>& c) {
  static_assert(sizeof(Coefficients<T>) == 7 * lanes_of<T> * sizeof(double));
  return lanes(c[0]);
}
template <class T>
double* lanes(Coefficients<T>& c) {
  static_assert(sizeof(Coefficients<T>) == 7 * lanes_of<T> * sizeof(double));
  return lanes(c[0]);
}

// Rows of a vector of T's lanes from rows `from_step` lanes apart into rows
// `to_step` apart (each lanes_of<T> or stride_of<T>); the lanes of a longer
// row past the vector's are zero.
template <class T>
void copy_lanes(const double* from, std::size_t from_step, double* to, std::size_t to_step, std::size_t rows) {
  constexpr std::size_t L = lanes_of<T>;
  if (from_step == L && to_step == L) {
    std::memcpy(to, from, rows * L * sizeof(double));
    return;
  }
  for (std::size_t r = 0; r < rows; ++r) {
    std::memcpy(to + r * to_step, from + r * from_step, L * sizeof(double));
    for (std::size_t i = L; i < to_step; ++i) to[r * to_step + i] = 0.0;
  }
}
// Into rows of the attempt's stride, and back.
template <class T>
void to_stride(const double* from, std::size_t rows, double* to) {
  copy_lanes<T>(from, lanes_of<T>, to, stride_of<T>, rows);
}
template <class T>
void from_stride(const double* from, std::size_t rows, double* to) {
  copy_lanes<T>(from, stride_of<T>, to, lanes_of<T>, rows);
}

// N vectors of T read as rows of the attempt's stride: their own lanes where
// the stride is theirs, zero-padded copies made with the view where it is
// longer. Vectors that lie one after the other (the seven rows of
// coefficients) give rows that do too.
template <class T, std::size_t N>
class RowsIn {
 public:
  explicit RowsIn(const std::array<const Vec<T>*, N>& vectors) {
    for (std::size_t r = 0; r < N; ++r) {
      if constexpr (padded) {
        to_stride<T>(lanes(*vectors[r]), 1, rows_.data() + r * P);
      } else {
        rows_[r] = lanes(*vectors[r]);
      }
    }
  }
  explicit RowsIn(const std::array<Vec<T>, N>& vectors) {
    if constexpr (padded) {
      to_stride<T>(lanes(vectors[0]), N, rows_.data());
    } else {
      for (std::size_t r = 0; r < N; ++r) rows_[r] = lanes(vectors[r]);
    }
  }

  const double* operator[](std::size_t r) const {
    if constexpr (padded) {
      return rows_.data() + r * P;
    } else {
      return rows_[r];
    }
  }

 private:
  static constexpr std::size_t P = stride_of<T>;
  static constexpr bool padded = P > lanes_of<T>;
  std::conditional_t<padded, std::array<double, N * P>, std::array<const double*, N>> rows_;
};

template <class T, class F, class... V, std::size_t... I>
void write_padded_rows(std::index_sequence<I...>, const F& f, V&... to) {
  constexpr std::size_t P = stride_of<T>;
  std::array<double, sizeof...(V) * P> rows;
  f((rows.data() + I * P)...);
  (from_stride<T>(rows.data() + I * P, 1, lanes(to)), ...);
}

// Calls f with one row of the attempt's stride for each of the vectors `to`
// and leaves what f wrote there in them: f writes their own lanes where the
// stride is theirs, and zero-padded rows copied out after it where it is
// longer. The vectors themselves never reach f, so that the compiler keeps
// them where it likes.
template <class T, class F, class... V>
void write_rows(const F& f, V&... to) {
  if constexpr (stride_of<T> == lanes_of<T>) {
    f(lanes(to)...);
  } else {
    write_padded_rows<T>(std::index_sequence_for<V...>{}, f, to...);
  }
}

// The powers q^1 .. q^7 of the step ratio q = dt / dt_last of a prediction,
// or none: before the first accepted step (dt_last 0) and when |q| is above
// gr15::max_prediction_ratio or not a number, the iteration starts from zero.
inline std::optional<std::array<double, 7>> prediction_powers(double dt_last, double dt) {
  if (dt_last == 0.0) return std::nullopt;
  const double q = dt / dt_last;
  if (!(std::isfinite(q) && std::fabs(q) <= gr15::max_prediction_ratio)) return std::nullopt;
  std::array<double, 7> out;
  double qm = q;
  for (std::size_t m = 0; m < 7; ++m) {
    out[m] = qm;
    qm *= q;
  }
  return out;
}

// The prediction of b and g for a step dt after the last accepted step of
// length dt_last and coefficients last_b (predict_lanes); zero when there is
// none. Only the iteration's starting guess depends on it.
template <class T>
void predict(const Coefficients<T>& last_b, double dt_last, double dt, Coefficients<T>& b, Coefficients<T>& g) {
  if (const auto q_powers = prediction_powers(dt_last, dt)) {
    constexpr std::size_t P = stride_of<T>;
    std::array<double, 7 * P> b_rows, g_rows;
    predict_lanes<P>(RowsIn<T, 7>(last_b)[0], *q_powers, b_rows.data(), g_rows.data());
    from_stride<T>(b_rows.data(), 7, lanes(b));
    from_stride<T>(g_rows.data(), 7, lanes(g));
  } else {
    b = Coefficients<T>{};
    g = Coefficients<T>{};
  }
}

// The largest component of a vector's values.
template <class T>
double largest_value(const Vec<T>& v) {
  return std::fmax(std::fmax(std::fabs(tavik::value_of(v[0])), std::fabs(tavik::value_of(v[1]))),
                   std::fabs(tavik::value_of(v[2])));
}

// The values of the seven rows of b (lanes 0, K and 2K of each row of P).
template <std::size_t P, std::size_t K>
std::array<std::array<double, 3>, 7> row_values(const double* b) {
  std::array<std::array<double, 3>, 7> out;
  for (std::size_t k = 0; k < 7; ++k)
    for (std::size_t c = 0; c < 3; ++c) out[k][c] = b[k * P + c * K];
  return out;
}

// Whether a pass that moved b's values from `before` to `after` moved the
// step's end position and velocity by less than a bound in every component:
// their terms of b at tau = 1 (advance_lanes) without the step's powers,
// sum db_k / ((k+2)(k+3)) against `x_bound` (dt^2 times it in position) and
// sum db_k / (k+2) against `v_bound` (|dt| times it in velocity). A change
// that is not a number is not less.
inline bool end_moved_below(const std::array<std::array<double, 3>, 7>& before,
                            const std::array<std::array<double, 3>, 7>& after, double x_bound, double v_bound) {
  static constexpr std::array<double, 7> x_weights = {1.0 / 6.0,  1.0 / 12.0, 1.0 / 20.0, 1.0 / 30.0,
                                                      1.0 / 42.0, 1.0 / 56.0, 1.0 / 72.0};
  static constexpr std::array<double, 7> v_weights = {1.0 / 2.0, 1.0 / 3.0, 1.0 / 4.0, 1.0 / 5.0,
                                                      1.0 / 6.0, 1.0 / 7.0, 1.0 / 8.0};
  bool below = true;
  for (std::size_t c = 0; c < 3; ++c) {
    double x = 0.0;
    double v = 0.0;
    for (std::size_t k = 0; k < 7; ++k) {
      const double moved = after[k][c] - before[k][c];
      x += moved * x_weights[k];
      v += moved * v_weights[k];
    }
    below = below && std::fabs(x) < x_bound && std::fabs(v) < v_bound;
  }
  return below;
}

// Half the error ratio above which a step is refused.
inline constexpr double refusal_screen = 0.5 * gr15::refusal_factor;

using step_common::failed;
using step_common::non_finite_force;
using step_common::values_finite;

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

  // The attempt works on its own b and g, in rows of lanes (gr15_detail's
  // note); the memory changes only once the attempt is decided, so that a
  // rejection leaves it exactly as it was.
  constexpr std::size_t L = lanes_of<T>;
  constexpr std::size_t P = stride_of<T>;
  constexpr std::size_t K = coefficients_of<T>;
  const RowsIn<T, 5> start({&x0, &v0, &a0, &mem.residual_x, &mem.residual_v});
  const double* const x_start = start[0];
  const double* const v_start = start[1];
  const double* const a_start = start[2];
  const double* const rx_start = start[3];
  const double* const rv_start = start[4];
  const double sigma = std::fmax(largest_value(a0), 1e-300);

  // Predictor-corrector iteration of a step of length `step` into b and g,
  // from the prediction of the last accepted step. Accelerations at the nodes
  // of this pass and the divided differences of the previous node give each
  // new g along the diagonal of the Newton table. It has converged once a
  // pass moves b6 by less than pc_tolerance of the start's acceleration, or
  // moves the step's end position and velocity by less than a rounding unit
  // of their largest components: a further pass, which moves them by a
  // fraction of what this one did, could change the step's end only below its
  // rounding. A failed force evaluation is returned.
  const std::uint64_t max_iterations = cfg.pc_max_iterations > 0 ? cfg.pc_max_iterations : 1;
  // The accelerations at nodes 1 .. 7 (node 0's is a0), the lanes past L zero.
  std::array<double, 8 * P> a_node;
  if constexpr (P > L) {
    for (std::size_t n = 1; n < 8; ++n)
      for (std::size_t i = L; i < P; ++i) a_node[n * P + i] = 0.0;
  }
  // Divided differences of node n at d[n % 2]; those of node n-1 at the other.
  std::array<std::array<double, 7 * P>, 2> d;
  Vec<T> x;
  Vec<T> v;
  // Inlined at both calls: a call would leave the step's own arithmetic slower.
  const auto iterate = [&](double step, double* b, double* g) __attribute__((always_inline))
      -> std::optional<IntegratorError> {
    if (const auto q_powers = prediction_powers(mem.dt_last, step)) {
      predict_lanes<P>(RowsIn<T, 7>(mem.b)[0], *q_powers, b, g);
    } else {
      std::fill_n(b, 7 * P, 0.0);
      std::fill_n(g, 7 * P, 0.0);
    }
    const double x_bound = std::numeric_limits<double>::epsilon() * largest_value(x0) / (step * step);
    const double v_bound = std::numeric_limits<double>::epsilon() * largest_value(v0) / std::fabs(step);
    double e_prev = std::numeric_limits<double>::infinity();
    for (std::uint64_t iteration = 0;; ++iteration) {
      const std::array<std::array<double, 3>, 7> before = row_values<P, K>(b);
      for (std::size_t n = 1; n < 8; ++n) {
        write_rows<T>([&](double* x_row, double* v_row) { substep_lanes<P>(n, step, x_start, v_start, a_start, b,
                                                                           x_row, v_row); },
                      x, v);
        auto a = context.acceleration(x, v, t0 + step * gr15::nodes[n]);
        if (!a) return IntegratorError{IntegratorError::ForceModel{force_model_message(a.error())}};
        ++mem.force_evaluations;
        std::memcpy(a_node.data() + n * P, lanes(*a), L * sizeof(double));
        absorb_lanes<P>(n, a_node.data() + n * P, n == 1 ? a_start : a_node.data() + (n - 1) * P, d[n % 2].data(),
                        d[(n - 1) % 2].data(), g, b);
      }
      const std::array<std::array<double, 3>, 7> after = row_values<P, K>(b);
      double e = 0.0;
      for (std::size_t c = 0; c < 3; ++c) e = std::fmax(e, std::fabs(after[6][c] - before[6][c]));
      e /= sigma;
      if (cfg.pc_tolerance > e) break;
      if (end_moved_below(before, after, x_bound, v_bound)) break;
      if (iteration >= 2 && e >= e_prev) break;
      if (iteration + 1 == max_iterations) {
        ++mem.pc_cap_hits;
        break;
      }
      e_prev = e;
    }
    return std::nullopt;
  };
  // The error ratio of a step's b6 to the start's acceleration, and whether
  // every component of b6 is a finite number.
  const auto estimate = [&](const double* b) {
    bool finite = true;
    double largest = 0.0;
    for (std::size_t c = 0; c < 3; ++c) {
      const double m = std::fabs(b[6 * P + c * K]);
      finite = finite && std::isfinite(m);
      largest = std::fmax(largest, m);
    }
    return std::pair{largest / sigma, finite};
  };

  std::array<double, 7 * P> b;
  std::array<double, 7 * P> g;
  if (auto failure = iterate(dt, b.data(), g.data())) return failed(state, std::move(*failure));

  // Advance by compensated sums, smallest terms first.
  Vec<T> x1;
  Vec<T> v1;
  Vec<T> residual_x;
  Vec<T> residual_v;
  write_rows<T>(
      [&](double* x_row, double* v_row, double* rx_row, double* rv_row) {
        advance_lanes<P>(dt, x_start, v_start, a_start, b.data(), rx_start, rv_start, x_row, v_row, rx_row, rv_row);
      },
      x1, v1, residual_x, residual_v);

  auto a_end = context.acceleration(x1, v1, t0 + dt);
  if (!a_end) {
    // The iteration's g is kept even when the step's end cannot be evaluated.
    from_stride<T>(g.data(), 7, lanes(mem.g));
    return failed(state, IntegratorError{IntegratorError::ForceModel{force_model_message(a_end.error())}});
  }
  ++mem.force_evaluations;
  const Vec<T>& a1 = *a_end;

  if (!(cfg.dt_min <= cfg.dt_max)) {
    internal_stop(fmt::format("GR15 settings: dt_min {} must not exceed dt_max {}", format_debug(cfg.dt_min),
                              format_debug(cfg.dt_max)));
  }

  const auto [ratio, finite_estimate] = estimate(b.data());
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
    std::array<double, 8> epochs;
    for (std::size_t n = 1; n < 8; ++n) epochs[n - 1] = t0 + dt * gr15::nodes[n];
    epochs[7] = t0 + dt;
    if (auto cause = non_finite_force(context, state, epochs, mem.force_evaluations))
      return failed(state, std::move(*cause));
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
  // An encounter floor guards only while it is no finer than the estimate's
  // rounding allows a pass to advance at: from a divisor above
  // gr15::guarding_divisor its steps (a millionth of the local period at
  // 1e6) are taken for what they are, steps whose estimate is its rounding,
  // counted at or below a sixteenth of a thousandth of that period, so that
  // a pass that cannot advance fails within a thousand of them instead of
  // crawling to the step limit.
  double rounding_step = cfg.dt_min;
  double divisor = 0.0;
  if (step_floor > cfg.dt_min) {
    rounding_step = 0.0;
    if constexpr (requires { context.system().encounter_divisor; }) {
      divisor = context.system().encounter_divisor;
      if (divisor > gr15::guarding_divisor) rounding_step = step_floor * divisor / gr15::guarding_divisor;
    }
  }
  const bool over_epsilon_at_min = err > 1.0 && abs_dt <= rounding_step;
  if (over_epsilon_at_min && mem.over_epsilon_at_min + 1 >= gr15::max_over_epsilon_at_min) {
    return failed(state, IntegratorError{IntegratorError::EstimateAtRounding{
                             dt, t0, cfg.epsilon, mem.over_epsilon_at_min + 1, rounding_step > cfg.dt_min ? divisor : 0.0}});
  }

  double growth = gr15::max_growth;
  if (ratio != 0.0) {
    // A step above the floor is refused where err^(-1/7) < 1 / max_growth,
    // err above max_growth^7; below half of that the root stays above 1.1 /
    // max_growth whatever pow's last bits, and is not taken.
    // At a floor coarser than the one chosen for the estimate's rounding the
    // same refusal fails the run where the estimate is the step's
    // truncation: no shorter step may follow (gr15::rounding_divisor).
    const bool coarse_floor = step_floor > cfg.dt_min && divisor > 0.0 && divisor < gr15::rounding_divisor;
    if ((abs_dt > floor || coarse_floor) && err >= refusal_screen) {
      const double f1 = std::pow(err, -1.0 / 7.0);
      if (f1 < 1.0 / gr15::max_growth) {
        if (abs_dt <= floor) {
          // NOTE: truncation and rounding are told apart by a step at the
          // floor that the default divisor sets here, which the run would
          // have taken: its estimate is the rounding's where this one is
          // too, and the truncation's seventh power of the length where this
          // one is the truncation. Neither the estimate's size nor a
          // seventh power taken from this step tells them apart: a step
          // across a fast pass's periapsis is far past the range where the
          // truncation follows that power. A step worse than that one by the
          // factor a step above the floor is refused for fails the run.
          const double default_step = std::fmax(step_floor * (divisor / gr15::rounding_divisor), cfg.dt_min);
          if (!(default_step < abs_dt)) {
            // The step is no longer than the default's floor: accepted as
            // there, unless that floor is no number of days at all.
            if (!std::isfinite(default_step))
              return failed(state, IntegratorError{IntegratorError::FloorTooCoarse{dt, t0, cfg.epsilon, err, divisor}});
          } else {
            std::array<double, 7 * P> b_trial;
            std::array<double, 7 * P> g_trial;
            if (auto failure = iterate(std::copysign(default_step, dt), b_trial.data(), g_trial.data()))
              return failed(state, std::move(*failure));
            const double trial_err = std::fmax(estimate(b_trial.data()).first / cfg.epsilon, 1.0);
            if (!(err < gr15::refusal_factor * trial_err))
              return failed(state, IntegratorError{IntegratorError::FloorTooCoarse{dt, t0, cfg.epsilon, err, divisor}});
          }
        } else {
          const double candidate = std::fmin(std::fmax(abs_dt * f1, floor), cfg.dt_max);
          return reject(std::isfinite(candidate) && candidate > 0.0 ? candidate : floor);
        }
      }
    }
    growth = std::fmin(std::pow(err, -cfg.pi_alpha) * std::pow(mem.err_last, cfg.pi_beta), gr15::max_growth);
  }

  // Accept.
  const double next = std::fmin(std::fmax(abs_dt * growth, floor), cfg.dt_max);
  from_stride<T>(b.data(), 7, lanes(mem.b));
  from_stride<T>(g.data(), 7, lanes(mem.g));
  mem.residual_x0 = mem.residual_x;
  mem.residual_v0 = mem.residual_v;
  mem.residual_x = residual_x;
  mem.residual_v = residual_v;
  mem.dt_last = dt;
  mem.last_dense = Gr15StepStart<T>{t0, x0, v0, a0};
  mem.err_last = err;
  if (over_epsilon_at_min) {
    ++mem.over_epsilon_at_min;
  } else if (abs_dt > gr15::recovered_steps_of_min * rounding_step) {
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
