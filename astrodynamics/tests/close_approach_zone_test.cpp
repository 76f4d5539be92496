// Close-approach zones: straight-line passes against the closed-form minimum,
// zone entries and exits, the boundary states of a close approach, captures
// on the same step, backward runs, missing body states, the order of the
// close-approach list, and hyperbolic flybys integrated through the driver
// against the analytic periapsis.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <vector>

#include "detector_mocks.hpp"
#include "detector_steps.hpp"
#include "integrators/driver_detail.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/dynamics/forces/gravity/coefficients.hpp"
#include "vornalis/events/detectors/close_approach_zone.hpp"
#include "vornalis/integrators/driver.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::test_steps;

// One event as the tests compare it.
struct Seen {
  enum Kind { Start, End, Minimum } kind;
  double t;
  double distance;
};

template <class T>
std::vector<Seen> seen(const std::vector<TypedEvent<T>>& events) {
  std::vector<Seen> out;
  for (const TypedEvent<T>& e : events) {
    if (const auto* s = std::get_if<typed_events::CloseApproachStart>(&e.value))
      out.push_back({Seen::Start, s->t, s->distance});
    else if (const auto* x = std::get_if<typed_events::CloseApproachEnd>(&e.value))
      out.push_back({Seen::End, x->t, x->distance});
    else if (const auto* c = std::get_if<typed_events::CloseApproach<T>>(&e.value))
      out.push_back({Seen::Minimum, c->t, c->distance});
    else
      ADD_FAILURE() << "unexpected event kind";
  }
  return out;
}

std::vector<Seen::Kind> kinds(const std::vector<Seen>& events) {
  std::vector<Seen::Kind> out;
  for (const Seen& e : events) out.push_back(e.kind);
  return out;
}

template <class T>
const typed_events::CloseApproach<T>* minimum_of(const std::vector<TypedEvent<T>>& events) {
  for (const TypedEvent<T>& e : events)
    if (const auto* c = std::get_if<typed_events::CloseApproach<T>>(&e.value)) return c;
  return nullptr;
}

template <class T>
class CloseApproachScalars : public ::testing::Test {};
using Scalars = ::testing::Types<double, tavik::Jet1<6>, tavik::Jet2<6>>;
TYPED_TEST_SUITE(CloseApproachScalars, Scalars);

// The object and the Earth on straight lines: the zone entry at the end of
// the first step inside, the minimum at t0 - rho0.u/|u|^2 with distance
// |rho0 x u|/|u| (the stop rule |rho.v| < d |v| 1e-14 bounds the epoch's error
// by d 1e-14/|v|, 1e-14 day here), the exit at the end of the first step
// outside. A step that enters and holds the minimum gives both, entry first;
// a step that leaves while r.v changes sign gives only the exit.
TYPED_TEST(CloseApproachScalars, StraightLinePasses) {
  using T = TypeParam;
  struct Case {
    const char* name;
    Vec3d rho0;  // relative position at t = 10 (the minimum lies near 10.5)
    Vec3d u;     // relative velocity
    double zone;
    std::vector<double> epochs;
    std::vector<Seen::Kind> expected;
  };
  const Vec3d u{0.004, 0.001, -0.0005};
  const Vec3d rho0{-0.002, 0.0007, 0.0003};
  const std::vector<Case> cases = {
      {"enter, minimum, leave", rho0, u, 0.0015, epochs(9.5, 0.125, 16),
       {Seen::Start, Seen::Minimum, Seen::End}},
      {"entry and minimum in one step", rho0, u, 0.0015, {9.0, 9.5, 10.6, 11.7},
       {Seen::Start, Seen::Minimum, Seen::End}},
      {"leaving across the minimum gives no close approach", rho0, u, 0.0015, {9.0, 9.5, 10.3, 11.7},
       {Seen::Start, Seen::End}},
      {"zone larger than the path", rho0, u, 0.01, epochs(9.5, 0.25, 8), {Seen::Start, Seen::Minimum}},
  };
  for (const Case& c : cases) {
    EventBody body = earth_body(c.zone);
    const CloseApproachZone<T> detector(body);
    Track<T> track(Line{{0.3, -0.2, 0.1}, {0.01, 0.02, 0.0}, 10.0});
    const Vec3d w = {track.object.v[0] - c.u[0], track.object.v[1] - c.u[1], track.object.v[2] - c.u[2]};
    track.bodies.push_back({Origin::Earth, Line{{0.3 - c.rho0[0], -0.2 - c.rho0[1], 0.1 - c.rho0[2]}, w, 10.0}});
    auto state = detector.new_state();
    const std::vector<DetectorOutcome<T>> outcomes = track.run(detector, *state, c.epochs);
    const std::vector<TypedEvent<T>> events = events_of(outcomes);
    const std::vector<Seen> got = seen(events);
    ASSERT_EQ(kinds(got), c.expected) << c.name;

    const double tau = -dot(c.rho0, c.u) / dot(c.u, c.u);
    const Vec3d closest{c.rho0[0] + c.u[0] * tau, c.rho0[1] + c.u[1] * tau, c.rho0[2] + c.u[2] * tau};
    for (std::size_t i = 0; i < got.size(); ++i) {
      if (got[i].kind == Seen::Minimum) {
        EXPECT_NEAR(got[i].t, 10.0 + tau, 1e-12) << c.name;
        EXPECT_NEAR(got[i].distance, norm(closest), 1e-15) << c.name;
        const auto* ca = minimum_of(events);
        EXPECT_NEAR(ca->relative_speed, norm(c.u), 1e-17);
        for (std::size_t k = 0; k < 3; ++k) {
          EXPECT_NEAR(ca->relative_position[k], closest[k], 1e-15);
          EXPECT_NEAR(ca->relative_velocity[k], c.u[k], 1e-17);
        }
        EXPECT_EQ(ca->body, "Earth");
        EXPECT_EQ(ca->body_origin, Origin::Earth);
        EXPECT_EQ(ca->gm, body.gm);
        EXPECT_EQ(ca->radius, body.optional_radius());
        EXPECT_FALSE(ca->spare_1.has_value());
        EXPECT_FALSE(ca->spare_2.has_value());
        EXPECT_TRUE(ca->orbit_id.empty());
        continue;
      }
      // Entries and exits at a step end, with the distance there.
      const double t = got[i].t;
      ASSERT_NE(std::find(c.epochs.begin(), c.epochs.end(), t), c.epochs.end()) << c.name;
      const Vec3d r{c.rho0[0] + c.u[0] * (t - 10.0), c.rho0[1] + c.u[1] * (t - 10.0), c.rho0[2] + c.u[2] * (t - 10.0)};
      EXPECT_NEAR(got[i].distance, norm(r), 1e-15) << c.name;
      EXPECT_EQ(got[i].kind == Seen::Start, got[i].distance < c.zone) << c.name;
    }
    // Both events of a two-event step come as one list, entry first.
    for (const DetectorOutcome<T>& o : outcomes) {
      if (const auto* many = std::get_if<typename DetectorOutcome<T>::Events>(&o.value)) {
        ASSERT_EQ(many->events.size(), 2u);
        EXPECT_TRUE(std::holds_alternative<typed_events::CloseApproachStart>(many->events[0].value));
      }
    }
  }
}

