// How the batch scales with threads: 64 orbits of the Apollo family with
// varied elements over two years at the standard tier, on 1, 2, 4 and 8
// threads, checking that every thread count gives the same rows bit for bit,
// with each thread's CPU time (thread_times.hpp).
// This program has no allocation counter: counting every allocation in shared
// atomics makes the threads contend on them, which the library does not.
//
// The task-time run breaks the wall time down: the sum of the tasks' thread
// CPU time (against the one-thread sum it shows how much slower each thread
// runs while the others run), the mean time a worker waits after its last
// task for the batch's last one (the tail), and the time before the first
// task starts and after the last one ends.
#include <benchmark/benchmark.h>
#include <time.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <vector>

#include "kernel_world.hpp"
#include "thread_times.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB

using World = bench_world::PropagationWorld;
const World* world() { return bench_world::propagation_world(); }

Orbits batch(int n) {
  Orbits orbits;
  for (int k = 0; k < n; ++k) (void)orbits.push("N" + std::to_string(k), bench_world::apollo_elements(k));
  return orbits;
}

PropagationConfig settings(std::size_t threads) {
  PropagationConfig config;
  config.force_model = ForceModelTier::Standard;
  config.frame = Frame::EclipticJ2000;
  config.num_threads = threads;
  return config;
}

const std::vector<Epoch> kTargets = {Epoch{kStart + 365.25, TimeScale::TDB}, Epoch{kStart + 730.5, TimeScale::TDB}};

void BM_batch_of_64_two_years(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(64);
  static std::optional<CartesianStateBatch> reference;
  if (!reference) reference = propagate_batch(orbits, kTargets, w->system, settings(1))->states;
  const PropagationConfig config = settings(static_cast<std::size_t>(state.range(0)));
  const bench_threads::ThreadClock clock;
  for (auto _ : state) {
    auto r = propagate_batch(orbits, kTargets, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    if (r->states != *reference) return state.SkipWithError("rows differ from the one-thread run");
  }
  clock.report(state);
}

double now_ms(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) * 1e-6;
}

void BM_batch_of_64_task_times(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = batch(64);
  const std::size_t threads = static_cast<std::size_t>(state.range(0));
  const PropagationConfig config = settings(threads);
  struct Span {
    double cpu = 0.0, start = 0.0, end = 0.0;
  };
  std::vector<Span> spans(orbits.size());
  auto task = [&](const BatchInputs& inputs, std::size_t i) {
    const double cpu = now_ms(CLOCK_THREAD_CPUTIME_ID), start = now_ms(CLOCK_MONOTONIC);
    OrbitTaskResult r = propagate_orbit_task(inputs, i);
    spans[i] = Span{now_ms(CLOCK_THREAD_CPUTIME_ID) - cpu, start, now_ms(CLOCK_MONOTONIC)};
    return r;
  };
  double task_cpu = 0.0, tail = 0.0, before = 0.0, after = 0.0;
  std::vector<double> ends(spans.size());
  for (auto _ : state) {
    const double call = now_ms(CLOCK_MONOTONIC);
    auto r = propagate_batch(orbits, kTargets, w->system, config, OrbitTask(task));
    const double done = now_ms(CLOCK_MONOTONIC);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    double first = spans[0].start;
    for (std::size_t i = 0; i < spans.size(); ++i) {
      task_cpu += spans[i].cpu;
      first = std::min(first, spans[i].start);
      ends[i] = spans[i].end;
    }
    // The last task of each worker ends among the latest ends.
    std::sort(ends.begin(), ends.end(), std::greater<>());
    const std::size_t k = std::min(threads, ends.size());
    for (std::size_t j = 0; j < k; ++j) tail += (ends[0] - ends[j]) / static_cast<double>(k);
    before += first - call;
    after += done - ends[0];
  }
  const double runs = static_cast<double>(state.iterations());
  state.counters["task_cpu_ms"] = task_cpu / runs;
  state.counters["tail_ms"] = tail / runs;
  state.counters["before_ms"] = before / runs;
  state.counters["after_ms"] = after / runs;
}

BENCHMARK(BM_batch_of_64_two_years)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_batch_of_64_task_times)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
