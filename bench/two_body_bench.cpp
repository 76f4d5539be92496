// Two-body propagations per second on plain numbers and on first-order jets in
// six variables, with the element conversions and the two-position problem that
// ride on them. Each benchmark cycles through a fixed set of orbits and spans
// (elliptic, near-parabolic, hyperbolic; days to years) and counts the heap
// allocations made inside the timed loop: the routines promise none.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

#include "vornalis/coordinates/element_conversions.hpp"
#include "vornalis/orbits/lambert.hpp"
#include "vornalis/orbits/two_body.hpp"

#include "allocation_counter.hpp"

namespace {

using tavik::Jet1;
using vornalis::CartesianState;
using vornalis::Vec3;

constexpr double MU = 0.00029591220828411956;

struct Case {
  Vec3<double> r, v;
  double dt;
};

// a ~ 1.3 AU ellipse, e ~ 0.97 comet, hyperbola; forward and backward.
const std::array<Case, 8> CASES = {{
    {{1.1, -0.3, 0.05}, {0.004, 0.0165, 0.001}, 12.5},
    {{1.1, -0.3, 0.05}, {0.004, 0.0165, 0.001}, -730.0},
    {{1.1, -0.3, 0.05}, {0.004, 0.0165, 0.001}, 4000.0},
    {{0.3, 0.2, -0.1}, {-0.021, 0.028, 0.012}, 60.0},
    {{0.3, 0.2, -0.1}, {-0.021, 0.028, 0.012}, -3.0},
    {{-0.8, 0.9, 0.3}, {-0.025, -0.02, 0.007}, 200.0},
    {{-0.8, 0.9, 0.3}, {-0.025, -0.02, 0.007}, -20.0},
    {{5.2, 0.1, -0.1}, {-0.0003, 0.0075, 0.0001}, 365.25},
}};

// Comets for the Cometary elements, one state each, i 1, raan 2, ap 3: q 0.6
// e 0.95 at nu -40 degrees, q 1.5 e 0.999 at 25, q 2.2 e 1 at -70, q 0.9 e 1.01
// at 110.
const std::array<Case, 4> COMETS = {{
    {{-0.05952549141222212, -0.5244771331850222, 0.42421586735049294},
     {0.018379128740256854, -0.006953765299439104, -0.021520738124753434}, 0.0},
    {{0.8512347845944361, -1.2664554839194138, -0.38467060649183804},
     {0.008878951261316588, 0.005696943714952722, -0.01626614662838406}, 0.0},
    {{-1.2951877767639972, -1.335479938417389, 2.699714373431504},
     {0.008639756933073294, -0.006144079638718955, -0.008253123164771396}, 0.0},
    {{1.0917631425420746, 1.1257269413175903, -2.275692143781447},
     {0.000538873650140301, 0.012005733259403123, -0.008544163573354736}, 0.0},
}};

CartesianState<double> plain_state(const Case& c) {
  CartesianState<double> s;
  s.epoch = {60000.0, vornalis::TimeScale::TDB};
  s.position = c.r;
  s.velocity = c.v;
  return s;
}

CartesianState<Jet1<6>> jet_state(const Case& c) {
  CartesianState<Jet1<6>> s;
  s.epoch = {60000.0, vornalis::TimeScale::TDB};
  for (std::size_t k = 0; k < 3; ++k) {
    s.position[k] = Jet1<6>::variable(c.r[k], k);
    s.velocity[k] = Jet1<6>::variable(c.v[k], k + 3);
  }
  return s;
}

void finish(benchmark::State& state, std::size_t allocations) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

void BM_propagate_two_body(benchmark::State& state) {
  std::array<CartesianState<double>, CASES.size()> starts;
  for (std::size_t k = 0; k < CASES.size(); ++k) starts[k] = plain_state(CASES[k]);
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto out = vornalis::propagate_two_body(starts[k], CASES[k].dt, MU);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % CASES.size();
  }
  finish(state, g_allocations.load() - before);
}

