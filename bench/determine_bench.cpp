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
//   read a file: the runs stop with an error if the table's read count moves;
// - the C exports against the core calls behind them, for one main-belt
//   object of 100 geocentric observations over a year on DE421 (basic tier):
//   `vornalis_evaluate`, `vornalis_refine` and `vornalis_determine` (from an
//   initial orbit of its own) each beside the same work on converted inputs,
//   the exports' own conversions alone, and `od_config_from_c` of a
//   zero-filled and of a typical record.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "lib/context.hpp"
#include "lib/orbit_records.hpp"
#include "od/observation_records.hpp"
#include "od/od_config_record.hpp"
#include "od/od_result_record.hpp"
#include "synthetic_survey.hpp"
#include "vornalis.h"
#include "vornalis/determine/determine_all.hpp"
#include "vornalis/determine/determine_one.hpp"
#include "vornalis/determine/non_grav_escalation.hpp"
#include "vornalis/determine/radar_residuals.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/config/od_config.hpp"
#include "vornalis/od/prepare_observations.hpp"
#include "vornalis/od/refine_orbit.hpp"
#include "vornalis/time/iso8601.hpp"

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

// ---- the exports against the core calls -------------------------------------------------

constexpr std::size_t kExportObservations = 100;
constexpr double kExportStart = 55000.0;  // MJD TDB
constexpr double kRadPerArcsec = 1.0 / 206264.80624709636;

// The caller's side: the records, their strings, the orbit and the options.
struct ExportScene {
  std::unique_ptr<VornalisContext> context;
  std::vector<std::string> times;
  std::vector<VornalisObservation> records;
  VornalisOrbit orbit{};
  VornalisOdConfig config{};
};

VornalisOrbit reference_orbit() {
  VornalisOrbit o{};
  o.state.epoch_mjd_tdb = kExportStart + 182.0;
  const double v = std::sqrt(0.00029591220828411956 / 2.6);
  const double elements[6] = {2.6, 0.0, 0.0, 0.0, v * std::cos(0.1), v * std::sin(0.1)};
  std::copy(std::begin(elements), std::end(elements), o.state.elements);
  o.state.frame = 1;
  o.state.origin = 10;
  for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = i < 3 ? 1e-8 : 1e-12;
  o.state.has_covariance = 1;
  o.non_grav_dt = std::nan("");
  o.phot_system = -1;
  o.h_mag = std::nan("");
  return o;
}

// Built once: geocentric sites (ICRF_KM about the Earth), observed angles
// moved onto the reference orbit's own predictions, so that a fit from it
// converges at once. Null without DE421.
const ExportScene* export_scene() {
  static const std::unique_ptr<ExportScene> scene = []() -> std::unique_ptr<ExportScene> {
    auto spk = bench_world::de421_and_asteroids();
    const bench_world::World* base = bench_world::world();
    if (!spk || base == nullptr) return nullptr;
    auto out = std::make_unique<ExportScene>();
    out->context = std::make_unique<VornalisContext>(
        EphemerisData(std::move(*spk), bench_world::gm_table(), base->fields, std::nullopt, std::nullopt));
    for (std::size_t k = 0; k < kExportObservations; ++k)
      out->times.push_back(format_iso8601(kExportStart + 365.25 * (double(k) + 0.5) / kExportObservations,
                                          TimeScale::TDB));
    static const char kSys[] = "ICRF_KM";
    static const char kId[] = "2099999";
    out->records.resize(kExportObservations);
    for (std::size_t k = 0; k < kExportObservations; ++k) {
      VornalisObservation& r = out->records[k];
      std::memset(static_cast<void*>(&r), 0, sizeof(r));
      for (double* d : {&r.mag, &r.rms_mag, &r.phot_ap, &r.log_snr, &r.seeing, &r.exp, &r.rms_fit, &r.rms_corr})
        *d = std::nan("");
      r.n_stars = -1;
      r.perm_id = const_cast<char*>(kId);
      std::memcpy(r.stn, "247", 3);
      r.sys = const_cast<char*>(kSys);
      r.ctr = 399.0;
      r.pos1 = r.pos2 = r.pos3 = 0.0;
      r.obs_time = out->times[k].data();
      r.ra = 60.0;
      r.dec = 10.0;
      r.rms_ra = r.rms_dec = 0.5;
    }
    out->orbit = reference_orbit();
    out->config.force_model = 1;
    out->config.use_stm_cache = 1;
    VornalisEvaluateResult rows{};
    if (vornalis_evaluate(out->context.get(), &out->orbit, out->records.data(), out->records.size(), &out->config,
                          &rows) != 0 || rows.n_residuals != kExportObservations)
      return nullptr;
    for (std::size_t k = 0; k < kExportObservations; ++k) {
      VornalisObservation& r = out->records[k];
      // Onto the prediction, then 0.3" of fixed scatter (a fit of exact data
      // has no cost to decrease and tests its convergence at the edge).
      const double kd = static_cast<double>(k);
      const double dec_arcsec = -rows.residuals[k].dec_residual + 0.3 * std::cos(2.3 * kd);
      const double ra_arcsec = -rows.residuals[k].ra_residual + 0.3 * std::sin(1.7 * kd);
      // The RA residual is scaled by the cosine of the Dec it was evaluated
      // against, the record's own, so it is undone with that Dec before Dec
      // moves (undone after, the scene's RA would be off by up to 6000").
      r.ra += ra_arcsec * kRadPerArcsec * 180.0 / M_PI / std::cos(r.dec * M_PI / 180.0);
      r.dec += dec_arcsec * kRadPerArcsec * 180.0 / M_PI;
    }
    vornalis_evaluate_result_free(&rows);
    return out;
  }();
  return scene.get();
}

