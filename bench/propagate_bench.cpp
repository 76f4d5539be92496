// Propagation through the entry and the batch on the real DE421 kernel at the
// standard tier (the shared kernel world: DE421, a made-up asteroid kernel
// with the cost of real asteroid links, the built-in Earth zonal field):
// - the entry's fixed cost: one orbit, one target equal to its epoch, so that
//   nothing is integrated (option checks, force-model build, pool, assembly);
// - the pool's own overhead: 64 tasks that do nothing;
// - the Apollo orbit of driver_bench over ten years with 1 and with 120
//   monthly targets, beside the driver-only run of the same orbit in the same
//   process (the ratio is the propagation layer's overhead; the one-target
//   row equals the driver's bit for bit, so both take the same steps), with
//   the heap allocations of the call;
// - the same orbit with a covariance on first-order jets in 6, 9, 12 and 15
//   variables, on second-order jets in 6 and 9 and on third-order jets in 9,
//   beside the driver-only runs on six-variable jets, with and without the
//   diagnostics series, with the allocations per accepted step;
// - the same orbit at the basic tier on DE421 and the example GM file, as
//   the module's `_propagate` runs it, plain and with the transition matrix,
//   and the same on each lane path of the hot loops;
// - the assembly of 64 synthetic orbits x 1000 first-order rows, with its
//   peak heap memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <type_traits>
#include <vector>

#include "allocation_counter.hpp"
#include "core/vector_lanes.hpp"
#include "kernel_world.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/integrators/driver.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr double kSunGm = 0.00029591220828411956;  // AU^3/day^2
constexpr double kStart = 55000.0;                 // MJD TDB

using World = bench_world::PropagationWorld;
const World* world() { return bench_world::propagation_world(); }

OrbitState apollo(int k = 0) { return bench_world::apollo_elements(k); }

Orbits batch(int n) {
  Orbits orbits;
  for (int k = 0; k < n; ++k) (void)orbits.push("N" + std::to_string(k), apollo(k));
  return orbits;
}

PropagationConfig settings(std::size_t threads = 0) {
  PropagationConfig config;
  config.force_model = ForceModelTier::Standard;
  config.frame = Frame::EclipticJ2000;
  config.num_threads = threads;
  return config;
}

