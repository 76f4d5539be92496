// Observation weighting: the weight matrices of 10^6 optical observations under
// the default station table with its nightly layer (observations from a few
// stations, in runs of a few per night, some with their own sigmas and
// correlations), beside the same call with no layers, so that the rule scan and
// the run walk show apart from the 2x2 inverses.
// Report per observation: the time per iteration over the item count.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "vornalis/weighting/weighting.hpp"

namespace {

using namespace vornalis;

constexpr std::size_t kObservations = 1'000'000;

const std::vector<Observation>& observations() {
  static const std::vector<Observation> list = [] {
    const char* stations[] = {"F51", "G96", "703", "I41", "ZZZ", "095"};
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    std::vector<Observation> out;
    out.reserve(kObservations);
    double t = 50000.0;
    for (std::size_t i = 0; i < kObservations; ++i) {
      if (i % 4 == 0) t += 0.7;
      else t += 0.02;
      OpticalObservation m;
      m.ra = 6.0 * u(rng);
      m.dec = u(rng) - 0.5;
      m.stn = stations[(i / 4) % 6];
      if (i % 2 == 0) m.sigma = {{0.1 + u(rng), 0.1 + u(rng)}};
      if (i % 3 == 0) m.rms_corr = u(rng) - 0.5;
      out.push_back(Observation{m, "o" + std::to_string(i), Epoch{t, TimeScale::TDB}});
    }
    return out;
  }();
  return list;
}

void run(benchmark::State& state, const WeightingConfig& config) {
  const auto& list = observations();
  for (auto _ : state) {
    auto w = optical_weight_matrices(config, list);
    benchmark::DoNotOptimize(w.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * list.size()));
}

void BM_WeightsDefaultConfig(benchmark::State& state) {
  auto config = default_station_weights();
  config.layers.emplace_back(NightlyDeweighting{0.5});
  run(state, config);
}
BENCHMARK(BM_WeightsDefaultConfig)->Unit(benchmark::kMillisecond);

void BM_WeightsNoLayers(benchmark::State& state) {
  WeightingConfig config;
  run(state, config);
}
BENCHMARK(BM_WeightsNoLayers)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
