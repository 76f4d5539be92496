// Elementary functions of plain numbers and jets. On a jet the math library is
// called on the value only; the derivatives follow from the composition rule
// (Faa di Bruno to third order) with the function's derivative factors.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <utility>

#include "tavik/jets.hpp"

namespace tavik {

// w = f(u) from f0 = f(u0) and the derivative factors f1 = f'(u0), f2, f3; only
// the factors up to the jet's order are read.
template <int O, int N>
constexpr Jet<O, N> compose(const Jet<O, N>& u, double f0, double f1, double f2 = 0.0, double f3 = 0.0) noexcept {
  using J = Jet<O, N>;
  J w;
  const double* g = u.coeff.data() + J::gradient_offset;
  w.coeff[0] = f0;
  for (std::size_t i = 0; i < std::size_t(N); ++i) w.coeff[J::gradient_offset + i] = f1 * g[i];
  if constexpr (O >= 2) {
    const double* h = u.coeff.data() + J::hessian_offset;
    double* hw = w.coeff.data() + J::hessian_offset;
    std::size_t ij = 0;
    for (std::size_t i = 0; i < std::size_t(N); ++i)
      for (std::size_t j = 0; j <= i; ++j, ++ij) hw[ij] = f2 * g[i] * g[j] + f1 * h[ij];
  }
  if constexpr (O >= 3) {
    const double* h = u.coeff.data() + J::hessian_offset;
    const double* t = u.coeff.data() + J::third_offset;
    double* tw = w.coeff.data() + J::third_offset;
    std::size_t ijk = 0;
    for (std::size_t i = 0; i < std::size_t(N); ++i) {
      const std::size_t i0 = i * (i + 1) / 2;
      for (std::size_t j = 0; j <= i; ++j) {
        const std::size_t j0 = j * (j + 1) / 2;
        for (std::size_t k = 0; k <= j; ++k, ++ijk) {
          const std::size_t jk = j0 + k, ik = i0 + k, ij = i0 + j;
          tw[ijk] = f3 * g[i] * g[j] * g[k] + f2 * (h[ij] * g[k] + h[ik] * g[j] + h[jk] * g[i]) + f1 * t[ijk];
        }
      }
    }
  }
  return w;
}

// ---- plain numbers: the math library, under the names generic code uses ----

inline double sqrt(double x) noexcept { return std::sqrt(x); }
inline double powf(double x, double p) noexcept { return std::pow(x, p); }
inline double sin(double x) noexcept { return std::sin(x); }
inline double cos(double x) noexcept { return std::cos(x); }
inline double tan(double x) noexcept { return std::tan(x); }
inline double sinh(double x) noexcept { return std::sinh(x); }
inline double cosh(double x) noexcept { return std::cosh(x); }
inline double asin(double x) noexcept { return std::asin(x); }
inline double acos(double x) noexcept { return std::acos(x); }
inline double atan(double x) noexcept { return std::atan(x); }
inline double exp(double x) noexcept { return std::exp(x); }
inline double ln(double x) noexcept { return std::log(x); }
inline double abs(double x) noexcept { return std::fabs(x); }
inline double atan2(double y, double x) noexcept { return std::atan2(y, x); }
inline std::pair<double, double> sin_cos(double x) noexcept { return {std::sin(x), std::cos(x)}; }
// NOTE: fmax/fmin ignore a NaN operand, so a NaN is clamped to the lower bound.
inline double clamp(double x, double lo, double hi) noexcept { return std::fmin(std::fmax(x, lo), hi); }

// ---- jets ----

template <int O, int N>
Jet<O, N> sqrt(const Jet<O, N>& u) noexcept {
  const double s = std::sqrt(u.value());
  const double f1 = 0.5 / s;
  double f2 = 0.0, f3 = 0.0;
  if constexpr (O >= 2) f2 = -0.25 / (s * s * s);
  if constexpr (O >= 3) f3 = 0.375 / (s * s * s * s * s);
  return compose(u, s, f1, f2, f3);
}

// Real power; each factor from its own pow call so that u0 = 0 yields the
// powers' own limits rather than 0/0.
template <int O, int N>
Jet<O, N> powf(const Jet<O, N>& u, double p) noexcept {
  const double u0 = u.value();
  const double f1 = p * std::pow(u0, p - 1.0);
  double f2 = 0.0, f3 = 0.0;
  if constexpr (O >= 2) f2 = (p - 1.0) * p * std::pow(u0, p - 2.0);
  if constexpr (O >= 3) f3 = (p - 2.0) * (p - 1.0) * p * std::pow(u0, p - 3.0);
  return compose(u, std::pow(u0, p), f1, f2, f3);
}

template <int O, int N>
std::pair<Jet<O, N>, Jet<O, N>> sin_cos(const Jet<O, N>& u) noexcept {
  const double s = std::sin(u.value());
  const double c = std::cos(u.value());
  return {compose(u, s, c, -s, -c), compose(u, c, -s, -c, s)};
}

template <int O, int N>
Jet<O, N> sin(const Jet<O, N>& u) noexcept {
  const double s = std::sin(u.value());
  const double c = std::cos(u.value());
  return compose(u, s, c, -s, -c);
}

template <int O, int N>
Jet<O, N> cos(const Jet<O, N>& u) noexcept {
  const double s = std::sin(u.value());
  const double c = std::cos(u.value());
  return compose(u, c, -s, -c, s);
}

template <int O, int N>
Jet<O, N> tan(const Jet<O, N>& u) noexcept {
  const double t = std::tan(u.value());
  const double sec2 = 1.0 + t * t;
  return compose(u, t, sec2, 2.0 * t * sec2, 2.0 * sec2 * (1.0 + 3.0 * t * t));
}

template <int O, int N>
Jet<O, N> sinh(const Jet<O, N>& u) noexcept {
  const double sh = std::sinh(u.value());
  const double ch = std::cosh(u.value());
  return compose(u, sh, ch, sh, ch);
}

template <int O, int N>
Jet<O, N> cosh(const Jet<O, N>& u) noexcept {
  const double sh = std::sinh(u.value());
  const double ch = std::cosh(u.value());
  return compose(u, ch, sh, ch, sh);
}

template <int O, int N>
Jet<O, N> asin(const Jet<O, N>& u) noexcept {
  const double u0 = u.value();
  const double d = std::sqrt(1.0 - u0 * u0);
  double f2 = 0.0, f3 = 0.0;
  if constexpr (O >= 2) f2 = u0 / (d * d * d);
  if constexpr (O >= 3) f3 = (1.0 + 2.0 * u0 * u0) / (d * d * d * d * d);
  return compose(u, std::asin(u0), 1.0 / d, f2, f3);
}

template <int O, int N>
Jet<O, N> acos(const Jet<O, N>& u) noexcept {
  const double u0 = u.value();
  const double d = std::sqrt(1.0 - u0 * u0);
  double f2 = 0.0, f3 = 0.0;
  if constexpr (O >= 2) f2 = -u0 / (d * d * d);
  if constexpr (O >= 3) f3 = -(1.0 + 2.0 * u0 * u0) / (d * d * d * d * d);
  return compose(u, std::acos(u0), -1.0 / d, f2, f3);
}

template <int O, int N>
Jet<O, N> atan(const Jet<O, N>& u) noexcept {
  const double u0 = u.value();
  const double s = 1.0 + u0 * u0;
  double f2 = 0.0, f3 = 0.0;
  if constexpr (O >= 2) f2 = -2.0 * u0 / (s * s);
  if constexpr (O >= 3) f3 = (6.0 * u0 * u0 - 2.0) / (s * s * s);
  return compose(u, std::atan(u0), 1.0 / s, f2, f3);
}

template <int O, int N>
Jet<O, N> exp(const Jet<O, N>& u) noexcept {
  const double e = std::exp(u.value());
  return compose(u, e, e, e, e);
}

template <int O, int N>
Jet<O, N> ln(const Jet<O, N>& u) noexcept {
  const double u0 = u.value();
  const double r = 1.0 / u0;
  double f2 = 0.0, f3 = 0.0;
  if constexpr (O >= 2) f2 = -r * r;
  if constexpr (O >= 3) f3 = 2.0 * r * r * r;
  return compose(u, std::log(u0), r, f2, f3);
}

// The derivative at 0 is taken as 0: sign(0) = 0.
template <int O, int N>
Jet<O, N> abs(const Jet<O, N>& u) noexcept {
  const double u0 = u.value();
  const double sign = u0 > 0.0   ? 1.0
                      : u0 < 0.0 ? -1.0
                      : u0 == 0.0 ? 0.0
                                  : std::numeric_limits<double>::quiet_NaN();
  return compose(u, std::fabs(u0), sign, 0.0, 0.0);
}

// Value in [-pi, pi] from the math library; derivatives by the quotient rule on
// (x dy - y dx) / r^2.
template <int O, int N>
Jet<O, N> atan2(const Jet<O, N>& y, const Jet<O, N>& x) noexcept {
  using J = Jet<O, N>;
  const double y0 = y.value();
  const double x0 = x.value();
  if constexpr (O <= 2) {
    J w;
    const double r2 = x0 * x0 + y0 * y0;
    const double* gy = y.coeff.data() + J::gradient_offset;
    const double* gx = x.coeff.data() + J::gradient_offset;
    double* gw = w.coeff.data() + J::gradient_offset;
    w.coeff[0] = std::atan2(y0, x0);
    for (std::size_t i = 0; i < std::size_t(N); ++i) gw[i] = (x0 * gy[i] - y0 * gx[i]) / r2;
    if constexpr (O == 2) {
      const double* hy = y.coeff.data() + J::hessian_offset;
      const double* hx = x.coeff.data() + J::hessian_offset;
      double* hw = w.coeff.data() + J::hessian_offset;
      std::size_t ij = 0;
      for (std::size_t i = 0; i < std::size_t(N); ++i)
        for (std::size_t j = 0; j <= i; ++j, ++ij)
          hw[ij] = (x0 * hy[ij] - y0 * hx[ij] + gx[j] * gy[i] - gy[j] * gx[i] -
                    2.0 * (x0 * gx[j] + y0 * gy[j]) * gw[i]) /
                   r2;
    }
    return w;
  } else {
    // Third order: rotate (x, y) by the angle of the expansion point so that the
    // rotated abscissa is positive, then atan2 = angle + atan(Y / X) near Y = 0.
    const double r = std::sqrt(x0 * x0 + y0 * y0);
    const double c = x0 / r;
    const double s = y0 / r;
    const J rx = x * c + y * s;
    const J ry = y * c - x * s;
    J w = atan(ry / rx);
    w.coeff[0] = std::atan2(y0, x0);
    return w;
  }
}

template <int O, int N>
Jet<O, N> atan2(const Jet<O, N>& y, double x) noexcept {
  return atan2(y, Jet<O, N>(x));
}
template <int O, int N>
Jet<O, N> atan2(double y, const Jet<O, N>& x) noexcept {
  return atan2(Jet<O, N>(y), x);
}

// A jet strictly inside the bounds keeps its derivatives; one held at a bound
// is that constant.
template <int O, int N>
Jet<O, N> clamp(const Jet<O, N>& u, double lo, double hi) noexcept {
  const double v = clamp(u.value(), lo, hi);
  if (v == u.value() && u.value() > lo && u.value() < hi) return u;
  return Jet<O, N>(v);
}

}  // namespace tavik
