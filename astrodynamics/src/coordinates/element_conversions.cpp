#include "vornalis/coordinates/element_conversions.hpp"

#include <cmath>
#include <cstddef>

namespace vornalis {

namespace {

using tavik::Jet1;
using tavik::value_of;

constexpr double TWO_PI = 6.283185307179586;
constexpr double NODE_THRESHOLD = 1e-30;          // |n| at or below: equatorial
constexpr double ECCENTRICITY_THRESHOLD = 1e-15;  // e at or below: circular

template <class T>
T dot3(const Vec3<T>& a, const Vec3<T>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
T norm3(const Vec3<T>& a) {
  return tavik::sqrt(dot3(a, a));
}

// An angle from atan2 moved from (-pi, 0) into (pi, 2 pi); the derivatives stay.
template <class T>
T wrap_positive(T angle) {
  if (value_of(angle) < 0.0) angle += TWO_PI;
  return angle;
}

// q = a (1 - e) for an ellipse, |a| (e - 1) otherwise (again a (1 - e) for a < 0).
template <class T>
T perihelion_distance(const T& a, const T& e) {
  return value_of(a) > 0.0 ? a * (1.0 - e) : tavik::abs(a) * (e - 1.0);
}

// n = sqrt(mu / |a|^3).
template <class T>
T mean_motion(const T& a, double mu) {
  const T abs_a = tavik::abs(a);
  return tavik::sqrt(mu / (abs_a * abs_a * abs_a));
}

// The perihelion state q P, v_p Q, moved by dt (days from perihelion).
template <class T>
std::expected<ElementState<T>, KeplerError> from_perihelion(const ElementState<T>& state, const T& q, const T& dt,
                                                            double mu) {
  const auto& el = state.elements;
  const T& e = el[1];
  const T& i = el[2];
  const T& raan = el[3];
  const T& ap = el[4];
  const T vp = tavik::sqrt((1.0 + e) * mu / q);
  const T zero(0.0);
  const Vec3<T> r0 = rotate_perifocal<T>({q, zero, zero}, raan, i, ap);
  const Vec3<T> v0 = rotate_perifocal<T>({zero, vp, zero}, raan, i, ap);
  const auto moved = propagate_two_body_vectors(r0, v0, dt, mu);
  if (!moved) return std::unexpected(moved.error());
  ElementState<T> out = state;
  out.elements = {moved->position[0], moved->position[1], moved->position[2],
                  moved->velocity[0], moved->velocity[1], moved->velocity[2]};
  return out;
}

}  // namespace

template <tavik::Scalar T>
Vec3<T> cross3(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <tavik::Scalar T>
Vec3<T> rotate_perifocal(const Vec3<T>& v, const T& raan, const T& i, const T& ap) {
  const T co = tavik::cos(raan), so = tavik::sin(raan);
  const T ci = tavik::cos(i), si = tavik::sin(i);
  const T cw = tavik::cos(ap), sw = tavik::sin(ap);
  const Vec3<T> p{co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si};
  const Vec3<T> q{-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si};
  const Vec3<T> w{so * si, -co * si, ci};
  return {v[0] * p[0] + v[1] * q[0] + v[2] * w[0], v[0] * p[1] + v[1] * q[1] + v[2] * w[1],
          v[0] * p[2] + v[1] * q[2] + v[2] * w[2]};
}

template <tavik::Scalar T>
ElementState<T> cartesian_to_keplerian(const ElementState<T>& state, double mu) {
  const auto& el = state.elements;
  const Vec3<T> r{el[0], el[1], el[2]};
  const Vec3<T> v{el[3], el[4], el[5]};

  const Vec3<T> h = cross3(r, v);
  const Vec3<T> n{-h[1], h[0], T(0.0)};  // k x h
  const T rn = norm3(r);
  const T v2 = dot3(v, v);
  const T rv = dot3(r, v);
  const T radial = v2 - mu / rn;
  const Vec3<T> ev{(radial * r[0] - rv * v[0]) / mu, (radial * r[1] - rv * v[1]) / mu,
                   (radial * r[2] - rv * v[2]) / mu};
  const T e = norm3(ev);
  const T hn = norm3(h);
  const T nn = norm3(n);
  const bool inclined = value_of(nn) > NODE_THRESHOLD;
  const bool eccentric = value_of(e) > ECCENTRICITY_THRESHOLD;

  const T i = tavik::acos(h[2] / hn);
  const T raan = inclined ? wrap_positive(tavik::atan2(n[1], n[0])) : T(0.0);

  T ap(0.0);
  if (eccentric && inclined) {
    ap = tavik::acos(tavik::clamp(dot3(n, ev) / (nn * e), -1.0, 1.0));
    if (value_of(ev[2]) < 0.0) ap = TWO_PI - ap;
  } else if (eccentric) {
    ap = wrap_positive(tavik::atan2(ev[1], ev[0]));  // longitude of perihelion
  }

  T nu;
  if (eccentric) {
    nu = wrap_positive(tavik::atan2(hn * rv / (e * rn * mu), dot3(ev, r) / (e * rn)));
  } else if (inclined) {
    nu = tavik::acos(tavik::clamp(dot3(n, r) / (nn * rn), -1.0, 1.0));  // argument of latitude
    if (value_of(r[2]) < 0.0) nu = TWO_PI - nu;
  } else {
    nu = wrap_positive(tavik::atan2(r[1], r[0]));  // true longitude
  }

  const T half = nu * 0.5;
  const T sh = tavik::sin(half);
  const T ch = tavik::cos(half);
  T ma;
  if (value_of(e) < 1.0) {
    const T ea = 2.0 * tavik::atan2(tavik::sqrt(1.0 - e) * sh, tavik::sqrt(1.0 + e) * ch);
    ma = ea - e * tavik::sin(ea);
  } else {
    // Also for e = 1 (N = 0, ma = 0, infinite a) and for a NaN e.
    const T big_n = tavik::sqrt((e - 1.0) / (e + 1.0)) * sh / ch;
    const T hyp = tavik::ln((1.0 + big_n) / (1.0 - big_n));
    ma = e * tavik::sinh(hyp) - hyp;
  }

  const T a = -mu / (2.0 * (v2 / 2.0 - mu / rn));
  ElementState<T> out = state;
  out.elements = {a, e, i, raan, ap, ma};
  return out;
}

template <tavik::Scalar T>
ElementState<T> keplerian_to_cometary(const ElementState<T>& state, double mu) {
  const auto& el = state.elements;
  const T tp = mjd_tdb(state.epoch) - el[5] / mean_motion(el[0], mu);
  ElementState<T> out = state;
  out.elements = {perihelion_distance(el[0], el[1]), el[1], el[2], el[3], el[4], tp};
  return out;
}

template <tavik::Scalar T>
ElementState<T> cartesian_to_spherical(const ElementState<T>& state) {
  const auto& el = state.elements;
  const T& x = el[0];
  const T& y = el[1];
  const T& z = el[2];
  const T& vx = el[3];
  const T& vy = el[4];
  const T& vz = el[5];
  const T r2 = x * x + y * y + z * z;
  const T r = tavik::sqrt(r2);
  const T lon = wrap_positive(tavik::atan2(y, x));
  // NOTE: "not zero" rather than "greater than zero": a NaN takes the general
  // branch and stays visible in the result.
  const bool away = value_of(r2) != 0.0;
  const T lat = away ? tavik::asin(z / r) : T(0.0);
  const T vr = away ? (x * vx + y * vy + z * vz) / r : T(0.0);
  T vlon(0.0), vlat(0.0);
  if (value_of(x) != 0.0 || value_of(y) != 0.0) {
    const T rho2 = x * x + y * y;
    vlon = (x * vy - y * vx) / rho2;
    if (away) vlat = (vz - z * vr / r) / tavik::sqrt(rho2);
  }
  ElementState<T> out = state;
  out.elements = {r, lon, lat, vr, vlon, vlat};
  return out;
}

template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> keplerian_to_cartesian(const ElementState<T>& state, double mu) {
  const auto& el = state.elements;
  const T dt = el[5] / mean_motion(el[0], mu);
  return from_perihelion(state, perihelion_distance(el[0], el[1]), dt, mu);
}

template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cometary_to_cartesian(const ElementState<T>& state, double mu) {
  const auto& el = state.elements;
  const T dt = mjd_tdb(state.epoch) - el[5];
  return from_perihelion(state, el[0], dt, mu);
}

template <tavik::Scalar T>
ElementState<T> spherical_to_cartesian(const ElementState<T>& state) {
  const auto& el = state.elements;
  const T& r = el[0];
  const T& vr = el[3];
  const T& vlon = el[4];
  const T& vlat = el[5];
  const T cl = tavik::cos(el[1]), sl = tavik::sin(el[1]);
  const T cb = tavik::cos(el[2]), sb = tavik::sin(el[2]);
  ElementState<T> out = state;
  out.elements = {r * cb * cl,
                  r * cb * sl,
                  r * sb,
                  vr * cb * cl - r * vlat * sb * cl - r * vlon * cb * sl,
                  vr * cb * sl - r * vlat * sb * sl + r * vlon * cb * cl,
                  vr * sb + r * vlat * cb};
  return out;
}

ElementState<Jet1<6>> seed_jacobian(const ElementState<double>& state) {
  ElementState<Jet1<6>> out{state.epoch, state.origin, {}, state.frame};
  for (std::size_t k = 0; k < 6; ++k) out.elements[k] = Jet1<6>::variable(state.elements[k], k);
  return out;
}

ElementState<double> values_of(const ElementState<Jet1<6>>& state) {
  ElementState<double> out{state.epoch, state.origin, {}, state.frame};
  for (std::size_t k = 0; k < 6; ++k) out.elements[k] = state.elements[k].value();
  return out;
}

std::array<double, 36> jacobian_of(const ElementState<Jet1<6>>& state) {
  std::array<double, 36> out{};
  for (std::size_t row = 0; row < 6; ++row)
    for (std::size_t col = 0; col < 6; ++col) out[row * 6 + col] = state.elements[row].gradient(col);
  return out;
}

#define VORNALIS_ELEMENT_CONVERSIONS_INSTANTIATE(T)                                                          \
  template Vec3<T> cross3<T>(const Vec3<T>&, const Vec3<T>&);                                               \
  template Vec3<T> rotate_perifocal<T>(const Vec3<T>&, const T&, const T&, const T&);                       \
  template ElementState<T> cartesian_to_keplerian<T>(const ElementState<T>&, double);                       \
  template ElementState<T> keplerian_to_cometary<T>(const ElementState<T>&, double);                        \
  template ElementState<T> cartesian_to_spherical<T>(const ElementState<T>&);                               \
  template std::expected<ElementState<T>, KeplerError> keplerian_to_cartesian<T>(const ElementState<T>&, double); \
  template std::expected<ElementState<T>, KeplerError> cometary_to_cartesian<T>(const ElementState<T>&, double);  \
  template ElementState<T> spherical_to_cartesian<T>(const ElementState<T>&);
VORNALIS_ELEMENT_CONVERSIONS_INSTANTIATE(double)
VORNALIS_ELEMENT_CONVERSIONS_INSTANTIATE(Jet1<6>)
#undef VORNALIS_ELEMENT_CONVERSIONS_INSTANTIATE

}  // namespace vornalis
