// Covariances at grid epochs from retained sensitivity chains and mixture
// snapshots: the outcomes with their texts, the mixture tolerance, the values
// of every kind, the eigenvalue check, one handle under many threads, and
// orbit indices that stay input indices when a propagation keeps no chain for
// an orbit.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "force_model_fixture.hpp"
#include "vornalis/propagation/propagate.hpp"
#include "vornalis/uncertainty/uncertainty_handle.hpp"

namespace {

using namespace vornalis;
using K = ResolvedKind;

// NaN compares unequal even to itself, so the tests below look for it with `isnan` and never with
// an equality check.
constexpr double kNan = std::numeric_limits<double>::quiet_NaN();

// The seed fixes the matrix: two calls with the same arguments give the same 36 numbers. The
// standard leaves the normal sequence to the library, so expected values are computed from these
// matrices rather than written out.
Matrix6 filled(std::uint32_t seed, double scale) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  Matrix6 m;
  for (double& x : m) x = scale * normal(rng);
  return m;
}

// A symmetric positive definite matrix: A A^T + I, scaled.
Matrix6 spd(std::uint32_t seed, double scale) {
  // Before scaling, A A^T has no negative eigenvalue and the added identity lifts them all to 1 or
  // more, so the smallest eigenvalue of the result is about `scale` or above.
  const Matrix6 a = filled(seed, 1.0);
  Matrix6 m{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) {
      // The identity enters as the starting value of the sum. Entries (i, j) and (j, i) then add
      // the same products in the same order, so the result is symmetric to the last bit.
      double s = i == j ? 1.0 : 0.0;
      for (int k = 0; k < 6; ++k) s += a[i * 6 + k] * a[j * 6 + k];
      m[i * 6 + j] = scale * s;
    }
  return m;
}

// A flat tensor for one epoch: N is 216 = 6^3 for the second order and 1296 = 6^4 for the third.
// Entries are around 1e-3 where those of the STMs are around 1, and no symmetry between indices is
// imposed.
template <std::size_t N>
std::array<double, N> tensor(std::uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> normal;
  std::array<double, N> t;
  for (double& x : t) x = 1e-3 * normal(rng);
  return t;
}

// One chain over the grid with the kinds given (Linear by default); every
// epoch has an STM, second- and third-order tensors where `stts` and `stts3`
// say so, and the initial covariance unless told otherwise.
SensitivityTables chain_of(std::vector<double> grid, std::vector<K> kinds = {}, bool p0 = true, bool stts = true,
                           bool stts3 = true) {
  SensitivityTables c;
  // The count is taken before the grid is moved away on the next line; read afterwards, it could
  // be 0.
  const std::size_t n = grid.size();
  c.epochs = std::move(grid);
  for (std::size_t k = 0; k < n; ++k) {
    // The seed changes with the epoch, so neighbouring epochs hold different matrices and a lookup
    // at the wrong index shows up as a wrong value.
    c.stms.push_back(filled(static_cast<std::uint32_t>(10 + k), 1.0));
    // The wide columns get an empty entry per epoch so that every column stays as long as `epochs`
    // and one index serves them all.
    c.stms_wide.emplace_back();
    c.stts.push_back(stts ? OptionalBox<Stt>(tensor<216>(static_cast<std::uint32_t>(20 + k))) : OptionalBox<Stt>());
    c.stts_wide.emplace_back();
    c.stts3.push_back(stts3 ? OptionalBox<Stt3>(tensor<1296>(static_cast<std::uint32_t>(30 + k)))
                            : OptionalBox<Stt3>());
    c.stts3_wide.emplace_back();
  }
  // The length of `kinds` is not compared with the grid, so a caller that passes kinds must give
  // one per epoch.
  c.resolved = kinds.empty() ? std::vector<K>(n, K::Linear) : std::move(kinds);
  if (p0) c.initial_covariance = spd(1, 1e-8);
  return c;
}

// The default frame and origin are the basis that chains from `chain_of` have, so only a test that
// passes another basis meets the mismatch error.
MixtureComponent component(double weight, const Vector6& mean, const Matrix6& cov, Frame frame = Frame::ICRF,
                           Origin origin = Origin::SolarSystemBarycenter) {
  return MixtureComponent{origin, weight, mean, cov, frame};
}

