#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "constant_orientation.hpp"
#include "force_model_fixture.hpp"

namespace vornalis {
namespace {

using force_model_test::stop_message;
using J1 = tavik::Jet1<6>;
using J2 = tavik::Jet2<6>;
using V3 = std::array<double, 3>;

constexpr double kHarmonicsEps = std::numeric_limits<double>::epsilon();
constexpr double kAuKm = 149597870.7;
// The built-in Earth field in AU and AU^3/day^2.
constexpr double kR = 6378.137 / kAuKm;
constexpr double kMu = 398600.4415 * 86400.0 * 86400.0 / 3.347928975810748e24;

double norm(const V3& v) { return std::sqrt(v[0] * v[0] + v[1] * v[1] + v[2] * v[2]); }

// Unnormalized triangular coefficients of degree u with tesseral terms that
// fall off with the order as real fields do.
struct Coefficients {
  std::vector<double> c, s;
};
Coefficients tesseral(std::uint64_t u) {
  Coefficients k;
  k.c.assign(GravityField::index(u + 1, 0), 0.0);
  k.s.assign(k.c.size(), 0.0);
  for (std::uint64_t n = 2; n <= u; ++n)
    for (std::uint64_t m = 0; m <= n; ++m) {
      double f = 1e-3;
      for (std::uint64_t i = n - m + 1; i <= n + m; ++i) f /= std::sqrt(static_cast<double>(i));
      k.c[GravityField::index(n, m)] = f * std::sin(1.0 + static_cast<double>(3 * n + m));
      if (m > 0) k.s[GravityField::index(n, m)] = f * std::cos(2.0 + static_cast<double>(n + 5 * m));
    }
  return k;
}

TEST(HarmonicField, ZonalTermsMatchClosedForms) {
  const double j2 = 0.0010826358, j4 = -1.6199e-06;
  const GravityField field("zonal", {{4, j4}, {2, j2}}, 6378.137, 398600.4415);
  const std::vector<V3> points = {{1.1 * kR, 0.3 * kR, 0.7 * kR},
                                  {-2.0 * kR, 0.5 * kR, -1.2 * kR},
                                  {0.0, 3.0 * kR, 0.0},
                                  {0.0, 0.0, 1.3 * kR},
                                  {0.0, 0.0, -4.0 * kR}};
  for (const V3& p : points) {
    const double r = norm(p), zr = p[2] / r;
    // Derived from -mu/r (J2 (R/r)^2 P2 + J4 (R/r)^4 P4).
    const double f2 = -1.5 * j2 * kMu * kR * kR / std::pow(r, 5);
    const double f4 = 15.0 / 8.0 * j4 * kMu * std::pow(kR, 4) / std::pow(r, 7);
    const double z4 = 5.0 / 8.0 * j4 * kMu * std::pow(kR, 4) / std::pow(r, 7);
    const V3 want{f2 * p[0] * (1 - 5 * zr * zr) + f4 * p[0] * (1 - 14 * zr * zr + 21 * std::pow(zr, 4)),
                  f2 * p[1] * (1 - 5 * zr * zr) + f4 * p[1] * (1 - 14 * zr * zr + 21 * std::pow(zr, 4)),
                  f2 * p[2] * (3 - 5 * zr * zr) + z4 * p[2] * (15 - 70 * zr * zr + 63 * std::pow(zr, 4))};
    for (const std::uint64_t order : {0u, 4u}) {  // a zonal field has nothing beyond order 0
      const V3 got = harmonic_field_acceleration<double>(field.c(), field.s(), kR, kMu, 4, order, p);
      // Each closed form is a handful of rounded products of its terms.
      const double scale = (std::abs(f2) * 6 + std::abs(f4) * 36 + std::abs(z4) * 148) * r;
      for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(got[k], want[k], 32 * kHarmonicsEps * scale) << k << " at " << p[2];
    }
    if (p[0] == 0.0 && p[1] == 0.0) {
      const V3 got = harmonic_field_acceleration<double>(field.c(), field.s(), kR, kMu, 4, 0, p);
      EXPECT_EQ(got[0], 0.0);  // on the pole axis the pull is purely axial
      EXPECT_EQ(got[1], 0.0);
    }
  }
  // Degree 2 only is the J2 term; below 2, nothing.
  const V3 p{1.1 * kR, 0.3 * kR, 0.7 * kR};
  const double r = norm(p), zr = p[2] / r, f2 = -1.5 * j2 * kMu * kR * kR / std::pow(r, 5);
  EXPECT_NEAR(harmonic_field_acceleration<double>(field.c(), field.s(), kR, kMu, 2, 0, p)[2],
              f2 * p[2] * (3 - 5 * zr * zr), 32 * kHarmonicsEps * std::abs(f2) * 8 * r);
  EXPECT_EQ(harmonic_field_acceleration<double>(field.c(), field.s(), kR, kMu, 1, 0, p), (V3{0.0, 0.0, 0.0}));
  // Degrees beyond what the lists hold are not read.
  EXPECT_EQ(harmonic_field_acceleration<double>(field.c(), field.s(), kR, kMu, 40, 40, p),
            harmonic_field_acceleration<double>(field.c(), field.s(), kR, kMu, 4, 4, p));
}

// Zonal fields up to degree 4 (the Sun's J2, the Earth's J2 to J4) are
// summed in closed form; the recursion, made to run by asking for order 1
// (whose terms are zero in a zonal field), gives the same to rounding, values
// and first-order jets alike.
TEST(HarmonicField, ZonalClosedFormAgreesWithTheRecursion) {
  struct Case {
    const char* name;
    std::vector<ZonalTerm> terms;
    double radius_km, gm;
    std::uint64_t degree;
  };
  const Case cases[] = {{"Sun J2", {{2, 2.246e-7}}, 695700.0, 1.32712440041e11, 2},
                        {"Earth J2", {{2, 0.0010826358}, {4, -1.6199e-6}}, 6378.137, 398600.4415, 2},
                        {"Earth J2 J3 J4", {{2, 0.0010826358}, {3, -2.5324e-6}, {4, -1.6199e-6}}, 6378.137,
                         398600.4415, 4},
                        {"J3 alone", {{3, -2.5324e-6}}, 6378.137, 398600.4415, 3},
                        {"J2 J4 at degree 3", {{2, 0.0010826358}, {4, -1.6199e-6}}, 6378.137, 398600.4415, 3}};
  for (const Case& c : cases) {
    const GravityField field(c.name, std::span<const ZonalTerm>(c.terms), c.radius_km, c.gm);
    const double radius = c.radius_km / kAuKm;
    const double mu = c.gm * 86400.0 * 86400.0 / 3.347928975810748e24;
    for (const V3& unit : std::vector<V3>{{1.1, 0.3, 0.7}, {-2.0, 0.5, -1.2}, {0.0, 3.0, 0.0}, {0.0, 0.0, 1.3},
                                          {0.2, -0.1, -4.0}, {0.4, 0.3, 0.2}, {-7.0, 1.0, 0.3}}) {
      const V3 p{unit[0] * radius * 1.7, unit[1] * radius * 1.7, unit[2] * radius * 1.7};
      const V3 closed = harmonic_field_acceleration<double>(field.c(), field.s(), radius, mu, c.degree, 0, p);
      const V3 summed = harmonic_field_acceleration<double>(field.c(), field.s(), radius, mu, c.degree, 1, p);
      const std::array<J1, 3> x{J1::variable(p[0], 0), J1::variable(p[1], 1), J1::variable(p[2], 2)};
      const auto closed_jet = harmonic_field_acceleration<J1>(field.c(), field.s(), radius, mu, c.degree, 0, x);
      const auto summed_jet = harmonic_field_acceleration<J1>(field.c(), field.s(), radius, mu, c.degree, 1, x);
      const double size = norm(summed);
      ASSERT_GT(size, 0.0);
      for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_NEAR(closed[i], summed[i], 32 * kHarmonicsEps * size) << c.name << " " << i << " at " << unit[0];
        EXPECT_EQ(closed_jet[i].value(), closed[i]);
        for (std::size_t j = 0; j < 3; ++j)
          EXPECT_NEAR(closed_jet[i].gradient(j), summed_jet[i].gradient(j), 128 * kHarmonicsEps * size / norm(p))
              << c.name << " " << i << j;
      }
    }
  }
}

// The acceleration is the gradient of a potential that solves Laplace's
// equation outside the body: its Jacobian is symmetric and traceless, and its
// second derivatives are symmetric in all three indices and traceless too.
TEST(HarmonicField, JetsCarryAHarmonicGradient) {
  const Coefficients k = tesseral(8);
  const V3 p{1.3 * kR, -0.6 * kR, 0.45 * kR};
  const V3 plain = harmonic_field_acceleration<double>(k.c, k.s, kR, kMu, 8, 8, p);
  const std::array<J1, 3> x1{J1::variable(p[0], 0), J1::variable(p[1], 1), J1::variable(p[2], 2)};
  const std::array<J2, 3> x2{J2::variable(p[0], 0), J2::variable(p[1], 1), J2::variable(p[2], 2)};
  const auto a1 = harmonic_field_acceleration<J1>(k.c, k.s, kR, kMu, 8, 8, x1);
  const auto a2 = harmonic_field_acceleration<J2>(k.c, k.s, kR, kMu, 8, 8, x2);
  const double scale = norm(plain) / norm(p);  // size of a Jacobian entry
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(a1[i].value(), plain[i]);
    EXPECT_EQ(a2[i].value(), plain[i]);
    for (std::size_t j = 0; j < 3; ++j) {
      EXPECT_NEAR(a1[i].gradient(j), a1[j].gradient(i), 256 * kHarmonicsEps * scale) << i << j;
      EXPECT_NEAR(a2[i].gradient(j), a1[i].gradient(j), 256 * kHarmonicsEps * scale) << i << j;
      for (std::size_t l = 0; l < 3; ++l)
        EXPECT_NEAR(a2[i].hessian(j, l), a2[j].hessian(i, l), 4096 * kHarmonicsEps * scale / norm(p)) << i << j << l;
    }
  }
  EXPECT_NEAR(a1[0].gradient(0) + a1[1].gradient(1) + a1[2].gradient(2), 0.0, 256 * kHarmonicsEps * scale);
  for (std::size_t l = 0; l < 3; ++l)
    EXPECT_NEAR(a2[0].hessian(0, l) + a2[1].hessian(1, l) + a2[2].hessian(2, l), 0.0, 4096 * kHarmonicsEps * scale / norm(p));
  // Orders above min(n, mm) are left out.
  const V3 low = harmonic_field_acceleration<double>(k.c, k.s, kR, kMu, 8, 3, p);
  Coefficients cut = k;
  for (std::uint64_t n = 2; n <= 8; ++n)
    for (std::uint64_t m = 4; m <= n; ++m) cut.c[GravityField::index(n, m)] = cut.s[GravityField::index(n, m)] = 0.0;
  const V3 zeroed = harmonic_field_acceleration<double>(cut.c, cut.s, kR, kMu, 8, 8, p);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_NEAR(low[i], zeroed[i], 64 * kHarmonicsEps * norm(plain));
}

