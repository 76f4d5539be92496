/*
 * Checks the conversion of an orbit state's angles between radians and degrees, for the elements,
 * the 6x6 covariance and the non-gravitational blocks that widen it to 9x9. widened_state cuts a
 * known positive-definite 9x9 matrix into those blocks and assemble puts them together again, so
 * the tests can judge a converted state as one matrix. They compare it entry by entry, against an
 * explicit Jacobian product, and by whether a Cholesky factorisation still exists.
 */
#include "vornalis/coordinates/angle_units.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <set>

namespace {

using namespace vornalis;

constexpr double kEps = std::numeric_limits<double>::epsilon();

// |got - want| within k units of roundoff of want.
::testing::AssertionResult near_rel(double got, double want, double k) {
  // A want of zero demands an exact match, and a NaN on either side fails because the comparison
  // is false.
  if (std::abs(got - want) <= k * kEps * std::abs(want)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << got << " vs " << want << " (" << (got - want) / (kEps * std::abs(want))
                                       << " eps)";
}

// A symmetric positive-definite 9x9 matrix with every entry distinct and
// strong correlations: M = B B^T with B lower triangular.
std::array<double, 81> widened_covariance() {
  std::array<double, 81> b{};
  // The first entries are b00 = 1 and b10 = 0.3 * 1.7 / 2 = 0.255, so M starts with 1 and 0.255.
  // The positive diagonal of B is what makes M positive definite.
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j <= i; ++j) b[9 * i + j] = (i == j ? 1.0 : 0.3) * std::pow(1.7, double(i)) / double(j + 1 + i);
  std::array<double, 81> m{};
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j < 9; ++j)
      for (std::size_t k = 0; k < 9; ++k) m[9 * i + j] += b[9 * i + k] * b[9 * j + k];
  return m;
}

// Rows and columns 0 to 5 of the 9x9 matrix belong to the elements and 6 to 8 to the
// non-gravitational parameters: the upper left 6x6 becomes the covariance, the 6x3 beside it the
// cross block, the lower right 3x3 the params.
OrbitState widened_state(Representation r) {
  const auto m = widened_covariance();
  OrbitState s;
  s.representation = r;
  s.epoch = Epoch{60123.25, TimeScale::UTC};
  s.origin = Origin::asteroid(433);
  s.frame = Frame::EclipticJ2000;
  // The same six numbers serve for every representation; the tests look at how they are scaled,
  // not at the orbit they describe.
  s.elements = {1.458, 0.2229, 0.1867, 5.3, 3.7, 1.1};
  std::array<double, 36> p{};
  NonGravCovariance ng;
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) p[6 * i + j] = m[9 * i + j];
    for (std::size_t k = 0; k < 3; ++k) ng.cross[3 * i + k] = m[9 * i + 6 + k];
  }
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t l = 0; l < 3; ++l) ng.params[3 * k + l] = m[9 * (6 + k) + 6 + l];
  s.covariance = p;
  s.non_grav_covariance = ng;
  return s;
}

// Inverse of the split in widened_state. The cross block is stored once and written to both
// triangles here. Both optionals are dereferenced, so the state must carry both covariances.
std::array<double, 81> assemble(const OrbitState& s) {
  std::array<double, 81> m{};
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) m[9 * i + j] = (*s.covariance)[6 * i + j];
    for (std::size_t k = 0; k < 3; ++k) m[9 * i + 6 + k] = m[9 * (6 + k) + i] = s.non_grav_covariance->cross[3 * i + k];
  }
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t l = 0; l < 3; ++l) m[9 * (6 + k) + 6 + l] = s.non_grav_covariance->params[3 * k + l];
  return m;
}

// Factors column by column in its own copy and reads only the lower triangle. Success means every
// pivot was positive, that is, the matrix is numerically positive definite.
bool cholesky_succeeds(std::array<double, 81> a) {
  for (std::size_t j = 0; j < 9; ++j) {
    double d = a[9 * j + j];
    for (std::size_t k = 0; k < j; ++k) d -= a[9 * j + k] * a[9 * j + k];
    // Written as a negation so that a NaN pivot fails too.
    if (!(d > 0.0)) return false;
    a[9 * j + j] = std::sqrt(d);
    for (std::size_t i = j + 1; i < 9; ++i) {
      double v = a[9 * i + j];
      for (std::size_t k = 0; k < j; ++k) v -= a[9 * i + k] * a[9 * j + k];
      a[9 * i + j] = v / a[9 * j + j];
    }
  }
  return true;
}

