#include "vornalis/iod/initial_orbit_determination.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "iod/iod_methods.hpp"

namespace vornalis {
namespace {

using kernel_fixtures::linear;
using kernel_fixtures::spk_of;

constexpr double MU = 0.00029591220828411956;
constexpr double DEG = 0.017453292519943295;
constexpr double KM_PER_AU = 149597870.7;
constexpr double T0 = 60000.0;
constexpr double T0_DAY = T0 - 51544.5;

// The Sun fixed at the barycentre and the Earth 1 AU from it over days
// around T0; the Sun's GM for the element conversion, the Earth's on request.
EphemerisData world(bool earth_gm = true) {
  GmTable gm;
  gm.gm_km3_s2[10] = MU / kGmScaleKm3S2ToAu3Day2;
  if (earth_gm) gm.gm_km3_s2[399] = 398600.435436;
  return kernel_fixtures::context(spk_of({linear(10, 0, T0_DAY - 400, T0_DAY + 400, {0.0, 0.0, 0.0}),
                                          linear(399, 10, T0_DAY - 400, T0_DAY + 400, {KM_PER_AU, 0.0, 0.0})}),
                                  std::nullopt, gm);
}

// Geometric observations of a main-belt object from an Earth on a circular
// orbit at the given day offsets from T0, sigmas of 0.5".
struct Scene {
  std::vector<Observation> observations;
  std::vector<Observer> observers;
};

Scene scene(const std::vector<double>& days) {
  Scene s;
  const Vec3<double> r0 = {2.5, 0.3, 0.2}, v0 = {-0.0013, 0.0108, 0.0021};
  for (double day : days) {
    const auto moved = propagate_two_body_vectors<double>(r0, v0, day, MU);
    const double lon = 0.1 + std::sqrt(MU) * day;
    const Vec3<double> o = {std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978};
    const Vec3<double> d = {moved->position[0] - o[0], moved->position[1] - o[1], moved->position[2] - o[2]};
    OpticalObservation optical;
    optical.ra = std::fmod(std::atan2(d[1], d[0]) + 2 * M_PI, 2 * M_PI);
    optical.dec = std::atan2(d[2], std::hypot(d[0], d[1]));
    optical.sigma = std::array{0.5, 0.5};
    optical.stn = "500";
    const Epoch epoch{T0 + day, TimeScale::TDB};
    s.observations.push_back(Observation{optical, "obs" + std::to_string(s.observations.size()), epoch});
    Observer observer;
    observer.state = {epoch, Origin::SolarSystemBarycenter, o, {0.0, 0.0, 0.0}, Frame::ICRF};
    s.observers.push_back(observer);
  }
  return s;
}

std::vector<double> evenly(double from, double to, std::size_t n) {
  std::vector<double> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(from + (to - from) * double(i) / double(n - 1));
  return out;
}

OdConfig own_weights() {
  OdConfig c;
  c.weighting = WeightingConfig{{}, 1.0, SigmaPolicy::Own};
  return c;
}

TEST(InitialOrbitDetermination, TooFewObservationsBeforeAnyLookup) {
  const Scene s = scene({0.0, 1.0});
  const EphemerisData empty = kernel_fixtures::context(SpkCollection{}, std::nullopt);
  const auto out = initial_orbit_determination(s.observations, s.observers, empty, OdConfig{});
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "need at least 3 observations, got 2");
}

// Rows at one instant show no motion: the refusal names the instant, where
// the methods would each report a symptom of their own. Two instants are
// left to the methods.
TEST(InitialOrbitDetermination, RowsAtOneInstantAreRefusedByName) {
  const auto out = initial_orbit_determination(scene({2.0, 2.0, 2.0, 2.0}).observations,
                                               scene({2.0, 2.0, 2.0, 2.0}).observers, world(), own_weights());
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "all IOD methods failed: the 4 observations share one instant, MJD TDB 60002: an orbit needs "
            "observations at two times at least");
  const Scene two = scene({2.0, 2.0, 2.0, 12.0});
  const auto other = initial_orbit_determination(two.observations, two.observers, world(), own_weights());
  EXPECT_TRUE(!other || other.error().message().find("one instant") == std::string::npos);
}

