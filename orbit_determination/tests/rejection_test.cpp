// Influence edge cases, the rejection rules and the rejection loop driven by
// stand-in fits (the outward expansion's are in outward_expansion_test.cpp;
// the cross-checks against numpy and the fits on real astrometry are in
// tests/test_fit_rejection.py).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <tuple>
#include <optional>
#include <utility>
#include <vector>

#include "tavik/linalg/generic.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/influence/influence.hpp"
#include "vornalis/od/fit_with_rejection.hpp"
#include "vornalis/od/outward_expansion.hpp"
#include "vornalis/rejection/rejection.hpp"
#include "rejection_stand_ins.hpp"

namespace vornalis {
namespace {

using namespace rejection_stand_ins;

constexpr double kRejectionNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kRejectionInf = std::numeric_limits<double>::infinity();
Matrix6 sum_of_information(std::span<const Matrix2x6> jacobians) {
  Matrix6 n{};
  for (const Matrix2x6& j : jacobians) {
    const Matrix6 i = optical_information_6x6(j, kUnitWeight);
    for (std::size_t k = 0; k < 36; ++k) n[k] += i[k];
  }
  return n;
}

TEST(Influence, EmptyListsAndSingularNormalMatrix) {
  Matrix6 identity{};
  for (std::size_t k = 0; k < 6; ++k) identity[k * 7] = 1.0;
  const auto empty = observation_influence({}, {}, {}, identity);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(observation_influence({}, {}, {}, Matrix6{}).has_value());
  const std::vector<Matrix2x6> one{jacobian_of(0)};
  const std::vector<WeightMatrix> w{kUnitWeight, kUnitWeight};
  const std::vector<std::array<double, 2>> r{{1.0, 0.0}};
  EXPECT_THROW((void)observation_influence(one, w, r, identity), InternalStop);
}

// Observation 0 alone sees state components 0 and 1; the others see 2 to 5.
TEST(Influence, AnObservationThatAloneFixesADirection) {
  std::vector<Matrix2x6> j(5);
  j[0][0] = 2.0;
  j[0][6 + 1] = 3.0;
  j[1][2] = 1.0;
  j[1][6 + 3] = 1.0;
  j[2][4] = 1.0;
  j[2][6 + 5] = 1.0;
  j[3][2] = 0.5;
  j[3][6 + 4] = 0.5;
  j[4][3] = 0.7;
  j[4][6 + 5] = 0.7;
  const std::vector<WeightMatrix> w(5, kUnitWeight);
  const std::vector<std::array<double, 2>> r{{0.1, 0.2}, {1e-16, 0.0}, {0.3, 0.0}, {0.0, 0.4}, {0.1, 0.1}};
  const auto records = observation_influence(j, w, r, sum_of_information(j));
  ASSERT_TRUE(records.has_value());
  const InfluenceRecord& alone = (*records)[0];
  EXPECT_EQ(alone.information_loss, kRejectionInf);
  // Its hat block is the identity: I - H is singular.
  EXPECT_NEAR(alone.hat_block[0], 1.0, 1e-15);
  EXPECT_NEAR(alone.hat_block[3], 1.0, 1e-15);
  EXPECT_EQ(alone.cooks_distance, kRejectionInf);
  // |r|^2 = 1e-32 < 1e-30: exactly 0 whatever the leverage.
  EXPECT_EQ((*records)[1].cooks_distance, 0.0);
  EXPECT_TRUE(std::isfinite((*records)[2].cooks_distance));
  EXPECT_GT((*records)[2].cooks_distance, 0.0);
}

// The records do not depend on the units of the state: with its columns
// scaled 14 orders of magnitude apart (a pivot test on the raw entries calls
// that normal matrix singular) they are those of the same observations in
// common units.
TEST(Influence, RecordsDoNotDependOnTheUnitsOfTheState) {
  constexpr std::array<double, 6> kScale{1e7, 1e7, 1e7, 1e-7, 1e-7, 1e-7};
  std::vector<Matrix2x6> common, scaled;
  std::vector<std::array<double, 2>> r;
  for (std::size_t i = 0; i < 8; ++i) {
    common.push_back(jacobian_of(i));
    Matrix2x6 j = common.back();
    for (std::size_t k = 0; k < 12; ++k) j[k] *= kScale[k % 6];
    scaled.push_back(j);
    r.push_back({0.1 * static_cast<double>(i) - 0.3, 0.05 * static_cast<double>(i % 3)});
  }
  const std::vector<WeightMatrix> w(8, kUnitWeight);
  const Matrix6 normal = sum_of_information(scaled);
  ASSERT_FALSE(tavik::invert_6x6(normal).has_value());
  const auto expected = observation_influence(common, w, r, sum_of_information(common));
  const auto records = observation_influence(scaled, w, r, normal);
  ASSERT_TRUE(expected.has_value());
  ASSERT_TRUE(records.has_value());
  for (std::size_t i = 0; i < 8; ++i) {
    const InfluenceRecord& a = (*records)[i];
    const InfluenceRecord& b = (*expected)[i];
    for (std::size_t k = 0; k < 4; ++k) EXPECT_NEAR(a.hat_block[k], b.hat_block[k], 1e-9) << i << ' ' << k;
    EXPECT_NEAR(a.leverage, b.leverage, 1e-9) << i;
    EXPECT_NEAR(a.information_loss, b.information_loss, 1e-9) << i;
    EXPECT_NEAR(a.cooks_distance, b.cooks_distance, 1e-9 * b.cooks_distance) << i;
    EXPECT_NEAR(a.fractional_information, b.fractional_information, 1e-9) << i;
  }
}

TEST(Rejection, AdaptiveRule) {
  const RejectionConfig::Adaptive rule;
  struct Case {
    double chi2;
    double loss;
    bool kept;
    double effective;
  };
  const Case cases[] = {
      {9.21, 0.0, true, 9.21},      // at the threshold
      {9.2100001, 0.0, false, 9.21},
      {1e9, kRejectionInf, true, 100.0},     // it alone constrains the fit
      {1e9, kRejectionNaN, true, 100.0},
      {9.21, -1e-12, true, 9.21},   // a loss just below 0 counts as 0
      {99.0, 1e6, true, 100.0},     // never above the cap
      {100.5, 1e6, false, 100.0},
      {kRejectionNaN, 0.3, true, 9.21 * 1.3},
      {18.42, 1.0, true, 18.42},
      {18.43, 1.0, false, 18.42},
  };
  std::vector<double> chi2;
  std::vector<InfluenceRecord> influence;
  for (const Case& c : cases) {
    chi2.push_back(c.chi2);
    InfluenceRecord r;
    r.information_loss = c.loss;
    influence.push_back(r);
  }
  const auto records = adaptive_rejection(chi2, influence, rule);
  ASSERT_EQ(records.size(), std::size(cases));
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].kept, cases[i].kept);
    EXPECT_EQ(records[i].reason, cases[i].kept ? 0 : 5);
    EXPECT_DOUBLE_EQ(*records[i].effective_threshold, cases[i].effective);
    EXPECT_EQ(records[i].threshold, 9.21);
    EXPECT_TRUE(std::isnan(cases[i].chi2) ? std::isnan(records[i].criterion) : records[i].criterion == cases[i].chi2);
    if (std::isfinite(cases[i].loss)) EXPECT_EQ(*records[i].information_loss, cases[i].loss);
    else EXPECT_EQ(*records[i].information_loss, kRejectionInf);
  }
  // A loss just below zero gives chi2_base exactly.
  EXPECT_EQ(*records[4].effective_threshold, 9.21);
  EXPECT_TRUE(adaptive_rejection({}, {}, rule).empty());
  EXPECT_THROW((void)adaptive_rejection(std::vector<double>{1.0}, {}, rule), InternalStop);
}

