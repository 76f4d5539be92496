// Reading a propagated jet state back at a target epoch: the nominal state,
// its mapped 6x6 covariance, the state-transition matrix and the second- and
// third-order tensors, in the six-variable and, for wider runs, the wide
// form; and the sensitivity row appended for each output state.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>

#include "tavik/jets.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"
#include "vornalis/propagation/propagation_result.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// What one target epoch yields. Every tensor holds true derivatives, written
// in every index permutation; the parts a scalar type cannot give are absent.
struct JetSample {
  CartesianState<double> state;
  Covariance6 covariance{};
  Stm stm{};                          // (i, j) at 6 i + j
  std::optional<Stt> stt;             // order 2 and 3
  std::optional<Stt3> stt3;           // order 3
  std::optional<WideStm> stm_wide;    // more than six variables
  std::optional<SttWide> stt_wide;    // order 2 and 3 in nine variables
  std::optional<Stt3Wide> stt3_wide;  // order 3 in nine variables
};

// The initial state over the run's scalar: component k (x, y, z, vx, vy, vz)
// is jet variable k with partial 1; every other partial, the parameters'
// included, starts at 0 (the force model brings the parameters in). Epoch,
// origin and frame are copied; plain numbers are copied as they are.
template <class T>
CartesianState<T> seed_jet_state(const CartesianState<double>& initial);

// The sample of a jet state; `covariance` is the N x N covariance of the
// initial state and parameters, row-major. Six-variable second- and
// third-order runs map it as J P J^T; every other run in correlation form
// (a variable whose variance is not positive contributes nothing).
template <class J>
void extract_jet_sample(const CartesianState<J>& state, std::span<const double> covariance, JetSample& sample);

// Appends one row: the epoch, the STM and each further part that the sample
// holds (absent otherwise).
void push_sensitivity_row(SensitivitySeries& series, double epoch_tdb, const JetSample& sample);

#define VORNALIS_SEED_EXTERN(T) extern template CartesianState<T> seed_jet_state<T>(const CartesianState<double>&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_SEED_EXTERN)
#undef VORNALIS_SEED_EXTERN

#define VORNALIS_JET_SAMPLE_EXTERN(J) \
  extern template void extract_jet_sample<J>(const CartesianState<J>&, std::span<const double>, JetSample&);
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet1<6>)
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet1<9>)
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet1<12>)
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet1<15>)
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet2<6>)
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet2<9>)
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet3<6>)
VORNALIS_JET_SAMPLE_EXTERN(tavik::Jet3<9>)
#undef VORNALIS_JET_SAMPLE_EXTERN

}  // namespace vornalis
