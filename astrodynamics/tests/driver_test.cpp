// The integration driver on a mock solar system: limits and their order,
// spans, restarts, event storage and labels, recorded states and segments,
// origin switches with their trace, and failed switches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "integrators/driver_detail.hpp"
#include "mock_contexts.hpp"
#include "mock_solar_system.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/events/detectors/central_periapse.hpp"
#include "vornalis/events/detectors/close_approach_zone.hpp"
#include "vornalis/integrators/driver.hpp"

namespace {

using namespace vornalis;
using mock::same_bits;
using mock::SolarSystem;

template <class T>
Integrator<T> make_integrator(double dt_initial, std::uint64_t max_steps, double epsilon = 1e-10,
                              std::optional<double> dt_min = std::nullopt) {
  IntegratorConfig config;
  config.integrator = 0;
  config.dt_initial = dt_initial;
  config.dt_min = dt_min;
  config.epsilon = epsilon;
  config.max_steps = max_steps;
  const std::array<T, 3> r{T(1.5), T(0.0), T(0.0)};
  const std::array<T, 3> v{T(0.0), T(0.014), T(0.0)};
  return std::move(*Integrator<T>::create(config, r, v));
}

// A state relative to the context's origin, its acceleration from the context;
// for first-order jets the six components are the variables.
template <class T>
IntegratorState<T> state_at(SolarSystem<T>& system, double t, const std::array<double, 6>& s) {
  IntegratorState<T> out;
  out.t = t;
  for (std::size_t k = 0; k < 3; ++k) {
    if constexpr (std::is_same_v<T, double>) {
      out.position[k] = s[k];
      out.velocity[k] = s[k + 3];
    } else {
      out.position[k] = T::variable(s[k], k);
      out.velocity[k] = T::variable(s[k + 3], k + 3);
    }
  }
  out.acceleration = *system.acceleration(out.position, out.velocity, t);
  system.acceleration_calls = 0;
  return out;
}

// A heliocentric-distance 1.5 AU orbit far from the mock's planets.
constexpr std::array<double, 6> kOuterOrbit = {-1.2, 0.9, 0.05, -0.0085, -0.0095, 0.0004};
constexpr double kT0 = 60000.0;

template <class T>
bool same_state(const IntegratorState<T>& a, const IntegratorState<T>& b) {
  return same_bits(a.t, b.t) && same_bits(a.position, b.position) && same_bits(a.velocity, b.velocity) &&
         same_bits(a.acceleration, b.acceleration);
}

// What a test detector saw on one call.
struct Seen {
  double t0;
  double t1;
  double direction;
  double step_limit;
  std::optional<Origin> origin;
  std::size_t n_before;
  double segment_start;
  double segment_step;
};

struct RecorderState final : DetectorState {};

// Logs every call and answers as told (nothing by default).
template <class T>
class Recorder final : public EventDetector<T> {
 public:
  using Answer = std::function<DetectorOutcome<T>(const StepContext<T>&)>;
  explicit Recorder(std::vector<Seen>* log, Answer answer = {}) : log_(log), answer_(std::move(answer)) {}
  std::string_view name() const override { return "test::Recorder"; }
  EventTarget target() const override { return EventTarget{EventTarget::CurrentOrigin{}}; }
  DetectorOutcome<T> evaluate(const StepContext<T>& step, DetectorState& state) const override {
    detector_state_as<RecorderState>(state);
    log_->push_back(Seen{step.t0, step.t1, step.direction, step.step_limit, step.origin, step.step_events.size(),
                         step.segment.start_epoch(), step.segment.step()});
    if (answer_) return answer_(step);
    return DetectorOutcome<T>{typename DetectorOutcome<T>::NoEvent{}};
  }
  std::unique_ptr<DetectorState> new_state() const override { return std::make_unique<RecorderState>(); }
  std::type_index state_type_id() const override { return typeid(RecorderState); }

 private:
  std::vector<Seen>* log_;
  Answer answer_;
};

template <class T>
std::unique_ptr<EventDetector<T>> recorder(std::vector<Seen>* log, typename Recorder<T>::Answer answer = {}) {
  return std::make_unique<Recorder<T>>(log, std::move(answer));
}

// The object at 1e-16 days' distance from t_end takes no step: the start state
// comes back, with the registry built.
TEST(Driver, NoStepWithinOneFemtoDay) {
  for (const double offset : {0.0, 5e-16, -5e-16, 1e-15}) {
    SolarSystem<double> system;
    Integrator<double> integrator = make_integrator<double>(1.0, 100);
    const IntegratorState<double> start = state_at(system, 0.5, kOuterOrbit);
    IntegrateOptions options;
    options.record_states = true;
    options.collect_segments = true;
    auto out = integrate(integrator, start, system, options, 0.5 + offset);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->steps, 0u);
    EXPECT_TRUE(same_state(out->final_state, start));
    EXPECT_TRUE(out->events.empty());
    EXPECT_TRUE(out->close_approaches.empty());
    ASSERT_EQ(out->states->size(), 1u);
    EXPECT_TRUE(same_state(out->states->front(), start));
    EXPECT_TRUE(out->segments->empty());
    EXPECT_EQ(system.acceleration_calls, 0u);
    EXPECT_EQ(system.step_limit_calls, 0u);
    EXPECT_TRUE(integrator.registry_built);
    EXPECT_EQ(integrator.registry.size(), 20u);  // the central periapse and four body sets, the Sun's without capture
  }
}