void BM_propagate_two_body_jet1(benchmark::State& state) {
  std::array<CartesianState<Jet1<6>>, CASES.size()> starts;
  for (std::size_t k = 0; k < CASES.size(); ++k) starts[k] = jet_state(CASES[k]);
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto out = vornalis::propagate_two_body_jet1(starts[k], Jet1<6>(CASES[k].dt), MU);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % CASES.size();
  }
  finish(state, g_allocations.load() - before);
}

template <class T, std::size_t N = CASES.size()>
std::array<vornalis::ElementState<T>, N> element_starts(const std::array<Case, N>& cases = CASES) {
  std::array<vornalis::ElementState<T>, N> starts;
  for (std::size_t k = 0; k < N; ++k) {
    const auto p = vornalis::to_element_state(plain_state(cases[k]));
    if constexpr (tavik::is_jet_v<T>) {
      starts[k] = vornalis::seed_jacobian(p);
    } else {
      starts[k] = p;
    }
  }
  return starts;
}

template <class T>
void BM_cartesian_to_keplerian_and_back(benchmark::State& state) {
  const auto starts = element_starts<T>();
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto kep = vornalis::cartesian_to_keplerian(starts[k], MU);
    auto back = vornalis::keplerian_to_cartesian(*kep, MU);
    benchmark::DoNotOptimize(back);
    k = (k + 1) % CASES.size();
  }
  finish(state, g_allocations.load() - before);
}

// The conversions from Cartesian alone: over the cases' states (ellipses of e
// 0.02 to 0.74, the mean anomaly's road to Cometary tp, and a hyperbola of e
// 3.5, the universal anomaly's), and for Cometary elements also over the
// comets (e 0.95 to 1.01).
template <class T>
void BM_cartesian_to_keplerian(benchmark::State& state) {
  const auto starts = element_starts<T>();
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vornalis::cartesian_to_keplerian(starts[k], MU));
    k = (k + 1) % CASES.size();
  }
  finish(state, g_allocations.load() - before);
}

template <class T>
void BM_cartesian_to_cometary(benchmark::State& state) {
  const auto cases = element_starts<T>();
  const auto comets = element_starts<T>(COMETS);
  const bool of_comets = state.range(0) != 0;
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    benchmark::DoNotOptimize(vornalis::cartesian_to_cometary(of_comets ? comets[k % COMETS.size()] : cases[k], MU));
    k = (k + 1) % CASES.size();
  }
  finish(state, g_allocations.load() - before);
}

void BM_lambert_velocities(benchmark::State& state) {
  // Arcs of 10 to 60 days between points of the cases' orbits.
  std::array<std::pair<Vec3<double>, Vec3<double>>, 4> arcs;
  const double spans[] = {10.0, 30.0, 45.0, 60.0};
  for (std::size_t k = 0; k < arcs.size(); ++k) {
    const auto end = vornalis::propagate_two_body_vectors(CASES[0].r, CASES[0].v, spans[k], MU);
    arcs[k] = {CASES[0].r, end->position};
  }
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto out = vornalis::lambert_velocities(arcs[k].first, arcs[k].second, 100, spans[k], MU, 1e-12);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % arcs.size();
  }
  finish(state, g_allocations.load() - before);
}

BENCHMARK(BM_propagate_two_body);
BENCHMARK(BM_propagate_two_body_jet1);
BENCHMARK(BM_cartesian_to_keplerian_and_back<double>);
BENCHMARK(BM_cartesian_to_keplerian_and_back<Jet1<6>>);
BENCHMARK(BM_cartesian_to_keplerian<double>);
BENCHMARK(BM_cartesian_to_keplerian<Jet1<6>>);
BENCHMARK(BM_cartesian_to_cometary<double>)->ArgName("comets")->Arg(0)->Arg(1);
BENCHMARK(BM_cartesian_to_cometary<Jet1<6>>)->ArgName("comets")->Arg(0)->Arg(1);
BENCHMARK(BM_lambert_velocities);

}  // namespace

BENCHMARK_MAIN();
