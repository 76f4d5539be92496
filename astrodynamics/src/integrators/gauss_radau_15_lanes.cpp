/*
 * Does the arithmetic of a Gauss-Radau step on flat rows of doubles, L lanes to a row, with no
 * lane depending on another. Each entry point packs its pointers into a functor, and on_lanes runs
 * that over the row in vector-sized pieces. substep_lanes evaluates the state at a node,
 * absorb_lanes folds the acceleration found there into d, g and b, advance_lanes forms the end
 * state, and predict_lanes derives starting b and g from earlier b. Row k of a table starts at k *
 * L. b and g must describe the same polynomial throughout, because absorb_lanes corrects b only by
 * the change in g.
 */
#include "core/vector_lanes.hpp"
#include "integrators/gauss_radau_15_detail.hpp"

#include <cstring>
#include <type_traits>

namespace vornalis {

namespace gr15_detail {

namespace {

// Runs f on the L lanes of a row, rows lying at any multiple of 8 bytes
// (core/vector_lanes.hpp): vectors of V as far as they go, then a pair, then a
// single lane.
template <std::size_t L, class F>
struct OverLanes {
  template <class V>
  [[gnu::always_inline]] static void run(const F& f) {
    constexpr std::size_t w = sizeof(V) / sizeof(double);
    std::size_t i = 0;
#pragma GCC unroll 8
    // With four-double vectors and L = 7 this covers lanes 0 to 3, the pair below takes 4 and 5,
    // and the single lane takes 6. One pair and one single cover a remainder of up to three lanes.
    for (; i + w <= L; i += w) f.template operator()<V>(i);
    if constexpr (w > 2) {
      if (i + 2 <= L) {
        f.template operator()<LanePair>(i);
        i += 2;
      }
    }
    if (i < L) f.template operator()<double>(i);
  }
};

template <std::size_t L, class F>
void on_lanes(const F& f) {
  on_lane_path<OverLanes<L, F>>(f);
}

// Evaluates the position and velocity series by Horner's rule, from b6 inward. With all b zero it
// reduces to constant acceleration: x0 = 1, v0 = 2, a0 = 4 and dt_h = 0.5 give x = 1 + (2 + 4 *
// 0.25) * 0.5 = 2.5 and v = 2 + 4 * 0.5 = 4.
template <std::size_t L>
struct Substep {
  const double* x0;
  const double* v0;
  const double* a0;
  const double* b;
  double* x;
  double* v;
  const NodeFactors& f;
  // Time from the start of the step to the node, not the whole step.
  double dt_h;

  template <class V>
  [[gnu::always_inline]] void operator()(std::size_t i) const {
    V b0, b1, b2, b3, b4, b5, b6, a, u, x_start;
    load_lanes(b0, b + i);
    load_lanes(b1, b + L + i);
    load_lanes(b2, b + 2 * L + i);
    load_lanes(b3, b + 3 * L + i);
    load_lanes(b4, b + 4 * L + i);
    load_lanes(b5, b + 5 * L + i);
    load_lanes(b6, b + 6 * L + i);
    load_lanes(a, a0 + i);
    load_lanes(u, v0 + i);
    load_lanes(x_start, x0 + i);
    V t = b5 + b6 * f.x[0];
    t = b4 + t * f.x[1];
    t = b3 + t * f.x[2];
    t = b2 + t * f.x[3];
    t = b1 + t * f.x[4];
    t = b0 + t * f.x[5];
    t = a + t * f.x[6];
    t = u + t * (dt_h / 2.0);
    store_lanes(x + i, V(x_start + t * dt_h));
    t = b5 + b6 * f.v[0];
    t = b4 + t * f.v[1];
    t = b3 + t * f.v[2];
    t = b2 + t * f.v[3];
    t = b1 + t * f.v[4];
    t = b0 + t * f.v[5];
    t = a + t * f.v[6];
    store_lanes(v + i, V(u + t * dt_h));
  }
};

// Extends the difference table by node n. Row 0 of d comes from the two accelerations, and row j
// from row j - 1 less the same row of the previous node's table. For n = 3 it writes rows 0 to 2
// and reads rows 0 and 1 of d_prev; for n = 1 it does not read d_prev.
template <std::size_t L, std::size_t n>
struct Absorb {
  const double* a;
  const double* a_prev;
  double* d;
  const double* d_prev;
  double* g;
  double* b;

