// Harmonic gravity of one perturber group: the Earth with its built-in zonal
// field (degree 4) and the Moon, on plain numbers and on first-order jets in
// six variables, and a degree-10 tesseral sum. A plain point mass is the
// reference the group compares with.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <new>

#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"

#include "allocation_counter.hpp"

namespace {

using namespace vornalis;
using V3 = std::array<double, 3>;

// The degree caps both the degree and the order of the attachment, while the field holds the same
// zonal terms up to degree 10 either way.
Perturber earth_group(std::uint64_t degree) {
  Perturber earth("Earth", Origin::Earth, 8.887692445125634e-10, 1.0);
  // Columns 3 and 4 are the slots of the positions array that group() fills for the Earth and the
  // Moon; change them together.
  earth.cache_column = 3;
  earth.satellites.emplace_back("Moon", Origin::Moon, 1.0931894624024351e-11, 0.00257);
  earth.satellites[0].cache_column = 4;
  HarmonicsAttachment a;
  a.kind = HarmonicsAttachment::Kind::FixedPole;
  // A unit vector (0.3978² + 0.9175² = 1), tilted about 23.4 degrees from the z axis.
  a.pole = {0.0, 0.39777715593191365, 0.9174820620691818};
  a.field = std::make_shared<const GravityField>(
      "Earth", std::initializer_list<ZonalTerm>{{2, 1.08e-3}, {3, -2.5e-6}, {4, -1.6e-6}, {6, 5e-7}, {10, 1e-8}},
      6378.137, 398600.4415);
  a.max_degree = degree;
  a.max_order = degree;
  earth.attachment = a;
  return earth;
}

template <class T>
void group(benchmark::State& state) {
  const Perturber earth = earth_group(static_cast<std::uint64_t>(state.range(0)));
  std::array<V3, kMaxCacheColumns> positions{};
  positions[3] = {0.3, 0.9, 0.1};
  positions[4] = {0.3021, 0.9012, 0.1005};
  const V3 origin{0.0, 0.0, 0.0};
  // Offset from the Earth's position by (4e-5, -3e-5, 2e-5), the same separation BM_point_mass
  // uses, so the timings compare like with like.
  std::array<T, 3> r{T(0.30004), T(0.89997), T(0.10002)};
  // Jets need seeding: component k becomes variable k, so the position takes variables 0 to 2 of
  // the six and nothing here depends on 3 to 5.
  if constexpr (!std::is_same_v<T, double>)
    for (int k = 0; k < 3; ++k) r[static_cast<std::size_t>(k)] = T::variable(tavik::value_of(r[static_cast<std::size_t>(k)]), static_cast<std::size_t>(k));
  // Read after the setup, so that the vectors and the shared field built above don't count.
  const std::size_t before = g_allocations.load();
  for (auto _ : state) benchmark::DoNotOptimize(harmonic_acceleration<T>(earth, positions, r, origin, 51544.5));
  state.counters["allocs_per_call"] =
      static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations());
  state.SetItemsProcessed(state.iterations());
}

void BM_group_double(benchmark::State& state) { group<double>(state); }
void BM_group_jet1_6(benchmark::State& state) { group<tavik::Jet1<6>>(state); }

// The reference: -gm d / |d|^3 alone.
void BM_point_mass(benchmark::State& state) {
  V3 d{4e-5, -3e-5, 2e-5};
  for (auto _ : state) {
    // Makes the compiler assume d may have changed; otherwise it could compute the constant result
    // once, outside the loop.
    benchmark::DoNotOptimize(d);
    const double n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    const double f = 8.9e-10 / (n2 * std::sqrt(n2));
    V3 a{-f * d[0], -f * d[1], -f * d[2]};
    benchmark::DoNotOptimize(a);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_point_mass);
// The argument reaches earth_group through state.range(0).
BENCHMARK(BM_group_double)->ArgName("degree")->Arg(4)->Arg(10);
BENCHMARK(BM_group_jet1_6)->ArgName("degree")->Arg(4)->Arg(10);

}  // namespace

BENCHMARK_MAIN();
