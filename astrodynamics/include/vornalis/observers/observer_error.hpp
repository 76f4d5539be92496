// The failure of placing an observer: missing data in the context, an unknown
// site, or a lookup that the kernels or the Earth orientation cannot answer.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>

#include "vornalis/coordinates/frame.hpp"
#include "vornalis/development_ephemeris/bpc.hpp"
#include "vornalis/time/epoch.hpp"

namespace vornalis {

struct ObserverError {
  struct UnknownObservatory {
    std::string code;  // the caller's text
    friend bool operator==(const UnknownObservatory&, const UnknownObservatory&) = default;
  };
  // The Earth-orientation data do not cover the caller's epoch.
  struct BpcCoverage {
    Epoch epoch;
    friend bool operator==(const BpcCoverage&, const BpcCoverage&) = default;
  };
  // The orientation data hold no segment of the frame pair that the Earth's
  // orientation is read from (ITRF93 relative to the ecliptic of J2000): the
  // files loaded are of other frames, whatever epochs they cover.
  struct BpcFramePair {
    std::int32_t body_frame;
    std::int32_t reference_frame;
    Epoch epoch;
    friend bool operator==(const BpcFramePair&, const BpcFramePair&) = default;
  };
  struct SpkTranslation {
    std::string text;  // the lookup error's message
    friend bool operator==(const SpkTranslation&, const SpkTranslation&) = default;
  };
  struct RegistryNotLoaded {
    friend bool operator==(const RegistryNotLoaded&, const RegistryNotLoaded&) = default;
  };
  struct EarthOrientationNotLoaded {
    friend bool operator==(const EarthOrientationNotLoaded&, const EarthOrientationNotLoaded&) = default;
  };
  struct SpacecraftKernelNotLoaded {
    std::array<std::uint8_t, 3> code;
    std::int32_t naif_id;
    friend bool operator==(const SpacecraftKernelNotLoaded&, const SpacecraftKernelNotLoaded&) = default;
  };
  // Belongs to frame changes of observer states; no observer lookup raises it.
  struct UnsupportedFrameTransition {
    Frame source;
    Frame target;
    friend bool operator==(const UnsupportedFrameTransition&, const UnsupportedFrameTransition&) = default;
  };
  std::variant<UnknownObservatory, BpcCoverage, SpkTranslation, RegistryNotLoaded, EarthOrientationNotLoaded,
               SpacecraftKernelNotLoaded, UnsupportedFrameTransition, BpcFramePair>
      value;

  // A station's orientation lookup at the caller's epoch that failed: the
  // missing frame pair when the data hold none of it, else the epoch.
  static ObserverError station_orientation(const OrientationError& error, const Epoch& epoch);

  // "BPC does not cover epoch MJD TDB = 60000.500000 UTC",
  // "spacecraft SPK kernel not loaded for obs code C51 (NAIF id -163); register ..."
  std::string message() const;
  // The case and its fields: "UnknownObservatory(\"XYZ\")",
  // "SpacecraftKernelNotLoaded { code: [67, 53, 49], naif_id: -163 }".
  std::string debug() const;

  friend bool operator==(const ObserverError&, const ObserverError&) = default;
};

}  // namespace vornalis
