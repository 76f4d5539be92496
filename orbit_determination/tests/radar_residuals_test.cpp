/*
 * Checks how observed radar delays and Dopplers become residual rows, without any real ephemeris
 * work. Observations are built by hand, turned into prediction requests, and passed to the
 * evaluation with an injected predictor that returns canned values or a fixed error. Since orbit,
 * kernels and configuration do not influence those predictions, each expected number follows from
 * the observation, its sigma, the partials and the covariance alone. The cases cover ordinary
 * rows, degenerate numbers, a failed prediction and mismatched list lengths.
 */
#include "vornalis/determine/radar_residuals.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Built once on first use and shared by reference. It holds an empty kernel collection, which
// suffices because the injected predictors ignore it.
const EphemerisData& empty_context() {
  static const EphemerisData context = kernel_fixtures::context(SpkCollection{}, std::nullopt);
  return context;
}

Observation radar(std::string id, RadarKind kind, double value, double sigma, Epoch epoch = {60000.0, TimeScale::UTC}) {
  RadarObservation m;
  m.kind = kind;
  m.trx = "-14";
  m.rcv = "-9";
  m.value = value;
  m.sigma = sigma;
  m.frequency_hz = 8560e6;
  return Observation{m, std::move(id), epoch};
}

RadarInputs inputs_for(const std::vector<Observation>& observations) {
  auto inputs = radar_inputs_from_radar_observations(observations);
  EXPECT_TRUE(inputs.has_value());
  return *inputs;
}

// Predictions handed back in request order, whatever the orbit.
determine_detail::RadarPredictor stand_in(std::vector<RadarPrediction> predictions) {
  // The list is captured by value because the predictor outlives this function's argument.
  return [predictions](const Orbits&, const std::vector<RadarRequest>& requests, const EphemerisData&,
                       const EphemerisConfig&) -> std::expected<RadarResult, EphemerisError> {
    // A non-fatal check is needed here: gtest's ASSERT macros return void, and this lambda must
    // return a result. Only the count is compared, not what each request holds.
    EXPECT_EQ(requests.size(), predictions.size());
    RadarResult result;
    result.predictions = predictions;
    return result;
  };
}

RadarPrediction prediction(double delay, double doppler, std::array<double, 6> j) {
  RadarPrediction p;
  p.delay_s = delay;
  p.doppler_hz = doppler;
  p.delay_partials = j;
  // The Doppler partials are the delay partials reversed, so that confusing the two can show. For
  // {4, 0, 0, 0, 0, 0} the 4 moves from the first position component to the last velocity
  // component.
  p.doppler_partials = {j[5], j[4], j[3], j[2], j[1], j[0]};
  return p;
}

// In a row-major 6x6 matrix the diagonal sits at indices 0, 7, 14, 21, 28 and 35. The first three
// entries get a, the last three b.
Matrix6 diagonal(double a, double b) {
  Matrix6 m{};
  for (std::size_t k = 0; k < 6; ++k) m[k * 7] = k < 3 ? a : b;
  return m;
}

// Predictions pair with observations by position, so pass exactly one per observation, in the same
// order.
std::expected<std::vector<ResidualRow>, DetermineError> run(const std::vector<Observation>& obs,
                                                            std::vector<RadarPrediction> predictions,
                                                            const Matrix6& covariance) {
  return determine_detail::evaluate_radar_residuals(Orbits{}, obs, inputs_for(obs), covariance, empty_context(),
                                                    OdConfig::defaults(), stand_in(std::move(predictions)));
}

