// Radar prediction of one orbit: round-trip delay (seconds) and Doppler shift
// (Hz) of each request, solved against the orbit's dense trajectory with a
// down leg from the bounce point to the receiver and an up leg from the
// transmitter, with their partials with respect to the orbit's initial state
// (and the non-gravitational parameters when the run carries them). Also the
// measurement model at the bounce epoch and the stations of a request.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/ephemeris_generation/ephemeris_error.hpp"
#include "vornalis/ephemeris_generation/generate_ephemeris.hpp"
#include "vornalis/observers/observer.hpp"
#include "vornalis/orbits/orbits.hpp"
#include "vornalis/orbits/two_body.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

// 2 GM_sun / c^3 in days (the post-Newtonian gamma = 1).
inline constexpr double kShapiroCoefficientDays = 1.140159941938267e-10;

// How a request names a station.
struct StationSpec {
  // An observatory code of the registry (three characters for a registry site).
  struct Code {
    std::string code;
    friend bool operator==(const Code&, const Code&) = default;
  };
  // A site on the WGS84 ellipsoid, reported under `code`.
  struct Geodetic {
    std::array<std::uint8_t, 3> code{};
    double longitude_deg = 0.0;  // east
    double latitude_deg = 0.0;   // geodetic
    double altitude_m = 0.0;     // above the ellipsoid
    friend bool operator==(const Geodetic&, const Geodetic&) = default;
  };
  std::variant<Code, Geodetic> value;
  friend bool operator==(const StationSpec&, const StationSpec&) = default;
};

// One radar measurement to predict; both observables are always computed.
struct RadarRequest {
  StationSpec transmitter;
  StationSpec receiver;
  Epoch epoch;  // the receive epoch, in its own scale
  double frequency_hz = 0.0;
  friend bool operator==(const RadarRequest&, const RadarRequest&) = default;
};

// The radar part of an orbit-determination problem: four parallel lists in
// observation order. Predictions read only `requests`.
struct RadarInputs {
  std::vector<RadarRequest> requests;
  std::vector<double> values;        // seconds for a delay, Hz for a Doppler shift
  std::vector<std::uint8_t> kinds;   // 0 delay, 1 Doppler
  std::vector<double> sigmas;        // same units as `values`
};

struct RadarPrediction {
  double receive_epoch = 0.0;  // MJD TDB
  double delay_s = 0.0;
  double doppler_hz = 0.0;
  // With respect to the initial Cartesian state in the orbit's frame (AU,
  // AU/day): seconds and Hz per unit.
  std::array<double, 6> delay_partials{};
  std::array<double, 6> doppler_partials{};
  bool has_wide_partials = false;
  // The same and A1, A2, A3; zero unless `has_wide_partials`.
  std::array<double, 9> delay_partials_wide{};
  std::array<double, 9> doppler_partials_wide{};
  friend bool operator==(const RadarPrediction&, const RadarPrediction&) = default;
};

// The partials of one (transmitter, receiver) pair over its epochs, in request
// order.
struct RadarSensitivity {
  using Rows = std::pair<std::array<double, 6>, std::array<double, 6>>;      // delay, Doppler
  using WideRows = std::pair<std::array<double, 9>, std::array<double, 9>>;  // delay, Doppler
  std::string orbit_id;
  std::string transmitter;
  std::string receiver;
  std::vector<double> epochs;  // MJD TDB
  std::vector<std::optional<Rows>> jacobians;
  std::vector<std::optional<WideRows>> jacobians_wide;
  std::optional<std::string> object_id;
  Origin origin = Origin::SolarSystemBarycenter;
  Frame frame = Frame::ICRF;  // of the orbit's input state

  // Lists of other lengths than `epochs` stop with "jacobians length must
  // match epochs" or "jacobians_wide length must match epochs".
  static RadarSensitivity create(std::string orbit_id, std::string transmitter, std::string receiver,
                                 std::vector<double> epochs, std::vector<std::optional<Rows>> jacobians,
                                 std::vector<std::optional<WideRows>> jacobians_wide,
                                 std::optional<std::string> object_id, Origin origin, Frame frame);
  friend bool operator==(const RadarSensitivity&, const RadarSensitivity&) = default;
};

