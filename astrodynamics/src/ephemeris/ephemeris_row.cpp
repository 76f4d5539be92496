/*
 * Turns one observer epoch of a propagated orbit into one row of an ephemeris block: range, right
 * ascension, declination and their rates, with optional covariance and derivatives. The
 * barycentric ecliptic state is rotated to ICRF, moved back to the emission epoch by a light-time
 * iteration, made relative to the observer and converted to spherical values. Derivatives start as
 * ecliptic transition matrices, are rotated to suit the orbit's input frame and are then
 * multiplied by the conversion's Jacobian. Each step that can return an error runs before the
 * first append, so the block's columns keep equal lengths.
 */
#include "vornalis/ephemeris/ephemeris_row.hpp"

#include <cmath>
#include <numbers>
#include <string>

#include "core/utf8.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris/observing_geometry.hpp"

namespace vornalis {

namespace {

using J1 = tavik::Jet1<6>;
using J2 = tavik::Jet2<6>;

constexpr double kTwoPi = 2.0 * std::numbers::pi;

// The ecliptic-to-ICRF rotation R on a 6-vector: R on the position and on the
// velocity.
constexpr Matrix6 kEclipticToIcrf6 = [] {
  Matrix6 r{};
  for (int b = 0; b < 2; ++b) {
    // o is the first row and column of the block: 0 for position, 3 for velocity. With b = 1 the
    // negative sine lands at index 4 * 6 + 5 = 29, row 4, column 5. The off-diagonal blocks stay
    // zero because the two frames do not turn against each other.
    const int o = 3 * b;
    r[(o + 0) * 6 + o + 0] = 1.0;
    r[(o + 1) * 6 + o + 1] = kCosObliquityJ2000;
    r[(o + 1) * 6 + o + 2] = -kSinObliquityJ2000;
    r[(o + 2) * 6 + o + 1] = kSinObliquityJ2000;
    r[(o + 2) * 6 + o + 2] = kCosObliquityJ2000;
  }
  return r;
}();

constexpr Matrix6 transpose6(const Matrix6& a) {
  Matrix6 t{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) t[j * 6 + i] = a[i * 6 + j];
  return t;
}

// A rotation is orthogonal, so its transpose is its inverse and no matrix has to be inverted.
constexpr Matrix6 kIcrfToEcliptic6 = transpose6(kEclipticToIcrf6);

PositionVelocity<double> to_icrf(const PositionVelocity<double>& s) {
  return {ecliptic_to_icrf(s.position), ecliptic_to_icrf(s.velocity)};
}

// The conversion of step 6 of the row, over the scalar: plain numbers for the
// values, first-order jets for the Jacobian, second-order jets for the Hessian.
template <class T>
std::array<T, 6> spherical(const std::array<T, 6>& c) {
  const T& x = c[0];
  const T& y = c[1];
  const T& z = c[2];
  const T& vx = c[3];
  const T& vy = c[4];
  const T& vz = c[5];
  const T r2 = x * x + y * y + z * z;
  const T rho = tavik::sqrt(r2);
  T ra = tavik::atan2(y, x);
  // atan2 gives an angle in (-pi, pi]; negative ones move up a full turn. The test reads the plain
  // value, and adding a constant leaves a jet's derivatives alone. For x = 0, y = -1 the angle
  // goes from -pi/2 to 3 pi/2.
  if (tavik::value_of(ra) < 0.0) ra += kTwoPi;
  // These zeros are what the row reports wherever a branch below is skipped: all four for a target
  // at the observer, the two angular rates for one on the polar axis.
  T dec(0.0), vrho(0.0), vra(0.0), vdec(0.0);
  // NOTE: "not zero" rather than "greater than zero": a NaN takes the general
  // branch and stays visible in the row.
  const bool away = tavik::value_of(r2) != 0.0;
  if (away) {
    dec = tavik::asin(z / rho);
    vrho = (x * vx + y * vy + z * vz) / rho;
  }
  // On the polar axis h2 would be zero and right ascension has no defined rate, so both angular
  // rates stay zero there. Declination and range rate are still computed above, since they need
  // only rho.
  if (tavik::value_of(x) != 0.0 || tavik::value_of(y) != 0.0) {
    const T h2 = x * x + y * y;
    vra = (x * vy - y * vx) / h2;
    // This is the time derivative of asin(z / rho), with rho * cos(dec) written as sqrt(h2). For
    // position (3, 0, 4) and velocity (0, 6, 5): rho = 5, vrho = 20 / 5 = 4, vra = 18 / 9 = 2 and
    // vdec = (5 - 4 * 4 / 5) / 3 = 0.6. vra is the rate of the coordinate itself, without a
    // cos(dec) factor.
    if (away) vdec = (vz - z * vrho / rho) / tavik::sqrt(h2);
  }
  return {rho, ra, dec, vrho, vra, vdec};
}

template <class T>
std::array<T, 6> seeded(const std::array<double, 6>& c) {
  std::array<T, 6> s;
  // Input k becomes independent variable k, which fixes the column order of the Jacobian and the
  // Hessian: x, y, z, vx, vy, vz.
  for (std::size_t k = 0; k < 6; ++k) s[k] = T::variable(c[k], k);
  return s;
}

Matrix6 mul6(const Matrix6& a, const Matrix6& b) { return mat_mul_6x6(a, b); }

std::string shortest(double t) { return format_plain(t); }

// A trajectory that does not reach an epoch is reported as a propagation failure inside a
// light-time error, both from the iteration and from the lookup at the observer's own epoch.
EphemerisError coverage_error(const std::string& text) {
  return EphemerisError{EphemerisError::Aberration{LightTimeError{LightTimeError::Propagation{text}}}};
}

// The ecliptic matrices of a row moved along the target by the change of its
// emission epoch with the correction: the direction from the observer is the
// topocentric position's, the target's velocity the emitted state's, its
// acceleration the mean one from the emission epoch to the observer's.
void follow_emission_epoch(TransitionMatrices& m, const CartesianState<double>& emitted,
                           const CartesianState<double>& topocentric, const PositionVelocity<double>& at_obs,
                           double t_obs) {
  const std::array<double, 3>& p = topocentric.position;
  const double rho = std::sqrt(p[0] * p[0] + p[1] * p[1] + p[2] * p[2]);
  // The negated test also catches a NaN range. In either case there is no direction to divide out,
  // and the matrices stay as they were.
  if (!(rho > 0.0)) return;
  // The matrices are still in ecliptic axes at this point while the states are in ICRF, so each
  // vector is rotated back before it is combined with them.
  const std::array<double, 3> unit = icrf_to_ecliptic(std::array<double, 3>{p[0] / rho, p[1] / rho, p[2] / rho});
  const std::array<double, 3> velocity = icrf_to_ecliptic(emitted.velocity);
  const std::array<double, 3> acceleration =
      icrf_to_ecliptic(mean_acceleration(emitted.velocity, at_obs.velocity, t_obs - mjd_tdb(emitted.epoch)));
  if (m.stm) (void)add_emission_epoch_motion<6>(*m.stm, unit, velocity, acceleration);
  if (m.stm_wide) (void)add_emission_epoch_motion<9>(*m.stm_wide, unit, velocity, acceleration);
}

}  // namespace

// ---------------------------------------------------------------------------
// The dense view of a propagation run

std::optional<PositionVelocity<double>> DenseOrbitView::barycentric_ecliptic_state(double mjd_tdb) const {
  // Beyond an impact the object rests where it hit, as the propagation's rows
  // say; the integration ended there.
  if (const RestingPoint* point = rest_ != nullptr ? rest_->beyond(mjd_tdb) : nullptr) {
    auto state = point->state_at(spk_, mjd_tdb);
    // The reason for the failure is dropped here; callers see an empty state and report it as
    // missing coverage.
    if (!state) return std::nullopt;
    return *state;
  }
  return body_state_dense_or_spk(trajectory_, spk_, mjd_tdb);
}

TransitionMatrices DenseOrbitView::transition_matrices(double mjd_tdb, bool with_stm) const {
  TransitionMatrices out;
  // Missing matrices are not an error. The caller gets empty optionals and produces a row without
  // derivatives.
  if (dense_output_ == nullptr) return out;
  // A state at rest keeps the matrices of the impact, as the propagation's
  // rows beyond it keep those of the last row before it.
  if (const RestingPoint* point = rest_ != nullptr ? rest_->beyond(mjd_tdb) : nullptr) mjd_tdb = point->epoch();
  const auto s = dense_output_->sensitivity_at(mjd_tdb, Origin::SolarSystemBarycenter, Frame::EclipticJ2000);
  if (!s) return out;
  if (with_stm) {
    Matrix6 phi{};
    // The source rows are 15 values apart whatever number of columns is in use, so row 2, column 4
    // is read from index 34 and written to index 16. Using the destination's stride for the source
    // would mix rows.
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t k = 0; k < 6; ++k) phi[i * 6 + k] = s->values[i * 15 + k];
    out.stm = phi;
  }
  // More than six columns means parameter columns follow the state columns. The wide matrix is
  // filled whether or not with_stm was asked for.
  if (s->n_columns > 6) {
    Matrix6x9 w{};
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t k = 0; k < 9; ++k) w[i * 9 + k] = s->values[i * 15 + k];
    out.stm_wide = w;
  }
  return out;
}

