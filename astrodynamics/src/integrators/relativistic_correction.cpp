/*
 * Gathers the sources of the relativistic term and the pull of the other sources on the central
 * one, entry 0. Sources are read in place from the slot when the system's point masses allow it,
 * and are otherwise copied into a list of fixed capacity. The pull on this path goes into the
 * slot's memo for later evaluations at the same epoch, whereas the template at the end forms it
 * anew from the list it is given.
 */
#include "integrators/relativistic_correction.hpp"

#include <algorithm>
#include <cstdint>

#include "integrators/point_mass_lanes.hpp"

namespace vornalis {
namespace force_evaluation {

std::optional<SlotSources> checked_slot_sources(const Evaluation& e) {
  const DynamicalSystem& system = e.system;
  // None here sends the caller to the copied list, whose `add` checks each column; `SlotSources`
  // indexes the slot unchecked.
  if (system.n_point_masses == 0 || system.n_point_masses > system.point_masses.size()) return std::nullopt;
  for (std::size_t i = 0; i < system.n_point_masses; ++i)
    if (system.point_masses[i].cache_column >= kMaxCacheColumns) return std::nullopt;
  return SlotSources{system.point_masses.data(), system.n_point_masses, e.cache, e.slot};
}

RelativisticPointMasses relativistic_sources(const Evaluation& e, const std::array<double, 3>* apart_from) {
  const DynamicalSystem& system = e.system;
  RelativisticPointMasses list;
  std::uint32_t central_column = 0;
  const auto add = [&](std::uint32_t column, double gm) {
    // Once the list is full, further bodies are dropped, so the order of the calls decides which
    // are kept.
    if (list.count == list.entries.size() || column >= kMaxCacheColumns) return;
    const std::array<double, 3>& q = e.slot.position[column];
    if (apart_from != nullptr) {
      const std::array<double, 3>& o = *apart_from;
      const std::array<double, 3> d{q[0] - o[0], q[1] - o[1], q[2] - o[2]};
      if (!(dot(d, d) > kTiny)) return;
    }
    // The first entry accepted becomes the central body, which need not be the first offered when
    // `apart_from` drops that one.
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
    // Without a Sun the pointer is null and matches no perturber, so all are offered in system
    // order.
    for (const Perturber& p : system.perturbers)
      if (&p != sun) add(p.cache_column, total_gm(p));
  }
  if (list.count > 0) list.entries[0].velocity = e.cache.velocity(e.slot, central_column);
  return list;
}

void central_pull_into(const Evaluation& e, const SlotSources& in_place) {
  CentralPull pull;
  const std::size_t n = e.lanes.lanes;
  PerturberStateCache::Derived& memo = e.memo;
  // The lanes hold every source but the central one: 9 sources need exactly 8 lanes.
  if (n > 0 && n + 1 == in_place.size()) {
    for (std::size_t j = 0; j < n; ++j) {
      const std::array<double, 3>& q = in_place.position(j + 1);
      for (std::size_t k = 0; k < 3; ++k) memo.others[k][j] = q[k];
    }
    // These further lanes take no part in the pull; they are filled for the evaluations that read
    // `memo.others` later.
    for (std::size_t j = n; j < e.lanes.formed; ++j) {
      const std::array<double, 3>& q = e.slot.position[e.lanes.column[j]];
      for (std::size_t k = 0; k < 3; ++k) memo.others[k][j] = q[k];
    }
    alignas(32) CentralPullColumns parts;
    central_pull_in_lanes(memo.others, e.lanes.gm.data(), n, in_place.position(0), parts);
    // Summed in list order, since another order could round differently from the one-by-one sum.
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

}  // namespace force_evaluation

template <tavik::Scalar T>
std::array<T, 3> relativistic_correction(const std::array<T, 3>& x, const std::array<T, 3>& xd,
                                         const RelativisticPointMasses& list) {
  using namespace force_evaluation;
  // Must come before `central_pull_of`, which reads entry 0 unconditionally.
  if (list.count == 0) return zero3<T>();
  const ListSources sources{list};
  return relativistic_correction_among(x, xd, sources, central_pull_of(sources));
}

#define VORNALIS_RELATIVISTIC_CORRECTION_INSTANTIATE(T)                                                 \
  template std::array<T, 3> relativistic_correction<T>(const std::array<T, 3>&, const std::array<T, 3>&, \
                                                       const RelativisticPointMasses&);
// The template's body is visible only here, so a scalar type outside this macro's list would fail
// to link.
VORNALIS_PROPAGATION_SCALARS(VORNALIS_RELATIVISTIC_CORRECTION_INSTANTIATE)
#undef VORNALIS_RELATIVISTIC_CORRECTION_INSTANTIATE

}  // namespace vornalis