// The first boundary state is the one nearer in time to the minimum: the
// saved previous end state when the minimum lies in the first half of the
// step, the step's end state from the middle on. The previous end state is
// that of the last evaluation with a body state, kept as saved.
TEST(CloseApproachZone, BoundaryStates) {
  const CloseApproachZone<double> detector(earth_body(10.0));
  // rho.v = t - 10.5: the minimum at 10.5.
  Track<double> track(Line{{0.0, 0.25, 0.0}, {1.0, 0.0, 0.0}, 10.5});
  struct Case {
    double t0;
    double t1;
    double nearer;
    double other;
  };
  for (const Case& c : {Case{10.0, 12.0, 10.0, 12.0}, Case{10.0, 11.0, 11.0, 10.0}, Case{9.5, 11.0, 11.0, 9.5}}) {
    auto state = detector.new_state();
    track.step(detector, *state, c.t0 - 1.0, c.t0);
    const auto events = events_of(std::vector<DetectorOutcome<double>>{track.step(detector, *state, c.t0, c.t1)});
    const auto* ca = minimum_of(events);
    ASSERT_NE(ca, nullptr);
    EXPECT_NEAR(ca->t, 10.5, 1e-14);
    EXPECT_EQ(ca->nearer_state.t, c.nearer);
    EXPECT_EQ(ca->other_state.t, c.other);
    EXPECT_EQ(ca->nearer_state.position[0], track.object.at(c.nearer)[0]);
  }
  // A step without the body's state in between: the before-state is the one
  // saved two steps back.
  track.available = [](double t) { return t != 10.0; };
  auto state = detector.new_state();
  track.step(detector, *state, 8.0, 9.0);
  EXPECT_TRUE(std::holds_alternative<DetectorOutcome<double>::NoEvent>(track.step(detector, *state, 9.0, 10.0).value));
  const auto events = events_of(std::vector<DetectorOutcome<double>>{track.step(detector, *state, 10.0, 13.0)});
  const auto* ca = minimum_of(events);
  ASSERT_NE(ca, nullptr);
  EXPECT_EQ(ca->nearer_state.t, 9.0);
  EXPECT_EQ(ca->other_state.t, 13.0);
}

