/*
 * Checks how a dynamical system is assembled from ephemeris kernels, a GM table, a tier number, a
 * frame and a map of gravity fields. The fixture owns those inputs and passes them to the builder,
 * and the tests then read the resulting tree of perturbers, its flattened event records, the cache
 * columns, the relativistic point masses and the attached harmonics. Values that are copied or
 * come from one fixed product are compared exactly, and only results of roots, powers and
 * normalization get a tolerance of a few epsilons. Other tests cover the ways a build can end
 * early: a returned error, an internal stop, or bodies left out because the kernel has no link for
 * them.
 */
#include "vornalis/integrators/system.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "force_model_fixture.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"

namespace vornalis {
namespace {

using force_model_test::stop_message;

constexpr double kEps = std::numeric_limits<double>::epsilon();
// Expected Hill and SOI radius of a body with nothing to orbit: the Sun, or any body when the
// central GM is zero.
constexpr double kInf = std::numeric_limits<double>::infinity();
// Radii in AU are expected as kilometres divided by this constant and compared with EXPECT_EQ, so
// another value or another order of operations would break those checks in the last bit.
constexpr double kAuKm = 149597870.7;

// Holds even zonals only, and its highest term makes the field's maximum degree 10. Tier 3
// therefore shows up as degree and order 10 wherever such a field is attached, which tells it
// apart from the built-in fields that end at degree 8 or lower.
std::shared_ptr<const GravityField> degree10_field(const char* name, double radius_km, double gm) {
  return std::make_shared<const GravityField>(
      name, std::initializer_list<ZonalTerm>{{2, 1e-4}, {4, -2e-6}, {6, 3e-7}, {10, -1e-8}}, radius_km, gm);
}

// GoogleTest constructs a new fixture for each test, so a test may add to fields_ without
// affecting the others. The map starts with the Earth alone, which is enough for tiers 0 to 2; a
// tier 3 build also needs Mercury, Venus and the Moon, and tests that use it add them first.
class SystemTest : public ::testing::Test {
 protected:
  SystemTest() : gm_(force_model_test::gm_table()), spk_(force_model_test::full_kernel()) {
    fields_.emplace(Origin::Earth,
                    std::make_shared<const GravityField>(
                        kBuiltinEarthZonalsName,
                        std::initializer_list<ZonalTerm>{{2, kBuiltinEarthJ2}, {3, kBuiltinEarthJ3}, {4, kBuiltinEarthJ4}},
                        kBuiltinEarthRadiusKm, kBuiltinEarthGmKm3S2));
  }

  // Turns a build error into an exception, which fails the test with the builder's own message and
  // lets callers use the system directly. Tests that expect an error call build_dynamical_system
  // themselves.
  DynamicalSystem build(std::uint8_t tier, Frame frame = Frame::ICRF, std::shared_ptr<const BpcData> bpc = nullptr) {
    auto system = build_dynamical_system(spk_, gm_, tier, frame, fields_, std::move(bpc));
    if (!system) throw std::runtime_error(system.error().message());
    return std::move(*system);
  }

  // The same single product the build is expected to form, so callers can compare bit for bit. An
  // id absent from the table throws from at() instead of yielding zero.
  double gm_au(std::int32_t id) const { return gm_.gm_km3_s2.at(id) * gm_.scale; }

