/*
 * Checks how orbit states move between frames, origins and representations, and which requests are
 * refused. Small builders supply GM values, linear kernels over days 0 to 20 and sample states;
 * the tests pass these through the conversion calls and compare the returned state, Jacobian or
 * error value. Exact equality is used where both sides should run the same arithmetic, and
 * multiples of machine epsilon where the rounding differs. Giving a state a covariance matters
 * beyond the covariance itself, because it selects the path that carries derivatives. The
 * observatory tests share a fixture whose setup must load sites and Earth orientation before a
 * test body runs.
 */
#include "vornalis/coordinates/state_transforms.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kernel_fixtures.hpp"
#include "vornalis/body_states/body_states.hpp"
#include "vornalis/coordinates/element_conversions.hpp"
#include "vornalis/coordinates/frame_rotation.hpp"
#include "vornalis/ephemeris_data/ephemeris_data.hpp"
#include "vornalis/observers/observer.hpp"

namespace vornalis {
namespace {

using kernel_fixtures::add_earth_orientation;
using kernel_fixtures::context;
using kernel_fixtures::linear;
using kernel_fixtures::mjd_of_day;
using kernel_fixtures::site;
using kernel_fixtures::spk_of;
using Jet = tavik::Jet1<6>;

// Spacing of doubles just above 1, about 2.2e-16. Tolerances below are small multiples of it,
// scaled by the size of the compared numbers.
constexpr double kTransformEps = std::numeric_limits<double>::epsilon();

// Holds only the Sun (10) and the Earth (399). The refusal test depends on the Moon being absent,
// so adding 301 here would break it.
GmTable gm_table() {
  GmTable gm;
  gm.gm_km3_s2 = {{10, 1.3271244004127942e11}, {399, 3.9860043550702266e5}};
  return gm;
}

// The Sun, the Earth-Moon barycentre and the Earth, moving, over days 0 to 20.
SpkCollection kernels() {
  // Each entry names a body, its centre and the days covered, then position and velocity. The
  // Earth hangs off body 3, so going from the Sun to the Earth chains 10 about 0, 3 about 0 and
  // 399 about 3. Leaving out 301 is deliberate: a test expects the missing segment to be reported.
  return spk_of({linear(10, 0, 0, 20, {-1.2e6, 3.4e5, 2.1e4}, {3e5, -1e5, 2e4}),
                 linear(3, 0, 0, 20, {1.3e8, 6.9e7, 3.0e7}, {-2.5e7, 4.6e7, 2e7}),
                 linear(399, 3, 0, 20, {4000, -3000, 2000}, {30, 20, 10})});
}

Matrix6 identity6() {
  Matrix6 m{};
  // Storage is row-major, so diagonal element (k, k) sits at 6k + k = 7k.
  for (std::size_t k = 0; k < 6; ++k) m[7 * k] = 1.0;
  return m;
}

Matrix6 sample_covariance() {
  // A symmetric positive-definite matrix with unlike scales per element.
  Matrix6 p{};
  // Variances of the six elements. Off the diagonal the correlation is 0.1 / (1 + i + j), so
  // element (0, 1) is 0.05 * sqrt(1e-8 * 2e-8), about 7.1e-10. Row 0 has the largest sum of
  // off-diagonal correlations, about 0.145; staying below 1 is what keeps the matrix positive
  // definite, so larger correlations need a fresh check.
  const double scale[6] = {1e-8, 2e-8, 5e-9, 1e-10, 3e-10, 2e-10};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j)
      p[6 * i + j] = (i == j ? 1.0 : 0.1 / (1.0 + double(i + j))) * std::sqrt(scale[i] * scale[j]);
  return p;
}

// The default epoch, day 7.3, lies inside the kernels' 0 to 20 days, so lookups succeed. No
// covariance is set; tests that need one add it.
OrbitState cartesian(Frame frame, Origin origin, Epoch epoch = {mjd_of_day(7.3), TimeScale::TDB}) {
  OrbitState s;
  s.representation = Representation::Cartesian;
  s.epoch = epoch;
  s.origin = origin;
  // Position in AU, then velocity in AU per day. The velocity tolerances below use 0.02 as a bound
  // on these components, so larger values would need a larger bound.
  s.elements = {1.1, -0.4, 0.2, 0.003, 0.015, -0.001};
  s.frame = frame;
  return s;
}

// The flag decides more than the covariance: without one the conversion runs on plain doubles,
// with one it runs on jets. Calling this twice with the same frame therefore gives the same orbit
// on both paths.
OrbitState keplerian(Frame frame, bool with_covariance) {
  OrbitState s;
  s.representation = Representation::Keplerian;
  s.epoch = {mjd_of_day(7.3), TimeScale::TDB};
  s.origin = Origin::Sun;
  s.elements = {2.3, 0.21, 0.3, 1.2, 0.7, 2.9};
  s.frame = frame;
  if (with_covariance) s.covariance = sample_covariance();
  return s;
}

// The tolerance is relative to the expected value b, element by element. An expected zero leaves
// no tolerance at all, so the two values must then be equal.
void expect_near_rel(const std::array<double, 6>& a, const std::array<double, 6>& b, double ulps) {
  for (std::size_t k = 0; k < 6; ++k) EXPECT_NEAR(a[k], b[k], ulps * kTransformEps * std::fabs(b[k])) << k;
}

TEST(TransformState, IdentityRequestIsAnExactCopy) {
  const SpkCollection spk = kernels();
  OrbitState in = cartesian(Frame::EclipticJ2000, Origin::Sun);
  in.covariance = sample_covariance();
  in.non_grav_covariance = NonGravCovariance{};
  // A non-zero parameter makes the copy check meaningful: a result that reset this block to its
  // defaults would not compare equal.
  in.non_grav_covariance->params[0] = 1e-20;
  const auto out = transform_state(in, Frame::EclipticJ2000, Origin::Sun, spk, gm_table());
  EXPECT_EQ(out->state, in);
  EXPECT_EQ(out->jacobian, identity6());
  // An ITRF93 Cartesian state at its own origin and frame, likewise.
  const OrbitState itrf = cartesian(Frame::ITRF93, Origin::Earth);
  EXPECT_EQ(transform_state(itrf, Frame::ITRF93, Origin::Earth, spk, gm_table())->state, itrf);
}

TEST(TransformState, FrameChangeRotatesTheCovarianceAndDropsTheWidening) {
  OrbitState in = cartesian(Frame::ICRF, Origin::Sun);
  in.covariance = sample_covariance();
  in.non_grav_covariance = NonGravCovariance{};
  // The empty kernel collection shows that a change of frame at a fixed origin looks up no body
  // positions.
  const auto out = transform_state(in, Frame::EclipticJ2000, Origin::Sun, SpkCollection{}, gm_table());
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(out->state.non_grav_covariance.has_value());
  EXPECT_EQ(out->state.frame, Frame::EclipticJ2000);
  Matrix6 rotation{};
  // The same 3x3 rotation fills the position block (b = 0) and the velocity block (b = 3); the
  // blocks between them stay zero because the two frames do not turn relative to each other. The x
  // axis is shared, and y becomes cos * y + sin * z.
  for (std::size_t b = 0; b < 6; b += 3) {
    rotation[7 * b] = 1.0;
    rotation[6 * (b + 1) + b + 1] = kCosObliquityJ2000;
    rotation[6 * (b + 1) + b + 2] = kSinObliquityJ2000;
    rotation[6 * (b + 2) + b + 1] = -kSinObliquityJ2000;
    rotation[6 * (b + 2) + b + 2] = kCosObliquityJ2000;
  }
  EXPECT_EQ(out->jacobian, rotation);
  // The covariance must be R P R^T with the very matrix returned as the Jacobian, so a caller can
  // repeat the step and get the same bits.
  EXPECT_EQ(*out->state.covariance, congruence_6x6(rotation, *in.covariance));
}

TEST(TransformState, KeplerianPlainAndJetPathsAgree) {
  const SpkCollection spk = kernels();
  const double mu = gm(gm_table(), Origin::Sun).value();
  // Same origin and frame: the plain path converts without rotating; the jet
  // path goes through ICRF and back.
  const auto plain = transform_state(keplerian(Frame::EclipticJ2000, false), Frame::EclipticJ2000, Origin::Sun, spk,
                                     gm_table());
  const auto jets = transform_state(keplerian(Frame::EclipticJ2000, true), Frame::EclipticJ2000, Origin::Sun, spk,
                                    gm_table());
  const OrbitState k = keplerian(Frame::EclipticJ2000, false);
  const auto direct = keplerian_to_cartesian(ElementState<double>{k.epoch, k.origin, k.elements, k.frame}, mu).value();
  // Exact, because with frame and origin unchanged the plain path is the bare conversion and
  // nothing else.
  EXPECT_EQ(plain->state.elements, direct.elements);
  EXPECT_EQ(plain->jacobian, identity6());  // although the state changed
  EXPECT_FALSE(plain->state.covariance.has_value());
  // Rotating into ICRF and back costs a few roundings, hence eight epsilons here instead of
  // equality.
  expect_near_rel(jets->state.elements, direct.elements, 8);
  EXPECT_EQ(jets->state.representation, Representation::Cartesian);

  // With an origin change both paths rotate into ICRF, re-centre, rotate back.
  const auto plain_ssb = transform_state(keplerian(Frame::EclipticJ2000, false), Frame::EclipticJ2000,
                                         Origin::SolarSystemBarycenter, spk, gm_table());
  const auto jets_ssb = transform_state(keplerian(Frame::EclipticJ2000, true), Frame::EclipticJ2000,
                                        Origin::SolarSystemBarycenter, spk, gm_table());
  // Once the origin changes, both paths perform the same operations in the same order, so the
  // values must match to the last bit.
  EXPECT_EQ(plain_ssb->state.elements, jets_ssb->state.elements);
  EXPECT_EQ(jets_ssb->state.origin, Origin::SolarSystemBarycenter);
}

TEST(TransformState, RefusesRotationsThatAreNotDefined) {
  const SpkCollection spk = kernels();
  using TE = TransformError;
  OrbitState kep_itrf = keplerian(Frame::ITRF93, false);
  OrbitState kep_itrf_cov = keplerian(Frame::ITRF93, true);
  const OrbitState cart_itrf = cartesian(Frame::ITRF93, Origin::Sun);
  // Each row is one request with its expected error; an empty error means the request must
  // succeed. The rows point at the states declared above, which have to outlive the loop.
  const struct {
    const OrbitState* state;
    Frame frame;
    Origin origin;
    std::optional<TE> error;
  } rows[] = {
      // Converted to Cartesian, not rotated.
      {&kep_itrf, Frame::ITRF93, Origin::Sun, std::nullopt},
      // The jet path always passes through ICRF.
      {&kep_itrf_cov, Frame::ITRF93, Origin::Sun, TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::ICRF}}},
      {&cart_itrf, Frame::ITRF93, Origin::SolarSystemBarycenter,
       TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::ICRF}}},
      {&cart_itrf, Frame::ICRF, Origin::Sun, TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::ICRF}}},
      {&kep_itrf, Frame::EclipticJ2000, Origin::Sun,
       TE{TE::UnsupportedFrameRotation{Frame::ITRF93, Frame::EclipticJ2000}}},
  };
  for (const auto& row : rows) {
    const auto out = transform_state(*row.state, row.frame, row.origin, spk, gm_table());
    if (row.error)
      EXPECT_EQ(out.error(), *row.error);
    else
      EXPECT_TRUE(out.has_value());
  }
  const auto kep = transform_state(kep_itrf, Frame::ITRF93, Origin::Sun, spk, gm_table()).value();
  EXPECT_EQ(kep.state.frame, Frame::ITRF93);
  // A missing GM, and a missing kernel on the way to another origin.
  OrbitState about_earth = keplerian(Frame::ICRF, false);
  // The Moon is both the given and the requested origin, so no kernel is needed and the absent GM
  // is the only thing that can fail.
  about_earth.origin = Origin::Moon;
  EXPECT_EQ(transform_state(about_earth, Frame::ICRF, Origin::Moon, spk, gm_table()).error(),
            (TE{TE::MissingGravitationalParameter{Origin::Moon}}));
  // A Cartesian state needs no GM, so this request gets as far as the kernels and stops at the
  // absent segment for the Moon about body 3.
  EXPECT_EQ(transform_state(cartesian(Frame::ICRF, Origin::Sun), Frame::ICRF, Origin::Moon, spk, gm_table()).error(),
            (TE{TE::Translation{SpkTranslationError{SpkTranslationError::MissingSegment{301, 3}}}}));
}

