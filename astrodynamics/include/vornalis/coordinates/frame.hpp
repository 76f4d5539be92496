// The reference frame of a state's axes.
#pragma once

#include <cstdint>
#include <string_view>

namespace vornalis {

// Only ICRF and EclipticJ2000 rotate into each other. ITRF93 serves observatory
// and Earth-orientation work and is no integration frame; the C boundary takes
// codes 0 to 2.
enum class Frame : std::uint8_t {
  ICRF = 0,           // equatorial axes of the kernels, the integration frame
  EclipticJ2000 = 1,  // ecliptic and equinox of J2000
  ITRF93 = 2,         // Earth-fixed frame of the Earth-orientation kernels
  Galactic = 3,
};

// "ICRF", "EclipticJ2000", "ITRF93", "Galactic".
constexpr std::string_view debug_text(Frame frame) noexcept {
  switch (frame) {
    case Frame::ICRF: return "ICRF";
    case Frame::EclipticJ2000: return "EclipticJ2000";
    case Frame::ITRF93: return "ITRF93";
    case Frame::Galactic: return "Galactic";
  }
  return "Frame(?)";
}

}  // namespace vornalis
