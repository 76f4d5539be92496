#include "vornalis/integrators/point_masses.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "eom_fixture.hpp"
#include "lane_paths.hpp"
#include "vornalis/integrators/non_gravitational.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace eom_test {
namespace {

constexpr double kEps = std::numeric_limits<double>::epsilon();

// The inputs that jets can carry as variables: position, velocity, A1..A3 and
// the two thrust corrections of the settings below.
using Params = std::array<double, 15>;

// The acceleration in scalar T at the parameters `p`; a jet seeds the first
// of them as its variables (state; then A1..A3 when the orbit has a
// non-gravitational model; then the corrections, three variables each).
template <tavik::Scalar T>
std::array<T, 3> evaluate(const PropagationContextBase& base, const Params& p, double mjd) {
  constexpr std::size_t n = static_cast<std::size_t>(tavik::jet_vars_v<T>);
  PropagationContext<T> ctx(base);
  PropagationSettings& s = ctx.settings;
  if (s.non_grav) {
    s.non_grav->a1 = p[6];
    s.non_grav->a2 = p[7];
    s.non_grav->a3 = p[8];
    if (n >= 9) s.non_grav_variables = std::array<std::size_t, 3>{6, 7, 8};
  }
  if (s.thrust) {
    s.thrust->correction_variables.clear();
    for (std::size_t c = 0; c < s.thrust->corrections.size() && c < 2; ++c) {
      s.thrust->corrections[c].delta_v = {p[9 + 3 * c], p[10 + 3 * c], p[11 + 3 * c]};
      if (n >= 12 + 3 * c) s.thrust->correction_variables.push_back({9 + 3 * c, 10 + 3 * c, 11 + 3 * c});
    }
  }
  std::array<T, 3> r, v;
  for (std::size_t k = 0; k < 3; ++k) {
    r[k] = tavik::variable<T>(p[k], k);
    v[k] = tavik::variable<T>(p[3 + k], 3 + k);
  }
  const auto a = ctx.acceleration(r, v, mjd);
  if (!a) throw std::runtime_error(a.error().message());
  return *a;
}

// One test situation: a system, an origin, orbit settings and the small
// body's barycentric state.
struct Situation {
  std::string name;
  std::shared_ptr<const DynamicalSystem> system;
  std::optional<Origin> origin;
  PropagationSettings settings;
  BodyState state;  // barycentric
  std::array<double, 3> a{};
  std::array<std::array<double, 3>, 2> corrections{};

