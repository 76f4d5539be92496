/*
 * Builds a trajectory from dense step segments and evaluates it at a requested epoch. Building
 * sorts the segments by start epoch and records the range they span; the lookup relies on both, so
 * segments changed afterwards have to go through dense_trajectory_from_segments again. A query
 * locates the covering segment, turns the epoch into a fraction of its step and evaluates position
 * and velocity there. Steps may run forward or backward in time, and an epoch that nothing covers
 * gives nullopt.
 */
#include "vornalis/integrators/dense_trajectory.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {

namespace {

// Below this length (days) a segment is evaluated at its start.
constexpr double kShortestStep = 1e-30;

// A backward step ends before it starts, hence the ordering of the two ends. The test is written
// as a negation so that a NaN epoch counts as not covered; distance is set only on success.
template <class T>
bool covers(const DenseSegment<T>& segment, double t, double& distance) {
  const double s = segment.start_epoch();
  const double e = s + segment.step();
  const double lower = std::fmin(s, e) - dense_epoch_tolerance;
  const double upper = std::fmax(s, e) + dense_epoch_tolerance;
  if (!(lower <= t && t <= upper)) return false;
  distance = std::fmin(std::fabs(t - s), std::fabs(t - e));
  return true;
}

// The nearer-end rule over segments [first, last): a candidate replaces the
// best only when strictly nearer.
template <class T>
std::optional<std::size_t> best_cover(const std::vector<DenseSegment<T>>& segments, std::size_t first,
                                      std::size_t last, double t) {
  std::optional<std::size_t> best;
  double best_distance = 0.0;
  for (std::size_t i = first; i < last; ++i) {
    double d = 0.0;
    // On a tie the lower index stays: with segments 0 to 1 and 1 to 3, epoch 1 is at distance 0
    // from both and the first one answers.
    if (covers(segments[i], t, d) && (!best || d < best_distance)) {
      best = i;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

template <class T>
void sort_dense_segments(std::vector<DenseSegment<T>>& segments) {
  if (segments.size() < 2) return;
  // NOTE: every element of a list of two or more takes part in some
  // comparison, so a start that is not a number would leave the order
  // undefined wherever it sits; it stops the ordering instead.
  for (const DenseSegment<T>& s : segments) {
    if (std::isnan(s.start_epoch())) {
      internal_stop("dense segment start epoch is not a number: the segments cannot be ordered");
    }
  }
  // Stable, so segments with equal starts keep the order they came in, which also settles ties in
  // best_cover.
  std::stable_sort(segments.begin(), segments.end(), [](const DenseSegment<T>& a, const DenseSegment<T>& b) {
    return a.start_epoch() < b.start_epoch();
  });
}

template <class T>
DenseTrajectory<T> dense_trajectory_from_segments(std::vector<DenseSegment<T>> segments) {
  sort_dense_segments(segments);
  DenseTrajectory<T> out;
  for (const DenseSegment<T>& s : segments) {
    const double a = s.start_epoch();
    const double b = a + s.step();
    // Both ends count, because the earliest epoch need not be a start: steps of -3 from 8 and -2
    // from 10 span 5 to 10, though the first start is 8.
    out.start = std::fmin(out.start, std::fmin(a, b));
    out.end = std::fmax(out.end, std::fmax(a, b));
  }
  out.segments = std::move(segments);
  return out;
}

template <class T>
std::optional<std::size_t> locate_dense_segment(const DenseTrajectory<T>& trajectory, double t) {
  const std::vector<DenseSegment<T>>& segments = trajectory.segments;
  const std::size_t n = segments.size();
  if (n == 0) return std::nullopt;
  // A NaN epoch passes this test, but covers then refuses it for every segment.
  if (t < trajectory.start - dense_epoch_tolerance || t > trajectory.end + dense_epoch_tolerance) return std::nullopt;
  // p: the number of segments starting at or before t.
  const auto at = std::upper_bound(segments.begin(), segments.end(), t,
                                   [](double x, const DenseSegment<T>& s) { return x < s.start_epoch(); });
  const std::size_t p = static_cast<std::size_t>(at - segments.begin());
  // The last segment starting at or before t covers it going forward, the
  // first starting after t going backward.
  const std::size_t first = p > 0 ? p - 1 : 0;
  // The window is at most segments p - 1, p and p + 1. Forward starts 0, 1, 2, 3 and t = 1.5 give
  // p = 2, and segment 1 covers t.
  const std::size_t last = std::min(p + 2, n);
  if (auto found = best_cover(segments, first, last, t)) return found;
  // The window misses a long segment that starts further back. With segments 0 to 10, 1 to 2 and 3
  // to 4 and t = 8, only the last is tried above, and this full scan finds the first.
  return best_cover(segments, 0, n, t);
}

// Step and offset share their sign in a backward segment, so the fraction still runs from 0 to 1:
// start 100, step -2 and t = 99.5 give 0.25. The clamp absorbs the tolerance by which covers
// accepts epochs just outside the segment.
template <class T>
double dense_fraction(const DenseSegment<T>& segment, double t) {
  const double step = segment.step();
  if (std::fabs(step) < kShortestStep) return 0.0;
  double f = (t - segment.start_epoch()) / step;
  if (f < 0.0) f = 0.0;
  if (f > 1.0) f = 1.0;
  return f;
}

// The origin and frame are written into the result as given and nothing is converted, so the
// caller has to pass those the segments are expressed in. dense_state_at reports the segment's own
// origin instead.
template <class T>
std::optional<CartesianState<T>> DenseTrajectory<T>::cartesian_state_at(double t, const Origin& origin,
                                                                        Frame frame) const {
  const std::optional<std::size_t> i = locate_dense_segment(*this, t);
  if (!i) return std::nullopt;
  const DenseSegment<T>& segment = segments[*i];
  const double f = dense_fraction(segment, t);
  return CartesianState<T>{Epoch{t, TimeScale::TDB}, origin, segment.position(f), segment.velocity(f), frame};
}

std::optional<DenseState> dense_state_at(const DenseTrajectory<double>& trajectory, double mjd_tdb) {
  const std::optional<std::size_t> i = locate_dense_segment(trajectory, mjd_tdb);
  if (!i) return std::nullopt;
  const DenseSegment<double>& segment = trajectory.segments[*i];
  const double f = dense_fraction(segment, mjd_tdb);
  return DenseState{segment.position(f), segment.velocity(f), segment.origin()};
}

std::optional<DenseSensitivity> dense_sensitivity_at(const DenseTrajectory<tavik::Jet2<6>>& trajectory, Frame frame,
                                                     double mjd_tdb) {
  const auto state = trajectory.cartesian_state_at(mjd_tdb, Origin::SolarSystemBarycenter, frame);
  if (!state) return std::nullopt;
  DenseSensitivity out;
  for (std::size_t i = 0; i < 6; ++i) {
    const tavik::Jet2<6>& x = i < 3 ? state->position[i] : state->velocity[i - 3];
    for (std::size_t a = 0; a < 6; ++a) {
      // Row i is the state component, a and b the jet variables. The second-order entry for i = 4,
      // a = 2, b = 3 lands at 144 + 12 + 3 = 159.
      out.stm[i * 6 + a] = x.gradient(a);
      for (std::size_t b = 0; b < 6; ++b) out.stt[i * 36 + a * 6 + b] = x.hessian(a, b);
    }
  }
  return out;
}

#define VORNALIS_DENSE_TRAJECTORY_INSTANTIATE(T)                                                  \
  template struct DenseTrajectory<T>;                                                             \
  template void sort_dense_segments<T>(std::vector<DenseSegment<T>>&);                            \
  template DenseTrajectory<T> dense_trajectory_from_segments<T>(std::vector<DenseSegment<T>>);    \
  template std::optional<std::size_t> locate_dense_segment<T>(const DenseTrajectory<T>&, double); \
  template double dense_fraction<T>(const DenseSegment<T>&, double);
// cartesian_state_at is instantiated along with its struct, so this has to stay below its
// definition.
VORNALIS_PROPAGATION_SCALARS(VORNALIS_DENSE_TRAJECTORY_INSTANTIATE)
#undef VORNALIS_DENSE_TRAJECTORY_INSTANTIATE

}  // namespace vornalis
