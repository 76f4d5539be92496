// The residual-row steps of a fit result on 10^5 rows: the summary (which
// promises no allocation; the counter shows it) and the stable ordering by
// epoch of whole rows, from shuffled epochs and from rows already in order.
// Report per row: the time per iteration over the item count.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "allocation_counter.hpp"
#include "vornalis/observation/ordering.hpp"
#include "vornalis/od/od_result.hpp"

namespace {

using namespace vornalis;

constexpr std::size_t kRows = 100'000;

// Rows as a fit writes them: most selected, with a residual covariance and a
// track block, a few set aside; ten rows a night over 10^4 nights.
std::vector<ResidualRow> fit_rows() {
  std::mt19937_64 rng(11);
  std::normal_distribution<double> noise(0.0, 0.4);
  std::uniform_real_distribution<double> u(0.0, 1.0);
  std::vector<ResidualRow> rows(kRows);
  for (std::size_t i = 0; i < kRows; ++i) {
    ResidualRow& r = rows[i];
    r.obs_id = "L" + std::to_string(1000000 + i);
    r.stn = "G96";
    r.obs_epoch = 50000.0 + static_cast<double>(i / 10) + 0.01 * static_cast<double>(i % 10);
    r.selected = u(rng) < 0.97;
    if (u(rng) < 0.01) continue;  // set aside: no residuals
    r.ra_residual = noise(rng);
    r.dec_residual = noise(rng);
    r.chi2 = (r.ra_residual * r.ra_residual + r.dec_residual * r.dec_residual) / 0.16;
    r.residual_cov = std::array<double, 4>{0.16, 0.01, 0.01, 0.16};
    TrackDecomposition t;
    t.along_track = noise(rng);
    t.cross_track = noise(rng);
    r.track = t;
  }
  return rows;
}

void BM_SummarizeResiduals(benchmark::State& state) {
  const std::vector<ResidualRow> rows = fit_rows();
  std::size_t allocations = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocations.load();
    ResidualSummary s = summarize_residuals(rows, 6);
    allocations += g_allocations.load() - before;
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.counters["allocations"] = static_cast<double>(allocations);
}
BENCHMARK(BM_SummarizeResiduals)->Unit(benchmark::kMicrosecond);

void sort_rows(benchmark::State& state, bool shuffled) {
  std::vector<ResidualRow> rows = fit_rows();
  if (shuffled) std::shuffle(rows.begin(), rows.end(), std::mt19937_64(3));
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<ResidualRow> work = rows;
    state.ResumeTiming();
    sort_residual_rows(work);
    benchmark::DoNotOptimize(work.data());
    state.PauseTiming();
    work = {};
    state.ResumeTiming();
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
}

void BM_SortResidualRowsShuffled(benchmark::State& state) { sort_rows(state, true); }
BENCHMARK(BM_SortResidualRowsShuffled)->Unit(benchmark::kMillisecond);

void BM_SortResidualRowsInOrder(benchmark::State& state) { sort_rows(state, false); }
BENCHMARK(BM_SortResidualRowsInOrder)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
