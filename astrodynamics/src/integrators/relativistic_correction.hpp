// The one-body Einstein-Infeld-Hoffmann correction as the force evaluation
// forms it: its sources (the system's point masses read in place from the
// cache's slot, or a list), the central body's pull by the others once per
// epoch, the correction's value on every scalar and, for first-order jets, its
// closed-form Jacobians in the position and the velocity.
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <optional>

#include "core/vector_lanes.hpp"
#include "integrators/force_evaluation.hpp"
#include "integrators/point_mass_lanes.hpp"

namespace vornalis::force_evaluation {

// The sources of the relativistic term as the sums below read them: entry j's
// GM and barycentric position and velocity, entry 0 the central body.
struct ListSources {
  const RelativisticPointMasses& list;
  std::size_t size() const noexcept { return list.count; }
  double gm(std::size_t j) const noexcept { return list.entries[j].gm; }
  const std::array<double, 3>& position(std::size_t j) const noexcept { return list.entries[j].position; }
  const std::array<double, 3>& velocity(std::size_t j) const noexcept { return list.entries[j].velocity; }
};

// The system's point masses read in place from a cache slot: the entries the
// list of `relativistic_sources` would copy, in its order, without the copy.
struct SlotSources {
  const PointMass* masses;
  std::size_t count;
  const PerturberStateCache& cache;
  const PerturberStateCache::Slot& slot;
  std::size_t size() const noexcept { return count; }
  double gm(std::size_t j) const noexcept { return masses[j].gm; }
  const std::array<double, 3>& position(std::size_t j) const noexcept {
    return slot.position[masses[j].cache_column];
  }
  const std::array<double, 3>& velocity(std::size_t j) const { return cache.velocity(slot, masses[j].cache_column); }
};

// The system's point masses in place when `relativistic_sources` would list
// exactly them (every column within the cache), else none.
std::optional<SlotSources> checked_slot_sources(const Evaluation& e);

// `checked_slot_sources`, whose test the point-mass lanes passed when they
// were made: with lanes, the system's point masses.
[[gnu::always_inline]] inline std::optional<SlotSources> slot_sources(const Evaluation& e) {
  if (e.lanes.lanes > 0) return SlotSources{e.system.point_masses.data(), e.system.n_point_masses, e.cache, e.slot};
  return checked_slot_sources(e);
}

// The sources of the relativistic term at the evaluation's epoch: the system's
// point masses (the Sun first), or, when it lists none, the top-level
// perturbers with the Sun first, each with its total GM; with `apart_from`,
// only the entries farther than 1e-15 AU from that point (order kept). The
// correction reads the velocity of its central entry alone: only that one is
// filled, the others' stay zero.
RelativisticPointMasses relativistic_sources(const Evaluation& e, const std::array<double, 3>* apart_from = nullptr);

// The central body's pull by the others, computed once.
struct CentralPull {
  std::array<double, 3> a0{};
  double u0 = 0.0;
};

// The central body's acceleration by the others (`a0`) and their potential at
// it (`u0`), in list order.
template <class Sources>
CentralPull central_pull_of(const Sources& list) {
  CentralPull out;
  const std::array<double, 3>& q0 = list.position(0);
  for (std::size_t j = 1; j < list.size(); ++j) {
    const std::array<double, 3>& q = list.position(j);
    const std::array<double, 3> dq{q[0] - q0[0], q[1] - q0[1], q[2] - q0[2]};
    const double dist2 = dot(dq, dq);
    if (dist2 < kTiny) continue;
    const double dist = std::sqrt(dist2);
    const double gm = list.gm(j);
    const double f = gm / (dist * dist * dist);
    for (std::size_t k = 0; k < 3; ++k) out.a0[k] += f * dq[k];
    out.u0 += gm / dist;
  }
  return out;
}

// The central body's pull by the other point masses read in place, kept in
// the slot's memo: in vector lanes with the others' positions gathered for
// the evaluations' lanes (the sums in list order), or, when the lanes do not
// hold the list, one by one.
void central_pull_into(const Evaluation& e, const SlotSources& in_place);

// The slot's central pull, computed on its first use: the evaluations of one
// epoch read it from the memo.
[[gnu::always_inline]] inline CentralPull central_pull_once(const Evaluation& e, const SlotSources& in_place) {
  if (!e.memo.has_central_pull) central_pull_into(e, in_place);
  return CentralPull{e.memo.central_acceleration, e.memo.central_potential};
}

// The potential of a relativistic point-mass list at x: the central entry's
// term `central` (m0 / |x - q0|) plus the others' gm / |x - q_j| in order.
template <tavik::Scalar T, class Sources>
T potential(const V3<T>& x, const T& central, const Sources& list) {
  T u = central;
  for (std::size_t j = 1; j < list.size(); ++j) {
    const std::array<double, 3>& q = list.position(j);
    const V3<T> dx{x[0] - q[0], x[1] - q[1], x[2] - q[2]};
    const T dist2 = dot(dx, dx);
    if (tavik::value_of(dist2) < kTiny) continue;
    u += list.gm(j) / tavik::sqrt(dist2);
  }
  return u;
}

// The correction at plain x, xd with its 3 x 3 Jacobians in the position and
// in the velocity: the value by exactly the operations of a plain-number
// evaluation, the Jacobians in closed form.
struct RelativisticJacobian {
  std::array<double, 3> value;
  // d value_k / d x_m at [3 k + m], and d value_k / d xd_m; the tenth number
  // is room for the last row's fourth lane.
  std::array<double, 10> position;
  std::array<double, 10> velocity;
};

// The correction's value and Jacobians. With e_k the k-th axis, the value is
// g a0 + b w - a h, so its Jacobians are outer products plus a diagonal:
// d/dx = a0 (grad_x g)^T + w (grad_x b)^T - h (grad_x a)^T - a I and
// d/dxd = w (grad_xd b)^T - h (grad_xd a)^T + b I; the gradients are formed
// in axis lanes (four, the fourth repeating the third and never read), every
// lane by the operations of its axis alone. False, with `out` unwritten,
// where the correction is zero (the small body on the central body). With
// `lanes`, the point masses' lanes of the same sources at the same x, the
// other sources' terms of the potential and its gradient are read from there.
template <class Sources>
struct RelativisticJacobianKernel {
  // The lanes are the axes: the scalar path runs the baseline's vectors.
  static constexpr bool kScalarForm = false;
  template <class V>
  [[gnu::always_inline]] static bool run(const std::array<double, 3>& xv, const std::array<double, 3>& xdv,
                                         const Sources& list, const CentralPull& pull, const JacobianColumns* lanes,
                                         RelativisticJacobian& out) {
    const double m0 = list.gm(0);
    const std::array<double, 3>& q0 = list.position(0);
    const std::array<double, 3>& s0 = list.velocity(0);
    const std::array<double, 3> h{xv[0] - q0[0], xv[1] - q0[1], xv[2] - q0[2]};
    const double r2 = dot(h, h);
    if (r2 < kTiny) return false;
    const double r = std::sqrt(r2);
    const std::array<double, 3>& a0 = pull.a0;
    const double u0 = pull.u0;
    // The potential at the small body and its gradient, in the order of the
    // sources (the potential by the plain evaluation's operations).
    double u = m0 / r;
    const double central = -(m0 / (r2 * r));
    double du0 = central * h[0], du1 = central * h[1], du2 = central * h[2];
    if (lanes != nullptr) {
      const JacobianColumns& t = *lanes;
      for (std::size_t j = 0; j + 1 < list.size(); ++j) {
        u += t[kPotentialRow][j];
        du0 -= t[kPotentialGradientRow][j];
        du1 -= t[kPotentialGradientRow + 1][j];
        du2 -= t[kPotentialGradientRow + 2][j];
      }
    }
    for (std::size_t j = lanes != nullptr ? list.size() : 1; j < list.size(); ++j) {
      const std::array<double, 3>& q = list.position(j);
      const double dx0 = xv[0] - q[0], dx1 = xv[1] - q[1], dx2 = xv[2] - q[2];
      const double dist2 = dx0 * dx0 + dx1 * dx1 + dx2 * dx2;
      if (dist2 < kTiny) continue;
      const double dist = std::sqrt(dist2);
      const double gm = list.gm(j);
      u += gm / dist;
      const double gj = gm / (dist2 * dist);
      du0 -= gj * dx0;
      du1 -= gj * dx1;
      du2 -= gj * dx2;
    }

    const double v2 = dot(xdv, xdv);
    const double s2 = dot(s0, s0);
    const double vs = dot(xdv, s0);
    const double hs = dot(h, s0) / r;
    const double ha = dot(h, a0);
    const double f = m0 / (r2 * r) * kInverseLightSpeedSquared;
    const double bracket = v2 + 2.0 * s2 - 4.0 * vs - 4.0 * u - u0 - 1.5 * (hs * hs) - 0.5 * ha;
    const double a = f * bracket;
    const LaneQuad hl{h[0], h[1], h[2], h[2]}, sl{s0[0], s0[1], s0[2], s0[2]}, al{a0[0], a0[1], a0[2], a0[2]},
        vl{xdv[0], xdv[1], xdv[2], xdv[2]};
    const LaneQuad q = 4.0 * vl - 3.0 * sl;
    const double hq = h[0] * q[0] + h[1] * q[1] + h[2] * q[2];
    const double b = f * hq;
    const double g = kRelativityA0Factor * (m0 / r);
    const LaneQuad w = vl - sl;

    // Gradients of f, g, b and a in the position (x) and in the velocity (v).
    const LaneQuad df = -3.0 * f * hl / r2;
    const LaneQuad dhs = (sl - hs * hl / r) / r;
    const LaneQuad da_x = df * bracket + f * (-4.0 * LaneQuad{du0, du1, du2, du2} - 3.0 * hs * dhs - 0.5 * al);
    const LaneQuad db_x = df * hq + f * q;
    const LaneQuad dg_x = -g * hl / r2;
    const LaneQuad da_v = f * (2.0 * vl - 4.0 * sl);
    const LaneQuad db_v = 4.0 * f * hl;

    const LaneQuad value = g * al + b * w - a * hl;
    for (std::size_t k = 0; k < 3; ++k) out.value[k] = value[k];
    // Rows in order: each four-lane store runs one number into the next row,
    // which the next store writes.
    for (std::size_t k = 0; k < 3; ++k) {
      LaneQuad px = al[k] * dg_x + w[k] * db_x - hl[k] * da_x;
      LaneQuad pv = w[k] * db_v - hl[k] * da_v;
      px[k] -= a;
      pv[k] += b;
      store_lanes(out.position.data() + 3 * k, px);
      store_lanes(out.velocity.data() + 3 * k, pv);
    }
    return true;
  }
};

// NOTE: written into the caller's record, not returned in an optional: g++
// zero-fills an optional of this size before every call.
template <class Sources>
[[gnu::always_inline]] inline bool relativistic_jacobian(const std::array<double, 3>& xv,
                                                         const std::array<double, 3>& xdv, const Sources& list,
                                                         const CentralPull& pull, const JacobianColumns* lanes,
                                                         RelativisticJacobian& out) {
  return on_lane_path<RelativisticJacobianKernel<Sources>>(xv, xdv, list, pull, lanes, out);
}

// The correction on first-order jets: `relativistic_jacobian` carried to the
// run's variables by the chain rule. Cheaper than the correction on the run's
// jets, and its cost grows with the number of variables by 18 products per
// variable only.
template <tavik::Scalar T, class Sources>
V3<T> relativistic_correction_jet1(const V3<T>& x, const V3<T>& xd, const Sources& list, const CentralPull& pull) {
  RelativisticJacobian jacobians;
  if (!relativistic_jacobian({x[0].value(), x[1].value(), x[2].value()}, {xd[0].value(), xd[1].value(), xd[2].value()},
                             list, pull, nullptr, jacobians))
    return zero3<T>();
  const RelativisticJacobian* j = &jacobians;
  constexpr std::size_t n = static_cast<std::size_t>(tavik::jet_vars_v<T>);
  // NOTE: the jets are written whole at the end, from registers: jets
  // zeroed and then updated in place cost a block clear and loads waiting on
  // its stores.
  std::array<std::array<double, n + 1>, 3> coeff;
  for (std::size_t k = 0; k < 3; ++k) {
    coeff[k][0] = j->value[k];
    double* d = coeff[k].data() + 1;
    // From +0.0, as on a zeroed jet: a first term of -0.0 sums to +0.0.
    for (std::size_t i = 0; i < n; ++i) d[i] = 0.0;
    for (std::size_t m = 0; m < 3; ++m) {
      const double jx = j->position[3 * k + m];
      const double jv = j->velocity[3 * k + m];
      const double* dx = x[m].gradient_data();
      const double* dv = xd[m].gradient_data();
      for (std::size_t i = 0; i < n; ++i) d[i] += jx * dx[i] + jv * dv[i];
    }
  }
  V3<T> out;
  for (std::size_t k = 0; k < 3; ++k) out[k].coeff = coeff[k];
  return out;
}

// The small body's offset from the central body, h = x - q0, with R = |h|
// and the central body's m0 / R and m0 / R^3 as the correction takes them.
template <tavik::Scalar T>
struct CentralDistance {
  V3<T> h;
  T r;
  T potential;
  T cube;
};

// The correction about the central body at `central` among `list`, whose
// central body's pull by the others is `pull`; `with_others(u)` adds the other
// entries' potential at x to the central entry's u, in list order.
template <tavik::Scalar T, class Sources, class Others>
[[gnu::always_inline]] inline V3<T> relativistic_correction_about(const CentralDistance<T>& central, const V3<T>& xd, const Sources& list,
                                    const CentralPull& pull, const Others& with_others) {
  const std::array<double, 3>& s0 = list.velocity(0);
  const V3<T>& h = central.h;
  // The central body's acceleration by the others, and their potential at it.
  const std::array<double, 3>& a0 = pull.a0;
  const double u0 = pull.u0;
  // The potential of all bodies at the small body.
  const T u = with_others(central.potential);

  const T v2 = dot(xd, xd);
  const double s2 = dot(s0, s0);
  const T vs = dot(xd, s0);
  const T hs = dot(h, s0) / central.r;
  const T ha = dot(h, a0);
  const T f = central.cube * kInverseLightSpeedSquared;
  const T a = f * (v2 + 2.0 * s2 - 4.0 * vs - 4.0 * u - u0 - 1.5 * (hs * hs) - 0.5 * ha);
  const V3<T> q{4.0 * xd[0] - 3.0 * s0[0], 4.0 * xd[1] - 3.0 * s0[1], 4.0 * xd[2] - 3.0 * s0[2]};
  const T b = f * dot(h, q);
  const T g = kRelativityA0Factor * central.potential;
  V3<T> out;
  for (std::size_t k = 0; k < 3; ++k) out[k] = g * a0[k] + b * (xd[k] - s0[k]) - a * h[k];
  return out;
}

// The correction among `list` (not empty), as `relativistic_correction_about`
// with the central distance formed here.
template <tavik::Scalar T, class Sources, class Others>
V3<T> relativistic_correction_among(const V3<T>& x, const V3<T>& xd, const Sources& list, const CentralPull& pull,
                                    const Others& with_others) {
  const double m0 = list.gm(0);
  const std::array<double, 3>& q0 = list.position(0);
  const V3<T> h{x[0] - q0[0], x[1] - q0[1], x[2] - q0[2]};
  const T r2 = dot(h, h);
  if (tavik::value_of(r2) < kTiny) return zero3<T>();
  const T r = tavik::sqrt(r2);
  return relativistic_correction_about(CentralDistance<T>{h, r, T(m0 / r), T(m0 / (r2 * r))}, xd, list, pull,
                                       with_others);
}

template <tavik::Scalar T, class Sources>
V3<T> relativistic_correction_among(const V3<T>& x, const V3<T>& xd, const Sources& list, const CentralPull& pull) {
  if constexpr (tavik::jet_order_v<T> == 1) return relativistic_correction_jet1(x, xd, list, pull);
  return relativistic_correction_among(x, xd, list, pull, [&](const T& u) { return potential(x, u, list); });
}

// `correction(sources, pull)` among the sources of the relativistic term at the
// evaluation's slot, with their central body's pull by the others; `none`
// without sources. The system's point masses are read in place.
template <class Result, class Correction>
Result among_relativistic_sources(const Evaluation& e, Result none, const Correction& correction) {
  if (const std::optional<SlotSources> in_place = slot_sources(e))
    return correction(*in_place, central_pull_once(e, *in_place));
  const RelativisticPointMasses list = relativistic_sources(e);
  if (list.count == 0) return none;
  const ListSources sources{list};
  return correction(sources, central_pull_of(sources));
}

}  // namespace vornalis::force_evaluation
