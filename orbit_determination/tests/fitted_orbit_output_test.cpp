#include "vornalis/od/fitted_orbit_output.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/coordinates/state_transforms.hpp"
#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

constexpr double kOutputNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kOutputInf = std::numeric_limits<double>::infinity();
// DE421's GM of the Sun.
constexpr double kSunGmKm3S2 = 132712440040.944;

GmTable output_sun_only() {
  GmTable g;
  g.gm_km3_s2[10] = kSunGmKm3S2;
  return g;
}

const StateHead kMainBelt{Epoch{60000.0, TimeScale::TDB}, Origin::Sun, {2.1, 1.2, 0.3, -0.006, 0.0095, 0.0012},
                          Frame::EclipticJ2000};

Matrix6 diagonal(double position, double velocity) {
  Matrix6 c{};
  for (std::size_t k = 0; k < 3; ++k) {
    c[k * 7] = position * position;
    c[(k + 3) * 7] = velocity * velocity;
  }
  return c;
}

// The semi-major axis straight from the energy, as an independent formula.
double semi_major_axis(const std::array<double, 6>& x) {
  const double mu = kSunGmKm3S2 * kGmScaleKm3S2ToAu3Day2;
  const double r = std::hypot(x[0], x[1], x[2]);
  const double v2 = x[3] * x[3] + x[4] * x[4] + x[5] * x[5];
  return 1.0 / (2.0 / r - v2 / mu);
}

std::array<double, 6> gradient_of_a(const std::array<double, 6>& x) {
  std::array<double, 6> g{};
  for (std::size_t k = 0; k < 6; ++k) {
    const double h = k < 3 ? 1e-6 : 1e-8;
    auto up = x;
    auto down = x;
    up[k] += h;
    down[k] -= h;
    g[k] = (semi_major_axis(up) - semi_major_axis(down)) / (2.0 * h);
  }
  return g;
}

double quadratic(const std::array<double, 6>& g, const Matrix6& p) {
  double q = 0.0;
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) q += g[i] * p[i * 6 + j] * g[j];
  return q;
}

// A covariance whose only uncertainty lies along the gradient of a, with
// sigma_a as given (to the differences' accuracy).
Matrix6 sigma_a_only(const std::array<double, 6>& x, double sigma_a) {
  const auto g = gradient_of_a(x);
  double g2 = 0.0;
  for (double v : g) g2 += v * v;
  Matrix6 p{};
  for (std::size_t i = 0; i < 6; ++i)
    for (std::size_t j = 0; j < 6; ++j) p[i * 6 + j] = sigma_a * sigma_a * g[i] * g[j] / (g2 * g2);
  return p;
}

// A circular heliocentric state of radius a (ecliptic plane, slightly tilted).
std::array<double, 6> circular(double a) {
  const double v = std::sqrt(kSunGmKm3S2 * kGmScaleKm3S2ToAu3Day2 / a);
  return {a, 0.0, 0.0, 0.0, v * std::cos(0.02), v * std::sin(0.02)};
}

ResidualSummary summary(double chi2, double ra, double dec, double along, double cross) {
  ResidualSummary s;
  s.reduced_chi2 = chi2;
  s.rms_ra = ra;
  s.rms_dec = dec;
  s.rms_along_track = along;
  s.rms_cross_track = cross;
  return s;
}

// Ten rows kept on two nights `days` apart, and `outside` more left outside
// the arc.
KeptArc two_nights(std::uint64_t outside, double days) {
  return KeptArc{outside, 10, 0, 2, 2, 2, days};
}

