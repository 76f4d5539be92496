// Captures and Jacobi diagnostics: captures and escapes in a dissipative mock
// integrated through the driver, with the one-time message when the primary's
// GM is missing; the capture radius rules; the Jacobi constant conserved in
// the circular restricted three-body problem and equal to its L1 and L2
// values at those points; the one-sigma uncertainty of first-order runs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "detector_mocks.hpp"
#include "detector_steps.hpp"
#include "integrators/driver_detail.hpp"
#include "vornalis/events/detectors/capture.hpp"
#include "vornalis/integrators/driver.hpp"

namespace {

using namespace vornalis;
using namespace vornalis::test_steps;

constexpr double kSunGm = 0.00029591220828411956;
constexpr double kEarthGm = 8.887692445125634e-10;
constexpr double kMoonGm = 1.0931894624024349e-11;

const char* const kMissingSunGm =
    "[dravenholt::events::Capture] Jacobi-constant diagnostics unavailable: force model is missing \u03bc for Sun "
    "(primary of Earth). Add it to enable C_J / C_J_L1 / C_J_L2 reporting on capture events.\n";

struct CaptureSeen {
  bool start;
  double t;
  double distance;
  double energy;
  double speed;
  std::optional<double> c_j, c_l1, c_l2;
  double state_t;
};

template <class T>
std::vector<CaptureSeen> captures(const std::vector<TypedEvent<T>>& events) {
  std::vector<CaptureSeen> out;
  for (const TypedEvent<T>& e : events) {
    if (const auto* s = std::get_if<typed_events::CaptureStart<T>>(&e.value))
      out.push_back({true, s->t, s->distance, s->two_body_energy, s->relative_speed, s->jacobi_constant,
                     s->jacobi_constant_l1, s->jacobi_constant_l2, s->state.t});
    if (const auto* x = std::get_if<typed_events::CaptureEnd<T>>(&e.value)) {
      out.push_back({false, x->t, x->distance, x->two_body_energy, x->relative_speed, x->jacobi_constant,
                     x->jacobi_constant_l1, x->jacobi_constant_l2, x->state.t});
      EXPECT_EQ(x->n_periapses, 0u);
    }
  }
  return out;
}

// An object falling towards the Earth on a slightly hyperbolic path, slowed by
// a drag for two days and then pushed by it: captured, then set free again.
// Without the Sun's GM every capture event lacks its Jacobi values and the
// message is written once per detector and run; with it, they are the
// constants at the event's state. The close-approach zone reports no entry on
// the capture step.
TEST(Capture, DissipativeCaptureAndEscape) {
  for (const bool with_sun_gm : {false, true}) {
    mock::CentralBody<double> system(0.01);
    system.drag = [](double t) { return t < 60002.0 ? 0.05 : -0.4; };
    system.sun = BodyState{{-0.98, -0.17, 0.0}, {0.003, -0.0169, 0.0}};
    if (with_sun_gm) system.sun_gm = kSunGm;
    const double r0 = 0.004;
    const double v0 = std::sqrt(2.0 * kEarthGm / r0) * 1.05;
    IntegratorState<double> start{60000.0, {r0, 0.0, 0.0}, {-v0 * 0.9, v0 * 0.3, v0 * 0.1}, {}};
    start.acceleration = *system.acceleration(start.position, start.velocity, start.t);
    IntegratorConfig config;
    config.dt_initial = 0.01;
    config.epsilon = 1e-11;
    config.max_steps = 100000;
    for (int run = 0; run < 2; ++run) {
      Integrator<double> integrator = *Integrator<double>::create(config, start.position, start.velocity);
      EventConfig events;
      events.capture_radius_mode = 0;  // 0.03 AU
      init_events(integrator, system, events);
      IntegrateOptions options;
      options.record_states = true;
      ::testing::internal::CaptureStderr();
      auto out = integrate(integrator, start, system, options, 60006.0);
      const std::string err = ::testing::internal::GetCapturedStderr();
      ASSERT_TRUE(out.has_value()) << out.error().message();
      EXPECT_EQ(err, with_sun_gm ? "" : kMissingSunGm);

      const auto got = captures(out->events);
      ASSERT_EQ(got.size(), 2u);
      EXPECT_TRUE(got[0].start);
      EXPECT_FALSE(got[1].start);
      for (const CaptureSeen& c : got) {
        EXPECT_EQ(c.state_t, c.t);
        const IntegratorState<double>* at = nullptr;
        for (const auto& s : *out->states)
          if (s.t == c.t) at = &s;
        ASSERT_NE(at, nullptr);
        const double d = norm(at->position);
        const double speed = norm(at->velocity);
        EXPECT_EQ(c.distance, d);
        EXPECT_EQ(c.speed, speed);
        EXPECT_EQ(c.energy, dot(at->velocity, at->velocity) / 2.0 - kEarthGm / d);
        EXPECT_EQ(c.start, c.energy < 0.0);
        if (!with_sun_gm) {
          EXPECT_FALSE(c.c_j || c.c_l1 || c.c_l2);
          continue;
        }
        const PairBody sun{system.sun->position, system.sun->velocity, kSunGm};
        const PairBody earth{{}, {}, kEarthGm};
        ASSERT_TRUE(c.c_j && c.c_l1 && c.c_l2);
        EXPECT_EQ(*c.c_j, jacobi_constant(at->position, at->velocity, sun, earth));
        EXPECT_EQ(*c.c_l1, jacobi_constants_l1_l2(sun, earth).l1);
        EXPECT_EQ(*c.c_l2, jacobi_constants_l1_l2(sun, earth).l2);
      }
      // The run starts inside the Earth's zone, whose entry comes at the end of
      // the second step unless a capture starts there.
      for (const TypedEvent<double>& e : out->events) {
        const auto* entry = std::get_if<typed_events::CloseApproachStart>(&e.value);
        EXPECT_TRUE(entry == nullptr || entry->t != got[0].t);
      }
    }
  }
}

// The capture radius by mode, bodies without a Hill radius, the first
// evaluation inside, leaving while bound, and the Moon's primary.
TEST(Capture, RadiusAndStateRules) {
  // gm 1, rho.v > 0: E = v^2/2 - 1/d with |v| = 1 is negative below d = 2 and
  // positive above.
  EventBody body = sphere_body(Origin::Earth, 0.1, 2.5, 1.0);
  body.has_hill_radius = true;
  body.hill_radius = 1.0;
  // The Sun has no state here: no Jacobi values.
  Track<double> out(Line{{1.0, 0.0, 0.0}, {1.0, 0.0, 0.0}, 0.0});  // distance 1 + t
  Track<double> in(Line{{4.0, 0.0, 0.0}, {-1.0, 0.0, 0.0}, 0.0});  // distance 4 - t
  out.unavailable = in.unavailable = {Origin::Sun};
  struct Case {
    const char* name;
    std::uint8_t mode;
    bool hill;
    const Track<double>* track;
    std::vector<double> epochs;
    std::vector<std::pair<bool, double>> expected;  // start?, epoch
  };
  const std::vector<Case> cases = {
      {"mode 0: three Hill radii", 0, true, &out, {0.0, 0.5, 1.5}, {{false, 1.5}}},
      {"mode 1: three tenths of a Hill radius", 1, true, &out, {0.0, 0.5, 1.5}, {}},
      {"mode 2: the zone radius", 2, true, &in, {0.0, 1.0, 1.6, 2.5}, {{true, 2.5}}},
      {"mode 0 without a Hill radius", 0, false, &out, {0.0, 0.5, 1.5}, {}},
      {"mode 1 without a Hill radius", 1, false, &in, {0.0, 1.0, 2.5}, {}},
      {"mode 7 without a Hill radius", 7, false, &in, {0.0, 1.0, 1.6, 2.5}, {{true, 2.5}}},
      {"the first evaluation inside only stores", 0, true, &out, {0.5, 1.5}, {}},
      // Leaving the radius (3) while bound closes nothing; coming back starts
      // a new history.
      {"leaving while bound", 2, true, &out, {0.0, 0.2, 1.8, 3.5}, {}},
  };
  for (const Case& c : cases) {
    EventBody b = body;
    b.has_hill_radius = c.hill;
    const Capture<double> detector(b, c.mode);
    auto state = detector.new_state();
    const auto got = captures(events_of(c.track->run(detector, *state, c.epochs)));
    ASSERT_EQ(got.size(), c.expected.size()) << c.name;
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start, c.expected[i].first) << c.name;
      EXPECT_EQ(got[i].t, c.expected[i].second) << c.name;
    }
  }
  {
    const Capture<double> detector(body, 2);
    auto state = detector.new_state();
    out.run(detector, *state, {0.0, 0.2, 1.8});
    EXPECT_TRUE(std::isnan(dynamic_cast<const CaptureState&>(*state).last_energy));
  }

  // The Moon's events carry the constants of the Earth-Moon pair; a missing
  // primary state leaves them out without a message.
  EventBody moon = sphere_body(Origin::Moon, 0.1, 2.5, 1.0);
  Track<double> track = in;
  track.bodies.push_back({Origin::Earth, Line{{-30.0, 0.0, 0.0}, {0.0, 0.1, 0.0}, 0.0}});
  track.gms = {{Origin::Earth, 80.0}};
  for (const bool earth_state : {true, false}) {
    if (!earth_state) track.unavailable = {Origin::Earth};
    const Capture<double> detector(moon, 2);
    auto state = detector.new_state();
    ::testing::internal::CaptureStderr();
    const auto got = captures(events_of(track.run(detector, *state, {0.0, 1.6, 2.5})));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(got.size(), 1u);
    if (!earth_state) {
      EXPECT_FALSE(got[0].c_j.has_value());
      continue;
    }
    const PairBody earth{track.bodies[0].line.at(2.5), track.bodies[0].line.v, 80.0};
    const PairBody secondary{{}, {}, 1.0};
    EXPECT_EQ(got[0].c_j, jacobi_constant(in.object.at(2.5), in.object.v, earth, secondary));
    EXPECT_EQ(got[0].c_l1, jacobi_constants_l1_l2(earth, secondary).l1);
  }
}