  template <class V>
  [[gnu::always_inline]] void operator()(std::size_t i) const {
    V now, before;
    load_lanes(now, a + i);
    load_lanes(before, a_prev + i);
    V dj = (now - before) * gr15::reciprocal_difference(n, n - 1);
    store_lanes(d + i, dj);
#pragma GCC unroll 8
    for (std::size_t j = 1; j < n; ++j) {
      load_lanes(before, d_prev + (j - 1) * L + i);
      dj = (dj - before) * gr15::reciprocal_difference(n, n - 1 - j);
      store_lanes(d + j * L + i, dj);
    }
    // The last difference is the new g row n - 1. Its old value has to be read before the store,
    // since only the change is spread over b rows 0 to n - 1; a mismatch between b and g on entry
    // would therefore persist.
    double* const gn = g + (n - 1) * L + i;
    load_lanes(before, gn);
    const V delta = dj - before;
    store_lanes(gn, dj);
#pragma GCC unroll 8
    for (std::size_t j = 1; j <= n; ++j) {
      double* const bj = b + (j - 1) * L + i;
      load_lanes(before, bj);
      store_lanes(bj, V(before + delta * gr15::c(n, j)));
    }
  }
};

template <std::size_t L>
struct Predict {
  const double* last_b;
  const std::array<double, 7>& q_powers;
  double* b;
  double* g;

  template <class V>
  [[gnu::always_inline]] void operator()(std::size_t i) const {
    // All seven rows are loaded before the first store, so b may be the same array as last_b.
    std::array<V, 7> last;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 7; ++k) load_lanes(last[k], last_b + k * L + i);
    std::array<V, 7> bm;
#pragma GCC unroll 8
    for (std::size_t m = 1; m <= 7; ++m) {
      V sum = last[6] * binomials[6][m - 1];
  #pragma GCC unroll 8
      // The index is signed because for m = 1 the loop ends by reaching -1, which an unsigned
      // index could not do. For m = 7 it does not run and only last[6] contributes.
      for (std::ptrdiff_t k = 5; k >= std::ptrdiff_t(m) - 1; --k) sum = sum + last[k] * binomials[k][m - 1];
      bm[m - 1] = sum * q_powers[m - 1];
      store_lanes(b + (m - 1) * L + i, bm[m - 1]);
    }
    std::array<V, 7> gk;
    // Inverts the g to b relation that Absorb applies. Row 6 of b depends on g row 6 alone, so the
    // solution starts there, and each lower row subtracts the g rows already found above it.
    gk[6] = bm[6];
#pragma GCC unroll 8
    for (std::ptrdiff_t k = 5; k >= 0; --k) {
      V sum = gk[k + 1] * gr15::c(k + 2, k + 1);
  #pragma GCC unroll 8
      for (std::ptrdiff_t j = k + 2; j < 7; ++j) sum = sum + gk[j] * gr15::c(j + 1, k + 1);
      gk[k] = bm[k] - sum;
    }
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 7; ++k) store_lanes(g + k * L + i, gk[k]);
  }
};

// Kahan summation: eps holds what rounding added in excess, and the next term is reduced by it.
// Adding 1e-16 twice to 1 leaves 1 and eps = -1e-16 the first time, then adds 2e-16 and moves the
// sum. Algebraic simplification would turn eps into zero, so the order of operations must stay.
template <class V>
[[gnu::always_inline]] inline void compensated_add(V& x, V& eps, const V& term) {
  const V y = term - eps;
  const V s = x + y;
  eps = (s - x) - y;
  x = s;
}

template <std::size_t L>
struct Advance {
  double dt;
  const double* x0;
  const double* v0;
  const double* a0;
  const double* b;
  // Rounding carries of position and velocity from the previous step; rx and rv receive the new
  // ones, to be passed in again next time.
  const double* rx0;
  const double* rv0;
  double* x;
  double* v;
  double* rx;
  double* rv;

