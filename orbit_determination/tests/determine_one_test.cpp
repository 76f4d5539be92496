// The determination of one object with its stages stood in for: canned
// initial orbits, fits and radar predictions let every branch of the pipeline
// be reached and its order of steps be seen. The fits on real data are
// checked from Python.
#include "vornalis/determine/determine_one.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "pipeline_stand_ins.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/determine/non_grav_escalation.hpp"
#include "vornalis/determine/outward_expansion_retry.hpp"
#include "vornalis/od/fitted_orbit_output.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis::determine_one_tests {
namespace {

using namespace pipeline_stand_ins;

const double kInfinity = std::numeric_limits<double>::infinity();

std::vector<ObservationRow> five_rows() {
  return {optical("a", 3), optical("b", 4), optical("c", 5), optical("d", 6), optical("e", 7)};
}

std::expected<DetermineResult, DetermineError> run(Script& script, DetermineInput input, const OdConfig& config,
                                                   const Orbits* supplied = nullptr) {
  const auto stages = script.stages();
  return determine_detail::determine_one(std::move(input), supplied, stand_in_world(), config, stages);
}

std::vector<std::pair<std::string, int>> rows_of(const ODResult& r) {
  std::vector<std::pair<std::string, int>> out;
  for (const ResidualRow& row : r.residuals) out.emplace_back(row.obs_id, row.rejection ? row.rejection->reason : -1);
  return out;
}

// Field by field, NaN equal to NaN.
bool same_summary(const ResidualSummary& a, const ResidualSummary& b) {
  static_assert(sizeof(ResidualSummary) == 144);
  return std::memcmp(&a, &b, sizeof a) == 0;
}

std::string message_of(const std::expected<DetermineResult, DetermineError>& outcome) {
  return outcome ? std::string("success") : outcome.error().message();
}

// ---------------------------------------------------------------------------
// The refusals, in the order the pipeline makes them.

TEST(DetermineOne, RefusalsComeInTheirOrder) {
  const std::string radar_only =
      "radar-only orbit determination is under-determined: 2 radar observation(s) but no optical astrometry.";
  struct Case {
    const char* name;
    DetermineInput input;
    std::string message_start;
  };
  auto bad_time = [](ObservationRow r) {
    r.obs_time = "not a time";
    return r;
  };
  RadarObservationRow bad_radar = radar(5, RadarObservable::Delay);
  bad_radar.obs_time = "yesterday";
  std::vector<Case> cases = {
      {"two radar rows only", {{}, {radar(4, RadarObservable::Delay), radar(5, RadarObservable::Doppler)}}, radar_only},
      {"a bad radar time before a bad optical time",
       {{bad_time(optical("a", 3))}, {bad_radar}},
       "observation conversion failed: time conversion failed for 'yesterday'"},
      {"a bad optical time before duplicates",
       {{optical("a", 3), optical("a", 4), bad_time(optical("b", 5))}, {}},
       "observation conversion failed: time conversion failed for 'not a time'"},
      {"duplicates a, b in the order of their first repeat",
       {{optical("b", 3), optical("a", 4), optical("b", 5), optical("a", 6), optical("a", 7)}, {}},
       "duplicate obs_ids: b, a"},
      {"no rows reach the initial orbit", {}, "IOD failed: "},
  };
  for (auto& c : cases) {
    Script script;
    script.iod = [] { return std::unexpected(IodError{IodError::TooFewObservations{0}}); };
    const auto outcome = run(script, std::move(c.input), state_only_about_the_sun());
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error().message().rfind(c.message_start, 0), 0u) << c.name << ": " << outcome.error().message();
    EXPECT_TRUE(script.calls.empty()) << c.name;
  }
  // The radar-only refusal comes before the origin policy too.
  Script script;
  OdConfig automatic = state_only_about_the_sun();
  automatic.origin.reset();
  const auto outcome =
      run(script, {{}, {radar(4, RadarObservable::Delay), radar(5, RadarObservable::Doppler)}}, automatic);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().code(), 6);
  EXPECT_EQ(script.iod_calls, 0);
}

TEST(DetermineOne, PathologicalInitialOrbitIsRefusedBeforeAnyFit) {
  Script script;
  script.iod = [] {
    IodSolution s = iod_solution();
    s.state.velocity = {0.0, 2.0, 0.0};  // hyperbolic far beyond e = 100
    return s;
  };
  const auto outcome = run(script, {five_rows(), {}}, state_only_about_the_sun());
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().message().find("eccentricity > 100"), std::string::npos) << outcome.error().message();
  EXPECT_TRUE(script.calls.empty());
}

