// Observations for orbit determination:
// - converting 100,000 optical rows (ISO text to TDB, identifiers, sites);
// - one observer per observation for 10,000 observations from ten registry
//   sites on DE421 with a made-up Earth orientation, beside 10,000 direct
//   observatory lookups of the same codes and epochs, so that the wrapper's
//   own cost (copies of the observations, the failed-code bookkeeping) shows.
// Report per observation: the time per iteration over the item count.
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "../astrodynamics/tests/kernel_fixtures.hpp"
#include "de421_path.hpp"
#include "vornalis/observation/observation.hpp"
#include "vornalis/observation/observers.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 60000.0;  // MJD TDB
constexpr int kSites = 10;

// The code is three characters long only while k stays below 10: 7 gives "S07", but 10 would give
// "S010". kSites keeps k in 0 to 9.
std::string site_code(int k) { return "S0" + std::to_string(k); }

// Built on the first call and kept for the whole run, so no benchmark pays for loading the kernel
// twice. A failure is kept as well: once this returns null, each later call does too. The static
// owns the object; callers must not delete the pointer.
EphemerisData* data() {
  static const std::unique_ptr<EphemerisData> d = []() -> std::unique_ptr<EphemerisData> {
    const auto path = bench_world::de421_path();
    if (!path) return nullptr;
    auto spk = SpkCollection::load(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    if (!spk) return nullptr;
    ObservatoryRegistry registry;
    // The registry must hold the codes that site_code gives to the observations below, and it is
    // filled here because it is moved into the ephemeris data afterwards.
    for (int k = 0; k < kSites; ++k) {
      const std::string code = site_code(k);
      registry.insert(kernel_fixtures::site(code.c_str(), 36.0 * k, 0.8 - 0.03 * k, 0.5 - 0.1 * k));
    }
    auto out = std::make_unique<EphemerisData>(std::move(*spk), GmTable{}, EphemerisData::GravityFieldMap{},
                                               std::nullopt, std::move(registry));
    // Days from J2000: 60000 - 51544.5 = 8455.5. The orientation then covers days 8454.5 to
    // 8495.5, while the observations stay within 30 days of kStart, so the shift from UTC to TDB
    // at either end remains inside.
    const double day0 = kStart - 51544.5;
    kernel_fixtures::add_earth_orientation(*out, day0 - 1.0, day0 + 40.0, {0.0, 0.4091, 1.0}, {0.0, 0.0, 150.0});
    return out;
  }();
  return d.get();
}

std::vector<ObservationRow> rows(int n) {
  std::vector<ObservationRow> out;
  out.reserve(n);
  for (int k = 0; k < n; ++k) {
    ObservationRow row;
    row.stn = site_code(k % kSites);
    char time[40];
    // Each field stays valid for any k: days stop at 28, which every month has, and seconds at
    // 59.999. Row 61 reads 2024-02-06T13:01:00.061Z. The rows are not in time order.
    std::snprintf(time, sizeof time, "2024-%02d-%02dT%02d:%02d:%06.3fZ", 1 + k % 12, 1 + k % 28, k % 24, k % 60,
                  (k % 60000) / 1000.0);
    row.obs_time = time;
    // These steps suit 100,000 rows: the last has ra 359.9964 and dec 59.9988. A larger n would
    // carry ra to 360 and beyond.
    row.ra = 0.0036 * k;
    row.dec = -60.0 + 0.0012 * k;
    row.rms_ra = 0.2;
    row.rms_dec = 0.3;
    row.ast_cat = "Gaia2";
    // One row in fifty, starting with row 0, has the other mode: 2,000 of 100,000.
    row.mode = k % 50 == 0 ? "RAD" : "CCD";
    out.push_back(std::move(row));
  }
  return out;
}

void BM_ObservationsFromRows(benchmark::State& state) {
  const auto input = rows(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(observations_from_rows(input));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ObservationsFromRows)->Arg(100000)->Unit(benchmark::kMillisecond);

std::vector<Observation> observations(int n) {
  std::vector<Observation> out;
  for (int k = 0; k < n; ++k) {
    OpticalObservation optical;
    optical.stn = site_code(k % kSites);
    optical.ast_cat = "Gaia2";
    optical.sigma = std::array<double, 2>{0.2, 0.3};
    // The running number keeps identifiers unique though codes repeat every ten observations.
    // Epochs rise evenly and stay below kStart + 30; with n = 10,000 they are 0.003 days apart.
    out.push_back(Observation{optical, optical.stn + "_" + std::to_string(k), Epoch{kStart + 30.0 * k / n, TimeScale::UTC}});
  }
  return out;
}

void BM_ObserversForObservations(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) {
    state.SkipWithError("DE421 not found");
    return;
  }
  const auto input = observations(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const ObserverSet set = observers_for_observations(input, *d);
    if (!set.dropped.empty()) state.SkipWithError("an observer failed");
    benchmark::DoNotOptimize(set.observers.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ObserversForObservations)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_ObservatoryStateDirect(benchmark::State& state) {
  const EphemerisData* d = data();
  if (d == nullptr) {
    state.SkipWithError("DE421 not found");
    return;
  }
  const auto input = observations(static_cast<int>(state.range(0)));
  std::vector<Observer> out;
  out.reserve(input.size());
  for (auto _ : state) {
    // Clearing keeps the reserved capacity, so the vector does not grow again in the timed loop.
    out.clear();
    for (const Observation& o : input) {
      auto observer = observatory_state(std::get<OpticalObservation>(o.measurement).stn, o.epoch, *d);
      if (!observer) state.SkipWithError("an observer failed");
      else out.push_back(*observer);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_ObservatoryStateDirect)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
