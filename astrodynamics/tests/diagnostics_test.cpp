// The diagnostics pass on recorded states with chosen state-transition
// matrices: identity, rotation, zero and scaled matrices, the stride over the
// whole list, the strict thresholds and the second-order index of a vanishing
// matrix.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "vornalis/propagation/diagnostics.hpp"

namespace {

using namespace vornalis;
using J1 = tavik::Jet1<6>;
using J2 = tavik::Jet2<6>;

template <class J>
IntegratorState<J> state_with(const tavik::Matrix<6>& phi, double t) {
  IntegratorState<J> s;
  s.t = t;
  for (std::size_t i = 0; i < 6; ++i) {
    J& x = i < 3 ? s.position[i] : s.velocity[i - 3];
    for (std::size_t j = 0; j < 6; ++j) x.gradient_data()[j] = phi[i * 6 + j];
  }
  return s;
}

tavik::Matrix<6> scaled_identity(double s) {
  tavik::Matrix<6> m{};
  for (std::size_t i = 0; i < 6; ++i) m[i * 7] = s;
  return m;
}

// A rotation by `angle` in the x-y and vx-vy planes: every singular value 1.
tavik::Matrix<6> rotation(double angle) {
  tavik::Matrix<6> m = scaled_identity(1.0);
  for (std::size_t b : {0u, 3u}) {
    m[b * 6 + b] = std::cos(angle);
    m[b * 6 + b + 1] = -std::sin(angle);
    m[(b + 1) * 6 + b] = std::sin(angle);
    m[(b + 1) * 6 + b + 1] = std::cos(angle);
  }
  return m;
}

DiagnosticsConfig all_on(std::uint64_t stride = 1) {
  DiagnosticsConfig d;
  d.sensitivity = d.lyapunov = d.nonlinearity = true;
  d.sample_stride = stride;
  return d;
}

TEST(Diagnostics, SpecialMatrices) {
  const double t0 = 60000.0;
  const std::vector<IntegratorState<J1>> states = {
      state_with<J1>(scaled_identity(1.0), t0 + 2.0), state_with<J1>(rotation(0.7), t0 + 4.0),
      state_with<J1>(tavik::Matrix<6>{}, t0 - 3.0), state_with<J1>(scaled_identity(3.0), t0 - 2.0)};
  const DiagnosticsPass pass = first_order_diagnostics<6>(states, all_on(), t0, "A", std::nullopt);
  ASSERT_EQ(pass.samples.size(), 4u);
  EXPECT_DOUBLE_EQ(*pass.samples[0].sensitivity, std::sqrt(6.0));
  EXPECT_EQ(*pass.samples[0].lyapunov, 0.0);  // sigma 1 after one step
  EXPECT_NEAR(*pass.samples[1].lyapunov, 0.0, 1e-15);
  EXPECT_EQ(*pass.samples[2].sensitivity, 0.0);
  EXPECT_EQ(*pass.samples[2].lyapunov, 0.0);  // no stretch: 0, present
  EXPECT_NEAR(*pass.samples[3].lyapunov, std::log(3.0) / 2.0, 1e-15);
  for (const DiagnosticSample& s : pass.samples) {
    EXPECT_FALSE(s.nonlinearity);  // never on first-order jets
    EXPECT_EQ(s.epoch.scale, TimeScale::TDB);
  }
  EXPECT_TRUE(pass.events.empty());
  EXPECT_EQ(stm_max_stretch(scaled_identity(-2.0)), 2.0);
}

TEST(Diagnostics, StrideOverTheWholeList) {
  std::vector<IntegratorState<J1>> states;
  for (int k = 0; k < 8; ++k) states.push_back(state_with<J1>(scaled_identity(1.0), 100.0 + k));
  for (const auto& [stride, expected] : std::vector<std::pair<std::uint64_t, std::vector<double>>>{
           {0, {100, 101, 102, 103, 104, 105, 106, 107}}, {1, {100, 101, 102, 103, 104, 105, 106, 107}},
           {3, {100, 103, 106}}, {9, {100}}}) {
    const DiagnosticsPass pass = first_order_diagnostics<6>(states, all_on(stride), 99.0, "A", std::nullopt);
    std::vector<double> epochs;
    for (const DiagnosticSample& s : pass.samples) epochs.push_back(s.epoch.mjd);
    EXPECT_EQ(epochs, expected) << stride;
  }
}

TEST(Diagnostics, ThresholdsAndSwitches) {
  const double t0 = 60000.0;
  const tavik::Matrix<6> phi = scaled_identity(2.0);  // S = 2 sqrt(6), L = ln 2 / D
  const std::vector<IntegratorState<J1>> states = {state_with<J1>(phi, t0 + 1.0), state_with<J1>(phi, t0 + 1e-15),
                                                   state_with<J1>(phi, t0 - 2.0)};
  DiagnosticsConfig d = all_on();
  d.sensitivity_threshold = 2.0 * std::sqrt(6.0);  // equal: no event
  d.lyapunov_threshold = std::log(2.0) / 1.5;     // exceeded at D = 1 only
  DiagnosticsPass pass = first_order_diagnostics<6>(states, d, t0, "A", std::string("obj"));
  ASSERT_EQ(pass.samples.size(), 3u);
  EXPECT_FALSE(pass.samples[1].lyapunov);  // |t - t0| = 1e-15 exactly is not above it
  EXPECT_TRUE(pass.samples[1].sensitivity);
  ASSERT_EQ(pass.events.size(), 1u);
  const auto& e = std::get<event_records::LyapunovExceeded>(pass.events[0].value);
  EXPECT_EQ(e.orbit_id, "A");
  EXPECT_EQ(e.object_id, std::optional<std::string>("obj"));
  EXPECT_EQ(e.epoch.mjd, t0 + 1.0);
  EXPECT_EQ(e.value, std::log(2.0));
  EXPECT_EQ(e.threshold, *d.lyapunov_threshold);

  // Below the threshold both fire, in the order sensitivity, Lyapunov.
  d.sensitivity_threshold = 1.0;
  pass = first_order_diagnostics<6>(states, d, t0, "A", std::nullopt);
  ASSERT_EQ(pass.events.size(), 4u);
  EXPECT_EQ(pass.events[0].kind(), EventKind::sensitivity_exceeded);
  EXPECT_EQ(pass.events[1].kind(), EventKind::lyapunov_exceeded);
  EXPECT_EQ(pass.events[2].kind(), EventKind::sensitivity_exceeded);
  EXPECT_EQ(pass.events[3].kind(), EventKind::sensitivity_exceeded);

  // A threshold without its switch: no value and no event.
  d.sensitivity = false;
  d.lyapunov = false;
  pass = first_order_diagnostics<6>(states, d, t0, "A", std::nullopt);
  EXPECT_TRUE(pass.events.empty());
  EXPECT_FALSE(pass.samples[0].sensitivity);
  EXPECT_FALSE(pass.samples[0].lyapunov);
}

TEST(Diagnostics, SecondOrderIndex) {
  const double t0 = 0.0;
  tavik::Matrix<6> p0 = scaled_identity(4.0);
  // Vanishing STM: the index is present and 0.
  std::vector<IntegratorState<J2>> states = {state_with<J2>(tavik::Matrix<6>{}, 1.0)};
  states[0].position[0].hessian_data()[0] = 5.0;
  DiagnosticsPass pass = second_order_diagnostics(states, all_on(), t0, p0, "A", std::nullopt);
  ASSERT_EQ(pass.samples.size(), 1u);
  EXPECT_EQ(*pass.samples[0].nonlinearity, 0.0);

  // Identity STM, one Hessian entry h at (0, 1) and (1, 0): |H P0|_F = 4 h sqrt(2).
  states = {state_with<J2>(scaled_identity(1.0), 1.0)};
  states[0].velocity[2].hessian_data()[1] = 0.5;  // packed (1, 0)
  DiagnosticsConfig d = all_on();
  d.nonlinearity_threshold = 0.5;
  pass = second_order_diagnostics(states, d, t0, p0, "A", std::nullopt);
  EXPECT_DOUBLE_EQ(*pass.samples[0].nonlinearity, 4.0 * 0.5 * std::sqrt(2.0) / std::sqrt(6.0));
  ASSERT_EQ(pass.events.size(), 1u);
  EXPECT_EQ(pass.events[0].kind(), EventKind::nonlinearity_exceeded);
}

}  // namespace