// An initial orbit of every row that the gate refuses: the initial orbits
// of the rows without one night, night by night, until the gate accepts one
// (here the third asked, without the second night); the fit runs from it and
// reports it as its seed. Where every fit from it fails, the refusal is the
// error; about the Earth the refusal stands at once.
TEST(DetermineOne, ARefusedInitialOrbitGivesWayToOneWithoutANight) {
  struct Case {
    const char* name;
    Origin origin;
    bool fits_fail;
    int iod_calls;
    bool answered;
  };
  const Case cases[] = {
      {"accepted without the second night", Origin::Sun, false, 3, true},
      // and then the five again, one for each fit of the start without a night
      {"every fit from it failing", Origin::Sun, true, 8, false},
      {"about the Earth", Origin::Earth, false, 1, false},
  };
  for (const Case& c : cases) {
    Script script;
    script.iod = [&script] {
      IodSolution s = iod_solution(kJ2000Mjd + static_cast<double>(script.iod_calls));
      if (script.iod_calls < 3) s.state.velocity = {0.0, 2.0, 0.0};  // hyperbolic far beyond e = 100
      return s;
    };
    if (c.fits_fail) {
      script.respond = [](std::size_t, const LoggedFit&, const Orbits&, std::span<const Observation>,
                          const OdConfig&) { return fails("fit"); };
    }
    OdConfig config = state_only_about_the_sun();
    config.origin = c.origin;
    const auto outcome = run(script, {five_rows(), {}}, config);
    EXPECT_EQ(script.iod_calls, c.iod_calls) << c.name;
    ASSERT_EQ(outcome.has_value(), c.answered) << c.name << ": " << message_of(outcome);
    if (!outcome) {
      EXPECT_NE(outcome.error().message().find("eccentricity > 100"), std::string::npos) << c.name;
      continue;
    }
    ASSERT_FALSE(script.calls.empty()) << c.name;
    EXPECT_EQ(script.calls[0].ids, (std::vector<std::string>{"a", "b", "c", "d", "e"})) << c.name;
    const auto* seed = std::get_if<FitSeed::Iod>(&outcome->seed.value);
    ASSERT_NE(seed, nullptr) << c.name;
    EXPECT_EQ(seed->solution.state.epoch.mjd, kJ2000Mjd + 3.0) << c.name;
  }
}

// ---------------------------------------------------------------------------
// Seeds, the pre-fit and the retry of the all-at-once fit.

TEST(DetermineOne, ObservationsAreFittedInTimeOrderTiesInInputOrder) {
  Script script;
  // Two measurements at one epoch (the second a little further east: one
  // measurement given twice would be refused).
  ObservationRow t2 = optical("t2", 5, 12);
  t2.ra += 1e-4;
  const std::vector<ObservationRow> rows = {optical("late", 7), optical("t1", 5, 12), optical("early", 3), t2,
                                            optical("mid", 4)};
  const auto outcome = run(script, {rows, {}}, state_only_about_the_sun());
  ASSERT_TRUE(outcome) << message_of(outcome);
  ASSERT_EQ(script.calls.size(), 1u);
  EXPECT_EQ(script.calls[0].ids, (std::vector<std::string>{"early", "mid", "t1", "t2", "late"}));
  EXPECT_FALSE(script.calls[0].scheduled);
  EXPECT_EQ(script.calls[0].solve_for, SolveForParams::StateOnly);
  EXPECT_TRUE(std::holds_alternative<FitSeed::Iod>(outcome->seed.value));
}

TEST(DetermineOne, InitialOrbitSeedIsBarycentricWithTheFixedCovariance) {
  Script script;
  script.iod = [] {
    IodSolution s = iod_solution();
    s.state.origin = Origin::Sun;
    return s;
  };
  std::optional<OrbitState> start;
  std::string start_id;
  script.respond = [&](std::size_t, const LoggedFit&, const Orbits& orbit, std::span<const Observation> obs,
                       const OdConfig& config) -> std::expected<ODResult, OdError> {
    start = orbit.states()[0];
    start_id = orbit.ids()[0];
    return canned(orbit, obs, config, 1.0);
  };
  const auto outcome = run(script, {five_rows(), {}}, state_only_about_the_sun());
  ASSERT_TRUE(outcome) << message_of(outcome);
  ASSERT_TRUE(start);
  const IodSolution iod = iod_solution();
  const auto sun = body_state(stand_in_world().spk(), Origin::Sun, Origin::SolarSystemBarycenter, iod.state.epoch, Frame::ICRF);
  ASSERT_TRUE(sun);
  EXPECT_EQ(start_id, "iod");
  EXPECT_EQ(start->origin, Origin::SolarSystemBarycenter);
  EXPECT_EQ(start->representation, Representation::Cartesian);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(start->elements[k], iod.state.position[k] + sun->position[k]);
    EXPECT_EQ(start->elements[k + 3], iod.state.velocity[k] + sun->velocity[k]);
  }
  std::array<double, 36> expected{};
  for (std::size_t k = 0; k < 6; ++k) expected[k * 7] = k < 3 ? 1e-6 : 1e-10;
  EXPECT_EQ(start->covariance, expected);
  const auto* seed = std::get_if<FitSeed::Iod>(&outcome->seed.value);
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->solution.state.origin, Origin::Sun);
}