TEST(Rejection, Cmc2003Rule) {
  struct Case {
    double chi2;
    bool before_rejected;
    bool kept;
    double effective;
  };
  const Case cases[] = {
      {8.0, false, true, 8.0},     {8.0001, false, false, 8.0}, {7.5, true, false, 7.0},
      {7.0, true, false, 7.0},     {6.9999, true, true, 7.0},   {kRejectionNaN, false, true, 8.0},
      {kRejectionNaN, true, false, 7.0},
  };
  std::vector<double> chi2;
  std::unique_ptr<bool[]> before = std::make_unique<bool[]>(std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    chi2.push_back(cases[i].chi2);
    before[i] = cases[i].before_rejected;
  }
  const auto records =
      cmc2003_rejection(chi2, std::span<const bool>(before.get(), std::size(cases)), 8.0, 7.0);
  for (std::size_t i = 0; i < records.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(records[i].kept, cases[i].kept);
    EXPECT_EQ(records[i].reason, cases[i].kept ? 0 : 3);
    EXPECT_EQ(*records[i].effective_threshold, cases[i].effective);
    EXPECT_EQ(records[i].threshold, 8.0);
    EXPECT_FALSE(records[i].information_loss.has_value());
  }
  EXPECT_THROW((void)cmc2003_rejection(chi2, std::span<const bool>(before.get(), 2), 8.0, 7.0), InternalStop);
  try {
    (void)cmc2003_rejection(chi2, std::span<const bool>(before.get(), 2), 8.0, 7.0);
  } catch (const InternalStop& stop) {
    EXPECT_STREQ(stop.what(), "chi2_values and prev_rejected must have the same length");
  }
}