// A span shorter than the first step is one step of exactly that span; going
// backward every detector sees direction -1, the step's epochs, the step floor
// of the attempt and the outcomes before it.
TEST(Driver, ShortBackwardSpanIsOneExactStep) {
  SolarSystem<double> system;
  system.step_limit = 0.37;
  Integrator<double> integrator = make_integrator<double>(1.0, 100);
  init_events(integrator, system, EventConfig{});
  std::vector<Seen> seen;
  integrator.registry.append(recorder<double>(&seen));
  const IntegratorState<double> start = state_at(system, kT0, kOuterOrbit);
  IntegrateOptions options;
  options.collect_segments = true;
  auto out = integrate(integrator, start, system, options, kT0 - 0.25);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->steps, 1u);
  EXPECT_EQ(out->final_state.t, kT0 - 0.25);
  ASSERT_EQ(out->segments->size(), 1u);
  EXPECT_EQ(out->segments->front().step(), -0.25);
  EXPECT_EQ(out->segments->front().start_epoch(), kT0);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].direction, -1.0);
  EXPECT_EQ(seen[0].t0, kT0);
  EXPECT_EQ(seen[0].t1, kT0 - 0.25);
  EXPECT_EQ(seen[0].step_limit, 0.37);
  EXPECT_EQ(seen[0].origin, std::nullopt);
  EXPECT_EQ(seen[0].n_before, 20u);  // the central periapse and the body sets
  EXPECT_EQ(seen[0].segment_step, -0.25);
}

// The driver attempts exactly the steps of the plain step loop (same proposals,
// same rejections, bitwise the same end state), asks for a fresh step floor
// before every attempt, and counts only accepted steps against max_steps.
TEST(Driver, AttemptsAreThoseOfThePlainStepLoop) {
  SolarSystem<double> reference_system;
  reference_system.encounter_divisor = std::numeric_limits<double>::infinity();
  Integrator<double> reference = make_integrator<double>(100.0, 1000, 1e-12);
  const IntegratorState<double> start = state_at(reference_system, kT0, kOuterOrbit);
  const mock::RunLog<double> log =
      mock::run_to(std::get<Gr15<double>>(reference.method), start, reference_system, kT0 + 400.0);
  ASSERT_FALSE(log.error.has_value());
  ASSERT_GT(log.rejected, 0u);
  const std::uint64_t accepted = log.accepted_dt.size();

  for (const std::uint64_t max_steps : {accepted, accepted - 1}) {
    SolarSystem<double> system;
    system.encounter_divisor = std::numeric_limits<double>::infinity();
    Integrator<double> integrator = make_integrator<double>(100.0, max_steps, 1e-12);
    auto out = integrate(integrator, start, system, IntegrateOptions{}, kT0 + 400.0);
    if (max_steps == accepted) {
      ASSERT_TRUE(out.has_value());
      EXPECT_EQ(out->steps, accepted);
      EXPECT_TRUE(same_state(out->final_state, log.final_state));
      EXPECT_EQ(system.step_limit_calls, accepted + log.rejected);
      EXPECT_EQ(out->force_evaluations, integrator.force_evaluations());
    } else {
      ASSERT_FALSE(out.has_value());
      const auto* e = std::get_if<IntegratorError::MaxStepsExceeded>(&out.error().value);
      ASSERT_NE(e, nullptr) << out.error().message();
      EXPECT_EQ(e->steps, max_steps);
      EXPECT_EQ(e->t_final, kT0 + 400.0);
      EXPECT_LT(e->t, kT0 + 400.0);
    }
  }
}

// Each call proposes the first step again and counts its own steps; the force
// evaluations are the integrator's running count.
TEST(Driver, EveryCallStartsWithTheFirstStep) {
  SolarSystem<double> system;
  Integrator<double> integrator = make_integrator<double>(0.5, 100);
  IntegrateOptions options;
  options.collect_segments = true;
  auto first = integrate(integrator, state_at(system, kT0, kOuterOrbit), system, options, kT0 + 30.0);
  ASSERT_TRUE(first.has_value());
  auto second = integrate(integrator, first->final_state, system, options, kT0 + 60.0);
  ASSERT_TRUE(second.has_value());
  for (const auto* out : {&*first, &*second}) {
    ASSERT_GT(out->segments->size(), 2u);
    EXPECT_EQ(out->segments->front().step(), 0.5);
    EXPECT_GT(out->segments->at(1).step(), 0.5);
    EXPECT_EQ(out->steps, out->segments->size());
  }
  EXPECT_GT(second->force_evaluations, first->force_evaluations);
  EXPECT_EQ(second->force_evaluations, integrator.force_evaluations());

  // A call lists at most max_segments segments, the first ones, whatever its
  // steps: a run with bounded dense output holds no more than its room.
  options.max_segments = 2;
  auto capped = integrate(integrator, second->final_state, system, options, kT0 + 90.0);
  ASSERT_TRUE(capped.has_value());
  EXPECT_GT(capped->steps, 2u);
  ASSERT_EQ(capped->segments->size(), 2u);
  EXPECT_EQ(capped->segments->front().step(), 0.5);
  options.max_segments = 0;
  auto none = integrate(integrator, capped->final_state, system, options, kT0 + 120.0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->segments->empty());
}

