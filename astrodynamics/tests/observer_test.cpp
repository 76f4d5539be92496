/*
 * These tests check how an observatory code and an epoch become an observer state relative to the
 * solar system barycentre, and which error comes back when some data is absent. The fixture builds
 * small in-memory kernels, an Earth orientation and a site registry, and each test combines just
 * the pieces it needs. Expected states are recomputed from the same kernels through lower-level
 * calls, so most comparisons are exact. The rest covers error texts, the local date given to an
 * observing night, and the accessors that stop on a state in the wrong frame or origin.
 */
#include "vornalis/observers/observer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>

#include "kernel_fixtures.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/time/iso8601.hpp"

namespace vornalis {
namespace {

using kernel_fixtures::context;
using kernel_fixtures::add_earth_orientation;
using kernel_fixtures::linear;
using kernel_fixtures::mjd_of_day;
using kernel_fixtures::site;
using kernel_fixtures::spk_of;

// The gap between 1 and the next double, about 2.2e-16; multiplied by a value's size it gives a
// tolerance of a few roundings.
constexpr double kEps = std::numeric_limits<double>::epsilon();

// Returns the text of the stop raised by f, or an empty string if f returns normally, so a missing
// stop shows up as a mismatch with the expected message. Other exceptions pass through.
std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& stop) {
    return stop.what();
  }
  return "";
}

// Only the day number is returned, so callers must pair it with TimeScale::UTC themselves.
double utc(const char* iso) { return parse_iso8601_mjd(iso).value().mjd; }

TEST(ObserverError, Messages) {
  using E = ObserverError;
  const struct {
    E error;
    const char* message;
  } rows[] = {
      {E{E::UnknownObservatory{"XYZ"}}, "unknown observatory code: XYZ"},
      {E{E::BpcCoverage{Epoch{60000.5, TimeScale::UTC}}}, "BPC does not cover epoch MJD TDB = 60000.500000 UTC"},
      {E{E::BpcCoverage{Epoch{51544.1234567, TimeScale::TDB}}}, "BPC does not cover epoch MJD TDB = 51544.123457 TDB"},
      {E{E::BpcFramePair{3000, 17, Epoch{60312.3, TimeScale::TDB}}},
       "BPC holds no orientation of frame 3000 relative to frame 17 (asked at MJD TDB = 60312.300000 TDB)"},
      {E{E::SpkTranslation{"No SPK segment path found for target=399, center=0"}},
       "SPK translation error: No SPK segment path found for target=399, center=0"},
      {E{E::RegistryNotLoaded{}}, "observatory code registry not loaded in EphemerisData"},
      {E{E::EarthOrientationNotLoaded{}}, "BPC (Earth orientation) data not loaded in EphemerisData"},
      {E{E::SpacecraftKernelNotLoaded{{'C', '5', '1'}, -163}},
       "spacecraft SPK kernel not loaded for obs code C51 (NAIF id -163); register the kernel via DataManager before "
       "constructing observers at this epoch"},
      {E{E::SpacecraftKernelNotLoaded{{0xff, '5', '1'}, -163}},
       "spacecraft SPK kernel not loaded for obs code ??? (NAIF id -163); register the kernel via DataManager before "
       "constructing observers at this epoch"},
      {E{E::UnsupportedFrameTransition{Frame::ICRF, Frame::Galactic}},
       "unsupported observer frame transition: ICRF -> Galactic (only ICRF <-> EclipticJ2000 is implemented)"},
  };
  for (const auto& row : rows) EXPECT_EQ(row.error.message(), row.message);
}