// In the circular restricted problem of the Sun and the Earth the Jacobi
// constant of an object integrated for 400 days, passing 1.5 Hill radii from
// the Earth, stays constant to 1e-10 relative (9e-16 measured). At rest in the rotating frame at L1 and L2 it equals the
// L1 and L2 constants.
TEST(JacobiConstant, ConservedAndEqualAtL1L2) {
  mock::RestrictedThreeBody<double> system;
  const PairBody sun0{system.state_of(false, 0.0).position, system.state_of(false, 0.0).velocity, kSunGm};
  const PairBody earth0{system.state_of(true, 0.0).position, system.state_of(true, 0.0).velocity, kEarthGm};
  // Just outside the Earth's orbit and a little ahead of it: the Earth
  // catches up and the object turns back in front of it.
  const double r0 = 1.01;
  const double th = 0.05;
  const double vc = std::sqrt(kSunGm / r0);
  IntegratorState<double> start{
      0.0, {r0 * std::cos(th), r0 * std::sin(th), 0.002}, {-vc * std::sin(th), vc * std::cos(th), 0.0}, {}};
  start.acceleration = *system.acceleration(start.position, start.velocity, 0.0);
  IntegratorConfig config;
  config.dt_initial = 0.5;
  config.epsilon = 1e-12;
  config.max_steps = 100000;
  Integrator<double> integrator = *Integrator<double>::create(config, start.position, start.velocity);
  IntegrateOptions options;
  options.record_states = true;
  auto out = integrate(integrator, start, system, options, 400.0);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  auto c_at = [&](const IntegratorState<double>& s) {
    const BodyState sun = system.state_of(false, s.t);
    const BodyState earth = system.state_of(true, s.t);
    return jacobi_constant(s.position, s.velocity, PairBody{sun.position, sun.velocity, kSunGm},
                           PairBody{earth.position, earth.velocity, kEarthGm});
  };
  const double c0 = c_at(start);
  double worst = 0.0;
  for (const IntegratorState<double>& s : *out->states) worst = std::fmax(worst, std::fabs(c_at(s) / c0 - 1.0));
  EXPECT_LT(worst, 1e-10);
  EXPECT_GT(out->states->size(), 20u);

  // At rest in the frame rotating with the pair: velocity n z x r about the
  // barycentre (the origin here).
  const CollinearJacobi points = jacobi_constants_l1_l2(sun0, earth0);
  const CollinearDistances g = collinear_lagrange_distances(kEarthGm / (kSunGm + kEarthGm));
  for (const auto& [x, expected] : {std::pair{earth0.position[0] - g.l1, points.l1},
                                    std::pair{earth0.position[0] + g.l2, points.l2}}) {
    const std::array<double, 3> r{x, 0.0, 0.0};
    const std::array<double, 3> v{0.0, system.n * x, 0.0};
    EXPECT_NEAR(jacobi_constant(r, v, sun0, earth0), expected, std::fabs(expected) * 1e-13);
  }
}