TEST(InitialOrbitDetermination, SunMissingAtAnObserverEpochIsAnInternalStop) {
  const Scene s = scene({0.0, 5.0, 10.0});
  const EphemerisData empty = kernel_fixtures::context(SpkCollection{}, std::nullopt);
  try {
    (void)initial_orbit_determination(s.observations, s.observers, empty, OdConfig{});
    FAIL() << "no stop";
  } catch (const InternalStop& e) {
    EXPECT_STREQ(e.what(), "origin-SSB lookup in IOD");
  }
}

TEST(InitialOrbitDetermination, RefinedSolutionOfOneArc) {
  const Scene s = scene(evenly(0.0, 20.0, 8));
  const auto out = initial_orbit_determination(s.observations, s.observers, world(), own_weights());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(out->apparitions.has_value());
  ASSERT_TRUE(out->subset.has_value());  // every observation is slow
  EXPECT_EQ(out->subset->size(), 8u);
  EXPECT_TRUE(out->converged);
  EXPECT_TRUE(out->covariance.has_value());
  EXPECT_EQ(out->method, IodMethod::Herget);
  EXPECT_EQ(out->state.epoch, out->initial_state.epoch);
  EXPECT_EQ(out->state.frame, Frame::ICRF);
  const auto truth = propagate_two_body_vectors<double>({2.5, 0.3, 0.2}, {-0.0013, 0.0108, 0.0021},
                                                        out->state.epoch.mjd - T0, MU);
  for (std::size_t c = 0; c < 3; ++c) EXPECT_NEAR(out->state.position[c], truth->position[c], 1e-9);
}

// The fractional sigma of a at the threshold passes, just below it fails.
TEST(InitialOrbitDetermination, FractionalSigmaOfTheSemiMajorAxis) {
  const Scene s = scene(evenly(0.0, 20.0, 8));
  const EphemerisData data = world();
  const auto free = initial_orbit_determination(s.observations, s.observers, data, own_weights());
  ASSERT_TRUE(free.has_value());
  OrbitState cartesian{Representation::Cartesian, free->state.epoch, Origin::Sun,
                       {free->state.position[0], free->state.position[1], free->state.position[2],
                        free->state.velocity[0], free->state.velocity[1], free->state.velocity[2]},
                       Frame::ICRF, free->covariance, std::nullopt};
  const auto kep =
      transform_state_without_spk(cartesian, Representation::Keplerian, Frame::ICRF, Origin::Sun, data.gm_table());
  ASSERT_TRUE(kep.has_value());
  const double sigma_a = std::sqrt((*kep->state.covariance)[0]), abs_a = std::fabs(kep->state.elements[0]);
  const double ratio = sigma_a / abs_a;
  OdConfig c = own_weights();
  c.iod.max_iod_fractional_sigma_a = ratio;
  EXPECT_TRUE(initial_orbit_determination(s.observations, s.observers, data, c).has_value());
  c.iod.max_iod_fractional_sigma_a = std::nextafter(ratio, 0.0);
  const auto refused = initial_orbit_determination(s.observations, s.observers, data, c);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), (IodError{IodError::PoorlyConstrained{ratio, sigma_a, abs_a, c.iod.max_iod_fractional_sigma_a}}));
}

TEST(InitialOrbitDetermination, NoRefinementIterations) {
  const Scene s = scene(evenly(0.0, 20.0, 8));
  OdConfig c = own_weights();
  c.iod.iod_refine_max_iterations = 0;
  c.iod.max_iod_fractional_sigma_a = 0.0;  // the test would refuse any covariance
  const auto out = initial_orbit_determination(s.observations, s.observers, world(), c);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->state, out->initial_state);
  EXPECT_FALSE(out->covariance.has_value());
  EXPECT_EQ(out->iterations, 0u);
  EXPECT_FALSE(out->converged);
}