TEST(BodyFixedRotation, FixedPoles) {
  HarmonicsAttachment a;
  a.kind = HarmonicsAttachment::Kind::FixedPole;
  a.pole = {0.0, 0.0, 1.0};
  EXPECT_EQ(body_fixed_rotation(a, 51544.5).value(), (Rotation3{1, 0, 0, 0, 1, 0, 0, 0, 1}));
  a.pole = {1e-8, 0.0, -1.0 + 5e-15};
  EXPECT_EQ(body_fixed_rotation(a, 51544.5).value(), (Rotation3{1, 0, 0, 0, -1, 0, 0, 0, -1}));
  // A fixed pole ignores the frame, even one without rotations.
  a.frame = Frame::ITRF93;
  for (const V3 pole : {V3{-0.014601350703092304, -0.4303368795059548, 0.9025502593732511},
                        V3{0.21202015989228315, 0.9679786392429737, -0.13440537849569764}, V3{1.0, 0.0, 0.0}}) {
    a.pole = pole;
    const Rotation3 m = body_fixed_rotation(a, 51544.5).value();
    const V3 z = rotate_vector(m, pole);
    EXPECT_NEAR(z[0], 0.0, 4 * kHarmonicsEps);
    EXPECT_NEAR(z[1], 0.0, 4 * kHarmonicsEps);
    EXPECT_NEAR(z[2], 1.0, 4 * kHarmonicsEps);
    const Rotation3 id = multiply(m, transpose(m));
    for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(id[i], (i % 4 == 0) ? 1.0 : 0.0, 4 * kHarmonicsEps);
    // A rotation, not a reflection: the determinant is +1.
    const double det = m[0] * (m[4] * m[8] - m[5] * m[7]) - m[1] * (m[3] * m[8] - m[5] * m[6]) +
                       m[2] * (m[3] * m[7] - m[4] * m[6]);
    EXPECT_NEAR(det, 1.0, 8 * kHarmonicsEps);
  }
}

class BodyModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Constant Euler angles over days 0 to 10 past J2000 for the Earth
    // (ITRF93 from ECLIPJ2000) and the Moon (principal axes from J2000).
    bpc_ = std::make_shared<const BpcData>(testing::constant_orientation(0.0, 10 * 86400.0));
  }

  HarmonicsAttachment model(const Origin& body, Frame frame, bool with_data) const {
    HarmonicsAttachment a;
    a.kind = HarmonicsAttachment::Kind::BodyModel;
    a.body = body;
    a.frame = frame;
    if (with_data) a.orientation = bpc_;
    return a;
  }

  std::shared_ptr<const BpcData> bpc_;
};

Rotation3 euler(double phi, double theta, double psi) {
  return multiply(multiply(rotation_z(psi), rotation_x(theta)), rotation_z(phi));
}

void expect_near(const Rotation3& a, const Rotation3& b, double tol) {
  for (std::size_t i = 0; i < 9; ++i) EXPECT_NEAR(a[i], b[i], tol) << i;
}

TEST_F(BodyModelTest, OrientationDataBuiltinAndIauModels) {
  const double inside = 51549.5, outside = 51600.5;
  // The Earth from its data, from the ecliptic; in ICRF after R1(eps).
  const Rotation3 earth = euler(0.3, 0.2, 1.7);
  EXPECT_EQ(body_fixed_rotation(model(Origin::Earth, Frame::EclipticJ2000, true), inside).value(), earth);
  EXPECT_EQ(body_fixed_rotation(model(Origin::Earth, Frame::ICRF, true), inside).value(),
            multiply(earth, icrf_to_ecliptic_matrix()));
  // Outside the data, and without data, the built-in model, with no error.
  for (const bool data : {true, false})
    EXPECT_EQ(body_fixed_rotation(model(Origin::Earth, Frame::EclipticJ2000, data), outside).value(),
              builtin_earth_rotation(outside));
  // The Moon's data start from ICRF.
  const Rotation3 moon = euler(-0.5, 0.4, 2.9);
  EXPECT_EQ(body_fixed_rotation(model(Origin::Moon, Frame::EclipticJ2000, true), inside).value(),
            multiply(moon, ecliptic_to_icrf_matrix()));
  expect_near(body_fixed_rotation(model(Origin::Moon, Frame::ICRF, true), inside).value(), moon, 4 * kHarmonicsEps);
  EXPECT_EQ(body_fixed_rotation(model(Origin::Moon, Frame::EclipticJ2000, true), outside).value(),
            transpose(iau_body_orientation(Origin::Moon, outside).value()));
  for (const Origin& o : {Origin::Sun, Origin::Mercury, Origin::Venus, Origin::MarsBarycenter,
                          Origin::PlutoBarycenter}) {
    const Rotation3 c = iau_body_orientation(o, inside).value();
    EXPECT_EQ(body_fixed_rotation(model(o, Frame::EclipticJ2000, false), inside).value(), transpose(c));
    EXPECT_EQ(body_fixed_rotation(model(o, Frame::ICRF, false), inside).value(),
              multiply(transpose(c), icrf_to_ecliptic_matrix()));
  }

  const struct {
    Origin body;
    Frame frame;
    std::string message;
  } failures[] = {
      {Origin::SolarSystemBarycenter, Frame::ICRF, "no body-orientation model available for SolarSystemBarycenter"},
      {Origin::asteroid(433), Frame::ICRF, "no body-orientation model available for Asteroid(433)"},
      {Origin::observatory('5', '0', '0'), Frame::ICRF, "Observatory([53, 48, 48]) is not a celestial body"},
      {Origin::Earth, Frame::ITRF93, "ITRF93 is not a valid integration frame"},
      {Origin::JupiterBarycenter, Frame::Galactic, "Galactic frame not supported for body-fixed rotations"},
  };
  for (const auto& f : failures) {
    const auto r = body_fixed_rotation(model(f.body, f.frame, true), inside);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), f.message);
  }
}