bool DenseOrbitView::has_second_order(std::size_t epoch_index) const {
  // An index past the end counts as no second order rather than as an error.
  return epoch_index < second_order_.size() && second_order_[epoch_index];
}

// ---------------------------------------------------------------------------
// Light time

std::expected<AberratedState, EphemerisError> aberrated_state(double t_obs, const std::array<double, 3>& observer,
                                                              const PositionVelocity<double>& at_observer_epoch,
                                                              const PropagatedOrbit& orbit,
                                                              std::uint64_t max_iterations, double tolerance) {
  const auto& p0 = at_observer_epoch.position;
  const auto& v0 = at_observer_epoch.velocity;
  // Besides returning the length, this writes the observer-to-target offset into d. The rate
  // computations below read d, so each must follow the call for the same position.
  const auto distance = [&](const std::array<double, 3>& p, std::array<double, 3>& d) {
    for (std::size_t k = 0; k < 3; ++k) d[k] = p[k] - observer[k];
    return std::sqrt(d[0] * d[0] + d[1] * d[1] + d[2] * d[2]);
  };
  std::array<double, 3> d{};
  const double rho0 = distance(p0, d);
  const double tau0 = rho0 / kSpeedOfLightAuPerDay;
  // The divergence limit scales with the range at the observer's epoch, so near and far targets
  // are held to the same relative bound.
  const double limit = kLightTimeDivergenceFactor * rho0;
  double tau = tau0;
  const auto state_at = [](double epoch, const PositionVelocity<double>& pv) {
    CartesianState<double> s;
    s.epoch = Epoch{epoch, TimeScale::TDB};
    s.origin = Origin::SolarSystemBarycenter;
    s.position = pv.position;
    s.velocity = pv.velocity;
    s.frame = Frame::ICRF;
    return s;
  };

  for (std::uint64_t pass = 0; pass < max_iterations; ++pass) {
    const double t_e = t_obs - tau;
    const auto sample = orbit.barycentric_ecliptic_state(t_e);
    // Running off the trajectory ends the row with an error; the linear fallback is kept for
    // iterations that diverge or do not settle.
    if (!sample) return std::unexpected(coverage_error("ephemeris trajectory out of coverage at MJD TDB " + shortest(t_e)));
    const PositionVelocity<double> pv = to_icrf(*sample);
    const double rho = distance(pv.position, d);
    if (rho > limit) break;
    // The range rate over the speed of light, hence dimensionless: positive for a receding target.
    const double rate = (d[0] * pv.velocity[0] + d[1] * pv.velocity[1] + d[2] * pv.velocity[2]) / rho /
                        kSpeedOfLightAuPerDay;
    // One Newton step on f(tau) = tau - rho(t_obs - tau) / c, whose slope is 1 + rate because a
    // longer light time looks further back. With tau = 0.0100, rho / c = 0.0102 and rate = 0.0001
    // the step gives 0.0100 + 0.0002 / 1.0001, about 0.01019998 day.
    const double tau_new = tau - (tau - rho / kSpeedOfLightAuPerDay) / (rate + 1.0);
    // The state belongs to the epoch t_obs - tau at which it was sampled, while the light time
    // returned is the refined tau_new. The two differ by less than the tolerance, which spares
    // another trajectory lookup.
    if (std::fabs(tau_new - tau) < tolerance) return AberratedState{state_at(t_e, pv), tau_new};
    tau = tau_new;
  }

  // The linear fallback: the target moved back along its velocity at t_obs.
  PositionVelocity<double> moved;
  // Reached when the range passes the limit or the passes run out, and at once when max_iterations
  // is zero. It needs no trajectory lookup, and the result carries no mark that it was used.
  for (std::size_t k = 0; k < 3; ++k) moved.position[k] = p0[k] - tau0 * v0[k];
  moved.velocity = v0;
  const double rho = distance(moved.position, d);
  const double rate = (d[0] * v0[0] + d[1] * v0[1] + d[2] * v0[2]) / rho / kSpeedOfLightAuPerDay;
  // The same Newton step taken once from tau0. The state keeps the epoch t_obs - tau0, so here the
  // light time and the state's epoch are not held together by the tolerance.
  const double tau_fallback = tau0 - (tau0 - rho / kSpeedOfLightAuPerDay) / (rate + 1.0);
  return AberratedState{state_at(t_obs - tau0, moved), tau_fallback};
}