// A night runs from local noon to local noon and carries the date of its evening. At 290 degrees
// east, 17:00 UTC is 12:20 local and opens the night of the 10th, while 16:30 is 11:50 and still
// belongs to the 9th. The early rows step back over month ends, a year end and leap days: 2000 has
// a 29 February, 2100 does not.
TEST(ObservingNight, LocalDateOfTheNightEastAndWest) {
  const struct {
    const char* utc;
    double longitude;
    // The date as one decimal number, year then month then day: 20240229 is 29 February 2024.
    std::uint32_t night;
  } rows[] = {
      {"2024-03-01T06:00:00", 0.0, 20240229},
      {"2023-03-01T06:00:00", 0.0, 20230228},
      {"2024-01-01T03:00:00", 0.0, 20231231},
      {"2024-05-01T03:00:00", 0.0, 20240430},
      {"2024-08-01T03:00:00", 0.0, 20240731},
      {"2100-03-01T03:00:00", 0.0, 21000228},
      {"2000-03-01T03:00:00", 0.0, 20000229},
      {"2024-05-10T03:00:00", 90.0, 20240509},  // local 09:00
      // 290 degrees east is 70 west: 03:00 UTC is 22:20 on the 9th there.
      {"2024-05-10T03:00:00", 290.0, 20240509},
      {"2024-05-10T03:00:00", -70.0, 20240509},
      // West, either side of local midnight and of local noon.
      {"2024-05-10T04:30:00", 290.0, 20240509},  // 23:50 on the 9th
      {"2024-05-10T04:50:00", 290.0, 20240509},  // 00:10 on the 10th
      {"2024-05-10T16:30:00", 290.0, 20240509},  // 11:50
      {"2024-05-10T17:00:00", 290.0, 20240510},  // 12:20
      // East, either side of local midnight and of local noon.
      {"2024-05-10T13:50:00", 150.0, 20240510},  // 23:50 on the 10th
      {"2024-05-10T14:10:00", 150.0, 20240510},  // 00:10 on the 11th
      {"2024-05-10T01:50:00", 150.0, 20240509},  // 11:50
      {"2024-05-10T02:10:00", 150.0, 20240510},  // 12:10
      // The antimeridian counts as east: 180 and -180 give local noon here.
      {"2024-05-10T00:00:00", 180.0, 20240510},
      {"2024-05-10T00:00:00", -180.0, 20240510},
      {"2024-05-10T00:00:00", 540.0, 20240510},
  };
  for (const auto& row : rows)
    EXPECT_EQ(observing_night(TimeScale::UTC, utc(row.utc), row.longitude), row.night) << row.utc << " " << row.longitude;
  // A TDB epoch is dated by its UTC text.
  const double t = mjd_tdb(Epoch{utc("2024-05-10T03:00:00"), TimeScale::UTC});
  // This is the same instant as the 03:00 UTC row at 290 degrees, so it must give the same night.
  EXPECT_EQ(observing_night(TimeScale::TDB, t, 290.0), 20240509u);
}

// The Earth one AU from the barycentre and moving; WISE near it; an Earth
// orientation of linear Euler angles that turns once a sidereal day.
class ObserverTest : public ::testing::Test {
 protected:
  // Kernels over days 0 to 20, the orientation over days 0 to 10.
  static SpkCollection kernels(bool with_wise) {
    // The Earth (399) is given relative to 3, and 3 relative to the barycentre 0, so an Earth
    // state needs both segments and is their sum.
    std::vector<daf_test::Segment> segments = {linear(399, 3, 0, 20, {4000, -3000, 2000}, {30, 20, 10}),
                                               linear(3, 0, 0, 20, {kKmPerAu, 2e7, -1e7}, {1e5, 2.5e6, 1e6})};
    // This segment is tied directly to the barycentre, so its state needs no Earth segment. It
    // starts from the position of body 3 shifted 7000 km along x and has the same motion.
    if (with_wise) segments.push_back(linear(-163, 0, 0, 20, {kKmPerAu + 7000, 2e7, -1e7}, {1e5, 2.5e6, 1e6}));
    return spk_of(segments);
  }
  static EphemerisData with_orientation(EphemerisData data) {
    // Half of the ten-day span. The angle rates are per second, and a linear segment takes the
    // change from its middle to its end, so each rate is multiplied by this; the spin gives
    // 7.292115e-5 * 432000, about 31.5 radians.
    const double radius = 5 * kernel_fixtures::kDay;
    add_earth_orientation(data, 0, 10, {0.01, 0.4, 1.0}, {1e-8 * radius, 2e-10 * radius, 7.292115e-5 * radius});
    return data;
  }
  // C51 is left out on purpose, so the space telescope tests show that its state does not depend
  // on a registry entry.
  static ObservatoryRegistry registry() {
    ObservatoryRegistry r;
    r.insert(site("500", 0.0, 0.0, 0.0));
    r.insert(site("G96", 249.21128, 0.845107, 0.533611));
    // A NaN coordinate does not compare equal to zero, so this site must not be taken for the
    // geocentre; the refusal test expects it to ask for an orientation like any ground station.
    r.insert(site("NaN", 10.0, std::numeric_limits<double>::quiet_NaN(), 0.0));
    return r;
  }
};

