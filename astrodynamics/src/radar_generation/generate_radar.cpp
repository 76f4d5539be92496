#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>

#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {

namespace {

EphemerisError propagation_failure(PropagationError error) {
  return EphemerisError{EphemerisError::Propagation{std::move(error)}};
}

EphemerisError aberration_message(std::string text) {
  return EphemerisError{EphemerisError::Aberration{LightTimeError{LightTimeError::Propagation{std::move(text)}}}};
}

EphemerisError not_converged(std::uint64_t iterations, double residual) {
  return EphemerisError{
      EphemerisError::Aberration{LightTimeError{LightTimeError::NotConverged{iterations, residual}}}};
}

// The ecliptic-to-ICRF rotation on position and velocity.
constexpr Matrix6 kEclipticToIcrf6 = [] {
  Matrix6 r{};
  for (int b = 0; b < 2; ++b) {
    const int o = 3 * b;
    r[(o + 0) * 6 + o + 0] = 1.0;
    r[(o + 1) * 6 + o + 1] = kCosObliquityJ2000;
    r[(o + 1) * 6 + o + 2] = -kSinObliquityJ2000;
    r[(o + 2) * 6 + o + 1] = kSinObliquityJ2000;
    r[(o + 2) * 6 + o + 2] = kCosObliquityJ2000;
  }
  return r;
}();

Matrix6 transposed(const Matrix6& a) {
  Matrix6 t{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) t[j * 6 + i] = a[i * 6 + j];
  return t;
}

template <std::size_t N>
std::array<double, N> row_times(const std::array<double, 6>& g, const std::array<double, 6 * N>& m) {
  std::array<double, N> out{};
  for (std::size_t k = 0; k < 6; ++k)
    for (std::size_t j = 0; j < N; ++j) out[j] += g[k] * m[k * N + j];
  return out;
}

double distance(const std::array<double, 3>& a, const std::array<double, 3>& b) {
  const double dx = a[0] - b[0], dy = a[1] - b[1], dz = a[2] - b[2];
  return std::sqrt(dx * dx + dy * dy + dz * dz);
}

std::array<double, 3> unit_from(const std::array<double, 3>& from, const std::array<double, 3>& to) {
  const double d = distance(to, from);
  if (!(d > 0.0)) return {0.0, 0.0, 0.0};
  return {(to[0] - from[0]) / d, (to[1] - from[1]) / d, (to[2] - from[2]) / d};
}

// What the partials need of the light time of one echo (ICRF, AU, AU/day).
struct EchoLightTime {
  std::array<double, 3> down_unit;            // from the receiver to the bounce
  std::array<double, 3> bounce_velocity;      // of the target at the bounce epoch
  std::array<double, 3> bounce_acceleration;  // mean, from the bounce epoch to the receive epoch
  std::array<double, 3> up_unit;              // from the transmitter to the bounce
  std::array<double, 6> transmitter_motion;   // velocity and mean acceleration at the transmit epoch
};

// Delay and Doppler rows of `map` (6 rows of K: a correction to the change of
// the bounce state at a fixed epoch) with both light times moving with the
// correction: the bounce epoch through the down leg (the receiver fixed at the
// receive epoch), then the transmit epoch through the up leg,
// c (t_b - t_tx) = |r(t_b) - r_tx(t_tx)|, which moves the transmitter along its
// motion.
template <std::size_t K>
std::pair<std::array<double, K>, std::array<double, K>> echo_rows(std::array<double, 6 * K> map,
                                                                  const EchoLightTime& lt,
                                                                  const RadarObservables& obs) {
  const std::array<double, K> dt_bounce =
      add_emission_epoch_motion<K>(map, lt.down_unit, lt.bounce_velocity, lt.bounce_acceleration);
  double delay_tx = 0.0, doppler_tx = 0.0, up_rate = 0.0;
  for (std::size_t k = 0; k < 6; ++k) {
    delay_tx += obs.delay_transmitter_gradient[k] * lt.transmitter_motion[k];
    doppler_tx += obs.doppler_transmitter_gradient[k] * lt.transmitter_motion[k];
  }
  for (std::size_t k = 0; k < 3; ++k) up_rate += lt.up_unit[k] * lt.transmitter_motion[k];
  std::array<double, K> delay = row_times<K>(obs.delay_gradient, map);
  std::array<double, K> doppler = row_times<K>(obs.doppler_gradient, map);
  for (std::size_t j = 0; j < K; ++j) {
    const double up = lt.up_unit[0] * map[j] + lt.up_unit[1] * map[K + j] + lt.up_unit[2] * map[2 * K + j];
    const double dt_tx = (kSpeedOfLightAuPerDay * dt_bounce[j] - up) / (kSpeedOfLightAuPerDay - up_rate);
    delay[j] += delay_tx * dt_tx;
    doppler[j] += doppler_tx * dt_tx;
  }
  return {delay, doppler};
}

}  // namespace