  GmTable gm_;
  SpkCollection spk_;
  EphemerisData::GravityFieldMap fields_;
};

// Mean distances (AU) and NAIF ids of the bodies in build order.
struct BodyRow {
  // One expected top-level perturber. The distance is compared with the semi-major axis exactly,
  // and an empty radius means the event record must have has_radius false and a radius of 0.
  Origin body;
  const char* name;
  std::int32_t naif;
  double distance_au;
  std::optional<double> radius_km;
};

// The order is part of the expectation, because row i is compared with perturber i. The Moon has
// no row since it hangs below the Earth as a satellite. The ten planetary rows and sixteen
// asteroids give the 26 perturbers asserted at tier 2, so a change here must go with those counts.
const std::vector<BodyRow>& body_rows() {
  static const std::vector<BodyRow> rows = {
      {Origin::Sun, "Sun", 10, 0.0, 695700.0},
      {Origin::Mercury, "Mercury", 199, 0.3871, 2439.4},
      {Origin::Venus, "Venus", 299, 0.7233, 6051.8},
      {Origin::Earth, "Earth", 399, 1.0, 6378.137},
      {Origin::MarsBarycenter, "Mars Barycenter", 4, 1.5237, 3389.5},
      {Origin::JupiterBarycenter, "Jupiter Barycenter", 5, 5.2034, 71492.0},
      {Origin::SaturnBarycenter, "Saturn Barycenter", 6, 9.5371, 60330.0},
      {Origin::UranusBarycenter, "Uranus Barycenter", 7, 19.1913, 25559.0},
      {Origin::NeptuneBarycenter, "Neptune Barycenter", 8, 30.069, 24764.0},
      {Origin::PlutoBarycenter, "Pluto Barycenter", 9, 39.482, 1188.3},
      {Origin::asteroid(1), "Asteroid 1 (Ceres)", 2000001, 2.769, std::nullopt},
      {Origin::asteroid(2), "Asteroid 2 (Pallas)", 2000002, 2.773, std::nullopt},
      {Origin::asteroid(3), "Asteroid 3 (Juno)", 2000003, 2.669, std::nullopt},
      {Origin::asteroid(4), "Asteroid 4 (Vesta)", 2000004, 2.362, std::nullopt},
      {Origin::asteroid(7), "Asteroid 7 (Iris)", 2000007, 2.386, std::nullopt},
      {Origin::asteroid(10), "Asteroid 10 (Hygiea)", 2000010, 2.4, std::nullopt},
      {Origin::asteroid(15), "Asteroid 15 (Eunomia)", 2000015, 2.644, std::nullopt},
      {Origin::asteroid(16), "Asteroid 16 (Psyche)", 2000016, 2.921, std::nullopt},
      {Origin::asteroid(31), "Asteroid 31 (Euphrosyne)", 2000031, 2.568, std::nullopt},
      {Origin::asteroid(52), "Asteroid 52 (Europa)", 2000052, 3.151, std::nullopt},
      {Origin::asteroid(65), "Asteroid 65 (Cybele)", 2000065, 3.141, std::nullopt},
      {Origin::asteroid(87), "Asteroid 87 (Sylvia)", 2000087, 2.767, std::nullopt},
      {Origin::asteroid(88), "Asteroid 88 (Thisbe)", 2000088, 2.588, std::nullopt},
      {Origin::asteroid(107), "Asteroid 107 (Camilla)", 2000107, 3.015, std::nullopt},
      {Origin::asteroid(511), "Asteroid 511 (Davida)", 2000511, 2.638, std::nullopt},
      {Origin::asteroid(704), "Asteroid 704 (Interamnia)", 2000704, 3.064, std::nullopt},
  };
  return rows;
}

// Two doubles agree to a few units in the last place (cbrt and pow are
// faithfully rounded, not correctly).
void expect_ulps(double got, double want, const std::string& what) {
  // Infinity needs its own branch: inf - inf is NaN, so EXPECT_NEAR would reject the right answer,
  // while a finite value would differ by infinity and pass against an infinite tolerance.
  if (std::isinf(want)) {
    EXPECT_EQ(got, want) << what;
    return;
  }
  // The tolerance is relative, so an expected value of zero demands exactly zero.
  EXPECT_NEAR(got, want, 4 * kEps * std::abs(want)) << what;
}

// Walks the tier 2 system once, comparing each perturber with its table row and with the event
// record derived from it.
TEST_F(SystemTest, TreeGmRadiiColumnsAndEventBodies) {
  const DynamicalSystem s = build(2);
  ASSERT_EQ(s.perturbers.size(), 26u);
  EXPECT_EQ(s.next_cache_column, 27u);
  EXPECT_EQ(s.root.name, "Solar System Barycenter");
  EXPECT_EQ(s.root.gm, 0.0);
  EXPECT_TRUE(s.omitted_perturbers.empty());
  EXPECT_TRUE(s.relativity);
  EXPECT_EQ(s.encounter_divisor, 1000.0);
  const double sun = gm_au(10);
  EXPECT_EQ(s.central_gm, sun);

  // Flattens the tree, each body followed by its satellites, so 26 perturbers give 27 records with
  // the Moon's directly after the Earth's.
  std::vector<EventBody> events;
  for (const Perturber& p : s.perturbers) collect_event_bodies(p, events);
  ASSERT_EQ(events.size(), 27u);

  // Runs through the event records separately from i. Both agree up to the Earth at 3; the Moon's
  // record then takes index 4, and Mars is row 4 but record 5.
  std::size_t e = 0;
  for (std::size_t i = 0; i < body_rows().size(); ++i) {
    const BodyRow& row = body_rows()[i];
    const Perturber& p = s.perturbers[i];
    const std::string what = row.name;
    EXPECT_EQ(p.name, row.name);
    EXPECT_EQ(p.body, row.body);
    EXPECT_EQ(p.gm, gm_au(row.naif)) << what;
    EXPECT_EQ(p.semi_major_axis, row.distance_au) << what;
    // Columns in pre-order: the Moon takes the one after the Earth.
    const std::uint32_t column = static_cast<std::uint32_t>(i <= 3 ? i : i + 1);
    // The same shift applies to the columns: the Earth has 3, the Moon 4, and Mars, at index 4,
    // has 5.
    EXPECT_EQ(p.cache_column, column) << what;
    // a (m / 3M)^(1/3) with the body's own GM, so the Moon's mass does not enter the Earth's
    // radius. For the Earth m/M is about 3.0e-6, which gives about 0.010 AU.
    const double hill = row.body == Origin::Sun ? kInf : row.distance_au * std::cbrt(p.gm / (3 * sun));
    // a (m / M)^(2/5), about 0.0062 AU for the Earth, so smaller than its Hill radius.
    const double soi = row.body == Origin::Sun ? kInf : row.distance_au * std::pow(p.gm / sun, 0.4);
    expect_ulps(p.hill_radius, hill, what + " Hill");
    expect_ulps(p.soi_radius, soi, what + " SOI");

    const EventBody& ev = events[e++];
    EXPECT_EQ(ev.name, row.name);
    EXPECT_EQ(ev.body, row.body);
    EXPECT_EQ(ev.gm, p.gm);
    EXPECT_EQ(ev.has_radius, row.radius_km.has_value()) << what;
    EXPECT_EQ(ev.radius, row.radius_km ? *row.radius_km / kAuKm : 0.0) << what;
    EXPECT_EQ(ev.is_earth, row.body == Origin::Earth);
    // The raw field holds this value on every record, the Sun's included. Whether it applies to a
    // body is decided by optional_atmosphere_radius(), tested further down.
    EXPECT_EQ(ev.atmosphere_radius, 4.330367116649075e-05);
    EXPECT_EQ(ev.has_hill_radius, row.body != Origin::Sun);
    EXPECT_EQ(ev.hill_radius, p.hill_radius);
    // Three Hill radii, capped at 0.5 AU. The Earth gets about 0.03 AU, while Jupiter's Hill
    // radius of about 0.36 AU would give more than 1 AU and is cut to 0.5. The Sun's infinite Hill
    // radius would also end at the cap, so it has a fixed zone instead.
    EXPECT_EQ(ev.zone_radius, row.body == Origin::Sun ? 0.387 : std::fmin(3 * p.hill_radius, 0.5)) << what;

    if (row.body == Origin::Earth) {
      ASSERT_EQ(p.satellites.size(), 1u);
      const Perturber& moon = p.satellites[0];
      EXPECT_EQ(moon.name, "Moon");
      EXPECT_EQ(moon.gm, gm_au(301));
      EXPECT_EQ(moon.semi_major_axis, 0.00257);
      EXPECT_EQ(moon.cache_column, 4u);
      // A satellite's radii are measured against its planet: the Earth's GM takes the place of the
      // Sun's and 0.00257 AU is the distance between the two.
      expect_ulps(moon.hill_radius, 0.00257 * std::cbrt(moon.gm / (3 * p.gm)), "Moon Hill");
      expect_ulps(moon.soi_radius, 0.00257 * std::pow(moon.gm / p.gm, 0.4), "Moon SOI");
      EXPECT_EQ(total_gm(p), p.gm + moon.gm);
      EXPECT_EQ(ev.equatorial_radius, 4.26352124542639e-05);
      EXPECT_EQ(ev.polar_radius, 4.249226465925347e-05);
      // The extra increment consumes the Moon's record. Without it every later row would be
      // compared with the record of the body before it.
      const EventBody& mev = events[e++];
      EXPECT_EQ(mev.name, "Moon");
      EXPECT_EQ(mev.radius, 1737.4 / kAuKm);
      EXPECT_EQ(mev.zone_radius, std::fmin(3 * moon.hill_radius, 0.5));
      EXPECT_FALSE(mev.equatorial_radius.has_value());
    } else if (row.body == Origin::MarsBarycenter) {
      EXPECT_EQ(ev.equatorial_radius, 2.2702127938776873e-05);
      EXPECT_EQ(ev.polar_radius, 2.2568503042202726e-05);
    } else {
      // Apart from the Earth and Mars no body has ellipsoid radii, and apart from the Earth none
      // has satellites.
      EXPECT_TRUE(p.satellites.empty()) << what;
      EXPECT_FALSE(ev.equatorial_radius.has_value()) << what;
      EXPECT_FALSE(ev.polar_radius.has_value()) << what;
    }
  }

  // The relativistic point masses: every top-level body in order with its
  // total GM; the Earth's carries the Moon's.
  ASSERT_EQ(s.n_point_masses, 26u);
  // The list is indexed like the perturbers but points into the cache by column, so the entry at
  // index 4 refers to column 5. The Moon has no entry of its own, which keeps its mass from being
  // counted twice.
  for (std::size_t i = 0; i < 26; ++i) {
    EXPECT_EQ(s.point_masses[i].cache_column, s.perturbers[i].cache_column);
    EXPECT_EQ(s.point_masses[i].gm, total_gm(s.perturbers[i]));
  }
  EXPECT_EQ(s.point_masses[3].gm, gm_au(399) + gm_au(301));
}

// Covers the edge cases of the zone radius, then the lookup by origin, which sees top-level
// perturbers only, and the optional accessors.
TEST_F(SystemTest, EventBodyZonesAndLookups) {
  const DynamicalSystem s = build(0);
  // The origin's record has no 0.01 AU floor; a zero Hill radius shows it.
  GmTable with_massless = gm_;
  // Asteroid n has the id 2000000 + n, so this entry belongs to asteroid 999999. A GM of zero
  // makes its Hill radius 2.7 cbrt(0) = 0.
  with_massless.gm_km3_s2[2999999] = 0.0;
  // Constructed directly, without the builder, so it starts with no perturbers and the asteroid
  // added next is at index 0. Adding it is what fills in the Hill radius read below.
  DynamicalSystem t(spk_, with_massless, gm_au(10), Frame::ICRF);
  add_perturber(t, Perturber(Origin::asteroid(999999), with_massless));
  // A copy, so its Hill radius can be overwritten below to probe event_body_of alone, without the
  // system recomputing it.
  Perturber massless = t.perturbers[0];
  EXPECT_EQ(massless.hill_radius, 0.0);
  EXPECT_EQ(massless.name, "Asteroid 999999 (Unknown)");
  EXPECT_EQ(massless.semi_major_axis, 2.7);
  // The flag selects the 0.01 AU floor: three times a zero Hill radius is 0, raised to 0.01 with
  // the flag and left at 0 without it.
  EXPECT_EQ(event_body_of(massless, true).zone_radius, 0.01);
  EXPECT_EQ(event_body_of(massless, false).zone_radius, 0.0);
  EXPECT_FALSE(event_body_of(massless, true).has_hill_radius);
  // However small, a positive radius counts as present; the zero just tested does not.
  massless.hill_radius = 1e-300;
  EXPECT_TRUE(event_body_of(massless, true).has_hill_radius);
  // An infinite radius leads to the 0.387 AU zone even for an asteroid and even with a negative
  // sign, so that zone does not depend on the body being the Sun.
  massless.hill_radius = -kInf;
  EXPECT_EQ(event_body_of(massless, true).zone_radius, 0.387);

  const auto sun = origin_event_body(s, Origin::Sun);
  ASSERT_TRUE(sun.has_value());
  EXPECT_EQ(sun->zone_radius, 0.387);
  EXPECT_FALSE(sun->has_hill_radius);
  EXPECT_TRUE(origin_event_body(s, Origin::JupiterBarycenter).has_value());
  // Satellites and the barycentre are no top-level perturbers.
  EXPECT_FALSE(origin_event_body(s, Origin::Moon).has_value());
  EXPECT_FALSE(origin_event_body(s, Origin::SolarSystemBarycenter).has_value());
  EXPECT_EQ(find_perturber(s, Origin::Moon), nullptr);

  // The detectors' view of the same record.
  const EventBody earth = *origin_event_body(s, Origin::Earth);
  EXPECT_EQ(earth.optional_atmosphere_radius(), 4.330367116649075e-05);
  EXPECT_EQ(sun->optional_atmosphere_radius(), std::nullopt);
  EXPECT_EQ(sun->optional_hill_radius(), std::nullopt);
  EXPECT_EQ(earth.optional_hill_radius(), earth.hill_radius);
  EXPECT_EQ(event_body_of(massless, true).optional_radius(), std::nullopt);
}

// An expected attachment. max_degree and max_order bound what is summed, while field_degree is
// what the field itself holds; they differ for Jupiter at tier 2, which sums to degree 2 from a
// field of degree 4.
struct AttachmentRow {
  Origin body;
  HarmonicsAttachment::Kind kind;
  std::uint64_t max_degree;
  std::uint64_t max_order;
  const char* field_name;
  std::uint64_t field_degree;
};

// The expected outcome of one build. orientation says whether Earth orientation data is passed in,
// and n_columns is one more than n_perturbers because the Moon takes a column without being a
// top-level perturber.
struct TierRow {
  std::uint8_t tier;
  bool orientation;
  std::size_t n_perturbers;
  std::uint32_t n_columns;
  std::vector<AttachmentRow> attachments;
};

TEST_F(SystemTest, TiersAttachTheirFields) {
  using K = HarmonicsAttachment::Kind;
  // These stay loaded for every row below, so the light tiers also show that a field being
  // available is not enough for it to be attached.
  fields_.emplace(Origin::Mercury, degree10_field("Mercury field", 2439.4, 22031.8));
  fields_.emplace(Origin::Venus, degree10_field("Venus field", 6051.8, 324858.6));
  fields_.emplace(Origin::Moon, degree10_field("Moon field", 1738.0, 4902.8));
  // An empty object is enough, since these checks only look at whether orientation data is present
  // and which attachment receives it.
  const auto bpc = std::make_shared<const BpcData>();
  const char* earth = kBuiltinEarthZonalsName;
  // Tier 7 is expected to give the same system as tier 1. With orientation data the Earth changes
  // from a fixed pole with zonal terms only (order 0) to a body model summed to order 4.
  const std::vector<TierRow> rows = {
      {0, false, 10, 11, {}},
      {1, false, 10, 11, {{Origin::Sun, K::FixedPole, 2, 0, "Sun", 2}}},
      {7, false, 10, 11, {{Origin::Sun, K::FixedPole, 2, 0, "Sun", 2}}},
      {2,
       false,
       26,
       27,
       {{Origin::Sun, K::FixedPole, 2, 0, "Sun", 2},
        {Origin::Earth, K::FixedPole, 4, 0, earth, 4},
        {Origin::JupiterBarycenter, K::FixedPole, 2, 0, "Jupiter", 4}}},
      {2,
       true,
       26,
       27,
       {{Origin::Sun, K::FixedPole, 2, 0, "Sun", 2},
        {Origin::Earth, K::BodyModel, 4, 4, earth, 4},
        {Origin::JupiterBarycenter, K::FixedPole, 2, 0, "Jupiter", 4}}},
      // The Moon's field is loaded but not attached: the Moon is a satellite.
      // Degrees above what a field holds are limited to the field's.
      {3,
       false,
       26,
       27,
       {{Origin::Sun, K::FixedPole, 4, 0, "Sun", 4},
        {Origin::Mercury, K::BodyModel, 10, 10, "Mercury field", 10},
        {Origin::Venus, K::BodyModel, 10, 10, "Venus field", 10},
        {Origin::Earth, K::FixedPole, 4, 0, earth, 4},
        {Origin::MarsBarycenter, K::FixedPole, 8, 0, "Mars", 8},
        {Origin::JupiterBarycenter, K::FixedPole, 8, 0, "Jupiter", 8},
        {Origin::SaturnBarycenter, K::FixedPole, 8, 0, "Saturn", 8},
        {Origin::UranusBarycenter, K::FixedPole, 4, 0, "Uranus", 4},
        {Origin::NeptuneBarycenter, K::FixedPole, 6, 0, "Neptune", 6}}},
  };
  for (const TierRow& row : rows) {
    const DynamicalSystem s = build(row.tier, Frame::ICRF, row.orientation ? bpc : nullptr);
    const std::string what = "tier " + std::to_string(row.tier) + (row.orientation ? " with orientation" : "");
    EXPECT_EQ(s.perturbers.size(), row.n_perturbers) << what;
    EXPECT_EQ(s.next_cache_column, row.n_columns) << what;
    EXPECT_TRUE(s.relativity) << what;
    EXPECT_EQ(s.orientation != nullptr, row.orientation) << what;
    std::size_t n_attached = 0;
    for (const Perturber& p : s.perturbers) {
      if (!p.attachment) continue;
      ++n_attached;
      const HarmonicsAttachment& a = *p.attachment;
      const AttachmentRow* want = nullptr;
      for (const AttachmentRow& r : row.attachments)
        if (r.body == p.body) want = &r;
      // Stops the test before want is dereferenced. This lookup catches fields that should not be
      // there, and the count after the loop catches expected ones that are missing; both are
      // needed to show that the two sets agree.
      ASSERT_NE(want, nullptr) << what << ": unexpected field on " << p.name;
      EXPECT_EQ(a.kind, want->kind) << what << " " << p.name;
      EXPECT_EQ(a.body, p.body);
      EXPECT_EQ(a.frame, Frame::ICRF);
      EXPECT_EQ(a.max_degree, want->max_degree) << what << " " << p.name;
      EXPECT_EQ(a.max_order, want->max_order) << what << " " << p.name;
      ASSERT_NE(a.field, nullptr);
      EXPECT_EQ(a.field->name(), want->field_name) << what;
      EXPECT_EQ(a.field->max_degree(), want->field_degree) << what << " " << p.name;
      // Mercury and Venus use the body model too, yet no row expects orientation data on them;
      // only the Earth's attachment carries it.
      const bool wants_orientation = row.orientation && p.body == Origin::Earth;
      EXPECT_EQ(a.orientation != nullptr, wants_orientation) << what << " " << p.name;
    }
    EXPECT_EQ(n_attached, row.attachments.size()) << what;
    for (const Perturber& p : s.perturbers)
      for (const Perturber& sat : p.satellites) EXPECT_FALSE(sat.attachment.has_value()) << what;
  }
}

TEST_F(SystemTest, BuiltinZonalFieldsAndPoles) {
  fields_.emplace(Origin::Mercury, degree10_field("Mercury field", 2439.4, 22031.8));
  fields_.emplace(Origin::Venus, degree10_field("Venus field", 6051.8, 324858.6));
  fields_.emplace(Origin::Moon, degree10_field("Moon field", 1738.0, 4902.8));
  // Expected built-in field of one body: the J_n with their usual sign, and the same pole in both
  // frames. The frames differ by a rotation about x, so the first component of the two poles is
  // identical.
  struct Zonal {
    Origin body;
    std::int32_t naif;
    double radius_km;
    std::vector<std::pair<std::uint64_t, double>> j;  // at tier 3
    std::array<double, 3> pole_icrf;
    std::array<double, 3> pole_ecliptic;
  };
  const std::vector<Zonal> zonals = {
      {Origin::Sun, 10, 695700.0, {{2, 2.246e-7}, {4, 4e-9}},
       {0.12235349347232782, -0.42307208364764326, 0.8977971010607901},
       {0.12235349347232782, -0.031037870245067156, 0.9920011457885356}},
      {Origin::MarsBarycenter, 4, 3396.0, {{2, 0.0019566}, {4, -1.54e-5}, {6, -4.9e-6}, {8, -6e-7}},
       {0.36943044260524005, -0.3564915313602837, 0.8581578736717949},
       {0.36943044260524005, 0.014281013027111489, 0.9291486429756091}},
      {Origin::JupiterBarycenter, 5, 71492.0, {{2, 0.0146965}, {4, -0.0005866}, {6, 3.42e-5}, {8, -2.4e-6}},
       {-0.014601350703092304, -0.4303368795059548, 0.9025502593732511},
       {-0.014601350703092304, -0.03581249233443762, 0.9992518531133385}},
      {Origin::SaturnBarycenter, 6, 60330.0, {{2, 0.0162906}, {4, -0.0009351}, {6, 8.68e-5}, {8, -1.39e-5}},
       {0.08550620925799779, 0.07327441118504893, 0.9936395467390636},
       {0.08550620925799779, 0.46247507079430433, 0.8824995734118689}},
      {Origin::UranusBarycenter, 7, 25559.0, {{2, 0.0035107}, {4, -3.42e-5}},
       {0.21202015989228315, 0.9415664271715352, 0.2617252663054924},
       {0.21202015989228315, 0.9679786392429737, -0.13440537849569764}},
      {Origin::NeptuneBarycenter, 8, 24764.0, {{2, 0.0035363}, {4, -3.6e-5}, {6, 5e-7}},
       {0.35710429603592175, -0.6334241142024355, 0.6864768119168693},
       {0.35710429603592175, -0.308090468605296, 0.8817918036063035}},
  };
  // Both systems are named locals because the attachments below are references into them.
  const DynamicalSystem icrf = build(3, Frame::ICRF);
  const DynamicalSystem ecliptic = build(3, Frame::EclipticJ2000);
  for (const Zonal& z : zonals) {
    const std::string what = z.body.debug_text();
    const HarmonicsAttachment& a = *find_perturber(icrf, z.body)->attachment;
    const HarmonicsAttachment& b = *find_perturber(ecliptic, z.body)->attachment;
    EXPECT_EQ(a.pole, z.pole_icrf) << what;
    EXPECT_EQ(b.pole, z.pole_ecliptic) << what;
    const GravityField& f = *a.field;
    // A built-in field takes its GM from the table entry of the body it is attached to, so a
    // planet uses the GM of its barycentre.
    EXPECT_EQ(f.gm_km3_s2(), gm_.gm_km3_s2.at(z.naif)) << what;
    EXPECT_EQ(f.radius_km(), z.radius_km) << what;
    // Runs over every degree, not just the listed ones. For a degree without a J_n, such as 3, j
    // stays 0 and the tolerance becomes 0 as well, so the coefficient must be exactly zero.
    for (std::uint64_t n = 0; n <= f.max_degree(); ++n) {
      double j = 0.0;
      for (const auto& [deg, value] : z.j)
        if (deg == n) j = value;
      // Degree 0 is the monopole, not a J_n, so it is left out.
      if (n == 0) continue;
      // C(n,0) = -J_n up to the rounding of the normalization and back.
      EXPECT_NEAR(f.c()[GravityField::index(n, 0)], -j, 2 * kEps * std::abs(j)) << what << " n=" << n;
      for (std::uint64_t m = 1; m <= n; ++m) EXPECT_EQ(f.c()[GravityField::index(n, m)], 0.0);
    }
  }
  // Lighter tiers keep the low degrees: the Sun's J2 alone at degree 2; the
  // Jupiter field of tier 2 holds J4 but sums to degree 2 only.
  const DynamicalSystem standard = build(2);
  const HarmonicsAttachment& sun2 = *find_perturber(standard, Origin::Sun)->attachment;
  EXPECT_EQ(sun2.field->max_degree(), 2u);
  const HarmonicsAttachment& jupiter2 = *find_perturber(standard, Origin::JupiterBarycenter)->attachment;
  EXPECT_EQ(jupiter2.field->max_degree(), 4u);
  EXPECT_EQ(jupiter2.max_degree, 2u);
  // The Earth without orientation data: a fixed pole along ICRF z.
  const HarmonicsAttachment& earth = *find_perturber(standard, Origin::Earth)->attachment;
  EXPECT_EQ(earth.pole, (std::array<double, 3>{0.0, 0.0, 1.0}));
  // Compares pointers: the system shares the loaded field and does not copy it.
  EXPECT_EQ(earth.field, fields_.at(Origin::Earth));
  const DynamicalSystem standard_ecliptic = build(2, Frame::EclipticJ2000);
  // The ICRF z axis seen from the ecliptic frame is (0, sin e, cos e) with the obliquity e of
  // about 23.44 degrees.
  EXPECT_EQ(find_perturber(standard_ecliptic, Origin::Earth)->attachment->pole,
            (std::array<double, 3>{0.0, 0.39777715593191365, 0.9174820620691818}));

  // A loaded Mars field replaces the built-in one and sums its orders.
  fields_.emplace(Origin::MarsBarycenter, degree10_field("Mars loaded", 3396.0, 42828.4));
  // Built after the Mars field was added, because the earlier systems took their fields when they
  // were built. The pole stays fixed, but degree and order now follow the loaded field: 10 and 10
  // in place of 8 and 0.
  const DynamicalSystem loaded = build(3);
  const HarmonicsAttachment& mars = *find_perturber(loaded, Origin::MarsBarycenter)->attachment;
  EXPECT_EQ(mars.kind, HarmonicsAttachment::Kind::FixedPole);
  EXPECT_EQ(mars.field->name(), "Mars loaded");
  EXPECT_EQ(mars.max_degree, 10u);
  EXPECT_EQ(mars.max_order, 10u);
}

// The field radius of each body with an attached field: beyond it every
// degree n the attachment sums lies below 1e-5 of the monopole's potential,
// which for a zonal field is max over n of R (|J_n| / 1e-5)^(1/n) over the
// degrees where |J_n| exceeds 1e-5, 0 where none does. The reference takes
// the published J_n in long double, apart from the field's normalized
// coefficients that the engine reads; both round a few times.
TEST_F(SystemTest, FieldRadiusFromTheFieldsOwnCoefficients) {
  fields_.emplace(Origin::Mercury, degree10_field("Mercury field", 2439.4, 22031.8));
  // J2 above the bound but J4 reaching farther: the largest degree's reach wins.
  fields_.emplace(Origin::Venus,
                  std::make_shared<const GravityField>(
                      "Venus field", std::initializer_list<ZonalTerm>{{2, 2e-5}, {4, 1e-3}, {6, -1e-7}}, 6051.8,
                      324858.6));
  fields_.emplace(Origin::Moon, degree10_field("Moon field", 1738.0, 4902.8));
  using Terms = std::vector<std::pair<std::uint64_t, long double>>;
  // Solves |J_n| (R/r)^n = 1e-5 for r at each degree and keeps the largest, in AU. For Jupiter J2
  // gives sqrt(1469.65) = 38.34 radii, J4 about 2.8 and J6 about 1.2, while J8 lies below the
  // bound and is skipped. For the Venus field above J2 gives sqrt(2) = 1.41 and J4 gives 100^(1/4)
  // = 3.16, so J4 decides.
  const auto reach = [](const Terms& j, long double radius_km) {
    long double out = 0.0L;
    for (const auto& [n, value] : j)
      if (std::fabs(value) > 1e-5L) out = std::max(out, std::pow(std::fabs(value) / 1e-5L, 1.0L / n));
    return out * radius_km / 149597870.7L;
  };
  const Terms earth = {{2, kBuiltinEarthJ2}, {3, kBuiltinEarthJ3}, {4, kBuiltinEarthJ4}};
  const Terms jupiter = {{2, 0.0146965L}, {4, -0.0005866L}, {6, 3.42e-5L}, {8, -2.4e-6L}};
  // want comes from the reach lambda, and radii is written out by hand, so a mistake in the lambda
  // would not go unnoticed.
  const struct {
    std::uint8_t tier;
    Origin body;
    double want;
    double radii;  // the reach in the body's reference radii, to two decimals
  } rows[] = {
      {2, Origin::Earth, double(reach(earth, kBuiltinEarthRadiusKm)), 10.40},
      {2, Origin::JupiterBarycenter, double(reach({{2, 0.0146965L}}, 71492.0L)), 38.34},  // summed to degree 2
      {3, Origin::JupiterBarycenter, double(reach(jupiter, 71492.0L)), 38.34},
      {3, Origin::Mercury, double(reach({{2, 1e-4L}, {4, -2e-6L}, {6, 3e-7L}, {10, -1e-8L}}, 2439.4L)), 3.16},
      {3, Origin::Venus, double(reach({{2, 2e-5L}, {4, 1e-3L}, {6, -1e-7L}}, 6051.8L)), 3.16},
      {2, Origin::Sun, 0.0, 0.0},  // J2 2.2e-7: the field is a point mass at every distance
      {3, Origin::Sun, 0.0, 0.0},
      {2, Origin::MarsBarycenter, 0.0, 0.0},  // no field attached
      {1, Origin::Earth, 0.0, 0.0},
  };
  for (const auto& row : rows) {
    const DynamicalSystem s = build(row.tier);
    const std::string what = row.body.debug_text() + " at tier " + std::to_string(row.tier);
    const EventBody body = *origin_event_body(s, row.body);
    // For the rows that expect 0 the tolerance is 0 too, so the radius must be exactly zero.
    EXPECT_NEAR(body.field_radius, row.want, 16 * kEps * row.want) << what;
    // The rows with an expected 0 include bodies without an attachment, such as Mars at tier 2,
    // where p.attachment must not be dereferenced.
    if (row.want > 0.0) {
      const Perturber& p = *find_perturber(s, row.body);
      EXPECT_NEAR(body.field_radius / (p.attachment->field->radius_km() / kAuKm), row.radii, 0.005) << what;
    }
  }
}

// Separates two kinds of failure: a missing gravity field comes back as an error value, while a
// missing GM, an unusable frame or a full cache is an internal stop whose text stop_message
// captures.
TEST_F(SystemTest, BuildFailuresAndStops) {
  // Fields that a tier needs but the map lacks: the build error, whole.
  const struct {
    // Each tier 3 row loads one field more than the row before, which pins down the order of the
    // checks: Earth, Mercury, Venus, Moon, with the first missing one reported. The Moon's field
    // is required although tier 3 attaches nothing to the Moon.
    std::uint8_t tier;
    std::vector<Origin> loaded;
    std::string message;
  } missing[] = {
      {2, {}, "System build error: Earth spherical harmonics requested but no gravity field provided. Load EGM2008 "
              "via EphemerisData or DataManager."},
      {3, {Origin::Earth}, "System build error: Mercury spherical harmonics requested but no gravity field provided. "
                           "Load via EphemerisData::load_gravity_field_sha()."},
      {3, {Origin::Earth, Origin::Mercury}, "System build error: Venus spherical harmonics requested but no gravity "
                                            "field provided. Load via EphemerisData::load_gravity_field_sha()."},
      {3, {Origin::Earth, Origin::Mercury, Origin::Venus},
       "System build error: Moon spherical harmonics requested but no gravity field provided. Load via "
       "EphemerisData::load_gravity_field_sha()."},
  };
  for (const auto& c : missing) {
    EphemerisData::GravityFieldMap map;
    // Only the presence of a field matters here, so one dummy field serves for each body.
    for (const Origin& o : c.loaded) map.emplace(o, degree10_field("f", 1000.0, 1.0));
    const auto built = build_dynamical_system(spk_, gm_, c.tier, Frame::ICRF, map, nullptr);
    ASSERT_FALSE(built.has_value());
    EXPECT_EQ(built.error().message(), c.message);
  }

  // Internal stops: missing GMs, frames without a fixed pole, full caches.
  const auto without = [this](std::int32_t id) {
    // Works on a copy, so gm_ stays complete for the other cases.
    GmTable t = gm_;
    t.gm_km3_s2.erase(id);
    return t;
  };
  const GmTable no_sun = without(10), no_moon = without(301), no_mercury = without(199), no_jupiter = without(5),
                no_ceres = without(2000001);
  // Gives an empty string when the build runs through, which the last case relies on.
  const auto stop_of = [this](const GmTable& table, std::uint8_t tier, Frame frame) {
    return stop_message([&] { (void)build_dynamical_system(spk_, table, tier, frame, fields_, nullptr); });
  };
  EXPECT_EQ(stop_of(no_sun, 0, Frame::ICRF), "Sun GM not found in TPC");
  EXPECT_EQ(stop_of(no_moon, 0, Frame::ICRF), "Moon GM not found in TPC");
  EXPECT_EQ(stop_of(no_mercury, 0, Frame::ICRF), "No GM for Mercury (NAIF 199)");
  // Needs tier 2, because tier 0 has no asteroids and would never ask for this GM.
  EXPECT_EQ(stop_of(no_ceres, 2, Frame::ICRF), "No GM for Asteroid 1 (Ceres) (NAIF 2000001)");
  EXPECT_EQ(stop_of(no_jupiter, 2, Frame::ICRF), "No GM for Jupiter Barycenter (NAIF 5)");
  // The frame only matters once a pole has to be expressed in it. Tier 1 is the lightest tier that
  // does so, for the Sun's field.
  EXPECT_EQ(stop_of(gm_, 1, Frame::ITRF93), "ITRF93 is not a valid integration frame");
  EXPECT_EQ(stop_of(gm_, 2, Frame::Galactic), "Galactic frame not supported for body-fixed rotations");
  EXPECT_EQ(stop_of(gm_, 0, Frame::ITRF93), "");  // tier 0 attaches no pole

  DynamicalSystem s(spk_, gm_, gm_au(10), Frame::ICRF);
  // Fills columns 0 to 31. The same asteroid can be added again and again, since each call takes a
  // new column without looking for duplicates.
  for (int i = 0; i < 32; ++i) add_perturber(s, Perturber(Origin::asteroid(1), gm_));
  Perturber earth(Origin::Earth, gm_);
  earth.satellites.emplace_back("Moon", Origin::Moon, gm_au(301), 0.00257);
  EXPECT_EQ(stop_message([&] { add_perturber(s, earth); }),
            "Too many bodies for cache (max 32), body 'Earth' at index 32");
  DynamicalSystem t(spk_, gm_, gm_au(10), Frame::ICRF);
  // One body fewer: the Earth still gets the last column, 31, and its satellite is the one that no
  // longer fits. Satellites count against the limit like top-level bodies.
  for (int i = 0; i < 31; ++i) add_perturber(t, Perturber(Origin::asteroid(1), gm_));
  EXPECT_EQ(stop_message([&] { add_perturber(t, earth); }),
            "Too many bodies for cache (max 32), body 'Moon' at index 32");
}

// Dividing by a central GM of zero gives infinity, and the root and the power keep it, so a body
// without a central mass has unbounded radii. A NaN must come through as NaN and not be taken for
// that case.
TEST_F(SystemTest, RadiiWithoutACentralMass) {
  DynamicalSystem s(spk_, gm_, 0.0, Frame::ICRF);
  add_perturber(s, Perturber(Origin::JupiterBarycenter, gm_));
  EXPECT_EQ(s.perturbers[0].hill_radius, kInf);
  EXPECT_EQ(s.perturbers[0].soi_radius, kInf);
  DynamicalSystem n(spk_, gm_, std::numeric_limits<double>::quiet_NaN(), Frame::ICRF);
  add_perturber(n, Perturber(Origin::JupiterBarycenter, gm_));
  EXPECT_TRUE(std::isnan(n.perturbers[0].hill_radius));
}

// Without the asteroid kernel the asteroids are left out of the system
// altogether and listed as omitted; what remains is the planetary system of
// the lighter tiers, body for body.
TEST_F(SystemTest, BodiesWithoutKernelLinksAreLeftOut) {
  const SpkCollection planets = force_model_test::planet_kernel();
  // With these GMs gone, a build that looked one up before checking the kernel would stop with "No
  // GM for Asteroid 1 (Ceres)", as in the test of the stops above.
  const GmTable no_asteroid_gm = [&] {
    GmTable t = gm_;
    for (std::uint32_t n : force_model_test::kAsteroidNumbers) t.gm_km3_s2.erase(static_cast<std::int32_t>(2000000 + n));
    return t;
  }();
  // Their GMs are not needed either.
  const auto built = build_dynamical_system(planets, no_asteroid_gm, 2, Frame::ICRF, fields_, nullptr);
  ASSERT_TRUE(built.has_value());
  const DynamicalSystem& s = *built;
  std::vector<Origin> asteroids;
  for (std::uint32_t n : force_model_test::kAsteroidNumbers) asteroids.push_back(Origin::asteroid(n));
  // The omitted bodies are compared as an ordered list, in the order in which the build would have
  // added them.
  EXPECT_EQ(s.omitted_perturbers, asteroids);

  const auto tier0 = build_dynamical_system(planets, gm_, 0, Frame::ICRF, fields_, nullptr);
  // Sizes are asserted first because the loop indexes both systems with one counter.
  ASSERT_EQ(s.perturbers.size(), tier0->perturbers.size());
  for (std::size_t i = 0; i < s.perturbers.size(); ++i) {
    EXPECT_EQ(s.perturbers[i].body, tier0->perturbers[i].body);
    EXPECT_EQ(s.perturbers[i].cache_column, tier0->perturbers[i].cache_column);
    EXPECT_EQ(s.perturbers[i].gm, tier0->perturbers[i].gm);
  }
  // Ten top-level bodies and the Moon; the omitted asteroids leave no gaps in the columns.
  EXPECT_EQ(s.next_cache_column, 11u);
  ASSERT_EQ(s.n_point_masses, 10u);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_EQ(s.point_masses[i].cache_column, tier0->point_masses[i].cache_column);
    EXPECT_EQ(s.point_masses[i].gm, tier0->point_masses[i].gm);
  }