TEST(ChangeOrigin, SunToBarycentreAndBack) {
  const SpkCollection spk = kernels();
  const OrbitState s = cartesian(Frame::ICRF, Origin::Sun);
  const CartesianState<double> in{s.epoch, s.origin, {s.elements[0], s.elements[1], s.elements[2]},
                                  {s.elements[3], s.elements[4], s.elements[5]}, s.frame};
  const auto ssb = change_origin(in, Origin::SolarSystemBarycenter, spk).value();
  // The Sun about the barycentre is exactly what must be added to a heliocentric state to
  // re-centre it there: barycentre to Sun plus Sun to object.
  const PositionVelocity<double> sun = spk_state_to_au(spk.state(10, 0, s.epoch.mjd).value());
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(ssb.position[k], in.position[k] + sun.position[k]);
    EXPECT_EQ(ssb.velocity[k], in.velocity[k] + sun.velocity[k]);
  }
  EXPECT_EQ(ssb.origin, Origin::SolarSystemBarycenter);
  const auto back = change_origin(ssb, Origin::Sun, spk).value();
  for (std::size_t k = 0; k < 3; ++k) {
    // Adding and then subtracting the Sun's state can lose the last bits. Positions are of order 1
    // AU and velocities below 0.02 AU per day, which sets the two scales.
    EXPECT_NEAR(back.position[k], in.position[k], 4 * kTransformEps);
    EXPECT_NEAR(back.velocity[k], in.velocity[k], 4 * kTransformEps * 0.02);
  }

  // On jets the values move as on plain numbers and the partials stay.
  CartesianState<Jet> jet{in.epoch, in.origin, {}, {}, in.frame};
  for (std::size_t k = 0; k < 3; ++k) {
    // Seeds the six inputs as independent variables: positions take slots 0 to 2 and velocities
    // slots 3 to 5.
    jet.position[k] = Jet::variable(in.position[k], k);
    jet.velocity[k] = Jet::variable(in.velocity[k], 3 + k);
  }
  const auto moved = change_origin_jet1(jet, Origin::SolarSystemBarycenter, spk).value();
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_EQ(moved.position[k].value(), ssb.position[k]);
    EXPECT_EQ(moved.velocity[k].value(), ssb.velocity[k]);
    // A shift of origin adds a constant, so the derivative of each position component with respect
    // to its own input stays 1 and the others stay 0.
    for (std::size_t j = 0; j < 6; ++j) EXPECT_EQ(moved.position[k].gradient(j), j == k ? 1.0 : 0.0);
  }
}

