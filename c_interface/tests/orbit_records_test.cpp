/*
 * Converts C orbit records to core states and back, and checks which records are refused and with
 * what text. Single states go through state_from_c and state_to_c, which leave units alone. Whole
 * orbits go through single_orbit_from_c or orbits_from_c_batch, which also turn degrees into
 * radians and attach the non-gravitational model. The two differ in their error prefix and in what
 * they do with the model's covariance. The last test covers covariance_problem, which returns a
 * text for a matrix that cannot be a covariance and nothing for a usable one.
 */
#include "lib/orbit_records.hpp"
#include "lib/value_checks.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis::capi {
namespace {

constexpr double kOrbitNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A valid base record that the tests spoil one field at a time. Code 1 is Keplerian for the
// representation and ecliptic J2000 for the frame, and 10 is the NAIF number of the Sun. The
// covariance flag stays 0.
VornalisCoordinateState keplerian_record() {
  VornalisCoordinateState r{};
  r.epoch_mjd_tdb = 60000.5;
  const double elements[6] = {2.5, 0.1, 10.0, 80.0, 73.0, 45.0};  // a, e, i, raan, ap, ma (degrees)
  std::copy(std::begin(elements), std::end(elements), std::begin(r.elements));
  r.representation = 1;
  r.frame = 1;
  r.origin = 10;
  return r;
}

// Zero would be a finite offset or magnitude, so the fields that are to count as absent get NaN,
// and phot_system gets -1. The zeros left in a1, a2 and a3 mean that there is no non-gravitational
// model.
VornalisOrbit orbit_record() {
  VornalisOrbit o{};
  o.state = keplerian_record();
  o.non_grav_dt = kOrbitNaN;
  o.phot_system = -1;
  o.h_mag = kOrbitNaN;
  return o;
}

TEST(StateFromC, RefusesCodesInOrderWithSignedValues) {
  struct Case {
    std::int32_t frame, origin, representation;
    const char* message;
  };
  // The first row is wrong in all three codes and the third in two, which fixes the order of the
  // checks. 2000000 is refused although 2000001 is asteroid 1, so asteroid numbers start at 1. The
  // negative codes must appear in the message with their sign, not as large unsigned numbers.
  const Case cases[] = {
      {3, 3, 9, "Invalid argument: unknown frame code: 3"},  // frame first
      {-1, 10, 0, "Invalid argument: unknown frame code: -1"},
      {0, 3, 9, "Invalid argument: unknown NAIF ID: 3"},  // then origin (Earth-Moon barycentre)
      {0, 3000000, 0, "Invalid argument: unknown NAIF ID: 3000000"},
      {0, 2000000, 0, "Invalid argument: unknown NAIF ID: 2000000"},
      {0, -10, 0, "Invalid argument: unknown NAIF ID: -10"},
      {2, 10, 4, "Invalid argument: unknown representation code: 4"},
      {2, 10, -1, "Invalid argument: unknown representation code: -1"},
  };
  for (const Case& c : cases) {
    VornalisCoordinateState r = keplerian_record();
    r.frame = c.frame;
    r.origin = c.origin;
    r.representation = c.representation;
    const auto state = state_from_c(r);
    ASSERT_FALSE(state) << c.message;
    EXPECT_EQ(state.error().message(), c.message);
  }
}

TEST(StateFromC, TakesNumbersUnchangedAndReadsCovarianceOnlyWhenFlagged) {
  VornalisCoordinateState r = keplerian_record();
  r.origin = 2000001;
  // The matrix is filled although the flag is 0, so a conversion that looked at the values and not
  // at the flag would be caught. Entry k holds k + 0.5, which ties each value to its place: entry
  // 35 is 35.5.
  for (int k = 0; k < 36; ++k) r.covariance[k] = k + 0.5;
  r.has_covariance = 0;
  auto state = state_from_c(r);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->origin, Origin::asteroid(1));
  EXPECT_EQ(state->representation, Representation::Keplerian);
  EXPECT_EQ(state->frame, Frame::EclipticJ2000);
  EXPECT_EQ(state->epoch, (Epoch{60000.5, TimeScale::TDB}));
  EXPECT_EQ(state->elements[2], 10.0);  // degrees: this conversion does not rescale
  EXPECT_FALSE(state->covariance);
  // The non-gravitational covariance belongs to the enclosing VornalisOrbit, so converting the
  // state alone has none to set.
  EXPECT_FALSE(state->non_grav_covariance);