  PropagationContextBase context() const {
    PropagationContextBase ctx(system, origin);
    ctx.settings = settings;
    return ctx;
  }
  Params params() {
    PropagationContextBase ctx = context();
    BodyState o{};
    if (origin) o = barycentric(ctx, *origin);
    Params p{};
    for (std::size_t k = 0; k < 3; ++k) {
      p[k] = state.position[k] - o.position[k];
      p[3 + k] = state.velocity[k] - o.velocity[k];
      p[6 + k] = a[k];
      p[9 + k] = corrections[0][k];
      p[12 + k] = corrections[1][k];
    }
    return p;
  }
};

NonGravModel comet_model(double dt) {
  NonGravModel m;
  m.kind = NonGravModel::Kind::GModel;
  m.alpha = 0.1112620426;
  m.r0 = 2.808;
  m.m = 2.15;
  m.n = 5.093;
  m.k = 4.6142;
  m.dt = dt;
  return m;
}

ThrustRecord thrust_record() {
  ThrustRecord t;
  ThrustArc rtn;
  rtn.direction = {ThrustDirection::Kind::Rtn, {0.4, -0.3}, {}};
  rtn.reference_body = Origin::Sun;
  rtn.start = kMjd - 3.0;
  rtn.end = kMjd + 2.0;
  rtn.thrust = 0.2;
  rtn.mass = 700.0;
  rtn.sharpness = 5.0;
  ThrustArc along = rtn;
  along.mass_model = {true, 3100.0};
  along.direction = {ThrustDirection::Kind::AlongVelocity, {}, {}};
  along.reference_body = Origin::Earth;
  along.start = kMjd - 0.5;
  along.end = kMjd + 0.25;
  along.thrust = 1.5;
  along.sharpness = 30.0;
  ThrustArc fixed = rtn;
  fixed.direction = {ThrustDirection::Kind::Fixed, {}, {0.2, -0.5, 0.9}};
  fixed.reference_body = Origin::SolarSystemBarycenter;
  t.arcs = {rtn, along, fixed};
  t.corrections = {{{0.0, 0.0, 0.0}, std::nullopt}, {{0.0, 0.0, 0.0}, std::nullopt}};
  return t;
}

class EquationsOfMotionTest : public EomTest {
 protected:
  // States near the Sun, near the Earth, in Jupiter's blend zone and inside
  // its Hill radius, about the barycentre, the Sun, the Earth and Jupiter,
  // with and without the orbit's own terms.
  std::vector<Situation> situations() {
    PropagationContextBase probe(tier2_);
    const BodyState sun = barycentric(probe, Origin::Sun);
    const BodyState earth = barycentric(probe, Origin::Earth);
    const BodyState jupiter = barycentric(probe, Origin::JupiterBarycenter);
    const double hill = find_perturber(*tier2_, Origin::JupiterBarycenter)->hill_radius;
    const std::vector<std::pair<std::string, BodyState>> states = {
        {"near the Sun", {plus(sun.position, {0.9, 0.4, -0.2}), plus(sun.velocity, {-0.005, 0.014, 0.002})}},
        {"near the Earth", {plus(earth.position, {3e-3, -1e-3, 5e-4}), plus(earth.velocity, {1e-3, 2e-3, -5e-4})}},
        {"Jupiter blend", {plus(jupiter.position, {1.2 * hill, 0.9 * hill, 0.0}),
                           plus(jupiter.velocity, {2e-3, -4e-3, 1e-3})}},
        {"inside Jupiter's Hill sphere",
         {plus(jupiter.position, {0.3 * hill, 0.0, -0.2 * hill}), plus(jupiter.velocity, {2e-3, 4e-3, 1e-3})}},
    };
    std::vector<Situation> out;
    for (const auto& system : {tier0_, tier2_, build(2, false)})
      for (const auto& origin : {std::optional<Origin>{}, std::optional<Origin>{Origin::Sun},
                                 std::optional<Origin>{Origin::Earth},
                                 std::optional<Origin>{Origin::JupiterBarycenter}})
        for (const auto& [name, state] : states) {
          Situation plain{name + (system == tier0_ ? " (tier 0" : " (tier 2") + (system->relativity ? "" : ", no relativity") +
                              ", origin " + (origin ? origin->debug_text() : "none") + ")",
                          system, origin, {}, state};
          out.push_back(plain);
          Situation orbit = plain;
          orbit.name += " with the orbit's terms";
          orbit.settings.non_grav = comet_model(30.0);
          orbit.settings.thrust = thrust_record();
          orbit.settings.excluded_perturbers = {Origin::SaturnBarycenter};
          orbit.a = {2e-8, -6e-9, 4e-10};
          orbit.corrections = {{{1e-5, -2e-5, 3e-6}, {-4e-6, 1e-6, 2e-5}}};
          out.push_back(orbit);
        }
    Situation radial{"radial law", tier2_, Origin::Sun, {}, states[0].second};
    radial.settings.non_grav = comet_model(-12.0);
    radial.settings.non_grav->kind = NonGravModel::Kind::RadialInverseSquare;
    radial.a = {0.03, 0.0, 0.0};
    out.push_back(radial);
    return out;
  }
};

template <tavik::Scalar T>
void expect_same_values(const char* type, const PropagationContextBase& ctx, const Params& p,
                        const std::array<double, 3>& plain, const std::string& name) {
  const std::array<T, 3> a = evaluate<T>(ctx, p, kMjd);
  for (std::size_t k = 0; k < 3; ++k)
    EXPECT_EQ(std::bit_cast<std::uint64_t>(a[k].value()), std::bit_cast<std::uint64_t>(plain[k]))
        << type << ", " << name << ", component " << k;
}

TEST_F(EquationsOfMotionTest, EveryJetGivesThePlainValueBitForBit) {
  for (Situation& s : situations()) {
    const PropagationContextBase ctx = s.context();
    const Params p = s.params();
    const std::array<double, 3> plain = evaluate<double>(ctx, p, kMjd);
    ASSERT_TRUE(std::isfinite(plain[0]) && std::isfinite(plain[1]) && std::isfinite(plain[2])) << s.name;
    expect_same_values<tavik::Jet1<6>>("Jet1<6>", ctx, p, plain, s.name);
    expect_same_values<tavik::Jet1<9>>("Jet1<9>", ctx, p, plain, s.name);
    expect_same_values<tavik::Jet1<12>>("Jet1<12>", ctx, p, plain, s.name);
    expect_same_values<tavik::Jet1<15>>("Jet1<15>", ctx, p, plain, s.name);
    expect_same_values<tavik::Jet2<6>>("Jet2<6>", ctx, p, plain, s.name);
    expect_same_values<tavik::Jet2<9>>("Jet2<9>", ctx, p, plain, s.name);
    expect_same_values<tavik::Jet3<6>>("Jet3<6>", ctx, p, plain, s.name);
    expect_same_values<tavik::Jet3<9>>("Jet3<9>", ctx, p, plain, s.name);
  }
}

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// The point masses in vector lanes, as the evaluation about the barycentre
// with every perturber reads them on a vector path (the central body's pull by
// the others once per epoch; each body's potential, direct pull and its
// Jacobian in lanes), give the bits of the one-by-one sums, which the scalar
// path runs: the plain value and the first-order jets' values and derivatives;
// with every direct pull excluded, the correction among the listed point
// masses. Off the bodies; on a planet, whose terms every sum drops; on the
// Sun, whose group (its J2 at zero distance) the lanes leave to its own sum;
// and two units in the last place from a planet, whose potential the
// relativistic term drops (a squared distance below 1e-30 AU^2) where its
// direct pull stays.
TEST_F(EquationsOfMotionTest, PointMassesInLanesGiveTheOneByOneBits) {
  const std::vector<lane_paths::LanePath> paths = lane_paths::all();
  if (paths.size() < 2) GTEST_SKIP() << "no vector path on this machine";
  for (const auto& system : {tier0_, tier2_}) {
    PropagationContextBase probe(system);
    RelativisticPointMasses list;
    for (std::size_t j = 0; j < system->n_point_masses; ++j) {
      const PointMass& m = system->point_masses[j];
      const auto p = std::find_if(system->perturbers.begin(), system->perturbers.end(),
                                  [&](const Perturber& q) { return q.cache_column == m.cache_column; });
      ASSERT_NE(p, system->perturbers.end());
      const BodyState b = barycentric(probe, p->body);
      list.entries[list.count++] = {m.gm, b.position, j == 0 ? b.velocity : std::array<double, 3>{}};
    }
    ASSERT_GE(list.count, 9u);
    const BodyState sun = barycentric(probe, Origin::Sun);
    const BodyState earth = barycentric(probe, Origin::Earth);
    const BodyState mars = barycentric(probe, Origin::MarsBarycenter);
    struct Case {
      std::string name;
      BodyState state;
      bool central = false;  // on the central body, where the correction is zero
    };
    const Case cases[] = {
        {"1 AU", {plus(sun.position, {0.8, 0.7, 0.05}), plus(sun.velocity, {-0.011, 0.012, 0.0007})}},
        {"2.9 AU", {plus(sun.position, {-1.9, 2.1, -0.3}), plus(sun.velocity, {-0.007, -0.006, 0.0004})}},
        {"near the Earth", {plus(earth.position, {3e-3, -1e-3, 5e-4}), plus(earth.velocity, {1e-3, 2e-3, -5e-4})}},
        {"on Mars", {mars.position, plus(mars.velocity, {1e-3, -2e-3, 4e-4})}},
        {"on the Sun", {sun.position, plus(sun.velocity, {2e-3, 1e-3, -3e-4})}, true},
        {"two units in the last place from Mars",
         {{std::nextafter(std::nextafter(mars.position[0], 4.0), 4.0), mars.position[1], mars.position[2]},
          plus(mars.velocity, {1e-3, -2e-3, 4e-4})}},
    };
    for (const Case& c : cases) {
      Params p{};
      for (std::size_t k = 0; k < 3; ++k) {
        p[k] = c.state.position[k];
        p[3 + k] = c.state.velocity[k];
      }
      struct Values {
        std::array<double, 3> plain;
        std::array<tavik::Jet1<6>, 3> jets;
      };
      // The context chooses its lanes when it is made: none on the scalar path.
      const auto on = [&](lane_paths::LanePath path, bool in_lanes) {
        const lane_paths::Forced forced(path);
        const PropagationContextBase ctx(system);
        EXPECT_EQ(ctx.point_mass_lanes().lanes > 0, in_lanes) << lane_paths::name(path);
        return Values{evaluate<double>(ctx, p, kMjd), evaluate<tavik::Jet1<6>>(ctx, p, kMjd)};
      };
      const Values one_by_one = on(lane_paths::LanePath::Scalar, false);
      for (std::size_t i = 1; i < paths.size(); ++i) {
        const std::string name =
            c.name + (system == tier0_ ? ", tier 0, " : ", tier 2, ") + lane_paths::name(paths[i]);
        const Values lanes = on(paths[i], true);
        for (std::size_t k = 0; k < 3; ++k) {
          ASSERT_TRUE(std::isfinite(lanes.plain[k])) << name;
          EXPECT_TRUE(same_bits(lanes.plain[k], one_by_one.plain[k])) << name << ", component " << k;
          for (std::size_t j = 0; j < 7; ++j)
            EXPECT_TRUE(same_bits(lanes.jets[k].coeff[j], one_by_one.jets[k].coeff[j]))
                << name << ", component " << k << ", " << j;
        }
      }

      PropagationContextBase without(system);
      for (const Perturber& q : system->perturbers) without.settings.excluded_perturbers.push_back(q.body);
      const std::array<double, 3> correction = evaluate<double>(without, p, kMjd);
      const auto listed = relativistic_correction(c.state.position, c.state.velocity, list);
      ASSERT_EQ(std::fabs(listed[0]) + std::fabs(listed[1]) + std::fabs(listed[2]) > 0.0, !c.central) << c.name;
      for (std::size_t k = 0; k < 3; ++k)
        EXPECT_TRUE(same_bits(correction[k], listed[k])) << c.name << ", correction component " << k;
    }
  }
}

// Every lane path gives the scalar path's bits in every situation: the plain
// value and every coefficient of first-order jets (the chain rule, the
// relativistic correction's and the zonal groups' Jacobians, the point
// masses), the perturbers' states read by the Chebyshev evaluators each path
// chooses.
TEST_F(EquationsOfMotionTest, EveryLanePathGivesTheScalarPathsBits) {
  struct Values {
    std::array<double, 3> plain;
    std::array<tavik::Jet1<6>, 3> j6;
    std::array<tavik::Jet1<9>, 3> j9;
  };
  const auto on = [](lane_paths::LanePath path, const Situation& s, const Params& p) {
    const lane_paths::Forced forced(path);
    const PropagationContextBase ctx = s.context();
    return Values{evaluate<double>(ctx, p, kMjd), evaluate<tavik::Jet1<6>>(ctx, p, kMjd),
                  evaluate<tavik::Jet1<9>>(ctx, p, kMjd)};
  };
  const std::vector<lane_paths::LanePath> paths = lane_paths::all();
  for (Situation& s : situations()) {
    const Params p = s.params();
    const Values scalar = on(lane_paths::LanePath::Scalar, s, p);
    for (std::size_t i = 1; i < paths.size(); ++i) {
      const Values got = on(paths[i], s, p);
      const std::string name = s.name + ", " + lane_paths::name(paths[i]);
      for (std::size_t k = 0; k < 3; ++k) {
        EXPECT_TRUE(same_bits(got.plain[k], scalar.plain[k])) << name << ", component " << k;
        for (std::size_t j = 0; j < 7; ++j)
          EXPECT_TRUE(same_bits(got.j6[k].coeff[j], scalar.j6[k].coeff[j])) << name << ", Jet1<6> " << k << ", " << j;
        for (std::size_t j = 0; j < 10; ++j)
          EXPECT_TRUE(same_bits(got.j9[k].coeff[j], scalar.j9[k].coeff[j])) << name << ", Jet1<9> " << k << ", " << j;
      }
    }
  }
}

// The relativistic correction on first-order jets (closed-form Jacobian, then
// the chain rule) against second-order jets, which take the generic jet
// arithmetic: equal first derivatives up to rounding, and the plain value bit
// for bit. The position and velocity depend on all nine variables, so the
// chain rule is exercised beyond a state-only seed; one case puts a
// non-central body on the small body, whose term both must drop.
TEST(RelativisticCorrectionTest, FirstOrderJetsMatchTheGenericJetsAndThePlainValue) {
  RelativisticPointMasses list;
  const auto add = [&](double gm, std::array<double, 3> q, std::array<double, 3> s) {
    list.entries[list.count++] = {gm, q, s};
  };
  add(2.9591220828411956e-4, {-4e-3, 6e-3, 1e-4}, {-7e-6, -3e-6, 2e-7});  // Sun
  add(2.8253458420837782e-7, {4.1, -2.9, -0.08}, {4.3e-3, 6.5e-3, -1.2e-4});  // Jupiter
  add(8.887692445125634e-10, {0.35, 0.92, -2e-5}, {-1.63e-2, 6.1e-3, 3e-7});  // Earth
  add(1.0931894624024351e-11, {0.3525, 0.9215, 1e-4}, {-1.68e-2, 6.6e-3, 1.2e-5});  // Moon
  struct Case {
    const char* name;
    std::array<double, 3> x, xd;
  };
  const Case cases[] = {
      {"1 AU", {0.8, 0.7, 0.05}, {-0.011, 0.012, 0.0007}},
      {"near the Earth", {0.3502, 0.9203, 1e-4}, {-0.0158, 0.0067, 2e-4}},
      {"on the Jupiter entry", {4.1, -2.9, -0.08}, {0.004, 0.006, 0.0}},
  };
  using J1 = tavik::Jet1<9>;
  using J2 = tavik::Jet2<9>;
  for (const Case& c : cases) {
    std::array<J1, 3> x1, xd1;
    std::array<J2, 3> x2, xd2;
    for (std::size_t k = 0; k < 3; ++k) {
      x1[k] = J1(c.x[k]);
      xd1[k] = J1(c.xd[k]);
      x2[k] = J2(c.x[k]);
      xd2[k] = J2(c.xd[k]);
      for (std::size_t i = 0; i < 9; ++i) {
        // Made-up sensitivities of mixed signs and scales.
        const double kd = static_cast<double>(k), id = static_cast<double>(i);
        const double dx = std::sin(1.0 + 3.0 * kd + 0.7 * id), dv = 1e-2 * std::cos(2.0 + kd + 1.3 * id);
        x1[k].gradient_data()[i] = dx;
        xd1[k].gradient_data()[i] = dv;
        x2[k].gradient_data()[i] = dx;
        xd2[k].gradient_data()[i] = dv;
      }
    }
    const auto plain = relativistic_correction(c.x, c.xd, list);
    const auto a1 = relativistic_correction(x1, xd1, list);
    const auto a2 = relativistic_correction(x2, xd2, list);
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a1[k].value()), std::bit_cast<std::uint64_t>(plain[k])) << c.name;
      EXPECT_EQ(std::bit_cast<std::uint64_t>(a2[k].value()), std::bit_cast<std::uint64_t>(plain[k])) << c.name;
      double scale = 0.0;
      for (std::size_t i = 0; i < 9; ++i) scale = std::max(scale, std::fabs(a2[k].gradient(i)));
      ASSERT_GT(scale, 0.0) << c.name;
      // Rounding only: the two sum the same terms in different orders.
      for (std::size_t i = 0; i < 9; ++i)
        EXPECT_NEAR(a1[k].gradient(i), a2[k].gradient(i), 1e-13 * scale) << c.name << ", entry " << k << ", " << i;
    }
  }
}