TEST(AssessAcceptability, ValuesTestsAndVerdicts) {
  const OdConfig config;
  const GmTable gm = output_sun_only();
  const Matrix6 good = diagonal(1e-8, 1e-10);
  Matrix6 zero_diagonal = good;
  zero_diagonal[14] = 0.0;
  Matrix6 nan_entry = good;
  nan_entry[5] = kOutputNaN;
  const struct {
    int line;
    bool converged;
    ResidualSummary s;
    std::uint64_t outside;  // rows outside the fitted arc
    Matrix6 cov;
    double arc;
    double ratio, rms;
    bool isotropy, cov_ok, arc_ok, fit, extrapolation;
    bool rival = false;  // another answer fits the rows as well, outside the covariance
  } cases[] = {
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.2, 0.1), 0, good, 30.0, 2.0, 0.3, true, true, true, true, true},
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.2), 0, good, 30.0, 2.0, 0.3, true, true, true, true, true},
      // No cross-track information: no ratio, and the isotropy test passes.
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.0), 0, good, 30.0, kOutputNaN, 0.3, true, true, true, true, true},
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, kOutputNaN), 0, good, 30.0, kOutputNaN, 0.3, true, true, true, true, true},
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.4, 0.1), 0, good, 30.0, 4.0, 0.3, false, true, true, false, false},
      // One RMS NaN: the other one.
      {__LINE__, true, summary(1.0, 0.8, kOutputNaN, 0.1, 0.1), 0, good, 30.0, 1.0, 0.8, true, true, true, true, true},
      {__LINE__, true, summary(1.0, kOutputNaN, kOutputNaN, 0.1, 0.1), 0, good, 30.0, 1.0, kOutputNaN, true, true, true, false, false},
      {__LINE__, true, summary(1.0, 1.5, 0.2, 0.1, 0.1), 0, good, 30.0, 1.0, 1.5, true, true, true, false, false},
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.1), 0, zero_diagonal, 30.0, 1.0, 0.3, true, false, true, false,
       false},
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.1), 0, nan_entry, 30.0, 1.0, 0.3, true, false, true, false, false},
      // The arc's threshold itself passes; NaN and a short arc fail only the extrapolation.
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.1), 0, good, 7.0, 1.0, 0.3, true, true, true, true, true},
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.1), 0, good, kOutputNaN, 1.0, 0.3, true, true, false, true, false},
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.1), 0, good, 6.9, 1.0, 0.3, true, true, false, true, false},
      {__LINE__, true, summary(3.5, 0.3, 0.3, 0.1, 0.1), 0, good, 30.0, 1.0, 0.3, true, true, true, false, false},
      {__LINE__, true, summary(kOutputNaN, 0.3, 0.3, 0.1, 0.1), 0, good, 30.0, 1.0, 0.3, true, true, true, false, false},
      // A stage left outside the arc: the fit is not acceptable, whatever it
      // makes of the rows it kept.
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.1), 66, good, 30.0, 1.0, 0.3, true, true, true, false, false},
      // Another answer of the rows fits them as well, its orbit outside the
      // covariance: the covariance does not hold the orbits the rows allow.
      {__LINE__, true, summary(1.0, 0.3, 0.3, 0.1, 0.1), 0, good, 30.0, 1.0, 0.3, true, false, true, false, false,
       true},
      // Not converged: nothing else counts.
      {__LINE__, false, summary(1.0, 0.3, 0.3, 0.1, 0.1), 0, good, 30.0, 1.0, 0.3, true, true, true, false, false},
  };
  for (const auto& c : cases) {
    const FitAcceptability a =
        assess_acceptability(c.converged, c.s, two_nights(c.outside, c.arc), c.cov, kMainBelt, config, gm, c.rival);
    SCOPED_TRACE(c.line);
    if (std::isnan(c.ratio)) EXPECT_TRUE(std::isnan(a.at_ct_ratio_value)) << a.at_ct_ratio_value;
    else EXPECT_DOUBLE_EQ(a.at_ct_ratio_value, c.ratio);
    if (std::isnan(c.rms)) EXPECT_TRUE(std::isnan(a.rms_value_arcsec));
    else EXPECT_EQ(a.rms_value_arcsec, c.rms);
    EXPECT_EQ(a.residual_isotropy_ok, c.isotropy);
    EXPECT_EQ(a.covariance_ok, c.cov_ok);
    EXPECT_EQ(a.arc_coverage_ok, c.arc_ok);
    EXPECT_EQ(a.whole_arc_ok, c.outside == 0);
    EXPECT_EQ(a.converged_ok, c.converged);
    EXPECT_EQ(a.fit_acceptable, c.fit);
    EXPECT_EQ(a.extrapolation_acceptable, c.extrapolation);
    EXPECT_EQ(a.reduced_chi2_threshold, 3.0);
    EXPECT_EQ(a.rms_threshold_arcsec, 1.0);
    EXPECT_EQ(a.at_ct_ratio_threshold, 3.0);
    EXPECT_EQ(a.arc_days_threshold, 7.0);
    EXPECT_EQ(a.fractional_sigma_a_threshold, 0.1);
  }
}

