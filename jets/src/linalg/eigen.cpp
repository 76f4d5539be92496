#include "tavik/linalg/eigen.hpp"

#include <cmath>

namespace tavik {

namespace {

double dot6(const Vector<6>& u, const Vector<6>& v) noexcept {
  double s = 0.0;
  for (std::size_t i = 0; i < 6; ++i) s += u[i] * v[i];
  return s;
}

double norm6(const Vector<6>& v) noexcept { return std::sqrt(dot6(v, v)); }

}  // namespace

// Trigonometric solution of the characteristic cubic (Smith, Comm. ACM 4 (1961) 168).
Vector<3> symmetric_eigenvalues_3x3(const Matrix<3>& a) noexcept {
  constexpr double smallest_normal = 2.2250738585072014e-308;
  constexpr double third_pi = 1.0471975511965979;        // pi / 3, correctly rounded
  constexpr double two_thirds_pi = 2.0943951023931957;   // 2 pi / 3, correctly rounded
  const double a00 = a[0], a01 = a[1], a02 = a[2], a11 = a[4], a12 = a[5], a22 = a[8];

  const double m = (a00 + a11 + a22) / 3.0;
  const double d0 = a00 - m, d1 = a11 - m, d2 = a22 - m;
  const double p = std::sqrt((d0 * d0 + d1 * d1 + d2 * d2 + 2.0 * (a01 * a01 + a02 * a02 + a12 * a12)) / 6.0);
  // NOTE: fmax ignores a NaN p, so a NaN matrix falls through and gives NaN.
  const double scale = std::fmax(std::fmax(std::fabs(m), p), smallest_normal);
  if (p < 1e-14 * scale) return {m, m, m};

  const double b00 = d0 / p, b11 = d1 / p, b22 = d2 / p;
  const double b01 = a01 / p, b02 = a02 / p, b12 = a12 / p;
  const double det = b00 * (b11 * b22 - b12 * b12) - b01 * (b01 * b22 - b12 * b02) + b02 * (b01 * b12 - b11 * b02);
  const double r = det / 2.0;
  // Rounding can push r just outside [-1, 1]; the branches clamp it.
  const double phi = r <= -1.0 ? third_pi : r >= 1.0 ? 0.0 : std::acos(r) / 3.0;

  const double l1 = m + 2.0 * p * std::cos(phi);
  const double l3 = m + 2.0 * p * std::cos(phi + two_thirds_pi);
  const double l2 = 3.0 * m - l1 - l3;

  Vector<3> l{l1, l2, l3};
  // Insertion sort that moves an entry only past a strictly smaller magnitude.
  for (std::size_t i = 1; i < 3; ++i) {
    const double v = l[i];
    std::size_t j = i;
    while (j > 0 && std::fabs(l[j - 1]) < std::fabs(v)) {
      l[j] = l[j - 1];
      --j;
    }
    l[j] = v;
  }
  return l;
}

EigenPair power_iteration_6x6(const Matrix<6>& m, std::size_t max_steps, double tolerance) noexcept {
  constexpr double start = 0.4082482904638631;  // 1 / sqrt(6)
  constexpr double vanishing = 1e-30;
  Vector<6> v{start, start, start, start, start, start};
  Vector<6> w = mat_vec_6x6(m, v);
  for (std::size_t step = 0; step < max_steps; ++step) {
    const double x = norm6(w);
    if (x < vanishing) return {v, 0.0};
    Vector<6> next{};
    for (std::size_t i = 0; i < 6; ++i) next[i] = w[i] / x;
    // The sign comes from the vector before this step: a negative dominant
    // eigenvalue flips v every step, and only the signed estimate converges.
    const double estimate = dot6(v, w) >= 0.0 ? x : -x;
    const Vector<6> m_next = mat_vec_6x6(m, next);
    Vector<6> residual{};
    for (std::size_t i = 0; i < 6; ++i) residual[i] = m_next[i] - estimate * next[i];
    v = next;
    // NOTE: m_next is also the product of the next step (v has become next).
    w = m_next;
    if (norm6(residual) / std::fabs(x) < tolerance) break;
  }
  return {v, dot6(v, w)};
}

}  // namespace tavik