  r.has_covariance = 2;  // any non-zero value counts
  state = state_from_c(r);
  ASSERT_TRUE(state && state->covariance);
  EXPECT_EQ((*state->covariance)[35], 35.5);
}

TEST(StateToC, WritesTdbDateNaifIdAndZeroCovarianceWhenAbsent) {
  OrbitState s;
  s.representation = Representation::Cometary;
  s.epoch = Epoch{60000.0, TimeScale::UTC};
  s.origin = Origin::Moon;
  s.elements = {1.0, 0.5, 3.0, 4.0, 5.0, 60010.0};
  s.frame = Frame::ITRF93;
  const VornalisCoordinateState r = state_to_c(s);
  // 2023-02-25 UTC: TAI - UTC 37 s, TT - TAI 32.184 s, plus the periodic terms.
  EXPECT_EQ(r.epoch_mjd_tdb, mjd_tdb(s.epoch));
  // The date difference is turned into seconds: 37 + 32.184 = 69.184. A double near 60000 days
  // resolves about 6e-7 s, so the tolerance of 2 ms is there for the periodic terms, which stay
  // below it, and not for rounding.
  EXPECT_NEAR((r.epoch_mjd_tdb - 60000.0) * 86400.0, 69.184, 2e-3);
  EXPECT_EQ(r.origin, 301);
  EXPECT_EQ(r.representation, 2);
  EXPECT_EQ(r.frame, 2);
  EXPECT_EQ(r.has_covariance, 0);
  for (double c : r.covariance) EXPECT_EQ(c, 0.0);

  s.covariance = std::array<double, 36>{};
  (*s.covariance)[7] = 1e-9;
  // The epoch is left out of the comparison because it comes back as a TDB date, while s holds a
  // UTC one.
  const auto round = state_from_c(state_to_c(s));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->covariance, s.covariance);
  EXPECT_EQ(round->elements, s.elements);
}

// state_to_c returns a bare record and has no error value to give back, so an origin without a
// NAIF number ends in a thrown InternalStop. A caller that can meet such an origin has to check
// for it first or catch the stop.
TEST(StateToC, ObservatoryOriginIsAnInternalStop) {
  OrbitState s;
  s.origin = Origin::observatory('C', '5', '1');
  try {
    (void)state_to_c(s);
    FAIL() << "no stop";
  } catch (const InternalStop& e) {
    EXPECT_STREQ(e.what(), "Observatory C51 does not have a NAIF ID");
  }
}

TEST(SingleOrbitFromC, ConvertsDegreesToRadiansAndTakesTheFullNonGravModel) {
  VornalisOrbit o = orbit_record();
  o.state.has_covariance = 1;
  // Entry 2 * 6 + 2 = 14 is the variance of the third element, the inclination. A variance scales
  // with the square of the unit, so 1 deg^2 must become (pi / 180)^2, about 3.05e-4 rad^2, while
  // the semi-major axis keeps its value.
  o.state.covariance[2 * 6 + 2] = 1.0;  // var(i) = 1 deg^2
  o.a2 = 1e-13;                          // law all zero: the defaults apply
  o.non_grav_dt = 12.5;
  o.has_non_grav_cov = 1;
  o.non_grav_cov[4] = 1e-30;
  auto orbits = single_orbit_from_c(o, "2024 AB", nullptr);
  ASSERT_TRUE(orbits) << orbits.error();
  ASSERT_EQ(orbits->size(), 1u);
  EXPECT_EQ(orbits->ids()[0], "2024 AB");
  const OrbitState& s = orbits->states()[0];
  EXPECT_EQ(s.elements[0], 2.5);
  EXPECT_DOUBLE_EQ(s.elements[2], 10.0 * M_PI / 180.0);
  EXPECT_DOUBLE_EQ((*s.covariance)[14], std::pow(M_PI / 180.0, 2));
  const auto& model = orbits->non_grav()[0];
  ASSERT_TRUE(model);
  EXPECT_EQ(model->kind, NonGravModel::Kind::GModel);
  // In the usual form g(r) = alpha (r / r0)^-m (1 + (r / r0)^n)^-k these defaults give a plain
  // inverse square: k = 0 makes the last factor 1. A zero-filled law taken literally would have
  // alpha = 0 and no force.
  EXPECT_EQ(model->alpha, 1.0);
  EXPECT_EQ(model->r0, 1.0);
  EXPECT_EQ(model->m, 2.0);
  EXPECT_EQ(model->n, 0.0);
  EXPECT_EQ(model->k, 0.0);
  EXPECT_EQ(model->a2, 1e-13);
  EXPECT_EQ(model->dt, 12.5);
  ASSERT_TRUE(model->covariance);
  EXPECT_EQ((*model->covariance)[4], 1e-30);
  // A phot_system of -1 gives no photometry, and the null third argument gives no object
  // identifier.
  EXPECT_FALSE(orbits->photometry()[0]);
  EXPECT_FALSE(orbits->object_ids()[0]);
}