// What a propagation retains, one orbit per chain unless `orbits` says more.
struct Retained {
  // The handle points into these vectors: tests compare its pointers with addresses in here. A
  // `Retained` must therefore outlive its handles, and nothing may be added while one is in use.
  std::vector<SensitivityTables> chains;
  // Runs parallel to `chains`, with an empty entry for a chain that has no mixture.
  std::vector<std::optional<MixtureSeries>> mixtures;
  // Each slice names a chain by index, then its first epoch in that chain and its number of
  // epochs. Since these are indices and not pointers, a copied `Retained` stays consistent.
  std::vector<OrbitChainSlice> orbits;

  Retained& add(SensitivityTables chain, std::optional<MixtureSeries> mixture = std::nullopt) {
    // Both sizes are read before the pushes and the move: `chains.size()` is the index the new
    // chain is about to get, and `epochs.size()` makes the slice cover the whole chain.
    orbits.push_back(OrbitChainSlice{chains.size(), 0, chain.epochs.size()});
    chains.push_back(std::move(chain));
    mixtures.push_back(std::move(mixture));
    return *this;
  }
  UncertaintyHandle handle() const { return UncertaintyHandle(chains, mixtures, orbits); }
};

// The outcome of one (orbit, epoch) as text: "out of range", the error's
// message, or "ok".
std::string outcome(const UncertaintyHandle& h, std::size_t orbit, std::size_t epoch) {
  // The lookup and the covariance fail separately: an index outside the orbit or its epochs gives
  // no location at all, while a located epoch can still lack what its kind needs.
  const auto at = h.locate_epoch(orbit, epoch);
  if (!at) return "out of range";
  const auto cov = UncertaintyHandle::covariance_at(*at);
  return cov ? "ok" : cov.error().message();
}

// A one-orbit mixture series: grid epochs, retained epochs, components per
// retained epoch.
Retained mixture_case(std::vector<double> grid, std::vector<double> kept,
                      std::vector<std::vector<MixtureComponent>> parts) {
  Retained r;
  // Every grid epoch is marked Mixture, so the answer has to come from the components although the
  // chain also holds STMs, tensors and an initial covariance.
  r.add(chain_of(grid, std::vector<K>(grid.size(), K::Mixture)), MixtureSeries{std::move(kept), std::move(parts)});
  return r;
}

// No entry is zero, so a term in the means that is dropped or misplaced changes the mixture
// covariance.
const Vector6 kMean{1e-3, -2e-3, 5e-4, 1e-5, 2e-5, -3e-5};

