#include "vornalis/ephemeris/photometry.hpp"

#include <cmath>
#include <cstddef>
#include <numbers>

#include "tavik/jets.hpp"

namespace vornalis {

namespace {

using J3 = tavik::Jet1<3>;
using System = PhotometricModel::System;

constexpr double kLog10E = 0.43429448190325176;
constexpr double kRadPerDeg = std::numbers::pi / 180.0;

// A clamped cubic spline: values at the nodes and first derivatives at both
// ends; linear beyond the ends with the end derivatives.
template <std::size_t N>
struct Spline {
  std::array<double, N> x{};
  std::array<double, N> y{};
  double dy_first = 0.0;
  double dy_last = 0.0;
  std::array<std::array<double, 4>, N - 1> coef{};  // per interval, in powers of (alpha - x_i)
};

// The interior node derivatives solve the continuity of the second derivative
// (a tridiagonal system, by elimination without pivoting: it is diagonally
// dominant), then each interval is the cubic Hermite polynomial.
template <std::size_t N>
constexpr Spline<N> make_spline(const std::array<double, N>& x_deg, const std::array<double, N>& y, double dy_first,
                                double dy_last) {
  Spline<N> s;
  for (std::size_t i = 0; i < N; ++i) s.x[i] = x_deg[i] * kRadPerDeg;
  s.y = y;
  s.dy_first = dy_first;
  s.dy_last = dy_last;
  std::array<double, N - 1> h{}, r{};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    h[i] = s.x[i + 1] - s.x[i];
    r[i] = (y[i + 1] - y[i]) / h[i];
  }
  std::array<double, N> d{};
  d[0] = dy_first;
  d[N - 1] = dy_last;
  // Rows k = 1 .. N-2: h[k] d[k-1] + 2 (h[k-1] + h[k]) d[k] + h[k-1] d[k+1] = 3 (r[k-1] h[k] + r[k] h[k-1]).
  std::array<double, N> diag{}, upper{}, rhs{};
  for (std::size_t k = 1; k + 1 < N; ++k) {
    diag[k] = 2.0 * (h[k - 1] + h[k]);
    upper[k] = h[k - 1];
    rhs[k] = 3.0 * (r[k - 1] * h[k] + r[k] * h[k - 1]);
    const double lower = h[k];
    if (k == 1) rhs[k] -= lower * dy_first;
    else {
      const double f = lower / diag[k - 1];
      diag[k] -= f * upper[k - 1];
      rhs[k] -= f * rhs[k - 1];
    }
  }
  rhs[N - 2] -= upper[N - 2] * dy_last;
  for (std::size_t k = N - 2; k >= 1; --k) {
    d[k] = (k + 2 < N ? rhs[k] - upper[k] * d[k + 1] : rhs[k]) / diag[k];
  }
  for (std::size_t i = 0; i + 1 < N; ++i)
    s.coef[i] = {y[i], d[i], (3.0 * r[i] - 2.0 * d[i] - d[i + 1]) / h[i],
                 (-2.0 * r[i] + d[i] + d[i + 1]) / (h[i] * h[i])};
  return s;
}

// Muinonen et al. (2010), Table 1: the nodes of the three basis functions.
constexpr Spline<6> kPhi1 = make_spline<6>({7.5, 30.0, 60.0, 90.0, 120.0, 150.0},
                                           {7.5e-1, 3.3486016e-1, 1.3410560e-1, 5.1104756e-2, 2.1465687e-2,
                                            3.6396989e-3},
                                           -1.9098593, -9.1328612e-2);
constexpr Spline<6> kPhi2 = make_spline<6>({7.5, 30.0, 60.0, 90.0, 120.0, 150.0},
                                           {9.25e-1, 6.2884169e-1, 3.1755495e-1, 1.2716367e-1, 2.2373903e-2,
                                            1.6505689e-4},
                                           -5.7295780e-1, -8.6573138e-8);
constexpr Spline<9> kPhi3 = make_spline<9>({0.0, 0.3, 1.0, 2.0, 4.0, 8.0, 12.0, 20.0, 30.0},
                                           {1.0, 8.3381185e-1, 5.7735424e-1, 4.2144772e-1, 2.3174230e-1,
                                            1.0348178e-1, 6.1733473e-2, 1.6107006e-2, 0.0},
                                           -1.0630097, 0.0);

// The spline at alpha (a plain number or a jet), negative values taken as 0.
template <std::size_t N, class A>
A evaluate(const Spline<N>& s, const A& alpha) {
  const double a = tavik::value_of(alpha);
  A out;
  if (a < s.x[0]) {
    out = s.y[0] + s.dy_first * (alpha - s.x[0]);
  } else if (a >= s.x[N - 1]) {
    out = s.y[N - 1] + s.dy_last * (alpha - s.x[N - 1]);
  } else {
    std::size_t i = 0;
    while (a >= s.x[i + 1]) ++i;
    const auto& c = s.coef[i];
    const A d = alpha - s.x[i];
    out = c[0] + d * (c[1] + d * (c[2] + d * c[3]));
  }
  if (tavik::value_of(out) < 0.0) return A(0.0);
  return out;
}

template <class A>
std::array<A, 3> hg1g2_basis_of(const A& alpha) {
  const double a = tavik::value_of(alpha);
  const double limit = 7.5 * kRadPerDeg;
  A phi1, phi2;
  if (a < limit) {
    phi1 = 1.0 - (6.0 / std::numbers::pi) * alpha;
    phi2 = 1.0 - (9.0 / (5.0 * std::numbers::pi)) * alpha;
  } else {
    phi1 = evaluate(kPhi1, alpha);
    phi2 = evaluate(kPhi2, alpha);
  }
  const A phi3 = a >= kPhi3.x[8] ? A(0.0) : evaluate(kPhi3, alpha);
  return {phi1, phi2, phi3};
}

template <class S>
std::array<S, 2> g12_mapping(const S& g12) {
  // NOTE: "not at least 0.2" rather than "below 0.2": a NaN takes the lower
  // branch.
  if (!(tavik::value_of(g12) >= 0.2)) return {0.7527 * g12 + 0.06164, 0.627 - 0.9612 * g12};
  return {0.9529 * g12 + 0.02162, 0.5572 - 0.6125 * g12};
}

double log10_of(double x) { return std::log10(x); }
template <int N>
tavik::Jet1<N> log10_of(const tavik::Jet1<N>& x) {
  return tavik::ln(x) * kLog10E;
}

// The magnitude with the photometric parameters in S and the geometry in A;
// either may be a jet. Taking the phase functions in A keeps the derivative of
// tan(alpha / 2)^0.631 out of the photometric partials: at zero phase it is
// infinite times a zero partial.
template <class S, class A>
auto magnitude_of(System system, const S& h, const S& slope1, const S& slope2, const A& r, const A& delta,
                  const A& alpha) {
  using R = std::conditional_t<std::is_same_v<S, double>, A, S>;
  R phi;
  if (system == System::HG) {
    const A t = tavik::tan(alpha * 0.5);
    const A phi1 = tavik::exp(-3.332 * tavik::powf(t, 0.631));
    const A phi2 = tavik::exp(-1.862 * tavik::powf(t, 1.218));
    phi = (1.0 - slope1) * phi1 + slope1 * phi2;
  } else {
    const auto basis = hg1g2_basis_of(alpha);
    S g1 = slope1, g2 = slope2;
    if (system == System::HG12) {
      const auto g = g12_mapping(slope1);
      g1 = g[0];
      g2 = g[1];
    }
    phi = g1 * basis[0] + g2 * basis[1] + (1.0 - g1 - g2) * basis[2];
  }
  return R(h + 5.0 * log10_of(R(r * delta)) - 2.5 * log10_of(phi));
}

}  // namespace