// The core's inputs of the same scene, converted once.
struct CoreInputs {
  std::vector<ObservationRow> rows;
  Orbits orbit;
  OdConfig config;
};

const CoreInputs* core_inputs() {
  static const std::unique_ptr<CoreInputs> inputs = []() -> std::unique_ptr<CoreInputs> {
    const ExportScene* s = export_scene();
    if (s == nullptr) return nullptr;
    auto rows = capi::observations_from_c(s->records.data(), s->records.size());
    auto orbit = capi::single_orbit_from_c(s->orbit, "2099999", &s->context->data);
    auto config = capi::od_config_from_c(s->config);
    if (!rows || !orbit || !config) return nullptr;
    return std::make_unique<CoreInputs>(CoreInputs{std::move(*rows), std::move(*orbit), std::move(*config)});
  }();
  return inputs.get();
}

void BM_evaluate_export(benchmark::State& state) {
  const ExportScene* s = export_scene();
  if (s == nullptr) return state.SkipWithError("DE421 not found");
  for (auto _ : state) {
    VornalisEvaluateResult out{};
    if (vornalis_evaluate(s->context.get(), &s->orbit, s->records.data(), s->records.size(), &s->config, &out) != 0)
      return state.SkipWithError(vornalis_last_error());
    vornalis_evaluate_result_free(&out);
  }
}
BENCHMARK(BM_evaluate_export)->Unit(benchmark::kMillisecond);

void BM_evaluate_core(benchmark::State& state) {
  const ExportScene* s = export_scene();
  const CoreInputs* in = core_inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found");
  const EphemerisData& data = s->context->data;
  for (auto _ : state) {
    auto prepared = prepare_observations(in->rows, data, in->config.debiasing);
    auto evaluated = evaluate_residuals(in->orbit, prepared->observations, prepared->observers, data, in->config);
    auto all = complete_residual_rows(std::move(*evaluated), prepared->excluded, kEvaluationFittedParameters);
    benchmark::DoNotOptimize(all);
  }
}
BENCHMARK(BM_evaluate_core)->Unit(benchmark::kMillisecond);

void BM_refine_export(benchmark::State& state) {
  const ExportScene* s = export_scene();
  if (s == nullptr) return state.SkipWithError("DE421 not found");
  for (auto _ : state) {
    VornalisOdResult out{};
    if (vornalis_refine(s->context.get(), &s->orbit, s->records.data(), s->records.size(), &s->config, &out) != 0)
      return state.SkipWithError(vornalis_last_error());
    vornalis_od_result_free(&out);
  }
}
BENCHMARK(BM_refine_export)->Unit(benchmark::kMillisecond);

