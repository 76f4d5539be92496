// The rules of the trials of other answers after the rejection loop, each on
// stand-ins: which tracklets are suspect, when the loop's verdicts hold from
// any start, when taking rows back stays in the region, which rivals the
// covariance does not hold, and the one trial runner with the night trial's
// row-count guard and the reasons it names.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "od/rejection_trials.hpp"
#include "rejection_stand_ins.hpp"
#include "vornalis/observation/nights.hpp"

namespace vornalis {
namespace {

using namespace rejection_stand_ins;
using namespace rejection_detail;

// Tracklets of three rows ten minutes apart, one a night.
std::vector<Epoch> tracklets_of_three(std::size_t nights) {
  std::vector<Epoch> epochs;
  for (std::size_t night = 0; night < nights; ++night)
    for (std::size_t k = 0; k < 3; ++k)
      epochs.push_back(Epoch{60000.0 + static_cast<double>(night) + 0.007 * static_cast<double>(k), TimeScale::TDB});
  return epochs;
}

std::vector<std::size_t> first_n(std::size_t n) {
  std::vector<std::size_t> order(n);
  for (std::size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

std::vector<std::uint8_t> mask_without(std::size_t n, std::vector<std::size_t> out) {
  std::vector<std::uint8_t> mask(n, 1);
  for (std::size_t i : out) mask[i] = 0;
  return mask;
}

TEST(Nights, RunsInTimeGroupNightsAndTracklets) {
  struct Case {
    std::string name;
    std::vector<double> times;
    double gap;
    std::vector<std::size_t> starts;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {"none", {}, kNightGapDays, {}},
      {"a gap of exactly the night's shares it", {0.0, 0.5, 1.0001, 1.2}, kNightGapDays, {0, 2}},
      {"a NaN time stands alone", {0.0, 0.1, nan, 0.2}, kNightGapDays, {0, 2, 3}},
      {"tracklets within a night", {0.0, 0.02, 0.1, 0.11}, 1.0 / 24.0, {0, 2}},
  };
  for (const Case& c : cases) {
    std::vector<std::size_t> starts;
    std::size_t covered = 0;
    for_each_run(
        c.times.size(), [&](std::size_t k) { return c.times[k]; }, c.gap,
        [&](std::size_t begin, std::size_t end) {
          EXPECT_EQ(begin, covered) << c.name;
          starts.push_back(begin);
          covered = end;
        });
    EXPECT_EQ(starts, c.starts) << c.name;
    EXPECT_EQ(covered, c.times.size()) << c.name;
  }
}

TEST(RejectionTrials, SuspectTrackletsAreThoseWithMoreRowsOutThanNoiseAndTheirNeighbours) {
  // Five tracklets of three rows; at the base threshold 9.21 noise explains
  // one row out of three (its bound is 1.55 rows).
  const std::vector<Epoch> epochs = tracklets_of_three(5);
  const std::vector<std::size_t> order = first_n(15);
  struct Case {
    std::string name;
    std::vector<std::size_t> out;
    std::vector<std::vector<std::size_t>> suspects;
  };
  const Case cases[] = {
      {"one row out anywhere", {7}, {}},
      {"one row out of two tracklets each", {1, 7}, {}},
      {"two rows of the middle tracklet", {6, 7}, {{3, 4, 5}, {6, 7, 8}, {9, 10, 11}}},
      {"two rows of the first tracklet", {0, 2}, {{0, 1, 2}, {3, 4, 5}}},
      {"the last tracklet whole", {12, 13, 14}, {{9, 10, 11}, {12, 13, 14}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(tracklets_to_suspect(order, epochs, mask_without(15, c.out), 9.21), c.suspects) << c.name;
}

// An adaptive outcome of rows 0..n-1 with `out` set aside: the kept rows'
// chi-squares and the rows out with theirs and their effective thresholds.
RejectionFitOutcome<6> outcome_with(std::size_t n, const std::vector<double>& chi2,
                                    const std::vector<std::pair<std::size_t, double>>& out_thresholds) {
  RejectionFitOutcome<6> outcome;
  for (std::size_t i = 0; i < n; ++i) {
    const auto at = std::ranges::find(out_thresholds, i, &std::pair<std::size_t, double>::first);
    if (at != out_thresholds.end()) {
      outcome.unselected_chi2.emplace_back(i, chi2[i]);
      RejectionRecord record;
      record.criterion = chi2[i];
      record.effective_threshold = at->second;
      outcome.set_aside.emplace_back(i, record);
      continue;
    }
    outcome.indices.push_back(i);
    std::array<double, 12> p{};
    const Matrix2x6 j = jacobian_of(i);
    std::copy(j.begin(), j.end(), p.begin());
    outcome.optical.partials.push_back(p);
    outcome.optical.residuals.push_back({std::sqrt(chi2[i]), 0.0});
    outcome.optical.chi2.push_back(chi2[i]);
  }
  return outcome;
}

TEST(RejectionTrials, TheLoopsVerdictsHoldFromAnyStartOnlyOutsideTheRulesHysteresis) {
  const RejectionConfig adaptive{};  // 9.21 to readmit
  const RejectionConfig cmc{RejectionConfig::Cmc2003{8.0, 7.0}};
  struct Case {
    std::string name;
    RejectionConfig rule;
    std::vector<double> chi2;
    std::vector<std::pair<std::size_t, double>> out;
    bool holds;
  };
  const std::vector<double> calm{1.0, 2.0, 0.5, 3.0, 1.5, 2.5, 0.7, 1.1, 50.0, 2.2};
  std::vector<double> kept_high = calm;
  kept_high[3] = 9.5;
  std::vector<double> out_low = calm;
  out_low[8] = 15.0;
  std::vector<double> cmc_kept = calm;
  cmc_kept[3] = 7.5;
  const Case cases[] = {
      {"every verdict clear", adaptive, calm, {{8, 18.4}}, true},
      {"a kept row that once out would not come back", adaptive, kept_high, {{8, 18.4}}, false},
      {"a row out that its threshold would keep", adaptive, out_low, {{8, 18.4}}, false},
      {"no rule", RejectionConfig{RejectionConfig::Disabled{}}, calm, {{8, 18.4}}, false},
      {"CMC2003, every verdict clear", cmc, calm, {{8, 8.0}}, true},
      {"CMC2003, a kept row at the readmission threshold or above", cmc, cmc_kept, {{8, 8.0}}, false},
  };
  for (const Case& c : cases) {
    RejectionFitOutcome<6> outcome = outcome_with(10, c.chi2, c.out);
    if (std::holds_alternative<RejectionConfig::Cmc2003>(c.rule.value)) {
      outcome.per_position = true;
      outcome.selection = outcome.indices;
      outcome.indices = first_n(10);
      outcome.set_aside.clear();
    }
    const std::vector<std::uint8_t> mask = mask_without(10, {8});
    EXPECT_EQ(verdicts_hold_from_any_start<6>(outcome, first_n(10), mask, c.rule), c.holds) << c.name;
  }
}

TEST(RejectionTrials, TakingRowsBackStaysInTheRegionWhereTheirShareTimesTheirChiSquareIsSmall) {
  // Twenty rows; the share a row takes of its own residual is about 6 / 20.
  const std::size_t n = 20;
  const std::vector<WeightMatrix> weights(n, kUnitWeight);
  const std::vector<Epoch> epochs = tracklets_of_three(7);
  struct Case {
    std::string name;
    double chi2_out;
    std::vector<std::size_t> among;
    bool stays;
  };
  const Case cases[] = {
      {"a row out within noise", 2.0, {}, true},
      {"a row out far beyond the region", 1e4, {}, false},
      {"that row not among those taken back", 1e4, {5}, true},
      {"a row out without a finite chi-square", std::numeric_limits<double>::infinity(), {}, false},
  };
  for (const Case& c : cases) {
    std::vector<double> chi2(n, 1.0);
    chi2[12] = c.chi2_out;
    const RejectionFitOutcome<6> outcome = outcome_with(n, chi2, {{12, 18.4}});
    EXPECT_EQ(readmission_stays_in_the_region<6>(outcome, weights, epochs, c.among), c.stays) << c.name;
  }
  const RejectionFitOutcome<6> none_out = outcome_with(n, std::vector<double>(n, 1.0), {});
  EXPECT_TRUE(readmission_stays_in_the_region<6>(none_out, weights, epochs));
}

TEST(RejectionTrials, ARivalIsNotedWhereTheRowsCannotTellItApartAndItsOrbitLiesOutside) {
  // The kept answer: ten rows, row 9 out (at the cap 9.21), its covariance
  // 0.01 per element; a rival's orbit 1 apart in x lies at d^2 100. Within
  // noise is within 3.09 standard deviations of the difference of the capped
  // sums: 6.18 where one row's verdict differs and the others' chi-squares
  // agree.
  const std::vector<std::size_t> order = first_n(10);
  const std::vector<Epoch> epochs = tracklets_of_three(4);
  const std::vector<std::uint8_t> mask = mask_without(10, {9});
  FitSlots<6> slots;
  slots.state.epoch = Epoch{60000.0, TimeScale::TDB};
  for (std::size_t k = 0; k < 6; ++k) slots.covariance[k * 7] = 0.01;
  CappedChi2 best;
  best.values = {1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 50.0};
  StateHead far = slots.state;
  far.elements[0] = 1.0;
  StateHead near = slots.state;
  near.elements[0] = 0.1;  // d^2 1
  struct Case {
    std::string name;
    WeighedAnswer answer;
    bool rival, lesser;
  };
  const std::vector<double> keeps_nine{1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 3.0};
  const std::vector<double> drops_zero{3.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 1.0, 50.0};
  const std::vector<double> keeps_nine_worse{5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 5.0, 3.0};
  const Case cases[] = {
      {"the kept answer itself", {0.0, mask, far, best.values}, false, false},
      {"keeps the row set aside, within noise, outside", {0.0, mask_without(10, {}), far, keeps_nine}, true, false},
      {"keeps fewer rows, within noise, outside", {0.0, mask_without(10, {0, 9}), far, drops_zero}, false, true},
      {"keeps the row set aside, beyond noise", {0.0, mask_without(10, {}), far, keeps_nine_worse}, false, false},
      {"keeps the row set aside, inside the region", {0.0, mask_without(10, {}), near, keeps_nine}, false, false},
  };
  for (const Case& c : cases) {
    RejectionFitOutcome<6> kept;
    const std::vector<WeighedAnswer> answers{c.answer};
    note_rivals_outside<6>(kept, answers, best, order, epochs, mask, slots, 1.0);
    EXPECT_EQ(kept.rival_outside_covariance, c.rival) << c.name;
    EXPECT_EQ(kept.lesser_rival_outside_covariance, c.lesser) << c.name;
  }
}

TEST(RejectionTrials, ANightSetAsideWholeIsWeighedOnlyWhereItSetsAsideNoMoreRows) {
  // Four nights of three rows under CMC2003 (8, 7). Row 9, an outlier, is
  // kept alone on its night and bends the orbit: with it in, every honest
  // row sits at chi-square 5 and its night's others (10, 11) far out. Set
  // aside, the honest rows fit at about 1, but row 2 then goes out too: the
  // answer's capped sum is the smaller, with four rows out against two.
  const std::size_t n = 12;
  std::vector<double> apart{0.5, 0.8, 30.0, 1.1, 0.6, 0.9, 1.2, 0.7, 1.0, 50.0, 20.0, 20.0};
  std::vector<double> bent(n, 5.0);
  bent[9] = 0.1;
  bent[10] = bent[11] = 50.0;
  const std::vector<WeightMatrix> weights(n, kUnitWeight);
  const std::vector<Epoch> epochs = tracklets_of_three(4);
  const std::vector<std::size_t> order = first_n(n);
  OdConfig config;
  config.rejection = RejectionConfig{RejectionConfig::Cmc2003{8.0, 7.0}};
  struct Case {
    Trial trial;
    bool taken;
  };
  for (const Case c : {Case{Trial::night_out, false}, Case{Trial::night_row_instead, true}}) {
    StandIn world{apart};
    world.bender = 9;
    world.bent = bent;
    auto solve = world.solve();
    auto against = world.against();
    std::vector<std::uint8_t> mask = mask_without(n, {10, 11});
    FitSlots<6> slots;
    StmCacheSlot cache_slot;
    std::optional<CachedFit<6>> none;
    auto outcome = rejection_loop<6>(weights, order, mask, slots, none, cache_slot, config.rejection,
                                     config.max_passes, solve, against);
    ASSERT_TRUE(outcome.has_value());
    ASSERT_EQ(mask, mask_without(n, {10, 11}));
    const TrialGround<6> ground{weights, epochs, order, config, 8.0, 1.0, solve, against};
    auto standing = weigh_standing<6>(ground, mask, slots, cache_slot, *outcome);
    ASSERT_TRUE(standing.has_value());
    const bool taken = run_trial<6>(ground, *standing, Candidate{mask_without(n, {9, 10, 11}), c.trial});
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(standing->answers.size(), c.taken ? 2u : 1u);
    if (!c.taken) {
      EXPECT_EQ(mask, mask_without(n, {10, 11}));
      continue;
    }
    // The answer's rows out name what set each aside: row 9 the trial, row
    // 2 the rule that rejected it from the trial's fit, rows 10 and 11 the
    // rule that set them aside before.
    ASSERT_EQ(mask, mask_without(n, {2, 9, 10, 11}));
    ASSERT_TRUE(outcome->per_position);
    const auto reason = [&](std::size_t i) { return static_cast<RejectionReason>(outcome->rejection[i].reason); };
    EXPECT_EQ(reason(9), RejectionReason::LoneRowTrial);
    EXPECT_EQ(reason(2), RejectionReason::Cmc2003);
    EXPECT_EQ(reason(10), RejectionReason::Cmc2003);
    EXPECT_EQ(reason(11), RejectionReason::Cmc2003);
  }
}

}  // namespace
}  // namespace vornalis