TEST(UncertaintyHandle, OutcomesAndTheirTexts) {
  // The messages are spelled out in full, so a change of wording in the library fails this test
  // and has to be made here as well.
  const std::string no_p0 =
      "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no covariance)";
  const std::string empty = "epoch resolved to Mixture but no mixture components were retained";
  const std::string mc =
      "epoch resolved to Monte Carlo; its sample covariance comes from the MC propagation path, not the chain-based "
      "Uncertainty handle";
  const std::vector<MixtureComponent> good{component(1.0, kMean, spd(2, 1e-8))};

  Retained h;
  // Orbit 0 can answer its first three epochs and has Monte Carlo at the fourth, which has no
  // chain-based covariance.
  h.add(chain_of({0, 1, 2, 3}, {K::Linear, K::SecondOrder, K::ThirdOrder, K::MonteCarlo}));
  // Orbit 1 has no initial covariance. Its Monte Carlo epoch must still report the Monte Carlo
  // text, so the kind is judged before the missing covariance.
  h.add(chain_of({0, 1}, {K::Linear, K::MonteCarlo}, /*p0=*/false));
  // Orbit 2 has neither tensor. A third-order epoch then names the missing STT, not the STT3,
  // which fixes the order of the two checks; orbit 3 lacks the STT3 alone.
  h.add(chain_of({0, 1}, {K::SecondOrder, K::ThirdOrder}, true, /*stts=*/false, false));
  h.add(chain_of({0}, {K::ThirdOrder}, true, true, /*stts3=*/false));

  // Each case owns its `Retained` by value, so the storage behind a handle lives as long as the
  // table does.
  struct Case {
    const char* what;
    Retained retained;
    std::size_t orbit, epoch;
    std::string expected;
  };
  // The one-epoch mixture grids have no spacing, so the tolerance is 0.5 day: a retained epoch at
  // 10.6 is 0.6 from 10.0 and misses, while 9.5 is exactly 0.5 away and counts. A missing mixture,
  // an empty list, weights 1 and -1 with sum 0, and a NaN weight all end in the same text as a
  // miss. The last two cases differ from the chain in frame and origin, or in origin alone.
  const Case cases[] = {
      {"orbit index = number of orbits", h, 4, 0, "out of range"},
      {"epoch index = number of kinds", h, 0, 4, "out of range"},
      {"linear", h, 0, 0, "ok"},
      {"second order", h, 0, 1, "ok"},
      {"third order", h, 0, 2, "ok"},
      {"Monte Carlo", h, 0, 3, mc},
      {"Monte Carlo without initial covariance", h, 1, 1, mc},
      {"linear without initial covariance", h, 1, 0, no_p0},
      {"second order without tensor", h, 2, 0,
       "covariance order SecondOrder unavailable: no STT \u2014 propagation was not SecondOrder/ThirdOrder"},
      {"third order without tensors", h, 2, 1,
       "covariance order ThirdOrder unavailable: no STT \u2014 propagation was not SecondOrder/ThirdOrder"},
      {"third order without STT3", h, 3, 0,
       "covariance order ThirdOrder unavailable: no STT3 \u2014 propagation was not ThirdOrder"},
      {"nearest retained epoch 0.6 day against 0.5", mixture_case({10.0}, {10.6}, {good}), 0, 0, empty},
      {"nearest retained epoch 0.5 day against 0.5", mixture_case({10.0}, {9.5}, {good}), 0, 0, "ok"},
      {"no mixture kept", mixture_case({10.0}, {}, {}), 0, 0, empty},
      {"an empty component list", mixture_case({10.0}, {10.0}, {{}}), 0, 0, empty},
      {"weights summing to 0", mixture_case({10.0}, {10.0}, {{component(1.0, kMean, spd(2, 1e-8)),
                                                              component(-1.0, kMean, spd(3, 1e-8))}}),
       0, 0, empty},
      {"a NaN weight", mixture_case({10.0}, {10.0}, {{component(kNan, kMean, spd(2, 1e-8))}}), 0, 0, empty},
      {"a second component in the ecliptic", mixture_case({10.0}, {10.0}, {{component(1.0, kMean, spd(2, 1e-8)),
                                                                           component(1.0, kMean, spd(3, 1e-8),
                                                                                     Frame::EclipticJ2000,
                                                                                     Origin::Sun)}}),
       0, 0, "mixture component basis (EclipticJ2000/Sun) does not match the chain basis (ICRF/SolarSystemBarycenter)"},
      {"an asteroid of another number", mixture_case({10.0}, {10.0}, {{component(1.0, kMean, spd(2, 1e-8),
                                                                                  Frame::ICRF,
                                                                                  Origin::asteroid(7))}}),
       0, 0, "mixture component basis (ICRF/Asteroid(7)) does not match the chain basis (ICRF/SolarSystemBarycenter)"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.retained.handle(), c.orbit, c.epoch), c.expected) << c.what;
}