TEST(ChangeOrigin, UtcEpochIsKeptAndLookedUpAtItsTdb) {
  const SpkCollection spk = kernels();
  const Epoch utc{mjd_of_day(7.3), TimeScale::UTC};
  // The same instant is given twice, once in UTC and once already converted to TDB. Equal elements
  // show that the kernels are read at the TDB time, while the returned epoch keeps its UTC scale.
  const auto a = transform_state(cartesian(Frame::ICRF, Origin::Sun, utc), Frame::ICRF, Origin::Earth, spk, gm_table());
  const auto b = transform_state(cartesian(Frame::ICRF, Origin::Sun, {mjd_tdb(utc), TimeScale::TDB}), Frame::ICRF,
                                 Origin::Earth, spk, gm_table());
  EXPECT_EQ(a->state.epoch, utc);
  EXPECT_EQ(a->state.elements, b->state.elements);
}

// Re-centring on observatories: the site itself, never the geocentre.
class ObservatoryOrigin : public ::testing::Test {
 protected:
  void SetUp() override {
    ObservatoryRegistry registry;
    registry.insert(site("G96", 249.21128, 0.845107, 0.533611));
    registry.insert(site("F51", 203.74409, 0.936241, 0.351543));
    // Code 500 has zero offsets from the Earth's centre, so it must behave like the Earth as an
    // origin.
    registry.insert(site("500", 0.0, 0.0, 0.0));
    // The registry is moved into the context and must not be used after this line. Orientation is
    // added afterwards because it is written into the data created here.
    data_.emplace(context(kernels(), std::move(registry), gm_table()));
    // Ten days is half the span from 0 to 20; the rates in the second list are multiplied by it.
    const double radius = 10 * kernel_fixtures::kDay;
    add_earth_orientation(*data_, 0, 20, {0.01, 0.4, 1.0}, {1e-8 * radius, 2e-10 * radius, 7.292115e-5 * radius});
  }
  // Empty until SetUp fills it, which happens before each test body, so the tests dereference it
  // directly.
  std::optional<EphemerisData> data_;
  const Origin g96_ = Origin::observatory('G', '9', '6');
  const Origin f51_ = Origin::observatory('F', '5', '1');
  // UTC on purpose: comparisons with station vectors have to convert through mjd_tdb first.
  const Epoch epoch_{mjd_of_day(7.3), TimeScale::UTC};
};

