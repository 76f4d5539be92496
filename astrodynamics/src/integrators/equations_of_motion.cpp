// The force sum: the perturbers' gravity (point masses, attached fields and
// groups with satellites, blended about their Hill radii; with the indirect
// terms about a perturber origin), the relativistic correction
// (relativistic_correction.cpp) and the orbit's own terms, on every scalar;
// first-order jets take the gravity at the position's value with its 3 x 3
// Jacobian, carried to the run's variables once.
#include "vornalis/integrators/propagation_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <expected>
#include <optional>
#include <type_traits>

#include "core/chain_rule.hpp"
#include "dynamics/forces/gravity/zonal_terms.hpp"
#include "integrators/force_evaluation.hpp"
#include "integrators/point_mass_lanes.hpp"
#include "integrators/relativistic_correction.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/non_gravitational.hpp"

namespace vornalis {
namespace force_evaluation {
namespace {

// -gm d / |d|^3, or zero when |d| is below 1e-30 AU. Inline: on jets, a
// call stalls on loading the position's derivatives that the caller has just
// stored.
template <tavik::Scalar T>
[[gnu::always_inline]] inline V3<T> point_mass(double gm, const V3<T>& d) {
  if constexpr (std::is_same_v<T, tavik::Jet1<3>>) {
    // On jets in the position: the values by the plain operations, the
    // derivatives by the closed-form Jacobian f (3 d d^T / |d|^2 - I),
    // f = gm / |d|^3, applied to the derivatives D of d as
    // (3 f / |d|^2) d (d^T D) - f D, which takes half the products.
    const double x = d[0].value(), y = d[1].value(), z = d[2].value();
    const double n2 = x * x + y * y + z * z;
    const double n = std::sqrt(n2);
    if (n < kTiny) return zero3<T>();
    const double f = gm / (n2 * n);
    const std::array<double, 3> v{x, y, z};
    const double g = 3.0 * f / n2;
    std::array<double, 3> vd;
    for (std::size_t j = 0; j < 3; ++j)
      vd[j] = v[0] * d[0].coeff[1 + j] + v[1] * d[1].coeff[1 + j] + v[2] * d[2].coeff[1 + j];
    V3<T> out;
    for (std::size_t k = 0; k < 3; ++k) {
      out[k].coeff[0] = -(f * v[k]);
      const double gv = g * v[k];
      for (std::size_t j = 0; j < 3; ++j) out[k].coeff[1 + j] = gv * vd[j] - f * d[k].coeff[1 + j];
    }
    return out;
  }
  const T n2 = dot(d, d);
  const T n = tavik::sqrt(n2);
  if (tavik::value_of(n) < kTiny) return zero3<T>();
  const T f = gm / (n2 * n);
  return {-(f * d[0]), -(f * d[1]), -(f * d[2])};
}

bool is_excluded(const PropagationSettings& settings, const Origin& body) noexcept {
  return std::find(settings.excluded_perturbers.begin(), settings.excluded_perturbers.end(), body) !=
         settings.excluded_perturbers.end();
}

// The body-fixed rotation of the perturber's attached field at the epoch,
// computed once per slot; null when the perturber's harmonic sum reads none or
// the slot keeps no more rotations (the harmonic sum then computes its own,
// and reports a failing one).
const Rotation3* slot_rotation(const Evaluation& e, const Perturber& p) {
  if (!p.attachment || !harmonics_read_rotation(*p.attachment)) return nullptr;
  PerturberStateCache::Derived& memo = e.memo;
  for (std::size_t i = 0; i < memo.n_rotations; ++i)
    if (memo.rotation_column[i] == p.cache_column) return &memo.rotation[i];
  if (memo.n_rotations == memo.rotation.size()) return nullptr;
  const auto rotation = body_fixed_rotation(*p.attachment, e.epoch_mjd_tdb);
  if (!rotation) return nullptr;
  memo.rotation_column[memo.n_rotations] = p.cache_column;
  memo.rotation[memo.n_rotations] = *rotation;
  return &memo.rotation[memo.n_rotations++];
}

// The harmonic group acceleration of perturber `p` (its field and satellites)
// on the small body at `r` relative to the origin.
template <tavik::Scalar T>
V3<T> group_acceleration(const Evaluation& e, const Perturber& p, const V3<T>& r) {
  return harmonic_acceleration(p, e.slot.position, r, e.o, e.epoch_mjd_tdb, slot_rotation(e, p));
}

// The gravity of perturber `p` on the small body at `r`: its harmonic group
// acceleration near it, the point mass `gm` at barycentric `centre` far from
// it, blended between one and three Hill radii.
template <tavik::Scalar T>
V3<T> blended_gravity(const Evaluation& e, const Perturber& p, const V3<T>& r, const std::array<double, 3>& centre,
                      double gm) {
  const std::array<double, 3>& o = e.o;
  const V3<T> d{r[0] - (centre[0] - o[0]), r[1] - (centre[1] - o[1]), r[2] - (centre[2] - o[2])};
  // The choice needs the distance's value alone, by the operations of its
  // value part; on jets the whole distance is formed only for the blend.
  const std::array<double, 3> dv{tavik::value_of(d[0]), tavik::value_of(d[1]), tavik::value_of(d[2])};
  const double distance = std::sqrt(dot(dv, dv));
  const double h = p.hill_radius;
  if (h > distance) return group_acceleration(e, p, r);
  if (distance > 3.0 * h) return point_mass(gm, d);
  const T n = tavik::sqrt(dot(d, d));
  return blend_harmonic_point_mass(group_acceleration(e, p, r), point_mass(gm, d), n, h);
}

// The direct gravity of one top-level perturber (with its satellites).
template <tavik::Scalar T>
V3<T> perturber_gravity(const Evaluation& e, const Perturber& p, const V3<T>& r) {
  const std::array<double, 3>& o = e.o;
  const std::array<double, 3>& pp = e.slot.position[p.cache_column];
  const double gm_total = total_gm(p);
  if (p.satellites.empty()) {
    if (!p.attachment) {
      const V3<T> d{r[0] - (pp[0] - o[0]), r[1] - (pp[1] - o[1]), r[2] - (pp[2] - o[2])};
      return point_mass(gm_total, d);
    }
    if (std::isinf(p.hill_radius)) return group_acceleration(e, p, r);
    return blended_gravity(e, p, r, pp, gm_total);
  }
  if (is_harmonic_everywhere(p)) return group_acceleration(e, p, r);
  // Small satellites: far away the system acts as one mass at its barycentre.
  std::array<double, 3> b;
  for (std::size_t k = 0; k < 3; ++k) {
    double m = p.gm * pp[k];
    for (const Perturber& s : p.satellites) m += s.gm * e.slot.position[s.cache_column][k];
    b[k] = m / gm_total;
  }
  return blended_gravity(e, p, r, b, gm_total);
}

// Gravity at a plain position with its Jacobian in that position: all that
// first-order jets need of it, since it depends on the position alone. The
// lone point masses' Jacobians f (3 d d^T / |d|^2 - I) are kept as the sum of
// the symmetric g d d^T, g = 3 f / |d|^2, by its upper triangle (xx, xy, xz,
// yy, yz, zz) and the sum of the f apart: nine products and seven sums a point
// mass where the full matrix takes twelve and eighteen.
struct GravityJacobian {
  V3<double> value;
  std::array<double, 6> outer{};
  double diagonal = 0.0;
  std::array<double, 9> groups{};  // the other perturbers', d value_k / d r_j at [3 k + j]

