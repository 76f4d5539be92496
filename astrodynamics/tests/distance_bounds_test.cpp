// Distance bounds: their margins, the distances they hold against the
// body-state service on a kernel about several origins, where they are
// withheld, and every body detector answering the same with and without them
// on passes that start and end far from the body, also when the calls the
// driver leaves out (detectors at rest beyond their quiet zones) are left out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "detector_steps.hpp"
#include "eom_fixture.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/events/detectors/atmosphere.hpp"
#include "vornalis/events/detectors/capture.hpp"
#include "vornalis/events/detectors/close_approach_zone.hpp"
#include "vornalis/events/detectors/origin_switch_zone.hpp"
#include "vornalis/events/detectors/shadow.hpp"
#include "vornalis/events/detectors/surface_impact.hpp"
#include "vornalis/integrators/propagation_context.hpp"
#include "vornalis/integrators/system.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::test_steps;

// MJD TDB of a day count from J2000.
double day(double d) { return 51544.5 + d; }

TEST(DistanceBounds, MarginsAndBodiesWithout) {
  BodyDistances distances;
  distances.au[3] = 0.5;
  distances.au[0] = 0.0;
  BodyColumns bodies;
  bodies.add(Origin::Earth, 3);
  bodies.add(Origin::Sun, 0);
  bodies.add(Origin::Moon, PerturberStateCache::kColumns);
  DistanceBounds bounds(bodies);
  EXPECT_FALSE(bounds.at_least(Origin::Earth));
  bounds.read(distances);
  EXPECT_EQ(*bounds.at_least(Origin::Earth), 0.5 - (1e-9 + 0.5e-9));
  EXPECT_EQ(*bounds.at_most(Origin::Earth), 0.5 + (1e-9 + 0.5e-9));
  EXPECT_EQ(*bounds.at_least(Origin::Sun), -1e-9);
  EXPECT_FALSE(bounds.at_least(Origin::Moon));
  EXPECT_FALSE(bounds.at_most(Origin::asteroid(4)));
}

// The tier-2 system (planets, the Moon, sixteen asteroids) on the made-up
// kernels, whose links have records of different lengths.
struct KernelBounds : eom_test::EomTest {
  std::shared_ptr<const DynamicalSystem>& system = tier2_;
};

// About the barycentre, the Sun and the Earth, at epochs spread over records of
// different lengths, every body's distance from the body-state service lies
// within the bounds the force model's cache gives after an evaluation there.
// One object holds the bounds of every epoch in turn, as in a run.
TEST_F(KernelBounds, HoldTheBodyStateDistances) {
  const std::vector<EventBody> bodies = PropagationContext<double>(system).event_bodies();
  ASSERT_GE(bodies.size(), 20u);  // the planets, the Moon and the asteroids
  int checked = 0;
  DistanceBounds bounds = distance_bounds_of(*system);
  BodyDistances distances;
  for (const std::optional<Origin>& origin :
       {std::optional<Origin>{}, std::optional<Origin>(Origin::Sun), std::optional<Origin>(Origin::Earth)}) {
    PropagationContext<double> ctx(system, origin);
    for (int i = 0; i < 40; ++i) {
      const double t = day(8001.3 + 2.93 * i);
      const std::array<double, 3> r{0.3 + 0.01 * i, -0.8, 0.05};
      ASSERT_TRUE(ctx.acceleration(r, {0.01, 0.0, 0.0}, t));
      ASSERT_TRUE(ctx.body_distances(r, t, distances));
      if (!distance_bounds_at(*system, ctx.cache(), origin, distances, bounds)) {
        // Only within a millisecond of a record's end.
        const double et = (t - 51544.5) * 86400.0;
        EXPECT_LT(std::fmin(et - ctx.cache().window_start(), ctx.cache().window_end() - et), 1e-3) << t;
        continue;
      }
      for (const EventBody& b : bodies) {
        const std::optional<BodyState> s = ctx.body_state_relative_to_origin(b.body, t);
        ASSERT_TRUE(s);
        const double d = norm({r[0] - s->position[0], r[1] - s->position[1], r[2] - s->position[2]});
        const double lo = *bounds.at_least(b.body);
        const double hi = *bounds.at_most(b.body);
        EXPECT_LE(lo, d) << b.name << " " << t;
        EXPECT_GE(hi, d) << b.name << " " << t;
        // What the margin covers: the two distances differ by rounding only
        // (by 8.9e-16 AU at most here).
        EXPECT_LE(std::fabs(d - 0.5 * (lo + hi)), 1e-14) << b.name << " " << t;
        ++checked;
      }
    }
  }
  EXPECT_GT(checked, 1000);
}

