// Sessions behind the C interface, on the near-Earth arc of the
// determination benchmark (synthetic_survey.hpp: 100 observations over 60
// days from four sites, DE421, 1" noise, seeded) under the default
// configuration, which is what a session fits with:
// - a refinement after one observation was masked (the next one masked in
//   turn, the previous one taken back): it seeds from the latest fit and runs
//   no initial orbit determination; beside it a fresh determination of the
//   same 99 observations, as vornalis_determine runs it for one object
//   (`determine_one`, the result written into the C record);
// - mask and unmask, is_masked and the counts, in ns per call.
// The session runs through the exports' own bodies (`session_refine_to_c`)
// on the survey's ephemeris data, which no context record holds.
#include <benchmark/benchmark.h>

#include <utility>
#include <vector>

#include "od/od_result_record.hpp"
#include "od/session_record.hpp"
#include "synthetic_survey.hpp"
#include "vornalis.h"
#include "vornalis/determine/determine_one.hpp"

namespace {

using namespace vornalis;

constexpr std::size_t kFirstMasked = 10;

const std::vector<ObservationRow>& near_earth_rows() {
  static const std::vector<ObservationRow> rows =
      bench_survey::rows_of(bench_survey::near_earth_truth(), "neo", bench_survey::ArcShape{}, 71);
  return rows;
}

void BM_session_refine_after_mask(benchmark::State& state) {
  const EphemerisData* d = bench_survey::data();
  const auto& rows = near_earth_rows();
  if (d == nullptr || rows.empty()) return state.SkipWithError("DE421 not found or the arc failed");
  VornalisSession handle(Session(OdConfig::defaults(), rows));
  const auto& stages = determine_detail::real_determine_stages();
  VornalisOdResult out{};
  if (capi::session_refine_to_c(handle.session, *d, stages, out) != 0)
    return state.SkipWithError(vornalis_last_error());
  vornalis_od_result_free(&out);
  std::size_t masked = kFirstMasked;
  std::uint64_t iterations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    vornalis_session_unmask(&handle, masked);
    masked = masked + 1 < rows.size() ? masked + 1 : kFirstMasked;
    vornalis_session_mask(&handle, masked);
    state.ResumeTiming();
    if (capi::session_refine_to_c(handle.session, *d, stages, out) != 0)
      return state.SkipWithError(vornalis_last_error());
    iterations += out.iterations;
    vornalis_od_result_free(&out);
  }
  state.counters["fit_iterations"] = benchmark::Counter(double(iterations), benchmark::Counter::kAvgIterations);
}
// The fits' propagations may run on pools of their own: real time.
BENCHMARK(BM_session_refine_after_mask)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_determine_active(benchmark::State& state) {
  const EphemerisData* d = bench_survey::data();
  const auto& rows = near_earth_rows();
  if (d == nullptr || rows.empty()) return state.SkipWithError("DE421 not found or the arc failed");
  const OdConfig config = OdConfig::defaults();
  std::vector<ObservationRow> active = rows;
  active.erase(active.begin() + kFirstMasked);
  for (auto _ : state) {
    auto fit = determine_one(DetermineInput{active, {}}, nullptr, *d, config);
    if (!fit) return state.SkipWithError("determination failed");
    VornalisOdResult out{};
    if (capi::od_result_to_c(fit->od_result, out) != 0) return state.SkipWithError(vornalis_last_error());
    vornalis_od_result_free(&out);
  }
}
BENCHMARK(BM_determine_active)->Unit(benchmark::kMillisecond)->UseRealTime();

// A session of the arc without a fit: masks and counts only.
VornalisSession& bare_session() {
  static VornalisSession handle(Session(OdConfig{}, near_earth_rows()));
  return handle;
}

void BM_session_mask_unmask(benchmark::State& state) {
  VornalisSession& s = bare_session();
  const std::size_t n = vornalis_session_n_observations(&s);
  if (n == 0) return state.SkipWithError("DE421 not found or the arc failed");
  std::size_t k = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(vornalis_session_mask(&s, k));
    benchmark::DoNotOptimize(vornalis_session_unmask(&s, k));
    k = k + 1 < n ? k + 1 : 0;
  }
  state.counters["ns_per_call"] =
      benchmark::Counter(2e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_session_mask_unmask);

// n_masked counts the mask bytes: its cost grows with the observations.
void BM_session_counts(benchmark::State& state) {
  VornalisSession& s = bare_session();
  if (vornalis_session_n_observations(&s) == 0) return state.SkipWithError("DE421 not found or the arc failed");
  vornalis_session_mask(&s, 3);
  for (auto _ : state) {
    benchmark::DoNotOptimize(vornalis_session_n_observations(&s));
    benchmark::DoNotOptimize(vornalis_session_n_masked(&s));
    benchmark::DoNotOptimize(vornalis_session_n_active(&s));
    benchmark::DoNotOptimize(vornalis_session_is_masked(&s, 3));
  }
  vornalis_session_unmask(&s, 3);
  state.counters["ns_per_call"] =
      benchmark::Counter(4e-9, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_session_counts);

}  // namespace

BENCHMARK_MAIN();