TEST(DetermineOne, SuppliedSeedIsFinalAndInitialSeedRetriesKeepingTheFirstError) {
  const Orbits supplied = cartesian_orbit("given", 2.0);
  {
    Script script;
    script.respond = [](std::size_t, const LoggedFit&, const Orbits&, std::span<const Observation>, const OdConfig&) {
      return fails("first");
    };
    const auto outcome = run(script, {five_rows(), {}}, state_only_about_the_sun(), &supplied);
    EXPECT_EQ(message_of(outcome), "differential correction failed: ephemeris generation failed: first");
    EXPECT_EQ(script.calls.size(), 1u);
    EXPECT_EQ(script.iod_calls, 0);
  }
  {
    // An initial orbit in the middle of the arc: ±15 days hold all five, so
    // the schedule is one stage; the retry fails too, and so do the fits of
    // every row from the initial orbits without one night each (five nights):
    // the first error stays.
    Script script;
    script.respond = [](std::size_t n, const LoggedFit&, const Orbits&, std::span<const Observation>,
                        const OdConfig&) { return fails(n == 0 ? "first" : "second"); };
    OdConfig config = state_only_about_the_sun();
    config.auto_force_model = true;
    config.force_model = ForceModelTier::Basic;
    const auto outcome = run(script, {five_rows(), {}}, config);
    EXPECT_EQ(message_of(outcome), "differential correction failed: ephemeris generation failed: first");
    ASSERT_EQ(script.calls.size(), 7u);
    EXPECT_FALSE(script.calls[0].scheduled);
    EXPECT_TRUE(script.calls[1].scheduled);
    EXPECT_EQ(script.calls[1].force_model, ForceModelTier::Standard);  // raised for the retry
    for (std::size_t k = 2; k < script.calls.size(); ++k) EXPECT_FALSE(script.calls[k].scheduled);
  }
  {
    Script script;  // the retry succeeds: its result is kept
    script.respond = [](std::size_t n, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                        const OdConfig& config) -> std::expected<ODResult, OdError> {
      if (n == 0) return fails("first");
      return canned(start, obs, config, 2.0);
    };
    const auto outcome = run(script, {five_rows(), {}}, state_only_about_the_sun());
    ASSERT_TRUE(outcome) << message_of(outcome);
    EXPECT_EQ(outcome->od_result.residuals[0].chi2, 2.0);
    EXPECT_EQ(script.calls[1].force_model, OdConfig{}.force_model);  // no automatic tier: unchanged
  }
}

// An initial orbit with a rival (another Gauss root that fitted as well): both
// are fitted and the fit with fewer rejections, then the smaller chi-square
// over all rows, is kept; the primary on a tie. The rival answers a failed
// primary fit before any retry.
TEST(DetermineOne, RivalInitialOrbitIsFittedAndTheBetterFitKept) {
  struct Fit {
    bool fails;
    double chi2;
    std::size_t rejected;
  };
  struct Case {
    Fit primary, rival;
    double kept_x;  // the kept fit's start x (primary 2.0, rival 3.0) plus 0.5
  };
  const Case cases[] = {
      {{false, 1.0, 1}, {false, 1.5, 0}, 3.5},  // fewer rejections win over a larger chi-square
      {{false, 1.0, 0}, {false, 0.5, 1}, 2.5},
      {{false, 1.0, 0}, {false, 0.9, 0}, 3.5},  // as many: the smaller chi-square
      {{false, 1.0, 0}, {false, 1.0, 0}, 2.5},  // a tie keeps the primary
      {{true, 0.0, 0}, {false, 4.0, 2}, 3.5},
      {{false, 1.0, 0}, {true, 0.0, 0}, 2.5},
  };
  for (const Case& c : cases) {
    Script script;
    script.iod = [] {
      IodSolution s = iod_solution();
      CartesianState<double> rival = s.state;
      rival.position[0] = 3.0;
      s.rival = rival;
      return s;
    };
    script.respond = [&c](std::size_t n, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                          const OdConfig& config) -> std::expected<ODResult, OdError> {
      const Fit& f = start.states()[0].elements[0] == 2.0 ? c.primary : c.rival;
      if (f.fails) return fails("fit " + std::to_string(n));
      ODResult r = canned(start, obs, config, f.chi2);
      for (std::size_t k = 0; k < f.rejected; ++k) r.residuals[k].selected = false;
      r.summary = summarize_residuals(r.residuals, 6);
      return r;
    };
    const auto outcome = run(script, {five_rows(), {}}, state_only_about_the_sun());
    ASSERT_TRUE(outcome) << message_of(outcome);
    ASSERT_EQ(script.calls.size(), 2u);
    EXPECT_EQ(script.calls[0].start_x, 2.0);
    EXPECT_EQ(script.calls[1].start_x, 3.0);
    EXPECT_FALSE(script.calls[1].scheduled);
    EXPECT_EQ(outcome->od_result.orbit.states()[0].elements[0], c.kept_x) << c.primary.chi2 << " " << c.rival.chi2;
  }
}

