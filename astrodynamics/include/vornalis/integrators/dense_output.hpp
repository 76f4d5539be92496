// The dense output of a first-order propagation with its uncertainty: the jet
// segments of the run, whose partials are the state's derivatives with respect
// to the N parameters (initial state, then further parameters), kept with the
// parameters' covariance, so that the Cartesian covariance, the state
// transition matrix and the sensitivities can be had at any epoch of the span
// without integrating again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"

namespace vornalis {

// Given by the builder's caller and handed back unchanged; nothing here reads
// it.
using DenseOutputStamp = std::array<std::uint8_t, 16>;

// d(state component i)/d(parameter k) at [i * 15 + k], components x, y, z, vx,
// vy, vz; columns at and after `n_columns` are 0.
struct SensitivityMatrix {
  std::array<double, 6 * 15> values{};
  std::uint64_t n_columns = 0;
};

struct CovarianceAndStm {
  Matrix6 covariance{};  // J P J^T, row-major
  Matrix6 stm{};         // d(state)/d(initial state): the first six columns of J
};

struct PropagationDenseData;

// Answers at epochs inside the run's span, widened by 1e-10 day; none outside
// it or in a gap. One implementation per N (6, 9, 12, 15). The origin and frame
// arguments only label the intermediate state: the callers pass the barycentre
// and the ecliptic of J2000, the integration's frame.
class DenseOutput {
 public:
  virtual ~DenseOutput() = default;

  virtual std::optional<CovarianceAndStm> covariance_and_stm_at(double t, const Origin& origin,
                                                                Frame frame) const = 0;
  // Row i holds J[i][0 .. N-1], then zeros; n_columns = N.
  virtual std::optional<SensitivityMatrix> sensitivity_at(double t, const Origin& origin, Frame frame) const = 0;
  virtual const DenseOutputStamp& stamp() const = 0;

  // Orders the segments into the jet trajectory that the object keeps,
  // converts it to the plain trajectory, and returns both with the caller's
  // optional second-order trajectory. `covariance` is the N x N parameter
  // covariance, row-major, in the jet variables' order (copied).
  template <int N>
  static PropagationDenseData create(std::vector<DenseSegment<tavik::Jet1<N>>> segments,
                                     const std::array<double, N * N>& covariance,
                                     std::optional<DenseTrajectory<tavik::Jet2<6>>> second_order_trajectory,
                                     const DenseOutputStamp& stamp);
};

struct PropagationDenseData {
  DenseTrajectory<double> trajectory;  // the value parts of the same segments
  std::optional<DenseTrajectory<tavik::Jet2<6>>> second_order_trajectory;
  std::unique_ptr<DenseOutput> dense_output;  // present whenever create built it
};

// J P J^T (J 6 x N, P N x N, row-major) in correlation form: a parameter whose
// variance is not positive (or not a number) contributes nothing, as if its
// row and column of P were zero. Not symmetrised.
template <int N>
Matrix6 jacobian_covariance(const std::array<double, 6 * N>& jacobian, const std::array<double, N * N>& covariance);

#define VORNALIS_DENSE_OUTPUT_EXTERN(N)                                                                     \
  extern template PropagationDenseData DenseOutput::create<N>(                                              \
      std::vector<DenseSegment<tavik::Jet1<N>>>, const std::array<double, N * N>&,                          \
      std::optional<DenseTrajectory<tavik::Jet2<6>>>, const DenseOutputStamp&);                             \
  extern template Matrix6 jacobian_covariance<N>(const std::array<double, 6 * N>&, const std::array<double, N * N>&);
VORNALIS_DENSE_OUTPUT_EXTERN(6)
VORNALIS_DENSE_OUTPUT_EXTERN(9)
VORNALIS_DENSE_OUTPUT_EXTERN(12)
VORNALIS_DENSE_OUTPUT_EXTERN(15)
#undef VORNALIS_DENSE_OUTPUT_EXTERN

}  // namespace vornalis
