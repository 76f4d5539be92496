#include "lib/value_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "lib/orbit_records.hpp"
#include "vornalis/coordinates/angle_units.hpp"
#include "vornalis/coordinates/element_conversions.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/core/core_error.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/integrators/non_gravitational.hpp"
#include "vornalis/observation/observation_row.hpp"
#include "vornalis/uncertainty/covariance_quality.hpp"

namespace vornalis::capi {
namespace {

// Two mirrored entries of a covariance built by products of matrices differ
// by rounding only: a few units in the last place of the larger magnitude.
constexpr double kSymmetryTolerance = 1e-12;

// The smallest eigenvalue a covariance scaled to unit variances may have.
// Entries rounded to seven significant digits (single precision, or a text
// of that many) move an eigenvalue of the 6 x 6 matrix by at most 6 x 5e-8;
// a fit's own covariance stays positive (over 56 fits of 3 to 12
// observations on 9-day arcs, condition numbers up to 4.5e10, the smallest
// eigenvalue is 1.3e-10), while one correlation beyond 1 gives -1e-4 and
// more.
constexpr double kCorrelationEigenvalueFloor = -1e-6;

constexpr const char* kLawNames[] = {"a1", "a2", "a3", "ng_alpha", "ng_r0", "ng_m", "ng_n", "ng_k"};

std::string invalid(std::string text) { return CoreError{CoreError::InvalidArgument{std::move(text)}}.message(); }

// The element rules of a conic: the conversions to Cartesian divide by q and
// by |a|^1.5, take the square root of (1 + e) mu / q, and pick the conic's
// branch by the sign of a, so that any other value gives a NaN or a Kepler
// equation with no root ("Newton-Raphson did not converge"). e = 1 for
// Keplerian elements has its own refusal, where the conversion names the
// Cometary elements to use. The time from perihelion of both sets, tp before
// the epoch or ma / n, stands under the one bound kMaxDaysFromPerihelion; a
// Keplerian ma is judged with the GM `gm` of its origin (NaN: unknown, and
// then the conversion refuses the elements for want of it).
std::optional<std::string> conic_elements_problem(const VornalisCoordinateState& s, double gm) {
  const double* el = s.elements;
  const bool keplerian = s.representation == 1;
  const char* set = keplerian ? "Keplerian" : "Cometary";
  if (!(el[1] >= 0.0)) return fmt::format("{} e must be at least 0: {}", set, el[1]);
  if (keplerian) {
    if (el[1] < 1.0 && !(el[0] > 0.0)) return fmt::format("Keplerian a must be positive for e < 1: {}", el[0]);
    if (el[1] > 1.0 && !(el[0] < 0.0)) return fmt::format("Keplerian a must be negative for e > 1: {}", el[0]);
    // e = 1 is refused by the conversion, which names the Cometary elements to use.
    if (el[1] != 1.0) {
      const double q = el[1] < 1.0 ? el[0] * (1.0 - el[1]) : std::fabs(el[0]) * (el[1] - 1.0);
      if (!(q > 0.0 && q <= std::numeric_limits<double>::max()))
        return fmt::format("Keplerian a and e give a perihelion distance no double holds, |a (1 - e)| = {}: a {}, e {}",
                           q, el[0], el[1]);
    }
    if (std::isnan(gm)) return std::nullopt;
    // 1 / n = |a|^1.5 / sqrt(gm): the conversions divide ma by n.
    const double abs_a = std::fabs(el[0]);
    const double days_per_radian = abs_a * std::sqrt(abs_a / gm);
    if (!std::isfinite(days_per_radian))
      return fmt::format("Keplerian a gives a mean motion no double holds, |a|^1.5 / sqrt(GM) = {} days: a {}",
                         days_per_radian, el[0]);
    // ma / n, with an ellipse's ma taken within half a turn of perihelion
    // (the exact remainder), as the conversion takes it: the time to the
    // nearest perihelion, which a comet before perihelion on an ellipse of
    // a period beyond the bound has short, at ma just below 360 degrees.
    const double ma = el[1] < 1.0 ? remainder_by_turn(el[5], 360.0) : el[5];
    const double days = ma * kDegreesToRadians * days_per_radian;
    if (!(std::fabs(days) <= kMaxDaysFromPerihelion))
      return fmt::format("Keplerian ma must lie within {:g} days of perihelion (ma / n): {} ({} days away)",
                         kMaxDaysFromPerihelion, el[5], days);
    return std::nullopt;
  }
  if (!(el[0] > 0.0)) return fmt::format("Cometary q must be positive: {}", el[0]);
  const double days = s.epoch_mjd_tdb - el[5];
  if (!(std::fabs(days) <= kMaxDaysFromPerihelion))
    return fmt::format("Cometary tp must lie within {:g} days of the epoch: {} ({} days away)", kMaxDaysFromPerihelion,
                       el[5], days);
  return std::nullopt;
}

// The Cartesian state of Keplerian or Cometary elements at their epoch; none
// when the conversion fails.
std::optional<std::array<double, 6>> elements_cartesian(const VornalisCoordinateState& s, double gm) {
  const double* el = s.elements;
  ElementState<double> state{Epoch{s.epoch_mjd_tdb, TimeScale::TDB}, Origin::Sun,
                             {el[0], el[1], el[2] * kDegreesToRadians, el[3] * kDegreesToRadians,
                              el[4] * kDegreesToRadians,
                              s.representation == 1 ? keplerian_anomaly_to_radians(el[1], el[5]) : el[5]},
                             Frame::EclipticJ2000};
  const auto cartesian = s.representation == 1 ? keplerian_to_cartesian(state, gm) : cometary_to_cartesian(state, gm);
  if (!cartesian) return std::nullopt;
  return cartesian->elements;
}

// The speed (AU/day) of Keplerian or Cometary elements at their epoch; none
// when the conversion fails.
std::optional<double> elements_speed(const VornalisCoordinateState& s, double gm) {
  const std::optional<std::array<double, 6>> x = elements_cartesian(s, gm);
  if (!x) return std::nullopt;
  return std::hypot((*x)[3], (*x)[4], (*x)[5]);
}

// Why a state lies where no body is: so far from its origin (beyond 1.34e154
// AU) that the square of the distance, which every force, event and
// conversion forms, is no double, and every later value an infinity's
// residue. Keplerian and Cometary elements
// are judged by the position they give at the epoch (with `gm`, NaN: not
// judged), formed only where a bound on the distance (the aphelion of an
// ellipse; perihelion plus the perihelion speed times the time from
// perihelion otherwise) does not already keep it small.
std::optional<std::string> distance_problem(const VornalisCoordinateState& s, double gm) {
  const double* el = s.elements;
  const auto beyond = [](std::string_view what, double x, double y, double z) -> std::optional<std::string> {
    if (std::isfinite(x * x + y * y + z * z)) return std::nullopt;
    return fmt::format("{} {} AU from the origin, a distance whose square no double holds (above {} AU): no body "
                       "is so far",
                       what, std::hypot(x, y, z), std::sqrt(std::numeric_limits<double>::max()));
  };
  switch (s.representation) {
    case 0: return beyond("the position (elements 0 to 2) is", el[0], el[1], el[2]);
    case 3: return beyond("r is", el[0], 0.0, 0.0);
    case 1:
    case 2: {
      const bool keplerian = s.representation == 1;
      const double e = el[1];
      if (std::isnan(gm) || (keplerian && e == 1.0)) return std::nullopt;
      const double abs_a = std::fabs(el[0]);
      const double q = !keplerian ? el[0] : e < 1.0 ? el[0] * (1.0 - e) : abs_a * (e - 1.0);
      double farthest = 0.0;
      if (e < 1.0) {
        farthest = keplerian ? el[0] * (1.0 + e) : q * (1.0 + e) / (1.0 - e);
      } else {
        const double days = keplerian ? el[5] * kDegreesToRadians * abs_a * std::sqrt(abs_a / gm)
                                      : s.epoch_mjd_tdb - el[5];
        farthest = q + std::sqrt(gm * (1.0 + e) / q) * std::fabs(days);
      }
      if (std::isfinite(farthest * farthest)) return std::nullopt;
      const std::optional<std::array<double, 6>> x = elements_cartesian(s, gm);
      if (!x) return std::nullopt;
      // A state formed past every double (q of 1.8e308 AU) is an infinity's
      // residue, not a distance to name; no point of the conic is nearer
      // than q, which is.
      if (!std::isfinite(std::hypot((*x)[0], (*x)[1], (*x)[2])))
        return fmt::format("{} elements have the perihelion distance {} AU, a distance whose square no double holds "
                           "(above {} AU): no body is so far",
                           keplerian ? "Keplerian" : "Cometary", q, std::sqrt(std::numeric_limits<double>::max()));
      return beyond(fmt::format("{} elements place the body at the epoch", keplerian ? "Keplerian" : "Cometary"),
                    (*x)[0], (*x)[1], (*x)[2]);
    }
    default: return std::nullopt;
  }
}

// Why a state moves as no body does: at the speed of light or faster at its
// epoch, where a run that reaches that speed fails; such an input is refused
// before any work. Keplerian and Cometary elements are judged with the GM
// `gm` of their origin (NaN: not judged): their speed is largest at
// perihelion, sqrt(GM (1 + e) / q), and only where that reaches c is the
// state at the epoch formed (a conic through the Sun's centre, as a diver's
// may be, is slow at its epoch), or the conic's slowest speed (at aphelion,
// or a hyperbola's at infinity) compared. Velocities in a rotating frame (ITRF93) are
// no motion of the body's own: a distant body's exceed c there, and they are
// not judged.
std::optional<std::string> speed_problem(const VornalisCoordinateState& s, double gm) {
  if (s.frame == 2) return std::nullopt;
  const double* el = s.elements;
  const auto beyond = [](std::string_view what, double speed) -> std::optional<std::string> {
    if (speed < kSpeedOfLightAuPerDay) return std::nullopt;
    return fmt::format("{} {} AU/day, at or above the speed of light ({} AU/day): no body moves so", what, speed,
                       kSpeedOfLightAuPerDay);
  };
  // The squares first, the exact speed only for the text: a square that
  // overflows is beyond c all the same.
  const auto squared_beyond = [&](std::string_view what, double a, double b, double c) {
    return a * a + b * b + c * c < kSpeedOfLightAuPerDay * kSpeedOfLightAuPerDay ? std::nullopt
                                                                                 : beyond(what, std::hypot(a, b, c));
  };
  switch (s.representation) {
    case 0: return squared_beyond("the velocity (elements 3 to 5) is", el[3], el[4], el[5]);
    case 3: {
      const double r = el[0];
      return squared_beyond("vr, vlon and vlat give a speed of", el[3], r * el[5] * kDegreesToRadians,
                            r * std::cos(el[2] * kDegreesToRadians) * el[4] * kDegreesToRadians);
    }
    case 1:
    case 2: {
      const bool keplerian = s.representation == 1;
      // Keplerian e = 1 is refused by the conversion, which names the Cometary elements to use.
      if (std::isnan(gm) || (keplerian && el[1] == 1.0)) return std::nullopt;
      const double e = el[1];
      const double q = !keplerian ? el[0] : e < 1.0 ? el[0] * (1.0 - e) : std::fabs(el[0]) * (e - 1.0);
      const double fastest = std::sqrt(gm * (1.0 + e) / q);
      if (fastest < kSpeedOfLightAuPerDay) return std::nullopt;
      const char* set = keplerian ? "Keplerian" : "Cometary";
      // An ellipse is never slower than at aphelion, sqrt(GM / q) (1 - e) /
      // sqrt(1 + e), a hyperbola than at infinity, sqrt(GM (e - 1) / q): no
      // state need be formed (nor can be, far past c).
      const double slowest = e < 1.0 ? std::sqrt(gm / q) * (1.0 - e) / std::sqrt(1.0 + e)
                                     : std::sqrt(gm * (e - 1.0) / q);
      if (auto problem = beyond(fmt::format("{} elements give a speed at the epoch of at least", set), slowest))
        return problem;
      // Past c at perihelion, a conic whose Kepler equation has no root at
      // the epoch in doubles (q of 1e-250 AU) is none a body follows.
      const std::optional<double> speed = elements_speed(s, gm);
      if (!speed)
        return fmt::format("{} elements reach {} AU/day at perihelion, above the speed of light ({} AU/day), and "
                           "give no state at the epoch: no body moves so",
                           set, fastest, kSpeedOfLightAuPerDay);
      return beyond(fmt::format("{} elements give a speed at the epoch of", set), *speed);
    }
    default: return std::nullopt;
  }
}

}  // namespace

double elements_gm(const VornalisCoordinateState& s, const EphemerisData* data) {
  if (data == nullptr || (s.representation != 1 && s.representation != 2))
    return std::numeric_limits<double>::quiet_NaN();
  const std::optional<Origin> origin = origin_from_naif_id(s.origin);
  if (!origin) return std::numeric_limits<double>::quiet_NaN();
  const auto gm = data->origin_gm(*origin);
  return gm ? *gm : std::numeric_limits<double>::quiet_NaN();
}

std::optional<std::string> state_values_problem(const VornalisCoordinateState& s, double gm) {
  if (!std::isfinite(s.epoch_mjd_tdb)) return fmt::format("epoch is not finite: {}", s.epoch_mjd_tdb);
  for (std::size_t k = 0; k < 6; ++k)
    if (!std::isfinite(s.elements[k])) return fmt::format("element {} is not finite: {}", k, s.elements[k]);
  if (s.representation == 1 || s.representation == 2)
    if (auto problem = conic_elements_problem(s, gm)) return problem;
  if (auto problem = distance_problem(s, gm)) return problem;
  return speed_problem(s, gm);
}

std::optional<std::string> coordinate_state_problem(const VornalisCoordinateState& s, double gm) {
  if (auto problem = state_values_problem(s, gm)) return invalid(std::move(*problem));
  return std::nullopt;
}

std::optional<std::string> variance_problem(std::span<const double> m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    const double v = m[i * n + i];
    if (v >= 0.0 && v <= kMaxVariance) continue;
    if (!std::isfinite(v)) return fmt::format("covariance entry ({}, {}) is not finite: {}", i, i, v);
    if (v < 0.0) return fmt::format("covariance has a negative variance at ({}, {}): {}", i, i, v);
    return fmt::format("covariance variance at ({}, {}) exceeds {}: {}", i, i, kMaxVariance, v);
  }
  return std::nullopt;
}

