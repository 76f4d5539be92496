/*
 * Builds the target-plane record of a close approach from a relative state, and reduces a list of
 * epochs to distinct dates. compute_b_plane converts to km and km/s, then takes either the
 * asymptote of a hyperbola or a straight-line path; that choice fixes the unit direction S and the
 * miss vector B. Both cases then share the construction of T and R, the projections, the radii and
 * the ellipse. For the ellipse, position_covariance_km2 yields a 3x3 block and form projects it
 * onto T and R.
 */
#include "vornalis/impact/b_plane.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>

#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/orbits/sun_gm.hpp"

namespace vornalis {

namespace {

using Vec3 = std::array<double, 3>;

constexpr double kKm = 149597870.7;            // km per AU
constexpr double kKmPerDayToKmPerS = kKm / 86400.0;
// A separate literal, so it has to change together with kKm.
constexpr double kKm2PerAu2 = 2.2379522917973916e16;  // kKm squared

Vec3 cross(const Vec3& a, const Vec3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double dot(const Vec3& a, const Vec3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const Vec3& a) { return std::sqrt(dot(a, a)); }
Vec3 scaled(const Vec3& a, double s) { return {a[0] * s, a[1] * s, a[2] * s}; }

struct BodyRadius {
  std::string_view name;
  double km;
};
constexpr std::array<BodyRadius, 8> kBodyRadiusTableKm = {{{"Sun", kSunRadiusKm},
                                                          {"Mercury", 2439.7},
                                                          {"Venus", 6051.8},
                                                          {"Earth", 6371.0},
                                                          {"Moon", 1737.4},
                                                          {"Mars", 3389.5},
                                                          {"Jupiter", 69911.0},
                                                          {"Saturn", 58232.0}}};

// The upper-left 3x3 block (km^2) of the position covariance at the encounter.
std::optional<std::array<double, 9>> position_covariance_km2(std::optional<Matrix6View> covariance,
                                                             std::optional<Matrix6View> stm,
                                                             std::optional<Matrix6View> initial_covariance) {
  Matrix6 p{};
  if (covariance) {
    std::copy(covariance->begin(), covariance->end(), p.begin());
  } else if (stm && initial_covariance) {
    Matrix6 phi{};
    Matrix6 p0{};
    std::copy(stm->begin(), stm->end(), phi.begin());
    std::copy(initial_covariance->begin(), initial_covariance->end(), p0.begin());
    Matrix6 phi_t{};
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) phi_t[j * 6 + i] = phi[i * 6 + j];
    // P = Phi P0 Phi^T on the full 6x6: initial velocity uncertainty feeds into position at the
    // encounter, so the position block may be cut out only afterwards.
    p = mul_6x6(mul_6x6(phi, p0), phi_t);
  } else {
    return std::nullopt;
  }
  std::array<double, 9> block{};
  // Rows and columns 0 to 2 are position. A variance of 1e-14 AU^2 becomes about 223.8 km^2.
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) block[i * 3 + j] = p[i * 6 + j] * kKm2PerAu2;
  return block;
}

// The bilinear form a^T P b: a variance when a and b are the same unit vector, a covariance when
// they differ. The vectors are not normalised here.
double form(const std::array<double, 9>& p, const Vec3& a, const Vec3& b) {
  double s = 0.0;
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j) s += a[i] * p[i * 3 + j] * b[j];
  return s;
}

}  // namespace

double body_radius_km(std::string_view name) {
  for (const BodyRadius& entry : kBodyRadiusTableKm)
    if (entry.name == name) return entry.km;
  return 0.0;
}

