/*
 * Builds one error of each listed kind, some with a payload, and compares its rendered message and
 * numeric code with a fixed table. The loop at the end runs both comparisons on every row, so
 * adding a case means adding a row.
 */
#include "vornalis/common/iod_error.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

using vornalis::IodError;
using vornalis::Origin;

TEST(IodError, EveryMessageAndCode) {
  // Rendered before the table because the AllMethodsFailed row takes this text as its payload and
  // expects it unchanged after the prefix.
  const std::string no_root = IodError{IodError::NoPositiveRoot{}}.message();
  const struct {
    IodError error;
    // Depends on the kind, not the payload: both PoorlyConstrained rows expect 8.
    int code;
    // Compared byte for byte, with non-ASCII characters spelled as UTF-8 escapes. Precision varies
    // by field: 1.23 prints as 1.2 but 0.5 days as 0.50. The threshold 0.25 is an exact tie and
    // rounds to the even digit, 0.2.
    std::string text;
  } rows[] = {
      {{IodError::DegenerateGeometry{}}, 0, "degenerate geometry: line-of-sight vectors are nearly coplanar"},
      {{IodError::NoPositiveRoot{}}, 1, "no positive real root for r\xE2\x82\x82"},
      {{IodError::NegativeSlantRange{}}, 2, "negative slant range: object behind observer"},
      {{IodError::FgNotConverged{50}}, 3, "f,g refinement did not converge after 50 iterations"},
      {{IodError::UniversalAnomalyFailed{"Newton-Raphson did not converge after 1000 iterations (residual: 0.5)"}},
       4,
       "universal anomaly solve failed: Newton-Raphson did not converge after 1000 iterations (residual: 0.5)"},
      {{IodError::TooFewObservations{2}}, 5, "need at least 3 observations, got 2"},
      {{IodError::AllMethodsFailed{no_root}}, 6, "all IOD methods failed: no positive real root for r\xE2\x82\x82"},
      {{IodError::InsufficientCurvature{1.23, 3.0, 0.5, 4}}, 7,
       "insufficient curvature: S/N 1.2 < 3.0 (4 obs over 0.50 days) \xE2\x80\x94 track too linear for "
       "Gauss/Herget, ranging also failed"},
      {{IodError::PoorlyConstrained{2.5, 5.0, 2.0, 1.0}}, 8,
       "poorly constrained orbit: \xCF\x83_a/|a| = 2.50 (\xCF\x83_a = 5.00 AU, |a| = 2.00 AU) exceeds threshold 1.0"},
      {{IodError::TwoBodyRefinementFailed{"degenerate geometry: line-of-sight vectors are nearly coplanar"}}, 9,
       "two-body refinement failed: degenerate geometry: line-of-sight vectors are nearly coplanar"},
      {{IodError::OriginConfigMismatch{Origin::Sun, Origin::Earth, Origin::asteroid(433)}}, 10,
       "origin config mismatch: heliocentric IOD requires Sun but GaussConfig.origin=Earth, "
       "HergetConfig.origin=Asteroid(433) \xE2\x80\x94 would emit a mistagged state"},
      // Fixed notation rounds; no exponent for large values.
      {{IodError::PoorlyConstrained{1e6, 0.005, 123.456, 0.25}}, 8,
       "poorly constrained orbit: \xCF\x83_a/|a| = 1000000.00 (\xCF\x83_a = 0.01 AU, |a| = 123.46 AU) exceeds "
       "threshold 0.2"},
  };
  // The checks are non-fatal, so one mismatch does not hide later rows.
  for (const auto& row : rows) {
    EXPECT_EQ(row.error.message(), row.text);
    // Two bare integers would not identify the row, so its text is printed on failure.
    EXPECT_EQ(row.error.code(), row.code) << row.text;
  }
}

}  // namespace