TEST(UncertaintyHandle, MixtureTolerance) {
  struct Case {
    std::vector<double> grid;
    double tolerance;
  };
  std::vector<double> long_grid;  // 31 epochs, 30 spacings: the merge sort
  // Epochs 0 to 15 run from 0 to 45 in steps of 3, and epochs 16 to 30 go on to 150 in steps of 7,
  // which makes 15 spacings of each size.
  for (int i = 0; i <= 30; ++i) long_grid.push_back(i < 16 ? 3.0 * i : 45.0 + 7.0 * (i - 15));
  std::vector<double> long_nan = long_grid;
  // One NaN epoch spoils the spacing on either side of it. Both were 3, so 13 spacings of 3 and 15
  // of 7 remain and the upper middle value is still 7.
  long_nan[3] = kNan;  // two NaN spacings among 30: the median stays finite
  // The tolerance is half the median spacing. For 0, 1, 2, 10 the spacings 1, 1, 8 have median 1
  // and give 0.5; for 0, 2, 4, 5 the median is 2 and gives 1. A falling grid gives the same as a
  // rising one, so the sign of a spacing does not count. With no finite spacing, as for an empty
  // grid, one epoch or a NaN between two epochs, the result is 0.5.
  const Case cases[] = {
      {{}, 0.5},
      {{7.0}, 0.5},
      {{0, 1, 2, 10}, 0.5},
      {{0, 10, 20, 30, 40}, 5.0},
      {{40, 30, 20, 10, 0}, 5.0},
      {{0, 2, 4, 5}, 1.0},
      {{0, kNan, 20}, 0.5},
      {long_grid, 3.5},  // spacings 15 x 3 and 15 x 7: the upper middle value
      {long_nan, 3.5},
  };
  for (const Case& c : cases) EXPECT_EQ(mixture_epoch_tolerance(c.grid), c.tolerance) << c.grid.size();

  // The tolerance is that of the orbit's grid: 5 days here.
  const std::vector<MixtureComponent> a{component(1.0, kMean, spd(2, 1e-8))};
  const std::vector<MixtureComponent> b{component(1.0, kMean, spd(3, 1e-8))};
  const Retained r = mixture_case({0, 10, 20, 30, 40}, {24.75, 35.0}, {a, b});
  const UncertaintyHandle h = r.handle();
  // Comparing addresses shows which list was chosen and also that the handle refers to the
  // retained components instead of copying them.
  EXPECT_EQ(h.locate_epoch(0, 2)->components, &r.mixtures[0]->components[0]);  // 4.75 days
  EXPECT_EQ(h.locate_epoch(0, 3)->components, &r.mixtures[0]->components[1]);  // 5.25 and 5
  EXPECT_EQ(h.locate_epoch(0, 4)->components, &r.mixtures[0]->components[1]);  // 5: still within
  // A miss leaves `components` null but still yields a location; the error appears only once the
  // covariance is asked for.
  EXPECT_EQ(h.locate_epoch(0, 1)->components, nullptr);                        // 14.75 days
  // A tolerance passed by the caller replaces the one from the grid: 14.75 days is outside 5 but
  // inside 15.
  EXPECT_EQ(h.locate_epoch(0, 1, 15.0)->components, &r.mixtures[0]->components[0]);
  // Day 0 is 24.75 days from the nearest retained epoch, yet the kind is still reported as
  // Mixture, since it comes from the chain.
  EXPECT_EQ(h.locate_epoch(0, 0)->kind, K::Mixture);

  // The tolerance given once per orbit gives the same answers.
  const double once = mixture_epoch_tolerance(h.grid_epochs(0));
  for (std::size_t k = 0; k < 5; ++k)
    EXPECT_EQ(h.locate_epoch(0, k, once)->components, h.locate_epoch(0, k)->components) << k;

  // Two retained epochs equally near: the earlier in the list.
  const Retained tie = mixture_case({10.0}, {10.25, 9.75}, {a, b});
  EXPECT_EQ(tie.handle().locate_epoch(0, 0)->components, &tie.mixtures[0]->components[0]);
}

