/*
 * Checks the radar signal-to-noise arithmetic, the exact refusal texts, and how a plan of optical
 * and radar candidates shrinks an orbit covariance. The radar cases start from one valid spec,
 * change a field or two, and compare the result with a formula or text written out here. The plan
 * cases build candidates at chosen epochs and send them through HandMade::run(), which hands
 * evaluate_plan_with() two callbacks that return prepared predictions, so no ephemeris is
 * computed. The callbacks also record what they were asked, which lets a test check the evaluation
 * order as well as the numbers.
 */
#include "vornalis/planning/observation_plan.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/planning/radar_measurement.hpp"

namespace vornalis {
namespace {

// Serves both as a bad input and as the value snr_of() returns on failure; NaN equals nothing, so
// later equality and nearness checks fail too.
constexpr double kPlanNaN = std::numeric_limits<double>::quiet_NaN();
// U+2014 with a space on each side, as the messages carry it.
#define DASH " \xE2\x80\x94 "

// The baseline that passes validation: 1 km diameter, radar albedo 0.2, 600 s of integration, and
// the optional fields left empty. Mode Both makes validation look at the bandwidth and the
// frequency resolution alike. Changing a number here shifts the expected values written out in the
// tests below.
RadarMeasurementSpec physical_spec() {
  RadarMeasurementSpec spec;
  spec.transmitter = RadarStation::goldstone();
  spec.receiver = RadarStation::goldstone();
  spec.target = {RadarTarget::Physical{1.0, std::nullopt, std::nullopt, 0.2, std::nullopt, 600.0}};
  spec.bandwidth_hz = 1e6;
  spec.freq_resolution_hz = 1.0;
  spec.mode = RadarMode::Both;
  return spec;
}

// Returns a reference into the spec, so assignments through it change the spec itself. std::get
// throws if the target has been replaced by a GivenSnr.
RadarTarget::Physical& physical(RadarMeasurementSpec& spec) { return std::get<RadarTarget::Physical>(spec.target.value); }

// A refusal is recorded as a test failure but does not stop the test, since EXPECT_TRUE continues
// and NaN is returned. Pass notes to inspect them; otherwise they go into a scratch vector that is
// dropped.
double snr_of(const RadarMeasurementSpec& spec, double range_m, std::vector<std::string>* notes = nullptr) {
  std::vector<std::string> scratch;
  const auto snr = radar_snr(spec, notes ? *notes : scratch, range_m);
  EXPECT_TRUE(snr.has_value()) << (snr ? "" : snr.error());
  return snr.value_or(kPlanNaN);
}

TEST(RadarMeasurement, RadarEquationScalings) {
  const RadarMeasurementSpec spec = physical_spec();
  const double r = 0.05 * 149597870700.0;
  const double base = snr_of(spec, r);
  // The range enters as R^-4, so half the distance gives 2^4 = 16 times the ratio. The tolerance
  // is scaled by 16 to stay relative.
  EXPECT_NEAR(snr_of(spec, r / 2) / base, 16.0, 16.0 * 1e-14);
  RadarMeasurementSpec wide = spec;
  wide.freq_resolution_hz *= 2.0;
  // Noise grows with the square root of the resolution, so doubling it divides the ratio by
  // sqrt(2).
  EXPECT_NEAR(snr_of(wide, r) / base, 1.0 / std::sqrt(2.0), 1e-15);
  // Written out: sqrt(t) P G G lambda^2 sigma / (sqrt(df) (4 pi)^3 R^4 k T).
  const double lambda = 299792458.0 / 8560000000.0;
  // The equation works in metres: a 1 km diameter squared is 1e6 m^2, which gives a cross-section
  // of about 157080 m^2.
  const double sigma = M_PI / 4 * 1e6 * 0.2;
  const double g = std::pow(10.0, 7.4);
  const double expected = std::sqrt(600.0) * 450000.0 * g * g * lambda * lambda * sigma /
                          (std::pow(4 * M_PI, 3) * std::pow(r, 4) * 1.380649e-23 * 15.0);
  EXPECT_NEAR(base / expected, 1.0, 1e-13);
}

TEST(RadarMeasurement, DiameterFromAbsoluteMagnitudeAndAlbedo) {
  RadarMeasurementSpec derived = physical_spec();
  physical(derived).diameter_km.reset();
  physical(derived).h_mag = 18.0;
  physical(derived).visual_albedo = 0.25;
  RadarMeasurementSpec given = physical_spec();
  // The same size worked out by hand: 1329 / sqrt(0.25) * 10^(-18/5) = 2658 * 2.512e-4, about
  // 0.668 km.
  physical(given).diameter_km = 1329.0 / 0.5 * std::pow(10.0, -3.6);
  std::vector<std::string> notes;
  const double r = 1e10;
  // Notes are collected for the derived spec alone. Passing the vector to both calls would add the
  // second call's spin note and break the count of 2.
  EXPECT_NEAR(snr_of(derived, r, &notes) / snr_of(given, r), 1.0, 1e-14);
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(notes[0], "diameter derived from H + p_V");
  EXPECT_EQ(notes[1], "spin period unknown" DASH "coherent integration uncapped");
}

TEST(RadarMeasurement, SpinCapsTheCoherentIntegration) {
  const double lambda = 0.035;
  // Wavelength times period over 2 pi times diameter, with hours turned into seconds and km into
  // metres: 0.035 * 7200 / (6.2832 * 500), about 0.080 s.
  const double t_max = lambda * 2.0 * 3600.0 / (6.283185307179586 * 1000.0 * 0.5);
  std::vector<std::string> notes;
  // Three cases: twice the cap is cut to the cap, half the cap comes back unchanged, and with the
  // flag false the 2 h period is ignored, so even 1e6 s passes uncut.
  EXPECT_DOUBLE_EQ(coherent_integration_time(true, notes, 2 * t_max, 2.0, lambda, 0.5), t_max);
  EXPECT_EQ(coherent_integration_time(true, notes, t_max / 2, 2.0, lambda, 0.5), t_max / 2);
  EXPECT_EQ(coherent_integration_time(false, notes, 1e6, 2.0, lambda, 0.5), 1e6);
  // Three calls leave two notes, because a time already below the cap adds none.
  EXPECT_EQ(notes, (std::vector<std::string>{"coherent integration capped by spin (speckle decorrelation)",
                                             "spin period unknown" DASH "coherent integration uncapped"}));
  // Through the radar equation: a spin period of 0 counts as unknown.
  RadarMeasurementSpec spec = physical_spec();
  // Put into the formula above, a period of 0 would cap the integration at 0 s, so it has to be
  // treated as unknown instead.
  physical(spec).spin_period_h = 0.0;
  std::vector<std::string> zero_spin;
  snr_of(spec, 1e10, &zero_spin);
  EXPECT_EQ(zero_spin, (std::vector<std::string>{"spin period unknown" DASH "coherent integration uncapped"}));
}

TEST(RadarMeasurement, AccuraciesFromTheSignalToNoiseRatio) {
  RadarMeasurementSpec spec = physical_spec();
  spec.bandwidth_hz = 2e6;
  spec.freq_resolution_hz = 0.5;
  const auto [delay, doppler] = radar_accuracies(spec, 200.0);
  // The 20 is sqrt(2 * 200). The delay accuracy is then 1 / (2 * 2e6 * 20) = 1.25e-8 s, and the
  // Doppler one 0.5 / 20 = 0.025 Hz.
  EXPECT_DOUBLE_EQ(delay, 1.0 / (2.0 * 2e6 * 20.0));
  EXPECT_DOUBLE_EQ(doppler, 0.5 / 20.0);
}

TEST(RadarMeasurement, EveryRefusalText) {
  // One way to spoil the baseline spec and the text it must produce. The lambdas capture nothing,
  // which is what lets them convert to a plain function pointer.
  struct Row {
    const char* what;
    void (*change)(RadarMeasurementSpec&);
    std::string text;
    bool at_validation;  // else from the signal-to-noise computation
  };
  // Some literals are split after a hex escape because the escape swallows every hex digit that
  // follows: the d of "diameter" or the 0 of "0.1" would become part of the character. Keep the
  // splits when editing these texts.
  const Row rows[] = {
      {"delay bandwidth", [](RadarMeasurementSpec& s) { s.bandwidth_hz = 0.0; },
       "bandwidth_hz must be > 0 for a delay measurement, got 0", true},
      {"NaN bandwidth", [](RadarMeasurementSpec& s) { s.bandwidth_hz = kPlanNaN; },
       "bandwidth_hz must be > 0 for a delay measurement, got NaN", true},
      {"Doppler resolution", [](RadarMeasurementSpec& s) { s.freq_resolution_hz = -0.5; },
       "freq_resolution_hz must be > 0 for a Doppler measurement, got -0.5", true},
      {"Arecibo transmits", [](RadarMeasurementSpec& s) { s.transmitter = RadarStation::arecibo(); },
       "transmit station 251 is defunct (since 2020)" DASH "cannot be scheduled", true},
      {"Arecibo receives", [](RadarMeasurementSpec& s) { s.receiver = RadarStation::arecibo(); },
       "receive station 251 is defunct (since 2020)" DASH "cannot be scheduled", true},
      {"no radar", [](RadarMeasurementSpec& s) { s.receiver.status = {StationStatus::NoRadarCapability{}}; },
       "receive station 253 has no radar capability", true},
      {"diameter", [](RadarMeasurementSpec& s) { physical(s).diameter_km = -1.0; },
       "diameter_km must be > 0, got -1", false},
      {"no size", [](RadarMeasurementSpec& s) { physical(s).diameter_km.reset(); },
       "radar cross-section needs diameter_km or (h_mag + visual_albedo); none may default (a 2-mag H error is a "
       "16x SNR error)",
       false},
      {"no albedo",
       [](RadarMeasurementSpec& s) {
         // To reach the albedo check, the diameter must be gone and h_mag present; with both
         // missing, the row above shows that the text is the one about size.
         physical(s).diameter_km.reset();
         physical(s).h_mag = 20.0;
       },
       "H\xE2\x86\x92" "diameter needs visual_albedo (p_V); no default", false},
      {"zero albedo",
       [](RadarMeasurementSpec& s) {
         physical(s).diameter_km.reset();
         physical(s).h_mag = 20.0;
         physical(s).visual_albedo = 0.0;
       },
       "visual_albedo must be > 0, got 0", false},
      {"no radar albedo", [](RadarMeasurementSpec& s) { physical(s).radar_albedo.reset(); },
       "radar cross-section needs radar_albedo (OC, \xE2\x89\x88" "0.1\xE2\x80\x93" "0.2); no default", false},
      {"radar albedo", [](RadarMeasurementSpec& s) { physical(s).radar_albedo = 0.0; },
       "radar_albedo must be > 0, got 0", false},
  };
  for (const Row& row : rows) {
    // A fresh spec for each row, so that one change cannot hide or trigger the refusal of another.
    RadarMeasurementSpec spec = physical_spec();
    row.change(spec);
    const auto problem = radar_spec_problem(spec);
    std::vector<std::string> notes;
    const auto snr = radar_snr(spec, notes, 1e10);
    if (row.at_validation) {
      // "passes" stands in for a missing refusal, so a spec that is wrongly accepted shows up as a
      // readable text mismatch.
      EXPECT_EQ(problem.value_or("passes"), row.text) << row.what;
    } else {
      // Target problems get through validation and surface when the ratio is computed, so a caller
      // has to handle both results.
      EXPECT_FALSE(problem) << row.what;
      EXPECT_EQ(snr ? "passes" : snr.error(), row.text) << row.what;
    }
    EXPECT_EQ(PlanError{PlanError::InvalidRadarSpec{row.text}}.message(), "invalid radar measurement spec: " + row.text);
  }
}

TEST(RadarMeasurement, ModesCheckOnlyTheResolutionTheyUse) {
  RadarMeasurementSpec doppler = physical_spec();
  doppler.mode = RadarMode::Doppler;
  doppler.bandwidth_hz = 0.0;
  // The zero bandwidth is accepted because a Doppler measurement does not use it.
  EXPECT_FALSE(radar_spec_problem(doppler));
  // A delay with no frequency resolution passes validation, but its noise
  // bandwidth is 0: the ratio is infinite, which the candidate refuses.
  RadarMeasurementSpec delay = physical_spec();
  delay.mode = RadarMode::Delay;
  delay.freq_resolution_hz = 0.0;
  EXPECT_FALSE(radar_spec_problem(delay));
  // NaN would satisfy this too, but snr_of() has by then recorded any refusal as a failure of its
  // own.
  EXPECT_FALSE(std::isfinite(snr_of(delay, 1e10)));
  // A receive-only transmitter gives 0, unless the ratio is given.
  RadarMeasurementSpec green_bank = physical_spec();
  green_bank.transmitter = RadarStation::green_bank();
  EXPECT_EQ(snr_of(green_bank, 1e10), 0.0);
  green_bank.target = {RadarTarget::GivenSnr{30.0}};
  // A given ratio is returned as it stands, without the range or the transmitter entering.
  EXPECT_EQ(snr_of(green_bank, 1e10), 30.0);
}

// A diagonal covariance with position sigmas of 1000 km and velocity sigmas
// of 1 m/s, in AU and AU/day.
Matrix6 diagonal_covariance() {
  Matrix6 p{};
  const double pos = 1000.0 / 149597870.7;
  const double vel = 86400.0 / 149597870700.0;
  // The matrix is stored as 36 numbers in a row, so diagonal element i sits at 6i + i = 7i. The km
  // sigma is divided by the AU in km, the velocity by the AU in metres.
  for (std::size_t i = 0; i < 3; ++i) p[i * 7] = pos * pos;
  for (std::size_t i = 3; i < 6; ++i) p[i * 7] = vel * vel;
  return p;
}

// Leaves the optical spec empty, so no elongation or magnitude limit applies unless a test sets
// one.
PlanCandidate optical_at(double mjd, std::string station) {
  return {{mjd, TimeScale::TDB}, PlanCandidate::Optical{std::move(station), std::nullopt}};
}

// Keeps the baseline's Goldstone receiver, whose code 253 becomes the entry's label.
PlanCandidate radar_at(double mjd) {
  RadarMeasurementSpec spec = physical_spec();
  spec.target = {RadarTarget::GivenSnr{100.0}};
  return {{mjd, TimeScale::TDB}, spec};
}

// A sky prediction at declination 0 moving due east, with a covariance and a
// Jacobian that sees x (RA) and z (Dec).
SkyPrediction sky(bool with_jacobian) {
  SkyPrediction p;
  p.ra_rate = 0.01;
  p.covariance = std::array<double, 3>{4e-10, 0.0, 1e-10};
  if (with_jacobian) {
    Matrix2x6 j{};
    j[0] = 1.0;
    // The second row of six starts at index 6, so 6 + 2 is the sensitivity of Dec to z.
    j[6 + 2] = 1.0;
    p.jacobian = j;
  }
  return p;
}

// Prepared predictions plus a record of the requests made. The record of radar epochs grows over
// repeated runs, while the list of optical positions is replaced at each call.
struct HandMade {
  explicit HandMade(std::vector<SkyPrediction> predictions) : sky(std::move(predictions)) {}
  std::vector<SkyPrediction> sky;
  std::vector<std::size_t> asked;
  std::vector<double> radar_epochs;
  std::array<double, 6> radar_row{0, 1, 0, 0, 0, 0};