std::optional<std::string> covariance_problem(std::span<const double> m, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < n; ++j)
      if (!std::isfinite(m[i * n + j])) return fmt::format("covariance entry ({}, {}) is not finite: {}", i, j, m[i * n + j]);
  for (std::size_t i = 0; i < n; ++i) {
    const double v = m[i * n + i];
    if (v < 0.0) return fmt::format("covariance has a negative variance at ({}, {}): {}", i, i, v);
    if (v > kMaxVariance) return fmt::format("covariance variance at ({}, {}) exceeds {}: {}", i, i, kMaxVariance, v);
  }
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = i + 1; j < n; ++j) {
      const double a = m[i * n + j];
      const double b = m[j * n + i];
      const double scale = std::max({std::fabs(a), std::fabs(b), std::sqrt(m[i * n + i] * m[j * n + j])});
      if (std::fabs(a - b) > kSymmetryTolerance * scale)
        return fmt::format("covariance is not symmetric: entry ({}, {}) is {} but ({}, {}) is {}", i, j, a, j, i, b);
    }
  // Unit variances make the test blind to units and scales; a variance of 0
  // keeps its row as it is. Rows beyond n stay those of the identity.
  Matrix6 unit{};
  for (std::size_t i = 0; i < 6; ++i) unit[i * 6 + i] = 1.0;
  for (std::size_t i = 0; i < n; ++i) {
    const double si = m[i * n + i] > 0.0 ? std::sqrt(m[i * n + i]) : 1.0;
    for (std::size_t j = 0; j < n; ++j) {
      const double sj = m[j * n + j] > 0.0 ? std::sqrt(m[j * n + j]) : 1.0;
      unit[i * 6 + j] = m[i * n + j] / si / sj;
    }
  }
  const double smallest = covariance_quality(unit).min_eigenvalue;
  if (smallest < kCorrelationEigenvalueFloor)
    return fmt::format("covariance is not positive semi-definite: its correlation matrix has the eigenvalue {}",
                       smallest);
  return std::nullopt;
}

