// Dense encounter sampling on DE421 at the standard tier: 100 orbits, each
// passing the Earth once (2e-4 to 6e-4 AU at 5e-3 AU/day, on second-order
// jets with a covariance, so that every row carries its 2 KB sensitivity
// block), sampled at the default cadence.
// - the sampling alone, on the per-orbit results that the batch gathers: rows
//   per second, the heap's high-water mark above its inputs beside the bytes
//   the rows keep, and the allocations per row and per sampled encounter;
// - the whole batch on one thread with dense output on, the sampling and the
//   encounter orbits included, and the same batch without it, in the same
//   process: the difference is what the encounter rows cost in a call.
#include <benchmark/benchmark.h>

#include <cmath>
#include <memory>
#include <vector>

#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/propagation/encounter_sampling.hpp"
#include "vornalis/propagation/orbit_task.hpp"
#include "vornalis/propagation/ordering.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr std::size_t kOrbits = 100;
constexpr double kPass = 58500.0;  // MJD TDB of the first pass

using World = bench_world::PropagationWorld;
const World* world() { return bench_world::propagation_world(); }

// Orbit k passes the Earth near kPass + 0.37 k + 1 at about (2 + 4k/99) e-4 AU
// (less the Earth's focusing): given a day before, on the straight line of
// that pass, with its velocity across the radius in a plane turned with k.
Orbits passes(const World& w) {
  Orbits orbits;
  for (std::size_t k = 0; k < kOrbits; ++k) {
    const double t = kPass + 0.37 * static_cast<double>(k);
    const PositionVelocity<double> earth = body_state_au(*w.system->spk, 399, 0, Frame::EclipticJ2000, t);
    std::array<double, 3> radial = earth.position;
    const double rn = std::hypot(radial[0], radial[1], radial[2]);
    for (double& x : radial) x /= rn;
    const double a = 0.06 * static_cast<double>(k);
    std::array<double, 3> across = {-radial[1] * std::cos(a), radial[0] * std::cos(a), std::sin(a)};
    const double dot = across[0] * radial[0] + across[1] * radial[1] + across[2] * radial[2];
    for (std::size_t i = 0; i < 3; ++i) across[i] -= dot * radial[i];
    const double an = std::hypot(across[0], across[1], across[2]);
    const double miss = 2e-4 + 4e-4 * static_cast<double>(k) / (kOrbits - 1);
    OrbitState s;
    s.epoch = Epoch{t, TimeScale::TDB};
    s.frame = Frame::EclipticJ2000;
    for (std::size_t i = 0; i < 3; ++i) {
      s.elements[i] = earth.position[i] + miss * radial[i] - 5e-3 * across[i] / an;
      s.elements[i + 3] = earth.velocity[i] + 5e-3 * across[i] / an;
    }
    Covariance6 p{};
    for (std::size_t i = 0; i < 6; ++i) p[i * 7] = i < 3 ? 1e-14 : 1e-18;
    s.covariance = p;
    (void)orbits.push("E" + std::to_string(k), s);
  }
  return orbits;
}

PropagationConfig settings(bool dense_output) {
  PropagationConfig config;
  config.force_model = ForceModelTier::Standard;
  config.frame = Frame::EclipticJ2000;
  config.uncertainty_method = {UncertaintyMethod::SecondOrder{}};
  config.events.dense_output = dense_output;
  return config;
}

std::vector<Epoch> targets() {
  const double last = kPass + 0.37 * static_cast<double>(kOrbits - 1);
  return {Epoch{kPass - 1.0, TimeScale::TDB}, Epoch{last + 4.0, TimeScale::TDB}};
}

// What the sampling reads, as the batch gathers it.
struct Gathered {
  std::vector<OrbitPropagation> orbits;
  std::vector<EventRecord> close_approaches;
  std::vector<EventRecord> events;
  OrbitIdMap<const RetainedDenseOutput*> dense;
};