// Step sizes of the central differences: 1e-4 of the distance to the nearest
// body for positions, of the smallest speed relative to a body (or to the
// origin) for velocities, the scales on which the terms change; A1..A3 and the
// corrections enter linearly, so a large step only keeps rounding away.
Params steps(Situation& s, const Params& p) {
  PropagationContextBase ctx = s.context();
  double nearest = std::numeric_limits<double>::infinity();
  double slowest = norm({p[3], p[4], p[5]});
  const auto look_at = [&](const Origin& body) {
    const BodyState b = barycentric(ctx, body);
    nearest = std::min(nearest, norm(minus(s.state.position, b.position)));
    slowest = std::min(slowest, norm(minus(s.state.velocity, b.velocity)));
  };
  for (const Perturber& body : s.system->perturbers) {
    look_at(body.body);
    for (const Perturber& sat : body.satellites) look_at(sat.body);
  }
  Params h{};
  for (std::size_t j = 0; j < 3; ++j) {
    h[j] = 1e-4 * nearest;
    h[3 + j] = 1e-4 * slowest;
  }
  for (std::size_t j = 6; j < 15; ++j) h[j] = 1e-3;
  return h;
}

// Checks derivative columns of order k + 1 (from `exact`) against central
// differences of order-k quantities (from `lower`), for variables 0..n-1.
// Tolerance: four times Richardson's estimate of the truncation error (the
// difference of the steps h and 2h over 3) plus the rounding of the lower
// quantities divided by the step. So that the comparison means something, the
// largest tolerance must stay below 1e-6 of the largest derivative.
void expect_central_differences(const std::string& what, std::size_t n, const Params& p, const Params& h,
                                const std::function<std::vector<double>(const Params&)>& lower,
                                const std::function<std::vector<double>(std::size_t)>& exact) {
  double value_scale = 0.0;
  for (const double f : lower(p)) value_scale = std::max(value_scale, std::fabs(f));
  double largest_tol = 0.0, largest_derivative = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    const auto difference = [&](double step) {
      Params up = p, down = p;
      up[j] += step;
      down[j] -= step;
      const std::vector<double> fu = lower(up), fd = lower(down);
      std::vector<double> d(fu.size());
      for (std::size_t i = 0; i < d.size(); ++i) d[i] = (fu[i] - fd[i]) / (2.0 * step);
      return d;
    };
    const std::vector<double> d1 = difference(h[j]);
    const std::vector<double> d2 = difference(2.0 * h[j]);
    const std::vector<double> want = exact(j);
    for (std::size_t i = 0; i < want.size(); ++i) {
      const double tol = 4.0 * std::fabs(d1[i] - d2[i]) / 3.0 + 64.0 * kEps * value_scale / h[j];
      EXPECT_NEAR(want[i], d1[i], tol) << what << ": variable " << j << ", entry " << i;
      largest_tol = std::max(largest_tol, tol);
      largest_derivative = std::max(largest_derivative, std::fabs(want[i]));
    }
  }
  EXPECT_LE(largest_tol, 1e-6 * largest_derivative) << what;
}

