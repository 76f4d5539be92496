// Initial orbit determination: two-body propagation on nine-variable jets (the
// light-time refinement of a Gauss solution calls it twice per Newton step),
// the Gauss method per triplet, the seedless Herget search and systematic
// ranging with their defaults on ten observations, and the whole entry on
// twenty observations: the main path and the fallback chains, with its figures
// as ratios to the main path measured in the same run. Scenes are geometric: an
// object about the Sun seen from an Earth on a circular orbit (the entry reads
// the Sun from DE421). Heap allocations inside the timed loops are counted: the
// propagation promises none, systematic ranging none per sample beyond its list
// of retained samples.
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <optional>
#include <vector>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/iod/gauss.hpp"
#include "vornalis/iod/herget.hpp"
#include "vornalis/iod/initial_orbit_determination.hpp"
#include "vornalis/iod/two_body_jet.hpp"
#include "vornalis/systematic_ranging/systematic_ranging.hpp"

#include "allocation_counter.hpp"
#include "kernel_world.hpp"

namespace {

using J = tavik::Jet1<9>;
using vornalis::Vec3;

constexpr double MU = 0.00029591220828411956;

void finish(benchmark::State& state, std::size_t allocations) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs_per_call"] =
      benchmark::Counter(static_cast<double>(allocations) / static_cast<double>(state.iterations()));
}

struct Orbit {
  Vec3<double> r, v;
};

// Main belt, near-Earth, comet near perihelion, TNO.
const std::array<Orbit, 4> ORBITS = {{
    {{2.5, 0.3, 0.2}, {-0.0013, 0.0108, 0.0021}},
    {{1.05, 0.25, 0.1}, {-0.006, 0.017, 0.004}},
    {{1.3, -0.4, 0.2}, {0.007, 0.019, 0.003}},
    {{41.0, 8.0, 3.0}, {-0.0005, 0.0026, 0.0004}},
}};

void BM_propagate_two_body_jet(benchmark::State& state) {
  std::array<vornalis::CartesianState<J>, ORBITS.size()> starts;
  for (std::size_t k = 0; k < ORBITS.size(); ++k) {
    starts[k].epoch = {60000.0, vornalis::TimeScale::TDB};
    for (std::size_t c = 0; c < 3; ++c) {
      starts[k].position[c] = J::variable(ORBITS[k].r[c], c);
      starts[k].velocity[c] = J::variable(ORBITS[k].v[c], c + 3);
    }
  }
  // A light-time-like interval: minus a few days plus a jet of the ranges.
  J dt = J(-5.0);
  for (std::size_t c = 6; c < 9; ++c) dt.coeff[1 + c] = -1.0 / 173.1446326742403;
  std::size_t k = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto out = vornalis::propagate_two_body_jet(starts[k], dt);
    benchmark::DoNotOptimize(out);
    k = (k + 1) % ORBITS.size();
  }
  finish(state, g_allocations.load() - before);
}

struct Triplet {
  std::array<double, 3> ra, dec, t;
  std::array<Vec3<double>, 3> observers;
};

Triplet scene(const Orbit& o, double gap) {
  Triplet s;
  for (std::size_t i = 0; i < 3; ++i) {
    s.t[i] = 60000.0 + gap * (double(i) - 1.0);
    const double dt = s.t[i] - 60000.0;
    const auto moved = vornalis::propagate_two_body_vectors<double>(o.r, o.v, dt, MU);
    const double lon = 0.1 + std::sqrt(MU) * dt;
    s.observers[i] = {std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978};
    const Vec3<double> d = {moved->position[0] - s.observers[i][0], moved->position[1] - s.observers[i][1],
                            moved->position[2] - s.observers[i][2]};
    s.ra[i] = std::atan2(d[1], d[0]);
    s.dec[i] = std::atan2(d[2], std::hypot(d[0], d[1]));
  }
  return s;
}