  template <class V>
  [[gnu::always_inline]] void operator()(std::size_t i) const {
    // Integrating the b row k term, of power k + 1, gives the velocity divisor k + 2 and the
    // position divisor (k + 2)(k + 3): row 2 has 4 and 20.
    static constexpr std::array<double, 7> x_divisors = {6.0, 12.0, 20.0, 30.0, 42.0, 56.0, 72.0};
    static constexpr std::array<double, 7> v_divisors = {2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0};
    const double dt2 = dt * dt;
    V bk[7], a, u, sum, eps;
#pragma GCC unroll 8
    for (std::size_t k = 0; k < 7; ++k) load_lanes(bk[k], b + k * L + i);
    load_lanes(a, a0 + i);
    load_lanes(u, v0 + i);
    load_lanes(sum, x0 + i);
    load_lanes(eps, rx0 + i);
#pragma GCC unroll 8
    for (std::ptrdiff_t k = 6; k >= 0; --k) compensated_add(sum, eps, V(bk[k] * (dt2 / x_divisors[k])));
    compensated_add(sum, eps, V(a * (dt2 / 2.0)));
    compensated_add(sum, eps, V(u * dt));
    store_lanes(x + i, sum);
    store_lanes(rx + i, eps);
    sum = u;
    load_lanes(eps, rv0 + i);
#pragma GCC unroll 8
    for (std::ptrdiff_t k = 6; k >= 0; --k) compensated_add(sum, eps, V(bk[k] * (dt / v_divisors[k])));
    compensated_add(sum, eps, V(a * dt));
    store_lanes(v + i, sum);
    store_lanes(rv + i, eps);
  }
};

template <std::size_t L, std::size_t n>
void absorb_at(const double* a, const double* a_prev, double* d, const double* d_prev, double* g, double* b) {
  on_lanes<L>(Absorb<L, n>{a, a_prev, d, d_prev, g, b});
}

}  // namespace

template <std::size_t L>
void substep_lanes(std::size_t n, double dt, const double* x0, const double* v0, const double* a0, const double* b,
                   double* x, double* v) {
  on_lanes<L>(Substep<L>{x0, v0, a0, b, x, v, node_factors[n], dt * gr15::nodes[n]});
}

template <std::size_t L>
void absorb_lanes(std::size_t n, const double* a, const double* a_prev, double* d, const double* d_prev, double* g,
                  double* b) {
  // Turns the runtime node number into a constant so that the loops in Absorb have fixed bounds.
  // Any value outside 1 to 6 runs the n = 7 kernel.
  switch (n) {
    case 1: return absorb_at<L, 1>(a, a_prev, d, d_prev, g, b);
    case 2: return absorb_at<L, 2>(a, a_prev, d, d_prev, g, b);
    case 3: return absorb_at<L, 3>(a, a_prev, d, d_prev, g, b);
    case 4: return absorb_at<L, 4>(a, a_prev, d, d_prev, g, b);
    case 5: return absorb_at<L, 5>(a, a_prev, d, d_prev, g, b);
    case 6: return absorb_at<L, 6>(a, a_prev, d, d_prev, g, b);
    default: return absorb_at<L, 7>(a, a_prev, d, d_prev, g, b);
  }
}

template <std::size_t L>
void predict_lanes(const double* last_b, const std::array<double, 7>& q_powers, double* b, double* g) {
  on_lanes<L>(Predict<L>{last_b, q_powers, b, g});
}

template <std::size_t L>
void advance_lanes(double dt, const double* x0, const double* v0, const double* a0, const double* b,
                   const double* rx0, const double* rv0, double* x, double* v, double* rx, double* rv) {
  on_lanes<L>(Advance<L>{dt, x0, v0, a0, b, rx0, rv0, x, v, rx, rv});
}

// The kernels are keyed by stride, not by scalar, so two listed scalars of equal stride would
// instantiate the same function twice, which C++ does not allow.
#define VORNALIS_GR15_LANES_INSTANTIATE(T)                                                                    \
  template void substep_lanes<stride_of<T>>(std::size_t, double, const double*, const double*, const double*, \
                                           const double*, double*, double*);                                  \
  template void absorb_lanes<stride_of<T>>(std::size_t, const double*, const double*, double*, const double*, \
                                          double*, double*);                                                  \
  template void predict_lanes<stride_of<T>>(const double*, const std::array<double, 7>&, double*, double*);   \
  template void advance_lanes<stride_of<T>>(double, const double*, const double*, const double*,              \
                                           const double*, const double*, const double*, double*, double*,    \
                                           double*, double*);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_GR15_LANES_INSTANTIATE)
#undef VORNALIS_GR15_LANES_INSTANTIATE

}  // namespace gr15_detail

}  // namespace vornalis