TEST(FitWithRejection, ChiSquareStatistics) {
  struct Case {
    std::vector<double> chi2;
    std::size_t n_params;
    Chi2Statistics expected;
  };
  const Case cases[] = {
      {{1.0, 2.0, 3.0, 4.0}, 6, {3.0, 5.0, 0, 10.0}},
      {{4.0, kRejectionNaN, 2.0}, 6, {4.0, 6.0, 1, 6.0}},
      {{}, 6, {kRejectionInf, kRejectionInf, 0, kRejectionInf}},
      {{kRejectionNaN, kRejectionInf}, 6, {kRejectionInf, kRejectionInf, 2, kRejectionInf}},
      {{1.0, 2.0, 3.0, 4.0, 5.0}, 9, {3.0, 15.0, 0, 15.0}},  // 2k - 9 = 1
      {{1.0, 2.0, 3.0, 4.0, 5.0, 6.0}, 9, {4.0, 7.0, 0, 21.0}},
  };
  for (const Case& c : cases) {
    const Chi2Statistics s = chi2_statistics(c.chi2, c.n_params);
    EXPECT_EQ(s, c.expected) << c.chi2.size() << " values, " << c.n_params;
  }
}

TEST(FitWithRejection, ReselectingTheCache) {
  const auto slot_of = [] {
    StmCacheSlot slot;
    slot.cache = CachedPredictions{numbered_cache(4), StateHead{}};
    slot.cache->build_state.elements[0] = 2.5;
    slot.indices = {3, 1, 4, 7};
    return slot;
  };
  {
    StmCacheSlot slot = slot_of();
    const std::vector<std::size_t> same{3, 1, 4, 7};
    const auto taken = reselect_stm_cache(same, slot);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(taken->cache, numbered_cache(4));
    EXPECT_FALSE(slot.cache.has_value());
  }
  {
    StmCacheSlot slot = slot_of();
    const std::vector<std::size_t> subset{7, 3};
    const auto narrowed = reselect_stm_cache(subset, slot);
    ASSERT_TRUE(narrowed.has_value());
    ASSERT_EQ(narrowed->cache.size(), 2u);
    EXPECT_EQ(narrowed->cache.states[0].position[0], 3.0);
    EXPECT_EQ(narrowed->cache.states[1].position[0], 0.0);
    EXPECT_EQ(narrowed->cache.light_times[0], 0.03);
    EXPECT_EQ(narrowed->build_state.elements[0], 2.5);
    EXPECT_TRUE(slot.cache.has_value());
  }
  {
    StmCacheSlot slot = slot_of();
    const std::vector<std::size_t> missing{3, 5};
    EXPECT_FALSE(reselect_stm_cache(missing, slot).has_value());
    ASSERT_TRUE(slot.cache.has_value());
    EXPECT_EQ(slot.cache->cache.size(), 4u);
  }
  StmCacheSlot empty;
  const std::vector<std::size_t> none;
  EXPECT_FALSE(reselect_stm_cache(none, empty).has_value());
}

struct LoopRun {
  std::expected<RejectionFitOutcome<6>, OdError> outcome;
  std::vector<std::uint8_t> mask;
  FitSlots<6> slots;
  StmCacheSlot cache_slot;
};

LoopRun run_loop(StandIn& world, std::vector<std::uint8_t> mask, const RejectionConfig& rule,
                 std::uint64_t max_passes, std::optional<std::vector<std::size_t>> cached_on = std::nullopt,
                 std::vector<std::size_t> order = {}) {
  if (order.empty())
    for (std::size_t i = 0; i < mask.size(); ++i) order.push_back(i);
  std::vector<WeightMatrix> weights(mask.size(), kUnitWeight);
  std::optional<CachedFit<6>> cached;
  if (cached_on) cached = CachedFit<6>{world.result_for(*cached_on), *cached_on};
  LoopRun run{std::unexpected(OdError{}), std::move(mask), {}, {}};
  auto solve = world.solve();
  auto against = world.against();
  run.outcome = rejection_detail::rejection_loop<6>(weights, order, run.mask, run.slots, cached, run.cache_slot, rule,
                                                    max_passes, solve, against);
  EXPECT_FALSE(cached.has_value());  // taken by the first pass
  return run;
}

std::vector<double> good_chi2(std::size_t n) {
  std::vector<double> chi2;
  for (std::size_t i = 0; i < n; ++i) chi2.push_back(0.5 + 0.1 * static_cast<double>(i % 7));
  return chi2;
}

TEST(FitWithRejection, DisabledFitsOnceOrReusesTheCachedFit) {
  const RejectionConfig off{RejectionConfig::Disabled{}};
  StandIn world{good_chi2(10)};
  world.chi2[4] = 400.0;
  const std::vector<std::uint8_t> all(10, 1);
  LoopRun run = run_loop(world, all, off, 4);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(world.solves, 1u);
  EXPECT_EQ(run.outcome->passes, 0u);
  EXPECT_TRUE(run.outcome->rejection.empty());
  EXPECT_EQ(run.outcome->influence.size(), 10u);
  EXPECT_EQ(run.mask, all);
  EXPECT_FALSE(run.outcome->per_position);
  EXPECT_EQ(world.evaluations, 0u);

  StandIn again{world.chi2};
  std::vector<std::size_t> everything(10);
  for (std::size_t i = 0; i < 10; ++i) everything[i] = i;
  run = run_loop(again, all, off, 4, everything);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(again.solves, 0u);
  EXPECT_EQ(run.outcome->passes, 0u);
}