void BM_gauss_iod(benchmark::State& state) {
  const Triplet s = scene(ORBITS[static_cast<std::size_t>(state.range(0))], 5.0);
  const vornalis::GaussConfig config;
  std::uint64_t iterations = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto out = vornalis::gauss_iod(s.ra, s.dec, s.t, s.observers, config, MU);
    if (out) iterations = out->iterations;
    benchmark::DoNotOptimize(out);
  }
  finish(state, g_allocations.load() - before);
  state.counters["refinement_iterations"] = static_cast<double>(iterations);
}

// Ten observations of a main-belt object: over 20 days for Herget, over two
// hours of one night for systematic ranging; observer velocities for the
// attributable.
struct Track {
  std::vector<double> ra, dec, t;
  std::vector<Vec3<double>> positions, velocities;
};

Track track(std::size_t n, double span_days) {
  Track s;
  const Orbit& o = ORBITS[0];
  const double rate = std::sqrt(MU);
  for (std::size_t i = 0; i < n; ++i) {
    const double dt = span_days * double(i) / double(n - 1);
    const auto moved = vornalis::propagate_two_body_vectors<double>(o.r, o.v, dt, MU);
    const double lon = 0.1 + rate * dt;
    const Vec3<double> e = {std::cos(lon), std::sin(lon) * 0.9175, std::sin(lon) * 0.3978};
    const Vec3<double> d = {moved->position[0] - e[0], moved->position[1] - e[1], moved->position[2] - e[2]};
    s.t.push_back(60000.0 + dt);
    s.ra.push_back(std::fmod(std::atan2(d[1], d[0]) + 6.283185307179586, 6.283185307179586));
    s.dec.push_back(std::atan2(d[2], std::hypot(d[0], d[1])));
    s.positions.push_back(e);
    s.velocities.push_back({-rate * std::sin(lon), rate * std::cos(lon) * 0.9175, rate * std::cos(lon) * 0.3978});
  }
  return s;
}

void BM_herget_iod_seedless(benchmark::State& state) {
  const Track s = track(10, 20.0);
  const vornalis::HergetConfig config;
  std::size_t found = 0;
  for (auto _ : state) {
    auto out = vornalis::herget_iod(s.ra, s.dec, s.t, MU, s.positions, config, std::nullopt);
    if (out) found = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["solutions"] = static_cast<double>(found);
}

void BM_systematic_ranging(benchmark::State& state) {
  const Track s = track(10, 2.0 / 24.0);
  const vornalis::SystematicRangingConfig config;
  std::size_t evaluated = 0, retained = 0;
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto out = vornalis::systematic_ranging(s.ra, s.dec, MU, s.t, s.positions, s.velocities, config);
    if (out) {
      evaluated = out->n_evaluated;
      retained = out->samples.size();
    }
    benchmark::DoNotOptimize(out);
  }
  const double allocations = double(g_allocations.load() - before) / double(state.iterations());
  state.counters["samples"] = static_cast<double>(evaluated);
  state.counters["retained"] = static_cast<double>(retained);
  state.counters["allocs_per_call"] = allocations;
  state.counters["allocs_per_sample"] = allocations / double(evaluated ? evaluated : 1);
}

// Twenty observations of one object over 28 days for the entry, with 0.5"
// sigmas; observers barycentric (the scene's heliocentric Earth plus DE421's
// Sun). Kinds: 0 the main path (Gauss, light time, seeded Herget, refinement);
// 1 a straight track along the equator (ranging first); 2 the main-belt track
// with its curvature mirrored about the great circle of its ends, which the
// Sun's attraction cannot give (every Gauss triplet fails, the no-Gauss chain
// runs and ends at ranging); 3 the same over 40 days, beyond ranging's arc of
// 30, so that every step of the chain runs (Herget's grid search, Earth-centred
// ranging, Earth-centred Gauss and Herget).
struct EntryScene {
  std::vector<vornalis::Observation> observations;
  std::vector<vornalis::Observer> observers;
};

