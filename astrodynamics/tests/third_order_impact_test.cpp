/*
 * Checks how third-order jets in six variables are unpacked into dense state tensors, and how fold
 * and cusp flags are derived for encounters. The tensor tests fill jets with random coefficients
 * and recompute each packed index independently. The bifurcation tests first pass hand-made 6x6
 * matrices to bifurcation_of, then start from close-approach events and follow them through to the
 * diagnostics and event records that are appended.
 */
#include "vornalis/events/impacts/third_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <random>
#include <vector>

namespace {

using namespace vornalis;
using J3 = tavik::Jet3<6>;

// Independent normal draws make the coefficients distinct in practice, so a swapped index shows up
// as a mismatch. With first_only, the indices above n_vars are zero, which leaves the value and
// the first partials. The caller's generator has a fixed seed, so a failure can be repeated.
CartesianState<J3> random_state(std::mt19937_64& rng, bool first_only) {
  std::normal_distribution<double> n;
  CartesianState<J3> s;
  s.epoch = Epoch{60000.5, TimeScale::TDB};
  s.origin = Origin::Sun;
  s.frame = Frame::EclipticJ2000;
  for (std::size_t i = 0; i < 6; ++i) {
    J3& x = i < 3 ? s.position[i] : s.velocity[i - 3];
    for (std::size_t c = 0; c < J3::n_coefficients; ++c)
      x.coeff[c] = (first_only && c > J3::n_vars) ? 0.0 : n(rng);
  }
  return s;
}

TEST(ThirdOrderTensors, FullSymmetricCopiesOfThePackedPartials) {
  std::mt19937_64 rng(4);
  const CartesianState<J3> s = random_state(rng, false);
  Matrix6 p0{};
  // Stepping by 7 walks the diagonal of a row-major 6x6 matrix, since i * 6 + i = i * 7.
  for (std::size_t i = 0; i < 6; ++i) p0[i * 7] = 1e-8 * static_cast<double>(i + 1);
  const ThirdOrderStateTensors t = extract_third_order_tensors(s, p0);
  EXPECT_EQ(t.state.epoch, s.epoch);
  EXPECT_EQ(t.state.origin, Origin::Sun);
  EXPECT_EQ(t.state.frame, Frame::EclipticJ2000);
  for (std::size_t i = 0; i < 6; ++i) {
    const J3& x = i < 3 ? s.position[i] : s.velocity[i - 3];
    EXPECT_EQ(i < 3 ? t.state.position[i] : t.state.velocity[i - 3], x.value());
    for (std::size_t j = 0; j < 6; ++j) {
      EXPECT_EQ(t.stm[i * 6 + j], x.gradient(j));
      for (std::size_t k = 0; k < 6; ++k) {
        // The Hessian is stored as a packed lower triangle, so the larger index must come first:
        // (2, 4) and (4, 2) both read 4 * 5 / 2 + 2 = 12.
        const std::size_t a = std::max(j, k), b = std::min(j, k);
        EXPECT_EQ(t.stt2[i * 36 + j * 6 + k], x.hessian_data()[a * (a + 1) / 2 + b]);
        for (std::size_t l = 0; l < 6; ++l) {
          std::array<std::size_t, 3> idx{j, k, l};
          std::sort(idx.begin(), idx.end(), std::greater<>());
          // Third partials are packed for descending indices, so all orderings of j, k, l share
          // one slot. For (1, 3, 2) the sorted triple is 3, 2, 1 and the slot is 10 + 3 + 1 = 14.
          const std::size_t packed = idx[0] * (idx[0] + 1) * (idx[0] + 2) / 6 + idx[1] * (idx[1] + 1) / 2 + idx[2];
          EXPECT_EQ(t.stt3[i * 216 + j * 36 + k * 6 + l], x.coeff[J3::third_offset + packed]);
        }
      }
    }
  }
  EXPECT_EQ(t.covariance, congruence_6x6(t.stm, p0));
}

TEST(ThirdOrderTensors, FirstPartialsOnlyGiveZeroTensors) {
  std::mt19937_64 rng(8);
  const ThirdOrderStateTensors t = extract_third_order_tensors(random_state(rng, true), Matrix6{});
  EXPECT_TRUE(std::all_of(t.stt2.begin(), t.stt2.end(), [](double x) { return x == 0.0; }));
  EXPECT_TRUE(std::all_of(t.stt3.begin(), t.stt3.end(), [](double x) { return x == 0.0; }));
}

// The fold and cusp table on diagonal initial-position blocks of H.
TEST(Bifurcation, FoldAndCuspTable) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    std::array<double, 3> diagonal;
    double ratio;
    bool fold;
    bool cusp;
  };
  // The ratio is the largest over the smallest eigenvalue magnitude, whatever the order on the
  // diagonal: 1, 2, 3 gives 3. The first two rows are both cusps, but their determinants are 1e4
  // and 1e-4, and only the second is a fold.
  const std::vector<Case> cases = {
      {{1e4, 1e3, 1e-3}, 1e7, false, true},
      // NOTE: the closed-form eigenvalues carry an absolute error of about
      // 1e-16 |lambda0|, so the smallest one here is known to 10% only.
      {{1e4, 1e-3, 1e-5}, 1e9, true, true},
      {{1.0, 2.0, 3.0}, 3.0, false, false},
      {{1e-20, 1e-20, 1e-31}, inf, true, true},  // |lambda2| below 1e-30
  };
  for (const Case& c : cases) {
    std::array<double, 36> h{};
    for (std::size_t i = 0; i < 3; ++i) h[i * 7] = c.diagonal[i];
    h[35] = 1e9;  // outside the position block: not read
    const BifurcationDiagnostic d = bifurcation_of(h, "o", Origin::Earth, 60000.0);
    // Infinity minus infinity is NaN, which EXPECT_NEAR would reject, so an infinite ratio is
    // compared exactly.
    if (std::isinf(c.ratio)) {
      EXPECT_EQ(d.condition_ratio, inf);
    } else {
      EXPECT_NEAR(d.condition_ratio, c.ratio, (c.ratio > 1e8 ? 0.2 : 1e-8) * c.ratio) << c.diagonal[0];
    }
    EXPECT_EQ(d.fold, c.fold) << c.diagonal[1];
    EXPECT_EQ(d.cusp, c.cusp) << c.diagonal[2];
  }
}