TEST_F(ObservatoryOrigin, SiteOffsetIsTheStationVectorAndRoundTripsReturn) {
  const CartesianState<double> in{epoch_, Origin::SolarSystemBarycenter, {1.1, -0.4, 0.2}, {0.003, 0.015, -0.001},
                                  Frame::ICRF};
  const auto topo = change_origin(in, g96_, *data_).value();
  const auto geo = change_origin(in, Origin::Earth, *data_).value();
  const Observatory& g96 = *data_->observatories()->get("G96");
  // Longitude is stored in degrees; the factor is pi / 180.
  const double lon = g96.longitude * 0.017453292519943295;
  const SpkState station = station_state_icrf(*data_->orientation(),
                                              {6378.137 * g96.rho_cos_phi * std::cos(lon),
                                               6378.137 * g96.rho_cos_phi * std::sin(lon), 6378.137 * g96.rho_sin_phi},
                                              {0, 0, 0}, mjd_tdb(epoch_))
                               .value();
  // geocentric minus topocentric is the site's vector from the geocentre
  // (about 6,400 km, 4.3e-5 AU); rounding of AU-sized numbers bounds the match.
  for (std::size_t k = 0; k < 3; ++k) {
    // With Earth and site both measured from the barycentre, geo is in - Earth and topo is in -
    // site, so their difference is site - Earth. The station vector is in km and is scaled to AU.
    EXPECT_NEAR(geo.position[k] - topo.position[k], station[k] / kKmPerAu, 8 * kTransformEps);
    // Km per second becomes AU per day: divide by the km in an AU, multiply by the seconds in a
    // day.
    EXPECT_NEAR(geo.velocity[k] - topo.velocity[k], station[3 + k] / kKmPerAu * kSecondsPerDay, 8 * kTransformEps * 0.02);
  }
  // Guards against an empty comparison: if the site offset were zero, geocentric and topocentric
  // states would agree trivially.
  EXPECT_GT(std::hypot(station[0], station[1], station[2]), 6300.0);
  const auto back = change_origin(topo, Origin::SolarSystemBarycenter, *data_).value();
  for (std::size_t k = 0; k < 3; ++k) {
    EXPECT_NEAR(back.position[k], in.position[k], 4 * kTransformEps * 1.1);
    EXPECT_NEAR(back.velocity[k], in.velocity[k], 4 * kTransformEps * 0.02);
  }
  EXPECT_EQ(back.epoch, epoch_);

  // From one site to another: the difference of the two site vectors; to the
  // same site: unchanged.
  const auto other = change_origin(topo, f51_, *data_).value();
  const auto direct = change_origin(in, f51_, *data_).value();
  // Going by way of the first site must land where the direct change does; the extra hop only adds
  // rounding.
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(other.position[k], direct.position[k], 8 * kTransformEps);
  const auto same = change_origin(topo, g96_, *data_).value();
  EXPECT_EQ(same.position, topo.position);
  // The geocentre code is the Earth's centre.
  const auto centre = change_origin(in, Origin::observatory('5', '0', '0'), *data_).value();
  // Exact, since a site with zero offsets adds nothing to the Earth's own state.
  EXPECT_EQ(centre.position, geo.position);
}

