// The retained-covariance exports over one orbit of 1,000 linear grid epochs:
// the series export against 1,000 calls of the single export and against the
// core's evaluations alone (what the exports add is the state-grid check and
// the record).
#include <benchmark/benchmark.h>

#include <memory>
#include <random>

#include "propagation/retained_result.hpp"
#include "vornalis/uncertainty/uncertainty_handle.hpp"

namespace {

using namespace vornalis;

constexpr std::size_t kEpochs = 1000;

// Built on the first call and shared by the three benchmarks, so they all evaluate the same chain.
// Nothing releases the retained result; it stays for the life of the process.
const VornalisPropagationResult& record() {
  static const VornalisPropagationResult r = [] {
    auto retained = std::make_unique<capi::RetainedResult>();
    PropagationResult& result = retained->result;
    std::mt19937_64 rng(5);
    std::normal_distribution<double> normal;
    SensitivityTables chain;
    Covariance6 p0{};
    // Steps of 7 walk the diagonal of a flat 6x6 matrix (0, 7, up to 35), giving variances from
    // 1e-10 to 6e-10 and no correlations.
    for (int i = 0; i < 6; ++i) p0[7 * i] = 1e-10 * (i + 1);
    chain.initial_covariance = p0;
    for (std::size_t k = 0; k < kEpochs; ++k) {
      const double t = 60000.0 + static_cast<double>(k);
      Stm phi;
      // Random entries from a fixed seed, not a propagated transition matrix: each run repeats the
      // same numbers without needing a kernel.
      for (double& x : phi) x = normal(rng);
      chain.epochs.push_back(t);
      chain.stms.push_back(phi);
      // Empty entries keep these tables as long as the epochs, so index k is valid in each; a
      // Linear epoch carries only its matrix phi.
      chain.stms_wide.emplace_back();
      chain.stts.emplace_back();
      chain.stts_wide.emplace_back();
      chain.stts3.emplace_back();
      chain.stts3_wide.emplace_back();
      chain.resolved.push_back(ResolvedKind::Linear);
      // The state row takes the same t as the chain entry, so the two grids agree row by row.
      CartesianState<double> s;
      s.epoch = Epoch{t, TimeScale::TDB};
      result.states.orbit_ids.push_back("orbit_0");
      result.states.object_ids.emplace_back();
      result.states.coordinates.push_back(s);
      result.states.covariances.emplace_back();
    }
    result.sensitivity.push_back(std::move(chain));
    result.mixtures.emplace_back();
    result.orbit_chains.push_back(OrbitChainSlice{0, 0, kEpochs});
    // Must be set before the move below, which leaves this pointer null.
    retained->n_epochs = kEpochs;
    VornalisPropagationResult out{};
    out.retained = capi::retain(std::move(retained));
    return out;
  }();
  return r;
}

void BM_Series1000(benchmark::State& state) {
  const VornalisPropagationResult& r = record();
  for (auto _ : state) {
    VornalisTaggedCovarianceSeries* series = nullptr;
    benchmark::DoNotOptimize(vornalis_propagation_covariance_series_cartesian(&r, 0, &series));
    // The series belongs to the caller, so its release is part of the measured time.
    vornalis_tagged_covariance_series_free(series);
  }
}
BENCHMARK(BM_Series1000)->Unit(benchmark::kMillisecond);

void BM_Single1000(benchmark::State& state) {
  const VornalisPropagationResult& r = record();
  VornalisTaggedCovariance out{};
  for (auto _ : state)
    for (std::uint64_t e = 0; e < kEpochs; ++e)
      benchmark::DoNotOptimize(vornalis_propagation_covariance_at_cartesian(&r, 0, e, &out));
}
BENCHMARK(BM_Single1000)->Unit(benchmark::kMillisecond);

void BM_CoreEvaluations1000(benchmark::State& state) {
  // Made outside the loop, so only locating and evaluating the epochs is timed.
  const UncertaintyHandle handle(capi::retained_of(record())->result);
  for (auto _ : state)
    for (std::size_t e = 0; e < kEpochs; ++e)
      benchmark::DoNotOptimize(UncertaintyHandle::covariance_at(*handle.locate_epoch(0, e)));
}
BENCHMARK(BM_CoreEvaluations1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