// Close approaches with jets whose position block gives the Hessians of the
// table: the events and their labels; d below 1e-30 gives no diagnostic.
TEST(Bifurcation, EventsAndDiagnostics) {
  using CA = typed_events::CloseApproach<J3>;
  const auto approach = [](double d) {
    CA ca;
    ca.body = "Earth";
    ca.body_origin = Origin::Earth;
    ca.t = 60010.0;
    ca.distance = d;
    ca.relative_position = {d, 0.0, 0.0};
    // Jets built from a plain number have zero derivatives, so the single second partial set below
    // is the only curvature in the event.
    for (std::size_t k = 0; k < 3; ++k) ca.nearer_state.position[k] = J3(ca.relative_position[k]);
    // r = (d + x^2 a / 2, y, z): H's position block is diag(a, 1/d, 1/d) with g = (0, 1, 0...) nulled.
    ca.nearer_state.position[0].hessian_data()[0] = 1e4;
    return ca;
  };
  std::vector<TypedEvent<J3>> events = {TypedEvent<J3>{approach(1e-4)}, TypedEvent<J3>{approach(1e-31)}};
  std::vector<BifurcationDiagnostic> diagnostics;
  std::vector<EventRecord> records;
  const std::array<double, 36> c{};
  // With the flag false nothing may be appended. The same vectors go into the second call, so its
  // counts of one also depend on this call leaving them empty.
  third_order_encounter_diagnostics<6>(events, std::nullopt, "orbit", std::string("obj"), c, false, diagnostics, records);
  EXPECT_TRUE(diagnostics.empty() && records.empty());
  third_order_encounter_diagnostics<6>(events, std::nullopt, "orbit", std::string("obj"), c, true, diagnostics, records);
  ASSERT_EQ(diagnostics.size(), 1u);
  // H = diag(1e4 * d / d, 0, 0) = diag(1e4, 0, 0): |lambda2| = 0, so cusp, and det 0, so fold.
  EXPECT_TRUE(diagnostics[0].fold && diagnostics[0].cusp);
  ASSERT_EQ(records.size(), 1u);
  const auto& b = std::get<event_records::Bifurcation>(records[0].value);
  EXPECT_EQ(b.bifurcation_label, "fold+cusp");
  EXPECT_EQ(b.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(b.epoch, (Epoch{60010.0, TimeScale::TDB}));
}

}  // namespace
