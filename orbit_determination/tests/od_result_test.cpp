#include "vornalis/od/od_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "vornalis/core/internal_stop.hpp"

namespace vornalis {
namespace {

constexpr double kResultNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kResultInf = std::numeric_limits<double>::infinity();

using Cov = std::array<double, 4>;

ResidualRow row(double ra, double dec, double chi2, bool selected = true, std::optional<Cov> cov = std::nullopt,
                std::optional<std::array<double, 2>> track = std::nullopt) {
  ResidualRow r;
  r.ra_residual = ra;
  r.dec_residual = dec;
  r.chi2 = chi2;
  r.selected = selected;
  r.residual_cov = cov;
  if (track) {
    TrackDecomposition t;
    t.along_track = (*track)[0];
    t.cross_track = (*track)[1];
    r.track = t;
  }
  return r;
}

// Equal, NaN matching NaN; the rest to a few units in the last place, since
// the expectations are written as decimal literals.
void expect_same(double got, double expected, const char* name, int line) {
  if (std::isnan(expected))
    EXPECT_TRUE(std::isnan(got)) << name << " at line " << line << ": " << got;
  else
    EXPECT_DOUBLE_EQ(got, expected) << name << " at line " << line;
}

TEST(ResidualSummary, EdgeCases) {
  const std::vector<ResidualRow> five(5, row(1.0, -1.0, 2.0));
  const std::vector<ResidualRow> three(3, row(1.0, -1.0, 2.0));
  const struct {
    int line;
    std::vector<ResidualRow> rows;
    std::uint64_t n_params;
    ResidualSummary expected;
  } cases[] = {
      // Nothing: counts and sums 0, every other field NaN.
      {__LINE__, {}, 6, {}},
      // NaN chi2 counts as selected but adds neither chi2 nor degrees of freedom.
      {__LINE__,
       {row(1.0, 1.0, kResultNaN), row(1.0, 1.0, 4.0)},
       0,
       {2, 2, 0, 4.0, 2, 2.0, 1.0, 1.0, 1.0, kResultNaN, kResultNaN, kResultNaN, 1.0, 1.0, 0.0, 0.0, kResultNaN, kResultNaN}},
      // The degrees of freedom less the fitted parameters, floored at 0.
      {__LINE__, five, 6, {5, 5, 0, 10.0, 4, 2.5, 1.0, 1.0, 1.0, kResultNaN, kResultNaN, kResultNaN, 1.0, -1.0, 0.0, 0.0, kResultNaN, kResultNaN}},
      {__LINE__, five, 9, {5, 5, 0, 10.0, 1, 10.0, 1.0, 1.0, 1.0, kResultNaN, kResultNaN, kResultNaN, 1.0, -1.0, 0.0, 0.0, kResultNaN, kResultNaN}},
      {__LINE__, five, 0, {5, 5, 0, 10.0, 10, 1.0, 1.0, 1.0, 1.0, kResultNaN, kResultNaN, kResultNaN, 1.0, -1.0, 0.0, 0.0, kResultNaN, kResultNaN}},
      {__LINE__, three, 6, {3, 3, 0, 6.0, 0, kResultNaN, 1.0, 1.0, 1.0, kResultNaN, kResultNaN, kResultNaN, 1.0, -1.0, 0.0, 0.0, kResultNaN, kResultNaN}},
      // One selected row: no spread; RMS and mean are its residual's size and value.
      {__LINE__,
       {row(-3.0, 4.0, 1.0)},
       0,
       {1, 1, 0, 1.0, 2, 0.5, 3.0, 4.0, std::sqrt(12.5), kResultNaN, kResultNaN, kResultNaN, -3.0, 4.0, kResultNaN, kResultNaN, kResultNaN, kResultNaN}},
      // A NaN Dec residual: one term for the combined RMS; Dec's four values NaN.
      {__LINE__,
       {row(2.0, kResultNaN, kResultNaN, true, Cov{4.0, 0.0, 0.0, 1.0})},
       6,
       {1, 1, 0, 0.0, 0, kResultNaN, 2.0, kResultNaN, 2.0, 1.0, kResultNaN, 1.0, 2.0, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN}},
      // Without a covariance, or with a zero or NaN variance, only the weighted
      // values leave the row out; an infinite variance is a weight of 0.
      {__LINE__,
       {row(2.0, 2.0, 1.0, true, Cov{4.0, 0.0, 0.0, 0.0}), row(4.0, 4.0, 1.0),
        row(6.0, 6.0, 1.0, true, Cov{kResultNaN, 0.0, 0.0, 16.0}), row(8.0, 8.0, 1.0, true, Cov{kResultInf, 0.0, 0.0, -1.0})},
       0,
       {4, 4, 0, 4.0, 8, 0.5, std::sqrt(30.0), std::sqrt(30.0), std::sqrt(30.0), std::sqrt(0.5), 1.5,
        std::sqrt(3.25 / 3.0), 5.0, 5.0, std::sqrt(20.0 / 3.0), std::sqrt(20.0 / 3.0), kResultNaN, kResultNaN}},
      // Rows not selected never contribute; the track block of selected rows
      // counts without a finiteness filter.
      {__LINE__,
       {row(100.0, 100.0, 100.0, false, Cov{1.0, 0.0, 0.0, 1.0}, std::array{100.0, 100.0}),
        row(1.0, 1.0, 1.0, true, std::nullopt, std::array{3.0, 0.0}),
        row(1.0, 1.0, 1.0, true, std::nullopt, std::array{4.0, 2.0}), row(1.0, 1.0, 1.0)},
       0,
       {4, 3, 1, 3.0, 6, 0.5, 1.0, 1.0, 1.0, kResultNaN, kResultNaN, kResultNaN, 1.0, 1.0, 0.0, 0.0, std::sqrt(12.5), std::sqrt(2.0)}},
      {__LINE__,
       {row(1.0, 1.0, 1.0, true, std::nullopt, std::array{kResultNaN, 1.0}),
        row(1.0, 1.0, 1.0, true, std::nullopt, std::array{1.0, kResultInf})},
       0,
       {2, 2, 0, 2.0, 4, 0.5, 1.0, 1.0, 1.0, kResultNaN, kResultNaN, kResultNaN, 1.0, 1.0, 0.0, 0.0, kResultNaN, kResultInf}},
      // Nothing selected: the sums are 0 and every ratio NaN.
      {__LINE__,
       {row(1.0, 1.0, 1.0, false), row(2.0, 2.0, 2.0, false)},
       0,
       {2, 0, 2, 0.0, 0, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN, kResultNaN}},
  };
  for (const auto& c : cases) {
    const ResidualSummary s = summarize_residuals(c.rows, c.n_params);
    const ResidualSummary& e = c.expected;
    EXPECT_EQ(s.num_obs, e.num_obs) << "line " << c.line;
    EXPECT_EQ(s.num_selected, e.num_selected) << "line " << c.line;
    EXPECT_EQ(s.num_rejected, e.num_rejected) << "line " << c.line;
    EXPECT_EQ(s.dof, e.dof) << "line " << c.line;
    const struct {
      const char* name;
      double got, expected;
    } values[] = {{"chi2", s.chi2, e.chi2},
                  {"reduced_chi2", s.reduced_chi2, e.reduced_chi2},
                  {"rms_ra", s.rms_ra, e.rms_ra},
                  {"rms_dec", s.rms_dec, e.rms_dec},
                  {"rms_combined", s.rms_combined, e.rms_combined},
                  {"weighted_rms_ra", s.weighted_rms_ra, e.weighted_rms_ra},
                  {"weighted_rms_dec", s.weighted_rms_dec, e.weighted_rms_dec},
                  {"weighted_rms_combined", s.weighted_rms_combined, e.weighted_rms_combined},
                  {"mean_ra", s.mean_ra, e.mean_ra},
                  {"mean_dec", s.mean_dec, e.mean_dec},
                  {"std_ra", s.std_ra, e.std_ra},
                  {"std_dec", s.std_dec, e.std_dec},
                  {"rms_along_track", s.rms_along_track, e.rms_along_track},
                  {"rms_cross_track", s.rms_cross_track, e.rms_cross_track}};
    for (const auto& v : values) expect_same(v.got, v.expected, v.name, c.line);
  }
}

TEST(AttachFittedNonGrav, StoresTheBlockOfA1A2A3) {
  std::array<double, 81> cov9;
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j < 9; ++j) cov9[9 * i + j] = 100.0 * static_cast<double>(i) + static_cast<double>(j);
  NonGravModel model;
  model.a1 = 1e-8;
  model.a2 = -2e-9;
  model.a3 = 3e-10;
  NonGravModel second = model;
  second.covariance = std::array<double, 9>{1, 2, 3, 4, 5, 6, 7, 8, 9};