// The gradient of the Jacobi constant through first-order partials against
// central differences, and the sigma on the first matching record only.
TEST(JacobiConstant, SigmaOfFirstOrderRuns) {
  using J = tavik::Jet1<6>;
  mock::RestrictedThreeBody<J> system;
  const double t = 12.0;
  const BodyState sun = system.state_of(false, t);
  const BodyState earth = system.state_of(true, t);
  const PairBody primary{sun.position, sun.velocity, kSunGm};
  const PairBody secondary{earth.position, earth.velocity, kEarthGm};
  const std::array<double, 6> x{earth.position[0] + 0.004, earth.position[1] - 0.002, 0.001, -0.002, 0.017, 0.0003};
  // Partials: a made-up state-transition matrix.
  std::array<std::array<double, 6>, 6> phi{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) phi[i][j] = (i == j ? 1.5 : 0.0) + 0.1 * std::sin(1.0 + 3.0 * static_cast<double>(i) + 7.0 * static_cast<double>(j));
  IntegratorState<J> state;
  state.t = t;
  for (std::size_t i = 0; i < 6; ++i) {
    J c(x[i]);
    for (std::size_t j = 0; j < 6; ++j) c.gradient_data()[j] = phi[i][j];
    (i < 3 ? state.position[i] : state.velocity[i - 3]) = c;
  }
  const std::array<double, 6> g = jacobi_constant_gradient<6>(state.position, state.velocity, primary, secondary);
  // dC/dx_j = sum_i dC/ds_i phi_ij, the ds_i by central differences.
  std::array<double, 6> grad_s{};
  for (std::size_t i = 0; i < 6; ++i) {
    const double h = i < 3 ? 1e-6 : 1e-8;
    auto c_at = [&](double delta) {
      std::array<double, 6> s = x;
      s[i] += delta;
      return jacobi_constant({s[0], s[1], s[2]}, {s[3], s[4], s[5]}, primary, secondary);
    };
    grad_s[i] = (c_at(h) - c_at(-h)) / (2.0 * h);
  }
  for (std::size_t j = 0; j < 6; ++j) {
    double expected = 0.0;
    for (std::size_t i = 0; i < 6; ++i) expected += grad_s[i] * phi[i][j];
    EXPECT_NEAR(g[j], expected, 1e-6 * std::fabs(expected) + 1e-12) << j;
  }

  // P = diag(1e-8, ..., 1e-12) with one correlation.
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i) p[7 * i] = i < 3 ? 1e-8 : 1e-12;
  p[1] = p[6] = 5e-9;
  double form = 0.0;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) form += g[i] * p[6 * i + j] * g[j];

  typed_events::CaptureStart<J> start;
  start.t = t;
  start.body_origin = Origin::Earth;
  start.state = state;
  const std::vector<TypedEvent<J>> events = {TypedEvent<J>{typed_events::CentralPeriapse{}}, TypedEvent<J>{start}};
  auto capture_record = [](double mjd, const Origin& o, bool is_start) {
    if (is_start) {
      event_records::CaptureStart r;
      r.epoch = Epoch{mjd, TimeScale::TDB};
      r.body_origin = o;
      return EventRecord{r};
    }
    event_records::CaptureEnd r;
    r.epoch = Epoch{mjd, TimeScale::TDB};
    r.body_origin = o;
    return EventRecord{r};
  };
  auto sigma_of = [](const EventRecord& r) {
    if (const auto* s = std::get_if<event_records::CaptureStart>(&r.value)) return s->jacobi_constant_sigma;
    return std::get<event_records::CaptureEnd>(r.value).jacobi_constant_sigma;
  };
  const std::vector<EventRecord> before = {
      capture_record(t, Origin::Moon, true),           // another body
      capture_record(t + 2e-10, Origin::Earth, true),  // too far in time
      capture_record(t + 5e-11, Origin::Earth, false), // the first match, of either kind
      capture_record(t, Origin::Earth, true),          // a second match keeps its sigma absent
  };
  std::vector<EventRecord> records = before;
  capture_jacobi_diagnostics<6>(true, p, std::span<const TypedEvent<J>>(events), records, system);
  EXPECT_FALSE(sigma_of(records[0]).has_value());
  EXPECT_FALSE(sigma_of(records[1]).has_value());
  ASSERT_TRUE(sigma_of(records[2]).has_value());
  EXPECT_NEAR(*sigma_of(records[2]), std::sqrt(form), std::sqrt(form) * 1e-15);
  EXPECT_FALSE(sigma_of(records[3]).has_value());

  // Nothing without a covariance; nothing for a body the context lacks.
  records = before;
  capture_jacobi_diagnostics<6>(false, p, std::span<const TypedEvent<J>>(events), records, system);
  EXPECT_EQ(records, before);
  start.body_origin = Origin::Moon;
  const std::vector<TypedEvent<J>> moon = {TypedEvent<J>{start}};
  capture_jacobi_diagnostics<6>(true, p, std::span<const TypedEvent<J>>(moon), records, system);
  EXPECT_EQ(records, before);
}

