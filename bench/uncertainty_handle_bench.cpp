// Covariances from a retained result: one (orbit, epoch) of every kind (the
// linear one is the reference run of the ratios), and a whole orbit of
// Mixture epochs the way the series export walks it, with the tolerance
// recomputed at every epoch (as a one-off lookup does) and computed once per
// orbit.
#include "vornalis/uncertainty/uncertainty_handle.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "allocation_counter.hpp"

namespace {

using namespace vornalis;

double next_uniform(std::uint64_t& s) {
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return double(s >> 11) / 9007199254740992.0 - 0.5;
}

MixtureComponent component(std::uint64_t& s) {
  MixtureComponent c;
  c.weight = 1.0 + next_uniform(s);
  for (double& x : c.mean) x = 1e-3 * next_uniform(s);
  for (int i = 0; i < 6; ++i) c.covariance[i * 7] = 1e-8 * (1.0 + next_uniform(s));
  return c;
}

// One orbit over n grid epochs, all of one kind, with dense tensors and, for
// Mixture, a snapshot of `parts` components at every grid epoch.
struct World {
  std::vector<SensitivityTables> chains;
  std::vector<std::optional<MixtureSeries>> mixtures;
  std::vector<OrbitChainSlice> orbits;

  World(ResolvedKind kind, std::size_t n, std::size_t parts) {
    std::uint64_t s = 0x9E3779B97F4A7C15ull;
    SensitivityTables c;
    Stt psi;
    Stt3 theta;
    for (double& x : psi) x = 1e-3 * next_uniform(s);
    for (double& x : theta) x = 1e-4 * next_uniform(s);
    Covariance6 p0{};
    for (int i = 0; i < 6; ++i) p0[i * 7] = 1e-10;
    c.initial_covariance = p0;
    MixtureSeries m;
    for (std::size_t k = 0; k < n; ++k) {
      c.epochs.push_back(60000.0 + 2.0 * static_cast<double>(k));
      Stm phi;
      for (double& x : phi) x = next_uniform(s);
      c.stms.push_back(phi);
      c.stms_wide.emplace_back();
      c.stts.emplace_back(psi);
      c.stts_wide.emplace_back();
      c.stts3.emplace_back(theta);
      c.stts3_wide.emplace_back();
      c.resolved.push_back(kind);
      if (kind == ResolvedKind::Mixture) {
        m.epochs.push_back(c.epochs.back() + 0.1);
        m.components.emplace_back();
        for (std::size_t i = 0; i < parts; ++i) m.components.back().push_back(component(s));
      }
    }
    chains.push_back(std::move(c));
    mixtures.push_back(kind == ResolvedKind::Mixture ? std::optional(std::move(m)) : std::nullopt);
    orbits.push_back(OrbitChainSlice{0, 0, n});
  }
  UncertaintyHandle handle() const { return UncertaintyHandle(chains, mixtures, orbits); }
};

void finish(benchmark::State& state, std::size_t allocations, std::size_t per_iteration) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * per_iteration));
  state.counters["allocs_per_iteration"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

// One covariance at epoch 1 of a 3-epoch orbit.
void covariance_at(benchmark::State& state, ResolvedKind kind, std::size_t parts) {
  const World world(kind, 3, parts);
  const UncertaintyHandle h = world.handle();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto cov = UncertaintyHandle::covariance_at(*h.locate_epoch(0, 1));
    benchmark::DoNotOptimize(cov);
  }
  finish(state, g_allocations.load() - before, 1);
}

void BM_CovarianceAt_Linear(benchmark::State& s) { covariance_at(s, ResolvedKind::Linear, 0); }
void BM_CovarianceAt_SecondOrder(benchmark::State& s) { covariance_at(s, ResolvedKind::SecondOrder, 0); }
void BM_CovarianceAt_ThirdOrder(benchmark::State& s) { covariance_at(s, ResolvedKind::ThirdOrder, 0); }
void BM_CovarianceAt_Mixture3(benchmark::State& s) { covariance_at(s, ResolvedKind::Mixture, 3); }
void BM_CovarianceAt_Mixture27(benchmark::State& s) { covariance_at(s, ResolvedKind::Mixture, 27); }
BENCHMARK(BM_CovarianceAt_Linear);
BENCHMARK(BM_CovarianceAt_SecondOrder);
BENCHMARK(BM_CovarianceAt_ThirdOrder);
BENCHMARK(BM_CovarianceAt_Mixture3);
BENCHMARK(BM_CovarianceAt_Mixture27);

// Every grid epoch of one Mixture orbit of 3 components, as a series export
// walks it; items are epochs.
void BM_MixtureSeries_TolerancePerEpoch(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const World world(ResolvedKind::Mixture, n, 3);
  const UncertaintyHandle h = world.handle();
  const std::size_t before = g_allocations.load();
  for (auto _ : state)
    for (std::size_t k = 0; k < n; ++k) {
      auto cov = UncertaintyHandle::covariance_at(*h.locate_epoch(0, k));
      benchmark::DoNotOptimize(cov);
    }
  finish(state, g_allocations.load() - before, n);
}

void BM_MixtureSeries_ToleranceOnce(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const World world(ResolvedKind::Mixture, n, 3);
  const UncertaintyHandle h = world.handle();
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    const double tolerance = mixture_epoch_tolerance(h.grid_epochs(0));
    for (std::size_t k = 0; k < n; ++k) {
      auto cov = UncertaintyHandle::covariance_at(*h.locate_epoch(0, k, tolerance));
      benchmark::DoNotOptimize(cov);
    }
  }
  finish(state, g_allocations.load() - before, n);
}
BENCHMARK(BM_MixtureSeries_TolerancePerEpoch)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MixtureSeries_ToleranceOnce)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