// What the kept rows answer for, and the two grades it decides. Rows are
// given as (day, kept) in a row mark: 'k' kept, 's' set aside by the
// rejection, 'o' outside the arc. A lone kept row at an end of the arc
// (an outlier the orbit bends through as readily as an honest row) tests no
// extrapolation; a fit that sets aside as many rows as it keeps, or every
// night but one, does not answer for the arc.
TEST(KeptArc, WhatTheKeptRowsAnswerFor) {
  struct Case {
    int line;
    std::vector<double> days;
    std::string marks;
    KeptArc expected;
    bool whole_arc_ok, arc_coverage_ok;
    double min_arc_days = 7.0;
  };
  const std::vector<double> three_nights = {0.0, 0.01, 0.02, 4.0, 4.01, 9.0, 9.01};
  const std::vector<double> ten_rows = {0.0, 0.01, 0.02, 2.0, 2.01, 5.0, 5.01, 5.02, 9.0, 9.01};
  const Case cases[] = {
      {__LINE__, three_nights, "kkkkkkk", {0, 7, 0, 3, 3, 3, 9.01}, true, true},
      // The honest row of the last night set aside, the outlier kept alone.
      {__LINE__, three_nights, "kkkkksk", {0, 6, 1, 3, 3, 2, 4.01}, true, false},
      // The same outlier alone on the middle night: the arc stands.
      {__LINE__, three_nights, "kkkskkk", {0, 6, 1, 3, 3, 3, 9.01}, true, true},
      // A collapse: four of ten rows kept, an outlier alone on the last night.
      {__LINE__, ten_rows, "kkkssssssk", {0, 4, 6, 4, 2, 1, 0.0}, false, false},
      // Two tracklets on two nights answered from one of them.
      {__LINE__, {0.0, 0.01, 0.02, 0.03, 1.0, 1.01, 1.02}, "kkkksss", {0, 4, 3, 2, 1, 1, 0.0}, false, false},
      // One night alone tests no extrapolation, whatever the threshold.
      {__LINE__, {0.0, 0.01, 0.02}, "kkk", {0, 3, 0, 1, 1, 1, 0.0}, true, false, 0.0},
      // One row a night: the inner nights test it.
      {__LINE__, {0.0, 3.0, 6.0, 9.0, 12.0}, "kkkkk", {0, 5, 0, 5, 5, 3, 6.0}, true, false},
      {__LINE__, {0.0, 3.0, 6.0, 9.0, 12.0, 15.0}, "kkkkkk", {0, 6, 0, 6, 6, 4, 9.0}, true, true},
      // A stage outside the arc is neither kept nor set aside.
      {__LINE__, {0.0, 0.01, 8.0, 8.01, 300.0, 300.01}, "kkkkoo", {2, 4, 0, 3, 2, 2, 8.01}, false, true},
  };
  const GmTable gm = output_sun_only();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<Epoch> epochs;
    std::vector<std::uint8_t> selected, outside;
    for (std::size_t k = 0; k < c.days.size(); ++k) {
      epochs.push_back(Epoch{60000.0 + c.days[k], TimeScale::TDB});
      selected.push_back(c.marks[k] == 'k' ? 1 : 0);
      outside.push_back(c.marks[k] == 'o' ? 1 : 0);
    }
    const KeptArc arc = kept_arc(epochs, selected, outside);
    EXPECT_EQ(arc.outside_arc, c.expected.outside_arc);
    EXPECT_EQ(arc.kept, c.expected.kept);
    EXPECT_EQ(arc.set_aside, c.expected.set_aside);
    EXPECT_EQ(arc.nights, c.expected.nights);
    EXPECT_EQ(arc.kept_nights, c.expected.kept_nights);
    EXPECT_EQ(arc.tested_nights, c.expected.tested_nights);
    EXPECT_NEAR(arc.tested_days, c.expected.tested_days, 1e-9);
    OdConfig config;
    config.acceptability.min_arc_days = c.min_arc_days;
    const FitAcceptability a = assess_acceptability(true, summary(1.0, 0.3, 0.3, 0.1, 0.1), arc,
                                                    diagonal(1e-8, 1e-10), kMainBelt, config, gm);
    EXPECT_EQ(a.whole_arc_ok, c.whole_arc_ok);
    EXPECT_EQ(a.fit_acceptable, c.whole_arc_ok);
    EXPECT_EQ(a.arc_coverage_ok, c.arc_coverage_ok);
    EXPECT_EQ(a.extrapolation_acceptable, c.whole_arc_ok && c.arc_coverage_ok);
    // A region the rows' chi-square bends away from fails the arc test
    // whatever the days, and leaves the verdict on the fit as it was.
    const FitAcceptability curved = assess_acceptability(true, summary(1.0, 0.3, 0.3, 0.1, 0.1), arc,
                                                         diagonal(1e-8, 1e-10), kMainBelt, config, gm, false, true);
    EXPECT_FALSE(curved.arc_coverage_ok);
    EXPECT_FALSE(curved.extrapolation_acceptable);
    EXPECT_EQ(curved.fit_acceptable, c.whole_arc_ok);
    EXPECT_EQ(curved.covariance_ok, a.covariance_ok);
  }
}

