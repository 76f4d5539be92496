/*
 * Checks how observations are turned into observer states, and what becomes of those for which no
 * state can be built. The fixtures supply synthetic Earth ephemerides, a small observatory
 * registry and an Earth orientation covering a shorter span, so the choice of day decides which
 * data are available. Results are compared exactly with the single-station functions or with the
 * written-out sum. In the batch call a failure does not end the run: the observation goes to a
 * dropped list and its station code to a list of failures, while the others proceed.
 */
#include "vornalis/observation/observers.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/radar_generation/radar.hpp"

namespace vornalis {
namespace {

using kernel_fixtures::add_earth_orientation;
using kernel_fixtures::context;
using kernel_fixtures::linear;
using kernel_fixtures::mjd_of_day;
using kernel_fixtures::site;
using kernel_fixtures::spk_of;

// The Earth one AU from the barycentre and moving, over days 0 to 20; an Earth
// orientation turning once a sidereal day over days 0 to 10.
SpkCollection kernels() {
  // Body 399 is given relative to 3, and 3 relative to 0, so a barycentric Earth state has to
  // chain both segments. Both end at day 20, which puts day 25 outside the kernels.
  return spk_of({linear(399, 3, 0, 20, {4000, -3000, 2000}, {30, 20, 10}),
                 linear(3, 0, 0, 20, {kKmPerAu, 2e7, -1e7}, {1e5, 2.5e6, 1e6})});
}

// Code 500 has zero parallax constants and so lies at the Earth's centre, where rotation has no
// effect. G96 lies off the centre and needs the orientation data.
ObservatoryRegistry registry() {
  ObservatoryRegistry r;
  r.insert(site("500", 0.0, 0.0, 0.0));
  r.insert(site("G96", 249.21128, 0.845107, 0.533611));
  return r;
}

// The interval is ten days long and radius is half of it. A rate multiplied by radius is the angle
// covered in half the interval, about 31.5 radians for the rotation term. The span given to
// add_earth_orientation and this radius must change together.
EphemerisData with_orientation(EphemerisData data) {
  const double radius = 5 * kernel_fixtures::kDay;
  add_earth_orientation(data, 0, 10, {0.01, 0.4, 1.0}, {1e-8 * radius, 2e-10 * radius, 7.292115e-5 * radius});
  return data;
}

// The identifier joins station and day, so observations of one station on different days can be
// told apart in the results.
Observation optical_at(const std::string& stn, double day, std::optional<RovingSite> site = std::nullopt,
                       TimeScale scale = TimeScale::TDB) {
  OpticalObservation optical;
  optical.stn = stn;
  optical.site = std::move(site);
  return Observation{optical, stn + "@" + std::to_string(day), Epoch{mjd_of_day(day), scale}};
}

// Just the two stations and the epoch are set; the measured quantities keep their defaults, as
// these tests do not look at them.
Observation radar_at(const std::string& trx, const std::string& rcv, double day) {
  RadarObservation r;
  r.trx = trx;
  r.rcv = rcv;
  return Observation{r, trx + ">" + rcv, Epoch{mjd_of_day(day), TimeScale::TDB}};
}

std::vector<std::string> ids(const std::vector<Observation>& list) {
  std::vector<std::string> out;
  for (const auto& o : list) out.push_back(o.obs_id);
  return out;
}

// A WGS84 roving site must give the same bits as the radar station built from the same
// coordinates. The station name is fitted to three bytes: "X" is padded with blanks and "ABCDE" is
// cut to "ABC". The epoch keeps its own time scale in the result.
TEST(ObserversForObservations, GeodeticSiteIsTheRadarGeodeticStation) {
  const EphemerisData data = with_orientation(context(kernels(), registry()));
  const RovingSite wgs{"WGS84", std::nullopt, -70.5, -30.25, 2200.0};
  for (const auto& [stn, code] : {std::pair<std::string, std::array<std::uint8_t, 3>>{"X", {'X', ' ', ' '}},
                                  {"ABCDE", {'A', 'B', 'C'}}}) {
    for (const TimeScale scale : {TimeScale::UTC, TimeScale::TDB}) {
      const Observation o = optical_at(stn, 5.3, wgs, scale);
      const ObserverSet set = observers_for_observations(std::span(&o, 1), data);
      ASSERT_EQ(set.observers.size(), 1u);
      const Observer& got = set.observers[0];
      const Observer want =
          resolve_station(StationSpec{StationSpec::Geodetic{code, -70.5, -30.25, 2200.0}}, scale, data, o.epoch.mjd)
              .value();
      EXPECT_EQ(got.code, code);
      EXPECT_EQ(got.state.epoch, o.epoch);
      EXPECT_EQ(got.state.position, want.state.position);
      EXPECT_EQ(got.state.velocity, want.state.velocity);
      EXPECT_EQ(got.night, observing_night(scale, o.epoch.mjd, -70.5));
      EXPECT_EQ(set.observations, std::vector<Observation>{o});
    }
  }
}

TEST(ObserversForObservations, IcrfSiteIsTheEarthCentrePlusItsVector) {
  // Neither registry nor Earth orientation is loaded, which shows that a vector in inertial axes
  // needs neither.
  const EphemerisData data = context(kernels(), std::nullopt);
  for (const std::optional<std::int32_t> ctr : {std::optional<std::int32_t>(), std::optional<std::int32_t>(399)}) {
    const Observation o = optical_at("C57", 3.7, RovingSite{"ICRF_KM", ctr, 6000.0, -7000.0, 1234.5}, TimeScale::UTC);
    const ObserverSet set = observers_for_observations(std::span(&o, 1), data);
    ASSERT_EQ(set.observers.size(), 1u);
    const Observer& got = set.observers[0];
    // The kernels are read at the TDB date although the observation is in UTC, while the returned
    // state still carries the UTC epoch.
    const SpkState earth = data.spk().state(399, 0, mjd_tdb(o.epoch)).value();
    const std::array<double, 3> v{6000.0, -7000.0, 1234.5};
    for (std::size_t k = 0; k < 3; ++k) {
      // Each term is divided before the addition, because dividing the sum could round differently
      // and break the exact comparison. The velocity is the Earth's alone, converted from km/s to
      // AU per day, as the site vector is given without a rate.
      EXPECT_EQ(got.state.position[k], earth[k] / kKmPerAu + v[k] / kKmPerAu);
      EXPECT_EQ(got.state.velocity[k], earth[k + 3] / kKmPerAu * kSecondsPerDay);
    }
    EXPECT_EQ(got.state.epoch, o.epoch);
    EXPECT_EQ(got.state.origin, Origin::SolarSystemBarycenter);
    EXPECT_EQ(got.state.frame, Frame::ICRF);
    EXPECT_FALSE(got.night.has_value());
    EXPECT_EQ(got.code, (std::array<std::uint8_t, 3>{'C', '5', '7'}));
  }
}

TEST(ObserversForObservations, RegistryCodesAreTheObservatoryStates) {
  const EphemerisData data = with_orientation(context(kernels(), registry()));
  // The radar observation is located by its receiver, so the unregistered transmitter ZZZ does no
  // harm. Day 15 lies beyond the orientation data, yet 500 still works because it sits at the
  // Earth's centre.
  const std::vector<Observation> list = {optical_at("G96", 2.5, std::nullopt, TimeScale::UTC), radar_at("ZZZ", "G96", 4.0),
                                         optical_at("500", 15.0)};
  const ObserverSet set = observers_for_observations(list, data);
  ASSERT_EQ(set.observers.size(), 3u);
  EXPECT_TRUE(set.dropped.empty() && set.failed_codes.empty());
  for (std::size_t k = 0; k < 3; ++k) {
    const std::string code = k == 1 ? "G96" : std::get<OpticalObservation>(list[k].measurement).stn;
    const Observer want = observatory_state(code, list[k].epoch, data).value();
    EXPECT_EQ(set.observers[k].state, want.state) << k;
    EXPECT_EQ(set.observers[k].night, want.night) << k;
    EXPECT_EQ(set.observers[k].code, want.code) << k;
  }
  EXPECT_EQ(set.observers[0].state.epoch.scale, TimeScale::UTC);
}

TEST(ObserversForObservations, UnbuildableObserversAreSetAside) {
  const EphemerisData full = with_orientation(context(kernels(), registry()));
  const EphemerisData no_registry = with_orientation(context(kernels(), std::nullopt));
  // Each entry fails for its own reason. System names are matched with their case, so "wgs84" is
  // unknown, and an ICRF vector must be centred on the Earth. Day 15 is inside the kernels but
  // outside the orientation, which isolates that failure from the one at day 25. The data sets are
  // held by pointer and outlive the table.
  const struct {
    const char* what;
    const EphemerisData* data;
    Observation observation;
  } rows[] = {
      {"lower-case system", &full, optical_at("X05", 5.0, RovingSite{"wgs84", std::nullopt, 10.0, 20.0, 0.0})},
      {"ICRF about the Sun", &full, optical_at("X06", 5.0, RovingSite{"ICRF_KM", 10, 1.0, 2.0, 3.0})},
      {"unknown system", &full, optical_at("X07", 5.0, RovingSite{"ITRF", std::nullopt, 1.0, 2.0, 3.0})},
      {"no registry", &no_registry, optical_at("G96", 5.0)},
      {"outside the orientation", &full, optical_at("G96", 15.0)},
      {"geodetic outside the orientation", &full,
       optical_at("X08", 15.0, RovingSite{"WGS84", std::nullopt, 10.0, 20.0, 0.0})},
      {"ICRF outside the kernels", &full, optical_at("X09", 25.0, RovingSite{"ICRF_KM", 399, 1.0, 2.0, 3.0})},
      {"spacecraft without its kernel", &full, optical_at("C51", 5.0)},
      {"radar by its receiver", &full, radar_at("G96", "ZZZ", 5.0)},
  };
  for (const auto& r : rows) {
    const ObserverSet set = observers_for_observations(std::span(&r.observation, 1), *r.data);
    EXPECT_TRUE(set.observations.empty() && set.observers.empty()) << r.what;
    EXPECT_EQ(set.dropped, std::vector<Observation>{r.observation}) << r.what;
    const std::string code = r.observation.is_optical() ? std::get<OpticalObservation>(r.observation.measurement).stn
                                                        : std::get<RadarObservation>(r.observation.measurement).rcv;
    // For radar the recorded code is the receiver, ZZZ here, even though the transmitter G96 is
    // registered.
    EXPECT_EQ(set.failed_codes, std::vector<std::string>{code}) << r.what;
  }
}

TEST(ObserversForObservations, FailedCodesOnceEachInOrderOfFirstFailure) {
  const EphemerisData data = with_orientation(context(kernels(), registry()));
  std::vector<Observation> list;
  for (int k = 0; k < 10; ++k) list.push_back(optical_at("QQQ", 1.0 + 0.1 * k));
  // After both insertions the list begins QQQ, QQQ, QQQ, G96, QQQ, AAA, so index 3 still refers to
  // G96 when the results are checked.
  list.insert(list.begin() + 3, optical_at("G96", 2.0));
  list.insert(list.begin() + 5, optical_at("AAA", 2.0));
  list.push_back(radar_at("QQQ", "BBB", 3.0));
  list.push_back(optical_at("AAA", 3.0));
  list.push_back(optical_at("500", 3.0));
  const ObserverSet set = observers_for_observations(list, data);
  EXPECT_EQ(ids(set.observations), (std::vector<std::string>{list[3].obs_id, list.back().obs_id}));
  EXPECT_EQ(set.observers.size(), 2u);
  // Of 15 observations, G96 and 500 succeed. The 13 dropped are ten QQQ, two AAA and the radar
  // one, which adds BBB to the failed codes and not its transmitter QQQ.
  EXPECT_EQ(set.dropped.size(), 13u);
  EXPECT_EQ(set.failed_codes, (std::vector<std::string>{"QQQ", "AAA", "BBB"}));
}

TEST(RovingObserverFromGeodetic, RefusalsInTheirOrder) {
  using E = ObserverError;
  const std::array<std::uint8_t, 3> code{'X', ' ', ' '};
  const Epoch inside{mjd_of_day(5.0), TimeScale::UTC}, outside{mjd_of_day(15.0), TimeScale::UTC};
  // This context has neither ephemerides nor orientation, so the error returned shows that missing
  // orientation is reported ahead of missing kernels.
  const EphemerisData no_orientation = context(SpkCollection{}, std::nullopt);
  const EphemerisData full = with_orientation(context(kernels(), std::nullopt));
  EXPECT_EQ(roving_observer_from_geodetic(code, inside, no_orientation, 1, 2, 3).error(), E{E::EarthOrientationNotLoaded{}});
  // The kernels reach day 20, leaving the orientation span as the sole obstacle at day 15. The
  // error carries the epoch as the caller gave it, still in UTC.
  EXPECT_EQ(roving_observer_from_geodetic(code, outside, full, 1, 2, 3).error(), E{E::BpcCoverage{outside}});
  const auto ok = roving_observer_from_geodetic(code, inside, full, 1, 2, 3);
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->night, observing_night(TimeScale::UTC, inside.mjd, 1.0));
}

}  // namespace
}  // namespace vornalis