TEST(RadarResiduals, RowsFollowTheObservationsWithTheRadarFieldsOnly) {
  const std::vector<Observation> obs = {radar("b", RadarKind::Doppler, 12.5, 0.25),
                                        radar("a", RadarKind::Delay, 0.1, 1e-7, Epoch{60001.25, TimeScale::TDB})};
  const std::array<double, 6> j{1e-3, 2e-3, -1e-3, 4e-2, 1e-2, 3e-2};
  // Each prediction also carries a value of the other kind (delay 0.0, Doppler 99.0) that would
  // give a very different residual if it were picked. Row 0 gives 12.5 - 12.0 = 0.5 and chi-square
  // (0.5 / 0.25)^2 = 4, exact in binary.
  const auto rows = run(obs, {prediction(0.0, 12.0, j), prediction(0.1 - 3e-7, 99.0, j)}, diagonal(1e-10, 1e-14));
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  const ResidualRow& d = (*rows)[0];
  EXPECT_EQ(d.obs_id, "b");
  EXPECT_EQ(d.stn, "-14");  // the transmitter
  EXPECT_EQ(d.obs_epoch, mjd_tdb(Epoch{60000.0, TimeScale::UTC}));
  // Guards against the UTC value being passed through unconverted. The second row is already in
  // TDB and must keep its 60001.25.
  EXPECT_NE(d.obs_epoch, 60000.0);
  EXPECT_TRUE(d.selected);
  EXPECT_FALSE(d.rejection.has_value());
  EXPECT_FALSE(d.residual_cov.has_value());
  EXPECT_FALSE(d.track.has_value());
  // The optical fields stay NaN with zero degrees of freedom; the radar statistics live only in
  // the nested radar record.
  EXPECT_TRUE(std::isnan(d.ra_residual) && std::isnan(d.dec_residual) && std::isnan(d.chi2) &&
              std::isnan(d.probability));
  EXPECT_EQ(d.dof, 0u);
  ASSERT_TRUE(d.radar.has_value());
  EXPECT_EQ(d.radar->kind, 1);
  EXPECT_EQ(d.radar->residual, 0.5);
  EXPECT_EQ(d.radar->chi2, 4.0);
  EXPECT_EQ(d.radar->dof, 1u);
  EXPECT_NEAR(d.radar->probability, 0.04550026389635842, 1e-15);  // chi2.sf(4, 1)

  const ResidualRow& t = (*rows)[1];
  EXPECT_EQ(t.obs_id, "a");
  EXPECT_EQ(t.obs_epoch, 60001.25);
  EXPECT_EQ(t.radar->kind, 0);
  EXPECT_EQ(t.radar->residual, 0.1 - (0.1 - 3e-7));  // y - p exactly, in seconds
  EXPECT_TRUE(t.influence.has_value());
}