// The Earth and the Moon: the Earth's own GM with its zonal field, the Moon
// as a point mass, about an origin that is neither; the field about a fixed
// pole and about the pole of the Earth's rotation model (its rotation
// computed, and given as the slot's). Against the sum in body-fixed axes.
TEST(HarmonicAcceleration, GroupOfPrimaryFieldAndSatellite) {
  const GmTable gm = force_model_test::gm_table();
  Perturber earth(Origin::Earth, gm);
  earth.cache_column = 3;
  earth.satellites.emplace_back("Moon", Origin::Moon, gm.gm_km3_s2.at(301) * gm.scale, 0.00257);
  earth.satellites[0].cache_column = 4;
  HarmonicsAttachment att;
  att.kind = HarmonicsAttachment::Kind::FixedPole;
  att.pole = {0.0, 0.39777715593191365, 0.9174820620691818};
  att.field = std::make_shared<const GravityField>("Earth", std::initializer_list<ZonalTerm>{{2, 1.08e-3}, {3, -2.5e-6}},
                                                   6378.137, 398600.4415);
  att.max_degree = 3;
  HarmonicsAttachment model = att;
  model.kind = HarmonicsAttachment::Kind::BodyModel;
  model.body = Origin::Earth;
  model.frame = Frame::ICRF;

  std::array<V3, kMaxCacheColumns> positions{};
  positions[3] = {0.3, 0.9, 0.1};
  positions[4] = {0.3021, 0.9012, 0.1005};
  const V3 origin{0.01, -0.02, 0.005};
  const V3 r{0.29 + 4e-5, 0.92 - 3e-5, 0.095 + 2e-5};  // relative to the origin: 9000 km from the Earth
  const auto offset = [&](const V3& body) {
    return V3{r[0] - (body[0] - origin[0]), r[1] - (body[1] - origin[1]), r[2] - (body[2] - origin[2])};
  };
  const V3 d = offset(positions[3]), dm = offset(positions[4]);
  const std::array<J1, 3> rj{J1::variable(r[0], 0), J1::variable(r[1], 1), J1::variable(r[2], 2)};
  const std::array<J2, 3> rj2{J2::variable(r[0], 0), J2::variable(r[1], 1), J2::variable(r[2], 2)};
  // Twenty years past J2000: the model's pole has precessed by 0.3 deg.
  const double t = 58849.5;
  for (const bool given : {false, true})
    for (const bool body_model : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "body model " << body_model << ", rotation given " << given);
      const HarmonicsAttachment& a = body_model ? model : att;
      earth.attachment = a;
      const Rotation3 m = body_fixed_rotation(a, t).value();
      const Rotation3* rotation = given ? &m : nullptr;
      const V3 got = harmonic_acceleration<double>(earth, positions, r, origin, t, rotation);
      const V3 g = harmonic_field_acceleration<double>(a.field->c(), a.field->s(), kR, kMu, 3, 0, rotate_vector(m, d));
      const V3 back = rotate_vector(transpose(m), g);
      V3 want{};
      for (std::size_t k = 0; k < 3; ++k)
        want[k] =
            -earth.gm * d[k] / std::pow(norm(d), 3) + back[k] - earth.satellites[0].gm * dm[k] / std::pow(norm(dm), 3);
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_NEAR(got[k], want[k], 16 * kHarmonicsEps * earth.gm / std::pow(norm(d), 2)) << k;
      // The harmonic part is there: near a tenth of a percent of the Earth's
      // pull, far above the tolerance.
      EXPECT_GT(norm(back), 5e-4 * earth.gm / std::pow(norm(d), 2));

      // Jets see the same values, on the first-order and the general path.
      const auto aj = harmonic_acceleration<J1>(earth, positions, rj, origin, t, rotation);
      const auto aj2 = harmonic_acceleration<J2>(earth, positions, rj2, origin, t, rotation);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_EQ(aj[k].value(), got[k]);
        EXPECT_EQ(aj2[k].value(), got[k]);
      }
    }
  earth.attachment = att;

  // Degree 2 alone (the Sun's J2 about its fixed pole, written directly):
  // against f2 ((1 - 5 s^2) d + 2 (pole . d) pole), f2 = -1.5 J2 mu R^2 / r^5,
  // s = pole . d / r, beside the point masses; its Jacobian on first-order
  // jets against the generic arithmetic of second-order jets.
  {
    Perturber j2_group = earth;
    j2_group.attachment->max_degree = 2;
    const V3& pole = att.pole;
    const double r1 = norm(d), w = pole[0] * d[0] + pole[1] * d[1] + pole[2] * d[2], s = w / r1;
    const double f2 = -1.5 * 1.08e-3 * kMu * kR * kR / std::pow(r1, 5);
    const V3 got = harmonic_acceleration<double>(j2_group, positions, r, origin, t);
    V3 zonal{};
    for (std::size_t k = 0; k < 3; ++k) {
      zonal[k] = f2 * ((1.0 - 5.0 * s * s) * d[k] + 2.0 * w * pole[k]);
      const double want = -earth.gm * d[k] / std::pow(r1, 3) + zonal[k] -
                          earth.satellites[0].gm * dm[k] / std::pow(norm(dm), 3);
      EXPECT_NEAR(got[k], want, 16 * kHarmonicsEps * earth.gm / std::pow(r1, 2)) << k;
    }
    EXPECT_GT(norm(zonal), 5e-4 * earth.gm / std::pow(r1, 2));
    const auto aj = harmonic_acceleration<J1>(j2_group, positions, rj, origin, t);
    const auto aj2 = harmonic_acceleration<J2>(j2_group, positions, rj2, origin, t);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(aj[k].value(), got[k]);
      EXPECT_EQ(aj2[k].value(), got[k]);
      for (std::size_t j = 0; j < 3; ++j)
        EXPECT_NEAR(aj[k].gradient(j), aj2[k].gradient(j), 64 * kHarmonicsEps * earth.gm / std::pow(r1, 3))
            << k << j;
    }
  }

  // A degree below 2 sums no harmonics; a satellite beyond the cache is passed over.
  Perturber bare = earth;
  bare.attachment->max_degree = 1;
  bare.satellites[0].cache_column = 32;
  const V3 point = harmonic_acceleration<double>(bare, positions, r, origin, 51544.5);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_NEAR(point[k], -earth.gm * d[k] / std::pow(norm(d), 3), 4 * kHarmonicsEps * earth.gm / std::pow(norm(d), 2));

  // Stops: a primary beyond the cache, a rotation that cannot be had.
  Perturber far = earth;
  far.cache_column = 32;
  EXPECT_EQ(stop_message([&] { (void)harmonic_acceleration<double>(far, positions, r, origin, 51544.5); }),
            "Cache column 32 of 'Earth' exceeds the cache's 32 columns");
  Perturber lost = earth;
  lost.attachment->kind = HarmonicsAttachment::Kind::BodyModel;
  lost.attachment->body = Origin::asteroid(433);
  EXPECT_EQ(stop_message([&] { (void)harmonic_acceleration<double>(lost, positions, r, origin, 51544.5); }),
            "Harmonics acceleration should never fail: no body-orientation model available for Asteroid(433)");
}