EntryScene entry_scene(const vornalis::SpkCollection& spk, int kind) {
  using namespace vornalis;
  const Track s = track(20, kind == 3 ? 40.0 : 28.0);
  std::vector<double> ra = s.ra, dec = s.dec;
  const std::size_t n = ra.size();
  if (kind == 1) {
    for (std::size_t i = 0; i < n; ++i) {
      ra[i] = 1.0 + 0.004 * double(i);
      dec[i] = 0.0;
    }
  } else if (kind >= 2) {
    // u' = u - 2 (n . u) n: each line of sight reflected through the plane of
    // the first and the last.
    const auto u = [&](std::size_t i) {
      return Vec3<double>{std::cos(dec[i]) * std::cos(ra[i]), std::cos(dec[i]) * std::sin(ra[i]), std::sin(dec[i])};
    };
    const Vec3<double> a = u(0), b = u(n - 1);
    Vec3<double> nn = {a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]};
    const double len = std::sqrt(nn[0] * nn[0] + nn[1] * nn[1] + nn[2] * nn[2]);
    for (double& x : nn) x /= len;
    for (std::size_t i = 1; i + 1 < n; ++i) {
      Vec3<double> v = u(i);
      const double d = nn[0] * v[0] + nn[1] * v[1] + nn[2] * v[2];
      for (std::size_t c = 0; c < 3; ++c) v[c] -= 2.0 * d * nn[c];
      ra[i] = std::fmod(std::atan2(v[1], v[0]) + 6.283185307179586, 6.283185307179586);
      dec[i] = std::asin(v[2]);
    }
  }
  EntryScene out;
  for (std::size_t i = 0; i < n; ++i) {
    OpticalObservation optical;
    optical.ra = ra[i];
    optical.dec = dec[i];
    optical.sigma = std::array{0.5, 0.5};
    optical.stn = "500";
    const Epoch epoch{s.t[i], TimeScale::TDB};
    out.observations.push_back(Observation{optical, "o" + std::to_string(i), epoch});
    const auto sun = spk_state_to_au(*spk.state(10, 0, s.t[i]));
    Observer o;
    o.state.epoch = epoch;
    o.state.origin = Origin::SolarSystemBarycenter;
    o.state.frame = Frame::ICRF;
    for (std::size_t c = 0; c < 3; ++c) {
      o.state.position[c] = s.positions[i][c] + sun.position[c];
      o.state.velocity[c] = s.velocities[i][c] + sun.velocity[c];
    }
    out.observers.push_back(o);
  }
  return out;
}

void BM_initial_orbit_determination(benchmark::State& state) {
  using namespace vornalis;
  auto spk = bench_world::de421_and_asteroids();
  if (!spk) {
    state.SkipWithError("DE421 not found");
    return;
  }
  const EntryScene scene = entry_scene(*spk, static_cast<int>(state.range(0)));
  const EphemerisData data(std::move(*spk), bench_world::gm_table(), {}, std::nullopt, std::nullopt);
  OdConfig config;
  config.weighting = WeightingConfig{{}, 1.0, SigmaPolicy::Own};
  int method = -1;
  std::uint64_t iterations = 0;
  for (auto _ : state) {
    auto out = initial_orbit_determination(scene.observations, scene.observers, data, config);
    method = out ? int(out->method) : -1 - int(out.error().code());
    if (out) iterations = out->iterations;
    benchmark::DoNotOptimize(out);
  }
  // The method tag of the result: 0 Gauss, 1 origin-centric, 2 Herget, 3
  // ranging; -1 - code for an error.
  state.counters["method"] = method;
  state.counters["refinement_iterations"] = static_cast<double>(iterations);
}

BENCHMARK(BM_initial_orbit_determination)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_herget_iod_seedless)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_systematic_ranging)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_propagate_two_body_jet);
// Argument: 0 main belt, 1 near-Earth, 2 comet, 3 TNO; five days apart.
BENCHMARK(BM_gauss_iod)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
