// Propagated orbits for the ephemeris-row tests, standing in for a propagation
// run: a Kepler orbit about the Sun evaluated with the library's two-body
// propagation (its first-order jets give the state-transition matrices), whose
// samples carry the Sun as their origin so that the row re-centres them on
// the barycentre with the kernels, as it does for a run integrated about the
// Sun; and straight-line motion for the light-time cases.
#pragma once

#include <array>
#include <cmath>
#include <optional>
#include <vector>

#include "vornalis/body_states/body_states.hpp"
#include "vornalis/ephemeris/ephemeris_row.hpp"
#include "vornalis/orbits/two_body.hpp"

namespace vornalis::test {

// The samples of a Kepler orbit about the Sun (heliocentric ecliptic state at
// t0) over [start, end].
struct KeplerSamples {
  std::array<double, 6> state{};
  double t0 = 0.0;
  double gm = 0.00029591220828411956;
  double start = 0.0;
  double end = 0.0;
};

inline std::optional<DenseState> dense_state_at(const KeplerSamples& k, double t) {
  if (!(t >= k.start && t <= k.end)) return std::nullopt;
  const auto pv = propagate_two_body_vectors<double>({k.state[0], k.state[1], k.state[2]},
                                                     {k.state[3], k.state[4], k.state[5]}, t - k.t0, k.gm);
  if (!pv) return std::nullopt;
  return DenseState{pv->position, pv->velocity, Origin::Sun};
}

class KeplerStandIn final : public PropagatedOrbit {
 public:
  KeplerStandIn(KeplerSamples samples, const SpkCollection& spk, bool keep_stm = true, bool keep_wide = true,
                std::vector<bool> second_order = {})
      : samples_(samples), spk_(spk), keep_stm_(keep_stm), keep_wide_(keep_wide),
        second_order_(std::move(second_order)) {}

  std::optional<PositionVelocity<double>> barycentric_ecliptic_state(double t) const override {
    return body_state_dense_or_spk(samples_, spk_, t);
  }
  TransitionMatrices transition_matrices(double t, bool with_stm) const override {
    TransitionMatrices out;
    if (!(with_stm && keep_stm_) && !keep_wide_) return out;
    const auto phi = transition(t);
    if (!phi) return out;
    if (with_stm && keep_stm_) out.stm = phi;
    if (keep_wide_) {
      Matrix6x9 w{};
      for (std::size_t i = 0; i < 6; ++i)
        for (std::size_t j = 0; j < 6; ++j) w[i * 9 + j] = (*phi)[i * 6 + j];
      out.stm_wide = w;
    }
    return out;
  }
  bool has_second_order(std::size_t index) const override {
    return index < second_order_.size() && second_order_[index];
  }

 private:
  std::optional<Matrix6> transition(double t) const {
    if (!(t >= samples_.start && t <= samples_.end)) return std::nullopt;
    using J = tavik::Jet1<6>;
    Vec3<J> r, v;
    for (std::size_t k = 0; k < 3; ++k) {
      r[k] = J::variable(samples_.state[k], k);
      v[k] = J::variable(samples_.state[k + 3], k + 3);
    }
    const auto pv = propagate_two_body_vectors<J>(r, v, J(t - samples_.t0), samples_.gm);
    if (!pv) return std::nullopt;
    Matrix6 phi{};
    for (std::size_t i = 0; i < 3; ++i)
      for (std::size_t j = 0; j < 6; ++j) {
        phi[i * 6 + j] = pv->position[i].gradient(j);
        phi[(i + 3) * 6 + j] = pv->velocity[i].gradient(j);
      }
    return phi;
  }

  KeplerSamples samples_;
  const SpkCollection& spk_;
  bool keep_stm_;
  bool keep_wide_;
  std::vector<bool> second_order_;
};

// Barycentric ecliptic motion along a straight line: p + v (t - t0) over
// [start, end]; no matrices.
class LinearMotion final : public PropagatedOrbit {
 public:
  LinearMotion(std::array<double, 3> p, std::array<double, 3> v, double t0, double start, double end)
      : p_(p), v_(v), t0_(t0), start_(start), end_(end) {}

  std::optional<PositionVelocity<double>> barycentric_ecliptic_state(double t) const override {
    if (!(t >= start_ && t <= end_)) return std::nullopt;
    PositionVelocity<double> s;
    for (std::size_t k = 0; k < 3; ++k) {
      s.position[k] = p_[k] + v_[k] * (t - t0_);
      s.velocity[k] = v_[k];
    }
    return s;
  }
  TransitionMatrices transition_matrices(double, bool) const override { return {}; }
  bool has_second_order(std::size_t) const override { return false; }

 private:
  std::array<double, 3> p_, v_;
  double t0_, start_, end_;
};

}  // namespace vornalis::test
