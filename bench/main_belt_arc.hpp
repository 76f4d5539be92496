// The arc of the orbit-fit benchmarks on the real DE421 kernel: 200
// observations over a year from the geocentre and a main-belt reference
// state; the observed angles are placeholders that a benchmark may replace.
#pragma once

#include <cmath>
#include <string>
#include <vector>

#include "kernel_world.hpp"
#include "vornalis/od/fit_problem.hpp"
#include "vornalis/od/levenberg_marquardt.hpp"

namespace bench_fit {

using namespace vornalis;

constexpr double kStart = 55000.0;  // MJD TDB
constexpr int kObservations = 200;

inline const EphemerisData* data() {
  const bench_world::PropagationWorld* w = bench_world::propagation_world();
  return w != nullptr ? w->data.get() : nullptr;
}

struct Arc {
  std::vector<Observation> observations;
  std::vector<Observer> observers;
  std::vector<double> ra, dec;
  std::vector<WeightMatrix> weights;
  std::vector<Epoch> epochs;
};

// The six-parameter solve of the arc from `start`, without a prior.
inline SolveInputs<6> solve_inputs(const Arc& a, const StateHead& start, const Matrix6& covariance, std::string id) {
  return {.reference = start,
          .reference_covariance = covariance,
          .object_id = std::move(id),
          .observations = a.observations,
          .observers = a.observers,
          .ra = a.ra,
          .dec = a.dec,
          .weights = a.weights,
          .epochs = a.epochs};
}

// n observations over a year from the geocentre, observation k under the
// three-character observatory code code(k).
template <class Code>
Arc geocentre_arc(const EphemerisData& d, int n, Code code) {
  Arc out;
  for (int k = 0; k < n; ++k) {
    const double t = kStart + 365.25 * (k + 0.5) / n;
    const auto e = earth_ssb_state_km(d.spk(), t);
    const std::string c = code(k);
    Observer o;
    o.state.epoch = Epoch{t, TimeScale::TDB};
    for (std::size_t j = 0; j < 3; ++j) {
      o.state.position[j] = (*e)[j] / 149597870.7;
      o.state.velocity[j] = (*e)[j + 3] / 149597870.7 * 86400.0;
    }
    for (std::size_t j = 0; j < 3; ++j) o.code[j] = static_cast<std::uint8_t>(c[j]);
    out.observers.push_back(o);
    OpticalObservation m;
    m.ra = 1.0;
    m.dec = 0.1;
    m.stn = c;
    out.observations.push_back(Observation{m, "o", o.state.epoch});
    out.ra.push_back(1.0);
    out.dec.push_back(0.1);
    out.weights.push_back({4e10, 0.0, 0.0, 4e10});
    out.epochs.push_back(o.state.epoch);
  }
  return out;
}

inline const Arc& arc(const EphemerisData& d) {
  static const Arc a = geocentre_arc(d, kObservations, [](int) { return std::string("500"); });
  return a;
}

// About the Sun in the ecliptic: a = 2.6 AU, nearly circular, inclined a little.
inline StateHead reference() {
  StateHead h;
  h.epoch = Epoch{kStart + 182.0, TimeScale::TDB};
  h.origin = Origin::Sun;
  h.frame = Frame::EclipticJ2000;
  const double v = std::sqrt(0.00029591220828411956 / 2.6);
  h.elements = {2.6, 0.0, 0.0, 0.0, v * std::cos(0.1), v * std::sin(0.1)};
  return h;
}

}  // namespace bench_fit
