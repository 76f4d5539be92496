// How the force evaluation reads the system's point masses: the sources of
// the relativistic correction of Einstein, Infeld and Hoffmann, with the
// correction of a body among them, and the vector lanes in which the plain
// evaluation reads the point masses' pulls. The context keeps a system's
// lanes; the equations of motion and the force model's terms read both.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "tavik/jets.hpp"
#include "vornalis/integrators/propagation_scalars.hpp"

namespace vornalis {

class DynamicalSystem;

// 1/c^2 (day^2/AU^2, c = 173.1446326742403 AU/day) and 3.5/c^2.
inline constexpr double kInverseLightSpeedSquared = 3.3356611996764786e-5;
inline constexpr double kRelativityA0Factor = 0.00011674814198867674;

// One source of the relativistic term: GM (AU^3/day^2) and barycentric state.
struct RelativisticPointMass {
  double gm = 0.0;
  std::array<double, 3> position{};  // AU
  std::array<double, 3> velocity{};  // AU/day
};

// At most one entry per cache column; the central body first.
struct RelativisticPointMasses {
  std::array<RelativisticPointMass, 32> entries{};
  std::size_t count = 0;
};

// The one-body Einstein-Infeld-Hoffmann correction of a body at barycentric
// position x and velocity xd among the listed point masses, entry 0 being the
// central body: zero for an empty list or at the central body itself; any
// other squared distance below 1e-30 AU^2 drops its term.
// With h = x - q0 and R = |h|: (3.5/c^2)(m0/R) a0 + B (xd - s0) - A h, a0 the
// central body's own acceleration by the others and A, B the radial and
// velocity coefficients of the post-Newtonian expansion about it.
template <tavik::Scalar T>
std::array<T, 3> relativistic_correction(const std::array<T, 3>& x, const std::array<T, 3>& xd,
                                         const RelativisticPointMasses& list);

// How the plain evaluation reads the system's point masses in vector lanes:
// the relativistic term's sources after its central body (lane j is source
// j + 1), and for each top-level perturber in order where its direct pull
// stands among the terms the gravity sums: the lane of a lone point mass whose
// source carries its GM, else a place past the lanes for the pull the general
// code forms. No lanes: the system is evaluated without them.
struct PointMassLanes {
  static constexpr std::size_t kCapacity = 32;
  std::size_t lanes = 0;
  // Past the sources' lanes, where they fit, the lanes the plain evaluation
  // forms besides: the central body's (`lanes`, else kCapacity), whose
  // distance the relativistic term and the central body's own group read, then
  // those of planned groups' masses that no source's lane holds with their own
  // GM (a primary whose source carries its satellites' GMs, a satellite), up to
  // `formed`; each with the cache column it is gathered from.
  std::size_t central = kCapacity;
  std::size_t formed = 0;
  std::array<std::uint32_t, kCapacity> column{};
  alignas(32) std::array<double, kCapacity> gm{};  // zero past `formed`
  std::size_t perturbers = 0;
  std::array<std::uint8_t, kCapacity> term{};  // per perturber: its lane, or kCapacity + its place among the others
  std::size_t others = 0;
  std::array<std::uint8_t, kCapacity> other{};  // the perturber of each place past the lanes
  // Where the plain evaluation writes the pull of each of those perturbers:
  // its place past the lanes, or, `in_order`, the lane of its source. In
  // order, the perturbers stand in the sources' order, the first the central
  // body (whose pull keeps its place): the sum then reads that place and the
  // lanes one after another, and no group reads a lane a pull is written to.
  bool in_order = false;
  std::array<std::uint8_t, kCapacity> place{};
  std::size_t lone_others = 0;                  // lone point masses among them
  // Per place past the lanes: a field or group whose harmonic form holds at
  // every distance, summed without the choice among the forms.
  std::array<bool, kCapacity> harmonic_everywhere{};

  // The first places past the lanes whose group is harmonic everywhere and
  // reads no rotation (a primary of no field, or of a zonal field to degree 4
  // about a fixed pole, with its satellites), with what their sum reads
  // resolved here: the plain evaluation sums them by the operations of the
  // general group sum, without its look-ups.
  struct Group {
    static constexpr std::size_t kMasses = 4;
    bool planned = false;
    std::size_t masses = 0;  // point masses: the primary, then its satellites
    std::array<std::uint32_t, kMasses> column{};
    std::array<double, kMasses> gm{};
    // Where every mass's pull stands in the lanes (a lane of its column and
    // GM): the plain evaluation then reads the group's point masses from
    // there. False: the group forms them itself.
    bool in_lanes = false;
    std::array<std::uint8_t, kMasses> lane{};
    // The primary's zonal field to `degree` (0: none): its coefficients
    // (owned by the system's attachment), reference radius (AU), GM
    // (AU^3/day^2), pole, and mu C_20 R^2 (AU^5/day^2) of its degree-2 term.
    std::uint64_t degree = 0;
    const double* c = nullptr;
    std::size_t c_size = 0;
    double radius_au = 0.0;
    double mu = 0.0;
    std::array<double, 3> pole{};
    double k2 = 0.0;
  };
  static constexpr std::size_t kGroups = 4;
  std::array<Group, kGroups> group{};
};

// The lanes of a system; none without the relativistic term, with fewer than
// two of its sources, or with a source outside the cache's columns.
PointMassLanes point_mass_lanes(const DynamicalSystem& system);

#define VORNALIS_RELATIVISTIC_CORRECTION_EXTERN(T)                                                            \
  extern template std::array<T, 3> relativistic_correction<T>(const std::array<T, 3>&, const std::array<T, 3>&, \
                                                              const RelativisticPointMasses&);
VORNALIS_PROPAGATION_SCALARS(VORNALIS_RELATIVISTIC_CORRECTION_EXTERN)
#undef VORNALIS_RELATIVISTIC_CORRECTION_EXTERN

}  // namespace vornalis
