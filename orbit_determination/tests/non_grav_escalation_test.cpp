// The non-gravitational escalation of a determination with its fits stood
// in for: the automatic rule, the choice between six and nine parameters, the
// rejections a force could explain and the failures by policy.
#include "vornalis/determine/non_grav_escalation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pipeline_stand_ins.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/od/fitted_orbit_output.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::non_grav_escalation_tests {
namespace {

using namespace pipeline_stand_ins;

const double kInfinity = std::numeric_limits<double>::infinity();

// Field by field, NaN equal to NaN.
bool same_summary(const ResidualSummary& a, const ResidualSummary& b) {
  static_assert(sizeof(ResidualSummary) == 144);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

// ---------------------------------------------------------------------------
// The non-gravitational escalation.

ResidualSummary summary(double reduced_chi2, double along = std::nan(""), double cross = std::nan("")) {
  ResidualSummary s;
  s.reduced_chi2 = reduced_chi2;
  s.rms_along_track = along;
  s.rms_cross_track = cross;
  return s;
}

TEST(NonGravEscalation, AutomaticRule) {
  struct Case {
    const char* name;
    std::size_t n;
    double arc_days;
    ResidualSummary six;
    bool escalates;
  };
  const std::vector<Case> cases = {
      {"49 observations", 49, 100.0, summary(50.0), false},
      {"an arc of 29.9 days", 60, 29.9, summary(50.0, 9.0, 1.0), false},
      {"exactly 30 days, poor chi-square", 60, 30.0, summary(10.5), true},
      {"exactly 30 days, chi-square 10 is not above", 60, 30.0, summary(10.0), false},
      {"ratio 4 above 3", 60, 40.0, summary(2.0, 4.0, 1.0), true},
      {"ratio 4 the other way", 60, 40.0, summary(2.0, 1.0, 4.0), true},
      {"ratio exactly 3", 60, 40.0, summary(2.0, 3.0, 1.0), false},
      {"cross-track 0: only the chi-square decides", 60, 40.0, summary(2.0, 4.0, 0.0), false},
      {"cross-track infinite", 60, 40.0, summary(2.0, kInfinity, 1.0), false},
      {"NaN chi-square, good ratio", 60, 40.0, summary(std::nan(""), 1.0, 1.0), false},
  };
  for (const Case& c : cases) {
    std::vector<double> days(c.n);
    for (std::size_t i = 0; i < c.n; ++i) days[i] = c.arc_days * static_cast<double>(i) / static_cast<double>(c.n - 1);
    EXPECT_EQ(auto_escalation_wanted(AutoEscalationConfig{}, at_days(days), c.six), c.escalates) << c.name;
  }
  // NaN epochs are skipped when the arc is measured.
  auto observations = at_days({0, 10, 40});
  observations[1].epoch.mjd = std::nan("");
  const AutoEscalationConfig three{.reduced_chi2 = 10.0, .at_ct_ratio = 3.0, .min_arc_days = 30.0, .min_n_obs = 3};
  EXPECT_TRUE(auto_escalation_wanted(three, observations, summary(11.0)));
}

TEST(NonGravEscalation, ChoiceBetweenSixAndNine) {
  struct Case {
    const char* name;
    ResidualSummary six, nine;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"equal chi-squares", summary(4.0), summary(4.0), true},
      {"worse chi-square, no ratios", summary(4.0), summary(4.5), false},
      {"worse chi-square, better ratio", summary(4.0, 4.0, 1.0), summary(4.5, 2.0, 1.0), true},
      {"worse chi-square, equal ratio", summary(4.0, 4.0, 1.0), summary(4.5, 1.0, 4.0), true},
      {"worse chi-square, worse ratio", summary(4.0, 2.0, 1.0), summary(4.5, 4.0, 1.0), false},
      {"better chi-square, worse ratio", summary(4.0, 2.0, 1.0), summary(3.0, 4.0, 1.0), true},
      {"ratio of nine undefined", summary(4.0, 4.0, 1.0), summary(4.5, 2.0, 0.0), false},
      {"NaN chi-square of nine", summary(4.0), summary(std::nan("")), false},
  };
  for (const Case& c : cases) EXPECT_EQ(nine_parameters_kept(c.six, c.nine), c.kept) << c.name;
}

TEST(NonGravEscalation, RejectionsBeyondNoise) {
  // 120 observations: the adaptive base 9.21 explains mu = 1.2 rejections,
  // bound 5.49; CMC2003's 8.0 explains mu = 2.2, bound 7.65.
  const RejectionConfig adaptive{};
  const RejectionConfig cmc{RejectionConfig::Cmc2003{}};
  const RejectionConfig off{RejectionConfig::Disabled{}};
  struct Case {
    const RejectionConfig* rule;
    std::uint64_t rejected;
    bool beyond;
  };
  const Case cases[] = {{&adaptive, 5, false}, {&adaptive, 6, true}, {&adaptive, 41, true},
                        {&cmc, 7, false},      {&cmc, 8, true},      {&off, 120, false}};
  for (const Case& c : cases) {
    ResidualSummary six = summary(1.0);
    six.num_obs = 120;
    six.num_rejected = c.rejected;
    EXPECT_EQ(rejections_beyond_noise(six, *c.rule), c.beyond) << c.rejected;
  }
}

// Rows of the given chi-squares, `per_night` to a night (an hour apart) on
// consecutive nights.
std::vector<ResidualRow> rows_with_chi2(std::vector<std::pair<std::size_t, double>> runs, std::size_t per_night = 1) {
  std::vector<ResidualRow> rows;
  for (const auto& [count, chi2] : runs)
    for (std::size_t i = 0; i < count; ++i) {
      ResidualRow row;
      row.chi2 = chi2;
      row.obs_epoch = 60000.0 + static_cast<double>(rows.size() / per_night) +
                      static_cast<double>(rows.size() % per_night) / 24.0;
      rows.push_back(row);
    }
  return rows;
}

TEST(NonGravEscalation, RejectionsThatTheirNightContradicts) {
  // Tracklets of residual pairs (arcseconds) with 0.3" weights; a missing
  // force moves a night's observations alike, an outlier alone.
  struct Obs {
    double day, ra, dec;
    bool rejected;
  };
  struct Case {
    const char* name;
    std::vector<Obs> night;
    std::uint64_t explainable;
  };
  const Case cases[] = {
      {"an outlier among kept neighbours", {{0.0, 0.1, 0.0, false}, {0.02, 0.2, -0.1, false},
                                            {0.04, 6.0, 4.0, true}, {0.06, -0.1, 0.1, false}}, 0},
      {"a whole tracklet moved", {{0.0, 3.0, 2.0, true}, {0.02, 3.1, 2.1, true}, {0.04, 2.9, 2.0, true}}, 3},
      {"moved alike, one just beyond the rule", {{0.0, 0.6, 0.5, false}, {0.02, 0.9, 0.7, true},
                                                 {0.04, 0.7, 0.4, false}}, 1},
      {"the kept neighbour is another night", {{0.0, 0.0, 0.0, false}, {0.6, 6.0, 4.0, true}}, 1},
  };
  const double w = 1.0 / std::pow(0.3 / 206264.80624709636, 2);
  for (const Case& c : cases) {
    std::vector<ResidualRow> rows;
    for (const Obs& o : c.night) {
      ResidualRow row;
      row.obs_epoch = 60000.0 + o.day;
      row.ra_residual = o.ra;
      row.dec_residual = o.dec;
      row.selected = !o.rejected;
      rows.push_back(row);
    }
    const std::vector<WeightMatrix> weights(rows.size(), WeightMatrix{w, 0.0, 0.0, w});
    EXPECT_EQ(rejections_a_force_could_explain(rows, weights), c.explainable) << c.name;
    // Without a weight per row every rejection counts.
    std::uint64_t rejected = 0;
    for (const Obs& o : c.night) rejected += o.rejected ? 1 : 0;
    EXPECT_EQ(rejections_a_force_could_explain(rows, {}), rejected) << c.name;
  }
}

TEST(NonGravEscalation, NineParametersExplainTheRejections) {
  struct Case {
    const char* name;
    std::vector<ResidualRow> six, nine;
    bool explained;
  };
  const Case cases[] = {
      {"a force the six could not follow", rows_with_chi2({{40, 30.0}, {80, 1.0}}), rows_with_chi2({{120, 1.0}}),
       true},
      {"outliers beyond either fit", rows_with_chi2({{10, 400.0}, {110, 1.0}}),
       rows_with_chi2({{10, 380.0}, {110, 1.0}}), false},
      {"fewer, but by what noise explains", rows_with_chi2({{6, 20.0}, {114, 1.0}}),
       rows_with_chi2({{1, 20.0}, {119, 1.0}}), false},
      {"fewer, but worse over all", rows_with_chi2({{20, 12.0}, {100, 1.0}}), rows_with_chi2({{120, 9.0}}),
       false},
      {"more non-finite values", rows_with_chi2({{40, 30.0}, {80, 1.0}}),
       rows_with_chi2({{1, std::nan("")}, {119, 1.0}}), false},
      // Tracklets of six: the first moved 6" (0.5" weights), absorbed by the
      // nine parameters at the arc's start.
      {"one night's tracklet", rows_with_chi2({{6, 144.0}, {114, 1.0}}, 6), rows_with_chi2({{120, 1.0}}, 6), false},
      {"the tracklets of two nights", rows_with_chi2({{12, 144.0}, {108, 1.0}}, 6), rows_with_chi2({{120, 1.0}}, 6),
       true},
      // The same tracklet with two rows of noise on the last night that the
      // nine parameters bend to as well: without the tracklet's night, no
      // more brought within the threshold than noise.
      {"one night's tracklet and noise elsewhere", rows_with_chi2({{6, 144.0}, {112, 1.0}, {2, 16.0}}, 6),
       rows_with_chi2({{120, 1.0}}, 6), false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(nine_parameters_explain_rejections(c.six, c.nine, RejectionConfig{}), c.explained) << c.name;
  EXPECT_FALSE(nine_parameters_explain_rejections(cases[0].six, cases[0].nine,
                                                  RejectionConfig{RejectionConfig::Disabled{}}));
}

TEST(NonGravEscalation, DefaultModel) {
  const NonGravModel m = default_non_grav_model();
  EXPECT_EQ(m.kind, NonGravModel::Kind::GModel);
  EXPECT_EQ((std::array<double, 5>{m.alpha, m.r0, m.m, m.n, m.k}), (std::array<double, 5>{1.0, 1.0, 2.0, 0.0, 0.0}));
  const double v = 9.999999999999998e-15;
  EXPECT_EQ(m.covariance, (std::array<double, 9>{v, 0, 0, 0, v, 0, 0, 0, v}));
  EXPECT_FALSE(m.dt);
  EXPECT_EQ((std::array<double, 3>{m.a1, m.a2, m.a3}), (std::array<double, 3>{0.0, 0.0, 0.0}));
}

// 60 observations over 40 days with a six-parameter reduced chi-square of 20:
// the automatic rule escalates.
struct EscalationScene {
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  RadarInputs radar;
  FitSeed seed = iod_seed(20.0);
  Orbits seed_orbit = cartesian_orbit("iod", 2.0);
  OdConfig config;
  OdConfig fit_config;
  ODResult six;

  explicit EscalationScene(SolveForParams policy) {
    std::vector<double> days(60);
    for (std::size_t i = 0; i < days.size(); ++i) days[i] = 40.0 * static_cast<double>(i) / 59.0;
    observations = at_days(days);
    observers.resize(observations.size());
    config.solve_for = policy;
    config.force_model = ForceModelTier::Basic;
    fit_config = config;
    fit_config.solve_for = SolveForParams::StateOnly;
    fit_config.force_model = ForceModelTier::Standard;  // as a retry left it
    six = canned(cartesian_orbit("iod", 2.0), observations, fit_config, 20.0);
  }

  std::expected<EscalationOutcome, DetermineError> run(Script& script) {
    const auto stages = script.stages();
    const EscalationContext context{{seed, observations, observers, seed_orbit, stand_in_world(), radar, stages.fit},
                                    config, fit_config};
    return non_grav_escalation(six, context);
  }
};

TEST(NonGravEscalation, TheNineParameterFitAndItsSettings) {
  // From the six-parameter orbit with the default model, on the fit
  // configuration's tier and under the caller's rejection rule, whatever it is.
  const RejectionConfig rules[] = {RejectionConfig{}, RejectionConfig{RejectionConfig::Disabled{}},
                                   RejectionConfig{RejectionConfig::Cmc2003{}}};
  for (const RejectionConfig& rule : rules) {
    EscalationScene scene(SolveForParams::Auto);
    scene.config.rejection = scene.fit_config.rejection = rule;
    Script script;
    script.respond = [](std::size_t, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                        const OdConfig& config) -> std::expected<ODResult, OdError> {
      return canned(start, obs, config, 3.0);
    };
    const auto outcome = scene.run(script);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->n_params, 9u);
    ASSERT_EQ(script.calls.size(), 1u);
    const LoggedFit& call = script.calls[0];
    EXPECT_EQ(call.rejection, rule);
    EXPECT_EQ(call.force_model, ForceModelTier::Standard);  // the fit configuration's tier
    EXPECT_FALSE(call.scheduled);
    EXPECT_EQ(call.solve_for, SolveForParams::StateAndNonGrav);
    EXPECT_EQ(call.start_x, 2.5);  // the six-parameter orbit
    EXPECT_EQ(call.start_model, default_non_grav_model());
    EXPECT_EQ(outcome->result.solve_for_used, SolveForParams::StateAndNonGrav);
    EXPECT_EQ(outcome->result.residuals[0].chi2, 3.0);
  }
}

TEST(NonGravEscalation, FailuresByPolicy) {
  // A failed nine-parameter fit: the automatic policy keeps six parameters,
  // the explicit one names the stage and its error.
  for (const SolveForParams policy : {SolveForParams::Auto, SolveForParams::StateAndNonGrav}) {
    EscalationScene scene(policy);
    Script script;
    script.respond = [](std::size_t, const LoggedFit&, const Orbits&, std::span<const Observation>,
                        const OdConfig&) -> std::expected<ODResult, OdError> { return fails("stage"); };
    const auto outcome = scene.run(script);
    EXPECT_EQ(script.calls.size(), 1u);
    if (policy == SolveForParams::Auto) {
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->n_params, 6u);
      EXPECT_TRUE(same_summary(outcome->result.summary, scene.six.summary));
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error().message(),
                "explicit StateAndNonGrav fit could not recover non-gravitational parameters: N=9 non-gravitational "
                "refine failed (ephemeris generation failed: stage). Refusing to silently return a gravity-only "
                "state-only fit. Use SolveForParams::Auto to allow declining escalation, or supply a longer/denser "
                "arc.");
    }
  }
}


