// Integrator construction: settings of both methods, the method choice by
// scalar, configured steps, refused step settings, labels, the initial
// acceleration and the unpacking of second-order state partials.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

#include "mock_contexts.hpp"
#include "vornalis/integrators/integrator.hpp"

namespace {

using namespace vornalis;
using mock::vec;

IntegratorConfig config_with(std::uint32_t code, std::optional<double> dt_initial = std::nullopt,
                             std::optional<double> dt_min = std::nullopt) {
  IntegratorConfig c;
  c.integrator = code;
  c.dt_initial = dt_initial;
  c.dt_min = dt_min;
  c.epsilon = 1e-9;
  c.max_steps = 10000000;
  return c;
}

// A circular orbit at 1 AU.
const std::array<double, 3> kR = {1.0, 0.0, 0.0};
const std::array<double, 3> kV = {0.0, std::sqrt(mock::kSunGm), 0.0};

TEST(IntegratorCreate, Gr15SettingsAndInitialMemory) {
  auto made = Integrator<double>::create(config_with(0), kR, kV);
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->kind(), IntegratorKind::GR15);
  const Gr15<double>& g = std::get<Gr15<double>>(made->method);
  const InitialSteps steps = first_and_minimum_step(kR, kV);
  EXPECT_EQ(g.settings.dt_initial, steps.dt_init);
  EXPECT_EQ(g.settings.dt_min, 1e-6);
  EXPECT_EQ(g.settings.dt_max, 100.0);
  EXPECT_EQ(g.settings.epsilon, 1e-9);
  EXPECT_EQ(g.settings.max_steps, 10000000u);
  EXPECT_EQ(g.settings.pc_max_iterations, 12u);
  EXPECT_EQ(g.settings.pc_tolerance, 1e-12);
  EXPECT_EQ(g.settings.pi_alpha, 0.09999999999999999);
  EXPECT_EQ(g.settings.pi_beta, 0.05714285714285715);
  EXPECT_EQ(g.memory.h, steps.dt_init);
  EXPECT_EQ(g.memory.err_last, 1.0);
  EXPECT_EQ(g.memory.dt_last, 0.0);
  EXPECT_EQ(g.memory.force_evaluations, 0u);
  EXPECT_EQ(g.memory.pc_cap_hits, 0u);
  EXPECT_FALSE(g.memory.last_dense.has_value());
  EXPECT_TRUE(made->orbit_id.empty());
  EXPECT_FALSE(made->object_id.has_value());
  EXPECT_EQ(made->dt_initial(), steps.dt_init);
}

TEST(IntegratorCreate, Dop853SettingsAndInitialMemory) {
  auto made = Integrator<double>::create(config_with(1, 2.0, 1e-8), kR, kV);
  ASSERT_TRUE(made.has_value());
  ASSERT_EQ(made->kind(), IntegratorKind::DOP853);
  const Dop853<double>& d = std::get<Dop853<double>>(made->method);
  EXPECT_EQ(d.settings.initial_step, 2.0);
  EXPECT_EQ(d.settings.hmin, 1e-8);
  EXPECT_EQ(d.settings.max_steps, 10000000u);
  EXPECT_EQ(d.settings.rtol, 1e-9);
  EXPECT_EQ(d.settings.atol, 1e-14);
  EXPECT_EQ(d.settings.beta, 0.04);
  EXPECT_EQ(d.settings.safety, 0.9);
  EXPECT_EQ(d.settings.fac1, 0.333);
  EXPECT_EQ(d.settings.fac2, 6.0);
  EXPECT_FALSE(d.memory.last_dense.has_value());
  EXPECT_EQ(d.memory.facold, 0.0);
  EXPECT_EQ(d.memory.h_last, 0.0);
  EXPECT_EQ(made->dt_initial(), 2.0);
  // No largest step for DOP853: a minimum above 100 days is allowed.
  EXPECT_TRUE(Integrator<double>::create(config_with(1, 2.0, 150.0), kR, kV).has_value());
}

// Code 1 selects DOP853 except for first-order jets; every other code GR15.
TEST(IntegratorCreate, MethodByCodeAndScalar) {
  auto kind_of = [](auto tag, std::uint32_t code) {
    using T = decltype(tag);
    return Integrator<T>::create(config_with(code), vec<T>(1.0, 0.0, 0.0), vec<T>(0.0, 0.017, 0.0))->kind();
  };
  for (const std::uint32_t code : {0u, 2u, 7u, 255u, 256u}) {
    EXPECT_EQ(kind_of(0.0, code), IntegratorKind::GR15) << code;
    EXPECT_EQ(kind_of(tavik::Jet3<9>{}, code), IntegratorKind::GR15) << code;
  }
  EXPECT_EQ(kind_of(0.0, 1), IntegratorKind::DOP853);
  EXPECT_EQ(kind_of(tavik::Jet2<6>{}, 1), IntegratorKind::DOP853);
  EXPECT_EQ(kind_of(tavik::Jet2<9>{}, 1), IntegratorKind::DOP853);
  EXPECT_EQ(kind_of(tavik::Jet3<6>{}, 1), IntegratorKind::DOP853);
  EXPECT_EQ(kind_of(tavik::Jet1<6>{}, 1), IntegratorKind::GR15);
  EXPECT_EQ(kind_of(tavik::Jet1<9>{}, 1), IntegratorKind::GR15);
  EXPECT_EQ(kind_of(tavik::Jet1<12>{}, 1), IntegratorKind::GR15);
  EXPECT_EQ(kind_of(tavik::Jet1<15>{}, 1), IntegratorKind::GR15);
}

