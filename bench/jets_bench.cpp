// Cost of jet arithmetic beside the same operation on plain doubles.
#include "tavik/jets.hpp"

#include <benchmark/benchmark.h>

namespace {

template <class T>
T seed(double x, std::size_t i) {
  if constexpr (tavik::is_jet_v<T>) {
    T u = T::variable(x, i % T::n_vars);
    for (std::size_t m = 1; m < u.coeff.size(); ++m) u.coeff[m] += 1e-3 * double(m);
    return u;
  } else {
    return x;
  }
}

// NOTE: operands and results pass through memory (arrays), not registers: on
// some machines moving a double between SSE and general registers right after a
// libm call that ran AVX code costs hundreds of cycles, which would bill the
// benchmark harness to the plain-double figures.
template <class T>
void BM_mul(benchmark::State& state) {
  T v[2] = {seed<T>(1.25, 0), seed<T>(0.75, 1)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    T out[1] = {v[0] * v[1]};
    benchmark::DoNotOptimize(out);
  }
}

template <class T>
void BM_div(benchmark::State& state) {
  T v[2] = {seed<T>(1.25, 0), seed<T>(0.75, 1)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    T out[1] = {v[0] / v[1]};
    benchmark::DoNotOptimize(out);
  }
}

template <class T>
void BM_sqrt(benchmark::State& state) {
  T v[1] = {seed<T>(1.25, 0)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    T out[1] = {tavik::sqrt(v[0])};
    benchmark::DoNotOptimize(out);
  }
}

template <class T>
void BM_sin(benchmark::State& state) {
  T v[1] = {seed<T>(0.4, 0)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    T out[1] = {tavik::sin(v[0])};
    benchmark::DoNotOptimize(out);
  }
}

// One Kepler-like formula: the two-body acceleration -mu r / |r|^3 plus an
// angle, the shape of a force-model inner loop.
template <class T>
void BM_kepler(benchmark::State& state) {
  T v[3] = {seed<T>(0.8, 0), seed<T>(-0.6, 1), seed<T>(0.1, 2)};
  for (auto _ : state) {
    benchmark::DoNotOptimize(v);
    const T &x = v[0], &y = v[1], &z = v[2];
    const T r2 = x * x + y * y + z * z;
    const T r = tavik::sqrt(r2);
    const T k = -2.959122082855911e-4 / (r2 * r);
    T out[4] = {k * x, k * y, k * z, tavik::atan2(y, x) + 0.1 * tavik::sin(r)};
    benchmark::DoNotOptimize(out);
  }
}

#define VORNALIS_JET_BENCHES(fn)              \
  BENCHMARK_TEMPLATE(fn, double);             \
  BENCHMARK_TEMPLATE(fn, tavik::Jet1<6>);     \
  BENCHMARK_TEMPLATE(fn, tavik::Jet1<9>);     \
  BENCHMARK_TEMPLATE(fn, tavik::Jet2<6>);     \
  BENCHMARK_TEMPLATE(fn, tavik::Jet3<6>)

VORNALIS_JET_BENCHES(BM_mul);
VORNALIS_JET_BENCHES(BM_div);
VORNALIS_JET_BENCHES(BM_sqrt);
VORNALIS_JET_BENCHES(BM_sin);
VORNALIS_JET_BENCHES(BM_kepler);

}  // namespace

BENCHMARK_MAIN();