// A run that starts inside the zone opens the stay at its first epoch, and
// its first step is judged from there: a minimum or an exit on that step is
// reported. Without the opening, the stay would show only from the second
// step's end, and a row at the start would lie in no encounter window.
// Backward runs recognise the minimum from r.v >= 0 to r.v < 0; r.v exactly
// zero at a step end gives the close approach there, once, in both
// directions. A run that starts outside opens nothing at its start.
TEST(CloseApproachZone, RunsAndDirections) {
  const CloseApproachZone<double> detector(earth_body(4.0));
  const Track<double> track(Line{{0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, 0.0});  // rho.v = t, distance sqrt(t^2 + 1)
  struct Case {
    const char* name;
    std::vector<double> epochs;
    std::vector<Seen::Kind> expected;
    double t_minimum;
  };
  const std::vector<Case> cases = {
      {"starts inside", {-2.0, -1.75, -1.5, -1.25}, {Seen::Start}, 0.0},
      {"backward", {2.0, 1.5, 1.0, -0.25, -1.0}, {Seen::Start, Seen::Minimum}, 0.0},
      {"forward, zero at a step end", {-1.0, -0.5, 0.0, 0.5, 1.0}, {Seen::Start, Seen::Minimum}, 0.0},
      {"backward, zero at a step end", {1.0, 0.5, 0.0, -0.5, -1.0}, {Seen::Start, Seen::Minimum}, 0.0},
      {"minimum on the first step", {-1.0, 1.0, 2.0}, {Seen::Start, Seen::Minimum}, 0.0},
      {"backward, minimum on the first step", {1.0, -1.0, -2.0}, {Seen::Start, Seen::Minimum}, 0.0},
      {"leaves on the first step", {3.5, 4.5, 5.0}, {Seen::Start, Seen::End}, 0.0},
  };
  for (const Case& c : cases) {
    auto state = detector.new_state();
    const auto got = seen(events_of(track.run(detector, *state, c.epochs)));
    ASSERT_EQ(kinds(got), c.expected) << c.name;
    EXPECT_EQ(got[0].t, c.epochs[0]) << c.name;
    EXPECT_EQ(got[0].distance, std::hypot(c.epochs[0], 1.0)) << c.name;
    if (got.size() > 1 && got[1].kind == Seen::Minimum) {
      EXPECT_NEAR(got[1].t, c.t_minimum, 1e-15) << c.name;
      EXPECT_NEAR(got[1].distance, 1.0, 1e-15) << c.name;
    } else if (got.size() > 1) {
      EXPECT_EQ(got[1].t, c.epochs[1]) << c.name;
    }
  }
  // Starting outside and entering on the first step: the first evaluation
  // only records, and the entry comes at the end of the second step.
  auto state = detector.new_state();
  const auto outside = seen(events_of(track.run(detector, *state, {-5.0, -3.5, -3.0, -2.0})));
  ASSERT_EQ(kinds(outside), std::vector<Seen::Kind>{Seen::Start});
  EXPECT_EQ(outside[0].t, -3.0);
}

// A capture start of the same body on the same step: no entry or exit is
// reported, the inside flag follows the distance; one of another body
// changes nothing.
TEST(CloseApproachZone, CaptureOnTheSameStep) {
  const CloseApproachZone<double> detector(earth_body(1.5));
  const Track<double> track(Line{{-3.0, 0.5, 0.0}, {1.0, 0.0, 0.0}, 0.0});  // enters at t ~ 1.59, leaves at ~ 4.41
  auto capture_of = [](const Origin& o) {
    typed_events::CaptureStart<double> c;
    c.body_origin = o;
    return std::vector<DetectorOutcome<double>>{
        DetectorOutcome<double>{DetectorOutcome<double>::Events{{TypedEvent<double>{typed_events::CentralPeriapse{}},
                                                                 TypedEvent<double>{c}}}}};
  };
  const auto earth = capture_of(Origin::Earth);
  const auto moon = capture_of(Origin::Moon);

  auto state = detector.new_state();
  track.step(detector, *state, 0.0, 1.0);
  auto quiet = track.step(detector, *state, 1.0, 2.0, earth);  // enters silently
  EXPECT_TRUE(std::holds_alternative<DetectorOutcome<double>::NoEvent>(quiet.value));
  EXPECT_TRUE(dynamic_cast<const CloseApproachZoneState<double>&>(*state).inside);
  auto minimum = seen(events_of(std::vector<DetectorOutcome<double>>{track.step(detector, *state, 2.0, 3.5)}));
  EXPECT_EQ(kinds(minimum), std::vector<Seen::Kind>{Seen::Minimum});
  auto leave = seen(events_of(std::vector<DetectorOutcome<double>>{track.step(detector, *state, 3.5, 5.0)}));
  EXPECT_EQ(kinds(leave), std::vector<Seen::Kind>{Seen::End});

  // Another body's capture: the entry is reported.
  state = detector.new_state();
  track.step(detector, *state, 0.0, 1.0);
  auto entry = seen(events_of(std::vector<DetectorOutcome<double>>{track.step(detector, *state, 1.0, 2.0, moon)}));
  EXPECT_EQ(kinds(entry), std::vector<Seen::Kind>{Seen::Start});
  // Leaving on a capture step of the same body: silent, and no close
  // approach after it.
  track.step(detector, *state, 2.0, 2.5);
  auto out = track.step(detector, *state, 2.5, 5.0, earth);
  EXPECT_TRUE(std::holds_alternative<DetectorOutcome<double>::NoEvent>(out.value));
  EXPECT_FALSE(dynamic_cast<const CloseApproachZoneState<double>&>(*state).inside);
}

// A refinement that meets only NaN body states reports a distance that is
// not a number: the record's fields cannot agree, which is an internal stop.
TEST(CloseApproachZone, FieldConsistencyStop) {
  const CloseApproachZone<double> detector(earth_body(4.0));
  Track<double> track(Line{{0.0, 1.0, 0.0}, {1.0, 0.0, 0.0}, 0.0});
  const double nan = std::numeric_limits<double>::quiet_NaN();
  track.body_override = [nan](const Origin&, double t) -> std::optional<BodyState> {
    if (t == -1.0 || t == -0.5 || t == 1.0) return BodyState{};
    return BodyState{{nan, nan, nan}, {nan, nan, nan}};
  };
  auto state = detector.new_state();
  track.step(detector, *state, -2.0, -1.0);
  track.step(detector, *state, -1.0, -0.5);
  try {
    track.step(detector, *state, -0.5, 1.0);
    FAIL() << "no stop";
  } catch (const InternalStop& e) {
    const std::string text = e.what();
    const std::string prefix =
        "CA detector field-consistency invariant violated: ||r_rel|| · KM_PER_AU = NaN but distance_km = NaN "
        "(body = Earth, t_ca = ";
    EXPECT_EQ(text.substr(0, prefix.size()), prefix);
    EXPECT_EQ(text.back(), ')');
  }
}

// Close-approach records in TDB order, equal epochs in their order, a UTC
// epoch by its TDB value; an epoch that is not a number stops the sort.
TEST(CloseApproachZone, RecordOrder) {
  auto record = [](double mjd, TimeScale scale, const char* body) {
    event_records::Periapsis p;
    p.epoch = Epoch{mjd, scale};
    p.body = body;
    return EventRecord{p};
  };
  std::vector<EventRecord> records = {
      record(60000.5, TimeScale::TDB, "a"), record(60000.0, TimeScale::TDB, "b"),
      record(60000.5, TimeScale::TDB, "c"), record(60000.4995, TimeScale::UTC, "d"),  // 60000.50030 TDB
      record(60000.0, TimeScale::TDB, "e"),
  };
  sort_close_approach_records(records);
  std::string order;
  for (const EventRecord& r : records) order += std::get<event_records::Periapsis>(r.value).body;
  EXPECT_EQ(order, "beacd");

  records.push_back(record(std::numeric_limits<double>::quiet_NaN(), TimeScale::TDB, "f"));
  EXPECT_THROW(sort_close_approach_records(records), InternalStop);
}

// The state at true anomaly nu on the hyperbola of periapsis q and
// eccentricity e about a body of GM mu, its periapsis along px in the plane
// of px and py.
std::array<Vec3d, 2> hyperbola_state(double mu, double q, double e, double nu, const Vec3d& px, const Vec3d& py) {
  const double p = q * (1.0 + e);
  const double r0 = p / (1.0 + e * std::cos(nu));
  const double h = std::sqrt(mu * p);
  const double vr = mu / h * e * std::sin(nu);
  const double vt = h / r0;
  Vec3d r{}, v{};
  for (std::size_t k = 0; k < 3; ++k) {
    r[k] = r0 * (std::cos(nu) * px[k] + std::sin(nu) * py[k]);
    v[k] = vr * (std::cos(nu) * px[k] + std::sin(nu) * py[k]) + vt * (-std::sin(nu) * px[k] + std::cos(nu) * py[k]);
  }
  return {r, v};
}

// Hyperbolic flybys of the Earth (two-body motion about it) integrated with
// GR15 through the driver and the registry: the zone entry, the close
// approach at the analytic periapsis (epoch within 1e-9 day, distance within
// 1e-9 relative) and the exit, forward and backward; in jets, the close
// approach keeps the two boundary states of its step with their partials.
template <class T>
void flyby(double direction) {
  constexpr double kKm = 1.0 / kAuKm;
  mock::CentralBody<T> system(0.0003);  // zone: 0.0009 AU
  const double mu = system.gm;
  const double q = 20000.0 * kKm;
  const double e = 2.0;
  const double a = q / (1.0 - e);
  const double p = q * (1.0 + e);
  const double n = std::sqrt(mu / std::fabs(a * a * a));
  // Hyperbolic anomaly and time from periapsis at true anomaly nu.
  auto time_from_periapsis = [&](double nu) {
    const double f = 2.0 * std::atanh(std::sqrt((e - 1.0) / (e + 1.0)) * std::tan(nu / 2.0));
    return (e * std::sinh(f) - f) / n;
  };
  const double nu0 = direction * -115.0 * std::numbers::pi / 180.0;
  const double h = std::sqrt(mu * p);
  // Periapsis along a tilted direction: the orbit's plane is inclined.
  const double inc = 0.4;
  const auto [r, v] = hyperbola_state(mu, q, e, nu0, Vec3d{1.0, 0.0, 0.0}, Vec3d{0.0, std::cos(inc), std::sin(inc)});
  const double t0 = 60000.0;
  const double t_peri = t0 - time_from_periapsis(nu0);

  IntegratorConfig config;
  config.dt_initial = 0.01;
  config.epsilon = 1e-12;
  config.max_steps = 100000;
  IntegratorState<T> start;
  start.t = t0;
  for (std::size_t k = 0; k < 3; ++k) {
    start.position[k] = tavik::variable<T>(r[k], k);
    start.velocity[k] = tavik::variable<T>(v[k], k + 3);
  }
  start.acceleration = *system.acceleration(start.position, start.velocity, t0);
  Integrator<T> integrator = *Integrator<T>::create(config, start.position, start.velocity);
  init_events(integrator, system, EventConfig{});
  IntegrateOptions options;
  options.record_states = true;
  const double t_end = t0 + direction * 2.0 * std::fabs(t_peri - t0);
  auto out = integrate(integrator, start, system, options, t_end);
  ASSERT_TRUE(out.has_value()) << out.error().message();

  std::vector<TypedEvent<T>> zone_events;
  for (const TypedEvent<T>& ev : out->events)
    if (std::holds_alternative<typed_events::CloseApproachStart>(ev.value) ||
        std::holds_alternative<typed_events::CloseApproachEnd>(ev.value))
      zone_events.push_back(ev);
  const auto got = seen(zone_events);
  ASSERT_EQ(kinds(got), (std::vector<Seen::Kind>{Seen::Start, Seen::End}));
  ASSERT_EQ(out->close_approaches.size(), 1u);
  const auto& ca = std::get<typed_events::CloseApproach<T>>(out->close_approaches[0].value);
  EXPECT_NEAR(ca.t, t_peri, 1e-9);
  EXPECT_NEAR(ca.distance, q, q * 1e-9);
  EXPECT_NEAR(ca.relative_speed, h / q, h / q * 1e-9);
  // Entry and exit at the step ends that first lie inside and outside the
  // zone; the analytic zone crossing lies within the step before each.
  const double zone = 0.0009;
  const double nu_zone = std::acos((p / zone - 1.0) / e);
  const double t_in = t_peri - direction * time_from_periapsis(nu_zone);
  const double t_out = t_peri + direction * time_from_periapsis(nu_zone);
  const std::vector<IntegratorState<T>>& states = *out->states;
  for (const auto& [event, t_cross] : {std::pair{got[0], t_in}, std::pair{got[1], t_out}}) {
    std::size_t i = 0;
    while (i < states.size() && states[i].t != event.t) ++i;
    ASSERT_LT(i, states.size());
    ASSERT_GT(i, 0u);
    EXPECT_LE(direction * (states[i - 1].t - t_cross), 0.0);
    EXPECT_GE(direction * (states[i].t - t_cross), 0.0);
  }
  // The boundary states are the recorded states around the minimum.
  std::size_t k = 1;
  while (k < states.size() && direction * (states[k].t - ca.t) < 0.0) ++k;
  ASSERT_LT(k, states.size());
  const double frac = (ca.t - states[k - 1].t) / (states[k].t - states[k - 1].t);
  const IntegratorState<T>& nearer = frac < 0.5 ? states[k - 1] : states[k];
  const IntegratorState<T>& other = frac < 0.5 ? states[k] : states[k - 1];
  EXPECT_EQ(ca.nearer_state.t, nearer.t);
  EXPECT_EQ(ca.other_state.t, other.t);
  EXPECT_EQ(std::memcmp(&ca.nearer_state.position, &nearer.position, sizeof nearer.position), 0);
  EXPECT_EQ(std::memcmp(&ca.other_state.velocity, &other.velocity, sizeof other.velocity), 0);
}

// Hyperbolas whose periapsis lies inside the Earth (two-body motion about its
// centre, integrated on through the body as a point mass): the passage has one
// close approach, at the surface crossing on the way in (forward and
// backward), none of the interior. Its epoch is the conic's own time of that
// radius (Kepler's equation) and its speed the vis-viva speed there. Its
// target-plane point is that of the conic through the last step boundary
// above the surface: against the textbook b (S x h_hat) of the initial state
// (S = e_hat / e + sqrt(e^2 - 1) / e (h_hat x e_hat), b = |h| / v_inf), values
// to 1e-9 of R and partials against its central differences (1 km and 1e-6
// v_inf steps: truncation O(step^2) below 1e-7 relative, rounding below
// 1e-8) within 5e-6: the integrated partials of the central pass carry the
// variational equations' error over the hour of approach (measured 2.1e-6,
// the others below 1e-6). A central pass (q = 0.5 km, b = 32 km at 20 km/s) keeps finite
// partials: B is smooth through the centre, where |B| has its cone.
Vec3d plane_cross(const Vec3d& a, const Vec3d& b) {
  return {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
}

TEST(CloseApproachZone, PassageBelowTheSurfaceTakesTheIncomingConic) {
  using J = tavik::Jet2<6>;
  constexpr double kKm = 1.0 / kAuKm;
  const double mu = mock::CentralBody<J>::kEarthGm;
  const double v_inf = 20.0 * 86400.0 * kKm;
  // (B.T, B.R) of the conic through a plain state, in the plane of its own S.
  auto textbook_b = [mu](const std::array<double, 6>& x, const Vec3d* axis_s) {
    const Vec3d r{x[0], x[1], x[2]};
    const Vec3d v{x[3], x[4], x[5]};
    const Vec3d h = plane_cross(r, v);
    const double hn = norm(h);
    const Vec3d h_hat{h[0] / hn, h[1] / hn, h[2] / hn};
    Vec3d e_vec{};
    const double rv = dot(r, v), radial = dot(v, v) - mu / norm(r);
    for (std::size_t k = 0; k < 3; ++k) e_vec[k] = (radial * r[k] - rv * v[k]) / mu;
    const double e = norm(e_vec);
    const Vec3d e_hat{e_vec[0] / e, e_vec[1] / e, e_vec[2] / e};
    const Vec3d he = plane_cross(h_hat, e_hat);
    Vec3d s{};
    for (std::size_t k = 0; k < 3; ++k) s[k] = e_hat[k] / e + std::sqrt(e * e - 1.0) / e * he[k];
    const double vi = std::sqrt(dot(v, v) - 2.0 * mu / norm(r));
    const Vec3d sh = plane_cross(s, h_hat);
    const Vec3d b{hn / vi * sh[0], hn / vi * sh[1], hn / vi * sh[2]};
    const Vec3d s_axes = axis_s != nullptr ? *axis_s : s;
    Vec3d t = plane_cross(s_axes, Vec3d{0.0, 0.0, 1.0});
    const double tn = norm(t);
    for (double& c : t) c /= tn;
    return std::array<double, 2>{dot(b, t), dot(b, plane_cross(s_axes, t))};
  };
  for (const double q_km : {3000.0, 0.5})
    for (const double direction : {1.0, -1.0}) {
      const double q = q_km * kKm;
      const double e = 1.0 + q * v_inf * v_inf / mu;
      const double a = q / (1.0 - e);
      const double p = q * (1.0 + e);
      const double n = std::sqrt(mu / std::fabs(a * a * a));
      const double r0 = 60000.0 * kKm;  // on the incoming branch
      const double nu0 = direction * -std::acos((p / r0 - 1.0) / e);
      const double f0 = 2.0 * std::atanh(std::sqrt((e - 1.0) / (e + 1.0)) * std::tan(nu0 / 2.0));
      const auto [r, v] = hyperbola_state(mu, q, e, nu0, Vec3d{0.6, 0.8, 0.0},
                                          Vec3d{-0.8 * std::cos(0.3), 0.6 * std::cos(0.3), std::sin(0.3)});
      const std::array<double, 6> x0{r[0], r[1], r[2], v[0], v[1], v[2]};
      const double t0 = 60000.0;
      const double t_peri = t0 - (e * std::sinh(f0) - f0) / n;

      mock::CentralBody<J> system(0.0003);
      IntegratorConfig config;
      config.dt_initial = 0.001;
      config.epsilon = 1e-12;
      config.max_steps = 100000;
      IntegratorState<J> start;
      start.t = t0;
      for (std::size_t k = 0; k < 3; ++k) {
        start.position[k] = J::variable(x0[k], k);
        start.velocity[k] = J::variable(x0[k + 3], k + 3);
      }
      start.acceleration = *system.acceleration(start.position, start.velocity, t0);
      Integrator<J> integrator = *Integrator<J>::create(config, start.position, start.velocity);
      init_events(integrator, system, EventConfig{});
      const double t_end = t0 + 2.0 * (t_peri - t0);
      // The central pass ends at the close approach of the impact, as the
      // propagation's legs do; the other goes on through the body.
      IntegrateOptions options;
      if (q_km < 1.0) options.impact_end = IntegrateOptions::ImpactEnd::after_closest_approach;
      auto out = integrate(integrator, start, system, options, t_end);
      ASSERT_TRUE(out.has_value()) << out.error().message();
      const std::string label = "q = " + std::to_string(q_km) + " km, direction " + std::to_string(direction);
      ASSERT_EQ(out->close_approaches.size(), 1u) << label;
      const auto& ca = std::get<typed_events::CloseApproach<J>>(out->close_approaches[0].value);
      ASSERT_TRUE(ca.target_plane.has_value()) << label;
      EXPECT_TRUE(ca.below_surface) << label;
      // The crossing: on the surface (between the polar and the equatorial
      // radius), at the conic's epoch of that radius, with its speed.
      const double rc = norm(ca.relative_position);
      EXPECT_NEAR(rc, ca.distance, ca.distance * 1e-15);
      EXPECT_GE(rc, 6356.75 * kKm * (1.0 - 1e-12)) << label;
      EXPECT_LE(rc, 6378.137 * kKm * (1.0 + 1e-12)) << label;
      const double f_c = std::acosh((1.0 - rc / a) / e);
      EXPECT_NEAR(ca.t, t_peri - direction * (e * std::sinh(f_c) - f_c) / n, 1e-9) << label;
      EXPECT_NEAR(ca.relative_speed, std::sqrt(v_inf * v_inf + 2.0 * mu / rc), 1e-10 * v_inf) << label;
      // The conic's start lies above the surface, before the crossing.
      const Vec3d at{tavik::value_of(ca.nearer_state.position[0]), tavik::value_of(ca.nearer_state.position[1]),
                    tavik::value_of(ca.nearer_state.position[2])};
      EXPECT_GE(norm(at), 6356.75 * kKm) << label;
      EXPECT_LE(direction * (ca.nearer_state.t - ca.t), 0.0) << label;
      // The point: focused, at the conic's v_inf, B against the textbook.
      const auto& plane = *ca.target_plane;
      EXPECT_TRUE(plane.focused);
      EXPECT_NEAR(plane.v_inf, v_inf, 1e-10 * v_inf) << label;
      // v_inf^2 = v^2 - 2 mu / r is an integral of the point-mass motion:
      // read from the conic's squared distance and speed, its partials with
      // respect to the start are those of the start's own, (2 mu r / r^3,
      // 2 v), within the partials' error above.
      {
        const J energy = plane.speed2 - 2.0 * mu / tavik::sqrt(plane.distance2);
        EXPECT_NEAR(energy.value(), v_inf * v_inf, 1e-10 * v_inf * v_inf) << label;
        const double r3 = std::pow(std::hypot(x0[0], x0[1], x0[2]), 3.0);
        std::array<double, 6> want{};
        for (std::size_t j = 0; j < 6; ++j) want[j] = j < 3 ? 2.0 * mu * x0[j] / r3 : 2.0 * x0[j];
        for (std::size_t j = 0; j < 6; ++j) {
          const std::size_t block = j < 3 ? 0 : 3;
          const double size = std::max({std::fabs(want[block]), std::fabs(want[block + 1]), std::fabs(want[block + 2])});
          EXPECT_NEAR(energy.gradient(j), want[j], 5e-6 * size) << label << ", v_inf^2 partial " << j;
        }
        // The run starts inside the zone: its first pass carries the start
        // relative to the body, whose energy is the start's own to rounding,
        // partials included, and the conic's to the run's error.
        ASSERT_TRUE(plane.start.has_value()) << label;
        const auto square = [](const std::array<J, 3>& x) { return x[0] * x[0] + x[1] * x[1] + x[2] * x[2]; };
        const J start_energy = square((*plane.start)[1]) - 2.0 * mu / tavik::sqrt(square((*plane.start)[0]));
        EXPECT_NEAR(start_energy.value(), energy.value(), 1e-10 * v_inf * v_inf) << label;
        for (std::size_t j = 0; j < 6; ++j) {
          const std::size_t block = j < 3 ? 0 : 3;
          const double size = std::max({std::fabs(want[block]), std::fabs(want[block + 1]), std::fabs(want[block + 2])});
          EXPECT_NEAR(start_energy.gradient(j), want[j], 1e-12 * size) << label << ", start energy partial " << j;
        }
      }
      const auto b0 = textbook_b(x0, nullptr);
      const double b_size = q * std::sqrt(1.0 + 2.0 * mu / (q * v_inf * v_inf));
      EXPECT_NEAR(std::hypot(b0[0], b0[1]), b_size, 1e-9 * b_size) << label;
      for (std::size_t k = 0; k < 2; ++k)
        EXPECT_NEAR(plane.b[k].value(), b0[k], 1e-9 * 6378.137 * kKm) << label << ", coordinate " << k;
      // The axes stay those of the nominal S in the differences.
      Vec3d s_nominal{};
      {
        const Vec3d rr{x0[0], x0[1], x0[2]}, vv{x0[3], x0[4], x0[5]};
        const Vec3d h = plane_cross(rr, vv);
        Vec3d e_vec{};
        for (std::size_t k = 0; k < 3; ++k)
          e_vec[k] = ((dot(vv, vv) - mu / norm(rr)) * rr[k] - dot(rr, vv) * vv[k]) / mu;
        const double en = norm(e_vec);
        const double hn = norm(h);
        const Vec3d he = plane_cross(h, e_vec);
        for (std::size_t k = 0; k < 3; ++k)
          s_nominal[k] = e_vec[k] / (en * en) + std::sqrt(en * en - 1.0) / en * he[k] / (hn * en);
      }
      for (std::size_t k = 0; k < 2; ++k) {
        std::array<double, 6> fd{};
        for (std::size_t j = 0; j < 6; ++j) {
          const double step = j < 3 ? 1.0 * kKm : 1e-6 * v_inf;
          std::array<double, 6> hi = x0, lo = x0;
          hi[j] += step;
          lo[j] -= step;
          fd[j] = (textbook_b(hi, &s_nominal)[k] - textbook_b(lo, &s_nominal)[k]) / (2.0 * step);
        }
        for (std::size_t block = 0; block < 6; block += 3) {
          const double size = std::max({std::fabs(fd[block]), std::fabs(fd[block + 1]), std::fabs(fd[block + 2])});
          for (std::size_t j = block; j < block + 3; ++j)
            EXPECT_NEAR(plane.b[k].gradient(j), fd[j], 5e-6 * size) << label << ", B" << k << " partial " << j;
        }
      }
    }
}

// Which conic a close approach's target-plane point comes from, for a body
// whose field reaches out to a radius of 0.002 AU: on a straight relative
// path at constant speed u the point's v_inf^2 = u^2 - 2 mu / r names the
// distance r of the state it was read at, and |B| = |h| / v_inf. The way in's
// crossing of the radius, forward and backward, whatever the steps; the
// run's start when it starts inside the radius (the same for every step
// sequence and end); the nearer boundary without a field, and for a second
// minimum that follows the first without a way out in between.
TEST(CloseApproachZone, TargetPlaneConicOfAFieldsPasses) {
  constexpr double kFieldRadius = 0.002;
  const Line path{{0.0, 1e-4, 0.0}, {0.01, 0.0, 0.0}, 0.0};  // the minimum at t = 0, 1e-4 AU
  const double h = 1e-6;                                     // |rho x u|
  auto distance_at = [](const Line& line, double t) { return norm(line.at(t)); };
  struct Case {
    const char* name;
    double field_radius;
    std::vector<double> epochs;
    double read_at;  // the distance of the state the point is read at
  };
  const std::vector<Case> cases = {
      {"forward from outside", kFieldRadius, {-0.5, -0.3, -0.1, 0.05, 0.3}, kFieldRadius},
      {"forward from outside, other steps", kFieldRadius, {-0.5, -0.15, 0.02, 0.5}, kFieldRadius},
      {"backward from outside", kFieldRadius, {0.5, 0.25, 0.1, -0.05, -0.3}, kFieldRadius},
      {"forward from inside", kFieldRadius, {-0.1, -0.03, 0.02, 0.1}, distance_at(path, -0.1)},
      {"forward from inside, other steps and end", kFieldRadius, {-0.1, -0.06, 0.04, 0.6},
       distance_at(path, -0.1)},
      {"backward from inside", kFieldRadius, {0.15, 0.02, -0.04, -0.2}, distance_at(path, 0.15)},
      {"no field: the nearer boundary", 0.0, {-0.5, -0.3, -0.1, 0.05, 0.3}, distance_at(path, 0.05)},
  };
  const double mu = earth_body().gm;
  auto read_at = [mu](const typed_events::TargetPlanePoint<double>& point) {
    return 2.0 * mu / (0.01 * 0.01 - point.v_inf * point.v_inf);
  };
  for (const Case& c : cases) {
    EventBody body = earth_body(0.01);
    body.field_radius = c.field_radius;
    const CloseApproachZone<double> detector(body);
    const Track<double> track(path);
    auto state = detector.new_state();
    const auto events = events_of(track.run(detector, *state, c.epochs));
    const auto* ca = minimum_of(events);
    ASSERT_NE(ca, nullptr) << c.name;
    ASSERT_TRUE(ca->target_plane.has_value()) << c.name;
    EXPECT_NEAR(read_at(*ca->target_plane), c.read_at, 1e-8 * c.read_at) << c.name;
    EXPECT_NEAR(std::hypot(ca->target_plane->b[0], ca->target_plane->b[1]), h / ca->target_plane->v_inf,
                1e-12 * h / ca->target_plane->v_inf)
        << c.name;
  }

  // A second minimum within the radius: the body turns after the first (at
  // t = 0.05) and the object comes nearest again at t = 0.1, 1e-4 AU off.
  EventBody body = earth_body(0.01);
  body.field_radius = kFieldRadius;
  const CloseApproachZone<double> detector(body);
  Track<double> track(path);
  track.body_override = [](const Origin&, double t) -> std::optional<BodyState> {
    if (t < 0.05) return BodyState{};
    return BodyState{{0.02 * (t - 0.05), 0.0, 0.0}, {0.02, 0.0, 0.0}};
  };
  auto state = detector.new_state();
  const auto events = events_of(track.run(detector, *state, {-0.5, -0.1, 0.03, 0.05, 0.09, 0.2}));
  std::vector<const typed_events::CloseApproach<double>*> minima;
  for (const TypedEvent<double>& e : events)
    if (const auto* ca = std::get_if<typed_events::CloseApproach<double>>(&e.value)) minima.push_back(ca);
  ASSERT_EQ(minima.size(), 2u);
  EXPECT_NEAR(minima[1]->t, 0.1, 1e-12);
  ASSERT_TRUE(minima[0]->target_plane.has_value() && minima[1]->target_plane.has_value());
  EXPECT_NEAR(read_at(*minima[0]->target_plane), kFieldRadius, 1e-8 * kFieldRadius);
  EXPECT_NEAR(read_at(*minima[1]->target_plane), std::hypot(1e-4, 1e-4), 1e-8 * 1e-4);  // at t = 0.09
}

// How the Earth's J2 to J4 move the edge of the target disc: for passes at
// 2 and 7 km/s that graze the surface at several angles about their incoming
// direction, started 9 Earth radii out on their two-body conic, the record's
// series of the shift at each pass's angle against the shift a direct
// integration of that pass gives: its least distance with the zonal terms
// less the radius (the conic's periapsis), times -dB/dq = -(q + mu /
// v_inf^2) / B. Fourth-order Runge-Kutta steps of 0.25 s, the zonal
// acceleration written out here about a tilted pole; the series is a
// first-order theory in the field, good to a few metres of shifts of up to
// 9 km. Beside each pass, one that comes in along a direction turned by
// kTurn from it: a spread started in the body's well holds such passes
// (its states' asymptotes turn by degrees across it), and the record's
// series, turned by that direction's tilt towards its axes, gives their
// shift as well.
TEST(CloseApproachZone, TheFieldsShiftOfTheDiscsEdge) {
  using J = tavik::Jet2<6>;
  constexpr double kTurn = 0.02;
  constexpr double kKm = 1.0 / kAuKm;
  const double radius = 6378.137 * kKm;
  const std::array<double, 3> js = {0.0010826358, -2.532e-06, -1.6199e-06};  // J2, J3, J4
  const double field_mu = 398600.4415 * 86400.0 * 86400.0 * kKm * kKm * kKm;
  const Vec3d pole = {0.0, 0.3977771559319137, 0.9174820620691818};
  EventBody body = earth_body();
  body.field_radius = 10.4 * radius;
  HarmonicsAttachment field;
  field.kind = HarmonicsAttachment::Kind::FixedPole;
  field.pole = pole;
  field.field = std::make_shared<const GravityField>(
      "J2-J4", std::initializer_list<ZonalTerm>{{2, js[0]}, {3, js[1]}, {4, js[2]}}, 6378.137, 398600.4415);
  field.max_degree = 4;
  body.harmonics = field;
  const double mu = body.gm;
  // The point mass and the zonal terms, -grad of -mu/r sum_n J_n (R/r)^n P_n(z).
  const auto acceleration = [&](const Vec3d& d, bool zonal) {
    const double n = norm(d);
    Vec3d a{};
    for (std::size_t k = 0; k < 3; ++k) a[k] = -mu * d[k] / (n * n * n);
    if (!zonal) return a;
    const double z = dot(d, pole) / n;
    const std::array<std::array<double, 2>, 3> p = {
        std::array<double, 2>{1.5 * z * z - 0.5, 3.0 * z}, std::array<double, 2>{2.5 * z * z * z - 1.5 * z, 7.5 * z * z - 1.5},
        std::array<double, 2>{(35.0 * z * z * z * z - 30.0 * z * z + 3.0) / 8.0, (140.0 * z * z * z - 60.0 * z) / 8.0}};
    for (std::size_t i = 0; i < 3; ++i) {
      const double order = double(i + 2);
      const double scale = field_mu * js[i] * std::pow(radius, order);
      for (std::size_t k = 0; k < 3; ++k) {
        const double grad_z = pole[k] / n - z * d[k] / (n * n);
        a[k] -= scale * (p[i][1] * grad_z / std::pow(n, order + 1.0) - (order + 1.0) * p[i][0] * d[k] / std::pow(n, order + 3.0));
      }
    }
    return a;
  };
  using State = std::array<double, 6>;
  const auto rk4 = [&](State x, double dt, bool zonal) {
    const auto f = [&](const State& y) {
      const Vec3d a = acceleration({y[0], y[1], y[2]}, zonal);
      return State{y[3], y[4], y[5], a[0], a[1], a[2]};
    };
    const auto add = [](const State& y, const State& k, double h) {
      State out{};
      for (std::size_t i = 0; i < 6; ++i) out[i] = y[i] + h * k[i];
      return out;
    };
    const State k1 = f(x), k2 = f(add(x, k1, 0.5 * dt)), k3 = f(add(x, k2, 0.5 * dt)), k4 = f(add(x, k3, dt));
    for (std::size_t i = 0; i < 6; ++i) x[i] += dt / 6.0 * (k1[i] + 2.0 * k2[i] + 2.0 * k3[i] + k4[i]);
    return x;
  };
  const double dt = 0.25 / 86400.0;
  const Vec3d s_dir = [] {
    Vec3d v{0.6, -0.7, 0.38};
    const double n = norm(v);
    for (double& x : v) x /= n;
    return v;
  }();
  // The plane's axes about an incoming direction, as the record takes them.
  const auto plane_axes = [](const Vec3d& s) {
    Vec3d t = plane_cross(s, Vec3d{0.0, 0.0, 1.0});
    const double n = norm(t);
    for (double& x : t) x /= n;
    return std::array<Vec3d, 2>{t, plane_cross(s, t)};
  };
  const auto series_at = [](const typed_events::LimbSeries& series, double theta) {
    double out = series.mean;
    for (std::size_t m = 1; m <= typed_events::kLimbHarmonics; ++m)
      out += series.cos[m - 1] * std::cos(double(m) * theta) + series.sin[m - 1] * std::sin(double(m) * theta);
    return out;
  };
  // The grazing pass at `angle` about the incoming direction s, at
  // periapsis: p = cos(a) S + sin(a) B-hat, cos(a) = 1 / e; then back along
  // the two-body conic to 9 radii out.
  const auto grazing_start = [&](const Vec3d& s, double angle, double v_inf) {
    const std::array<Vec3d, 2> axes = plane_axes(s);
    const double e = 1.0 + radius * v_inf * v_inf / mu;
    const double ca = 1.0 / e, sa = std::sqrt(e * e - 1.0) / e;
    State x{};
    const double vp = std::sqrt(v_inf * v_inf + 2.0 * mu / radius);
    for (std::size_t k = 0; k < 3; ++k) {
      const double b_hat = std::cos(angle) * axes[0][k] + std::sin(angle) * axes[1][k];
      x[k] = radius * (ca * s[k] + sa * b_hat);
      x[3 + k] = vp * (sa * s[k] - ca * b_hat);
    }
    while (norm({x[0], x[1], x[2]}) < 9.0 * radius) x = rk4(x, -dt, false);
    return x;
  };
  // Forward with the zonal terms to the least distance (a parabola in r^2
  // through the three samples about the turn of r.v): the edge's shift.
  const auto integrated_shift = [&](State x, double v_inf, double b_graze) {
    std::array<double, 3> r2{};
    for (double rv = -1.0; rv < 0.0;) {
      x = rk4(x, dt, true);
      r2 = {r2[1], r2[2], dot({x[0], x[1], x[2]}, {x[0], x[1], x[2]})};
      rv = dot({x[0], x[1], x[2]}, {x[3], x[4], x[5]});
    }
    x = rk4(x, dt, true);
    r2 = {r2[1], r2[2], dot({x[0], x[1], x[2]}, {x[0], x[1], x[2]})};
    const double curve = r2[0] - 2.0 * r2[1] + r2[2];
    const double least = std::sqrt(r2[1] - (r2[2] - r2[0]) * (r2[2] - r2[0]) / (8.0 * curve));
    return -(least - radius) * (radius + mu / (v_inf * v_inf)) / b_graze;
  };
  double largest = 0.0, largest_turn = 0.0;
  for (const double v_kms : {2.0, 7.0})
    for (const double angle : {0.4, 1.9, 3.3, 5.0}) {
      const double v_inf = v_kms * 86400.0 * kKm;
      State x = grazing_start(s_dir, angle, v_inf);
      IntegratorState<J> start;
      start.t = 60000.0;
      for (std::size_t k = 0; k < 3; ++k) start.position[k] = J(x[k]), start.velocity[k] = J(x[3 + k]);
      const TypedEvent<J> event = passage_at_start(body, start, BodyState{});
      const auto& ca_event = std::get<typed_events::CloseApproach<J>>(event.value);
      ASSERT_TRUE(ca_event.target_plane && ca_event.target_plane->limb_shift) << v_kms << " " << angle;
      const auto& point = *ca_event.target_plane;
      const double b = std::hypot(point.b[0].value(), point.b[1].value());
      const double b_graze = radius * std::sqrt(1.0 + 2.0 * mu / (radius * v_inf * v_inf));
      ASSERT_NEAR(b, b_graze, 1e-6 * b_graze) << "the start lies on a grazing conic";
      const double theta = std::atan2(point.b[1].value(), point.b[0].value());
      const typed_events::LimbShift& shift = *point.limb_shift;
      const double series = series_at(shift, theta);
      const double want = integrated_shift(x, v_inf, b_graze);
      EXPECT_NEAR(series, want, 0.005 * kKm + 2e-3 * std::fabs(want))
          << v_kms << " km/s at " << angle << ": shift " << series / kKm << " km, integrated " << want / kKm << " km";
      largest = std::max(largest, std::fabs(want));
      // The pass at the same angle about a direction turned by kTurn, read
      // through this record: at its own B's angle in the record's plane, its
      // direction's tilt towards the record's axes.
      const std::array<Vec3d, 2> axes = plane_axes(s_dir);
      const double towards = 1.0 + angle;
      Vec3d turned{};
      for (std::size_t k = 0; k < 3; ++k)
        turned[k] = std::cos(kTurn) * s_dir[k] +
                    std::sin(kTurn) * (std::cos(towards) * axes[0][k] + std::sin(towards) * axes[1][k]);
      const std::array<Vec3d, 2> turned_axes = plane_axes(turned);
      Vec3d b_turned{};
      for (std::size_t k = 0; k < 3; ++k) b_turned[k] = std::cos(angle) * turned_axes[0][k] + std::sin(angle) * turned_axes[1][k];
      const double theta_turned = std::atan2(dot(b_turned, axes[1]), dot(b_turned, axes[0]));
      double read = series_at(shift, theta_turned);
      for (std::size_t m = 0; m < 2; ++m) read += dot(turned, axes[m]) * series_at(shift.per_turn[m], theta_turned);
      const double want_turned = integrated_shift(grazing_start(turned, angle, v_inf), v_inf, b_graze);
      EXPECT_NEAR(read, want_turned, 0.005 * kKm + 2e-3 * std::fabs(want_turned))
          << v_kms << " km/s at " << angle << ", turned: shift " << read / kKm << " km (unturned "
          << series_at(shift, theta_turned) / kKm << "), integrated " << want_turned / kKm << " km";
      largest_turn = std::max(largest_turn, std::fabs(want_turned - series_at(shift, theta_turned)));
    }
  EXPECT_GT(largest, 2.0 * kKm) << "the field moves the edge by kilometres";
  EXPECT_GT(largest_turn, 0.05 * kKm) << "the turn moves the edge by tens of metres";
}

TEST(CloseApproachZone, HyperbolicFlybyForward) { flyby<double>(1.0); }
TEST(CloseApproachZone, HyperbolicFlybyBackward) { flyby<double>(-1.0); }
TEST(CloseApproachZone, HyperbolicFlybyJets) { flyby<tavik::Jet1<6>>(1.0); }

}  // namespace