TEST(DetermineOne, FailedOpticalPreFitLeavesTheSeedForTheFitWithRadar) {
  const Orbits supplied = cartesian_orbit("given", 2.0);
  for (const bool prefit_fails : {true, false}) {
    Script script;
    script.respond = [prefit_fails](std::size_t, const LoggedFit& call, const Orbits& start,
                                    std::span<const Observation> obs,
                                    const OdConfig& config) -> std::expected<ODResult, OdError> {
      if (call.radar == 0 && prefit_fails) return fails("optical only");
      return canned(start, obs, config, 1.0);
    };
    const auto outcome = run(script, {five_rows(), {radar(4, RadarObservable::Delay)}}, state_only_about_the_sun(), &supplied);
    ASSERT_TRUE(outcome) << message_of(outcome);
    ASSERT_EQ(script.calls.size(), 2u);
    EXPECT_EQ(script.calls[0].radar, 0u);
    EXPECT_EQ(script.calls[1].radar, 1u);
    // The all-at-once fit starts from the seed, or from the pre-fit's orbit.
    EXPECT_EQ(script.calls[1].start_x, prefit_fails ? 2.0 : 2.5);
  }
}

// ---------------------------------------------------------------------------
// Assembly.

TEST(DetermineOne, SetAsideAndRadarRowsJoinInTheirOrderThenSortByEpoch) {
  Script script;
  const std::vector<ObservationRow> rows = {optical("occ", 3, 6, "500", "OCC"), optical("a", 4),
                                            optical("x", 6, 0, "XXX"),         optical("rad", 5, 0, "500", "rad"),
                                            optical("b", 5),                   optical("c", 6),
                                            optical("d", 7)};
  DetermineInput input{rows, {radar(4, RadarObservable::Delay), radar(6, RadarObservable::Doppler)}};
  const Orbits supplied = cartesian_orbit("given", 2.0);
  const auto outcome = run(script, std::move(input), state_only_about_the_sun(), &supplied);
  ASSERT_TRUE(outcome) << message_of(outcome);
  const std::string delay_id = "433_-14_-14_2000-01-04T06:00:00Z_delay";
  const std::string doppler_id = "433_-14_-14_2000-01-06T06:00:00Z_doppler";
  // Appended 6, 7, radar, 8, then sorted stably by epoch: the fit's rows
  // first among equal epochs (b before rad, c before x).
  EXPECT_EQ(rows_of(outcome->od_result),
            (std::vector<std::pair<std::string, int>>{
                {"occ", 8}, {"a", -1}, {delay_id, -1}, {"b", -1}, {"rad", 7}, {"c", -1}, {"x", 6}, {doppler_id, -1}, {"d", -1}}));
  EXPECT_EQ(outcome->unsupported_codes, (std::vector<std::string>{"XXX"}));
  EXPECT_TRUE(same_summary(outcome->od_result.summary, summarize_residuals(outcome->od_result.residuals, 6)));
  EXPECT_EQ(outcome->od_result.summary.num_obs, 9u);
  ASSERT_TRUE(outcome->od_result.residuals[2].radar);
  EXPECT_TRUE(std::holds_alternative<FitSeed::Supplied>(outcome->seed.value));
}

