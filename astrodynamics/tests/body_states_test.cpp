/*
 * Checks how body states are read from small synthetic SPK kernels, from single hops up to whole
 * tables. The tests climb in layers: origin_state sums fixed hops in kernel units, body_state adds
 * unit conversion, frame rotation and time scales, collect_body_states repeats that over epochs,
 * and body_state_dense_or_spk shifts a propagated trajectory by its origin's kernel state.
 * Failures come in two kinds, returned errors and an InternalStop exception, and each layer is
 * checked for the kind it uses. Most comparisons are exact, so the order of arithmetic matters.
 */
#include "vornalis/body_states/body_states.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "kernel_fixtures.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"

namespace vornalis {
namespace {

using kernel_fixtures::linear;
using kernel_fixtures::mjd_of_day;
using kernel_fixtures::spk_of;

// Turns an InternalStop into its text so that table rows can compare it. Other exceptions are not
// caught and reach the test framework, which reports them as failures.
std::string stop_message(const std::function<void()>& f) {
  try {
    f();
  } catch (const InternalStop& stop) {
    return stop.what();
  }
  return "";
}

// Every hop of the chains over days [0, 10], each at its own whole-km offset so
// that sums are exact; one moving segment for the velocity.
SpkCollection planets() {
  // Each entry starts with target and centre, then the first and last day. A body's state is the
  // sum along its chain: the Earth is 399 to 3 plus 3 to 0, {4000, 0, 0} + {0, 0, 4000} = {4000,
  // 0, 4000} km. Targets 4 and 499 are left out on purpose of the failure tests below; adding them
  // would break those.
  return spk_of({
      linear(10, 0, 0, 10, {1, 2, 3}, {0.5, -0.25, 0.125}),
      linear(199, 1, 0, 10, {10, 20, 30}),
      linear(1, 0, 0, 10, {100, 200, 300}),
      linear(299, 2, 0, 10, {1000, 0, 0}),
      linear(2, 0, 0, 10, {0, 1000, 0}),
      linear(399, 3, 0, 10, {4000, 0, 0}),
      linear(3, 0, 0, 10, {0, 0, 4000}),
      linear(301, 3, 0, 10, {-30, 0, 0}),
      linear(5, 0, 0, 10, {7e8, 0, 0}),
      linear(2000433, 10, 0, 10, {0, 2e8, 0}),
  });
}

// Adds two hops over all six components, position first and velocity after it.
SpkState sum(const SpkState& a, const SpkState& b) {
  SpkState out{};
  for (std::size_t k = 0; k < 6; ++k) out[k] = a[k] + b[k];
  return out;
}

TEST(OriginState, FollowsTheFixedHopsOfEachOrigin) {
  const SpkCollection spk = planets();
  const double t = mjd_of_day(5);
  // Reads one hop straight from its segment, so the expected sums do not depend on the lookup
  // under test. It dereferences the result of find, so use it for pairs that planets() holds.
  const auto pair = [&](std::int32_t target, std::int32_t center) { return spk.find(target, center)->segments[0]->evaluate(t); };
  const struct {
    Origin origin;
    SpkState expected;
  } rows[] = {
      {Origin::SolarSystemBarycenter, SpkState{}},
      {Origin::Sun, pair(10, 0)},
      {Origin::Mercury, sum(pair(199, 1), pair(1, 0))},
      {Origin::Venus, sum(pair(299, 2), pair(2, 0))},
      {Origin::Earth, sum(pair(399, 3), pair(3, 0))},
      {Origin::Moon, sum(pair(301, 3), pair(3, 0))},
      {Origin::JupiterBarycenter, pair(5, 0)},
      {Origin::asteroid(433), sum(pair(2000433, 10), pair(10, 0))},
      // A site's kernel chain is the Earth's; transforms place the site itself.
      {Origin::observatory('G', '9', '6'), sum(pair(399, 3), pair(3, 0))},
  };
  for (const auto& row : rows) {
    const auto s = origin_state(spk, row.origin, t);
    ASSERT_TRUE(s.has_value()) << row.origin.debug_text();
    EXPECT_EQ(*s, row.expected) << row.origin.debug_text();
  }
}

TEST(OriginState, RefusesWhatTheHopsCannotReach) {
  // Reversed pairs only: the hops are never reversed here.
  const SpkCollection reversed = spk_of({linear(3, 399, 0, 10, {1, 1, 1}), linear(0, 3, 0, 10, {1, 1, 1})});
  using E = SpkTranslationError;
  // The error names the first hop that is missing. For asteroid 7 that is 2000007 to 10, although
  // 10 to 0 is absent from this kernel as well.
  const struct {
    const SpkCollection* spk;
    Origin origin;
    double mjd;
    E expected;
  } rows[] = {
      {&reversed, Origin::Earth, mjd_of_day(5), E{E::MissingSegment{399, 3}}},
      {&reversed, Origin::Sun, mjd_of_day(5), E{E::MissingSegment{10, 0}}},
      {&reversed, Origin::asteroid(7), mjd_of_day(5), E{E::MissingSegment{2000007, 10}}},
  };
  for (const auto& row : rows) EXPECT_EQ(origin_state(*row.spk, row.origin, row.mjd).error(), row.expected);

  const SpkCollection spk = planets();
  // Half a day past the end of both Earth hops; the error names 399 to 3, the first one evaluated.
  const auto late = origin_state(spk, Origin::Earth, mjd_of_day(10.5));
  EXPECT_EQ(late.error(), (E{E::SPK{SpkError{SpkError::EpochOutOfRange{mjd_of_day(10.5), 399, 3}}}}));
  // The barycentre needs no kernel at all.
  EXPECT_EQ(origin_state(SpkCollection{}, Origin::SolarSystemBarycenter, mjd_of_day(5)).value(), SpkState{});
}

TEST(OriginState, TakesTheFirstLoadedSegmentAndIncludesBothEnds) {
  // The segments overlap from day 2 to day 4, where the first one loaded wins: days 3 and 4 give
  // 1. Day 10 lies in the second alone and gives 2, and an epoch just before day 0 lies in
  // neither.
  const SpkCollection spk = spk_of({linear(10, 0, 0, 4, {1, 0, 0}), linear(10, 0, 2, 10, {2, 0, 0})});
  EXPECT_EQ(origin_state(spk, Origin::Sun, mjd_of_day(3))->at(0), 1.0);
  EXPECT_EQ(origin_state(spk, Origin::Sun, mjd_of_day(4))->at(0), 1.0);
  EXPECT_EQ(origin_state(spk, Origin::Sun, mjd_of_day(10))->at(0), 2.0);
  EXPECT_FALSE(origin_state(spk, Origin::Sun, mjd_of_day(0) - 1e-6).has_value());
}

TEST(BodyState, ConvertsUnitsRotatesFramesAndKeepsTheEpoch) {
  // The Earth one AU along ICRF z from the Earth-Moon barycentre, which sits
  // one AU along x from the barycentre.
  const auto earth_emb = spk_of({linear(399, 3, 0, 10, {0, 0, kKmPerAu}), linear(3, 0, 0, 10, {kKmPerAu, 0, 0})});
  const Epoch tdb{mjd_of_day(5), TimeScale::TDB};
  // A lookup error comes back unchanged: the Moon has no segment here.
  EXPECT_EQ(body_state(earth_emb, Origin::Earth, Origin::Moon, tdb, Frame::EclipticJ2000).error(),
            (SpkError{SpkError::NoPath{301, 0}}));
  const auto icrf = body_state(earth_emb, Origin::Earth, Origin::SolarSystemBarycenter, tdb, Frame::ICRF);
  ASSERT_TRUE(icrf.has_value());
  // The two hops add {0, 0, 1} and {1, 0, 0} AU. Each offset is exactly one kKmPerAu, so the
  // division leaves no rounding and equality can be exact.
  EXPECT_EQ(icrf->position, (std::array<double, 3>{1.0, 0.0, 1.0}));
  EXPECT_EQ(icrf->origin, Origin::SolarSystemBarycenter);
  EXPECT_EQ(icrf->epoch, tdb);
  const auto rotated = body_state(earth_emb, Origin::Earth, Origin::SolarSystemBarycenter, tdb, Frame::EclipticJ2000);
  // x stays; ICRF z becomes (0, sin e, cos e).
  EXPECT_EQ(rotated->position, (std::array<double, 3>{1.0, kSinObliquityJ2000, kCosObliquityJ2000}));
  EXPECT_EQ(rotated->frame, Frame::EclipticJ2000);
  const auto galactic = body_state(earth_emb, Origin::Earth, Origin::SolarSystemBarycenter, tdb, Frame::Galactic);
  EXPECT_EQ(galactic->position, icrf_to_galactic({1.0, 0.0, 1.0}));
  EXPECT_EQ(galactic->frame, Frame::Galactic);
  // ITRF93 applies no Earth rotation: the ICRF numbers, marked ICRF.
  const auto itrf = body_state(earth_emb, Origin::Earth, Origin::SolarSystemBarycenter, tdb, Frame::ITRF93);
  EXPECT_EQ(itrf->position, icrf->position);
  EXPECT_EQ(itrf->frame, Frame::ICRF);
  // A body relative to itself is zero in every frame.
  for (const Frame f : {Frame::ICRF, Frame::EclipticJ2000, Frame::ITRF93, Frame::Galactic}) {
    // The empty kernel shows that this case is answered without looking up a segment.
    const auto self = body_state(SpkCollection{}, Origin::Earth, Origin::Earth, tdb, f);
    EXPECT_EQ(self->position, (std::array<double, 3>{}));
    EXPECT_EQ(self->velocity, (std::array<double, 3>{}));
  }
}

TEST(BodyState, UtcEpochIsLookedUpAtItsTdbAndKeptAsGiven) {
  // The segment has to move: with a constant position, a lookup at the UTC number itself would
  // give the same answer and the test would not notice. TDB is about 64 s ahead of UTC at this
  // epoch.
  const SpkCollection spk = spk_of({linear(10, 0, 0, 10, {1e6, 2e6, 3e6}, {4e5, -2e5, 1e5})});
  const Epoch utc{mjd_of_day(3.25), TimeScale::UTC};
  const auto s = body_state(spk, Origin::Sun, Origin::SolarSystemBarycenter, utc, Frame::ICRF);
  const auto at_tdb = body_state(spk, Origin::Sun, Origin::SolarSystemBarycenter,
                                 Epoch{mjd_tdb(utc), TimeScale::TDB}, Frame::ICRF);
  EXPECT_EQ(s->epoch, utc);
  EXPECT_EQ(s->position, at_tdb->position);
  EXPECT_EQ(s->velocity, at_tdb->velocity);
  const auto km = spk.state(10, 0, mjd_tdb(utc)).value();
  // From km/s to AU/day, dividing before multiplying. The other order can differ in the last bit
  // and fail the exact comparison.
  EXPECT_EQ(s->velocity[0], km[3] / kKmPerAu * kSecondsPerDay);
}

TEST(BodyState, StopsWhereTheRequestCannotBeAnswered) {
  // Each row has one cause. The kernel covers 10 to 0 on day 5, so the last two rows stop on the
  // frame alone. body_state accepts those same frames, as the test above shows; body_state_au does
  // not. Day 0 is MJD 51544.5, hence 51555.5 for day 11.
  const SpkCollection spk = planets();
  const struct {
    std::function<void()> call;
    std::string message;
  } rows[] = {
      {[&] { (void)body_state(spk, Origin::observatory('C', '5', '1'), Origin::Sun, Epoch{}, Frame::ICRF); },
       "Observatory C51 does not have a NAIF ID"},
      {[&] { (void)body_state_au(spk, 499, 0, Frame::ICRF, mjd_of_day(5)); },
       "SPK evaluation failed for body state lookup: NoPath { target: 499, center: 0 }"},
      {[&] { (void)body_state_au(spk, 10, 0, Frame::ICRF, mjd_of_day(11)); },
       "SPK evaluation failed for body state lookup: EpochOutOfRange { mjd_tdb: 51555.5, target: 10, center: 0 }"},
      {[&] { (void)body_state_au(spk, 10, 0, Frame::ITRF93, mjd_of_day(5)); },
       "body_state: frame ITRF93 is not supported for body re-centering \u2014 only ICRF and EclipticJ2000 have an "
       "implemented rotation; ITRF93/Galactic would need a non-constant transform"},
      {[&] { (void)body_state_au(spk, 10, 0, Frame::Galactic, mjd_of_day(5)); },
       "body_state: frame Galactic is not supported for body re-centering \u2014 only ICRF and EclipticJ2000 have an "
       "implemented rotation; ITRF93/Galactic would need a non-constant transform"},
  };
  for (const auto& row : rows) EXPECT_EQ(stop_message(row.call), row.message);
}

TEST(CollectBodyStates, OneRowPerEpochOrTheFirstFailure) {
  const SpkCollection spk = planets();
  const std::vector<Epoch> epochs = {{mjd_of_day(1), TimeScale::TDB}, {mjd_of_day(2), TimeScale::TDB}};
  const auto rows = collect_body_states(spk, Origin::Earth, Origin::Sun, epochs, Frame::EclipticJ2000);
  // An assertion, not an expectation, because the loop below indexes both rows.
  ASSERT_EQ(rows->size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& row = (*rows)[i];
    EXPECT_EQ(row.id, "Earth");
    EXPECT_FALSE(row.object_id.has_value());
    EXPECT_FALSE(row.covariance.has_value());
    const auto one = body_state(spk, Origin::Earth, Origin::Sun, epochs[i], Frame::EclipticJ2000).value();
    EXPECT_EQ(row.state.position, one.position);
    EXPECT_EQ(row.state.epoch, epochs[i]);
    EXPECT_EQ(row.state.origin, Origin::Sun);
  }
  EXPECT_TRUE(collect_body_states(spk, Origin::Earth, Origin::Sun, {}, Frame::ICRF)->empty());

  // The first epoch is covered and the second is far beyond day 10; the call then gives an error
  // for the whole request, not a shorter table. The message names the hop that failed, 399 to 3,
  // not the requested pair.
  const std::vector<Epoch> beyond = {{mjd_of_day(1), TimeScale::TDB}, {60000.5, TimeScale::TDB}};
  EXPECT_EQ(collect_body_states(spk, Origin::Earth, Origin::Sun, beyond, Frame::ICRF).error().message(),
            "Invalid argument: No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=3");
  EXPECT_EQ(collect_body_states(spk, Origin::MarsBarycenter, Origin::Sun, epochs, Frame::ICRF).error().message(),
            "Invalid argument: No SPK segment path found for target=4, center=0");
}

// A run of one step from `first` to `last` that starts in `sample`'s state
// about its origin, with no acceleration: at `first` it gives the sample
// exactly.
DenseTrajectory<double> one_step(double first, double last, const DenseState& sample) {
  Gr15Series<double> step;
  step.origin = sample.origin;
  step.start = first;
  // The length of the step, not its end: a run from t to t + 1 stores 1.
  step.step = last - first;
  step.p0 = sample.position;
  step.v0 = sample.velocity;
  std::vector<DenseSegment<double>> segments;
  segments.push_back(DenseSegment<double>{step});
  return dense_trajectory_from_segments(std::move(segments));
}
// Stops the build if the trajectory type no longer meets the source concept, before any test runs.
static_assert(DenseStateSource<DenseTrajectory<double>>);

TEST(BodyStateDenseOrSpk, AddsTheSegmentOriginInTheEcliptic) {
  const SpkCollection spk = planets();
  const double t = mjd_of_day(5);
  const DenseState about_sun{{1.0, 0.5, -0.25}, {0.01, 0.02, 0.03}, Origin::Sun};
  // The trajectory ends at t, so half a day later there is no state, although the kernel still
  // covers that epoch.
  EXPECT_FALSE(body_state_dense_or_spk(one_step(t - 1, t, about_sun), spk, t + 0.5).has_value());

  const auto s = body_state_dense_or_spk(one_step(t, t + 1, about_sun), spk, t);
  const PositionVelocity<double> sun = spk_state_to_au(spk.state(10, 0, t).value());
  // The kernel gives ICRF axes and the trajectory is in the ecliptic, so the Sun's state is
  // rotated before it is added. Its segment moves, so a forgotten velocity shift would show as
  // well.
  const auto sun_p = icrf_to_ecliptic(sun.position), sun_v = icrf_to_ecliptic(sun.velocity);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(s->position[k], about_sun.position[k] + sun_p[k]);
    EXPECT_EQ(s->velocity[k], about_sun.velocity[k] + sun_v[k]);
  }
  // No origin means the trajectory is already barycentric: nothing is added and the sample comes
  // back unchanged.
  const DenseState barycentric{{1.0, 2.0, 3.0}, {4.0, 5.0, 6.0}, std::nullopt};
  const auto b = body_state_dense_or_spk(one_step(t, t + 1, barycentric), spk, t);
  EXPECT_EQ(b->position, barycentric.position);
  EXPECT_EQ(b->velocity, barycentric.velocity);

  // A site as segment origin stops here, unlike in origin_state, which answers for a site with the
  // Earth's chain.
  const DenseState about_site{{}, {}, Origin::observatory('5', '0', '0')};
  EXPECT_EQ(stop_message([&] { (void)body_state_dense_or_spk(one_step(t, t + 1, about_site), spk, t); }),
            "Observatory 500 does not have a NAIF ID");
}

}  // namespace
}  // namespace vornalis