TEST(UncertaintyHandle, OrbitsSharingAChainAndOrbitsWithout) {
  // Orbits 0 and 1 share one chain (adjacent orbits of one identifier), orbit
  // 2 kept none.
  Retained r;
  r.add(chain_of({0, 1, 2}));
  // Replaces the slice that `add` made. Orbit 0 takes epochs 0 and 1 of the chain, orbit 1 takes
  // epoch 2 alone, and orbit 2 has no chain but still counts two epochs.
  r.orbits = {{0, 0, 2}, {0, 2, 1}, {std::nullopt, 0, 2}};
  const UncertaintyHandle h = r.handle();
  EXPECT_EQ(h.n_orbits(), 3u);
  // Epoch 0 of orbit 1 is 2 + 0 = 2 in the chain: callers count from the start of the orbit, and
  // the location carries the chain's own index.
  EXPECT_EQ(h.locate_epoch(1, 0)->epoch_index, 2u);
  EXPECT_EQ(h.locate_epoch(1, 0)->chain, &r.chains[0]);
  EXPECT_EQ(outcome(h, 1, 1), "out of range");
  // The chain does have an epoch 2, but it belongs to orbit 1. The bound is the length of the
  // slice, so an orbit cannot read its neighbour's epochs.
  EXPECT_EQ(outcome(h, 0, 2), "out of range");
  EXPECT_EQ(std::vector<double>(h.grid_epochs(1).begin(), h.grid_epochs(1).end()), std::vector<double>{2.0});
  EXPECT_EQ(h.chain(2), nullptr);
  EXPECT_TRUE(h.grid_epochs(2).empty());
  EXPECT_EQ(h.n_epochs(2), 2u);
  // Without a chain, an epoch inside the slice gives the error for a missing initial covariance;
  // only an epoch past the count of 2 is out of range.
  EXPECT_EQ(outcome(h, 2, 1), UncertaintyError{UncertaintyError::NoInitialCovariance{}}.message());
  EXPECT_EQ(outcome(h, 2, 2), "out of range");
}

TEST(UncertaintyHandle, ValuesOfEveryKind) {
  Retained r;
  SensitivityTables c = chain_of({0, 1, 2}, {K::Linear, K::SecondOrder, K::ThirdOrder});
  // A basis other than the default, so the checks below can tell whether the result takes its
  // frame and origin from the chain.
  c.frame = Frame::EclipticJ2000;
  c.origin = Origin::asteroid(433);
  r.add(std::move(c));
  const UncertaintyHandle h = r.handle();
  const SensitivityTables& chain = r.chains[0];
  const Matrix6& p0 = *chain.initial_covariance;

  const auto linear = UncertaintyHandle::covariance_at(*h.locate_epoch(0, 0));
  ASSERT_TRUE(linear);
  // The expected matrix comes from the library's own mapping function, so exact equality is right
  // here. It tests that the handle picks the right function, epoch and inputs, not the formula
  // itself.
  EXPECT_EQ(linear->matrix, congruence_6x6(chain.stms[0], p0));
  // A linear map moves the mean along with the state and gives no shift, whereas the higher orders
  // report theirs as `mean_shift_prop`.
  EXPECT_FALSE(linear->mean_shift_prop);

  const auto second = UncertaintyHandle::covariance_at(*h.locate_epoch(0, 1));
  ASSERT_TRUE(second);
  const MappedCovariance m2 = second_order_covariance(chain.stms[1], *chain.stts[1], p0);
  EXPECT_EQ(second->matrix, m2.covariance);
  EXPECT_EQ(second->mean_shift_prop, m2.mean_offset);

  const auto third = UncertaintyHandle::covariance_at(*h.locate_epoch(0, 2));
  ASSERT_TRUE(third);
  const MappedCovariance m3 = third_order_covariance(chain.stms[2], *chain.stts[2], *chain.stts3[2], p0);
  EXPECT_EQ(third->matrix, m3.covariance);
  EXPECT_EQ(third->mean_shift_prop, m3.mean_offset);

  // Fields that do not depend on the order are checked together: the basis follows the chain, and
  // the rest must hold their neutral values.
  for (const auto* t : {&*linear, &*second, &*third}) {
    EXPECT_FALSE(t->mean_shift_input);
    EXPECT_EQ(t->frame, Frame::EclipticJ2000);
    EXPECT_EQ(t->origin, Origin::asteroid(433));
    EXPECT_EQ(t->quality, CovarianceQuality::Passed);
    EXPECT_EQ(t->mc_seed, 0u);
    EXPECT_EQ(t->thrust_segments, 0u);
    EXPECT_FALSE(t->solved_a1 || t->solved_a2 || t->solved_a3);
    EXPECT_EQ(t->target_functional, 0);
  }
  EXPECT_EQ(linear->kind, K::Linear);
  EXPECT_EQ(second->kind, K::SecondOrder);
  EXPECT_EQ(third->kind, K::ThirdOrder);
  // The order asked for directly: the tensors of a third-order epoch give a
  // second-order covariance too.
  EXPECT_EQ(UncertaintyHandle::covariance_at_order(chain, 2, CovarianceOrder::SecondOrder)->matrix,
            second_order_covariance(chain.stms[2], *chain.stts[2], p0).covariance);
  // The chain has epochs 0 to 2, so index 3 has no STM; the direct call reports this as an error
  // of its own.
  EXPECT_EQ(UncertaintyHandle::covariance_at_order(chain, 3, CovarianceOrder::SecondOrder).error(),
            UncertaintyError{UncertaintyError::NoStm{}});
}

