// Truncated multivariate Taylor jets for forward-mode differentiation.
//
// A jet of order 1 to 3 in N variables holds the value of a quantity with its
// full partial derivatives up to that order: gradient, packed Hessian and
// packed third-derivative block (not divided by 2! or 3!). Jets are fixed-size
// values; every operation is inlined arithmetic on arrays with no allocation.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "tavik/impls/jet_traits.hpp"

namespace tavik {

template <int Order, int N>
struct Jet {
  static_assert(Order >= 1 && Order <= 3, "jets carry derivatives of order 1 to 3");
  static_assert(N >= 1, "a jet needs at least one variable");

  static constexpr int order = Order;
  static constexpr int n_vars = N;
  static constexpr std::size_t n_hessian = Order >= 2 ? std::size_t(N) * (N + 1) / 2 : 0;
  static constexpr std::size_t n_third = Order >= 3 ? std::size_t(N) * (N + 1) * (N + 2) / 6 : 0;
  static constexpr std::size_t n_coefficients = 1 + std::size_t(N) + n_hessian + n_third;

  // Memory layout: value, gradient, packed Hessian, packed third block.
  static constexpr std::size_t gradient_offset = 1;
  static constexpr std::size_t hessian_offset = 1 + std::size_t(N);
  static constexpr std::size_t third_offset = hessian_offset + n_hessian;

  std::array<double, n_coefficients> coeff{};

  constexpr Jet() noexcept = default;
  // NOTE: implicit on purpose: wherever generic code mixes a plain number with
  // a jet, the number acts as a constant jet.
  constexpr Jet(double c) noexcept { coeff[0] = c; }  // NOLINT(google-explicit-constructor)

  static constexpr Jet constant(double c) noexcept { return Jet(c); }

  static constexpr Jet variable(double x, std::size_t i) {
    if (i >= std::size_t(N)) detail::index_fault("jet variable index out of range");
    Jet r(x);
    r.coeff[gradient_offset + i] = 1.0;
    return r;
  }

  constexpr double value() const noexcept { return coeff[0]; }

  constexpr std::span<const double, std::size_t(N)> gradient() const noexcept {
    return std::span<const double, std::size_t(N)>(coeff.data() + gradient_offset, std::size_t(N));
  }
  constexpr double gradient(std::size_t i) const {
    if (i >= std::size_t(N)) detail::index_fault("jet gradient index out of range");
    return coeff[gradient_offset + i];
  }

  constexpr double hessian(std::size_t i, std::size_t j) const
    requires(Order >= 2)
  {
    if (i >= std::size_t(N) || j >= std::size_t(N)) detail::index_fault("jet Hessian index out of range");
    return coeff[hessian_offset + packed_hessian_index(i, j)];
  }

  constexpr double third(std::size_t i, std::size_t j, std::size_t k) const
    requires(Order >= 3)
  {
    if (i >= std::size_t(N) || j >= std::size_t(N) || k >= std::size_t(N))
      detail::index_fault("jet third-derivative index out of range");
    return coeff[third_offset + packed_third_index(i, j, k)];
  }

  // Raw views for code that seeds or reads whole blocks (tensor assembly).
  constexpr double* gradient_data() noexcept { return coeff.data() + gradient_offset; }
  constexpr const double* gradient_data() const noexcept { return coeff.data() + gradient_offset; }
  constexpr double* hessian_data() noexcept requires(Order >= 2) { return coeff.data() + hessian_offset; }
  constexpr const double* hessian_data() const noexcept requires(Order >= 2) {
    return coeff.data() + hessian_offset;
  }
  constexpr double* third_data() noexcept requires(Order >= 3) { return coeff.data() + third_offset; }
  constexpr const double* third_data() const noexcept requires(Order >= 3) {
    return coeff.data() + third_offset;
  }