// States and segments: the start state and one state per accepted step, each
// segment joining two consecutive states and stamped with the origin in force.
TEST(Driver, RecordedStatesAndSegments) {
  SolarSystem<double> system;
  system.current_origin = Origin::Sun;
  Integrator<double> integrator = make_integrator<double>(0.5, 100);
  const IntegratorState<double> start =
      state_at(system, kT0, system.about_origin(kOuterOrbit, kT0));
  IntegrateOptions options;
  options.record_states = true;
  options.collect_segments = true;
  auto out = integrate(integrator, start, system, options, kT0 + 20.0);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_EQ(out->states->size(), out->steps + 1);
  ASSERT_EQ(out->segments->size(), out->steps);
  EXPECT_TRUE(same_state(out->states->front(), start));
  EXPECT_TRUE(same_state(out->states->back(), out->final_state));
  for (std::size_t i = 0; i < out->segments->size(); ++i) {
    const DenseSegment<double>& seg = out->segments->at(i);
    EXPECT_EQ(seg.origin(), Origin::Sun);
    EXPECT_EQ(seg.start_epoch(), out->states->at(i).t);
    EXPECT_EQ(seg.start_epoch() + seg.step(), out->states->at(i + 1).t);
    EXPECT_TRUE(same_bits(seg.position(0.0), out->states->at(i).position));
  }
}

// Events of one step in registry order, close approaches in their own list,
// every one stamped with the integrator's labels whatever the detector wrote.
TEST(Driver, EventsInRegistryOrderWithTheRunsLabels) {
  using T = double;
  using Outcome = DetectorOutcome<T>;
  for (const bool with_object_id : {true, false}) {
    SolarSystem<T> system;
    Integrator<T> integrator = make_integrator<T>(1.0, 100);
    integrator.set_labels("orbit-7", with_object_id ? std::optional<std::string>("2024 AB") : std::nullopt);
    integrator.registry_built = true;  // these detectors alone
    std::vector<Seen> seen;
    integrator.registry.append(recorder<T>(&seen, [](const StepContext<T>& step) {
      typed_events::CentralPeriapse p;
      p.orbit_id = "junk";
      p.object_id = "junk";
      p.t = step.t1;
      typed_events::CloseApproachStart s;
      s.t = step.t1;
      return Outcome{typename Outcome::Events{{TypedEvent<T>{p}, TypedEvent<T>{s}}}};
    }));
    integrator.registry.append(recorder<T>(&seen, [](const StepContext<T>& step) {
      typed_events::CloseApproach<T> ca;
      ca.t = step.t1;
      ca.object_id = "junk";
      return Outcome{typename Outcome::Event{TypedEvent<T>{ca}}};
    }));
    integrator.registry.append(recorder<T>(&seen, [](const StepContext<T>& step) {
      // Sees both earlier outcomes of this step.
      EXPECT_EQ(step.step_events.size(), 2u);
      EXPECT_TRUE(std::holds_alternative<typename Outcome::Events>(step.step_events[0].value));
      EXPECT_TRUE(std::holds_alternative<typename Outcome::Event>(step.step_events[1].value));
      typed_events::ShadowEntry e;
      e.t = step.t1;
      return Outcome{typename Outcome::Event{TypedEvent<T>{e}}};
    }));
    auto out = integrate(integrator, state_at(system, kT0, kOuterOrbit), system, IntegrateOptions{}, kT0 + 3.0);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->events.size(), 3 * out->steps);
    ASSERT_EQ(out->close_approaches.size(), out->steps);
    for (std::size_t i = 0; i < out->steps; ++i) {
      EXPECT_TRUE(std::holds_alternative<typed_events::CentralPeriapse>(out->events[3 * i].value));
      EXPECT_TRUE(std::holds_alternative<typed_events::CloseApproachStart>(out->events[3 * i + 1].value));
      EXPECT_TRUE(std::holds_alternative<typed_events::ShadowEntry>(out->events[3 * i + 2].value));
      EXPECT_TRUE(out->close_approaches[i].is_close_approach());
    }
    auto labels = [&](const TypedEvent<T>& e) {
      return std::visit([](const auto& v) { return std::make_pair(v.orbit_id, v.object_id); }, e.value);
    };
    const auto expected = std::make_pair(std::string("orbit-7"),
                                         with_object_id ? std::optional<std::string>("2024 AB") : std::nullopt);
    for (const auto& e : out->events) EXPECT_EQ(labels(e), expected);
    for (const auto& e : out->close_approaches) EXPECT_EQ(labels(e), expected);
  }
}

