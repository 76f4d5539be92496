#include "integrators/point_mass_lanes.hpp"

#include <cmath>
#include <cstdint>

#include "core/vector_lanes.hpp"
#include "dynamics/forces/gravity/zonal_terms.hpp"
#include "integrators/force_evaluation.hpp"
#include "vornalis/integrators/system.hpp"

namespace vornalis {
namespace {

// The planned form of a group harmonic everywhere, or an unplanned one where
// its sum reads a rotation or more satellites than the plan holds.
PointMassLanes::Group planned_group(const Perturber& p) {
  PointMassLanes::Group out;
  if (p.cache_column >= kMaxCacheColumns) return out;
  out.column[0] = p.cache_column;
  out.gm[0] = p.gm;
  out.masses = 1;
  for (const Perturber& s : p.satellites) {
    if (s.cache_column >= kMaxCacheColumns) continue;
    if (out.masses == PointMassLanes::Group::kMasses) return {};
    out.column[out.masses] = s.cache_column;
    out.gm[out.masses++] = s.gm;
  }
  if (p.attachment && p.attachment->field) {
    const HarmonicsAttachment& att = *p.attachment;
    const std::optional<std::uint64_t> degree = zonal_terms::zonal_degree(att);
    if (!degree || att.kind != HarmonicsAttachment::Kind::FixedPole) return {};
    const GravityField& field = *att.field;
    out.degree = *degree;
    out.c = field.c().data();
    out.c_size = field.c().size();
    out.radius_au = zonal_terms::field_radius_au(field);
    out.mu = zonal_terms::field_mu_au3_day2(field);
    out.pole = att.pole;
    out.k2 = zonal_terms::degree_two_constant(field.c(), out.radius_au, out.mu);
  }
  out.planned = true;
  return out;
}

}  // namespace

PointMassLanes point_mass_lanes(const DynamicalSystem& system) {
  using force_evaluation::is_harmonic_everywhere;
  using force_evaluation::is_lone_point_mass;
  PointMassLanes out;
  const std::size_t n = system.n_point_masses;
  // The scalar path sums the point masses one by one.
  if (lane_path == LanePath::Scalar || !system.relativity || n < 2 || n > system.point_masses.size() ||
      system.perturbers.size() > PointMassLanes::kCapacity)
    return out;
  for (std::size_t i = 0; i < n; ++i)
    if (system.point_masses[i].cache_column >= kMaxCacheColumns) return out;
  for (std::size_t j = 1; j < n; ++j) {
    out.column[j - 1] = system.point_masses[j].cache_column;
    out.gm[j - 1] = system.point_masses[j].gm;
  }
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
      if (out.harmonic_everywhere[out.others] && out.others < PointMassLanes::kGroups)
        out.group[out.others] = planned_group(p);
      out.other[out.others++] = static_cast<std::uint8_t>(i);
      if (is_lone_point_mass(p)) ++out.lone_others;
    }
    out.term[i] = static_cast<std::uint8_t>(lane);
  }
  out.lanes = n - 1;
  out.perturbers = system.perturbers.size();
  out.formed = out.lanes;
  if (out.lanes < PointMassLanes::kCapacity) {
    out.central = out.formed++;
    out.column[out.central] = system.point_masses[0].cache_column;
    out.gm[out.central] = system.point_masses[0].gm;
  }
  for (PointMassLanes::Group& g : out.group) {
    if (!g.planned || out.central == PointMassLanes::kCapacity) continue;
    g.in_lanes = true;
    for (std::size_t m = 0; m < g.masses && g.in_lanes; ++m) {
      // A lane whose pull is the mass's by the group's own operations: the
      // same column and GM.
      std::size_t j = 0;
      while (j < out.formed && !(out.column[j] == g.column[m] && out.gm[j] == g.gm[m])) ++j;
      if (j == out.formed) {
        if (out.formed == PointMassLanes::kCapacity) {
          g.in_lanes = false;
          break;
        }
        out.column[out.formed] = g.column[m];
        out.gm[out.formed++] = g.gm[m];
      }
      g.lane[m] = static_cast<std::uint8_t>(j);
    }
  }
  out.in_order = out.others > 0 && out.other[0] == 0 && system.perturbers.size() == n &&
                 system.perturbers[0].cache_column == system.point_masses[0].cache_column;
  for (std::size_t i = 1; i < n && out.in_order; ++i)
    out.in_order = system.perturbers[i].cache_column == system.point_masses[i].cache_column;
  std::uint64_t written = 0;  // the lanes the pulls are written to, in order
  for (std::size_t k = 0; k < out.others; ++k) {
    out.place[k] = static_cast<std::uint8_t>(PointMassLanes::kCapacity + k);
    if (out.in_order && k > 0) {
      out.place[k] = static_cast<std::uint8_t>(out.other[k] - 1);
      written |= std::uint64_t{1} << out.place[k];
    }
  }
  for (const PointMassLanes::Group& g : out.group)
    for (std::size_t m = 0; g.in_lanes && m < g.masses; ++m)
      if ((written >> g.lane[m] & 1u) != 0) out.in_order = false;
  if (!out.in_order)
    for (std::size_t k = 0; k < out.others; ++k) out.place[k] = static_cast<std::uint8_t>(PointMassLanes::kCapacity + k);
  return out;
}

