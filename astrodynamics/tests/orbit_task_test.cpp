// The per-orbit steps that need no integration: the choice of instance, the
// target split, the automatic method's trigger, the stop checks and the
// thinning of kept dense segments.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/propagation/orbit_task.hpp"

namespace {

using namespace vornalis;
using I = PropagationInstance;

UncertaintyMethod first() { return {UncertaintyMethod::FirstOrder{}}; }
UncertaintyMethod second() { return {UncertaintyMethod::SecondOrder{}}; }
UncertaintyMethod mixture() { return {UncertaintyMethod::GaussianMixture{}}; }
UncertaintyMethod sigma() { return {UncertaintyMethod::SigmaPoint{}}; }
UncertaintyMethod monte_carlo() { return {UncertaintyMethod::MonteCarlo{10, 1}}; }
UncertaintyMethod third() { return {UncertaintyMethod::ThirdOrder{}}; }
UncertaintyMethod automatic() { return {UncertaintyMethod::Auto{}}; }

TEST(InstanceChoice, FirstMatchingRuleWins) {
  struct Case {
    UncertaintyMethod method;
    bool c, g;
    std::size_t t;
    bool stm;
    I expected;
  };
  const std::vector<Case> cases = {
      {monte_carlo(), true, true, 2, true, I::MonteCarlo},       // 1
      {monte_carlo(), false, false, 0, false, I::Plain},         // falls through to 11
      {monte_carlo(), false, false, 0, true, I::FirstOrder6},    // ... or 10
      {second(), true, true, 0, false, I::SecondOrder9},         // 2
      {automatic(), true, true, 0, false, I::SecondOrder9},      // 2
      {mixture(), true, true, 0, false, I::SecondOrder9},        // 2
      {third(), true, true, 0, false, I::ThirdOrder9},           // 3
      {third(), true, false, 0, false, I::ThirdOrder6},          // 5
      {third(), false, true, 1, true, I::FirstOrder6},           // 6
      {third(), false, false, 0, false, I::Plain},               // 7
      {first(), true, true, 0, false, I::FirstOrder9},           // 8
      {first(), true, false, 1, false, I::FirstOrder9},          // 8
      {second(), true, true, 1, false, I::FirstOrder12},         // 8: thrust entries leave the second order
      {sigma(), true, true, 2, false, I::FirstOrder15},          // 8
      {first(), false, true, 2, false, I::Plain},                // X needs a covariance
      {second(), true, false, 0, false, I::SecondOrder6},        // 9
      {automatic(), true, false, 0, true, I::SecondOrder6},      // 9
      {sigma(), true, false, 0, false, I::FirstOrder6},          // 10
      {first(), false, false, 0, true, I::FirstOrder6},          // 10
      {automatic(), false, false, 0, false, I::Plain},           // 11
      {first(), false, false, 0, false, I::Plain},               // 11
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    const Case& c = cases[k];
    auto chosen = choose_instance(c.method, c.c, c.g, c.t, c.stm, "X");
    ASSERT_TRUE(chosen) << k << ": " << chosen.error().message();
    EXPECT_EQ(*chosen, c.expected) << k;
  }
}

TEST(InstanceChoice, Refusals) {
  auto wide = choose_instance(first(), true, false, 4, false, "A");
  ASSERT_FALSE(wide);
  EXPECT_EQ(wide.error().message(), "Not implemented: Jet1<18> not supported (expected 9, 12, or 15)");
  auto thrust = choose_instance(third(), true, true, 1, false, "comet-1");
  ASSERT_FALSE(thrust);
  EXPECT_EQ(thrust.error().message(),
            "Not implemented: UncertaintyMethod::ThirdOrder with thrust-correction covariance is not implemented "
            "(orbit_id = comet-1, ng_cov = true, n_thrust_corr = 1). Use SecondOrder or drop the thrust covariance.");
}

TEST(TargetSplit, ForwardAscendingThenBackwardDescending) {
  const double t0 = 60000.0, nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<double> targets = {t0 + 5, t0 + 3, t0 + 9, t0 + 1, t0 - 2, t0 - 4, nan, t0, t0 + 3};
  const TargetSplit split = split_targets(targets, t0);
  EXPECT_EQ(split.forward, (std::vector<double>{t0, t0 + 1, t0 + 3, t0 + 3, t0 + 5, t0 + 9}));
  EXPECT_EQ(split.backward, (std::vector<double>{t0 - 2, t0 - 4}));
  const TargetSplit none = split_targets(std::vector<double>{nan, nan}, t0);
  EXPECT_TRUE(none.forward.empty() && none.backward.empty());
}

TEST(AutoMethod, RerunsOnlyStrictlyAboveTheThreshold) {
  const auto records = [](std::vector<double> ips, std::optional<double> bend = std::nullopt) {
    std::vector<ImpactRecord> out;
    for (const double ip : ips) {
      ImpactRecord r;
      r.ip_linear = ip;
      r.start_conic_nonlinearity = bend;
      out.push_back(r);
    }
    return out;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(auto_rerun_needed(records({}), 1e-12, 0.1));
  EXPECT_FALSE(auto_rerun_needed(records({1e-14}), 1e-12, 0.1));  // exactly at the threshold
  EXPECT_TRUE(auto_rerun_needed(records({1e-14, 2e-14}), 1e-12, 0.1));
  EXPECT_FALSE(auto_rerun_needed(records({nan, 0.0}), 1e-12, 0.1));
  EXPECT_TRUE(auto_rerun_needed(records({nan, 0.5, 0.7}), 1e-12, 0.1));
  // A linear 0 that the start's conic shows bent past the linear threshold
  // does not settle the encounter; one below it, or NaN, does.
  EXPECT_TRUE(auto_rerun_needed(records({0.0}, 0.1), 1e-12, 0.1));
  EXPECT_FALSE(auto_rerun_needed(records({0.0}, 0.09), 1e-12, 0.1));
  EXPECT_FALSE(auto_rerun_needed(records({0.0}, nan), 1e-12, 0.1));
  // A record with no start conic says nothing of its bend, even where the
  // linear threshold is 0.
  EXPECT_FALSE(auto_rerun_needed(records({0.0}), 0.0, 0.0));
}

// ---- stop checks on synthetic slices ----

EventRecord zone(bool start, const Origin& body, double t) {
  if (start) return EventRecord{event_records::CloseApproachStart{"o", "b", {}, Epoch{t, TimeScale::TDB}, body}};
  return EventRecord{event_records::CloseApproachEnd{"o", "b", {}, Epoch{t, TimeScale::TDB}, body}};
}
EventRecord impact(const Origin& body, double t) {
  return EventRecord{event_records::Impact{"o", "b", {}, Epoch{t, TimeScale::TDB}, body}};
}
EventRecord periapsis(const Origin& body, double t, double distance_km, std::optional<double> radius_km,
                      bool below_surface) {
  event_records::Periapsis p;
  p.radius_km = radius_km;
  p.below_surface = below_surface;
  p.orbit_id = "o";
  p.body = "b";
  p.epoch = Epoch{t, TimeScale::TDB};
  p.body_origin = body;
  p.distance_km = distance_km;
  p.relative_position = {1e-5, 0.0, 0.0};
  return EventRecord{std::move(p)};
}

StopTracker tracker_of(StopCondition::Kind kind, std::optional<Origin> body, bool covariance,
                       std::optional<double> earliest = std::nullopt) {
  StopTracker t;
  t.condition.kind = kind;
  t.condition.body = body;
  if (earliest) t.condition.earliest_epoch = Epoch{*earliest, TimeScale::TDB};
  t.has_covariance = covariance;
  return t;
}

TEST(StopTracker, ScansOfSyntheticSlices) {
  using K = StopCondition::Kind;
  const double nan = std::numeric_limits<double>::quiet_NaN();
  {  // no covariance: the first matching impact stops at once
    StopTracker t = tracker_of(K::Impact, Origin::Earth, false);
    const std::vector<EventRecord> ev = {impact(Origin::Moon, 1.0), impact(Origin::Earth, 2.0),
                                         impact(Origin::Earth, 3.0)};
    scan_stop_events(t, ev);
    EXPECT_TRUE(t.stopped);
    EXPECT_EQ(event_epoch(*t.stop_event).mjd, 2.0);
  }
  {  // covariance: armed by the impact, stopped by the zone exit of the same body only
    StopTracker t = tracker_of(K::Impact, std::nullopt, true);
    const std::vector<EventRecord> ev = {impact(Origin::Earth, 2.0), zone(false, Origin::Moon, 2.5),
                                         impact(Origin::Moon, 2.6)};
    scan_stop_events(t, ev);
    EXPECT_TRUE(t.waiting_for_zone_exit);
    EXPECT_FALSE(t.stopped);
    EXPECT_EQ(t.zone_body, Origin::Earth);
    scan_stop_events(t, std::vector<EventRecord>{zone(false, Origin::Earth, 3.0)});
    EXPECT_TRUE(t.stopped);
    EXPECT_EQ(event_epoch(*t.stop_event).mjd, 2.0);
    scan_stop_events(t, std::vector<EventRecord>{impact(Origin::Earth, 4.0)});  // stopped: nothing changes
    EXPECT_EQ(event_epoch(*t.stop_event).mjd, 2.0);
  }
  {  // zone exit stops at once even with a covariance
    StopTracker t = tracker_of(K::ZoneExit, Origin::Earth, true);
    scan_stop_events(t, std::vector<EventRecord>{zone(true, Origin::Earth, 1.0), zone(false, Origin::Earth, 2.0)});
    EXPECT_TRUE(t.stopped);
    EXPECT_EQ(t.stop_event->kind(), EventKind::close_approach_end);
  }
  {  // the earliest epoch: an event exactly at it does not match, one later does
    StopTracker t = tracker_of(K::ZoneEntry, std::nullopt, false, 5.0);
    scan_stop_events(t, std::vector<EventRecord>{zone(true, Origin::Earth, 5.0)});
    EXPECT_FALSE(t.stop_event);
    scan_stop_events(t, std::vector<EventRecord>{zone(true, Origin::Earth, 6.0)});
    EXPECT_TRUE(t.stopped);
  }
  {  // a passage below the surface is synthesised into an impact; a pass
     // above the polar surface, inside the equatorial radius, is not one
    StopTracker t = tracker_of(K::Impact, Origin::Earth, false);
    scan_stop_close_approaches(t, std::vector<EventRecord>{periapsis(Origin::Earth, 1.0, 7000.0, std::nullopt, false),
                                                           periapsis(Origin::Earth, 2.0, nan, 6378.0, false),
                                                           periapsis(Origin::Earth, 3.0, 7000.0, 6378.0, false),
                                                           periapsis(Origin::Earth, 3.5, 6370.0, 6378.0, false),
                                                           periapsis(Origin::Earth, 4.0, 6378.2, 6378.0, true)});
    EXPECT_TRUE(t.stopped);
    ASSERT_EQ(t.stop_event->kind(), EventKind::impact);
    EXPECT_EQ(event_epoch(*t.stop_event).mjd, 4.0);
    EXPECT_EQ(std::get<event_records::Impact>(t.stop_event->value).relative_position[0], 1e-5);
  }
  {  // with a covariance the first impacting approach arms the wait, later ones are dropped
    StopTracker t = tracker_of(K::Impact, std::nullopt, true);
    scan_stop_close_approaches(t, std::vector<EventRecord>{periapsis(Origin::Earth, 1.0, 6378.0, 6378.0, true),
                                                           periapsis(Origin::Earth, 2.0, 6378.0, 6378.0, true)});
    EXPECT_TRUE(t.waiting_for_zone_exit);
    EXPECT_FALSE(t.stopped);
    EXPECT_EQ(event_epoch(*t.stop_event).mjd, 1.0);
  }
  {  // only an impact condition looks at close approaches
    StopTracker t = tracker_of(K::CloseApproach, std::nullopt, false);
    scan_stop_close_approaches(t, std::vector<EventRecord>{periapsis(Origin::Earth, 1.0, 6378.0, 6378.0, true)});
    EXPECT_FALSE(t.stop_event);
  }
}

// ---- thinning of kept segments ----

DenseSegment<double> segment(double t0, double h) {
  Gr15Series<double> s;
  s.start = t0;
  s.step = h;
  return DenseSegment<double>{s};
}

DenseBudget<double> filled(std::size_t n, std::uint64_t limit) {
  DenseBudget<double> b;
  b.limit = limit;
  for (std::size_t k = 0; k < n; ++k) keep_dense_segment(b, segment(static_cast<double>(k), 1e-4));
  return b;
}

TEST(KeepDenseSegment, BudgetAndThinning) {
  EXPECT_TRUE(filled(5, 0).kept.empty());
  // With a budget below 200 the thinning starts at once after the first 100,
  // which are kept whatever their steps (here 10-day steps 1 day apart).
  DenseBudget<double> first;
  first.limit = 150;
  for (std::size_t k = 0; k < 120; ++k) keep_dense_segment(first, segment(static_cast<double>(k), 10.0));
  EXPECT_EQ(first.kept.size(), 100u);

  // 600 of 1000: threshold 0.75025 day; each candidate on a fresh copy.
  const DenseBudget<double> at600 = filled(600, 1000);
  ASSERT_EQ(at600.kept.size(), 600u);
  const auto kept_at600 = [&](double after_last, double h) {
    DenseBudget<double> b = at600;
    keep_dense_segment(b, segment(at600.t_last + after_last, h));
    return b.kept.size() == 601u;
  };
  EXPECT_FALSE(kept_at600(1.5, 1.0));
  EXPECT_TRUE(kept_at600(2.5, 1.0));
  EXPECT_TRUE(kept_at600(0.1, 0.75025));
  EXPECT_FALSE(kept_at600(0.1, 0.7503));

  // 950 of 1000: threshold 0.001 day; backward steps count by their length.
  DenseBudget<double> c = filled(950, 1000);
  keep_dense_segment(c, segment(c.t_last + 0.0015, -0.001));
  EXPECT_EQ(c.kept.size(), 951u);
  keep_dense_segment(c, segment(c.t_last + 0.0015, -0.002));
  EXPECT_EQ(c.kept.size(), 951u);
  keep_dense_segment(c, segment(c.t_last + 0.0045, 0.002));
  EXPECT_EQ(c.kept.size(), 952u);

  // Full: nothing more.
  DenseBudget<double> d = filled(1000, 1000);
  ASSERT_EQ(d.kept.size(), 1000u);
  keep_dense_segment(d, segment(d.t_last + 100.0, 1e-4));
  EXPECT_EQ(d.kept.size(), 1000u);
}

// ---- the automatic method's regime analysis ----

struct AutoRecord {
  Origin body;
  double t;
  std::optional<double> kappa;
  double ip_linear;
  std::optional<double> ip2 = std::nullopt;
  std::optional<double> ip_agm = std::nullopt;
};

ImpactRecord auto_record(const AutoRecord& a) {
  ImpactRecord r;
  r.body_origin = a.body;
  r.epoch = Epoch{a.t, TimeScale::TDB};
  r.nonlinearity = a.kappa;
  r.ip_linear = a.ip_linear;
  r.ip_second_order = a.ip2;
  r.ip_agm = a.ip_agm;
  return r;
}

TEST(AutoMethod, RegimeAnalysisOverSyntheticWindows) {
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<double> rows = {5.0, 10.0, 12.0, 15.0, 17.0, 20.0, 22.0, 30.0};
  using K = ResolvedKind;
  const K L = K::Linear, S = K::SecondOrder, M = K::Mixture;
  struct Window {
    Origin body;
    double start, end;
  };
  // One regime-change pair per window with kappa >= low: (kappa, below, above).
  struct Change {
    double kappa, below, above;
    K kind;
  };
  struct Case {
    const char* name;
    std::vector<Window> windows;
    std::vector<AutoRecord> records;
    std::vector<K> kinds;
    std::vector<Change> changes;
  };
  const Origin E = Origin::Earth, Mo = Origin::Moon;
  const std::vector<Case> cases = {
      {"no window", {}, {{E, 15.0, 50.0, 0.5}}, {L, L, L, L, L, L, L, L}, {}},
      {"below low", {{E, 10.0, 20.0}}, {{E, 15.0, 0.05, 0.5}}, {L, L, L, L, L, L, L, L}, {}},
      {"exactly low", {{E, 10.0, 20.0}}, {{E, 15.0, 0.1, 0.5}}, {L, S, S, S, S, S, L, L}, {{0.1, 0.1, 10.0, S}}},
      {"exactly high", {{E, 10.0, 20.0}}, {{E, 15.0, 10.0, 0.5}}, {L, M, M, M, M, M, L, L}, {{10.0, 10.0, inf, M}}},
      // ip2 weighs before ip_linear, even when smaller: (0.9 * 1 + 0.1 * 20) / 1.
      {"second-order weight",
       {{E, 10.0, 20.0}},
       {{E, 12.0, 1.0, 0.9}, {E, 15.0, 20.0, 0.9, 0.1}},
       {L, S, S, S, S, S, L, L},
       {{2.9, 0.1, 10.0, S}}},
      // Zero probabilities weigh 1e-30 each: the plain mean of 0.05 and 0.25.
      {"weight floor",
       {{E, 10.0, 20.0}},
       {{E, 12.0, 0.05, 0.0}, {E, 15.0, 0.25, 0.0}},
       {L, S, S, S, S, S, L, L},
       {{0.15, 0.1, 10.0, S}}},
      {"absent nonlinearity", {{E, 10.0, 20.0}}, {{E, 15.0, std::nullopt, 0.5}}, {L, L, L, L, L, L, L, L}, {}},
      // The first record with ip_agm decides.
      {"mixture record decides",
       {{E, 10.0, 20.0}},
       {{E, 12.0, 50.0, 0.5}, {E, 15.0, 0.5, 0.5, std::nullopt, 0.1}, {E, 17.0, 30.0, 0.5, std::nullopt, 0.2}},
       {L, S, S, S, S, S, L, L},
       {{0.5, 0.1, 10.0, S}}},
      // Another body's record, or one outside the span, does not count.
      {"same body and span only",
       {{E, 10.0, 20.0}},
       {{Mo, 15.0, 50.0, 0.5}, {E, 22.0, 50.0, 0.5}},
       {L, L, L, L, L, L, L, L},
       {}},
      // A row in two windows takes the higher kind.
      {"overlapping windows",
       {{E, 10.0, 20.0}, {Mo, 15.0, 25.0}},
       {{E, 12.0, 0.5, 0.5}, {Mo, 22.0, 50.0, 0.5}},
       {L, S, S, M, M, M, M, L},
       {{0.5, 0.1, 10.0, S}, {50.0, 10.0, inf, M}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitPropagation out;
    for (const double t : rows)
      out.rows.push_back(PropagatedRow{"o", CartesianState<double>{Epoch{t, TimeScale::TDB}}, std::nullopt});
    // Ends before starts in the list: the analysis sorts first.
    for (const Window& w : c.windows) out.events.push_back(zone(false, w.body, w.end));
    for (const Window& w : c.windows) out.events.push_back(zone(true, w.body, w.start));
    for (const AutoRecord& r : c.records) out.impacts.push_back(auto_record(r));
    resolve_auto_kinds(out, 0.0, UncertaintyMethod::Auto{}, "o", std::string("obj"));
    EXPECT_EQ(out.resolved_kinds, c.kinds);
    std::vector<event_records::CovarianceRegimeChange> changes;
    double previous = -inf;
    for (const EventRecord& e : out.events) {
      EXPECT_LE(previous, mjd_tdb(event_epoch(e)));
      previous = mjd_tdb(event_epoch(e));
      if (const auto* r = std::get_if<event_records::CovarianceRegimeChange>(&e.value)) changes.push_back(*r);
    }
    ASSERT_EQ(changes.size(), 2 * c.changes.size());
    for (const Change& expected : c.changes) {
      const Window* w = nullptr;
      for (std::size_t k = 0; k < c.changes.size(); ++k)
        if (&c.changes[k] == &expected) w = &c.windows[k];
      const auto found = [&](double t, K previous_kind, K next_kind) {
        for (const auto& r : changes)
          if (r.epoch.mjd == t && r.previous_kind == static_cast<std::uint8_t>(previous_kind) &&
              r.resolved_kind == static_cast<std::uint8_t>(next_kind) && std::fabs(r.kappa - expected.kappa) < 1e-12 &&
              r.threshold_below == expected.below && r.threshold_above == expected.above && r.orbit_id == "o" &&
              r.object_id == "obj")
            return true;
        return false;
      };
      EXPECT_TRUE(found(w->start, L, expected.kind));
      EXPECT_TRUE(found(w->end, expected.kind, L));
    }
  }
}

// A zone stay that the run cuts is still an encounter: a window from the
// run's first epoch (min of t0 and the rows) or to its last, with a regime
// change only where the zone is really entered or left. The rows' kinds must
// not depend on whether later targets carry the run out of the zone.
TEST(AutoMethod, ZoneStaysCutByTheRun) {
  const std::vector<double> rows = {5.0, 10.0, 12.0, 15.0, 17.0, 20.0, 22.0, 30.0};
  using K = ResolvedKind;
  const K L = K::Linear, S = K::SecondOrder, M = K::Mixture;
  const Origin E = Origin::Earth, Mo = Origin::Moon;
  struct Marker {
    bool start;
    Origin body;
    double t;
  };
  struct Change {
    double t;
    K previous, next;
  };
  struct Case {
    const char* name;
    double t0;
    std::vector<Marker> markers;
    std::vector<AutoRecord> records;
    std::vector<K> kinds;
    std::vector<Change> changes;
  };
  const std::vector<Case> cases = {
      {"closed inside a forward run", 0.0, {{true, E, 10.0}, {false, E, 20.0}}, {{E, 15.0, 50.0, 0.5}},
       {L, M, M, M, M, M, L, L}, {{10.0, L, M}, {20.0, M, L}}},
      {"still open at the forward run's end", 0.0, {{true, E, 10.0}}, {{E, 15.0, 50.0, 0.5}},
       {L, M, M, M, M, M, M, M}, {{10.0, L, M}}},
      // A backward run from t0 = 40 whose zone exit (in forward time) is at 20
      // and which ends inside the zone at its earliest row, 5.
      {"still open at the backward run's end", 40.0, {{false, E, 20.0}}, {{E, 15.0, 0.5, 0.5}},
       {S, S, S, S, S, S, L, L}, {{20.0, S, L}}},
      // Entered before t0 = 0 < the first row: the record at 1 counts.
      {"entered before the run's start", 0.0, {{false, E, 3.0}}, {{E, 1.0, 50.0, 0.5}},
       {L, L, L, L, L, L, L, L}, {{3.0, M, L}}},
      {"cut at both ends", 0.0, {{false, E, 12.0}, {true, E, 20.0}}, {{E, 11.0, 0.5, 0.5}, {E, 25.0, 50.0, 0.5}},
       {S, S, S, L, L, M, M, M}, {{12.0, S, L}, {20.0, L, M}}},
      {"closed, then open at the end", 0.0, {{true, E, 10.0}, {false, E, 15.0}, {true, E, 20.0}},
       {{E, 12.0, 0.5, 0.5}, {E, 25.0, 50.0, 0.5}}, {L, S, S, S, L, M, M, M},
       {{10.0, L, S}, {15.0, S, L}, {20.0, L, M}}},
      // The Earth's stay is closed, the Moon's still open: bodies pair apart.
      {"one body closed, another open", 0.0, {{true, E, 10.0}, {true, Mo, 14.0}, {false, E, 16.0}},
       {{E, 12.0, 0.5, 0.5}, {Mo, 18.0, 50.0, 0.5}}, {L, S, S, M, M, M, M, M},
       {{10.0, L, S}, {14.0, L, M}, {16.0, S, L}}},
      // An open window below the low threshold adds no event and leaves Linear.
      {"open and linear", 0.0, {{true, E, 10.0}}, {{E, 15.0, 0.05, 0.5}}, {L, L, L, L, L, L, L, L}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OrbitPropagation out;
    for (const double t : rows)
      out.rows.push_back(PropagatedRow{"o", CartesianState<double>{Epoch{t, TimeScale::TDB}}, std::nullopt});
    for (const Marker& m : c.markers) out.events.push_back(zone(m.start, m.body, m.t));
    for (const AutoRecord& r : c.records) out.impacts.push_back(auto_record(r));
    resolve_auto_kinds(out, c.t0, UncertaintyMethod::Auto{}, "o", std::string("obj"));
    EXPECT_EQ(out.resolved_kinds, c.kinds);
    std::vector<Change> changes;
    for (const EventRecord& e : out.events)
      if (const auto* r = std::get_if<event_records::CovarianceRegimeChange>(&e.value))
        changes.push_back({r->epoch.mjd, static_cast<K>(r->previous_kind), static_cast<K>(r->resolved_kind)});
    ASSERT_EQ(changes.size(), c.changes.size());
    for (std::size_t k = 0; k < changes.size(); ++k) {
      EXPECT_EQ(changes[k].t, c.changes[k].t) << k;
      EXPECT_EQ(changes[k].previous, c.changes[k].previous) << k;
      EXPECT_EQ(changes[k].next, c.changes[k].next) << k;
    }
  }
}


}  // namespace