CartesianState<double> topocentric_from_aberrated(const CartesianState<double>& aberrated, const Observer& observer) {
  // The subtraction below is componentwise and means something only if both vectors share axes and
  // origin; the two checks cover the aberrated side.
  if (aberrated.frame != Frame::ICRF)
    internal_stop("topocentric_from_aberrated requires an ICRF aberrated state (got " +
                  std::string(debug_text(aberrated.frame)) + ")");
  if (aberrated.origin != Origin::SolarSystemBarycenter)
    internal_stop("topocentric_from_aberrated requires an SSB-relative aberrated state (got " +
                  aberrated.origin.debug_text() + ")");
  // The observer's vectors are used as they are, so they must already be barycentric and in ICRF
  // axes.
  const auto& o = observer.position();
  const auto& ov = observer.velocity();
  const std::string_view code(reinterpret_cast<const char*>(observer.code.data()), observer.code.size());
  if (detail::utf8_error(code)) internal_stop("observatory code is valid UTF-8");
  CartesianState<double> t;
  // The epoch is that of reception, although the target's part of the difference comes from the
  // earlier emission epoch.
  t.epoch = observer.state.epoch;
  t.origin = Origin::observatory(observer.code);
  for (std::size_t k = 0; k < 3; ++k) {
    t.position[k] = aberrated.position[k] - o[k];
    t.velocity[k] = aberrated.velocity[k] - ov[k];
  }
  t.frame = Frame::ICRF;
  return t;
}