TEST(NonGravEscalation, KeepOrDecline) {
  // Nine parameters worse in both chi-square and ratio: the automatic choice
  // declines, the explicit one keeps them anyway.
  for (const SolveForParams policy : {SolveForParams::Auto, SolveForParams::StateAndNonGrav}) {
    EscalationScene scene(policy);
    scene.six.summary = summary(20.0, 2.0, 1.0);
    Script script;
    script.respond = [](std::size_t, const LoggedFit& call, const Orbits& start, std::span<const Observation> obs,
                        const OdConfig& config) -> std::expected<ODResult, OdError> {
      ODResult r = canned(start, obs, config, 1.0);
      if (call.solve_for == SolveForParams::StateAndNonGrav) r.summary = summary(25.0, 4.0, 1.0);
      return r;
    };
    const auto outcome = scene.run(script);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->n_params, policy == SolveForParams::Auto ? 6u : 9u);
    EXPECT_EQ(outcome->result.summary.reduced_chi2, policy == SolveForParams::Auto ? 20.0 : 25.0);
  }
  // The automatic rule not met, or the state only: no stage runs.
  for (const SolveForParams policy : {SolveForParams::Auto, SolveForParams::StateOnly}) {
    EscalationScene scene(policy);
    scene.six.summary = summary(policy == SolveForParams::Auto ? 2.0 : 50.0);
    Script script;
    const auto outcome = scene.run(script);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->n_params, 6u);
    EXPECT_TRUE(script.calls.empty());
  }
}