TEST(DetermineOne, NothingAppendedKeepsTheFitsOwnRowsAndSummary) {
  Script script;
  ResidualSummary marker;
  marker.chi2 = 123.0;  // no summary the rows could give
  script.respond = [&](std::size_t, const LoggedFit&, const Orbits& start, std::span<const Observation> obs,
                       const OdConfig& config) -> std::expected<ODResult, OdError> {
    ODResult r = canned(start, obs, config, 1.0);
    std::swap(r.residuals.front(), r.residuals.back());  // not in time order: must stay so
    r.summary = marker;
    return r;
  };
  const auto outcome = run(script, {five_rows(), {}}, state_only_about_the_sun());
  ASSERT_TRUE(outcome) << message_of(outcome);
  EXPECT_TRUE(same_summary(outcome->od_result.summary, marker));
  EXPECT_EQ(outcome->od_result.residuals.front().obs_id, "e");
}

TEST(DetermineOne, OtherRepresentationsAreAppliedOnceAtTheEnd) {
  // The stood-in fit refuses, as the real one does, a start that is not
  // Cartesian, so a refit from a Keplerian result would fail.
  for (const SolveForParams solve_for : {SolveForParams::StateOnly, SolveForParams::StateAndNonGrav}) {
    auto respond = [](std::size_t, const LoggedFit& call, const Orbits& start, std::span<const Observation> obs,
                      const OdConfig& config) -> std::expected<ODResult, OdError> {
      if (start.states()[0].representation != Representation::Cartesian) return std::unexpected(OdError{OdError::NotCartesian{}});
      EXPECT_EQ(call.output, Representation::Cartesian);
      return canned(start, obs, config, 1.0);
    };
    const Orbits supplied = cartesian_orbit("given", 2.0);
    DetermineInput input{five_rows(), {radar(4, RadarObservable::Delay)}};
    OdConfig config = state_only_about_the_sun();
    config.solve_for = solve_for;
    Script cartesian_script, keplerian_script;
    cartesian_script.respond = keplerian_script.respond = respond;
    const auto cartesian = run(cartesian_script, input, config, &supplied);
    config.output_representation = Representation::Keplerian;
    const auto keplerian = run(keplerian_script, input, config, &supplied);
    ASSERT_TRUE(cartesian) << message_of(cartesian);
    ASSERT_TRUE(keplerian) << message_of(keplerian);
    const auto expected = output_orbit_transform(cartesian->od_result, Representation::Keplerian, stand_in_world().gm_table());
    ASSERT_TRUE(expected);
    EXPECT_EQ(keplerian->od_result.orbit.states()[0], expected->orbit.states()[0]);
    EXPECT_EQ(keplerian->od_result.covariance, expected->covariance);
    EXPECT_EQ(keplerian->od_result.residuals.size(), cartesian->od_result.residuals.size());
  }
}

// Through the whole determination: three groups of three rows, the initial
// orbit from the first group, which no orbit of the others fits. The answer
// is the fit of the other two groups, from the initial orbit of the rows the
// first expansion left out, and the determination reports that initial orbit
// as its seed, not the first.
TEST(DetermineOne, TheSeedReportedIsTheInitialOrbitOfTheKeptFit) {
  const std::vector<ObservationRow> rows = {optical("o0", 3, 0), optical("o1", 3, 1), optical("o2", 3, 2),
                                            optical("o3", 5, 0), optical("o4", 5, 1), optical("o5", 5, 2),
                                            optical("o6", 7, 0), optical("o7", 7, 1), optical("o8", 7, 2)};
  const auto group = [](const std::string& id) { return (id[1] - '0') / 3; };
  const double first_epoch = kJ2000Mjd + 2.0, second_epoch = kJ2000Mjd + 4.0;
  Script script;
  script.iod = [&] {
    // Index lists among the rows each call is given: the first group of all
    // rows, then the first group of the six left out.
    IodSolution s = iod_solution(script.iod_calls == 1 ? first_epoch : second_epoch);
    if (script.iod_calls > 1) s.state.position[0] = 3.0;
    s.subset = std::vector<std::uint64_t>{0, 1, 2};
    s.apparitions = std::vector<std::vector<std::uint64_t>>{{0, 1, 2}};
    return s;
  };
  script.respond = [&](std::size_t, const LoggedFit& call, const Orbits& start, std::span<const Observation> obs,
                       const OdConfig& config) -> std::expected<ODResult, OdError> {
    ODResult r = canned(start, obs, config, 1.0);
    if (!call.scheduled) {
      r.acceptability.reduced_chi2_ok = false;
      return r;
    }
    // A scheduled fit keeps the groups that fit with its first stage's: the
    // moved first group alone from the first initial orbit, the other two
    // from the second (its x beyond 2.5 AU).
    const bool first_moved = call.start_x < 2.5;
    for (ResidualRow& row : r.residuals) {
      if ((group(row.obs_id) == 0) == first_moved) continue;
      row.selected = false;
      RejectionRecord record;
      record.reason = static_cast<std::uint8_t>(RejectionReason::OutsideArc);
      row.rejection = record;
    }
    r.summary = summarize_residuals(r.residuals, 6);
    return r;
  };
  const auto outcome = run(script, {rows, {}}, state_only_about_the_sun());
  ASSERT_TRUE(outcome) << message_of(outcome);
  EXPECT_EQ(script.iod_calls, 2);
  std::vector<std::string> kept;
  for (const ResidualRow& row : outcome->od_result.residuals)
    if (row.selected) kept.push_back(row.obs_id);
  EXPECT_EQ(kept, (std::vector<std::string>{"o3", "o4", "o5", "o6", "o7", "o8"}));
  const auto* seed = std::get_if<FitSeed::Iod>(&outcome->seed.value);
  ASSERT_NE(seed, nullptr);
  EXPECT_EQ(seed->solution.state.epoch.mjd, second_epoch);
}