// Two apparitions 200 days apart: the candidate comes from the best one, and
// its triplet and subset index the caller's list.
TEST(InitialOrbitDetermination, SubsetAndTripletInTheCallersIndices) {
  std::vector<double> days = evenly(-200.0, -196.0, 3);
  for (double d : evenly(0.0, 20.0, 8)) days.push_back(d);
  const Scene s = scene(days);
  std::vector<std::vector<double>> seen;  // the epochs candidate generation was given
  const auto record = [&](const IodObservations& o, const OdConfig&, const EphemerisData&)
      -> std::expected<IodCandidate, IodError> {
    seen.emplace_back(o.epochs.begin(), o.epochs.end());
    CartesianState<double> st{Epoch{o.epochs[1], TimeScale::TDB}, Origin::Sun, {2.5, 0.3, 0.2},
                              {-0.0013, 0.0108, 0.0021}, Frame::ICRF};
    return IodCandidate{IodTriplet{0, 1, 2}, IodMethod::Gauss, st};
  };
  OdConfig c = own_weights();
  c.iod.iod_refine_max_iterations = 0;
  const auto out = iod_detail::initial_orbit_determination(s.observations, s.observers, world(), c, record);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].size(), 8u);
  EXPECT_EQ(seen[0][0], T0);
  EXPECT_EQ(out->triplet, (std::array<std::uint64_t, 3>{3, 4, 5}));
  EXPECT_EQ(out->subset, (std::vector<std::uint64_t>{3, 4, 5, 6, 7, 8, 9, 10}));
  ASSERT_TRUE(out->apparitions.has_value());
  EXPECT_EQ(out->apparitions->size(), 2u);
  EXPECT_EQ((*out->apparitions)[0].front(), 3u);
}

// A sparse arc: a short apparition, then pairs of observations every 18 days
// over 162 days. The 30-day window of the best apparition holds two pairs;
// a window whose candidate generation fails, or whose orbit is unphysical, is
// doubled until it gives an orbit or holds the whole apparition.
TEST(InitialOrbitDetermination, WindowWidenedStepByStep) {
  std::vector<double> days = evenly(-300.0, -296.0, 3);
  for (int k = 0; k < 10; ++k)
    for (double d : {0.0, 0.05}) days.push_back(18.0 * k + d);
  const Scene s = scene(days);
  struct Call {
    double span, triplet_span;
  };
  std::vector<Call> calls;
  const CartesianState<double> good{Epoch{T0, TimeScale::TDB}, Origin::Sun, {2.5, 0.3, 0.2},
                                    {-0.0013, 0.0108, 0.0021}, Frame::ICRF};
  CartesianState<double> unphysical = good;
  unphysical.velocity = {1.0, 0.0, 0.0};  // e far above 100
  const IodError too_wide{IodError::PoorlyConstrained{2.15, 6.6, 3.1, 1.0}};
  // Fails below `needed` days of data; a candidate from the first epoch on.
  const auto generator = [&](double needed, bool bad_orbit_first) {
    return [&, needed, bad_orbit_first](const IodObservations& o, const OdConfig& c,
                                        const EphemerisData&) -> std::expected<IodCandidate, IodError> {
      calls.push_back({o.epochs.back() - o.epochs.front(), c.iod.max_triplet_span_days});
      CartesianState<double> st = bad_orbit_first && calls.size() == 1 ? unphysical : good;
      st.epoch = Epoch{o.epochs[0], TimeScale::TDB};
      if (calls.back().span < needed && !(bad_orbit_first && calls.size() == 1)) return std::unexpected(too_wide);
      return IodCandidate{std::nullopt, IodMethod::Herget, st};
    };
  };
  OdConfig c = own_weights();
  c.iod.iod_refine_max_iterations = 0;

  const auto widened = iod_detail::initial_orbit_determination(s.observations, s.observers, world(), c,
                                                               generator(100.0, false));
  ASSERT_TRUE(widened.has_value()) << widened.error().message();
  ASSERT_EQ(calls.size(), 3u);
  const double spans[] = {18.05, 54.05, 108.05}, triplet_spans[] = {30.0, 60.0, 120.0};
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(calls[k].span, spans[k], 1e-9) << k;
    EXPECT_EQ(calls[k].triplet_span, triplet_spans[k]) << k;
  }
  ASSERT_TRUE(widened->subset.has_value());
  EXPECT_EQ(widened->subset->size(), 14u);  // seven pairs within 120 days
  EXPECT_EQ(widened->subset->front(), 3u);

  // Never enough: the whole apparition is the last window (240 days), and the
  // first window's error stands.
  calls.clear();
  const auto failed = iod_detail::initial_orbit_determination(s.observations, s.observers, world(), c,
                                                              generator(1000.0, false));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), too_wide);
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_NEAR(calls.back().span, 162.05, 1e-9);

  // An unphysical orbit from the first window is widened past as well.
  calls.clear();
  const auto past_unphysical = iod_detail::initial_orbit_determination(s.observations, s.observers, world(), c,
                                                                       generator(50.0, true));
  ASSERT_TRUE(past_unphysical.has_value());
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(past_unphysical->state.velocity, good.velocity);

  // A short arc has no window to widen: one call, its error.
  calls.clear();
  const Scene short_arc = scene(evenly(0.0, 20.0, 8));
  EXPECT_FALSE(iod_detail::initial_orbit_determination(short_arc.observations, short_arc.observers, world(), c,
                                                       generator(1000.0, false))
                   .has_value());
  EXPECT_EQ(calls.size(), 1u);
}

