// Cost of jet arithmetic beside the same operation on plain doubles. Operands
// pass through DoNotOptimize so that each iteration really computes.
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

template <class T>
void BM_mul(benchmark::State& state) {
  T a = seed<T>(1.25, 0), b = seed<T>(0.75, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    T c = a * b;
    benchmark::DoNotOptimize(c);
  }
}

template <class T>
void BM_div(benchmark::State& state) {
  T a = seed<T>(1.25, 0), b = seed<T>(0.75, 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    T c = a / b;
    benchmark::DoNotOptimize(c);
  }
}

template <class T>
void BM_sqrt(benchmark::State& state) {
  T a = seed<T>(1.25, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    T c = tavik::sqrt(a);
    benchmark::DoNotOptimize(c);
  }
}

template <class T>
void BM_sin(benchmark::State& state) {
  T a = seed<T>(0.4, 0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(a);
    T c = tavik::sin(a);
    benchmark::DoNotOptimize(c);
  }
}

// One Kepler-like formula: the two-body acceleration -mu r / |r|^3 plus an
// angle, the shape of a force-model inner loop.
template <class T>
void BM_kepler(benchmark::State& state) {
  T x = seed<T>(0.8, 0), y = seed<T>(-0.6, 1), z = seed<T>(0.1, 2);
  for (auto _ : state) {
    benchmark::DoNotOptimize(x);
    benchmark::DoNotOptimize(y);
    benchmark::DoNotOptimize(z);
    const T r2 = x * x + y * y + z * z;
    const T r = tavik::sqrt(r2);
    const T k = -2.959122082855911e-4 / (r2 * r);
    T ax = k * x, ay = k * y, az = k * z;
    T anomaly = tavik::atan2(y, x) + 0.1 * tavik::sin(r);
    benchmark::DoNotOptimize(ax);
    benchmark::DoNotOptimize(ay);
    benchmark::DoNotOptimize(az);
    benchmark::DoNotOptimize(anomaly);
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