TEST(DetermineOne, FailedSixParameterFitHandsItsStartToNine) {
  // A supplied orbit whose six-parameter fit fails (as every row beyond the
  // rejection of a comet's gravity-only orbit does): the nine-parameter fit
  // starts from that orbit with A1..A3 at 0 when nine parameters are asked
  // for, or chosen on a long, well-observed arc; its failure is named.
  const Orbits supplied = cartesian_orbit("given", 2.0);
  const OdConfig state_only = state_only_about_the_sun();
  OdConfig explicit_nine = state_only;
  explicit_nine.solve_for = SolveForParams::StateAndNonGrav;
  OdConfig automatic = explicit_nine;
  automatic.solve_for = SolveForParams::Auto;
  automatic.auto_escalation = {.reduced_chi2 = 10.0, .at_ct_ratio = 3.0, .min_arc_days = 1.0, .min_n_obs = 3};
  OdConfig automatic_short = automatic;
  automatic_short.auto_escalation = AutoEscalationConfig{};  // five rows over four days
  const std::string six_failed = "differential correction failed: no observations with valid Jacobians and STMs";
  struct Case {
    const char* name;
    const OdConfig* config;
    OdError six_error;
    bool nine_fails;
    std::size_t calls;
    std::string outcome;  // "nine" or the message
  };
  const OdError no_rows{OdError::NoValidObservations{}};
  const std::vector<Case> cases = {
      {"explicit", &explicit_nine, no_rows, false, 2, "nine"},
      {"explicit, nine fails too", &explicit_nine, no_rows, true, 2,
       "explicit StateAndNonGrav fit could not recover non-gravitational parameters: N=9 non-gravitational refine "
       "from the start orbit (the 6-parameter fit failed) failed (ephemeris generation failed: nine). Refusing to "
       "silently return a gravity-only state-only fit. Use SolveForParams::Auto to allow declining escalation, or "
       "supply a longer/denser arc."},
      {"explicit, input refused", &explicit_nine, OdError{OdError::NotCartesian{}}, false, 1,
       "differential correction failed: initial orbit must be Cartesian"},
      {"automatic, long arc", &automatic, no_rows, false, 2, "nine"},
      {"automatic, nine fails too", &automatic, no_rows, true, 2, six_failed},
      {"automatic, short arc", &automatic_short, no_rows, false, 1, six_failed},
      {"state only", &state_only, no_rows, false, 1, six_failed},
  };
  for (const Case& c : cases) {
    Script script;
    script.respond = [&c](std::size_t, const LoggedFit& call, const Orbits& start, std::span<const Observation> obs,
                          const OdConfig& config) -> std::expected<ODResult, OdError> {
      if (call.solve_for != SolveForParams::StateAndNonGrav) return std::unexpected(c.six_error);
      if (c.nine_fails) return fails("nine");
      return canned(start, obs, config, 1.0);
    };
    const auto outcome = run(script, {five_rows(), {}}, *c.config, &supplied);
    EXPECT_EQ(script.calls.size(), c.calls) << c.name;
    if (script.calls.size() == 2) {
      EXPECT_EQ(script.calls[1].start_x, 2.0) << c.name;  // the supplied orbit
      EXPECT_EQ(script.calls[1].start_model, default_non_grav_model()) << c.name;
    }
    if (c.outcome == "nine") {
      ASSERT_TRUE(outcome) << c.name << ": " << message_of(outcome);
      EXPECT_EQ(outcome->od_result.solve_for_used, SolveForParams::StateAndNonGrav) << c.name;
      EXPECT_TRUE(outcome->od_result.orbit.non_grav()[0].has_value()) << c.name;
    } else {
      EXPECT_EQ(message_of(outcome), c.outcome) << c.name;
    }
  }
}