struct RadarResult {
  std::optional<Matrix6> initial_covariance;  // of the orbit's Cartesian state
  std::vector<RadarPrediction> predictions;   // request order
  // One per (transmitter, receiver) code pair, pairs in ascending byte order.
  std::vector<RadarSensitivity> sensitivities;
  Frame frame = Frame::ICRF;
};

// Delay and Doppler shift at the bounce epoch with their gradients with
// respect to the bounce state (barycentric ICRF, AU and AU/day), and with
// respect to the transmitter's state at the transmit epoch, which moves with
// the transmit epoch.
struct RadarObservables {
  std::array<double, 6> delay_gradient{};    // s per unit
  std::array<double, 6> doppler_gradient{};  // Hz per unit
  double delay_s = 0.0;
  double doppler_hz = 0.0;
  std::array<double, 6> delay_transmitter_gradient{};
  std::array<double, 6> doppler_transmitter_gradient{};
};

using RadarJet = tavik::Jet1<6>;

template <class T>
struct RadarState {
  std::array<T, 3> position;
  std::array<T, 3> velocity;
};

// Range |a - b| and range rate (a - b).(va - vb) / range.
std::pair<RadarJet, RadarJet> range_and_rate(const RadarState<RadarJet>& a, const RadarState<double>& b);
// k ln((r1 + r2 + rho) / (r1 + r2 - rho)) in days, r1 and r2 the distances
// of a and b from the Sun and rho between them.
RadarJet shapiro_delay(const RadarState<RadarJet>& a, const RadarState<RadarJet>& b,
                       const std::array<double, 3>& sun);
// Its rate (days per day) when a and b move at their velocities times
// `rate_a` and `rate_b` (how fast their epochs run against the clock the rate
// is taken on), the Sun held still.
RadarJet shapiro_delay_rate(const RadarState<RadarJet>& a, const RadarState<RadarJet>& b,
                            const std::array<double, 3>& sun, const RadarJet& rate_a, const RadarJet& rate_b);

// The bounce state (target at the bounce epoch), the transmitter at the
// transmit epoch, the receiver at the receive epoch, the Sun at the bounce
// epoch: the delay is the light time of both legs plus both Shapiro terms;
// the Doppler shift is -f dtau/dt_r, the rate at which that delay grows with
// the receive epoch when both legs' light-time equations hold (the Shapiro
// terms' rate included, the Sun held still).
RadarObservables radar_observables(const PositionVelocity<double>& bounce, const PositionVelocity<double>& transmitter,
                                   const PositionVelocity<double>& receiver, const std::array<double, 3>& sun_position,
                                   double frequency_hz);

// The body-fixed (ITRF93) position in km of a geodetic WGS84 site.
std::array<double, 3> geodetic_body_fixed_km(double latitude_deg, double longitude_deg, double altitude_m);

// The station at (mjd, scale): the registry's observer of a code, or a
// geodetic site through the Earth orientation and the Earth's barycentric
// state (never `UnknownObservatory`).
std::expected<Observer, ObserverError> resolve_station(const StationSpec& spec, TimeScale scale,
                                                       const EphemerisData& data, double mjd);

// The same station's barycentric ICRF position (AU) and velocity (AU/day),
// with the same failures, but without the observing night: what the light-time
// legs need, at no heap cost (the night is dated through calendar text).
std::expected<PositionVelocity<double>, ObserverError> station_state(const StationSpec& spec, TimeScale scale,
                                                                     const EphemerisData& data, double mjd);

// The key a station's results are grouped under: the code text, or the three
// geodetic code bytes read as UTF-8 (invalid sequences replaced by U+FFFD)
// with surrounding white space trimmed.
std::string station_code_text(const StationSpec& spec);

// Delay and Doppler predictions of the first orbit of `orbits` for every
// request. The orbit is propagated once, from the earliest receive epoch less
// a light-time pad to the latest, with its dense trajectory; the run must
// carry state-transition matrices (a covariance or `compute_stm`).
std::expected<RadarResult, EphemerisError> generate_radar(const Orbits& orbits,
                                                         const std::vector<RadarRequest>& requests,
                                                         const EphemerisData& data, const EphemerisConfig& config);

}  // namespace vornalis
