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

template <class T>
void BM_cartesian_to_keplerian_and_back(benchmark::State& state) {
  std::array<vornalis::ElementState<T>, CASES.size()> starts;
  for (std::size_t k = 0; k < CASES.size(); ++k) {
    const auto p = vornalis::to_element_state(plain_state(CASES[k]));
    if constexpr (tavik::is_jet_v<T>) {
      starts[k] = vornalis::seed_jacobian(p);
    } else {
      starts[k] = p;
    }
  }
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto kep = vornalis::cartesian_to_keplerian(starts[k], MU);
    auto back = vornalis::keplerian_to_cartesian(kep, MU);
    benchmark::DoNotOptimize(back);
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
BENCHMARK(BM_lambert_velocities);

}  // namespace

BENCHMARK_MAIN();