const Gathered* gathered() {
  static const std::unique_ptr<Gathered> g = []() -> std::unique_ptr<Gathered> {
    const World* w = world();
    if (w == nullptr) return nullptr;
    auto out = std::make_unique<Gathered>();
    const Orbits orbits = passes(*w);
    const std::vector<Epoch> epochs = targets();
    std::vector<double> tdb;
    for (const Epoch& e : epochs) tdb.push_back(e.mjd);
    const PropagationConfig config = settings(true);
    const BatchInputs inputs{orbits, tdb, w->system, config};
    std::vector<EventRecord> events;
    std::vector<ImpactRecord> impacts;
    for (std::size_t i = 0; i < orbits.size(); ++i) {
      OrbitTaskResult r = propagate_orbit_task(inputs, i);
      if (!r) return nullptr;
      for (EventRecord& e : r->close_approaches) out->close_approaches.push_back(std::move(e));
      for (EventRecord& e : r->events) events.push_back(std::move(e));
      for (ImpactRecord& e : r->impacts) impacts.push_back(std::move(e));
      out->orbits.push_back(std::move(*r));
    }
    sort_close_approaches_by_epoch(out->close_approaches);
    merge_close_approach_duplicates(out->close_approaches);
    sort_impact_records_by_epoch(impacts);
    merge_impact_record_duplicates(impacts);
    out->events = batch_events(std::move(events), out->close_approaches, impacts);
    for (std::size_t i = 0; i < orbits.size(); ++i)
      if (out->orbits[i].dense) out->dense.try_emplace(std::string(orbits.ids()[i]), &*out->orbits[i].dense);
    return out;
  }();
  return g.get();
}

void BM_sampling_100_earth_passes(benchmark::State& state) {
  const World* w = world();
  const Gathered* g = gathered();
  if (w == nullptr || g == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const PropagationConfig config = settings(true);
  const EncounterSamplingInputs inputs{g->events, g->close_approaches, g->dense, *w->system->spk, config.frame,
                                       config.events.dense_output_cadence_days};
  std::size_t rows = 0, encounters = 0, allocations = 0, peak = 0, kept = 0;
  for (auto _ : state) {
    std::vector<EncounterRow> out;
    const std::size_t live = g_live_bytes.load();
    const std::size_t before = g_allocations.load();
    reset_peak_bytes();
    sample_encounters(inputs, out);
    allocations = g_allocations.load() - before;
    peak = g_peak_bytes.load() - live;
    kept = g_live_bytes.load() - live;
    rows = out.size();
    encounters = out.empty() ? 0 : out.back().encounter_index;
    benchmark::DoNotOptimize(out);
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["encounters"] = static_cast<double>(encounters);
  state.counters["rows_per_s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
  state.counters["allocs_per_row"] = static_cast<double>(allocations) / static_cast<double>(rows);
  // Beyond the one allocation of each row's sensitivity block: the
  // bookkeeping of markers, windows, grids and samples.
  state.counters["other_allocs_per_encounter"] =
      (static_cast<double>(allocations) - static_cast<double>(rows)) / static_cast<double>(encounters);
  state.counters["peak_MB"] = static_cast<double>(peak) / 1e6;
  state.counters["rows_MB"] = static_cast<double>(kept) / 1e6;
  state.counters["bytes_per_row"] = static_cast<double>(kept) / static_cast<double>(rows);
}

// The whole batch on one thread, dense output on (sampling and encounter
// orbits included) or off.
void BM_batch_of_100_earth_passes(benchmark::State& state) {
  const World* w = world();
  if (w == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const Orbits orbits = passes(*w);
  const std::vector<Epoch> epochs = targets();
  PropagationConfig config = settings(state.range(0) != 0);
  config.num_threads = 1;
  std::size_t encounter_rows = 0;
  for (auto _ : state) {
    auto r = propagate_batch(orbits, epochs, w->system, config);
    if (!r) return state.SkipWithError(r.error().message().c_str());
    encounter_rows = 0;
    for (const EncounterOrbit& e : r->encounters) encounter_rows += e.states.size();
    benchmark::DoNotOptimize(r);
  }
  state.counters["encounter_rows"] = static_cast<double>(encounter_rows);
}

BENCHMARK(BM_sampling_100_earth_passes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_batch_of_100_earth_passes)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
