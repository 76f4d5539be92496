// The outward expansion of a fit stage by stage, driven by stand-in stage
// fits and statistics scripted per call: the tests a later stage passes, the
// stages beyond the accepted orbit's reach, a stage fit's errors and its
// second offer, and the records a rejection keeps through later stages.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "vornalis/od/fit_with_rejection.hpp"
#include "vornalis/od/outward_expansion.hpp"
#include "vornalis/rejection/rejection.hpp"

namespace vornalis {
namespace {

constexpr double kExpansionNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kExpansionInf = std::numeric_limits<double>::infinity();

// The expansion over stand-ins: stage fits that are scripted per call, and
// statistics that answer per question.
struct Expansion {
  ExpansionSchedule schedule;
  std::vector<std::optional<OdError>> stage_errors;  // per call
  std::vector<std::vector<std::size_t>> rejects;     // per call: indices the fit deselects
  double reference = 0.8;
  bool reference_finite = true;
  std::map<std::uint64_t, double> new_value;  // per fit number
  std::map<std::uint64_t, double> gate_median;
  std::map<std::uint64_t, double> stage_sum;  // the new fit's sum over its stage's kept rows
  // Where given, the new fit's chi-square of each of its stage's rows, from
  // which the statistics of any of them are formed.
  std::map<std::size_t, double> stage_row_chi2;
  std::size_t calls = 0;
  std::map<std::uint64_t, int> queries;  // per fit number
  std::vector<std::vector<std::size_t>> orders;
  std::vector<std::vector<std::uint8_t>> masks;
  std::vector<bool> later_stage;  // per call: fitted on the later stages' budget
  // With a view of each later stage, per stage in order (none: no view); the
  // reference set and the accepted fit's number each view was asked with.
  std::optional<std::map<std::size_t, std::optional<expansion_detail::StageReach>>> reach;
  std::vector<std::pair<std::vector<std::size_t>, std::uint64_t>> reach_asked;
  std::size_t other_measurements = 0;  // radar measurements every stage's fit takes