TEST_F(EquationsOfMotionTest, DerivativesAreCentralDifferencesOfTheLowerOrder) {
  std::vector<Situation> all = situations();
  for (Situation& s : all) {
    const PropagationContextBase ctx = s.context();
    const Params p = s.params();
    const Params h = steps(s, p);
    // First order in all fifteen variables against the plain evaluation.
    expect_central_differences(
        s.name + ", first order", 15, p, h,
        [&](const Params& q) {
          const auto a = evaluate<double>(ctx, q, kMjd);
          return std::vector<double>(a.begin(), a.end());
        },
        [&](std::size_t j) {
          const auto a = evaluate<tavik::Jet1<15>>(ctx, p, kMjd);
          return std::vector<double>{a[0].gradient(j), a[1].gradient(j), a[2].gradient(j)};
        });
    // Second order in nine variables against first-order jets.
    const auto gradients = [&](const Params& q) {
      const auto a = evaluate<tavik::Jet1<9>>(ctx, q, kMjd);
      std::vector<double> g;
      for (const auto& c : a)
        for (std::size_t i = 0; i < 9; ++i) g.push_back(c.gradient(i));
      return g;
    };
    const auto hessian2 = evaluate<tavik::Jet2<9>>(ctx, p, kMjd);
    expect_central_differences(s.name + ", second order", 9, p, h, gradients, [&](std::size_t j) {
      std::vector<double> col;
      for (const auto& c : hessian2)
        for (std::size_t i = 0; i < 9; ++i) col.push_back(c.hessian(i, j));
      return col;
    });
    // Third order in nine variables against second-order jets.
    const auto hessians = [&](const Params& q) {
      const auto a = evaluate<tavik::Jet2<9>>(ctx, q, kMjd);
      std::vector<double> hs;
      for (const auto& c : a)
        for (std::size_t i = 0; i < 9; ++i)
          for (std::size_t k = 0; k <= i; ++k) hs.push_back(c.hessian(i, k));
      return hs;
    };
    const auto third = evaluate<tavik::Jet3<9>>(ctx, p, kMjd);
    expect_central_differences(s.name + ", third order", 9, p, h, hessians, [&](std::size_t j) {
      std::vector<double> col;
      for (const auto& c : third)
        for (std::size_t i = 0; i < 9; ++i)
          for (std::size_t k = 0; k <= i; ++k) col.push_back(c.third(i, k, j));
      return col;
    });
  }
}

}  // namespace
}  // namespace eom_test
