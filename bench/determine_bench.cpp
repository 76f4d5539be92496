// The determination of one object and of many, on synthetic astrometry
// (synthetic_survey.hpp: DE421, four ground sites, 1" noise, seeded):
// - one near-Earth object (a 1.3 AU, e 0.35) of 100 observations over 60
//   days, end to end from its rows, meant for one core: its time split into
//   the preparation before the first stage, the initial orbit, the fits, the
//   escalation fits (none when the automatic rule declines), the escalation
//   test with the assembly after the last fit, and the rest (seed checks and
//   conversion between the stages), by wrappers around the real stages; the
//   force evaluations of each, from the process-wide tally; and the same
//   under the default configuration;
// - the escalation test alone on that fit;
// - `determine_all` on 100 objects of 50 observations at 1, 2, 4 and 8
//   threads: wall and per-object time, CPU time of all threads, the busiest
//   thread, the threads that ran (a nested pool of the fits' propagations
//   would show as more threads than asked for), the speed-up over the
//   one-thread run, and a fingerprint of the output against the one-thread
//   run's; every object's CPU time and the speed-ups that the pool's
//   hand-out gives on those times with free cores; then the heap's peak at
//   1 and 8 threads, counted apart;
// - the fixed costs around one determination: the default configuration once
//   the debiasing table is loaded, a copy of it (the station rules copied, the
//   table shared), and the radar residual rows of 100 observations beyond
//   their prediction (a stand-in hands back fixed predictions, so only the
//   rows' arithmetic and the two 6x6 inversions are timed). None of these may
//   read a file: the runs stop with an error if the table's read count moves.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <vector>

#include "../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "allocation_counter.hpp"
#include "determine/radar_residuals_detail.hpp"
#include "synthetic_survey.hpp"
#include "vornalis/determine/determine_all.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/determine/non_grav_escalation.hpp"
#include "vornalis/od/od_config.hpp"