TEST(DetermineOne, FailedAutomaticEscalationStillAssemblesEveryRow) {
  // Under the automatic policy a failed escalation stage keeps the
  // six-parameter result; it must still carry the set-aside and radar rows.
  const std::vector<ObservationRow> rows = {optical("a", 3), optical("x", 4, 0, "XXX"), optical("b", 5),
                                            optical("c", 6), optical("d", 7)};
  const DetermineInput input{rows, {radar(4, RadarObservable::Delay), radar(6, RadarObservable::Doppler)}};
  const Orbits supplied = cartesian_orbit("given", 2.0);
  OdConfig automatic = state_only_about_the_sun();
  automatic.solve_for = SolveForParams::Auto;
  automatic.auto_escalation = {.reduced_chi2 = 10.0, .at_ct_ratio = 3.0, .min_arc_days = 1.0, .min_n_obs = 3};
  Script escalating;
  escalating.respond = [](std::size_t, const LoggedFit& call, const Orbits& start, std::span<const Observation> obs,
                          const OdConfig& config) -> std::expected<ODResult, OdError> {
    if (call.solve_for == SolveForParams::StateAndNonGrav) return fails("escalation stage");
    return canned(start, obs, config, 50.0);
  };
  const auto escalated = run(escalating, input, automatic, &supplied);
  Script plain;
  plain.respond = escalating.respond;
  OdConfig state_only = automatic;
  state_only.solve_for = SolveForParams::StateOnly;
  const auto reference = run(plain, input, state_only, &supplied);
  ASSERT_TRUE(escalated) << message_of(escalated);
  ASSERT_TRUE(reference) << message_of(reference);
  EXPECT_TRUE(std::any_of(escalating.calls.begin(), escalating.calls.end(),
                          [](const LoggedFit& c) { return c.solve_for == SolveForParams::StateAndNonGrav; }));
  EXPECT_EQ(rows_of(escalated->od_result), rows_of(reference->od_result));
  EXPECT_EQ(escalated->od_result.residuals.size(), 7u);
  EXPECT_TRUE(same_summary(escalated->od_result.summary, reference->od_result.summary));
  EXPECT_EQ(escalated->unsupported_codes, (std::vector<std::string>{"XXX"}));
}

// ---------------------------------------------------------------------------
// The automatic origin.

struct OriginCase {
  const char* name;
  std::function<std::expected<ODResult, OdError>(const Orbits&, std::span<const Observation>, const OdConfig&)> sun,
      earth;
  bool earth_run;
  std::string outcome;  // "sun", "earth" or an error message
};

ODResult with_chi2(ODResult r, double reduced, std::vector<double> chi2) {
  r.acceptability.reduced_chi2_value = reduced;
  for (std::size_t i = 0; i < chi2.size() && i < r.residuals.size(); ++i) r.residuals[i].chi2 = chi2[i];
  return r;
}