TEST_F(ObservatoryOrigin, WithoutObserverDataTheChangeIsRefused) {
  using TE = TransformError;
  using OE = ObserverError;
  const CartesianState<double> in{epoch_, Origin::SolarSystemBarycenter, {1.1, -0.4, 0.2}, {0.003, 0.015, -0.001},
                                  Frame::ICRF};
  const TE no_registry{TE::Observer{OE{OE::RegistryNotLoaded{}}}};
  // Passing only the kernels, not the full data set, leaves no registry from which to place a
  // site.
  EXPECT_EQ(change_origin(in, g96_, data_->spk()).error(), no_registry);
  const CartesianState<double> at_site{epoch_, g96_, {1, 2, 3}, {0, 0, 0}, Frame::ICRF};
  // The refusal must not depend on direction: here the site is the origin being left. The next two
  // checks ask the same of the calls that also change frame or take an orbit state.
  EXPECT_EQ(change_origin(at_site, Origin::Sun, data_->spk()).error(), no_registry);
  EXPECT_EQ(transform(at_site, Frame::EclipticJ2000, Origin::Sun, data_->spk()).error(), no_registry);
  EXPECT_EQ(transform_state(cartesian(Frame::ICRF, g96_), Frame::ICRF, Origin::Sun, data_->spk(), gm_table()).error(),
            no_registry);
  // Unknown site, and a site outside the orientation data.
  EXPECT_EQ(change_origin(in, Origin::observatory('X', 'Y', 'Z'), *data_).error(),
            (TE{TE::Observer{OE{OE::UnknownObservatory{"XYZ"}}}}));
  CartesianState<double> late = in;
  // Day 30 is past the end of the kernels as well as the orientation, so the check asks only for a
  // failure and not for a particular error.
  late.epoch = {mjd_of_day(30), TimeScale::TDB};
  EXPECT_FALSE(change_origin(late, g96_, *data_).has_value());
  // Same site on both sides needs nothing.
  EXPECT_EQ(change_origin(at_site, g96_, data_->spk())->position, at_site.position);
}

