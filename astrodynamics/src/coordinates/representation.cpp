/*
 * Lists, for each representation, which of the six elements are angles, by index from 0.
 */
#include "vornalis/coordinates/representation.hpp"

#include <array>

namespace vornalis {

std::span<const std::size_t> angle_indices(Representation representation) noexcept {
  // The arrays are static because the returned span only points at them.
  static constexpr std::array<std::size_t, 4> keplerian{2, 3, 4, 5};
  static constexpr std::array<std::size_t, 3> cometary{2, 3, 4};
  static constexpr std::array<std::size_t, 4> spherical{1, 2, 4, 5};
  switch (representation) {
    case Representation::Keplerian: return keplerian;
    case Representation::Cometary: return cometary;
    case Representation::Spherical: return spherical;
    case Representation::Cartesian: break;
  }
  // Cartesian elements hold no angle, so the span is empty.
  return {};
}

}  // namespace vornalis