void BM_refine_core(benchmark::State& state) {
  const ExportScene* s = export_scene();
  const CoreInputs* in = core_inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found");
  const EphemerisData& data = s->context->data;
  for (auto _ : state) {
    auto prepared = prepare_observations(in->rows, data, in->config.debiasing);
    auto fit = refine_orbit(in->orbit, prepared->observations, prepared->observers, data, in->config);
    if (!fit) return state.SkipWithError("refinement failed");
    benchmark::DoNotOptimize(fit);
  }
}
BENCHMARK(BM_refine_core)->Unit(benchmark::kMillisecond);

void BM_determine_export(benchmark::State& state) {
  const ExportScene* s = export_scene();
  if (s == nullptr) return state.SkipWithError("DE421 not found");
  for (auto _ : state) {
    VornalisOdResult out{};
    if (vornalis_determine(s->context.get(), s->records.data(), s->records.size(), nullptr, 0, nullptr, 0,
                           &s->config, &out) != 0)
      return state.SkipWithError(vornalis_last_error());
    vornalis_od_result_free(&out);
  }
}
// The objects run on a thread of determine_all's own: real time.
BENCHMARK(BM_determine_export)->Unit(benchmark::kMillisecond)->UseRealTime();

// From the scene's own orbit: the supplied seed's path, with no IOD.
void BM_determine_export_supplied(benchmark::State& state) {
  const ExportScene* s = export_scene();
  if (s == nullptr) return state.SkipWithError("DE421 not found");
  for (auto _ : state) {
    VornalisOdResult out{};
    if (vornalis_determine(s->context.get(), s->records.data(), s->records.size(), nullptr, 0, &s->orbit, 1,
                           &s->config, &out) != 0)
      return state.SkipWithError(vornalis_last_error());
    vornalis_od_result_free(&out);
  }
}
BENCHMARK(BM_determine_export_supplied)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_determine_core(benchmark::State& state) {
  const ExportScene* s = export_scene();
  const CoreInputs* in = core_inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found");
  auto one = [](ObjectGroup group, const Orbits* supplied, const EphemerisData& data, const OdConfig& c) {
    return determine_one(DetermineInput{std::move(group.optical), std::move(group.radar)}, supplied, data, c);
  };
  for (auto _ : state) {
    auto outcomes = determine_all<DetermineResult>(in->rows, {}, nullptr, s->context->data, in->config,
                                                   DetermineOneRef<DetermineResult>(one));
    if (outcomes.results.empty() || !outcomes.results[0]) return state.SkipWithError("determination failed");
    benchmark::DoNotOptimize(outcomes);
  }
}
BENCHMARK(BM_determine_core)->Unit(benchmark::kMillisecond)->UseRealTime();

// The exports' own work for the scene, without the core call: the records
// converted in and the 100 residual rows written out and freed.
void BM_export_conversions(benchmark::State& state) {
  const ExportScene* s = export_scene();
  const CoreInputs* in = core_inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found");
  auto prepared = prepare_observations(in->rows, s->context->data, in->config.debiasing);
  const auto evaluated = evaluate_residuals(in->orbit, prepared->observations, prepared->observers, s->context->data,
                                            in->config);
  for (auto _ : state) {
    auto rows = capi::observations_from_c(s->records.data(), s->records.size());
    auto orbit = capi::single_orbit_from_c(s->orbit, "orbit_0", &s->context->data);
    auto config = capi::od_config_from_c(s->config);
    auto array = capi::residual_rows_to_c(evaluated->rows);
    benchmark::DoNotOptimize(rows);
    benchmark::DoNotOptimize(orbit);
    benchmark::DoNotOptimize(config);
    capi::release_residual_rows(array->rows, array->count);
  }
}
BENCHMARK(BM_export_conversions)->Unit(benchmark::kMicrosecond);

void BM_od_config_from_c(benchmark::State& state) {
  VornalisOdConfig record{};
  if (state.range(0) == 1) {
    record.force_model = 2;
    record.weighting = {1, VORNALIS_WEIGHTING_PRESET_VFC17, 0.0, -1, nullptr, 0};
    record.rejection = {1, VORNALIS_REJECTION_KIND_ADAPTIVE, 0.0, 1.0, 0.0, 0.0, 0.0, 0};
    record.use_stm_cache = 1;
    record.solve_for = 2;
  }
  benchmark::DoNotOptimize(OdConfig::defaults());  // the first call loads the table
  for (auto _ : state) benchmark::DoNotOptimize(capi::od_config_from_c(record));
}
BENCHMARK(BM_od_config_from_c)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