TEST(FitWithRejection, AMatchingCachedFitAndNothingRejectedRunsNoSolver) {
  StandIn world{good_chi2(12)};
  std::vector<std::size_t> everything(12);
  for (std::size_t i = 0; i < 12; ++i) everything[i] = i;
  const LoopRun run = run_loop(world, std::vector<std::uint8_t>(12, 1), RejectionConfig{}, 4, everything);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(world.solves, 0u);
  EXPECT_EQ(run.outcome->passes, 1u);
  EXPECT_EQ(run.outcome->rejection.size(), 12u);
  // The slots are the caller's: nothing was fitted.
  EXPECT_EQ(run.slots.iterations, 0u);
  // A cached fit on another selection is not used, and is gone.
  StandIn other{good_chi2(12)};
  const std::vector<std::size_t> fewer(everything.begin(), everything.end() - 1);
  const LoopRun second = run_loop(other, std::vector<std::uint8_t>(12, 1), RejectionConfig{}, 4, fewer);
  EXPECT_EQ(other.solves, 1u);
}

TEST(FitWithRejection, OutliersAreRejectedPassByPassWithTheCacheNarrowed) {
  // Twenty observations: leaving the worst out moves the fit beyond its
  // uncertainty region (its Cook distance times six is above the 0.999 point
  // of chi-square with six degrees of freedom), so each pass rejects only the
  // worst it condemns. Pass 0 rejects 3, pass 1 rejects 11, pass 2 changes
  // nothing.
  StandIn world{good_chi2(20)};
  world.chi2[3] = 150.0;
  world.chi2[11] = 130.0;
  const LoopRun run = run_loop(world, std::vector<std::uint8_t>(20, 1), RejectionConfig{}, 4);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(world.solves, 3u);
  EXPECT_EQ(run.outcome->passes, 3u);
  EXPECT_EQ(world.selections[1].size(), 19u);
  EXPECT_EQ(std::ranges::count(world.selections[1], 3), 0);
  EXPECT_EQ(run.mask[3], 0);
  EXPECT_EQ(run.mask[11], 0);
  EXPECT_EQ(run.outcome->indices.size(), 18u);
  EXPECT_EQ(run.outcome->rejection.size(), 18u);  // the last selection's
  EXPECT_EQ(run.outcome->influence.size(), 18u);
  // Rejected by an earlier pass and still out: each with the record of the
  // pass that rejected it.
  ASSERT_EQ(run.outcome->set_aside.size(), 2u);
  for (const auto& [index, criterion] : {std::pair<std::size_t, double>{3, 150.0}, {11, 130.0}}) {
    const std::size_t k = index == 3 ? 0 : 1;
    EXPECT_EQ(run.outcome->set_aside[k].first, index);
    const RejectionRecord& r = run.outcome->set_aside[k].second;
    EXPECT_FALSE(r.kept);
    EXPECT_EQ(r.reason, static_cast<std::uint8_t>(RejectionReason::Adaptive));
    EXPECT_EQ(r.criterion, criterion);
    EXPECT_EQ(r.threshold, 9.21);
    ASSERT_TRUE(r.effective_threshold && r.information_loss);
    EXPECT_LT(*r.effective_threshold, criterion);
  }
  // Each later solve got the one before's cache narrowed to its selection.
  EXPECT_FALSE(world.handed_cache_sizes[0].has_value());
  EXPECT_EQ(world.handed_cache_sizes[1], std::optional<std::size_t>(19));
  EXPECT_EQ(world.handed_cache_sizes[2], std::optional<std::size_t>(18));
  EXPECT_EQ(run.cache_slot.indices, world.selections[2]);
  EXPECT_EQ(run.slots.iterations, 13u);  // the third solve's
  EXPECT_EQ(run.slots.state.elements[0], 3.0);
}

TEST(FitWithRejection, OutliersThatShapeNoFitGoTogether) {
  // Four hundred observations: no one of them moves the fit beyond its
  // uncertainty region, and both outliers go in pass 0, under either rule.
  const RejectionConfig rules[] = {RejectionConfig{}, RejectionConfig{RejectionConfig::Cmc2003{}}};
  for (const RejectionConfig& rule : rules) {
    StandIn world{good_chi2(400)};
    world.chi2[3] = 150.0;
    world.chi2[211] = 130.0;
    const LoopRun run = run_loop(world, std::vector<std::uint8_t>(400, 1), rule, 4);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(world.solves, 2u);
    EXPECT_EQ(run.outcome->passes, 2u);
    EXPECT_EQ(world.selections[1].size(), 398u);
    EXPECT_EQ(run.mask[3], 0);
    EXPECT_EQ(run.mask[211], 0);
  }
}

TEST(FitWithRejection, APassLimitOfZeroReturnsTheFitBeforeTheRule) {
  StandIn world{good_chi2(10)};
  world.chi2[2] = 180.0;
  const LoopRun run = run_loop(world, std::vector<std::uint8_t>(10, 1), RejectionConfig{}, 0);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(world.solves, 1u);
  EXPECT_EQ(run.outcome->passes, 1u);
  EXPECT_EQ(run.mask[2], 0);
  // The fit and its records still hold the observation the rule just rejected.
  EXPECT_EQ(run.outcome->optical.chi2.size(), 10u);
  EXPECT_FALSE(run.outcome->rejection[2].kept);
}

