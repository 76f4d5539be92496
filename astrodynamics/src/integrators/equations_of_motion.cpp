#include "vornalis/integrators/equations_of_motion.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstring>
#include <optional>
#include <type_traits>

#include "core/vector_lanes.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"
#include "vornalis/integrators/non_gravitational.hpp"
#include "vornalis/integrators/propagation_context.hpp"

namespace vornalis {
namespace {

// Distances below this count as zero and drop their term; in the relativistic
// term the squared distances are held against it.
constexpr double kTiny = 1e-30;

template <tavik::Scalar T>
using V3 = std::array<T, 3>;

// Vector lanes of plain numbers: over the run's variables in the chain rule,
// over the three axes (a fourth lane beside them) in the relativistic term's
// Jacobians. Each lane takes the operations a scalar would, so every lane
// count gives the same bits; the eight-byte aligned data of jets and arrays
// is read and written by copies.
typedef double Lanes2 __attribute__((vector_size(16)));
typedef double Lanes4 __attribute__((vector_size(32)));

template <tavik::Scalar T>
constexpr V3<T> zero3() {
  return {T(0.0), T(0.0), T(0.0)};
}

template <tavik::Scalar T, tavik::Scalar U>
auto dot(const V3<T>& a, const V3<U>& b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

template <tavik::Scalar T>
void add_to(V3<T>& acc, const V3<T>& term) {
  for (std::size_t k = 0; k < 3; ++k) acc[k] += term[k];
}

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
std::optional<SlotSources> slot_sources(const DynamicalSystem& system, const PerturberStateCache& cache,
                                        const PerturberStateCache::Slot& slot) {
  if (system.n_point_masses == 0 || system.n_point_masses > system.point_masses.size()) return std::nullopt;
  for (std::size_t i = 0; i < system.n_point_masses; ++i)
    if (system.point_masses[i].cache_column >= kMaxCacheColumns) return std::nullopt;
  return SlotSources{system.point_masses.data(), system.n_point_masses, cache, slot};
}

// The sources of the relativistic term at one epoch: the system's point
// masses (the Sun first), or, when it lists none, the top-level perturbers
// with the Sun first, each with its total GM; with `apart_from`, only the
// entries farther than 1e-15 AU from that point (order kept). The correction
// reads the velocity of its central entry alone: only that one is filled,
// the others' stay zero.
RelativisticPointMasses relativistic_sources(const DynamicalSystem& system, const PerturberStateCache& cache,
                                             const PerturberStateCache::Slot& slot,
                                             const std::array<double, 3>* apart_from = nullptr) {
  RelativisticPointMasses list;
  std::uint32_t central_column = 0;
  const auto add = [&](std::uint32_t column, double gm) {
    if (list.count == list.entries.size() || column >= kMaxCacheColumns) return;
    const std::array<double, 3>& q = slot.position[column];
    if (apart_from != nullptr) {
      const std::array<double, 3>& o = *apart_from;
      const std::array<double, 3> d{q[0] - o[0], q[1] - o[1], q[2] - o[2]};
      if (!(dot(d, d) > kTiny)) return;
    }
    if (list.count == 0) central_column = column;
    list.entries[list.count++] = {gm, q, {}};
  };
  if (system.n_point_masses > 0) {
    const std::size_t n = std::min(system.n_point_masses, system.point_masses.size());
    for (std::size_t i = 0; i < n; ++i) add(system.point_masses[i].cache_column, system.point_masses[i].gm);
  } else {
    const Perturber* sun = nullptr;
    for (const Perturber& p : system.perturbers)
      if (p.body == Origin::Sun) {
        sun = &p;
        break;
      }
    if (sun != nullptr) add(sun->cache_column, total_gm(*sun));
    for (const Perturber& p : system.perturbers)
      if (&p != sun) add(p.cache_column, total_gm(p));
  }
  if (list.count > 0) list.entries[0].velocity = cache.velocity(slot, central_column);
  return list;
}

bool is_excluded(const PropagationSettings& settings, const Origin& body) noexcept {
  return std::find(settings.excluded_perturbers.begin(), settings.excluded_perturbers.end(), body) !=
         settings.excluded_perturbers.end();
}

// The body-fixed rotation of the perturber's attached field at the slot's
// epoch, computed once per slot; null when the perturber's harmonic sum reads
// none or the slot keeps no more rotations (the harmonic sum then computes its
// own, and reports a failing one).
const Rotation3* slot_rotation(const Perturber& p, PerturberStateCache::Derived& memo, double epoch_mjd_tdb) {
  if (!p.attachment || !harmonics_read_rotation(*p.attachment)) return nullptr;
  for (std::size_t i = 0; i < memo.n_rotations; ++i)
    if (memo.rotation_column[i] == p.cache_column) return &memo.rotation[i];
  if (memo.n_rotations == memo.rotation.size()) return nullptr;
  const auto rotation = body_fixed_rotation(*p.attachment, epoch_mjd_tdb);
  if (!rotation) return nullptr;
  memo.rotation_column[memo.n_rotations] = p.cache_column;
  memo.rotation[memo.n_rotations] = *rotation;
  return &memo.rotation[memo.n_rotations++];
}

// The gravity of perturber `p` on the small body at `r` (relative to the
// origin at barycentric `o`): its harmonic group acceleration near it, the
// point mass `gm` at `centre` far from it, blended between one and three Hill
// radii.
template <tavik::Scalar T>
V3<T> blended_gravity(const Perturber& p, const PerturberStateCache::Slot& slot, PerturberStateCache::Derived& memo,
                      const V3<T>& r, const std::array<double, 3>& o, const std::array<double, 3>& centre, double gm,
                      double epoch_mjd_tdb) {
  const V3<T> d{r[0] - (centre[0] - o[0]), r[1] - (centre[1] - o[1]), r[2] - (centre[2] - o[2])};
  // The choice needs the distance's value alone, by the operations of its
  // value part; on jets the whole distance is formed only for the blend.
  const std::array<double, 3> dv{tavik::value_of(d[0]), tavik::value_of(d[1]), tavik::value_of(d[2])};
  const double distance = std::sqrt(dot(dv, dv));
  const double h = p.hill_radius;
  if (h > distance)
    return harmonic_acceleration(p, slot.position, r, o, epoch_mjd_tdb, slot_rotation(p, memo, epoch_mjd_tdb));
  if (distance > 3.0 * h) return point_mass(gm, d);
  const T n = tavik::sqrt(dot(d, d));
  return blend_harmonic_point_mass(
      harmonic_acceleration(p, slot.position, r, o, epoch_mjd_tdb, slot_rotation(p, memo, epoch_mjd_tdb)),
      point_mass(gm, d), n, h);
}

// A perturber with neither an attached field nor satellites acts as one point
// mass everywhere.
[[gnu::always_inline]] inline bool is_lone_point_mass(const Perturber& p) noexcept {
  return p.satellites.empty() && !p.attachment;
}

// A perturber group whose harmonic form holds at every distance: one without a
// Hill radius, or one with a satellite above a hundredth of its mass, whose
// pull no single point mass stands for.
[[gnu::always_inline]] inline bool is_harmonic_everywhere(const Perturber& p) {
  return std::isinf(p.hill_radius) ||
         std::any_of(p.satellites.begin(), p.satellites.end(), [&](const Perturber& s) { return s.gm > 0.01 * p.gm; });
}

// The direct gravity of one top-level perturber (with its satellites).
template <tavik::Scalar T>
V3<T> perturber_gravity(const Perturber& p, const PerturberStateCache::Slot& slot, PerturberStateCache::Derived& memo,
                        const V3<T>& r, const std::array<double, 3>& o, double epoch_mjd_tdb) {
  const std::array<double, 3>& pp = slot.position[p.cache_column];
  const double gm_total = total_gm(p);
  if (p.satellites.empty()) {
    if (!p.attachment) {
      const V3<T> d{r[0] - (pp[0] - o[0]), r[1] - (pp[1] - o[1]), r[2] - (pp[2] - o[2])};
      return point_mass(gm_total, d);
    }
    if (std::isinf(p.hill_radius))
      return harmonic_acceleration(p, slot.position, r, o, epoch_mjd_tdb, slot_rotation(p, memo, epoch_mjd_tdb));
    return blended_gravity(p, slot, memo, r, o, pp, gm_total, epoch_mjd_tdb);
  }
  if (is_harmonic_everywhere(p))
    return harmonic_acceleration(p, slot.position, r, o, epoch_mjd_tdb, slot_rotation(p, memo, epoch_mjd_tdb));
  // Small satellites: far away the system acts as one mass at its barycentre.
  std::array<double, 3> b;
  for (std::size_t k = 0; k < 3; ++k) {
    double m = p.gm * pp[k];
    for (const Perturber& s : p.satellites) m += s.gm * slot.position[s.cache_column][k];
    b[k] = m / gm_total;
  }
  return blended_gravity(p, slot, memo, r, o, b, gm_total, epoch_mjd_tdb);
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
void add_perturber_gravity(const Perturber& p, const PerturberStateCache::Slot& slot,
                           PerturberStateCache::Derived& memo, const V3<T>& r, const std::array<double, 3>& o,
                           double epoch_mjd_tdb, V3<T>& acc) {
  add_to(acc, perturber_gravity(p, slot, memo, r, o, epoch_mjd_tdb));
}

// The gravity of a perturber with a field or satellites, and its Jacobian:
// harmonic groups of zonal fields to degree 4 in closed form, the rest (the
// blend near a planet, other fields) on jets in the three position components.
struct GroupGravity {
  std::array<double, 3> value;
  std::array<double, 9> jacobian;
};

GroupGravity group_gravity(const Perturber& p, const PerturberStateCache::Slot& slot,
                           PerturberStateCache::Derived& memo, const V3<double>& r, const std::array<double, 3>& o,
                           double epoch_mjd_tdb) {
  GroupGravity out;
  if (is_harmonic_everywhere(p) &&
      harmonic_acceleration_with_jacobian(p, slot.position, r, o, epoch_mjd_tdb, slot_rotation(p, memo, epoch_mjd_tdb),
                                          out.value, out.jacobian))
    return out;
  using P = tavik::Jet1<3>;
  V3<P> rp;
  for (std::size_t k = 0; k < 3; ++k) rp[k].coeff = {r[k], k == 0 ? 1.0 : 0.0, k == 1 ? 1.0 : 0.0, k == 2 ? 1.0 : 0.0};
  const V3<P> term = perturber_gravity(p, slot, memo, rp, o, epoch_mjd_tdb);
  for (std::size_t k = 0; k < 3; ++k) {
    out.value[k] = term[k].value();
    for (std::size_t j = 0; j < 3; ++j) out.jacobian[3 * k + j] = term[k].coeff[1 + j];
  }
  return out;
}

// A perturber's gravity and its Jacobian added to `acc`; a lone point mass in
// place.
[[gnu::always_inline]] inline void add_perturber_gravity(const Perturber& p, const PerturberStateCache::Slot& slot,
                                                         PerturberStateCache::Derived& memo, const V3<double>& r,
                                                         const std::array<double, 3>& o, double epoch_mjd_tdb,
                                                         GravityJacobian& acc) {
  if (is_lone_point_mass(p)) {
    const std::array<double, 3>& pp = slot.position[p.cache_column];
    add_point_mass(acc, total_gm(p), {r[0] - (pp[0] - o[0]), r[1] - (pp[1] - o[1]), r[2] - (pp[2] - o[2])});
    return;
  }
  const GroupGravity term = group_gravity(p, slot, memo, r, o, epoch_mjd_tdb);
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
[[gnu::always_inline]] inline void add_gravity(const DynamicalSystem& system, const PropagationSettings& settings,
                                               const Perturber* origin, const PerturberStateCache::Slot& slot,
                                               PerturberStateCache::Derived& memo, const Position& r,
                                               const std::array<double, 3>& o, double epoch_mjd_tdb, Sum& acc) {
  // Most runs exclude no perturber: one test of the list spares a search per
  // perturber on every evaluation.
  const bool any_excluded = !settings.excluded_perturbers.empty();
  for (const Perturber& p : system.perturbers) {
    if (any_excluded && is_excluded(settings, p.body)) continue;
    add_perturber_gravity(p, slot, memo, r, o, epoch_mjd_tdb, acc);
    if (origin == nullptr) continue;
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
    if (&p != origin) pull_on_origin(p.gm, slot.position[p.cache_column]);
    for (const Perturber& s : p.satellites)
      if (s.cache_column < kMaxCacheColumns) pull_on_origin(s.gm, slot.position[s.cache_column]);
  }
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

}  // namespace

namespace {

// The central body's acceleration by the others (`a0`) and their potential at
// it (`u0`), in list order.
template <class Sources>
void central_pull(const Sources& list, std::array<double, 3>& a0, double& u0) {
  const std::array<double, 3>& q0 = list.position(0);
  for (std::size_t j = 1; j < list.size(); ++j) {
    const std::array<double, 3>& q = list.position(j);
    const std::array<double, 3> dq{q[0] - q0[0], q[1] - q0[1], q[2] - q0[2]};
    const double dist2 = dot(dq, dq);
    if (dist2 < kTiny) continue;
    const double dist = std::sqrt(dist2);
    const double gm = list.gm(j);
    const double f = gm / (dist * dist * dist);
    for (std::size_t k = 0; k < 3; ++k) a0[k] += f * dq[k];
    u0 += gm / dist;
  }
}

// The central body's pull by the others, computed once.
struct CentralPull {
  std::array<double, 3> a0{};
  double u0 = 0.0;
};

template <class Sources>
CentralPull central_pull_of(const Sources& list) {
  CentralPull out;
  central_pull(list, out.a0, out.u0);
  return out;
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
// in axis lanes, every lane by the operations of its axis alone. False, with
// `out` unwritten, where the correction is zero (the small body on the central
// body).
// NOTE: written into the caller's record, not returned in an optional: g++
// zero-fills an optional of this size before every call.
template <class Sources>
[[gnu::always_inline]] inline bool relativistic_jacobian_lanes(const std::array<double, 3>& xv,
                                                               const std::array<double, 3>& xdv, const Sources& list,
                                                               const CentralPull& pull, RelativisticJacobian& out) {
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
  for (std::size_t j = 1; j < list.size(); ++j) {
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
  // NOTE: the fourth lane repeats the third (never read): with a zero there
  // g++ zero-extends registers by a form of vmovq that valgrind (3.19) cannot
  // decode, and the library is measured under callgrind.
  const Lanes4 hl{h[0], h[1], h[2], h[2]}, sl{s0[0], s0[1], s0[2], s0[2]}, al{a0[0], a0[1], a0[2], a0[2]},
      vl{xdv[0], xdv[1], xdv[2], xdv[2]};
  const Lanes4 q = 4.0 * vl - 3.0 * sl;
  const double hq = h[0] * q[0] + h[1] * q[1] + h[2] * q[2];
  const double b = f * hq;
  const double g = kRelativityA0Factor * (m0 / r);
  const Lanes4 w = vl - sl;

  // Gradients of f, g, b and a in the position (x) and in the velocity (v).
  const Lanes4 df = -3.0 * f * hl / r2;
  const Lanes4 dhs = (sl - hs * hl / r) / r;
  const Lanes4 da_x = df * bracket + f * (-4.0 * Lanes4{du0, du1, du2, du2} - 3.0 * hs * dhs - 0.5 * al);
  const Lanes4 db_x = df * hq + f * q;
  const Lanes4 dg_x = -g * hl / r2;
  const Lanes4 da_v = f * (2.0 * vl - 4.0 * sl);
  const Lanes4 db_v = 4.0 * f * hl;

  const Lanes4 value = g * al + b * w - a * hl;
  for (std::size_t k = 0; k < 3; ++k) out.value[k] = value[k];
  // Rows in order: each four-lane store runs one number into the next row,
  // which the next store writes.
  for (std::size_t k = 0; k < 3; ++k) {
    Lanes4 px = al[k] * dg_x + w[k] * db_x - hl[k] * da_x;
    Lanes4 pv = w[k] * db_v - hl[k] * da_v;
    px[k] -= a;
    pv[k] += b;
    std::memcpy(out.position.data() + 3 * k, &px, sizeof(Lanes4));
    std::memcpy(out.velocity.data() + 3 * k, &pv, sizeof(Lanes4));
  }
  return true;
}

// The body in the baseline's vectors (SSE2 pairs on x86-64).
// NOTE: out of line, so that the choice below sets up no frame for it.
template <class Sources>
[[gnu::noinline]] bool relativistic_jacobian_pairs(const std::array<double, 3>& xv, const std::array<double, 3>& xdv,
                                                   const Sources& list, const CentralPull& pull,
                                                   RelativisticJacobian& out) {
  return relativistic_jacobian_lanes(xv, xdv, list, pull, out);
}

#if VORNALIS_X86_LANES
// The same in AVX's four lanes where the processor runs them (the target adds
// AVX alone, not FMA: no product is fused into a sum).
template <class Sources>
[[gnu::target("avx")]] bool relativistic_jacobian_avx(const std::array<double, 3>& xv, const std::array<double, 3>& xdv,
                                                      const Sources& list, const CentralPull& pull,
                                                      RelativisticJacobian& out) {
  return relativistic_jacobian_lanes(xv, xdv, list, pull, out);
}
#endif

template <class Sources>
bool relativistic_jacobian(const std::array<double, 3>& xv, const std::array<double, 3>& xdv, const Sources& list,
                           const CentralPull& pull, RelativisticJacobian& out) {
#if VORNALIS_X86_LANES
  if (processor_runs_avx) return relativistic_jacobian_avx(xv, xdv, list, pull, out);
#endif
  return relativistic_jacobian_pairs(xv, xdv, list, pull, out);
}

// The correction on first-order jets: `relativistic_jacobian` carried to the
// run's variables by the chain rule. Cheaper than the correction on the run's
// jets, and its cost grows with the number of variables by 18 products per
// variable only.
template <tavik::Scalar T, class Sources>
V3<T> relativistic_correction_jet1(const V3<T>& x, const V3<T>& xd, const Sources& list, const CentralPull& pull) {
  RelativisticJacobian jacobians;
  if (!relativistic_jacobian({x[0].value(), x[1].value(), x[2].value()}, {xd[0].value(), xd[1].value(), xd[2].value()},
                             list, pull, jacobians))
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

// The correction among `list` (not empty), whose central body's pull by the
// others is `pull`; `with_others(u)` adds the other entries' potential at x to
// the central entry's u, in list order.
template <tavik::Scalar T, class Sources, class Others>
std::array<T, 3> relativistic_correction_among(const std::array<T, 3>& x, const std::array<T, 3>& xd,
                                               const Sources& list, const CentralPull& pull,
                                               const Others& with_others) {
  const double m0 = list.gm(0);
  const std::array<double, 3>& q0 = list.position(0);
  const std::array<double, 3>& s0 = list.velocity(0);
  const V3<T> h{x[0] - q0[0], x[1] - q0[1], x[2] - q0[2]};
  const T r2 = dot(h, h);
  if (tavik::value_of(r2) < kTiny) return zero3<T>();
  const T r = tavik::sqrt(r2);

  // The central body's acceleration by the others, and their potential at it.
  const std::array<double, 3>& a0 = pull.a0;
  const double u0 = pull.u0;
  // The potential of all bodies at the small body.
  const T u = with_others(T(m0 / r));

  const T v2 = dot(xd, xd);
  const double s2 = dot(s0, s0);
  const T vs = dot(xd, s0);
  const T hs = dot(h, s0) / r;
  const T ha = dot(h, a0);
  const T f = m0 / (r2 * r) * kInverseLightSpeedSquared;
  const T a = f * (v2 + 2.0 * s2 - 4.0 * vs - 4.0 * u - u0 - 1.5 * (hs * hs) - 0.5 * ha);
  const V3<T> q{4.0 * xd[0] - 3.0 * s0[0], 4.0 * xd[1] - 3.0 * s0[1], 4.0 * xd[2] - 3.0 * s0[2]};
  const T b = f * dot(h, q);
  const T g = kRelativityA0Factor * (m0 / r);
  V3<T> out;
  for (std::size_t k = 0; k < 3; ++k) out[k] = g * a0[k] + b * (xd[k] - s0[k]) - a * h[k];
  return out;
}

template <tavik::Scalar T, class Sources>
std::array<T, 3> relativistic_correction_among(const std::array<T, 3>& x, const std::array<T, 3>& xd,
                                               const Sources& list, const CentralPull& pull) {
  if constexpr (tavik::jet_order_v<T> == 1) return relativistic_correction_jet1(x, xd, list, pull);
  return relativistic_correction_among(x, xd, list, pull, [&](const T& u) { return potential(x, u, list); });
}

}  // namespace

template <tavik::Scalar T>
std::array<T, 3> relativistic_correction(const std::array<T, 3>& x, const std::array<T, 3>& xd,
                                         const RelativisticPointMasses& list) {
  if (list.count == 0) return zero3<T>();
  const ListSources sources{list};
  return relativistic_correction_among(x, xd, sources, central_pull_of(sources));
}

PointMassLanes point_mass_lanes(const DynamicalSystem& system) {
  PointMassLanes out;
  const std::size_t n = system.n_point_masses;
  if (!system.relativity || n < 2 || n > system.point_masses.size() ||
      system.perturbers.size() > PointMassLanes::kCapacity)
    return out;
  for (std::size_t i = 0; i < n; ++i)
    if (system.point_masses[i].cache_column >= kMaxCacheColumns) return out;
  for (std::size_t j = 1; j < n; ++j) out.gm[j - 1] = system.point_masses[j].gm;
  for (std::size_t i = 0; i < system.perturbers.size(); ++i) {
    const Perturber& p = system.perturbers[i];
    std::size_t lane = PointMassLanes::kCapacity;
    if (is_lone_point_mass(p))
      for (std::size_t j = 1; j < n; ++j)
        if (system.point_masses[j].cache_column == p.cache_column && system.point_masses[j].gm == total_gm(p)) {
          lane = j - 1;
          break;
        }
    if (lane == PointMassLanes::kCapacity) {
      lane = PointMassLanes::kCapacity + out.others;
      out.harmonic_everywhere[out.others] = !is_lone_point_mass(p) && is_harmonic_everywhere(p);
      out.other[out.others++] = static_cast<std::uint8_t>(i);
      if (is_lone_point_mass(p)) ++out.lone_others;
    }
    out.term[i] = static_cast<std::uint8_t>(lane);
  }
  out.lanes = n - 1;
  out.perturbers = system.perturbers.size();
  return out;
}

namespace {

// Vectors of doubles whose lanes each take the IEEE operation of a scalar:
// a lane's sums, products, quotients and roots are the scalar code's bits.
// Two lanes (SSE2) on every x86-64; four (AVX) where the processor runs them,
// in functions that carry the AVX target alone, so that no product is fused
// into a sum.
typedef double LanePair __attribute__((vector_size(16), aligned(16), may_alias));
#if VORNALIS_X86_LANES
typedef double LaneQuad __attribute__((vector_size(32), aligned(32), may_alias));
[[gnu::always_inline]] inline void lane_sqrt(const LanePair& v, LanePair& root) { root = __builtin_ia32_sqrtpd(v); }
[[gnu::target("avx")]] inline void lane_sqrt(const LaneQuad& v, LaneQuad& root) {
  root = __builtin_ia32_sqrtpd256(v);
}
#else
[[gnu::always_inline]] inline void lane_sqrt(const LanePair& v, LanePair& root) {
  root = LanePair{std::sqrt(v[0]), std::sqrt(v[1])};
}
#endif

// `a` in the lanes where `mask` is set, else `b`, bit for bit, stored at p.
// NOTE: vectors pass by reference: four-lane vectors by value outside AVX
// functions would change the calling convention.
template <class V, class Mask>
[[gnu::always_inline]] inline void lane_store_select(double* p, const Mask& mask, const V& a, const V& b) {
  *reinterpret_cast<V*>(p) =
      reinterpret_cast<V>((mask & reinterpret_cast<Mask>(a)) | (~mask & reinterpret_cast<Mask>(b)));
}

using LaneColumns = std::array<std::array<double, kMaxCacheColumns>, 3>;
// The perturbers' direct pulls by axis: the lanes', then the others' past
// `PointMassLanes::kCapacity`.
using PullColumns = std::array<std::array<double, 2 * PointMassLanes::kCapacity>, 3>;

// Lane by lane, body j (at others[.][j], GM gm[j]) pulling the central body
// at q0, by the operations of `central_pull`: the pull f dq (f = gm / dist^3)
// into out[0..2][j] and the potential gm / dist into out[3][j]; -0.0, which
// leaves a sum's bits as they are, where that sum drops the body.
template <class V>
[[gnu::always_inline]] inline void central_pull_lanes(const LaneColumns& others, const double* gm, std::size_t n,
                                                      const std::array<double, 3>& q0,
                                                      std::array<std::array<double, kMaxCacheColumns>, 4>& out) {
  constexpr std::size_t width = sizeof(V) / sizeof(double);
  for (std::size_t j = 0; j < n; j += width) {
    const V dx = *reinterpret_cast<const V*>(&others[0][j]) - q0[0];
    const V dy = *reinterpret_cast<const V*>(&others[1][j]) - q0[1];
    const V dz = *reinterpret_cast<const V*>(&others[2][j]) - q0[2];
    const V dist2 = dx * dx + dy * dy + dz * dz;
    V dist;
    lane_sqrt(dist2, dist);
    const V g = *reinterpret_cast<const V*>(gm + j);
    const V f = g / (dist * dist * dist);
    const auto dropped = dist2 < kTiny;
    const V none = -V{};
    lane_store_select(&out[0][j], dropped, none, f * dx);
    lane_store_select(&out[1][j], dropped, none, f * dy);
    lane_store_select(&out[2][j], dropped, none, f * dz);
    lane_store_select(&out[3][j], dropped, none, g / dist);
  }
}

// Lane by lane, body j at the small body r (about the barycentre): its
// potential gm / |d| into potential[j], by the operations of `potential`
// (-0.0 where that drops it), and its direct pull -gm d / |d|^3 into
// pull[0..2][j], by those of `point_mass` (+0.0 where that gives zeros),
// d = r - q. The potential's offset is x - q with x = r + 0: the same squared
// distance.
template <class V>
[[gnu::always_inline]] inline void point_mass_lanes_at(const LaneColumns& others, const double* gm, std::size_t n,
                                                       const std::array<double, 3>& r, double* potential,
                                                       PullColumns& pull) {
  constexpr std::size_t width = sizeof(V) / sizeof(double);
  for (std::size_t j = 0; j < n; j += width) {
    const V dx = r[0] - *reinterpret_cast<const V*>(&others[0][j]);
    const V dy = r[1] - *reinterpret_cast<const V*>(&others[1][j]);
    const V dz = r[2] - *reinterpret_cast<const V*>(&others[2][j]);
    const V n2 = dx * dx + dy * dy + dz * dz;
    V norm;
    lane_sqrt(n2, norm);
    const V g = *reinterpret_cast<const V*>(gm + j);
    lane_store_select(potential + j, n2 < kTiny, -V{}, g / norm);
    const V f = g / (n2 * norm);
    const auto dropped = norm < kTiny;
    lane_store_select(&pull[0][j], dropped, V{}, -(f * dx));
    lane_store_select(&pull[1][j], dropped, V{}, -(f * dy));
    lane_store_select(&pull[2][j], dropped, V{}, -(f * dz));
  }
}

// The point masses' terms of a value with its Jacobian by rows: the value
// -f d (rows 0 to 2), the upper triangle of g d d^T (xx, xy, xz, yy, yz, zz;
// rows 3 to 8) and f (row 9); the lanes', then the others' past
// `PointMassLanes::kCapacity`.
using JacobianColumns = std::array<std::array<double, 2 * PointMassLanes::kCapacity>, 10>;

// Lane by lane, body j at the small body r: the terms `add_point_mass` adds,
// by its operations (-0.0 in every row where it drops the body), d = r - q.
template <class V>
[[gnu::always_inline]] inline void point_mass_jacobian_lanes_at(const LaneColumns& others, const double* gm,
                                                                std::size_t n, const std::array<double, 3>& r,
                                                                JacobianColumns& out) {
  constexpr std::size_t width = sizeof(V) / sizeof(double);
  for (std::size_t j = 0; j < n; j += width) {
    const V d[3] = {r[0] - *reinterpret_cast<const V*>(&others[0][j]),
                    r[1] - *reinterpret_cast<const V*>(&others[1][j]),
                    r[2] - *reinterpret_cast<const V*>(&others[2][j])};
    const V n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
    V norm;
    lane_sqrt(n2, norm);
    const V f = *reinterpret_cast<const V*>(gm + j) / (n2 * norm);
    const V g = 3.0 * f / n2;
    const auto dropped = norm < kTiny;
    const V none = -V{};
    const V gd[3] = {g * d[0], g * d[1], g * d[2]};
    for (std::size_t k = 0; k < 3; ++k) lane_store_select(&out[k][j], dropped, none, -(f * d[k]));
    lane_store_select(&out[3][j], dropped, none, gd[0] * d[0]);
    lane_store_select(&out[4][j], dropped, none, gd[0] * d[1]);
    lane_store_select(&out[5][j], dropped, none, gd[0] * d[2]);
    lane_store_select(&out[6][j], dropped, none, gd[1] * d[1]);
    lane_store_select(&out[7][j], dropped, none, gd[1] * d[2]);
    lane_store_select(&out[8][j], dropped, none, gd[2] * d[2]);
    lane_store_select(&out[9][j], dropped, none, f);
  }
}

void point_mass_jacobians_in_pairs(const LaneColumns& others, const double* gm, std::size_t n,
                                   const std::array<double, 3>& r, JacobianColumns& out) {
  point_mass_jacobian_lanes_at<LanePair>(others, gm, n, r, out);
}

void central_pull_in_pairs(const LaneColumns& others, const double* gm, std::size_t n,
                           const std::array<double, 3>& q0, std::array<std::array<double, kMaxCacheColumns>, 4>& out) {
  central_pull_lanes<LanePair>(others, gm, n, q0, out);
}

void point_masses_in_pairs(const LaneColumns& others, const double* gm, std::size_t n, const std::array<double, 3>& r,
                           double* potential, PullColumns& pull) {
  point_mass_lanes_at<LanePair>(others, gm, n, r, potential, pull);
}

#if VORNALIS_X86_LANES
[[gnu::target("avx")]] void central_pull_in_quads(const LaneColumns& others, const double* gm, std::size_t n,
                                                  const std::array<double, 3>& q0,
                                                  std::array<std::array<double, kMaxCacheColumns>, 4>& out) {
  central_pull_lanes<LaneQuad>(others, gm, n, q0, out);
}

[[gnu::target("avx")]] void point_masses_in_quads(const LaneColumns& others, const double* gm, std::size_t n,
                                                  const std::array<double, 3>& r, double* potential,
                                                  PullColumns& pull) {
  point_mass_lanes_at<LaneQuad>(others, gm, n, r, potential, pull);
}

[[gnu::target("avx")]] void point_mass_jacobians_in_quads(const LaneColumns& others, const double* gm, std::size_t n,
                                                          const std::array<double, 3>& r, JacobianColumns& out) {
  point_mass_jacobian_lanes_at<LaneQuad>(others, gm, n, r, out);
}
#endif

// The central body's pull by the other point masses read in place, by the
// same operations as on the listed sources: in vector lanes with the others'
// positions gathered for the evaluations' lanes (the sums in list order), or,
// when the lanes do not hold the list, one by one. Kept in the slot's memo.
void central_pull_into(const SlotSources& in_place, const PointMassLanes& lanes, PerturberStateCache::Derived& memo) {
  CentralPull pull;
  const std::size_t n = lanes.lanes;
  if (n > 0 && n + 1 == in_place.size()) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::array<double, 3>& q = in_place.position(j + 1);
      for (std::size_t k = 0; k < 3; ++k) memo.others[k][j] = q[k];
    }
    alignas(32) std::array<std::array<double, kMaxCacheColumns>, 4> parts;
#if VORNALIS_X86_LANES
    if (processor_runs_avx)
      central_pull_in_quads(memo.others, lanes.gm.data(), n, in_place.position(0), parts);
    else
#endif
      central_pull_in_pairs(memo.others, lanes.gm.data(), n, in_place.position(0), parts);
    for (std::size_t j = 0; j < n; ++j) {
      for (std::size_t k = 0; k < 3; ++k) pull.a0[k] += parts[k][j];
      pull.u0 += parts[3][j];
    }
  } else {
    pull = central_pull_of(in_place);
  }
  memo.central_acceleration = pull.a0;
  memo.central_potential = pull.u0;
  memo.has_central_pull = true;
}

// The slot's central pull, computed on its first use: the evaluations of one
// epoch read it from the memo.
[[gnu::always_inline]] inline CentralPull central_pull_once(const SlotSources& in_place, const PointMassLanes& lanes,
                                                            PerturberStateCache::Derived& memo) {
  if (!memo.has_central_pull) central_pull_into(in_place, lanes, memo);
  return CentralPull{memo.central_acceleration, memo.central_potential};
}

// Every lane's potential and direct pull at r (`point_mass_lanes_at`), from
// the positions gathered with the slot's central pull.
void point_masses_in_lanes(const PointMassLanes& lanes, const PerturberStateCache::Derived& memo,
                           const std::array<double, 3>& r, double* potential, PullColumns& pull) {
#if VORNALIS_X86_LANES
  if (processor_runs_avx) return point_masses_in_quads(memo.others, lanes.gm.data(), lanes.lanes, r, potential, pull);
#endif
  point_masses_in_pairs(memo.others, lanes.gm.data(), lanes.lanes, r, potential, pull);
}

// `correction(sources, pull)` among the sources of the relativistic term at the
// slot, with their central body's pull by the others; `none` without sources.
// The system's point masses are read in place.
template <class Result, class Correction>
Result among_relativistic_sources(const DynamicalSystem& system, const PerturberStateCache& cache,
                                  const PerturberStateCache::Slot& slot, const PointMassLanes& lanes,
                                  PerturberStateCache::Derived& memo, Result none, const Correction& correction) {
  if (const std::optional<SlotSources> in_place = slot_sources(system, cache, slot))
    return correction(*in_place, central_pull_once(*in_place, lanes, memo));
  const RelativisticPointMasses list = relativistic_sources(system, cache, slot);
  if (list.count == 0) return none;
  const ListSources sources{list};
  return correction(sources, central_pull_of(sources));
}

// One chunk of the chain rule below: the variables of one lane vector (or a
// lone double) at offset j of row k. Without the velocity's terms `dv` is
// null and never offset.
template <class Lanes, bool kVelocity>
[[gnu::always_inline]] inline void chain_rule_chunk(const double* a, const double* b, const double* dr, const double* dv,
                                                    std::size_t j, double* o, std::size_t stride) {
  Lanes sum, x, y;
  std::memcpy(&sum, o + j, sizeof(Lanes));
  for (std::size_t m = 0; m < 3; ++m) {
    std::memcpy(&x, dr + j + stride * m, sizeof(Lanes));
    if constexpr (kVelocity) {
      std::memcpy(&y, dv + j + stride * m, sizeof(Lanes));
      sum = sum + (a[m] * x + b[m] * y);
    } else {
      sum = sum + a[m] * x;
    }
  }
  std::memcpy(o + j, &sum, sizeof(Lanes));
}

// The chain rule into the run's n variables, for the three rows k of a
// first-order jet triple laid out one after the other (n + 1 numbers a jet,
// the derivatives after the value): adds to row k's derivatives
// sum_m jx[3 k + m] dr_m (+ jv[3 k + m] dv_m), one sum per variable with the
// terms in the order of m. A variable is a lane: every lane width (`Wide`,
// four or two) gives each derivative the same operations and bits.
template <std::size_t n, bool kVelocity, class Wide>
[[gnu::always_inline]] inline void chain_rule_lanes(const double* jx, const double* jv, const double* dr,
                                                    const double* dv, double* out) {
  constexpr std::size_t stride = n + 1;
  constexpr std::size_t width = sizeof(Wide) / sizeof(double);
  for (std::size_t k = 0; k < 3; ++k) {
    const double* a = jx + 3 * k;
    const double* b = jv + 3 * k;
    double* o = out + stride * k;
    std::size_t j = 0;
    for (; j + width <= n; j += width) chain_rule_chunk<Wide, kVelocity>(a, b, dr, dv, j, o, stride);
    if constexpr (width > 2 && n % width >= 2) {
      chain_rule_chunk<Lanes2, kVelocity>(a, b, dr, dv, j, o, stride);
      j += 2;
    }
    if constexpr (n % 2 == 1) chain_rule_chunk<double, kVelocity>(a, b, dr, dv, j, o, stride);
  }
}

#if VORNALIS_X86_LANES
// The same in AVX's four lanes where the processor runs them. The target adds
// AVX alone, not FMA: no product is fused into a sum.
template <std::size_t n, bool kVelocity>
[[gnu::target("avx")]] void chain_rule_avx(const double* jx, const double* jv, const double* dr, const double* dv,
                                           double* out) {
  chain_rule_lanes<n, kVelocity, Lanes4>(jx, jv, dr, dv, out);
}
#endif

template <std::size_t n, bool kVelocity>
void chain_rule(const double* jx, const double* jv, const double* dr, const double* dv, double* out) {
#if VORNALIS_X86_LANES
  if (processor_runs_avx) {
    chain_rule_avx<n, kVelocity>(jx, jv, dr, dv, out);
    return;
  }
#endif
  chain_rule_lanes<n, kVelocity, Lanes2>(jx, jv, dr, dv, out);
}

// `add_gravity` on a value with its Jacobian about the barycentre with every
// perturber, the lone point masses from the lanes (positions gathered with the
// slot's central pull; the system has no lone point mass outside them): every
// sum takes its terms in the perturbers' order.
void add_gravity_in_lanes(const DynamicalSystem& system, const PointMassLanes& lanes,
                          const PerturberStateCache::Slot& slot, PerturberStateCache::Derived& memo,
                          const V3<double>& r, double epoch_mjd_tdb, GravityJacobian& acc) {
  alignas(32) JacobianColumns terms;
#if VORNALIS_X86_LANES
  if (processor_runs_avx)
    point_mass_jacobians_in_quads(memo.others, lanes.gm.data(), lanes.lanes, r, terms);
  else
#endif
    point_mass_jacobians_in_pairs(memo.others, lanes.gm.data(), lanes.lanes, r, terms);
  constexpr std::size_t past = PointMassLanes::kCapacity;
  const std::array<double, 3> o{};
  for (std::size_t i = 0; i < lanes.others; ++i) {
    const GroupGravity term = group_gravity(system.perturbers[lanes.other[i]], slot, memo, r, o, epoch_mjd_tdb);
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

}  // namespace

template <tavik::Scalar T>
std::expected<std::array<T, 3>, SpkError> acceleration(PropagationContextBase& context,
                                                       const std::array<T, 3>& position,
                                                       const std::array<T, 3>& velocity, double epoch_mjd_tdb) {
  const DynamicalSystem& system = context.system();
  PerturberStateCache& cache = context.cache();
  if (auto filled = cache.fill(system, epoch_mjd_tdb); !filled) return std::unexpected(filled.error());
  const PerturberStateCache::Slot* slot = cache.find_slot(epoch_mjd_tdb);
  if (slot == nullptr) internal_stop("Perturber-state cache holds no slot for the epoch it was filled at");

  // The origin's barycentric state; zero when it is not a top-level perturber.
  const Perturber* origin = context.origin_perturber();
  std::array<double, 3> o{}, w{};
  if (origin != nullptr) {
    o = slot->position[origin->cache_column];
    w = cache.velocity(*slot, origin->cache_column);
  }
  const V3<T>& r = position;
  const V3<T>& v = velocity;
  V3<T> acc = zero3<T>();

  PerturberStateCache::Derived& memo = cache.derived(*slot);
  // About the barycentre with every perturber, plain numbers read the point
  // masses in vector lanes (each body's potential and direct pull at once),
  // and first-order jets the lone point masses' pulls with their Jacobians,
  // all summed in the order of the sums below.
  const PointMassLanes& lanes = context.point_mass_lanes();
  constexpr bool plain = std::is_same_v<T, double>;
  const bool in_lanes = (plain || (tavik::jet_order_v<T> == 1 && lanes.lone_others == 0)) && lanes.lanes > 0 &&
                        origin == nullptr && context.settings.excluded_perturbers.empty();
  alignas(32) std::array<double, PointMassLanes::kCapacity> lane_potential;
  alignas(32) PullColumns direct_pulls;
  // On first-order jets, the relativistic correction's Jacobians, carried to
  // the run's variables with the gravity's.
  [[maybe_unused]] RelativisticJacobian relativistic;
  const RelativisticJacobian* relativity = nullptr;
  if (system.relativity) {
    if constexpr (tavik::jet_order_v<T> == 1) {
      const std::array<double, 3> x{r[0].value() + o[0], r[1].value() + o[1], r[2].value() + o[2]};
      const std::array<double, 3> xd{v[0].value() + w[0], v[1].value() + w[1], v[2].value() + w[2]};
      if (among_relativistic_sources(system, cache, *slot, context.point_mass_lanes(), memo, false,
                                     [&](const auto& sources, const CentralPull& pull) {
                                       return relativistic_jacobian(x, xd, sources, pull, relativistic);
                                     }))
        relativity = &relativistic;
      // As added to zeroed jets: a value of -0.0 sums to +0.0.
      if (relativity)
        for (std::size_t k = 0; k < 3; ++k) acc[k].coeff[0] += relativity->value[k];
    } else {
      // NOTE: the same choice of sources as `among_relativistic_sources`,
      // written out: through it g++ lays out the plain evaluation about ten
      // instructions longer.
      const V3<T> x{r[0] + o[0], r[1] + o[1], r[2] + o[2]};
      const V3<T> xd{v[0] + w[0], v[1] + w[1], v[2] + w[2]};
      if (in_lanes) {
        if constexpr (std::is_same_v<T, double>) {
          const SlotSources in_place{system.point_masses.data(), system.n_point_masses, cache, *slot};
          const CentralPull central = central_pull_once(in_place, lanes, memo);
          point_masses_in_lanes(lanes, memo, r, lane_potential.data(), direct_pulls);
          add_to(acc, relativistic_correction_among(x, xd, in_place, central, [&](double u) {
                   for (std::size_t j = 0; j < lanes.lanes; ++j) u += lane_potential[j];
                   return u;
                 }));
        }
      } else if (const std::optional<SlotSources> in_place = slot_sources(system, cache, *slot)) {
        add_to(acc, relativistic_correction_among(x, xd, *in_place, central_pull_once(*in_place, lanes, memo)));
      } else {
        add_to(acc, relativistic_correction(x, xd, relativistic_sources(system, cache, *slot)));
      }
    }
    if (origin != nullptr) {
      // The origin's own correction, among all bodies but itself.
      const std::array<double, 3> eo = relativistic_correction(o, w, relativistic_sources(system, cache, *slot, &o));
      for (std::size_t k = 0; k < 3; ++k) acc[k] -= eo[k];
    }
  }

  // Without a model or arcs these terms are zeros, which leave every bit of
  // the sum as it is.
  if (context.settings.non_grav) add_to(acc, non_grav_acceleration(context, r, v, o, w, *slot));
  if (context.settings.thrust && !context.settings.thrust->arcs.empty())
    add_to(acc, thrust_acceleration(context, r, v, o, w, *slot, epoch_mjd_tdb));

  if constexpr (tavik::jet_order_v<T> == 1) {
    // Gravity depends on the position alone: its value at the position's
    // value with its 3 x 3 Jacobian. With the relativistic correction's
    // Jacobians it is carried to the run's variables once, by the chain rule.
    // The values follow the same operations in the same order as a
    // plain-number evaluation.
    constexpr std::size_t n = static_cast<std::size_t>(tavik::jet_vars_v<T>);
    static_assert(sizeof(T) == (n + 1) * sizeof(double), "a jet's value and derivatives without padding");
    GravityJacobian g{{acc[0].value(), acc[1].value(), acc[2].value()}};
    const V3<double> rv{r[0].value(), r[1].value(), r[2].value()};
    if (in_lanes)
      add_gravity_in_lanes(system, lanes, *slot, memo, rv, epoch_mjd_tdb, g);
    else
      add_gravity(system, context.settings, origin, *slot, memo, rv, o, epoch_mjd_tdb, g);
    std::array<double, 9> jx = g.jacobian();
    if (relativity) {
      for (std::size_t i = 0; i < 9; ++i) jx[i] += relativity->position[i];
      chain_rule<n, true>(jx.data(), relativity->velocity.data(), r[0].gradient_data(), v[0].gradient_data(),
                          acc[0].gradient_data());
    } else {
      chain_rule<n, false>(jx.data(), jx.data(), r[0].gradient_data(), nullptr, acc[0].gradient_data());
    }
    for (std::size_t k = 0; k < 3; ++k) acc[k].coeff[0] = g.value[k];
  } else if (in_lanes) {
    // The perturbers the lanes do not hold, then every direct pull in the
    // perturbers' order.
    if constexpr (std::is_same_v<T, double>) {
      constexpr std::size_t past = PointMassLanes::kCapacity;
      for (std::size_t i = 0; i < lanes.others; ++i) {
        const Perturber& p = system.perturbers[lanes.other[i]];
        const V3<T> term = lanes.harmonic_everywhere[i] ? harmonic_acceleration(p, slot->position, r, o, epoch_mjd_tdb,
                                                                                slot_rotation(p, memo, epoch_mjd_tdb))
                                                        : perturber_gravity(p, *slot, memo, r, o, epoch_mjd_tdb);
        for (std::size_t k = 0; k < 3; ++k) direct_pulls[k][past + i] = term[k];
      }
      for (std::size_t i = 0; i < lanes.perturbers; ++i) {
        const std::size_t t = lanes.term[i];
        for (std::size_t k = 0; k < 3; ++k) acc[k] += direct_pulls[k][t];
      }
    }
  } else {
    add_gravity(system, context.settings, origin, *slot, memo, r, o, epoch_mjd_tdb, acc);
  }
  return acc;
}

#define VORNALIS_EQUATIONS_OF_MOTION_INSTANTIATE(T)                                                          \
  template std::array<T, 3> relativistic_correction<T>(const std::array<T, 3>&, const std::array<T, 3>&,      \
                                                       const RelativisticPointMasses&);                      \
  template std::expected<std::array<T, 3>, SpkError> acceleration<T>(                                        \
      PropagationContextBase&, const std::array<T, 3>&, const std::array<T, 3>&, double);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_EQUATIONS_OF_MOTION_INSTANTIATE)
#undef VORNALIS_EQUATIONS_OF_MOTION_INSTANTIATE

}  // namespace vornalis