BPlaneRecord compute_b_plane(const Vec3& r_au, const Vec3& v_au_day, std::string_view body, const Epoch& epoch,
                             double gm_km3_s2, std::optional<double> body_radius,
                             std::optional<double> effective_radius, std::optional<Matrix6View> covariance,
                             std::optional<Matrix6View> stm, std::optional<Matrix6View> initial_covariance) {
  BPlaneRecord out;
  out.body = std::string(body);
  out.epoch = epoch;

  // Converted first, so that h and the energy are in the km and s of gm_km3_s2.
  const Vec3 r = scaled(r_au, kKm);
  const Vec3 v = scaled(v_au_day, kKmPerDayToKmPerS);
  const Vec3 h = cross(r, v);
  const double v_mag = norm(v);
  const double r_mag = norm(r);
  const double h2 = dot(h, h);
  const double energy = 0.5 * v_mag * v_mag - gm_km3_s2 / r_mag;

  Vec3 s{};
  Vec3 b{};
  bool asymptote = false;
  // NOTE: every comparison with a NaN is false, which selects the rectilinear plane.
  if (gm_km3_s2 > 0.0 && h2 > 0.0 && energy > 0.0) {
    // Each condition protects a step below: gm divides in the eccentricity vector, h is
    // normalised, and the energy goes under a square root.
    asymptote = true;
    const double v_inf = std::sqrt(2.0 * energy);
    const double h_mag = std::sqrt(h2);
    const Vec3 vxh = cross(v, h);
    Vec3 e_vec{};
    // The eccentricity vector, pointing to periapsis.
    for (std::size_t k = 0; k < 3; ++k) e_vec[k] = vxh[k] / gm_km3_s2 - r[k] / r_mag;
    const double e = norm(e_vec);
    const Vec3 e_hat = scaled(e_vec, 1.0 / e);
    const Vec3 h_hat = scaled(h, 1.0 / h_mag);
    const Vec3 h_x_e = cross(h_hat, e_hat);
    // The clamp covers an e that rounding leaves just below 1 on a nearly parabolic orbit.
    const double sine_part = std::sqrt(std::max(e * e - 1.0, 0.0)) / e;
    // Direction of the incoming asymptote. For e = 2 it is 0.5 e_hat + 0.866 h_x_e.
    for (std::size_t k = 0; k < 3; ++k) s[k] = e_hat[k] / e + sine_part * h_x_e[k];
    s = scaled(s, 1.0 / norm(s));
    // Angular momentum is conserved, so far out h = |B| v_inf.
    const double impact_parameter = h_mag / v_inf;
    b = scaled(cross(s, h_hat), impact_parameter);
    out.v_inf_km_s = v_inf;
    out.b_mag_km = impact_parameter;
  } else {
    s = scaled(v, 1.0 / v_mag);
    const double along = dot(r, s);
    // Removing the part of r along the motion leaves the perpendicular miss vector.
    for (std::size_t k = 0; k < 3; ++k) b[k] = r[k] - along * s[k];
    out.v_inf_km_s = v_mag;
  }

  Vec3 t = cross(s, Vec3{0.0, 0.0, 1.0});
  double t_len = norm(t);
  // S parallel to z makes the cross product vanish, so x serves as the reference: S = (0, 0, 1)
  // gives T = (0, 1, 0). The negated comparison also sends a NaN here.
  if (!(t_len > 1e-14 * norm(s))) {
    t = cross(s, Vec3{1.0, 0.0, 0.0});
    t_len = std::max(norm(t), 2.2250738585072014e-308);
  }
  t = scaled(t, 1.0 / t_len);
  const Vec3 rr = cross(s, t);
  out.b_dot_t_km = dot(b, t);
  out.b_dot_r_km = dot(b, rr);
  if (!asymptote) out.b_mag_km = std::sqrt(out.b_dot_t_km * out.b_dot_t_km + out.b_dot_r_km * out.b_dot_r_km);

  out.body_radius_km = body_radius ? *body_radius : body_radius_km(body);
  // Falls back to the radius settled on the line above, so a caller's body_radius counts here too.
  out.effective_radius_km = effective_radius ? *effective_radius : out.body_radius_km;

  const auto p = position_covariance_km2(covariance, stm, initial_covariance);
  if (!p) return out;
  const double tt = form(*p, t, t);
  const double tr = form(*p, t, rr);
  const double rr2 = form(*p, rr, rr);
  out.covariance = BPlaneCovariance{tt, tr, rr2};
  // NOTE: below the threshold the axes are those of T and R; the major one is
  // R when its variance is the larger (the isotropic case keeps T).
  if (std::fabs(tr) > 1e-14 * std::sqrt(std::fabs(tt * rr2))) {
    // Half of atan2 keeps the angle within -pi/2 to pi/2; equal variances with a positive tr give
    // pi/4.
    out.ellipse_angle_rad = 0.5 * std::atan2(2.0 * tr, tt - rr2);
  } else {
    out.ellipse_angle_rad = tt >= rr2 ? 0.0 : 1.5707963267948966;
  }
  const double m = 0.5 * (tt + rr2);
  // The eigenvalues of the 2x2 covariance are m + d and m - d. For tt = 4, rr2 = 1, tr = 0: m =
  // 2.5, d = 1.5, eigenvalues 4 and 1, semi-axes 6 and 3.
  const double d = std::sqrt(std::max(tr * tr - tt * rr2 + (tt + rr2) * (tt + rr2) / 4.0, 0.0));
  out.semi_major_3sig_km = 3.0 * std::sqrt(m + d);
  out.semi_minor_3sig_km = 3.0 * std::sqrt(std::max(m - d, 0.0));
  return out;
}

std::vector<double> distinct_close_approach_epochs(std::span<const Epoch> epochs) {
  std::vector<double> dates;
  dates.reserve(epochs.size());
  for (const Epoch& e : epochs) {
    const double t = mjd_tdb(e);
    // Must come before the sort, whose ordering a NaN would break.
    if (std::isnan(t)) internal_stop("NaN epoch while ordering close-approach epochs");
    dates.push_back(t);
  }
  std::stable_sort(dates.begin(), dates.end());
  std::vector<double> distinct;
  // Compared with the last kept date, not the previous one: offsets 0, 0.6e-9 and 1.2e-9 keep the
  // first and the third.
  for (const double t : dates)
    if (distinct.empty() || t - distinct.back() >= 1e-9) distinct.push_back(t);
  return distinct;
}

}  // namespace vornalis