TEST(FitWithRejection, FailuresOfAPass) {
  {
    StandIn world{good_chi2(5)};
    const LoopRun run = run_loop(world, {1, 0, 1, 0, 0}, RejectionConfig{}, 4);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<OdError::NoValidObservations>(run.outcome.error().value));
    EXPECT_EQ(world.solves, 0u);
  }
  {
    // Rejecting all but two: the next pass fails, unless that pass was the last.
    StandIn world{{1.0, 1.0, 150.0}};
    LoopRun run = run_loop(world, std::vector<std::uint8_t>(3, 1), RejectionConfig{}, 4);
    ASSERT_FALSE(run.outcome.has_value());
    // The text names what the caller gave and what may be changed.
    EXPECT_EQ(run.outcome.error().message(),
              "no observations with valid Jacobians and STMs: only 2 of the 3 observations of the fit remain "
              "selected, and a fit needs 3; relax or turn off the rejection, or give more observations");
    StandIn last{world.chi2};
    run = run_loop(last, std::vector<std::uint8_t>(3, 1), RejectionConfig{}, 0);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(run.mask, (std::vector<std::uint8_t>{1, 1, 0}));
  }
  {
    StandIn world{good_chi2(8)};
    world.converged = false;
    const LoopRun run = run_loop(world, std::vector<std::uint8_t>(8, 1), RejectionConfig{}, 4);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(run.outcome.error(), (OdError{OdError::NotConverged{11, 0.5}}));
    EXPECT_EQ(world.solves, 1u);
    // The slots already hold the fit that did not converge.
    EXPECT_EQ(run.slots.iterations, 11u);
    EXPECT_EQ(run.slots.update_norm, 0.5);
    EXPECT_TRUE(run.cache_slot.cache.has_value());
  }
  {
    StandIn world{good_chi2(8)};
    world.fails = OdError{OdError::EphemerisGeneration{"no"}};
    const LoopRun run = run_loop(world, std::vector<std::uint8_t>(8, 1), RejectionConfig{}, 4);
    EXPECT_EQ(run.outcome.error(), *world.fails);
  }
  {
    // Every observation along the same two directions: N is singular.
    StandIn world{good_chi2(4)};
    std::vector<WeightMatrix> weights(4, kUnitWeight);
    std::vector<std::uint8_t> mask(4, 1);
    const std::vector<std::size_t> order{0, 1, 2, 3};
    FitSlots<6> slots;
    StmCacheSlot cache_slot;
    std::optional<CachedFit<6>> cached = CachedFit<6>{world.result_for(order), order};
    for (auto& p : cached->fit.optical.partials) p = {1, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0};
    auto solve = world.solve();
    auto against = world.against();
    const auto outcome = rejection_detail::rejection_loop<6>(weights, order, mask, slots, cached, cache_slot,
                                                             RejectionConfig{}, 4, solve, against);
    EXPECT_EQ(outcome.error().message(),
              "normal matrix is singular: the 4 selected observations of the 4 in the fit do not fix the orbit's six "
              "elements; give observations that widen the arc, or relax the rejection");
  }
}