TEST(UncertaintyHandle, MixtureMoments) {
  // Weights 1 and 1, means m and -m, equal covariances C: C + m m^T exactly
  // (the halves and the zero mean are exact).
  const Matrix6 cov = spd(4, 1e-10);
  // With opposite means and equal weights the mixture mean is zero, so each component adds half of
  // m m^T and the two halves make the whole.
  Vector6 minus;
  for (int i = 0; i < 6; ++i) minus[i] = -kMean[i];
  const Retained pair = mixture_case({5.0}, {5.0}, {{component(1.0, kMean, cov), component(1.0, minus, cov)}});
  const auto got = UncertaintyHandle::covariance_at(*pair.handle().locate_epoch(0, 0));
  ASSERT_TRUE(got);
  // The spread of the means dominates the first entry: 1e-3 squared is 1e-6, against a covariance
  // scaled by 1e-10. Leaving that term out could not pass.
  Matrix6 expected;
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j) expected[i * 6 + j] = cov[i * 6 + j] + kMean[i] * kMean[j];
  EXPECT_EQ(got->matrix, expected);
  EXPECT_EQ(got->kind, K::Mixture);
  EXPECT_FALSE(got->mean_shift_prop);
  EXPECT_FALSE(got->mean_shift_input);

  // A 1e-9 asymmetry in a component comes back as it is; only the check sees
  // the symmetrised copy.
  Matrix6 skew = spd(5, 1.0);
  // Entry 1 is (0, 1) and its mirror (1, 0) is entry 6, so only one side of the pair changes.
  skew[1] += 1e-9;
  // The single weight is 2, so the matrix comes back unchanged only if weights are divided by
  // their sum.
  const Retained one = mixture_case({5.0}, {5.0}, {{component(2.0, kMean, skew)}});
  const auto asym = UncertaintyHandle::covariance_at(*one.handle().locate_epoch(0, 0));
  ASSERT_TRUE(asym);
  EXPECT_EQ(asym->matrix, skew);
  EXPECT_NE(asym->matrix[1], asym->matrix[6]);
}

// A symmetric matrix Q diag(lambda) Q^T with a Givens-built orthogonal Q.
Matrix6 with_eigenvalues(const std::array<double, 6>& lambda) {
  Matrix6 q{};
  // In a row-major 6 by 6 matrix the diagonal entry (i, i) is at i * 6 + i = i * 7.
  for (int i = 0; i < 6; ++i) q[i * 7] = 1.0;
  // Five rotations, each mixing columns p and p + 1 by its own angle, link all six columns. Each
  // one keeps Q orthogonal, so the eigenvalues of the product are those passed in, up to rounding.
  for (int p = 0; p < 5; ++p) {
    const double c = std::cos(0.3 + p), s = std::sin(0.3 + p);
    for (int r = 0; r < 6; ++r) {
      // Both old values are read first because each of the two new ones needs both.
      const double a = q[r * 6 + p], b = q[r * 6 + p + 1];
      q[r * 6 + p] = c * a - s * b;
      q[r * 6 + p + 1] = s * a + c * b;
    }
  }
  Matrix6 m{};
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < 6; ++j)
      for (int k = 0; k < 6; ++k) m[i * 6 + j] += q[i * 6 + k] * lambda[k] * q[j * 6 + k];
  // The products for (i, j) and (j, i) are rounded in a different order and can differ in the last
  // bit, so the upper half is copied over the lower.
  for (int i = 0; i < 6; ++i)
    for (int j = 0; j < i; ++j) m[i * 6 + j] = m[j * 6 + i];
  return m;
}