// An epoch at the end of a cached record or an origin outside the system: no
// bounds.
TEST_F(KernelBounds, WithheldWhereTheCacheCannotStandForTheKernel) {
  const std::array<double, 3> r{0.3, -0.8, 0.05};
  PropagationContext<double> ctx(system);
  DistanceBounds bounds = distance_bounds_of(*system);
  BodyDistances distances;
  const double t = day(8010.25);
  ASSERT_TRUE(ctx.body_distances(r, t, distances));
  EXPECT_TRUE(distance_bounds_at(*system, ctx.cache(), std::nullopt, distances, bounds));
  EXPECT_FALSE(distance_bounds_at(*system, ctx.cache(), Origin::asteroid(99942), distances, bounds));

  // The window's end: the epoch of its last second.
  const double end = ctx.cache().window_end() / 86400.0 + 51544.5;
  ASSERT_TRUE(ctx.body_distances(r, end, distances));
  if (ctx.cache().window_end() / 86400.0 + 51544.5 == end) {
    EXPECT_FALSE(distance_bounds_at(*system, ctx.cache(), std::nullopt, distances, bounds));
  }
}

// Distances measured at a state stand for the cache's states at its epoch
// until the cache fills another epoch: a fill there may put in place the other
// record of a link at an epoch where two records meet. A fill of the same
// epoch keeps them.
TEST_F(KernelBounds, MeasuredDistancesStandUntilAnotherEpochIsFilled) {
  const std::array<double, 3> r{0.3, -0.8, 0.05};
  PropagationContext<double> ctx(system);
  BodyDistances distances;
  const double t = day(8010.25);
  ASSERT_TRUE(ctx.body_distances(r, t, distances));
  EXPECT_TRUE(ctx.holds_measured(distances));
  ASSERT_TRUE(ctx.acceleration(r, {0.0, 0.0, 0.0}, t));
  EXPECT_TRUE(ctx.holds_measured(distances));
  ASSERT_TRUE(ctx.acceleration(r, {0.0, 0.0, 0.0}, t + 0.5));
  EXPECT_FALSE(ctx.holds_measured(distances));
}

// ---- every body detector, with and without bounds ----

std::string hex(double x) {
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%a", x);
  return buffer;
}

template <class T>
std::string described(const TypedEvent<T>& event) {
  return std::visit(
      [&](const auto& e) {
        std::string out = std::to_string(event.value.index()) + " " + hex(e.t);
        if constexpr (requires { e.distance; }) out += " " + hex(e.distance);
        if constexpr (requires { e.relative_position; }) {
          for (std::size_t k = 0; k < 3; ++k) out += " " + hex(e.relative_position[k]) + " " + hex(e.relative_velocity[k]);
        }
        if constexpr (requires { e.nearer_state; }) out += " " + hex(e.nearer_state.t) + " " + hex(e.other_state.t);
        if constexpr (requires { e.two_body_energy; }) out += " " + hex(e.two_body_energy);
        if constexpr (requires { e.fraction; }) out += " " + hex(e.fraction);
        return out;
      },
      event.value);
}

std::vector<std::string> described(const std::vector<DetectorOutcome<double>>& outcomes) {
  std::vector<std::string> out;
  for (const DetectorOutcome<double>& o : outcomes) {
    std::string line = "none";
    if (const auto* one = std::get_if<DetectorOutcome<double>::Event>(&o.value)) line = described(one->event);
    if (const auto* many = std::get_if<DetectorOutcome<double>::Events>(&o.value)) {
      line.clear();
      for (const TypedEvent<double>& e : many->events) line += described(e) + "; ";
    }
    if (const auto* s = std::get_if<DetectorOutcome<double>::SwitchOrigin>(&o.value)) {
      line = "switch " + std::to_string(s->origin.naif_id());
    }
    out.push_back(line);
  }
  return out;
}

