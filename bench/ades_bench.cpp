// read_ades on 10^5 optical rows, as ADES pipe-separated text and as MPC
// 80-column records: rows per second, heap allocations per row and the
// process's peak resident memory. The reference is one pass that only cuts the
// same text into lines, so the ratio shows the reader's cost per line.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sys/resource.h>

#include <cstring>
#include <string>

#include "allocation_counter.hpp"
#include "vornalis/observations/ades.hpp"

namespace {

// Also the item count of `cut_lines`, so both text generators must write exactly this many rows.
constexpr int N_ROWS = 100000;

std::string psv_text() {
  std::string text =
      "# version=2022\n# observatory\n! mpcCode F51\n"
      "permID |provID   |mode|stn |obsTime                 |ra          |dec         |rmsRA|rmsDec|astCat|mag  |"
      "band\n";
  // The remainders keep fields in range while varying them: the day stays within 1 to 28, and the
  // declination runs from -84.377 to 84.623.
  for (int i = 0; i < N_ROWS; ++i)
    text += fmt::format("{:6d} |2024 AB{:<2d}|CCD |F51 |2024-01-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z|{:11.7f} |{:+11.7f} |0.10 "
                        "|0.12  |Gaia3 |{:5.2f}|w\n",
                        i + 1, i % 100, 1 + i % 28, i % 24, i % 60, (i * 7) % 60, i % 1000, (i * 0.0037) + 0.5,
                        (i % 170) - 84.5 + 0.123, 18.0 + (i % 400) * 0.01);
  return text;
}

std::string mpc80_text() {
  std::string text;
  // The column positions carry the meaning in this format, so the widths and the runs of blanks
  // must not change.
  for (int i = 0; i < N_ROWS; ++i)
    text += fmt::format("{:05d}         C2024 01 {:02d}.{:06d}{:02d} {:02d} {:06.3f}{}{:02d} {:02d} {:05.2f}         "
                        "{:5.1f} VV     F51\n",
                        i % 100000, 1 + i % 28, (i * 37) % 1000000, i % 24, i % 60, (i % 6000) / 100.0,
                        i % 2 ? '-' : '+', i % 90, (i * 7) % 60, (i % 6000) / 100.0, 18.0 + (i % 40) * 0.1);
  return text;
}

double peak_rss_mib() {
  // Linux gives `ru_maxrss` in KiB, hence the division by 1024. It is the peak of the whole
  // process and never falls, so a later benchmark also shows the peaks of earlier ones.
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void read_text(benchmark::State& state, const std::string& text) {
  std::size_t rows = 0;
  // Taken after the caller has built the text, so only allocations made during the loop are
  // counted.
  const std::size_t allocations_before = g_allocations.load();
  for (auto _ : state) {
    auto result = vornalis::read_ades(text);
    if (!result) state.SkipWithError(result.error().message().c_str());
    rows = result ? result->first.size() : 0;
    // Keeps the compiler from dropping the parse as unused work.
    benchmark::DoNotOptimize(result);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows));
  state.counters["allocs_per_row"] =
      static_cast<double>(g_allocations.load() - allocations_before) / static_cast<double>(state.iterations() * rows);
  state.counters["peak_rss_MiB"] = peak_rss_mib();
  state.counters["input_MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

void cut_lines(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    std::size_t n = 0;
    const char* p = text.data();
    const char* end = p + text.size();
    // Each search starts just past the last newline. At the end the length is 0, `memchr` returns
    // null and the loop stops; a last line without a newline would not be counted.
    while (const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p))) {
      p = static_cast<const char*>(nl) + 1;
      ++n;
    }
    benchmark::DoNotOptimize(n);
  }
  state.SetItemsProcessed(state.iterations() * N_ROWS);
}

const std::string& psv() {
  // Built on first use and then kept, so the repeated calls the benchmark library makes to settle
  // its iteration count reuse one text.
  static const std::string text = psv_text();
  return text;
}
const std::string& mpc80() {
  static const std::string text = mpc80_text();
  return text;
}

void BM_CutLinesPsv(benchmark::State& state) { cut_lines(state, psv()); }
void BM_ReadAdesPsv(benchmark::State& state) { read_text(state, psv()); }
void BM_ReadAdesMpc80(benchmark::State& state) { read_text(state, mpc80()); }

// The cutting pass is the baseline for the PSV reader, since both go over the same string.
BENCHMARK(BM_CutLinesPsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAdesPsv)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadAdesMpc80)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