TEST(RadarResiduals, EdgeCases) {
  const std::array<double, 6> j{1.0, -2.0, 0.5, 3.0, 1.5, -1.0};
  // Powers of two keep the singular downdate exact: 1 / 0.0625 = 16 equals 4.0 squared at sigma 1,
  // so removing the observation leaves exactly zero information on x.
  const Matrix6 p = diagonal(0.0625, 0.015625);
  Matrix6 singular = p;
  // Zeroes the last velocity variance, so the covariance has no inverse. The row then loses its
  // influence record but keeps chi-square (3 - 1)^2 = 4.
  singular[35] = 0.0;
  // The observation carries all the information on x (w J_x^2 = 1 / P_xx):
  // the downdated normal matrix is singular.
  const std::array<double, 6> only_x{4.0, 0, 0, 0, 0, 0};
  // Doubles just above 1 are about 2.2e-16 apart, so 5e-16 rounds to two steps, about 4.4e-16.
  // Subtracting 1.0 from 1.0 + tiny returns tiny exactly, which allows an equality check on its
  // square.
  const double tiny = (1.0 + 5e-16) - 1.0;  // two units in the last place, below 1e-15
  // Degrees of freedom follow the residual, not the chi-square: sigma 0 leaves a finite residual
  // and still counts 1, while an infinite or NaN residual counts 0.
  const struct Case {
    const char* name;
    double value, sigma, predicted;
    std::array<double, 6> partials;
    Matrix6 covariance;
    double chi2;
    std::uint64_t dof;
    bool influence;
    double cooks;             // NaN: not checked
    double information_loss;  // NaN: not checked
  } cases[] = {
      {"sigma 0", 2.0, 0.0, 1.0, j, p, kNaN, 1, true, kNaN, kNaN},
      {"non-finite residual", kInf, 1.0, 1.0, j, p, kNaN, 0, true, kNaN, kNaN},
      {"NaN prediction", 1.0, 1.0, kNaN, j, p, kNaN, 0, true, kNaN, kNaN},
      {"singular covariance", 3.0, 1.0, 1.0, j, singular, 4.0, 1, false, kNaN, kNaN},
      {"tiny residual", 1.0 + tiny, 1.0, 1.0, j, p, tiny * tiny, 1, true, 0.0, kNaN},
      {"singular downdate", 1.0, 1.0, 0.0, only_x, p, 1.0, 1, true, kNaN, kInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Observation> obs = {radar("x", RadarKind::Delay, c.value, c.sigma)};
    const auto rows = run(obs, {prediction(c.predicted, 0.0, c.partials)}, c.covariance);
    ASSERT_TRUE(rows.has_value());
    const RadarResidual& r = *(*rows)[0].radar;
    // NaN compares unequal to itself, so an expected NaN needs its own branch.
    if (std::isnan(c.chi2)) {
      EXPECT_TRUE(std::isnan(r.chi2));
      EXPECT_TRUE(std::isnan(r.probability));
    } else {
      EXPECT_EQ(r.chi2, c.chi2);
    }
    EXPECT_EQ(r.dof, c.dof);
    const double residual = c.value - c.predicted;
    EXPECT_TRUE(r.residual == residual || (std::isnan(r.residual) && std::isnan(residual))) << "the residual is kept";
    const auto& influence = (*rows)[0].influence;
    // Fatal on mismatch, because the checks below dereference the record. A case that expects no
    // influence must therefore leave both of its values NaN.
    ASSERT_EQ(influence.has_value(), c.influence);
    if (!std::isnan(c.cooks)) {
      EXPECT_EQ(influence->cooks_distance, c.cooks);
    }
    if (!std::isnan(c.information_loss)) {
      EXPECT_EQ(influence->information_loss, c.information_loss);
    }
  }
}

TEST(RadarResiduals, PredictionFailureIsTheFitsCoverageError) {
  const std::vector<Observation> obs = {radar("x", RadarKind::Delay, 1.0, 1e-6)};
  const determine_detail::RadarPredictor failing =
      [](const Orbits&, const std::vector<RadarRequest>&, const EphemerisData&,
         const EphemerisConfig&) -> std::expected<RadarResult, EphemerisError> {
    // The epoch 70000.5 must survive two layers of wrapping: the kernel error becomes an
    // out-of-coverage propagation error inside a differential correction error.
    return std::unexpected(EphemerisError{EphemerisError::Spk{SpkError{SpkError::EpochOutOfRange{70000.5, 3, 0}}}});
  };
  const auto rows = determine_detail::evaluate_radar_residuals(Orbits{}, obs, inputs_for(obs), diagonal(1, 1),
                                                               empty_context(), OdConfig::defaults(), failing);
  ASSERT_FALSE(rows.has_value());
  const auto* dc = std::get_if<DetermineError::DifferentialCorrection>(&rows.error().value);
  ASSERT_NE(dc, nullptr);
  const auto* coverage = std::get_if<OdError::PropagationOutOfCoverage>(&dc->error.value);
  ASSERT_NE(coverage, nullptr);
  EXPECT_EQ(coverage->epoch_mjd_tdb, 70000.5);
}

TEST(RadarResiduals, ListsOfDifferentLengthsStop) {
  const std::vector<Observation> obs = {radar("x", RadarKind::Delay, 1.0, 1e-6)};
  RadarInputs inputs = inputs_for(obs);
  inputs.requests.push_back(inputs.requests.front());
  EXPECT_THROW((void)determine_detail::evaluate_radar_residuals(Orbits{}, obs, inputs, diagonal(1, 1), empty_context(),
                                                                OdConfig::defaults(), stand_in({})),
               InternalStop);
}

}  // namespace
}  // namespace vornalis
