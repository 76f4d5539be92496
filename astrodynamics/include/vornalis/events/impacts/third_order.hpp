// What a run on third-order jets in the six state variables gives: the state
// tensors at every output epoch, the fold and cusp test on the curvature of
// the miss distance at its close approaches, and its close-approach and impact
// records (the second-order quantities of the jets' first and second partials,
// with the mixture refinement; no mixture is recorded).
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/events/event_record.hpp"
#include "vornalis/events/impacts/agm.hpp"
#include "vornalis/events/typed_event.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// The tensors of one output state. Row-major; stt2[i][j][k] at i*36 + j*6 + k
// and stt3[i][j][k][l] at i*216 + j*36 + k*6 + l, full (symmetric in the last
// indices), the jets' stored partials unchanged.
struct ThirdOrderStateTensors {
  CartesianState<double> state;
  Matrix6 covariance{};  // Phi P0 Phi^T
  Matrix6 stm{};         // Phi[i][j]: first partial j of component i
  Tensor6x6x6 stt2{};
  Tensor6x6x6x6 stt3{};
};

ThirdOrderStateTensors extract_third_order_tensors(const CartesianState<tavik::Jet3<6>>& state, const Matrix6& p0);

struct BifurcationDiagnostic {
  std::string orbit_id;
  Origin body_origin = Origin::SolarSystemBarycenter;
  double t_ca = 0.0;  // MJD TDB
  double hessian_determinant = 0.0;
  std::array<double, 3> eigenvalues{};  // by decreasing magnitude
  double condition_ratio = 0.0;
  bool fold = false;
  bool cusp = false;
  friend bool operator==(const BifurcationDiagnostic&, const BifurcationDiagnostic&) = default;
};

// The fold and cusp test from the initial-position block M of the miss
// distance's Hessian: fold when |det M| < 1e-10 max(|lambda0|^3, 1e-30), cusp
// when |lambda0| / |lambda2| > 1e6 (infinite for |lambda2| <= 1e-30).
BifurcationDiagnostic bifurcation_of(const std::array<double, 36>& hessian, std::string_view orbit_id,
                                     const Origin& body, double t_ca);

// Nothing without `bifurcations` or close approaches; for each selected close
// approach at d >= 1e-30 a diagnostic and, for a fold or a cusp, a
// `bifurcation` event. C, the N x N initial covariance, gives a central
// passage into the body the direction its record reads the miss along.
template <int N>
void third_order_encounter_diagnostics(std::span<const TypedEvent<tavik::Jet3<N>>> close_approaches,
                                       const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                                       const std::optional<std::string>& object_id,
                                       std::span<const double, std::size_t(N) * N> c, bool bifurcations,
                                       std::vector<BifurcationDiagnostic>& diagnostics,
                                       std::vector<EventRecord>& events);
// The same step on six-variable second-order jets.
void third_order_encounter_diagnostics(std::span<const TypedEvent<tavik::Jet2<6>>> close_approaches,
                                       const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                                       const std::optional<std::string>& object_id, std::span<const double, 36> c,
                                       bool bifurcations,
                                       std::vector<BifurcationDiagnostic>& diagnostics,
                                       std::vector<EventRecord>& events);

// The close-approach and impact records of the run (Gaussian component
// probabilities and, when the method asks for it, the mixture without a
// recorded mixture).
template <int N>
void third_order_impact_probability(std::vector<TypedEvent<tavik::Jet3<N>>> close_approaches,
                                    const std::optional<std::vector<Origin>>& selection, std::string_view orbit_id,
                                    const std::optional<std::string>& object_id,
                                    std::span<const double, std::size_t(N) * N> p0,
                                    const CartesianState<double>& initial, const PropagationContextBase& context,
                                    const PropagationConfig& config, std::vector<EventRecord>& close_approach_records,
                                    std::vector<ImpactRecord>& impacts);

#define VORNALIS_THIRD_ORDER_EXTERN(N)                                                                            \
  extern template void third_order_encounter_diagnostics<N>(                                                     \
      std::span<const TypedEvent<tavik::Jet3<N>>>, const std::optional<std::vector<Origin>>&, std::string_view,  \
      const std::optional<std::string>&, std::span<const double, std::size_t(N) * N>, bool,                      \
      std::vector<BifurcationDiagnostic>&, std::vector<EventRecord>&);                                            \
  extern template void third_order_impact_probability<N>(                                                        \
      std::vector<TypedEvent<tavik::Jet3<N>>>, const std::optional<std::vector<Origin>>&, std::string_view,      \
      const std::optional<std::string>&, std::span<const double, std::size_t(N) * N>,                            \
      const CartesianState<double>&, const PropagationContextBase&, const PropagationConfig&,                    \
      std::vector<EventRecord>&, std::vector<ImpactRecord>&);
VORNALIS_THIRD_ORDER_EXTERN(6)
VORNALIS_THIRD_ORDER_EXTERN(9)
#undef VORNALIS_THIRD_ORDER_EXTERN

}  // namespace vornalis