// A context whose body states are relative to its current origin, as the
// engine's are.
template <class T>
struct OriginAwareThreeBody : mock::RestrictedThreeBody<T> {
  std::optional<BodyState> body_state_relative_to_origin(const Origin& o, double t) const {
    std::optional<BodyState> b = mock::RestrictedThreeBody<T>::body_state_relative_to_origin(o, t);
    if (!b || !this->current_origin) return b;
    const std::optional<BodyState> c = mock::RestrictedThreeBody<T>::body_state_relative_to_origin(*this->current_origin, t);
    if (!c) return std::nullopt;
    for (std::size_t k = 0; k < 3; ++k) {
      b->position[k] -= c->position[k];
      b->velocity[k] -= c->velocity[k];
    }
    return b;
  }
};

// A capture made while integrating about the Earth keeps its sigma when the
// run has switched back to the barycentre before the diagnostics run.
TEST(JacobiConstant, SigmaUsesTheOriginOfTheEventState) {
  using J = tavik::Jet1<6>;
  OriginAwareThreeBody<J> system;
  const double t = 12.0;
  const std::array<double, 6> x{0.004, -0.002, 0.001, -0.002, 0.0003, 0.0001};  // about the Earth
  IntegratorState<J> state;
  state.t = t;
  for (std::size_t i = 0; i < 6; ++i) (i < 3 ? state.position[i] : state.velocity[i - 3]) = J::variable(x[i], i);
  typed_events::CaptureStart<J> start;
  start.t = t;
  start.body_origin = Origin::Earth;
  start.state = state;
  start.integration_origin = Origin::Earth;
  const std::vector<TypedEvent<J>> events = {TypedEvent<J>{start}};
  std::array<double, 36> p{};
  for (std::size_t i = 0; i < 6; ++i) p[7 * i] = i < 3 ? 1e-8 : 1e-12;
  auto sigma_about = [&](std::optional<Origin> context_origin) {
    event_records::CaptureStart r;
    r.epoch = Epoch{t, TimeScale::TDB};
    r.body_origin = Origin::Earth;
    std::vector<EventRecord> records = {EventRecord{r}};
    system.current_origin = context_origin;
    capture_jacobi_diagnostics<6>(true, p, std::span<const TypedEvent<J>>(events), records, system);
    EXPECT_EQ(system.current_origin, context_origin);  // restored
    return std::get<event_records::CaptureStart>(records[0].value).jacobi_constant_sigma;
  };
  const std::optional<double> in_place = sigma_about(Origin::Earth);
  const std::optional<double> after_switch = sigma_about(std::nullopt);
  ASSERT_TRUE(in_place.has_value() && after_switch.has_value());
  EXPECT_EQ(*after_switch, *in_place);
}

}  // namespace
