/*
 * Turns the jet-carrying integrator states of one orbit into diagnostic samples and threshold
 * events. Both passes walk the states at the configured stride, read a 6x6 state transition matrix
 * out of the jet gradients and hand it to add_sample, which fills the enabled measures and raises
 * an event for a value above its threshold. The second-order pass first works out a nonlinearity
 * index from the Hessians. Nothing is kept between calls: samples and events leave in the returned
 * DiagnosticsPass, in the order of the states.
 */
#include "vornalis/propagation/diagnostics.hpp"

#include <cmath>
#include <cstddef>
#include <utility>

#include "tavik/linalg/eigen.hpp"

namespace vornalis {
namespace {

// Row i of the result is the gradient of component i, with position in rows 0 to 2 and velocity in
// rows 3 to 5. The first six derivative slots are read, so the extra parameters of a 9, 12 or 15
// wide jet do not enter the diagnostics.
template <class J>
tavik::Matrix<6> stm_of(const IntegratorState<J>& state) {
  tavik::Matrix<6> phi{};
  for (std::size_t i = 0; i < 6; ++i) {
    const J& x = i < 3 ? state.position[i] : state.velocity[i - 3];
    for (std::size_t j = 0; j < 6; ++j) phi[i * 6 + j] = x.gradient(j);
  }
  return phi;
}

double frobenius(const tavik::Matrix<6>& m) {
  double s = 0.0;
  for (const double x : m) s += x * x;
  return std::sqrt(s);
}

// Kind picks the event record type and must have the fields set below. No earlier sample is
// remembered, so a value that stays above its threshold for ten samples gives ten events.
template <class Kind>
void threshold_event(std::vector<EventRecord>& events, double value, const std::optional<double>& threshold,
                     double t, std::string_view orbit_id, const std::optional<std::string>& object_id) {
  // Strict, and a NaN value never exceeds.
  if (!threshold || !(value > *threshold)) return;
  Kind e;
  e.orbit_id = std::string(orbit_id);
  e.object_id = object_id;
  e.epoch = Epoch{t, TimeScale::TDB};
  e.value = value;
  e.threshold = *threshold;
  events.push_back(EventRecord{std::move(e)});
}

// One sample from phi and, on second-order jets, the nonlinearity index.
void add_sample(DiagnosticsPass& out, const tavik::Matrix<6>& phi, const std::optional<double>& nonlinearity,
                double t, const DiagnosticsConfig& config, double t0, std::string_view orbit_id,
                const std::optional<std::string>& object_id) {
  DiagnosticSample sample;
  sample.epoch = Epoch{t, TimeScale::TDB};
  sample.nonlinearity = nonlinearity;
  if (config.sensitivity) sample.sensitivity = frobenius(phi);
  // The absolute value lets a backward propagation give the same rate as a forward one.
  const double span = std::fabs(t - t0);
  // At the initial epoch the span is zero and the division below would fail, so the sample is left
  // without an exponent instead of getting a false zero.
  if (config.lyapunov && span > 1e-15) {
    const double sigma = stm_max_stretch(phi);
    // A stretch of e squared, about 7.39, over a span of 10 gives 2 / 10 = 0.2. A zero stretch
    // yields 0.0, since its logarithm would be minus infinity.
    sample.lyapunov = sigma > 0.0 ? std::log(sigma) / span : 0.0;
  }
  // Thresholds are tested only on measures that were filled in, so a threshold whose measure is
  // switched off raises nothing.
  if (sample.sensitivity)
    threshold_event<event_records::SensitivityExceeded>(out.events, *sample.sensitivity,
                                                         config.sensitivity_threshold, t, orbit_id, object_id);
  if (sample.lyapunov)
    threshold_event<event_records::LyapunovExceeded>(out.events, *sample.lyapunov, config.lyapunov_threshold, t,
                                                      orbit_id, object_id);
  if (sample.nonlinearity)
    threshold_event<event_records::NonlinearityExceeded>(out.events, *sample.nonlinearity,
                                                          config.nonlinearity_threshold, t, orbit_id, object_id);
  out.samples.push_back(sample);
}

// A zero stride counts as one; as a loop step it would never advance, and the reserve calls would
// divide by it.
std::size_t stride_of(const DiagnosticsConfig& config) {
  return config.sample_stride == 0 ? 1 : static_cast<std::size_t>(config.sample_stride);
}

}  // namespace

// Largest singular value of phi, found as the square root of the dominant eigenvalue of phi
// transposed times phi. For a diagonal phi of 3, 1, 1, 1, 1, 1 the product holds 9 as its largest
// entry and the result is 3.
double stm_max_stretch(const tavik::Matrix<6>& phi) {
  tavik::Matrix<6> m{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < 6; ++k) s += phi[k * 6 + i] * phi[k * 6 + j];
      m[i * 6 + j] = s;
    }
  const tavik::EigenPair pair = tavik::power_iteration_6x6(m, 100, 1e-10);
  // A non-positive or NaN eigenvalue becomes 0.0, which add_sample in turn reports as a zero
  // exponent.
  return pair.value > 0.0 ? std::sqrt(pair.value) : 0.0;
}