TEST(CovarianceQuality, Verdicts) {
  // Eigenvalues 1 and -1e-13 pass (threshold -1e-12), -2e-12 fails and is
  // the value reported; rotated so that the iteration has work to do.
  const CovarianceQualityCheck small = covariance_quality(with_eigenvalues({1, 0.5, 0.25, 0.75, 0.1, -1e-13}));
  EXPECT_FALSE(small.failed);
  // The margin of 1e-14 is a tenth of the eigenvalue sought, so the small negative value must
  // really be resolved beside eigenvalues near 1 and not be reported as zero.
  EXPECT_NEAR(small.min_eigenvalue, -1e-13, 1e-14);
  const CovarianceQualityCheck negative = covariance_quality(with_eigenvalues({1, 0.5, 0.25, 0.75, 0.1, -2e-12}));
  EXPECT_TRUE(negative.failed);
  EXPECT_NEAR(negative.min_eigenvalue, -2e-12, 1e-14);

  const Matrix6 diagonal = with_eigenvalues({1, 1, 1, 1, 1, 1});
  // The zero matrix passes with a smallest eigenvalue of exactly 0: a covariance without any
  // spread is not a failure.
  EXPECT_EQ(covariance_quality(Matrix6{}), (CovarianceQualityCheck{false, 0.0}));
  EXPECT_FALSE(covariance_quality(diagonal).failed);

  for (const std::size_t at : {0u, 7u, 35u}) {  // a NaN on the diagonal or off it
    Matrix6 m = spd(6, 1.0);
    m[at] = kNan;
    // Every ordered comparison with NaN is false, so a bare test against the threshold would let
    // such a matrix pass. The check must fail it and report NaN as the eigenvalue.
    const CovarianceQualityCheck q = covariance_quality(m);
    EXPECT_TRUE(q.failed) << at;
    EXPECT_TRUE(std::isnan(q.min_eigenvalue)) << at;
  }
  // Only the check sees the symmetrised copy: an antisymmetric part is none
  // of its business.
  Matrix6 skew = spd(7, 1.0);
  const CovarianceQualityCheck plain = covariance_quality(skew);
  // Adding 0.25 at (0, 1) and taking it off at (1, 0) leaves the average of the two as it was, so
  // the symmetrised matrix and the verdict stay the same.
  skew[1] += 0.25;
  skew[6] -= 0.25;
  EXPECT_EQ(covariance_quality(skew), plain);
}

TEST(UncertaintyHandle, ManyThreadsOnOneHandle) {
  Retained r;
  // Orbit 0 covers the three chain-based orders and a mixture, while orbit 1 has no initial
  // covariance, so the threads run through the error path too.
  r.add(chain_of({0, 1, 2, 3}, {K::Linear, K::SecondOrder, K::ThirdOrder, K::Mixture}),
        MixtureSeries{{3.0}, {{component(1.0, kMean, spd(2, 1e-8)), component(3.0, kMean, spd(3, 1e-8))}}});
  r.add(chain_of({0, 1}, {}, false));
  const UncertaintyHandle h = r.handle();
  std::vector<std::string> expected;
  // The location is dereferenced without a check, so each pair in the list below must be in range.
  const auto answer = [&](std::size_t o, std::size_t e) {
    const auto at = h.locate_epoch(o, e);
    const auto cov = UncertaintyHandle::covariance_at(*at);
    if (!cov) return cov.error().message();
    std::string s;
    for (const double x : cov->matrix) s += std::to_string(x) + " ";
    return s;
  };
  const std::pair<std::size_t, std::size_t> pairs[] = {{0, 0}, {0, 1}, {0, 2}, {0, 3}, {1, 0}, {1, 1}};
  // The reference answers are computed on one thread before the others start; after that the
  // vector is only read and needs no lock.
  for (const auto& [o, e] : pairs) expected.push_back(answer(o, e));

  std::vector<std::thread> threads;
  // Each thread writes its own element, so the counts need neither a lock nor atomics.
  std::vector<int> mismatches(8, 0);
  // The index is captured by value, because the loop goes on changing `t` while the threads
  // already run.
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int round = 0; round < 20; ++round)
        for (std::size_t i = 0; i < std::size(pairs); ++i)
          if (answer(pairs[i].first, pairs[i].second) != expected[i]) ++mismatches[t];
    });
  // Joining comes before the counts are read, and it is required anyway: destroying a thread that
  // is still joinable ends the program.
  for (std::thread& t : threads) t.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << t;
}