TEST(TransformStateWithoutSpk, ChangesRepresentationAndFrameAtOneOrigin) {
  using TE = TransformError;
  const OrbitState kep = keplerian(Frame::EclipticJ2000, true);
  // Without kernels a new origin cannot be reached, and the error names both ends. This holds even
  // though GM, frame and representation are fine.
  EXPECT_EQ(transform_state_without_spk(kep, Representation::Keplerian, Frame::EclipticJ2000, Origin::Earth,
                                        gm_table())
                .error(),
            (TE{TE::MissingSPK{Origin::Sun, Origin::Earth}}));
  // The empty GM table shows that an identity request is answered before any GM is needed. The
  // covariance comes back untouched too, since the whole state is compared.
  const auto same = transform_state_without_spk(kep, Representation::Keplerian, Frame::EclipticJ2000, Origin::Sun,
                                                GmTable{});
  EXPECT_EQ(same->state, kep);
  EXPECT_EQ(same->jacobian, identity6());
  const OrbitState cart = cartesian(Frame::ICRF, Origin::Sun);
  EXPECT_EQ(
      transform_state_without_spk(cart, Representation::Cometary, Frame::ICRF, Origin::Sun, GmTable{}).error(),
      (TE{TE::MissingGravitationalParameter{Origin::Sun}}));
  EXPECT_EQ(
      transform_state_without_spk(cart, Representation::Spherical, Frame::ITRF93, Origin::Sun, GmTable{}).error(),
      (TE{TE::UnsupportedFrameRotation{Frame::ICRF, Frame::ITRF93}}));

  // Keplerian ecliptic -> Cometary ICRF -> Keplerian ecliptic: the start, and
  // the two Jacobians are inverse to each other.
  const auto com = transform_state_without_spk(kep, Representation::Cometary, Frame::ICRF, Origin::Sun, gm_table());
  ASSERT_TRUE(com.has_value()) << com.error().message();
  EXPECT_FALSE(com->state.non_grav_covariance.has_value());
  const auto back = transform_state_without_spk(com->state, Representation::Keplerian, Frame::EclipticJ2000,
                                                Origin::Sun, gm_table());
  expect_near_rel(back->state.elements, kep.elements, 64);
  // By the chain rule the product is the derivative of the final elements with respect to the
  // starting ones, which is the identity for a round trip. The later step stands on the left.
  const Matrix6 product = mat_mul_6x6(back->jacobian, com->jacobian);
  for (std::size_t k = 0; k < 36; ++k) EXPECT_NEAR(product[k], identity6()[k], 1e-11) << k;
  // Without a covariance: the same elements, an identity in place of the Jacobian.
  const auto plain =
      transform_state_without_spk(keplerian(Frame::EclipticJ2000, false), Representation::Cometary, Frame::ICRF,
                                  Origin::Sun, gm_table());
  // Exact equality: the derivatives carried along with a covariance must not alter the values.
  EXPECT_EQ(plain->state.elements, com->state.elements);
  EXPECT_EQ(plain->jacobian, identity6());
}