std::optional<std::string> sigma_problem(std::string_view field, double sigma) {
  if (sigma >= kMinSigmaArcsec && sigma <= kMaxSigmaArcsec) return std::nullopt;
  return fmt::format("{} is not a sigma in [{:g}, {:g}] arcsec: {}", field, kMinSigmaArcsec, kMaxSigmaArcsec, sigma);
}

std::optional<std::string> observation_values_problem(const VornalisObservation& r) {
  if (!std::isfinite(r.ra)) return fmt::format("ra is not finite: {}", r.ra);
  if (!(std::fabs(r.dec) <= 90.0)) return fmt::format("dec is not within [-90, 90] degrees: {}", r.dec);
  if (!std::isnan(r.rms_ra))
    if (auto problem = sigma_problem("rms_ra", r.rms_ra)) return problem;
  if (!std::isnan(r.rms_dec))
    if (auto problem = sigma_problem("rms_dec", r.rms_dec)) return problem;
  if (!std::isnan(r.rms_corr) && !(std::fabs(r.rms_corr) <= 1.0))
    return fmt::format("rms_corr is not a correlation in [-1, 1]: {}", r.rms_corr);
  return std::nullopt;
}

std::optional<std::string> radar_values_problem(const VornalisRadarObservation& r) {
  if (r.kind == VORNALIS_RADAR_KIND_DELAY)
    return radar_value_problem(RadarObservable::Delay, r.delay, r.rms_delay, r.frq, "delay", "rms_delay");
  if (r.kind == VORNALIS_RADAR_KIND_DOPPLER)
    return radar_value_problem(RadarObservable::Doppler, r.doppler, r.rms_doppler, r.frq, "doppler", "rms_doppler");
  return std::nullopt;
}