TEST(SingleOrbitFromC, NonGravModelPresenceAndLaw) {
  VornalisOrbit o = orbit_record();
  // A complete law is given while the three amplitudes stay 0. The amplitudes alone decide whether
  // there is a model.
  o.ng_alpha = 0.1;
  o.ng_r0 = 2.8;
  o.ng_m = 2.15;
  o.ng_n = 5.093;
  o.ng_k = 4.6142;
  auto orbits = single_orbit_from_c(o, "x", nullptr);
  ASSERT_TRUE(orbits);
  EXPECT_FALSE(orbits->non_grav()[0]) << "A1 = A2 = A3 = 0: no model, whatever the law";

  o.a1 = kOrbitNaN;  // NaN is not zero: a model, whose parameter no run can use
  // non_grav_from_c builds the model without looking at its numbers. The refusal in the next check
  // comes from a later step of the single-orbit conversion.
  EXPECT_TRUE(non_grav_from_c(o, true).has_value());
  EXPECT_EQ(single_orbit_from_c(o, "x", nullptr).error(), "orbit conversion: Invalid argument: a1 is not finite: nan");

  o.a1 = 1e-13;
  o.non_grav_dt = kInf;
  orbits = single_orbit_from_c(o, "x", nullptr);
  ASSERT_TRUE(orbits && orbits->non_grav()[0]);
  // This reference points into orbits, so it must not be used after orbits is assigned again.
  const NonGravModel& model = *orbits->non_grav()[0];
  EXPECT_EQ(model.a1, 1e-13);
  EXPECT_EQ(model.alpha, 0.1);
  EXPECT_EQ(model.k, 4.6142);
  EXPECT_FALSE(model.dt) << "an infinite offset counts as none";
  EXPECT_FALSE(model.covariance);
}

// A single orbit has no index worth naming, so the prefix is "orbit conversion: ", where the batch
// conversion writes "orbit N: ".
TEST(SingleOrbitFromC, ConversionFailureNamesTheStep) {
  VornalisOrbit o = orbit_record();
  o.state.frame = 5;
  const auto orbits = single_orbit_from_c(o, "x", nullptr);
  ASSERT_FALSE(orbits);
  EXPECT_EQ(orbits.error(), "orbit conversion: Invalid argument: unknown frame code: 5");
}

