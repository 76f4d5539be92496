// The dense segments of a run in start-epoch order with the span they cover,
// and the search that picks the segment for an epoch.
#pragma once

#include <array>
#include <cstddef>
#include <limits>
#include <optional>
#include <vector>

#include "vornalis/body_states/dense_state.hpp"
#include "vornalis/coordinates/frame.hpp"
#include "vornalis/coordinates/origin.hpp"
#include "vornalis/integrators/dense.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"
#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

// Epochs this close (days) outside a segment or the span still count as inside.
inline constexpr double dense_epoch_tolerance = 1e-10;

template <class T>
struct DenseTrajectory {
  // Ordered by `start` ascending; equal starts keep their production order.
  // Backward segments cover [start + step, start], so with steps of both signs
  // this is not the order along the covered span.
  std::vector<DenseSegment<T>> segments;
  // The smallest of min(start, start + step) and the largest of
  // max(start, start + step) over the segments, operands that are not numbers
  // ignored; an empty trajectory spans (+inf, -inf) and covers no epoch.
  double start = std::numeric_limits<double>::infinity();
  double end = -std::numeric_limits<double>::infinity();

  // The chosen segment's position and velocity at t with the given labels:
  // epoch t (TDB), `origin` and `frame` as passed, not the segment's. None
  // where no segment covers t.
  std::optional<CartesianState<T>> cartesian_state_at(double t, const Origin& origin, Frame frame) const;
};

// Stable ascending order by `start`. A `start` that is not a number in a list
// of two or more segments is an internal stop.
template <class T>
void sort_dense_segments(std::vector<DenseSegment<T>>& segments);

// Takes the segments over, orders them and records the span.
template <class T>
DenseTrajectory<T> dense_trajectory_from_segments(std::vector<DenseSegment<T>> segments);

// The index of the segment that answers epoch t: among the segments whose
// interval, widened by 1e-10 day, holds t, the one whose nearer end is closest
// to t (the lower index on ties). The window around the binary-search point is
// tried first and the whole list only when no segment of it covers t. None
// outside the widened span, in a gap, for a NaN epoch and for an empty list.
template <class T>
std::optional<std::size_t> locate_dense_segment(const DenseTrajectory<T>& trajectory, double t);

// (t - start)/step clamped to [0, 1] (NaN stays NaN); 0 for a step shorter than
// 1e-30 day.
template <class T>
double dense_fraction(const DenseSegment<T>& segment, double t);

// The plain trajectory's position, velocity and segment origin at t; none where
// no segment covers t. The body-state lookup reads a run through this.
std::optional<DenseState> dense_state_at(const DenseTrajectory<double>& trajectory, double mjd_tdb);

// The first and second partials of the state with respect to the six initial
// components at an epoch of a second-order six-variable run.
struct DenseSensitivity {
  std::array<double, 36> stm{};   // (i, j) at 6 i + j
  std::array<double, 216> stt{};  // (i, j, k) at 36 i + 6 j + k, every permutation written
};

// The STM and second-order tensor of the segment that covers t (the search
// and widening of `dense_state_at`); none where no segment covers t. The run
// is integrated in the output frame, so `frame` only names the axes of the
// answer; the partials do not depend on the segment's centre (a re-centring
// subtracts a state that does not depend on the initial state).
std::optional<DenseSensitivity> dense_sensitivity_at(const DenseTrajectory<tavik::Jet2<6>>& trajectory, Frame frame,
                                                     double mjd_tdb);

#define VORNALIS_DENSE_TRAJECTORY_EXTERN(T)                                                             \
  extern template struct DenseTrajectory<T>;                                                            \
  extern template void sort_dense_segments<T>(std::vector<DenseSegment<T>>&);                           \
  extern template DenseTrajectory<T> dense_trajectory_from_segments<T>(std::vector<DenseSegment<T>>);   \
  extern template std::optional<std::size_t> locate_dense_segment<T>(const DenseTrajectory<T>&, double); \
  extern template double dense_fraction<T>(const DenseSegment<T>&, double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_DENSE_TRAJECTORY_EXTERN)
#undef VORNALIS_DENSE_TRAJECTORY_EXTERN

}  // namespace vornalis
