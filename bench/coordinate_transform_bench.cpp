// The coordinate-transform, eigenvector and Gaussian-split exports, called as
// a C caller calls them (through libvornalis.so), per call: the transform of a
// heliocentric ecliptic Keplerian state to barycentric ICRF Cartesian with and
// without covariance (the covariance run is one jet pass), to Cometary
// about the same origin, and Cartesian and Cometary states to Keplerian; the eigenpair of a covariance; a split in 3
// and 7.
// A plain Cartesian-to-Cartesian frame rotation is the reference.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <string>

#include "de421_path.hpp"
#include "vornalis.h"

namespace {

VornalisContext* context() {
  static VornalisContext* ctx = [] {
    const auto de421 = bench_world::de421_path();
    if (!de421) return static_cast<VornalisContext*>(nullptr);
    const std::string gm = std::string(VORNALIS_SOURCE_DIR) + "/examples/data/gm_planets.tpc";
    return vornalis_context_new_minimal(de421->c_str(), gm.c_str());
  }();
  return ctx;
}

VornalisCoordinateState keplerian(bool with_covariance) {
  VornalisCoordinateState s{};
  s.epoch_mjd_tdb = 60310.0;
  const std::array<double, 6> kep{1.3, 0.2, 10.0, 40.0, 50.0, 60.0};
  std::copy(kep.begin(), kep.end(), s.elements);
  if (with_covariance) {
    for (int k = 0; k < 6; ++k) s.covariance[7 * k] = 1e-8 * (k + 1);
    s.has_covariance = 1;
  }
  s.representation = 1;
  s.frame = 1;
  s.origin = 10;
  return s;
}

void run_transform(benchmark::State& state, const VornalisCoordinateState& in, uint32_t rep, int32_t frame,
                   int32_t origin) {
  VornalisContext* ctx = context();
  if (ctx == nullptr) {
    state.SkipWithError("DE421 not found (set VORNALIS_DE421)");
    return;
  }
  VornalisCoordinateState out{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vornalis_transform_coordinates(ctx, &in, rep, frame, origin, &out));
    benchmark::DoNotOptimize(out);
  }
}

void BM_RotationOnly(benchmark::State& state) {
  VornalisCoordinateState in = keplerian(false);
  in.representation = 0;
  run_transform(state, in, 0, 0, 10);
}
BENCHMARK(BM_RotationOnly);

void BM_KeplerianToBarycentricCartesian(benchmark::State& state) {
  run_transform(state, keplerian(false), 0, 0, 0);
}
BENCHMARK(BM_KeplerianToBarycentricCartesian);

void BM_KeplerianToBarycentricCartesianWithCovariance(benchmark::State& state) {
  run_transform(state, keplerian(true), 0, 0, 0);
}
BENCHMARK(BM_KeplerianToBarycentricCartesianWithCovariance);

void BM_KeplerianToCometaryWithCovariance(benchmark::State& state) {
  run_transform(state, keplerian(true), 2, 1, 10);
}
BENCHMARK(BM_KeplerianToCometaryWithCovariance);

// Heliocentric ecliptic Cartesian states to Keplerian elements about the same
// origin, with and without covariance: an asteroid of e 0.09 (0), a comet of
// e 0.98 (1) and one of e 0.99994 (2), each about 1 AU out on its way in (the
// last near enough to e = 1 for the conversion to weigh what its elements'
// rounding moves).
VornalisCoordinateState cartesian(int kind, bool with_covariance) {
  VornalisCoordinateState s = keplerian(with_covariance);
  const std::array<std::array<double, 6>, 3> states{{{1.1, 0.4, 0.05, -0.006, 0.014, 0.001},
                                                     {0.7, -0.6, 0.3, -0.019, 0.008, -0.011},
                                                     {0.7, -0.6, 0.3, -0.01769, 0.0165, -0.004898}}};
  const auto& x = states[static_cast<std::size_t>(kind)];
  std::copy(x.begin(), x.end(), s.elements);
  s.representation = 0;
  return s;
}

void BM_CartesianToKeplerian(benchmark::State& state) {
  run_transform(state, cartesian(static_cast<int>(state.range(0)), false), 1, 1, 10);
}
BENCHMARK(BM_CartesianToKeplerian)->Arg(0)->Arg(1)->Arg(2);

void BM_CartesianToKeplerianWithCovariance(benchmark::State& state) {
  run_transform(state, cartesian(static_cast<int>(state.range(0)), true), 1, 1, 10);
}
BENCHMARK(BM_CartesianToKeplerianWithCovariance)->Arg(0)->Arg(1)->Arg(2);

// The same three states as Cometary elements (the transform's own), to
// Keplerian elements about the same origin and frame: the direct map, which
// near e = 1 weighs what the Keplerian elements' rounding moves.
VornalisCoordinateState cometary(int kind, bool with_covariance) {
  const VornalisCoordinateState in = cartesian(kind, with_covariance);
  VornalisCoordinateState s{};
  if (VornalisContext* ctx = context()) vornalis_transform_coordinates(ctx, &in, 2, 1, 10, &s);
  return s;
}

void BM_CometaryToKeplerian(benchmark::State& state) {
  run_transform(state, cometary(static_cast<int>(state.range(0)), false), 1, 1, 10);
}
BENCHMARK(BM_CometaryToKeplerian)->Arg(0)->Arg(1)->Arg(2);

void BM_CometaryToKeplerianWithCovariance(benchmark::State& state) {
  run_transform(state, cometary(static_cast<int>(state.range(0)), true), 1, 1, 10);
}
BENCHMARK(BM_CometaryToKeplerianWithCovariance)->Arg(0)->Arg(1)->Arg(2);

std::array<double, 36> covariance() {
  std::array<double, 36> c{};
  for (int r = 0; r < 6; ++r)
    for (int s = 0; s < 6; ++s) c[6 * r + s] = (r == s ? 10.0 - r : 0.1 / (1 + r + s));
  return c;
}

void BM_EigenvectorMax6x6(benchmark::State& state) {
  const auto c = covariance();
  double value = 0.0;
  std::array<double, 6> vector{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vornalis_eigenvector_max_6x6(c.data(), &value, vector.data()));
    benchmark::DoNotOptimize(vector);
  }
}
BENCHMARK(BM_EigenvectorMax6x6);

void BM_SplitGaussian(benchmark::State& state) {
  const auto c = covariance();
  const std::array<double, 6> mean{1, 2, 3, 4, 5, 6};
  const auto k = static_cast<std::size_t>(state.range(0));
  std::vector<double> weights(k), means(6 * k), covariances(36 * k);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        vornalis_split_gaussian(mean.data(), c.data(), k, weights.data(), means.data(), covariances.data()));
    benchmark::DoNotOptimize(covariances.data());
  }
}
BENCHMARK(BM_SplitGaussian)->Arg(3)->Arg(7);

}  // namespace

BENCHMARK_MAIN();