TEST(InitialOrbitDetermination, EarthCandidateRefinement) {
  const Scene s = scene(evenly(0.0, 20.0, 8));
  const auto earth_candidate = [](const IodObservations& o, const OdConfig&, const EphemerisData&)
      -> std::expected<IodCandidate, IodError> {
    return IodCandidate{std::nullopt, IodMethod::OriginCentric,
                        {Epoch{o.epochs[0], TimeScale::TDB}, Origin::Earth, {0.01, 0.0, 0.0}, {0.0, 1e-3, 0.0},
                         Frame::ICRF}};
  };
  const auto no_gm = iod_detail::initial_orbit_determination(s.observations, s.observers, world(false),
                                                             own_weights(), earth_candidate);
  ASSERT_FALSE(no_gm.has_value());
  EXPECT_EQ(no_gm.error().message(), "two-body refinement failed: GM for origin Earth not available");

  // The Earth state missing at the epochs: the observer rebuild fails.
  GmTable gm;
  gm.gm_km3_s2[399] = 398600.435436;
  const EphemerisData sun_only =
      kernel_fixtures::context(spk_of({linear(10, 0, T0_DAY - 400, T0_DAY + 400, {0.0, 0.0, 0.0})}), std::nullopt, gm);
  const auto no_state =
      iod_detail::initial_orbit_determination(s.observations, s.observers, sun_only, own_weights(), earth_candidate);
  ASSERT_FALSE(no_state.has_value());
  EXPECT_EQ(no_state.error().message().rfind(
                "two-body refinement failed: origin Earth state lookup failed during observer rebuild: ", 0),
            0u)
      << no_state.error().message();
}

// A refinement that fails keeps the candidate, without covariance.
TEST(InitialOrbitDetermination, FailedRefinementKeepsTheCandidate) {
  const Scene s = scene(evenly(0.0, 20.0, 8));
  const auto bad = [](const IodObservations& o, const OdConfig&, const EphemerisData&)
      -> std::expected<IodCandidate, IodError> {
    return IodCandidate{std::nullopt, IodMethod::Herget,
                        {Epoch{o.epochs[0], TimeScale::TDB}, Origin::Sun,
                         {std::numeric_limits<double>::quiet_NaN(), 0.0, 0.0}, {0.0, 0.01, 0.0}, Frame::ICRF}};
  };
  const auto out = iod_detail::initial_orbit_determination(s.observations, s.observers, world(), own_weights(), bad);
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(std::isnan(out->state.position[0]));
  EXPECT_FALSE(out->covariance.has_value());
  EXPECT_EQ(out->iterations, 0u);
  EXPECT_FALSE(out->converged);
}

