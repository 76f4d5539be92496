/*
 * Exercises the steps between a preliminary orbit and the fit: the gate that refuses unphysical
 * orbits, the turning of an IOD state into a barycentric orbit, the choice of force model tier and
 * the choice of seed. at_perihelion builds states whose a and e are known in closed form, so
 * expected values can be worked out by hand. linear_world places the Sun and the Earth at
 * round-number positions, while no_kernels gives a context built on an empty kernel collection.
 * supplied wraps a state as a caller-given seed for the tests of the tier and of the seed.
 */
#include "vornalis/determine/seed.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/orbits/sun_gm.hpp"
#include "vornalis/orbits/two_body.hpp"

namespace vornalis {
namespace {

constexpr double kSeedNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSeedInf = std::numeric_limits<double>::infinity();
constexpr double kMu = GM_SUN_GAUSSIAN;

// A state at perihelion q on the x axis moving along +y, about `origin`.
CartesianState<double> at_perihelion(double q, double e, double mu = kMu, Origin origin = Origin::Sun,
                                     double mjd = 60000.0) {
  CartesianState<double> s;
  s.epoch = Epoch{mjd, TimeScale::TDB};
  s.origin = origin;
  s.position = {q, 0.0, 0.0};
  // By the vis-viva equation v^2 = mu (1 + e) / q at perihelion, which makes a = q / (1 - e). So q
  // = 600 and e = 0.5 give a = 1200 AU, and e > 1 gives a negative a: q = 2e5 and e = 150 give
  // about -1342 AU.
  s.velocity = {0.0, std::sqrt(mu * (1.0 + e) / q), 0.0};
  return s;
}

// The pointer aims into the optional's own storage, so the caller must keep that optional alive in
// a named variable. Null means either no error or an error of another kind, which is why the tests
// that expect a pass look at has_value() instead.
const OdError::PathologicalIOD* refusal(const std::optional<OdError>& error) {
  return error ? std::get_if<OdError::PathologicalIOD>(&error->value) : nullptr;
}

const EphemerisData& no_kernels() {
  // The static local is built on the first call and lives until the program ends, so the returned
  // reference stays valid across tests.
  static const EphemerisData context = kernel_fixtures::context(SpkCollection{}, std::nullopt);
  return context;
}

// The first case breaks both limits, and its expected reason shows that eccentricity takes
// precedence over the semi-major axis. The e = 99 case has a = 1 / (1 - 99), about -0.01 AU, so it
// stays inside both. A state with a NaN component gets through, so a pass is no proof that the
// numbers are finite.
TEST(Seed, PathologicalGate) {
  CartesianState<double> parabolic;
  parabolic.origin = Origin::Sun;
  parabolic.position = {1.0, 0.0, 0.0};
  parabolic.velocity = {0.0, std::sqrt(2.0 * kMu), 0.0};  // v^2 / 2 == mu / r exactly
  CartesianState<double> nan_state = at_perihelion(1.0, 0.5);
  nan_state.velocity[2] = kSeedNaN;
  const struct {
    const char* name;
    CartesianState<double> state;
    std::string_view reason;  // empty: passes
    double a, e;              // NaN: not checked
  } cases[] = {
      {"e = 150 and |a| > 1000 AU", at_perihelion(2e5, 150.0), OdError::kEccentricityAbove100, kSeedNaN, kSeedNaN},
      {"e = 0.5, a = 1200 AU", at_perihelion(600.0, 0.5), OdError::kSemiMajorAxisAbove1000AU, 1200.0, 0.5},
      {"parabolic", parabolic, OdError::kSemiMajorAxisAbove1000AU, kSeedInf, kSeedNaN},
      {"e = 99, a small", at_perihelion(1.0, 99.0), "", kSeedNaN, kSeedNaN},
      {"NaN", nan_state, "", kSeedNaN, kSeedNaN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = pathological_iod(c.state, no_kernels());
    const auto* r = refusal(error);
    if (c.reason.empty()) {
      EXPECT_FALSE(error.has_value());
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->reason, c.reason);
    // Infinity is compared for equality, since a tolerance scaled by an infinite a would itself be
    // infinite and accept any finite value.
    if (std::isinf(c.a)) {
      EXPECT_EQ(r->a, c.a);
    } else if (!std::isnan(c.a)) {
      EXPECT_NEAR(r->a, c.a, 1e-9 * c.a);
    }
    if (!std::isnan(c.e)) {
      EXPECT_NEAR(r->e, c.e, 1e-12);
    }
  }
  // e = 100 exactly passes: about a body of GM 1 (AU^3/day^2), v^2 = 101 at
  // r = 1 gives e = v^2 / mu - 1 = 100 with no rounding.
  GmTable unit_gm;
  // With a scale of 1 the entry counts as written, so 1.0 stands for 1 AU^3/day^2 here although
  // the field is named for km^3/s^2.
  unit_gm.scale = 1.0;
  unit_gm.gm_km3_s2[399] = 1.0;
  CartesianState<double> e100;
  e100.origin = Origin::Earth;
  e100.position = {1.0, 0.0, 0.0};
  e100.velocity = {0.0, std::sqrt(101.0), 0.0};
  // The case rests on sqrt(101) squaring back to exactly 101 in doubles, so this is confirmed
  // before the limit is tried.
  ASSERT_EQ(e100.velocity[1] * e100.velocity[1], 101.0);
  EXPECT_FALSE(pathological_iod(e100, kernel_fixtures::context(SpkCollection{}, std::nullopt, unit_gm)).has_value());
  // One step of the double raises v^2 by about 3.6e-14, more than the 1.4e-14 spacing of doubles
  // near 100, so e lands just above the limit. Together with the pass above, this pins the
  // comparison as strict.
  e100.velocity[1] = std::nextafter(e100.velocity[1], 11.0);
  EXPECT_TRUE(pathological_iod(e100, kernel_fixtures::context(SpkCollection{}, std::nullopt, unit_gm)).has_value());

  // Dereferencing the optional relies on this orbit being refused, which the table above has
  // already asserted. Exponents are expected without sign or padding, 1.200e3 where printf would
  // write 1.200e+03.
  EXPECT_EQ(DetermineError{DetermineError::DifferentialCorrection{*pathological_iod(at_perihelion(600.0, 0.5),
                                                                                     no_kernels())}}
                .message(),
            "differential correction failed: IOD produced a pathological orbit (a = 1.200e3 AU, e = 5.000e-1): "
            "|a| > 1000 AU \u2014 IOD converged to an unphysical orbit");
}

TEST(Seed, EarthCentredStateUsesTheLoadedEarthGm) {
  // e = 150 under a GM of 1e-6 AU^3/day^2; under the Sun's GM the same
  // state is an ellipse.
  const double earth_gm = 1e-6;
  // Here v^2 = 1e-6 * 151 / 0.01 = 0.0151. Under the Sun's GM mu / r is about 0.0296, so v^2 / 2 -
  // mu / r is negative and e is about 0.49, far below the limit.
  const CartesianState<double> state = at_perihelion(0.01, 150.0, earth_gm, Origin::Earth);
  GmTable gm;
  gm.scale = 1.0;
  gm.gm_km3_s2[399] = earth_gm;
  const EphemerisData with_earth = kernel_fixtures::context(SpkCollection{}, std::nullopt, gm);
  const auto error = pathological_iod(state, with_earth);
  const auto* r = refusal(error);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->reason, OdError::kEccentricityAbove100);
  EXPECT_FALSE(pathological_iod(state, no_kernels()).has_value());
  // The Earth's GM only for an Earth-centred state.
  CartesianState<double> sun_centred = state;
  sun_centred.origin = Origin::Sun;
  EXPECT_FALSE(pathological_iod(sun_centred, with_earth).has_value());
}

// The Sun 0.5 AU from the barycentre on -x with 1e-3 AU/day along -y, and the
// Earth-Moon barycentre 1 AU on +x, Earth 0.01 AU above it, over days
// [0, 40000] from J2000.
EphemerisData linear_world() {
  using kernel_fixtures::linear;
  const double au = kKmPerAu;
  // AU/day becomes km/s, to match positions in km and times in seconds.
  const double v_sun = -1e-3 * au / kernel_fixtures::kDay;
  // Half the record length in seconds. The linear coefficient is multiplied by a time s that runs
  // from -1 to 1 over the record, so it has to hold the displacement over this half length. At day
  // 20000 s is 0 and the term vanishes, leaving the Sun at -0.5 AU on x while its speed remains.
  const double radius = 20000.0 * kernel_fixtures::kDay;
  return kernel_fixtures::context(
      kernel_fixtures::spk_of({linear(10, 0, 0.0, 40000.0, {-0.5 * au, 0.0, 0.0}, {0.0, v_sun * radius, 0.0}),
                               linear(3, 0, 0.0, 40000.0, {1.0 * au, 0.0, 0.0}),
                               linear(399, 3, 0.0, 40000.0, {0.0, 0.0, 0.01 * au})}),
      std::nullopt);
}

TEST(Seed, OrbitFromIodStateIsBarycentricWithTheFixedCovariance) {
  const EphemerisData world = linear_world();
  const double mjd = kernel_fixtures::mjd_of_day(20000.0);  // the middle of the record: s = 0
  CartesianState<double> geo = at_perihelion(0.02, 0.3, 1e-6, Origin::Earth, mjd);
  geo.epoch = Epoch{mjd, TimeScale::TDB};
  const auto batch = orbit_from_iod_state(geo, world);
  ASSERT_TRUE(batch.has_value());
  ASSERT_EQ(batch->size(), 1u);
  EXPECT_EQ(batch->ids()[0], "iod");
  const OrbitState& s = batch->states()[0];
  EXPECT_EQ(s.representation, Representation::Cartesian);
  EXPECT_EQ(s.origin, Origin::SolarSystemBarycenter);
  EXPECT_EQ(s.frame, Frame::ICRF);
  EXPECT_EQ(s.epoch, geo.epoch);
  // The Earth is at (1, 0, 0.01) AU from the barycentre and at rest, so the position shifts by
  // that much and the velocity carries over unchanged.
  const double want[6] = {0.02 + 1.0, 0.0, 0.01, 0.0, geo.velocity[1], 0.0};
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(s.elements[k], want[k], 1e-15) << k;
  ASSERT_TRUE(s.covariance.has_value());
  // The diagonal holds variances: 1e-6 and 1e-10 mean sigmas of 1e-3 AU in position and 1e-5
  // AU/day in velocity.
  for (std::size_t r = 0; r < 6; ++r)
    for (std::size_t c = 0; c < 6; ++c)
      EXPECT_EQ((*s.covariance)[r * 6 + c], r != c ? 0.0 : r < 3 ? 1e-6 : 1e-10) << r << " " << c;
  EXPECT_FALSE(batch->non_grav()[0].has_value());

  // Day 50000 lies past the end of the records at day 40000, so the Earth cannot be placed. The
  // failure arrives nested, a coverage error inside a differential-correction error, and carries
  // the epoch that was asked for.
  geo.epoch = Epoch{kernel_fixtures::mjd_of_day(50000.0), TimeScale::TDB};
  const auto outside = orbit_from_iod_state(geo, world);
  ASSERT_FALSE(outside.has_value());
  const auto* dc = std::get_if<DetermineError::DifferentialCorrection>(&outside.error().value);
  ASSERT_NE(dc, nullptr);
  const auto* coverage = std::get_if<OdError::PropagationOutOfCoverage>(&dc->error.value);
  ASSERT_NE(coverage, nullptr);
  EXPECT_EQ(coverage->epoch_mjd_tdb, kernel_fixtures::mjd_of_day(50000.0));
}

SeedChoice supplied(const CartesianState<double>& s, Representation representation = Representation::Cartesian) {
  OrbitState o;
  o.representation = representation;
  o.epoch = s.epoch;
  o.origin = s.origin;
  o.frame = s.frame;
  for (std::size_t k = 0; k < 3; ++k) {
    o.elements[k] = s.position[k];
    o.elements[k + 3] = s.velocity[k];
  }
  // For other representations the numbers are filler: the test that uses one expects a refusal
  // because of the representation.
  if (representation != Representation::Cartesian) o.elements = {2.0, 0.1, 0.2, 0.3, 0.4, 0.5};
  return SeedChoice{*Orbits::create({"o"}, {o}), FitSeed{FitSeed::Supplied{}}};
}

// Basic needs both a large orbit and a distant perihelion: a circle at 30 AU gets it, while a
// circle at 20 AU does not, nor does a = 40 AU with q = 1.2 AU. The first case has v^2 / 2 =
// 1.25e-3 against GM / r = 2.96e-4, so it is unbound. Unbound and NaN orbits end up as Standard.
TEST(Seed, ForceModelClass) {
  constexpr double GM = 0.00029591220828411956;
  auto state = [](std::array<double, 6> x) {
    OrbitState s;
    s.elements = x;
    return s;
  };
  const double v30 = std::sqrt(GM / 30.0), v20 = std::sqrt(GM / 20.0);
  // a = 40, e = 0.97: at perihelion q = 1.2 with speed sqrt(GM (1 + e) / q).
  const double vq = std::sqrt(GM * 1.97 / 1.2);
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<std::pair<std::array<double, 6>, ForceModelTier>> cases = {
      {{1.0, 0.0, 0.0, 0.0, 0.05, 0.0}, ForceModelTier::Standard},  // hyperbolic
      {{30.0, 0.0, 0.0, 0.0, v30, 0.0}, ForceModelTier::Basic},
      {{0.0, 0.0, 20.0, v20, 0.0, 0.0}, ForceModelTier::Standard},
      {{1.2, 0.0, 0.0, 0.0, vq, 0.0}, ForceModelTier::Standard},
      {{nan, 0.0, 0.0, 0.0, v30, 0.0}, ForceModelTier::Standard},
  };
  for (const auto& [x, tier] : cases) EXPECT_EQ(orbit_force_model_class(state(x)), tier) << x[0];
}

TEST(Seed, AutomaticForceModelTier) {
  const EphemerisData world = linear_world();
  const double mjd = kernel_fixtures::mjd_of_day(20000.0);
  // Near a = 25 AU about the Sun: q = 20.1 AU, e = 0.2 gives a = 25.125 AU.
  const CartesianState<double> helio = at_perihelion(20.1, 0.2, kMu, Origin::Sun, mjd);
  CartesianState<double> bary = helio;
  bary.origin = Origin::SolarSystemBarycenter;
  // Adds the Sun's barycentric position and velocity from linear_world, so bary and helio describe
  // the same orbit from two origins.
  bary.position[0] -= 0.5;
  bary.velocity[1] -= 1e-3;
  // Read as if heliocentric, the barycentric state would fall below 25 AU.
  OrbitState unremoved;
  // Read as heliocentric, r = 19.6 AU and v of about 0.0032 AU/day give a near 14.8 AU instead of
  // 25.125 AU. The Basic tier expected for this seed below therefore depends on taking out the
  // Sun's state first.
  unremoved.elements = {bary.position[0], 0.0, 0.0, 0.0, bary.velocity[1], 0.0};
  ASSERT_EQ(orbit_force_model_class(unremoved), ForceModelTier::Standard);
  CartesianState<double> geo = at_perihelion(1.2, 0.5, kMu, Origin::Earth, mjd);

  IodSolution iod;
  iod.state = at_perihelion(30.0, 0.25, kMu, Origin::Sun, mjd);  // a = 40 AU
  // The orbit set is left empty, so the tier has to be worked out from the state inside the IOD
  // solution.
  const SeedChoice iod_seed{Orbits{}, FitSeed{FitSeed::Iod{iod}}};

  const struct {
    const char* name;
    SeedChoice seed;
    ForceModelTier want;
  } cases[] = {
      {"q = 1.2 AU", supplied(at_perihelion(1.2, 0.5, kMu, Origin::Sun, mjd)), ForceModelTier::Standard},
      {"a = 40, q = 30", supplied(at_perihelion(30.0, 0.25, kMu, Origin::Sun, mjd)), ForceModelTier::Basic},
      {"initial orbit a = 40, q = 30", iod_seed, ForceModelTier::Basic},
      {"barycentric near a = 25", supplied(bary), ForceModelTier::Basic},
      {"geocentric keeps the tier", supplied(geo), ForceModelTier::Full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Full is passed in because the heliocentric and barycentric cases expect another tier. A
    // result of Full thus shows that the given tier was kept, as for the Earth-centred orbit.
    const auto tier = automatic_force_model(c.seed, ForceModelTier::Full, world);
    ASSERT_TRUE(tier.has_value()) << tier.error().message();
    EXPECT_EQ(*tier, c.want);
  }

  // Moving from the barycentre to the Sun needs the Sun's state at the epoch, so a date beyond the
  // record must surface as a coverage error.
  bary.epoch = Epoch{kernel_fixtures::mjd_of_day(50000.0), TimeScale::TDB};
  const auto outside = automatic_force_model(supplied(bary), ForceModelTier::Standard, world);
  ASSERT_FALSE(outside.has_value());
  const auto* dc = std::get_if<DetermineError::DifferentialCorrection>(&outside.error().value);
  ASSERT_NE(dc, nullptr);
  EXPECT_TRUE(std::holds_alternative<OdError::PropagationOutOfCoverage>(dc->error.value));

  // Elements that are not Cartesian are refused, not converted.
  const auto keplerian = automatic_force_model(supplied(helio, Representation::Keplerian), ForceModelTier::Standard,
                                               world);
  ASSERT_FALSE(keplerian.has_value());
  EXPECT_EQ(keplerian.error().message(), DetermineError{DetermineError::DifferentialCorrection{
                                                            OdError{OdError::NotCartesian{}}}}
                                             .message());
}

// Neither observations nor kernels are provided, so success shows that a supplied orbit is passed
// through without an initial orbit determination.
TEST(Seed, SuppliedOrbitIsTheSeedUnchanged) {
  const SeedChoice given = supplied(at_perihelion(2.0, 0.1));
  const auto seed = choose_seed(&given.orbit, {}, {}, no_kernels(), OdConfig::defaults());
  ASSERT_TRUE(seed.has_value());
  EXPECT_TRUE(std::holds_alternative<FitSeed::Supplied>(seed->seed.value));
  EXPECT_EQ(seed->orbit.states()[0], given.orbit.states()[0]);
  EXPECT_EQ(seed->orbit.ids()[0], "o");
}

}  // namespace
}  // namespace vornalis
