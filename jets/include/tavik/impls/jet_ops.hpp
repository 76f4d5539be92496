// Jet arithmetic: sums, products and quotients order by order. The loops visit
// i >= j >= k, so each packed Hessian and third entry is written once, in
// storage order.
#pragma once

#include <cstddef>

#include "tavik/jets.hpp"

namespace tavik {

// Differentiation is linear, so value, gradient, Hessian and third block add entry by entry, and
// one loop over the flat array serves each order.
template <int O, int N>
constexpr Jet<O, N> add(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  Jet<O, N> r;
  for (std::size_t m = 0; m < r.coeff.size(); ++m) r.coeff[m] = a.coeff[m] + b.coeff[m];
  return r;
}

// A plain number minus a jet also comes here, as a constant jet minus a, which flips the sign of
// the derivatives.
template <int O, int N>
constexpr Jet<O, N> sub(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  Jet<O, N> r;
  for (std::size_t m = 0; m < r.coeff.size(); ++m) r.coeff[m] = a.coeff[m] - b.coeff[m];
  return r;
}

// Flips the sign bit of every coefficient: a zero becomes -0.0.
template <int O, int N>
constexpr Jet<O, N> neg(const Jet<O, N>& a) noexcept {
  Jet<O, N> r;
  for (std::size_t m = 0; m < r.coeff.size(); ++m) r.coeff[m] = -a.coeff[m];
  return r;
}

// A constant factor has zero derivatives, so the cross terms of mul vanish and one multiplication
// per coefficient is enough.
template <int O, int N>
constexpr Jet<O, N> scale(const Jet<O, N>& a, double c) noexcept {
  Jet<O, N> r;
  for (std::size_t m = 0; m < r.coeff.size(); ++m) r.coeff[m] = a.coeff[m] * c;
  return r;
}

// Divides each coefficient directly, since multiplying by 1 / c would round twice. A zero c is not
// caught and gives infinities or NaN.
template <int O, int N>
constexpr Jet<O, N> divide_by_constant(const Jet<O, N>& a, double c) noexcept {
  Jet<O, N> r;
  for (std::size_t m = 0; m < r.coeff.size(); ++m) r.coeff[m] = a.coeff[m] / c;
  return r;
}

// A constant shifts the value alone, so the derivatives are copied unchanged.
template <int O, int N>
constexpr Jet<O, N> add_constant(const Jet<O, N>& a, double c) noexcept {
  Jet<O, N> r = a;
  r.coeff[0] = a.coeff[0] + c;
  return r;
}

template <int O, int N>
constexpr Jet<O, N> sub_constant(const Jet<O, N>& a, double c) noexcept {
  Jet<O, N> r = a;
  r.coeff[0] = a.coeff[0] - c;
  return r;
}

// Product rule on plain partial derivatives, hence no factorial weights. The result is built in
// its own jet, so a and b may be the same object, as in x *= x.
template <int O, int N>
constexpr Jet<O, N> mul(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  using J = Jet<O, N>;
  J r;
  const double a0 = a.coeff[0];
  const double b0 = b.coeff[0];
  const double* ga = a.coeff.data() + J::gradient_offset;
  const double* gb = b.coeff.data() + J::gradient_offset;
  r.coeff[0] = a0 * b0;
  for (std::size_t i = 0; i < std::size_t(N); ++i) r.coeff[J::gradient_offset + i] = b0 * ga[i] + a0 * gb[i];
  if constexpr (O >= 2) {
    const double* ha = a.coeff.data() + J::hessian_offset;
    const double* hb = b.coeff.data() + J::hessian_offset;
    double* hr = r.coeff.data() + J::hessian_offset;
    std::size_t ij = 0;
    // For x * x at x = 3 with N = 1 the value is 9, the gradient 3 + 3 = 6 and this entry 0 + 0 +
    // 1 + 1 = 2.
    for (std::size_t i = 0; i < std::size_t(N); ++i)
      for (std::size_t j = 0; j <= i; ++j, ++ij)
        hr[ij] = a0 * hb[ij] + b0 * ha[ij] + ga[i] * gb[j] + ga[j] * gb[i];
  }
  if constexpr (O >= 3) {
    const double* ha = a.coeff.data() + J::hessian_offset;
    const double* hb = b.coeff.data() + J::hessian_offset;
    const double* ta = a.coeff.data() + J::third_offset;
    const double* tb = b.coeff.data() + J::third_offset;
    double* tr = r.coeff.data() + J::third_offset;
    std::size_t ijk = 0;
    for (std::size_t i = 0; i < std::size_t(N); ++i) {
      const std::size_t i0 = i * (i + 1) / 2;
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t j0 = j * (j + 1) / 2;
        for (std::size_t k = 0; k <= j; ++k, ++ijk) {
          // With i >= j >= k the packed Hessian positions need no sorting: (2, 1, 0) has i0 = 3
          // and j0 = 1, giving jk = 1, ik = 3 and ij = 4.
          const std::size_t jk = j0 + k, ik = i0 + k, ij = i0 + j;
          tr[ijk] = a0 * tb[ijk] + b0 * ta[ijk] + ga[i] * hb[jk] + ga[j] * hb[ik] + ga[k] * hb[ij] +
                    gb[i] * ha[jk] + gb[j] * ha[ik] + gb[k] * ha[ij];
        }
      }
    }
  }
  return r;
}

