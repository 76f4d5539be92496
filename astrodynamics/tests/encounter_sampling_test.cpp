// Dense encounter sampling on synthetic events and trajectories: the windows
// built from zone and capture markers, the cadence grid of isolated close
// approaches with the event epochs put in, the adaptive walk through a
// window, the rows after an impact, and in the batch: each encounter sampled
// on its own orbit's trajectory, rows grouped into encounter orbits, and the
// one rule for orbits that share an identifier.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "ephemeris_block_fixture.hpp"
#include "force_model_fixture.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/propagation/encounter_sampling.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;
namespace er = event_records;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Knows two names: an origin that is not the Moon comes out as "Earth", the barycentre included.
// Events in these tests should therefore be given the Earth or the Moon, or the text name and the
// origin of the record will disagree.
std::string name_of(const Origin& body) { return body == Origin::Moon ? "Moon" : "Earth"; }

// Fills the fields the event types used here have in common, so it compiles for a type that has
// `orbit_id`, `body`, `epoch` and `body_origin`. Name and origin both come from the one `body`
// argument, which keeps them in step. Fields that belong to a single type stay at their defaults
// and must be set afterwards, as `impact` does.
template <class E>
EventRecord event(const std::string& id, const Origin& body, double t) {
  E e;
  e.orbit_id = id;
  e.body = name_of(body);
  e.epoch = Epoch{t, TimeScale::TDB};
  e.body_origin = body;
  return EventRecord{std::move(e)};
}
// The four helpers from here make window markers: the start events open a stay and the end events
// close it, with zone and capture stays told apart by the event type. A periapsis or an impact
// opens no window.
EventRecord zone_in(const std::string& id, double t, const Origin& body = Origin::Earth) {
  return event<er::CloseApproachStart>(id, body, t);
}
EventRecord zone_out(const std::string& id, double t, const Origin& body = Origin::Earth) {
  return event<er::CloseApproachEnd>(id, body, t);
}
EventRecord capture_in(const std::string& id, double t, const Origin& body = Origin::Earth) {
  return event<er::CaptureStart>(id, body, t);
}
EventRecord capture_out(const std::string& id, double t, const Origin& body = Origin::Earth) {
  return event<er::CaptureEnd>(id, body, t);
}
EventRecord periapsis(const std::string& id, double t, const Origin& body = Origin::Earth) {
  return event<er::Periapsis>(id, body, t);
}
// The default position lies far off the trajectories used here, so a row that takes its state from
// the impact event cannot be mistaken for one interpolated from a segment. The walk test relies on
// this when it expects exactly {7, 8, 9} and {-1, -2, -3}.
EventRecord impact(const std::string& id, double t, const Origin& body = Origin::Earth,
                   std::array<double, 3> r = {7.0, 8.0, 9.0}) {
  EventRecord e = event<er::Impact>(id, body, t);
  std::get<er::Impact>(e.value).relative_position = r;
  std::get<er::Impact>(e.value).relative_velocity = {-1.0, -2.0, -3.0};
  return e;
}

// One segment in uniform motion p0 + v0 (t - start) over [start, start + step].
DenseSegment<double> line(double start, double step, std::array<double, 3> p0, std::array<double, 3> v0,
                          std::optional<Origin> centre) {
  Gr15Series<double> g;
  // An empty centre stands for the solar system barycentre: rows sampled from such a segment are
  // expected to carry that origin.
  g.origin = centre;
  g.start = start;
  g.step = step;
  g.p0 = p0;
  g.v0 = v0;
  return DenseSegment<double>{g};
}

// A circle of 1e-3 AU about `centre` at 30 rad/day in straight pieces of 0.01
// day: the walk's step, r/v at most 1e-3 x 1.09 / 0.03 day x 2 pi / 125,
// stays below 0.002 day and is raised to it.
std::vector<DenseSegment<double>> circle(double from, double to, const Origin& centre) {
  std::vector<DenseSegment<double>> out;
  const double r = 1e-3, w = 30.0;
  // The start is built up by repeated addition, so start + step of one piece is bit for bit the
  // start of the next and no epoch falls between two pieces. Positions do jump a little at the
  // joins: in 0.01 day the piece runs 3e-4 AU along the tangent and ends at 1.044e-3 AU, while the
  // next begins again at 1e-3.
  for (double t = from; t < to; t += 0.01) {
    const double a = w * (t - from);
    out.push_back(line(t, 0.01, {r * std::cos(a), r * std::sin(a), 0}, {-r * w * std::sin(a), r * w * std::cos(a), 0},
                       centre));
  }
  return out;
}

// Wraps the segments as one orbit's retained output, with the other two members left empty and
// null. The fixture's map stores the address of the result, so a test has to keep it in a named
// variable until sampling is done.
RetainedDenseOutput retained(std::vector<DenseSegment<double>> segments) {
  return RetainedDenseOutput{dense_trajectory_from_segments(std::move(segments)), std::nullopt, nullptr};
}

// Keeps the order and the duplicates of the rows, so comparing the result with a list also checks
// that rows are sorted and that two events at one epoch give two rows.
std::vector<double> epochs_of(const std::vector<EncounterRow>& rows, const std::string& id) {
  std::vector<double> out;
  for (const EncounterRow& r : rows)
    if (r.orbit_id == id) out.push_back(r.state.epoch.mjd);
  return out;
}

