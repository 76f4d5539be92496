/*
 * Computes where an observer is, as a barycentric ICRF state, from a site code and an epoch.
 * site_state does the main work: spacecraft come straight from the kernels, the geocentre is the
 * Earth's state, and a ground site adds its rotated offset from the Earth's centre. The rotation
 * comes from Euler angles in the orientation data, which body_orientation_icrf turns into a matrix
 * and an angular velocity. observatory_state converts the result to au and, for ground sites, adds
 * the date of the observing night; observatory_ssb_state_km returns the kilometre state as it is.
 */
#include "vornalis/observers/observer.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <string_view>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/time/iso8601.hpp"

namespace vornalis {

namespace {

// pi / 180.
constexpr double kRadiansPerDegree = 0.017453292519943295;

// Guards the accessors: coordinates in another frame or about another origin would be wrong
// numbers without any sign of it. The hint begins with the parenthesis that closes "(got ...".
void require_barycentric_icrf(const CartesianState<double>& state, std::string_view accessor) {
  const std::string_view hint = "); call .transform(Frame::ICRF, Origin::SolarSystemBarycenter, &spk) first";
  if (state.frame != Frame::ICRF)
    internal_stop(std::string(accessor) + " requires ICRF state (got " + std::string(debug_text(state.frame)) +
                  std::string(hint));
  if (state.origin != Origin::SolarSystemBarycenter)
    internal_stop(std::string(accessor) + " requires SSB-relative state (got " + state.origin.debug_text() +
                  std::string(hint));
}

// The space telescopes and their NAIF ids.
std::optional<std::int32_t> spacecraft_naif_id(std::string_view code) {
  // Spacecraft ids are negative in the NAIF scheme. Codes outside this list must be found in the
  // registry.
  if (code == "250") return -48;
  if (code == "C51") return -163;
  if (code == "274") return -170;
  if (code == "258") return -123;
  return std::nullopt;
}

using Matrix3 = std::array<double, 9>;

// Matrices are stored by rows, element (i, j) at 3 * i + j. The product applies b first, then a.
Matrix3 mul3(const Matrix3& a, const Matrix3& b) {
  Matrix3 c{};
  for (std::size_t i = 0; i < 3; ++i)
    for (std::size_t j = 0; j < 3; ++j)
      c[3 * i + j] = a[3 * i] * b[j] + a[3 * i + 1] * b[3 + j] + a[3 * i + 2] * b[6 + j];
  return c;
}

// For a rotation the transpose is also the inverse, which is how body_orientation_icrf reverses
// its direction.
Matrix3 transpose3(const Matrix3& a) { return {a[0], a[3], a[6], a[1], a[4], a[7], a[2], a[5], a[8]}; }

std::array<double, 3> apply3(const Matrix3& m, const std::array<double, 3>& v) {
  return {m[0] * v[0] + m[1] * v[1] + m[2] * v[2], m[3] * v[0] + m[4] * v[1] + m[5] * v[2],
          m[6] * v[0] + m[7] * v[1] + m[8] * v[2]};
}

// Frame rotations about x and z by an angle.
Matrix3 rot1(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {1.0, 0.0, 0.0, 0.0, c, s, 0.0, -s, c};
}
// Turns the axes, not the vector: with a = 90 degrees, (1, 0, 0) becomes (0, -1, 0).
Matrix3 rot3(double a) {
  const double c = std::cos(a), s = std::sin(a);
  return {c, s, 0.0, -s, c, 0.0, 0.0, 0.0, 1.0};
}

// Ecliptic of J2000 to ICRF axes.
constexpr Matrix3 kEclipticToIcrf = {1.0, 0.0, 0.0, 0.0, kCosObliquityJ2000, -kSinObliquityJ2000,
                                     0.0, kSinObliquityJ2000, kCosObliquityJ2000};

// A site's barycentric state in km and km/s, and the longitude that dates its
// night (none for the geocentre and for spacecraft).
struct SiteState {
  SpkState state{};
  std::optional<double> night_longitude;
  std::array<std::uint8_t, 3> code{};
};

// Pads a short code with zero bytes and cuts a long one at three.
std::array<std::uint8_t, 3> code_field(std::string_view code) {
  std::array<std::uint8_t, 3> out{};
  for (std::size_t k = 0; k < 3 && k < code.size(); ++k) out[k] = static_cast<std::uint8_t>(code[k]);
  return out;
}

std::expected<SiteState, ObserverError> site_state(std::string_view code, const Epoch& epoch,
                                                   const EphemerisData& data) {
  // The registry has to be loaded even for a spacecraft, although its state does not depend on it.
  const ObservatoryRegistry* registry = data.observatories();
  if (registry == nullptr) return std::unexpected(ObserverError{ObserverError::RegistryNotLoaded{}});
  const Observatory* site = registry->get(code);
  const std::optional<std::int32_t> spacecraft = spacecraft_naif_id(code);
  // NOTE: the MPC file lists the space telescopes without coordinates, so the
  // registry drops them; their trajectories come from the kernels all the same.
  if (site == nullptr && !spacecraft)
    return std::unexpected(ObserverError{ObserverError::UnknownObservatory{std::string(code)}});
  // A NaN constant counts as nonzero: such a site needs the orientation too.
  const bool on_ground = site != nullptr && (site->rho_cos_phi != 0.0 || site->rho_sin_phi != 0.0);
  // Refused before any kernel is read. A site with both constants zero is the geocentre and needs
  // no orientation data.
  if (on_ground && data.orientation() == nullptr)
    return std::unexpected(ObserverError{ObserverError::EarthOrientationNotLoaded{}});

  const double t = mjd_tdb(epoch);
  SiteState out;
  out.code = site != nullptr ? site->code : code_field(code);
  // The spacecraft table wins over the registry, so a space telescope is not placed on the ground
  // even if the registry has an entry for it. Centre 0 is the solar system barycentre, so nothing
  // has to be added, and night_longitude stays empty.
  if (spacecraft) {
    const auto s = data.spk().state(*spacecraft, 0, t);
    if (!s) return std::unexpected(ObserverError{ObserverError::SpacecraftKernelNotLoaded{out.code, *spacecraft}});
    out.state = *s;
    return out;
  }
  const auto earth = earth_ssb_state_km(data.spk(), t);
  if (!earth) return std::unexpected(ObserverError{ObserverError::SpkTranslation{earth.error().message()}});
  out.state = *earth;
  if (!on_ground) return out;

  // The constants are in units of the Earth's equatorial radius. The x axis points to longitude 0
  // and y to 90 degrees east, so a site at 90 degrees has x near 0 and y = radius * rho_cos_phi.
  const double lon = site->longitude * kRadiansPerDegree;
  const std::array<double, 3> body_fixed = {kEarthEquatorialRadiusKm * site->rho_cos_phi * std::cos(lon),
                                            kEarthEquatorialRadiusKm * site->rho_cos_phi * std::sin(lon),
                                            kEarthEquatorialRadiusKm * site->rho_sin_phi};
  // The velocity is zero because the site does not move relative to the ground; its motion in ICRF
  // comes from the Earth's rotation alone.
  const auto station = station_state_icrf(*data.orientation(), body_fixed, {0.0, 0.0, 0.0}, t);
  if (!station) return std::unexpected(ObserverError::station_orientation(station.error(), epoch));
  // The station state is relative to the Earth's centre but already on ICRF axes, so it adds to
  // the Earth's state component by component.
  for (std::size_t k = 0; k < 6; ++k) out.state[k] += (*station)[k];
  out.night_longitude = site->longitude;
  return out;
}

// Reads characters [at, at + n) of the text whole as a number, else none.
template <class T>
std::optional<T> field(std::string_view text, std::size_t at, std::size_t n) {
  // All n characters must belong to the number: "05" gives 5, while "5x" or a leading space gives
  // none.
  if (text.size() < at + n) return std::nullopt;
  const char* first = text.data() + at;
  const char* last = first + n;
  T value{};
  const auto [end, ec] = std::from_chars(first, last, value);
  if (ec != std::errc{} || end != last) return std::nullopt;
  return value;
}

// 2024 and 2000 are leap years, 1900 is not.
bool gregorian_leap(std::int32_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

}  // namespace

const std::array<double, 3>& Observer::position() const {
  require_barycentric_icrf(state, "Observer::position");
  return state.position;
}

const std::array<double, 3>& Observer::velocity() const {
  require_barycentric_icrf(state, "Observer::velocity");
  return state.velocity;
}

std::expected<Observer, ObserverError> observatory_state(std::string_view code, const Epoch& epoch,
                                                         const EphemerisData& data) {
  const auto site = site_state(code, epoch, data);
  if (!site) return std::unexpected(site.error());
  const PositionVelocity<double> au = spk_state_to_au(site->state);
  Observer out{std::nullopt, {epoch, Origin::SolarSystemBarycenter, au.position, au.velocity, Frame::ICRF},
               site->code};
  // The night is dated in the epoch's own scale, not in the TDB used for the states.
  if (site->night_longitude) out.night = observing_night(epoch.scale, epoch.mjd, *site->night_longitude);
  return out;
}

std::expected<SpkState, ObserverError> observatory_ssb_state_km(const std::array<std::uint8_t, 3>& code,
                                                                const Epoch& epoch, const EphemerisData& data) {
  // Views the caller's bytes without a copy and always has length 3, zero bytes included.
  const std::string_view text(reinterpret_cast<const char*>(code.data()), code.size());
  const auto site = site_state(text, epoch, data);
  if (!site) {
    // The caller's text of a code that came as bytes: "???" when not UTF-8.
    if (std::holds_alternative<ObserverError::UnknownObservatory>(site.error().value))
      return std::unexpected(ObserverError{ObserverError::UnknownObservatory{observatory_code_text(code)}});
    return std::unexpected(site.error());
  }
  return site->state;
}

// The Earth (399) is given relative to the Earth-Moon barycentre (3), and that relative to the
// solar system barycentre (0); the sum of both legs is the Earth's barycentric state. Either leg
// missing is an error.
std::expected<SpkState, SpkError> earth_ssb_state_km(const SpkCollection& spk, double mjd_tdb) {
  const auto earth = spk.state(399, 3, mjd_tdb);
  if (!earth) return std::unexpected(earth.error());
  const auto emb = spk.state(3, 0, mjd_tdb);
  if (!emb) return std::unexpected(emb.error());
  SpkState out{};
  for (std::size_t k = 0; k < 6; ++k) out[k] = (*earth)[k] + (*emb)[k];
  return out;
}

std::expected<BodyOrientation, OrientationError> body_orientation_icrf(const BpcData& orientation,
                                                                       const BpcBodyFrame& body, double mjd_tdb) {
  const auto euler = orientation.orientation(body.frame, body.reference, mjd_tdb);
  if (!euler) return std::unexpected(euler.error());
  // Angles in radians and rates in radians per second: the angles go straight to sin and cos, and
  // body_fixed_state_icrf multiplies the rates by km to get km/s.
  const auto [phi, theta, psi, phi_dot, theta_dot, psi_dot] = *euler;
  // Reference -> body is R3(psi) R1(theta) R3(phi); its transpose takes
  // body-fixed vectors to the reference axes, and E on to ICRF from the
  // ecliptic.
  const Matrix3 m = mul3(mul3(rot3(psi), rot1(theta)), rot3(phi));
  // phi-dot about the reference pole, theta-dot about the node, psi-dot about the body's pole.
  const std::array<double, 3> omega_reference = {
      theta_dot * std::cos(phi) + psi_dot * std::sin(phi) * std::sin(theta),
      theta_dot * std::sin(phi) - psi_dot * std::cos(phi) * std::sin(theta),
      phi_dot + psi_dot * std::cos(theta),
  };
  BodyOrientation out;
  // Both results must change axes together; rotating only one would leave the matrix and the
  // angular velocity on different axes, and their cross product meaningless.
  if (body.ecliptic_reference) {
    out.rotation = mul3(kEclipticToIcrf, transpose3(m));
    out.angular_velocity = apply3(kEclipticToIcrf, omega_reference);
  } else {
    out.rotation = transpose3(m);
    out.angular_velocity = omega_reference;
  }
  return out;
}

std::expected<BodyOrientation, OrientationError> earth_orientation_itrf93(const BpcData& orientation,
                                                                          double mjd_tdb) {
  return body_orientation_icrf(orientation, kItrf93Frame, mjd_tdb);
}

std::expected<SpkState, OrientationError> body_fixed_state_icrf(const BpcData& orientation, const BpcBodyFrame& body,
                                                                const std::array<double, 3>& position_km,
                                                                const std::array<double, 3>& velocity_km_s,
                                                                double mjd_tdb) {
  // The velocity is the rotated body-fixed velocity plus the cross product of w and p. p is the
  // rotated position because w is on ICRF axes too. With w = (0, 0, 7.292e-5) and p = (6378, 0,
  // 0), the rotation adds about 0.465 km/s along y.
  const auto turned = body_orientation_icrf(orientation, body, mjd_tdb);
  if (!turned) return std::unexpected(turned.error());
  const std::array<double, 3> p = apply3(turned->rotation, position_km);
  const std::array<double, 3> v = apply3(turned->rotation, velocity_km_s);
  const std::array<double, 3>& w = turned->angular_velocity;
  return SpkState{p[0],
                  p[1],
                  p[2],
                  v[0] + (w[1] * p[2] - w[2] * p[1]),
                  v[1] + (w[2] * p[0] - w[0] * p[2]),
                  v[2] + (w[0] * p[1] - w[1] * p[0])};
}

std::expected<SpkState, OrientationError> station_state_icrf(const BpcData& orientation,
                                                             const std::array<double, 3>& position_km,
                                                             const std::array<double, 3>& velocity_km_s,
                                                             double mjd_tdb) {
  return body_fixed_state_icrf(orientation, kItrf93Frame, position_km, velocity_km_s, mjd_tdb);
}

// Returns the date of the evening on which the night began, as the number yyyymmdd, counting a
// night from local noon to local noon. For 2024-03-01 03:00 at longitude -70, local time is 3 -
// 4.67 = -1.67 hours, below 12, so the date steps back to 20240229.
std::uint32_t observing_night(TimeScale scale, double mjd, double east_longitude_deg) {
  const std::string text = format_iso8601(mjd, scale);
  // Fields sit at fixed places, as in 2024-03-01T03:00. One that cannot be read falls back to its
  // part of 2000-01-01 00:00, and seconds are ignored.
  std::int32_t year = field<std::int32_t>(text, 0, 4).value_or(2000);
  std::int32_t month = field<std::int32_t>(text, 5, 2).value_or(1);
  std::int32_t day = field<std::int32_t>(text, 8, 2).value_or(1);
  const double hour = field<double>(text, 11, 2).value_or(0.0);
  const double minute = field<double>(text, 14, 2).value_or(0.0);

  // NOTE: a longitude stored east from 0 to 360 is taken into (-180, 180]
  // first. Unwrapped, a station at 290 degrees east (70 west) would be put 19.3
  // hours ahead of UTC instead of 4.7 hours behind, and every evening west of
  // Greenwich would be dated a day late.
  const double wrapped = east_longitude_deg - 360.0 * std::ceil((east_longitude_deg - 180.0) / 360.0);
  const double local_hours = hour + minute / 60.0 + wrapped / 15.0;
  // Local hours count from midnight of the date in the text and are not wrapped. They run from
  // about -12 to 36, so one step back is enough: at 150 degrees east, 14:00 gives 24 and keeps the
  // date, while 01:00 gives 11 and takes the day before.
  if (local_hours < 12.0) {
    // The night began the day before.
    if (day > 1) {
      --day;
    } else if (month == 1) {
      // The first of January steps into the previous year: 20240101 becomes 20231231.
      --year;
      month = 12;
      day = 31;
    } else {
      // The day becomes the last of the previous month. The year has not changed on this path, so
      // the leap test uses the right one.
      --month;
      if (month == 2)
        day = gregorian_leap(year) ? 29 : 28;
      else if (month == 4 || month == 6 || month == 9 || month == 11)
        day = 30;
      else
        day = 31;
    }
  }
  return static_cast<std::uint32_t>(year * 10000 + month * 100 + day);
}

}  // namespace vornalis
