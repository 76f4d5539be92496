// The failure of re-centring a state on another origin through the kernels.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "vornalis/coordinates/origin.hpp"
#include "vornalis/development_ephemeris/spk_error.hpp"

namespace vornalis {

struct SpkTranslationError {
  struct SPK {
    SpkError error;
    friend bool operator==(const SPK&, const SPK&) = default;
  };
  // No segment for one hop of the chain to the solar-system barycentre.
  struct MissingSegment {
    std::int32_t target;
    std::int32_t center;
    friend bool operator==(const MissingSegment&, const MissingSegment&) = default;
  };
  struct SameOrigin {
    Origin origin;
    friend bool operator==(const SameOrigin&, const SameOrigin&) = default;
  };
  std::variant<SPK, MissingSegment, SameOrigin> value;

  // "SPK missing segment for target=399, center=3"; `SameOrigin` shows the
  // origin's display text: "Origin and target are the same: Sun".
  std::string message() const;
  // "MissingSegment { target: 399, center: 3 }", "SameOrigin(Sun)"
  std::string debug() const;

  friend bool operator==(const SpkTranslationError&, const SpkTranslationError&) = default;
};

}  // namespace vornalis