  // Operators are hidden friends so that a plain number converts to a constant
  // jet where no cheaper mixed form exists.
  friend constexpr Jet operator+(const Jet& a) noexcept { return a; }
  friend constexpr Jet operator-(const Jet& a) noexcept { return neg(a); }
  friend constexpr Jet operator+(const Jet& a, const Jet& b) noexcept { return add(a, b); }
  friend constexpr Jet operator-(const Jet& a, const Jet& b) noexcept { return sub(a, b); }
  friend constexpr Jet operator*(const Jet& a, const Jet& b) noexcept { return mul(a, b); }
  friend constexpr Jet operator/(const Jet& a, const Jet& b) noexcept { return div(a, b); }
  friend constexpr Jet operator+(const Jet& a, double c) noexcept { return add_constant(a, c); }
  friend constexpr Jet operator+(double c, const Jet& a) noexcept { return add_constant(a, c); }
  friend constexpr Jet operator-(const Jet& a, double c) noexcept { return sub_constant(a, c); }
  friend constexpr Jet operator-(double c, const Jet& a) noexcept { return sub(Jet(c), a); }
  friend constexpr Jet operator*(const Jet& a, double c) noexcept { return scale(a, c); }
  friend constexpr Jet operator*(double c, const Jet& a) noexcept { return scale(a, c); }
  friend constexpr Jet operator/(const Jet& a, double c) noexcept { return divide_by_constant(a, c); }
  friend constexpr Jet operator/(double c, const Jet& a) noexcept { return div(Jet(c), a); }

  constexpr Jet& operator+=(const Jet& b) noexcept { return *this = add(*this, b); }
  constexpr Jet& operator-=(const Jet& b) noexcept { return *this = sub(*this, b); }
  constexpr Jet& operator*=(const Jet& b) noexcept { return *this = mul(*this, b); }
  constexpr Jet& operator/=(const Jet& b) noexcept { return *this = div(*this, b); }
  constexpr Jet& operator+=(double c) noexcept { coeff[0] += c; return *this; }
  constexpr Jet& operator-=(double c) noexcept { coeff[0] -= c; return *this; }
  constexpr Jet& operator*=(double c) noexcept { return *this = scale(*this, c); }
  constexpr Jet& operator/=(double c) noexcept { return *this = divide_by_constant(*this, c); }

  // Ordering and branch conditions of generic code look at the values only.
  friend constexpr bool operator==(const Jet& a, const Jet& b) noexcept { return a.coeff[0] == b.coeff[0]; }
  friend constexpr bool operator==(const Jet& a, double c) noexcept { return a.coeff[0] == c; }
  friend constexpr bool operator<(const Jet& a, const Jet& b) noexcept { return a.coeff[0] < b.coeff[0]; }
  friend constexpr bool operator<(const Jet& a, double c) noexcept { return a.coeff[0] < c; }
  friend constexpr bool operator<(double c, const Jet& a) noexcept { return c < a.coeff[0]; }
  friend constexpr bool operator>(const Jet& a, const Jet& b) noexcept { return a.coeff[0] > b.coeff[0]; }
  friend constexpr bool operator>(const Jet& a, double c) noexcept { return a.coeff[0] > c; }
  friend constexpr bool operator>(double c, const Jet& a) noexcept { return c > a.coeff[0]; }
  friend constexpr bool operator<=(const Jet& a, const Jet& b) noexcept { return a.coeff[0] <= b.coeff[0]; }
  friend constexpr bool operator<=(const Jet& a, double c) noexcept { return a.coeff[0] <= c; }
  friend constexpr bool operator<=(double c, const Jet& a) noexcept { return c <= a.coeff[0]; }
  friend constexpr bool operator>=(const Jet& a, const Jet& b) noexcept { return a.coeff[0] >= b.coeff[0]; }
  friend constexpr bool operator>=(const Jet& a, double c) noexcept { return a.coeff[0] >= c; }
  friend constexpr bool operator>=(double c, const Jet& a) noexcept { return c >= a.coeff[0]; }
};

template <int N>
using Jet1 = Jet<1, N>;
template <int N>
using Jet2 = Jet<2, N>;
template <int N>
using Jet3 = Jet<3, N>;

// The value part of any scalar: the number itself, or a jet's value.
constexpr double value_of(double x) noexcept { return x; }
template <int Order, int N>
constexpr double value_of(const Jet<Order, N>& x) noexcept {
  return x.value();
}

// Generic constructors: for T = double these are the plain number.
template <Scalar T>
constexpr T constant(double c) noexcept {
  return T(c);
}
template <Scalar T>
constexpr T variable(double x, std::size_t i) {
  if constexpr (is_jet_v<T>) {
    return T::variable(x, i);
  } else {
    (void)i;
    return x;
  }
}

}  // namespace tavik

#include "tavik/impls/jet_ops.hpp"
#include "tavik/impls/jet_math.hpp"