// The direct map reads the set the state is given in, whatever is asked
// for: Keplerian to Keplerian is the state itself (a read as q would give
// another orbit), each way is the named map, and there and back is the start.
TEST(ConvertConicElements, ReadsTheGivenSet) {
  // Brings the Sun's GM from km^3/s^2 to AU^3/day^2, matching elements given in AU.
  const double mu = gm_table().gm_km3_s2.at(10) * kGmScaleKm3S2ToAu3Day2;
  const OrbitState kep = keplerian(Frame::EclipticJ2000, false);
  const ElementState<double> k{kep.epoch, kep.origin, kep.elements, kep.frame};
  const auto same = convert_conic_elements(k, Representation::Keplerian, Representation::Keplerian, mu);
  ASSERT_TRUE(same.has_value());
  EXPECT_EQ(same->elements, k.elements);
  const auto com = convert_conic_elements(k, Representation::Keplerian, Representation::Cometary, mu);
  ASSERT_TRUE(com.has_value());
  EXPECT_EQ(com->elements, keplerian_to_cometary(k, mu).elements);
  // Same-set requests on Cometary elements must also hand the input back, so neither set is taken
  // as the default reading.
  EXPECT_EQ(convert_conic_elements(*com, Representation::Cometary, Representation::Cometary, mu)->elements,
            com->elements);
  const auto back = convert_conic_elements(*com, Representation::Cometary, Representation::Keplerian, mu);
  ASSERT_TRUE(back.has_value());
  expect_near_rel(back->elements, k.elements, 64);
}

// A bound state 1 AU out moving outwards with next to nothing across: its e
// rounds to 1, so neither Keplerian elements (q = a (1 - e) = 0) nor
// Cometary ones (1 / a = (1 - e) / q = 0, a parabola 0.77 AU off) hold it,
// and the library says so rather than returning them.
TEST(TransformStateWithoutSpk, RefusesElementsThatCannotHoldTheState) {
  OrbitState radial = cartesian(Frame::EclipticJ2000, Origin::Sun);
  // Radius 1 and speed 0.017 give a of about 0.98 AU. The sideways 1e-12 gives h^2 / mu of about
  // 3.4e-21, so 1 - e is about 1.7e-21, far below what a double near 1 can resolve.
  radial.elements = {1.0, 0.0, 0.0, 0.017, 1e-12, 0.0};
  for (const Representation to : {Representation::Keplerian, Representation::Cometary}) {
    const auto out = transform_state_without_spk(radial, to, Frame::EclipticJ2000, Origin::Sun, gm_table());
    ASSERT_FALSE(out.has_value()) << debug_text(to);
    // The reason is nested: a transform error wraps a propagation error, which holds the specific
    // case. Each get_if returns null for another case, so each pointer is asserted before it is
    // read.
    const auto* propagation = std::get_if<TransformError::Propagation>(&out.error().value);
    ASSERT_NE(propagation, nullptr) << out.error().debug();
    if (to == Representation::Cometary) {
      const auto* why = std::get_if<KeplerError::NearlyRadial>(&propagation->error.value);
      ASSERT_NE(why, nullptr) << out.error().debug();
      EXPECT_TRUE(why->cometary);
      EXPECT_EQ(why->e, 1.0);
    } else {
      const auto* why = std::get_if<KeplerError::KeplerianRounding>(&propagation->error.value);
      ASSERT_NE(why, nullptr) << out.error().debug();
      // False because Cometary elements fail for this state as well, as the other pass of the loop
      // shows; switching sets would not help the caller.
      EXPECT_FALSE(why->cometary_holds);
      EXPECT_EQ(why->e, 1.0);
    }
  }
  // 1e-4 AU/day across: the rounding of e moves either set's state by some 1e-11 of it.
  radial.elements[4] = 1e-4;
  for (const Representation to : {Representation::Keplerian, Representation::Cometary})
    EXPECT_TRUE(transform_state_without_spk(radial, to, Frame::EclipticJ2000, Origin::Sun, gm_table()).has_value());
}

TEST(TransformError, ObserverCaseRendersTheObserverError) {
  using TE = TransformError;
  using OE = ObserverError;
  const TE e{TE::Observer{OE{OE::UnknownObservatory{"XYZ"}}}};
  // The readable message puts a prefix before the observer error's own text, while the debug form
  // keeps the nesting of cases and quotes the code. Both strings are compared in full, so
  // rewording either one breaks this test.
  EXPECT_EQ(e.message(), "Observer error: unknown observatory code: XYZ");
  EXPECT_EQ(e.debug(), "Observer(UnknownObservatory(\"XYZ\"))");
  EXPECT_EQ((TE{TE::Observer{OE{OE::RegistryNotLoaded{}}}}.message()),
            "Observer error: observatory code registry not loaded in EphemerisData");
}

}  // namespace
}  // namespace vornalis
