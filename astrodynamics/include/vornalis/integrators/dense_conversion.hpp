// Reduction of jet dense segments: to their value parts (the plain trajectory
// through which states are looked up), and from second- or third-order jets to
// first-order jets in the same variables. The segment's kind, origin, start,
// step and weight-table reference are kept; only the scalar of the stored
// vectors changes, component by component.
#pragma once

#include <span>
#include <vector>

#include "tavik/jets.hpp"
#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"

namespace vornalis {

// One plain segment per input segment, in the input order, ordered and spanned
// as `dense_trajectory_from_segments` does (so the order and the span of an
// ordered input are kept). An empty input gives the empty trajectory.
template <class J>
DenseTrajectory<double> jet_segments_to_f64(std::span<const DenseSegment<J>> segments);

// The first-order segment in the same variables: every stored jet keeps its
// value and first partials; higher partials are dropped.
template <int Order, int N>
DenseSegment<tavik::Jet1<N>> jet2_segment_to_jet1(const DenseSegment<tavik::Jet<Order, N>>& segment);

// The jet scalars of a propagation.
#define VORNALIS_JET_SEGMENT_SCALARS(X) \
  X(tavik::Jet1<6>)                     \
  X(tavik::Jet1<9>)                     \
  X(tavik::Jet1<12>)                    \
  X(tavik::Jet1<15>)                    \
  X(tavik::Jet2<6>)                     \
  X(tavik::Jet2<9>)                     \
  X(tavik::Jet3<6>)                     \
  X(tavik::Jet3<9>)

#define VORNALIS_DENSE_CONVERSION_EXTERN(J) \
  extern template DenseTrajectory<double> jet_segments_to_f64<J>(std::span<const DenseSegment<J>>);
VORNALIS_JET_SEGMENT_SCALARS(VORNALIS_DENSE_CONVERSION_EXTERN)
#undef VORNALIS_DENSE_CONVERSION_EXTERN

extern template DenseSegment<tavik::Jet1<6>> jet2_segment_to_jet1<2, 6>(const DenseSegment<tavik::Jet2<6>>&);
extern template DenseSegment<tavik::Jet1<9>> jet2_segment_to_jet1<2, 9>(const DenseSegment<tavik::Jet2<9>>&);
extern template DenseSegment<tavik::Jet1<6>> jet2_segment_to_jet1<3, 6>(const DenseSegment<tavik::Jet3<6>>&);
extern template DenseSegment<tavik::Jet1<9>> jet2_segment_to_jet1<3, 9>(const DenseSegment<tavik::Jet3<9>>&);

}  // namespace vornalis
