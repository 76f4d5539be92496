// Station nuisance blocks and the iteration that eliminates them, on linear
// problems; the cross-checks against a joint solve and on real astrometry are
// in tests/test_nuisance_fit.py.
#include "vornalis/od/fit_step_with_nuisance.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "../../astrodynamics/tests/kernel_fixtures.hpp"
#include "vornalis/coordinates/covariance_map.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/od/fit_step.hpp"

namespace vornalis {
namespace {

constexpr double kNuisanceNaN = std::numeric_limits<double>::quiet_NaN();

Observation optical(std::string stn) {
  OpticalObservation o;
  o.stn = std::move(stn);
  return Observation{o, "o", Epoch{60000.0, TimeScale::TDB}};
}

Observation radar(std::string trx, std::string rcv) {
  RadarObservation r;
  r.trx = std::move(trx);
  r.rcv = std::move(rcv);
  return Observation{r, "r", Epoch{60000.0, TimeScale::TDB}};
}

// A: 5 optical; B: 4 optical; C: 2 optical and 3 radar received there
// (transmitted from T, which is never counted).
std::vector<Observation> census_observations() {
  std::vector<Observation> out;
  for (int k = 0; k < 5; ++k) out.push_back(optical("A"));
  for (int k = 0; k < 4; ++k) out.push_back(optical("B"));
  out.push_back(optical("C"));
  for (int k = 0; k < 3; ++k) out.push_back(radar("T", "C"));
  out.push_back(optical("C"));
  return out;
}

StationBiasSpec radec(StationFilter filter, std::uint64_t min_obs = 5, StationSigmaOverrides overrides = {}) {
  return StationBiasSpec{StationRaDec{std::move(filter), std::move(overrides), 0.3, min_obs}};
}

StationBiasSpec timing(std::optional<double> sigma, StationFilter filter = {}, StationSigmaOverrides overrides = {}) {
  std::optional<StationTimingPrior> prior;
  if (sigma) prior = StationTimingPrior{*sigma};
  return StationBiasSpec{StationTiming{prior, std::move(filter), std::move(overrides), 5}};
}

TEST(NuisanceBlocks, CensusFiltersAndOverrides) {
  using F = StationFilter;
  const std::vector<Observation> obs = census_observations();
  struct Case {
    const char* name;
    StationBiasSpec spec;
    std::vector<std::string> keys;
    std::vector<std::uint64_t> counts;
    std::vector<double> sigmas;
  };
  const std::vector<Case> cases = {
      {"all, 5 make a group and 4 do not", radec(F{}), {"A", "C"}, {5, 5}, {0.3, 0.3}},
      {"only nothing", radec(F{F::Only{}}), {}, {}, {}},
      {"except nothing", radec(F{F::Except{}}), {"A", "C"}, {5, 5}, {0.3, 0.3}},
      {"only B, 4 enough", radec(F{F::Only{{"B"}}}, 4), {"B"}, {4}, {0.3}},
      {"except A, census order", radec(F{F::Except{{"A"}}}, 1), {"B", "C"}, {4, 5}, {0.3, 0.3}},
      {"override", radec(F{}, 5, {{"C", 0.7}, {"Z", 9.0}}), {"A", "C"}, {5, 5}, {0.3, 0.7}},
      {"timing", timing(60.0, F{}, {{"A", 2.0}}), {"A", "C"}, {5, 5}, {2.0, 60.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NuisanceBlocks blocks = build_nuisance_blocks(std::span(&c.spec, 1), obs);
    ASSERT_EQ(blocks.size(), 1u);
    const StationGroups* g = nullptr;
    if (const auto* b = dynamic_cast<const StationRaDecOffsets*>(blocks[0].get())) {
      g = &b->groups();
      EXPECT_EQ(b->param_count(), 2 * c.keys.size());
      EXPECT_EQ(b->block_sizes(), std::vector<std::size_t>(c.keys.size(), 2));
    } else {
      const auto& t = dynamic_cast<const StationTimingOffsets&>(*blocks[0]);
      g = &t.groups();
      EXPECT_EQ(t.param_count(), c.keys.size());
      EXPECT_EQ(t.block_sizes(), std::vector<std::size_t>(c.keys.size(), 1));
    }
    EXPECT_EQ(g->keys, c.keys);
    EXPECT_EQ(blocks[0]->group_keys(), std::optional(c.keys));
    EXPECT_EQ(g->counts, c.counts);
    EXPECT_EQ(g->sigmas, c.sigmas);
  }
  EXPECT_TRUE(build_nuisance_blocks({}, obs).empty());
  // One block per spec, in order, even without a station.
  const std::vector<StationBiasSpec> two = {timing(std::nullopt, F{F::Only{}}), radec(F{})};
  const NuisanceBlocks blocks = build_nuisance_blocks(two, obs);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(blocks[0]->param_count(), 0u);
  EXPECT_EQ(blocks[1]->param_count(), 4u);
}

TEST(NuisanceBlocks, PartialsAndPriors) {
  const std::vector<Observation> obs = census_observations();
  const std::vector<StationBiasSpec> specs = {radec(StationFilter{}, 5, {{"C", 0.7}}), timing(60.0),
                                              timing(std::nullopt)};
  const NuisanceBlocks blocks = build_nuisance_blocks(specs, obs);
  const NuisanceObservation at_c{std::pair{0.1, -0.2}, "C"};
  const NuisanceObservation no_rates{std::nullopt, "C"};
  const NuisanceObservation at_b{std::pair{0.1, -0.2}, "B"};

  EXPECT_EQ(blocks[0]->jacobian_block(at_c), (NuisanceJacobian{{0, 1}, {1.0, 0.0}, {0.0, 1.0}, 1}));
  EXPECT_EQ(blocks[0]->jacobian_block(no_rates), (NuisanceJacobian{{0, 1}, {1.0, 0.0}, {0.0, 1.0}, 1}));
  EXPECT_EQ(blocks[0]->jacobian_block(at_b), std::nullopt);
  // The clock offset is in seconds, the rates per day.
  EXPECT_EQ(blocks[1]->jacobian_block(at_c), (NuisanceJacobian{{0}, {0.1 / 86400.0}, {-0.2 / 86400.0}, 1}));
  EXPECT_EQ(blocks[1]->jacobian_block(no_rates), std::nullopt);
  EXPECT_EQ(blocks[1]->jacobian_block(at_b), std::nullopt);

  const double w03 = 1.0 / ((0.3 * 4.84813681109536e-6) * (0.3 * 4.84813681109536e-6));
  const double w07 = 1.0 / ((0.7 * 4.84813681109536e-6) * (0.7 * 4.84813681109536e-6));
  EXPECT_EQ(blocks[0]->prior_weights(), (NuisancePrior{NuisancePrior::Diagonal{{w03, w03, w07, w07}}}));
  EXPECT_EQ(blocks[1]->prior_weights(), (NuisancePrior{NuisancePrior::Diagonal{{1.0 / 3600.0, 1.0 / 3600.0}}}));
  EXPECT_EQ(blocks[2]->prior_weights(), std::nullopt);
}

TEST(NuisanceBlocks, EstimatesAndTheirMerge) {
  constexpr double as = 206264.80624709636;
  const std::vector<Observation> obs = census_observations();
  const std::vector<StationBiasSpec> specs = {radec(StationFilter{}), timing(60.0)};
  const NuisanceBlocks blocks = build_nuisance_blocks(specs, obs);
  const double s = 0.1 / as;  // 0.1" as radians
  // A: RA 0.4" with sigma 0.1", Dec with variance 0: no Dec ratio.
  // C: both variances 0 (one of them NaN, counted as 0): no ratio at all.
  const std::vector<double> values = {0.4 / as, -0.3 / as, 0.2 / as, 0.1 / as};
  const std::vector<std::vector<double>> cov = {{s * s, 0.0, 0.0, 0.0}, {kNuisanceNaN, 0.0, 0.0, -1.0}};
  const std::vector<StationBiasEstimate> e = blocks[0]->bias_estimates(values, cov);
  ASSERT_EQ(e.size(), 2u);
  EXPECT_EQ(e[0].obs_code, "A");
  EXPECT_EQ(e[0].n_obs, 5u);
  EXPECT_NEAR(e[0].ra_arcsec, 0.4, 1e-15);
  EXPECT_NEAR(e[0].sigma_ra_arcsec, 0.1, 1e-16);
  EXPECT_EQ(e[0].sigma_dec_arcsec, 0.0);
  EXPECT_NEAR(e[0].significance, 4.0, 1e-14);
  EXPECT_FALSE(e[0].timing_sec.has_value());
  EXPECT_EQ(e[1].sigma_ra_arcsec, 0.0);
  EXPECT_TRUE(std::isnan(e[1].significance));

  const std::vector<StationBiasEstimate> t =
      blocks[1]->bias_estimates(std::vector<double>{30.0, 5.0}, std::vector<std::vector<double>>{{25.0}, {0.0}});
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[0].timing_sec, 30.0);
  EXPECT_EQ(t[0].sigma_timing_sec, 5.0);
  EXPECT_EQ(t[0].significance, 6.0);
  EXPECT_EQ(t[0].ra_arcsec, 0.0);
  EXPECT_TRUE(std::isnan(t[0].sigma_ra_arcsec) && std::isnan(t[0].sigma_dec_arcsec));
  EXPECT_EQ(t[1].sigma_timing_sec, 0.0);
  EXPECT_TRUE(std::isnan(t[1].significance));
  EXPECT_THROW(blocks[1]->bias_estimates(std::vector<double>{30.0}, std::vector<std::vector<double>>{{1.0}}),
               InternalStop);

  // RA/Dec of A, then B, then the clock of A with a larger count: one record
  // for A carrying both, with the largest of its three ratios.
  StationBiasEstimate a = e[0];
  a.sigma_dec_arcsec = 0.1;  // ratios 4 and 3
  StationBiasEstimate b = e[1];
  b.obs_code = "B";
  StationBiasEstimate clock = t[0];
  clock.n_obs = 7;
  clock.timing_sec = -45.0;  // ratio 9
  const std::vector<StationBiasEstimate> merged = merge_station_bias_estimates(std::vector{a, b, clock});
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].obs_code, "A");
  EXPECT_EQ(merged[1].obs_code, "B");
  EXPECT_EQ(merged[0].n_obs, 7u);
  EXPECT_EQ(merged[0].ra_arcsec, a.ra_arcsec);
  EXPECT_EQ(merged[0].dec_arcsec, a.dec_arcsec);
  EXPECT_EQ(merged[0].timing_sec, -45.0);
  EXPECT_EQ(merged[0].sigma_timing_sec, 5.0);
  EXPECT_EQ(merged[0].significance, 9.0);
  // A clock record first: a later RA/Dec record with sigma 0 hands nothing over.
  StationBiasEstimate zero = a;
  zero.sigma_ra_arcsec = 0.0;
  const auto kept = merge_station_bias_estimates(std::vector{clock, zero});
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(kept[0].ra_arcsec, 0.0);
  EXPECT_EQ(kept[0].significance, 9.0);
}

// A block of hand-made groups, with or without keys.
struct KeylessBlock final : NuisanceBlock {
  std::vector<std::size_t> sizes;
  std::optional<std::vector<std::string>> keys;
  std::optional<NuisancePrior> prior;
  std::size_t param_count() const override {
    std::size_t n = 0;
    for (auto s : sizes) n += s;
    return n;
  }
  std::vector<std::size_t> block_sizes() const override { return sizes; }
  std::optional<std::vector<std::string>> group_keys() const override { return keys; }
  std::optional<NuisanceJacobian> jacobian_block(const NuisanceObservation&) const override { return std::nullopt; }
  std::optional<NuisancePrior> prior_weights() const override { return prior; }
  std::vector<StationBiasEstimate> bias_estimates(std::span<const double>,
                                                  std::span<const std::vector<double>>) const override {
    return {};
  }
};

TEST(NuisanceLayout, SharedStationsAndInventedKeys) {
  const std::vector<Observation> obs = census_observations();
  std::vector<Observation> more = obs;
  for (int k = 0; k < 5; ++k) more.push_back(optical("D"));
  const std::vector<StationBiasSpec> specs = {radec(StationFilter{}),
                                              timing(60.0, StationFilter{StationFilter::Except{{"A"}}})};
  NuisanceBlocks blocks = build_nuisance_blocks(specs, more);
  auto keyless = std::make_unique<KeylessBlock>();
  keyless->sizes = {1, 2};
  blocks.push_back(std::move(keyless));
  const NuisanceLayout layout = build_nuisance_layout(blocks);
  using G = NuisanceLayout::Group;
  using P = NuisanceLayout::Placement;
  // C's offsets and clock are three consecutive parameters.
  EXPECT_EQ(layout.groups, (std::vector<G>{{"A", 2, 0}, {"C", 3, 2}, {"D", 3, 5}, {"__b2:s0", 1, 8}, {"__b2:s1", 2, 9}}));
  EXPECT_EQ(layout.placements,
            (std::vector<std::vector<P>>{{{0, 0}, {1, 0}, {2, 0}}, {{1, 2}, {2, 2}}, {{3, 0}, {4, 0}}}));
  EXPECT_EQ(layout.param_counts, (std::vector<std::size_t>{6, 2, 3}));
  EXPECT_EQ(layout.total, 11u);

  auto bad = std::make_unique<KeylessBlock>();
  bad->sizes = {1, 1};
  bad->keys = std::vector<std::string>{"A"};
  NuisanceBlocks one;
  one.push_back(std::move(bad));
  try {
    build_nuisance_layout(one);
    FAIL();
  } catch (const InternalStop& stop) {
    EXPECT_STREQ(stop.what(), "block 0: group_keys length must equal block_sizes length");
  }
}

TEST(GaussJordanInverse, UnscaledPivotsDownTo1e300) {
  EXPECT_EQ(gauss_jordan_inverse(std::vector{1e-301}, 1, 1), std::nullopt);
  EXPECT_EQ(gauss_jordan_inverse(std::vector{1e-299}, 1, 1), std::optional(std::vector{1.0 / 1e-299}));
  // A row scaled down to 1e-290 is no obstacle: pivots are not scaled.
  const auto tiny = gauss_jordan_inverse(std::vector{1e-290, 0.0, 0.0, 2.0}, 2, 2);
  ASSERT_TRUE(tiny);
  EXPECT_EQ((*tiny)[0], 1.0 / 1e-290);
  EXPECT_EQ(gauss_jordan_inverse(std::vector{1.0, 2.0, 2.0, 4.0}, 2, 2), std::nullopt);
  EXPECT_EQ(gauss_jordan_inverse(std::vector{kNuisanceNaN}, 1, 1), std::nullopt);
  EXPECT_EQ(gauss_jordan_inverse(std::vector{0.0, 2.0, 4.0, 0.0}, 2, 2), std::optional(std::vector{0.0, 0.25, 0.5, 0.0}));
  EXPECT_EQ(gauss_jordan_inverse(std::vector<double>{}, 0, 0), std::optional(std::vector<double>{}));
  try {
    gauss_jordan_inverse(std::vector{1.0, 2.0}, 1, 2);
    FAIL();
  } catch (const InternalStop& stop) {
    EXPECT_STREQ(stop.what(), "inv requires square matrix");
  }
}

TEST(QuadraticForm, NineTermsInOrder) {
  std::array<double, 9> x{};
  std::array<double, 81> m{};
  for (std::size_t i = 0; i < 9; ++i) {
    x[i] = static_cast<double>(i) - 3.0;
    for (std::size_t j = 0; j < 9; ++j) m[i * 9 + j] = static_cast<double>(i + 2 * j) - 5.0;
  }
  double expected = 0.0;  // integers: exact in any order
  for (std::size_t i = 0; i < 9; ++i)
    for (std::size_t j = 0; j < 9; ++j) expected += m[i * 9 + j] * x[i] * x[j];
  EXPECT_EQ(quadratic_form_9(x, m), expected);
}

// Residuals r0 - H delta from fixed random partials, for the iteration's
// endings.
template <std::size_t N>
struct Linear final : NuisanceEvaluator<N> {
  std::vector<std::array<double, 2 * N>> h;
  std::vector<std::array<double, 2>> r0, r;
  std::vector<WeightMatrix> w;
  std::vector<NuisanceObservation> seen;
  std::size_t evaluations = 0;

