#include "vornalis/ephemeris/observing_geometry.hpp"

#include <algorithm>
#include <cmath>
#include <numbers>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/ephemeris/photometry.hpp"

namespace vornalis {

namespace {

using V3 = std::array<double, 3>;

constexpr double kFullTurn = 2.0 * std::numbers::pi;

// An observer this close to the Earth's centre is at the geocentre: it has no
// vertical. A caller's Earth state and the one summed here from the kernels'
// terms differ by rounding, some 1e-15 AU (units of 2e-16 AU at 1 AU), and by
// the Earth's motion over an ulp of the epoch's MJD (7e-12 day near MJD 62000:
// 1.3e-13 AU); a vertical taken from such an offset points anywhere. 1e-12 AU
// (15 cm) covers both with margin, while every site on the surface lies
// 4.2e-5 AU out.
constexpr double kGeocentreRoundingAu = 1e-12;

double dot(const V3& a, const V3& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
double norm(const V3& a) { return std::sqrt(dot(a, a)); }
V3 sub(const V3& a, const V3& b) { return {a[0] - b[0], a[1] - b[1], a[2] - b[2]}; }
V3 cross(const V3& a, const V3& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}
double clamped_acos(double c) { return std::acos(std::clamp(c, -1.0, 1.0)); }

std::expected<V3, EphemerisError> kernel_position(const SpkCollection& spk, std::int32_t target, std::int32_t center,
                                                  double t) {
  const auto s = spk.state(target, center, t);
  if (!s) return std::unexpected(EphemerisError{EphemerisError::Spk{s.error()}});
  return V3{(*s)[0] / kKmPerAu, (*s)[1] / kKmPerAu, (*s)[2] / kKmPerAu};
}

}  // namespace

std::expected<ObservingGeometry, EphemerisError> observing_geometry(const ObservingGeometryInputs& in,
                                                                    const SpkCollection& spk) {
  ObservingGeometry g;
  const V3& o = in.observer;
  const V3& p = in.target;

  // 1-5. The Sun, distances, phase angle and elongation.
  const auto sun = kernel_position(spk, 10, 0, in.t_obs);
  if (!sun) return std::unexpected(sun.error());
  const V3& s = *sun;
  const V3 target_to_sun = sub(s, p);
  const V3 target_to_observer = sub(o, p);
  const double r = norm(target_to_sun);
  const double delta = norm(target_to_observer);
  const double phase = r * delta > 0.0 ? clamped_acos(dot(target_to_sun, target_to_observer) / (r * delta)) : 0.0;
  const V3 observer_to_sun = sub(s, o);
  const V3 observer_to_target = sub(p, o);
  const double sun_distance = norm(observer_to_sun);
  g.elongation = sun_distance * delta > 0.0
                     ? clamped_acos(dot(observer_to_sun, observer_to_target) / (sun_distance * delta))
                     : 0.0;
  g.phase_angle = phase;
  g.heliocentric_distance = r;

  // 6. Magnitude and its sigma.
  if (in.photometry != nullptr) {
    g.mag = apparent_magnitude(*in.photometry, r, delta, phase);
    g.mag_sigma = magnitude_sigma(*in.photometry, p, o, s, in.state_map, in.state_covariance, r, delta, phase);
  }

  // 7. Apparent motion, measured from north through east.
  const double east = in.vra * std::cos(in.dec);
  g.sky_rate = std::sqrt(east * east + in.vdec * in.vdec);
  double pa = std::atan2(east, in.vdec);
  if (pa < 0.0) pa += kFullTurn;
  g.position_angle = pa;

  // 8-9. The Earth and the horizon angles about the geocentric vertical. The
  // Earth-Moon barycentre is looked up once for the Earth and the Moon.
  const auto emb = kernel_position(spk, 3, 0, in.t_obs);
  const auto earth_about_emb = kernel_position(spk, 399, 3, in.t_obs);
  if (!earth_about_emb) return std::unexpected(earth_about_emb.error());
  if (!emb) return std::unexpected(emb.error());
  const V3 e = {(*earth_about_emb)[0] + (*emb)[0], (*earth_about_emb)[1] + (*emb)[1],
                (*earth_about_emb)[2] + (*emb)[2]};
  const V3 line = {std::cos(in.dec) * std::cos(in.ra), std::cos(in.dec) * std::sin(in.ra), std::sin(in.dec)};
  const V3 geo = sub(o, e);
  const double len = norm(geo);
  if (len > kGeocentreRoundingAu) {
    // The zenith angle from its sine and cosine: an arc cosine of the dot
    // product loses all digits within 1e-8 rad of the zenith, where the
    // cosine's rounding is the whole of 1 - cos z.
    g.zenith_angle = std::atan2(norm(cross(line, geo)), dot(line, geo));
    // North and west are the horizon's directions of the pole and of the
    // vertical's right ascension; both need the vertical's part off the pole
    // axis. Within the same rounding as the geocentre's that part points
    // anywhere, and a site on the pole has neither an azimuth nor an hour
    // angle.
    const double off_axis = std::hypot(geo[0], geo[1]);
    if (off_axis > kGeocentreRoundingAu) {
      const V3 west = {geo[1] / off_axis, -geo[0] / off_axis, 0.0};
      const V3 north = {-geo[0] * geo[2] / (off_axis * len), -geo[1] * geo[2] / (off_axis * len), off_axis / len};
      double az = std::atan2(dot(line, west), dot(line, north));
      if (az < 0.0) az += kFullTurn;
      g.azimuth = az;
      double h = std::atan2(geo[1], geo[0]) - in.ra;
      if (h > std::numbers::pi) h -= kFullTurn;
      else if (h <= -std::numbers::pi) h += kFullTurn;
      g.hour_angle = h;
    }
  }

  // 10. The Moon.
  const auto moon_about_emb = kernel_position(spk, 301, 3, in.t_obs);
  if (!moon_about_emb) return std::unexpected(moon_about_emb.error());
  const V3 m = sub({(*moon_about_emb)[0] + (*emb)[0], (*moon_about_emb)[1] + (*emb)[1],
                    (*moon_about_emb)[2] + (*emb)[2]},
                   o);
  if (dot(m, m) > 0.0) g.lunar_elongation = clamped_acos(dot(line, m) / norm(m));
  return g;
}

}  // namespace vornalis