TEST(FitWithRejection, AHandedFirstSolveWithoutAMinimumSetsAsideTheRowItsLastPointFitsWorst) {
  // Ten observations; no fit holding observation 4 converges, and the caller
  // hands the first solve of all ten as it ended. Under either rule 4 is set
  // aside, the rest are solved again from the loop's start, and the rule
  // judges it against that fit: it stays out on its chi-square.
  const std::vector<std::size_t> all{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const RejectionConfig rules[] = {RejectionConfig{}, RejectionConfig{RejectionConfig::Cmc2003{}}};
  for (const RejectionConfig& rule : rules) {
    StandIn world{good_chi2(10)};
    world.chi2[4] = 500.0;
    world.converges_without = 4;
    const LoopRun run = run_loop(world, std::vector<std::uint8_t>(10, 1), rule, 4, all);
    ASSERT_TRUE(run.outcome.has_value());
    ASSERT_GE(world.selections.size(), 1u);
    EXPECT_EQ(world.selections[0], (std::vector<std::size_t>{0, 1, 2, 3, 5, 6, 7, 8, 9}));
    EXPECT_EQ(world.starts[0], 0.0);  // from where the handed solve began
    EXPECT_EQ(run.mask[4], 0);
    const auto record = std::ranges::find(run.outcome->set_aside, 4u, &std::pair<std::size_t, RejectionRecord>::first);
    if (std::holds_alternative<RejectionConfig::Adaptive>(rule.value)) {
      ASSERT_NE(record, run.outcome->set_aside.end());
      EXPECT_FALSE(record->second.kept);
      EXPECT_EQ(record->second.criterion, 500.0);
      EXPECT_EQ(record->second.reason, static_cast<std::uint8_t>(RejectionReason::Adaptive));
    } else {
      EXPECT_FALSE(run.outcome->rejection[4].kept);
    }
  }
  {
    // No fit converges: rows go while those kept outnumber those set aside
    // (8 rows: three go), and the last solve's failure stands in the slots.
    StandIn world{good_chi2(8)};
    world.converged = false;
    const LoopRun run =
        run_loop(world, std::vector<std::uint8_t>(8, 1), RejectionConfig{}, 4, std::vector<std::size_t>(all.begin(), all.begin() + 8));
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_EQ(world.solves, 3u);
    EXPECT_EQ(run.outcome.error(), (OdError{OdError::NotConverged{13, 0.5}}));
    EXPECT_EQ(run.slots.iterations, 13u);
    EXPECT_EQ(world.selections.back().size(), 5u);
  }
  {
    // A handed solve that stopped short near where it began (rows of two
    // objects) is no recession to a minimum at infinity: its failure stands.
    StandIn world{good_chi2(10)};
    world.converges_without = 4;
    world.stays_near = true;
    const LoopRun run = run_loop(world, std::vector<std::uint8_t>(10, 1), RejectionConfig{}, 4, all);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<OdError::NotConverged>(run.outcome.error().value));
    EXPECT_EQ(world.solves, 0u);
  }
  {
    // Without a rule the handed failure stands.
    StandIn world{good_chi2(10)};
    world.converges_without = 4;
    const LoopRun run =
        run_loop(world, std::vector<std::uint8_t>(10, 1), RejectionConfig{RejectionConfig::Disabled{}}, 4, all);
    ASSERT_FALSE(run.outcome.has_value());
    EXPECT_TRUE(std::holds_alternative<OdError::NotConverged>(run.outcome.error().value));
    EXPECT_EQ(world.solves, 0u);
  }
}

TEST(FitWithRejection, ASolveThatRunsOffAfterARejectionEndsTheLoopOnThePassBefore) {
  // Pass 0 rejects observation 2; the solve of pass 1 stops short or fails.
  // The loop ends as at the pass limit: pass 0's fit and slots, its mask and
  // records. The first solve has no pass before it and fails as it must.
  const std::optional<OdError> endings[] = {std::nullopt, OdError{OdError::NonFiniteTrialCosts{5}},
                                            OdError{OdError::PropagationOutOfCoverage{70000.0, "x"}}};
  for (const auto& ending : endings) {
    SCOPED_TRACE(ending ? ending->message() : "not converged");
    StandIn world{good_chi2(8)};
    world.chi2[2] = 150.0;
    world.runs_off_from = 2;
    world.runs_off_with = ending;
    const LoopRun run = run_loop(world, std::vector<std::uint8_t>(8, 1), RejectionConfig{}, 4);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(world.solves, 2u);
    EXPECT_EQ(run.outcome->passes, 1u);
    EXPECT_EQ(run.outcome->indices.size(), 8u);
    EXPECT_FALSE(run.outcome->rejection[2].kept);
    EXPECT_EQ(run.mask, (std::vector<std::uint8_t>{1, 1, 0, 1, 1, 1, 1, 1}));
    EXPECT_EQ(run.slots.state.elements[0], 1.0);  // the first solve's
    EXPECT_EQ(run.slots.iterations, 11u);

    StandIn first{good_chi2(8)};
    first.runs_off_from = 1;
    first.runs_off_with = ending;
    const LoopRun failed = run_loop(first, std::vector<std::uint8_t>(8, 1), RejectionConfig{}, 4);
    ASSERT_FALSE(failed.outcome.has_value());
    EXPECT_EQ(failed.outcome.error().code(), ending ? ending->code() : 7);
  }
}

TEST(FitWithRejection, ARuleThatWouldLeaveTooFewRejectsOnlyTheWorst) {
  // Six observations, five beyond any threshold: one at a time, the worst
  // first, under either rule. Four hundred with the same five, none of which
  // shapes the fit: all five at once.
  const RejectionConfig rules[] = {RejectionConfig{}, RejectionConfig{RejectionConfig::Cmc2003{}}};
  for (const RejectionConfig& rule : rules) {
    StandIn few{{150.0, 300.0, 2.6, 160.0, 170.0, 180.0}};
    LoopRun run = run_loop(few, std::vector<std::uint8_t>(6, 1), rule, 0);
    ASSERT_TRUE(run.outcome.has_value());
    EXPECT_EQ(run.mask, (std::vector<std::uint8_t>{1, 0, 1, 1, 1, 1}));
    std::size_t rejected = 0;
    for (const RejectionRecord& r : run.outcome->rejection) rejected += r.kept ? 0 : 1;
    EXPECT_EQ(rejected, 1u);

    StandIn many{good_chi2(400)};
    for (std::size_t i : {0, 1, 3, 4, 5}) many.chi2[i] = 150.0 + static_cast<double>(i);
    run = run_loop(many, std::vector<std::uint8_t>(400, 1), rule, 0);
    ASSERT_TRUE(run.outcome.has_value());
    std::vector<std::uint8_t> want(400, 1);
    for (std::size_t i : {0, 1, 3, 4, 5}) want[i] = 0;
    EXPECT_EQ(run.mask, want);
  }
}