  // A kernel without the Moon's link keeps the Earth alone; without the
  // Earth's, the Moon goes with it.
  std::vector<daf_test::Segment> segments;
  // Keeps every planet link except those of the Moon (301) and Mercury (199), so one satellite and
  // one top-level body are missing at once.
  for (std::size_t k = 0; k < force_model_test::kPlanetLinks.size(); ++k)
    if (force_model_test::kPlanetLinks[k].target != 301 && force_model_test::kPlanetLinks[k].target != 199)
      segments.push_back(force_model_test::link_segment(force_model_test::kPlanetLinks[k], static_cast<int>(k)));
  const SpkCollection partial = force_model_test::load(segments);
  const auto no_moon = build_dynamical_system(partial, gm_, 0, Frame::ICRF, fields_, nullptr);
  EXPECT_EQ(no_moon->omitted_perturbers, (std::vector<Origin>{Origin::Mercury, Origin::Moon}));
  const Perturber* earth = find_perturber(*no_moon, Origin::Earth);
  ASSERT_NE(earth, nullptr);
  EXPECT_TRUE(earth->satellites.empty());
  // With Mercury gone the order is Sun, Venus, Earth, so the Earth is at index 2. Its point mass
  // is now its own GM alone, as there is no Moon to add.
  EXPECT_EQ(no_moon->point_masses[2].gm, earth->gm);
  // Eleven columns less Mercury and the Moon.
  EXPECT_EQ(no_moon->next_cache_column, 9u);

  // With no links at all even the Sun is omitted. The build still succeeds and lists all eleven
  // bodies, the ten top-level ones and the Moon.
  const SpkCollection empty;
  const auto nothing = build_dynamical_system(empty, gm_, 0, Frame::ICRF, fields_, nullptr);
  EXPECT_TRUE(nothing->perturbers.empty());
  EXPECT_EQ(nothing->n_point_masses, 0u);
  EXPECT_EQ(nothing->omitted_perturbers.size(), 11u);
}

}  // namespace
}  // namespace vornalis
