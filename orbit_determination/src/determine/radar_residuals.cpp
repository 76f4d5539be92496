/*
 * Turns radar delay and Doppler observations into residual rows against a given orbit. A predictor
 * supplies the computed value and its six state partials for each observation, and the row builder
 * subtracts, scales by sigma and attaches a chi-square with its tail probability. The same
 * partials, with the covariance and its inverse, give each row's influence on the fit.
 * Observations, requests and predictions are paired purely by position, so their order must agree.
 * The public entry point only binds the real predictor to the version that takes one as an
 * argument.
 */
#include "vornalis/determine/radar_residuals.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>

#include "tavik/linalg/generic.hpp"
#include "tavik/statistics.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/influence/influence.hpp"
#include "vornalis/od/od_propagation_settings.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// The influence of one scalar observation on a fit with normal matrix `n`,
// covariance `c` and ln|det n| `log_det`.
InfluenceRecord radar_influence(const std::array<double, 6>& j, double w, double r, const Matrix6& n,
                                const Matrix6& c, double log_det) {
  InfluenceRecord rec;
  rec.information = observation_information(j, w);
  // J C J^T is the variance that the state's uncertainty gives the predicted value. Multiplied by
  // the weight it is the leverage, so a state variance equal to the observation's own variance
  // gives h = 1.
  double jcj = 0.0;
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t b = 0; b < 6; ++b) jcj += j[a] * c[a * 6 + b] * j[b];
  const double h = w * jcj;
  rec.leverage = h;
  rec.hat_block = {h, 0.0, 0.0, 0.0};
  // Both matrices are symmetric, so this elementwise sum is the trace of C times the row's
  // information.
  double fraction = 0.0;
  for (std::size_t k = 0; k < 36; ++k) fraction += c[k] * rec.information[k];
  rec.fractional_information = fraction;

  // N is taken as already holding this row's information, and subtracting it leaves the normal
  // matrix of the other rows. The loss is the drop in ln|det|: h = 0.5 halves the determinant and
  // gives ln 2, about 0.69. When the remainder is singular its logarithm is not finite, and the
  // loss is reported as infinite.
  Matrix6 reduced = n;
  for (std::size_t k = 0; k < 36; ++k) reduced[k] -= rec.information[k];
  const double log_det_reduced = log_abs_determinant_6x6(reduced);
  rec.information_loss = std::isfinite(log_det_reduced) ? log_det - log_det_reduced : kInf;

  // As for the optical rows, the distance is the move of the fitted
  // state without the observation, dx = C J^T w r / (1 - h), measured by N:
  // w h (r / (1 - h))^2 / 6. Without the weight it would carry the square of
  // the observation's unit (some 1e-14 s^2 for a delay) and never signal.
  const double one_minus_h = 1.0 - h;
  // The zero residual is tested first, so that a row with h = 1 and no residual gets distance 0
  // and not infinity.
  if (r * r < 1e-30) {
    rec.cooks_distance = 0.0;
  } else if (std::fabs(one_minus_h) < 1e-150 ||
             std::fabs(one_minus_h) < 1e-14 * std::max(std::fabs(one_minus_h), 1.0)) {
    rec.cooks_distance = kInf;
  } else {
    // For example w = 4, h = 0.5 and r = 1 give x = 2 and a distance of 4 * 0.5 * 4 / 6, about
    // 1.33.
    const double x = 1.0 / one_minus_h;
    rec.cooks_distance = w * h * (x * r) * (x * r) / 6.0;
  }
  return rec;
}

}  // namespace

// Forms the outer product w J^T J in row-major order: symmetric, of rank one, and in the same
// layout as the normal matrix it is subtracted from.
Matrix6 observation_information(const std::array<double, 6>& j, double w) noexcept {
  Matrix6 out{};
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t b = 0; b < 6; ++b) out[a * 6 + b] = w * j[a] * j[b];
  return out;
}

std::expected<std::vector<ResidualRow>, DetermineError> evaluate_radar_residuals(
    const Orbits& orbit, std::span<const Observation> observations, const RadarInputs& inputs,
    const Matrix6& covariance, const EphemerisData& ephemeris, const OdConfig& config) {
  return determine_detail::evaluate_radar_residuals(orbit, observations, inputs, covariance, ephemeris, config,
                                                    generate_radar);
}

namespace determine_detail {

std::expected<std::vector<ResidualRow>, DetermineError> evaluate_radar_residuals(
    const Orbits& orbit, std::span<const Observation> observations, const RadarInputs& inputs,
    const Matrix6& covariance, const EphemerisData& ephemeris, const OdConfig& config,
    const RadarPredictor& predict) {
  if (observations.size() != inputs.requests.size())
    internal_stop("radar observations and their requests must have the same length");
  auto predicted = predict(orbit, inputs.requests, ephemeris, od_propagation_settings(config));
  // A propagation failure for the batch ends the whole evaluation, with its message carried inside
  // a differential-correction error; no partial rows are returned.
  if (!predicted)
    return std::unexpected(
        DetermineError{DetermineError::DifferentialCorrection{od_error_from_propagation(predicted.error().message())}});
  const std::vector<RadarPrediction>& predictions = predicted->predictions;
  if (predictions.size() != observations.size())
    internal_stop("radar predictions and observations must have the same length");

  // The covariance is inverted to N and N is inverted back, so the influence uses a pair that are
  // inverses of each other. If either inversion fails the rows are still built, only without
  // influence.
  const std::optional<Matrix6> normal = tavik::invert_6x6(covariance);
  const std::optional<Matrix6> inverse = normal ? tavik::invert_6x6(*normal) : std::nullopt;
  const double log_det = normal ? log_abs_determinant_6x6(*normal) : kNaN;

  std::vector<ResidualRow> rows;
  rows.reserve(observations.size());
  for (std::size_t i = 0; i < observations.size(); ++i) {
    const auto* radar = std::get_if<RadarObservation>(&observations[i].measurement);
    if (radar == nullptr) internal_stop("radar residual rows received an optical observation");
    const RadarPrediction& p = predictions[i];
    const bool delay = radar->kind == RadarKind::Delay;
    const double predicted_value = delay ? p.delay_s : p.doppler_hz;
    const std::array<double, 6>& j = delay ? p.delay_partials : p.doppler_partials;

    RadarResidual res;
    res.kind = static_cast<std::uint8_t>(radar->kind);
    res.residual = radar->value - predicted_value;
    const double variance = radar->sigma * radar->sigma;
    const double w = 1.0 / variance;
    // With a residual of 2e-6 and a sigma of 1e-6, chi2 is 4 on one degree of freedom, a tail
    // probability near 0.046. A zero or non-finite variance keeps the degree of freedom but makes
    // chi2 NaN.
    if (std::isfinite(res.residual)) {
      res.dof = 1;
      res.chi2 = std::isfinite(variance) && variance != 0.0 ? res.residual * res.residual / variance : kNaN;
    }
    res.probability = res.dof == 0 ? kNaN : tavik::chi2_tail_probability(res.dof, res.chi2);

    ResidualRow row;
    row.selected = true;
    // The degree of freedom of a radar row is held in its radar part, so the row's own count stays
    // zero.
    row.dof = 0;
    row.obs_id = observations[i].obs_id;
    row.stn = radar->trx;
    row.obs_epoch = mjd_tdb(observations[i].epoch);
    if (inverse) row.influence = radar_influence(j, w, res.residual, *normal, *inverse, log_det);
    row.radar = res;
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace determine_detail

}  // namespace vornalis