// sigma_a / max(|a|, 1) against the gradient of a = 1 / (2/r - v^2/GM) by
// central differences; the differences and the transform's jets agree to
// about 1e-8 relative.
TEST(AssessAcceptability, FractionalSigmaOfA) {
  const OdConfig config;
  const GmTable gm = output_sun_only();
  const ResidualSummary s = summary(1.0, 0.3, 0.3, 0.1, 0.1);
  const struct {
    int line;
    std::array<double, 6> x;
    double sigma_a;
    double expected;
  } cases[] = {
      {__LINE__, circular(0.5), 0.01, 0.01},   // divided by 1, not by 0.5
      {__LINE__, circular(2.5), 0.1, 0.04},
      {__LINE__, circular(2.5), 0.3, 0.12},    // above the threshold
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StateHead head = kMainBelt;
    head.frame = Frame::ICRF;
    head.elements = c.x;
    const FitAcceptability a =
        assess_acceptability(true, s, two_nights(0, 30.0), sigma_a_only(c.x, c.sigma_a), head, config, gm);
    EXPECT_NEAR(a.fractional_sigma_a_value, c.expected, 1e-7 * c.expected);
    EXPECT_EQ(a.fractional_sigma_a_ok, c.expected <= 0.1);
  }
  // A full covariance on a general orbit, and a hyperbola (negative a, |a| used).
  Matrix6 p = diagonal(3e-6, 2e-8);
  p[1] = p[6] = 4e-12;
  p[3] = p[18] = -1e-14;
  for (const std::array<double, 6>& x :
       {kMainBelt.elements, std::array<double, 6>{0.9, 0.4, 0.1, -0.02, 0.025, 0.004}}) {
    StateHead head = kMainBelt;
    head.elements = x;
    head.frame = Frame::ICRF;
    const double a = semi_major_axis(x);
    const double expected = std::sqrt(quadratic(gradient_of_a(x), p)) / std::fmax(std::fabs(a), 1.0);
    const FitAcceptability got = assess_acceptability(true, s, two_nights(0, 30.0), p, head, config, gm);
    EXPECT_NEAR(got.fractional_sigma_a_value, expected, 1e-7 * expected) << "a = " << a;
  }
  // No GM for the origin: the transform fails, the value is NaN and the test fails.
  const FitAcceptability none =
      assess_acceptability(true, s, two_nights(0, 30.0), diagonal(1e-8, 1e-10), kMainBelt, config, GmTable{});
  EXPECT_TRUE(std::isnan(none.fractional_sigma_a_value));
  EXPECT_FALSE(none.fractional_sigma_a_ok);
  EXPECT_FALSE(none.extrapolation_acceptable);
  EXPECT_TRUE(none.fit_acceptable);
}