namespace force_evaluation {
namespace {

// The lanes' square roots: each lane's IEEE root, as std::sqrt gives it.
#if VORNALIS_X86_LANES
[[gnu::always_inline]] inline void lane_sqrt(const LanePair& v, LanePair& root) { root = __builtin_ia32_sqrtpd(v); }
[[gnu::target("avx")]] inline void lane_sqrt(const LaneQuad& v, LaneQuad& root) {
  root = __builtin_ia32_sqrtpd256(v);
}
#else
[[gnu::always_inline]] inline void lane_sqrt(const LanePair& v, LanePair& root) {
  root = LanePair{std::sqrt(v[0]), std::sqrt(v[1])};
}
#endif

// `a` in the lanes where `mask` is set, else `b`, bit for bit, stored at p
// (aligned to the vector).
template <class V, class Mask>
[[gnu::always_inline]] inline void lane_store_select(double* p, const Mask& mask, const V& a, const V& b) {
  *reinterpret_cast<V*>(p) =
      reinterpret_cast<V>((mask & reinterpret_cast<Mask>(a)) | (~mask & reinterpret_cast<Mask>(b)));
}

// The lanes of V at p, aligned to the vector.
template <class V>
[[gnu::always_inline]] inline const V& lanes_at(const double* p) {
  return *reinterpret_cast<const V*>(p);
}

// Lane by lane, body j (at others[.][j], GM gm[j]) pulling the central body
// at q0, by the operations of the one-by-one `central_pull`.
struct CentralPullKernel {
  static constexpr bool kScalarForm = false;
  template <class V>
  [[gnu::always_inline]] static void run(const LaneColumns& others, const double* gm, std::size_t n,
                                         const std::array<double, 3>& q0, CentralPullColumns& out) {
    constexpr std::size_t width = sizeof(V) / sizeof(double);
    for (std::size_t j = 0; j < n; j += width) {
      const V dx = lanes_at<V>(&others[0][j]) - q0[0];
      const V dy = lanes_at<V>(&others[1][j]) - q0[1];
      const V dz = lanes_at<V>(&others[2][j]) - q0[2];
      const V dist2 = dx * dx + dy * dy + dz * dz;
      V dist;
      lane_sqrt(dist2, dist);
      const V g = lanes_at<V>(gm + j);
      const V f = g / (dist * dist * dist);
      const auto dropped = dist2 < kTiny;
      const V none = -V{};
      lane_store_select(&out[0][j], dropped, none, f * dx);
      lane_store_select(&out[1][j], dropped, none, f * dy);
      lane_store_select(&out[2][j], dropped, none, f * dz);
      lane_store_select(&out[3][j], dropped, none, g / dist);
    }
  }
};

// Lane by lane, body j at the small body r: its potential by the operations
// of the one-by-one `potential` (-0.0 where that drops it) and its direct pull
// by those of `point_mass` (+0.0 where that gives zeros), d = r - q. The
// potential's offset is x - q with x = r + 0: the same squared distance.
struct PointMassKernel {
  static constexpr bool kScalarForm = false;
  template <class V>
  [[gnu::always_inline]] static void run(const LaneColumns& others, const double* gm, std::size_t n,
                                         const std::array<double, 3>& r, PointMassTerms& out) {
    constexpr std::size_t width = sizeof(V) / sizeof(double);
    for (std::size_t j = 0; j < n; j += width) {
      const V dx = r[0] - lanes_at<V>(&others[0][j]);
      const V dy = r[1] - lanes_at<V>(&others[1][j]);
      const V dz = r[2] - lanes_at<V>(&others[2][j]);
      const V n2 = dx * dx + dy * dy + dz * dz;
      V norm;
      lane_sqrt(n2, norm);
      const V g = lanes_at<V>(gm + j);
      lane_store_select(out.potential.data() + j, n2 < kTiny, -V{}, g / norm);
      const V f = g / (n2 * norm);
      *reinterpret_cast<V*>(out.distance.data() + j) = norm;
      *reinterpret_cast<V*>(out.cube.data() + j) = f;
      const auto dropped = norm < kTiny;
      lane_store_select(&out.pull[0][j], dropped, V{}, -(f * dx));
      lane_store_select(&out.pull[1][j], dropped, V{}, -(f * dy));
      lane_store_select(&out.pull[2][j], dropped, V{}, -(f * dz));
    }
  }
};

// Lane by lane, body j at the small body r: the terms of the one-by-one
// `add_point_mass`, by its operations (-0.0 in every row where it drops the
// body), d = r - q; and the relativistic term's potential and gradient terms
// of its sources' loop, by its operations and with its cut.
struct PointMassJacobianKernel {
  static constexpr bool kScalarForm = false;
  template <class V>
  [[gnu::always_inline]] static void run(const LaneColumns& others, const double* gm, std::size_t n,
                                         const std::array<double, 3>& r, JacobianColumns& out) {
    constexpr std::size_t width = sizeof(V) / sizeof(double);
    // The small body's position in locals, which the stores cannot alias.
    // NOTE: the relativistic term offsets x = r + 0 about the barycentre: the
    // same differences but for the sign of a zero, kept so that each gradient
    // term has its bits.
    const double r0 = r[0], r1 = r[1], r2 = r[2];
    const double x[3] = {r0 + 0.0, r1 + 0.0, r2 + 0.0};
    for (std::size_t j = 0; j < n; j += width) {
      const V q[3] = {lanes_at<V>(&others[0][j]), lanes_at<V>(&others[1][j]), lanes_at<V>(&others[2][j])};
      const V d[3] = {r0 - q[0], r1 - q[1], r2 - q[2]};
      const V n2 = d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
      V norm;
      lane_sqrt(n2, norm);
      const V m = lanes_at<V>(gm + j);
      const V f = m / (n2 * norm);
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
      // A group reads these only where none of its masses is dropped.
      *reinterpret_cast<V*>(&out[kLowerTriangleRow][j]) = gd[1] * d[0];
      *reinterpret_cast<V*>(&out[kLowerTriangleRow + 1][j]) = gd[2] * d[0];
      *reinterpret_cast<V*>(&out[kLowerTriangleRow + 2][j]) = gd[2] * d[1];
      *reinterpret_cast<V*>(&out[kDistanceRow][j]) = norm;
      const auto near = n2 < kTiny;
      lane_store_select(&out[kPotentialRow][j], near, none, m / norm);
      for (std::size_t k = 0; k < 3; ++k)
        lane_store_select(&out[kPotentialGradientRow + k][j], near, V{}, f * (x[k] - q[k]));
    }
  }
};

// The body of `planned_group_from_lanes_with_jacobian`: each mass as
// `add_point_mass_with_jacobian` adds it, row k of its Jacobian
// ((g d_k) d_j, less f at j = k) from the lanes' products, the primary's zonal
// terms after it at its lane's distance.
struct PlannedFromLanesWithJacobianKernel {
  // The lanes are the axes: the scalar path runs the baseline's vectors.
  static constexpr bool kScalarForm = false;
  template <class V>
  [[gnu::always_inline]] static bool run(const PointMassLanes::Group& group, const JacobianColumns& t,
                                         const std::array<double, 3>& primary, std::array<double, 3>& acceleration,
                                         std::array<double, 9>& jacobian) {
    for (std::size_t m = 0; m < group.masses; ++m)
      if (!(t[kDistanceRow][group.lane[m]] >= kTiny)) return false;
    // Row k, column j of the products: the upper triangle's row for j >= k,
    // the lower's below.
    static constexpr std::array<std::array<std::size_t, 3>, 3> product{
        {{3, 4, 5}, {kLowerTriangleRow, 6, 7}, {kLowerTriangleRow + 1, kLowerTriangleRow + 2, 8}}};
    std::array<double, 3> a{0.0, 0.0, 0.0};
    zonal_terms::JacobianRow rows[3] = {};
    for (std::size_t m = 0; m < group.masses; ++m) {
      const std::size_t lane = group.lane[m];
      const double f = t[9][lane];
      for (std::size_t k = 0; k < 3; ++k) {
        a[k] = a[k] + t[k][lane];
        const double last = t[product[k][2]][lane];
        zonal_terms::JacobianRow row{t[product[k][0]][lane], t[product[k][1]][lane], last, last};
        row[k] -= f;
        rows[k] += row;
      }
      if (m == 0 && group.degree >= 2) {
        const std::array<double, 3> g = zonal_terms::zonal_about_pole_at<true>(
            {group.c, group.c_size}, group.radius_au, group.mu, group.degree, group.pole, primary,
            t[kDistanceRow][lane], rows);
        for (std::size_t k = 0; k < 3; ++k) a[k] += g[k];
      }
    }
    acceleration = a;
    for (std::size_t k = 0; k < 3; ++k)
      for (std::size_t j = 0; j < 3; ++j) jacobian[3 * k + j] = rows[k][j];
    return true;
  }
};

}  // namespace

bool planned_group_from_lanes_with_jacobian(const PointMassLanes::Group& group, const JacobianColumns& terms,
                                            const std::array<double, 3>& primary, std::array<double, 3>& acceleration,
                                            std::array<double, 9>& jacobian) {
  return on_lane_path<PlannedFromLanesWithJacobianKernel>(group, terms, primary, acceleration, jacobian);
}

void central_pull_in_lanes(const LaneColumns& others, const double* gm, std::size_t n,
                           const std::array<double, 3>& q0, CentralPullColumns& out) {
  on_lane_path<CentralPullKernel>(others, gm, n, q0, out);
}

void point_masses_in_lanes(const LaneColumns& others, const double* gm, std::size_t n,
                           const std::array<double, 3>& r, PointMassTerms& out) {
  on_lane_path<PointMassKernel>(others, gm, n, r, out);
}

void point_mass_jacobians_in_lanes(const LaneColumns& others, const double* gm, std::size_t n,
                                   const std::array<double, 3>& r, JacobianColumns& out) {
  on_lane_path<PointMassJacobianKernel>(others, gm, n, r, out);
}

}  // namespace force_evaluation

}  // namespace vornalis