void BM_entry_fixed_cost(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(1);
  const std::vector<Epoch> epochs = {Epoch{kStart, TimeScale::TDB}};
  const PropagationConfig config = settings(1);
  for (auto _ : state) {
    auto r = propagate(orbits, epochs, *w->data, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

void BM_pool_of_64_empty_tasks(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(64);
  const std::vector<Epoch> epochs = {Epoch{kStart, TimeScale::TDB}};
  const PropagationConfig config = settings();
  auto task = [](const BatchInputs&, std::size_t) -> OrbitTaskResult { return OrbitPropagation{}; };
  for (auto _ : state) {
    auto r = propagate_batch(orbits, epochs, w->system, config, OrbitTask(task));
    benchmark::DoNotOptimize(r);
  }
}

// The driver alone, as driver_bench runs it: the reference of the ratio (on
// plain numbers for the plain propagation, on first-order jets in the six
// state variables for the first-order runs).
template <class T>
void BM_apollo_ten_years_driver_only(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const OrbitState s = apollo();
  auto cartesian = transform_state(s, Frame::EclipticJ2000, Origin::SolarSystemBarycenter, w->data->spk(),
                                   w->data->gm_table());
  IntegratorState<T> start;
  start.t = kStart;
  for (std::size_t k = 0; k < 3; ++k) {
    if constexpr (std::is_same_v<T, double>) {
      start.position[k] = cartesian->state.elements[k];
      start.velocity[k] = cartesian->state.elements[k + 3];
    } else {
      start.position[k] = T::variable(cartesian->state.elements[k], k);
      start.velocity[k] = T::variable(cartesian->state.elements[k + 3], k + 3);
    }
  }
  const PropagationContext<T> prototype(w->system);
  {
    PropagationContext<T> ctx = prototype;
    start.acceleration = *ctx.acceleration(start.position, start.velocity, kStart);
  }
  const IntegratorConfig config = integrator_config(settings());
  const EventConfig events = event_config(settings());
  for (auto _ : state) {
    PropagationContext<T> ctx = prototype;
    Integrator<T> integrator = std::move(*Integrator<T>::create(config, start.position, start.velocity));
    init_events(integrator, ctx, events);
    auto out = integrate(integrator, start, ctx, IntegrateOptions{}, kStart + 3652.5);
    if (!out) return state.SkipWithError(out.error().message().c_str());
    state.counters["steps"] = static_cast<double>(out->steps);
    state.counters["force_evaluations"] = static_cast<double>(out->force_evaluations);
    benchmark::DoNotOptimize(out->final_state);
  }
}

// The Apollo orbit with a covariance, on first-order jets in N variables:
// A1..A3 with their covariance from 9 variables on, one and two thrust
// corrections (smooth arcs of the first years) for 12 and 15.
Orbits first_order_batch(int n_vars) {
  Orbits orbits;
  OrbitState s = apollo();
  Covariance6 p{};
  for (std::size_t i = 0; i < 6; ++i) p[i * 7] = i < 3 ? 1e-14 : 1e-18;
  s.covariance = p;
  (void)orbits.push("F", s);
  if (n_vars >= 9) {
    NonGravModel model;
    model.a1 = 1e-9;
    model.a2 = -2e-10;
    model.a3 = 1e-11;
    model.covariance = std::array<double, 9>{1e-20, 0, 0, 0, 1e-21, 0, 0, 0, 1e-22};
    orbits.non_grav()[0] = model;
  }
  if (n_vars >= 12) {
    ThrustRecord thrust;
    for (int k = 0; k < (n_vars - 9) / 3; ++k) {
      ThrustArc arc;
      arc.start = kStart + 100.0 + 400.0 * k;
      arc.end = arc.start + 60.0;
      arc.thrust = 0.05;
      arc.mass = 800.0;
      arc.sharpness = 0.5;
      thrust.arcs.push_back(arc);
      thrust.corrections.push_back(
          ThrustCorrection{{1e-7, -2e-8, 3e-8}, std::array<double, 9>{1e-16, 0, 0, 0, 1e-16, 0, 0, 0, 1e-16}});
    }
    orbits.thrust()[0] = thrust;
  }
  return orbits;
}

// The first-order propagation of that orbit over ten years to one target.
// Arg 0: the run alone; arg 1: with the sensitivity and Lyapunov series (every
// recorded state sampled). Counters: the accepted steps (the kept dense
// segments of an unthinned run), the heap allocations of the call, and the
// allocations per accepted step: the difference of the ten-year and the
// five-year calls over the difference of their steps (what the call costs
// once cancels).
void ten_years_with_covariance(benchmark::State& state, const Orbits& orbits, const UncertaintyMethod& method,
                               IntegratorKind integrator = IntegratorKind::GR15) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const std::vector<Epoch> epochs = {Epoch{kStart + 3652.5, TimeScale::TDB}};
  PropagationConfig config = settings(1);
  config.uncertainty_method = method;
  config.integrator = integrator;
  config.diagnostics.sensitivity = config.diagnostics.lyapunov = state.range(0) == 1;
  config.diagnostics.nonlinearity = state.range(0) == 1 && method.tag() == UncertaintyMethod::Tag::SecondOrder;
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    auto r = propagate_batch(orbits, epochs, w->system, config);
    allocations = g_allocations.load() - before;
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
  // Steps and allocations of a call to `end`.
  const auto measure = [&](double end) -> std::optional<std::pair<double, double>> {
    const std::vector<Epoch> target = {Epoch{end, TimeScale::TDB}};
    const std::size_t before = g_allocations.load();
    if (!propagate_batch(orbits, target, w->system, config)) return std::nullopt;
    const double allocs = static_cast<double>(g_allocations.load() - before);
    PropagationConfig counted = config;
    counted.cache_integrator_steps = true;
    counted.max_dense_steps = 100000000;
    auto r = propagate_batch(orbits, target, w->system, counted);
    if (!r || !r->dense) return std::nullopt;
    return std::pair{static_cast<double>(r->dense->trajectory.segments.size()), allocs};
  };
  const auto full = measure(kStart + 3652.5);
  const auto half = measure(kStart + 1826.25);
  if (!full || !half) return state.SkipWithError("no dense output to count the steps");
  state.counters["steps"] = full->first;
  state.counters["allocs"] = static_cast<double>(allocations);
  state.counters["allocs_per_step"] = (full->second - half->second) / (full->first - half->first);
}

template <int N>
void BM_apollo_ten_years_first_order(benchmark::State& state) {
  ten_years_with_covariance(state, first_order_batch(N), UncertaintyMethod{UncertaintyMethod::FirstOrder{}});
}

// The second-order run in 6 variables by DOP853 (first-order jets always run
// GR15), whose accepted steps each leave a dense segment of 13 stage pairs.
void BM_apollo_ten_years_second_order_6_dop853(benchmark::State& state) {
  ten_years_with_covariance(state, first_order_batch(6), UncertaintyMethod{UncertaintyMethod::SecondOrder{}},
                            IntegratorKind::DOP853);
}

// The same orbit on second-order jets in 6 and 9 variables and third-order
// jets in 6 and 9 (A1..A3 with their covariance): `Jet2<6>`, `Jet2<9>`,
// `Jet3<6>`, `Jet3<9>`.
// Arg 1 adds the diagnostics series (with the nonlinearity index on `Jet2<6>`).
void BM_apollo_ten_years_second_order_6(benchmark::State& state) {
  ten_years_with_covariance(state, first_order_batch(6), UncertaintyMethod{UncertaintyMethod::SecondOrder{}});
}
void BM_apollo_ten_years_second_order_9(benchmark::State& state) {
  ten_years_with_covariance(state, first_order_batch(9), UncertaintyMethod{UncertaintyMethod::SecondOrder{}});
}
void BM_apollo_ten_years_third_order_6(benchmark::State& state) {
  ten_years_with_covariance(state, first_order_batch(6), UncertaintyMethod{UncertaintyMethod::ThirdOrder{}});
}
void BM_apollo_ten_years_third_order_9(benchmark::State& state) {
  ten_years_with_covariance(state, first_order_batch(9), UncertaintyMethod{UncertaintyMethod::ThirdOrder{}});
}

void BM_apollo_ten_years_propagate(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(1);
  std::vector<Epoch> epochs;
  const auto n_targets = static_cast<int>(state.range(0));
  for (int k = 1; k <= n_targets; ++k) epochs.push_back(Epoch{kStart + 3652.5 * k / n_targets, TimeScale::TDB});
  const PropagationConfig config = settings(1);
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    auto r = propagate_batch(orbits, epochs, w->system, config);
    allocations = g_allocations.load() - before;
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
  state.counters["allocs"] = static_cast<double>(allocations);
}

// The context a user builds from two files (DE421 and
// examples/data/gm_planets.tpc); none without the kernel. The lane path in
// force when it is made is the one its point-mass lanes keep.
std::unique_ptr<EphemerisData> basic_tier_data() {
  const auto path = bench_world::de421_path();
  if (!path) return nullptr;
  auto loaded = EphemerisData::from_files(*path, std::string(VORNALIS_SOURCE_DIR) + "/examples/data/gm_planets.tpc");
  return loaded ? std::make_unique<EphemerisData>(std::move(*loaded)) : nullptr;
}

// The Apollo orbit at the basic tier on that context, ten years to one target
// at epsilon 1e-9, in the frame code 0 of the C settings, plain or with the
// state transition matrix.
void run_apollo_basic_tier(benchmark::State& state, const EphemerisData* data, bool compute_stm) {
  if (data == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  Orbits orbits;
  (void)orbits.push("A", apollo());
  const std::vector<Epoch> epochs = {Epoch{kStart + 3652.5, TimeScale::TDB}};
  PropagationConfig config = settings(1);
  config.force_model = ForceModelTier::Basic;
  config.frame = Frame::ICRF;
  config.epsilon = 1e-9;
  config.compute_stm = compute_stm;
  for (auto _ : state) {
    auto r = propagate(orbits, epochs, *data, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

// Arg 0 plain, arg 1 with the state transition matrix.
void BM_apollo_ten_years_basic_tier(benchmark::State& state) {
  static const std::unique_ptr<EphemerisData> data = basic_tier_data();
  run_apollo_basic_tier(state, data.get(), state.range(0) == 1);
}

// The same on each lane path of the hot loops (the first arg as above; the
// second 0 the scalar path, 1 SSE2 pairs, 2 AVX fours), the context made on
// that path; a path this processor does not run is skipped. Every path gives
// the same bits; this shows what each costs.
void BM_apollo_ten_years_basic_tier_on_lane_path(benchmark::State& state) {
  const auto path = static_cast<LanePath>(state.range(1));
  if (static_cast<int>(path) > static_cast<int>(widest_lane_path()))
    return state.SkipWithError("this processor does not run that lane path");
  const LanePath saved = lane_path;
  lane_path = path;
  const std::unique_ptr<EphemerisData> data = basic_tier_data();
  run_apollo_basic_tier(state, data.get(), state.range(0) == 1);
  lane_path = saved;
}

// A bound orbit 0.0099 AU from the Sun whose perihelion lies at a hundredth
// of its radius: it reaches the surface 0.0535 day after its start.
// (Keplerian, at aphelion, as the batch's other orbits are.)
OrbitState sun_diver() {
  const double q = 0.01 * 695700.0 / 149597870.7, r0 = 0.0099;
  OrbitState s = apollo();
  s.elements = {0.5 * (r0 + q), (r0 - q) / (r0 + q), 0.0, 0.0, 0.0, M_PI};
  return s;
}

// A year of monthly rows on one thread for: 8 Apollo orbits (0), the same
// with the Sun diver among them (1), and the diver alone up to 0.001 day
// before it reaches the Sun's surface (2). With the integration ending at the
// impact, (1) costs (0) plus about (2).
void BM_batch_with_a_sun_diver(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const auto which = state.range(0);
  Orbits orbits = which == 2 ? Orbits{} : batch(8);
  if (which != 0)
    if (auto pushed = orbits.push("diver", sun_diver()); !pushed)
      return state.SkipWithError(pushed.error().message().c_str());
  std::vector<Epoch> epochs;
  if (which == 2) {
    epochs.push_back(Epoch{kStart + 0.0525, TimeScale::TDB});
  } else {
    for (int k = 1; k <= 12; ++k) epochs.push_back(Epoch{kStart + 30.4375 * k, TimeScale::TDB});
  }
  const PropagationConfig config = settings(1);
  for (auto _ : state) {
    auto r = propagate_batch(orbits, epochs, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r->states);
  }
}

// The assembly alone: 64 orbits x 1000 epochs of first-order rows (an STM
// each, every other tensor absent), built synthetically; the per-orbit lists
// are moved in. Reports the bytes a row costs in the result's series.
void BM_assembly_64_orbits_1000_epochs(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const std::size_t n_orbits = 64, n_epochs = 1000;
  const Orbits orbits = batch(static_cast<int>(n_orbits));
  std::vector<double> epochs(n_epochs);
  for (std::size_t k = 0; k < n_epochs; ++k) epochs[k] = kStart + static_cast<double>(k);
  const PropagationConfig config = settings();
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t live_at_start = g_live_bytes.load();
    std::vector<OrbitPropagation> results(n_orbits);
    for (std::size_t i = 0; i < n_orbits; ++i) {
      OrbitPropagation& o = results[i];
      o.rows.reserve(n_epochs);
      o.series.reserve(n_epochs);
      for (std::size_t k = 0; k < n_epochs; ++k) {
        PropagatedRow row;
        row.orbit_id = std::string(orbits.ids()[i]);
        row.state.epoch = Epoch{epochs[k], TimeScale::TDB};
        row.covariance.emplace();
        o.rows.push_back(std::move(row));
        push_placeholder_row(o.series, epochs[k]);
        o.series.stms.back()[0] = 1.0;
      }
      o.resolved_kinds.assign(n_epochs, ResolvedKind::Linear);
    }
    const std::size_t before = g_allocations.load();
    const std::size_t live_inputs = g_live_bytes.load();
    reset_peak_bytes();
    state.ResumeTiming();
    auto r = assemble_propagation_result(std::move(results), epochs, orbits, *w->system, config);
    state.PauseTiming();
    state.counters["allocs"] = static_cast<double>(g_allocations.load() - before);
    // The per-orbit inputs, and the heap's high-water mark during the
    // assembly above what the inputs already held (the lists are moved).
    state.counters["inputs_MB"] = static_cast<double>(live_inputs - live_at_start) / 1e6;
    state.counters["peak_above_inputs_MB"] = static_cast<double>(g_peak_bytes.load() - live_inputs) / 1e6;
    state.counters["result_MB"] = static_cast<double>(g_live_bytes.load() - live_at_start) / 1e6;
    if (!r) return state.SkipWithError(r.error().message().c_str());
    const std::size_t rows = r->states.size();
    const double series_bytes =
        static_cast<double>(sizeof(double) + sizeof(Stm) + sizeof(OptionalBox<WideStm>) + sizeof(OptionalBox<Stt>) +
                            sizeof(OptionalBox<SttWide>) + sizeof(OptionalBox<Stt3>) + sizeof(OptionalBox<Stt3Wide>));
    state.counters["series_bytes_per_row"] = series_bytes;
    state.counters["rows"] = static_cast<double>(rows);
    state.counters["tables"] = static_cast<double>(r->sensitivity.size());
    benchmark::DoNotOptimize(r);
    state.ResumeTiming();
  }
}

BENCHMARK(BM_entry_fixed_cost)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_pool_of_64_empty_tasks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_apollo_ten_years_driver_only<double>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_driver_only<tavik::Jet1<6>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_first_order<6>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_first_order<9>)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_first_order<12>)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_first_order<15>)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_driver_only<tavik::Jet2<6>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_second_order_6)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_second_order_6_dop853)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_second_order_9)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_driver_only<tavik::Jet3<6>>)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_third_order_6)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_third_order_9)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_propagate)->Arg(1)->Arg(120)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_basic_tier)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_apollo_ten_years_basic_tier_on_lane_path)
    ->ArgsProduct({{0, 1}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_batch_with_a_sun_diver)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_assembly_64_orbits_1000_epochs)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