ODResult fitted(bool nine) {
  ODResult r;
  OrbitState s;
  s.epoch = kMainBelt.epoch;
  s.origin = kMainBelt.origin;
  s.elements = kMainBelt.elements;
  s.frame = kMainBelt.frame;
  s.covariance = diagonal(1.0, 1.0);  // not the one mapped
  r.orbit = *Orbits::create({"fit"}, {s});
  r.orbit.object_ids()[0] = "obj";
  Matrix6 p = diagonal(2e-6, 3e-8);
  p[2] = p[12] = 1e-13;
  r.covariance = p;
  r.iterations = 7;
  r.summary.chi2 = 12.5;
  r.residuals.resize(2);
  if (nine) {
    NonGravModel m;
    m.a1 = 1e-8;
    m.a2 = -2e-9;
    m.covariance = std::array<double, 9>{1e-18, 0, 0, 0, 2e-18, 0, 0, 0, 3e-18};
    r.orbit.non_grav()[0] = m;
    Matrix9 w{};
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t j = 0; j < 6; ++j) w[i * 9 + j] = p[i * 6 + j];
    for (std::size_t i = 0; i < 6; ++i)
      for (std::size_t k = 0; k < 3; ++k) w[i * 9 + 6 + k] = w[(6 + k) * 9 + i] = 1e-14 * double(i + 1) * double(k + 1);
    for (std::size_t k = 0; k < 3; ++k) w[(6 + k) * 10] = double(k + 1) * 1e-18;
    r.covariance_9x9 = w;
    r.non_grav_delta = std::array<double, 3>{1e-9, 0.0, 0.0};
  }
  return r;
}

TEST(OutputOrbitTransform, CartesianIsUnchangedBitForBit) {
  const ODResult in = fitted(true);
  auto out = output_orbit_transform(in, Representation::Cartesian, output_sun_only());
  ASSERT_TRUE(out);
  EXPECT_EQ(std::memcmp(out->covariance.data(), in.covariance.data(), sizeof in.covariance), 0);
  EXPECT_EQ(out->orbit.states()[0], in.orbit.states()[0]);
  EXPECT_EQ(*out->covariance_9x9, *in.covariance_9x9);
  EXPECT_EQ(out->covariance_representation, Representation::Cartesian);
}

