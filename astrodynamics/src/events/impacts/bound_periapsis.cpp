#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

#include "events/detectors/relative_motion.hpp"
#include "normal_quadrature.hpp"
#include "vornalis/events/impacts/target_plane.hpp"

namespace vornalis {

namespace bound_periapsis_detail {

using detectors_detail::cross;
using detectors_detail::dot;
using detectors_detail::Vec3;

// The band about the surface within which a bound state's periapsis is
// moved by the field, per unit of R sum_n |C(n, 0)| (R the body's radius):
// twice the largest change measured on grazing ways in with the Earth's J2
// to J4, from 1.5 to 10 radii out at three latitudes, at 0.9 and 0.99 of
// the escape speed, in eight planes about each start (0.70 of it, 4.8 km;
// the component test). A periapsis outside it keeps its verdict.
constexpr double kBandPerTerm = 1.4;

// The zonal field's acceleration (AU/day^2) at rho relative to the body:
// grad U_n = mu C(n, 0) (R / r)^n / r^3 (-A_n rho + r P_n'(s) pole),
// A_n = (n + 1) P_n(s) + s P_n'(s), s = rho . pole / r.
Vec3 zonal_acceleration(const typed_events::PassField& field, const Vec3& rho) noexcept {
  const double r = std::sqrt(dot(rho, rho));
  const double s = dot(rho, field.pole) / r;
  const double ratio = field.radius / r;
  double p_lower = 1.0, p = s;       // P_(n-2), P_(n-1)
  double dp_lower = 0.0, dp = 1.0;   // their derivatives
  double along = 0.0, up = 0.0;      // sums of C ratio^n A_n and C ratio^n P_n'
  double ratio_n = ratio;
  for (std::size_t n = 2; n <= field.degree; ++n) {
    const double nd = static_cast<double>(n);
    const double p_n = ((2.0 * nd - 1.0) * s * p - (nd - 1.0) * p_lower) / nd;
    const double dp_n = dp_lower + (2.0 * nd - 1.0) * p;
    ratio_n *= ratio;
    along += field.c[n] * ratio_n * ((nd + 1.0) * p_n + s * dp_n);
    up += field.c[n] * ratio_n * dp_n;
    p_lower = p, p = p_n;
    dp_lower = dp, dp = dp_n;
  }
  const double scale = field.gm / (r * r * r);
  return {scale * (-along * rho[0] + r * up * field.pole[0]), scale * (-along * rho[1] + r * up * field.pole[1]),
          scale * (-along * rho[2] + r * up * field.pole[2])};
}

// NOTE: the rate of the osculating periapsis distance q = h^2 / (mu (1 + e))
// is that of the grazing passes' edge shift (close_approach_zone.cpp):
// dq/dt = 2 h.(r x a) / (mu (1 + e)) - h^2 / (mu (1 + e)^2) de/dt, with
// de/dt = p.(a x h + v x (r x a)) / mu, taken along the unperturbed conic in
// its true anomaly (dt/df = r^2 / |h|) by the 15-point Kronrod rule, from
// the start to the next periapsis. On bound ways in from 1.5 to 10 Earth
// radii the Earth's J2 to J4 move q by up to 5 km, which at 1.2 km/s moves
// the edge of the focused disc by 20 km and a tail of 1e-5 by 14 %.
double field_moved(const StartConic& conic, const Vec3& rho, const Vec3& velocity, double periapsis) noexcept {
  if (!conic.field) return periapsis;
  const typed_events::PassField& field = *conic.field;
  double terms = 0.0;
  for (std::size_t n = 2; n <= field.degree; ++n) terms += std::fabs(field.c[n]);
  if (!(std::fabs(periapsis - conic.body_radius) <= kBandPerTerm * conic.body_radius * terms)) return periapsis;
  const double mu = conic.gm;
  const Vec3 h = cross(rho, velocity);
  const double h2 = dot(h, h);
  const double r0 = std::sqrt(dot(rho, rho));
  const double v2 = dot(velocity, velocity);
  const double rv = dot(rho, velocity);
  Vec3 e{};
  for (std::size_t k = 0; k < 3; ++k) e[k] = ((v2 - mu / r0) * rho[k] - rv * velocity[k]) / mu;
  const double ecc = std::sqrt(dot(e, e));
  // A conic without a periapsis direction (circular) keeps its distance.
  if (!(ecc > 1e-12) || !(h2 > 0.0)) return periapsis;
  const double h_norm = std::sqrt(h2);
  Vec3 p_hat{}, h_hat{};
  for (std::size_t k = 0; k < 3; ++k) p_hat[k] = e[k] / ecc, h_hat[k] = h[k] / h_norm;
  const Vec3 q_hat = cross(h_hat, p_hat);
  const double semi_latus = h2 / mu;
  const double speed_scale = std::sqrt(mu / semi_latus);
  // The start's true anomaly, and the next periapsis: at 0 on the way in,
  // a turn on for a state on its way out.
  const double f0 = std::atan2(dot(rho, q_hat), dot(rho, p_hat));
  const double f1 = f0 <= 0.0 ? 0.0 : 2.0 * std::numbers::pi;
  const double centre = 0.5 * (f0 + f1), half = 0.5 * (f1 - f0);
  double change = 0.0;
  const auto add = [&](double f, double weight) {
    const double cf = std::cos(f), sf = std::sin(f);
    const double rf = semi_latus / (1.0 + ecc * cf);
    Vec3 at{}, vel{};
    for (std::size_t k = 0; k < 3; ++k) {
      at[k] = rf * (cf * p_hat[k] + sf * q_hat[k]);
      vel[k] = speed_scale * (-sf * p_hat[k] + (ecc + cf) * q_hat[k]);
    }
    const Vec3 acc = zonal_acceleration(field, at);
    const Vec3 hk = cross(at, vel);
    const Vec3 torque = cross(at, acc);
    const Vec3 spin = cross(acc, hk), push = cross(vel, torque);
    const double de = (p_hat[0] * (spin[0] + push[0]) + p_hat[1] * (spin[1] + push[1]) +
                       p_hat[2] * (spin[2] + push[2])) / mu;
    const double rate = 2.0 * dot(hk, torque) / (mu * (1.0 + ecc)) - h2 / (mu * (1.0 + ecc) * (1.0 + ecc)) * de;
    change += weight * rate * rf * rf / h_norm;
  };
  for (std::size_t i = 0; i + 1 < impacts_detail::kDiscKronrodNodes.size(); ++i) {
    const double x = impacts_detail::kDiscKronrodNodes[i], w = impacts_detail::kDiscKronrodWeights[i];
    add(centre - half * x, w);
    add(centre + half * x, w);
  }
  add(centre, impacts_detail::kDiscKronrodWeights.back());
  return periapsis + half * change;
}

}  // namespace bound_periapsis_detail

double bound_periapsis(const StartConic& conic, const std::array<double, 3>& rho, const std::array<double, 3>& velocity,
                       double periapsis) noexcept {
  return bound_periapsis_detail::field_moved(conic, rho, velocity, periapsis);
}

}  // namespace vornalis