Hg1g2Basis hg1g2_basis(double alpha) {
  const auto b = hg1g2_basis_of(alpha);
  return {b[0], b[1], b[2]};
}

std::array<double, 2> g12_to_g1_g2(double g12) { return g12_mapping(g12); }

double apparent_magnitude(const PhotometricModel& model, double r, double delta, double alpha) {
  return magnitude_of(model.phot_system, model.h_mag, model.slope1, model.slope2, r, delta, alpha);
}

std::optional<double> magnitude_sigma(const PhotometricModel& model, const std::array<double, 3>& target,
                                      const std::array<double, 3>& observer, const std::array<double, 3>& sun,
                                      const Matrix6* state_map, const Matrix6* state_covariance, double r,
                                      double delta, double alpha) {
  const bool photometric = model.covariance.has_value();
  const bool state = state_map != nullptr && state_covariance != nullptr;
  if (!photometric && !state) return std::nullopt;
  double var = 0.0;

  if (photometric) {
    const J3 v = magnitude_of(model.phot_system, J3::variable(model.h_mag, 0), J3::variable(model.slope1, 1),
                              J3::variable(model.slope2, 2), r, delta, alpha);
    const auto& c = *model.covariance;
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 3; ++j) var += v.gradient(i) * c[i * 3 + j] * v.gradient(j);
  }

  if (state) {
    std::array<J3, 3> to_sun, to_observer;
    for (std::size_t k = 0; k < 3; ++k) {
      const J3 p = J3::variable(target[k], k);
      to_sun[k] = p - sun[k];
      to_observer[k] = p - observer[k];
    }
    const auto norm = [](const std::array<J3, 3>& v) { return tavik::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); };
    const J3 rj = norm(to_sun);
    const J3 dj = norm(to_observer);
    const J3 cos_alpha =
        (to_sun[0] * to_observer[0] + to_sun[1] * to_observer[1] + to_sun[2] * to_observer[2]) / (rj * dj);
    J3 aj;
    if (cos_alpha.value() > 0.9999) aj = J3(0.014142253477512098);
    else if (cos_alpha.value() < -0.9999) aj = J3(3.127450400112281);
    else aj = tavik::acos(cos_alpha);
    const J3 v = magnitude_of(model.phot_system, model.h_mag, model.slope1, model.slope2, rj, dj, aj);
    // g = (dV/dP) M[0:3]: the partials with respect to the initial state.
    std::array<double, 6> g{};
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 3; ++k) g[j] += v.gradient(k) * (*state_map)[k * 6 + j];
    const Matrix6& c = *state_covariance;
    double vs = 0.0;
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) vs += g[i] * c[i * 6 + j] * g[j];
    var += vs;
  }

  if (var > 0.0) return std::sqrt(var);
  return std::nullopt;
}

}  // namespace vornalis
