// GR15 steps per second on two-body motion about the Sun (an e = 0.5 orbit at
// the default tolerance 1e-9), with plain numbers and with first- and
// second-order jets. Counters: force evaluations per accepted step, and heap
// allocations per step, which must stay 0.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <expected>
#include <new>
#include <optional>
#include <string>

#include "integrators/gauss_radau_15_detail.hpp"
#include "vornalis/integrators/gauss_radau_15.hpp"
#include "vornalis/integrators/integrator.hpp"
#include "two_body_steps.hpp"

namespace {

using namespace vornalis;

template <class T>
using Run = two_body_steps::Run<T, Gr15<T>>;

template <class T>
void BM_gr15_step(benchmark::State& bench) {
  Run<T> run;
  for (int i = 0; i < 100; ++i) run.step();  // past the first-step transient

  // Counted outside the timed loop, whose bookkeeping allocates on its own.
  const std::size_t allocations = g_allocations.load();
  const std::uint64_t evaluations = run.method.memory.force_evaluations;
  for (int i = 0; i < 1000; ++i) run.step();
  bench.counters["allocs_per_step"] = static_cast<double>(g_allocations.load() - allocations) / 1000.0;
  bench.counters["evals_per_step"] =
      static_cast<double>(run.method.memory.force_evaluations - evaluations) / 1000.0;

  for (auto _ : bench) {
    run.step();
    benchmark::DoNotOptimize(run.state);
  }
  bench.SetItemsProcessed(bench.iterations());
}

BENCHMARK(BM_gr15_step<double>)->Name("gr15_step/double");
BENCHMARK(BM_gr15_step<tavik::Jet1<6>>)->Name("gr15_step/jet1_6");
BENCHMARK(BM_gr15_step<tavik::Jet1<9>>)->Name("gr15_step/jet1_9");
BENCHMARK(BM_gr15_step<tavik::Jet2<6>>)->Name("gr15_step/jet2_6");

}  // namespace

BENCHMARK_MAIN();