  std::vector<std::optional<NonGravModel>> column{model, second};
  attach_fitted_non_grav(column, cov9);
  NonGravModel expected = model;
  expected.covariance = std::array<double, 9>{606, 607, 608, 706, 707, 708, 806, 807, 808};
  EXPECT_EQ(column[0], expected);
  EXPECT_EQ(column[1], second);  // only the fitted orbit's model

  // An absent 9x9, or an orbit without a model, leaves the column as it was.
  const std::vector<std::optional<NonGravModel>> before{second, std::nullopt};
  std::vector<std::optional<NonGravModel>> unchanged = before;
  attach_fitted_non_grav(unchanged, std::nullopt);
  EXPECT_EQ(unchanged, before);
  std::vector<std::optional<NonGravModel>> without_model{std::nullopt, second};
  attach_fitted_non_grav(without_model, cov9);
  EXPECT_EQ(without_model, (std::vector<std::optional<NonGravModel>>{std::nullopt, second}));

  // On the batch a fit returns: its one orbit's model.
  OrbitState state;
  state.elements = {1.0, 0.0, 0.0, 0.0, 0.017, 0.0};
  ODResult result;
  result.orbit = Orbits::create({"2024 AB"}, {state}).value();
  result.orbit.non_grav()[0] = model;
  result.covariance_9x9 = cov9;
  attach_fitted_non_grav(result.orbit.non_grav(), result.covariance_9x9);
  EXPECT_EQ(result.orbit.non_grav()[0], expected);
  EXPECT_EQ(result.orbit.states()[0], state);

  // A fitted batch always holds its orbit.
  std::vector<std::optional<NonGravModel>> empty;
  EXPECT_THROW(attach_fitted_non_grav(empty, cov9), InternalStop);
  attach_fitted_non_grav(empty, std::nullopt);
}

}  // namespace
}  // namespace vornalis
