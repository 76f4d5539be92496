// The diagnostics pass of a jet propagation: from the integrator states a run
// recorded, the size of the state-transition matrix, a finite-time Lyapunov
// estimate and, on second-order jets, a nonlinearity index, with an event for
// every value above its threshold.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/jets.hpp"
#include "tavik/linalg/generic.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/integrators/integrator_state.hpp"
#include "vornalis/propagation/propagation_config.hpp"
#include "vornalis/propagation/propagation_result.hpp"

namespace vornalis {

struct DiagnosticsPass {
  std::vector<DiagnosticSample> samples;
  std::vector<EventRecord> events;  // threshold events, in sample order
};

// The largest singular value of phi (6x6, row-major): the square root of the
// dominant eigenvalue of phi^T phi by 100 power-iteration steps to 1e-10; 0
// when that eigenvalue is not positive.
double stm_max_stretch(const tavik::Matrix<6>& phi);

// Every s-th recorded state (s = max(sample_stride, 1)), counted across the
// whole list: S = |phi|_F, L = ln(sigma_1) / |t - t0| (when |t - t0| > 1e-15
// day) for the switches that are on; the nonlinearity stays absent.
template <int N>
DiagnosticsPass first_order_diagnostics(std::span<const IntegratorState<tavik::Jet1<N>>> states,
                                        const DiagnosticsConfig& config, double t0, std::string_view orbit_id,
                                        const std::optional<std::string>& object_id);

// The same on six-variable second-order jets, with the nonlinearity index
// K = sqrt(sum_I |H_I P0|_F^2) / |phi|_F (0 when |phi|_F < 1e-30), H_I the
// Hessian of component I and P0 the 6x6 initial covariance.
DiagnosticsPass second_order_diagnostics(std::span<const IntegratorState<tavik::Jet2<6>>> states,
                                         const DiagnosticsConfig& config, double t0, const tavik::Matrix<6>& p0,
                                         std::string_view orbit_id, const std::optional<std::string>& object_id);

#define VORNALIS_DIAGNOSTICS_EXTERN(N)                                                                           \
  extern template DiagnosticsPass first_order_diagnostics<N>(std::span<const IntegratorState<tavik::Jet1<N>>>, \
                                                             const DiagnosticsConfig&, double, std::string_view, \
                                                             const std::optional<std::string>&);
VORNALIS_DIAGNOSTICS_EXTERN(6)
VORNALIS_DIAGNOSTICS_EXTERN(9)
VORNALIS_DIAGNOSTICS_EXTERN(12)
VORNALIS_DIAGNOSTICS_EXTERN(15)
#undef VORNALIS_DIAGNOSTICS_EXTERN

}  // namespace vornalis
