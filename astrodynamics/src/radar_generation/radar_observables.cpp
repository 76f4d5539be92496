/*
 * Turns the states of the transmitter, the target and the receiver, each at its own epoch, into
 * the round-trip delay and Doppler shift of a radar echo, with gradients carried by forward-mode
 * jets. The light times must be solved beforehand: the functions here take the epochs as final and
 * add the Shapiro terms on top. The station half supplies those states in barycentric ICRF, AU and
 * AU/day, from either an observatory code or geodetic coordinates. The same station descriptions
 * also yield the text under which echoes are grouped into sensitivity records.
 */
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/utf8.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {

namespace {

// The reciprocal of kSpeedOfLightAuPerDay, which light_time_rate uses beside it, so the two must
// stay consistent. One AU of path is 0.0057755 day, or about 499.005 s.
constexpr double kInverseC = 0.005775518331436996;  // day/AU
constexpr double kRadiansPerDegree = 0.017453292519943295;
constexpr double kWgs84A = 6378.137;                      // km
constexpr double kWgs84E2 = 0.0066943799901413165;
// 1 - kWgs84E2, stored separately; change both together.
constexpr double kWgs84OneMinusE2 = 0.9933056200098587;

// Jets built from a plain value carry a zero gradient, so states lifted here enter the formulas as
// fixed quantities.
RadarState<RadarJet> constant(const PositionVelocity<double>& s) {
  RadarState<RadarJet> out;
  for (std::size_t k = 0; k < 3; ++k) {
    out.position[k] = RadarJet(s.position[k]);
    out.velocity[k] = RadarJet(s.velocity[k]);
  }
  return out;
}

// Either side may be plain doubles, as with the Sun's position, which then adds nothing to the
// gradient. The points must differ, since the derivative of the square root divides by the
// distance.
template <class A, class B>
RadarJet distance(const std::array<A, 3>& a, const std::array<B, 3>& b) {
  const RadarJet dx = a[0] - b[0];
  const RadarJet dy = a[1] - b[1];
  const RadarJet dz = a[2] - b[2];
  return tavik::sqrt(dx * dx + dy * dy + dz * dz);
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return c == 0x20 || (c >= 0x09 && c <= 0x0D) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point starting at byte i of valid UTF-8 text, and its length.
std::pair<char32_t, std::size_t> code_point_at(std::string_view text, std::size_t i) {
  // The lead byte alone gives the length, and the continuation bytes are read without a bounds
  // check, hence the need for valid UTF-8. For E2 80 83 the length is 3 and c goes from 0x02 to
  // 0x80 to 0x2003, an en-width family space that is_white_space accepts.
  const auto b = static_cast<unsigned char>(text[i]);
  const std::size_t len = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
  char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
  return {c, len};
}

}  // namespace

// The rate is the separation projected on the relative velocity, d.w / |d|, positive when the two
// move apart. Since b is plain doubles, the gradients follow the variables seeded in a alone. The
// positions must not coincide.
std::pair<RadarJet, RadarJet> range_and_rate(const RadarState<RadarJet>& a, const RadarState<double>& b) {
  std::array<RadarJet, 3> d, w;
  for (std::size_t k = 0; k < 3; ++k) {
    d[k] = a.position[k] - b.position[k];
    w[k] = a.velocity[k] - b.velocity[k];
  }
  const RadarJet range = tavik::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  const RadarJet rate = (d[0] * w[0] + d[1] * w[1] + d[2] * w[2]) / range;
  return {range, rate};
}

// The result is in days. By the triangle inequality r1 + r2 is at least rho, with equality when
// the Sun lies on the segment between the endpoints; the logarithm is unbounded there. With r1 =
// r2 = rho = 1 AU the logarithm is ln 3, about 1.0986.
RadarJet shapiro_delay(const RadarState<RadarJet>& a, const RadarState<RadarJet>& b,
                       const std::array<double, 3>& sun) {
  const RadarJet rho = distance(a.position, b.position);
  const RadarJet r1 = distance(a.position, sun);
  const RadarJet r2 = distance(b.position, sun);
  return kShapiroCoefficientDays * tavik::ln((r1 + r2 + rho) / (r1 + r2 - rho));
}

// Each endpoint is taken at its own epoch, so its velocity is per day of that epoch. rate_a and
// rate_b convert this to a rate per day of receive time, and each must be paired with its own
// endpoint.
RadarJet shapiro_delay_rate(const RadarState<RadarJet>& a, const RadarState<RadarJet>& b,
                            const std::array<double, 3>& sun, const RadarJet& rate_a, const RadarJet& rate_b) {
  std::array<RadarJet, 3> d, w, sa, sb;
  for (std::size_t k = 0; k < 3; ++k) {
    d[k] = a.position[k] - b.position[k];
    w[k] = a.velocity[k] * rate_a - b.velocity[k] * rate_b;
    sa[k] = a.position[k] - sun[k];
    sb[k] = b.position[k] - sun[k];
  }
  const RadarJet rho = distance(a.position, b.position);
  const RadarJet r1 = distance(a.position, sun);
  const RadarJet r2 = distance(b.position, sun);
  const RadarJet rho_rate = (d[0] * w[0] + d[1] * w[1] + d[2] * w[2]) / rho;
  const RadarJet s = r1 + r2;
  // Each term is the rate of one distance to the Sun, (offset . velocity) / distance, scaled by
  // that endpoint's epoch rate.
  const RadarJet s_rate = (sa[0] * a.velocity[0] + sa[1] * a.velocity[1] + sa[2] * a.velocity[2]) * rate_a / r1 +
                          (sb[0] * b.velocity[0] + sb[1] * b.velocity[1] + sb[2] * b.velocity[2]) * rate_b / r2;
  // d/dt k ln((s + rho) / (s - rho)) = 2 k (rho' s - s' rho) / (s^2 - rho^2).
  return 2.0 * kShapiroCoefficientDays * (rho_rate * s - s_rate * rho) / ((s - rho) * (s + rho));
}

namespace {

template <class A>
RadarJet radar_dot(const std::array<RadarJet, 3>& a, const std::array<A, 3>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// The unit vector from `from` to `to` and their distance.
template <class A, class B>
std::pair<std::array<RadarJet, 3>, RadarJet> radar_leg(const std::array<A, 3>& to, const std::array<B, 3>& from) {
  std::array<RadarJet, 3> d;
  for (std::size_t k = 0; k < 3; ++k) d[k] = to[k] - from[k];
  const RadarJet rho = tavik::sqrt(radar_dot(d, d));
  // Dividing once and scaling three times also carries the derivative of the length into the unit
  // vector, so its gradient is complete.
  const RadarJet inverse = 1.0 / rho;
  for (RadarJet& x : d) x *= inverse;
  return {d, rho};
}

// How fast the round trip grows with the receive epoch t_r under the two
// light-time equations the delay solves,
//   c (t_r - t_b) = |r(t_b) - r_rx(t_r)|,   c (t_b - t_tx) = |r(t_b) - r_tx(t_tx)|,
// from the velocities along the unit vectors from the transmitter (up) and
// from the receiver (down) to the target. Differentiating both:
//   dt_b/dt_r  = (c + u_down.v_rx) / (c + u_down.v),
//   dt_tx/dt_b = (c - u_up.v) / (c - u_up.v_tx),
//   1 - dt_tx/dt_r = (rate_up + rate_down + (u_down.v_rx u_up.v - u_down.v u_up.v_tx) / c)
//                    / ((c + u_down.v) (1 - u_up.v_tx / c)).
// The range rates alone, (rate_up + rate_down) / c, leave out the factors
// 1 + u.v / c of barycentric velocities of some 30 km/s: 1e-4 of the Doppler
// shift, 10 Hz at 8,560 MHz for a near-Earth object 0.04 AU away, where the
// best Doppler measurements are good to 0.1 Hz.
template <class A, class B, class C, class D>
RadarJet light_time_rate(const A& up_target, const B& up_tx, const C& down_target, const D& down_rx) {
  // With both stations at rest and the target receding at v along both legs this reduces to 2v /
  // (c + v). For v = 0.01 AU/day that is 0.02 / 173.1546, about 1.155e-4, or some -989 kHz at
  // 8,560 MHz.
  return (up_target - up_tx + down_target - down_rx + (down_rx * up_target - down_target * up_tx) * kInverseC) /
         ((kSpeedOfLightAuPerDay + down_target) * (1.0 - up_tx * kInverseC));
}

}  // namespace

// The Doppler shift is -f dtau/dt_r, the rate of the delay: the light-time
// rate above and that of both Shapiro terms (the Sun held still, as the delay
// holds it). The transmitter's gradients, which the partials need as the
// transmit epoch moves, come from the up leg seeded in the transmitter's
// state, the down leg's values constant; the Shapiro terms' share of them,
// 1e-8 of the geometric one, is left out.
RadarObservables radar_observables(const PositionVelocity<double>& bounce, const PositionVelocity<double>& transmitter,
                                   const PositionVelocity<double>& receiver, const std::array<double, 3>& sun_position,
                                   double frequency_hz) {
  // Slots 0 to 2 are the bounce position and 3 to 5 the bounce velocity. generate_radar multiplies
  // the gradients by the rows of its transition matrix in this order, so the two must agree.
  RadarState<RadarJet> target;
  for (std::size_t k = 0; k < 3; ++k) {
    target.position[k] = RadarJet::variable(bounce.position[k], k);
    target.velocity[k] = RadarJet::variable(bounce.velocity[k], k + 3);
  }
  // Holding the stations constant makes these gradients partials at fixed epochs. The shift of the
  // bounce and transmit epochs with the orbit is added later, in echo_rows.
  const RadarState<RadarJet> tx = constant(transmitter);
  const RadarState<RadarJet> rx = constant(receiver);
  // Both unit vectors point from the station to the target, so a positive projection of the
  // target's velocity means recession on either leg. The signs in the rate formulas depend on
  // this.
  const auto [up, rho_up] = radar_leg(target.position, transmitter.position);
  const auto [down, rho_down] = radar_leg(target.position, receiver.position);
  const RadarJet up_target = radar_dot(up, target.velocity);
  const RadarJet up_tx = radar_dot(up, transmitter.velocity);
  const RadarJet down_target = radar_dot(down, target.velocity);
  const RadarJet down_rx = radar_dot(down, receiver.velocity);
  const RadarJet bounce_rate = (kSpeedOfLightAuPerDay + down_rx) / (kSpeedOfLightAuPerDay + down_target);
  // This is dt_tx/dt_r, by the chain rule through the bounce epoch. With stations at rest and v =
  // 0.01 AU/day it is (c - v) / (c + v), about 0.9998845. Subtracting it from 1 gives the same
  // 1.155e-4 as light_time_rate, but loses about four digits to cancellation, so it serves here
  // just to scale the small Shapiro rates.
  const RadarJet transmit_rate = bounce_rate * (kSpeedOfLightAuPerDay - up_target) / (kSpeedOfLightAuPerDay - up_tx);
  const RadarJet shapiro = shapiro_delay(tx, target, sun_position) + shapiro_delay(target, rx, sun_position);
  // The receiver's rate is exactly 1, because receive time is the variable of differentiation.
  const RadarJet shapiro_rate = shapiro_delay_rate(tx, target, sun_position, transmit_rate, bounce_rate) +
                                shapiro_delay_rate(target, rx, sun_position, bounce_rate, RadarJet(1.0));
  // The geometric path is in AU and becomes days before the Shapiro days are added; the sum is
  // then scaled to seconds. Legs of 0.1 AU each give about 99.80 s.
  const RadarJet delay = ((rho_up + rho_down) * kInverseC + shapiro) * kSecondsPerDay;
  const RadarJet doppler =
      -frequency_hz * (light_time_rate(up_target, up_tx, down_target, down_rx) + shapiro_rate);

  std::array<RadarJet, 3> tx_position, tx_velocity;
  for (std::size_t k = 0; k < 3; ++k) {
    // The same six slots now stand for the transmitter's position and velocity. Jets of this pass
    // must not be mixed with those seeded in the target, or derivatives of unrelated variables
    // would be summed; this is why the bounce state enters as doubles and the down leg through
    // value().
    tx_position[k] = RadarJet::variable(transmitter.position[k], k);
    tx_velocity[k] = RadarJet::variable(transmitter.velocity[k], k + 3);
  }
  const auto [from_tx, rho_from_tx] = radar_leg(bounce.position, tx_position);
  // The down leg is absent, so this is not the full delay; its gradient alone is used.
  const RadarJet delay_by_tx = rho_from_tx * (kInverseC * kSecondsPerDay);
  const RadarJet doppler_by_tx = -frequency_hz * light_time_rate(radar_dot(from_tx, bounce.velocity),
                                                                 radar_dot(from_tx, tx_velocity),
                                                                 down_target.value(), down_rx.value());
  RadarObservables out;
  out.delay_s = delay.value();
  out.doppler_hz = doppler.value();
  for (std::size_t k = 0; k < 6; ++k) {
    out.delay_gradient[k] = delay.gradient(k);
    out.doppler_gradient[k] = doppler.gradient(k);
    out.delay_transmitter_gradient[k] = delay_by_tx.gradient(k);
    out.doppler_transmitter_gradient[k] = doppler_by_tx.gradient(k);
  }
  return out;
}

// n is the ellipsoid's radius of curvature in the prime vertical. The factor 1 - e^2 applies to n
// but not to the height, which is measured along the normal. Latitude 0, longitude 0 and 1000 m
// give (6379.137, 0, 0); at the pole with no height z is about 6356.752 km.
std::array<double, 3> geodetic_body_fixed_km(double latitude_deg, double longitude_deg, double altitude_m) {
  const double lat = latitude_deg * kRadiansPerDegree;
  const double lon = longitude_deg * kRadiansPerDegree;
  const double h = altitude_m / 1000.0;
  const double s = std::sin(lat);
  const double n = kWgs84A / std::sqrt(1.0 - kWgs84E2 * s * s);
  return {(n + h) * std::cos(lat) * std::cos(lon), (n + h) * std::cos(lat) * std::sin(lon),
          (n * kWgs84OneMinusE2 + h) * s};
}

namespace {

std::expected<PositionVelocity<double>, ObserverError> geodetic_state(const StationSpec::Geodetic& site,
                                                                      const Epoch& epoch, const EphemerisData& data) {
  // Must precede the station rotation below, which dereferences this pointer.
  if (data.orientation() == nullptr) return std::unexpected(ObserverError{ObserverError::EarthOrientationNotLoaded{}});
  const double t = mjd_tdb(epoch);
  const std::array<double, 3> body_fixed = geodetic_body_fixed_km(site.latitude_deg, site.longitude_deg, site.altitude_m);
  const auto earth = earth_ssb_state_km(data.spk(), t);
  if (!earth) return std::unexpected(ObserverError{ObserverError::SpkTranslation{earth.error().message()}});
  // The site is at rest in the body-fixed frame, hence the zero velocity; its inertial motion
  // comes from the Earth's rotation.
  const auto station = station_state_icrf(*data.orientation(), body_fixed, {0.0, 0.0, 0.0}, t);
  if (!station) return std::unexpected(ObserverError::station_orientation(station.error(), epoch));
  PositionVelocity<double> out;
  for (std::size_t k = 0; k < 3; ++k) {
    out.position[k] = ((*earth)[k] + (*station)[k]) / kKmPerAu;
    // From km/s to AU/day: 30 km/s becomes about 0.01733.
    out.velocity[k] = ((*earth)[k + 3] + (*station)[k + 3]) / kKmPerAu * kSecondsPerDay;
  }
  return out;
}

}  // namespace

std::expected<PositionVelocity<double>, ObserverError> station_state(const StationSpec& spec, TimeScale scale,
                                                                     const EphemerisData& data, double mjd) {
  const Epoch epoch{mjd, scale};
  if (const auto* code = std::get_if<StationSpec::Code>(&spec.value)) {
    // The three-byte lookup takes a fixed array, so codes of another length go straight to
    // observatory_state. An error from the lookup is dropped here, and that call decides the
    // result.
    if (code->code.size() == 3) {
      std::array<std::uint8_t, 3> bytes{};
      for (std::size_t k = 0; k < 3; ++k) bytes[k] = static_cast<std::uint8_t>(code->code[k]);
      if (const auto km = observatory_ssb_state_km(bytes, epoch, data)) return spk_state_to_au(*km);
    }
    // Any failure as the registry path words it, with the caller's text.
    auto o = observatory_state(code->code, epoch, data);
    if (!o) return std::unexpected(std::move(o.error()));
    return PositionVelocity<double>{o->state.position, o->state.velocity};
  }
  return geodetic_state(std::get<StationSpec::Geodetic>(spec.value), epoch, data);
}

// Gives the same geodetic state as station_state, wrapped as a full observer with its night and
// code. The epoch keeps the caller's time scale, and the night is derived from that scale and the
// site's longitude.
std::expected<Observer, ObserverError> resolve_station(const StationSpec& spec, TimeScale scale,
                                                       const EphemerisData& data, double mjd) {
  const Epoch epoch{mjd, scale};
  if (const auto* code = std::get_if<StationSpec::Code>(&spec.value)) return observatory_state(code->code, epoch, data);
  const auto& site = std::get<StationSpec::Geodetic>(spec.value);
  auto state = geodetic_state(site, epoch, data);
  if (!state) return std::unexpected(std::move(state.error()));
  Observer o;
  o.night = observing_night(scale, mjd, site.longitude_deg);
  o.state.epoch = epoch;
  o.state.origin = Origin::SolarSystemBarycenter;
  o.state.frame = Frame::ICRF;
  o.state.position = state->position;
  o.state.velocity = state->velocity;
  o.code = site.code;
  return o;
}

// A code given as text is returned unchanged, without trimming; only the byte form of a geodetic
// site is repaired and trimmed. generate_radar groups echoes by this text, so any change to it
// changes the grouping.
std::string station_code_text(const StationSpec& spec) {
  if (const auto* code = std::get_if<StationSpec::Code>(&spec.value)) return code->code;
  const auto& bytes = std::get<StationSpec::Geodetic>(spec.value).code;
  std::string_view rest(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::string text;
  while (!rest.empty()) {
    const auto bad = detail::utf8_error(rest);
    if (!bad) {
      text += rest;
      break;
    }
    text += rest.substr(0, bad->valid_up_to);
    text += "\xEF\xBF\xBD";
    // Without an error length the whole remainder is dropped and the loop ends. The bytes 'A',
    // 0xFF, ' ' become "A", U+FFFD and a space, and the trim then removes the space.
    rest.remove_prefix(bad->valid_up_to + bad->error_len.value_or(rest.size() - bad->valid_up_to));
  }
  // Split into code points (three bytes hold at most three), then trim.
  std::vector<std::pair<std::size_t, std::size_t>> points;  // offset, length
  // The repaired text is valid UTF-8, as code_point_at requires. The offsets are kept because the
  // trim from the end needs the start of each code point.
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t len = code_point_at(text, i).second;
    points.emplace_back(i, len);
    i += len;
  }
  std::size_t first = 0, last = points.size();
  while (first < last && is_white_space(code_point_at(text, points[first].first).first)) ++first;
  while (last > first && is_white_space(code_point_at(text, points[last - 1].first).first)) --last;
  // Text that is empty or all white space leaves no code point to index in the next line.
  if (first == last) return {};
  return text.substr(points[first].first, points[last - 1].first + points[last - 1].second - points[first].first);
}

RadarSensitivity RadarSensitivity::create(std::string orbit_id, std::string transmitter, std::string receiver,
                                          std::vector<double> epochs, std::vector<std::optional<Rows>> jacobians,
                                          std::vector<std::optional<WideRows>> jacobians_wide,
                                          std::optional<std::string> object_id, Origin origin, Frame frame) {
  // The three vectors are parallel, with index k being one echo. An echo without partials still
  // needs its empty entry, as generate_radar adds for missing wide rows.
  if (jacobians.size() != epochs.size()) internal_stop("jacobians length must match epochs");
  if (jacobians_wide.size() != epochs.size()) internal_stop("jacobians_wide length must match epochs");
  RadarSensitivity s;
  s.orbit_id = std::move(orbit_id);
  s.transmitter = std::move(transmitter);
  s.receiver = std::move(receiver);
  s.epochs = std::move(epochs);
  s.jacobians = std::move(jacobians);
  s.jacobians_wide = std::move(jacobians_wide);
  s.object_id = std::move(object_id);
  s.origin = origin;
  s.frame = frame;
  return s;
}

}  // namespace vornalis