TEST(FitWithRejection, Readmission) {
  // Adaptive: 9.0 comes back (below 9.21), 9.21 and NaN do not.
  StandIn world{good_chi2(12)};
  world.chi2[9] = 9.0;
  world.chi2[10] = 9.21;
  world.chi2[11] = kRejectionNaN;
  std::vector<std::uint8_t> mask(12, 1);
  mask[9] = mask[10] = mask[11] = 0;
  LoopRun run = run_loop(world, mask, RejectionConfig{}, 4);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_EQ(run.mask[9], 1);
  EXPECT_EQ(run.mask[10], 0);
  EXPECT_EQ(run.mask[11], 0);
  // Readmitted in pass 0, judged and kept after the fit of pass 1.
  EXPECT_EQ(world.solves, 2u);
  EXPECT_EQ(run.outcome->indices.size(), 10u);

  // CMC2003: a selected 8.5 is rejected, an unselected 6.5 readmitted; the
  // records follow the order list.
  StandIn cmc{good_chi2(10)};
  cmc.chi2[1] = 8.5;
  cmc.chi2[7] = 6.5;
  cmc.chi2[8] = 7.5;
  mask.assign(10, 1);
  mask[7] = mask[8] = 0;
  const std::vector<std::size_t> order{9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
  run = run_loop(cmc, mask, RejectionConfig{RejectionConfig::Cmc2003{}}, 0, std::nullopt, order);
  ASSERT_TRUE(run.outcome.has_value());
  EXPECT_TRUE(run.outcome->per_position);
  EXPECT_EQ(run.outcome->indices, order);
  EXPECT_TRUE(run.outcome->influence.empty());
  ASSERT_EQ(run.outcome->rejection.size(), 10u);
  EXPECT_EQ(run.mask[1], 0);
  EXPECT_EQ(run.mask[7], 1);
  EXPECT_EQ(run.mask[8], 0);
  EXPECT_EQ(run.outcome->rejection[8].reason, 3);  // observation 1
  EXPECT_EQ(run.outcome->rejection[8].criterion, 8.5);
  EXPECT_EQ(run.outcome->rejection[2].reason, 0);  // observation 7
  EXPECT_EQ(run.outcome->rejection[2].effective_threshold, 7.0);
  EXPECT_EQ(run.outcome->rejection[1].reason, 3);  // observation 8, still out
}

}  // namespace
}  // namespace vornalis

