// Dense trajectories: the stable order by start epoch, the covered span, the
// segment chosen for an epoch with its tolerance and tie-breaks, and the
// evaluation at the clamped fraction.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "force_model_fixture.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/integrators/dense_trajectory.hpp"

namespace {

using namespace vornalis;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A segment moving at unit speed along x from x = start, tagged in y with its
// production index, so that the answer names the segment that gave it.
DenseSegment<double> tagged(double start, double step, double tag) {
  Gr15Series<double> g;
  g.start = start;
  g.step = step;
  g.p0 = {start, tag, 0.0};
  g.v0 = {1.0, 0.0, 0.0};
  return DenseSegment<double>{g};
}

struct Piece {
  double start, step;
};

DenseTrajectory<double> trajectory_of(const std::vector<Piece>& pieces) {
  std::vector<DenseSegment<double>> segments;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    segments.push_back(tagged(pieces[i].start, pieces[i].step, double(i)));
  }
  return dense_trajectory_from_segments(std::move(segments));
}

static_assert(DenseStateSource<DenseTrajectory<double>>);

TEST(DenseTrajectoryLookup, EdgeCases) {
  constexpr double T = 60000.0;
  const double none = -1.0;
  struct Case {
    const char* what;
    std::vector<Piece> pieces;
    double t;
    double tag;       // production index of the answering segment, or none
    double fraction;  // at which it is evaluated
  };
  const Case cases[] = {
      {"empty", {}, 0.0, none, 0.0},
      {"boundary of two forward segments: the later one", {{0, 1}, {1, 1}}, 1.0, 1, 0.0},
      {"5e-11 before the boundary: equal distances, the lower index", {{0, 1}, {1, 1}}, 1.0 - 5e-11, 0,
       1.0 - 5e-11},
      {"5e-11 before the start: clamped to 0", {{0, 1}, {1, 1}}, -5e-11, 0, 0.0},
      {"2e-10 before the start", {{0, 1}, {1, 1}}, -2e-10, none, 0.0},
      {"5e-11 after the end: clamped to 1", {{0, 1}, {1, 1}}, 2.0 + 5e-11, 1, 1.0},
      {"2e-10 after the end", {{0, 1}, {1, 1}}, 2.0 + 2e-10, none, 0.0},
      {"a backward run", {{T, -1}, {T - 1, -1}, {T - 2, -1}, {T - 3, -1}}, T - 1.5, 1, 0.5},
      {"backward and forward from T: below", {{T, -1}, {T, 1}}, T - 0.25, 0, 0.25},
      {"backward and forward from T: above", {{T, -1}, {T, 1}}, T + 0.25, 1, 0.25},
      {"a step of 1e-31 day", {{5, 1e-31}}, 5.0, 0, 0.0},
      {"a gap between segments", {{0, 1}, {2, 1}}, 1.5, none, 0.0},
      {"an epoch that is not a number", {{0, 1}, {1, 1}}, kNaN, none, 0.0},
      {"the window fails: the linear scan", {{0, 10}, {1, 0.5}, {1.5, 0.5}, {2, 0.5}, {3, 0.5}}, 2.7, 0, 0.27},
      {"the nearer end wins", {{0, 2}, {1.5, -1}}, 1.2, 1, (1.2 - 1.5) / -1.0},
      {"equal starts: the later of the window", {{1, 1}, {1, 1}}, 1.5, 1, 0.5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DenseTrajectory<double> trajectory = trajectory_of(c.pieces);
    const std::optional<DenseState> got = dense_state_at(trajectory, c.t);
    const auto state = trajectory.cartesian_state_at(c.t, Origin::Sun, Frame::EclipticJ2000);
    if (c.tag == none) {
      EXPECT_FALSE(got.has_value());
      EXPECT_FALSE(state.has_value());
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->position[1], c.tag);
    const std::size_t index = *locate_dense_segment(trajectory, c.t);
    const DenseSegment<double>& segment = trajectory.segments[index];
    EXPECT_EQ(segment.position(0.0)[1], c.tag);
    EXPECT_DOUBLE_EQ(dense_fraction(segment, c.t), c.fraction);
    const double f = dense_fraction(segment, c.t);
    EXPECT_EQ(got->position, segment.position(f));
    EXPECT_EQ(got->velocity, segment.velocity(f));
    ASSERT_TRUE(state.has_value());
    EXPECT_EQ(state->position, got->position);
    EXPECT_EQ(state->velocity, got->velocity);
  }
}

TEST(DenseTrajectoryLookup, SpanAndLabels) {
  const DenseTrajectory<double> empty = trajectory_of({});
  EXPECT_EQ(empty.start, kInf);
  EXPECT_EQ(empty.end, -kInf);

  // Backward segments count by their lower ends; a step that is not a number
  // yields to the start.
  const DenseTrajectory<double> mixed = trajectory_of({{10, -3}, {10, 2}, {20, kNaN}, {4, 1}});
  EXPECT_EQ(mixed.start, 4.0);
  EXPECT_EQ(mixed.end, 20.0);

  // The segment's origin comes with the plain lookup; the jet lookup carries
  // the labels it is given and the epoch in TDB.
  std::vector<DenseSegment<double>> one;
  one.push_back(tagged(100.0, 2.0, 0.0));
  one.back().set_origin(Origin::Moon);
  const DenseTrajectory<double> about_moon = dense_trajectory_from_segments(std::move(one));
  EXPECT_EQ(dense_state_at(about_moon, 101.0)->origin, Origin::Moon);
  const auto labelled = about_moon.cartesian_state_at(101.0, Origin::SolarSystemBarycenter, Frame::EclipticJ2000);
  EXPECT_EQ(labelled->origin, Origin::SolarSystemBarycenter);
  EXPECT_EQ(labelled->frame, Frame::EclipticJ2000);
  EXPECT_EQ(labelled->epoch, (Epoch{101.0, TimeScale::TDB}));
  EXPECT_EQ(dense_state_at(trajectory_of({{0, 1}}), 0.5)->origin, std::nullopt);
}

// Equal starts keep their production order, in short lists and long ones.
TEST(DenseTrajectoryOrdering, StableByStart) {
  for (const std::size_t n : {std::size_t{6}, std::size_t{20}, std::size_t{21}, std::size_t{57}}) {
    std::vector<Piece> pieces;
    for (std::size_t i = 0; i < n; ++i) pieces.push_back({double((i * 7) % 5), 0.5});
    const DenseTrajectory<double> t = trajectory_of(pieces);
    ASSERT_EQ(t.segments.size(), n);
    for (std::size_t i = 1; i < n; ++i) {
      const double a = t.segments[i - 1].start_epoch();
      const double b = t.segments[i].start_epoch();
      ASSERT_LE(a, b);
      if (a == b) {
        EXPECT_LT(t.segments[i - 1].position(0.0)[1], t.segments[i].position(0.0)[1]) << n << " " << i;
      }
    }
  }
}

TEST(DenseTrajectoryOrdering, StartThatIsNotANumberStops) {
  EXPECT_EQ(force_model_test::stop_message([] { (void)trajectory_of({{0, 1}, {kNaN, 1}}); }),
            "dense segment start epoch is not a number: the segments cannot be ordered");
  // One segment is not ordered at all; it covers nothing.
  const DenseTrajectory<double> single = trajectory_of({{kNaN, 1}});
  EXPECT_EQ(single.start, kInf);
  EXPECT_FALSE(dense_state_at(single, 0.0).has_value());
}

}  // namespace