std::expected<RadarResult, EphemerisError> generate_radar(const Orbits& orbits,
                                                         const std::vector<RadarRequest>& requests,
                                                         const EphemerisData& data, const EphemerisConfig& config) {
  // 1. The force model, in the frame of every prediction.
  const PropagationConfig propagation = ephemeris_propagation_config(config);
  auto built = build_dynamical_system(data, static_cast<std::uint8_t>(propagation.force_model), propagation.frame);
  if (!built) return std::unexpected(propagation_failure(std::move(built.error())));
  built->encounter_divisor = propagation.encounter_timescale_divisor;
  const auto system = std::make_shared<const DynamicalSystem>(std::move(*built));

  // 2-3. The first orbit, Cartesian, as a one-orbit batch.
  if (orbits.empty() || orbits.object_ids().empty())
    internal_stop("index out of bounds: the len is 0 but the index is 0");
  const std::string& id = orbits.ids()[0];
  const OrbitState& input = orbits.states()[0];
  OrbitState cartesian = input;
  if (input.representation != Representation::Cartesian) {
    auto converted = cartesian_input_state(input, data);
    if (!converted)
      return std::unexpected(propagation_failure(PropagationError{PropagationError::Transform{id, converted.error()}}));
    cartesian = std::move(*converted);
  }
  const Frame frame = input.frame;
  auto batch = single_orbit_batch(orbits, 0, cartesian);
  if (!batch) return std::unexpected(propagation_failure(std::move(batch.error())));

  // 5-6. The span of the requests and its pad.
  double t_min = std::numeric_limits<double>::infinity();
  double t_max = -std::numeric_limits<double>::infinity();
  for (const RadarRequest& r : requests) {
    const double t = mjd_tdb(r.epoch);
    if (t < t_min) t_min = t;
    if (t > t_max) t_max = t;
  }
  if (!std::isfinite(t_min) || !std::isfinite(t_max))
    return std::unexpected(aberration_message("generate_radar requires at least one radar request"));
  const auto& e = cartesian.elements;
  const double t0 = mjd_tdb(cartesian.epoch);
  const double pad = light_time_pad({e[0], e[1], e[2]}, {e[3], e[4], e[5]},
                                    std::max(std::fabs(t_min - t0), std::fabs(t_max - t0)));
  const std::array<Epoch, 2> epochs = {Epoch{t_min - pad, TimeScale::TDB}, Epoch{t_max, TimeScale::TDB}};

  // 7. One propagation over the whole span.
  auto result = propagate_batch(*batch, epochs, system, propagation);
  if (!result) return std::unexpected(propagation_failure(std::move(result.error())));
  if (!result->dense) return std::unexpected(aberration_message("shared radar propagation produced no dense trajectory cache"));
  const SpkCollection& spk = data.spk();
  const ImpactRest rest = ImpactRest::of(result->events, propagation.frame, data.orientation());
  const DenseOrbitView view(result->dense->trajectory, spk, result->dense->dense_output.get(), {}, &rest);

  // 8. P' maps the initial state in the orbit's frame to the ICRF state.
  const Matrix6 left = kEclipticToIcrf6;
  const std::optional<Matrix6> right =
      frame == Frame::ICRF ? std::optional<Matrix6>(transposed(kEclipticToIcrf6)) : std::nullopt;
  const std::uint64_t n_max = config.max_light_time_iterations;
  const double tolerance = config.light_time_tolerance_days;

  const auto target_at = [&](double t) -> std::expected<PositionVelocity<double>, EphemerisError> {
    const auto s = view.barycentric_ecliptic_state(t);
    if (!s) return std::unexpected(aberration_message("radar trajectory out of coverage at MJD TDB " + format_plain(t)));
    return PositionVelocity<double>{ecliptic_to_icrf(s->position), ecliptic_to_icrf(s->velocity)};
  };
  // NOTE: the stations come as states, not observers: radar never reads the
  // observing night, whose dating would cost two allocations per resolution
  // (six resolutions or more per request). The states are barycentric ICRF by
  // construction.
  const auto station_at = [&](const StationSpec& spec, double t) -> std::expected<PositionVelocity<double>, EphemerisError> {
    auto o = station_state(spec, TimeScale::TDB, data, t);
    if (!o) return std::unexpected(aberration_message(o.error().message()));
    return *o;
  };

  RadarResult out;
  out.frame = frame;
  out.initial_covariance = cartesian.covariance;
  out.predictions.reserve(requests.size());
  for (const RadarRequest& request : requests) {
    // a. The receiver at the receive epoch.
    const double t_rx = mjd_tdb(request.epoch);
    auto receiver = station_at(request.receiver, t_rx);
    if (!receiver) return std::unexpected(std::move(receiver.error()));
    const std::array<double, 3>& r_rx = receiver->position;

    // b. Down leg: the bounce epoch.
    double t = t_rx;
    double residual = std::numeric_limits<double>::infinity();
    std::optional<double> t_b;
    PositionVelocity<double> at_receive{};
    for (std::uint64_t pass = 0; pass < n_max; ++pass) {
      auto target = target_at(t);
      if (!target) return std::unexpected(std::move(target.error()));
      if (pass == 0) at_receive = *target;
      const double t_new = t_rx - distance(target->position, r_rx) / kSpeedOfLightAuPerDay;
      residual = std::fabs(t_new - t);
      if (residual < tolerance) {
        t_b = t_new;
        break;
      }
      t = t_new;
    }
    if (!t_b) return std::unexpected(not_converged(n_max, residual));

    // c. The bounce state.
    auto bounce = target_at(*t_b);
    if (!bounce) return std::unexpected(std::move(bounce.error()));

    // d. Up leg: the transmit epoch.
    t = *t_b;
    residual = std::numeric_limits<double>::infinity();
    std::optional<double> t_tx;
    PositionVelocity<double> transmitter_at_bounce{};
    for (std::uint64_t pass = 0; pass < n_max; ++pass) {
      auto transmitter = station_at(request.transmitter, t);
      if (!transmitter) return std::unexpected(std::move(transmitter.error()));
      if (pass == 0) transmitter_at_bounce = *transmitter;
      const double t_new = *t_b - distance(bounce->position, transmitter->position) / kSpeedOfLightAuPerDay;
      residual = std::fabs(t_new - t);
      if (residual < tolerance) {
        t_tx = t_new;
        break;
      }
      t = t_new;
    }
    if (!t_tx) return std::unexpected(not_converged(n_max, residual));

    // e. The state-transition matrix at the bounce epoch.
    const TransitionMatrices matrices = view.transition_matrices(*t_b, true);
    if (!matrices.stm)
      return std::unexpected(
          aberration_message("no state-transition matrix at the bounce epoch (does the orbit carry covariance?)"));
    Matrix6 map = mat_mul_6x6(left, *matrices.stm);
    if (right) map = mat_mul_6x6(map, *right);

    // f. The stations at the final epochs.
    auto transmitter = station_state(request.transmitter, TimeScale::TDB, data, *t_tx);
    if (!transmitter)
      return std::unexpected(aberration_message("radar station resolution failed: " + transmitter.error().message()));
    auto receiver_final = station_state(request.receiver, request.epoch.scale, data, request.epoch.mjd);
    if (!receiver_final)
      return std::unexpected(aberration_message("radar station resolution failed: " + receiver_final.error().message()));

    // g. The Sun at the bounce epoch.
    const auto sun = spk.state(10, 0, *t_b);
    if (!sun) return std::unexpected(EphemerisError{EphemerisError::Spk{sun.error()}});
    const std::array<double, 3> sun_au = {(*sun)[0] / kKmPerAu, (*sun)[1] / kKmPerAu, (*sun)[2] / kKmPerAu};

    // h. The observables and their gradients with respect to the bounce state.
    const RadarObservables obs =
        radar_observables(*bounce, *transmitter, *receiver_final, sun_au, request.frequency_hz);

    RadarPrediction p;
    p.receive_epoch = t_rx;
    p.delay_s = obs.delay_s;
    p.doppler_hz = obs.doppler_hz;
    const std::array<double, 3>& v_tx = transmitter->velocity;
    const std::array<double, 3> a_tx = mean_acceleration(v_tx, transmitter_at_bounce.velocity, *t_b - *t_tx);
    const EchoLightTime lt{unit_from(r_rx, bounce->position), bounce->velocity,
                           mean_acceleration(bounce->velocity, at_receive.velocity, t_rx - *t_b),
                           unit_from(transmitter->position, bounce->position),
                           {v_tx[0], v_tx[1], v_tx[2], a_tx[0], a_tx[1], a_tx[2]}};
    // i. With respect to the non-gravitational parameters too, when the run has them.
    if (matrices.stm_wide) {
      std::tie(p.delay_partials_wide, p.doppler_partials_wide) =
          echo_rows<9>(rotate_state_jacobian(frame, *matrices.stm_wide), lt, obs);
      p.has_wide_partials = true;
    }
    // j.
    std::tie(p.delay_partials, p.doppler_partials) = echo_rows<6>(map, lt, obs);
    out.predictions.push_back(p);
  }

  // 10. Grouping by (transmitter, receiver) code text, compared as bytes.
  struct Group {
    std::vector<double> epochs;
    std::vector<std::optional<RadarSensitivity::Rows>> jacobians;
    std::vector<std::optional<RadarSensitivity::WideRows>> jacobians_wide;
  };
  std::map<std::pair<std::string, std::string>, Group> groups;
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const RadarPrediction& p = out.predictions[k];
    Group& g = groups[{station_code_text(requests[k].transmitter), station_code_text(requests[k].receiver)}];
    g.epochs.push_back(p.receive_epoch);
    g.jacobians.emplace_back(RadarSensitivity::Rows{p.delay_partials, p.doppler_partials});
    if (p.has_wide_partials) g.jacobians_wide.emplace_back(RadarSensitivity::WideRows{p.delay_partials_wide,
                                                                                      p.doppler_partials_wide});
    else g.jacobians_wide.emplace_back(std::nullopt);
  }
  out.sensitivities.reserve(groups.size());
  for (auto& [key, g] : groups)
    out.sensitivities.push_back(RadarSensitivity::create(id, key.first, key.second, std::move(g.epochs),
                                                         std::move(g.jacobians), std::move(g.jacobians_wide),
                                                         orbits.object_ids()[0], Origin::SolarSystemBarycenter,
                                                         frame));
  return out;
}

}  // namespace vornalis
