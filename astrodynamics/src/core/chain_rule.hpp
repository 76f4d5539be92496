// A 3 x 3 Jacobian carried to the variables of first-order jets: the force
// model's terms take their Jacobians in the position (and the velocity) in
// plain numbers, and apply them once to the jets' derivatives.
#pragma once

#include <cstddef>

#include "core/vector_lanes.hpp"

namespace vornalis {

// Adds to row k of `out` sum_m jx[3 k + m] dr_m (+ jv[3 k + m] dv_m with
// kVelocity), for the three rows of a first-order jet triple laid out one
// after the other (n + 1 numbers a jet, the derivatives after the value; `out`,
// `dr` and `dv` point at the first jet's derivatives): one sum per variable,
// from the row's own derivative, with the terms in the order of m. A variable
// is a lane: every lane width gives each derivative the same operations and
// bits. Without kVelocity, `jv` and `dv` are not read.
template <std::size_t n, bool kVelocity>
struct ChainRuleKernel {
  // One chunk: the variables of one V at offset j of row k.
  template <class V>
  [[gnu::always_inline]] static void chunk(const double* a, const double* b, const double* dr, const double* dv,
                                           std::size_t j, double* o) {
    constexpr std::size_t stride = n + 1;
    V sum, x, y;
    load_lanes(sum, o + j);
    for (std::size_t m = 0; m < 3; ++m) {
      load_lanes(x, dr + j + stride * m);
      if constexpr (kVelocity) {
        load_lanes(y, dv + j + stride * m);
        sum = sum + (a[m] * x + b[m] * y);
      } else {
        sum = sum + a[m] * x;
      }
    }
    store_lanes(o + j, sum);
  }

  template <class V>
  [[gnu::always_inline]] static void run(const double* jx, const double* jv, const double* dr, const double* dv,
                                         double* out) {
    constexpr std::size_t stride = n + 1;
    constexpr std::size_t width = sizeof(V) / sizeof(double);
    for (std::size_t k = 0; k < 3; ++k) {
      const double* a = jx + 3 * k;
      const double* b = kVelocity ? jv + 3 * k : nullptr;
      double* o = out + stride * k;
      std::size_t j = 0;
      for (; j + width <= n; j += width) chunk<V>(a, b, dr, dv, j, o);
      if constexpr (width > 2 && n % width >= 2) {
        chunk<LanePair>(a, b, dr, dv, j, o);
        j += 2;
      }
      if constexpr (width > 1 && n % 2 == 1) chunk<double>(a, b, dr, dv, j, o);
    }
  }
};

template <std::size_t n, bool kVelocity>
[[gnu::always_inline]] inline void chain_rule(const double* jx, const double* jv, const double* dr, const double* dv,
                                              double* out) {
  on_lane_path<ChainRuleKernel<n, kVelocity>>(jx, jv, dr, dv, out);
}

}  // namespace vornalis
