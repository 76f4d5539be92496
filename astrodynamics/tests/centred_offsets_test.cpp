/*
 * Checks exactly that unit-spaced offsets are centred on zero and that empty or reversed ranges
 * give none.
 */
#include "vornalis/events/impacts/centred_offsets.hpp"

#include <gtest/gtest.h>

namespace vornalis {
namespace {

TEST(CentredOffsets, RangesOfTheCentredSequence) {
  EXPECT_EQ(centred_offsets(4), (std::vector<double>{-1.5, -0.5, 0.5, 1.5}));
  EXPECT_EQ(centred_offsets(3), (std::vector<double>{-1.0, 0.0, 1.0}));
  // Indices 2 and 3, each less (5 - 1) / 2; 4 is excluded.
  EXPECT_EQ(centred_offsets(5, 2, 4), (std::vector<double>{0.0, 1.0}));
  EXPECT_TRUE(centred_offsets(0).empty());
  EXPECT_TRUE(centred_offsets(3, 2, 1).empty());
  EXPECT_EQ(centred_offsets(1), (std::vector<double>{0.0}));
}

}  // namespace
}  // namespace vornalis
