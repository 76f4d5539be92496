#include "vornalis/dynamics/forces/gravity/spherical_harmonics.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <memory>
#include <new>
#include <optional>
#include <type_traits>
#include <vector>

#include "core/chain_rule.hpp"
#include "core/vector_lanes.hpp"
#include "dynamics/forces/gravity/zonal_terms.hpp"
#include "vornalis/core/format.hpp"
#include "vornalis/core/internal_stop.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"

namespace vornalis {
namespace {

constexpr std::size_t tri(std::uint64_t n, std::uint64_t m) noexcept {
  return static_cast<std::size_t>(n * (n + 1) / 2 + m);
}

// The highest degree whose whole triangle a list of `size` entries holds, or
// -1 when it holds none.
std::int64_t degree_held(std::size_t size) noexcept {
  std::int64_t n = -1;
  while (tri(static_cast<std::uint64_t>(n + 2), 0) <= size) ++n;
  return n;
}

Rotation3 euler_rotation(const EulerState& e) noexcept {
  return multiply(multiply(rotation_z(e[2]), rotation_x(e[1])), rotation_z(e[0]));
}

// Rotation from EclipticJ2000 into the body-fixed frame of a body model.
std::expected<Rotation3, std::string> ecliptic_to_body(const HarmonicsAttachment& a, double mjd) {
  const auto from_pck = [&](std::int32_t body_frame, std::int32_t reference) -> std::expected<Rotation3, std::string> {
    const auto angles = a.orientation->orientation(body_frame, reference, mjd);
    if (!angles)
      return std::unexpected(
          fmt::format("BPC has no coverage for {} at MJD TDB {}", a.body.debug_text(), format_plain(mjd)));
    return euler_rotation(*angles);
  };
  switch (a.body.kind()) {
    case Origin::Kind::SolarSystemBarycenter:
    case Origin::Kind::Asteroid:
      return std::unexpected("no body-orientation model available for " + a.body.debug_text());
    case Origin::Kind::Observatory: return std::unexpected(a.body.debug_text() + " is not a celestial body");
    case Origin::Kind::Earth:
      // ITRF93 relative to ECLIPJ2000.
      if (a.orientation && a.orientation->find_segment(3000, 17, mjd)) return from_pck(3000, 17);
      return builtin_earth_rotation(mjd);
    case Origin::Kind::Moon:
      // Lunar principal axes relative to J2000 (ICRF), then from the ecliptic.
      if (a.orientation && a.orientation->find_segment(31008, 1, mjd)) {
        auto m = from_pck(31008, 1);
        if (!m) return m;
        return multiply(*m, ecliptic_to_icrf_matrix());
      }
      break;
    default: break;
  }
  const auto c = iau_body_orientation(a.body, mjd);
  if (!c) return std::unexpected("no body-orientation model available for " + a.body.debug_text());
  return transpose(*c);
}

// The zonal terms up to degree 4 at a body-fixed position, in body-fixed
// axes. With `kJacobian`, also the derivatives d a_i / d p_j at [3 i + j],
// from the sums' own derivatives in r and s.
template <bool kJacobian>
std::array<double, 3> zonal_closed_form(std::span<const double> c, double radius_au, double mu_au3_day2,
                                        std::uint64_t u, const std::array<double, 3>& p,
                                        std::array<double, 9>* jacobian) {
  const double x = p[0], y = p[1], z = p[2];
  const double r2 = x * x + y * y + z * z;
  const double r = std::sqrt(r2);
  const double inv_r = 1.0 / r;
  const double sl = z * inv_r;
  const zonal_terms::ZonalSums<double> sums = zonal_terms::zonal_sums<kJacobian>(c, u, sl, radius_au * inv_r);
  const double sum_a = sums.a, sum_d = sums.d;
  const double k = mu_au3_day2 * (inv_r * inv_r * inv_r);
  const std::array<double, 3> acc{-(k * (x * sum_a)), -(k * (y * sum_a)), k * (r * sum_d - z * sum_a)};
  if constexpr (kJacobian) {
    // a = k F, F = (-x S_a, -y S_a, r S_d - z S_a); with the unit vector e
    // and grad s = (e_z - s e) / r: grad k = -3 k e / r, grad S = -(radial
    // sum) e / r + (slope sum) grad s.
    const std::array<double, 3> f{-(x * sum_a), -(y * sum_a), r * sum_d - z * sum_a};
    for (std::size_t j = 0; j < 3; ++j) {
      const double e = p[j] * inv_r;
      const double ds = ((j == 2 ? 1.0 : 0.0) - sl * e) * inv_r;
      const double ga = -sums.radial_a * inv_r * e + sums.slope_a * ds;
      const double gd = -sums.radial_d * inv_r * e + sums.slope_d * ds;
      const double dk = -3.0 * k * e * inv_r;
      (*jacobian)[j] = dk * f[0] + k * (-(j == 0 ? sum_a : 0.0) - x * ga);
      (*jacobian)[3 + j] = dk * f[1] + k * (-(j == 1 ? sum_a : 0.0) - y * ga);
      (*jacobian)[6 + j] = dk * f[2] + k * (e * sum_d + r * gd - (j == 2 ? sum_a : 0.0) - z * ga);
    }
  }
  return acc;
}

// The pole of the attachment's body in the integration frame: the fixed one,
// or the body-fixed z axis of its rotation at the epoch (the given one, else
// computed; a failure stops the run).
[[gnu::always_inline]] inline std::array<double, 3> pole_of(const HarmonicsAttachment& att, double epoch_mjd_tdb,
                                                               const Rotation3* rotation) {
  if (att.kind == HarmonicsAttachment::Kind::FixedPole) return att.pole;
  if (rotation != nullptr) return {(*rotation)[6], (*rotation)[7], (*rotation)[8]};
  const auto computed = body_fixed_rotation(att, epoch_mjd_tdb);
  if (!computed) internal_stop("Harmonics acceleration should never fail: " + computed.error());
  return {(*computed)[6], (*computed)[7], (*computed)[8]};
}

// Zero-filled scratch of n scalars: on the stack up to degree 10 for plain
// numbers and small jets; beyond, in a buffer of the calling thread that grows
// once and is then reused, so that evaluations allocate nothing after the
// first. `slot` tells apart the two arrays (V and W) of one evaluation.
template <tavik::Scalar T>
class Scratch {
 public:
  Scratch(std::size_t n, std::size_t slot) {
    if (n <= kInline) {
      std::uninitialized_fill_n(reinterpret_cast<T*>(inline_), n, T(0.0));
      data_ = std::launder(reinterpret_cast<T*>(inline_));
    } else {
      static thread_local std::array<std::vector<T>, 2> buffers;
      std::vector<T>& buffer = buffers[slot];
      buffer.assign(n, T(0.0));
      data_ = buffer.data();
    }
  }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  T& operator[](std::size_t i) noexcept { return data_[i]; }