// ---- windows ----

TEST(EncounterWindows, MarkersPairIntoWindows) {
  using W = SamplingWindow;
  const Origin E = Origin::Earth, M = Origin::Moon;
  struct Case {
    const char* what;
    std::vector<EventRecord> events;
    std::vector<W> windows;
  };
  // Windows follow a count of open stays. In the first case it runs 1, 2, 1, 0 over the epochs 1
  // to 4, so one window spans them. In the equal-epoch case, B opening at 2 before A closes keeps
  // the count above zero; the other order would give 1 to 2 and 2 to 3. For dropping, the zone
  // stay 4 to 6 has its midpoint 5 inside the capture 0 to 10, while 3 to 9 has its midpoint 6
  // outside 0 to 4.
  Case cases[] = {
      {"overlapping stays of two orbits make one window, named after the first",
       {zone_in("A", 1), zone_in("B", 2), zone_out("A", 3), zone_out("B", 4)},
       {{"A", "Earth", E, 1, 4}}},
      {"a closing marker before any opening one is ignored",
       {zone_out("A", 0.5), zone_in("A", 1), zone_out("A", 2)},
       {{"A", "Earth", E, 1, 2}}},
      {"a window left open ends one day after its start", {zone_in("A", 1)}, {{"A", "Earth", E, 1, 2}}},
      {"... or at the first impact on its body, of any orbit",
       {zone_in("A", 1), impact("B", 1.2, M), impact("B", 1.4), impact("A", 1.6)},
       {{"A", "Earth", E, 1, 1.4}}},
      {"at equal epochs an opening marker sorts first",
       {zone_in("A", 1), zone_out("A", 2), zone_in("B", 2), zone_out("B", 3)},
       {{"A", "Earth", E, 1, 3}}},
      {"a zone window whose midpoint lies in a capture window is dropped",
       {capture_in("A", 0), zone_in("A", 4), zone_out("A", 6), capture_out("A", 10)},
       {{"A", "Earth", E, 0, 10}}},
      {"one that only overlaps it is kept, after the capture windows",
       {capture_in("A", 0), zone_in("A", 3), capture_out("A", 4), zone_out("A", 9)},
       {{"A", "Earth", E, 0, 4}, {"A", "Earth", E, 3, 9}}},
      {"a capture window of another body drops nothing",
       {capture_in("A", 0, M), zone_in("A", 4), zone_out("A", 6), capture_out("A", 10, M)},
       {{"A", "Moon", M, 0, 10}, {"A", "Earth", E, 4, 6}}},
      {"bodies in the order of their first marker",
       {zone_in("A", 1, M), zone_in("A", 2), zone_out("A", 3, M), zone_out("A", 4)},
       {{"A", "Moon", M, 1, 3}, {"A", "Earth", E, 2, 4}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Compares the whole list, so the order of the windows and the orbit each is named after count
    // as much as the epochs.
    EXPECT_EQ(encounter_windows_of_batch(c.events), c.windows);
  }
}

TEST(EncounterWindows, ANanMarkerEpochStops) {
  // A NaN compares false with any number, so such a marker has no place in the sorted order. The
  // call is expected to throw instead of returning a window with a meaningless end.
  const std::vector<EventRecord> events = {zone_in("A", 1), zone_out("A", kNaN)};
  EXPECT_THROW(encounter_windows_of_batch(events), InternalStop);
}

// ---- the cadence grid ----

TEST(CadenceGrid, EndsWhereTheWalkWouldStopAdvancing) {
  // The cadence of 1/288 day is five minutes. Over the two days from t - 1 to t + 1 that is 576
  // steps, hence 577 values with both ends counted.
  constexpr double t = 60000.0, c5 = 1.0 / 288.0;
  struct Case {
    const char* what;
    double s, e, c;
    std::size_t n;
    double last;
  };
  // The last value may pass the end by half a cadence. With 0.3 over 0 to 2 the bound is 2.15, so
  // 2.1 is kept and 2.4 is not: eight values. That last value is written as a chain of sums
  // because the grid adds step by step, and 7 x 0.3 can differ from it in the last bits. A NaN in
  // `last` means the row has no exact end to check.
  const Case cases[] = {
      {"five minutes over two days", t - 1, t + 1, c5, 577, kNaN},
      {"the last value not beyond e + c/2", 0.0, 2.0, 0.3, 8, 0.0 + 0.3 + 0.3 + 0.3 + 0.3 + 0.3 + 0.3 + 0.3},
      {"an infinite cadence: the start alone", t - 1, t + 1, kInf, 1, t - 1},
      {"below the resolution of the epoch: the start alone", t - 1, t + 1, 1e-12, 1, t - 1},
      {"1e-9 day: capped", t - 1, t + 1, 1e-9, kMaxEncounterSamples, kNaN},
      {"a cadence that is not a number: nothing", t - 1, t + 1, kNaN, 0, kNaN},
      {"an end before the start: nothing", t + 1, t - 1, c5, 0, kNaN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<double> grid = cadence_grid(c.s, c.e, c.c);
    ASSERT_EQ(grid.size(), c.n);
    // Must come before the checks below, since `front` and `back` are undefined on an empty
    // vector.
    if (grid.empty()) continue;
    EXPECT_EQ(grid.front(), c.s);
    if (!std::isnan(c.last)) {
      EXPECT_EQ(grid.back(), c.last);
    }
    // Strict growth is what rules out a cadence too small to move the epoch: it would repeat the
    // start until the cap.
    for (std::size_t k = 1; k < grid.size(); ++k) ASSERT_GT(grid[k], grid[k - 1]);
    // For an infinite cadence the bound would be infinite too and the check would say nothing.
    if (std::isfinite(c.c)) {
      EXPECT_LE(grid.back(), c.e + c.c * 0.5);
    }
  }
}

// ---- isolated close approaches ----

struct SamplingFixture : ::testing::Test {
  SpkCollection spk = force_model_test::full_kernel();
  // Holds bare pointers and owns nothing: the outputs they point to are locals of the tests and
  // must outlive the call to `sample`. An identifier missing here is an orbit without retained
  // output, which gives no rows.
  OrbitIdMap<const RetainedDenseOutput*> dense;

  // The two lists play different parts. Window markers, impacts and the extra epochs put among the
  // samples come from `events`; `close_approaches` holds the candidates for a cadence grid. Tests
  // therefore put an approach in both when they expect its own epoch as a row.
  std::vector<EncounterRow> sample(const std::vector<EventRecord>& events,
                                   const std::vector<EventRecord>& close_approaches, double cadence) {
    std::vector<EncounterRow> rows;
    sample_encounters(EncounterSamplingInputs{events, close_approaches, dense, spk, Frame::ICRF, cadence}, rows);
    return rows;
  }
};

TEST_F(SamplingFixture, IsolatedApproachesOnTheirOwnOrbitsTrajectory) {
  // A moves along x about the Earth, B along y about the barycentre.
  const RetainedDenseOutput a = retained({line(99, 3, {0.1, 1.0, 0.0}, {0.01, 0, 0}, Origin::Earth)});
  const RetainedDenseOutput b = retained({line(99, 3, {2.0, 0.2, 0.0}, {0, 0.01, 0}, std::nullopt)});
  dense = {{"A", &a}, {"B", &b}};
  // Half a nanoday, about 43 microseconds, after the grid value 99.5: close enough to replace it,
  // so the expected list has one row there and not two nearly equal ones.
  const double snapped = 99.5 + 5e-10;
  const std::vector<EventRecord> events = {event<er::ShadowExit>("A", Origin::Earth, snapped),
                                           periapsis("A", 100), event<er::ShadowEntry>("A", Origin::Earth, 100),
                                           periapsis("C", 100.2), periapsis("B", 100.5)};
  const std::vector<EventRecord> cas = {periapsis("A", 100), periapsis("C", 100.2), periapsis("B", 100.5)};
  const std::vector<EncounterRow> rows = sample(events, cas, 0.25);

  // A: t - 1 .. t + 1 on the grid; 99.5 gives way to the event 5e-10 after
  // it, the two events at 100 give two rows.
  const std::vector<double> a_epochs = {99, 99.25, snapped, 99.75, 100, 100, 100.25, 100.5, 100.75, 101};
  EXPECT_EQ(epochs_of(rows, "A"), a_epochs);
  // B's grid runs from 99.5 to 101.5 about its approach at 100.5. Its first epoch is exactly 99.5,
  // which shows that A's event just after 99.5 is not put among B's rows. Steps of 0.25 add
  // without rounding at these epochs, so exact comparison holds.
  EXPECT_EQ(epochs_of(rows, "B"), (std::vector<double>{99.5, 99.75, 100, 100.25, 100.5, 100.75, 101, 101.25, 101.5}));
  EXPECT_TRUE(epochs_of(rows, "C").empty());  // no retained output: no rows, no index
  for (const EncounterRow& r : rows) {
    SCOPED_TRACE(r.orbit_id + " " + std::to_string(r.state.epoch.mjd));
    const double dt = r.state.epoch.mjd - 99.0;
    EXPECT_EQ(r.state.epoch.scale, TimeScale::TDB);
    EXPECT_EQ(r.state.frame, Frame::ICRF);
    EXPECT_FALSE(r.sensitivity.has_value());
    if (r.orbit_id == "A") {
      EXPECT_EQ(r.encounter_index, 1u);
      EXPECT_EQ(r.state.origin, Origin::Earth);  // the segment's centre
      EXPECT_DOUBLE_EQ(r.state.position[0], 0.1 + 0.01 * dt);
      EXPECT_EQ(r.state.position[1], 1.0);
    } else {
      // A took index 1 and C, having no trajectory, took none, so B is 2 although it is the third
      // approach in the list.
      EXPECT_EQ(r.encounter_index, 2u);
      EXPECT_EQ(r.state.origin, Origin::SolarSystemBarycenter);
      EXPECT_DOUBLE_EQ(r.state.position[1], 0.2 + 0.01 * dt);
      EXPECT_EQ(r.state.position[0], 2.0);
    }
  }
}

TEST_F(SamplingFixture, ExtremeCadencesReturnWithBoundedGrids) {
  // Near MJD 60000 an epoch resolves 7.3e-12 day: 1e-12 day does not advance.
  constexpr double T = 60000.0;
  const RetainedDenseOutput a = retained({line(T - 1, 3, {0.1, 1.0, 0.0}, {0.01, 0, 0}, Origin::Earth)});
  dense = {{"A", &a}};
  const std::vector<EventRecord> events = {periapsis("A", T), event<er::ShadowEntry>("A", Origin::Earth, T + 0.5)};
  struct Case {
    double cadence;
    std::size_t rows;  // grid values plus the two event epochs
  };
  // The infinite and the tiny cadence each leave one grid value, the start, and the events at T
  // and T + 0.5 make it 3 rows. At 1e-9 day the 50000 capped values reach just 5e-5 day past T -
  // 1, so they meet neither event and both epochs are added.
  for (const Case c : {Case{kInf, 3}, Case{1e-12, 3}, Case{1e-9, kMaxEncounterSamples + 2}}) {
    SCOPED_TRACE(c.cadence);
    const std::vector<EncounterRow> rows = sample(events, {periapsis("A", T)}, c.cadence);
    EXPECT_EQ(rows.size(), c.rows);
    EXPECT_EQ(rows.front().state.epoch.mjd, T - 1);
  }
}

TEST_F(SamplingFixture, AnApproachInAnotherOrbitsWindowSpansItsOwnZoneEvents) {
  // B opened the Earth's window, so A's approach is not inside a window of
  // A: it runs from A's zone entry to A's zone exit.
  const RetainedDenseOutput a = retained({line(99, 3, {0.1, 1.0, 0.0}, {0.01, 0, 0}, Origin::Earth)});
  dense = {{"A", &a}};
  const std::vector<EventRecord> events = {zone_in("B", 99.2), zone_in("A", 99.6), periapsis("A", 100),
                                           zone_out("A", 100.4), zone_out("B", 100.8)};
  // From 99.6 the grid gives 99.85, 100.1 and 100.35; the next, 100.6, is beyond the bound 100.4 +
  // 0.125. The approach at 100 and the zone exit at 100.4 come in as event epochs, and the entry
  // coincides with the first grid value.
  const std::vector<EncounterRow> rows = sample(events, {periapsis("A", 100)}, 0.25);
  EXPECT_EQ(epochs_of(rows, "A"), (std::vector<double>{99.6, 99.85, 100, 100.1, 100.35, 100.4}));
  // The window of B is walked on B's trajectory, which is not there.
  EXPECT_TRUE(epochs_of(rows, "B").empty());
}

TEST_F(SamplingFixture, AnApproachInsideItsOwnWindowGetsNoGrid) {
  const RetainedDenseOutput a = retained({line(99, 3, {0.1, 1.0, 0.0}, {0.01, 0, 0}, Origin::Earth)});
  dense = {{"A", &a}};
  const std::vector<EventRecord> events = {zone_in("A", 99.9), periapsis("A", 100), zone_out("A", 100.1)};
  // At about 1 AU and 0.01 AU/day the walk's step is some five days, so within this window it
  // samples the start alone. A cadence grid would show itself by a row at 100.15, which is under
  // its bound of 100.225.
  const std::vector<EncounterRow> rows = sample(events, {periapsis("A", 100)}, 0.25);
  // Only the window's walk: its start, the approach and its end.
  EXPECT_EQ(epochs_of(rows, "A"), (std::vector<double>{99.9, 100, 100.1}));
  for (const EncounterRow& r : rows) EXPECT_EQ(r.encounter_index, 1u);
}

// ---- the adaptive walk ----

TEST_F(SamplingFixture, TheWalkStepsWithTheAngularRate) {
  // 2 pi / 125. The walk's step in days is this times |r|^2 / |r x v|, then held between 0.002 and
  // 8. The second case gives 5e-6 day and is raised; the third gives about 50 days and is cut, so
  // after 208 the next step passes the end and 210 comes from the zone exit.
  const double k = 0.05026548245743669;
  struct Case {
    const char* what;
    std::array<double, 3> p0, v0;
    double window_end;
    std::vector<double> first;  // the first row epochs
  };
  const Case cases[] = {
      // |r x v| = 1e-4 at 0.01 AU: 1e-4 x 0.0503 / 1e-4.
      {"the circular case", {0.01, 0, 0}, {0, 0.01, 0}, 200.5, {200, 200 + k}},
      {"raised to 0.002 day", {1e-6, 0, 0}, {0, 0.01, 0}, 200.5, {200, 200.002}},
      {"cut to 8 days", {1, 0, 0}, {0, 1e-3, 0}, 210, {200, 208, 210}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const RetainedDenseOutput a = retained({line(200, 20, c.p0, c.v0, Origin::Earth)});
    dense = {{"A", &a}};
    const std::vector<EventRecord> events = {zone_in("A", 200), zone_out("A", c.window_end)};
    const std::vector<double> got = epochs_of(sample(events, {}, 0.25), "A");
    // Guards the indexing below: a walk that gave too few rows must end the test here.
    ASSERT_GE(got.size(), c.first.size());
    for (std::size_t i = 0; i < c.first.size(); ++i) EXPECT_NEAR(got[i], c.first[i], 1e-11);
    EXPECT_EQ(got.back(), c.window_end);
  }
}

TEST_F(SamplingFixture, TheWalkKeepsAtMost50000SamplesPlusTheEventEpochs) {
  const RetainedDenseOutput a = retained(circle(200, 321, Origin::Earth));
  dense = {{"A", &a}};
  const std::vector<EncounterRow> rows = sample({zone_in("A", 200), zone_out("A", 320)}, {}, 0.25);
  // 50000 walk samples from 200 on; the one at 200 gives way to the entry.
  ASSERT_EQ(rows.size(), kMaxEncounterSamples + 1);
  EXPECT_EQ(rows.front().state.epoch.mjd, 200.0);
  EXPECT_EQ(rows.back().state.epoch.mjd, 320.0);
  // The cap stops the walk long before the window ends: 49999 steps of 0.002 day from 200 reach
  // 299.998. The row at 320 is the zone exit's, put in although the walk never came near it.
  EXPECT_LT(rows[rows.size() - 2].state.epoch.mjd, 300.0);
}

TEST_F(SamplingFixture, UncoveredEpochsShortWindowsAndImpacts) {
  // Covered from 208 only: 200 has no state, the walk moves 8 days to 208.
  const RetainedDenseOutput a = retained({line(208, 22, {1, 0, 0}, {0, 1e-3, 0}, Origin::Earth)});
  const RetainedDenseOutput b = retained(circle(300, 302, Origin::Earth));
  dense = {{"A", &a}, {"B", &b}};
  const std::vector<EventRecord> events = {
      zone_in("A", 200),  zone_out("A", 212),      zone_in("B", 300), zone_out("B", 300.0009),
      zone_in("B", 301),  impact("B", 301.301)};
  const std::vector<EncounterRow> rows = sample(events, {}, 0.25);
  // The zone entry at 200 is an event epoch, yet it gives no row because no segment covers it. At
  // 208 the step is again 8 days and leads past the end, so 212 is the exit event's row.
  EXPECT_EQ(epochs_of(rows, "A"), (std::vector<double>{208, 212}));
  // The window of 0.0009 day is skipped before it takes an index.
  std::vector<double> b_rows;
  for (const EncounterRow& r : rows) {
    if (r.orbit_id != "B") continue;
    EXPECT_EQ(r.encounter_index, 2u);
    b_rows.push_back(r.state.epoch.mjd);
  }
  // Also protects `front` on the next line. The 153 rows expected further down are 301 + 0.002 k
  // for k = 0 to 151, plus the impact's own.
  ASSERT_FALSE(b_rows.empty());
  EXPECT_EQ(b_rows.front(), 301.0);
  // Walked every 0.002 day to 0.002 day past the impact (301.302 the last
  // sample); then the impact's own row.
  ASSERT_EQ(b_rows.size(), 153u);
  EXPECT_NEAR(b_rows[b_rows.size() - 2], 301.302, 1e-9);
  // The impact's row is appended after the walk and not sorted in, so its epoch 301.301 follows
  // 301.302. Its state is the one the event carries, not one read from the circle.
  const EncounterRow& last = rows.back();
  EXPECT_EQ(last.state.epoch.mjd, 301.301);
  EXPECT_EQ(last.state.position, (std::array<double, 3>{7, 8, 9}));
  EXPECT_EQ(last.state.velocity, (std::array<double, 3>{-1, -2, -3}));
  EXPECT_EQ(last.state.origin, Origin::Earth);
}

TEST(EncounterRows, RowsAfterTheirOwnOrbitsImpactAreDropped) {
  const auto row = [](const std::string& id, double t) {
    EncounterRow r;
    r.orbit_id = id;
    r.state.epoch = Epoch{t, TimeScale::TDB};
    return r;
  };
  std::vector<EncounterRow> rows = {row("A", 9.9), row("A", 10.0), row("A", 10.1), row("B", 10.1), row("A", 11),
                                    row("C", 4.9), row("C", 5.0), row("C", 5.1)};
  // C met its impact going back in time (it left the body at 5.0): its rows
  // before that go, those after it stay.
  const std::vector<ImpactEpoch> impacts = {{"A", 10.0, false}, {"C", 5.0, true}};
  // Edits the rows in place. A row exactly at the impact epoch stays in both directions, as 10.0
  // and 5.0 do, and B is untouched because the comparison is by orbit identifier.
  drop_encounter_rows_after_impact(rows, impacts);
  std::vector<std::pair<std::string, double>> left;
  for (const EncounterRow& r : rows) left.emplace_back(r.orbit_id, r.state.epoch.mjd);
  EXPECT_EQ(left, (std::vector<std::pair<std::string, double>>{
                      {"A", 9.9}, {"A", 10.0}, {"B", 10.1}, {"C", 5.0}, {"C", 5.1}}));
  drop_encounter_rows_after_impact(rows, {});
  EXPECT_EQ(rows.size(), 5u);
}

// ---- re-centring and the sensitivity block ----

TEST_F(SamplingFixture, StatesRelativeToTheTargetBody) {
  const double t = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const std::array<double, 3> p = {0.01, 0.02, 0.03};
  // Body states are taken relative to 0, the barycentre, so the expected positions below are the
  // segment's own position plus that of its centre minus that of the target, with the barycentre
  // counting as zero.
  const PositionVelocity<double> earth = body_state_au(spk, 399, 0, Frame::ICRF, t);
  const PositionVelocity<double> moon = body_state_au(spk, 301, 0, Frame::ICRF, t);
  struct Case {
    const char* what;
    std::optional<Origin> centre;
    Origin target;
    std::array<double, 3> expected;
  };
  const Case cases[] = {
      {"about the target itself: unchanged", Origin::Earth, Origin::Earth, p},
      {"about the barycentre", std::nullopt, Origin::Earth,
       {p[0] - earth.position[0], p[1] - earth.position[1], p[2] - earth.position[2]}},
      {"about another body", Origin::Moon, Origin::Earth,
       {p[0] + moon.position[0] - earth.position[0], p[1] + moon.position[1] - earth.position[1],
        p[2] + moon.position[2] - earth.position[2]}},
      {"relative to the barycentre", Origin::Earth, Origin::SolarSystemBarycenter,
       {p[0] + earth.position[0], p[1] + earth.position[1], p[2] + earth.position[2]}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Zero velocity keeps the position at p throughout the segment, so what differs between the
    // cases is the shift of origin alone.
    const DenseTrajectory<double> trajectory =
        dense_trajectory_from_segments<double>({line(t - 1, 2, p, {0, 0, 0}, c.centre)});
    const EncounterSample s = state_relative_to_origin(trajectory, spk, Frame::ICRF, c.target, t);
    ASSERT_TRUE(s.origin.has_value());
    EXPECT_EQ(*s.origin, c.target);
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(s.position[k], c.expected[k], 1e-15);
    // The segment ends at t + 1. For an epoch that is not covered, an empty origin is the sign
    // that the sample holds no state, so callers must look at it before using the position.
    EXPECT_FALSE(state_relative_to_origin(trajectory, spk, Frame::ICRF, c.target, t + 2).origin.has_value());
  }
}

TEST(DenseSensitivity, PartialsOfTheCoveringSegment) {
  using J = tavik::Jet2<6>;
  // x = x0 + tau v0 + tau^2 x0^2 / 2 per component: dx/dx0 = 1 + tau^2 x0,
  // dx/dv0 = tau, d2x/dx0^2 = tau^2.
  Gr15Series<J> g;
  g.start = 10.0;
  g.step = 2.0;
  const std::array<double, 3> x0 = {0.5, -1.0, 2.0}, v0 = {0.1, 0.2, 0.3};
  // Variables 0 to 2 are the initial position and 3 to 5 the initial velocity. Making the
  // acceleration depend on the position is what gives a second derivative to check; uniform motion
  // would leave it zero.
  for (std::size_t i = 0; i < 3; ++i) {
    g.p0[i] = J::variable(x0[i], i);
    g.v0[i] = J::variable(v0[i], i + 3);
    g.a0[i] = g.p0[i] * g.p0[i];
  }
  DenseTrajectory<J> trajectory = dense_trajectory_from_segments<J>({DenseSegment<J>{g}});
  const double tau = 0.5;
  const auto s = dense_sensitivity_at(trajectory, Frame::EclipticJ2000, 10.0 + tau);
  ASSERT_TRUE(s.has_value());
  for (std::size_t i = 0; i < 3; ++i) {
    // Both blocks are stored row by row: `stm[i * 6 + j]` and `stt[i * 36 + j * 6 + k]`, output
    // component first. With tau = 0.5 and x0 = 2 the expected first derivative is 1 + 0.25 x 2 =
    // 1.5 and the second 0.25.
    EXPECT_DOUBLE_EQ(s->stm[i * 6 + i], 1.0 + tau * tau * x0[i]);
    EXPECT_DOUBLE_EQ(s->stm[i * 6 + i + 3], tau);
    EXPECT_DOUBLE_EQ(s->stm[(i + 3) * 6 + i + 3], 1.0);
    EXPECT_DOUBLE_EQ(s->stt[i * 36 + i * 6 + i], tau * tau);
    EXPECT_EQ(s->stt[i * 36 + i * 6 + i + 3], 0.0);
  }
  // The segment covers 10 to 12, so 12.5 has no partials.
  EXPECT_FALSE(dense_sensitivity_at(trajectory, Frame::EclipticJ2000, 12.5).has_value());
}

// ---- in the batch ----

struct BatchSampling : ::testing::Test {
  // Throws on failure because the fatal gtest assertions cannot be used in a constructor. The
  // kernel and the GM table are members declared before `system`: they are ready when this body
  // runs and are destroyed after it.
  BatchSampling() {
    auto s = build_dynamical_system(spk_, gm_, 0, Frame::ICRF, {}, nullptr);
    if (!s) throw std::runtime_error(s.error().message());
    system = std::make_shared<const DynamicalSystem>(std::move(*s));
  }
  SpkCollection spk_ = force_model_test::full_kernel();
  GmTable gm_ = force_model_test::gm_table();
  std::shared_ptr<const DynamicalSystem> system;
};

// Both orbits get the same elements. The batch tests hand over a task that makes up its own output
// without reading them, so identifiers and positions in the list are what tell the orbits apart.
Orbits two_orbits(double t0) {
  std::vector<OrbitState> states(2);
  for (OrbitState& s : states) {
    s.epoch = Epoch{t0, TimeScale::TDB};
    s.elements = {1, 0, 0, 0, 0.017, 0};
  }
  auto made = Orbits::create({"A", "B"}, std::move(states));
  if (!made) throw std::runtime_error(made.error().message());
  return std::move(*made);
}

TEST_F(BatchSampling, EachOrbitOnItsOwnTrajectoryGroupedByCentre) {
  const double t = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const Orbits orbits = two_orbits(t - 5);
  // A's approach: barycentric segments, then two about the Earth, then
  // barycentric again; B's: one Earth-centred segment tagged in z, hit at t + 3.
  const auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
    OrbitPropagation out;
    const std::string id(inputs.orbits.ids()[i]);
    if (i == 0) {
      // The segments meet at t - 0.5, t and t + 0.5. At a shared epoch the later segment gives the
      // state, which the expected groups depend on: the row at t - 0.5 is already about the Earth
      // and the one at t + 0.5 is barycentric again.
      out.dense = retained({line(t - 2, 1.5, {1, 0, 0}, {0.01, 0, 0}, std::nullopt),
                            line(t - 0.5, 0.5, {0.1, 0, 0}, {0.01, 0, 0}, Origin::Earth),
                            line(t, 0.5, {0.1, 0, 0}, {0.01, 0, 0}, Origin::Earth),
                            line(t + 0.5, 1.5, {1, 0, 0}, {0.01, 0, 0}, std::nullopt)});
      out.close_approaches.push_back(periapsis(id, t));
    } else {
      out.dense = retained({line(t + 1, 4, {0.1, 0, 5}, {0.01, 0, 0}, Origin::Earth)});
      out.close_approaches.push_back(periapsis(id, t + 2.5));
      out.events.push_back(impact(id, t + 3));
    }
    return out;
  };
  PropagationConfig config;
  config.events.dense_output = true;
  config.events.dense_output_cadence_days = 0.25;
  const std::vector<Epoch> epochs = {Epoch{t - 5, TimeScale::TDB}};  // the task writes no rows
  auto r = propagate_batch(orbits, epochs, system, config, OrbitTask(task));
  ASSERT_TRUE(r.has_value()) << r.error().message();

  // The result keeps the first orbit's dense output.
  ASSERT_TRUE(r->dense.has_value());
  EXPECT_EQ(r->dense->trajectory.segments.size(), 4u);

  struct Group {
    std::string id;
    Origin origin;
    double t_first, t_last;
    std::size_t n;
  };
  std::vector<Group> got;
  for (const EncounterOrbit& e : r->encounters) {
    got.push_back({e.orbit_id, e.origin, e.t_first, e.t_last, e.states.size()});
    for (const CartesianState<double>& s : e.states.coordinates) {
      EXPECT_EQ(s.origin, e.origin);
      if (e.orbit_id == "B") {
        EXPECT_EQ(s.position[2], 5.0);  // B's own trajectory
      }
    }
  }
  // A: t - 1 .. t + 1 in steps of 0.25 days, split where the centre changes;
  // B: t + 1.5 .. t + 3.5, the rows after its impact at t + 3 dropped.
  ASSERT_EQ(got.size(), 4u);
  const auto same = [](const Group& g, const std::string& id, Origin o, double a, double b, std::size_t n) {
    return g.id == id && g.origin == o && g.t_first == a && g.t_last == b && g.n == n;
  };
  EXPECT_TRUE(same(got[0], "A", Origin::SolarSystemBarycenter, t - 1, t - 0.75, 2));
  // Two segments feed this one group: a new encounter orbit starts where the centre changes, not
  // at each segment boundary.
  EXPECT_TRUE(same(got[1], "A", Origin::Earth, t - 0.5, t + 0.25, 4));
  EXPECT_TRUE(same(got[2], "A", Origin::SolarSystemBarycenter, t + 0.5, t + 1, 3));
  // The grid has nine values; t + 3.25 and t + 3.5 go, and the row at the impact epoch itself
  // stays, which leaves seven.
  EXPECT_TRUE(same(got[3], "B", Origin::Earth, t + 1.5, t + 3, 7));
  // The approach and the impact of B are in its encounter orbit's events.
  EXPECT_EQ(r->encounters[3].events.size(), 2u);
}

TEST_F(BatchSampling, NothingIsSampledWithoutDenseOutputOrApproaches) {
  const double t = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  const Orbits orbits = two_orbits(t - 5);
  for (const bool dense_output : {false, true}) {
    for (const bool approaches : {false, true}) {
      // With both present sampling does take place; the test before this one covers that.
      if (dense_output && approaches) continue;
      SCOPED_TRACE(std::to_string(dense_output) + std::to_string(approaches));
      const auto task = [&](const BatchInputs& inputs, std::size_t i) -> OrbitTaskResult {
        OrbitPropagation out;
        // The orbit's index goes into z, so the check of the first segment below can tell the
        // first orbit's output (0) from the second's (1). That output is expected in the result
        // even when `dense_output` is off, as the task returns it regardless.
        out.dense = retained({line(t - 2, 4, {1, 0, static_cast<double>(i)}, {0, 0, 0}, std::nullopt)});
        if (approaches) out.close_approaches.push_back(periapsis(std::string(inputs.orbits.ids()[i]), t));
        return out;
      };
      PropagationConfig config;
      config.events.dense_output = dense_output;
      const std::vector<Epoch> epochs = {Epoch{t - 5, TimeScale::TDB}};
      auto r = propagate_batch(orbits, epochs, system, config, OrbitTask(task));
      ASSERT_TRUE(r.has_value());
      EXPECT_TRUE(r->encounters.empty());
      ASSERT_TRUE(r->dense.has_value());
      EXPECT_EQ(r->dense->trajectory.segments.front().position(0.0)[2], 0.0);  // the first orbit's
    }
  }
}

// Two orbits named "A": wherever one value is kept per identifier, the later
// orbit gives it, as the assembly's identifier maps do.
TEST_F(BatchSampling, OrbitsSharingAnIdentifierTakeTheLaterOne) {
  const double t = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  std::vector<OrbitState> states(2);
  for (std::size_t k = 0; k < 2; ++k) {
    states[k].epoch = Epoch{t - 5, TimeScale::TDB};
    states[k].elements = {1, 0, 0, 0, 0.017, 0};
    Covariance6 covariance{};
    // Steps of 7 run down the diagonal of the 6 x 6 matrix. The first orbit gets 1e-10 there and
    // the later one 2e-10, the value looked for at the end.
    for (std::size_t i = 0; i < 6; ++i) covariance[i * 7] = 1e-10 * static_cast<double>(k + 1);
    states[k].covariance = covariance;
  }
  auto made = Orbits::create({"A", "A"}, std::move(states));
  ASSERT_TRUE(made.has_value());
  Orbits orbits = std::move(*made);
  // The orbits are made with equal identifiers, so the object identifiers are set apart here to
  // show which of the two a result was taken from.
  orbits.object_ids()[0] = "first";
  orbits.object_ids()[1] = "later";
  // Each orbit: one row with an STM, a trajectory tagged with its index + 1 in
  // z; only the first finds the approach.
  const auto task = [&](const BatchInputs&, std::size_t i) -> OrbitTaskResult {
    OrbitPropagation out;
    PropagatedRow row;
    row.orbit_id = "A";
    row.state.epoch = Epoch{t - 5, TimeScale::TDB};
    // The row list and the series each get one entry for the same epoch, so that the covariance
    // kept per identifier has a row with an STM to go with.
    out.rows.push_back(row);
    push_placeholder_row(out.series, t - 5);
    for (std::size_t d = 0; d < 6; ++d) out.series.stms.back()[d * 7] = 1.0;
    out.dense = retained({line(t - 2, 4, {1, 0, static_cast<double>(i + 1)}, {0.01, 0, 0}, std::nullopt)});
    // The approach belongs to the first orbit, yet its identifier leads to the later orbit's
    // trajectory: the sampled z is expected to be 2, not 1.
    if (i == 0) out.close_approaches.push_back(periapsis("A", t));
    return out;
  };
  PropagationConfig config;
  config.events.dense_output = true;
  config.events.dense_output_cadence_days = 0.25;
  const std::vector<Epoch> epochs = {Epoch{t - 5, TimeScale::TDB}};
  auto r = propagate_batch(orbits, epochs, system, config, OrbitTask(task));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // The table below reads these entries and the optional covariance while it is being built, so
  // the sizes and presence must be asserted first. One sensitivity entry for two orbits is itself
  // part of the rule.
  ASSERT_EQ(r->encounters.size(), 1u);
  ASSERT_FALSE(r->encounters[0].states.coordinates.empty());
  ASSERT_EQ(r->sensitivity.size(), 1u);
  ASSERT_TRUE(r->sensitivity[0].initial_covariance.has_value());

  EphemerisBlock block;
  ephemeris_block_test::push_row(block, "A", "F51", t, 1.0);
  // Uses the same `orbits` as the batch, so the lookup of the object identifier faces the same
  // duplicate.
  const EphemerisResult ephemeris = assemble_ephemeris_result(std::move(block), orbits);
  ASSERT_EQ(ephemeris.sensitivities.size(), 1u);

  const struct {
    const char* place;
    bool later;
  } places[] = {
      {"encounter sampling: the trajectory sampled", r->encounters[0].states.coordinates[0].position[2] == 2.0},
      {"encounter orbits: the object identifier", r->encounters[0].object_id == "later"},
      {"retained covariances: the initial covariance", (*r->sensitivity[0].initial_covariance)[0] == 2e-10},
      {"ephemeris grouping: the object identifier", ephemeris.sensitivities[0].object_id == "later"},
  };
  // A non-fatal check, so one run reports by name each place that took the earlier orbit.
  for (const auto& place : places) EXPECT_TRUE(place.later) << place.place;
}

}  // namespace