  std::expected<PlanResult, PlanError> run(const std::vector<PlanCandidate>& candidates,
                                           const Matrix6& p = diagonal_covariance()) {
    auto optical = [&](std::span<const std::size_t> positions) -> std::expected<std::vector<SkyPrediction>, PlanError> {
      asked.assign(positions.begin(), positions.end());
      // Predictions are handed out in the order asked, not by candidate index. The vector must
      // hold at least as many as there are optical candidates, or the range runs past its end.
      return std::vector<SkyPrediction>(sky.begin(), sky.begin() + static_cast<std::ptrdiff_t>(positions.size()));
    };
    auto radar = [&](const RadarMeasurementSpec& spec, const Epoch& epoch) -> std::expected<RadarInformation, PlanError> {
      radar_epochs.push_back(epoch.mjd);
      RadarInformation info;
      info.snr = 100.0;
      info.range_km = 1e6;
      // The default row sees y alone, a direction the optical Jacobian above does not touch.
      info.rows.push_back({radar_row, 1e-6});
      info.notes.push_back(spec.receiver.code);
      return info;
    };
    return evaluate_plan_with("orbit_0", p, candidates, optical, radar);
  }
};

TEST(ObservationPlan, OrderKindIndicesAndLabels) {
  HandMade hand{{sky(true), sky(true), sky(true)}};
  // Equal epochs keep their input order; kinds count apart.
  const auto result = hand.run({optical_at(60010.0, "F51"), radar_at(60005.0), optical_at(60005.0, "I41"),
                                radar_at(60001.0), optical_at(60005.0, "W68")});
  ASSERT_TRUE(result) << result.error().message();
  // Sorted by time, the input indices run 3, 1, 2, 4, 0. Taking out the radar ones, 3 and 1,
  // leaves 2, 4, 0 for the optical callback.
  EXPECT_EQ(hand.asked, (std::vector<std::size_t>{2, 4, 0}));
  EXPECT_EQ(hand.radar_epochs, (std::vector<double>{60001.0, 60005.0}));
  const struct {
    std::uint64_t kind_index;
    const char* label;
    bool radar;
  } expected[] = {{0, "253", true}, {1, "253", true}, {0, "I41", false}, {1, "W68", false}, {2, "F51", false}};
  ASSERT_EQ(result->entries.size(), 5u);
  for (std::size_t k = 0; k < 5; ++k) {
    const PlanEntry& e = result->entries[k];
    EXPECT_EQ(e.kind_index, expected[k].kind_index) << k;
    EXPECT_EQ(e.label, expected[k].label) << k;
    EXPECT_EQ(e.is_radar, expected[k].radar) << k;
    EXPECT_EQ(e.notes.has_value(), expected[k].radar) << k;
    EXPECT_TRUE(e.observable) << k;
    EXPECT_EQ(e.n_params, 6u);
  }
  EXPECT_EQ(result->entries[1].snr, 100.0);
  EXPECT_EQ(result->entries[1].range_km, 1e6);
  // A radar entry leaves the sky-plane fields at zero.
  EXPECT_EQ(result->entries[1].prior_sigma_ra_arcsec, 0.0);
  EXPECT_EQ(result->posterior, result->entries.back().posterior);
  EXPECT_EQ(result->orbit_id, "orbit_0");
  EXPECT_EQ(result->n_params, 6u);
}

TEST(ObservationPlan, CandidateWithoutSensitivityChangesNothing) {
  HandMade hand{{sky(false)}};
  const auto result = hand.run({optical_at(60000.0, "F51")});
  ASSERT_TRUE(result);
  const PlanEntry& e = result->entries[0];
  EXPECT_EQ(e.volume_factor, 1.0);
  EXPECT_EQ(e.position_sigma_reduction, 0.0);
  EXPECT_GT(e.prior_along_track_arcsec, 0.0);
  EXPECT_EQ(e.posterior_along_track_arcsec, e.prior_along_track_arcsec);
  EXPECT_EQ(e.posterior_cross_track_arcsec, e.prior_cross_track_arcsec);
  // Motion due east: along-track is RA, across is Dec.
  EXPECT_DOUBLE_EQ(e.position_angle_deg, 90.0);
  EXPECT_NEAR(e.prior_along_track_arcsec, 2e-5 * 206264.806247, 1e-9);
  EXPECT_NEAR(e.prior_cross_track_arcsec, 1e-5 * 206264.806247, 1e-9);
  // Near rather than equal, as the posterior is formed again by inverting the information matrix.
  EXPECT_NEAR(result->posterior.position_sigma_km, result->prior.position_sigma_km, 1e-9);
}

TEST(ObservationPlan, OpticalVisibilityIsReportedOnly) {
  SkyPrediction p = sky(true);
  p.elongation = 50.0 / kDegreesPerRadian;
  p.magnitude = 21.0;
  // Elongation is 50 degrees throughout. A limit of 60 rejects it and 45 accepts it; magnitude 21
  // is too faint for a limit of 20.5, and an unknown magnitude is not held against the candidate.
  const struct {
    double min_elongation;
    double limiting;
    std::optional<double> magnitude;
    bool observable;
  } rows[] = {{60.0, 26.0, 21.0, false}, {45.0, 26.0, 21.0, true}, {45.0, 20.5, 21.0, false},
              {45.0, 20.5, std::nullopt, true}};
  for (const auto& row : rows) {
    p.magnitude = row.magnitude;
    HandMade hand{{p}};
    PlanCandidate c = optical_at(60000.0, "F51");
    std::get<PlanCandidate::Optical>(c.observation).optical_spec = OpticalSpec{1.0, 1.0, row.limiting, row.min_elongation};
    const auto result = hand.run({c});
    ASSERT_TRUE(result);
    EXPECT_EQ(result->entries[0].observable, row.observable) << row.min_elongation << " " << row.limiting;
    // The measurement is folded in even when it is not observable, so the volume still shrinks.
    EXPECT_LT(result->entries[0].volume_factor, 1.0);
  }
}

TEST(ObservationPlan, Refusals) {
  HandMade hand{{sky(true)}};
  EXPECT_EQ(hand.run({}).error().message(), "no observations provided");
  Matrix6 singular = diagonal_covariance();
  // Index 35 is 5 * 7, the last velocity variance; one zero on the diagonal is enough to make the
  // matrix singular.
  singular[35] = 0.0;
  EXPECT_EQ(hand.run({optical_at(60000.0, "F51")}, singular).error().message(), "prior covariance is singular");
  // Information so large along one direction that the covariance cannot be
  // formed again.
  hand.radar_row = {1e200, 0, 0, 0, 0, 0};
  EXPECT_EQ(hand.run({radar_at(60000.0)}).error().message(),
            "accumulated information matrix is singular (non-invertible)");
}

TEST(ObservationPlan, SummaryOfASingularCovariance) {
  Matrix6 p = diagonal_covariance();
  // Clears row and column 3, the first velocity component, which keeps the matrix symmetric. Two
  // velocity sigmas of 1 m/s remain, hence the sqrt(2) below, while the position block is
  // untouched.
  for (std::size_t k = 0; k < 6; ++k) p[3 * 6 + k] = p[k * 6 + 3] = 0.0;
  const CovarianceSummary s = summarize_covariance(p);
  EXPECT_EQ(s.log_det, -std::numeric_limits<double>::infinity());
  EXPECT_NEAR(s.position_sigma_km, std::sqrt(3.0) * 1000.0, 1e-9);
  EXPECT_NEAR(s.major_axis_sigma_km, 1000.0, 1e-9);
  EXPECT_NEAR(s.velocity_sigma_m_s, std::sqrt(2.0), 1e-12);

  // A radar row so strong that the covariance after it is still invertible
  // but has a pivot below the summary's floor: the volume factor is 1.
  HandMade hand{{}};
  // Squared, this gives 1e290, still within the range of a double, unlike the 1e200 used for the
  // refusal.
  hand.radar_row = {1e145, 0, 0, 0, 0, 0};
  const auto result = hand.run({radar_at(60000.0)});
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->entries[0].posterior.log_det, -std::numeric_limits<double>::infinity());
  EXPECT_EQ(result->entries[0].volume_factor, 1.0);
  // Of three equal position variances two remain, so the sigma falls to sqrt(2/3) of its value, a
  // reduction of about 0.184.
  EXPECT_NEAR(result->entries[0].position_sigma_reduction, 1.0 - std::sqrt(2.0 / 3.0), 1e-12);  // x is known
}

TEST(ObservationPlan, ErrorTexts) {
  // For the mismatch errors the sensitivity chain's frame or origin comes first and the prior
  // orbit's second; swapping the arguments would swap the two names in the text.
  const struct {
    PlanError error;
    std::string message;
  } rows[] = {
      {{PlanError::ObserverConstruction{"XYZ", "unknown"}}, "observer construction failed for XYZ: unknown"},
      {{PlanError::EphemerisGeneration{"out"}}, "ephemeris generation failed: out"},
      {{PlanError::NoCovariance{}}, "orbit must carry a covariance matrix"},
      {{PlanError::FrameMismatch{"Galactic", Frame::ICRF}},
       "sensitivity chain frame Galactic does not match prior orbit frame ICRF (only ICRF <-> EclipticJ2000 is "
       "defined)"},
      {{PlanError::OriginMismatch{Origin::SolarSystemBarycenter, Origin::Sun}},
       "sensitivity chain origin SolarSystemBarycenter does not match prior orbit origin Sun (frame rotations have "
       "no origin leg)"},
      {{PlanError::RadarPredictionUnavailable{"256"}},
       "radar prediction unavailable at receive station 256 (no chain/Jacobian from generate_radar)" DASH
       "the measurement cannot be folded"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
}

}  // namespace
}  // namespace vornalis
