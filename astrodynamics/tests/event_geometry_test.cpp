// The body-fixed geometry pass over a result's events and the Earth
// orientation coverage note: which events get geometry, and the notes of
// those left without, on a small orientation file of constant angles.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "constant_orientation.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/propagation/event_geometry.hpp"

namespace {

using namespace vornalis;
namespace er = event_records;
using Note = PropagationNote;

// Seconds per day. It turns day offsets into the seconds that the orientation builder takes, and
// speeds in km/s into km per day, so that au() yields AU per day.
constexpr double kDay = 86400.0;
// The orientation covers MJD 51554.5 to 51564.5 (days 10 to 20 past J2000).
constexpr double kStartDay = 10.0;
constexpr double kEndDay = 20.0;
// MJD 51559.5, the middle of the coverage, five days from either bound.
constexpr double kT = 51544.5 + 15.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// Built on the first call and shared by reference with later ones. The arguments are a start and a
// length, both in seconds: here each is 864000, since the span begins on day 10 and lasts 10 days.
const BpcData& orientation() {
  static const BpcData data = vornalis::testing::constant_orientation(kStartDay * kDay, (kEndDay - kStartDay) * kDay);
  return data;
}

std::array<double, 3> au(double x_km, double y_km, double z_km) {
  return {x_km / kKmPerAu, y_km / kKmPerAu, z_km / kKmPerAu};
}

// The offset lies along +x and the 10 km/s velocity along +y, so the radial speed is zero, as it
// must be at a closest approach. The two distances and the position vector all come from
// distance_km; keep them in agreement, as the distance limit and the geometry are both tested on
// this record.
EventRecord approach(const std::string& id, const Origin& body, double t, double distance_km) {
  er::Periapsis p;
  p.orbit_id = id;
  p.body_origin = body;
  p.epoch = Epoch{t, TimeScale::TDB};
  p.distance_km = distance_km;
  p.distance_au = distance_km / kKmPerAu;
  p.relative_position = au(distance_km, 0.0, 0.0);
  p.relative_velocity = au(0.0, 10.0 * kDay, 0.0);
  return EventRecord{p};
}

// The same point is used for any body, about 6324.6 km from its center (the root of 6000^2 +
// 2000^2). The tests look only at whether geometry is present and which model it names, not at a
// height.
EventRecord impact(const std::string& id, const Origin& body, double t) {
  er::Impact i;
  i.orbit_id = id;
  i.body_origin = body;
  i.epoch = Epoch{t, TimeScale::TDB};
  i.relative_position = au(0.0, 6000.0, 2000.0);
  i.relative_velocity = au(-5.0 * kDay, 0.0, 0.0);
  return EventRecord{i};
}

// Only the orbit, the body and the epoch are set. With no relative vectors of its own, such an
// event can get geometry only from a close approach that agrees in all three.
EventRecord possible_impact(const std::string& id, const Origin& body, double t) {
  ImpactRecord r;
  r.orbit_id = id;
  r.body_origin = body;
  r.epoch = Epoch{t, TimeScale::TDB};
  return EventRecord{er::PossibleImpact(r)};
}

// std::get throws on another kind, so a wrong index in a test fails there instead of reading a
// wrong record.
const er::Periapsis& periapsis(const EventRecord& e) { return std::get<er::Periapsis>(e.value); }
const er::Impact& impact_of(const EventRecord& e) { return std::get<er::Impact>(e.value); }
const ImpactRecord& record(const EventRecord& e) { return std::get<er::PossibleImpact>(e.value).record(); }

TEST(EventGeometry, EveryKindAtTheEarthAndTheMoonGetsItsModel) {
  std::vector<EventRecord> events = {approach("a", Origin::Earth, kT, 20000.0), impact("a", Origin::Moon, kT),
                                     possible_impact("a", Origin::Earth, kT)};
  er::AtmosphericEntry entry;
  entry.orbit_id = "a";
  entry.body_origin = Origin::Earth;
  entry.epoch = Epoch{kT, TimeScale::TDB};
  // 100 km above the Earth's equatorial radius of 6378.137 km.
  entry.relative_position = au(6478.137, 0.0, 0.0);
  events.push_back(EventRecord{entry});
  PropagationConfig config;
  for (const Frame frame : {Frame::ICRF, Frame::EclipticJ2000}) {
    config.frame = frame;
    // The pass writes into the events it is given. A fresh copy per frame keeps geometry from the
    // first round from satisfying the checks of the second.
    std::vector<EventRecord> copy = events;
    EXPECT_TRUE(event_geometry(copy, orientation(), config).empty());
    const er::Periapsis& ca = periapsis(copy[0]);
    // ASSERT rather than EXPECT, because the lines below dereference these optionals.
    ASSERT_TRUE(ca.geometry && ca.body_fixed_position_km && ca.body_fixed_velocity_km_s);
    EXPECT_EQ(ca.geometry->model, "WGS84");
    EXPECT_EQ(*ca.body_fixed_position_km, ca.geometry->position_km);
    // A rotation keeps the distance.
    const auto& p = ca.geometry->position_km;
    // The bound is some 27 rounding units at 20000, enough for the trip through AU and the
    // rotation but not for a wrong scale.
    EXPECT_NEAR(std::hypot(p[0], p[1], p[2]), 20000.0, 1e-10);
    ASSERT_TRUE(impact_of(copy[1]).geometry);
    EXPECT_EQ(impact_of(copy[1]).geometry->model, "IAU2015");
    // The possible impact of the same encounter takes the close approach's geometry.
    ASSERT_TRUE(record(copy[2]).geometry);
    EXPECT_EQ(*record(copy[2]).geometry, *ca.geometry);
    ASSERT_TRUE(std::get<er::AtmosphericEntry>(copy[3].value).geometry);
  }
  // The two frames see the same body-fixed point when the vectors are the
  // same vector in each frame's own axes.
  std::vector<EventRecord> icrf = {approach("a", Origin::Earth, kT, 20000.0)};
  // Copied before either pass runs, then both vectors are rotated. Turning only the position would
  // leave the velocities describing different motions, and the second comparison below would fail.
  std::vector<EventRecord> ecliptic = icrf;
  auto& pe = std::get<er::Periapsis>(ecliptic[0].value);
  pe.relative_position = icrf_to_ecliptic(pe.relative_position);
  pe.relative_velocity = icrf_to_ecliptic(pe.relative_velocity);
  config.frame = Frame::ICRF;
  event_geometry(icrf, orientation(), config);
  config.frame = Frame::EclipticJ2000;
  event_geometry(ecliptic, orientation(), config);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(periapsis(icrf[0]).geometry->position_km[k], periapsis(ecliptic[0]).geometry->position_km[k], 1e-9);
    EXPECT_NEAR(periapsis(icrf[0]).geometry->velocity_km_s[k], periapsis(ecliptic[0]).geometry->velocity_km_s[k],
                1e-12);
  }
}