TEST(DetermineAutoOrigin, Cases) {
  auto fit = [](double reduced, std::vector<double> chi2) {
    return [reduced, chi2](const Orbits& start, std::span<const Observation> obs,
                           const OdConfig& config) -> std::expected<ODResult, OdError> {
      return with_chi2(canned(start, obs, config, 1.0), reduced, chi2);
    };
  };
  auto failing = [](std::string text) {
    return [text](const Orbits&, std::span<const Observation>, const OdConfig&) { return fails(text); };
  };
  auto outside_arc = [](const Orbits& start, std::span<const Observation> obs,
                        const OdConfig& config) -> std::expected<ODResult, OdError> {
    ODResult r = canned(start, obs, config, 1.0);
    r.residuals[2].rejection = RejectionRecord{};
    r.residuals[2].rejection->reason = 9;
    return r;
  };
  // The last `outside` rows set aside with a stage left out, every row's
  // chi-square given, and the verdict on the rows kept.
  auto stages_left_out = [](std::size_t outside, std::vector<double> chi2, bool kept_fit) {
    return [=](const Orbits& start, std::span<const Observation> obs,
               const OdConfig& config) -> std::expected<ODResult, OdError> {
      ODResult r = with_chi2(canned(start, obs, config, 1.0), 1.0, chi2);
      for (std::size_t k = r.residuals.size() - outside; k < r.residuals.size(); ++k) {
        r.residuals[k].selected = false;
        r.residuals[k].rejection = RejectionRecord{};
        r.residuals[k].rejection->reason = 9;
      }
      r.summary = summarize_residuals(r.residuals, 6);
      r.acceptability.reduced_chi2_ok = kept_fit;
      return r;
    };
  };
  const std::vector<double> moved_far = {1, 1, 1, 1, 1e9}, moved_near = {1, 1, 1, 1, 1e9 - 1e3};
  const std::vector<OriginCase> cases = {
      {"100.0 exactly: no Earth run", fit(100.0, {}), fit(1.0, {0, 0, 0, 0, 0}), false, "sun"},
      {"both keep rows that fit: the Sun keeping more wins over a smaller Earth sum",
       stages_left_out(1, moved_far, true), stages_left_out(3, moved_near, true), true, "sun"},
      {"both keep rows that fit: the Earth keeping more wins over a larger sum",
       stages_left_out(3, moved_near, true), stages_left_out(1, moved_far, true), true, "earth"},
      {"the Sun's kept rows do not fit: the smaller Earth sum wins", stages_left_out(1, moved_far, false),
       stages_left_out(3, moved_near, true), true, "earth"},
      {"NaN passes: no Earth run", fit(std::nan(""), {}), fit(1.0, {0, 0, 0, 0, 0}), false, "sun"},
      {"100.5 with a failed Earth run", fit(100.5, {}), failing("earth"), true, "sun"},
      {"a reason-9 row makes an Earth run", outside_arc, fit(1.0, {0, 0, 0, 0, 0}), true, "earth"},
      {"both failed: the Sun's error", failing("sun"), failing("earth"), true,
       "differential correction failed: ephemeris generation failed: sun"},
      {"the Sun failed, the Earth did not", failing("sun"), fit(500.0, {}), true, "earth"},
      {"smaller Earth sum", fit(200.0, {2, 2, 2, 2, 2}), fit(1.0, {1, 1, 1, 1, 1}), true, "earth"},
      {"equal sums: the Sun", fit(200.0, {2, 2, 2, 2, 2}), fit(1.0, {1, 3, 2, 2, 2}), true, "sun"},
      {"one infinite Sun chi-square: the Earth wins with a larger sum",
       fit(200.0, {kInfinity, 1, 1, 1, 1}), fit(1.0, {9, 9, 9, 9, 9}), true, "earth"},
      {"a NaN Earth chi-square against none", fit(200.0, {5, 5, 5, 5, 5}), fit(1.0, {std::nan(""), 0, 0, 0, 0}), true,
       "sun"},
  };
  for (const OriginCase& c : cases) {
    Script script;
    script.respond = [&c](std::size_t, const LoggedFit& call, const Orbits& start, std::span<const Observation> obs,
                          const OdConfig& config) {
      auto r = call.origin == Origin::Earth ? c.earth(start, obs, config) : c.sun(start, obs, config);
      if (r) r->iterations = call.origin == Origin::Earth ? 2 : 1;  // tells the two fits apart
      return r;
    };
    OdConfig automatic = state_only_about_the_sun();
    automatic.origin.reset();
    const Orbits supplied = cartesian_orbit("given", 2.0);
    const auto outcome = run(script, {five_rows(), {}}, automatic, &supplied);
    const bool earth_ran = std::any_of(script.calls.begin(), script.calls.end(),
                                       [](const LoggedFit& f) { return f.origin == Origin::Earth; });
    EXPECT_EQ(earth_ran, c.earth_run) << c.name;
    ASSERT_EQ(script.calls.front().origin, Origin::Sun) << c.name;
    if (!outcome) {
      EXPECT_EQ(outcome.error().message(), c.outcome) << c.name;
      continue;
    }
    const bool is_sun = outcome->od_result.iterations == 1;
    EXPECT_EQ(is_sun ? "sun" : "earth", c.outcome) << c.name;
  }
}

TEST(DetermineAutoOrigin, NoCommonObservationsGoToTheSun) {
  Script script;
  script.respond = [](std::size_t, const LoggedFit& call, const Orbits& start, std::span<const Observation> obs,
                      const OdConfig& config) -> std::expected<ODResult, OdError> {
    ODResult r = canned(start, obs, config, call.origin == Origin::Earth ? 0.0 : 5.0);
    r.acceptability.reduced_chi2_value = call.origin == Origin::Earth ? 1.0 : 300.0;
    if (call.origin == Origin::Earth)
      for (ResidualRow& row : r.residuals) row.obs_id += "-earth";
    return r;
  };
  OdConfig automatic = state_only_about_the_sun();
  automatic.origin.reset();
  const Orbits supplied = cartesian_orbit("given", 2.0);
  const auto outcome = run(script, {five_rows(), {}}, automatic, &supplied);
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->od_result.acceptability.reduced_chi2_value, 300.0);
}

}  // namespace
}  // namespace vornalis::determine_one_tests
