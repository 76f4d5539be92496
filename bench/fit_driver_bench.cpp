// One whole orbit fit through the driver on DE421 at the basic tier: 200
// observations over a year from the geocentre, started 1e-4 AU off, output at
// mid-arc (a propagation and a second solve there), for a main-belt orbit, the
// same with nine parameters and a near-Earth orbit; with the driver's parts
// timed alone on the same inputs: the seeded solve, the propagation to the
// output epoch, the final evaluation of the rows and one force-model build
// (every fresh evaluation and the propagation each build one).
#include <benchmark/benchmark.h>

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "../astrodynamics/src/integrators/force_evaluation_tally.hpp"
#include "main_belt_arc.hpp"
#include "vornalis/integrators/system.hpp"
#include "vornalis/od/differential_correction.hpp"
#include "vornalis/od/evaluate_residuals.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"
#include "vornalis/propagation/propagate.hpp"

namespace {

using namespace vornalis;
using namespace bench_fit;

// About the Sun in the ecliptic: a = 1.3 AU, e = 0.3, at perihelion.
StateHead near_earth() {
  StateHead h = reference();
  const double q = 1.3 * 0.7;
  const double v = std::sqrt(0.00029591220828411956 * (2.0 / q - 1.0 / 1.3));
  h.elements = {q, 0.0, 0.0, 0.0, v * std::cos(0.2), v * std::sin(0.2)};
  return h;
}

struct Case {
  Arc arc;
  Orbits start;
  OdConfig config;
};

// The arc's angles are the orbit's own predictions; the start is 1e-4 AU off.
std::optional<Case> make_case(const StateHead& truth, bool nine) {
  const EphemerisData* d = data();
  if (d == nullptr) return std::nullopt;
  Case c;
  c.arc = arc(*d);
  c.config.force_model = ForceModelTier::Basic;
  c.config.output_epoch.mode = OutputEpoch::Mode::MidArc;
  Matrix6 cov{};
  for (int i = 0; i < 6; ++i) cov[i * 6 + i] = i < 3 ? 1e-8 : 1e-12;
  const FitProblem<6> p = new_fit_problem<6>(solve_inputs(c.arc, truth, cov, "B"), *d, c.config);
  const auto predicted = predict_observations<6>(p, {});
  if (!predicted) return std::nullopt;
  for (std::size_t k = 0; k < c.arc.observations.size(); ++k) {
    const auto row = ephemeris_row_view(predicted->ephemeris, k);
    auto& optical = std::get<OpticalObservation>(c.arc.observations[k].measurement);
    optical.ra = c.arc.ra[k] = row->row->position[1];
    optical.dec = c.arc.dec[k] = row->row->position[2];
    optical.sigma = std::array<double, 2>{0.5, 0.5};
  }
  OrbitState s{Representation::Cartesian, truth.epoch, truth.origin, truth.elements, truth.frame, cov, std::nullopt};
  s.elements[0] += 0.6e-4;
  s.elements[1] -= 0.48e-4;
  s.elements[2] += 0.64e-4;
  c.start = *Orbits::create({"B"}, {s});
  if (nine) {
    c.config.solve_for = SolveForParams::StateAndNonGrav;
    NonGravModel m;
    m.covariance = std::array<double, 9>{1e-16, 0, 0, 0, 1e-16, 0, 0, 0, 1e-16};
    c.start.non_grav()[0] = m;
  }
  return c;
}

const Case* case_of(int which) {
  static const std::optional<Case> cases[3] = {make_case(reference(), false), make_case(reference(), true),
                                               make_case(near_earth(), false)};
  return cases[which] ? &*cases[which] : nullptr;
}

void BM_fit_driver(benchmark::State& state) {
  const Case* c = case_of(int(state.range(0)));
  if (c == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const EphemerisData& d = *data();
  std::uint64_t forces = 0, fits = 0, iterations = 0;
  for (auto _ : state) {
    const std::uint64_t before = detail::force_evaluation_tally().load();
    auto out = differential_correction(c->start, c->arc.observations, c->arc.observers, d, c->config, nullptr,
                                       RadarInputs{});
    if (!out) return state.SkipWithError(out.error().message().c_str());
    forces += detail::force_evaluation_tally().load() - before;
    iterations = out->iterations;
    ++fits;
  }
  state.counters["iterations"] = double(iterations);
  state.counters["force_evaluations"] = double(forces) / double(fits);
}

// The parts alone: 0 the seeded solve, 1 the propagation to mid-arc with its
// covariance, 2 the rows of the fitted orbit, 3 one force-model build at the
// fit's tier in the orbit's frame.
void BM_driver_part(benchmark::State& state) {
  const Case* c = case_of(0);
  if (c == nullptr) return state.SkipWithError("DE421 not found: set VORNALIS_DE421");
  const EphemerisData& d = *data();
  const OrbitState& s = c->start.states()[0];
  const StateHead head{s.epoch, s.origin, s.elements, s.frame};
  const double mid = (c->arc.epochs.front().mjd + c->arc.epochs.back().mjd) / 2.0;
  const Epoch at{mid, TimeScale::TDB};
  std::uint64_t forces = 0, runs = 0;
  for (auto _ : state) {
    const std::uint64_t before = detail::force_evaluation_tally().load();
    switch (state.range(0)) {
      case 0: {
        auto out = levenberg_marquardt_fit<6>(solve_inputs(c->arc, head, *s.covariance, "B"), d, c->config);
        if (!out) return state.SkipWithError(out.error().message().c_str());
        break;
      }
      case 1: {
        auto out = propagate(c->start, std::span<const Epoch>(&at, 1), d, output_epoch_propagation_config(c->config));
        if (!out) return state.SkipWithError(out.error().message().c_str());
        break;
      }
      case 3: {
        auto built = build_dynamical_system(d, static_cast<std::uint8_t>(c->config.force_model), s.frame);
        if (!built) return state.SkipWithError(built.error().message().c_str());
        benchmark::DoNotOptimize(built);
        break;
      }
      default: {
        auto out = evaluate_residuals(c->start, c->arc.observations, c->arc.observers, d, c->config);
        if (!out) return state.SkipWithError(out.error().message().c_str());
      }
    }
    forces += detail::force_evaluation_tally().load() - before;
    ++runs;
  }
  state.counters["force_evaluations"] = double(forces) / double(runs);
}

}  // namespace

BENCHMARK(BM_fit_driver)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_driver_part)->Arg(0)->Arg(1)->Arg(2)->Arg(3)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