// ---------------------------------------------------------------------------
// Spherical values and their derivatives

std::array<double, 6> spherical_values(const std::array<double, 6>& cartesian) { return spherical(cartesian); }

std::array<double, 6> spherical_values_with_jacobian(const std::array<double, 6>& cartesian, Matrix6& jacobian) {
  // One pass over first-order jets yields values and derivatives together, so both come from the
  // same branches of the conversion. Row i of the Jacobian is an output, column j a Cartesian
  // input.
  const std::array<J1, 6> s = spherical(seeded<J1>(cartesian));
  std::array<double, 6> values{};
  for (std::size_t i = 0; i < 6; ++i) {
    values[i] = s[i].value();
    for (std::size_t j = 0; j < 6; ++j) jacobian[i * 6 + j] = s[i].gradient(j);
  }
  return values;
}

Tensor6x6x6Row cartesian_to_spherical_hessian(const std::array<double, 6>& cartesian) {
  const std::array<J2, 6> s = spherical(seeded<J2>(cartesian));
  Tensor6x6x6Row h{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      for (std::size_t k = 0; k < 6; ++k) h[i * 36 + j * 6 + k] = s[i].hessian(j, k);
  return h;
}

// ---------------------------------------------------------------------------
// Matrices

Matrix6x9 mat6_times_jacobian6x9(const Matrix6& a, const Matrix6x9& b) {
  Matrix6x9 out{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t k = 0; k < 6; ++k) {
      const double aik = a[i * 6 + k];
      for (std::size_t j = 0; j < 9; ++j) out[i * 9 + j] += aik * b[k * 9 + j];
    }
  return out;
}

Matrix6x9 rotate_state_jacobian(Frame frame, const Matrix6x9& jacobian) {
  switch (frame) {
    case Frame::ICRF: {
      // Columns first: the state columns times R^T (the initial state back in
      // ICRF axes), the parameter columns unchanged.
      Matrix6x9 columns = jacobian;
      // The sums read from jacobian and write to columns. Working in place would overwrite state
      // entries that later columns of the same row still need.
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) {
          double sum = 0.0;
          for (std::size_t k = 0; k < 6; ++k) sum += jacobian[i * 9 + k] * kIcrfToEcliptic6[k * 6 + j];
          columns[i * 9 + j] = sum;
        }
      return mat6_times_jacobian6x9(kEclipticToIcrf6, columns);
    }
    // Here the initial state is itself ecliptic, so only the output side is rotated and the
    // columns keep their meaning.
    case Frame::EclipticJ2000: return mat6_times_jacobian6x9(kEclipticToIcrf6, jacobian);
    // Other frames pass through unrotated; compute_ephemeris_row turns such orbits away before it
    // gets here.
    default: return jacobian;
  }
}

