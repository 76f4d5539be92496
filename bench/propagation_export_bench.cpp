// The C propagation export on the real DE421 kernel at the standard tier (the
// shared kernel world), 1,000 orbits x 100 daily epochs with first-order
// covariances:
// - the whole export (records in, propagation, result out, release);
// - the same inputs through the core entry alone;
// - the conversions alone: the export with a stand-in for the propagation that
//   hands over a copy of the core result made outside the timing, then the
//   release of the record; with the operator-new allocations per state (the C
//   arrays and strings come from the C allocator: one string per state).
#include <benchmark/benchmark.h>
#include <fcntl.h>

#include <cmath>
#include <memory>
#include <optional>
#include <vector>

#include "allocation_counter.hpp"
#include "kernel_world.hpp"
#include "lib/context.hpp"
#include "lib/export_frame.hpp"
#include "lib/orbit_records.hpp"
#include "lib/value_checks.hpp"
#include "propagation/propagation_export.hpp"
#include "propagation/propagation_settings.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB
constexpr int kOrbits = 1000;
constexpr int kEpochs = 100;

struct Inputs {
  std::unique_ptr<VornalisContext> context;
  std::vector<VornalisOrbit> records;
  std::vector<std::string> ids;
  std::vector<double> epochs;
  VornalisPropagationSettings settings{};
};

const Inputs* inputs() {
  static const std::unique_ptr<Inputs> in = []() -> std::unique_ptr<Inputs> {
    auto spk = bench_world::de421_and_asteroids();
    const bench_world::World* base = bench_world::world();
    if (!spk || base == nullptr) return nullptr;
    auto out = std::make_unique<Inputs>();
    out->context = std::make_unique<VornalisContext>(
        EphemerisData(std::move(*spk), bench_world::gm_table(), base->fields, std::nullopt, std::nullopt));
    for (int k = 0; k < kOrbits; ++k) out->ids.push_back("orbit-" + std::to_string(k));
    for (int k = 0; k < kOrbits; ++k) {
      // Keplerian elements about the Sun, in degrees, varied by k.
      const double kx = static_cast<double>(k % 100) / 100.0;
      VornalisOrbit o{};
      o.state.epoch_mjd_tdb = kStart;
      const double elements[6] = {1.3 + 0.2 * kx, 0.35, 8.0 + 5.0 * kx, 40.0 + 300.0 * kx, 120.0, 57.3 + 90.0 * kx};
      std::copy(std::begin(elements), std::end(elements), o.state.elements);
      for (int i = 0; i < 6; ++i) o.state.covariance[7 * i] = 1e-10;
      o.state.has_covariance = 1;
      o.state.representation = 1;
      o.state.frame = 1;
      o.state.origin = 10;
      o.orbit_id = out->ids[static_cast<std::size_t>(k)].c_str();
      o.non_grav_dt = NAN;
      o.phot_system = -1;
      o.h_mag = NAN;
      out->records.push_back(o);
    }
    for (int e = 1; e <= kEpochs; ++e) out->epochs.push_back(kStart + e);
    VornalisPropagationSettings& s = out->settings;
    s.force_model = 2;
    s.frame = 1;
    s.dt_initial = s.dt_min = NAN;
    s.sensitivity_threshold = s.lyapunov_threshold = s.nonlinearity_threshold = NAN;
    return out;
  }();
  return in.get();
}

std::int32_t call(const Inputs& in, VornalisPropagationResult* out, capi::PropagationRunner runner) {
  return capi::propagate_with(in.context.get(), in.records.data(), in.records.size(), in.epochs.data(),
                              in.epochs.size(), &in.settings, out, runner);
}

void BM_Export(benchmark::State& state) {
  const Inputs* in = inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  auto runner = capi::run_propagation;
  for (auto _ : state) {
    VornalisPropagationResult r{};
    if (call(*in, &r, runner) != 0) return state.SkipWithError(capi::last_error_text());
    benchmark::DoNotOptimize(r.states);
    vornalis_propagation_result_free(&r);
  }
  state.counters["states"] = kOrbits * kEpochs;
}
BENCHMARK(BM_Export)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The inputs as the export builds them.
struct CoreInputs {
  Orbits orbits;
  PropagationConfig config;
  std::vector<Epoch> epochs;
};

CoreInputs core_inputs(const Inputs& in) {
  CoreInputs c;
  for (std::size_t i = 0; i < in.records.size(); ++i) {
    (void)c.orbits.push(in.ids[i], capi::state_from_c(in.records[i].state)->to_radians());
  }
  c.config = *capi::propagation_config_from_c(in.settings);
  for (const double t : in.epochs) c.epochs.push_back(Epoch{t, TimeScale::TDB});
  return c;
}

