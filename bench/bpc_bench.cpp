// Cost of one Earth-orientation lookup in binary PCK data (segment search,
// record index, Chebyshev angles and rates), for expansions of 8 and 32
// coefficients per angle, against one observatory lookup by code.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "../astrodynamics/tests/daf_test_writer.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/observers/observatory_registry.hpp"

namespace {

// Twenty segments of one pair, each of 40 one-day records, overlapping by half.
vornalis::BpcData earth_like(std::size_t n_coef) {
  std::vector<vornalis::testing::DafTestSegment> segments;
  // Segment s covers days 20s to 20s + 40, so the last one ends at day 420 and a day between 20
  // and 400 lies in two segments.
  for (int s = 0; s < 20; ++s) {
    std::vector<std::array<std::vector<double>, 3>> records;
    for (int k = 0; k < 40; ++k) {
      std::array<std::vector<double>, 3> rec;
      for (auto& c : rec) {
        c.assign(n_coef, 0.0);
        // No coefficient is zero, and they change with the record: 1, 1/2, 1/3 for k = 0 and 1/2,
        // 1/3, 1/4 for k = 1.
        for (std::size_t i = 0; i < n_coef; ++i) c[i] = 1.0 / static_cast<double>(i + 1 + k);
      }
      records.push_back(rec);
    }
    // Seconds past J2000, while the lookups below pass MJD, hence their 51544.5.
    const double first = s * 20 * 86400.0;
    segments.push_back({first, first + 40 * 86400.0, {3000, 17, 2},
                        vornalis::testing::type2_words(first, 86400.0, records)});
  }
  const auto path = std::filesystem::temp_directory_path() / ("vornalis_bpc_bench_" + std::to_string(::getpid()));
  vornalis::testing::write_daf(path, "DAF/PCK", segments);
  vornalis::BpcData data;
  if (auto loaded = vornalis::BpcData::load(::open(path.c_str(), O_RDONLY | O_CLOEXEC))) data = std::move(*loaded);
  std::filesystem::remove(path);
  return data;
}

void BM_orientation(benchmark::State& state) {
  const auto data = earth_like(static_cast<std::size_t>(state.range(0)));
  // Starting at day 10.3 and wrapping after day 390 keeps each lookup inside the 420 days covered.
  // The 0.37-day step moves to another record every two or three lookups.
  double mjd = 51544.5 + 10.3;
  for (auto _ : state) {
    benchmark::DoNotOptimize(mjd);
    auto angles = data.orientation(3000, 17, mjd);
    benchmark::DoNotOptimize(angles);
    mjd += 0.37;
    if (mjd > 51544.5 + 390.0) mjd = 51544.5 + 10.3;
  }
}
BENCHMARK(BM_orientation)->Arg(8)->Arg(32);

void BM_observatory_get(benchmark::State& state) {
  const auto registry = vornalis::parse_obscodes(
      R"({"568": {"Longitude": 204.5278, "cos": 0.94171, "sin": 0.33725}, "F51": {"Longitude": 203.74409, )"
      R"("cos": 0.936241, "sin": 0.351543}, "G96": {"Longitude": 249.21128, "cos": 0.845107, "sin": 0.533611}})");
  // "XXX" is not in the registry, so one lookup in four is a miss. The mask in the loop needs the
  // number of codes to stay a power of two.
  const std::string codes[] = {"568", "F51", "G96", "XXX"};
  std::size_t i = 0;
  for (auto _ : state) {
    const auto* site = registry->get(codes[i++ & 3]);
    benchmark::DoNotOptimize(site);
  }
}
BENCHMARK(BM_observatory_get);

}  // namespace

BENCHMARK_MAIN();