  std::array<double, 9> jacobian() const noexcept {
    std::array<double, 9> j;
    static constexpr std::array<std::size_t, 9> triangle{0, 1, 2, 1, 3, 4, 2, 4, 5};
    for (std::size_t i = 0; i < 9; ++i) j[i] = groups[i] + outer[triangle[i]];
    for (std::size_t k = 0; k < 3; ++k) j[4 * k] -= diagonal;
    return j;
  }
};

template <tavik::Scalar T>
V3<T>& values_of(V3<T>& acc) noexcept {
  return acc;
}
V3<double>& values_of(GravityJacobian& acc) noexcept { return acc.value; }

// Adds -gm d / |d|^3 (by the operations of `point_mass`) and its Jacobian
// f (3 d d^T / |d|^2 - I), f = gm / |d|^3; nothing below 1e-30 AU.
[[gnu::always_inline]] inline void add_point_mass(GravityJacobian& acc, double gm, const std::array<double, 3>& d) {
  const double n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
  const double n = std::sqrt(n2);
  if (n < kTiny) return;
  const double f = gm / (n2 * n);
  const double g = 3.0 * f / n2;
  for (std::size_t k = 0; k < 3; ++k) acc.value[k] += -(f * d[k]);
  const std::array<double, 3> gd{g * d[0], g * d[1], g * d[2]};
  acc.outer[0] += gd[0] * d[0];
  acc.outer[1] += gd[0] * d[1];
  acc.outer[2] += gd[0] * d[2];
  acc.outer[3] += gd[1] * d[1];
  acc.outer[4] += gd[1] * d[2];
  acc.outer[5] += gd[2] * d[2];
  acc.diagonal += f;
}

template <tavik::Scalar T>
void add_perturber_gravity(const Evaluation& e, const Perturber& p, const V3<T>& r, V3<T>& acc) {
  add_to(acc, perturber_gravity(e, p, r));
}

// The gravity of a perturber with a field or satellites, and its Jacobian:
// harmonic groups of zonal fields to degree 4 in closed form, the rest (the
// blend near a planet, other fields) on jets in the three position components.
struct GroupGravity {
  std::array<double, 3> value;
  std::array<double, 9> jacobian;
};

GroupGravity group_gravity(const Evaluation& e, const Perturber& p, const V3<double>& r) {
  GroupGravity out;
  if (is_harmonic_everywhere(p) &&
      harmonic_acceleration_with_jacobian(p, e.slot.position, r, e.o, e.epoch_mjd_tdb, slot_rotation(e, p), out.value,
                                          out.jacobian))
    return out;
  using P = tavik::Jet1<3>;
  V3<P> rp;
  for (std::size_t k = 0; k < 3; ++k) rp[k].coeff = {r[k], k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
  const V3<P> term = perturber_gravity(e, p, rp);
  for (std::size_t k = 0; k < 3; ++k) {
    out.value[k] = term[k].value();
    for (std::size_t j = 0; j < 3; ++j) out.jacobian[3 * k + j] = term[k].coeff[1 + j];
  }
  return out;
}

// A perturber's gravity and its Jacobian added to `acc`; a lone point mass in
// place.
[[gnu::always_inline]] inline void add_perturber_gravity(const Evaluation& e, const Perturber& p, const V3<double>& r,
                                                         GravityJacobian& acc) {
  if (is_lone_point_mass(p)) {
    const std::array<double, 3>& o = e.o;
    const std::array<double, 3>& pp = e.slot.position[p.cache_column];
    add_point_mass(acc, total_gm(p), {r[0] - (pp[0] - o[0]), r[1] - (pp[1] - o[1]), r[2] - (pp[2] - o[2])});
    return;
  }
  const GroupGravity term = group_gravity(e, p, r);
  for (std::size_t k = 0; k < 3; ++k) acc.value[k] += term.value[k];
  for (std::size_t i = 0; i < 9; ++i) acc.groups[i] += term.jacobian[i];
}

// Adds every perturber's direct gravity on the small body at `r` and, about
// a perturber origin, every body's pull on that origin (plain numbers), in
// the order of the perturbers: to a sum of the run's scalars, or to a plain
// value with its Jacobian.
// NOTE: inline, so that the caller's sum, which the perturbers' positions
// cannot alias, stays in registers across the perturbers.
template <class Position, class Sum>
[[gnu::always_inline]] inline void add_gravity(const Evaluation& e, const Position& r, Sum& acc) {
  const std::array<double, 3>& o = e.o;
  // Most runs exclude no perturber: one test of the list spares a search per
  // perturber on every evaluation.
  const bool any_excluded = !e.settings.excluded_perturbers.empty();
  for (const Perturber& p : e.system.perturbers) {
    if (any_excluded && is_excluded(e.settings, p.body)) continue;
    add_perturber_gravity(e, p, r, acc);
    if (e.origin == nullptr) continue;
    // NOTE: the indirect term is the acceleration of the origin body itself:
    // every body of the group pulls it once, at its own position and with its
    // own GM (the Earth and the Moon separately when integrating about the
    // Sun), and the origin does not pull itself.
    const auto pull_on_origin = [&](double gm, const std::array<double, 3>& at) {
      const std::array<double, 3> d{at[0] - o[0], at[1] - o[1], at[2] - o[2]};
      const double n2 = dot(d, d);
      const double n = std::sqrt(n2);
      if (n < kTiny) return;
      const double f = gm / (n2 * n);
      for (std::size_t k = 0; k < 3; ++k) values_of(acc)[k] -= f * d[k];
    };
    if (&p != e.origin) pull_on_origin(p.gm, e.slot.position[p.cache_column]);
    for (const Perturber& s : p.satellites)
      if (s.cache_column < kMaxCacheColumns) pull_on_origin(s.gm, e.slot.position[s.cache_column]);
  }
}

// `add_gravity` on a value with its Jacobian about the barycentre with every
// perturber, the lone point masses from their lanes' `terms` at r (the system
// has no lone point mass outside them): every sum takes its terms in the
// perturbers' order.
void add_gravity_in_lanes(const Evaluation& e, const V3<double>& r, JacobianColumns& terms, GravityJacobian& acc) {
  const PointMassLanes& lanes = e.lanes;
  constexpr std::size_t past = PointMassLanes::kCapacity;
  for (std::size_t i = 0; i < lanes.others; ++i) {
    GroupGravity term;
    if (i < PointMassLanes::kGroups && lanes.group[i].planned) {
      const PointMassLanes::Group& g = lanes.group[i];
      const std::array<double, 3>& q = e.slot.position[g.column[0]];
      const std::array<double, 3>& o = e.o;
      if (!g.in_lanes ||
          !planned_group_from_lanes_with_jacobian(
              g, terms, {r[0] - (q[0] - o[0]), r[1] - (q[1] - o[1]), r[2] - (q[2] - o[2])}, term.value,
              term.jacobian))
        planned_group_with_jacobian(g, e.slot.position, r, e.o, term.value, term.jacobian);
    } else {
      term = group_gravity(e, e.system.perturbers[lanes.other[i]], r);
    }
    for (std::size_t k = 0; k < 3; ++k) terms[k][past + i] = term.value[k];
    for (std::size_t k = 3; k < 10; ++k) terms[k][past + i] = -0.0;
    for (std::size_t k = 0; k < 9; ++k) acc.groups[k] += term.jacobian[k];
  }
  // NOTE: the sums in locals, which stay in registers across the walk.
  std::array<double, 10> sum;
  for (std::size_t k = 0; k < 3; ++k) sum[k] = acc.value[k];
  for (std::size_t k = 0; k < 6; ++k) sum[3 + k] = acc.outer[k];
  sum[9] = acc.diagonal;
  for (std::size_t i = 0; i < lanes.perturbers; ++i) {
    const std::size_t t = lanes.term[i];
    for (std::size_t k = 0; k < 10; ++k) sum[k] += terms[k][t];
  }
  for (std::size_t k = 0; k < 3; ++k) acc.value[k] = sum[k];
  for (std::size_t k = 0; k < 6; ++k) acc.outer[k] = sum[3 + k];
  acc.diagonal = sum[9];
}

// A planned group's primary's zonal terms at the offset `d` from it, of
// length `n`, added to its pull `a`.
[[gnu::always_inline]] inline void add_primary_zonal(const PointMassLanes::Group& g, const V3<double>& d, double n,
                                                     V3<double>& a) {
  if (g.degree < 2) return;
  if (g.degree == 2)
    add_to(a, zonal_terms::degree_two_about_pole<false>(g.k2, g.pole, d, n, nullptr));
  else
    add_to(a, zonal_terms::zonal_about_pole_at<false>({g.c, g.c_size}, g.radius_au, g.mu, g.degree, g.pole, d, n,
                                                      nullptr));
}

// A planned group's pull on the small body at `r`, by the operations of
// `harmonic_acceleration`: the primary's point mass and zonal terms, then each
// satellite's point mass; a body at zero distance adds nothing.
[[gnu::always_inline]] inline V3<double> planned_group_gravity(const Evaluation& e, const PointMassLanes::Group& g,
                                                              const V3<double>& r) {
  const std::array<double, 3>& o = e.o;
  V3<double> a = zero3<double>();
  for (std::size_t m = 0; m < g.masses; ++m) {
    const std::array<double, 3>& q = e.slot.position[g.column[m]];
    const V3<double> d{r[0] - (q[0] - o[0]), r[1] - (q[1] - o[1]), r[2] - (q[2] - o[2])};
    const double n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    if (n2 == 0.0) continue;
    const double n = std::sqrt(n2);
    const double f = g.gm[m] / (n2 * n);
    for (std::size_t k = 0; k < 3; ++k) a[k] -= f * d[k];
    if (m == 0) add_primary_zonal(g, d, n, a);
  }
  return a;
}

// `planned_group_gravity` about the barycentre from the lanes' pulls and
// distances of its masses, which the lanes form by the same operations: from
// zero, a - f d is a + (-(f d)). A mass nearer than the lanes' own cut (1e-30
// AU), where they drop what the group keeps, takes the group's own sum.
[[gnu::always_inline]] inline V3<double> planned_group_from_lanes(const Evaluation& e, const PointMassLanes::Group& g,
                                                                 const V3<double>& r, const PointMassTerms& terms) {
  for (std::size_t m = 0; m < g.masses; ++m)
    if (!(terms.distance[g.lane[m]] >= kTiny)) return planned_group_gravity(e, g, r);
  V3<double> a = zero3<double>();
  for (std::size_t m = 0; m < g.masses; ++m) {
    const std::size_t lane = g.lane[m];
    for (std::size_t k = 0; k < 3; ++k) a[k] += terms.pull[k][lane];
    if (m == 0 && g.degree >= 2) {
      const std::array<double, 3>& q = e.slot.position[g.column[0]];
      const std::array<double, 3>& o = e.o;
      add_primary_zonal(g, {r[0] - (q[0] - o[0]), r[1] - (q[1] - o[1]), r[2] - (q[2] - o[2])},
                        terms.distance[lane], a);
    }
  }
  return a;
}

// The orbit's own terms. Without a model or arcs these terms are zeros, which
// leave every bit of the sum as it is.
template <tavik::Scalar T>
[[gnu::always_inline]] inline void add_orbit_terms(const PropagationContextBase& context, const Evaluation& e,
                                                   const V3<T>& r, const V3<T>& v, V3<T>& acc) {
  if (context.settings.non_grav) add_to(acc, non_grav_acceleration(context, r, v, e.o, e.w, e.slot));
  if (context.settings.thrust && !context.settings.thrust->arcs.empty())
    add_to(acc, thrust_acceleration(context, r, v, e.o, e.w, e.slot, e.epoch_mjd_tdb));
}

// The plain evaluation in lanes (about the barycentre with every perturber,
// which implies the relativistic term): every point mass's potential and
// direct pull at once, read by the correction and by the gravity sum; the
// perturbers the lanes do not hold, then every direct pull in the perturbers'
// order.
[[gnu::always_inline]] inline V3<double> acceleration_in_lanes(const PropagationContextBase& context,
                                                               const Evaluation& e, const V3<double>& r,
                                                               const V3<double>& v) {
  const PointMassLanes& lanes = e.lanes;
  const SlotSources in_place{e.system.point_masses.data(), e.system.n_point_masses, e.cache, e.slot};
  // The central pull first: it gathers the positions the lanes read.
  const CentralPull central = central_pull_once(e, in_place);
  // The central body's lane, where it has one, gives its distance and the
  // quotients of the relativistic term and of its group, as those form them.
  const bool central_lane = lanes.central < PointMassLanes::kCapacity;
  PointMassTerms terms;
  point_masses_in_lanes(e.memo.others, lanes.gm.data(), lanes.formed, r, terms);
  const auto with_others = [&](double u) {
    for (std::size_t j = 0; j < lanes.lanes; ++j) u += terms.potential[j];
    return u;
  };

  V3<double> acc = zero3<double>();
  const V3<double> x{r[0] + e.o[0], r[1] + e.o[1], r[2] + e.o[2]};
  const V3<double> xd{v[0] + e.w[0], v[1] + e.w[1], v[2] + e.w[2]};
  if (central_lane) {
    const std::array<double, 3>& q0 = in_place.position(0);
    const V3<double> h{x[0] - q0[0], x[1] - q0[1], x[2] - q0[2]};
    // NOTE: the squared distance as the correction forms it, for its own cut:
    // the lane drops below another.
    if (!(dot(h, h) < kTiny)) {
      const std::size_t c = lanes.central;
      add_to(acc, relativistic_correction_about(CentralDistance<double>{h, terms.distance[c], terms.potential[c],
                                                                        terms.cube[c]},
                                                xd, in_place, central, with_others));
    }
  } else {
    add_to(acc, relativistic_correction_among(x, xd, in_place, central, with_others));
  }
  add_orbit_terms(context, e, r, v, acc);

  constexpr std::size_t past = PointMassLanes::kCapacity;
  for (std::size_t i = 0; i < lanes.others; ++i) {
    const Perturber& p = e.system.perturbers[lanes.other[i]];
    const bool planned = i < PointMassLanes::kGroups && lanes.group[i].planned;
    const V3<double> term = planned && lanes.group[i].in_lanes ? planned_group_from_lanes(e, lanes.group[i], r, terms)
                            : planned                          ? planned_group_gravity(e, lanes.group[i], r)
                            : lanes.harmonic_everywhere[i]     ? group_acceleration(e, p, r)
                                                               : perturber_gravity(e, p, r);
    for (std::size_t k = 0; k < 3; ++k) terms.pull[k][lanes.place[i]] = term[k];
  }
  // NOTE: in order, the same terms in the same order, from contiguous rows.
  if (lanes.in_order) {
    for (std::size_t k = 0; k < 3; ++k) acc[k] += terms.pull[k][past];
    for (std::size_t j = 0; j < lanes.lanes; ++j)
      for (std::size_t k = 0; k < 3; ++k) acc[k] += terms.pull[k][j];
    return acc;
  }
  for (std::size_t i = 0; i < lanes.perturbers; ++i) {
    const std::size_t t = lanes.term[i];
    for (std::size_t k = 0; k < 3; ++k) acc[k] += terms.pull[k][t];
  }
  return acc;
}

// The relativistic correction (with the origin's own, about a perturber) and
// the orbit's terms, in that order, on scalars other than first-order jets.
template <tavik::Scalar T>
void add_correction_and_orbit_terms(const PropagationContextBase& context, const Evaluation& e, const V3<T>& r,
                                    const V3<T>& v, V3<T>& acc) {
  if (e.system.relativity) {
    const V3<T> x{r[0] + e.o[0], r[1] + e.o[1], r[2] + e.o[2]};
    const V3<T> xd{v[0] + e.w[0], v[1] + e.w[1], v[2] + e.w[2]};
    if (const std::optional<SlotSources> in_place = slot_sources(e))
      add_to(acc, relativistic_correction_among(x, xd, *in_place, central_pull_once(e, *in_place)));
    else
      add_to(acc, relativistic_correction(x, xd, relativistic_sources(e)));
    if (e.origin != nullptr) {
      // The origin's own correction, among all bodies but itself.
      const std::array<double, 3> eo = relativistic_correction(e.o, e.w, relativistic_sources(e, &e.o));
      for (std::size_t k = 0; k < 3; ++k) acc[k] -= eo[k];
    }
  }
  add_orbit_terms(context, e, r, v, acc);
}

// First-order jets: the relativistic correction's value with its Jacobians,
// the orbit's terms, then the gravity's value at the position's value with its
// 3 x 3 Jacobian (gravity depends on the position alone); the Jacobians are
// carried to the run's variables once, by the chain rule. The values follow
// the same operations in the same order as a plain-number evaluation.
// NOTE: made in the caller's result, which a returned triple of jets would be
// copied into.
template <tavik::Scalar T>
std::expected<V3<T>, SpkError> acceleration_jet1(const PropagationContextBase& context, const Evaluation& e,
                                                 const V3<T>& r, const V3<T>& v, bool in_lanes) {
  std::expected<V3<T>, SpkError> result{std::in_place};
  V3<T>& acc = *result;
  const V3<double> rv{r[0].value(), r[1].value(), r[2].value()};
  // In lanes, the point masses' terms come first: the relativistic term reads
  // its sources' potential from them (lanes hold exactly its sources after
  // the central one), and the planned groups their masses (the lanes formed
  // past them); their positions are gathered with the slot's central pull.
  alignas(32) JacobianColumns terms;
  const SlotSources in_place{e.system.point_masses.data(), e.system.n_point_masses, e.cache, e.slot};
  CentralPull pull;
  if (in_lanes) {
    pull = central_pull_once(e, in_place);
    point_mass_jacobians_in_lanes(e.memo.others, e.lanes.gm.data(), e.lanes.formed, rv, terms);
  }
  RelativisticJacobian relativistic;
  const RelativisticJacobian* relativity = nullptr;
  if (e.system.relativity) {
    const std::array<double, 3> x{r[0].value() + e.o[0], r[1].value() + e.o[1], r[2].value() + e.o[2]};
    const std::array<double, 3> xd{v[0].value() + e.w[0], v[1].value() + e.w[1], v[2].value() + e.w[2]};
    const auto correction = [&](const auto& sources, const CentralPull& central) {
      return relativistic_jacobian(x, xd, sources, central, in_lanes ? &terms : nullptr, relativistic);
    };
    if (in_lanes ? correction(in_place, pull) : among_relativistic_sources(e, false, correction))
      relativity = &relativistic;
    // As added to zeroed jets: a value of -0.0 sums to +0.0.
    if (relativity)
      for (std::size_t k = 0; k < 3; ++k) acc[k].coeff[0] += relativity->value[k];
    if (e.origin != nullptr) {
      const std::array<double, 3> eo = relativistic_correction(e.o, e.w, relativistic_sources(e, &e.o));
      for (std::size_t k = 0; k < 3; ++k) acc[k] -= eo[k];
    }
  }
  add_orbit_terms(context, e, r, v, acc);

  constexpr std::size_t n = static_cast<std::size_t>(tavik::jet_vars_v<T>);
  static_assert(sizeof(T) == (n + 1) * sizeof(double), "a jet's value and derivatives without padding");
  GravityJacobian g{{acc[0].value(), acc[1].value(), acc[2].value()}};
  if (in_lanes)
    add_gravity_in_lanes(e, rv, terms, g);
  else
    add_gravity(e, rv, g);
  std::array<double, 9> jx = g.jacobian();
  if (relativity) {
    for (std::size_t i = 0; i < 9; ++i) jx[i] += relativity->position[i];
    chain_rule<n, true>(jx.data(), relativity->velocity.data(), r[0].gradient_data(), v[0].gradient_data(),
                        acc[0].gradient_data());
  } else {
    chain_rule<n, false>(jx.data(), nullptr, r[0].gradient_data(), nullptr, acc[0].gradient_data());
  }
  for (std::size_t k = 0; k < 3; ++k) acc[k].coeff[0] = g.value[k];
  return result;
}

}  // namespace
}  // namespace force_evaluation

template <tavik::Scalar T>
std::expected<std::array<T, 3>, SpkError> PropagationContext<T>::acceleration(const std::array<T, 3>& position,
                                                                            const std::array<T, 3>& velocity,
                                                                            double epoch_mjd_tdb) {
  using namespace force_evaluation;
  PropagationContextBase& context = *this;
  const DynamicalSystem& system = context.system();
  PerturberStateCache& cache = context.cache();
  if (auto filled = cache.fill(system, epoch_mjd_tdb); !filled) return std::unexpected(filled.error());
  const PerturberStateCache::Slot& slot = cache.filled_slot();

  // The origin's barycentric state; zero when it is not a top-level perturber.
  const Perturber* origin = context.origin_perturber();
  std::array<double, 3> o{}, w{};
  if (origin != nullptr) {
    o = slot.position[origin->cache_column];
    w = cache.velocity(slot, origin->cache_column);
  }
  const Evaluation e{system, context.settings,         cache,  slot,  cache.derived(slot),
                     context.point_mass_lanes(), origin, o,     w,     epoch_mjd_tdb};

  // About the barycentre with every perturber, plain numbers read the point
  // masses in vector lanes (each body's potential and direct pull at once),
  // and first-order jets the lone point masses' pulls with their Jacobians,
  // all summed in the order of the one-by-one sums.
  constexpr bool plain = std::is_same_v<T, double>;
  const bool in_lanes = (plain || (tavik::jet_order_v<T> == 1 && e.lanes.lone_others == 0)) && e.lanes.lanes > 0 &&
                        origin == nullptr && context.settings.excluded_perturbers.empty();
  if constexpr (tavik::jet_order_v<T> == 1) {
    return acceleration_jet1(context, e, position, velocity, in_lanes);
  } else {
    if constexpr (plain) {
      if (in_lanes) return acceleration_in_lanes(context, e, position, velocity);
    }
    V3<T> acc = zero3<T>();
    add_correction_and_orbit_terms(context, e, position, velocity, acc);
    add_gravity(e, position, acc);
    return acc;
  }
}

#define VORNALIS_EQUATIONS_OF_MOTION_INSTANTIATE(T)                                     \
  template std::expected<std::array<T, 3>, SpkError> PropagationContext<T>::acceleration( \
      const std::array<T, 3>&, const std::array<T, 3>&, double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_EQUATIONS_OF_MOTION_INSTANTIATE)
#undef VORNALIS_EQUATIONS_OF_MOTION_INSTANTIATE

}  // namespace vornalis