// Passes by an Earth at rest at the origin with the Sun 1 AU away along -x,
// from 0.4 AU away to 0.4 AU beyond: a miss through the shadow, one through
// the atmosphere, an impact, and a slow pass that the Earth captures.
struct Pass {
  const char* name;
  double miss;   // AU, closest distance
  double speed;  // AU/day
};

TEST(DetectorsWithBounds, SameOutcomesStepByStep) {
  const Pass passes[] = {{"shadow", 1e-4, 0.01}, {"atmosphere", 4.32e-5, 0.01}, {"impact", 3e-5, 0.01},
                         {"capture", 1e-4, 1e-3}};
  const EventBody earth = earth_body();
  std::vector<std::unique_ptr<EventDetector<double>>> detectors;
  detectors.push_back(std::make_unique<Capture<double>>(earth, 0));
  detectors.push_back(std::make_unique<CloseApproachZone<double>>(earth));
  detectors.push_back(std::make_unique<Atmosphere<double>>(earth));
  detectors.push_back(std::make_unique<SurfaceImpact<double>>(earth));
  detectors.push_back(std::make_unique<Shadow<double>>(earth));
  detectors.push_back(std::make_unique<OriginSwitchZone<double>>(earth, 0.1));
  int events = 0;
  for (const Pass& pass : passes) {
    const double span = 0.4 / pass.speed;
    Track<double> track(Line{{pass.miss, 0.0, 0.0}, {0.0, pass.speed, 0.0}, 0.0});
    track.bodies.push_back({Origin::Sun, Line{{-1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0}});
    track.gms = {{Origin::Sun, 0.00029591220828411956}, {Origin::Earth, earth.gm}};
    Track<double> bounded = track;
    bounded.bounded = {Origin::Earth, Origin::Sun};
    Track<double> quiet = bounded;
    quiet.quiet = true;
    for (const double direction : {1.0, -1.0}) {
      // Steps of varying length, so that no step end falls on the minimum.
      std::vector<double> epochs;
      for (double t = -span; t <= span; t += span / 97.0 * (1.0 + 0.3 * std::sin(t))) epochs.push_back(t * direction);
      for (const auto& detector : detectors) {
        std::unique_ptr<DetectorState> full = detector->new_state();
        std::unique_ptr<DetectorState> skipping = detector->new_state();
        std::unique_ptr<DetectorState> left_out = detector->new_state();
        const auto a = described(track.run(*detector, *full, epochs));
        const auto b = described(bounded.run(*detector, *skipping, epochs));
        const int skipped_before = quiet.skipped;
        const auto c = described(quiet.run(*detector, *left_out, epochs));
        EXPECT_EQ(a, b) << pass.name << " " << detector->name() << " " << direction;
        EXPECT_EQ(a, c) << pass.name << " " << detector->name() << " " << direction;
        // Every detector was left out on the far steps: each has a quiet zone.
        EXPECT_GT(quiet.skipped, skipped_before) << detector->name();
        for (const std::string& line : a) events += line != "none";
        if (const auto* x = dynamic_cast<CloseApproachZoneState<double>*>(full.get())) {
          // Settled at the last epoch: the state the next step would see.
          for (const DetectorState* other : {skipping.get(), left_out.get()}) {
            const auto& y = dynamic_cast<const CloseApproachZoneState<double>&>(*other);
            EXPECT_FALSE(y.pending);
            EXPECT_EQ(hex(x->last_rv), hex(y.last_rv));
            EXPECT_EQ(x->inside, y.inside);
            ASSERT_TRUE(x->last_end_state && y.last_end_state);
            EXPECT_EQ(x->last_end_state->t, y.last_end_state->t);
            EXPECT_EQ(x->last_end_state->position, y.last_end_state->position);
          }
        }
      }
    }
  }
  // Entries, exits, minima, the atmosphere, the impact, shadows, captures
  // and switch requests all came up.
  EXPECT_GT(events, 40);
}

// The events and origin requests of a step's outcomes, in order.
std::vector<std::string> answers(const std::vector<DetectorOutcome<double>>& outcomes) {
  std::vector<std::string> out;
  for (const std::string& line : described(outcomes)) {
    if (line == "none") continue;
    std::size_t from = 0;
    for (std::size_t to = line.find("; "); to != std::string::npos; from = to + 2, to = line.find("; ", from))
      out.push_back(line.substr(from, to - from));
    if (from < line.size()) out.push_back(line.substr(from));
  }
  return out;
}

// The Earth's registry (the central periapse, its five detectors and its
// origin switch) shown each step as the driver shows it answers the same
// with the distance bounds, where it leaves out the runs of detectors at rest
// in their zones, as in full. The passes take long steps: a fast one whose
// one step enters the zone from far outside it (the bounds at the step's end
// must let it through), one that crosses the zone in two steps with one end
// inside, and the slow pass that the Earth captures. Each step also followed
// by the registries' settling, which the driver does ahead of an origin
// switch: what the screen kept of the runs' rest is then forgotten.
TEST(DetectorsWithBounds, RegistryAnswersAsInFull) {
  struct LongStepPass {
    const char* name;
    double miss;   // AU
    double speed;  // AU/day
    double step;   // day
    double phase;  // of the first step end, in steps
  };
  // Fast: step ends 0.025 AU before and after the minimum, 0.075 AU out the
  // step before. Through: one step end inside the zone, 0.01 AU past the
  // minimum, the ends about it 0.054 and 0.074 AU out.
  const LongStepPass passes[] = {
      {"fast", 1e-4, 0.05, 1.0, 0.5}, {"through", 2e-4, 0.08, 0.8, 0.40625}, {"capture", 1e-4, 1e-3, 3.1, 0.37}};
  const EventBody earth = earth_body();
  for (const LongStepPass& pass : passes) {
    Track<double> full(Line{{pass.miss, 0.0, 0.0}, {0.0, pass.speed, 0.0}, 0.0});
    full.bodies.push_back({Origin::Sun, Line{{-1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0}});
    full.gms = {{Origin::Sun, 0.00029591220828411956}, {Origin::Earth, earth.gm}};
    Track<double> bounded = full;
    bounded.bounded = {Origin::Earth, Origin::Sun};
    for (const auto& [direction, settled] : {std::pair{1.0, false}, {-1.0, false}, {1.0, true}, {-1.0, true}}) {
      EventRegistry<double> a;
      EventRegistry<double> b;
      for (EventRegistry<double>* registry : {&a, &b}) {
        build_event_registry(*registry, std::span<const EventBody>(&earth, 1), 0);
        registry->append(std::make_unique<OriginSwitchZone<double>>(earth, 0.1));
      }
      const double span = 0.4 / pass.speed;
      std::vector<DetectorOutcome<double>> in_full;
      std::vector<DetectorOutcome<double>> screened;
      std::size_t calls_in_full = 0;
      std::size_t calls_screened = 0;
      bool entered_in_one_step = false;
      std::vector<std::string> all;
      // No step end falls on the minimum.
      std::vector<double> epochs;
      for (double t = -span + pass.phase * pass.step; t <= span; t += pass.step) epochs.push_back(t * direction);
      for (std::size_t i = 1; i < epochs.size(); ++i) {
        const double t0 = epochs[i - 1];
        const double t1 = epochs[i];
        full.show(a, t0, t1, in_full);
        bounded.show(b, t0, t1, screened);
        if (settled) {
          full.settle(a, t1);
          bounded.settle(b, t1);
        }
        calls_in_full += in_full.size();
        calls_screened += screened.size();
        const std::vector<std::string> expected = answers(in_full);
        EXPECT_EQ(answers(screened), expected) << pass.name << " " << direction << " " << settled << " " << t0;
        all.insert(all.end(), expected.begin(), expected.end());
        const auto distance = [&](double epoch) { return norm(full.object.at(epoch)); };
        entered_in_one_step |= distance(t0) > 1.5 * earth.zone_radius && distance(t1) < earth.zone_radius;
      }
      // The far steps left out most calls.
      EXPECT_LT(calls_screened * 2, calls_in_full) << pass.name;
      EXPECT_EQ(entered_in_one_step, std::string(pass.name) != "capture") << pass.name;
      const auto count = [&](const std::string& prefix) {
        return std::count_if(all.begin(), all.end(), [&](const std::string& line) { return line.starts_with(prefix); });
      };
      // A zone entry, exit and close approach (variant indices 0, 1 and 2) on
      // every pass; on the slow one a switch request each way.
      EXPECT_EQ(count("0 "), 1) << pass.name;
      EXPECT_EQ(count("1 "), 1) << pass.name;
      EXPECT_EQ(count("2 "), 1) << pass.name;
      EXPECT_EQ(count("switch"), std::string(pass.name) == "capture" ? 2 : 0) << pass.name;
    }
  }
}

// A registry given fresh states for another orbit (as the Monte Carlo
// samples take them) shows its next step to every entry, as a new registry
// shows its first: the runs' rest of the last orbit goes with its states, so
// that a zone is primed where its orbit begins, beyond the zone or not.
TEST(DetectorsWithBounds, FreshStatesAreShownTheirFirstStep) {
  const EventBody earth = earth_body();
  Track<double> far(Line{{0.3, 0.0, 0.0}, {0.0, 0.01, 0.0}, 0.0});  // 0.3 AU out, the zone 0.03 AU
  far.bodies.push_back({Origin::Sun, Line{{-1.0, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0}});
  far.gms = {{Origin::Sun, 0.00029591220828411956}, {Origin::Earth, earth.gm}};
  far.bounded = {Origin::Earth, Origin::Sun};
  const auto registry_of_the_earth = [&] {
    EventRegistry<double> r;
    build_event_registry(r, std::span<const EventBody>(&earth, 1), 0);
    r.append(std::make_unique<OriginSwitchZone<double>>(earth, 0.1));
    return r;
  };
  EventRegistry<double> fresh = registry_of_the_earth();
  std::vector<DetectorOutcome<double>> first;
  far.show(fresh, 0.0, 1.0, first);

  EventRegistry<double> kept = registry_of_the_earth();
  std::vector<DetectorOutcome<double>> outcomes;
  for (double t = 0.0; t < 3.0; t += 1.0) far.show(kept, t, t + 1.0, outcomes);
  // At rest beyond the zones: only the central periapse is shown the step.
  ASSERT_LT(outcomes.size(), first.size());
  kept.renew_states();
  far.show(kept, 0.0, 1.0, outcomes);
  EXPECT_EQ(outcomes.size(), first.size());
  EXPECT_EQ(answers(outcomes), answers(first));
  // The zone primed by that step: the next step, into the zone, reports its
  // entry in both.
  Track<double> in = far;
  in.object = Line{{0.3, 0.01, 0.0}, {-0.29, 0.0, 0.0}, 1.0};  // 0.014 AU out at its end
  std::vector<DetectorOutcome<double>> entry_fresh;
  std::vector<DetectorOutcome<double>> entry_kept;
  in.show(fresh, 1.0, 2.0, entry_fresh);
  in.show(kept, 1.0, 2.0, entry_kept);
  EXPECT_EQ(answers(entry_kept), answers(entry_fresh));
  EXPECT_FALSE(answers(entry_fresh).empty());
}

// A state left for later and then evaluated or settled before the end of
// the step it left is a broken invariant of the driver, in either direction
// of time; later, after steps the driver left out, it resumes.
TEST(DetectorsWithBounds, CloseApproachZoneResumesOnlyWhereItLeftOff) {
  const EventBody earth = earth_body();
  const CloseApproachZone<double> detector(earth);
  for (const double direction : {1.0, -1.0}) {
    Track<double> track(Line{{0.5, 0.0, 0.0}, {0.0, 0.01, 0.0}, 0.0});
    track.bounded = {Origin::Earth};
    std::unique_ptr<DetectorState> state = detector.new_state();
    auto& s = dynamic_cast<CloseApproachZoneState<double>&>(*state);
    track.step(detector, *state, 0.0, direction);                    // primes
    track.step(detector, *state, direction, 2.0 * direction);        // far: left for later
    track.step(detector, *state, 2.0 * direction, 3.0 * direction);  // far: the first stays
    EXPECT_TRUE(s.pending && s.at_rest);
    EXPECT_EQ(s.pending_t, 2.0 * direction);
    Track<double> near = track;
    near.object = Line{{0.01, 0.0, 0.0}, {0.0, 0.0, 0.0}, 0.0};
    EXPECT_THROW((void)near.step(detector, *state, 1.5 * direction, 4.0 * direction), InternalStop) << direction;
    EXPECT_THROW(track.settle(detector, *state, 1.5 * direction), InternalStop) << direction;
    // With steps left out between: the entry into the zone.
    EXPECT_EQ(events_of(std::vector{near.step(detector, *state, 3.5 * direction, 4.0 * direction)}).size(), 1u);
    EXPECT_FALSE(s.pending || s.at_rest);
  }
}

}  // namespace