TEST(AngleUnits, EveryRepresentation) {
  struct Case {
    Representation representation;
    // Positions of the angles among the six elements, spelled out here rather than taken from
    // angle_indices, so that the expectation is independent of the library's own table.
    std::set<std::size_t> angles;
  };
  const Case cases[] = {
      {Representation::Cartesian, {}},
      {Representation::Keplerian, {2, 3, 4, 5}},
      {Representation::Cometary, {2, 3, 4}},
      {Representation::Spherical, {1, 2, 4, 5}},
  };
  for (const Case& c : cases) {
    for (const bool degrees : {true, false}) {
      SCOPED_TRACE(std::string(debug_text(c.representation)) + (degrees ? " to degrees" : " to radians"));
      const double f = degrees ? 57.29577951308232 : 0.017453292519943295;
      // The same numbers go through both directions; for to_radians they simply count as degrees.
      const OrbitState in = widened_state(c.representation);
      const OrbitState out = degrees ? in.to_degrees() : in.to_radians();

      EXPECT_EQ(out.representation, in.representation);
      EXPECT_EQ(out.epoch, in.epoch);
      EXPECT_EQ(out.origin, in.origin);
      EXPECT_EQ(out.frame, in.frame);
      // Exact equality is fair: one multiplication rounds once, whichever factor comes first.
      for (std::size_t k = 0; k < 6; ++k)
        EXPECT_EQ(out.elements[k], c.angles.contains(k) ? in.elements[k] * f : in.elements[k]) << k;
      for (std::size_t j = 0; j < 6; ++j) {
        for (std::size_t k = 0; k < 6; ++k) {
          const double c0 = (*in.covariance)[6 * j + k];
          const double got = (*out.covariance)[6 * j + k];
          // The number of angles in the pair gives the power of the factor. For Keplerian, (0, 2)
          // holds one angle and scales by f, while (2, 3) holds two and scales by f * f.
          switch (c.angles.count(j) + c.angles.count(k)) {
            case 0: EXPECT_EQ(got, c0) << j << k; break;
            case 1: EXPECT_EQ(got, f * c0) << j << k; break;
            default: EXPECT_TRUE(near_rel(got, c0 * f * f, 2)) << j << k;  // two roundings either way
          }
        }
        // Only the row of a cross term can be an angle, so the factor enters at most once.
        for (std::size_t k = 0; k < 3; ++k) {
          const double x0 = in.non_grav_covariance->cross[3 * j + k];
          EXPECT_EQ(out.non_grav_covariance->cross[3 * j + k], c.angles.contains(j) ? f * x0 : x0) << j << k;
        }
      }
      EXPECT_EQ(out.non_grav_covariance->params, in.non_grav_covariance->params);
    }
  }
}

TEST(AngleUnits, KeplerianExample) {
  OrbitState s;
  s.representation = Representation::Keplerian;
  s.elements = {2.0, 0.1, 0.5, 1.0, 2.0, 3.0};
  std::array<double, 36> c{};
  c[0] = 1e-10;             // var(a)
  // Index 6 * row + column: 2 is (0, 2), 12 its mirror (2, 0), and 14 the diagonal (2, 2). The
  // first two take the factor once, the last twice.
  c[2] = c[12] = 2e-9;      // cov(a, i)
  c[14] = 4e-8;             // var(i)
  s.covariance = c;
  const OrbitState d = s.to_degrees();
  EXPECT_EQ(d.elements[0], 2.0);
  EXPECT_EQ(d.elements[2], 28.64788975654116);
  EXPECT_EQ((*d.covariance)[0], 1e-10);
  EXPECT_EQ((*d.covariance)[2], 2e-9 * 57.29577951308232);
  EXPECT_EQ((*d.covariance)[12], 2e-9 * 57.29577951308232);
  EXPECT_TRUE(near_rel((*d.covariance)[14], 4e-8 * 57.29577951308232 * 57.29577951308232, 2));
  // The conversion must not create a non-gravitational block that the input lacked.
  EXPECT_FALSE(d.non_grav_covariance.has_value());

  // A state without covariance stays without one.
  s.covariance.reset();
  EXPECT_FALSE(s.to_degrees().covariance.has_value());
  EXPECT_FALSE(s.to_radians().covariance.has_value());
}

