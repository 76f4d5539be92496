// Catalogue debiasing:
// - reading a table the size of a real one (NSIDE 64, 30 catalogues: 49,152
//   rows of 120 values) from memory, with the peak of the process's resident
//   memory reported after the reads;
// - debiasing 10^6 optical observations against it (random sky positions,
//   epochs from 1990 to 2040, mostly known catalogues).
// Report per observation: the time per iteration over the item count.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdio>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "vornalis/debiasing/debiasing.hpp"

namespace {

using namespace vornalis;

constexpr int kNside = 64;
constexpr int kCatalogues = 30;
constexpr std::size_t kObservations = 1'000'000;

const std::string& table_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(1);
    std::normal_distribution<double> bias(0.0, 0.1);
    std::string out = "! NSIDE=64\n! ";
    const std::string letters = "VWXYZUabcdefghijklmnopqrstuvwx";
    for (int c = 0; c < kCatalogues; ++c) out += std::string(1, letters[static_cast<std::size_t>(c)]) + " ";
    out += "\n";
    char value[32];
    for (int p = 0; p < 12 * kNside * kNside; ++p) {
      for (int k = 0; k < 4 * kCatalogues; ++k) {
        std::snprintf(value, sizeof value, "%.7g ", bias(rng));
        out += value;
      }
      out += "\n";
    }
    return out;
  }();
  return text;
}

const DebiasTable& table() {
  static const DebiasTable t = [] {
    std::istringstream in(table_text());
    return *read_debias_table(in);
  }();
  return t;
}

void BM_ReadRealSizeTable(benchmark::State& state) {
  const auto& text = table_text();
  for (auto _ : state) {
    std::istringstream in(text);
    auto t = read_debias_table(in);
    benchmark::DoNotOptimize(t->entries.data());
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["text_MiB"] = static_cast<double>(text.size()) / (1 << 20);
  state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_ReadRealSizeTable)->Unit(benchmark::kMillisecond);

void BM_DebiasObservations(benchmark::State& state) {
  const auto& t = table();
  const char* catalogues[] = {"Gaia2", "Gaia3", "UCAC4", "2MASS", "USNOB1", "PPMXL", "Gaia1", "unknown"};
  std::mt19937_64 rng(2);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<Observation> source;
  source.reserve(kObservations);
  for (std::size_t i = 0; i < kObservations; ++i) {
    OpticalObservation m;
    m.ra = 6.283185307179586 * u(rng);
    m.dec = std::asin(2.0 * u(rng) - 1.0);
    m.stn = "G96";
    m.ast_cat = catalogues[i % 8];
    source.push_back(Observation{m, "o", Epoch{47892.0 + 18262.0 * u(rng), TimeScale::TDB}});
  }
  for (auto _ : state) {
    state.PauseTiming();
    auto observations = source;
    state.ResumeTiming();
    auto report = debias_observations(t, observations);
    benchmark::DoNotOptimize(report.corrected);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kObservations));
}
BENCHMARK(BM_DebiasObservations)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