std::optional<std::string> orbit_values_problem(const VornalisOrbit& record, bool with_non_grav_covariance,
                                                const EphemerisData* data) {
  const VornalisCoordinateState& s = record.state;
  if (auto problem = coordinate_state_problem(s, elements_gm(s, data))) return problem;
  if (s.has_covariance != 0)
    if (auto problem = covariance_problem(s.covariance, 6)) return invalid(std::move(*problem));
  // A NaN in A1..A3 makes a model; the law's parameters count only then,
  // and the force model's own check judges them.
  if (const std::optional<NonGravModel> model = non_grav_from_c(record, /*with_covariance=*/false))
    if (auto problem = non_grav_model_problem(*model)) return invalid(std::move(*problem));
  if (with_non_grav_covariance && record.has_non_grav_cov != 0)
    if (auto problem = covariance_problem(record.non_grav_cov, 3))
      return invalid("non-gravitational " + std::move(*problem));
  return std::nullopt;
}

std::optional<std::string> stored_values_problem(const VornalisOrbit& record) {
  const VornalisCoordinateState& s = record.state;
  if (!std::isfinite(s.epoch_mjd_tdb)) return fmt::format("epoch is not finite: {}", s.epoch_mjd_tdb);
  for (std::size_t k = 0; k < 6; ++k)
    if (!std::isfinite(s.elements[k])) return fmt::format("element {} is not finite: {}", k, s.elements[k]);
  if (s.has_covariance != 0)
    for (std::size_t k = 0; k < 36; ++k)
      if (!std::isfinite(s.covariance[k]))
        return fmt::format("covariance entry ({}, {}) is not finite: {}", k / 6, k % 6, s.covariance[k]);
  const double law[] = {record.a1, record.a2, record.a3, record.ng_alpha, record.ng_r0, record.ng_m, record.ng_n,
                        record.ng_k};
  for (std::size_t k = 0; k < 8; ++k)
    if (!std::isfinite(law[k])) return fmt::format("{} is not finite: {}", kLawNames[k], law[k]);
  return std::nullopt;
}

std::optional<std::string> target_epochs_problem(std::span<const double> epochs) {
  for (std::size_t k = 0; k < epochs.size(); ++k)
    if (!std::isfinite(epochs[k])) return fmt::format("epoch {} is not finite: {}", k, epochs[k]);
  return std::nullopt;
}

}  // namespace vornalis::capi