TEST(AngleUnits, WidenedCovarianceIsCongruentWithTheUnitJacobian) {
  for (const Representation r : {Representation::Keplerian, Representation::Cometary, Representation::Spherical}) {
    SCOPED_TRACE(debug_text(r));
    const OrbitState in = widened_state(r);
    const auto p = assemble(in);
    // J: the unit change of the nine quantities, 180/pi on the angles, 1 elsewhere.
    std::array<double, 81> jac{};
    // Starts as the identity, so lengths, rates and the three parameters keep their units; only
    // the angle diagonals are then replaced.
    for (std::size_t i = 0; i < 9; ++i) jac[9 * i + i] = 1.0;
    for (const std::size_t k : angle_indices(r)) jac[9 * k + k] = 57.29577951308232;
    std::array<double, 81> jp{}, jpjt{};
    for (std::size_t i = 0; i < 9; ++i)
      for (std::size_t j = 0; j < 9; ++j)
        for (std::size_t l = 0; l < 9; ++l) jp[9 * i + j] += jac[9 * i + l] * p[9 * l + j];
    for (std::size_t i = 0; i < 9; ++i)
      for (std::size_t j = 0; j < 9; ++j)
        for (std::size_t l = 0; l < 9; ++l) jpjt[9 * i + j] += jp[9 * i + l] * jac[9 * j + l];

    const OrbitState deg = in.to_degrees();
    const auto m = assemble(deg);
    // s_i s_j P against (s_i P) s_j: one rounding apart at most.
    for (std::size_t i = 0; i < 81; ++i) EXPECT_TRUE(near_rel(m[i], jpjt[i], 1)) << i;
    // Scaling rows and columns by the same positive factors keeps a positive-definite matrix
    // positive definite.
    EXPECT_TRUE(cholesky_succeeds(m));

    // Back to radians: the matrix it started from, up to the rounding of the
    // two factors (their product is not exactly one).
    const auto back = assemble(deg.to_radians());
    for (std::size_t i = 0; i < 81; ++i) EXPECT_TRUE(near_rel(back[i], p[i], 4)) << i;
    const OrbitState round_trip = deg.to_radians();
    // Two multiplications have touched an angle by now, hence the allowance of two units.
    for (std::size_t k = 0; k < 6; ++k) EXPECT_TRUE(near_rel(round_trip.elements[k], in.elements[k], 2)) << k;
    EXPECT_EQ(in.to_radians().to_degrees().non_grav_covariance->params, in.non_grav_covariance->params);
  }
}

TEST(AngleUnits, UnscaledCrossTermsWouldBreakTheMatrix) {
  // Degrees in, radians inside: with the cross block left in degrees the 9x9
  // matrix is no longer a covariance. Scaling it keeps it one.
  const OrbitState in_degrees = widened_state(Representation::Keplerian);
  // Makes sure the starting matrix passes, so the failure below can only come from the mixed
  // blocks.
  ASSERT_TRUE(cholesky_succeeds(assemble(in_degrees)));
  const OrbitState radians = in_degrees.to_radians();
  EXPECT_TRUE(cholesky_succeeds(assemble(radians)));
  OrbitState mixed = radians;
  // In radians an angle's variance shrinks by 57.3 squared and its cross terms by 57.3. Putting
  // the old cross terms back makes those correlations about 57 times too large, more than a
  // covariance can hold.
  mixed.non_grav_covariance->cross = in_degrees.non_grav_covariance->cross;
  EXPECT_FALSE(cholesky_succeeds(assemble(mixed)));
}

TEST(AngleUnits, CovarianceScalingIgnoresIndicesPastTheElements) {
  std::array<double, 36> c{};
  for (std::size_t i = 0; i < 36; ++i) c[i] = double(i + 1);
  // Only index 1 names an element; 6 and 99 must be skipped without touching memory outside the
  // matrix.
  const std::size_t indices[] = {1, 6, 99};
  // With factor 2, entry (1, 0) goes from 7 to 14 and the diagonal (1, 1) from 8 to 32. Doubling
  // is exact in binary, so the test can ask for equality.
  const auto out = scale_covariance_angles(c, indices, 2.0);
  for (std::size_t j = 0; j < 6; ++j)
    for (std::size_t k = 0; k < 6; ++k)
      EXPECT_EQ(out[6 * j + k], c[6 * j + k] * (j == 1 ? 2.0 : 1.0) * (k == 1 ? 2.0 : 1.0));
}

}  // namespace