void BM_CoreEntry(benchmark::State& state) {
  const Inputs* in = inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const CoreInputs c = core_inputs(*in);
  for (auto _ : state) {
    auto result = propagate(c.orbits, c.epochs, in->context->data, c.config);
    if (!result) return state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result->states.coordinates.data());
  }
}
BENCHMARK(BM_CoreEntry)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// What the conversions read of a result (the retained dense output cannot be
// copied and is not read by them).
PropagationResult copy_for_conversion(const PropagationResult& r) {
  PropagationResult out;
  out.states = r.states;
  out.sensitivity = r.sensitivity;
  out.mixtures = r.mixtures;
  out.orbit_chains = r.orbit_chains;
  for (const EventRecord& e : r.events) out.events.push_back(clone_event_record(e));
  return out;
}

void BM_ConversionsOnly(benchmark::State& state) {
  const Inputs* in = inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const CoreInputs c = core_inputs(*in);
  auto core = propagate(c.orbits, c.epochs, in->context->data, c.config);
  if (!core) return state.SkipWithError(core.error().message().c_str());
  std::size_t allocations = 0;
  std::size_t rounds = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto copy = std::make_unique<PropagationResult>(copy_for_conversion(*core));
    state.ResumeTiming();
    auto hand_over = [&](const EphemerisData&, const Orbits&, std::span<const Epoch>,
                         const PropagationConfig&) -> std::expected<PropagationResult, PropagationError> {
      return std::move(*copy);
    };
    const std::size_t before = g_allocations.load();
    VornalisPropagationResult r{};
    if (call(*in, &r, hand_over) != 0) return state.SkipWithError(capi::last_error_text());
    allocations += g_allocations.load() - before;
    ++rounds;
    benchmark::DoNotOptimize(r.states);
    vornalis_propagation_result_free(&r);
  }
  state.counters["states"] = kOrbits * kEpochs;
  state.counters["new_per_state"] =
      static_cast<double>(allocations) / static_cast<double>(rounds) / (kOrbits * kEpochs);
  state.counters["per_state_ns"] = benchmark::Counter(static_cast<double>(kOrbits * kEpochs),
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}
BENCHMARK(BM_ConversionsOnly)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The value checks of the orbit records alone (epoch, elements, the 6x6
// covariance), per record: the cost they add to every export that reads orbits.
void BM_OrbitValueChecks(benchmark::State& state) {
  const Inputs* in = inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  for (auto _ : state) {
    for (const VornalisOrbit& o : in->records) benchmark::DoNotOptimize(capi::orbit_values_problem(o, true));
  }
  state.counters["per_record_ns"] = benchmark::Counter(static_cast<double>(kOrbits),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrbitValueChecks)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The value checks of 2000 orbit records that carry a non-gravitational model
// (the water-ice law with `range(0)` 1, the default law with 0): the cost the
// check of the law over its reach adds to every export that reads comets.
void BM_OrbitLawChecks(benchmark::State& state) {
  std::vector<VornalisOrbit> records(2000);
  for (std::size_t i = 0; i < records.size(); ++i) {
    VornalisOrbit& o = records[i];
    o.state.epoch_mjd_tdb = 60000.0;
    o.state.elements[0] = 1.0 + 1e-4 * static_cast<double>(i);
    o.state.elements[4] = 0.0172;
    o.state.frame = 1;
    o.state.origin = 10;
    o.a1 = 1e-8 * (1.0 + 1e-3 * static_cast<double>(i));
    o.a2 = -3e-9;
    o.non_grav_dt = NAN;
    if (state.range(0) == 1) {
      o.ng_alpha = 0.1112620426;
      o.ng_r0 = 2.808;
      o.ng_m = 2.15;
      o.ng_n = 5.093;
      o.ng_k = 4.6142;
    }
  }
  for (auto _ : state) {
    for (const VornalisOrbit& o : records) benchmark::DoNotOptimize(capi::orbit_values_problem(o, true));
  }
  state.counters["per_record_ns"] = benchmark::Counter(static_cast<double>(records.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}
BENCHMARK(BM_OrbitLawChecks)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

// A refused call: `range(0)` orbit records converted and checked, then a target
// epoch that is not finite refused before anything is built.
void BM_RefusedCall(benchmark::State& state) {
  const Inputs* in = inputs();
  if (in == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const auto n = static_cast<std::size_t>(state.range(0));
  const double nan_epoch = NAN;
  auto runner = capi::run_propagation;
  for (auto _ : state) {
    VornalisPropagationResult r{};
    if (capi::propagate_with(in->context.get(), in->records.data(), n, &nan_epoch, 1, &in->settings, &r, runner) !=
        capi::kBadArgument)
      return state.SkipWithError("the call was not refused");
  }
}
BENCHMARK(BM_RefusedCall)->Arg(1)->Arg(kOrbits)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
