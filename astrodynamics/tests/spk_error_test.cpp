/*
 * Pins the exact text that two kinds of SpkError produce, both as a readable message and as a
 * debug form naming the kind and its fields.
 */
#include "vornalis/development_ephemeris/spk_error.hpp"

#include <gtest/gtest.h>

namespace {

using vornalis::SpkError;

TEST(SpkError, MessagesAndDebugForms) {
  const SpkError out_of_range{SpkError::EpochOutOfRange{60000.5, 399, 3}};
  const SpkError whole_day{SpkError::EpochOutOfRange{51544.0, 301, 3}};
  const SpkError no_path{SpkError::NoPath{2000433, 0}};
  EXPECT_EQ(out_of_range.message(), "No SPK segment covers epoch MJD TDB 60000.5 for target=399, center=3");
  EXPECT_EQ(whole_day.message(), "No SPK segment covers epoch MJD TDB 51544 for target=301, center=3");
  EXPECT_EQ(no_path.message(), "No SPK segment path found for target=2000433, center=0");
  // A whole-number epoch keeps its decimal here, 51544.0, while message() prints the same value as
  // 51544.
  EXPECT_EQ(whole_day.debug(), "EpochOutOfRange { mjd_tdb: 51544.0, target: 301, center: 3 }");
  EXPECT_EQ(no_path.debug(), "NoPath { target: 2000433, center: 0 }");
}

}  // namespace
