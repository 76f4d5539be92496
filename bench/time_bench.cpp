// Conversions per second on the hot paths of time: UTC -> TDB (mjd_tdb, run in
// sorting comparators and per-step loops) and TDB -> ISO-8601 text. The counter
// "allocs" is the heap allocations per mjd_tdb call, which must stay 0.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <new>

#include "vornalis/time/epoch.hpp"
#include "vornalis/time/iso8601.hpp"

#include "allocation_counter.hpp"

namespace {

// Dates spread over 1972-2100 so that the leap-second lookup meets every part
// of its table.
std::array<double, 64> utc_dates() {
  std::array<double, 64> d{};
  for (std::size_t i = 0; i < d.size(); ++i) d[i] = 41317.0 + 501.37 * static_cast<double>(i) + 0.123456;
  return d;
}

void BM_utc_to_tdb(benchmark::State& state) {
  const auto dates = utc_dates();
  // Counted outside the timed loop, whose bookkeeping allocates on its own.
  const std::size_t before = g_allocations.load();
  for (const double d : dates) benchmark::DoNotOptimize(vornalis::mjd_tdb({d, vornalis::TimeScale::UTC}));
  state.counters["allocs"] = static_cast<double>(g_allocations.load() - before) / static_cast<double>(dates.size());
  std::size_t i = 0;
  for (auto _ : state) {
    const vornalis::Epoch e{dates[i++ & 63], vornalis::TimeScale::UTC};
    benchmark::DoNotOptimize(vornalis::mjd_tdb(e));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_utc_to_tdb);

void BM_tdb_passthrough(benchmark::State& state) {
  const auto dates = utc_dates();
  std::size_t i = 0;
  for (auto _ : state) {
    const vornalis::Epoch e{dates[i++ & 63], vornalis::TimeScale::TDB};
    benchmark::DoNotOptimize(vornalis::mjd_tdb(e));
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_tdb_passthrough);

void BM_tdb_to_utc(benchmark::State& state) {
  const auto dates = utc_dates();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vornalis::utc_from_tdb(dates[i++ & 63]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_tdb_to_utc);

void BM_tdb_to_iso(benchmark::State& state) {
  const auto dates = utc_dates();
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vornalis::format_iso8601(dates[i++ & 63], vornalis::TimeScale::TDB));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_tdb_to_iso);

void BM_iso_to_utc(benchmark::State& state) {
  const char* texts[] = {"2024-03-01T12:00:00Z", "1999-12-31T23:59:59.123456789Z", "2016-12-31T23:59:60.5"};
  std::size_t i = 0;
  for (auto _ : state) benchmark::DoNotOptimize(vornalis::parse_iso8601_mjd(texts[i++ % 3]));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_iso_to_utc);

}  // namespace

BENCHMARK_MAIN();
