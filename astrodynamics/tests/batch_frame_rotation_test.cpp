/*
 * Checks that rotate_batch_frame turns the Cartesian content of a batch between ICRF and the
 * ecliptic and carries the rest over. One three-row sample feeds the tests: a call with equal
 * frames must copy, a turn to the ecliptic is compared with icrf_to_ecliptic and then turned back,
 * and unsupported frame pairs must give an error. Its rows mix present and absent groups, so gaps
 * are exercised too.
 */
#include "vornalis/body_states/batch_frame_rotation.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "vornalis/coordinates/frame_rotation.hpp"

namespace vornalis {
namespace {

// Rows 0 and 2 hold a vector group and row 1 a state pair, so each row leaves one of the two
// optional columns empty. The tests dereference these entries by index; moving a std::nullopt
// means changing those indices too.
FrameBatch sample_batch() {
  FrameBatch b;
  b.ids = {"2024 AB", "-14", "253"};
  b.values = {60000.5, 60001.5, 60002.5};
  b.vector_groups = {std::array<double, 12>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}, std::nullopt,
                     std::array<double, 12>{0, 0, 1, 0, 1, 0, 1, 0, 0, -1e-7, 2e3, 5e-1}};
  b.state_pairs = {std::nullopt,
                   std::array<BatchState, 2>{BatchState{{0.1, 0.2, 0.3, 0.4, 0.5, 0.6}, 60000.25, 7},
                                             BatchState{{-1, 2, -3, 4, -5, 6}, 60000.75, 9}},
                   std::nullopt};
  b.label = "note";
  b.value = 3;
  b.frame = Frame::ICRF;
  return b;
}

std::array<double, 3> three(const double* v) { return {v[0], v[1], v[2]}; }

TEST(RotateBatchFrame, SameFrameIsAnEqualCopyWithTheNewValue) {
  const FrameBatch in = sample_batch();
  const auto out = rotate_batch_frame(in, Frame::ICRF, 11);
  FrameBatch expected = in;
  expected.value = 11;
  EXPECT_EQ(*out, expected);
  EXPECT_EQ(in.value, 3u);
}

TEST(RotateBatchFrame, TurnsVectorsAndStatesOnlyAndComesBack) {
  const FrameBatch in = sample_batch();
  const auto ecl = rotate_batch_frame(in, Frame::EclipticJ2000, 5);
  ASSERT_TRUE(ecl.has_value());
  EXPECT_EQ(ecl->frame, Frame::EclipticJ2000);
  EXPECT_EQ(ecl->value, 5u);
  EXPECT_EQ(ecl->ids, in.ids);
  EXPECT_EQ(ecl->values, in.values);
  EXPECT_EQ(ecl->label, in.label);
  EXPECT_FALSE(ecl->vector_groups[1].has_value());
  EXPECT_FALSE(ecl->state_pairs[0].has_value());
  // Twelve numbers are four vectors, starting at 0, 3, 6 and 9. The comparison is exact, so the
  // batch code must round just as icrf_to_ecliptic does.
  for (std::size_t k = 0; k < 12; k += 3)
    EXPECT_EQ(three(ecl->vector_groups[0]->data() + k), icrf_to_ecliptic(three(in.vector_groups[0]->data() + k)));
  for (std::size_t s = 0; s < 2; ++s) {
    const BatchState& a = (*in.state_pairs[1])[s];
    const BatchState& b = (*ecl->state_pairs[1])[s];
    EXPECT_EQ(three(b.state.data()), icrf_to_ecliptic(three(a.state.data())));
    EXPECT_EQ(three(b.state.data() + 3), icrf_to_ecliptic(three(a.state.data() + 3)));
    EXPECT_EQ(b.epoch, a.epoch);
    EXPECT_EQ(b.tag, a.tag);
  }

  // Back to ICRF: the start up to the rounding of two rotations.
  const auto back = rotate_batch_frame(*ecl, Frame::ICRF, 3);
  const double eps = std::numeric_limits<double>::epsilon();
  for (std::size_t g : {0u, 2u})
    for (std::size_t k = 0; k < 12; ++k) {
      const double v = (*in.vector_groups[g])[k], w = (*back->vector_groups[g])[k];
      const auto& group = *in.vector_groups[g];
      // Integer division finds the vector that component k belongs to: k = 7 gives 2 * 3 = 6, so
      // components 6 to 8. A rotation mixes components, so the tolerance scales with the whole
      // vector; a bound on the component alone would be zero for the zeros in row 2.
      const std::size_t first = k / 3 * 3;
      const double scale = std::fabs(group[first]) + std::fabs(group[first + 1]) + std::fabs(group[first + 2]);
      EXPECT_LE(std::fabs(v - w), 4 * eps * scale) << g << " " << k;
    }
  EXPECT_EQ(back->frame, Frame::ICRF);
}

TEST(RotateBatchFrame, RefusesOtherFramePairs) {
  FrameBatch itrf = sample_batch();
  itrf.frame = Frame::ITRF93;
  // A null batch stands for the plain ICRF sample, so the first row fails on its target, while the
  // other two fail on their source although both targets work from ICRF.
  const struct {
    const FrameBatch* batch;
    Frame target;
    const char* debug;
  } rows[] = {
      {nullptr, Frame::Galactic, "UnsupportedFrameTransition { from: ICRF, to: Galactic }"},
      {&itrf, Frame::ICRF, "UnsupportedFrameTransition { from: ITRF93, to: ICRF }"},
      {&itrf, Frame::EclipticJ2000, "UnsupportedFrameTransition { from: ITRF93, to: EclipticJ2000 }"},
  };
  const FrameBatch icrf = sample_batch();
  for (const auto& row : rows)
    EXPECT_EQ(rotate_batch_frame(row.batch ? *row.batch : icrf, row.target, 0).error().debug(), row.debug);
  EXPECT_EQ(FrameRotationError{FrameRotationError::WideThrustRotationUnsupported{3}}.debug(),
            "WideThrustRotationUnsupported { active_width: 3 }");
}

}  // namespace
}  // namespace vornalis
