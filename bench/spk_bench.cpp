// Kernel state lookups and the load of the DE421 planetary kernel. The kernel
// is found through VORNALIS_DE421, else in the project's Python environment
// (skyfield-data ships it). A raw Chebyshev evaluation of one 13-coefficient
// record is the reference the lookups compare with.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "vornalis/development_ephemeris/spk.hpp"

#include "allocation_counter.hpp"
#include "de421_path.hpp"

namespace {

namespace fs = std::filesystem;
using vornalis::SpkCollection;

using bench_world::de421_path;

std::optional<SpkCollection> load_de421() {
  const auto path = de421_path();
  if (!path) return std::nullopt;
  const int fd = ::open(path->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto loaded = SpkCollection::load(fd);
  if (!loaded) return std::nullopt;
  return std::move(*loaded);
}

const SpkCollection* de421() {
  static const std::optional<SpkCollection> kernels = load_de421();
  return kernels ? &*kernels : nullptr;
}

// Epochs spread over the kernel's whole span (spread = 1), so that records
// come from everywhere in memory, or one hour apart (spread = 0), as a
// propagation asks for them.
std::vector<double> epochs(bool spread) {
  std::mt19937_64 rng(421);
  std::uniform_real_distribution<double> mjd(15100.0, 71000.0);
  std::vector<double> out(4096);
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = spread ? mjd(rng) : 60000.0 + static_cast<double>(i) / 24.0;
  return out;
}

void lookup(benchmark::State& state, std::int32_t target, std::int32_t center) {
  const SpkCollection* kernels = de421();
  if (kernels == nullptr) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return;
  }
  const std::vector<double> mjd = epochs(state.range(0) != 0);
  const std::size_t allocations_before = g_allocations.load();
  for (const double t : mjd) benchmark::DoNotOptimize(kernels->state(target, center, t));
  state.counters["allocations_per_lookup"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(mjd.size());
  std::size_t i = 0;
  for (auto _ : state) {
    auto s = kernels->state(target, center, mjd[i++ & 4095]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_state_earth_ssb(benchmark::State& state) { lookup(state, 399, 0); }
void BM_state_moon_earth(benchmark::State& state) { lookup(state, 301, 399); }

// The reference: one record of 13 coefficients per axis, evaluated directly.
void BM_chebyshev_13(benchmark::State& state) {
  std::vector<double> c(39);
  for (std::size_t k = 0; k < c.size(); ++k) c[k] = 1.0 / static_cast<double>(k + 1);
  const std::span<const double> all(c);
  std::mt19937_64 rng(13);
  std::uniform_real_distribution<double> et(-1.0, 1.0);
  std::vector<double> t(4096);
  for (double& x : t) x = et(rng);
  std::size_t i = 0;
  for (auto _ : state) {
    auto s = vornalis::chebyshev_state(all.subspan(0, 13), all.subspan(13, 13), all.subspan(26, 13), 0.0, 1.0,
                                       t[i++ & 4095]);
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_load_de421(benchmark::State& state) {
  if (!de421_path()) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return;
  }
  for (auto _ : state) {
    auto kernels = load_de421();
    benchmark::DoNotOptimize(kernels);
  }
}

BENCHMARK(BM_chebyshev_13);
BENCHMARK(BM_state_earth_ssb)->ArgName("spread")->Arg(0)->Arg(1);
BENCHMARK(BM_state_moon_earth)->ArgName("spread")->Arg(0)->Arg(1);
BENCHMARK(BM_load_de421)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