TEST(NonGravEscalation, RejectionsTheSixParametersLeftAreWhatNineMustExplain) {
  // A six-parameter fit whose kept observations fit well (reduced chi-square
  // 1) after its rejection took 20 of 60: the stages run; nine parameters
  // that fit all 60 are kept, nine that leave the same 20 beyond are not.
  struct Case {
    const char* name;
    double rejected_chi2_of_nine;
    std::uint64_t n_params;
  };
  const Case cases[] = {{"the rejected follow nine parameters", 1.0, 9}, {"outliers to either", 380.0, 6}};
  for (const Case& c : cases) {
    EscalationScene scene(SolveForParams::Auto);
    for (std::size_t i = 0; i < 20; ++i) {
      scene.six.residuals[3 * i].selected = false;
      scene.six.residuals[3 * i].chi2 = 400.0;
    }
    for (ResidualRow& row : scene.six.residuals)
      if (row.selected) row.chi2 = 1.0;
    scene.six.summary = summarize_residuals(scene.six.residuals, 6);
    ASSERT_LT(scene.six.summary.reduced_chi2, 10.0);
    Script script;
    const double outer = c.rejected_chi2_of_nine;
    script.respond = [outer](std::size_t, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                             const OdConfig& config) -> std::expected<ODResult, OdError> {
      ODResult r = canned(start, obs, config, 1.0);
      for (std::size_t i = 0; i < 20; ++i) r.residuals[3 * i].chi2 = outer;
      return r;
    };
    const auto outcome = scene.run(script);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_EQ(script.calls.size(), 1u) << c.name;
    EXPECT_EQ(outcome->n_params, c.n_params) << c.name;
    EXPECT_EQ(outcome->result.solve_for_used,
              c.n_params == 9 ? SolveForParams::StateAndNonGrav : SolveForParams::StateOnly)
        << c.name;
  }
  // As many rejections as noise makes: no stage.
  EscalationScene scene(SolveForParams::Auto);
  for (std::size_t i = 0; i < 3; ++i) scene.six.residuals[i].selected = false;
  scene.six.summary = summarize_residuals(scene.six.residuals, 6);
  scene.six.summary.reduced_chi2 = 1.0;
  Script script;
  ASSERT_TRUE(scene.run(script));
  EXPECT_TRUE(script.calls.empty());
}

TEST(NonGravEscalation, RejectionsBesideAnOrbitOfTwoNightsAreNoForce) {
  // A six-parameter fit that keeps the rows of two nights only (each of the
  // scene's rows is a night of its own): every other row is rejected, and
  // the rule makes no nine-parameter fit for them. From three nights kept on,
  // the same rejections call for it.
  for (const std::size_t nights : {std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{4}}) {
    EscalationScene scene(SolveForParams::Auto);
    for (std::size_t i = 0; i < scene.six.residuals.size(); ++i) {
      ResidualRow& row = scene.six.residuals[i];
      row.selected = i < nights;
      row.chi2 = row.selected ? 1.0 : 400.0;
    }
    scene.six.summary = summarize_residuals(scene.six.residuals, 6);
    scene.six.summary.reduced_chi2 = 1.0;
    Script script;
    ASSERT_TRUE(scene.run(script)) << nights;
    EXPECT_EQ(script.calls.size(), nights >= 3 ? 1u : 0u) << nights << " nights";
  }
}

}  // namespace
}  // namespace vornalis::non_grav_escalation_tests