TEST(InitialOrbitDetermination, Apparitions) {
  // Gaps of exactly 90 days do not split; a gap above splits.
  const std::vector<double> ra(6, 1.0), dec(6, 0.1);
  EXPECT_FALSE(iod_apparitions(std::vector{0.0, 1.0, 91.0, 92.0, 182.0, 183.0}, ra, dec, 90.0).has_value());
  const auto split =
      iod_apparitions(std::vector{0.0, 1.0, std::nextafter(91.0, 100.0), 92.0, 182.0, 183.0}, ra, dec, 90.0);
  ASSERT_TRUE(split.has_value());
  EXPECT_EQ(split->size(), 2u);
  // Three groups of equal score (same count, span and rate): the last is best,
  // then the others by the distance of their mid-epochs, nearest first.
  const std::vector<double> t = {0.0, 1.0, 100.0, 101.0, 150.0, 151.0};
  const auto a = iod_apparitions(t, ra, dec, 40.0);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(*a, (std::vector<std::vector<std::uint64_t>>{{4, 5}, {2, 3}, {0, 1}}));
  // A higher score wins wherever it stands.
  const std::vector<double> t2 = {0.0, 10.0, 100.0, 101.0, 150.0, 151.0};
  EXPECT_EQ(iod_apparitions(t2, ra, dec, 40.0)->front(), (std::vector<std::uint64_t>{0, 1}));
}

TEST(InitialOrbitDetermination, ApparitionScore) {
  // Rates 0.2 deg/day across RA 0 (359.9 -> 0.1 at dec 0 in one day), and a
  // pair closer than 1e-10 day skipped: median of {0.2, 0.2} is 0.2.
  const std::vector<double> t = {0.0, 1.0, 1.0 + 5e-11, 2.0};
  const std::vector<double> ra = {359.9 * DEG, 0.1 * DEG, 0.1 * DEG, 0.3 * DEG};
  const std::vector<double> dec = {0.0, 0.0, 0.0, 0.0};
  const std::vector<std::uint64_t> all = {0, 1, 2, 3};
  EXPECT_NEAR(apparition_score(all, t, ra, dec), 4.0 * 2.0 / 1.2, 1e-9);
  EXPECT_EQ(apparition_score(std::vector<std::uint64_t>{2}, t, ra, dec), 0.0);
}

TEST(InitialOrbitDetermination, LongestArcWindow) {
  const std::vector<double> t = {0.0, 1.0, 2.0, 10.0, 11.0, 12.0, 30.0};
  const std::vector<std::uint64_t> all = {0, 1, 2, 3, 4, 5, 6};
  // Windows of at most 2 days: {0,1,2} and {3,4,5} are equally long, the earliest wins.
  EXPECT_EQ(longest_arc_window(all, 2.0, t), (std::vector<std::uint64_t>{0, 1, 2}));
  EXPECT_EQ(longest_arc_window(all, 12.0, t), (std::vector<std::uint64_t>{0, 1, 2, 3, 4, 5}));
  EXPECT_EQ(longest_arc_window(all, 30.0, t), all);
  EXPECT_TRUE(longest_arc_window(std::vector<std::uint64_t>{}, 1.0, t).empty());
}

TEST(InitialOrbitDetermination, SlowObservations) {
  // 0.2 degree a day across RA 0 is slow; 20 degrees a day is not; a pair at
  // the same epoch counts as rate 0.
  const std::vector<double> t = {0.0, 1.0, 2.0, 2.0, 3.0};
  const std::vector<double> ra = {359.9 * DEG, 0.1 * DEG, 20.1 * DEG, 20.1 * DEG, 20.3 * DEG};
  const std::vector<double> dec(5, 0.0);
  const std::vector<std::uint64_t> all = {0, 1, 2, 3, 4};
  EXPECT_EQ(*select_slow_observations(all, t, ra, dec), (std::vector<std::uint64_t>{0, 2, 3, 4}));
  // Fewer than three kept, or given: none.
  const std::vector<double> fast = {0.0, 20.0 * DEG, 40.0 * DEG, 60.0 * DEG, 80.0 * DEG};
  EXPECT_FALSE(select_slow_observations(all, t, fast, dec).has_value());
  EXPECT_FALSE(select_slow_observations(std::vector<std::uint64_t>{0, 1}, t, ra, dec).has_value());
}

}  // namespace
}  // namespace vornalis