  explicit Linear(std::size_t n, unsigned seed = 7) {
    std::mt19937_64 rng(seed);
    std::normal_distribution<double> g;
    static const std::array<std::string, 3> codes = {"A", "B", "C"};
    for (std::size_t i = 0; i < n; ++i) {
      std::array<double, 2 * N> row{};
      for (double& v : row) v = g(rng);
      h.push_back(row);
      r0.push_back({1e-6 * g(rng), 1e-6 * g(rng)});
      w.push_back({1e11, 1e10, 1e10, 2e11});
      seen.push_back(NuisanceObservation{std::pair{0.01 * g(rng), 0.01 * g(rng)}, codes[i % 3]});
    }
  }
  std::expected<NuisanceEvaluation<N>, OdError> evaluate(const std::array<double, N>& delta) override {
    ++evaluations;
    r = r0;
    for (std::size_t i = 0; i < r.size(); ++i)
      for (std::size_t k = 0; k < N; ++k) {
        r[i][0] -= h[i][k] * delta[k];
        r[i][1] -= h[i][N + k] * delta[k];
      }
    return NuisanceEvaluation<N>{h, r, w, seen};
  }
};

std::vector<Observation> linear_census() {
  std::vector<Observation> out;
  for (const char* c : {"A", "B", "C"})
    for (int k = 0; k < 10; ++k) out.push_back(optical(c));
  return out;
}

TEST(NuisanceIteration, Endings) {
  const std::vector<Observation> census = linear_census();
  const auto blocks_of = [&](std::vector<StationBiasSpec> specs) { return build_nuisance_blocks(specs, census); };
  const NuisanceBlocks radec_blocks = blocks_of({radec(StationFilter{})});
  {
    Linear<6> ev(30);
    const auto none = solve_with_nuisance<6>(ev, radec_blocks, 0, 1e-5, std::nullopt);
    EXPECT_EQ(none.error(), OdError{OdError::NoValidObservations{}});
    EXPECT_EQ(ev.evaluations, 0u);
  }
  {
    // A linear problem: the first step is the whole way, the second measures 0.
    Linear<6> ev(30);
    const auto fit = solve_with_nuisance<6>(ev, radec_blocks, 100, 1e-5, std::nullopt);
    ASSERT_TRUE(fit);
    EXPECT_TRUE(fit->converged);
    EXPECT_EQ(fit->iterations, 2u);
    EXPECT_EQ(ev.evaluations, 3u);  // and once more at the returned correction
    EXPECT_LT(fit->last_update_norm, 1e-20);
    ASSERT_EQ(fit->estimates.size(), 3u);
    // The residuals of the returned correction, less the stations' share,
    // are the least-squares residuals: their weighted sum against H vanishes.
    std::array<double, 6> g{};
    for (std::size_t i = 0; i < 30; ++i) {
      const double a = fit->evaluation.residuals[i][0] - fit->corrections[i][0];
      const double d = fit->evaluation.residuals[i][1] - fit->corrections[i][1];
      const WeightMatrix& w = ev.w[i];
      for (std::size_t k = 0; k < 6; ++k)
        g[k] += ev.h[i][k] * (w[0] * a + w[1] * d) + ev.h[i][6 + k] * (w[2] * a + w[3] * d);
    }
    for (double v : g) EXPECT_LT(std::fabs(v), 1e-6);  // against terms of about 1e5
  }
  {
    Linear<6> ev(30);
    const auto fit = solve_with_nuisance<6>(ev, radec_blocks, 3, 0.0, std::nullopt);
    ASSERT_TRUE(fit);
    EXPECT_FALSE(fit->converged);
    EXPECT_EQ(fit->iterations, 3u);
  }
  for (const auto& specs : {std::vector{timing(std::nullopt, StationFilter{StationFilter::Only{}})},
                            std::vector{radec(StationFilter{}), timing(std::nullopt)}}) {
    Linear<6> ev(30);
    EXPECT_EQ(solve_with_nuisance<6>(ev, blocks_of(specs), 10, 1e-5, std::nullopt).error(),
              OdError{OdError::SingularNormalMatrix{}});
  }
  {
    // Priors of the wrong shape, or a station block without information.
    NuisanceBlocks blocks;
    auto wrong = std::make_unique<KeylessBlock>();
    wrong->sizes = {2};
    wrong->prior = NuisancePrior{NuisancePrior::Blocks{{{1.0, 0.0, 0.0}}}};
    blocks.push_back(std::move(wrong));
    auto empty = std::make_unique<KeylessBlock>();
    empty->sizes = {2};
    empty->prior = NuisancePrior{NuisancePrior::Blocks{{{1.0, 0.0, 0.0, 0.0}}}};
    for (auto& b : blocks) {
      NuisanceBlocks one;
      one.push_back(std::move(b));
      Linear<6> ev(30);
      EXPECT_EQ(solve_with_nuisance<6>(ev, one, 10, 1e-5, std::nullopt).error(),
                OdError{OdError::SingularNormalMatrix{}});
    }
    NuisanceBlocks one;
    one.push_back(std::move(empty));
    Linear<6> ev(30);
    EXPECT_EQ(solve_with_nuisance<6>(ev, one, 10, 1e-5, std::nullopt).error(),
              OdError{OdError::SingularNormalMatrix{}});
  }
}

// The linear problem seen through approximate partials (each entry up to 3 %
// off, as partials linearised about another point are) until the iteration
// settles; exact from then on, as after a fresh evaluation there.
struct Approximate final : NuisanceEvaluator<6> {
  Linear<6> exact{30};
  std::vector<std::array<double, 12>> rough;
  bool can_settle = true;
  bool settled = false;
  std::size_t settles = 0;

