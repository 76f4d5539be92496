// The second chance of a fit that failed from an initial orbit, and the
// search for the largest set of stages that fit one orbit together, with the
// fits and initial orbits stood in for: which stages are tried, which
// initial orbits are asked of which rows, and which answer is kept.
#include "vornalis/determine/outward_expansion_retry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "pipeline_stand_ins.hpp"
#include "vornalis/determine/night_left_out.hpp"

namespace vornalis::outward_expansion_retry_tests {
namespace {

using namespace pipeline_stand_ins;

// Twelve rows in four groups of three (days 0-2, 40-42, 80-82, 120-122) and
// the seed's initial orbit, without radar: the stand-in searches' rows.
struct FourGroups {
  std::vector<Observation> observations = at_days({0, 1, 2, 40, 41, 42, 80, 81, 82, 120, 121, 122});
  std::vector<Observer> observers = std::vector<Observer>(observations.size());
  Orbits seed_orbit = cartesian_orbit("iod", 2.0);
  RadarInputs radar;
  static std::size_t group(std::size_t i) { return i / 3; }
};

// A stand-in initial orbit determination that records the rows each call is
// asked of and answers with the first `subset_rows` rows it is given (all of
// fewer) as its subset, `apparitions` (their rows among those given) as its
// apparitions and `epoch(k)` as the epoch of
// call k (counted from 1).
template <class EpochOf>
determine_detail::IodCall recording_iod(std::vector<std::vector<std::string>>& asked,
                                        std::vector<std::vector<std::uint64_t>> apparitions, EpochOf epoch,
                                        std::uint64_t subset_rows = 3) {
  return [&asked, apparitions = std::move(apparitions), epoch, subset_rows](
             std::span<const Observation> obs, std::span<const Observer>, const EphemerisData&,
             const OdConfig&) -> std::expected<IodSolution, IodError> {
    asked.emplace_back();
    for (const Observation& o : obs) asked.back().push_back(o.obs_id);
    IodSolution s = iod_solution(epoch(asked.size()));
    s.subset = std::vector<std::uint64_t>(std::min<std::uint64_t>(subset_rows, obs.size()));
    for (std::uint64_t k = 0; k < s.subset->size(); ++k) (*s.subset)[k] = k;
    s.apparitions = apparitions;
    for (std::vector<std::uint64_t>& apparition : *s.apparitions)
      std::erase_if(apparition, [&](std::uint64_t k) { return k >= obs.size(); });
    return s;
  };
}

// A stand-in fit's answer with the rows `kept` refuses left outside its arc,
// the summary over the rest.
template <class Kept>
ODResult outside_the_arc(ODResult r, const Kept& kept) {
  for (std::size_t i = 0; i < r.residuals.size(); ++i) {
    if (kept(i)) continue;
    r.residuals[i].selected = false;
    RejectionRecord record;
    record.reason = static_cast<std::uint8_t>(RejectionReason::OutsideArc);
    r.residuals[i].rejection = record;
  }
  r.summary = summarize_residuals(r.residuals, 6);
  return r;
}

// A stand-in fit: the fit of every row keeps rows that do not fit, and a
// scheduled fit answers with `scheduled` (the canned answer, the schedule).
template <class Scheduled>
determine_detail::FitCall stand_in_fit(Scheduled scheduled) {
  return [scheduled](const Orbits& start, std::span<const Observation> obs, std::span<const Observer>,
                     const EphemerisData&, const OdConfig& config, const ExpansionSchedule* schedule,
                     const RadarInputs&) -> std::expected<ODResult, OdError> {
    ODResult r = canned(start, obs, config, 1.0);
    if (schedule == nullptr) {
      r.acceptability.reduced_chi2_ok = false;
      return r;
    }
    return scheduled(std::move(r), *schedule);
  };
}

// The positions of the rows a result selects (their identifiers "o<k>"),
// ascending.
std::vector<std::size_t> selected_positions(const ODResult& r) {
  std::vector<std::size_t> kept;
  for (const ResidualRow& row : r.residuals)
    if (row.selected) kept.push_back(static_cast<std::size_t>(std::stoul(row.obs_id.substr(1))));
  std::ranges::sort(kept);
  return kept;
}

// The search over the four groups from the seed's initial orbit, after a fit
// of every row whose kept rows do not fit: that fit as the search leaves it,
// and what the search says it chose.
struct Searched {
  std::expected<ODResult, OdError> outcome;
  LargestStageSet chosen;
};

Searched search_after_a_poor_fit(const FourGroups& scene, const determine_detail::FitCall& fit,
                                 const determine_detail::IodCall& iod) {
  OdConfig config;
  const FitSeed seed = iod_seed(1.0);
  const RetryContext context{seed, scene.observations, scene.observers, scene.seed_orbit,
                             stand_in_world(), scene.radar, fit};
  Searched out{canned(scene.seed_orbit, scene.observations, config, 1.0), {}};
  out.outcome->acceptability.reduced_chi2_ok = false;
  out.chosen = keep_largest_fitting_stage_set(context, iod, config, out.outcome);
  return out;
}

// ---------------------------------------------------------------------------
// The outward-expansion schedule.

TEST(OutwardExpansionSchedule, Cases) {
  struct Case {
    const char* name;
    std::vector<double> days;
    FitSeed seed;
    std::optional<ExpansionSchedule> expected;
  };
  const std::vector<double> ten = {-70, -40, -20, -10, 0, 5, 10, 20, 40, 90};
  std::vector<Case> cases = {
      {"ten about the initial epoch: later and earlier alternate, nearest first",
       ten, iod_seed(0.0), ExpansionSchedule{{3, 4, 5, 6}, {7, 8}, {2, 1}, {9}, {0}}},
      {"t1, t1 + 10, t1 + 30 together; t1 + 31 starts the next",
       {0, 1, 2, 20, 30, 50, 51}, iod_seed(1.0), ExpansionSchedule{{0, 1, 2}, {3, 4, 5}, {6}}},
      {"a seed set with apparitions fixes the window",
       {0, 1, 2, 3, 20, 30, 50, 51}, iod_seed(1.0, std::vector<std::uint64_t>{0, 1, 2, 3},
                                              std::vector<std::vector<std::uint64_t>>{{0, 1, 2, 3}}),
       ExpansionSchedule{{0, 1, 2, 3}, {4, 5, 6}, {7}}},
      {"a seed set leaves the fifth observation of its window out",
       {0, 1, 2, 3, 4, 40}, iod_seed(1.0, std::vector<std::uint64_t>{0, 1, 3, 4},
                                     std::vector<std::vector<std::uint64_t>>{{0, 1, 2, 3, 4}}),
       ExpansionSchedule{{0, 1, 3, 4}, {5}}},
      // Three rows, six measurements for six elements, fix no orbit to judge
      // the later stages by: the seed's apparition starts instead.
      {"a seed set of three rows gives way to its apparition",
       {0, 1, 2, 3, 40}, iod_seed(1.0, std::vector<std::uint64_t>{0, 1, 3},
                                  std::vector<std::vector<std::uint64_t>>{{0, 1, 2, 3}}),
       ExpansionSchedule{{0, 1, 2, 3}, {4}}},
      {"the first apparition's span without a usable seed set",
       {0, 1, 2, 100, 101, 102}, iod_seed(101.0, std::vector<std::uint64_t>{3, 4},
                                          std::vector<std::vector<std::uint64_t>>{{3, 5}, {0, 1, 2}}),
       ExpansionSchedule{{3, 4, 5}, {2, 1, 0}}},
      {"only two inside the 15-day window", {0, 1, 40, 41}, iod_seed(0.5), std::nullopt},
      {"two observations", {0, 1}, iod_seed(0.5), std::nullopt},
      {"a supplied seed", ten, FitSeed{FitSeed::Supplied{}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const auto observations = at_days(c.days);
    EXPECT_EQ(outward_expansion_schedule(c.seed, observations), c.expected) << c.name;
  }
}

TEST(OutwardExpansionRetry, ReturnsTheEarlierFailureUnlessTheScheduledFitSucceeds) {
  const auto observations = at_days({0, 1, 2, 40});
  const std::vector<Observer> observers(observations.size());
  const Orbits seed_orbit = cartesian_orbit("iod", 2.0);
  const RadarInputs radar;
  int calls = 0;
  bool succeed = false;
  const determine_detail::FitCall fit = [&](const Orbits& start, std::span<const Observation> obs,
                                            std::span<const Observer>, const EphemerisData&, const OdConfig& config,
                                            const ExpansionSchedule* schedule,
                                            const RadarInputs&) -> std::expected<ODResult, OdError> {
    ++calls;
    EXPECT_NE(schedule, nullptr);
    EXPECT_EQ(config.force_model, ForceModelTier::Standard);
    if (!succeed) return fails("retry");
    return canned(start, obs, config, 1.0);
  };
  OdConfig config;
  config.auto_force_model = true;
  config.force_model = ForceModelTier::Basic;
  const OdError earlier{OdError::EphemerisGeneration{"earlier"}};

  const FitSeed supplied{FitSeed::Supplied{}};
  const RetryContext supplied_context{supplied, observations, observers, seed_orbit, stand_in_world(), radar, fit};
  EXPECT_EQ(outward_expansion_retry_with_copy(supplied_context, config, earlier).error(), earlier);
  EXPECT_EQ(calls, 0);

  const FitSeed iod = iod_seed(1.0);
  const RetryContext context{iod, observations, observers, seed_orbit, stand_in_world(), radar, fit};
  EXPECT_EQ(outward_expansion_retry_with_copy(context, config, earlier).error(), earlier);
  EXPECT_EQ(config.force_model, ForceModelTier::Basic);  // the copy took the change
  succeed = true;
  EXPECT_TRUE(outward_expansion_retry(context, config, earlier));
  EXPECT_EQ(config.force_model, ForceModelTier::Standard);
  EXPECT_EQ(calls, 2);
}

// A scheduled fit that leaves stages outside the arc is followed by a fit of
// every observation from its orbit, kept when it leaves fewer rows out (then
// fewer non-finite, then the smaller sum); a scheduled fit that holds the
// whole arc is final.
TEST(OutwardExpansionRetry, StagesLeftOutAreFittedAgainFromTheExpandedOrbit) {
  const auto observations = at_days({0, 1, 2, 40, 41});
  const std::vector<Observer> observers(observations.size());
  const Orbits seed_orbit = cartesian_orbit("iod", 2.0);
  const RadarInputs radar;
  struct Case {
    const char* name;
    std::size_t outside;  // rows the scheduled fit sets aside outside the arc
    bool whole_fails;
    std::size_t whole_rejected;
    double whole_chi2;
    bool whole_kept;
  };
  const Case cases[] = {
      {"the whole arc in the scheduled fit", 0, false, 0, 1.0, false},
      {"every row fitted from the expanded orbit", 2, false, 0, 1.0, true},
      {"one outlier rejected instead of two rows outside", 2, false, 1, 1.0, true},
      {"as many rows out, the smaller sum", 2, false, 2, 0.5, true},
      {"as many rows out, a larger sum", 2, false, 2, 2.0, false},
      {"more rows out", 2, false, 3, 1.0, false},
      {"the fit of every row fails", 2, true, 0, 1.0, false},
  };
  for (const Case& c : cases) {
    std::vector<std::pair<bool, double>> calls;  // scheduled, start x
    const determine_detail::FitCall fit = [&](const Orbits& start, std::span<const Observation> obs,
                                              std::span<const Observer>, const EphemerisData&,
                                              const OdConfig& config, const ExpansionSchedule* schedule,
                                              const RadarInputs&) -> std::expected<ODResult, OdError> {
      calls.emplace_back(schedule != nullptr, start.states()[0].elements[0]);
      if (schedule == nullptr && c.whole_fails) return fails("whole");
      ODResult r = canned(start, obs, config, schedule ? 1.0 : c.whole_chi2);
      const std::size_t out = schedule ? c.outside : c.whole_rejected;
      for (std::size_t k = 0; k < out; ++k) {
        ResidualRow& row = r.residuals[r.residuals.size() - 1 - k];
        row.selected = false;
        RejectionRecord record;
        record.kept = false;
        record.reason = static_cast<std::uint8_t>(schedule ? RejectionReason::OutsideArc : RejectionReason::Adaptive);
        row.rejection = record;
      }
      r.summary = summarize_residuals(r.residuals, 6);
      return r;
    };
    OdConfig config;
    const FitSeed iod = iod_seed(1.0);
    const RetryContext context{iod, observations, observers, seed_orbit, stand_in_world(), radar, fit};
    const auto out = outward_expansion_retry(context, config, OdError{OdError::EphemerisGeneration{"earlier"}});
    ASSERT_TRUE(out) << c.name;
    const std::vector<std::pair<bool, double>> expected_calls =
        c.outside == 0 ? std::vector<std::pair<bool, double>>{{true, 2.0}}
                       : std::vector<std::pair<bool, double>>{{true, 2.0}, {false, 2.5}};
    EXPECT_EQ(calls, expected_calls) << c.name;
    EXPECT_EQ(out->orbit.states()[0].elements[0], c.whole_kept ? 3.0 : 2.5) << c.name;
    EXPECT_EQ(has_outside_arc_row(*out), !c.whole_kept && c.outside > 0) << c.name;
  }
}

// Three groups of three rows (days 0-2, 40-42, 80-82), one of which no orbit
// of the others fits. A scheduled stand-in fit keeps the groups that fit with
// its first stage's (the moved group alone, or both others) and sets the rest
// outside the arc; a fit of every row keeps them all on a compromise that does
// not fit. The answer is the largest set of groups that fit together, and an
// initial orbit of the rows the seed's expansion leaves out is asked for only
// when they outnumber those it keeps, and the answer names the initial orbit
// it came from. The moved group's own fit may be refused too (its covariance
// test failing), while the compromise from its orbit keeps every row at a
// smaller sum than the first fit: the rows left out are still the moved
// group's expansion's. Where the expansion from the moved group fails, an
// initial orbit of the rows outside its first stage is asked for. Every case
// runs with the fits' rows in the observations' order and reversed: rows are
// matched to observations by identifier.
TEST(KeepLargestFittingStageSet, Cases) {
  const auto observations = at_days({0, 1, 2, 40, 41, 42, 80, 81, 82});
  const std::vector<Observer> observers(observations.size());
  const Orbits seed_orbit = cartesian_orbit("iod", 2.0);
  const RadarInputs radar;
  const auto group = [](std::size_t i) { return i / 3; };
  struct Case {
    const char* name;
    std::size_t moved;  // the group no orbit of the others fits
    bool first_fits;    // the verdict on the rows the first fit keeps
    bool first_rms_ok;  // its residuals within the arcsecond bound
    bool rejecting;
    std::vector<std::size_t> kept;           // rows kept by the answer
    std::vector<std::string> second_seed;    // the rows the second initial orbit is asked of
    bool moved_group_refused = false;        // the moved group's kept rows judged not to fit
    bool moved_group_fails = false;          // the expansion from the moved group fails
  };
  const Case cases[] = {
      {"the first fit's rows fit: nothing more", 0, true, true, true, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"rows that fit beyond the arcsecond bound: nothing more", 0, true, false, true, {0, 1, 2, 3, 4, 5, 6, 7, 8},
       {}},
      {"without rejection: nothing more", 0, false, true, false, {0, 1, 2, 3, 4, 5, 6, 7, 8}, {}},
      {"the seed's group moved", 0, false, true, true, {3, 4, 5, 6, 7, 8}, {"o3", "o4", "o5", "o6", "o7", "o8"}},
      {"the last group moved", 2, false, true, true, {0, 1, 2, 3, 4, 5}, {}},
      {"the seed's group moved and refused beside a compromise of every row", 0, false, true, true,
       {3, 4, 5, 6, 7, 8}, {"o3", "o4", "o5", "o6", "o7", "o8"}, true},
      {"the seed's group moved and its expansion failing", 0, false, true, true, {3, 4, 5, 6, 7, 8},
       {"o3", "o4", "o5", "o6", "o7", "o8"}, false, true},
  };
  for (const Case& c : cases)
   for (const bool reversed : {false, true}) {
    const determine_detail::FitCall fit = [&](const Orbits& start, std::span<const Observation> obs,
                                              std::span<const Observer>, const EphemerisData&,
                                              const OdConfig& config, const ExpansionSchedule* schedule,
                                              const RadarInputs&) -> std::expected<ODResult, OdError> {
      ODResult r = canned(start, obs, config, c.moved_group_refused && schedule == nullptr ? 0.5 : 1.0);
      if (schedule == nullptr) {
        r.acceptability.reduced_chi2_ok = false;
        return r;
      }
      const bool first_moved = group(schedule->front().front()) == c.moved;
      if (first_moved && c.moved_group_refused) r.acceptability.covariance_ok = false;
      if (first_moved && c.moved_group_fails) return std::unexpected(OdError{OdError::NotConverged{}});
      r = outside_the_arc(std::move(r), [&](std::size_t i) { return (group(i) == c.moved) == first_moved; });
      if (reversed) std::ranges::reverse(r.residuals);
      return r;
    };
    std::vector<std::string> asked;
    const determine_detail::IodCall iod = [&](std::span<const Observation> obs, std::span<const Observer>,
                                              const EphemerisData&, const OdConfig&)
        -> std::expected<IodSolution, IodError> {
      for (const Observation& o : obs) asked.push_back(o.obs_id);
      // Index lists among the rows it is given: the second and third groups
      // when the first is left out.
      IodSolution s = iod_solution(kJ2000Mjd + 41.0);
      s.subset = std::vector<std::uint64_t>{0, 1, 2};
      s.apparitions = std::vector<std::vector<std::uint64_t>>{{0, 1, 2}, {3, 4, 5}};
      return s;
    };
    OdConfig config;
    if (!c.rejecting) config.rejection.value = RejectionConfig::Disabled{};
    const FitSeed seed = iod_seed(1.0);
    const RetryContext context{seed, observations, observers, seed_orbit, stand_in_world(), radar, fit};
    std::expected<ODResult, OdError> first = canned(seed_orbit, observations, config, 1.0);
    first->acceptability.reduced_chi2_ok = c.first_fits;
    first->acceptability.rms_ok = c.first_rms_ok;
    const LargestStageSet chosen = keep_largest_fitting_stage_set(context, iod, config, first);
    ASSERT_TRUE(first) << c.name;
    const std::vector<std::size_t> kept = selected_positions(*first);
    EXPECT_EQ(kept, c.kept) << c.name << (reversed ? ", rows reversed" : "");
    EXPECT_EQ(has_outside_arc_row(*first), kept.size() < observations.size()) << c.name;
    EXPECT_EQ(asked, c.second_seed) << c.name << (reversed ? ", rows reversed" : "");
    EXPECT_EQ(chosen.replaced, kept.size() < observations.size()) << c.name;
    // The answer from the second initial orbit carries that orbit, not the first.
    ASSERT_EQ(chosen.seed.has_value(), !c.second_seed.empty()) << c.name;
    if (chosen.seed) {
      EXPECT_EQ(std::get<FitSeed::Iod>(chosen.seed->seed.value).solution.state.epoch.mjd, kJ2000Mjd + 41.0) << c.name;
    }
  }
}

// Four groups of three rows (days 0-2, 40-42, 80-82, 120-122): the seed's
// group fits no orbit of the others, and the initial orbit of the rest comes
// from the second group, whose three rows reach none of the others (its
// expansion keeps it alone). A further initial orbit, of the rows outside
// both expansions' first stages, comes from the third group and keeps the
// last three groups together; the answer names it.
TEST(KeepLargestFittingStageSet, AFurtherInitialOrbitWhereTheFirstTwoReachNothing) {
  const FourGroups scene;
  const auto group = FourGroups::group;
  const determine_detail::FitCall fit = stand_in_fit([&](ODResult r, const ExpansionSchedule& schedule) {
    const std::size_t first = group(schedule.front().front());
    const auto kept = [first, &group](std::size_t i) { return first < 2 ? group(i) == first : group(i) >= 1; };
    return std::expected<ODResult, OdError>(outside_the_arc(std::move(r), kept));
  });
  std::vector<std::vector<std::string>> asked;
  // An epoch of its own per call.
  const determine_detail::IodCall iod =
      recording_iod(asked, {{0, 1, 2}, {3, 4, 5}},
                    [](std::size_t call) { return kJ2000Mjd + 100.0 + static_cast<double>(call); });
  const auto [first, chosen] = search_after_a_poor_fit(scene, fit, iod);
  ASSERT_TRUE(first);
  EXPECT_EQ(selected_positions(*first), (std::vector<std::size_t>{3, 4, 5, 6, 7, 8, 9, 10, 11}));
  EXPECT_EQ(asked, (std::vector<std::vector<std::string>>{
                       {"o3", "o4", "o5", "o6", "o7", "o8", "o9", "o10", "o11"},
                       {"o6", "o7", "o8", "o9", "o10", "o11"}}));
  ASSERT_TRUE(chosen.seed.has_value());
  EXPECT_EQ(std::get<FitSeed::Iod>(chosen.seed->seed.value).solution.state.epoch.mjd, kJ2000Mjd + 102.0);
}

// Forty groups of three rows 40 days apart, none fitting an orbit of the
// others: each initial orbit's expansion keeps its own group alone, and the
// search would ask an initial orbit of every group in turn, an expansion
// over every row each. The rescues' budget stops it at its cap, and says it
// ran out; a search without a budget runs on.
TEST(KeepLargestFittingStageSet, TheSearchStopsAtTheRescuesBudget) {
  std::vector<double> days;
  for (int group = 0; group < 40; ++group)
    for (int k = 0; k < 3; ++k) days.push_back(40.0 * group + k);
  const auto observations = at_days(days);
  const std::vector<Observer> observers(observations.size());
  const Orbits seed_orbit = cartesian_orbit("iod", 2.0);
  const RadarInputs radar;
  std::size_t expansions = 0;
  const determine_detail::FitCall fit = stand_in_fit([&](ODResult r, const ExpansionSchedule& schedule) {
    ++expansions;
    const std::size_t first = schedule.front().front() / 3;
    return std::expected<ODResult, OdError>(
        outside_the_arc(std::move(r), [first](std::size_t i) { return i / 3 == first; }));
  });
  for (const bool budgeted : {true, false}) {
    expansions = 0;
    std::vector<std::vector<std::string>> asked;
    const determine_detail::IodCall iod =
        recording_iod(asked, {{0, 1, 2}}, [](std::size_t call) { return kJ2000Mjd + static_cast<double>(call); });
    RescueBudget budget;
    const FitSeed seed = iod_seed(1.0);
    const RetryContext context{seed,  observations, observers, seed_orbit, stand_in_world(),
                               radar, fit,          budgeted ? &budget : nullptr};
    OdConfig config;
    std::expected<ODResult, OdError> first = canned(seed_orbit, observations, config, 1.0);
    first->acceptability.reduced_chi2_ok = false;
    keep_largest_fitting_stage_set(context, iod, config, first);
    if (budgeted) {
      EXPECT_EQ(expansions, RescueBudget::kExpansions);
      EXPECT_EQ(budget.spent, RescueBudget::kExpansions);
      EXPECT_TRUE(budget.ran_out);
    } else {
      EXPECT_GT(expansions, 3 * RescueBudget::kExpansions);
    }
  }
}

// The start without a night tries every night or none. Five nights of three
// rows: a fresh budget pays for the five tries; a budget with fewer left
// starts none and says it ran out, as a rescue the cap stopped; thirteen
// nights are more than the cap itself pays for, a long arc that the stage
// search answers for, and the budget stays as it was.
TEST(InitialOrbitWithoutANight, ABudgetThatCannotPayForEveryNightRanOut) {
  struct Case {
    int nights;
    std::uint32_t spent;
    std::size_t asked;
    bool ran_out;
  };
  for (const Case c : {Case{5, 0, 1, false}, Case{5, 8, 0, true}, Case{13, 0, 0, false}}) {
    std::vector<double> days;
    for (int night = 0; night < c.nights; ++night)
      for (int k = 0; k < 3; ++k) days.push_back(2.0 * night + 0.01 * k);
    const auto observations = at_days(days);
    const std::vector<Observer> observers(observations.size());
    std::vector<std::vector<std::string>> asked;
    const determine_detail::IodCall iod =
        recording_iod(asked, {}, [](std::size_t call) { return kJ2000Mjd + static_cast<double>(call); });
    RescueBudget budget;
    budget.spent = c.spent;
    const auto found = initial_orbit_without_a_night(observations, observers, stand_in_world(), iod, OdConfig{}, budget);
    EXPECT_EQ(found.has_value(), c.asked > 0) << c.nights << " nights, " << c.spent << " spent";
    EXPECT_EQ(asked.size(), c.asked) << c.nights << " nights, " << c.spent << " spent";
    EXPECT_EQ(budget.ran_out, c.ran_out) << c.nights << " nights, " << c.spent << " spent";
  }
}

// Four groups of three rows (days 0-2, 40-42, 80-82, 120-122) whose fit of
// every row failed, and whose seed's expansion fails on its first stage, the
// seed's group. The rows outside that stage are asked for an initial orbit
// once; the expansion from it (starting in the second group) keeps the groups
// each case names and sets the rest outside the arc, and a fit of every row
// from its orbit keeps rows that do not fit. Its answer stands in place of
// the failure only where its kept rows fit and outnumber the rows it leaves
// out; otherwise the fit's own error stands. About the Earth, and for an
// error no smaller set of rows escapes, nothing is asked.
TEST(KeepLargestFittingStageSet, AFailedFitGivesWayOnlyToMostRowsFittingOneOrbit) {
  const FourGroups scene;
  const auto group = FourGroups::group;
  const std::vector<std::string> rest{"o3", "o4", "o5", "o6", "o7", "o8", "o9", "o10", "o11"};
  struct Case {
    const char* name;
    std::size_t groups_kept;  // from the second on, by the other initial orbit's expansion
    bool kept_rows_fit;
    std::optional<Origin> origin;
    OdError failure;
    bool replaced;
    std::vector<std::string> asked;  // the rows the other initial orbit is asked of
  };
  const OdError not_converged{OdError::NotConverged{51, 6.0, OdError::FitStop::no_decrease}};
  const Case cases[] = {
      {"three groups of the four kept", 3, true, Origin::Sun, not_converged, true, rest},
      {"without an origin named", 3, true, std::nullopt, not_converged, true, rest},
      {"two groups kept: as many left out", 2, true, Origin::Sun, not_converged, false, rest},
      {"one group kept", 1, true, Origin::Sun, not_converged, false, rest},
      {"three groups kept whose rows do not fit", 3, false, Origin::Sun, not_converged, false, rest},
      {"about the Earth", 3, true, Origin::Earth, not_converged, false, {}},
      {"an error a smaller set does not escape", 3, true, Origin::Sun, OdError{OdError::NotSingleOrbit{}}, false, {}},
  };
  for (const Case& c : cases) {
    const determine_detail::FitCall fit =
        stand_in_fit([&](ODResult r, const ExpansionSchedule& schedule) -> std::expected<ODResult, OdError> {
          if (group(schedule.front().front()) == 0) return std::unexpected(not_converged);
          r.acceptability.reduced_chi2_ok = c.kept_rows_fit;
          return outside_the_arc(std::move(r),
                                 [&](std::size_t i) { return group(i) >= 1 && group(i) <= c.groups_kept; });
        });
    std::vector<std::vector<std::string>> asked;
    // The first group it is given, its own first apparition.
    const determine_detail::IodCall iod =
        recording_iod(asked, {{0, 1, 2}}, [](std::size_t) { return kJ2000Mjd + 41.0; });
    OdConfig config;
    config.origin = c.origin;
    const FitSeed seed = iod_seed(1.0);
    const RetryContext context{seed, scene.observations, scene.observers, scene.seed_orbit,
                               stand_in_world(), scene.radar, fit};
    std::expected<ODResult, OdError> outcome = std::unexpected(c.failure);
    const LargestStageSet chosen = keep_largest_fitting_stage_set(context, iod, config, outcome);
    EXPECT_EQ(chosen.replaced, c.replaced) << c.name;
    EXPECT_EQ(outcome.has_value(), c.replaced) << c.name;
    if (outcome) {
      EXPECT_EQ(outcome->summary.num_selected, 9u) << c.name;
      EXPECT_TRUE(chosen.seed.has_value()) << c.name;
      if (chosen.seed) {
        EXPECT_EQ(std::get<FitSeed::Iod>(chosen.seed->seed.value).solution.state.epoch.mjd, kJ2000Mjd + 41.0)
            << c.name;
      }
    } else {
      EXPECT_EQ(outcome.error(), c.failure) << c.name;
    }
    // Once, whatever the answer: each further initial orbit of the rows
    // left out would fit another part at the cost of an expansion.
    const std::vector<std::vector<std::string>> once =
        c.asked.empty() ? std::vector<std::vector<std::string>>{} : std::vector<std::vector<std::string>>{c.asked};
    EXPECT_EQ(asked, once) << c.name;
  }
}

// Four groups of three rows (days 0-2, 40-42, 80-82, 120-122): the seed's
// group fits no orbit of the others. The initial orbit of the rest comes from
// its first four rows, and its first apparition holds the second and third
// groups. The expansion from that orbit's own rows fails on its first stage;
// where their
// normal matrix is singular (they fix no orbit), the expansion starts again
// from the apparition and keeps the last three groups. A first stage that
// does not converge is not started again: the search goes on to an initial
// orbit of the rows still left out (the third group on).
TEST(KeepLargestFittingStageSet, ASecondInitialOrbitStartsFromItsApparitionOnlyWhereItsRowsFixNoOrbit) {
  const FourGroups scene;
  const auto group = FourGroups::group;
  struct Case {
    const char* name;
    OdError failure;  // of the first stage of the second initial orbit's own rows
    std::vector<std::vector<std::size_t>> first_stages;
    std::vector<std::size_t> kept;
  };
  const Case cases[] = {
      {"a singular normal matrix", OdError{OdError::SingularNormalMatrix{"two tracklets"}},
       {{0, 1, 2}, {3, 4, 5, 6}, {3, 4, 5, 6, 7, 8}},
       {3, 4, 5, 6, 7, 8, 9, 10, 11}},
      {"a fit that does not converge", OdError{OdError::NotConverged{30, 6.0, OdError::FitStop::no_decrease}},
       {{0, 1, 2}, {3, 4, 5, 6}, {7, 8, 9, 10}},
       {6, 7, 8, 9, 10, 11}},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::size_t>> first_stages;
    const determine_detail::FitCall fit =
        stand_in_fit([&](ODResult r, const ExpansionSchedule& schedule) -> std::expected<ODResult, OdError> {
          const std::vector<std::size_t>& first = schedule.front();
          first_stages.push_back(first);
          const std::size_t from = group(first.front());
          if (from == 1 && first.size() == 4) return std::unexpected(c.failure);
          return outside_the_arc(std::move(r),
                                 [&](std::size_t i) { return from == 0 ? group(i) == 0 : group(i) >= from; });
        });
    std::vector<std::vector<std::string>> asked;
    const determine_detail::IodCall iod =
        recording_iod(asked, {{0, 1, 2, 3, 4, 5}}, [](std::size_t) { return kJ2000Mjd + 41.0; }, 4);
    const auto [outcome, chosen] = search_after_a_poor_fit(scene, fit, iod);
    ASSERT_TRUE(outcome) << c.name;
    EXPECT_TRUE(chosen.replaced) << c.name;
    EXPECT_EQ(first_stages, c.first_stages) << c.name;
    EXPECT_EQ(selected_positions(*outcome), c.kept) << c.name;
  }
}

}  // namespace
}  // namespace vornalis::outward_expansion_retry_tests