TEST(HarmonicAcceleration, BlendWithThePointMass) {
  const V3 h{1.0, -2.0, 0.5}, p{1.5, -1.0, 0.25};
  const double hill = 1e-3;
  const auto blend = [&](double n) { return blend_harmonic_point_mass<double>(h, p, n, hill); };
  EXPECT_EQ(blend(0.5e-3), h);
  EXPECT_EQ(blend(1e-3), h);  // s = 0: the harmonic pull, whole
  EXPECT_EQ(blend(3e-3), p);  // s = 1: the point mass, whole
  EXPECT_EQ(blend(4e-3), p);
  // Halfway, s = 1/2 and W = (3 - 1) / 4 = 1/2.
  const V3 mid = blend(2e-3);
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(mid[k], 0.5 * (h[k] + p[k]), 2 * kHarmonicsEps * std::abs(h[k] + p[k]));
  // The smooth step: W(s) = 3 s^2 - 2 s^3 at s = 1/4, and the slope of the
  // blend with distance is W'(s) / (2 H) (p - h), 1.5 / (2 H) (p - h) halfway.
  const V3 quarter = blend(1.5e-3);
  const double w = 3 * 0.0625 - 2 * 0.015625;
  for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR(quarter[k], (1 - w) * h[k] + w * p[k], 4 * kHarmonicsEps * 2);
  const std::array<J1, 3> hj{h[0], h[1], h[2]}, pj{p[0], p[1], p[2]};
  const auto slope = blend_harmonic_point_mass<J1>(hj, pj, J1::variable(2e-3, 0), hill);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_NEAR(slope[k].gradient(0), 1.5 / (2 * hill) * (p[k] - h[k]), 16 * kHarmonicsEps / hill) << k;
}

}  // namespace
}  // namespace vornalis
