#include "vornalis/events/impacts/target_plane.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <cstdio>

namespace bound_periapsis_test {

using namespace vornalis;
using Vec3 = std::array<double, 3>;

constexpr double kAu = 149597870.7;
const double kMu = 398600.4418 * 86400.0 * 86400.0 / (kAu * kAu * kAu);  // AU^3 / day^2
constexpr double kRadius = 6378.137 / kAu;
constexpr double kJ2 = 1.0826e-3, kJ3 = -2.53e-6, kJ4 = -1.62e-6;

double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
Vec3 unit(const Vec3& a) {
  const double n = std::sqrt(dot(a, a));
  return {a[0] / n, a[1] / n, a[2] / n};
}

// The point mass and the zonal terms J2 to J4 in their textbook Cartesian
// forms about the pole (z along it), not by the Legendre recursion.
struct Field {
  Vec3 e1, e2, pole;
  bool zonal = true;
  Vec3 acceleration(const Vec3& rho) const {
    const double x = dot(rho, e1), y = dot(rho, e2), z = dot(rho, pole);
    const double r2 = x * x + y * y + z * z, r = std::sqrt(r2);
    const double central = -kMu / (r2 * r);
    Vec3 a = {central * x, central * y, central * z};
    if (zonal) {
      const double zr2 = z * z / r2, r5 = r2 * r2 * r, r7 = r5 * r2;
      const double R2 = kRadius * kRadius, R3 = R2 * kRadius, R4 = R2 * R2;
      const double j2 = -1.5 * kJ2 * kMu * R2 / r5;
      a[0] += j2 * x * (1.0 - 5.0 * zr2), a[1] += j2 * y * (1.0 - 5.0 * zr2), a[2] += j2 * z * (3.0 - 5.0 * zr2);
      const double j3 = -2.5 * kJ3 * kMu * R3 / r7;
      a[0] += j3 * x * (3.0 * z - 7.0 * z * zr2), a[1] += j3 * y * (3.0 * z - 7.0 * z * zr2);
      a[2] += j3 * (6.0 * z * z - 7.0 * z * z * zr2 - 0.6 * r2);
      const double j4 = 15.0 / 8.0 * kJ4 * kMu * R4 / r7;
      const double poly = 1.0 - 14.0 * zr2 + 21.0 * zr2 * zr2;
      a[0] += j4 * x * poly, a[1] += j4 * y * poly;
      a[2] += 5.0 / 8.0 * kJ4 * kMu * R4 / r7 * z * (15.0 - 70.0 * zr2 + 63.0 * zr2 * zr2);
    }
    return {a[0] * e1[0] + a[1] * e2[0] + a[2] * pole[0], a[0] * e1[1] + a[1] * e2[1] + a[2] * pole[1],
            a[0] * e1[2] + a[1] * e2[2] + a[2] * pole[2]};
  }
};

using State = std::array<double, 6>;

State rk4(const Field& field, const State& s, double h) {
  const auto rate = [&](const State& x) {
    const Vec3 a = field.acceleration({x[0], x[1], x[2]});
    return State{x[3], x[4], x[5], a[0], a[1], a[2]};
  };
  const auto plus = [](const State& x, const State& d, double k) {
    State out;
    for (std::size_t i = 0; i < 6; ++i) out[i] = x[i] + k * d[i];
    return out;
  };
  const State k1 = rate(s), k2 = rate(plus(s, k1, 0.5 * h)), k3 = rate(plus(s, k2, 0.5 * h)), k4 = rate(plus(s, k3, h));
  State out;
  for (std::size_t i = 0; i < 6; ++i) out[i] = s[i] + h / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
  return out;
}

// The least distance from the body of the path from s on its way in: steps
// of a thousandth of the time to cross the current distance, the step where
// r . v turns positive halved to the root.
double least_distance(const Field& field, State s) {
  const auto radial = [](const State& x) { return x[0] * x[3] + x[1] * x[4] + x[2] * x[5]; };
  for (int step = 0; step < 2000000; ++step) {
    const double r = std::sqrt(s[0] * s[0] + s[1] * s[1] + s[2] * s[2]);
    const double v = std::sqrt(s[3] * s[3] + s[4] * s[4] + s[5] * s[5]);
    const double h = 1e-3 * r / v;
    const State next = rk4(field, s, h);
    if (radial(next) <= 0.0) {
      s = next;
      continue;
    }
    double lo = 0.0, hi = h;
    for (int i = 0; i < 60; ++i) {
      const double mid = 0.5 * (lo + hi);
      (radial(rk4(field, s, mid)) <= 0.0 ? lo : hi) = mid;
    }
    const State at = rk4(field, s, 0.5 * (lo + hi));
    return std::sqrt(at[0] * at[0] + at[1] * at[1] + at[2] * at[2]);
  }
  return NAN;
}

double conic_periapsis(const Vec3& rho, const Vec3& v) {
  const Vec3 h = cross(rho, v);
  const double r = std::sqrt(dot(rho, rho)), v2 = dot(v, v), rv = dot(rho, v);
  Vec3 e{};
  for (std::size_t k = 0; k < 3; ++k) e[k] = ((v2 - kMu / r) * rho[k] - rv * v[k]) / kMu;
  return dot(h, h) / (kMu * (1.0 + std::sqrt(dot(e, e))));
}

// The field's change of a bound state's periapsis over its way in, against
// paths integrated with the Earth's J2 to J4 (RK4 at a thousandth of the
// crossing time, their least distances found to the metre; the same paths
// without the field meet their conics' periapses within a metre): starts
// 1.5 to 10 radii out at three latitudes, at 0.9 and 0.99 of the escape
// speed, aimed to graze the surface, over eight planes about the start's
// direction. The change (up to 4.8 km) is first order in the field: what it
// leaves is of order J2 times the change, and the reference's own metre.
// Every such change lies within the band in which the field is read: a
// state aimed that far from the surface is read with the field.
TEST(BoundPeriapsis, TheFieldsChangeAgainstIntegratedPaths) {
  StartConic conic;
  conic.gm = kMu;
  conic.body_radius = kRadius;
  typed_events::PassField pass;
  const Vec3 pole = unit({0.3, -0.2, 1.0});
  pass.pole = pole;
  pass.radius = kRadius;
  pass.gm = kMu;
  pass.degree = 4;
  pass.c[2] = -kJ2, pass.c[3] = -kJ3, pass.c[4] = -kJ4;
  conic.field = pass;
  const Vec3 e1 = unit(cross(pole, {1.0, 0.0, 0.0})), e2 = cross(pole, e1);
  const Field with{e1, e2, pole, true}, without{e1, e2, pole, false};
  // Starts at mid latitude, near the pole and on the equator.
  const std::array<Vec3, 3> starts = {unit({1.0, 0.4, -0.3}), unit({pole[0] + 0.1, pole[1], pole[2]}), e1};
  const Vec3 out = starts[0];
  const Vec3 side0 = unit(cross(out, {0.0, 0.0, 1.0}));
  double largest = 0.0;
  for (const Vec3& way : starts)
    for (const double distance : {1.5, 2.6, 4.0, 10.0})
      for (const double share : {0.9, 0.99})
        for (int plane = 0; plane < 8; ++plane) {
        const Vec3 out_way = way;
        const Vec3 across = unit(cross(way, std::fabs(way[2]) < 0.9 ? Vec3{0.0, 0.0, 1.0} : Vec3{1.0, 0.0, 0.0}));
        const Vec3 other = cross(way, across);
        const double psi = 2.0 * M_PI * plane / 8.0;
        Vec3 side{};
        for (std::size_t k = 0; k < 3; ++k) side[k] = std::cos(psi) * across[k] + std::sin(psi) * other[k];
        const double r0 = distance * kRadius, speed = std::sqrt(share * 2.0 * kMu / r0);
        const Vec3 rho = {r0 * out_way[0], r0 * out_way[1], r0 * out_way[2]};
        // The velocity gamma off the inward direction, towards `side`.
        const auto velocity = [&](double gamma) {
          return Vec3{speed * (-std::cos(gamma) * out_way[0] + std::sin(gamma) * side[0]),
                      speed * (-std::cos(gamma) * out_way[1] + std::sin(gamma) * side[1]),
                      speed * (-std::cos(gamma) * out_way[2] + std::sin(gamma) * side[2])};
        };
        const auto aimed = [&](double q) {
          double lo = 0.0, hi = 0.5 * M_PI;
          for (int i = 0; i < 200; ++i) (conic_periapsis(rho, velocity(0.5 * (lo + hi))) < q ? lo : hi) = 0.5 * (lo + hi);
          return velocity(0.5 * (lo + hi));
        };
        const Vec3 v = aimed(kRadius * (1.0 + 1e-4));
        const State s = {rho[0], rho[1], rho[2], v[0], v[1], v[2]};
        const double q = conic_periapsis(rho, v);
        const double plain = least_distance(without, s), truth = least_distance(with, s);
        const double got = bound_periapsis(conic, rho, v, q);
        const double change = truth - q;
        ASSERT_LE(std::fabs(plain - q), 1e-3 / kAu) << distance << " " << share << " " << plane;
        EXPECT_LE(std::fabs(got - truth), 2.0 * kJ2 * std::fabs(change) + 1e-3 / kAu)
            << distance << " " << share << " " << plane << ": " << (got - q) * kAu << " km against " << change * kAu;
        largest = std::max(largest, std::fabs(got - q));
      }
  std::printf("the largest change %.3f km, %.3f of R sum |J_n|\n", largest * kAu,
              largest / (kRadius * (kJ2 + std::fabs(kJ3) + std::fabs(kJ4))));
  // A state aimed as far from the surface as the largest change is still
  // read with the field.
  const double r0 = 2.6 * kRadius, speed = std::sqrt(0.99 * 2.0 * kMu / r0);
  const Vec3 rho = {r0 * out[0], r0 * out[1], r0 * out[2]};
  for (const double sign : {-1.0, 1.0}) {
    const double target = kRadius + sign * largest;
    double lo = 0.0, hi = 0.5 * M_PI;
    const auto velocity = [&](double gamma) {
      return Vec3{speed * (-std::cos(gamma) * out[0] + std::sin(gamma) * side0[0]),
                  speed * (-std::cos(gamma) * out[1] + std::sin(gamma) * side0[1]),
                  speed * (-std::cos(gamma) * out[2] + std::sin(gamma) * side0[2])};
    };
    for (int i = 0; i < 200; ++i) (conic_periapsis(rho, velocity(0.5 * (lo + hi))) < target ? lo : hi) = 0.5 * (lo + hi);
    const Vec3 v = velocity(0.5 * (lo + hi));
    const double q = conic_periapsis(rho, v);
    EXPECT_NE(bound_periapsis(conic, rho, v, q), q) << sign;
  }
}

}  // namespace bound_periapsis_test
