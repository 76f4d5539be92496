// What candidate generation hands to the entry of initial orbit determination:
// one state, the method that made it and the triplet behind it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "vornalis/states/cartesian_state.hpp"

namespace vornalis {

enum class IodMethod : std::uint8_t { Gauss = 0, OriginCentric = 1, Herget = 2, SystematicRanging = 3 };

struct IodCandidate {
  // Indices of the Gauss triplet into the observation list of candidate
  // generation; absent for states that came from no triplet.
  std::optional<std::array<std::uint64_t, 3>> triplet;
  IodMethod method = IodMethod::Gauss;
  CartesianState<double> state;
};

}  // namespace vornalis
