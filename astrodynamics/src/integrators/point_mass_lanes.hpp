// The system's point masses in vector lanes: one body a lane, the positions
// gathered by axis once per epoch, each lane by the operations the one-by-one
// sums give that body. The plain evaluation about the barycentre with every
// perturber reads its potentials and direct pulls so, and first-order jets the
// lone point masses' pulls with their Jacobians; the scalar path sums the
// bodies one by one instead (`point_mass_lanes` gives a system no lanes there).
#pragma once

#include <array>
#include <cstddef>

#include "vornalis/integrators/perturber.hpp"
#include "vornalis/integrators/perturber_state_cache.hpp"
#include "vornalis/integrators/point_masses.hpp"

namespace vornalis::force_evaluation {

// The other point masses' positions by axis, lane j body j (`Derived::others`).
using LaneColumns = std::array<std::array<double, kMaxCacheColumns>, 3>;

// Lane by lane, body j pulling the relativistic term's central body at q0:
// the pull f dq (f = gm / dist^3) in rows 0 to 2 and the potential gm / dist
// in row 3, by the operations of the one-by-one sum; -0.0, which leaves a
// sum's bits as they are, where that sum drops the body.
using CentralPullColumns = std::array<std::array<double, kMaxCacheColumns>, 4>;
void central_pull_in_lanes(const LaneColumns& others, const double* gm, std::size_t n,
                           const std::array<double, 3>& q0, CentralPullColumns& out);

// Each lane's potential gm / |d| at the small body r (about the barycentre)
// and its direct pull -gm d / |d|^3 by axis, d = r - q, with |d| and
// gm / |d|^3 as the pull forms them (whatever it drops); the pulls of the
// perturbers the lanes do not hold go past `PointMassLanes::kCapacity`.
struct PointMassTerms {
  alignas(32) std::array<double, PointMassLanes::kCapacity> potential;
  alignas(32) std::array<double, PointMassLanes::kCapacity> distance;
  alignas(32) std::array<double, PointMassLanes::kCapacity> cube;
  alignas(32) std::array<std::array<double, 2 * PointMassLanes::kCapacity>, 3> pull;
};
void point_masses_in_lanes(const LaneColumns& others, const double* gm, std::size_t n,
                           const std::array<double, 3>& r, PointMassTerms& out);

// The point masses' terms of a value with its Jacobian by rows: the value
// -f d (rows 0 to 2), the upper triangle of g d d^T (xx, xy, xz, yy, yz, zz;
// rows 3 to 8) and f (row 9), f = gm / |d|^3, g = 3 f / |d|^2; the lanes',
// then the others' past `PointMassLanes::kCapacity`. Rows 10 to 13 hold what
// the relativistic term reads of the same bodies, its sources after the
// central one (`relativistic_jacobian`): the potential gm / |d| (-0.0 where
// it drops the body) and f dx, dx = (r + 0) - q as it forms the offset (+0.0
// where it drops the body). Rows 14 to 17 hold what a planned group reads of
// its masses' lanes besides (`planned_group_from_lanes_with_jacobian`): the
// lower triangle's products as its rows form them, (g d_y) d_x, (g d_z) d_x
// and (g d_z) d_y, kept where the lanes drop the body (a group reads none of
// them then), and |d|.
inline constexpr std::size_t kPotentialRow = 10;
inline constexpr std::size_t kPotentialGradientRow = 11;
inline constexpr std::size_t kLowerTriangleRow = 14;
inline constexpr std::size_t kDistanceRow = 17;
using JacobianColumns = std::array<std::array<double, 2 * PointMassLanes::kCapacity>, 18>;
void point_mass_jacobians_in_lanes(const LaneColumns& others, const double* gm, std::size_t n,
                                   const std::array<double, 3>& r, JacobianColumns& out);

// A planned group's pull and its Jacobian at the small body, by the
// operations of `planned_group_with_jacobian`, from its masses' lanes of
// `terms` (`Group::in_lanes`); `primary` is the offset from the primary, which
// its zonal terms read. False, with nothing written, where a mass lies nearer
// than the lanes' own cut (1e-30 AU), where they drop what the group keeps.
bool planned_group_from_lanes_with_jacobian(const PointMassLanes::Group& group, const JacobianColumns& terms,
                                            const std::array<double, 3>& primary, std::array<double, 3>& acceleration,
                                            std::array<double, 9>& jacobian);

}  // namespace vornalis::force_evaluation
