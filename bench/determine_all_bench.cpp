// The determination of many objects on its pool: 64 objects of 40 optical
// rows each, rows interleaved night by night as a survey gives them, through
// a per-object stand-in that converts the object's rows and propagates its
// orbit (tier 2, DE421) to every observation epoch, the bulk of a fit's work.
// Wall time at 1, 2, 4 and 8 threads, with the speed-up over the one-thread
// run of the same process as a counter; and the fixed cost of a call with no
// rows (grouping, the pool built and dropped). Then the same at real fits:
// 64 synthetic objects of 40 observations (synthetic_survey.hpp) through
// `determine_one`, with the CPU time of every thread, the threads that ran
// and a check that the output's bits do not depend on the thread count;
// every object's CPU time with the speed-ups the pool's hand-out gives on
// them with free cores; and the real overload's call with no rows.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <vector>

#include "../astrodynamics/src/core/batch_pool.hpp"
#include "kernel_world.hpp"
#include "synthetic_survey.hpp"
#include "vornalis/determine/determine_all.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr std::size_t kObjects = 64;
constexpr std::size_t kRowsPerObject = 40;

// "2009-06-19T03:07:12.000Z"-like texts from 2009-06-19 on, 1.5 days apart.
std::string obs_time(std::size_t k, std::size_t j) {
  using namespace std::chrono;
  const double t = 1.5 * double(k) + 0.01 * double(j);
  const sys_days day = sys_days{2009y / June / 19} + days{static_cast<int>(t)};
  const year_month_day ymd{day};
  const double seconds = (t - double(static_cast<int>(t))) * 86400.0;
  const int s = static_cast<int>(seconds);
  char text[40];
  std::snprintf(text, sizeof text, "%04d-%02u-%02uT%02d:%02d:%02dZ", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), s / 3600, s / 60 % 60, s % 60);
  return text;
}

std::vector<ObservationRow> survey_rows() {
  std::vector<ObservationRow> rows;
  for (std::size_t k = 0; k < kRowsPerObject; ++k)
    for (std::size_t j = 0; j < kObjects; ++j) {
      ObservationRow row;
      row.perm_id = std::to_string(j);
      row.obs_id = std::to_string(j) + "-" + std::to_string(k);
      row.stn = "500";
      row.obs_time = obs_time(k, j);
      rows.push_back(std::move(row));
    }
  return rows;
}

struct Propagated {
  CartesianStateBatch states;
};

std::expected<Propagated, DetermineError> stand_in(ObjectGroup group, const Orbits*, const EphemerisData& data,
                                                   const OdConfig&) {
  auto converted = observations_from_rows(group.optical);
  if (!converted) return std::unexpected(DetermineError{DetermineError::ObservationConversion{converted.error()}});
  std::vector<Epoch> epochs;
  for (const Observation& o : converted->observations) epochs.push_back(o.epoch);
  Orbits orbit;
  (void)orbit.push(*group.optical[0].perm_id, bench_world::apollo_elements(std::stoi(*group.optical[0].perm_id) % 16));
  PropagationConfig config;
  config.force_model = ForceModelTier::Standard;
  config.frame = Frame::EclipticJ2000;
  config.num_threads = 1;
  auto result = propagate(orbit, epochs, data, config);
  if (!result) throw std::runtime_error(result.error().message());
  return Propagated{std::move(result->states)};
}

// The same objects with arithmetic only (about as long per object as the
// propagation): the pool's own scaling, apart from the propagation's.
std::expected<Propagated, DetermineError> arithmetic(ObjectGroup group, const Orbits*, const EphemerisData&,
                                                     const OdConfig&) {
  double x = double(group.optical.size()) + double(group.optical[0].obs_time.size());
  for (int k = 0; k < 400000; ++k) x = std::sin(x) + 0.5 * std::cos(1.3 * x);
  Propagated out;
  benchmark::DoNotOptimize(x);
  return out;
}

// The 64 objects through `per_object` at state.range(0) threads; the
// one-thread run's time goes to `one_thread` and is the speed-up's reference.
template <class F>
void run_survey(benchmark::State& state, F per_object, double& one_thread) {
  const auto* w = bench_world::propagation_world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const std::vector<ObservationRow> rows = survey_rows();
  OdConfig config;
  config.num_threads = static_cast<std::uint64_t>(state.range(0));
  double seconds = 0.0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto out = determine_all<Propagated>(rows, {}, nullptr, *w->data, config, per_object);
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    benchmark::DoNotOptimize(out);
  }
  seconds /= static_cast<double>(state.iterations());
  if (state.range(0) == 1) one_thread = seconds;
  if (one_thread > 0.0) state.counters["speedup"] = one_thread / seconds;
}

double g_arithmetic_one_thread = 0.0;
double g_propagation_one_thread = 0.0;

void BM_determine_all_64_objects_arithmetic(benchmark::State& state) {
  run_survey(state, arithmetic, g_arithmetic_one_thread);
}
BENCHMARK(BM_determine_all_64_objects_arithmetic)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_determine_all_64_objects(benchmark::State& state) { run_survey(state, stand_in, g_propagation_one_thread); }
BENCHMARK(BM_determine_all_64_objects)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_determine_all_no_rows(benchmark::State& state) {
  const auto* w = bench_world::propagation_world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  OdConfig config;
  config.num_threads = static_cast<std::uint64_t>(state.range(0));
  auto call = stand_in;
  for (auto _ : state) {
    auto out = determine_all<Propagated>({}, {}, nullptr, *w->data, config, call);
    benchmark::DoNotOptimize(out);
  }
}
// The reference of the fixed cost: the batch pool alone, built and dropped
// for no items on the calling thread.
void BM_batch_pool_no_items(benchmark::State& state) {
  auto nothing = [](std::size_t) {};
  for (auto _ : state) run_batch_in_order(static_cast<std::size_t>(state.range(0)), 0, nothing);
}
BENCHMARK(BM_batch_pool_no_items)->Arg(0)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK(BM_determine_all_no_rows)->Arg(0)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Real fits: 64 objects of 40 observations in nights of 4 over 45 days.
bench_survey::SurveyReference g_real_one_thread;

const std::vector<ObservationRow>& real_fit_rows() {
  static const std::vector<ObservationRow> rows =
      bench_survey::survey_rows(64, bench_survey::ArcShape{.n = 40, .per_night = 4, .arc_days = 45.0});
  return rows;
}

void BM_determine_all_64_objects_real_fits(benchmark::State& state) {
  bench_survey::run_survey(state, real_fit_rows(), g_real_one_thread);
}
BENCHMARK(BM_determine_all_64_objects_real_fits)
    ->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_determine_all_64_objects_costs(benchmark::State& state) {
  bench_survey::object_costs(state, real_fit_rows());
}
BENCHMARK(BM_determine_all_64_objects_costs)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_determine_all_no_rows_real(benchmark::State& state) {
  const EphemerisData* d = bench_survey::data();
  if (d == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const OdConfig config = bench_survey::fit_config(static_cast<std::uint64_t>(state.range(0)));
  for (auto _ : state) {
    auto out = determine_all({}, {}, nullptr, *d, config);
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_determine_all_no_rows_real)->Arg(0)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
