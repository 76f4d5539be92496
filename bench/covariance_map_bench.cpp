// Second- and third-order covariance maps on dense and on sparse tensors,
// beside the term-by-term sums over 6^6 terms that they replace (kept here as
// the reference run).
#include "vornalis/coordinates/covariance_map.hpp"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>

namespace {

using namespace vornalis;

// Flat row-major arrays with the output component as the first index: psi[t * 36 + j * 6 + w] and
// theta[g * 216 + k * 36 + a * 6 + b].
struct Inputs {
  Matrix6 phi{}, p0{};
  Tensor6x6x6 psi{};
  Tensor6x6x6x6 theta{};
};

// Deterministic pseudo-random entries; `keep` is the fraction of tensor entries
// left non-zero, and a sparse case also gets a diagonal covariance.
Inputs make_inputs(double keep) {
  // A xorshift generator: the seed must not be zero, or each draw would be zero. Being fixed, it
  // gives a benchmark and its literal counterpart the same inputs for the same argument.
  std::uint64_t s = 0x9E3779B97F4A7C15ull;
  const auto next = [&s] {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    // The shift leaves 53 bits and the divisor is 2^53, so the result lies in [0, 1) and keep = 1
    // drops nothing.
    return double(s >> 11) / 9007199254740992.0;
  };
  Inputs in;
  for (double& v : in.phi) v = next() - 0.5;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) in.p0[i * 6 + j] = i == j ? 1.0 + next() : (keep < 1 ? 0.0 : 0.1 * (next() - 0.5));
  // The first draw decides whether the entry stays and a second one gives its value, so changing
  // keep also shifts the draws that follow.
  for (double& v : in.psi) v = next() < keep ? next() - 0.5 : 0.0;
  for (double& v : in.theta) v = next() < keep ? next() - 0.5 : 0.0;
  return in;
}

MappedCovariance second_order_literal(const Matrix6& phi, const Tensor6x6x6& psi, const Matrix6& p0) {
  MappedCovariance out;
  Matrix6 phit{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) phit[j * 6 + i] = phi[i * 6 + j];
  out.covariance = mat_mul_6x6(mat_mul_6x6(phi, p0), phit);
  for (std::size_t t = 0; t < 6; ++t)
    for (std::size_t i = 0; i < 6; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < 6; ++j)
        for (std::size_t w = 0; w < 6; ++w) {
          const double a1 = psi[t * 36 + j * 6 + w];
          if (a1 == 0.0) continue;
          for (std::size_t a = 0; a < 6; ++a)
            for (std::size_t b = 0; b < 6; ++b) {
              const double a2 = psi[i * 36 + a * 6 + b];
              if (a2 == 0.0) continue;
              // A Gaussian fourth moment has three pairings; the one missing here, p0[jw] *
              // p0[ab], is the product of the two means, which a covariance subtracts.
              s += a1 * a2 * (p0[j * 6 + b] * p0[w * 6 + a] + p0[j * 6 + a] * p0[w * 6 + b]);
            }
        }
      out.covariance[t * 6 + i] += 0.25 * s;
    }
  for (std::size_t t = 0; t < 6; ++t) {
    double s = 0.0;
    // One flat index serves both arrays, because a 36-entry slice of psi is laid out like p0.
    for (std::size_t ab = 0; ab < 36; ++ab) s += psi[t * 36 + ab] * p0[ab];
    out.mean_offset[t] = 0.5 * s;
  }
  return out;
}

MappedCovariance third_order_literal(const Matrix6& phi, const Tensor6x6x6& psi, const Tensor6x6x6x6& theta,
                                     const Matrix6& p0) {
  MappedCovariance out = second_order_literal(phi, psi, p0);
  // Left without an initialiser because the loops below write all 1296 entries.
  Tensor6x6x6x6 m;
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = 0; k < 6; ++k)
      for (std::size_t a = 0; a < 6; ++a)
        for (std::size_t b = 0; b < 6; ++b)
          m[j * 216 + k * 36 + a * 6 + b] =
              p0[j * 6 + k] * p0[a * 6 + b] + p0[j * 6 + a] * p0[k * 6 + b] + p0[j * 6 + b] * p0[k * 6 + a];
  for (std::size_t g = 0; g < 6; ++g)
    for (std::size_t i = 0; i < 6; ++i) {
      double s = 0.0;
      for (std::size_t j = 0; j < 6; ++j)
        for (std::size_t kab = 0; kab < 216; ++kab) {
          const double mv = m[j * 216 + kab];
          // Pays off for a diagonal p0, where only index sets that match in pairs survive: 96 of
          // the 1296 entries.
          if (mv == 0.0) continue;
          // Both cross terms, linear in one component and cubic in the other, keep the result
          // symmetric in g and i. In one dimension with phi = 1, theta = 6 and variance 2 they add
          // (6 + 6) * 12 / 6 = 24.
          s += (phi[i * 6 + j] * theta[g * 216 + kab] + phi[g * 6 + j] * theta[i * 216 + kab]) * mv;
        }
      out.covariance[g * 6 + i] += s / 6.0;
    }
  return out;
}

// Argument: per mille of tensor entries kept non-zero (1000 = dense).
void BM_second_order(benchmark::State& state) {
  const Inputs in = make_inputs(double(state.range(0)) / 1000.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(second_order_covariance(in.phi, in.psi, in.p0));
  }
}
void BM_second_order_literal(benchmark::State& state) {
  const Inputs in = make_inputs(double(state.range(0)) / 1000.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(second_order_literal(in.phi, in.psi, in.p0));
  }
}
void BM_third_order(benchmark::State& state) {
  const Inputs in = make_inputs(double(state.range(0)) / 1000.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(third_order_covariance(in.phi, in.psi, in.theta, in.p0));
  }
}
// Its time includes second_order_literal, which third_order_literal runs first.
void BM_third_order_literal(benchmark::State& state) {
  const Inputs in = make_inputs(double(state.range(0)) / 1000.0);
  for (auto _ : state) {
    benchmark::DoNotOptimize(in);
    benchmark::DoNotOptimize(third_order_literal(in.phi, in.psi, in.theta, in.p0));
  }
}

BENCHMARK(BM_second_order)->Arg(1000)->Arg(100);
BENCHMARK(BM_second_order_literal)->Arg(1000)->Arg(100);
BENCHMARK(BM_third_order)->Arg(1000)->Arg(100);
BENCHMARK(BM_third_order_literal)->Arg(1000)->Arg(100);

}  // namespace

BENCHMARK_MAIN();