 private:
  static_assert(std::is_trivially_destructible_v<T>);
  static constexpr std::size_t kInline = sizeof(T) <= 128 ? 78 : 0;
  alignas(T) std::byte inline_[kInline * sizeof(T) + 1];
  T* data_ = nullptr;
};

template <tavik::Scalar T>
inline T norm_squared(const std::array<T, 3>& d) {
  return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

// Adds -gm d / |d|^3; nothing at zero distance. Inline: on jets, a call
// stalls on loading the derivatives that the caller has just stored.
template <tavik::Scalar T>
[[gnu::always_inline]] inline void add_point_mass(std::array<T, 3>& a, double gm, const std::array<T, 3>& d) {
  if constexpr (std::is_same_v<T, tavik::Jet1<3>>) {
    // On jets in the position: the values by the plain operations, the
    // derivatives of f d by the closed-form Jacobian f (I - 3 d d^T / |d|^2)
    // applied to the derivatives D of d as f D - (3 f / |d|^2) d (d^T D),
    // which takes half the products.
    const std::array<double, 3> v{d[0].value(), d[1].value(), d[2].value()};
    const double n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
    if (n2 == 0.0) return;
    const double f = gm / (n2 * std::sqrt(n2));
    const double g = 3.0 * f / n2;
    std::array<double, 3> vd;
    for (std::size_t j = 0; j < 3; ++j)
      vd[j] = v[0] * d[0].coeff[1 + j] + v[1] * d[1].coeff[1 + j] + v[2] * d[2].coeff[1 + j];
    for (std::size_t k = 0; k < 3; ++k) {
      a[k].coeff[0] = a[k].coeff[0] - f * v[k];
      const double gv = g * v[k];
      for (std::size_t j = 0; j < 3; ++j) a[k].coeff[1 + j] -= f * d[k].coeff[1 + j] - gv * vd[j];
    }
    return;
  }
  const T n2 = norm_squared(d);
  if (tavik::value_of(n2) == 0.0) return;
  const T f = gm / (n2 * tavik::sqrt(n2));
  for (std::size_t k = 0; k < 3; ++k) a[k] -= f * d[k];
}

template <tavik::Scalar T>
inline std::array<T, 3> offset(const std::array<T, 3>& position, const std::array<double, 3>& body,
                               const std::array<double, 3>& origin) {
  return {position[0] - (body[0] - origin[0]), position[1] - (body[1] - origin[1]),
          position[2] - (body[2] - origin[2])};
}

}  // namespace

void register_builtin_earth_zonals(EphemerisData& data) {
  auto field = std::make_shared<const GravityField>(
      kBuiltinEarthZonalsName, std::initializer_list<ZonalTerm>{{2, kBuiltinEarthJ2}, {3, kBuiltinEarthJ3}, {4, kBuiltinEarthJ4}},
      kBuiltinEarthRadiusKm, kBuiltinEarthGmKm3S2);
  data.set_gravity_field(Origin::Earth, std::move(field));
}

std::expected<Rotation3, std::string> body_fixed_rotation(const HarmonicsAttachment& attachment,
                                                          double epoch_mjd_tdb) {
  if (attachment.kind == HarmonicsAttachment::Kind::FixedPole) {
    const auto& [px, py, pz] = attachment.pole;
    if (std::fabs(pz - 1.0) < 1e-14) return Rotation3{1.0, 0.0, 0.0, 0.0, 1.0, 0.0, 0.0, 0.0, 1.0};
    if (std::fabs(pz + 1.0) < 1e-14) return Rotation3{1.0, 0.0, 0.0, 0.0, -1.0, 0.0, 0.0, 0.0, -1.0};
    // Rodrigues: R = c I + s [k]x + (1 - c) k k^T about k = z x p / |z x p|
    // turns z into p; its transpose turns p into z.
    const double s = std::sqrt(px * px + py * py);
    const double kx = -py / s, ky = px / s;
    const double c = pz, v = 1.0 - c;
    const Rotation3 r{c + v * kx * kx, v * kx * ky,      s * ky,  //
                      v * kx * ky,     c + v * ky * ky,  -s * kx,
                      -s * ky,         s * kx,           c};
    return transpose(r);
  }
  auto m = ecliptic_to_body(attachment, epoch_mjd_tdb);
  if (!m) return m;
  switch (attachment.frame) {
    case Frame::EclipticJ2000: return *m;
    case Frame::ICRF: return multiply(*m, icrf_to_ecliptic_matrix());
    case Frame::ITRF93: return std::unexpected(std::string("ITRF93 is not a valid integration frame"));
    case Frame::Galactic: return std::unexpected(std::string("Galactic frame not supported for body-fixed rotations"));
  }
  return std::unexpected(std::string("Galactic frame not supported for body-fixed rotations"));
}

bool harmonics_read_rotation(const HarmonicsAttachment& attachment) noexcept {
  if (!attachment.field) return false;
  return attachment.kind != HarmonicsAttachment::Kind::FixedPole || !zonal_terms::zonal_degree(attachment);
}

template <tavik::Scalar T>
std::array<T, 3> harmonic_field_acceleration(std::span<const double> c, std::span<const double> s, double radius_au,
                                             double mu_au3_day2, std::uint64_t max_degree, std::uint64_t max_order,
                                             const std::array<T, 3>& body_fixed_position) {
  std::array<T, 3> acc{T(0.0), T(0.0), T(0.0)};
  const std::int64_t held = degree_held(std::min(c.size(), s.size()));
  if (held < 2 || max_degree < 2) return acc;
  const std::uint64_t u = std::min(max_degree, static_cast<std::uint64_t>(held));
  const std::uint64_t mm = std::min(u, max_order);

  const auto& [x, y, z] = body_fixed_position;
  if (mm == 0 && u <= 4) {
    if constexpr (std::is_same_v<T, double>) {
      return zonal_closed_form<false>(c, radius_au, mu_au3_day2, u, body_fixed_position, nullptr);
    } else if constexpr (tavik::jet_order_v<T> == 1) {
      // The values as plain numbers, the derivatives by the closed form's own
      // Jacobian applied to those of the position.
      constexpr std::size_t n = static_cast<std::size_t>(tavik::jet_vars_v<T>);
      std::array<double, 9> jacobian;
      const std::array<double, 3> values = zonal_closed_form<true>(
          c, radius_au, mu_au3_day2, u, {x.value(), y.value(), z.value()}, &jacobian);
      for (std::size_t i = 0; i < 3; ++i) acc[i] = T(values[i]);
      chain_rule<n, false>(jacobian.data(), nullptr, body_fixed_position[0].gradient_data(), nullptr,
                           acc[0].gradient_data());
      return acc;
    } else {
      // Zonal terms up to degree 4 (the Sun's J2, the Earth's J2 to J4, which
      // every evaluation needs) in closed form, what the recursion below sums to
      // rounding at a fraction of its cost; see `zonal_closed_form`.
      const T r2 = x * x + y * y + z * z;
      const T r = tavik::sqrt(r2);
      const T inv_r = 1.0 / r;
      const T sl = z * inv_r;
      const T s2 = sl * sl;
      const T rho = radius_au * inv_r;
      T rho_n = rho * rho;
      T sum_a(0.0), sum_d(0.0);
      for (std::uint64_t n = 2; n <= u; ++n) {
        const double cn = c[tri(n, 0)];
        if (cn != 0.0) {
          T a_n(0.0), d_n(0.0);  // A_n and P_n'
          if (n == 2) {
            a_n = 7.5 * s2 - 1.5;
            d_n = 3.0 * sl;
          } else if (n == 3) {
            a_n = sl * (17.5 * s2 - 7.5);
            d_n = 7.5 * s2 - 1.5;
          } else {
            a_n = (39.375 * s2 - 26.25) * s2 + 1.875;
            d_n = sl * (17.5 * s2 - 7.5);
          }
          sum_a += cn * (rho_n * a_n);
          sum_d += cn * (rho_n * d_n);
        }
        rho_n = rho_n * rho;
      }
      const T k = mu_au3_day2 * (inv_r * inv_r * inv_r);
      acc[0] = -(k * (x * sum_a));
      acc[1] = -(k * (y * sum_a));
      acc[2] = k * (r * sum_d - z * sum_a);
      return acc;
    }
  }
  const T r2 = x * x + y * y + z * z;
  const double big_r = radius_au;
  const T r_over = big_r / tavik::sqrt(r2);  // R / r
  const T scale = big_r / r2;                // R / r^2
  const T x0 = x * scale, y0 = y * scale, z0 = z * scale;
  const T rho = r_over * r_over;

  // V and W: zero-filled triangles up to degree u + 1.
  const std::size_t size = tri(u + 2, 0);
  Scratch<T> v(size, 0), w(size, 1);
  v[0] = r_over;
  for (std::uint64_t m = 1; m <= mm + 1; ++m) {
    const double f = static_cast<double>(2 * m - 1);
    const T& vp = v[tri(m - 1, m - 1)];
    const T& wp = w[tri(m - 1, m - 1)];
    v[tri(m, m)] = f * (x0 * vp - y0 * wp);
    w[tri(m, m)] = f * (x0 * wp + y0 * vp);
  }
  for (std::uint64_t m = 0; m <= mm + 1; ++m) {
    // W's column 0 is zero and only the tesseral terms read it: a zonal
    // field leaves it as the scratch holds it.
    const bool with_w = m > 0 || mm > 0;
    for (std::uint64_t n = m + 1; n <= u + 1; ++n) {
      const double a = static_cast<double>(2 * n - 1) / static_cast<double>(n - m);
      if (n >= m + 2) {
        const double b = static_cast<double>(n + m - 1) / static_cast<double>(n - m);
        v[tri(n, m)] = a * z0 * v[tri(n - 1, m)] - b * rho * v[tri(n - 2, m)];
        if (with_w) w[tri(n, m)] = a * z0 * w[tri(n - 1, m)] - b * rho * w[tri(n - 2, m)];
      } else {
        v[tri(n, m)] = a * z0 * v[tri(n - 1, m)];
        if (with_w) w[tri(n, m)] = a * z0 * w[tri(n - 1, m)];
      }
    }
  }

  T ax(0.0), ay(0.0), az(0.0);
  for (std::uint64_t n = 2; n <= u; ++n) {
    const std::uint64_t top = std::min(n, mm);
    for (std::uint64_t m = 0; m <= top; ++m) {
      const double cnm = c[tri(n, m)];
      const double snm = s[tri(n, m)];
      if (m == 0) {
        ax -= cnm * v[tri(n + 1, 1)];
        ay -= cnm * w[tri(n + 1, 1)];
        az -= static_cast<double>(n + 1) * cnm * v[tri(n + 1, 0)];
      } else {
        const double f = static_cast<double>((n - m + 1) * (n - m + 2));
        const T& vp = v[tri(n + 1, m + 1)];
        const T& wp = w[tri(n + 1, m + 1)];
        const T& vm = v[tri(n + 1, m - 1)];
        const T& wm = w[tri(n + 1, m - 1)];
        ax += 0.5 * (-cnm * vp - snm * wp + f * (cnm * vm + snm * wm));
        ay += 0.5 * (-cnm * wp + snm * vp + f * (-cnm * wm + snm * vm));
        az -= static_cast<double>(n - m + 1) * (cnm * v[tri(n + 1, m)] + snm * w[tri(n + 1, m)]);
      }
    }
  }
  const double k = mu_au3_day2 / (big_r * big_r);
  acc[0] = k * ax;
  acc[1] = k * ay;
  acc[2] = k * az;
  return acc;
}

namespace {

// Adds the point mass gm at offset v (plain numbers, as the jets' values take
// it) to the value `a` and its Jacobian f (3 v v^T / |v|^2 - I) to `rows`, row
// k as (g v_k) v^T - f e_k with g = 3 f / |v|^2.
[[gnu::always_inline]] inline void add_point_mass_with_jacobian(std::array<double, 3>& a,
                                                                zonal_terms::JacobianRow* rows, double gm,
                                                                const std::array<double, 3>& v) {
  const double n2 = v[0] * v[0] + v[1] * v[1] + v[2] * v[2];
  if (n2 == 0.0) return;
  const double f = gm / (n2 * std::sqrt(n2));
  const double g = 3.0 * f / n2;
  const zonal_terms::JacobianRow vl{v[0], v[1], v[2], v[2]};
  for (std::size_t k = 0; k < 3; ++k) {
    a[k] = a[k] - f * v[k];
    zonal_terms::JacobianRow row = g * v[k] * vl;
    row[k] -= f;
    rows[k] += row;
  }
}

// `harmonic_acceleration` on first-order jets when the primary's field, if
// any, is zonal to degree 4 at most: the values and their Jacobian by
// `harmonic_acceleration_with_jacobian`, the Jacobian applied once to the
// derivatives of the position (the same derivatives to rounding, at a
// fraction of the jet operations). None for other fields.
template <tavik::Scalar T>
std::optional<std::array<T, 3>> group_acceleration_jet1(
    const Perturber& primary, const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
    const std::array<T, 3>& position, const std::array<double, 3>& origin_position, double epoch_mjd_tdb,
    const Rotation3* rotation) {
  std::array<double, 3> a;
  std::array<double, 9> jacobian;
  if (!harmonic_acceleration_with_jacobian(primary, positions, {position[0].value(), position[1].value(),
                                                                position[2].value()},
                                           origin_position, epoch_mjd_tdb, rotation, a, jacobian))
    return std::nullopt;
  constexpr std::size_t n = static_cast<std::size_t>(tavik::jet_vars_v<T>);
  std::array<T, 3> out;
  for (std::size_t k = 0; k < 3; ++k) out[k] = T(a[k]);
  chain_rule<n, false>(jacobian.data(), nullptr, position[0].gradient_data(), nullptr, out[0].gradient_data());
  return out;
}

}  // namespace

namespace {

// A zonal field as the group sum reads it: coefficients, reference radius
// (AU), GM (AU^3/day^2), pole, and the degree summed (below 2: none).
struct ZonalRead {
  std::span<const double> c;
  double radius_au = 0.0;
  double mu = 0.0;
  std::array<double, 3> pole{};
  std::uint64_t degree = 0;
};

// The sum of `harmonic_acceleration_with_jacobian` once its look-ups are made:
// the primary's point mass at offset `d` and its zonal field, then the point
// mass of each satellite that `for_each_satellite` hands to its callback (GM,
// offset); the Jacobian's rows summed in registers, written once.
template <class ForEachSatellite>
[[gnu::always_inline]] inline void group_with_jacobian(double gm, const std::array<double, 3>& d,
                                                       const ZonalRead& zonal,
                                                       const ForEachSatellite& for_each_satellite,
                                                       std::array<double, 3>& acceleration,
                                                       std::array<double, 9>& jacobian) {
  std::array<double, 3> a{0.0, 0.0, 0.0};
  zonal_terms::JacobianRow rows[3] = {};
  add_point_mass_with_jacobian(a, rows, gm, d);
  if (zonal.degree >= 2) {
    const std::array<double, 3> g =
        zonal_terms::zonal_about_pole<true>(zonal.c, zonal.radius_au, zonal.mu, zonal.degree, zonal.pole, d, rows);
    for (std::size_t k = 0; k < 3; ++k) a[k] += g[k];
  }
  for_each_satellite([&](double satellite_gm, const std::array<double, 3>& offset) {
    add_point_mass_with_jacobian(a, rows, satellite_gm, offset);
  });
  acceleration = a;
  for (std::size_t k = 0; k < 3; ++k)
    for (std::size_t j = 0; j < 3; ++j) jacobian[3 * k + j] = rows[k][j];
}

// The body of `harmonic_acceleration_with_jacobian`.
struct WithJacobianKernel {
  // The lanes are the axes: the scalar path runs the baseline's vectors.
  static constexpr bool kScalarForm = false;
  template <class V>
  [[gnu::always_inline]] static bool run(const Perturber& primary,
                                         const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                         const std::array<double, 3>& position,
                                         const std::array<double, 3>& origin_position, double epoch_mjd_tdb,
                                         const Rotation3* rotation, std::array<double, 3>& acceleration,
                                         std::array<double, 9>& jacobian) {
    if (primary.cache_column >= kMaxCacheColumns)
      internal_stop(fmt::format("Cache column {} of '{}' exceeds the cache's {} columns", primary.cache_column,
                                primary.name, kMaxCacheColumns));
    const std::array<double, 3> d = offset(position, positions[primary.cache_column], origin_position);
    const bool with_field = primary.attachment && primary.attachment->field &&
                            d[0] * d[0] + d[1] * d[1] + d[2] * d[2] != 0.0;
    ZonalRead zonal;
    if (with_field) {
      const std::optional<std::uint64_t> degree = zonal_terms::zonal_degree(*primary.attachment);
      if (!degree) return false;
      if (*degree >= 2) {
        const HarmonicsAttachment& att = *primary.attachment;
        const GravityField& field = *att.field;
        zonal = {field.c(), zonal_terms::field_radius_au(field), zonal_terms::field_mu_au3_day2(field),
                 pole_of(att, epoch_mjd_tdb, rotation), *degree};
      }
    }
    const auto satellites = [&](const auto& add) {
      for (const Perturber& sat : primary.satellites)
        if (sat.cache_column < kMaxCacheColumns)
          add(sat.gm, offset(position, positions[sat.cache_column], origin_position));
    };
    group_with_jacobian(primary.gm, d, zonal, satellites, acceleration, jacobian);
    return true;
  }
};

// The body of `planned_group_with_jacobian`.
struct PlannedWithJacobianKernel {
  static constexpr bool kScalarForm = false;
  template <class V>
  [[gnu::always_inline]] static void run(const PointMassLanes::Group& group,
                                         const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                         const std::array<double, 3>& position,
                                         const std::array<double, 3>& origin_position,
                                         std::array<double, 3>& acceleration, std::array<double, 9>& jacobian) {
    const std::array<double, 3> d = offset(position, positions[group.column[0]], origin_position);
    ZonalRead zonal;
    if (group.degree >= 2 && d[0] * d[0] + d[1] * d[1] + d[2] * d[2] != 0.0)
      zonal = {{group.c, group.c_size}, group.radius_au, group.mu, group.pole, group.degree};
    const auto satellites = [&](const auto& add) {
      for (std::size_t m = 1; m < group.masses; ++m)
        add(group.gm[m], offset(position, positions[group.column[m]], origin_position));
    };
    group_with_jacobian(group.gm[0], d, zonal, satellites, acceleration, jacobian);
  }
};

}  // namespace

bool harmonic_acceleration_with_jacobian(const Perturber& primary,
                                         const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                         const std::array<double, 3>& position,
                                         const std::array<double, 3>& origin_position, double epoch_mjd_tdb,
                                         const Rotation3* rotation, std::array<double, 3>& acceleration,
                                         std::array<double, 9>& jacobian) {
  return on_lane_path<WithJacobianKernel>(primary, positions, position, origin_position, epoch_mjd_tdb, rotation,
                                          acceleration, jacobian);
}

void planned_group_with_jacobian(const PointMassLanes::Group& group,
                                 const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                 const std::array<double, 3>& position, const std::array<double, 3>& origin_position,
                                 std::array<double, 3>& acceleration, std::array<double, 9>& jacobian) {
  on_lane_path<PlannedWithJacobianKernel>(group, positions, position, origin_position, acceleration, jacobian);
}

template <tavik::Scalar T>
std::array<T, 3> harmonic_acceleration(const Perturber& primary,
                                       const std::array<std::array<double, 3>, kMaxCacheColumns>& positions,
                                       const std::array<T, 3>& position, const std::array<double, 3>& origin_position,
                                       double epoch_mjd_tdb, const Rotation3* rotation) {
  if (primary.cache_column >= kMaxCacheColumns)
    internal_stop(fmt::format("Cache column {} of '{}' exceeds the cache's {} columns", primary.cache_column,
                              primary.name, kMaxCacheColumns));
  if constexpr (tavik::jet_order_v<T> == 1) {
    if (std::optional<std::array<T, 3>> a = group_acceleration_jet1(primary, positions, position, origin_position,
                                                                    epoch_mjd_tdb, rotation))
      return *a;
  }
  std::array<T, 3> a{T(0.0), T(0.0), T(0.0)};
  const std::array<T, 3> d = offset(position, positions[primary.cache_column], origin_position);
  add_point_mass(a, primary.gm, d);

  if (primary.attachment && primary.attachment->field && tavik::value_of(norm_squared(d)) != 0.0) {
    const HarmonicsAttachment& att = *primary.attachment;
    const GravityField& field = *att.field;
    const double mu = zonal_terms::field_mu_au3_day2(field);
    // A zonal field is summed by its pole alone: no rotation, no change of
    // axes.
    if (const std::optional<std::uint64_t> zonal = zonal_terms::zonal_degree(att)) {
      const std::array<double, 3> pole = pole_of(att, epoch_mjd_tdb, rotation);
      if (*zonal >= 2) {
        const std::array<T, 3> g = zonal_terms::zonal_about_pole<false>(
            field.c(), zonal_terms::field_radius_au(field), mu, *zonal, pole, d, nullptr);
        for (std::size_t k = 0; k < 3; ++k) a[k] += g[k];
      }
    } else {
      std::expected<Rotation3, std::string> computed;
      if (rotation == nullptr) {
        computed = body_fixed_rotation(att, epoch_mjd_tdb);
        if (!computed) internal_stop("Harmonics acceleration should never fail: " + computed.error());
      }
      const Rotation3& m = rotation != nullptr ? *rotation : *computed;
      const std::array<T, 3> body{m[0] * d[0] + m[1] * d[1] + m[2] * d[2], m[3] * d[0] + m[4] * d[1] + m[5] * d[2],
                                  m[6] * d[0] + m[7] * d[1] + m[8] * d[2]};
      // Orders above the field's own have zero coefficients: their terms add
      // signed zeros, so leaving them out changes no bit of the sum.
      const std::array<T, 3> g =
          harmonic_field_acceleration(field.c(), field.s(), zonal_terms::field_radius_au(field), mu, att.max_degree,
                                      std::min(att.max_order, field.max_order()), body);
      // Back into the integration frame with M^T.
      for (std::size_t k = 0; k < 3; ++k) a[k] += m[k] * g[0] + m[3 + k] * g[1] + m[6 + k] * g[2];
    }
  }

  for (const Perturber& sat : primary.satellites) {
    if (sat.cache_column >= kMaxCacheColumns) continue;
    add_point_mass(a, sat.gm, offset(position, positions[sat.cache_column], origin_position));
  }
  return a;
}

template <tavik::Scalar T>
std::array<T, 3> blend_harmonic_point_mass(const std::array<T, 3>& harmonic, const std::array<T, 3>& point_mass,
                                           const T& distance, double hill_radius) {
  if (hill_radius > distance) return harmonic;
  if (distance > 3.0 * hill_radius) return point_mass;
  const T s = (distance - hill_radius) / (3.0 * hill_radius - hill_radius);
  const T weight = (3.0 - 2.0 * s) * s * s;
  const T keep = 1.0 - weight;
  return {keep * harmonic[0] + weight * point_mass[0], keep * harmonic[1] + weight * point_mass[1],
          keep * harmonic[2] + weight * point_mass[2]};
}

#define VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(T)                                                                \
  template std::array<T, 3> harmonic_field_acceleration<T>(std::span<const double>, std::span<const double>,      \
                                                           double, double, std::uint64_t, std::uint64_t,          \
                                                           const std::array<T, 3>&);                              \
  template std::array<T, 3> harmonic_acceleration<T>(const Perturber&,                                            \
                                                     const std::array<std::array<double, 3>, kMaxCacheColumns>&,  \
                                                     const std::array<T, 3>&, const std::array<double, 3>&,       \
                                                     double, const Rotation3*);                                   \
  template std::array<T, 3> blend_harmonic_point_mass<T>(const std::array<T, 3>&, const std::array<T, 3>&,        \
                                                         const T&, double);
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(double)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet1<3>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet1<6>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet1<9>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet1<12>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet1<15>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet2<6>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet2<9>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet3<6>)
VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE(tavik::Jet3<9>)
#undef VORNALIS_SPHERICAL_HARMONICS_INSTANTIATE

}  // namespace vornalis