namespace {

using namespace vornalis;
using Clock = std::chrono::steady_clock;

// Only the memory benchmark counts allocations: the counters would add
// their contention to the threads' scaling and to the small timings.
const bool g_counting_off = (g_counting.store(false), true);

double seconds_between(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }
std::uint64_t forces_now() { return detail::force_evaluation_tally().load(); }

// Where one determination's time and force evaluations went.
struct StageTally {
  Clock::time_point first_stage{}, last_fit_end{};
  bool staged = false;
  double iod_s = 0.0, fit_s = 0.0, escalation_s = 0.0;
  std::uint64_t iod_forces = 0, fit_forces = 0, escalation_forces = 0, fits = 0, escalation_fits = 0, iterations = 0;
};

// The real stages, each call timed into `tally`. A fit with another
// rejection rule than the configuration's is an escalation stage (the
// escalation fits reject by their own rule).
determine_detail::DetermineStages timed_stages(StageTally& tally, const RejectionConfig& configured) {
  const determine_detail::DetermineStages& real = determine_detail::real_determine_stages();
  auto start = [&tally] {
    const Clock::time_point now = Clock::now();
    if (!tally.staged) tally.first_stage = now;
    tally.staged = true;
    return now;
  };
  determine_detail::DetermineStages out;
  out.iod = [&real, &tally, start](std::span<const Observation> observations, std::span<const Observer> observers,
                                   const EphemerisData& ephemeris, const OdConfig& config) {
    const Clock::time_point t0 = start();
    const std::uint64_t f0 = forces_now();
    auto solution = real.iod(observations, observers, ephemeris, config);
    tally.iod_forces += forces_now() - f0;
    tally.iod_s += seconds_between(t0, Clock::now());
    return solution;
  };
  out.fit = [&real, &tally, start, configured](const Orbits& orbit, std::span<const Observation> observations,
                                               std::span<const Observer> observers, const EphemerisData& ephemeris,
                                               const OdConfig& config, const ExpansionSchedule* schedule,
                                               const RadarInputs& radar) {
    const Clock::time_point t0 = start();
    const std::uint64_t f0 = forces_now();
    auto result = real.fit(orbit, observations, observers, ephemeris, config, schedule, radar);
    const std::uint64_t forces = forces_now() - f0;
    tally.last_fit_end = Clock::now();
    const double took = seconds_between(t0, tally.last_fit_end);
    const bool escalation = !(config.rejection == configured);
    (escalation ? tally.escalation_s : tally.fit_s) += took;
    (escalation ? tally.escalation_forces : tally.fit_forces) += forces;
    ++(escalation ? tally.escalation_fits : tally.fits);
    if (result) tally.iterations += result->iterations;
    return result;
  };
  out.predict_radar = real.predict_radar;
  return out;
}

const std::vector<ObservationRow>& near_earth_rows() {
  static const std::vector<ObservationRow> rows =
      bench_survey::rows_of(bench_survey::near_earth_truth(), "neo", bench_survey::ArcShape{}, 71);
  return rows;
}

// Counters per determination, in milliseconds and counts.
void report_stages(benchmark::State& state, const StageTally& sum, double total_s, std::uint64_t total_forces,
                   const ResidualSummary& summary) {
  const double runs = double(state.iterations());
  auto ms = [runs](double s) { return 1e3 * s / runs; };
  state.counters["total_ms"] = ms(total_s);
  state.counters["iod_ms"] = ms(sum.iod_s);
  state.counters["fits_ms"] = ms(sum.fit_s);
  state.counters["escalation_fits_ms"] = ms(sum.escalation_s);
  state.counters["fit_calls"] = double(sum.fits) / runs;
  state.counters["escalation_fit_calls"] = double(sum.escalation_fits) / runs;
  state.counters["fit_iterations"] = double(sum.iterations) / runs;
  state.counters["forces"] = double(total_forces) / runs;
  state.counters["iod_forces"] = double(sum.iod_forces) / runs;
  state.counters["fit_forces"] = double(sum.fit_forces + sum.escalation_forces) / runs;
  state.counters["reduced_chi2"] = summary.reduced_chi2;
  state.counters["rejected"] = double(summary.num_rejected);
}

// One object end to end; the split: "prep_ms" from the call to the first
// stage, "tail_ms" from the last fit to the return (the escalation test and
// the assembly), "between_ms" what is left between the stages.
// Argument 1: the default configuration instead (the station weights with
// the nightly layer, and the debiasing table, which has no entry for rows
// without a catalogue).
void BM_determine_near_earth_100(benchmark::State& state) {
  const EphemerisData* d = bench_survey::data();
  const auto& rows = near_earth_rows();
  if (d == nullptr || rows.empty()) return state.SkipWithError("DE421 not found or the arc failed");
  const OdConfig config = state.range(0) == 1 ? OdConfig::defaults() : bench_survey::fit_config();
  StageTally sum;
  double total_s = 0.0, prep_s = 0.0, tail_s = 0.0;
  std::uint64_t total_forces = 0;
  ResidualSummary summary;
  const bench_threads::ThreadClock threads;
  for (auto _ : state) {
    state.PauseTiming();
    DetermineInput input{rows, {}};
    StageTally one;
    const auto stages = timed_stages(one, config.rejection);
    state.ResumeTiming();
    const std::uint64_t f0 = forces_now();
    const Clock::time_point t0 = Clock::now();
    auto out = determine_detail::determine_one(std::move(input), nullptr, *d, config, stages);
    const Clock::time_point t1 = Clock::now();
    total_forces += forces_now() - f0;
    if (!out) return state.SkipWithError(out.error().message().c_str());
    summary = out->od_result.summary;
    total_s += seconds_between(t0, t1);
    prep_s += seconds_between(t0, one.first_stage);
    tail_s += seconds_between(one.last_fit_end, t1);
    sum.iod_s += one.iod_s;
    sum.fit_s += one.fit_s;
    sum.escalation_s += one.escalation_s;
    sum.iod_forces += one.iod_forces;
    sum.fit_forces += one.fit_forces;
    sum.escalation_forces += one.escalation_forces;
    sum.fits += one.fits;
    sum.escalation_fits += one.escalation_fits;
    sum.iterations += one.iterations;
  }
  threads.report(state);
  report_stages(state, sum, total_s, total_forces, summary);
  const double runs = double(state.iterations());
  state.counters["prep_ms"] = 1e3 * prep_s / runs;
  state.counters["tail_ms"] = 1e3 * tail_s / runs;
  state.counters["between_ms"] = 1e3 * (total_s - prep_s - tail_s - sum.iod_s - sum.fit_s - sum.escalation_s) / runs;
}
BENCHMARK(BM_determine_near_earth_100)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The automatic escalation test alone, on the fit of that object.
void BM_escalation_test_100(benchmark::State& state) {
  const EphemerisData* d = bench_survey::data();
  const auto& rows = near_earth_rows();
  if (d == nullptr || rows.empty()) return state.SkipWithError("DE421 not found or the arc failed");
  const OdConfig config = bench_survey::fit_config();
  const auto fitted = determine_one(DetermineInput{rows, {}}, nullptr, *d, config);
  const auto converted = observations_from_rows(rows);
  if (!fitted || !converted) return state.SkipWithError("the determination failed");
  bool wanted = false;
  for (auto _ : state) {
    wanted = auto_escalation_wanted(config.auto_escalation, converted->observations, fitted->od_result.summary);
    benchmark::DoNotOptimize(wanted);
  }
  state.counters["escalates"] = wanted ? 1.0 : 0.0;
}
BENCHMARK(BM_escalation_test_100)->Unit(benchmark::kMicrosecond);

// The survey of the many-object runs: 100 objects of 50 observations in
// nights of 5 over 45 days.
const std::vector<ObservationRow>& survey_100() {
  static const std::vector<ObservationRow> rows =
      bench_survey::survey_rows(100, bench_survey::ArcShape{.n = 50, .per_night = 5, .arc_days = 45.0});
  return rows;
}

bench_survey::SurveyReference g_survey_100;

void BM_determine_all_100_objects(benchmark::State& state) {
  bench_survey::run_survey(state, survey_100(), g_survey_100);
}
BENCHMARK(BM_determine_all_100_objects)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_determine_all_100_objects_costs(benchmark::State& state) {
  bench_survey::object_costs(state, survey_100());
}
BENCHMARK(BM_determine_all_100_objects_costs)->Unit(benchmark::kMillisecond)->Iterations(1);

// The heap's peak over one call, above what was live before it, beside that
// of the grouping of the rows alone, and the process's peak resident size so
// far.
void BM_determine_all_100_objects_memory(benchmark::State& state) {
  const EphemerisData* d = bench_survey::data();
  const auto& rows = survey_100();
  if (d == nullptr || rows.empty()) return state.SkipWithError("DE421 not found or the arcs failed");
  const OdConfig config = bench_survey::fit_config(std::uint64_t(state.range(0)));
  double peak = 0.0, grouping = 0.0;
  g_counting.store(true);
  for (auto _ : state) {
    std::vector<ObservationRow> copy = rows;
    const std::size_t live = g_live_bytes.load();
    reset_peak_bytes();
    auto out = determine_all(std::move(copy), {}, nullptr, *d, config);
    peak = std::max(peak, double(g_peak_bytes.load() - live));
    benchmark::DoNotOptimize(out);
  }
  {
    // The part of the peak that is the rows regrouped by object.
    std::vector<ObservationRow> copy = rows;
    const std::size_t live = g_live_bytes.load();
    reset_peak_bytes();
    auto groups = group_by_object(std::move(copy), {});
    grouping = double(g_peak_bytes.load() - live);
    benchmark::DoNotOptimize(groups);
  }
  g_counting.store(false);
  state.counters["grouping_peak_MiB"] = grouping / double(1 << 20);
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["heap_peak_MiB"] = peak / double(1 << 20);
  state.counters["max_rss_MiB"] = double(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_determine_all_100_objects_memory)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_od_config_defaults(benchmark::State& state) {
  benchmark::DoNotOptimize(OdConfig::defaults());  // the first call loads the table
  const auto reads = detail::default_debias_table_reads();
  for (auto _ : state) benchmark::DoNotOptimize(OdConfig::defaults());
  if (detail::default_debias_table_reads() != reads) state.SkipWithError("the default table was read again");
}
BENCHMARK(BM_od_config_defaults)->Unit(benchmark::kMicrosecond);

void BM_od_config_copy(benchmark::State& state) {
  const OdConfig source = OdConfig::defaults();
  const auto reads = detail::default_debias_table_reads();
  for (auto _ : state) {
    OdConfig copy = source;
    benchmark::DoNotOptimize(copy);
  }
  if (detail::default_debias_table_reads() != reads) state.SkipWithError("the default table was read again");
}
BENCHMARK(BM_od_config_copy)->Unit(benchmark::kMicrosecond);

void BM_radar_rows_100(benchmark::State& state) {
  constexpr std::size_t n = 100;
  std::vector<Observation> observations;
  std::vector<RadarPrediction> predictions;
  for (std::size_t i = 0; i < n; ++i) {
    RadarObservation m;
    m.kind = i % 2 == 0 ? RadarKind::Delay : RadarKind::Doppler;
    m.trx = "-14";
    m.rcv = "-14";
    m.value = 100.0 + double(i);
    m.sigma = i % 2 == 0 ? 1e-6 : 0.1;
    m.frequency_hz = 8560e6;
    observations.push_back(Observation{m, "r" + std::to_string(i), Epoch{60000.0 + double(i), TimeScale::UTC}});
    RadarPrediction p;
    p.delay_s = m.value - 1e-7;
    p.doppler_hz = m.value - 0.01;
    for (std::size_t k = 0; k < 6; ++k) {
      p.delay_partials[k] = std::sin(double(i * 6 + k)) * 500.0;
      p.doppler_partials[k] = std::cos(double(i * 6 + k)) * 1e6;
    }
    predictions.push_back(p);
  }
  const auto inputs = radar_inputs_from_radar_observations(observations);
  Matrix6 covariance{};
  for (std::size_t k = 0; k < 6; ++k) covariance[k * 7] = k < 3 ? 1e-12 : 1e-16;
  const EphemerisData context(SpkCollection{}, GmTable{}, {}, std::nullopt, std::nullopt);
  const OdConfig config = OdConfig::defaults();
  const determine_detail::RadarPredictor predict = [&predictions](const Orbits&, const std::vector<RadarRequest>&,
                                                                  const EphemerisData&, const EphemerisConfig&) {
    return std::expected<RadarResult, EphemerisError>(RadarResult{.predictions = predictions});
  };
  for (auto _ : state) {
    auto rows = determine_detail::evaluate_radar_residuals(Orbits{}, observations, *inputs, covariance, context,
                                                           config, predict);
    benchmark::DoNotOptimize(rows);
  }
  state.counters["us_per_row"] =
      benchmark::Counter(double(n) * 1e-6, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_radar_rows_100)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