// The texts of the failures a call reports, from real runs.
TEST(Driver, ErrorTexts) {
  struct Case {
    const char* name;
    std::function<std::expected<IntegrationOutput<double>, IntegratorError>()> run;
    std::string text;  // exact, or a regular expression when it starts with '^'
  };
  auto run_with = [](std::function<void(SolarSystem<double>&)> edit, double dt_initial, std::uint64_t max_steps,
                     std::optional<double> dt_min, std::optional<double> wall, double t_end,
                     std::function<void(Integrator<double>&)> add = {}) {
    return [=]() {
      SolarSystem<double> system;
      system.encounter_divisor = std::numeric_limits<double>::infinity();
      Integrator<double> integrator = make_integrator<double>(dt_initial, max_steps, 1e-10, dt_min);
      const IntegratorState<double> start = state_at(system, kT0, kOuterOrbit);
      if (edit) edit(system);
      if (add) {
        integrator.registry_built = true;
        add(integrator);
      }
      IntegrateOptions options;
      options.wall_time_limit = wall;
      return integrate(integrator, start, system, options, t_end);
    };
  };
  auto nan = [](SolarSystem<double>& s) { s.nan_accelerations = true; };
  auto ends = [](SolarSystem<double>& s) { s.fail_from = kT0 + 3.0; };
  static std::vector<Seen> sink;
  auto switch_to = [](Origin o) {
    return [o](Integrator<double>& integrator) {
      integrator.registry.append(recorder<double>(&sink, [o](const StepContext<double>&) {
        return DetectorOutcome<double>{DetectorOutcome<double>::SwitchOrigin{o}};
      }));
    };
  };
  const std::vector<Case> cases = {
      {"no steps allowed", run_with({}, 1.0, 0, std::nullopt, std::nullopt, kT0 + 60.0),
       "Max steps exceeded: 0 steps, reached t=60000.000000, target t_final=60060.000000"},
      {"wall time before step count",
       run_with({}, 1.0, 0, std::nullopt, -1.0, kT0 + 60.0),
       R"(^Wall time exceeded: \d+\.\ds > -1\.0s limit after 0 steps, reached t=60000\.000000, target t_final=60060\.000000$)"},
      // A force that is not a number is named, whatever the step.
      {"force not a number, forward", run_with(nan, 1e-8, 100, 2.5e-9, std::nullopt, kT0 + 1.0),
       "Force model error: acceleration is not a finite number at t=60000.000000 from a finite state"},
      {"force not a number, backward", run_with(nan, 1e-8, 100, 2.5e-9, std::nullopt, kT0 - 1.0),
       "Force model error: acceleration is not a finite number at t=60000.000000 from a finite state"},
      // An ulp of the epoch is 7.3e-12 day here: a step of 1e-12 would move
      // the state and leave the epoch where it was.
      {"step the epoch cannot hold", run_with({}, 1e-12, 100, 1e-13, std::nullopt, kT0 + 1.0),
       "Step size too small: dt=1e-12 at t=60000.000000"},
      {"force model", run_with(ends, 1.0, 100, std::nullopt, std::nullopt, kT0 + 10.0),
       "^Force model error: ephemeris ends$"},
      {"switch to a body without a state", run_with({}, 1.0, 100, std::nullopt, std::nullopt, kT0 + 0.25,
                                                    switch_to(Origin::MarsBarycenter)),
       "Missing body state for NAIF id 4 at t=60000.250000 (MJD TDB) during origin-switch transform"},
  };
  for (const Case& c : cases) {
    auto out = c.run();
    ASSERT_FALSE(out.has_value()) << c.name;
    if (c.text.starts_with('^')) {
      EXPECT_TRUE(std::regex_match(out.error().message(), std::regex(c.text))) << c.name << ": " << out.error().message();
    } else {
      EXPECT_EQ(out.error().message(), c.text) << c.name;
    }
  }

  // The last step of a call, t_end - t0, is held by the epoch exactly,
  // however short: a call to the next double after the start ends there.
  SolarSystem<double> system;
  system.encounter_divisor = std::numeric_limits<double>::infinity();
  Integrator<double> integrator = make_integrator<double>(1.0, 100, 1e-10, 1e-13);
  const double next = std::nextafter(kT0, 2.0 * kT0);
  auto one_ulp = integrate(integrator, state_at(system, kT0, kOuterOrbit), system, IntegrateOptions{}, next);
  ASSERT_TRUE(one_ulp.has_value()) << one_ulp.error().message();
  EXPECT_EQ(one_ulp->final_state.t, next);
}

}  // namespace