  Approximate() {
    std::mt19937_64 rng(11);
    std::uniform_real_distribution<double> u(-0.03, 0.03);
    rough = exact.h;
    for (auto& row : rough)
      for (double& v : row) v *= 1.0 + u(rng);
  }
  std::expected<NuisanceEvaluation<6>, OdError> evaluate(const std::array<double, 6>& delta) override {
    auto e = exact.evaluate(delta);
    if (e && !settled) e->partials = rough;
    return e;
  }
  std::optional<NuisanceEvaluation<6>> settle(const std::array<double, 6>& delta, const std::array<double, 6>&,
                                              const std::array<double, 36>&) override {
    if (!can_settle || settled) return std::nullopt;
    settled = true;
    ++settles;
    return *exact.evaluate(delta);
  }
};

TEST(NuisanceIteration, SettlesOnExactPartials) {
  // The minimum and covariance of approximate partials are not the exact
  // ones: settled, the iteration ends where the exact problem's does, with
  // its covariance; unsettled, both stay off.
  const NuisanceBlocks blocks = build_nuisance_blocks(std::vector{radec(StationFilter{})}, linear_census());
  Linear<6> plain(30);
  const auto reference = solve_with_nuisance<6>(plain, blocks, 100, 1e-12, std::nullopt);
  ASSERT_TRUE(reference && reference->converged);
  const auto off = [&](const NuisanceSolution<6>& fit) {
    double most = 0.0;
    for (std::size_t k = 0; k < 36; ++k)
      most = std::fmax(most, std::fabs(fit.covariance[k] - reference->covariance[k]) /
                                 std::sqrt(reference->covariance[(k / 6) * 7] * reference->covariance[(k % 6) * 7]));
    for (std::size_t k = 0; k < 6; ++k)
      most = std::fmax(most, std::fabs(fit.delta[k] - reference->delta[k]) / std::sqrt(reference->covariance[k * 7]));
    return most;
  };
  Approximate settling;
  const auto settled = solve_with_nuisance<6>(settling, blocks, 100, 1e-12, std::nullopt);
  ASSERT_TRUE(settled && settled->converged);
  EXPECT_EQ(settling.settles, 1u);
  EXPECT_LT(off(*settled), 1e-9);
  Approximate kept;
  kept.can_settle = false;
  const auto unsettled = solve_with_nuisance<6>(kept, blocks, 100, 1e-12, std::nullopt);
  ASSERT_TRUE(unsettled && unsettled->converged);
  EXPECT_GT(off(*unsettled), 1e-3);
}

// Residuals r0 - g(delta) of a curved model, g = H delta + (kappa / 2) (H
// delta)^2 component by component, with its exact partials H (1 + kappa H
// delta): the partials, and with them the covariance, move with the
// correction.
struct Curved final : NuisanceEvaluator<6> {
  Linear<6> line{30};
  double kappa = 3e4;
  std::vector<std::array<double, 12>> partials;
  std::vector<std::array<double, 2>> r;

