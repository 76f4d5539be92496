#include "lib/value_checks.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "lib/orbit_records.hpp"
#include "vornalis/core/core_error.hpp"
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
// Cometary elements to use.
std::optional<std::string> conic_elements_problem(const VornalisCoordinateState& s) {
  const double* el = s.elements;
  const bool keplerian = s.representation == 1;
  const char* set = keplerian ? "Keplerian" : "Cometary";
  if (!(el[1] >= 0.0)) return fmt::format("{} e must be at least 0: {}", set, el[1]);
  if (keplerian) {
    if (el[1] < 1.0 && !(el[0] > 0.0)) return fmt::format("Keplerian a must be positive for e < 1: {}", el[0]);
    if (el[1] > 1.0 && !(el[0] < 0.0)) return fmt::format("Keplerian a must be negative for e > 1: {}", el[0]);
    // NOTE: an ellipse's anomaly is taken modulo a turn; a hyperbola's is not,
    // and its position grows with it.
    if (!(std::fabs(el[5]) <= kMaxMeanAnomalyDeg))
      return fmt::format("Keplerian ma must lie within {:g} degrees of perihelion: {}", kMaxMeanAnomalyDeg, el[5]);
    return std::nullopt;
  }
  if (!(el[0] > 0.0)) return fmt::format("Cometary q must be positive: {}", el[0]);
  const double days = s.epoch_mjd_tdb - el[5];
  if (!(std::fabs(days) <= kMaxDaysFromPerihelion))
    return fmt::format("Cometary tp must lie within {:g} days of the epoch: {} ({} days away)", kMaxDaysFromPerihelion,
                       el[5], days);
  return std::nullopt;
}

}  // namespace

std::optional<std::string> coordinate_state_problem(const VornalisCoordinateState& s) {
  if (!std::isfinite(s.epoch_mjd_tdb)) return invalid(fmt::format("epoch is not finite: {}", s.epoch_mjd_tdb));
  for (std::size_t k = 0; k < 6; ++k)
    if (!std::isfinite(s.elements[k])) return invalid(fmt::format("element {} is not finite: {}", k, s.elements[k]));
  if (s.representation == 1 || s.representation == 2)
    if (auto problem = conic_elements_problem(s)) return invalid(std::move(*problem));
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

std::optional<std::string> orbit_values_problem(const VornalisOrbit& record, bool with_non_grav_covariance) {
  const VornalisCoordinateState& s = record.state;
  if (auto problem = coordinate_state_problem(s)) return problem;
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