namespace {

TEST(OriginSwitchTrace, LineForms) {
  struct Case {
    std::optional<Origin> current;
    Origin next;
    double t;
    const char* line;
  };
  const std::vector<Case> cases = {
      {std::nullopt, Origin::Earth, 60123.5, "[switch_origin] t = 60123.500000 MJD: SSB -> Earth\n"},
      {Origin::Earth, Origin::SolarSystemBarycenter, 60123.5,
       "[switch_origin] t = 60123.500000 MJD: Earth -> SolarSystemBarycenter\n"},
      {Origin::Earth, Origin::Moon, 60123.1234565, "[switch_origin] t = 60123.123456 MJD: Earth -> Moon\n"},
      {std::nullopt, Origin::asteroid(433), 51544.0, "[switch_origin] t = 51544.000000 MJD: SSB -> Asteroid(433)\n"},
      {Origin::JupiterBarycenter, Origin::SolarSystemBarycenter, 60000.0,
       "[switch_origin] t = 60000.000000 MJD: JupiterBarycenter -> SolarSystemBarycenter\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_switch_trace_line(c.current, c.next, c.t), c.line);
}

constexpr double kEncounter = 60100.0;

// A barycentric state 8 days before a pass 3e-4 AU from the mock Earth at
// 0.008 AU/day, found by integrating back from the pass about the Earth.
// NOTE: barycentric positions carry rounding of 1e-16 AU, a relative error of
// 3e-13 in the Earth's pull at this depth, which the GR15 error estimate (the
// seventh divided difference of the accelerations) amplifies far beyond a
// tolerance of 1e-9; without the encounter step floor the barycentric steps
// would shrink to the minimum step. About the Earth the pass is clean.
std::array<double, 6> encounter_start() {
  SolarSystem<double> system;
  system.current_origin = Origin::Earth;
  std::array<double, 6> s{};
  const mock::Kinematics e = system.kinematics(1, kEncounter);
  const double n = std::hypot(e.p[0], e.p[1]);
  const std::array<double, 3> radial = {e.p[0] / n, e.p[1] / n, 0.0};
  const std::array<double, 3> across = {-radial[1] * 0.6, radial[0] * 0.6, 0.8};
  for (std::size_t k = 0; k < 3; ++k) {
    s[k] = 3e-4 * radial[k];
    s[k + 3] = 0.008 * across[k];
  }
  Integrator<double> integrator = make_integrator<double>(0.01, 100000, 1e-9);
  auto back = integrate(integrator, state_at(system, kEncounter, s), system, IntegrateOptions{}, kEncounter - 8.0);
  EXPECT_TRUE(back.has_value()) << back.error().message();
  const IntegratorState<double>& f = back->final_state;
  const mock::Kinematics earth = system.kinematics(1, f.t);
  return {f.position[0] + earth.p[0], f.position[1] + earth.p[1], f.position[2] + earth.p[2],
          f.velocity[0] + earth.v[0], f.velocity[1] + earth.v[1], f.velocity[2] + earth.v[2]};
}

struct ScopedEnv {
  explicit ScopedEnv(const char* value) {
    if (value == nullptr) {
      unsetenv("SWITCH_TRACE");
    } else {
      setenv("SWITCH_TRACE", value, 1);
    }
  }
  ~ScopedEnv() { unsetenv("SWITCH_TRACE"); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
};

template <class T>
struct EncounterRun {
  std::expected<IntegrationOutput<T>, IntegratorError> out;
  std::optional<Origin> final_origin;
  std::array<T, 6> barycentric_end;
  std::string stderr_text;
  std::string stdout_text;
};

// The encounter over 16 days, forward or backward: with origin switching from
// a barycentric start (the event initialisation run `n_init` times), or
// without, about the Earth throughout.
template <class T>
EncounterRun<T> run_encounter(bool switching, int n_init, const char* trace, bool backward = false,
                              std::optional<Origin> fail_about = std::nullopt) {
  static const std::array<double, 6> barycentric_start = encounter_start();
  SolarSystem<T> system;
  Integrator<T> integrator = make_integrator<T>(1.0, 100000, 1e-9);
  integrator.set_labels("encounter", std::nullopt);
  EventConfig events;
  events.origin_switching = switching;
  events.hysteresis = 0.2;
  for (int i = 0; i < n_init; ++i) init_events(integrator, system, events);

  double t0 = kEncounter - 8.0;
  double t_end = kEncounter + 8.0;
  std::array<double, 6> start = barycentric_start;
  if (backward) {
    // From the far side, about the Earth, back through the pass.
    SolarSystem<double> helper;
    helper.current_origin = Origin::Earth;
    Integrator<double> forward = make_integrator<double>(1.0, 100000, 1e-9);
    const IntegratorState<double> f =
        integrate(forward, state_at(helper, t0, helper.about_origin(start, t0)), helper, IntegrateOptions{}, t_end)
            ->final_state;
    const mock::Kinematics earth = helper.kinematics(1, t_end);
    for (std::size_t k = 0; k < 3; ++k) {
      start[k] = f.position[k] + earth.p[k];
      start[k + 3] = f.velocity[k] + earth.v[k];
    }
    std::swap(t0, t_end);
  }
  const IntegratorState<T> s0 = state_at(system, t0, system.about_origin(start, t0));
  system.fail_about = fail_about;
  IntegrateOptions options;
  options.collect_segments = true;
  const ScopedEnv env(trace);
  testing::internal::CaptureStderr();
  testing::internal::CaptureStdout();
  EncounterRun<T> run{integrate(integrator, s0, system, options, t_end), system.current_origin, {}, {}, {}};
  run.stdout_text = testing::internal::GetCapturedStdout();
  run.stderr_text = testing::internal::GetCapturedStderr();
  if (run.out) {
    const IntegratorState<T>& f = run.out->final_state;
    const mock::Kinematics o = system.origin_kinematics(system.current_origin, f.t);
    for (std::size_t k = 0; k < 3; ++k) {
      run.barycentric_end[k] = f.position[k] + o.p[k];
      run.barycentric_end[k + 3] = f.velocity[k] + o.v[k];
    }
  }
  return run;
}

// The trace lines the switches of a run must have written: one per change of
// origin between consecutive segments, at the step end between them.
template <class T>
std::string expected_trace(const std::vector<DenseSegment<T>>& segments) {
  std::string text;
  for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
    if (segments[i].origin() == segments[i + 1].origin()) continue;
    text += "[switch_origin] t = " + format_fixed(segments[i].start_epoch() + segments[i].step(), 6) +
            " MJD: " + (segments[i].origin() ? segments[i].origin()->debug_text() : "SSB") + " -> " +
            segments[i + 1].origin().value_or(Origin::SolarSystemBarycenter).debug_text() + "\n";
  }
  return text;
}

template <class T>
class EncounterScalars : public ::testing::Test {};
using EncounterTypes = ::testing::Types<double, tavik::Jet1<6>>;
TYPED_TEST_SUITE(EncounterScalars, EncounterTypes);

// Through the pass the integration switches to the Earth and back, once each
// way, tracing each switch in one line on standard error and nothing on
// standard output, even with the event initialisation run twice; and it ends
// where the integration without switches ends. For jets the switch moves only
// value parts: the state-transition matrices agree as well.
TYPED_TEST(EncounterScalars, SwitchesOnceEachWayAndAgreesWithoutSwitching) {
  using T = TypeParam;
  for (const bool backward : {false, true}) {
    const EncounterRun<T> off = run_encounter<T>(false, 1, "1", backward);
    const EncounterRun<T> on = run_encounter<T>(true, 2, "1", backward);
    ASSERT_TRUE(off.out.has_value());
    ASSERT_TRUE(on.out.has_value()) << on.out.error().message();
    EXPECT_EQ(off.stderr_text, "");
    EXPECT_EQ(on.stdout_text, "");
    EXPECT_EQ(on.final_origin, std::nullopt);
    EXPECT_EQ(off.final_origin, std::nullopt);

    const std::vector<DenseSegment<T>>& segments = *on.out->segments;
    const std::string trace = expected_trace(segments);
    EXPECT_EQ(on.stderr_text, trace);
    const std::regex two_lines(
        R"(\[switch_origin\] t = 60\d{3}\.\d{6} MJD: SSB -> Earth\n)"
        R"(\[switch_origin\] t = 60\d{3}\.\d{6} MJD: Earth -> SolarSystemBarycenter\n)");
    EXPECT_TRUE(std::regex_match(on.stderr_text, two_lines)) << on.stderr_text;
    std::size_t about_earth = 0;
    for (const auto& seg : segments) about_earth += seg.origin() == Origin::Earth ? 1 : 0;
    EXPECT_GT(about_earth, 0u);

    // NOTE: the two runs take different steps; 1e-9 AU and 1e-9 AU/day bound
    // what the step control at epsilon 1e-9 leaves after a deep pass.
    for (std::size_t k = 0; k < 6; ++k) {
      EXPECT_NEAR(tavik::value_of(on.barycentric_end[k]), tavik::value_of(off.barycentric_end[k]), 1e-9)
          << "backward " << backward << " component " << k;
    }
    if constexpr (!std::is_same_v<T, double>) {
      double largest = 0.0;
      double worst = 0.0;
      for (std::size_t k = 0; k < 6; ++k) {
        for (std::size_t j = 0; j < 6; ++j) {
          largest = std::fmax(largest, std::fabs(off.barycentric_end[k].gradient(j)));
          worst = std::fmax(worst, std::fabs(on.barycentric_end[k].gradient(j) - off.barycentric_end[k].gradient(j)));
        }
      }
      // The partials ride on the steps that the values choose, without error
      // control of their own; a switch that touched them would differ at
      // order one.
      EXPECT_LT(worst, 1e-8 * largest) << "largest partial " << largest;
    }
  }
}

// The switch moves value parts only, recomputes the acceleration about the new
// origin and clears the step memory but not the evaluation count.
TEST(OriginSwitching, StateAndStepMemory) {
  using T = tavik::Jet1<6>;
  SolarSystem<T> system;
  Integrator<T> integrator = make_integrator<T>(0.5, 100);
  IntegratorState<T> state = state_at(system, kT0, kOuterOrbit);
  ASSERT_TRUE(integrate(integrator, state, system, IntegrateOptions{}, kT0 + 3.0).has_value());
  const std::uint64_t evaluations = integrator.force_evaluations();
  const IntegratorState<T> before = state;
  ASSERT_TRUE(switch_origin(state, system, integrator, Origin::Earth).has_value());
  EXPECT_EQ(system.current_origin, Origin::Earth);
  const mock::Kinematics earth = system.kinematics(1, kT0);
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(state.position[k].value(), before.position[k].value() - earth.p[k]);
    EXPECT_EQ(state.velocity[k].value(), before.velocity[k].value() - earth.v[k]);
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_EQ(state.position[k].gradient(j), before.position[k].gradient(j));
      EXPECT_EQ(state.velocity[k].gradient(j), before.velocity[k].gradient(j));
    }
  }
  const auto a = *system.acceleration(state.position, state.velocity, kT0);
  EXPECT_TRUE(same_bits(state.acceleration, a));
  const Gr15<T>& gr15 = std::get<Gr15<T>>(integrator.method);
  EXPECT_FALSE(gr15.memory.last_dense.has_value());
  EXPECT_EQ(gr15.memory.dt_last, 0.0);
  EXPECT_EQ(gr15.memory.h, 0.5);
  EXPECT_EQ(gr15.memory.err_last, 1.0);
  EXPECT_EQ(gr15.memory.b[3][1].value(), 0.0);
  EXPECT_EQ(gr15.memory.residual_x[0].value(), 0.0);
  EXPECT_EQ(gr15.memory.force_evaluations, evaluations);
  EXPECT_FALSE(last_step_segment(integrator).has_value());

  // Back to the barycentre: no origin.
  ASSERT_TRUE(switch_origin(state, system, integrator, Origin::SolarSystemBarycenter).has_value());
  EXPECT_EQ(system.current_origin, std::nullopt);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(state.position[k].value(), before.position[k].value(), 1e-15);

  // The DOP853 memory is cleared the same way.
  IntegratorConfig config;
  config.integrator = 1;
  config.dt_initial = 0.5;
  config.epsilon = 1e-9;
  config.max_steps = 10;
  Integrator<double> dop = *Integrator<double>::create(config, {1.5, 0.0, 0.0}, {0.0, 0.014, 0.0});
  Dop853<double>& d = std::get<Dop853<double>>(dop.method);
  d.memory.last_dense = DenseSegment<double>{Gr15Series<double>{}};
  d.memory.facold = 0.3;
  d.memory.h_last = 0.2;
  d.memory.force_evaluations = 7;
  reset_step_memory(dop);
  EXPECT_FALSE(d.memory.last_dense.has_value());
  EXPECT_EQ(d.memory.facold, 0.0);
  EXPECT_EQ(d.memory.h_last, 0.0);
  EXPECT_EQ(d.memory.force_evaluations, 7u);
}

TEST(OriginSwitching, TraceOnlyWhenTheVariableHasText) {
  for (const char* value : {static_cast<const char*>(nullptr), ""}) {
    const EncounterRun<double> run = run_encounter<double>(true, 1, value);
    ASSERT_TRUE(run.out.has_value());
    EXPECT_EQ(run.stderr_text, "");
    EXPECT_EQ(run.stdout_text, "");
    EXPECT_EQ(expected_trace(*run.out->segments).size() > 0, true);
  }
}

// A switch whose new origin gives no force fails the call and leaves the
// context about that origin; one to a body without a state leaves it as it
// was.
TEST(OriginSwitching, FailedSwitches) {
  const EncounterRun<double> run = run_encounter<double>(true, 1, nullptr, false, Origin::Earth);
  ASSERT_FALSE(run.out.has_value());
  EXPECT_EQ(run.out.error().message(), "Force model error: no field about origin");
  EXPECT_EQ(run.final_origin, Origin::Earth);

  SolarSystem<double> system;
  system.current_origin = Origin::Sun;
  Integrator<double> integrator = make_integrator<double>(1.0, 100);
  integrator.registry_built = true;
  std::vector<Seen> seen;
  integrator.registry.append(recorder<double>(&seen, [](const StepContext<double>&) {
    return DetectorOutcome<double>{DetectorOutcome<double>::SwitchOrigin{Origin::MarsBarycenter}};
  }));
  const IntegratorState<double> start = state_at(system, kT0, system.about_origin(kOuterOrbit, kT0));
  auto out = integrate(integrator, start, system, IntegrateOptions{}, kT0 + 5.0);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(std::holds_alternative<IntegratorError::MissingBodyState>(out.error().value));
  EXPECT_EQ(system.current_origin, Origin::Sun);
}

// A switch to the Earth at a step end just before the pass's minimum, which
// then falls in the first half of the first step about the Earth: the close
// approach is reported from that boundary, as the integration holds it after
// the switch, and its target-plane point is the conic's through the pass. The
// conic's impact parameter is r v / v_inf at the minimum (r and v the
// refined distance and speed there, v_inf^2 = v^2 - 2 mu / r): the tides of
// the Sun and the Moon (2 GM r / d^3, under 4e-7 AU/day^2 at 3e-4 AU from the
// Earth) over the 1.2e-4 day from the boundary to the minimum change the
// relative velocity by under 1e-8 of itself, where a state about the wrong
// origin puts the point an astronomical unit away.
TEST(OriginSwitching, ApproachJustAfterASwitchIsReadAboutTheNewOrigin) {
  SolarSystem<double> system;
  Integrator<double> integrator = make_integrator<double>(0.1, 100000, 5e-10);
  EventBody earth;
  for (const EventBody& b : system.event_bodies())
    if (b.body == Origin::Earth) earth = b;
  ASSERT_EQ(earth.body, Origin::Earth);
  integrator.registry.append(std::make_unique<CloseApproachZone<double>>(earth));
  std::optional<double> switched_at;
  std::vector<Seen> seen;
  integrator.registry.append(recorder<double>(&seen, [&](const StepContext<double>& step) {
    if (switched_at || step.t1 < kEncounter - 5e-4) return DetectorOutcome<double>::none();
    switched_at = step.t1;
    return DetectorOutcome<double>{DetectorOutcome<double>::SwitchOrigin{Origin::Earth}};
  }));
  integrator.registry_built = true;
  IntegrateOptions options;
  options.record_states = true;
  const double t0 = kEncounter - 8.0;
  auto out = integrate(integrator, state_at(system, t0, system.about_origin(encounter_start(), t0)), system, options,
                       kEncounter + 1.0);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ASSERT_TRUE(switched_at.has_value());
  ASSERT_EQ(out->close_approaches.size(), 1u);
  const auto& ca = std::get<typed_events::CloseApproach<double>>(out->close_approaches[0].value);
  // The case: the minimum lies after the switch, nearer to it than to the
  // first step's end.
  ASSERT_EQ(ca.nearer_state.t, *switched_at);
  ASSERT_GT(ca.t, *switched_at);

  const auto after_switch =
      std::find_if(out->states->begin(), out->states->end(), [&](const auto& s) { return s.t == *switched_at; });
  ASSERT_NE(after_switch, out->states->end());
  EXPECT_TRUE(same_bits(ca.nearer_state.position, after_switch->position));
  EXPECT_TRUE(same_bits(ca.nearer_state.velocity, after_switch->velocity));

  ASSERT_TRUE(ca.target_plane.has_value());
  const double r = ca.distance;
  const double v = ca.relative_speed;
  const double impact_parameter = r * v / std::sqrt(v * v - 2.0 * mock::kEarthGm / r);
  EXPECT_NEAR(std::hypot(ca.target_plane->b[0], ca.target_plane->b[1]), impact_parameter, 1e-8 * impact_parameter);
}

// About the Sun alone, an orbit of eccentricity 0.5 started at aphelion passes
// three perihelia in three periods: each reported at the end of the step that
// contains it, with the distance of that step end.
TEST(CentralPeriapseRun, OnePerPerihelion) {
  SolarSystem<double> system = SolarSystem<double>::sun_alone();
  const double a = 1.5;
  const double e = 0.5;
  const double gm = mock::kSunGm;
  const double period = 2.0 * M_PI * std::sqrt(a * a * a / gm);
  const std::array<double, 6> aphelion = {-a * (1.0 + e), 0.0, 0.0, 0.0, -std::sqrt(gm / a * (1.0 - e) / (1.0 + e)),
                                          0.0};
  Integrator<double> integrator = make_integrator<double>(10.0, 100000, 1e-9);
  init_events(integrator, system, EventConfig{});
  IntegrateOptions options;
  options.collect_segments = true;
  options.record_states = true;
  auto out = integrate(integrator, state_at(system, kT0, aphelion), system, options, kT0 + 3.0 * period);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& p = std::get<typed_events::CentralPeriapse>(out->events[i].value);
    const double t_peri = kT0 + (static_cast<double>(i) + 0.5) * period;
    std::size_t step = 0;
    while (!(out->segments->at(step).start_epoch() + out->segments->at(step).step() >= t_peri)) ++step;
    EXPECT_EQ(p.t, out->states->at(step + 1).t) << i;
    const auto& r = out->states->at(step + 1).position;
    EXPECT_EQ(p.distance, std::sqrt(r[0] * r[0] + r[1] * r[1] + r[2] * r[2]));
    EXPECT_EQ(p.orbit_id, "");
  }
}

}  // namespace