// A real propagation: orbit 0 without a covariance runs plain and keeps no
// chain, orbit 1 keeps one; orbit 1 still answers as orbit 1.
TEST(UncertaintyHandle, OrbitIndicesAreInputIndices) {
  const EphemerisData data(force_model_test::full_kernel(), force_model_test::gm_table(), {}, std::nullopt,
                           std::nullopt);
  const double t0 = force_model_test::mjd_of_day(force_model_test::kFirstDay + 30.0);
  // Both orbits come from this one recipe and differ only in `a`; the speed falls with its square
  // root, as it does for circular orbits.
  const auto state = [&](double a) {
    OrbitState s;
    s.epoch = Epoch{t0, TimeScale::TDB};
    s.origin = Origin::Sun;
    s.frame = Frame::ICRF;
    s.elements = {a, 0.0, 0.01, 0.0, 0.0172 / std::sqrt(a), 0.001};
    return s;
  };
  OrbitState with_cov = state(1.3);
  with_cov.covariance = spd(8, 1e-12);
  const std::vector<Epoch> epochs{Epoch{t0 + 5.0, TimeScale::TDB}, Epoch{t0 + 20.0, TimeScale::TDB}};
  PropagationConfig config;
  config.uncertainty_method = UncertaintyMethod{UncertaintyMethod::FirstOrder{}};
  // No STM is asked for on its own account, so the covariance is what makes an orbit need a chain,
  // and the plain orbit keeps none.
  config.compute_stm = false;
  config.force_model = ForceModelTier::Approximate;
  config.frame = Frame::ICRF;

  auto both = Orbits::create({"plain", "covariance"}, {state(1.1), with_cov});
  auto alone = Orbits::create({"covariance"}, {with_cov});
  ASSERT_TRUE(both && alone);
  const auto two = propagate(*both, epochs, data, config);
  // The same orbit propagated alone is the reference: there its chain index and its input index
  // are both 0.
  const auto one = propagate(*alone, epochs, data, config);
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_TRUE(one) << one.error().message();
  // One chain for two orbits is what the test depends on: chain 0 now belongs to input orbit 1, so
  // a handle that took chain positions for orbit indices would answer wrongly.
  ASSERT_EQ(two->sensitivity.size(), 1u);  // the plain orbit kept none

  const UncertaintyHandle h2(*two), h1(*one);
  ASSERT_EQ(h2.n_orbits(), 2u);
  EXPECT_EQ(h2.chain(0), nullptr);
  EXPECT_EQ(h2.n_epochs(0), 2u);
  for (std::size_t e = 0; e < 2; ++e) {
    EXPECT_EQ(outcome(h2, 0, e),
              "sensitivity chain has no initial covariance (propagation was f64-only or the input orbit had no "
              "covariance)");
    const auto got = UncertaintyHandle::covariance_at(*h2.locate_epoch(1, e));
    const auto want = UncertaintyHandle::covariance_at(*h1.locate_epoch(0, e));
    ASSERT_TRUE(got && want);
    // The whole result is compared exactly, so the plain orbit beside it may not change a single
    // bit.
    EXPECT_EQ(*got, *want) << e;
    // The states are stored orbit by orbit with two epochs each, so those of orbit 1 start at row
    // 2.
    EXPECT_EQ(h2.grid_epochs(1)[e], two->states.coordinates[2 + e].epoch.mjd);
  }
  EXPECT_EQ(outcome(h2, 0, 2), "out of range");
  EXPECT_EQ(outcome(h2, 1, 2), "out of range");
  EXPECT_EQ(outcome(h2, 2, 0), "out of range");
}

}  // namespace