Matrix6 rotate_state_transition(Frame frame, const Matrix6& phi) {
  switch (frame) {
    // Read from the right: an initial ICRF deviation goes into ecliptic axes, through phi, and
    // back out to ICRF. Leaving out the right-hand factor would pair an ICRF covariance with
    // ecliptic columns.
    case Frame::ICRF: return mul6(mul6(kEclipticToIcrf6, phi), kIcrfToEcliptic6);
    case Frame::EclipticJ2000: return mul6(kEclipticToIcrf6, phi);
    default: return phi;
  }
}

RowSensitivity row_covariance_and_sensitivity(const Matrix6& spherical_jacobian, const Matrix6& rotated_phi,
                                              const Matrix6& covariance) {
  // Chain rule: initial state to Cartesian, then Cartesian to spherical. The observer's state is
  // subtracted as a constant and adds no term. The covariance follows as S C S^T with this same S.
  const Matrix6 s = mul6(spherical_jacobian, rotated_phi);
  return RowSensitivity{s, congruence_6x6(s, covariance)};
}

RowSensitivity row_covariance_and_sensitivity(Frame frame, const CartesianState<double>& topocentric,
                                              const Matrix6& phi, const Matrix6& covariance) {
  Matrix6 jac{};
  (void)spherical_values_with_jacobian(cartesian_values(topocentric), jac);
  return row_covariance_and_sensitivity(jac, rotate_state_transition(frame, phi), covariance);
}

std::array<double, 6> cartesian_values(const CartesianState<double>& s) {
  return {s.position[0], s.position[1], s.position[2], s.velocity[0], s.velocity[1], s.velocity[2]};
}

CartesianState<double> spherical_row(const CartesianState<double>& topocentric, const std::array<double, 6>& values) {
  // Epoch, origin and frame are kept, but the vectors now hold range, right ascension, declination
  // and their rates. Such a state must not be rotated or differenced as if it were Cartesian.
  CartesianState<double> row = topocentric;
  row.position = {values[0], values[1], values[2]};
  row.velocity = {values[3], values[4], values[5]};
  return row;
}