TEST(OrbitsFromCBatch, GeneratedIdsWithOffsetButNoCovariance) {
  std::vector<VornalisOrbit> records(3, orbit_record());
  records[1].a3 = 1e-12;
  records[1].non_grav_dt = 3.0;
  // The flag is set on purpose: the batch conversion leaves the model without a covariance even
  // so, while single_orbit_from_c would take it.
  records[1].has_non_grav_cov = 1;
  auto orbits = orbits_from_c_batch(records, nullptr);
  ASSERT_TRUE(orbits) << orbits.error();
  ASSERT_EQ(orbits->size(), 3u);
  EXPECT_EQ(orbits->ids()[0], "orbit_0");
  EXPECT_EQ(orbits->ids()[2], "orbit_2");
  EXPECT_FALSE(orbits->non_grav()[0]);
  ASSERT_TRUE(orbits->non_grav()[1]);
  ASSERT_TRUE(orbits->non_grav()[1]->dt) << "a delayed comet keeps its delay";
  EXPECT_EQ(*orbits->non_grav()[1]->dt, 3.0);
  EXPECT_FALSE(orbits->non_grav()[1]->covariance);
  EXPECT_DOUBLE_EQ(orbits->states()[2].elements[5], 45.0 * M_PI / 180.0);

  // An empty batch is a success with no orbits, not an error.
  auto empty = orbits_from_c_batch({}, nullptr);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size(), 0u);
}

// Records 1 and 2 are both wrong, and the lower index must be reported. Record 0 sets the
// representation that the others have to share, which is why the message for record 1 expects
// Keplerian. Once it is repaired, record 2 is named.
TEST(OrbitsFromCBatch, FirstFailingRecordIsNamed) {
  std::vector<VornalisOrbit> records(3, orbit_record());
  records[1].state.representation = 0;
  records[2].state.origin = 3;
  auto orbits = orbits_from_c_batch(records, nullptr);
  ASSERT_FALSE(orbits);
  EXPECT_EQ(orbits.error(), "orbit 1: mixed representations: expected Keplerian, got Cartesian");
  records[1].state.representation = 1;
  orbits = orbits_from_c_batch(records, nullptr);
  ASSERT_FALSE(orbits);
  EXPECT_EQ(orbits.error(), "orbit 2: Invalid argument: unknown NAIF ID: 3");
}

// Mirrored entries may differ by the rounding of the products that built the
// matrix, relative to the larger of the pair and the geometric mean of their
// variances; a zero matrix is a state known exactly.
TEST(CovarianceProblem, RoundingIsToleratedAndImpossibleMatricesAreNamed) {
  std::vector<double> c(36, 0.0);
  EXPECT_FALSE(covariance_problem(c, 6)) << "all zero";
  for (int i = 0; i < 6; ++i) c[7 * i] = i < 3 ? 1e-10 : 1e-16;
  c[1] = 3e-11;
  // The factor moves the entry by about two units in the last place, as two differently rounded
  // products would.
  c[6] = 3e-11 * (1.0 + 4e-16);
  EXPECT_FALSE(covariance_problem(c, 6)) << "asymmetric within rounding";
  // The entries now differ by 3e-22. That is 1e-11 of their size and 3e-12 of the geometric mean
  // of the two variances, 1e-10, and so far more than rounding explains.
  c[6] = 3.00000000003e-11;
  EXPECT_EQ(covariance_problem(c, 6).value(),
            "covariance is not symmetric: entry (0, 1) is 3e-11 but (1, 0) is 3.00000000003e-11");
  c[6] = 3e-11;
  c[35] = -0.0;
  EXPECT_FALSE(covariance_problem(c, 6)) << "a negative zero is no negative variance";
  // The limit itself is allowed. The next double above it is refused, which pins the comparison as
  // "greater than".
  c[35] = kMaxVariance;
  EXPECT_FALSE(covariance_problem(c, 6));
  c[35] = std::nextafter(kMaxVariance, kInf);
  EXPECT_EQ(covariance_problem(c, 6).value(), "covariance variance at (5, 5) exceeds 1e+100: 1.0000000000000002e+100");
  c[35] = 1e-16;
  c[8] = kOrbitNaN;  // a non-finite entry is named before any other fault
  // This fault has the lower index, 0 against 8, yet the NaN is reported. The checks therefore run
  // by kind of fault over the whole matrix and not entry by entry.
  c[0] = -1.0;
  EXPECT_EQ(covariance_problem(c, 6).value(), "covariance entry (1, 2) is not finite: nan");
  c[8] = 0.0;
  EXPECT_EQ(covariance_problem(c, 6).value(), "covariance has a negative variance at (0, 0): -1");
}

}  // namespace
}  // namespace vornalis::capi