namespace vornalis {
namespace {

using namespace rejection_stand_ins;

// The least-squares solution of sum_k H_k^T W_k H_k x = sum_k H_k^T W_k y_k
// over the listed rows, by Gaussian elimination with partial pivoting in
// long double: the refit that the deletion displacement stands for, made
// without the routine it checks.
std::array<long double, 6> least_squares(std::span<const Matrix2x6> h, std::span<const WeightMatrix> w,
                                         std::span<const std::array<double, 2>> y, std::span<const std::size_t> rows) {
  std::array<std::array<long double, 7>, 6> a{};
  for (const std::size_t k : rows)
    for (std::size_t p = 0; p < 6; ++p) {
      const long double wh0 = w[k][0] * h[k][p] + w[k][2] * h[k][6 + p];  // (H^T W)[p][0]
      const long double wh1 = w[k][1] * h[k][p] + w[k][3] * h[k][6 + p];  // (H^T W)[p][1]
      for (std::size_t q = 0; q < 6; ++q) a[p][q] += wh0 * h[k][q] + wh1 * h[k][6 + q];
      a[p][6] += wh0 * y[k][0] + wh1 * y[k][1];
    }
  for (std::size_t c = 0; c < 6; ++c) {
    std::size_t pivot = c;
    for (std::size_t r = c + 1; r < 6; ++r)
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    std::swap(a[c], a[pivot]);
    for (std::size_t r = 0; r < 6; ++r) {
      if (r == c) continue;
      const long double f = a[r][c] / a[c][c];
      for (std::size_t q = c; q < 7; ++q) a[r][q] -= f * a[c][q];
    }
  }
  std::array<long double, 6> x{};
  for (std::size_t p = 0; p < 6; ++p) x[p] = a[p][6] / a[p][p];
  return x;
}

TEST(FitWithRejection, ATrackletsDeletionDisplacementIsTheRefitWithoutIt) {
  // Forty rows with correlated weights; a tracklet of three (rows 11-13)
  // displaced by several times its noise bends the fit of every row.
  constexpr std::size_t n = 40;
  std::vector<Matrix2x6> h;
  std::vector<WeightMatrix> w;
  std::vector<std::array<double, 2>> y;
  std::mt19937_64 random(7);
  std::normal_distribution<double> noise(0.0, 0.5);
  for (std::size_t k = 0; k < n; ++k) {
    h.push_back(jacobian_of(k));
    const double s = 1.0 + 0.1 * static_cast<double>(k % 5);
    w.push_back({4.0 * s, 0.6 * s, 0.6 * s, 2.0 * s});
    y.push_back({noise(random), noise(random)});
  }
  for (std::size_t k = 11; k <= 13; ++k) y[k] = {y[k][0] + 6.0, y[k][1] - 4.0};
  std::vector<std::size_t> all(n);
  for (std::size_t k = 0; k < n; ++k) all[k] = k;
  const std::array<long double, 6> fitted = least_squares(h, w, y, all);

  RejectionFitOutcome<6> outcome;
  outcome.indices = all;
  for (std::size_t k = 0; k < n; ++k) {
    std::array<double, 2> r = y[k];
    for (std::size_t p = 0; p < 6; ++p) {
      r[0] -= static_cast<double>(h[k][p] * fitted[p]);
      r[1] -= static_cast<double>(h[k][6 + p] * fitted[p]);
    }
    std::array<double, 12> partials{};
    std::copy(h[k].begin(), h[k].end(), partials.begin());
    outcome.optical.partials.push_back(partials);
    outcome.optical.residuals.push_back(r);
  }
  const Matrix6 normal = [&] {
    Matrix6 out{};
    for (std::size_t k = 0; k < n; ++k) {
      const Matrix6 i = optical_information_6x6(h[k], w[k]);
      for (std::size_t e = 0; e < 36; ++e) out[e] += i[e];
    }
    return out;
  }();

  for (const std::vector<std::size_t>& tracklet : {std::vector<std::size_t>{11, 12, 13}, {30, 31}, {5}}) {
    std::vector<std::size_t> rest;
    std::ranges::copy_if(all, std::back_inserter(rest), [&](std::size_t k) { return std::ranges::find(tracklet, k) == tracklet.end(); });
    const std::array<long double, 6> refit = least_squares(h, w, y, rest);
    long double exact = 0.0L;
    for (std::size_t a = 0; a < 6; ++a)
      for (std::size_t b = 0; b < 6; ++b) exact += (refit[a] - fitted[a]) * normal[a * 6 + b] * (refit[b] - fitted[b]);
    const std::optional<double> got = rejection_detail::deletion_displacement<6>(outcome, w, tracklet);
    ASSERT_TRUE(got.has_value()) << tracklet.front();
    EXPECT_NEAR(*got, static_cast<double>(exact), 1e-9 * static_cast<double>(exact)) << tracklet.front();
  }
  // The displaced tracklet moves the orbit of forty rows beyond its region;
  // an honest one does not.
  EXPECT_GT(*rejection_detail::deletion_displacement<6>(outcome, w, std::vector<std::size_t>{11, 12, 13}), 22.458);
  EXPECT_LT(*rejection_detail::deletion_displacement<6>(outcome, w, std::vector<std::size_t>{30, 31}), 22.458);
  // Rows outside the solve: none; rows that leave fewer than six
  // measurements: the elements unfixed.
  EXPECT_FALSE(rejection_detail::deletion_displacement<6>(outcome, w, std::vector<std::size_t>{n + 3}).has_value());
  std::vector<std::size_t> most(all.begin(), all.end() - 2);
  EXPECT_EQ(*rejection_detail::deletion_displacement<6>(outcome, w, most), kRejectionInf);
}

TEST(FitWithRejection, SingleOrbitFromAFit) {
  StateHead head;
  head.epoch = Epoch{60000.0, TimeScale::TDB};
  head.origin = Origin::Sun;
  head.frame = Frame::EclipticJ2000;
  head.elements = {1.0, 2.0, 3.0, 4.0, 5.0, 6.0};
  Matrix6 covariance{};
  covariance[7] = 2.0;
  const Orbits plain = single_orbit_from_fit("a", head, covariance, std::nullopt, {1.0, 1.0, 1.0});
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain.ids()[0], "a");
  const OrbitState& s = plain.states()[0];
  EXPECT_EQ(s.representation, Representation::Cartesian);
  EXPECT_EQ(s.epoch, head.epoch);
  EXPECT_EQ(s.origin, head.origin);
  EXPECT_EQ(s.frame, head.frame);
  EXPECT_EQ(s.elements, head.elements);
  ASSERT_TRUE(s.covariance.has_value());
  EXPECT_EQ(*s.covariance, covariance);
  EXPECT_FALSE(plain.non_grav()[0].has_value());
  NonGravModel model;
  model.a1 = 1e-9;
  model.a2 = 2e-9;
  model.a3 = 0.0;
  model.alpha = 0.5;
  const Orbits moved = single_orbit_from_fit("b", head, covariance, model, {1e-10, -1e-10, 3e-10});
  const NonGravModel& m = *moved.non_grav()[0];
  EXPECT_EQ(m.a1, 1e-9 + 1e-10);
  EXPECT_EQ(m.a2, 2e-9 - 1e-10);
  EXPECT_EQ(m.a3, 3e-10);
  EXPECT_EQ(m.alpha, 0.5);
}

}  // namespace
}  // namespace vornalis
