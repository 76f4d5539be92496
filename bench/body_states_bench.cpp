// Body states, state transforms and observer positions on the DE421 kernel
// (found through VORNALIS_DE421, else in the project's Python environment) and
// an Earth-orientation table of one-day records, with the heap allocations
// per call: lookups and transforms promise none. A raw SPK lookup is the
// reference the others compare with.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <new>
#include <optional>
#include <string>

#include "../astrodynamics/tests/daf_test_writer.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observers/observer.hpp"

#include "allocation_counter.hpp"
#include "de421_path.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vornalis;

// Counted from J2000, which is MJD 51544.5: build() multiplies it by 86400 for the table's seconds
// and Clock adds 51544.5 for its MJD, so the table starts at MJD 59944.5 for both.
constexpr double kFirstDay = 8400.0;  // one-day orientation records from here, for 100 days

using bench_world::de421_path;

// Gives nullopt when there is no kernel path, when the kernel does not load or when the
// orientation file does not load; run() reports all three with the same DE421 message.
std::optional<EphemerisData> build() {
  const auto path = de421_path();
  if (!path) return std::nullopt;
  auto spk = SpkCollection::load(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
  if (!spk) return std::nullopt;
  GmTable gm;
  gm.gm_km3_s2 = {{10, 1.3271244004127942e11}, {399, 3.9860043550702266e5}};
  ObservatoryRegistry registry;
  // The codes registered here must match the ones that BM_change_origin_to_site and
  // BM_observatory_state ask for.
  registry.insert(Observatory{std::nullopt, 0.0, 0.0, 0.0, {'5', '0', '0'}});
  registry.insert(Observatory{std::nullopt, 249.21128, 0.845107, 0.533611, {'G', '9', '6'}});
  EphemerisData data(std::move(*spk), std::move(gm), {}, std::nullopt, std::move(registry));

  std::vector<std::array<std::vector<double>, 3>> records;
  // Each angle is a Chebyshev series whose argument runs from -1 to 1 over the one-day record, so
  // one unit of it is 43200 s. A rate in rad/s therefore enters the second coefficient times
  // 43200: 7.292115e-5 becomes about 3.15 rad. The 0.1 * k makes the records differ.
  for (int k = 0; k < 100; ++k)
    records.push_back({std::vector<double>{0.01, 1e-6, 1e-8, 1e-9, 0, 0, 0, 0, 0},
                       std::vector<double>{0.409, 2e-7, 1e-8, 0, 0, 0, 0, 0, 0},
                       std::vector<double>{0.1 * k, 7.292115e-5 * 43200.0, 1e-9, 0, 0, 0, 0, 0, 0}});
  // Seconds past J2000: 8400 * 86400 = 725760000. The segment's end, 100 days on, has to agree
  // with the 100 records above.
  const double first = kFirstDay * 86400.0;
  // The process id keeps two runs at the same time from writing the same file.
  const auto bpc = fs::temp_directory_path() / ("vornalis_body_states_bench_" + std::to_string(::getpid()));
  vornalis::testing::write_daf(bpc, "DAF/PCK", {{first, first + 100 * 86400.0, {3000, 17, 2},
                                                  vornalis::testing::type2_words(first, 86400.0, records)}});
  // The outcome is held in a flag so that the temporary file is removed whether or not it loaded.
  const bool loaded = data.load_bpc(bpc).has_value();
  fs::remove(bpc);
  if (!loaded) return std::nullopt;
  return data;
}

// Built on the first call and kept for the whole process. A failed build is kept too, so later
// benchmarks skip without trying again.
const EphemerisData* context() {
  static const std::optional<EphemerisData> data = build();
  return data ? &*data : nullptr;
}

// Epochs inside the orientation table, a little apart so that records change.
struct Clock {
  // Starts 0.3 days into the table and turns back after day 99, so a UTC epoch, about a minute
  // away from TDB, still falls inside it. next() steps before it returns: the first epoch is day
  // 0.67, day 98.72 is the last before the wrap, and the cycle has 267 epochs.
  double mjd = 51544.5 + kFirstDay + 0.3;
  double next() {
    mjd += 0.37;
    if (mjd > 51544.5 + kFirstDay + 99.0) mjd = 51544.5 + kFirstDay + 0.3;
    return mjd;
  }
};

template <class F>
void run(benchmark::State& state, F&& call) {
  const EphemerisData* data = context();
  if (data == nullptr) {
    state.SkipWithError("DE421 not found: set VORNALIS_DE421");
    return;
  }
  Clock clock;
  // Read after context(), so that the allocations of the first build are not charged to the calls.
  const std::size_t before = g_allocations.load();
  for (auto _ : state) call(*data, clock.next());
  // The right side of the assignment is evaluated first, so the count is read before the counter's
  // own map entry is created.
  state.counters["allocs_per_call"] = benchmark::Counter(
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
}

// The transform benchmarks call this inside the timed lambda, so building the state is part of
// their time and of their allocation count.
OrbitState keplerian(double mjd, bool with_covariance) {
  OrbitState s;
  s.representation = Representation::Keplerian;
  s.epoch = {mjd, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.elements = {2.7, 0.15, 0.2, 1.1, 0.6, 2.2};
  s.frame = Frame::EclipticJ2000;
  if (with_covariance) {
    s.covariance.emplace();
    // 7 * k walks the diagonal of a row-major 6x6 matrix: 0, 7, 14 and so on to 35.
    for (std::size_t k = 0; k < 6; ++k) (*s.covariance)[7 * k] = 1e-10;
  }
  return s;
}

// Passes the bare MJD and NAIF ids (301 the Moon, 399 the Earth), with no time scale or frame in
// the call.
void BM_spk_state(benchmark::State& state) {
  run(state, [](const EphemerisData& d, double t) { benchmark::DoNotOptimize(d.spk().state(301, 399, t)); });
}
BENCHMARK(BM_spk_state);

void BM_origin_state_earth(benchmark::State& state) {
  run(state, [](const EphemerisData& d, double t) { benchmark::DoNotOptimize(origin_state(d.spk(), Origin::Earth, t)); });
}
BENCHMARK(BM_origin_state_earth);

void BM_body_state_moon_ecliptic(benchmark::State& state) {
  run(state, [](const EphemerisData& d, double t) {
    benchmark::DoNotOptimize(
        body_state(d.spk(), Origin::Moon, Origin::Earth, Epoch{t, TimeScale::TDB}, Frame::EclipticJ2000));
  });
}
BENCHMARK(BM_body_state_moon_ecliptic);

// The constants are wrapped in T so that one body serves both plain doubles and jets; the gap
// between the two runs is the cost of the jet arithmetic.
template <class T>
void BM_change_origin_sun_to_earth(benchmark::State& state) {
  run(state, [](const EphemerisData& d, double t) {
    const CartesianState<T> s{Epoch{t, TimeScale::TDB}, Origin::Sun, {T(1.1), T(-0.4), T(0.2)},
                              {T(0.003), T(0.015), T(-0.001)}, Frame::ICRF};
    benchmark::DoNotOptimize(change_origin(s, Origin::Earth, d.spk()));
  });
}
BENCHMARK(BM_change_origin_sun_to_earth<double>);
BENCHMARK(BM_change_origin_sun_to_earth<tavik::Jet1<6>>);

// Takes the whole data set where the Sun-to-Earth case takes only the kernel, because a site also
// needs the registry and the Earth's orientation.
void BM_change_origin_to_site(benchmark::State& state) {
  run(state, [](const EphemerisData& d, double t) {
    const CartesianState<double> s{Epoch{t, TimeScale::UTC}, Origin::SolarSystemBarycenter, {1.1, -0.4, 0.2},
                                   {0.003, 0.015, -0.001}, Frame::ICRF};
    benchmark::DoNotOptimize(change_origin(s, Origin::observatory('G', '9', '6'), d));
  });
}
BENCHMARK(BM_change_origin_to_site);

void BM_transform_state(benchmark::State& state) {
  const bool with_covariance = state.range(0) != 0;
  run(state, [with_covariance](const EphemerisData& d, double t) {
    benchmark::DoNotOptimize(
        transform_state(keplerian(t, with_covariance), Frame::ICRF, Origin::SolarSystemBarycenter, d));
  });
}
BENCHMARK(BM_transform_state)->ArgName("covariance")->Arg(0)->Arg(1);

// The origin stays the Sun, so the call needs only the GM table and no body positions.
void BM_transform_state_without_spk(benchmark::State& state) {
  run(state, [](const EphemerisData& d, double t) {
    benchmark::DoNotOptimize(transform_state_without_spk(keplerian(t, true), Representation::Cometary, Frame::ICRF,
                                                         Origin::Sun, d.gm_table()));
  });
}
BENCHMARK(BM_transform_state_without_spk);

void BM_station_state_icrf(benchmark::State& state) {
  run(state, [](const EphemerisData& d, double t) {
    // Dereferencing orientation() relies on build() having returned no data at all unless the
    // orientation file loaded.
    benchmark::DoNotOptimize(station_state_icrf(*d.orientation(), {1200.0, -4500.0, 4300.0}, {0, 0, 0}, t));
  });
}
BENCHMARK(BM_station_state_icrf);

// The geocentre, and a ground station (whose night date formats one UTC text).
void BM_observatory_state(benchmark::State& state) {
  const char* code = state.range(0) == 0 ? "500" : "G96";
  run(state, [code](const EphemerisData& d, double t) {
    benchmark::DoNotOptimize(observatory_state(code, Epoch{t, TimeScale::UTC}, d));
  });
}
BENCHMARK(BM_observatory_state)->ArgName("ground")->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