TEST(EventGeometry, NotesOfTheEventsLeftWithoutGeometry) {
  const double k = 4.0;
  // 25512.548 km. The distance case uses this same product, so its first approach lies exactly on
  // the limit and shows that the limit itself is still allowed.
  const double limit_km = k * 6378.137;
  struct Case {
    const char* name;
    std::vector<EventRecord> events;
    // No value leaves the choice of bodies open, while an empty list selects none. The first case
    // depends on that difference.
    std::optional<std::vector<Origin>> bodies;
    std::vector<Note> notes;
    std::vector<bool> with_geometry;  // per event: close approach, impact or possible impact has geometry
  };
  // A body left out by the selection produces no note. Unsupported bodies are grouped into one
  // note each with a count, so Mars gives 2 and the Sun 1, whereas missing orientation data gives
  // one note per event. The 1e-9 day offset is about 86 microseconds, still distinct in a double
  // near 51559.5, so a match needs closer epochs than that.
  const std::vector<Case> cases = {
      {"bodies present and empty", {approach("a", Origin::Earth, kT, 7000.0), impact("a", Origin::Earth, kT)},
       std::vector<Origin>{}, {}, {false, false}},
      {"bodies naming the Moon only", {approach("a", Origin::Earth, kT, 7000.0), impact("b", Origin::Moon, kT)},
       std::vector<Origin>{Origin::Moon}, {}, {false, true}},
      {"Mars",
       {impact("a", Origin::MarsBarycenter, kT), approach("b", Origin::MarsBarycenter, kT, 5000.0),
        approach("c", Origin::Sun, kT, 1e6)},
       std::nullopt,
       {Note{Note::UnsupportedBody{2, Origin::MarsBarycenter}}, Note{Note::UnsupportedBody{1, Origin::Sun}}},
       {false, false, false}},
      {"distance limit",
       {approach("a", Origin::Earth, kT, limit_km), approach("b", Origin::Earth, kT, limit_km + 1.0)},
       std::nullopt,
       {Note{Note::BeyondDistanceLimit{1, k, Origin::Earth}}},
       {true, false}},
      {"possible impact 1e-9 day from its close approach",
       {approach("a", Origin::Earth, kT, 7000.0), possible_impact("a", Origin::Earth, kT + 1e-9)},
       std::nullopt,
       {Note{Note::UnmatchedPossibleImpact{kT + 1e-9, Origin::Earth, "a"}}},
       {true, false}},
      {"possible impact of another orbit",
       {approach("a", Origin::Earth, kT, 7000.0), possible_impact("b", Origin::Earth, kT)},
       std::nullopt,
       {Note{Note::UnmatchedPossibleImpact{kT, Origin::Earth, "b"}}},
       {true, false}},
      {"outside the orientation data",
       {impact("a", Origin::Earth, 51544.5 + 25.0), approach("b", Origin::Moon, 51544.5 + 5.0, 3000.0)},
       std::nullopt,
       {Note{Note::GeometryUnavailable{51544.5 + 25.0, Origin::Earth, "a"}},
        Note{Note::GeometryUnavailable{51544.5 + 5.0, Origin::Moon, "b"}}},
       {false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PropagationConfig config;
    config.events.geometry_bodies = c.bodies;
    config.events.geometry_max_distance_radii = k;
    std::vector<EventRecord> events = c.events;
    // Comparing whole vectors fixes the order of the notes as well as their content.
    EXPECT_EQ(event_geometry(events, orientation(), config), c.notes);
    for (std::size_t i = 0; i < events.size(); ++i) {
      // At most one of the three lookups finds its kind; the others return null and leave the flag
      // as it is.
      bool has = false;
      if (const auto* p = std::get_if<er::Periapsis>(&events[i].value)) has = p->geometry.has_value();
      if (const auto* m = std::get_if<er::Impact>(&events[i].value)) has = m->geometry.has_value();
      if (const auto* r = std::get_if<er::PossibleImpact>(&events[i].value)) has = r->record().geometry.has_value();
      EXPECT_EQ(has, c.with_geometry[i]) << i;
    }
  }
}

TEST(EventGeometry, SwitchesLeaveTheirKindsAlone) {
  const std::vector<EventRecord> events = {approach("a", Origin::Earth, kT, 7000.0), impact("a", Origin::Earth, kT),
                                           possible_impact("a", Origin::Earth, kT)};
  PropagationConfig config;
  config.events.geometry_enabled = false;
  std::vector<EventRecord> copy = events;
  EXPECT_TRUE(event_geometry(copy, orientation(), config).empty());
  // Equality of the complete records shows that the master switch leaves every event untouched,
  // not merely without notes.
  EXPECT_EQ(copy, events);
  // Back to the defaults, so that each part tests its own switches and nothing carries over from
  // the part before.
  config = PropagationConfig{};
  config.events.geometry_close_approaches = false;
  copy = events;
  // No close approach with geometry: the possible impact is unmatched.
  const std::vector<Note> unmatched = {Note{Note::UnmatchedPossibleImpact{kT, Origin::Earth, "a"}}};
  EXPECT_EQ(event_geometry(copy, orientation(), config), unmatched);
  EXPECT_FALSE(periapsis(copy[0]).geometry);
  // Impacts have their own vectors, so turning close approaches off does not affect them.
  EXPECT_TRUE(impact_of(copy[1]).geometry);
  config = PropagationConfig{};
  config.events.geometry_impacts = false;
  config.events.geometry_possible_impacts = false;
  copy = events;
  // A possible impact that is switched off is skipped before matching can report it, hence no
  // note.
  EXPECT_TRUE(event_geometry(copy, orientation(), config).empty());
  EXPECT_TRUE(periapsis(copy[0]).geometry);
  EXPECT_FALSE(impact_of(copy[1]).geometry);
  EXPECT_FALSE(record(copy[2]).geometry);
}

TEST(OrientationCoverage, TargetsOutsideTheSegmentsAreCounted) {
  const double start = 51544.5 + kStartDay, end = 51544.5 + kEndDay;
  const auto tdb = [](double t) { return Epoch{t, TimeScale::TDB}; };
  // Builds an output batch with one row per epoch, all of orbit "a" and without covariances. An
  // empty list gives an empty batch, which the last case needs.
  const auto states_at = [](std::vector<double> ts) {
    std::vector<std::string> ids(ts.size(), "a");
    std::vector<CartesianState<double>> rows;
    for (const double t : ts) rows.push_back(CartesianState<double>{Epoch{t, TimeScale::TDB}});
    return CartesianStateBatch::create(ids, rows, std::vector<std::optional<Covariance6>>(ts.size()));
  };
  struct Case {
    const char* name;
    std::vector<Epoch> epochs;
    // Epochs of the output states; the first one is weighed along with the targets.
    std::vector<double> rows;
    std::optional<Note::OrientationCoverage> note;
  };
  // The note's last three values are the earliest and latest epoch outside and how many there are.
  // In the third case the targets end + 3, start - 1 and end + 1 lie outside, and the first output
  // state at end + 3 is counted again, which makes 4. Both bounds count as covered.
  const std::vector<Case> cases = {
      {"targets at the bounds", {tdb(start), tdb(end)}, {start}, std::nullopt},
      {"targets inside, first output state outside", {tdb(start + 1.0)}, {start - 2.0, start + 1.0},
       Note::OrientationCoverage{3000, 17, start - 2.0, start - 2.0, 1}},
      {"targets on both sides", {tdb(end + 3.0), tdb(start + 1.0), tdb(start - 1.0), tdb(end + 1.0)}, {end + 3.0},
       Note::OrientationCoverage{3000, 17, start - 1.0, end + 3.0, 4}},
      {"NaN epochs are not counted", {tdb(kNaN), tdb(end + 1.0)}, {kNaN}, Note::OrientationCoverage{3000, 17, end + 1.0,
                                                                                                    end + 1.0, 1}},
      {"no output state", {tdb(start + 1.0)}, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto note = orientation_coverage_note(orientation(), c.epochs, states_at(c.rows));
    if (c.note) {
      ASSERT_TRUE(note);
      // Pins this note's kind index at 0, so reordering the note kinds fails here.
      EXPECT_EQ(note->kind(), 0u);
      EXPECT_EQ(*note, Note{*c.note});
    } else {
      EXPECT_FALSE(note);
    }
  }
}

}  // namespace