template <int N>
DiagnosticsPass first_order_diagnostics(std::span<const IntegratorState<tavik::Jet1<N>>> states,
                                        const DiagnosticsConfig& config, double t0, std::string_view orbit_id,
                                        const std::optional<std::string>& object_id) {
  DiagnosticsPass out;
  const std::size_t s = stride_of(config);
  out.samples.reserve(states.size() / s + 1);
  // The last state is sampled only when the stride lands on it: ten states at stride 3 give
  // indices 0, 3, 6 and 9.
  for (std::size_t k = 0; k < states.size(); k += s)
    add_sample(out, stm_of(states[k]), std::nullopt, states[k].t, config, t0, orbit_id, object_id);
  return out;
}

// The index is the Frobenius norm of the six Hessians, each multiplied by p0, divided by the
// Frobenius norm of phi. It is zero for a purely linear flow.
DiagnosticsPass second_order_diagnostics(std::span<const IntegratorState<tavik::Jet2<6>>> states,
                                         const DiagnosticsConfig& config, double t0, const tavik::Matrix<6>& p0,
                                         std::string_view orbit_id, const std::optional<std::string>& object_id) {
  DiagnosticsPass out;
  const std::size_t s = stride_of(config);
  out.samples.reserve(states.size() / s + 1);
  for (std::size_t k = 0; k < states.size(); k += s) {
    const IntegratorState<tavik::Jet2<6>>& state = states[k];
    const tavik::Matrix<6> phi = stm_of(state);
    std::optional<double> nonlinearity;
    if (config.nonlinearity) {
      const double f = frobenius(phi);
      // A vanishing phi would make the quotient below infinite or NaN, so the index is set to
      // zero.
      if (f < 1e-30) {
        nonlinearity = 0.0;
      } else {
        double sum = 0.0;
        for (std::size_t c = 0; c < 6; ++c) {
          const tavik::Jet2<6>& x = c < 3 ? state.position[c] : state.velocity[c - 3];
          for (std::size_t a = 0; a < 6; ++a)
            for (std::size_t b = 0; b < 6; ++b) {
              // Entry (a, b) of the Hessian of component c times p0; the squares of all 216 such
              // entries are summed.
              double hp = 0.0;
              for (std::size_t m = 0; m < 6; ++m) hp += x.hessian(a, m) * p0[m * 6 + b];
              sum += hp * hp;
            }
        }
        nonlinearity = std::sqrt(sum) / f;
      }
    }
    add_sample(out, phi, nonlinearity, state.t, config, t0, orbit_id, object_id);
  }
  return out;
}

// The template body lives here, so other translation units can link only against the widths
// instantiated below. A new jet width needs its own line.
#define VORNALIS_DIAGNOSTICS_INSTANTIATE(N)                                                                        \
  template DiagnosticsPass first_order_diagnostics<N>(std::span<const IntegratorState<tavik::Jet1<N>>>,           \
                                                      const DiagnosticsConfig&, double, std::string_view,         \
                                                      const std::optional<std::string>&);
VORNALIS_DIAGNOSTICS_INSTANTIATE(6)
VORNALIS_DIAGNOSTICS_INSTANTIATE(9)
VORNALIS_DIAGNOSTICS_INSTANTIATE(12)
VORNALIS_DIAGNOSTICS_INSTANTIATE(15)
#undef VORNALIS_DIAGNOSTICS_INSTANTIATE

}  // namespace vornalis