void push_ephemeris_row(EphemerisBlock& block, std::string_view orbit_id, const CartesianState<double>& row,
                        const std::optional<Matrix6>& covariance, const Observer& observer,
                        std::optional<double> light_time, const std::optional<Matrix6>& sensitivity) {
  block.orbit_id.emplace_back(orbit_id);
  block.state.push_back(row);
  // An absent covariance is pushed too, so that index n means the same row in every column.
  block.covariance.push(covariance);
  Observer seen = observer;
  // This changes the label on the copy without rotating its vectors.
  seen.state.frame = Frame::ICRF;
  block.observer.emplace_back(std::move(seen));
  block.light_time.push_back(light_time);
  block.sensitivity_rows.jacobian.push(sensitivity);
}

// ---------------------------------------------------------------------------
// The row

std::expected<void, EphemerisError> compute_ephemeris_row(const Observer& observer, const EphemerisOrbit& orbit,
                                                          const PropagatedOrbit& propagated,
                                                          std::size_t epoch_index,
                                                          const EphemerisRowSettings& settings,
                                                          const SpkCollection& spk, EphemerisBlock& block) {
  return compute_ephemeris_row(observer, orbit, propagated, epoch_index, settings, spk, block, RowOverrides{});
}

std::expected<void, EphemerisError> compute_ephemeris_row(const Observer& observer, const EphemerisOrbit& orbit,
                                                          const PropagatedOrbit& propagated,
                                                          std::size_t epoch_index,
                                                          const EphemerisRowSettings& settings,
                                                          const SpkCollection& spk, EphemerisBlock& block,
                                                          const RowOverrides& overrides) {
  if (orbit.frame != Frame::ICRF && orbit.frame != Frame::EclipticJ2000)
    return std::unexpected(EphemerisError{EphemerisError::Propagation{PropagationError{PropagationError::Transform{
        std::string(orbit.orbit_id),
        TransformError{TransformError::UnsupportedFrameRotation{orbit.frame, Frame::EclipticJ2000}}}}}});

  // 1-2. The target at the observer's epoch.
  const double t_obs = mjd_tdb(observer.state.epoch);
  PositionVelocity<double> at_obs;
  if (overrides.at_observer_epoch != nullptr) {
    // The supplied state is taken as ICRF already; only the trajectory's ecliptic sample goes
    // through to_icrf.
    at_obs = *overrides.at_observer_epoch;
  } else {
    const auto sample = propagated.barycentric_ecliptic_state(t_obs);
    if (!sample)
      return std::unexpected(
          coverage_error("ephemeris trajectory out of coverage at observer epoch MJD TDB " + shortest(t_obs)));
    at_obs = to_icrf(*sample);
  }

  // 3-5. Light time and the topocentric state.
  const std::array<double, 3>& o = observer.position();
  auto aberrated = aberrated_state(t_obs, o, at_obs, propagated, settings.max_light_time_iterations,
                                   settings.light_time_tolerance_days);
  if (!aberrated) return std::unexpected(std::move(aberrated.error()));
  const CartesianState<double> topo = topocentric_from_aberrated(aberrated->state, observer);
  const std::array<double, 6> cartesian = cartesian_values(topo);

  // 6-9. Spherical values, with the Jacobian only where a matrix needs it.
  TransitionMatrices matrices =
      propagated.transition_matrices(overrides.light_time_partials ? mjd_tdb(aberrated->state.epoch) : t_obs,
                                     orbit.covariance != nullptr || overrides.matrices != nullptr);
  // The matrices were taken at the emission epoch for this case, and at t_obs otherwise. The
  // correction edits them in place, so everything derived below, and the copy handed to the
  // caller, includes it.
  if (overrides.light_time_partials) follow_emission_epoch(matrices, aberrated->state, topo, at_obs, t_obs);
  const std::optional<Matrix6>& phi = matrices.stm;
  const std::optional<Matrix6x9>& phi_wide = matrices.stm_wide;
  std::array<double, 6> values{};
  Matrix6 jac{};
  if (phi || phi_wide) values = spherical_values_with_jacobian(cartesian, jac);
  else values = spherical_values(cartesian);

  std::optional<Matrix6> covariance, jacobian, retarded_covariance, state_map;
  // phi can be present without a covariance, when only the caller's copy of the matrices was asked
  // for. The row then has neither covariance nor sensitivity.
  if (phi && orbit.covariance != nullptr) {
    const Matrix6 m = rotate_state_transition(orbit.frame, *phi);
    const RowSensitivity t = row_covariance_and_sensitivity(jac, m, *orbit.covariance);
    covariance = t.covariance;
    jacobian = t.sensitivity;
    // The Cartesian covariance of the emitted state in ICRF, M C M^T, taken before the spherical
    // Jacobian enters.
    if (overrides.retarded_covariance) retarded_covariance = congruence_6x6(m, *orbit.covariance);
    state_map = m;
  }
  std::optional<Matrix6x9> jacobian_wide;
  // The wide sensitivity depends on the wide matrix alone and is filled even for an orbit without
  // a covariance.
  if (phi_wide) jacobian_wide = mat6_times_jacobian6x9(jac, rotate_state_jacobian(orbit.frame, *phi_wide));

  // 11. The Hessian of the conversion, where the run kept second-order tensors.
  const bool hessian = propagated.has_second_order(epoch_index);

  // 13. Observing geometry, before anything is appended: a failing kernel
  // lookup leaves the block as it was.
  std::optional<ObservingGeometry> geometry;
  if (settings.compute_diagnostics) {
    auto g = observing_geometry(
        ObservingGeometryInputs{t_obs, o, aberrated->state.position, values[1], values[2], values[4], values[5],
                                orbit.photometry, orbit.covariance, state_map ? &*state_map : nullptr},
        spk);
    if (!g) return std::unexpected(std::move(g.error()));
    geometry = *g;
  }

  // 12. Append.
  push_ephemeris_row(block, orbit.orbit_id, spherical_row(topo, values), covariance, observer, aberrated->light_time,
                     jacobian);
  block.object_id.push_back(orbit.object_id ? std::optional<std::string>(*orbit.object_id) : std::nullopt);
  // Without diagnostics a default geometry fills the columns below, so they still grow by one
  // entry per row.
  const ObservingGeometry g = geometry.value_or(ObservingGeometry{});
  block.phase_angle.push_back(g.phase_angle);
  block.elongation.push_back(g.elongation);
  block.heliocentric_distance.push_back(g.heliocentric_distance);
  block.mag.push_back(g.mag);
  block.mag_sigma.push_back(g.mag_sigma);
  block.zenith_angle.push_back(g.zenith_angle);
  block.azimuth.push_back(g.azimuth);
  block.hour_angle.push_back(g.hour_angle);
  block.lunar_elongation.push_back(g.lunar_elongation);
  block.position_angle.push_back(g.position_angle);
  block.sky_rate.push_back(g.sky_rate);
  block.retarded_state.emplace_back(aberrated->state);
  block.retarded_covariance.push(retarded_covariance);
  block.sensitivity_rows.jacobian_wide.push(jacobian_wide);
  // These are second derivatives by the topocentric Cartesian state, not by the orbit's initial
  // state.
  if (hessian) block.sensitivity_rows.hessian.push(cartesian_to_spherical_hessian(cartesian));
  else block.sensitivity_rows.hessian.push(std::nullopt);
  block.sensitivity_rows.hessian_wide.push(std::nullopt);
  // Written last, so a row that fails leaves the caller's matrices untouched. They are in ecliptic
  // axes, before the rotation to the orbit's frame.
  if (overrides.matrices != nullptr) *overrides.matrices = matrices;
  return {};
}

}  // namespace vornalis
