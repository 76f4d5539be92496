// Stand-in fits for the rejection loop and its trials: observations with
// fixed chi-squares and Jacobians, and a solve and an evaluation that count
// their calls.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <expected>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "vornalis/od/rejection_loop.hpp"

namespace vornalis::rejection_stand_ins {

inline constexpr WeightMatrix kUnitWeight{1.0, 0.0, 0.0, 1.0};

// Observation i looks along two fixed random directions of the state.
inline Matrix2x6 jacobian_of(std::size_t i) {
  std::mt19937_64 random(i + 1);
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  Matrix2x6 j{};
  for (double& v : j) v = entry(random);
  return j;
}

inline StmCache numbered_cache(std::size_t n) {
  StmCache cache;
  cache.orbit_id = "x";
  for (std::size_t i = 0; i < n; ++i) {
    CartesianState<double> s;
    s.position = {static_cast<double>(i), 0.0, 0.0};
    cache.states.push_back(s);
    cache.stms.emplace_back(std::nullopt);
    cache.stms_wide.emplace_back(std::nullopt);
    cache.light_times.push_back(0.01 * static_cast<double>(i));
  }
  return cache;
}

// A world of stand-in fits: observation i has the chi-square chi2[i] against
// every orbit, and its own Jacobian; each solve is counted and leaves its
// number in the slots' iteration count. Where `bender` is set, a solve whose
// selection holds it bends to it: the chi-squares against its orbit are
// `bent` (its second state element 1 marks it).
struct StandIn {
  explicit StandIn(std::vector<double> values) : chi2(std::move(values)) {}
  std::vector<double> chi2;
  std::optional<std::size_t> bender;
  std::vector<double> bent;
  bool converged = true;
  // A solve whose selection holds this observation does not converge.
  std::optional<std::size_t> converges_without;
  bool stays_near = false;  // a solve that does not converge ends near its start
  std::optional<OdError> fails;
  // From this solve on (counted from 1), every solve stops short or fails.
  std::size_t runs_off_from = std::numeric_limits<std::size_t>::max();
  std::optional<OdError> runs_off_with;
  std::size_t solves = 0;
  std::size_t evaluations = 0;
  std::vector<std::vector<std::size_t>> selections;
  std::vector<double> starts;  // the first state element each solve started from
  std::vector<std::optional<std::size_t>> handed_cache_sizes;

  const std::vector<double>& values(bool bends) const { return bends ? bent : chi2; }

  LmFitResult<6> result_for(std::span<const std::size_t> selection) {
    const bool bends = bender && std::ranges::find(selection, *bender) != selection.end();
    LmFitResult<6> r;
    for (std::size_t i : selection) {
      std::array<double, 12> p{};
      const Matrix2x6 j = jacobian_of(i);
      std::copy(j.begin(), j.end(), p.begin());
      r.optical.partials.push_back(p);
      r.optical.residuals.push_back({std::sqrt(values(bends)[i]), 0.0});
      r.optical.chi2.push_back(values(bends)[i]);
    }
    r.converged = converged && !(converges_without && std::ranges::find(selection, *converges_without) !=
                                                           selection.end());
    r.iterations = 10 + solves;
    r.last_update_norm = 0.5;
    // A fit that does not converge has receded far from every start.
    r.state.elements[0] = static_cast<double>(solves) + (r.converged || stays_near ? 0.0 : 1000.0);
    r.state.elements[1] = bends ? 1.0 : 0.0;
    return r;
  }
  auto solve() {
    return [this](std::span<const std::size_t> selection, const FitSlots<6>& start,
                  std::optional<CachedPredictions> cache) -> std::expected<LmFitResult<6>, OdError> {
      ++solves;
      selections.emplace_back(selection.begin(), selection.end());
      starts.push_back(start.state.elements[0]);
      handed_cache_sizes.push_back(cache ? std::optional<std::size_t>(cache->cache.size()) : std::nullopt);
      if (fails) return std::unexpected(*fails);
      if (solves >= runs_off_from && runs_off_with) return std::unexpected(*runs_off_with);
      LmFitResult<6> r = result_for(selection);
      if (solves >= runs_off_from) r.converged = false;
      r.cache = CachedPredictions{numbered_cache(selection.size()), StateHead{}};
      return r;
    };
  }
  auto against() {
    return [this](std::span<const std::size_t> indices,
                  const FitSlots<6>& fit) -> std::expected<std::vector<double>, OdError> {
      ++evaluations;
      std::vector<double> out;
      for (std::size_t i : indices) out.push_back(values(bender && fit.state.elements[1] == 1.0)[i]);
      return out;
    };
  }
};

}  // namespace vornalis::rejection_stand_ins