TEST(OutputOrbitTransform, KeplerianAndCometaryChangeOnlyOrbitAndCovariances) {
  const GmTable gm = output_sun_only();
  for (Representation target : {Representation::Keplerian, Representation::Cometary}) {
    for (bool nine : {false, true}) {
      SCOPED_TRACE(std::string(debug_text(target)) + (nine ? " nine" : " six"));
      const ODResult in = fitted(nine);
      auto out = output_orbit_transform(in, target, gm);
      ASSERT_TRUE(out) << out.error().message();
      // The result's covariance is the one mapped, through the transform's own Jacobian.
      const OrbitState cart{Representation::Cartesian, kMainBelt.epoch, kMainBelt.origin, kMainBelt.elements,
                            kMainBelt.frame, in.covariance, std::nullopt};
      auto direct = transform_state_without_spk(cart, target, kMainBelt.frame, kMainBelt.origin, gm);
      ASSERT_TRUE(direct);
      EXPECT_EQ(out->covariance, *direct->state.covariance);
      EXPECT_EQ(out->orbit.states()[0], direct->state);
      EXPECT_EQ(out->orbit.ids()[0], "fit");
      EXPECT_EQ(out->orbit.object_ids()[0], "obj");
      EXPECT_EQ(out->orbit.non_grav()[0], in.orbit.non_grav()[0]);
      EXPECT_EQ(out->covariance_representation, target);
      EXPECT_EQ(out->iterations, in.iterations);
      EXPECT_EQ(std::memcmp(&out->summary, &in.summary, sizeof in.summary), 0);
      EXPECT_EQ(out->residuals.size(), in.residuals.size());
      EXPECT_EQ(out->non_grav_delta, in.non_grav_delta);
      ASSERT_EQ(out->covariance_9x9.has_value(), nine);
      if (!nine) continue;
      const Matrix9& w = *out->covariance_9x9;
      const Matrix9& w0 = *in.covariance_9x9;
      const Matrix6& j = direct->jacobian;
      for (std::size_t a = 0; a < 3; ++a)
        for (std::size_t b = 0; b < 3; ++b) EXPECT_EQ(w[(6 + a) * 9 + 6 + b], w0[(6 + a) * 9 + 6 + b]);
      for (std::size_t i = 0; i < 6; ++i) {
        for (std::size_t k = 0; k < 3; ++k) {
          double jp = 0.0;
          for (std::size_t m = 0; m < 6; ++m) jp += j[i * 6 + m] * w0[m * 9 + 6 + k];
          EXPECT_NEAR(w[i * 9 + 6 + k], jp, 1e-12 * std::fabs(jp) + 1e-30);
          EXPECT_NEAR(w[(6 + k) * 9 + i], jp, 1e-12 * std::fabs(jp) + 1e-30);
        }
        for (std::size_t m = 0; m < 6; ++m) EXPECT_EQ(w[i * 9 + m], out->covariance[i * 6 + m]);
      }
    }
  }
}

TEST(OutputOrbitTransform, Failures) {
  const GmTable gm = output_sun_only();
  auto spherical = output_orbit_transform(fitted(false), Representation::Spherical, gm);
  ASSERT_FALSE(spherical);
  EXPECT_EQ(spherical.error(), (OdError{OdError::UnsupportedOutputRepresentation{Representation::Spherical}}));
  EXPECT_EQ(spherical.error().message(),
            "output representation Spherical is not supported for OD \u2014 use Cartesian, Keplerian, or Cometary");

  ODResult keplerian = fitted(false);
  OrbitState s = keplerian.orbit.states()[0];
  s.representation = Representation::Keplerian;
  keplerian.orbit = *Orbits::create({"k"}, {s});
  auto not_cartesian = output_orbit_transform(keplerian, Representation::Cometary, gm);
  ASSERT_FALSE(not_cartesian);
  EXPECT_EQ(not_cartesian.error().message(), "initial orbit must be Cartesian");

  // No GM for the Sun: the element set cannot be formed.
  auto degenerate = output_orbit_transform(fitted(false), Representation::Keplerian, GmTable{});
  ASSERT_FALSE(degenerate);
  ASSERT_TRUE(std::holds_alternative<OdError::DegenerateRepresentation>(degenerate.error().value));
  EXPECT_TRUE(degenerate.error().message().starts_with(
      "fitted orbit cannot be transformed to Keplerian (degenerate for this representation): "));
}

}  // namespace
}  // namespace vornalis
