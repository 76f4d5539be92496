#include "vornalis/coordinates/element_conversions.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>

#include "orbits/stumpff.hpp"

namespace vornalis {

namespace {

using tavik::Jet1;
using tavik::value_of;

constexpr double TWO_PI = 6.283185307179586;
constexpr double HALF_TURN = 3.141592653589793;
constexpr double NODE_THRESHOLD = 1e-30;          // |n| at or below: equatorial
constexpr double ECCENTRICITY_THRESHOLD = 1e-15;  // e at or below: circular

// From this e on, Cometary elements come from the universal anomaly and tp
// is the nearest perihelion; below it, from the mean anomaly in [0, 2 pi),
// so that an ellipse before perihelion keeps its previous one, as catalogues
// give ordinary asteroids. The way back recovers the period from q and e through
// 1 / a = (1 - e) / q, to some ulps over 1 - e, and moving a state by almost a
// period multiplies that by the period over the time at perihelion: the
// position's error grows as (1 - e)^-2.5. Round trips 1 to 60 degrees before
// perihelion (q = 1 AU) lose 570 ulps at e = 0.5, 1.3e4 at 0.9, 6e6 at 0.99 and
// 1.7e9 (56 km) at 0.999 by the previous perihelion; 300 to 400 by the next.
// The mean anomaly E - e sin E also loses digits to the difference as e -> 1.
constexpr double UNIVERSAL_FROM = 0.9;

template <class T>
T dot3(const Vec3<T>& a, const Vec3<T>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <class T>
T norm3(const Vec3<T>& a) {
  return tavik::sqrt(dot3(a, a));
}

// An angle from atan2 moved from (-pi, 0) into (pi, 2 pi); the derivatives stay.
// A negative angle within rounding of 0 would round to 2 pi itself, which is
// 360 degrees again: it becomes 0, the nearer end of [0, 2 pi).
template <class T>
T wrap_positive(T angle) {
  if (value_of(angle) < 0.0) angle += TWO_PI;
  if (value_of(angle) >= TWO_PI) angle -= TWO_PI;
  return angle;
}

// The angle from a to b about the angular momentum h, in [0, 2 pi): atan2 of
// the sine and cosine parts, each scaled by |a| |b| |h|. Both keep the state's
// own conditioning at every angle, where the arc cosine of the cosine loses
// half the digits next to 0 and pi.
template <class T>
T angle_about(const Vec3<T>& h, const T& hn, const Vec3<T>& a, const Vec3<T>& b) {
  return wrap_positive(tavik::atan2(dot3(h, cross3(a, b)), hn * dot3(a, b)));
}

// The angle whose sine and cosine are s and c (each to a few roundings), in
// [0, 2 pi): the arc cosine where |c| <= |s| and the arc sine elsewhere, each
// where its argument stays within 1/sqrt(2) and so keeps the conditioning of
// s and c. The arc cosine alone would lose 1.5e-8 rad next to 0 and pi; atan2 would
// keep it too, at twice the cost of either. The branch needs the values only;
// `sine` and `cosine` form the one taken on the scalar.
template <class Sine, class Cosine>
auto angle_of(double s, double c, Sine&& sine, Cosine&& cosine) {
  if (std::fabs(c) <= std::fabs(s)) {
    const auto a = tavik::acos(cosine());
    return s < 0.0 ? TWO_PI - a : a;
  }
  const auto a = tavik::asin(sine());
  return c < 0.0 ? HALF_TURN - a : wrap_positive(a);
}

// |n|^2 e_z - h_z (h_x e_x + h_y e_y) = h . (n x e_vec) = sin ap |n| |h| e for
// n = k x h: the sine part of ap in six products.
template <class T>
T perihelion_sine_part(const Vec3<T>& h, const T& nn, const Vec3<T>& ev) {
  return nn * nn * ev[2] - h[2] * (h[0] * ev[0] + h[1] * ev[1]);
}

template <class T>
Vec3<double> values3(const Vec3<T>& v) {
  return {value_of(v[0]), value_of(v[1]), value_of(v[2])};
}

// The angle of (x, y) in the reference plane measured in the direction of
// motion: counter-clockwise for a prograde orbit (h_z > 0), clockwise for a
// retrograde one, whose perifocal axes turn the other way (R1(-pi) maps y to -y).
template <class T>
T planar_angle(const T& hz, const T& x, const T& y) {
  return wrap_positive(value_of(hz) < 0.0 ? tavik::atan2(-y, x) : tavik::atan2(y, x));
}

// ap: the angle from the node to the eccentricity vector, or for an
// equatorial orbit the longitude of perihelion; 0 for a circular one.
template <class T>
T perihelion_argument(const Vec3<T>& h, const T& hn, const Vec3<T>& n, const T& nn, const Vec3<T>& ev, const T& e,
                      bool inclined, bool eccentric) {
  if (eccentric && inclined) {
    // cos ap |n| e = n . e_vec.
    const T scale = nn * e;
    const Vec3<double> hv = values3(h), nv = values3(n), evv = values3(ev);
    const double scale_v = value_of(scale);
    return angle_of(perihelion_sine_part(hv, value_of(nn), evv) / (value_of(hn) * scale_v), dot3(nv, evv) / scale_v,
                    [&] { return T(perihelion_sine_part(h, nn, ev) / (hn * scale)); },
                    [&] { return T(dot3(n, ev) / scale); });
  }
  if (eccentric) return planar_angle(h[2], ev[0], ev[1]);
  return T(0.0);
}

// ((v^2 - mu/r) r - (r.v) v) / mu.
template <class T>
Vec3<T> eccentricity_vector(const Vec3<T>& r, const Vec3<T>& v, const T& radial, const T& rv, double mu) {
  return {(radial * r[0] - rv * v[0]) / mu, (radial * r[1] - rv * v[1]) / mu, (radial * r[2] - rv * v[2]) / mu};
}

// A double and the error of its rounding, hi + lo (Dekker; Knuth).
struct TwoDouble {
  double hi, lo;
};

// a = hi + lo with hi of 26 significant bits (Veltkamp), so that products of
// the halves are exact.
TwoDouble split(double a) {
  const double c = 134217729.0 * a;  // 2^27 + 1
  const double hi = c - (c - a);
  return {hi, a - hi};
}

// a * b = hi + lo exactly (Dekker). NOTE: by halves rather than std::fma,
// which without a target's fused instruction is a library call of some 50
// instructions.
TwoDouble two_product(double a, double b) {
  const double p = a * b;
  const TwoDouble x = split(a), y = split(b);
  return {p, ((x.hi * y.hi - p) + x.hi * y.lo + x.lo * y.hi) + x.lo * y.lo};
}

TwoDouble two_sum(double a, double b) {
  const double s = a + b;
  const double z = s - a;
  return {s, (a - (s - z)) + (b - z)};
}

// x^2 + y^2 + z^2 to twice the working precision.
TwoDouble sum_of_squares(const Vec3<double>& x) {
  TwoDouble acc = two_product(x[0], x[0]);
  for (std::size_t k = 1; k < 3; ++k) {
    const TwoDouble p = two_product(x[k], x[k]);
    const TwoDouble s = two_sum(acc.hi, p.hi);
    acc = {s.hi, s.lo + acc.lo + p.lo};
  }
  return acc;
}

// alpha = 1 / a = 2 / r - v^2 / mu of the state's doubles, rounded once: each
// term to twice the working precision, so that their difference loses
// nothing. In doubles the two terms carry a few roundings each, which the
// difference multiplies by their sum over it, 4 a / r for an ellipse far
// out: 1e4 units of a for a = 1e7 AU 1000 AU out, which moves the state
// Keplerian elements give by 0.2 to 0.4 km there (the partials of a, e and ma
// are each large; only the state's own a keeps them consistent).
double inverse_semi_major_axis(const Vec3<double>& r, const Vec3<double>& v, double mu) {
  const TwoDouble r2 = sum_of_squares(r);
  const TwoDouble v2 = sum_of_squares(v);
  const double rh = std::sqrt(r2.hi);
  const TwoDouble rr = two_product(rh, rh);
  const double rl = (((r2.hi - rr.hi) - rr.lo) + r2.lo) / (2.0 * rh);  // |r| = rh + rl
  const double th = 2.0 / rh;
  const TwoDouble tr = two_product(th, rh);
  const double tl = (((2.0 - tr.hi) - tr.lo) - th * rl) / rh;  // 2 / |r| = th + tl
  const double wh = v2.hi / mu;
  const TwoDouble wm = two_product(wh, mu);
  const double wl = (((v2.hi - wm.hi) - wm.lo) + v2.lo) / mu;  // v^2 / mu = wh + wl
  return (th - wh) + (tl - wl);
}

// From this many times its size on, the terms of alpha are carried to twice
// the working precision; below, their few roundings cost alpha at most some
// tens of units (an ellipse's 4 a / r - 1: 7 at the aphelion of
// e = 0.5, 39 at the perihelion of e = 0.9), and the conversion half its
// instructions less.
constexpr double ALPHA_CANCELLATION_FROM = 16.0;

// alpha on the scalar: the derivatives of 2 / |r| - v^2 / mu with the value
// above (the jet's own value differs from it by rounding only).
template <class T>
T inverse_semi_major_axis(const Vec3<T>& r, const Vec3<T>& v, const T& rn, const T& v2, double mu) {
  const T alpha = 2.0 / rn - v2 / mu;
  const double plain = value_of(alpha);
  if (!(2.0 / value_of(rn) + value_of(v2) / mu > ALPHA_CANCELLATION_FROM * std::fabs(plain))) return alpha;
  const double value = inverse_semi_major_axis(values3(r), values3(v), mu);
  if constexpr (std::is_same_v<T, double>) {
    return value;
  } else {
    return (alpha - plain) + value;
  }
}

// Below this squared sine of the angle between r and v, h = r x v comes
// from error-free products: each component is the difference of products of
// size |r| |v|, which in doubles leaves it a few roundings of |r| |v| off,
// 1 / sin of its own size. The plane (i, raan), ap and the node would take
// that over to the state the elements give: 2e-8 of its size for a
// hyperbola 1e-9 of its speed across. Above it the few roundings cost the
// elements at most a thousand units, some 1e-13 of the state.
constexpr double NEARLY_RADIAL_SINE_SQUARED = 1e-6;

// a d - b c with a single rounding, where a d and b c are near equals.
double difference_of_products(double a, double d, double b, double c) {
  const TwoDouble ad = two_product(a, d), bc = two_product(b, c);
  return (ad.hi - bc.hi) + (ad.lo - bc.lo);
}

// h = r x v, given |r| and v^2; on jets the derivatives of the plain product
// with the value above where it differs.
template <class T>
Vec3<T> angular_momentum(const Vec3<T>& r, const Vec3<T>& v, const T& rn, const T& v2) {
  Vec3<T> h = cross3(r, v);
  const Vec3<double> hv = values3(h);
  const double r2_v2 = value_of(rn) * value_of(rn) * value_of(v2);
  if (!(dot3(hv, hv) < NEARLY_RADIAL_SINE_SQUARED * r2_v2)) return h;
  const Vec3<double> x = values3(r), w = values3(v);
  const Vec3<double> exact{difference_of_products(x[1], w[2], x[2], w[1]),
                           difference_of_products(x[2], w[0], x[0], w[2]),
                           difference_of_products(x[0], w[1], x[1], w[0])};
  for (std::size_t k = 0; k < 3; ++k) h[k] = (h[k] - hv[k]) + exact[k];
  return h;
}

// From e = 1 / sqrt(2) on (1 - e^2 = h^2 alpha / mu at most 1/2), e comes
// from 1 - e = x / (1 + sqrt(1 - x)), x = h^2 alpha / mu and alpha = 1 / a,
// rounded once when subtracted from 1: x holds the state's own conditioning
// (that of h and of 2 / r - v^2 / mu), and near e = 1 far from perihelion
// that conditioning is a small fraction of a unit of e. |e_vec| there would
// add one or two roundings of its own, and each moves the state Keplerian
// elements give by |a| times it in q: 5 km a unit for a = 1e7 AU 1000 AU
// out. Below, |e_vec| keeps e's digits as e -> 0, where 1 - x would cancel.
constexpr double LATUS_RECTUM_FORM_BELOW = 0.5;

// e from the eccentricity vector and from h^2 = |h|^2, alpha = 1 / a.
template <class T>
T eccentricity(const Vec3<T>& ev, const T& h2, const T& alpha, double mu) {
  const T x = h2 * alpha / mu;  // 1 - e^2
  if (value_of(x) <= LATUS_RECTUM_FORM_BELOW) return 1.0 - x / (1.0 + tavik::sqrt(1.0 - x));
  return norm3(ev);
}

// A Cartesian state's conic apart from its size and phase: what the
// Keplerian and the Cometary elements share. Each member is set once, in
// order (a jet left to its default would be zeroed first).
template <class T>
struct Shape {
  double mu;
  Vec3<T> r, v;
  T rn, v2;
  Vec3<T> h, n;
  T rv;
  Vec3<T> ev;
  T h2, alpha, e, hn, nn;
  bool inclined, eccentric;
  T i, raan, ap;

  Shape(const ElementState<T>& state, double mu_)
      : mu(mu_),
        r{state.elements[0], state.elements[1], state.elements[2]},
        v{state.elements[3], state.elements[4], state.elements[5]},
        rn(norm3(r)),
        v2(dot3(v, v)),
        h(angular_momentum(r, v, rn, v2)),
        n{-h[1], h[0], T(0.0)},  // k x h
        rv(dot3(r, v)),
        ev(eccentricity_vector(r, v, T(v2 - mu / rn), rv, mu)),
        h2(dot3(h, h)),
        alpha(inverse_semi_major_axis(r, v, rn, v2, mu)),
        e(eccentricity(ev, h2, alpha, mu)),
        hn(tavik::sqrt(h2)),
        nn(norm3(n)),
        inclined(value_of(nn) > NODE_THRESHOLD),
        eccentric(value_of(e) > ECCENTRICITY_THRESHOLD),
        // |n| is the length of h's projection on the plane: sin i = |n| / |h|.
        i(angle_of(value_of(nn) / value_of(hn), value_of(h[2]) / value_of(hn), [&] { return T(nn / hn); },
                   [&] { return T(h[2] / hn); })),
        raan(inclined ? wrap_positive(tavik::atan2(n[1], n[0])) : T(0.0)),
        ap(perihelion_argument(h, hn, n, nn, ev, e, inclined, eccentric)) {}
};

// The true anomaly in [0, 2 pi), or for a circular orbit the argument of
// latitude (the true longitude when also equatorial).
template <class T>
T true_anomaly(const Shape<T>& s) {
  if (s.eccentric)
    return wrap_positive(tavik::atan2(s.hn * s.rv / (s.e * s.rn * s.mu), dot3(s.ev, s.r) / (s.e * s.rn)));
  if (s.inclined) return angle_about(s.h, s.hn, s.n, s.r);
  return planar_angle(s.h[2], s.r[0], s.r[1]);
}

// An ellipse's ma from the true anomaly: E - e sin E, in [0, 2 pi).
template <class T>
T elliptic_mean_anomaly(const T& e, const T& nu) {
  const T half = nu * 0.5;
  const T ea = 2.0 * tavik::atan2(tavik::sqrt(1.0 - e) * tavik::sin(half), tavik::sqrt(1.0 + e) * tavik::cos(half));
  return wrap_positive(ea - e * tavik::sin(ea));
}

// From this e on an ellipse's E comes from the state itself rather than from
// the true anomaly. Below it the true anomaly shares the eccentricity
// vector's rounding with ap, so that ap + ma keeps the state's conditioning
// as e -> 0, where E from r and r.v alone would carry its own rounding over e
// into ma; above it sqrt(1 - e) costs e's rounding times 1 / (1 - e).
constexpr double ELLIPSE_STATE_ANOMALY_FROM = 0.5;

// An ellipse's ma = E - e sin E in [0, 2 pi), with E from the state as the
// hyperbola's H: e cos E = 1 - r / a and e sin E = r.v / sqrt(mu a) carry the
// state's own rounding at every e and distance, where the true anomaly's
// road through sqrt(1 - e) tan(nu / 2) would take the rounding of the e
// double times 1 / (1 - e), which ma of the state does not depend on (up to
// millions of units of the conditioning for a comet of a = 1e7 AU 1000 AU
// out). Neither needs e < 1: a bound state whose e rounds to 1 has its E all
// the same.
//
// ma is then (1 - e) E + e (E - sin E), E - sin E = E^3 c3(E^2), with the e
// the elements give: near e = 1 far from perihelion E - e sin E is the
// difference of near equals (E 0.014 and ma 5e-7 for a = 1e7 AU 1000 AU
// out), which would leave ma 1e4 units off and the way back 0.1 km off;
// both terms are of one sign and 1 - e of a double e from 1/2 on is exact,
// so ma is the one that e and the state's E give.
// Where E - e sin E keeps a quarter of E or more, the difference loses at most
// two bits, and it is taken as it is (half the instructions).
template <class T>
T elliptic_mean_anomaly(const Shape<T>& s, const T& a) {
  const T e_sin = s.rv / tavik::sqrt(s.mu * a);
  const T ea = tavik::atan2(e_sin, T(1.0 - s.rn / a));
  const T difference = ea - e_sin;
  if (std::fabs(value_of(difference)) >= 0.25 * std::fabs(value_of(ea))) return wrap_positive(difference);
  const T ea2 = ea * ea;
  return wrap_positive((1.0 - s.e) * ea + s.e * ea2 * ea * detail::stumpff_c3(ea2));
}

// An ellipse's ma, as Keplerian and Cometary elements both take it.
template <class T>
T ellipse_mean_anomaly(const Shape<T>& s, const T& a) {
  if (value_of(s.e) < ELLIPSE_STATE_ANOMALY_FROM) return elliptic_mean_anomaly(s.e, true_anomaly(s));
  return elliptic_mean_anomaly(s, a);
}

// A hyperbola's ma = e sinh H - H, with H from the state itself: e cosh H =
// 1 + r / |a| and e sinh H = r.v / sqrt(mu |a|) are each of one sign, so
// e e^|H| = e cosh H + |e sinh H| and H keep the state's conditioning at every
// distance. The true anomaly's road, H = ln((1 + N) / (1 - N)) with N =
// sqrt((e - 1) / (e + 1)) tan(nu / 2), divides by 1 - N, which along the
// asymptote (N -> 1) keeps only the digits that e^(-2H) leaves of it. ma is
// formed from H, not from e sinh H directly, so that near perihelion an error
// of H costs only (e cosh H - 1) times it.
template <class T>
T hyperbolic_mean_anomaly(const Shape<T>& s, const T& a) {
  const T abs_a = -a;
  const T e_cosh = 1.0 + s.rn / abs_a;
  const T e_sinh = s.rv / tavik::sqrt(s.mu * abs_a);
  const T hyp = tavik::ln((e_cosh + tavik::abs(e_sinh)) / s.e);
  const T h = value_of(e_sinh) < 0.0 ? T(-hyp) : hyp;
  return s.e * tavik::sinh(h) - h;
}

// 1 / a = (2 mu / r - v^2) / mu is the difference of two terms that carry a
// few roundings each: 8 units of 1.1e-16 of their sum, counted generously.
// Where the difference (the energy) is below 2e-9 of that sum, a (and q = a (1 - e), which
// loses as much to 1 - e) is known to no better than a part in a million, and
// within rounding of a parabola it is not known at all, nor its sign (a
// magnitude of 1e13 to 1e16 AU, or an infinity). Such a state is a parabola
// as far as Keplerian elements can say; Cometary elements hold it exactly.
// At perihelion the bound is |1 - e| of about 8e-9.
constexpr double PARABOLIC_ENERGY_FRACTION = 2e-9;

// v^2 / 2 - mu / r: the energy per unit mass, -mu / (2 a), in doubles as the
// rules on it judge it (no derivatives).
template <class T>
double specific_energy(const Shape<T>& s) {
  return value_of(s.v2) / 2.0 - s.mu / value_of(s.rn);
}

template <class T>
bool parabolic_within_rounding(const Shape<T>& s, double energy) {
  return std::fabs(energy) <= PARABOLIC_ENERGY_FRACTION * (value_of(s.v2) / 2.0 + s.mu / value_of(s.rn));
}

// a = 1 / alpha, the state's alpha rounded once.
template <class T>
T semi_major_axis(const Shape<T>& s) {
  return 1.0 / s.alpha;
}

// Half a unit of e's rounding (1.1e-16 e) moves q = a (1 - e) of Keplerian
// elements by |a| times it, and 1 / a = (1 - e) / q of Cometary ones by it
// over q. Both grow without bound as the conic closes on a line through the
// origin (q -> 0), where the doubles of e cannot hold the state: at 1 AU,
// 1e-8 AU/day across would give Cometary elements 6,000 km off, and 1e-10 a
// parabola 0.77 AU off. Of the state they move, relative to its size:
// Cometary, the phase by the change of 1 / a times r (over 1 + |r / a|,
// where the conic's own curvature takes over); Keplerian, see
// `keplerian_rounding`, which also counts ma's rounding.
constexpr double HALF_ULP = 1.1102230246251565e-16;
// Past this the elements give another state: a part in a billion. Element
// doubles carry ordinary states to a few hundred units of their size (2.2e-16
// each) and a sungrazer near perihelion to some 1e5: the rounding of tp (7e-12
// days at MJD 60000) at its speed, and for Keplerian elements that of e
// through q = a (1 - e), 3e-11 for ISON at perihelion (1 - e = -2e-6); a
// Kreutz comet's Cometary elements out at aphelion move 1e-12 by this
// measure, a sungrazer's at 1e4 AU 2e-10. A body 1 AU out moving 0.017
// AU/day outward with 1e-6 AU/day across would come back from its Cometary
// elements 3e-8 of its size off (0.75 km, 1.4e8 units).
constexpr double RADIAL_STATE_FRACTION = 1e-9;

// Cometary elements: where half a unit of e moves the state they give by
// more than a part in a billion of its size.
template <class T>
std::optional<KeplerError> nearly_radial(const Shape<T>& s, double energy) {
  const double e = value_of(s.e), hn = value_of(s.hn), rn = value_of(s.rn);
  const double alpha = std::fabs(2.0 * energy / s.mu);  // |1 / a|
  // q = h^2 / (mu (1 + e)) written out, so that an h of 0, or one whose
  // square underflows, gives an infinite reach rather than 0 / 0.
  const double mu_1e = s.mu * (1.0 + e);
  const double moved = HALF_ULP * e * rn * mu_1e / (hn * hn * (1.0 + alpha * rn));
  if (!(moved > RADIAL_STATE_FRACTION)) return std::nullopt;
  return KeplerError{KeplerError::NearlyRadial{true, hn * hn / mu_1e, e, rn}};
}

// From this far from e = 1 Keplerian elements hold every state of their
// conic to 1e-12 of its size at most (at e = 0.99; 1e-14 at e = 1.01, 3e-15
// at e = 0.5), ma's rounding over the mean motion included at every anomaly:
// the bounds below, taken over the whole conic, stay a thousand times below
// the rule, and need not be formed.
constexpr double KEPLERIAN_ROUNDING_WITHIN = 0.01;

// Keplerian elements hold a state where half a unit in the last place of
// each element, together, moves the state they give by at most a part in a
// billion of its size (the larger of the position's change over |r| and the
// velocity's over |v|). a moves it by its own relative rounding (the conic
// scales with a at fixed e and ma) and each angle by at most 2 pi of a unit:
// always a few units. e and ma move it without bound: e next to 1, where
// 1 / sqrt|1 - e^2| multiplies it (the velocity across, and along a nearly
// radial hyperbola the direction of the asymptote), and ma over the mean
// motion, |a|^1.5 / sqrt(mu) days a radian, which next to 2 pi (an ellipse
// before perihelion) is some 4e-16 rad of a comet's century-long approach.
// With A = |a|, u = A / r, es = e sin E and ec = e cos E (e sinh H, e cosh H
// for a hyperbola: es = r.v sqrt(|alpha| / mu), ec = 1 - r alpha),
// k = sqrt|1 - e^2| = h sqrt(|alpha| / mu) and w = sqrt(mu A) / (r |v|), the
// partials at fixed a and ma in the perifocal frame, e d/de over r or |v|, are
//   x: u (e^2 + u es^2) / e,   y: u |es| |e^2 - k^2 u ec| / (e k),
//   vx: w u |es| |2 ec - u es^2| / e,
//   vy: w |e^2 ec + k^2 u (e^2 - 2 ec^2) + k^2 u^2 es^2 ec| / (e k),
// alike for ellipses and hyperbolas, and d/dma is the motion over the mean
// motion: |v| / (n r) of the position, mu / (n r^2 |v|) of the velocity.
// Returns none, or the refusal; e that rounds to 1 is one (a parabola to the
// elements).
template <class T>
std::optional<KeplerError> keplerian_rounding(const Shape<T>& s, double ma) {
  const double e = value_of(s.e);
  if (!(std::fabs(1.0 - e) < KEPLERIAN_ROUNDING_WITHIN)) return std::nullopt;
  const double rn = value_of(s.rn), signed_alpha = value_of(s.alpha), alpha = std::fabs(signed_alpha);
  const double speed = std::sqrt(value_of(s.v2));
  const double t = std::sqrt(alpha / s.mu);
  const double es = value_of(s.rv) * t, ec = 1.0 - rn * signed_alpha, k = value_of(s.hn) * t;
  const double u = 1.0 / (alpha * rn), w = 1.0 / (t * rn * speed);
  const double e2 = e * e, k2u = k * k * u, s2u = es * es * u, over_ek = 1.0 / (e * k);
  const double by_e_position = u * ((e2 + s2u) / e + std::fabs(es) * std::fabs(e2 - k2u * ec) * over_ek);
  const double by_e_velocity =
      w * (u * std::fabs(es) * std::fabs(2.0 * ec - s2u) / e +
           std::fabs(e2 * ec + k2u * (e2 - 2.0 * ec * ec) + k2u * s2u * ec) * over_ek);
  const double per_radian = std::fabs(ma) * u / t;  // mu |ma| / (n r)
  const double by_ma_position = per_radian * speed / s.mu, by_ma_velocity = per_radian / (rn * speed);
  const double moved = HALF_ULP * std::max(by_e_position + by_ma_position, by_e_velocity + by_ma_velocity);
  if (!(moved > RADIAL_STATE_FRACTION) && e != 1.0) return std::nullopt;
  const bool by_anomaly = std::max(by_ma_position, by_ma_velocity) > std::max(by_e_position, by_e_velocity);
  const bool cometary_holds = !nearly_radial(s, specific_energy(s)).has_value();
  return KeplerError{KeplerError::KeplerianRounding{by_anomaly && e != 1.0, cometary_holds,
                                                    e == 1.0 ? std::numeric_limits<double>::infinity() : moved, e,
                                                    ma, rn}};
}

// An upper bound of what `keplerian_rounding` measures, from e and ma alone,
// for Keplerian elements read straight from Cometary ones: their state is
// formed only where the bound does not clear the rule. The measure is a
// function of e, the eccentric (or hyperbolic) anomaly and |ma| (a, q and mu
// cancel). With u = |a| / r, k = sqrt|1 - e^2| and e within 0.01 of 1, e sin E
// squared is at most 2 / u and k^2 u at most 1 + e, so that term by term
//   ellipse:   position 3.04 u + 4.3 sqrt(u) / k + |ma| u sqrt(2 u),
//              velocity w (5.72 sqrt(u) + 11.2 / k) + |ma| u w,
//   hyperbola: position 3.05 u + 1.02 + 3.1 sqrt(2 u + 1) / k + |ma| u sqrt(2 u + 1),
//              velocity 4.05 u + 3.03 + (11.2 u + 15.2) / k + |ma| u min(u, sqrt(u / 2)),
// where w = u / sqrt(2 u - 1), the speed's share, is at most
// W = max(sqrt u, sqrt((1 + e) / (1 - e))): both of an ellipse's are below
// W (5.72 W + 11.2 / k + 1.42 |ma| u). u is largest at perihelion,
// 1 / |1 - e|; an ellipse's is bounded nearer its mean anomaly's distance m
// from perihelion through the root E0 of (1 - e) E + e E^3 / 6 = m, below E
// (sin E >= E - E^3 / 6): u <= 1 / ((1 - e) + e E0^2 (1/2 - E0^2 / 24)). That
// matters before perihelion, where ma is next to 2 pi while E is not next to
// 0 (a comet of e 0.99994 1 AU in: u 245 against 16,667 at perihelion).
inline double keplerian_rounding_bound(double e, double ma) {
  const double one_less = 1.0 - e, k = std::sqrt(std::fabs(one_less * (1.0 + e)));
  const double abs_ma = std::fabs(ma);
  if (one_less < 0.0) {
    const double u = -1.0 / one_less, root = std::sqrt(2.0 * u + 1.0);
    const double position = 3.05 * u + 1.02 + 3.1 * root / k + abs_ma * u * root;
    const double velocity = 4.05 * u + 3.03 + (11.2 * u + 15.2) / k + abs_ma * u * std::min(u, std::sqrt(u / 2.0));
    return HALF_ULP * std::max(position, velocity);
  }
  // E^3 + p E = c with p = 6 (1 - e) / e, c = 6 m / e, by Cardano's root in
  // the form without a difference: E0 = c / (A^2 + A B + B^2), A^3 = c / 2 +
  // sqrt(c^2 / 4 + p^3 / 27), B = p / (3 A). A from its exponent's bits a
  // third of the way (within 3.2 %) leaves E0 within 6.6 % of the root (at
  // most 1.065 of it on 1e5 draws against a 50-digit root), and 0.93 of it
  // lies below.
  const double m = abs_ma > HALF_TURN ? TWO_PI - abs_ma : abs_ma;
  const double p = 6.0 * one_less / e, c = 6.0 * m / e;
  const double cube = 0.5 * c + std::sqrt(0.25 * c * c + p * p * p / 27.0);
  const double big = std::bit_cast<double>(std::bit_cast<std::uint64_t>(cube) / 3 + 0x2a9f7893782da1ceULL);
  const double small = p / (3.0 * big);
  const double e0 = 0.93 * c / (big * big + big * small + small * small), e0_2 = e0 * e0;
  const double u = 1.0 / (one_less + e * e0_2 * (0.5 - e0_2 / 24.0));
  const double w = std::sqrt(std::max(u, (1.0 + e) / one_less));
  return HALF_ULP * w * (5.72 * w + 11.2 / k + 1.42 * abs_ma * u);
}

// atan(sqrt x) / sqrt x for x > 0, atanh(sqrt -x) / sqrt -x for x < 0, and 1
// at 0, as sum (-x)^k / (2k + 1), k = 0..7: below |x| = 0.01 the first term
// left out is 6e-18.
constexpr double ATAN_SERIES_BELOW = 0.01;

template <class T>
T atan_ratio_series(const T& x) {
  T acc(-1.0 / 15.0);
  for (int k = 6; k >= 0; --k) acc = acc * x + (k % 2 ? -1.0 : 1.0) / double(2 * k + 1);
  return acc;
}

// Days since the nearest perihelion (negative before it), for ellipses, the
// parabola and hyperbolas alike, from the universal anomaly chi (sqrt(a) E,
// sqrt(-a) H, sqrt(2q) tan(nu/2)):
//   sqrt(mu) t = q chi + e chi^3 c3(alpha chi^2),  alpha = 1 / a = 2/r - v^2/mu,
// a sum of terms of one sign, and Barker's equation at alpha = 0. chi comes
// from e sin E = sigma sqrt(alpha) and e cos E = u (sigma = r.v / sqrt(mu),
// u = r v^2 / mu - 1; e sinh H, e cosh H for a hyperbola), which the state
// gives to its own rounding near perihelion and far from it, where a true
// anomaly close to pi would lose digits in tan(nu/2). Near x = tan^2 E (or
// -tanh^2 H) = 0 by the series chi = sigma / u * (atan(sqrt x) / sqrt x), so
// that no small alpha is divided by.
template <class T>
T time_from_perihelion(const Shape<T>& s, const T& q) {
  const T& e = s.e;
  const double sqrt_mu = std::sqrt(s.mu);
  const T sigma = s.rv / sqrt_mu;
  const T& alpha = s.alpha;
  const T u = s.rn * s.v2 / s.mu - 1.0;
  T chi;
  const bool ahead = value_of(u) > 0.0;
  const T x = ahead ? sigma * sigma * alpha / (u * u) : T(0.0);
  if (ahead && std::fabs(value_of(x)) < ATAN_SERIES_BELOW) {
    chi = sigma / u * atan_ratio_series(x);
  } else if (value_of(alpha) > 0.0) {
    const T w = tavik::sqrt(alpha);
    chi = tavik::atan2(sigma * w, u) / w;
  } else {
    // e e^|H| = u + |sigma| sqrt(-alpha): no difference of near equals.
    const T w = tavik::sqrt(-alpha);
    const T hyp = tavik::ln((u + tavik::abs(sigma) * w) / e);
    chi = (value_of(sigma) < 0.0 ? -hyp : hyp) / w;
  }
  const T chi2 = chi * chi;
  return (q * chi + e * chi2 * chi * detail::stumpff_c3(T(alpha * chi2))) / sqrt_mu;
}

// q = a (1 - e) for an ellipse, |a| (e - 1) otherwise (again a (1 - e) for a < 0).
template <class T>
T perihelion_distance(const T& a, const T& e) {
  return value_of(a) > 0.0 ? a * (1.0 - e) : tavik::abs(a) * (e - 1.0);
}

// 1 / n = |a|^1.5 / sqrt(mu), the days a radian of mean anomaly takes, as
// |a| sqrt(|a| / mu): |a|^3 would overflow from |a| = 5.6e102 AU on, where
// the period still has a double. A product, so that on jets the anomaly and
// the time take one division between them at most.
template <class T>
T days_per_radian(const T& a, double mu) {
  const T abs_a = tavik::abs(a);
  return abs_a * tavik::sqrt(abs_a / mu);
}

// An ellipse's mean anomaly as the nearest perihelion sees it, in [-pi, pi]
// (the exact remainder by 2 pi; the derivatives stay). Moving the perihelion
// state by almost a period, as ma just below 2 pi would, multiplies the
// rounding of the period (from a, to an ulp) by the turn: 21 km at e = 0.999
// and 3e7 km at e = 0.999999 for a = 1000 AU, where half a turn back from
// perihelion moves it by the state's own rounding. Hyperbolas have no period.
template <class T>
T ellipse_anomaly_near_perihelion(const T& a, const T& e, const T& ma) {
  if (!(value_of(a) > 0.0 && value_of(e) < 1.0)) return ma;
  const double m = value_of(ma);
  const double near = remainder_by_turn(m, TWO_PI);
  if (near == m) return ma;
  return (ma - m) + near;
}

// An ellipse's mean anomaly reduced by whole turns into [0, 2 pi), as
// `cartesian_to_keplerian` gives it (the exact remainder; the derivatives
// stay). Hyperbolas have no period.
template <class T>
T ellipse_anomaly_in_turn(const T& a, const T& e, const T& ma) {
  if (!(value_of(a) > 0.0 && value_of(e) < 1.0)) return ma;
  const double m = value_of(ma);
  if (m >= 0.0 && m < TWO_PI) return ma;
  return wrap_positive((ma - m) + remainder_by_turn(m, TWO_PI));
}

// P, Q and W, the reference-frame directions of the perifocal x' (to
// perihelion), y' and z' axes: the columns of R3(-raan) R1(-i) R3(-ap). A
// state's position and velocity share one set of sines and cosines (six on
// jets are a tenth of a conversion's cost).
template <class T>
struct PerifocalAxes {
  Vec3<T> p, q, w;
};

template <class T>
PerifocalAxes<T> perifocal_axes(const T& raan, const T& i, const T& ap) {
  const T co = tavik::cos(raan), so = tavik::sin(raan);
  const T ci = tavik::cos(i), si = tavik::sin(i);
  const T cw = tavik::cos(ap), sw = tavik::sin(ap);
  return {{co * cw - so * sw * ci, so * cw + co * sw * ci, sw * si},
          {-co * sw - so * cw * ci, -so * sw + co * cw * ci, cw * si},
          {so * si, -co * si, ci}};
}

// x' P + y' Q.
template <class T>
Vec3<T> in_reference_frame(const PerifocalAxes<T>& axes, const T& x, const T& y) {
  return {x * axes.p[0] + y * axes.q[0], x * axes.p[1] + y * axes.q[1], x * axes.p[2] + y * axes.q[2]};
}

// The state dt days from perihelion (negative before it) on the conic of
// perihelion distance q, eccentricity e and alpha = 1 / a, which the elements
// give directly (1 / a, or (1 - e) / q): the energy of the perihelion state,
// 2 / q - v_p^2 / mu, would cancel to (1 + e) / |1 - e| times its rounding,
// and near e = 1 far from perihelion the phase reached takes all of that. The
// universal anomaly chi from perihelion solves
//   sqrt(mu) dt = q chi + e chi^3 c3(alpha chi^2),
// and in the perifocal frame, with psi = alpha chi^2,
//   x = q - chi^2 c2,  y = sqrt((1 + e) q) chi c1,  r = q + e chi^2 c2,
//   vx = -sqrt(mu) chi c1 / r,  vy = sqrt((1 + e) mu q) c0 / r
// (a (cos E - e), b sin E and their rates for an ellipse): no term is the
// difference of near equals, where the Lagrange coefficient g = dt - chi^3 c3
// / sqrt(mu) from the perihelion state would be (to 1 - 1/e of dt).
template <class T>
std::expected<ElementState<T>, KeplerError> from_perihelion(const ElementState<T>& state, const T& q, const T& alpha,
                                                            const T& dt, double mu) {
  const auto& el = state.elements;
  const T& e = el[1];
  const UniversalAnomaly solved =
      solve_universal_anomaly(UniversalConstants<double>{value_of(q), 0.0, value_of(alpha)}, value_of(dt), mu);
  if (!solved.converged)
    return std::unexpected(KeplerError{KeplerError::NonConvergence{KEPLER_MAX_ITERATIONS, solved.chi}});
  const double sqrt_mu = std::sqrt(mu);
  // The one correction after convergence, on the equation above; on jets it is
  // the step that gives chi its derivatives, -(dF/dp) / F'.
  const T chi0(solved.chi);
  const T residual = q * chi0 + e * chi0 * chi0 * chi0 * detail::stumpff_c3(T(alpha * chi0 * chi0)) - sqrt_mu * dt;
  const T chi = chi0 - residual / solved.slope;
  const T chi2 = chi * chi;
  const T psi = alpha * chi2;
  const detail::StumpffPair<T> c = detail::stumpff_c2_c3(psi);
  const T c0 = 1.0 - psi * c.c2;  // cos E, cosh H
  const T c1 = 1.0 - psi * c.c3;  // sin E / E, sinh H / H
  const T rn = q + e * chi2 * c.c2;
  const T root_p = tavik::sqrt((1.0 + e) * q);  // sqrt of the semi-latus rectum
  const PerifocalAxes<T> axes = perifocal_axes(el[3], el[2], el[4]);
  const Vec3<T> r = in_reference_frame(axes, T(q - chi2 * c.c2), T(root_p * chi * c1));
  const Vec3<T> v = in_reference_frame(axes, T(-sqrt_mu * chi * c1 / rn), T(sqrt_mu * root_p * c0 / rn));
  ElementState<T> out = state;
  out.elements = {r[0], r[1], r[2], v[0], v[1], v[2]};
  return out;
}

}  // namespace

template <tavik::Scalar T>
Vec3<T> cross3(const Vec3<T>& a, const Vec3<T>& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

template <tavik::Scalar T>
Vec3<T> rotate_perifocal(const Vec3<T>& v, const T& raan, const T& i, const T& ap) {
  const PerifocalAxes<T> axes = perifocal_axes(raan, i, ap);
  const Vec3<T>& p = axes.p;
  const Vec3<T>& q = axes.q;
  const Vec3<T>& w = axes.w;
  return {v[0] * p[0] + v[1] * q[0] + v[2] * w[0], v[0] * p[1] + v[1] * q[1] + v[2] * w[1],
          v[0] * p[2] + v[1] * q[2] + v[2] * w[2]};
}

template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cartesian_to_keplerian(const ElementState<T>& state, double mu) {
  const Shape<T> s(state, mu);
  const double energy = specific_energy(s);
  if (parabolic_within_rounding(s, energy)) return std::unexpected(KeplerError{KeplerError::Parabolic{}});
  const T a = semi_major_axis(s);
  // The conic's kind from the sign of 1 / a, which e near 1 may round across.
  // A NaN alpha takes the hyperbola's road and stays NaN.
  const T ma = value_of(s.alpha) > 0.0 ? ellipse_mean_anomaly(s, a) : hyperbolic_mean_anomaly(s, a);
  if (auto unheld = keplerian_rounding(s, value_of(ma))) return std::unexpected(*unheld);
  // Built in place: a jet state is 300 bytes, which a copy into the result would move again.
  std::expected<ElementState<T>, KeplerError> out{std::in_place, state.epoch, state.origin,
                                                  std::array<T, 6>{a, s.e, s.i, s.raan, s.ap, ma},
                                                  state.frame};
  return out;
}

template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cartesian_to_cometary(const ElementState<T>& state, double mu) {
  const Shape<T> s(state, mu);
  if (auto radial = nearly_radial(s, specific_energy(s))) return std::unexpected(*radial);
  // h^2 / mu is the semi-latus rectum of every conic: no semi-major axis, so
  // nothing that grows without bound as e -> 1.
  const T q = s.h2 / (mu * (1.0 + s.e));
  T t;
  if (value_of(s.e) < UNIVERSAL_FROM) {
    const T a = semi_major_axis(s);
    t = ellipse_mean_anomaly(s, a) * days_per_radian(a, mu);
  } else {
    t = time_from_perihelion(s, q);
  }
  std::expected<ElementState<T>, KeplerError> out{std::in_place, state};
  out->elements = {q, s.e, s.i, s.raan, s.ap, mjd_tdb(state.epoch) - t};
  return out;
}

template <tavik::Scalar T>
ElementState<T> keplerian_to_cometary(const ElementState<T>& state, double mu) {
  const auto& el = state.elements;
  // The perihelion that `cartesian_to_cometary` names for the same state.
  const T ma = value_of(el[1]) < UNIVERSAL_FROM ? ellipse_anomaly_in_turn(el[0], el[1], el[5])
                                                : ellipse_anomaly_near_perihelion(el[0], el[1], el[5]);
  ElementState<T> out = state;
  out.elements = {perihelion_distance(el[0], el[1]), el[1], el[2], el[3], el[4],
                  mjd_tdb(state.epoch) - ma * days_per_radian(el[0], mu)};
  return out;
}

namespace {

// The rule of `cartesian_to_keplerian` on the state Cometary elements give,
// for their Keplerian ma. Out of the conversion's line: it runs only where
// the bound does not clear the rule.
template <tavik::Scalar T>
[[gnu::noinline]] std::optional<KeplerError> cometary_keplerian_rounding(const ElementState<T>& state, double ma,
                                                                        double mu) {
  ElementState<double> given{state.epoch, state.origin, {}, state.frame};
  for (std::size_t k = 0; k < 6; ++k) given.elements[k] = value_of(state.elements[k]);
  const auto cartesian = cometary_to_cartesian(given, mu);
  if (!cartesian) return cartesian.error();
  auto unheld = keplerian_rounding(Shape<double>(*cartesian, mu), ma);
  // The given elements define the state, whatever the rounding of Cometary
  // elements made from it would do: they are where it can stay.
  if (unheld)
    if (auto* rounding = std::get_if<KeplerError::KeplerianRounding>(&unheld->value))
      rounding->given_cometary = !rounding->cometary_holds;
  return unheld;
}

}  // namespace

template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cometary_to_keplerian(const ElementState<T>& state, double mu) {
  const auto& el = state.elements;
  const double e = value_of(el[1]);
  if (e == 1.0) return std::unexpected(KeplerError{KeplerError::Parabolic{}});
  // q / (1 - e) is negative for a hyperbola, as a is.
  const T a = el[0] / (1.0 - el[1]);
  std::expected<ElementState<T>, KeplerError> out{std::in_place, state};
  out->elements[0] = a;
  out->elements[5] = ellipse_anomaly_in_turn(a, el[1], T((mjd_tdb(state.epoch) - el[5]) / days_per_radian(a, mu)));
  const double ma = value_of(out->elements[5]);
  if (std::fabs(1.0 - e) < KEPLERIAN_ROUNDING_WITHIN && !(keplerian_rounding_bound(e, ma) <= RADIAL_STATE_FRACTION))
    if (auto unheld = cometary_keplerian_rounding(state, ma, mu)) return std::unexpected(*unheld);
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
  if (value_of(el[1]) == 1.0) return std::unexpected(KeplerError{KeplerError::Parabolic{}});
  const T dt = ellipse_anomaly_near_perihelion(el[0], el[1], el[5]) * days_per_radian(el[0], mu);
  return from_perihelion(state, perihelion_distance(el[0], el[1]), T(1.0 / el[0]), dt, mu);
}

template <tavik::Scalar T>
std::expected<ElementState<T>, KeplerError> cometary_to_cartesian(const ElementState<T>& state, double mu) {
  const auto& el = state.elements;
  const T dt = mjd_tdb(state.epoch) - el[5];
  return from_perihelion(state, el[0], T((1.0 - el[1]) / el[0]), dt, mu);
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

std::optional<std::string> conic_partials_problem(const ElementState<double>& state, double mu) {
  const Vec3<double> r{state.elements[0], state.elements[1], state.elements[2]};
  const Vec3<double> v{state.elements[3], state.elements[4], state.elements[5]};
  const Vec3<double> h = cross3(r, v);
  if (!(norm3(Vec3<double>{-h[1], h[0], 0.0}) > NODE_THRESHOLD))  // |n|, as the conversion forms it
    return std::string(
        "i has no partial derivatives where the orbit lies in the reference plane (i = 0 or 180 degrees, "
        "the node vector within 1e-30 of zero): raan and ap are then undefined");
  const double rn = norm3(r);
  const double v2 = dot3(v, v);
  const Vec3<double> ev = eccentricity_vector(r, v, v2 - mu / rn, dot3(r, v), mu);
  if (!(norm3(ev) > ECCENTRICITY_THRESHOLD))
    return std::string(
        "e has no partial derivatives where the orbit is circular (e within 1e-15 of 0): ap and the anomaly are "
        "then undefined");
  return std::nullopt;
}

std::optional<std::string> spherical_problem(const ElementState<double>& state) {
  const auto& x = state.elements;
  if (x[0] * x[0] + x[1] * x[1] != 0.0) return std::nullopt;
  const bool across = x[3] != 0.0 || x[4] != 0.0;
  if (x[2] * x[2] == 0.0) {
    if (!across && x[5] == 0.0) return std::nullopt;
    return std::string(
        "at the origin (x^2 + y^2 + z^2 = 0) lon and lat do not exist, and a motion from there has no vr, vlon and "
        "vlat that give it back");
  }
  if (!across) return std::nullopt;
  return std::string(
      "on the pole axis (x^2 + y^2 = 0) lon does not exist, and a motion across the axis (vx or vy not 0) has no "
      "vlon and vlat that give it back");
}

std::optional<std::string> spherical_partials_problem(const ElementState<double>& state) {
  const auto& x = state.elements;
  if (x[0] * x[0] + x[1] * x[1] != 0.0) return std::nullopt;
  return std::string(
      "lon has no partial derivatives on the pole axis (x^2 + y^2 = 0), where it does not exist");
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
  template std::expected<ElementState<T>, KeplerError> cartesian_to_keplerian<T>(const ElementState<T>&, double); \
  template std::expected<ElementState<T>, KeplerError> cartesian_to_cometary<T>(const ElementState<T>&, double); \
  template ElementState<T> keplerian_to_cometary<T>(const ElementState<T>&, double);                        \
  template std::expected<ElementState<T>, KeplerError> cometary_to_keplerian<T>(const ElementState<T>&, double); \
  template ElementState<T> cartesian_to_spherical<T>(const ElementState<T>&);                               \
  template std::expected<ElementState<T>, KeplerError> keplerian_to_cartesian<T>(const ElementState<T>&, double); \
  template std::expected<ElementState<T>, KeplerError> cometary_to_cartesian<T>(const ElementState<T>&, double);  \
  template ElementState<T> spherical_to_cartesian<T>(const ElementState<T>&);
VORNALIS_ELEMENT_CONVERSIONS_INSTANTIATE(double)
VORNALIS_ELEMENT_CONVERSIONS_INSTANTIATE(Jet1<6>)
#undef VORNALIS_ELEMENT_CONVERSIONS_INSTANTIATE

}  // namespace vornalis