// Solved order by order from q * b = a with the quotient's lower orders; no
// reciprocal jet is formed.
template <int O, int N>
constexpr Jet<O, N> div(const Jet<O, N>& a, const Jet<O, N>& b) noexcept {
  using J = Jet<O, N>;
  J q;
  const double b0 = b.coeff[0];
  // A zero b0 is not checked; it yields infinities or NaN that spread into the derivatives.
  const double q0 = a.coeff[0] / b0;
  const double* ga = a.coeff.data() + J::gradient_offset;
  const double* gb = b.coeff.data() + J::gradient_offset;
  double* gq = q.coeff.data() + J::gradient_offset;
  q.coeff[0] = q0;
  // From a' = q' * b0 + q0 * b', solved for q'. The Hessian step reads gq, so this loop has to
  // finish first.
  for (std::size_t i = 0; i < std::size_t(N); ++i) gq[i] = (ga[i] - q0 * gb[i]) / b0;
  if constexpr (O >= 2) {
    const double* ha = a.coeff.data() + J::hessian_offset;
    const double* hb = b.coeff.data() + J::hessian_offset;
    double* hq = q.coeff.data() + J::hessian_offset;
    std::size_t ij = 0;
    for (std::size_t i = 0; i < std::size_t(N); ++i)
      for (std::size_t j = 0; j <= i; ++j, ++ij)
        hq[ij] = (ha[ij] - q0 * hb[ij] - gq[i] * gb[j] - gq[j] * gb[i]) / b0;
  }
  // Needs the complete gq and hq from above. For 1 / x at x = 2, q0 = 0.5, gq = -0.25 and hq =
  // 0.25, so the third derivative is -3 * 0.25 / 2 = -0.375.
  if constexpr (O >= 3) {
    const double* hb = b.coeff.data() + J::hessian_offset;
    const double* hq = q.coeff.data() + J::hessian_offset;
    const double* ta = a.coeff.data() + J::third_offset;
    const double* tb = b.coeff.data() + J::third_offset;
    double* tq = q.coeff.data() + J::third_offset;
    std::size_t ijk = 0;
    for (std::size_t i = 0; i < std::size_t(N); ++i) {
      const std::size_t i0 = i * (i + 1) / 2;
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t j0 = j * (j + 1) / 2;
        for (std::size_t k = 0; k <= j; ++k, ++ijk) {
          const std::size_t jk = j0 + k, ik = i0 + k, ij = i0 + j;
          tq[ijk] = (ta[ijk] - q0 * tb[ijk] - gq[i] * hb[jk] - gq[j] * hb[ik] - gq[k] * hb[ij] -
                     hq[ij] * gb[k] - hq[ik] * gb[j] - hq[jk] * gb[i]) /
                    b0;
        }
      }
    }
  }
  return q;
}

}  // namespace tavik