// When several things are missing, the error reported depends on the order of the checks:
// registry, then code, then loaded orientation, then the Earth's kernel state. C51 without its
// kernel gets its own error instead of an unknown code, although the registry lacks it.
TEST_F(ObserverTest, RefusalsComeInTheirOrder) {
  const Epoch t{mjd_of_day(5), TimeScale::TDB};
  const EphemerisData no_registry = with_orientation(context(kernels(true), std::nullopt));
  // No kernels at all: the orientation and registry tests come first.
  const EphemerisData no_orientation = context(SpkCollection{}, registry());
  // Body 3 is present but 399 is not, so the chain from the Earth to the barycentre breaks at its
  // first link.
  const EphemerisData no_earth = with_orientation(context(spk_of({linear(3, 0, 0, 10, {1, 1, 1})}), registry()));
  const EphemerisData full = with_orientation(context(kernels(false), registry()));
  using E = ObserverError;
  const struct {
    const EphemerisData* data;
    const char* code;
    Epoch epoch;
    E expected;
  } rows[] = {
      {&no_registry, "500", t, E{E::RegistryNotLoaded{}}},
      {&full, "XYZ", t, E{E::UnknownObservatory{"XYZ"}}},
      {&full, "50", t, E{E::UnknownObservatory{"50"}}},
      {&full, "g96", t, E{E::UnknownObservatory{"g96"}}},
      {&no_orientation, "G96", t, E{E::EarthOrientationNotLoaded{}}},
      {&no_orientation, "NaN", t, E{E::EarthOrientationNotLoaded{}}},
      {&no_earth, "500", t, E{E::SpkTranslation{"No SPK segment path found for target=399, center=0"}}},
      {&full, "G96", Epoch{mjd_of_day(10.5), TimeScale::UTC}, E{E::BpcCoverage{Epoch{mjd_of_day(10.5), TimeScale::UTC}}}},
      {&full, "C51", t, E{E::SpacecraftKernelNotLoaded{{'C', '5', '1'}, -163}}},
  };
  // The row at day 10.5 lies inside the kernels, which run to day 20, but past the orientation,
  // which ends at day 10. Its error carries the epoch as the caller gave it, still in UTC.
  for (const auto& row : rows) EXPECT_EQ(observatory_state(row.code, row.epoch, *row.data).error(), row.expected) << row.code;
}

TEST_F(ObserverTest, GeocentreIsTheEarthWithoutOrientationOrNight) {
  // No orientation is loaded here, so success itself shows that the geocentre does not need one.
  const EphemerisData data = context(kernels(false), registry());
  const Epoch t{mjd_of_day(5.25), TimeScale::UTC};
  const auto o = observatory_state("500", t, data);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // The kernels are read at the TDB value of the epoch, while the returned state must keep the
  // original UTC epoch.
  const PositionVelocity<double> earth = spk_state_to_au(earth_ssb_state_km(data.spk(), mjd_tdb(t)).value());
  EXPECT_EQ(o->state.position, earth.position);
  EXPECT_EQ(o->state.velocity, earth.velocity);
  EXPECT_EQ(o->state.epoch, t);
  EXPECT_EQ(o->state.origin, Origin::SolarSystemBarycenter);
  EXPECT_EQ(o->state.frame, Frame::ICRF);
  EXPECT_FALSE(o->night.has_value());
  EXPECT_EQ(o->code, (std::array<std::uint8_t, 3>{'5', '0', '0'}));
}