// Configured steps replace the drawn ones unclamped; jets use value parts.
TEST(IntegratorCreate, ConfiguredSteps) {
  auto made = Integrator<double>::create(config_with(0, 500.0, 0.0), kR, kV);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(std::get<Gr15<double>>(made->method).settings.dt_initial, 500.0);
  EXPECT_EQ(std::get<Gr15<double>>(made->method).settings.dt_min, 0.0);

  using J = tavik::Jet1<6>;
  std::array<J, 3> r;
  std::array<J, 3> v;
  for (std::size_t i = 0; i < 3; ++i) {
    r[i] = J::variable(kR[i], i);
    v[i] = J::variable(kV[i], 3 + i);
  }
  const InitialSteps plain = first_and_minimum_step(kR, kV);
  const InitialSteps jets = first_and_minimum_step(r, v);
  EXPECT_EQ(std::bit_cast<std::uint64_t>(plain.period), std::bit_cast<std::uint64_t>(jets.period));
  EXPECT_EQ(plain.dt_init, jets.dt_init);
}

// Settings under which no step of positive length is ever proposed, and a
// GR15 minimum step that is not a number or above its 100-day largest step,
// are refused at construction.
TEST(IntegratorCreate, RefusedStepSettings) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    std::uint32_t code;
    std::optional<double> dt_initial;
    std::optional<double> dt_min;
    std::optional<IntegratorError> expected;
  };
  using IE = IntegratorError;
  const Case cases[] = {
      {0, 0.0, 0.0, IE{IE::NoStepProgress{0.0, 0.0}}},
      {1, 0.0, 0.0, IE{IE::NoStepProgress{0.0, 0.0}}},
      {0, 0.0, -1e-9, IE{IE::NoStepProgress{0.0, -1e-9}}},
      {0, -0.0, 0.0, IE{IE::NoStepProgress{-0.0, 0.0}}},
      {0, 0.0, 1e-9, std::nullopt},   // a positive floor: zero first step, then the floor
      {0, 1e-3, 0.0, std::nullopt},   // a positive first step and no minimum
      {0, -2.0, 0.0, std::nullopt},   // used as a magnitude by the driver
      {0, std::nullopt, 0.0, std::nullopt},
      {0, 1.0, 150.0, IE{IE::MinStepOutOfRange{150.0, 100.0}}},
      {0, 1.0, 100.0, std::nullopt},
      {1, 1.0, 150.0, std::nullopt},
  };
  for (const Case& c : cases) {
    auto made = Integrator<double>::create(config_with(c.code, c.dt_initial, c.dt_min), kR, kV);
    if (c.expected) {
      ASSERT_FALSE(made.has_value());
      EXPECT_EQ(made.error(), *c.expected);
    } else {
      EXPECT_TRUE(made.has_value());
    }
  }
  auto made = Integrator<double>::create(config_with(0, 1.0, nan), kR, kV);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(std::get_if<IE::MinStepOutOfRange>(&made.error().value), nullptr);
  made = Integrator<double>::create(config_with(0, nan, nan), kR, kV);
  ASSERT_FALSE(made.has_value());
  EXPECT_NE(std::get_if<IE::NoStepProgress>(&made.error().value), nullptr);
}

TEST(IntegratorCreate, LabelsAreReplaced) {
  auto made = Integrator<double>::create(config_with(0), kR, kV);
  made->set_labels("first", std::string("a"));
  made->set_labels("second", std::nullopt);
  EXPECT_EQ(made->orbit_id, "second");
  EXPECT_FALSE(made->object_id.has_value());
  made->set_labels("third", std::string("433"));
  EXPECT_EQ(made->orbit_id, "third");
  EXPECT_EQ(made->object_id, "433");
}

TEST(InitialAcceleration, EpochInTdbAndTheForceThere) {
  mock::TwoBody<double> context;
  CartesianState<double> initial;
  initial.epoch = Epoch{60000.0, TimeScale::UTC};
  initial.position = kR;
  initial.velocity = kV;
  const IntegratorState<double> s = initial_acceleration(initial, context).value();
  EXPECT_EQ(s.t, mjd_tdb(initial.epoch));
  EXPECT_EQ(s.position, kR);
  EXPECT_EQ(s.acceleration, *context.acceleration(kR, kV, s.t));

  // A failed first evaluation is the run's failure, not a stop.
  mock::FailAfter<double> failing;
  const auto failed = initial_acceleration(initial, failing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(),
            "Force model error: SPK evaluation failed computing initial acceleration: ephemeris exhausted");
}

// Packed entry (j, k), j >= k, at j(j+1)/2 + k lands on both (j, k) and (k, j)
// of the component's matrix, unscaled; values and gradients are left out.
TEST(UnpackJet2State, SymmetricMatricesFromPackedTriangles) {
  CartesianState<tavik::Jet2<6>> state;
  for (std::size_t i = 0; i < 6; ++i) {
    tavik::Jet2<6>& jet = i < 3 ? state.position[i] : state.velocity[i - 3];
    jet.coeff[0] = 1e6;
    for (std::size_t g = 0; g < 6; ++g) jet.gradient_data()[g] = -1e6;
    for (std::size_t p = 0; p < 21; ++p) jet.hessian_data()[p] = double(100 * i + p);
  }
  const SecondOrderPartials out = unpack_jet2_state(state);
  for (std::size_t i = 0; i < 6; ++i) {
    for (std::size_t j = 0; j < 6; ++j) {
      for (std::size_t k = 0; k <= j; ++k) {
        EXPECT_EQ(out[i][j][k], double(100 * i + j * (j + 1) / 2 + k));
        EXPECT_EQ(out[i][k][j], out[i][j][k]);
      }
    }
  }
}

}  // namespace
