// The event registry of one accepted step on the real DE421 kernel (tier 1:
// the Sun, the planets and the Moon, eleven event bodies, 55 detectors and
// the central periapse): every entry evaluated on the step as the driver does
// it, for an object far from every body (1.3 AU from the Sun) and for one
// 0.01 AU from the Earth (inside its close-approach zone, no crossing). Steps
// without a crossing are the steady state; refinement runs only on a sign
// change. The kernel is found through VORNALIS_DE421, else in the project's
// Python environment.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "vornalis/integrators/driver.hpp"
#include "vornalis/integrators/propagation_context.hpp"

#include "de421_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB

using bench_world::de421_path;

std::shared_ptr<const DynamicalSystem> system() {
  static const std::shared_ptr<const DynamicalSystem> s = []() -> std::shared_ptr<const DynamicalSystem> {
    const auto path = de421_path();
    if (!path) return nullptr;
    static SpkCollection spk = [&] {
      auto loaded = SpkCollection::load(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
      return loaded ? std::move(*loaded) : SpkCollection{};
    }();
    GmTable gm;
    gm.gm_km3_s2 = {{10, 132712440041.94}, {199, 22031.87}, {299, 324858.59}, {399, 398600.44}, {301, 4902.80},
                    {4, 42828.38},         {5, 126712764.1},  {6, 37940584.8}, {7, 5794556.4},  {8, 6836527.1},
                    {9, 975.5}};
    auto built = build_dynamical_system(spk, gm, 1, Frame::EclipticJ2000, {}, nullptr);
    if (!built) return nullptr;
    return std::make_shared<const DynamicalSystem>(std::move(*built));
  }();
  return s;
}

void BM_registry_step(benchmark::State& state) {
  const auto sys = system();
  if (!sys) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return;
  }
  PropagationContext<double> ctx(sys);
  const auto earth = ctx.body_state_relative_to_origin(Origin::Earth, kStart);
  const auto sun = ctx.body_state_relative_to_origin(Origin::Sun, kStart);
  const bool near_earth = state.range(0) == 1;
  const BodyState& centre = near_earth ? *earth : *sun;
  const double d = near_earth ? 0.01 : 1.3;
  const double v = near_earth ? 0.0006 : 0.015;
  IntegratorState<double> start;
  start.t = kStart;
  start.position = {centre.position[0] + d, centre.position[1], centre.position[2] + 0.1 * d};
  start.velocity = {centre.velocity[0], centre.velocity[1] + v, centre.velocity[2]};
  start.acceleration = *ctx.acceleration(start.position, start.velocity, kStart);

  IntegratorConfig config;
  config.epsilon = 1e-9;
  config.max_steps = 1000;
  Integrator<double> integrator = std::move(*Integrator<double>::create(config, start.position, start.velocity));
  init_events(integrator, ctx, EventConfig{});
  IntegrateOptions options;
  options.collect_segments = true;
  options.record_states = true;
  auto out = integrate(integrator, start, ctx, options, kStart + 0.01);
  if (!out || out->segments->empty()) {
    state.SkipWithError("no step");
    return;
  }
  const DenseSegment<double>& segment = out->segments->back();
  const IntegratorState<double>& s0 = out->states->at(out->states->size() - 2);
  const IntegratorState<double>& s1 = out->states->back();

  auto body_state = [&ctx](const Origin& body, double t) { return ctx.body_state_relative_to_origin(body, t); };
  auto gm_of = [&ctx](const Origin& body) { return ctx.gm_of(body); };
  std::vector<DetectorOutcome<double>> outcomes;
  outcomes.reserve(integrator.registry.size());
  for (auto _ : state) {
    outcomes.clear();
    for (auto& entry : integrator.registry.entries) {
      const StepContext<double> step{ctx.origin(),  s0,     s1,    segment, BodyStateFn(body_state),
                                     GmFn(gm_of),   outcomes, s0.t, s1.t,    1.0,
                                     0.0};
      outcomes.push_back(entry.detector->evaluate(step, *entry.state));
    }
    benchmark::DoNotOptimize(outcomes.data());
  }
  state.counters["detectors"] = static_cast<double>(integrator.registry.size());
}

BENCHMARK(BM_registry_step)->Arg(0)->Arg(1)->ArgName("near_earth");

}  // namespace

BENCHMARK_MAIN();