  std::expected<ExpansionOutcome<6>, OdError> run(ExpansionState<6>& work, double gate = 25.0, double growth = 1.5) {
    auto fit_stage = [this](std::span<const std::size_t> order, std::vector<std::uint8_t>& mask, FitSlots<6>& slots,
                            std::optional<CachedFit<6>>& cached, StmCacheSlot&,
                            bool later) -> std::expected<RejectionFitOutcome<6>, OdError> {
      const std::size_t k = calls++;
      cached.reset();
      orders.emplace_back(order.begin(), order.end());
      masks.push_back(mask);
      later_stage.push_back(later);
      slots.iterations = k + 1;  // the fit's number
      if (k < stage_errors.size() && stage_errors[k]) return std::unexpected(*stage_errors[k]);
      RejectionFitOutcome<6> out;
      out.passes = 2;
      // A record per selected observation, as the adaptive rule leaves them;
      // a rejection's criterion names the fit that made it.
      for (std::size_t i : order) {
        if (mask[i] != 1) continue;
        RejectionRecord r;
        r.kept = !(k < rejects.size() && std::ranges::find(rejects[k], i) != rejects[k].end());
        r.reason = static_cast<std::uint8_t>(r.kept ? RejectionReason::Accepted : RejectionReason::Adaptive);
        r.criterion = 100.0 + static_cast<double>(k);
        out.indices.push_back(i);
        out.rejection.push_back(r);
      }
      if (k < rejects.size())
        for (std::size_t i : rejects[k]) mask[i] = 0;
      return out;
    };
    auto chi2_of = [this](const FitSlots<6>& fit,
                          std::span<const std::size_t> indices) -> std::expected<Chi2Statistics, OdError> {
      if (indices.empty()) return Chi2Statistics{kExpansionInf, kExpansionInf, 0, kExpansionInf};  // as evaluate_orbit_chi2
      // The accepted fit is asked for the reference; the new one for the new
      // value over the same set, then for the gate over its stage. The sum
      // is the reduced value times max(2k - 6, 1), as the statistics form it.
      const int asked = queries[fit.iterations]++;
      const auto stats = [&indices](double median, double reduced, std::uint64_t non_finite) {
        const double dof = std::max(2.0 * static_cast<double>(indices.size()) - 6.0, 1.0);
        return Chi2Statistics{median, reduced, non_finite, reduced * dof};
      };
      if (fit.iterations != calls) return stats(1.0, reference, reference_finite ? 0u : 1u);
      if (asked == 0) return stats(1.0, new_value.contains(fit.iterations) ? new_value[fit.iterations] : 1.0, 0);
      if (!stage_row_chi2.empty()) {
        std::vector<double> chi2;
        for (const std::size_t i : indices) chi2.push_back(stage_row_chi2.at(i));
        return chi2_statistics(chi2, 6);
      }
      Chi2Statistics stage = stats(gate_median.contains(fit.iterations) ? gate_median[fit.iterations] : 1.0, 1.0, 0);
      if (stage_sum.contains(fit.iterations)) stage.chi2 = stage_sum[fit.iterations];
      return stage;
    };
    auto reach_of = [this](const FitSlots<6>& accepted, std::span<const std::size_t> reference_rows,
                           std::span<const std::size_t> stage) -> std::optional<expansion_detail::StageReach> {
      reach_asked.emplace_back(std::vector<std::size_t>(reference_rows.begin(), reference_rows.end()),
                               accepted.iterations);
      const auto found = std::ranges::find(schedule, std::vector<std::size_t>(stage.begin(), stage.end()));
      const auto at = reach->find(static_cast<std::size_t>(found - schedule.begin()));
      return at == reach->end() ? std::nullopt : at->second;
    };
    const expansion_detail::StageReachOf<6> view(reach_of);
    return expansion_detail::outward_expansion<6>(work, &schedule, gate, growth, fit_stage, chi2_of,
                                                  reach ? &view : nullptr, other_measurements);
  }
};

ExpansionState<6> start_for(const ExpansionSchedule& schedule, std::size_t n) {
  ExpansionState<6> work;
  work.mask.assign(n, 0);
  for (std::size_t i : schedule[0]) work.mask[i] = 1;
  work.active = schedule[0];
  return work;
}

TEST(OutwardExpansion, TheTestsOfALaterStage) {
  struct Case {
    std::size_t first;  // observations of stage 0, the reference set
    double reference;
    bool reference_finite;
    double new_value;
    double gate_median;
    double gate;
    bool rejected_all;
    bool accepted;
    double stage_sum = kExpansionNaN;  // the new fit's sum over the stage's two rows (NaN: the stand-in's own)
  };
  // On 40 observations (74 degrees of freedom) the growth limit decides; on 6
  // (6 degrees of freedom) a rise of the sum within the 0.999 point of
  // chi-square(6), 22.4577, in units of max(reference, 1), keeps the stage too.
  const Case cases[] = {
      {40, 0.8, true, 1.5, 1.0, 25.0, false, true},   // limit max(0.8, 1) x 1.5
      {40, 0.8, true, 1.51, 1.0, 25.0, false, false},
      {40, 2.0, true, 3.0, 1.0, 25.0, false, true},  // limit 3.0
      {40, 2.0, true, 3.01, 1.0, 25.0, false, false},
      {40, 5.0, false, 1.5, 1.0, 25.0, false, true},  // a non-finite reference set: 0.0, limit 1.5
      {40, 5.0, false, 1.51, 1.0, 25.0, false, false},
      {40, kExpansionNaN, true, 1.5, 1.0, 25.0, false, true},  // NaN counts as 1.0
      {40, 0.8, true, 1.0, 30.0, 25.0, false, false},  // the gate
      {40, 0.8, true, 1.0, 25.0, 25.0, false, true},
      {40, 0.8, true, 1.0, 30.0, kExpansionInf, false, true},  // no gate: the growth test alone
      {40, 0.8, true, 1.0, 1.0, 25.0, true, false},   // the stage's observations all rejected
      {40, 0.8, true, 1.0, 1.0, kExpansionInf, true, true},
      // Sums 2.1 to 18.1: a rise of 16.0, within noise, though 3.02 is twice the limit.
      {6, 0.35, true, 18.1 / 6.0, 1.0, 25.0, false, true},
      {6, 0.35, true, (2.1 + 22.45) / 6.0, 1.0, 25.0, false, true},
      {6, 0.35, true, (2.1 + 22.47) / 6.0, 1.0, 25.0, false, false},
      {6, 2.0, true, (12.0 + 2.0 * 22.45) / 6.0, 1.0, 25.0, false, true},  // the rise in units of 2.0
      {6, 2.0, true, (12.0 + 2.0 * 22.47) / 6.0, 1.0, 25.0, false, false},
      {6, 0.35, false, 1.0, 1.0, 25.0, false, true},   // a non-finite reference: the growth limit alone
      {6, 0.35, false, 1.51, 1.0, 25.0, false, false},
      {6, 0.35, true, 1.0, 30.0, 25.0, false, false},  // the gate still decides
      // The noise rule also wants the stage's own two rows within the 0.999
      // point of chi-square(4), 18.4668, in the same units, with or without
      // the gate; the growth limit asks only the gate.
      {6, 0.35, true, 18.1 / 6.0, 1.0, 25.0, false, true, 18.4},
      {6, 0.35, true, 18.1 / 6.0, 1.0, 25.0, false, false, 18.5},
      {6, 0.35, true, 18.1 / 6.0, 1.0, kExpansionInf, false, false, 18.5},
      {6, 0.35, true, 18.1 / 6.0, 1.0, 25.0, false, false, 400.0},
      {6, 2.0, true, (12.0 + 2.0 * 22.45) / 6.0, 1.0, 25.0, false, true, 2.0 * 18.4},
      {6, 2.0, true, (12.0 + 2.0 * 22.45) / 6.0, 1.0, 25.0, false, false, 2.0 * 18.5},
      {40, 0.8, true, 1.5, 1.0, 25.0, false, true, 400.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Expansion e;
    std::vector<std::size_t> first(c.first);
    for (std::size_t i = 0; i < c.first; ++i) first[i] = i;
    e.schedule = {first, {c.first, c.first + 1}};
    e.reference = c.reference;
    e.reference_finite = c.reference_finite;
    e.new_value[2] = c.new_value;
    e.gate_median[2] = c.gate_median;
    if (!std::isnan(c.stage_sum)) e.stage_sum[2] = c.stage_sum;
    if (c.rejected_all) e.rejects = {{}, {c.first, c.first + 1}};
    ExpansionState<6> work = start_for(e.schedule, c.first + 2);
    const auto out = e.run(work, c.gate);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->accepted_stages, c.accepted ? 2u : 1u);
    EXPECT_EQ(out->excluded, (c.accepted ? std::vector<std::size_t>{} : e.schedule[1]));
    EXPECT_EQ(out->rejection_passes, 4u);
    EXPECT_EQ(work.live.iterations, c.accepted ? 2u : 1u);
    std::vector<std::size_t> all = first;
    all.insert(all.end(), {c.first, c.first + 1});
    EXPECT_EQ(work.active, c.accepted ? all : first);
  }
}

TEST(OutwardExpansion, TheGateWeighsTheRowsItsStageFitRejected) {
  // Stage 1 holds two tracklets of three (rows 40-42 and 43-45). Where the
  // new orbit bends to one and its fit rejects the other, the median over
  // the kept rows alone (0.5) passes; over the stage's six it is the
  // rejected tracklet's, and the stage stays out. A single outlier leaves
  // the median where the tracklets put it, and rows rejected near the orbit
  // (12, under the gate) count as near it.
  struct Case {
    std::vector<std::size_t> rejected;
    double rejected_chi2;
    bool accepted;
  };
  const Case cases[] = {
      {{43, 44, 45}, 1900.0, false},
      {{40, 41, 42}, 1900.0, false},
      {{45}, 1900.0, true},
      {{43, 44}, 1900.0, true},
      {{43, 44, 45}, 12.0, true},
      {{40, 41, 42, 43, 44, 45}, 12.0, false},  // nothing kept
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    Expansion e;
    std::vector<std::size_t> first(40);
    for (std::size_t i = 0; i < 40; ++i) first[i] = i;
    e.schedule = {first, {40, 41, 42, 43, 44, 45}};
    e.rejects = {{}, c.rejected};
    for (std::size_t i = 40; i < 46; ++i)
      e.stage_row_chi2[i] = std::ranges::find(c.rejected, i) != c.rejected.end() ? c.rejected_chi2 : 0.5;
    ExpansionState<6> work = start_for(e.schedule, 46);
    const auto out = e.run(work);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->accepted_stages, c.accepted ? 2u : 1u);
    EXPECT_EQ(out->excluded, (c.accepted ? std::vector<std::size_t>{} : e.schedule[1]));
  }
}

// A view of a stage of one row, from 40 reference rows whose chi-square is
// 59.2 (reduced 0.8 over 74 degrees of freedom, counted as 1): the growth
// limit allows 111, so the orbits the test accepts lie within radius
// sqrt(111 - 59.2 + fall) of the reference rows' linear minimum.
expansion_detail::StageReach one_row_view(double distance, double reach = 1.0, double reach_radians = 1e-4, double fall = 0.0) {
  return expansion_detail::StageReach{59.2, fall, {{distance, reach, reach_radians}}};
}

TEST(OutwardExpansion, AStageBeyondReachOfTheAcceptedOrbit) {
  // Beyond reach: every row farther from the gate (5, the root of 25) than ten
  // times the radius times its reach, with that radius on the sky within
  // 0.01 rad.
  const double radius = std::sqrt(111.0 - 59.2);  // 7.197
  struct Case {
    expansion_detail::StageReach view;
    std::size_t reference_rows;
    double gate;
    bool beyond;
  };
  const Case cases[] = {
      {one_row_view(5.0 + 10.0 * radius + 0.01), 40, 25.0, true},
      {one_row_view(5.0 + 10.0 * radius - 0.01), 40, 25.0, false},
      {one_row_view(100.0, 1.3), 40, 25.0, true},
      {one_row_view(100.0, 1.4), 40, 25.0, false},  // 5 + 72 x 1.4 = 105.8
      // The fall to the reference rows' linear minimum widens the radius.
      {one_row_view(5.0 + 10.0 * radius + 0.01, 1.0, 1e-4, 1.0), 40, 25.0, false},
      // The sky reach of the radius at most 0.01 rad.
      {one_row_view(1e6, 1.0, 0.99e-2 / radius), 40, 25.0, true},
      {one_row_view(1e6, 1.0, 1.01e-2 / radius), 40, 25.0, false},
      // Six reference rows (6 degrees of freedom): a rise within the 0.999
      // point of chi-square(6), 22.4577, is accepted, radius 4.7390.
      {expansion_detail::StageReach{2.1, 0.0, {{5.0 + 10.0 * 4.7390 + 0.01, 1.0, 1e-4}}}, 6, 25.0, true},
      {expansion_detail::StageReach{2.1, 0.0, {{5.0 + 10.0 * 4.7390 - 0.01, 1.0, 1e-4}}}, 6, 25.0, false},
      // Reduced 2 over 74 degrees of freedom: the limit 3 x 74 = 222, radius sqrt(74).
      {expansion_detail::StageReach{148.0, 0.0, {{5.0 + 10.0 * std::sqrt(74.0) + 0.01, 1.0, 1e-4}}}, 40, 25.0, true},
      {expansion_detail::StageReach{148.0, 0.0, {{5.0 + 10.0 * std::sqrt(74.0) - 0.01, 1.0, 1e-4}}}, 40, 25.0, false},
      // Every row must be beyond reach; no rows, no gate or a value not
      // finite: no verdict.
      {expansion_detail::StageReach{59.2, 0.0, {{1e4, 1.0, 1e-4}, {50.0, 1.0, 1e-4}, {1e4, 1.0, 1e-4}}}, 40, 25.0, false},
      {expansion_detail::StageReach{59.2, 0.0, {}}, 40, 25.0, false},
      {one_row_view(1e4), 40, kExpansionInf, false},
      {one_row_view(kExpansionNaN), 40, 25.0, false},
      {one_row_view(1e4, kExpansionNaN), 40, 25.0, false},
      {expansion_detail::StageReach{kExpansionNaN, 0.0, {{1e4, 1.0, 1e-4}}}, 40, 25.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(&c - cases);
    EXPECT_EQ(expansion_detail::stage_beyond_reach(c.view, 6, c.reference_rows, c.gate, 1.5), c.beyond);
  }

  // In the expansion: stage 1 beyond reach is excluded without its fit, as
  // the fit the test refuses excludes it; stage 2 has no view and is fitted.
  // The view is asked with the accepted fit (stage 0's, which rejected 1)
  // and its kept rows.
  const auto expand = [](bool view, double gate) {
    Expansion e;
    e.schedule = {{0, 1, 2, 3, 6}, {4}, {5}};
    e.rejects = {{1}};
    if (view) e.reach = std::map<std::size_t, std::optional<expansion_detail::StageReach>>{{1, one_row_view(1e4)}};
    else e.new_value[2] = 40.0;  // the fit of stage 1, refused by its test
    ExpansionState<6> work = start_for(e.schedule, 7);
    auto out = e.run(work, gate);
    return std::tuple{std::move(e), std::move(work), std::move(out)};
  };
  auto [viewed, viewed_work, skipped] = expand(true, 25.0);
  auto [fitted, fitted_work, refused] = expand(false, 25.0);
  ASSERT_TRUE(skipped.has_value());
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(viewed.calls, 2u);
  EXPECT_EQ(fitted.calls, 3u);
  EXPECT_EQ(skipped->excluded, std::vector<std::size_t>{4});
  EXPECT_EQ(skipped->excluded, refused->excluded);
  EXPECT_EQ(skipped->accepted_stages, 2u);
  EXPECT_EQ(skipped->accepted_stages, refused->accepted_stages);
  EXPECT_EQ(skipped->rejection_passes, 4u);  // the passes of the fits made
  EXPECT_EQ(viewed_work.active, fitted_work.active);
  EXPECT_EQ(viewed_work.mask, fitted_work.mask);
  EXPECT_EQ(viewed.orders[1], fitted.orders[2]);  // stage 2 fitted from the same state
  EXPECT_EQ(viewed.masks[1], fitted.masks[2]);
  ASSERT_EQ(viewed.reach_asked.size(), 2u);
  EXPECT_EQ(viewed.reach_asked[0].first, (std::vector<std::size_t>{0, 2, 3, 6}));
  EXPECT_EQ(viewed.reach_asked[0].second, 1u);
  // Without the gate, the view decides nothing and the stage is fitted.
  auto [ungated, ungated_work, ungated_out] = expand(true, kExpansionInf);
  ASSERT_TRUE(ungated_out.has_value());
  EXPECT_EQ(ungated.calls, 3u);
  EXPECT_TRUE(ungated.reach_asked.empty());
}

TEST(OutwardExpansion, ErrorsOfAStageFit) {
  const OdError excluding[] = {
      {OdError::EphemerisGeneration{"x"}},      {OdError::SingularNormalMatrix{}},
      {OdError::NoValidObservations{}},         {OdError::NotConverged{3, 0.1}},
      {OdError::NonFiniteTrialCosts{5}},        {OdError::NonFiniteEvaluation{"x"}},
      {OdError::PropagationOutOfCoverage{1.0, "x"}},
  };
  for (const OdError& error : excluding) {
    SCOPED_TRACE(error.message());
    EXPECT_TRUE(stage_may_be_excluded(error));
    // Stage 1 fails from stage 0's orbit and is offered again after stage 2
    // joins: excluded where that fit fails too, kept where it fits.
    Expansion later;
    later.schedule = {{0, 1, 2, 3}, {4}, {5}};
    later.stage_errors = {std::nullopt, error, std::nullopt, error};
    ExpansionState<6> work = start_for(later.schedule, 6);
    const auto out = later.run(work);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->excluded, std::vector<std::size_t>{4});
    EXPECT_EQ(out->accepted_stages, 2u);
    ASSERT_EQ(later.calls, 4u);
    EXPECT_EQ(later.orders[3], (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    // The first stage has the whole budget; every later one, offered again
    // too, the smaller.
    EXPECT_EQ(later.later_stage, (std::vector<bool>{false, true, true, true}));
    Expansion again;
    again.schedule = later.schedule;
    again.stage_errors = {std::nullopt, error};
    work = start_for(again.schedule, 6);
    const auto joined = again.run(work);
    ASSERT_TRUE(joined.has_value());
    EXPECT_TRUE(joined->excluded.empty());
    EXPECT_EQ(joined->accepted_stages, 3u);
    EXPECT_EQ(work.active, (std::vector<std::size_t>{0, 1, 2, 3, 4, 5}));
    // With no stage accepted after it, the orbit it failed from is the
    // one it would be fitted from again: no second fit.
    Expansion last;
    last.schedule = later.schedule;
    last.stage_errors = {std::nullopt, std::nullopt, error};
    last.reach.emplace();  // views that say nothing
    work = start_for(last.schedule, 6);
    const auto unchanged = last.run(work);
    ASSERT_TRUE(unchanged.has_value());
    EXPECT_EQ(unchanged->excluded, std::vector<std::size_t>{5});
    EXPECT_EQ(last.calls, 3u);
    EXPECT_EQ(last.reach_asked.size(), 2u);  // nor a view of it
    Expansion first;
    first.schedule = later.schedule;
    first.stage_errors = {error};
    work = start_for(first.schedule, 6);
    EXPECT_EQ(first.run(work).error(), error);
  }
  Expansion other;
  other.schedule = {{0, 1, 2, 3}, {4}};
  other.stage_errors = {std::nullopt, OdError{OdError::InvalidSolverConfig{"x"}}};
  ExpansionState<6> work = start_for(other.schedule, 5);
  EXPECT_EQ(other.run(work).error(), (OdError{OdError::InvalidSolverConfig{"x"}}));
  EXPECT_FALSE(stage_may_be_excluded(OdError{OdError::NotSingleOrbit{}}));
}

TEST(OutwardExpansion, AFirstStageItsRejectionLeavesNoOrbit) {
  // Six rows of two tracklets: kept four (eight measurements for six
  // parameters), the expansion goes on; kept three (one tracklet), the
  // expansion fails as a failed fit of the first stage does, and no later
  // stage is fitted from the orbit they leave free, unless radar
  // measurements that every fit takes fix it with them.
  struct Case {
    std::vector<std::size_t> rejected;
    std::size_t radar;
    bool expands;
  };
  const Case cases[] = {
      {{}, 0, true},        {{1, 4}, 0, true},          {{0, 1, 2}, 0, false},      {{1, 3, 5}, 0, false},
      {{0, 1, 2}, 1, true}, {{0, 1, 2, 3, 4}, 0, false}, {{0, 1, 2, 3, 4}, 4, false}, {{0, 1, 2, 3, 4}, 5, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.rejected.size() << " rejected, " << c.radar << " radar");
    Expansion e;
    e.schedule = {{0, 1, 2, 3, 4, 5}, {6}};
    e.rejects = {c.rejected};
    e.other_measurements = c.radar;
    ExpansionState<6> work = start_for(e.schedule, 7);
    const auto out = e.run(work);
    EXPECT_EQ(e.calls, c.expands ? 2u : 1u);
    ASSERT_EQ(out.has_value(), c.expands);
    if (c.expands) continue;
    ASSERT_TRUE(std::holds_alternative<OdError::SingularNormalMatrix>(out.error().value));
    EXPECT_TRUE(stage_may_be_excluded(out.error()));
  }
}

TEST(OutwardExpansion, StagesJoinExcludeAndSelectAgain) {
  Expansion e;
  // Index 2 is in stage 0 and again in stage 1, which is excluded; stage 0's
  // fit rejects 5, which stage 2 lists again.
  e.schedule = {{5, 2, 4, 6, 7}, {1, 2}, {0, 5}, {3}};
  e.rejects = {{5}};
  e.new_value[2] = 40.0;  // stage 1 fails the growth test, and its rise is beyond noise
  ExpansionState<6> work = start_for(e.schedule, 8);
  const auto out = e.run(work);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->accepted_stages, 3u);
  EXPECT_EQ(out->excluded, (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(work.active, (std::vector<std::size_t>{0, 2, 3, 4, 5, 6, 7}));
  ASSERT_EQ(e.orders.size(), 4u);
  EXPECT_EQ(e.orders[0], (std::vector<std::size_t>{5, 2, 4, 6, 7}));  // stage 0 as given
  EXPECT_EQ(e.orders[1], (std::vector<std::size_t>{1, 2, 4, 5, 6, 7}));
  EXPECT_EQ(e.masks[1][5], 0);  // still rejected: stage 1 does not list it
  // Back to the accepted stage 0, then stage 2 selects 5 again.
  EXPECT_EQ(e.orders[2], (std::vector<std::size_t>{0, 2, 4, 5, 6, 7}));
  EXPECT_EQ(e.masks[2][5], 1);
  EXPECT_EQ(e.masks[2][1], 0);
  EXPECT_EQ(out->rejection_passes, 8u);
}

TEST(OutwardExpansion, ARejectionKeepsItsRecordThroughLaterStages) {
  // Stage 0 rejects 1 and 2; stage 1 lists 2 again and rejects 4; stage 2 is
  // excluded. Still out at the end: 1 with the record of fit 0, 4 with that
  // of fit 1, whatever stage came after.
  Expansion e;
  e.schedule = {{0, 1, 2, 3, 7, 8}, {2, 4, 5}, {6}};
  e.rejects = {{1, 2}, {4}};
  e.new_value[3] = 40.0;
  ExpansionState<6> work = start_for(e.schedule, 9);
  const auto out = e.run(work);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->excluded, std::vector<std::size_t>{6});
  const RejectionFitOutcome<6>& last = out->accepted;
  ASSERT_EQ(last.set_aside.size(), 1u);
  EXPECT_EQ(last.set_aside[0].first, 1u);
  EXPECT_EQ(last.set_aside[0].second.criterion, 100.0);
  EXPECT_EQ(last.set_aside[0].second.reason, static_cast<std::uint8_t>(RejectionReason::Adaptive));
  // 4 is judged by the accepted fit itself; 2, back in, is kept.
  const auto at = [&](std::size_t i) { return std::ranges::find(last.indices, i) - last.indices.begin(); };
  EXPECT_FALSE(last.rejection[static_cast<std::size_t>(at(4))].kept);
  EXPECT_TRUE(last.rejection[static_cast<std::size_t>(at(2))].kept);
}

TEST(OutwardExpansion, WithoutAScheduleOneFit) {
  ExpansionState<6> work;
  work.mask.assign(4, 1);
  work.active = {0, 1, 2, 3};
  std::size_t calls = 0;
  // Its rejection keeps three rows: without later stages to fit from them,
  // the fit answers as it ends.
  auto fit_stage = [&](std::span<const std::size_t>, std::vector<std::uint8_t>& mask, FitSlots<6>&,
                       std::optional<CachedFit<6>>&, StmCacheSlot&,
                       bool later_stage) -> std::expected<RejectionFitOutcome<6>, OdError> {
    ++calls;
    EXPECT_FALSE(later_stage);  // the one fit has the whole budget
    mask[0] = 0;
    RejectionFitOutcome<6> out;
    out.passes = 3;
    return out;
  };
  auto chi2_of = [](const FitSlots<6>&, std::span<const std::size_t>) -> std::expected<Chi2Statistics, OdError> {
    ADD_FAILURE() << "no statistics without a later stage";
    return Chi2Statistics{};
  };
  const auto out = expansion_detail::outward_expansion<6>(work, nullptr, 25.0, 1.5, fit_stage, chi2_of);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(out->accepted_stages, 1u);
  EXPECT_EQ(out->rejection_passes, 3u);
  EXPECT_TRUE(out->excluded.empty());
}

}  // namespace
}  // namespace vornalis
