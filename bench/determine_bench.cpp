// The fixed costs around one determination: the default configuration once
// the debiasing table is loaded, a copy of it (the station rules copied, the
// table shared), and the radar residual rows of 100 observations beyond their
// prediction (a stand-in hands back fixed predictions, so only the rows'
// arithmetic and the two 6x6 inversions are timed). None of these may read a
// file: the runs stop with an error if the table's read count moves.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "determine/radar_residuals_detail.hpp"
#include "vornalis/od/od_config.hpp"

namespace {

using namespace vornalis;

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