TEST_F(ObserverTest, GroundStationIsOneParallaxVectorFromTheGeocentre) {
  const EphemerisData data = with_orientation(context(kernels(false), registry()));
  const Epoch t{mjd_of_day(5.25), TimeScale::UTC};
  const auto o = observatory_state("G96", t, data).value();
  const SpkState earth = earth_ssb_state_km(data.spk(), mjd_tdb(t)).value();
  const Observatory& g96 = *data.observatories()->get("G96");
  // The factor is pi / 180, turning degrees into radians.
  const double lon = g96.longitude * 0.017453292519943295;
  // The parallax constants are in units of the Earth's equatorial radius, 6378.137 km. G96
  // therefore sits about 5390.2 km from the rotation axis and 3403.4 km north of the equatorial
  // plane.
  const std::array<double, 3> body_fixed = {6378.137 * g96.rho_cos_phi * std::cos(lon),
                                            6378.137 * g96.rho_cos_phi * std::sin(lon), 6378.137 * g96.rho_sin_phi};
  // The site is at rest in the rotating frame, so its whole velocity here comes from the Earth's
  // turning.
  const SpkState station = station_state_icrf(*data.orientation(), body_fixed, {0, 0, 0}, mjd_tdb(t)).value();
  for (std::size_t k = 0; k < 3; ++k) {
    // Kilometres are added before the division by the AU, because another order could round
    // differently and break the exact comparison.
    EXPECT_EQ(o.state.position[k], (earth[k] + station[k]) / kKmPerAu);
    // Kilometres per second become AU per day; the last three elements of each state are the
    // velocity.
    EXPECT_EQ(o.state.velocity[k], (earth[3 + k] + station[3 + k]) / kKmPerAu * kSecondsPerDay);
  }
  // The rotation keeps the site's distance from the geocentre.
  const double r = std::hypot(station[0], station[1], station[2]);
  // Rotating and taking the norm both round, so equality is only approximate. With r near 6375 km
  // the tolerance is about 1.1e-11 km.
  EXPECT_NEAR(r, 6378.137 * std::hypot(g96.rho_cos_phi, g96.rho_sin_phi), 8 * kEps * r);
  EXPECT_EQ(o.night, observing_night(TimeScale::UTC, t.mjd, g96.longitude));
  EXPECT_EQ(o.state.epoch, t);
}

TEST_F(ObserverTest, SpaceTelescopeFromItsKernelEvenWhenTheRegistryLacksIt) {
  const EphemerisData data = context(kernels(true), registry());
  ASSERT_EQ(data.observatories()->get("C51"), nullptr);
  const Epoch t{mjd_of_day(2), TimeScale::TDB};
  const auto o = observatory_state("C51", t, data);
  ASSERT_TRUE(o.has_value()) << o.error().message();
  // The epoch is already TDB, so its day number goes to the kernel without conversion.
  const PositionVelocity<double> wise = spk_state_to_au(data.spk().state(-163, 0, t.mjd).value());
  EXPECT_EQ(o->state.position, wise.position);
  EXPECT_EQ(o->state.velocity, wise.velocity);
  EXPECT_FALSE(o->night.has_value());
  EXPECT_EQ(o->code, (std::array<std::uint8_t, 3>{'C', '5', '1'}));
}

TEST(ObserverAccess, StopsUnlessBarycentricIcrf) {
  Observer o;
  o.state.position = {1, 2, 3};
  // Only the position has been set, so this also shows that a new Observer starts out in ICRF
  // relative to the barycentre.
  EXPECT_EQ(o.position(), (std::array<double, 3>{1, 2, 3}));
  // The hint begins with the parenthesis that closes "(got ...", which lets each row insert just
  // the offending frame or origin.
  const std::string hint = "); call .transform(Frame::ICRF, Origin::SolarSystemBarycenter, &spk) first";
  const struct {
    Frame frame;
    Origin origin;
    std::string position;
    std::string velocity;
  } rows[] = {
      {Frame::EclipticJ2000, Origin::SolarSystemBarycenter,
       "Observer::position requires ICRF state (got EclipticJ2000" + hint,
       "Observer::velocity requires ICRF state (got EclipticJ2000" + hint},
      {Frame::ICRF, Origin::Sun, "Observer::position requires SSB-relative state (got Sun" + hint,
       "Observer::velocity requires SSB-relative state (got Sun" + hint},
      {Frame::ITRF93, Origin::observatory('C', '5', '1'), "Observer::position requires ICRF state (got ITRF93" + hint,
       "Observer::velocity requires ICRF state (got ITRF93" + hint},
  };
  // In the last row both frame and origin are wrong and the message names the frame, which fixes
  // the order of the two checks. Each row sets both fields, so nothing carries over from the one
  // before.
  for (const auto& row : rows) {
    o.state.frame = row.frame;
    o.state.origin = row.origin;
    EXPECT_EQ(stop_message([&] { (void)o.position(); }), row.position);
    EXPECT_EQ(stop_message([&] { (void)o.velocity(); }), row.velocity);
  }
}

}  // namespace
}  // namespace vornalis