  std::expected<NuisanceEvaluation<6>, OdError> evaluate(const std::array<double, 6>& delta) override {
    partials = line.h;
    r = line.r0;
    for (std::size_t i = 0; i < r.size(); ++i)
      for (std::size_t c = 0; c < 2; ++c) {
        double g = 0.0;
        for (std::size_t k = 0; k < 6; ++k) g += line.h[i][6 * c + k] * delta[k];
        r[i][c] -= g + 0.5 * kappa * g * g;
        for (std::size_t k = 0; k < 6; ++k) partials[i][6 * c + k] *= 1.0 + kappa * g;
      }
    return NuisanceEvaluation<6>{partials, r, line.w, line.seen};
  }
};

TEST(NuisanceIteration, CovarianceIsThatOfTheCorrectionReturned) {
  // Stopped at once (a loose tolerance), the one step is long enough to move
  // the covariance by half a percent. The covariance is the orbit's block of
  // the inverse of the whole normal matrix (orbit and station offsets, with
  // their prior), formed from the exact partials at the correction returned.
  const NuisanceBlocks blocks = build_nuisance_blocks(std::vector{radec(StationFilter{})}, linear_census());
  Curved ev;
  const auto fit = solve_with_nuisance<6>(ev, blocks, 100, 30.0, std::nullopt);
  ASSERT_TRUE(fit && fit->converged);
  const NuisanceLayout layout = build_nuisance_layout(blocks);
  ASSERT_EQ(layout.total, 6u);
  const std::size_t p = 6 + layout.total;
  std::vector<double> normal(p * p, 0.0);
  ASSERT_TRUE(ev.evaluate(fit->delta));
  for (std::size_t i = 0; i < ev.r.size(); ++i) {
    // The rows' partials with respect to all parameters: the orbit's, then
    // an offset of 1 in RA cos(Dec) or Dec at the row's station.
    std::vector<double> ra(p, 0.0), dec(p, 0.0);
    for (std::size_t k = 0; k < 6; ++k) {
      ra[k] = ev.partials[i][k];
      dec[k] = ev.partials[i][6 + k];
    }
    const std::size_t station = 6 + layout.groups[i % 3].offset;
    ra[station] = 1.0;
    dec[station + 1] = 1.0;
    const WeightMatrix& w = ev.line.w[i];
    for (std::size_t a = 0; a < p; ++a)
      for (std::size_t b = 0; b < p; ++b)
        normal[a * p + b] += ra[a] * (w[0] * ra[b] + w[1] * dec[b]) + dec[a] * (w[2] * ra[b] + w[3] * dec[b]);
  }
  const std::optional<NuisancePrior> priors = blocks[0]->prior_weights();
  ASSERT_TRUE(priors);
  const std::vector<double>& prior = std::get<NuisancePrior::Diagonal>(priors->value).weights;
  for (std::size_t k = 0; k < layout.total; ++k) normal[(6 + k) * p + 6 + k] += prior[k];
  const std::optional<std::vector<double>> inverse = gauss_jordan_inverse(normal, p, p);
  ASSERT_TRUE(inverse);
  double most = 0.0;
  for (std::size_t a = 0; a < 6; ++a)
    for (std::size_t b = 0; b < 6; ++b)
      most = std::fmax(most, std::fabs(fit->covariance[a * 6 + b] - (*inverse)[a * p + b]) /
                                 std::sqrt((*inverse)[a * p + a] * (*inverse)[b * p + b]));
  EXPECT_LT(most, 1e-9);
}

// Hᵀ W r of the returned residuals less the stations' share, over the
// largest of its terms: zero at the minimum.
double gradient_left(const Linear<9>& problem, const NuisanceSolution<9>& fit) {
  double most = 0.0, scale = 0.0;
  std::array<double, 9> g{};
  for (std::size_t i = 0; i < problem.h.size(); ++i) {
    const double a = fit.evaluation.residuals[i][0] - fit.corrections[i][0];
    const double d = fit.evaluation.residuals[i][1] - fit.corrections[i][1];
    const WeightMatrix& w = problem.w[i];
    for (std::size_t k = 0; k < 9; ++k) {
      const double term = problem.h[i][k] * (w[0] * a + w[1] * d) + problem.h[i][9 + k] * (w[2] * a + w[3] * d);
      g[k] += term;
      scale = std::fmax(scale, std::fabs(term));
    }
  }
  for (double v : g) most = std::fmax(most, std::fabs(v));
  return most / scale;
}

TEST(NuisanceIteration, NineParametersReachTheMinimumAlongAWeakDirection) {
  // Two columns alike to 1e-4: a direction whose curvature, scaled to a unit
  // diagonal, is about 1e-8, as a comet's A1..A3 on a few nights. Under a
  // damping floor of 1e-6 each step would go about a hundredth of the way
  // along it, and 100 iterations would not converge.
  const NuisanceBlocks blocks = build_nuisance_blocks(std::vector{radec(StationFilter{})}, linear_census());
  Linear<9> ev(30, 5);
  std::mt19937_64 rng(13);
  std::normal_distribution<double> g;
  for (auto& row : ev.h) {
    row[8] = row[7] * (1.0 + 1e-4 * g(rng));
    row[17] = row[16] * (1.0 + 1e-4 * g(rng));
  }
  const auto fit = solve_with_nuisance<9>(ev, blocks, 100, 1e-12, std::nullopt);
  ASSERT_TRUE(fit);
  EXPECT_TRUE(fit->converged) << fit->iterations << " iterations, last update norm " << fit->last_update_norm;
  // Against terms of about 1e5 (1e-13 on this seed).
  EXPECT_LT(gradient_left(ev, *fit), 1e-9);
}

TEST(NuisanceIteration, SingularFinalMatrixIsNoZeroCovariance) {
  // Two equal columns: the damped system solves, S itself has no inverse, so
  // the iteration never converges and must not end with a zero covariance.
  Linear<9> ev(30);
  for (auto& row : ev.h) {
    row[8] = row[7];
    row[17] = row[16];
  }
  const NuisanceBlocks blocks = build_nuisance_blocks(std::vector{radec(StationFilter{})}, linear_census());
  const auto fit = solve_with_nuisance<9>(ev, blocks, 5, 1e-5, std::nullopt);
  EXPECT_EQ(fit.error(), OdError{OdError::SingularNormalMatrix{}});
  EXPECT_EQ(ev.evaluations, 6u);  // and once more at the correction returned, whose S it is
}

TEST(NuisanceOffsets, BestOffsetsMinimiseTheKeptRowsAndTheirPrior) {
  // A and B hold five rows each and an offset each; C two rows and none. One
  // row of A and one of C are not kept.
  std::vector<Observation> census;
  for (const char* c : {"A", "A", "A", "A", "A", "B", "B", "B", "B", "B", "C", "C"}) census.push_back(optical(c));
  const NuisanceBlocks blocks = build_nuisance_blocks(std::vector{radec(StationFilter{})}, census);
  const std::vector<std::uint8_t> kept = {1, 1, 0, 1, 1, 1, 1, 1, 1, 1, 1, 0};
  std::mt19937_64 rng(143);
  std::normal_distribution<double> noise(0.0, 0.3 * 4.84813681109536e-6);
  std::vector<NuisanceObservation> seen;
  std::vector<WeightMatrix> weights;
  std::vector<OpticalResidual> records;
  const double sigma = 0.3 * 4.84813681109536e-6;
  for (std::size_t k = 0; k < census.size(); ++k) {
    seen.push_back({std::pair{0.01, -0.02}, std::get<OpticalObservation>(census[k].measurement).stn});
    // Correlated RA and Dec errors (rho 0.4): W is the inverse of their covariance.
    const double rho = 0.4, det = sigma * sigma * sigma * sigma * (1.0 - rho * rho);
    weights.push_back({sigma * sigma / det, -rho * sigma * sigma / det, -rho * sigma * sigma / det, sigma * sigma / det});
    OpticalResidual r;
    // A and B sit 1" and -2" off in RA, on top of the noise.
    r.ra = noise(rng) + (k < 5 ? 4.84813681109536e-6 : k < 10 ? -9.69627362219072e-6 : 0.0);
    r.dec = noise(rng);
    records.push_back(r);
  }
  // The rows' chi-square and the 0.3" prior with the offsets (A ra, A dec, B ra, B dec) taken off.
  const auto cost = [&](const std::array<double, 4>& b) {
    double total = (b[0] * b[0] + b[1] * b[1] + b[2] * b[2] + b[3] * b[3]) / (sigma * sigma);
    for (std::size_t k = 0; k < records.size(); ++k) {
      if (!kept[k]) continue;
      const std::size_t at = k < 5 ? 0 : 2;
      const double ra = records[k].ra - (k < 10 ? b[at] : 0.0), dec = records[k].dec - (k < 10 ? b[at + 1] : 0.0);
      const WeightMatrix& w = weights[k];
      total += ra * (w[0] * ra + w[1] * dec) + dec * (w[2] * ra + w[3] * dec);
    }
    return total;
  };
  const std::optional<double> best = chi2_with_best_offsets(blocks, seen, weights, records, kept);
  ASSERT_TRUE(best);
  // The cost is quadratic: Newton's step from zero, with the gradient and
  // curvature by central differences (exact for a quadratic up to rounding),
  // lands on its minimum.
  const double h = 1e-7;
  std::array<double, 4> g{}, b{};
  std::array<double, 16> m{};
  for (std::size_t i = 0; i < 4; ++i) {
    std::array<double, 4> up{}, down{};
    up[i] = h;
    down[i] = -h;
    g[i] = (cost(up) - cost(down)) / (2 * h);
    for (std::size_t j = 0; j < 4; ++j) {
      std::array<double, 4> pp{}, pm{}, mp{}, mm{};
      pp[i] += h, pp[j] += h, pm[i] += h, pm[j] -= h, mp[i] -= h, mp[j] += h, mm[i] -= h, mm[j] -= h;
      m[i * 4 + j] = (cost(pp) - cost(pm) - cost(mp) + cost(mm)) / (4 * h * h);
    }
  }
  const std::optional<std::vector<double>> inverse = gauss_jordan_inverse(m, 4, 4);
  ASSERT_TRUE(inverse);
  for (std::size_t i = 0; i < 4; ++i)
    for (std::size_t j = 0; j < 4; ++j) b[i] -= (*inverse)[i * 4 + j] * g[j];
  EXPECT_NEAR(*best, cost(b), 1e-6 * cost(b));
  EXPECT_LT(*best, cost({}) - 10.0);  // the offsets are worth fitting
  // A row not kept changes nothing.
  records[2].ra += 1e-4;
  records[11].dec -= 1e-4;
  EXPECT_EQ(chi2_with_best_offsets(blocks, seen, weights, records, kept), best);
}

TEST(NuisanceIteration, FitStepHandsOverAndRefusesRadar) {
  GmTable gm;
  gm.gm_km3_s2[10] = 132712440041.93938;
  const EphemerisData data = kernel_fixtures::context(SpkCollection{}, std::nullopt, gm);
  const NuisanceBlocks blocks = build_nuisance_blocks(std::vector{radec(StationFilter{})}, {});
  RadarInputs radar;
  radar.requests.resize(1);
  StateHead head;
  head.epoch = Epoch{60000.0, TimeScale::TDB};
  OdConfig config;
  const auto refused =
      fit_step<6>({.reference = head, .object_id = "obj", .radar = &radar, .blocks = blocks}, data, config);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "ephemeris generation failed: radar observations with nuisance-block (Schur) fits are not yet supported");
  // Without radar the fit is the one with nuisance parameters, whatever the
  // damped solver's own options: max_iterations 0 fails there with no
  // evaluation.
  config.max_iterations = 0;
  const auto handed = fit_step<6>({.reference = head, .object_id = "obj", .blocks = blocks}, data, config);
  EXPECT_EQ(handed.error(), OdError{OdError::NoValidObservations{}});
  // The damped solver itself has no place for the blocks.
  EXPECT_THROW(
      (void)levenberg_marquardt_fit<6>({.reference = head, .object_id = "obj", .blocks = blocks}, data, config),
      InternalStop);
}

}  // namespace
}  // namespace vornalis
